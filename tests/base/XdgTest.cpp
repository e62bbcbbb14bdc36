#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "ScopedEnvironment.h"
#include "TempFolder.h"
#include "base/Xdg.h"

namespace fs = std::filesystem;

namespace {

class XdgTest : public ::testing::Test {
protected:
    XdgTest() {
        environment.set("HOME", home.path().string());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            environment.clear(name);
        }
    }

    void writeUserDirs(const std::string& text) {
        fs::create_directories(home / ".config");
        std::ofstream(home / ".config" / "user-dirs.dirs") << text;
    }

    TempFolder home;
    ScopedEnvironment environment;
};

TEST_F(XdgTest, BaseFoldersFollowAbsoluteVariablesAndIgnoreRelativeOnes) {
    struct Case {
        const char* variable;
        std::function<fs::path()> folder;
        const char* fallback;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", base::xdg::configHome, ".config"},
        {"XDG_DATA_HOME", base::xdg::dataHome, ".local/share"},
        {"XDG_STATE_HOME", base::xdg::stateHome, ".local/state"},
        {"XDG_CACHE_HOME", base::xdg::cacheHome, ".cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        EXPECT_EQ(c.folder(), home / c.fallback);
        environment.set(c.variable, "/elsewhere/xdg");
        EXPECT_EQ(c.folder(), fs::path("/elsewhere/xdg"));
        environment.set(c.variable, "relative/xdg");
        EXPECT_EQ(c.folder(), home / c.fallback);
        environment.set(c.variable, "");
        EXPECT_EQ(c.folder(), home / c.fallback);
    }
    EXPECT_EQ(base::xdg::home(), home.path());
}

TEST_F(XdgTest, DownloadFolderComesFromUserDirsWithHomeExpanded) {
    struct Case {
        const char* file;
        fs::path expected;
    };
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", home / "Téléchargements"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/downloads\"\n",
         "/srv/downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"", home.path()},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Files\\\"\"\n", home / "My \"Files\""},
        {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", home / "second"},
        {"XDG_DOWNLOAD_DIR=\"relative/downloads\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEWARD/x\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", home / "Downloads"},
        {"#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", home / "Downloads"},
    };
    EXPECT_EQ(base::xdg::downloadDir(), home / "Downloads");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeUserDirs(c.file);
        EXPECT_EQ(base::xdg::downloadDir(), c.expected);
    }

    TempFolder config;
    environment.set("XDG_CONFIG_HOME", config.path().string());
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/FromConfigHome\"\n";
    EXPECT_EQ(base::xdg::downloadDir(), home / "FromConfigHome");
}

}  // namespace
