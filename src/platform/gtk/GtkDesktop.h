#pragma once

#include <filesystem>

#include "platform/Desktop.h"

namespace platform::gtk {

// Icons written as PNG files into a private icon-theme folder under the cache folder that the
// display's icon theme searches; recent files through GTK's recent-files list; folders shown by
// GIO's default application for them. Main thread only.
class GtkDesktop : public Desktop {
public:
    // `iconFolder` holds the icon theme's "hicolor" tree.
    explicit GtkDesktop(std::filesystem::path iconFolder);

    std::optional<std::string> installIcon(const std::string& name, const std::string& png) override;
    void fileArrived(const std::filesystem::path& file) override;
    // Launches the default application of folders (the "inode/directory" type) on it.
    std::optional<std::string> showFolder(const std::filesystem::path& folder) override;

    static constexpr const char* iconPrefix = "quillon-theme-";

private:
    std::filesystem::path iconFolder_;
};

}  // namespace platform::gtk
