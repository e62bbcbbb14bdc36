#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Defaults.h"
#include "support/FakeApplication.h"
#include "support/FakeDialogs.h"
#include "support/FakeWebView.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "workspace/SavedStacks.h"
#include "workspace/WorkspaceAddress.h"
#include "workspace/WorkspaceWindows.h"
#include "support/TestUrl.h"

namespace workspace_test {

using testing_support::url;

inline const base::Url& trial() { return workspace::WorkspaceAddress::trialOrigin(); }

// A window manager over fake platform services, with its own home folder and user defaults.
class WindowsFixture : public testing::Test {
protected:
    std::shared_ptr<workspace::WorkspaceWindows> make() {
        return std::make_shared<workspace::WorkspaceWindows>(
            "1.2.3", defaults, workspace::WorkspaceWindows::Platform{app, dialogs, views, {}});
    }

    // Saves stacks (and selects the last) before the window manager reads them.
    void saveStacks(const std::vector<std::string>& origins) {
        workspace::SavedStacks store(defaults);
        for (const auto& origin : origins) store.add(url(origin));
    }
    void saveWindows(const std::vector<workspace::SavedStackWindow>& list) {
        workspace::SavedStacks(defaults).setWindows(list);
    }
    std::vector<workspace::SavedStackWindow> savedWindows() { return workspace::SavedStacks(defaults).windows(); }
    std::optional<std::string> selection() {
        return defaults.string(std::string(workspace::SavedStacks::selectedKey));
    }

    testing_support::FakeWindow& window(size_t i) { return *app.windows().at(i); }
    testing_support::FakeWebView& view(size_t i) { return *views.created.at(i); }
    testing_support::FakeWebView& fakeOf(const workspace::WorkspaceWebView& view) {
        return static_cast<testing_support::FakeWebView&>(view.view());
    }

    testing_support::ManualLoop loop;
    testing_support::TempHome home;
    base::Defaults defaults{home.configHome() / "Quillon" / "defaults.json"};
    testing_support::FakeApplication app;
    testing_support::FakeDialogs dialogs;
    testing_support::FakeWebViewFactory views;
};

}  // namespace workspace_test
