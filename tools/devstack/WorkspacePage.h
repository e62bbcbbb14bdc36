#pragma once

#include <string>

namespace httplib {
class Server;
}

namespace devstack {

// The development stack's workspace page. It asks the application over the page bridge as a real
// workspace page does and shows each reply, and it has a dictation panel that starts, stops,
// reads and acknowledges dictation on "ternhollowVoice" with the development voice service's
// token, showing the recorder's state and the words it got back. With `autoDictation` the page
// starts dictating when it loads, reads every second, acknowledges the words it receives and
// posts each step as JSON to "POST /devstack/dictation/report" (for tests that watch it), numbered
// from 0 under "seq" in the order the page took its steps.
class WorkspacePage {
public:
    struct Options {
        bool autoDictation = false;
    };

    static constexpr const char* client = "devstack-page";
    static constexpr const char* reportPath = "/devstack/dictation/report";

    WorkspacePage() = default;
    explicit WorkspacePage(Options options) : options_(options) {}

    std::string html() const;
    // Serves the page on "/" and "/workspace/".
    void mount(httplib::Server& server) const;

private:
    Options options_;
};

}  // namespace devstack
