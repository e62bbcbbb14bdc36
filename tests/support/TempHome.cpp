/*
 * Swaps the process's home variables for folders in a new temporary root and puts them back on
 * destruction.
 */
#include "support/TempHome.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testing_support {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-home-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary home");
    root_ = pattern;
    const std::pair<const char*, std::filesystem::path> variables[] = {
        {"HOME", home()},
        {"XDG_CONFIG_HOME", configHome()},
        {"XDG_DATA_HOME", dataHome()},
        {"XDG_STATE_HOME", stateHome()},
        {"XDG_CACHE_HOME", cacheHome()},
    };
    for (const auto& [name, path] : variables) {
        const char* old = std::getenv(name);
        // An unset variable is kept as nullopt, so the destructor unsets it instead of leaving it
        // empty.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        std::filesystem::create_directories(path);
        setenv(name, path.c_str(), 1);
    }
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

}  // namespace testing_support
