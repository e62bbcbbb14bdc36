// The application's clip encoder: the FFmpeg module loaded on first use, and what a missing module
// gives the recorder.
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "platform/linux/LoadableClipEncoder.h"

namespace {

using platform::linux_impl::LoadableClipEncoder;

// Makes rate * seconds samples of a sine, for example 16000 for one second at 16000 Hz. A step of
// 0.05 radians repeats about every 126 samples, roughly 127 Hz at that rate, and the peak of 8000
// stays well within 16 bits.
std::vector<std::int16_t> tone(int rate, double seconds) {
    std::vector<std::int16_t> samples(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
    return samples;
}

// An MPEG-4 file starts with its "ftyp" box.
bool isMpeg4(const std::string& bytes) { return bytes.size() > 8 && bytes.compare(4, 4, "ftyp") == 0; }

TEST(LoadableClipEncoder, LoadsTheModuleOnceForClipsFromSeveralThreads) {
    const LoadableClipEncoder encoder{QUILLON_CLIP_ENCODER_MODULE};
    const auto samples = tone(16000, 1.0);
    // The vector has its full size before any thread starts, so each thread writes to its own
    // element and nothing moves. Joining them all comes before the results are read.
    std::vector<std::string> files(4);
    std::vector<std::thread> threads;
    for (auto& file : files) threads.emplace_back([&] { file = encoder.encodeAac(samples, 16000); });
    for (auto& thread : threads) thread.join();
    for (const auto& file : files) EXPECT_TRUE(isMpeg4(file));
    // The encoder's own refusals pass through unchanged.
    EXPECT_THROW(encoder.encodeAac({}, 16000), base::Error);
}

TEST(LoadableClipEncoder, AMissingModuleRefusesEveryClipWithItsReason) {
    // Construction stands outside the try block: a missing module must show up at the first clip,
    // not here.
    const LoadableClipEncoder encoder{"/nonexistent/libquillon-clip-encoder.so"};
    const auto samples = tone(16000, 0.5);
    // The second attempt shows that a failed load is reported again with the full reason, instead
    // of leaving the encoder in some half-loaded state.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            encoder.encodeAac(samples, 16000);
            FAIL() << "encoded without its module";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "ClipEncoder");
            EXPECT_NE(error.message().find("The clip encoder could not be loaded ("), std::string::npos);
            EXPECT_NE(error.message().find("/nonexistent/libquillon-clip-encoder.so"), std::string::npos);
        }
    }
}

TEST(LoadableClipEncoder, TheModuleLivesInTheBundlesLibFolder) {
    // The program's own folder, bin, is swapped for its sibling lib, so the module is found
    // wherever the bundle has been put.
    EXPECT_EQ(LoadableClipEncoder::moduleBeside("/opt/Quillon.app/bin/TernHollowCompanion"),
              "/opt/Quillon.app/lib/libquillon-clip-encoder.so");
}

}  // namespace
