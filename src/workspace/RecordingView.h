#pragma once

#include <memory>

namespace workspace {

class WorkspaceWebView;

// The web view that receives a stack's dictation; it is not kept alive by this.
struct RecordingView {
    std::weak_ptr<WorkspaceWebView> value;
};

}  // namespace workspace
