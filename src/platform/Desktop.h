#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// What the desktop offers the application besides windows: icons made from its own pictures, the
// desktop's list of files that recently arrived, and its file manager. Main thread only.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Makes a PNG picture available as the icon `name`, for Window::setIconName and
    // Application::setIconName; the icon name to use, or nothing when the bytes are no picture.
    virtual std::optional<std::string> installIcon(const std::string& name, const std::string& png) = 0;

    // Tells the desktop that a file has just been saved, as its recent files.
    virtual void fileArrived(const std::filesystem::path& file) = 0;

    // Opens the folder in the desktop's file manager; why it could not (no file manager, one that
    // does not start), or nothing when it did.
    virtual std::optional<std::string> showFolder(const std::filesystem::path& folder) = 0;
};

}  // namespace platform
