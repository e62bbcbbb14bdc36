/*
 * Checks that network reports arrive through the main loop and that interfaces are sorted into
 * kinds. The fixture installs a GLib-backed loop as the program's main loop, and the tests turn
 * GLib's default context by hand, so nothing is delivered until they do. The last test needs
 * neither loop nor network: it builds a copy of the kernel's device folders in a temporary home
 * and passes that root to kindOf().
 */
#include "platform/linux/GioNetworkPathMonitor.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/Loop.h"
#include "platform/linux/GLibLoop.h"
#include "support/TempHome.h"

namespace {

using platform::NetworkInterfaceKind;
using platform::linux_impl::GioNetworkPathMonitor;

// Runs GLib's default main context, as the application does, until `done` holds.
bool iterateUntil(const std::function<bool()>& done) {
    // Bounds the wait, since the iteration does not block and a report that fails to come would
    // otherwise spin forever.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < guard) g_main_context_iteration(nullptr, FALSE);
    // Asks once more, so a condition met by the very last iteration still counts.
    return done();
}

class GioNetworkPathMonitorTest : public ::testing::Test {
protected:
    // The loop member is built before this body runs, so the pointer handed over is to a finished
    // object.
    GioNetworkPathMonitorTest() { base::setMainLoop(&loop); }
    ~GioNetworkPathMonitorTest() override {
        // Pending callbacks run while the loop is still installed. Only then is the pointer
        // cleared, and the loop member is destroyed after that.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        base::setMainLoop(nullptr);
    }

    platform::linux_impl::GLibLoop loop;
};

TEST_F(GioNetworkPathMonitorTest, ReportsTheLoopbackInterfaceOnTheMainLoop) {
    GioNetworkPathMonitor monitor;
    std::vector<platform::NetworkPath> reports;
    monitor.start([&](const platform::NetworkPath& path) { reports.push_back(path); });
    // The context has not turned yet, so a report here could only have come from a direct call
    // inside start().
    EXPECT_TRUE(reports.empty()) << "reported from inside start()";

    ASSERT_TRUE(iterateUntil([&] { return !reports.empty(); }));
    const auto& interfaces = reports.front().interfaces;
    const auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; });
    ASSERT_NE(lo, interfaces.end());
    EXPECT_EQ(lo->kind, NetworkInterfaceKind::loopback);
    EXPECT_EQ(monitor.current(), reports.front());
}

TEST_F(GioNetworkPathMonitorTest, ReportsNothingOnceStopped) {
    GioNetworkPathMonitor monitor;
    int reports = 0;
    monitor.start([&](const platform::NetworkPath&) { ++reports; });
    // Stopping comes before the first iteration, so a report that start() had already queued must
    // be dropped. The drain that follows would deliver it otherwise.
    monitor.stop();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(reports, 0);

    // A new start reports the path again, though it has not changed.
    monitor.start([&](const platform::NetworkPath&) { ++reports; });
    // The counter was still 0 after the stop, so this report belongs to the second start.
    ASSERT_TRUE(iterateUntil([&] { return reports == 1; }));
}

TEST(NetworkInterfaceKinds, FollowTheKernelsDeviceFolders) {
    testing_support::TempHome temp;
    const auto root = temp.root() / "net";
    struct Case {
        const char* name;
        const char* type;       // contents of "type", or nullptr for no file
        const char* extra;      // a sub-folder or link the kernel adds, or nullptr
        const char* uevent;     // contents of "uevent", or nullptr
        NetworkInterfaceKind kind;
    };
    // The type file alone does not decide: eth0 and wlan0 both hold 1, and only the "wireless"
    // folder tells them apart. The three wifi rows each carry a different sign, so none of the
    // signs may be dropped. An unreadable number and an empty folder both give other.
    const Case cases[] = {
        {"lo", "772\n", nullptr, "INTERFACE=lo\nIFINDEX=1\n", NetworkInterfaceKind::loopback},
        {"eth0", "1\n", nullptr, "INTERFACE=eth0\nIFINDEX=2\n", NetworkInterfaceKind::wiredEthernet},
        {"wlan0", "1\n", "wireless", "INTERFACE=wlan0\n", NetworkInterfaceKind::wifi},
        {"wlp2s0", "1\n", "phy80211", nullptr, NetworkInterfaceKind::wifi},
        {"wlx1", "1\n", nullptr, "DEVTYPE=wlan\nINTERFACE=wlx1\n", NetworkInterfaceKind::wifi},
        {"wwan0", "1\n", nullptr, "DEVTYPE=wwan\nINTERFACE=wwan0\n", NetworkInterfaceKind::cellular},
        {"wwan1", "519\n", nullptr, "DEVTYPE=wwan\n", NetworkInterfaceKind::cellular},
        {"tun0", "65534\n", nullptr, "DEVTYPE=tun\n", NetworkInterfaceKind::other},
        {"broken", "ether\n", nullptr, nullptr, NetworkInterfaceKind::other},
        {"bare", nullptr, nullptr, nullptr, NetworkInterfaceKind::other},
    };
    for (const auto& c : cases) {
        const auto folder = root / c.name;
        std::filesystem::create_directories(folder);
        if (c.type) std::ofstream(folder / "type") << c.type;
        if (c.extra) std::filesystem::create_directory(folder / c.extra);
        if (c.uevent) std::ofstream(folder / "uevent") << c.uevent;
    }
    for (const auto& c : cases) EXPECT_EQ(GioNetworkPathMonitor::kindOf(root, c.name), c.kind) << c.name;

    // Names that are not interfaces never reach outside the folder.
    for (const char* name : {"missing", "", "..", "../net/eth0"}) {
        // The name "../net/eth0" would lead back to the eth0 folder made above if it were simply
        // appended, and would give wiredEthernet. Getting other shows that the name itself was
        // refused.
        EXPECT_EQ(GioNetworkPathMonitor::kindOf(root, name), NetworkInterfaceKind::other) << name;
    }
}

}  // namespace
