#pragma once

#include <thread>

#include "base/Loop.h"

namespace platform::linux_impl {

// The main loop over GLib's default main context, which GTK runs. Create it on the main thread.
class GLibLoop : public base::Loop {
public:
    GLibLoop();

    void post(std::function<void()> fn) override;
    base::Timer after(base::Seconds delay, std::function<void()> fn) override;
    base::Timer every(base::Seconds interval, std::function<void()> fn) override;
    base::Seconds uptime() const override;
    base::Seconds now() const override;
    bool isLoopThread() const override { return std::this_thread::get_id() == thread_; }

private:
    base::Timer schedule(base::Seconds delay, bool repeats, std::function<void()> fn);

    std::thread::id thread_;
};

}  // namespace platform::linux_impl
