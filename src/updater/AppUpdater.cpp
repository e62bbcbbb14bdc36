#include "updater/AppUpdater.h"

namespace updater {

AppUpdater::AppUpdater(platform::HttpClient& http, std::string currentVersion, Status status, Installed installed)
    : http_(http),
      status_(std::move(status)),
      installed_(std::move(installed)),
      updates_(std::make_shared<UpdateAdmission>(std::move(currentVersion))) {}

AppUpdater::~AppUpdater() { running_.cancel(); }

void AppUpdater::start() {
    timer_.cancel();
    check(false);
    timer_ = base::mainLoop().every(checkInterval, [this] { check(false); });
}

void AppUpdater::check(bool announce) {
    if (!updates_->begin()) return;
    running_ = pass(announce);
    // The admission outlives this object, so a pass that ends after it still releases it.
    running_.onDone([updates = updates_] { updates->finish(); });
}

// The manifest check, download and installation of one pass; until they exist a pass finds nothing.
base::Task<void> AppUpdater::pass(bool) { co_return; }

}  // namespace updater
