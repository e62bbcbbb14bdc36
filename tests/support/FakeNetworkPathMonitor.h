#pragma once

#include <memory>
#include <optional>

#include "base/Loop.h"
#include "platform/NetworkPathMonitor.h"

namespace testing_support {

// A network path the test sets. Like the real monitor it reports on the main loop: the path set
// when `start` is called, then every `setPath` that changes it, while started.
class FakeNetworkPathMonitor : public platform::NetworkPathMonitor {
public:
    explicit FakeNetworkPathMonitor(platform::NetworkPath path = {}) : path_(std::move(path)) {}

    void start(Handler handler) override {
        handler_ = std::move(handler);
        generation_ = std::make_shared<int>(0);
        report();
    }

    void stop() override {
        handler_ = nullptr;
        generation_.reset();
    }

    std::optional<platform::NetworkPath> current() const override { return current_; }

    void setPath(platform::NetworkPath path) {
        const bool changed = path != path_;
        path_ = std::move(path);
        if (changed && handler_) report();
    }

    bool started() const { return handler_ != nullptr; }

private:
    void report() {
        base::mainLoop().post([this, alive = std::weak_ptr<int>(generation_), path = path_] {
            if (alive.expired() || !handler_) return;
            current_ = path;
            handler_(path);
        });
    }

    platform::NetworkPath path_;
    std::optional<platform::NetworkPath> current_;
    Handler handler_;
    std::shared_ptr<int> generation_;
};

}  // namespace testing_support
