/*
 * Runs 200 clips through the recorder's outbox against a voice service that fails about a third of
 * its requests, and checks that no clip is lost, repeated or mixed up with another. The recorder's
 * requests go through the fake client's handler to the service, whose script picks a fault or none
 * for each. Virtual time, advanced a second per round, lets retries happen without real waiting.
 * Once nothing is pending, the service's own counts are compared with the outbox in memory and on
 * disk.
 */
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "UploadFixture.h"
#include "VoiceService.h"

namespace {

using namespace upload_testing;
using devstack::VoiceService;

// The voice service of the devstack answering through the scripted client, on virtual time.
void serve(FakeHttpClient& http, VoiceService& service) {
    // The handler keeps a reference, so the service must outlive the requests it answers.
    http.handler = [&service](const platform::HttpRequest& request) -> std::optional<platform::HttpResponse> {
        VoiceService::Exchange exchange;
        exchange.method = request.method;
        const auto afterHost = request.url.find('/', std::string("https://").size());
        exchange.path = request.url.substr(afterHost);
        for (const auto& [name, value] : request.headers.fields()) {
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            exchange.headers.emplace(lower, value);
        }
        exchange.body = request.body;
        auto answer = service.answer(exchange);
        // A reset reaches the caller as an exception and a stall as no response; other faults pass
        // below as ordinary answers with their own status.
        if (answer.fault == VoiceService::Fault::reset) {
            throw platform::makeHttpError(platform::HttpErrorKind::connectionLost, "The network connection was lost.");
        }
        if (answer.fault == VoiceService::Fault::stall) return std::nullopt;
        platform::HttpResponse response;
        response.status = answer.status;
        for (auto& [name, value] : answer.headers) response.headers.add(name, value);
        response.body = answer.body;
        return response;
    };
}

class ZeroLoss : public Uploads {};

TEST_F(ZeroLoss, TwoHundredClipsAgainstAServiceFailingAThirdOfTheTimeAreEachTranscribedOnce) {
    // Faults and network changes draw from this one generator, so a fixed seed repeats the whole
    // run. An added or removed draw shifts all later ones.
    const unsigned seed = 20261219;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    VoiceService service({"token-1", "alice", originText});
    const std::vector<VoiceService::Fault> faults = {VoiceService::Fault::unavailable, VoiceService::Fault::reset,
                                                     VoiceService::Fault::stall, VoiceService::Fault::tooMany,
                                                     VoiceService::Fault::requestTimeout};
    int failed = 0;
    service.script = [&](const std::string&) {
        if (random() % 3 != 0) return VoiceService::Fault::none;
        ++failed;
        return faults[random() % faults.size()];
    };
    serve(*http_, service);

    auto recorder = make();
    // 8000 samples at 16000 Hz last 0.5 s, the length the expected words are built from below.
    const voice::VoiceWindow::Window window{std::vector<std::int16_t>(8000, 300), 16000, 1, 1.5};
    std::vector<std::string> ids;
    // Goes on until all 200 clips are added and none is pending. Three a round takes 67 rounds;
    // the rest is left to retries, with the limit stopping a run that makes no progress.
    int paths = 0;
    // Clips arrive while earlier ones upload, and the network changes now and then.
    for (int second = 0; ids.size() < 200 || recorder->items.end() != std::find_if(recorder->items.begin(), recorder->items.end(), [](const Item& i) { return i.pending(); }); ++second) {
        ASSERT_LT(second, 20000) << "the outbox never emptied";
        for (int i = 0; i < 3 && ids.size() < 200; ++i) {
            ids.push_back(addClip(*recorder, window.wav(), ".wav").id);
            recorder->startUploads();
        }
        if (random() % 40 == 0) monitor_->setPath(path("net" + std::to_string(++paths)));
        loop_.advance(base::Seconds(1));
    }
    loop_.runUntilIdle();

    // Guards against a run with too few faults to prove anything; 200 successes at two chances in
    // three bring about 100.
    EXPECT_GT(failed, 40);
    EXPECT_TRUE(service.violations().empty()) << service.violations().front();
    const auto transcribed = service.transcribed();
    ASSERT_EQ(recorder->items.size(), 200u);
    std::set<std::string> seen;
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto& item = recorder->items[i];
        ASSERT_EQ(item.id, ids[i]) << "the outbox keeps its order";
        ASSERT_TRUE(item.segment);
        auto segment = item.segmentObject();
        ASSERT_TRUE(segment);
        EXPECT_EQ((*segment)["clip"], item.id) << "words belong to their own clip";
        EXPECT_EQ((*segment)["text"], VoiceService::words(item.id, 0.5));
        // Ids are compared in serialized form, and insert reports false for one already seen.
        EXPECT_TRUE(seen.insert((*segment)["id"].dump()).second) << "a segment given twice";
        auto count = transcribed.find(item.id);
        ASSERT_NE(count, transcribed.end());
        // A missing entry would be a lost clip, and 2 a retry that was transcribed again.
        EXPECT_EQ(count->second, 1) << item.id;
        EXPECT_FALSE(fs::exists(folder_ / item.file));
    }
    // The loop looks up only known ids; the total rules out transcriptions under others.
    EXPECT_EQ(transcribed.size(), 200u);
    // What is on disk is what is in memory.
    EXPECT_EQ(ServerVoiceRecorder::readOutbox(read("words.json")), recorder->items);
}

}  // namespace
