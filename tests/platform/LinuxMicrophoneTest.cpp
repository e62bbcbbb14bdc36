/*
 * Checks the Linux answers of LinuxMicrophone: where dictations are stored, the permissions and
 * options for writing them, and how access is granted. The folder depends on the environment at
 * the moment of each call, so the first test changes XDG_DATA_HOME under one living object.
 */
#include "platform/linux/LinuxMicrophone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/TempHome.h"

namespace {

using platform::LinuxMicrophone;

TEST(LinuxMicrophone, DictationFolderFollowsTheDataHomeOnEveryRead) {
    testing_support::TempHome home;
    LinuxMicrophone microphone;
    EXPECT_EQ(microphone.defaultDirectory(), home.dataHome() / "TernHollow" / "Dictation");
    EXPECT_EQ(microphone.defaultDirectory(), microphone.defaultDirectory());
    EXPECT_FALSE(std::filesystem::exists(microphone.defaultDirectory())) << "reading does not create it";

    // The same object must notice the change, so a folder remembered from the earlier calls would
    // fail here.
    const auto elsewhere = home.root() / "data";
    ::setenv("XDG_DATA_HOME", elsewhere.c_str(), 1);
    EXPECT_EQ(microphone.defaultDirectory(), elsewhere / "TernHollow" / "Dictation");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // ignored, as the convention says
    // With the relative value ignored, the path falls back to .local/share under the home folder.
    EXPECT_EQ(microphone.defaultDirectory(), home.home() / ".local/share/TernHollow/Dictation");
}

TEST(LinuxMicrophone, AnswersForThisComputer) {
    LinuxMicrophone microphone;
    EXPECT_EQ(microphone.device(), "Linux");
    // Octal 0700 and, for files below, 0600 keep dictations accessible to their owner alone.
    EXPECT_EQ(microphone.directoryAttributes().permissions, 0700u);
    EXPECT_TRUE(microphone.writeOptions().atomic);
    EXPECT_EQ(microphone.writeOptions().permissions, 0600u);
    EXPECT_TRUE(microphone.foreground());
    EXPECT_TRUE(microphone.keepsRecordingOn());
    EXPECT_FALSE(microphone.idleLimit());
    EXPECT_EQ(microphone.permissionDenied(), "Allow Quillon to use the microphone in your system\u2019s privacy settings.");
    EXPECT_NO_THROW(microphone.activateAudio());
    // The empty result means no observer was registered, and the callback would fail the test if
    // it ever ran.
    EXPECT_TRUE(microphone.observeInterruptions([] { ADD_FAILURE() << "never interrupted"; }).empty());

    // Access is always granted, exactly once, on the asking thread.
    int answers = 0;
    bool granted = false;
    // A default-constructed id belongs to no running thread, so the last check cannot pass unless
    // the callback stored one. The answer has to arrive before requestPermission returns, as the
    // checks follow without waiting.
    std::thread::id thread;
    microphone.requestPermission([&](bool answer) {
        ++answers;
        granted = answer;
        thread = std::this_thread::get_id();
    });
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(granted);
    EXPECT_EQ(thread, std::this_thread::get_id());
}

}  // namespace
