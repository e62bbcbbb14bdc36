#include <cstdlib>

#include <nlohmann/json.hpp>

#include "E2eSupport.h"
#include "VoiceService.h"
#include "WorkspacePage.h"
#include "support/CommandOutput.h"
#include "support/PageReports.h"
#include "support/PrivatePulseAudio.h"
#include "support/Speech.h"

namespace {

using namespace e2e;
using nlohmann::json;
using testing_support::PrivatePulseAudio;
namespace fs = std::filesystem;

// The development stack's workspace page, dictating by itself, and its voice service on a
// loopback server of this test, which hears every step the page reports.
class DictationStack {
public:
    DictationStack() {
        devstack::WorkspacePage({.autoDictation = true}).mount(server_.raw());
        voice_.mount(server_.raw());
        server_.post(devstack::WorkspacePage::reportPath, [this](const httplib::Request& request, httplib::Response& response) {
            reports_.add(request.body);
            response.set_content("", "text/plain");
        });
        server_.start();
    }
    ~DictationStack() {
        voice_.releaseStalls();
        server_.stop();
    }

    std::string origin() const { return server_.origin(); }
    devstack::VoiceService& voice() { return voice_; }

    // Waits for the next report, in the page's order, that `wanted` accepts.
    std::optional<json> waitFor(const std::function<bool(const json&)>& wanted) { return reports_.waitFor(wanted); }
    std::vector<std::string> errors() { return reports_.errors(); }

private:
    testing_support::LoopbackHttpsServer server_;
    devstack::VoiceService voice_;
    testing_support::PageReports reports_;
};

// The number of record streams clients have open on the sound server: the application's
// microphone (the server's own streams, made by its modules, are not counted).
int recordStreams(const PrivatePulseAudio& pulse) {
    const auto listing = testing_support::commandOutput(
        pulse.environment() + "pactl list short source-outputs 2>/dev/null | grep -c protocol-native");
    return std::atoi(listing.c_str());
}

// Whether the application has read all the sound server holds for its microphone stream: the
// server queues what the client has not read yet, and that is lost with the server.
bool microphoneRead(const PrivatePulseAudio& pulse) {
    const auto listing =
        testing_support::commandOutput(pulse.environment() + "pactl list source-outputs 2>/dev/null");
    for (size_t at = listing.find("Source Output #"); at != std::string::npos;) {
        const size_t next = listing.find("Source Output #", at + 1);
        const auto block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next;
        if (block.find("protocol-native") == std::string::npos) continue;
        const auto latency = block.find("Buffer Latency: ");
        if (latency == std::string::npos) return false;
        return std::atol(block.c_str() + latency + std::string_view("Buffer Latency: ").size()) < 100'000;
    }
    return false;
}

// One entry per line, however many there are (a printed container shows only its first 32).
std::string lines(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& entry : entries) text += "\n  " + entry;
    return text;
}

class DictationTest : public SessionTest {
protected:
    // The stack's microphone consent was given at an earlier launch.
    void consent(const DictationStack& stack) {
        const auto defaults = home.configHome() / "Quillon" / "defaults.json";
        fs::create_directories(defaults.parent_path());
        std::ofstream(defaults) << json{{"microphoneOriginConsent.v1", {{stack.origin(), true}}}}.dump();
    }

    // Plays raw speech into the server's sink in real time, as a person speaking would.
    static int say(const PrivatePulseAudio& pulse, const fs::path& speech) {
        const std::string play = pulse.environment() + "pacat --playback --raw --device=" + PrivatePulseAudio::sink +
                                 " --format=float32le --channels=1 --rate=" + std::to_string(PrivatePulseAudio::rate) +
                                 " '" + speech.string() + "'";
        return std::system(play.c_str());
    }
};

TEST_F(DictationTest, APageDictatesReadsAndAcknowledgesItsWordsAndClosingItsWindowEndsTheSession) {
    PrivatePulseAudio pulse;  // before the application, which finds it through the environment
    DictationStack stack;
    consent(stack);

    const std::vector<std::string> sentences = {"Please send the quarterly report to the whole team.",
                                                "Remind me to call the dentist tomorrow morning."};
    constexpr int rate = PrivatePulseAudio::rate;
    std::vector<float> stream(rate, 0.0f);
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const auto spoken = testing_support::speak(home.root(), sentences[i], static_cast<int>(i), rate);
        ASSERT_GT(spoken.size(), static_cast<std::size_t>(rate)) << "espeak-ng and sox are in scripts/install-deps";
        stream.insert(stream.end(), spoken.begin(), spoken.end());
        stream.insert(stream.end(), 3 * rate, 0.0f);
    }
    const auto speech = home.root() / "speech.f32";
    testing_support::writeRawSamples(speech, stream);

    Application app(authority, {"--ternhollow-origin", stack.origin()});
    const auto started = stack.waitFor([](const json& report) { return report.value("step", "") == "started"; });
    ASSERT_TRUE(started) << testing::PrintToString(stack.errors());
    EXPECT_EQ(started->value("state", ""), "listening");
    EXPECT_EQ(started->value("routed_here", false), true);
    ASSERT_TRUE(eventually([&] { return recordStreams(pulse) == 1; }, "the microphone to open"));

    ASSERT_EQ(say(pulse, speech), 0) << "pacat is in scripts/install-deps";

    std::vector<std::string> words;
    while (words.size() < sentences.size()) {
        const auto acknowledged =
            stack.waitFor([](const json& report) { return report.value("step", "") == "acknowledged"; });
        ASSERT_TRUE(acknowledged) << "words so far: " << words.size() << " " << testing::PrintToString(stack.errors());
        for (const auto& text : acknowledged->at("words")) words.push_back(text.get<std::string>());
    }
    EXPECT_EQ(words.size(), sentences.size()) << "one clip per sentence";
    for (const auto& text : words) EXPECT_FALSE(text.empty());
    EXPECT_EQ(stack.voice().transcribed().size(), sentences.size());
    EXPECT_TRUE(stack.voice().violations().empty()) << testing::PrintToString(stack.voice().violations());

    // The outbox is empty once the words are acknowledged: no item, no clip file.
    const auto outboxEmptied = stack.waitFor([](const json& report) {
        return report.value("step", "") == "read" && report.value("outbox", -1) == 0;
    });
    ASSERT_TRUE(outboxEmptied);
    EXPECT_EQ(outboxEmptied->value("state", ""), "listening");
    const auto servers = home.dataHome() / "TernHollow" / "Dictation" / "servers";
    std::vector<fs::path> clips;
    std::optional<json> outbox;
    for (const auto& entry : fs::recursive_directory_iterator(servers)) {
        const auto extension = entry.path().extension();
        if (extension == ".m4a" || extension == ".wav") clips.push_back(entry.path());
        if (entry.path().filename() == "words.json") outbox = base::parseJson(base::readFile(entry.path()).value_or(""));
    }
    EXPECT_TRUE(clips.empty()) << testing::PrintToString(clips);
    ASSERT_TRUE(outbox);
    EXPECT_EQ(*outbox, json::array());
    EXPECT_TRUE(stack.errors().empty()) << testing::PrintToString(stack.errors());

    // Closing the only window ends the session: the microphone closes.
    const std::string close = "id=$(xdotool search --onlyvisible --pid " + std::to_string(app.pid()) +
                              " 2>/dev/null | head -n 1) && [ -n \"$id\" ] && "
                              "xdotool windowfocus --sync \"$id\" key --clearmodifiers ctrl+w";
    ASSERT_TRUE(eventually(
        [&] {
            std::system(close.c_str());
            return bool(eventually([&] { return recordStreams(pulse) == 0; }, "the microphone to close", 3s));
        },
        "the window to close and the microphone with it"));
    EXPECT_EQ(app.quit(), 0);
}

// The sound server dies right after a sentence, before the pause that would end its clip, and
// is started again: the page reads that the microphone stopped, the sentence's words still come
// from a clip that runs to the sentence's end, the application opens the restarted server by
// itself and the next sentence's words come too.
TEST_F(DictationTest, ASoundServerThatDiesDuringADictationLosesNoWordsAndTheDictationGoesOn) {
    PrivatePulseAudio pulse;
    DictationStack stack;
    consent(stack);
    constexpr int rate = PrivatePulseAudio::rate;
    const auto first = home.root() / "first.f32", second = home.root() / "second.f32";
    auto spoken = testing_support::speak(home.root(), "Please send the quarterly report to the whole team.", 0, rate);
    ASSERT_GT(spoken.size(), static_cast<std::size_t>(rate)) << "espeak-ng and sox are in scripts/install-deps";
    // A second of quiet first, as before a person speaks, from which the speech window learns the
    // room's level; speech in its first block would set that level itself.
    spoken.insert(spoken.begin(), rate, 0.0f);
    testing_support::writeRawSamples(first, spoken);
    const auto played = devstack::VoiceService::audioOf(spoken, rate);
    spoken = testing_support::speak(home.root(), "Remind me to call the dentist tomorrow morning.", 1, rate);
    spoken.insert(spoken.end(), 3 * rate, 0.0f);
    testing_support::writeRawSamples(second, spoken);

    Application app(authority, {"--ternhollow-origin", stack.origin()});
    ASSERT_TRUE(stack.waitFor([](const json& report) { return report.value("step", "") == "started"; }))
        << testing::PrintToString(stack.errors());
    ASSERT_TRUE(eventually([&] { return recordStreams(pulse) == 1; }, "the microphone to open"));

    ASSERT_EQ(say(pulse, first), 0) << "pacat is in scripts/install-deps";
    // On a busy machine the application may not have read the whole sentence when it has played.
    ASSERT_TRUE(eventually([&] { return microphoneRead(pulse); }, "the application to read the sentence"));
    pulse.kill();
    // "Reopening it…" stands only until the first reopen fails, which a page that reads every
    // second may not see on a busy machine; the failed reopen's text says the same first.
    std::vector<std::string> read;
    const auto stopped = stack.waitFor([&](const json& report) {
        if (report.value("step", "") != "read") return false;
        read.push_back(report.value("message", ""));
        return read.back().starts_with("The microphone stopped. ");
    });
    ASSERT_TRUE(stopped) << "the page reads that the microphone stopped; it read" << lines(read);
    EXPECT_EQ(stopped->value("state", ""), "listening");
    // From then on, its words arriving among them, every read says that the microphone stopped.
    std::vector<std::string> since;
    const auto words = stack.waitFor([&](const json& report) {
        since.push_back(report.dump());
        if (report.value("step", "") == "read") {
            const auto message = report.value("message", "");
            EXPECT_TRUE(message.starts_with("The microphone stopped. ")) << message;
        }
        return report.value("step", "") == "acknowledged";
    });
    ASSERT_TRUE(words) << "the words of the sentence heard before the death; the voice service had "
                       << stack.voice().requests() << " requests and saw" << lines(stack.voice().violations())
                       << "\nthe page reported" << lines(since);
    ASSERT_EQ(words->at("words").size(), 1u);
    EXPECT_FALSE(words->at("words")[0].get<std::string>().empty());
    // Everything read before the death is in the clip: it ends no earlier than the sentence did,
    // give or take one 50 ms fragment.
    const auto clips = stack.voice().clips();
    const auto clip = clips.find(words->at("ids").at(0).get<std::string>());
    ASSERT_NE(clip, clips.end());
    EXPECT_GE(clip->second.quietAtEnd, played.quietAtEnd - 0.1)
        << "the clip of " << clip->second.seconds << " s ends " << played.quietAtEnd - clip->second.quietAtEnd
        << " s before the sentence";

    pulse.restart();
    ASSERT_TRUE(eventually([&] { return recordStreams(pulse) == 1; }, "the microphone to open again"));
    const auto back = stack.waitFor([](const json& report) {
        return report.value("step", "") == "read" &&
               report.value("message", "").starts_with("Recording into the selected composer. Reopened the microphone after ");
    });
    ASSERT_TRUE(back) << "the page reads that it records again";
    EXPECT_EQ(back->value("state", ""), "listening");
    ASSERT_EQ(say(pulse, second), 0);
    const auto more = stack.waitFor([](const json& report) { return report.value("step", "") == "acknowledged"; });
    ASSERT_TRUE(more) << "the words of the sentence after the restart";
    EXPECT_EQ(more->at("words").size(), 1u);
    EXPECT_EQ(stack.voice().transcribed().size(), 2u);
    EXPECT_TRUE(stack.errors().empty()) << lines(stack.errors());
    EXPECT_FALSE(app.exited()) << "the application lives on";
    EXPECT_EQ(app.quit(), 0);
}

}  // namespace
