#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/Task.h"
#include "platform/Dialogs.h"
#include "platform/FileManager.h"

namespace shell {

// Where the application runs, checked once at launch. A bundle started from a mounted volume or
// the download folder cannot update itself, so it offers to copy itself into ~/Applications (or to
// start a copy already there); a bundle still carrying the transport name takes the installed
// name. Each answer is the bundle to relaunch from, or nothing to go on here.
class LaunchChecks {
public:
    struct Platform {
        platform::Dialogs& dialogs;
        platform::FileManager& files;
        // Writes a line to the system log.
        std::function<void(const std::string& line)> log;
    };
    struct Places {
        std::filesystem::path bundle;     // the running bundle
        std::filesystem::path home;       // the user's home folder
        std::filesystem::path downloads;  // the user's download folder
    };

    static constexpr const char* applicationsFolder = "Applications";

    LaunchChecks(Platform platform, Places places) : platform_(std::move(platform)), places_(std::move(places)) {}

    // The bundle runs from a mounted volume (under /media, /run/media or /mnt, or read-only) or from
    // the download folder.
    bool inDownload() const;

    // Asks whether to move; the copy to start instead, or nothing.
    base::Task<std::optional<std::filesystem::path>> offerMoveToApplications();

    // Renames a bundle that carries the transport name; its new place, or nothing.
    std::optional<std::filesystem::path> adoptBundleName();

private:
    Platform platform_;
    Places places_;
};

}  // namespace shell
