#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// A PulseAudio server of the test's own: no desktop server, no configuration but ours, files in a
// fresh temporary folder. Its sink is a null sink ("dictation", 48 kHz mono) whose monitor is the
// default source, so what a test plays into the sink is what a microphone client records. A null
// sink left alone renders 2 s of sound at a time, and a new record stream's lower latency only
// takes effect at the next of those blocks, so a capture would wait up to 2 s for its first audio;
// a sound card delivers every period. A silent low-latency stream into the sink keeps it at a sound
// card's pace (it is a sink input, not a record stream). While it lives, PULSE_SERVER points this
// process's clients at it (restored afterwards); it is killed with the object, and dies with a
// crashed test.
class PrivatePulseAudio {
public:
    static constexpr const char* sink = "dictation";
    static constexpr unsigned rate = 48000;

    PrivatePulseAudio();
    ~PrivatePulseAudio();
    PrivatePulseAudio(const PrivatePulseAudio&) = delete;
    PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

    const std::string& server() const { return server_; }
    const std::filesystem::path& root() const { return root_; }
    // A shell prefix that points a client command at this server, e.g. for pacat.
    std::string environment() const;
    // Plays a raw file of 32-bit float mono samples at `rate` into the sink with pacat, at the sink's
    // pace (as long as the sound lasts); gives pacat's exit status.
    int play(const std::filesystem::path& rawFile) const;

    // The server dies at once (SIGKILL), as a crashed sound server does; its clients see their
    // connection fail. `restart` starts it again at the same socket.
    void kill();
    void restart();
    bool running() const { return pidfd_ >= 0; }

private:
    void launch();
    void reap();
    void stop();

    std::filesystem::path root_;
    std::string server_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_support
