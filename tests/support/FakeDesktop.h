#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.h"

namespace testing_support {

// The desktop without a display: an icon is any bytes that begin with the PNG signature, named
// "icon-" + its name; arrived files are kept in order.
class FakeDesktop : public platform::Desktop {
public:
    std::map<std::string, std::string> icons;  // name -> bytes
    int installs = 0;
    std::vector<std::filesystem::path> arrived;

    std::optional<std::string> installIcon(const std::string& name, const std::string& png) override {
        ++installs;
        if (png.rfind("\x89PNG\r\n\x1a\n", 0) != 0) return std::nullopt;
        icons[name] = png;
        return "icon-" + name;
    }
    void fileArrived(const std::filesystem::path& file) override { arrived.push_back(file); }

    std::vector<std::filesystem::path> shownFolders;
    std::optional<std::string> folderFailure;  // why showing a folder fails; nothing: it shows
    std::optional<std::string> showFolder(const std::filesystem::path& folder) override {
        shownFolders.push_back(folder);
        return folderFailure;
    }
};

}  // namespace testing_support
