#pragma once

#include <memory>
#include <string>

#include "WindowsFixture.h"
#include "support/FakeDesktop.h"

namespace workspace_test {

// The window manager with a desktop, and one saved stack's page window open on its workspace page.
class PageServicesFixture : public WindowsFixture {
protected:
    static constexpr const char* stackOrigin = "https://stack.example";

    std::shared_ptr<workspace::WorkspaceWindows> makeWithDesktop() {
        return std::make_shared<workspace::WorkspaceWindows>(
            "1.2.3", defaults, workspace::WorkspaceWindows::Platform{app, dialogs, views, {}, &desktop, nullptr});
    }

    // Opens the stack's window; its page has committed the workspace page.
    std::shared_ptr<workspace::WorkspaceWebView> openPage(workspace::WorkspaceWindows& windows,
                                                          const std::string& origin = stackOrigin) {
        windows.store().add(url(origin));
        auto view = windows.openStack(url(origin), true, true);
        fakeOf(*view).completeLoad(origin + std::string("/workspace/"));
        return view;
    }

    // A post from the main frame of `view`'s stack page.
    std::shared_ptr<testing_support::FakeWebView::PostOutcome> post(workspace::WorkspaceWebView& view,
                                                                     const std::string& name, nlohmann::json body,
                                                                     bool mainFrame = true) {
        const auto origin = *view.workspaceOrigin;
        return fakeOf(view).post(platform::BridgeMessage{name, std::move(body), mainFrame, origin.string() + "workspace/",
                                                         platform::SecurityOrigin{"https", *origin.host(), 0}});
    }

    testing_support::FakeDesktop desktop;
};

}  // namespace workspace_test
