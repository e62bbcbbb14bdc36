#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// A private home folder for one test: HOME and the XDG base folders point into a fresh temporary
// folder for the fixture's lifetime; the destructor restores the old values and removes the folder.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path configHome() const { return home() / ".config"; }
    std::filesystem::path dataHome() const { return home() / ".local/share"; }
    std::filesystem::path stateHome() const { return home() / ".local/state"; }
    std::filesystem::path cacheHome() const { return home() / ".cache"; }

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_support
