#pragma once

#include <filesystem>

// The user's folders as the XDG base-directory and user-dirs conventions place them. The
// environment is read on every call; a relative XDG value is ignored, as the convention requires.
namespace base::xdg {

// $HOME when it is absolute, else the home folder of the user database. Throws base::Error when
// neither gives one.
std::filesystem::path home();
std::filesystem::path configHome();  // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path dataHome();    // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path stateHome();   // $XDG_STATE_HOME, else ~/.local/state
std::filesystem::path cacheHome();   // $XDG_CACHE_HOME, else ~/.cache
// XDG_DOWNLOAD_DIR from user-dirs.dirs in the config folder, else ~/Downloads.
std::filesystem::path downloadDir();

}  // namespace base::xdg
