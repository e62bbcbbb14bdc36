#include "base/Xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Error.h"

namespace base::xdg {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

fs::path folder(const char* variable, const fs::path& fallbackUnderHome) {
    if (auto value = absoluteVariable(variable)) return *value;
    return home() / fallbackUnderHome;
}

// One `XDG_DOWNLOAD_DIR="…"` line: "$HOME" or "$HOME/…" relative to the home folder, or an absolute
// path, with backslash escapes inside the quotes. Anything else is no value.
std::optional<fs::path> downloadEntry(std::string_view line) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.substr(0, key.size()) != key) return std::nullopt;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '=') return std::nullopt;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '"') return std::nullopt;
    line.remove_prefix(1);

    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            value.push_back(line[++i]);
        } else if (line[i] == '"') {
            closed = true;
            break;
        } else {
            value.push_back(line[i]);
        }
    }
    if (!closed) return std::nullopt;

    constexpr std::string_view homeWord = "$HOME";
    std::string_view text = value;
    if (text.substr(0, homeWord.size()) == homeWord && (text.size() == homeWord.size() || text[homeWord.size()] == '/')) {
        text.remove_prefix(homeWord.size());
        while (!text.empty() && text.front() == '/') text.remove_prefix(1);
        return text.empty() ? home() : home() / fs::path(text);
    }
    if (!text.empty() && text.front() == '/') return fs::path(text);
    return std::nullopt;
}

}  // namespace

fs::path home() {
    if (auto value = absoluteVariable("HOME")) return *value;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    throw Error("System", ENOENT, "The home folder could not be found.");
}

fs::path configHome() { return folder("XDG_CONFIG_HOME", ".config"); }

fs::path dataHome() { return folder("XDG_DATA_HOME", ".local/share"); }

fs::path stateHome() { return folder("XDG_STATE_HOME", ".local/state"); }

fs::path cacheHome() { return folder("XDG_CACHE_HOME", ".cache"); }

fs::path downloadDir() {
    std::optional<std::string> contents;
    try {
        contents = readFile(configHome() / "user-dirs.dirs");
    } catch (const Error&) {
        // An unreadable file is the same as none: the download folder still has its default.
    }
    std::optional<fs::path> found;
    if (contents) {
        std::string_view rest = *contents;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (auto entry = downloadEntry(line)) found = entry;  // the last definition wins
        }
    }
    return found ? *found : home() / "Downloads";
}

}  // namespace base::xdg
