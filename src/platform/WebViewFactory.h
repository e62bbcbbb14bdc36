#pragma once

#include <memory>

#include "platform/WebView.h"

namespace platform {

// Makes the application's web views. Main thread only.
class WebViewFactory {
public:
    virtual ~WebViewFactory() = default;

    virtual std::shared_ptr<WebView> create(const WebViewConfiguration& configuration) = 0;
};

}  // namespace platform
