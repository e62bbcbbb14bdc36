#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ManualLoop.h"
#include "voice/VoiceWindow.h"

namespace {

using testing_support::ManualLoop;
using voice::VoiceWindow;

constexpr double quiet = 0.0001;
constexpr double loud = 0.05;
constexpr std::int64_t block = 2400;  // 50 ms at 48 kHz

class SpeechWindow : public testing::Test {
protected:
    // One 50 ms block of constant level, as the microphone would deliver it; the clock moves on by
    // the block's length first, as it does while the audio arrives.
    std::vector<VoiceWindow::Window> feed(double level, int blocks = 1) {
        std::vector<VoiceWindow::Window> sealed;
        std::vector<float> samples(block, static_cast<float>(level));
        for (int i = 0; i < blocks; ++i) {
            loop_.advance(base::Seconds(0.05));
            for (auto& w : window_.append(samples)) sealed.push_back(std::move(w));
        }
        return sealed;
    }

    // Feeds blocks until a window is sealed: how many blocks that took (-1 after `limit`) and the window.
    std::pair<int, std::optional<VoiceWindow::Window>> untilSeal(double level, int limit) {
        for (int i = 1; i <= limit; ++i) {
            auto sealed = feed(level);
            if (!sealed.empty()) return {i, std::move(sealed.front())};
        }
        return {-1, std::nullopt};
    }

    ManualLoop loop_;
    VoiceWindow window_;
};

// The floor follows the level down at once, climbs at most 0.5 % a block, and leaves the region at
// or below 0.00001 in one jump; a block is loud at or above max(4 × floor, 0.0025).
TEST_F(SpeechWindow, FloorAndLoudnessFollowTheirRules) {
    struct Case {
        std::optional<double> floor;
        double level;
        double expectedFloor;
        bool expectedLoud;
    };
    const Case cases[] = {
        {std::nullopt, 0.5, 0.5, false},                // the first block sets the floor and is never loud
        {0.001, 0.0005, 0.0005, false},                 // down at once
        {0.001, 0.002, 0.001005, false},                // up by 0.5 % only
        {0.001, 0.00406, 0.001005, true},               // just above 4 × the climbed floor
        {0.001, 0.00398, 0.001005, false},              // just below it
        {0.0001, 0.00253, 0.0001005, true},             // a low floor: the absolute threshold holds
        {0.0001, 0.00247, 0.0001005, false},
        {0.000005, 0.01, 0.00001005, true},             // a near-silent floor jumps
        {0.000005, 0.000007, 0.000007, false},          // below the jump it takes the level
        {0.00001, 0.1, 0.00001005, true},               // exactly at the edge still jumps
        {0.0, 0.0, 0.0, false},                         // digital silence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "floor " << (c.floor ? *c.floor : -1) << " level " << c.level);
        window_.clear();
        window_.floor = c.floor;
        feed(c.level);
        ASSERT_TRUE(window_.floor.has_value());
        // Levels pass through 32-bit samples, so they are exact to about 1e-7.
        EXPECT_NEAR(*window_.floor, c.expectedFloor, c.expectedFloor * 1e-6);
        EXPECT_EQ(window_.candidates, c.expectedLoud ? 1 : 0);
    }
}

TEST_F(SpeechWindow, SpeechStartsOnTheFifthLoudBlockDatedFromTheFirst) {
    feed(quiet, 3);
    feed(loud, 4);
    feed(quiet);
    EXPECT_FALSE(window_.heard);

    window_.clear();
    feed(quiet, 2);
    feed(loud, 4);
    EXPECT_FALSE(window_.heard);
    feed(loud);
    EXPECT_TRUE(window_.heard);
    EXPECT_EQ(window_.speechStart, 3 * block);  // the end of the first loud block
    EXPECT_EQ(window_.lastSpeech, 7 * block);
    EXPECT_EQ(window_.lastSound, loop_.now().count());
}

TEST_F(SpeechWindow, ALoudBlockSoonAfterASealIsSpeechAtOnce) {
    struct Case {
        double sinceSeal;
        bool speech;
    };
    for (const auto& c : {Case{1.4, true}, Case{1.5, false}, Case{3.0, false}}) {
        SCOPED_TRACE(c.sinceSeal);
        window_.clear();
        window_.floor = quiet;
        loop_.advance(base::Seconds(0.05));
        window_.lastSealed = loop_.now().count() - c.sinceSeal;
        window_.append(std::vector<float>(block, static_cast<float>(loud)));
        EXPECT_EQ(window_.heard, c.speech);
    }
}

// Speech is sealed at 8 s, or after a pause: 0.6 s once 2 s were spoken, 0.15 s once 4 s were.
TEST_F(SpeechWindow, SealsAfterTheRightPause) {
    struct Case {
        int loudBlocks;     // the first loud block dates the speech; its length is one block less
        int quietUntilSeal;  // -1: sealed while still loud
    };
    // Both lengths count from the first loud block's end, so the quiet tail counts as spoken.
    const Case cases[] = {
        {21, 20},   // 1.0 s of speech: sealed when 2.0 s have passed since it began
        {61, 12},   // 3.0 s: after 0.6 s of quiet
        {101, 3},   // 5.0 s: after 0.15 s
        {78, 3},    // 3.85 s: 4.0 s are reached with the third quiet block
        {77, 4},    // 3.8 s: the fourth
        {70, 11},   // 3.45 s: 4.0 s come before 0.6 s of quiet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loudBlocks);
        window_.clear();
        window_.lastSealed.reset();
        feed(quiet, 4);
        ASSERT_TRUE(feed(loud, c.loudBlocks).empty());
        auto [blocks, sealed] = untilSeal(quiet, 60);
        EXPECT_EQ(blocks, c.quietUntilSeal);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(sealed->samples.size(), static_cast<size_t>(4 + c.loudBlocks + c.quietUntilSeal) * block);
        EXPECT_TRUE(window_.samples.empty());
        EXPECT_FALSE(window_.heard);
    }
}

TEST_F(SpeechWindow, SpeechThatNeverPausesIsSealedAtEightSeconds) {
    feed(quiet, 2);
    auto [blocks, first] = untilSeal(loud, 400);
    EXPECT_EQ(blocks, 161);  // speech dates from the end of the first loud block
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->samples.size(), static_cast<size_t>(163 * block));
    const double sealedAt = loop_.now().count();
    EXPECT_EQ(first->ended, sealedAt);
    EXPECT_EQ(first->rate, 48000);

    // The next window begins with the next sample, and its first loud block is speech at once.
    auto next = feed(loud, 161);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].samples.size(), static_cast<size_t>(161 * block));
    EXPECT_EQ(next[0].started, sealedAt);
}

TEST_F(SpeechWindow, QuietWindowsAreDiscardedAndOnlyLoudOnesReported) {
    const double began = window_.started;
    feed(quiet, 39);
    EXPECT_EQ(window_.samples.size(), static_cast<size_t>(39 * block));
    feed(quiet);
    EXPECT_TRUE(window_.samples.empty());  // 2.0 s without speech
    EXPECT_TRUE(window_.discarded.empty());
    EXPECT_GT(window_.started, began);

    // A click more than 1.5 s after any seal is no speech, but it is reported with the discard.
    const double clickWindow = window_.started;
    feed(quiet, 9);
    feed(loud);
    feed(quiet, 30);
    ASSERT_EQ(window_.discarded.size(), 1u);
    EXPECT_DOUBLE_EQ(window_.discarded[0].first, clickWindow + 0.5);
    EXPECT_EQ(window_.discarded[0].second, loop_.now().count());
    EXPECT_FALSE(window_.heard);
}

TEST_F(SpeechWindow, ALoudRunKeepsTheWindowPastTwoSeconds) {
    feed(quiet, 38);
    feed(loud, 4);  // a run in progress at 2.0 s
    EXPECT_EQ(window_.samples.size(), static_cast<size_t>(42 * block));
    feed(loud);
    EXPECT_TRUE(window_.heard);
}

TEST_F(SpeechWindow, ASteadyNoiseIsNeverLoud) {
    feed(0.02, 400);
    EXPECT_EQ(window_.lastSound, std::nullopt);
    EXPECT_TRUE(window_.discarded.empty());
}

TEST_F(SpeechWindow, SamplesBecomeSixteenBitsWithNanAsSilenceAndInfinitiesAtFullScale) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Long enough that both the eight-wide and the one-by-one conversion see every kind of sample.
    const std::vector<float> input = {1.0f,  -1.0f,  2.0f,  -2.0f, 0.5f, nan, inf,  -inf, -0.5f, 0.00002f,
                                      -3.0f, 3.0f, 0.25f, 0.0f,  1.0f, 2.0f, nan, inf,  -inf};
    window_.append(input);
    EXPECT_THAT(window_.samples,
                testing::ElementsAre(32767, -32767, 32767, -32767, 16383, 0, 32767, -32767, -16383, 0, -32767, 32767,
                                     8191, 0, 32767, 32767, 0, 32767, -32767));
    // Squares: NaN adds nothing, an infinity adds one, other samples count as they are.
    EXPECT_DOUBLE_EQ(window_.squares, 1 + 1 + 4 + 4 + 0.25 + 1 + 1 + 0.25 + double(0.00002f) * double(0.00002f) + 18 + 0.0625 + 1 + 4 + 1 + 1);

    // A block of them keeps the level a number: NaN adds nothing, an infinity adds a full-scale square.
    window_.clear();
    std::vector<float> nans(block, nan);
    window_.append(nans);
    ASSERT_TRUE(window_.floor.has_value());
    EXPECT_EQ(*window_.floor, 0.0);
    std::vector<float> infinities(block, -inf);
    window_.append(infinities);
    EXPECT_EQ(*window_.floor, 0.00001005);
    EXPECT_EQ(window_.candidates, 1);
}

TEST_F(SpeechWindow, BlocksRunAcrossBuffersAndFollowTheRate) {
    std::vector<float> part(1000, static_cast<float>(quiet));
    window_.append(part);
    window_.append(part);
    EXPECT_FALSE(window_.floor.has_value());
    EXPECT_EQ(window_.metered, 2000);
    window_.append(part);
    EXPECT_TRUE(window_.floor.has_value());
    EXPECT_EQ(window_.metered, 600);

    window_.rate = 44100;
    window_.floor.reset();
    window_.clear();
    std::vector<float> oneBlock(2205, static_cast<float>(quiet));
    window_.append(std::span<const float>(oneBlock).first(2204));
    EXPECT_FALSE(window_.floor.has_value());
    window_.append(std::span<const float>(oneBlock).last(1));
    EXPECT_TRUE(window_.floor.has_value());
}

TEST_F(SpeechWindow, SealGivesTheSpeechHeardSoFarOnce) {
    EXPECT_FALSE(window_.seal().has_value());  // nothing heard
    feed(quiet, 2);
    feed(loud, 6);
    const double began = window_.started;
    auto sealed = window_.seal();
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->samples.size(), static_cast<size_t>(8 * block));
    EXPECT_EQ(sealed->started, began);
    EXPECT_EQ(sealed->ended, loop_.now().count());
    EXPECT_EQ(window_.lastSealed, loop_.now().count());
    EXPECT_FALSE(window_.seal().has_value());
    EXPECT_TRUE(window_.samples.empty());
    EXPECT_TRUE(window_.floor.has_value());  // the floor carries over
}

TEST(SpeechWindowWav, HeaderIsTheFortyFourBytesOfMonoPcm) {
    VoiceWindow::Window window{{1, -2, 32767}, 16000.9, 0, 0};
    const std::string wav = window.wav();
    const unsigned char expected[] = {
        'R', 'I', 'F', 'F', 42, 0, 0, 0,       'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        16,  0,   0,   0,   1,  0, 1, 0,       0x80, 0x3e, 0, 0,  0x00, 0x7d, 0, 0,
        2,   0,   16,  0,   'd', 'a', 't', 'a', 6,  0,   0,   0,
        1,   0,   0xfe, 0xff, 0xff, 0x7f,
    };
    ASSERT_EQ(wav.size(), sizeof expected);
    EXPECT_EQ(wav, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

}  // namespace
