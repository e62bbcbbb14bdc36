#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace devstack {

// A voice service for development and tests: it checks every header and the multipart framing of
// a clip's transcription request, decodes the clip (AAC in MPEG-4, or WAV), answers words that
// depend only on the clip, and fails on request as a real service can. Thread-safe.
class VoiceService {
public:
    enum class Fault {
        none,
        unavailable,    // 503 {"error": "…"}
        serverError,    // 500 without a text
        credit,         // 402 {"code": "provider_credit_exhausted"}
        requestTimeout, // 408
        tooMany,        // 429
        unauthorized,   // 401 {"error": "…"}
        reset,          // the connection breaks off in the middle of the answer
        stall,          // no answer for 20 s (or until the server stops)
        accountChange,  // 200 naming another voice account
    };

    struct Exchange {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> headers;  // names in lower case
        std::string body;
    };

    struct Answer {
        Fault fault = Fault::none;  // reset and stall carry no response
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    // What a transcribed clip held: its length, and how long it ran on after its last sound (the
    // end of its last 50 ms block louder than a whisper).
    struct Audio {
        double seconds = 0;
        double quietAtEnd = 0;
    };
    struct Options {
        std::string token = "devstack-voice-token";
        std::string principal = "devstack-voice";
        std::string origin;  // the Origin requests must carry; any when empty
    };

    VoiceService();
    explicit VoiceService(Options options);

    // Decides the fault of each transcription request (after its checks passed); the queue of
    // `schedule` goes first.
    std::function<Fault(const std::string& clip)> script;
    void schedule(std::vector<Fault> faults);

    Answer answer(const Exchange& exchange);
    // Ends the stalls under way and makes later ones answer at once, so the server can stop.
    void releaseStalls() { released_ = true; }
    // Serves "/api/voice/feed/…" on `server`, plus "POST /devstack/voice/faults" (a comma-separated
    // list of fault names for the next requests) and "GET /devstack/voice/log".
    void mount(httplib::Server& server);

    // What the service saw: clips answered with words and how often, and every broken rule.
    std::map<std::string, int> transcribed() const;
    // The audio of each clip answered with words, by clip.
    std::map<std::string, Audio> clips() const;
    std::vector<std::string> violations() const;
    int requests() const;

    // The same measure of mono samples in -1…1 at `rate`, such as the speech a test plays.
    static Audio audioOf(const std::vector<float>& samples, int rate);
    // The words the service gives a clip of `seconds` of audio named `clip`.
    static std::string words(const std::string& clip, double seconds);
    static Fault faultNamed(const std::string& name);

private:
    // The problem with a transcription request, or an empty text; `seconds` is the clip's length.
    std::string check(const Exchange& exchange, Audio& audio) const;
    Answer json(int status, const std::string& body, const std::string& principal) const;

    Options options_;
    std::atomic<bool> released_{false};
    mutable std::mutex mutex_;
    std::deque<Fault> queued_;
    std::map<std::string, int> transcribed_;
    std::map<std::string, Audio> clips_;
    std::vector<std::string> violations_;
    int requests_ = 0;
    long segments_ = 0;
};

}  // namespace devstack
