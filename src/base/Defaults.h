#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace base {

// The user defaults: one JSON object in `$XDG_CONFIG_HOME/Quillon/defaults.json`, written whole and
// atomically on every change. A file that cannot be read as an object is moved aside
// (`defaults.json.unreadable-<time>`) and the store starts empty, so nothing is overwritten unread.
// Typed getters treat a value of the wrong type as missing. Main thread only.
class Defaults {
public:
    // The store at the standard place (XDG config folder).
    static std::filesystem::path standardPath();
    explicit Defaults(std::filesystem::path file);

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

    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    void save();

    std::filesystem::path file_;
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace base
