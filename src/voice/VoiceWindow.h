#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ClipEncoder.h"
#include "platform/MicrophonePlatform.h"

namespace voice {

// The speech window: measures the level of the incoming audio in 50 ms blocks against a noise
// floor it learns, and cuts the stream into windows; a window that held speech is sealed and
// returned as a clip, one that held none for 2 s is thrown away. Main thread only.
class VoiceWindow {
public:
    // A sealed window of speech; a plain value, never changed once made.
    struct Window {
        std::vector<std::int16_t> samples;
        double rate = 48000;
        double started = 0;  // seconds since 1970
        double ended = 0;    // seconds since 1970, when it was sealed

        // The window as a 16-bit mono PCM WAV file (a 44-byte header, then the samples).
        std::string wav() const;
        // Writes the clip into `folder` under a fresh name, as AAC in MPEG-4 (".m4a") or, when that
        // fails, as WAV (".wav"); gives the file's name. Throws when the WAV file cannot be written
        // either. Touches nothing but the folder, so it may run on any thread.
        std::string write(const std::filesystem::path& folder, const platform::WriteOptions& options,
                          const platform::ClipEncoder& encoder) const;
    };

    // Levels are RMS values of samples in −1…1.
    static constexpr double blockSeconds = 0.05;
    static constexpr double quietestFloor = 0.00001;
    static constexpr double floorRestart = 0.00001005;
    static constexpr double floorClimb = 1.005;
    static constexpr double loudFactor = 4.0;
    static constexpr double loudLeast = 0.0025;
    static constexpr int onsetBlocks = 5;
    static constexpr double resumeAfterSeal = 1.5;  // seconds in which a loud block is speech at once
    static constexpr double longest = 8.0;
    static constexpr double silentWindow = 2.0;

    // The window's own sample array grows without first writing zeros that the samples replace.
    template <class T>
    struct Uninitialized : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = Uninitialized<U>;
        };
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            if constexpr (sizeof...(Args) == 0) {
                ::new (static_cast<void*>(p)) U;
            } else {
                ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
            }
        }
    };
    using Samples = std::vector<std::int16_t, Uninitialized<std::int16_t>>;

    VoiceWindow();

    // Takes one buffer of samples (nominally −1…1); gives the windows sealed while taking it, in
    // order. Not-a-number samples count as silence and infinities as full scale.
    std::vector<Window> append(std::span<const float> input);
    // Ends the current window now: the window when speech was heard and it holds samples.
    std::optional<Window> seal();
    // Starts a new window; the floor, the rate and what outlives windows stay.
    void clear();
    // What a reviewer of a flagged transcription reads about the gate: the learned floor (0 before
    // the first block), its fixed thresholds, and whether this window heard speech.
    nlohmann::json reviewState() const;

    double rate = 48000;
    Samples samples;
    double started = 0;
    std::optional<double> floor;
    double squares = 0;
    std::int64_t metered = 0;
    bool heard = false;
    int candidates = 0;
    std::optional<std::int64_t> candidateAt;
    std::optional<std::int64_t> speechStart;
    std::int64_t lastSpeech = 0;
    std::optional<double> lastSound;  // seconds since 1970
    std::optional<std::int64_t> soundedAt;
    // Windows thrown away although they had a loud block: (start, end), not yet reported.
    std::vector<std::pair<double, double>> discarded;
    std::optional<double> lastSealed;  // seconds since 1970

private:
    enum class Decision { keep, seal, discard };

    Decision measure(double rms);
    Window take(double now);
};

}  // namespace voice
