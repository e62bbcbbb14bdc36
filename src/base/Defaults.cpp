#include "base/Defaults.h"

#include <utility>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Json.h"
#include "base/Xdg.h"

namespace base {

namespace fs = std::filesystem;

namespace {

Seconds defaultNow() {
    if (auto loop = tryMainLoop()) return loop->now();
    // Only a store made before any loop is installed (early start-up, tools) gets here.
    return std::chrono::duration_cast<Seconds>(std::chrono::system_clock::now().time_since_epoch());
}

}  // namespace

fs::path Defaults::standardPath() { return xdg::configHome() / "Quillon" / "defaults.json"; }

Defaults::Defaults(fs::path file, Clock now) : file_(std::move(file)), now_(now ? std::move(now) : Clock(defaultNow)) {
    load();
}

void Defaults::load() {
    std::optional<std::string> bytes;
    try {
        bytes = readFile(file_);
    } catch (const Error&) {
        moveAside();
        return;
    }
    if (!bytes) return;
    auto parsed = parseJson(*bytes);
    if (!parsed || !parsed->is_object()) {
        moveAside();
        return;
    }
    values_ = std::move(*parsed);
}

// Keeps what could not be read for the user to recover; a failed move leaves the file where it is,
// and the first write then replaces it, as there is no other way to go on.
void Defaults::moveAside() {
    auto seconds = static_cast<long long>(std::floor(now_().count()));
    auto base = file_;
    base += ".unreadable-" + std::to_string(seconds);
    auto target = base;
    std::error_code ignored;
    for (int n = 1; fs::exists(fs::symlink_status(target, ignored)); ++n) {
        target = base;
        target += "-" + std::to_string(n);
    }
    std::rename(file_.c_str(), target.c_str());
}

std::optional<nlohmann::json> Defaults::value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

std::optional<std::string> Defaults::string(const std::string& key) const { return stringAt(values_, key); }

std::optional<bool> Defaults::boolean(const std::string& key) const { return boolAt(values_, key); }

std::optional<double> Defaults::number(const std::string& key) const { return numberAt(values_, key); }

std::optional<nlohmann::json> Defaults::object(const std::string& key) const { return objectAt(values_, key); }

std::optional<nlohmann::json> Defaults::array(const std::string& key) const { return arrayAt(values_, key); }

void Defaults::set(const std::string& key, nlohmann::json value) {
    auto it = values_.find(key);
    if (it != values_.end() && *it == value && !unsaved_) return;
    values_[key] = std::move(value);
    save();
}

void Defaults::remove(const std::string& key) {
    if (values_.erase(key) == 0 && !unsaved_) return;
    save();
}

void Defaults::setAtOnce(const std::string& key, nlohmann::json value) {
    const bool held = std::exchange(held_, false);
    try {
        set(key, std::move(value));
    } catch (...) {
        held_ = held;
        throw;
    }
    held_ = held;
}

void Defaults::releaseWrites() {
    if (!held_) return;
    held_ = false;
    if (!unsaved_) return;
    try {
        save();
    } catch (const Error&) {
        // The values stand in memory for this run; the next write stores them.
    }
}

void Defaults::save() {
    unsaved_ = true;
    if (held_) return;
    if (!file_.parent_path().empty()) ensurePrivateDirectory(file_.parent_path());
    writeFileAtomically(file_, dumpCompact(values_), 0600);
    unsaved_ = false;
}

}  // namespace base
