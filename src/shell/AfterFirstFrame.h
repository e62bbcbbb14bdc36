#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/Loop.h"
#include "platform/Application.h"

namespace shell {

// Start-up work that a start showing a page does not need before that page: it runs a moment after
// the application's first window has drawn (`Application::afterFirstFrame`), at the latest `limit`
// after `start()` when no window draws, and at once when something needs it sooner (`runNow`).
// Work added after it has run runs at once. Main thread only.
class AfterFirstFrame {
public:
    static constexpr base::Seconds limit{3};

    explicit AfterFirstFrame(platform::Application& application) : application_(application) {}
    AfterFirstFrame(const AfterFirstFrame&) = delete;
    AfterFirstFrame& operator=(const AfterFirstFrame&) = delete;

    void add(std::function<void()> task);
    // Begins waiting for the first frame; the launch calls it once its windows are open.
    void start();
    // Runs the waiting work now, in the order it was added.
    void runNow();
    bool done() const { return done_; }

private:
    platform::Application& application_;
    std::vector<std::function<void()>> tasks_;
    base::Timer limitTimer_;
    bool started_ = false;
    bool done_ = false;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace shell
