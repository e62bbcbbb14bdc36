#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Loop.h"

namespace base {

// The user defaults: one JSON object in `$XDG_CONFIG_HOME/Quillon/defaults.json` (folder 0700, file
// 0600), written whole and atomically on every change. A file that cannot be read as an object is
// moved aside (`defaults.json.unreadable-<unix seconds>`) and the store starts empty, so nothing is
// overwritten unread. Typed getters treat a value of the wrong type as missing. A failed write
// keeps the new value in memory, throws base::Error from the change, and is retried with the next
// change. Main thread only.
class Defaults {
public:
    using Clock = std::function<Seconds()>;

    // The store at the standard place (XDG config folder).
    static std::filesystem::path standardPath();
    // `now` names the time of a moved-aside file; by default the main loop's wall clock.
    explicit Defaults(std::filesystem::path file, Clock now = {});

    std::optional<nlohmann::json> value(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<nlohmann::json> object(const std::string& key) const;  // a JSON object, else missing
    std::optional<nlohmann::json> array(const std::string& key) const;   // a JSON array, else missing

    // "data" values (a stored JSON document, as the design stores encoded lists) are kept as text.
    std::optional<std::string> data(const std::string& key) const { return string(key); }

    void set(const std::string& key, nlohmann::json value);
    void setData(const std::string& key, const std::string& bytes) { set(key, bytes); }
    void remove(const std::string& key);

    // While held, changes stay in memory and `releaseWrites` stores them with one write. A start
    // holds its writes until its first window has drawn, so that the first page does not wait for
    // the disk. A process that never releases (a later launch handing over to the first) writes
    // nothing.
    void holdWrites() { held_ = true; }
    void releaseWrites();
    // Like `set`, but on disk at once even while writes are held (the held changes with it), for a
    // value that a crash must find there. Writes stay held afterwards.
    void setAtOnce(const std::string& key, nlohmann::json value);

    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    void moveAside();
    void save();

    std::filesystem::path file_;
    Clock now_;
    nlohmann::json values_ = nlohmann::json::object();
    bool held_ = false;
    bool unsaved_ = false;  // the last write failed or is held, so the file lags behind `values_`
};

}  // namespace base
