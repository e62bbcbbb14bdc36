#include "shell/LaunchChecks.h"

#include <array>

#include "base/Error.h"
#include "shell/ProcessGlobals.h"

namespace shell {

namespace {

bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

base::Task<platform::AlertAnswer> ask(platform::Dialogs& dialogs, platform::Alert alert) {
    base::Promise<platform::AlertAnswer> answer;
    dialogs.alert(nullptr, std::move(alert), [answer](platform::AlertAnswer a) { answer.resolve(a); });
    return answer.task();
}

}  // namespace

bool LaunchChecks::inDownload() const {
    const auto& bundle = places_.bundle;
    for (const char* volumes : {"/media", "/run/media", "/mnt"}) {
        if (within(bundle, volumes)) return true;
    }
    return within(bundle, places_.downloads) || platform_.files.onReadOnlyVolume(bundle);
}

base::Task<std::optional<std::filesystem::path>> LaunchChecks::offerMoveToApplications() {
    if (!inDownload()) co_return std::nullopt;
    // Everything used after the dialog is held here: the checks may be gone by then.
    auto& dialogs = platform_.dialogs;
    auto& files = platform_.files;
    auto log = platform_.log;
    const auto bundle = places_.bundle;
    const auto applications = places_.home / applicationsFolder;

    platform::Alert offer;
    offer.message = "Move Quillon to Applications?";
    offer.informative = "Quillon is running from the download, so it can\u2019t keep itself up to date.";
    offer.buttons = {"Move to Applications", "Not Now"};
    auto answer = co_await ask(dialogs, std::move(offer));
    if (answer.button != 0u) co_return std::nullopt;

    for (auto name : {appBundleName, transportBundleName}) {
        auto installed = applications / std::string(name);
        if (files.exists(installed)) co_return installed;
    }
    const auto destination = applications / std::string(appBundleName);
    try {
        files.createFolders(destination.parent_path());
        files.copy(bundle, destination);
        co_return destination;
    } catch (const base::Error& error) {
        if (log) log("Quillon could not copy itself to " + destination.parent_path().string() + ": " + error.message());
    }

    platform::Alert failed;
    failed.message = "Quillon could not be moved";
    failed.informative = "Drag Quillon into your Applications folder, then open it from there.";
    co_await ask(dialogs, std::move(failed));
    co_return std::nullopt;
}

std::optional<std::filesystem::path> LaunchChecks::adoptBundleName() {
    const auto& bundle = places_.bundle;
    if (bundle.filename() != transportBundleName) return std::nullopt;
    const auto target = bundle.parent_path() / std::string(appBundleName);
    try {
        if (platform_.files.exists(target)) platform_.files.trash(target);
        platform_.files.move(bundle, target);
        return target;
    } catch (const base::Error& error) {
        if (platform_.log) platform_.log("Quillon could not rename " + bundle.string() + ": " + error.message());
        return std::nullopt;
    }
}

}  // namespace shell
