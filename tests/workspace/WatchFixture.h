#pragma once

#include <memory>
#include <optional>
#include <string>

#include "WindowsFixture.h"
#include "support/FakeNetworkPathMonitor.h"

namespace workspace_test {

// A window manager whose start-up watch hears the network from a path the test sets.
class WatchFixture : public WindowsFixture {
protected:
    std::shared_ptr<workspace::WorkspaceWindows> makeWatched() {
        return std::make_shared<workspace::WorkspaceWindows>(
            "1.2.3", defaults,
            workspace::WorkspaceWindows::Platform{app, dialogs, views, {}, nullptr, nullptr, [this] {
                auto monitor = std::make_unique<testing_support::FakeNetworkPathMonitor>(initialPath);
                network = monitor.get();
                return monitor;
            }});
    }

    static platform::NetworkPath online(platform::NetworkInterfaceKind kind = platform::NetworkInterfaceKind::wiredEthernet,
                                        bool expensive = false) {
        return {platform::NetworkPathStatus::satisfied, {{"eth0", kind}}, expensive};
    }
    static platform::NetworkPath offline() { return {platform::NetworkPathStatus::unsatisfied, {}, false}; }

    // The HTML last written into `fake`, or "" when none was.
    static std::string lastHtml(const testing_support::FakeWebView& fake) {
        return fake.loadedHtml.empty() ? std::string() : fake.loadedHtml.back().first;
    }

    platform::NetworkPath initialPath = online();
    testing_support::FakeNetworkPathMonitor* network = nullptr;  // made with the start-up watch
};

}  // namespace workspace_test
