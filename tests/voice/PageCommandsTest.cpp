/*
 * Sends a recorder the JSON messages of a web page (read, ack, start, stop, flush) and checks the
 * reply, the recorder's fields, the outbox on disk and the requests to the voice service. A
 * message has its shape and origin checked first, a new token is then checked with a "/preference"
 * request, and the action runs after that. The first fixture imitates a running capture by setting
 * recorder fields; the second starts captures over a fake sound system. Tasks advance while the
 * manual loop runs, so the order of send, respond and loop calls is part of each scenario.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UploadFixture.h"
#include "support/FakeAudioSystem.h"
#include "voice/VoiceAudioInput.h"

namespace {

using namespace upload_testing;
using testing_support::url;
using Context = ServerVoiceRecorder::Context;

class PageCommands : public Uploads {
protected:
    // Answers every voice-service "preference" request with `account`, leaving clips unanswered.
    void accountIs(const std::string& account) {
        // The account is captured by value because the handler stays installed after this call
        // returns. Returning nullopt leaves a request pending, which lets a test count uploads
        // without their words ever arriving.
        http_->handler = [account](const platform::HttpRequest& r) -> std::optional<platform::HttpResponse> {
            if (!r.url.ends_with("/preference")) return std::nullopt;
            platform::HttpResponse response;
            response.status = 200;
            response.body = "{}";
            response.headers = principalHeader(account);
            return response;
        };
    }

    // Puts the recorder where a capture of `owner` leaves it while listening, with speech heard.
    void listening(ServerVoiceRecorder& recorder, const std::string& owner = "page1") {
        // Context and connection both have to be set: a sealed window without either of them is
        // dropped without an error, and the tests that expect a clip would find none.
        recorder.context = Context{owner, "composer", "chat:7"};
        recorder.owner = owner;
        recorder.connection = base::Uuid::random().text();
        recorder.setState(RecorderState::listening);
        // One quiet block comes first, then six loud ones at 500 times its level (0.05 against
        // 0.0001), so 14400 samples stand out clearly as speech.
        std::vector<float> quietBlock(2400, 0.0001f), loudBlock(2400, 0.05f);
        recorder.accumulator.append(quietBlock);
        for (int i = 0; i < 6; ++i) recorder.accumulator.append(loudBlock);
        // A failing ASSERT in a helper returns from the helper alone; the calling test goes on and
        // reports its own failures as well.
        ASSERT_TRUE(recorder.accumulator.heard);
    }

    // Makes the outbox index unwritable: a folder holding a file stands where it is replaced.
    void blockOutboxWrites() {
        // The index file has to go first, since create_directories throws when a regular file
        // stands in the path. Calling this twice on one folder would throw too, because fs::remove
        // refuses a folder that is not empty.
        fs::remove(folder_ / ServerVoiceRecorder::outboxFile);
        fs::create_directories(folder_ / ServerVoiceRecorder::outboxFile / "in-the-way");
    }

    size_t requests(const std::string& path) const {
        // Counts answered and pending exchanges alike, over the whole life of the client. A test
        // that wants the requests of one step has to subtract the count taken before it.
        return static_cast<size_t>(std::count_if(http_->exchanges.begin(), http_->exchanges.end(),
                                                 [&](const auto& e) { return e->request.url.ends_with(path); }));
    }
};

// Runs a table of bad messages against one recorder. The authorized column matters as much as the
// text: "Invalid microphone request." is given both before the token check (a malformed client)
// and after it (a context naming another client), and the request count tells the two apart.
TEST_F(PageCommands, RefusedMessagesGetTheirTextAndChangeNothing) {
    // The longest name accepted. The rows append one more character to reach 161, and the end of
    // the test sends these 160 to show that the limit is inclusive.
    const std::string longest(160, 'a');
    const json goodContext = {{"clientId", "page1"}, {"focusId", "composer"}, {"destination", "chat:7"}};
    // The message is taken by value, so the edit lands on a copy and the shared goodContext stays
    // intact for the rows that follow.
    auto with = [](json m, const std::string& key, json value) {
        m[key] = std::move(value);
        return m;
    };
    // Gives a start message that is good except for one context key, so the refusal can be put
    // down to that key.
    auto context = [&](const std::string& key, json value) {
        return with(message("start"), "context", with(goodContext, key, std::move(value)));
    };
    auto without = [](json m, const std::string& key) {
        m.erase(key);
        return m;
    };
    // The two trailing defaults keep the rows short: a row names allowStart or an origin just when
    // it departs from a permitted start or the recorder's own server.
    struct Case {
        const char* name;
        json message;
        std::string expected;
        bool authorized;  // whether the page's token reaches the voice service first
        bool allowStart = true;
        std::string origin = originText;
    };
    // Rows that fail before authorization come first, and that order has to stay. They are
    // compared with the outbox as first stored, which a later, authorized message may rewrite when
    // it hands words over to its page.
    const std::vector<Case> cases = {
        {"no action", without(message("read"), "action"), "Invalid microphone request.", false},
        {"action not text", with(message("read"), "action", 3), "Invalid microphone request.", false},
        {"no authorization", without(message("read"), "authorization"), "Invalid microphone request.", false},
        {"no client", without(message("read"), "client"), "Invalid microphone request.", false},
        {"empty client", message("read", ""), "Invalid microphone request.", false},
        {"161-character client", message("read", longest + "a"), "Invalid microphone request.", false},
        {"client with a space", message("read", "page 1"), "Invalid microphone request.", false},
        {"another server", message("read"), "Invalid recording server.", false, true, "https://other.example"},
        {"pin", message("pin", longest), "Unsupported microphone action.", true},
        {"route", message("route"), "Unsupported microphone action.", true},
        {"stop_device", message("stop_device"), "Unsupported microphone action.", true},
        {"no ids", message("ack"), "Invalid saved-word acknowledgement.", true},
        {"ids as text", with(message("ack"), "ids", "A"), "Invalid saved-word acknowledgement.", true},
        {"a number among the ids", with(message("ack"), "ids", json::array({"A", 1})),
         "Invalid saved-word acknowledgement.", true},
        {"101 ids", with(message("ack"), "ids", json(std::vector<std::string>(101, "A"))),
         "Invalid saved-word acknowledgement.", true},
        {"start without consent", with(message("start"), "context", goodContext),
         "Open Quillon and allow its microphone before starting.", true, false},
        {"no context", message("start"), "Choose a conversation before recording.", true},
        {"context as text", with(message("start"), "context", goodContext.dump()),
         "Choose a conversation before recording.", true},
        {"context without focus", with(message("start"), "context", without(goodContext, "focusId")),
         "Choose a conversation before recording.", true},
        {"161-character destination", context("destination", longest + "a"),
         "Choose a conversation before recording.", true},
        {"empty focus", context("focusId", ""), "Choose a conversation before recording.", true},
        {"destination with a slash", context("destination", "chat/7"), "Choose a conversation before recording.",
         true},
        {"context of another client", context("clientId", "page2"), "Invalid microphone request.", true},
    };
    // The stored clip belongs to a page that is gone and the recorder has no owner, the situation
    // in which a message may take words over. An unchanged file therefore shows that the refusal
    // came before that step.
    auto recorder = make();
    addClip(*recorder, "audio", ".m4a", "alice", originText);
    recorder->items.back().context.clientId = "old-page";
    recorder->save();
    const auto stored = read(ServerVoiceRecorder::outboxFile);
    accountIs("alice");
    for (const auto& c : cases) {
        // Requests add up across the rows, so the count is taken before sending and the difference
        // compared: 1 where the token was checked, 0 where the message was refused earlier.
        const auto before = requests("/preference");
        // The row is const, so its copy gets the token. The key is replaced just where it exists;
        // adding it to the "no authorization" row would turn that row into a good message.
        auto m = c.message;
        // A token never seen before, so that an authorization shows as a request.
        if (m.contains("authorization")) m["authorization"] = "token-" + std::string(c.name);
        auto task = send(*recorder, m, c.allowStart, c.origin);
        EXPECT_EQ(failureText(task), c.expected) << c.name;
        EXPECT_EQ(requests("/preference") - before, c.authorized ? 1u : 0u) << c.name;
        if (!c.authorized) {
            EXPECT_EQ(read(ServerVoiceRecorder::outboxFile), stored) << c.name << ": no hand-over";
        }
        // A refused message is the page's failure, not the recorder's: even a rejected start must
        // not leave the state at starting or failed.
        EXPECT_EQ(recorder->state(), RecorderState::idle) << c.name;
    }
    // The same checks let good messages through: 160 characters, every allowed sign.
    EXPECT_EQ(reply(send(*recorder, message("read", longest)))["state"], "idle");
    // Letters, digits, underscore, dot, colon and hyphen pass together in one name, against the
    // space and the slash refused above.
    EXPECT_EQ(reply(send(*recorder, message("read", "Az09_.:-")))["state"], "idle");
    // One hundred ids is the largest list accepted, where 101 was refused. Repeating the same id
    // is no error.
    EXPECT_EQ(reply(send(*recorder, with(message("ack"), "ids", json(std::vector<std::string>(100, "A")))))["state"],
              "idle");
    // A recorder made this way refuses a well-formed message from the usual origin with the same
    // text as a message from another server.
    EXPECT_EQ(failureText(send(*make(std::nullopt), message("read"))), "Invalid recording server.");
}

// Covers both ways a token can fail: an empty one is refused with its own text, and one the
// service rejects passes the service's text on. Neither may change the words, the stored token or
// start an upload.
TEST_F(PageCommands, AFailedAuthorizationReachesThePageAndHandsNothingOver) {
    auto recorder = make();
    auto clip = addClip(*recorder);
    recorder->items.back().context.clientId = "old-page";
    recorder->save();
    EXPECT_EQ(failureText(send(*recorder, message("read", "page1", ""))), "Sign in before recording.");
    auto task = send(*recorder, message("read", "page1", "token-2"));
    // The header check below proves that this request belongs to token-2, so the empty token of
    // the message before it was refused without asking the service.
    auto e = nextRequest();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->request.headers.get("Authorization"), "Bearer token-2");
    // The "error" field of the 401 body is what the page gets to read, word for word.
    e->respond(401, R"({"error":"Sign in again."})");
    EXPECT_EQ(failureText(task), "Sign in again.");
    EXPECT_EQ(recorder->items[0].context.clientId, "old-page");
    // The new token replaces the stored one after the service accepts it, not before; otherwise
    // one bad message would spoil the uploads that still rely on token-1.
    EXPECT_EQ(recorder->token, "token-1");
    EXPECT_EQ(requests("/capture/transcribe"), 0u) << "no upload either";
}

// The block names an account and counts only when that is the account of the message. It is set
// here as a field, not through blockUploads(), so the change to failed has to come from handling
// the message.
TEST_F(PageCommands, AnUploadBlockOfTheAccountFailsTheRecorderOnEveryMessage) {
    auto recorder = make();
    recorder->uploadBlock = ServerVoiceRecorder::UploadBlock{"bob"};
    EXPECT_EQ(reply(send(*recorder, message("read")))["state"], "idle") << "another account's block";
    EXPECT_EQ(recorder->state(), RecorderState::idle);

    recorder->uploadBlock = ServerVoiceRecorder::UploadBlock{"alice"};
    auto answer = reply(send(*recorder, message("read")));
    // With no owner set, the asking page sees the recorder's own state. Where another page is the
    // owner, as in WhatChangesWhileTheTokenIsCheckedCounts, the same failed recorder answers idle.
    EXPECT_EQ(answer["state"], "failed");
    EXPECT_EQ(answer["failure_kind"], "provider_credit_exhausted");
    EXPECT_EQ(answer["message"], "OpenAI credit is empty. Audio is saved. Top up, then tap the mic.");
    EXPECT_FALSE(recorder->failureId.empty());
    // Reading again must not make a new id, or one lasting failure would look like a new one each
    // time the page asks.
    const auto failure = recorder->failureId;
    reply(send(*recorder, message("read")));
    EXPECT_EQ(recorder->failureId, failure) << "still the same failure";
}

// Words move to the asking page when the recorder has no owner and both their account and their
// origin match. The four items end in the order pending, done, bob's, elsewhere, and the last two
// each break one of those conditions.
TEST_F(PageCommands, WithoutAnOwnerTheAskingPageTakesOverTheAccountsWords) {
    auto recorder = make();
    auto pending = addClip(*recorder);
    auto done = transcribed(*recorder, "old-page");
    auto bobs = transcribed(*recorder, "old-page");
    recorder->items.back().principal = "bob";
    auto elsewhere = transcribed(*recorder, "old-page");
    recorder->items.back().origin = "https://other.example";
    recorder->save();

    // With an owner nothing moves, and an unchanged outbox is not written.
    recorder->owner = "page2";
    // With the file removed, its absence after the message shows that no save took place;
    // comparing contents could not tell a skipped save from an identical one.
    fs::remove(folder_ / ServerVoiceRecorder::outboxFile);
    reply(send(*recorder, message("read", "page1")));
    EXPECT_FALSE(fs::exists(folder_ / ServerVoiceRecorder::outboxFile));
    EXPECT_EQ(recorder->items[1].context.clientId, "old-page");

    // Clearing the owner is the one thing that changes between the two reads, so the move that
    // follows can be put down to it.
    recorder->owner.reset();
    auto answer = reply(send(*recorder, message("read", "page1")));
    std::vector<std::string> clients;
    for (const auto& item : recorder->items) clients.push_back(item.context.clientId);
    EXPECT_EQ(clients, (std::vector<std::string>{"page1", "page1", "old-page", "old-page"}));
    // Memory and disk have to agree after a hand-over, or a restart would give the words back to
    // the old page.
    EXPECT_EQ(ServerVoiceRecorder::readOutbox(read(ServerVoiceRecorder::outboxFile)), recorder->items);
    ASSERT_EQ(answer["items"].size(), 1u) << "the short form still lists the page's words";
    EXPECT_EQ(answer["items"][0]["id"], done.id);
    EXPECT_FALSE(recorder->owner) << "the page does not become the owner";
    // The clip still without words went to the service.
    EXPECT_EQ(requests("/capture/transcribe"), 1u);

    // A hand-over that cannot be stored is the page's failure.
    recorder->items[1].context.clientId = "old-page";
    // The words were just given back to old-page so that there is something to store. An unchanged
    // outbox is not written, and the blocked index would then go unnoticed.
    blockOutboxWrites();
    EXPECT_FALSE(failureText(send(*recorder, message("read", "page1"))).empty());
    (void)pending, (void)done, (void)bobs, (void)elsewhere;
}

// An id is removed when it is in the list, belongs to the asking page and already has words. The
// first list holds one id that meets all three conditions, one without words, one of another page
// and one that is unknown; the last three are passed over without an error.
TEST_F(PageCommands, AnAcknowledgementRemovesOnlyThePagesWordsAndTheirFiles) {
    auto recorder = make();
    // With an owner present no hand-over takes place, so page2's words are still page2's when the
    // acknowledgement is handled.
    recorder->owner = "page1";
    auto mine = transcribed(*recorder, "page1");
    auto alsoMine = transcribed(*recorder, "page1");
    auto pending = addClip(*recorder);
    auto theirs = transcribed(*recorder, "page2");

    auto m = message("ack");
    m["ids"] = {mine.id, pending.id, theirs.id, "UNKNOWN"};
    auto answer = reply(send(*recorder, m));
    std::vector<std::string> left;
    for (const auto& item : recorder->items) left.push_back(item.id);
    // alsoMine meets the other conditions but was not listed, so it stays. The remaining items
    // keep their order.
    EXPECT_EQ(left, (std::vector<std::string>{alsoMine.id, pending.id, theirs.id}));
    EXPECT_FALSE(fs::exists(folder_ / mine.file));
    EXPECT_TRUE(fs::exists(folder_ / pending.file));
    EXPECT_TRUE(fs::exists(folder_ / theirs.file));
    EXPECT_EQ(ServerVoiceRecorder::readOutbox(read(ServerVoiceRecorder::outboxFile)), recorder->items);
    ASSERT_EQ(answer["items"].size(), 1u);
    EXPECT_EQ(answer["items"][0]["id"], alsoMine.id);

    // An empty list removes nothing and still writes the index; a missing file is no failure.
    fs::remove(folder_ / ServerVoiceRecorder::outboxFile);
    // The index was deleted first so that a write shows. Unlike a read, an acknowledgement saves
    // even when nothing has changed.
    m["ids"] = json::array();
    reply(send(*recorder, m));
    EXPECT_EQ(ServerVoiceRecorder::readOutbox(read(ServerVoiceRecorder::outboxFile)), recorder->items);
    fs::remove(folder_ / alsoMine.file);
    m["ids"] = {alsoMine.id};
    reply(send(*recorder, m));
    // Of the three items left, alsoMine goes although its audio file was already missing, which
    // leaves pending and theirs.
    EXPECT_EQ(recorder->items.size(), 2u);

    // When the index cannot be written the words are gone from memory but their files stay.
    auto last = transcribed(*recorder, "page1");
    blockOutboxWrites();
    m["ids"] = {last.id};
    EXPECT_FALSE(failureText(send(*recorder, m)).empty());
    // The new words made three items and the acknowledgement took them out again before the save
    // failed.
    EXPECT_EQ(recorder->items.size(), 2u);
    // Audio is deleted after the index has been saved. The other way round, a failed save would
    // leave an index on disk naming a file that is gone.
    EXPECT_TRUE(fs::exists(folder_ / last.file));
}

// A stop from another page is answered, not refused, but changes nothing. The owner's stop ends
// the capture, deletes the resume record and still keeps the speech heard up to then.
TEST_F(PageCommands, OnlyTheOwnerStopsTheSession) {
    auto recorder = make();
    listening(*recorder, "page1");
    // Writes the resume file, so that the test can see which of the two stops deletes it.
    recorder->remember({originText, "alice"});
    auto answer = reply(send(*recorder, message("stop", "page2")));
    // page2 is told idle while the recorder listens for page1: the reply describes the session
    // from the asking page's side.
    EXPECT_EQ(answer["state"], "idle");
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    EXPECT_TRUE(fs::exists(folder_ / ServerVoiceRecorder::resumeFile));

    answer = reply(send(*recorder, message("stop", "page1")));
    EXPECT_EQ(answer["state"], "completed");
    EXPECT_EQ(answer["message"], "");
    EXPECT_EQ(answer["resume"], false);
    EXPECT_FALSE(fs::exists(folder_ / ServerVoiceRecorder::resumeFile));
    EXPECT_EQ(recorder->owner, "page1") << "a stopped session keeps its owner";
    // Two steps are needed: the clip writer has to finish, and then the loop has to run the result
    // it posted, which is what puts the clip into items.
    loop_.runUntil([&] { return recorder->clipsWritten().done(); });
    loop_.runUntilIdle();
    EXPECT_EQ(recorder->items.size(), 1u) << "the speech heard so far became a clip";
}

// A flush by the owner seals the speech heard so far and ends when that clip has its words or
// after 8 s. The session goes on listening in either case where the flush succeeds.
TEST_F(PageCommands, AFlushWaitsForTheWordsOfTheClipItSeals) {
    auto recorder = make();
    listening(*recorder, "page1");
    auto flush = send(*recorder, message("flush"));
    // The task is left unfinished while the loop runs on, since the clip has to be written before
    // its upload can appear as a request.
    ASSERT_TRUE(loop_.runUntil([&] { return http_->next() != nullptr; })) << "the sealed clip is sent";
    ASSERT_EQ(recorder->items.size(), 1u);
    // A second passes on the manual clock with the request unanswered, which shows that the flush
    // waits for the words and not for a short delay.
    loop_.advance(base::Seconds(1));
    EXPECT_FALSE(flush.done()) << "the flush waits for the sealed clip's words";
    answerWords("sealed words");
    loop_.advance(base::Seconds(0.1));
    auto answer = reply(flush);
    EXPECT_EQ(answer["state"], "listening") << "a flush does not end the session";
    ASSERT_EQ(answer["items"].size(), 1u);
    EXPECT_EQ(answer["items"][0]["segment"]["text"], "sealed words");

    // Another page's flush answers at once and seals nothing.
    std::vector<float> loud(2400, 0.05f);
    for (int i = 0; i < 6; ++i) recorder->accumulator.append(loud);
    auto other = send(*recorder, message("flush", "page2"));
    loop_.runUntilIdle();
    EXPECT_TRUE(other.done());
    // Still heard means that page2's flush left the window unsealed. The same speech serves the
    // next step.
    EXPECT_TRUE(recorder->accumulator.heard);

    // Words that do not come in 8 s.
    auto late = send(*recorder, message("flush"));
    // This request carries the speech that page2's flush left behind. It is never answered, so the
    // 8 s limit is what ends the flush, and 8.1 s is just past it.
    ASSERT_TRUE(loop_.runUntil([&] { return http_->next() != nullptr; }));
    loop_.advance(base::Seconds(8.1));
    EXPECT_EQ(failureText(late), "Words are still sending.");
}

// Handling pauses while the service checks a token, and the recorder may change meanwhile. What
// counts is the state after the pause, so the owner and the block are set between the request and
// its answer.
TEST_F(PageCommands, WhatChangesWhileTheTokenIsCheckedCounts) {
    auto recorder = make();
    auto clip = transcribed(*recorder, "old-page");

    // An owner that appears while the token is checked keeps the words where they are.
    auto read = send(*recorder, message("read", "page1", "token-2"));
    auto check = nextRequest();
    ASSERT_TRUE(check);
    recorder->owner = "page2";
    recorder->uploadBlock = ServerVoiceRecorder::UploadBlock{"alice"};
    check->respond(200, "{}", principalHeader("alice"));
    auto answer = reply(read);
    EXPECT_EQ(recorder->items[0].context.clientId, "old-page");
    EXPECT_EQ(recorder->state(), RecorderState::failed) << "the block set meanwhile counts";
    EXPECT_EQ(answer["state"], "idle") << "page1 is not the owner";

    // A recorder dropped while its token is checked answers nobody.
    auto gone = make();
    auto orphan = send(*gone, message("read", "page1", "token-3"));
    auto late = nextRequest();
    ASSERT_TRUE(late);
    // Dropping the test's pointer has to end the recorder although a message is still pending. The
    // late answer must then finish the task without touching it.
    gone.reset();
    late->respond(200, "{}", principalHeader("alice"));
    loop_.runUntilIdle();
    ASSERT_TRUE(orphan.done());
    // The page's task ends with base::Cancelled, neither with a reply nor by staying open for
    // good.
    EXPECT_THROW(orphan.get(), base::Cancelled);
    (void)clip;
}

// The recorder holds one current account, so two messages in flight can overwrite each other's.
// Each page must still receive just the words of its own account.
TEST_F(PageCommands, TwoPagesOfDifferentAccountsEachGetTheirOwn) {
    auto recorder = make();
    // With no account or token to start from, both messages have to ask the service, and neither
    // finds its account already current.
    recorder->principal.clear();
    recorder->token.clear();
    auto alices = transcribed(*recorder, "old-page");
    auto bobs = transcribed(*recorder, "old-page");
    recorder->items.back().principal = "bob";

    // Both answers arrive together: bob's check ends last, before alice's message goes on.
    auto fromAlice = send(*recorder, message("read", "alice-page", "token-alice"));
    auto fromBob = send(*recorder, message("read", "bob-page", "token-bob"));
    loop_.runUntilIdle();
    ASSERT_EQ(http_->pendingCount(), 2u);
    // Both answers are given before the loop runs again. The account becomes alice and then bob,
    // so alice's message resumes to find bob current.
    http_->exchanges[0]->respond(200, "{}", principalHeader("alice"));
    http_->exchanges[1]->respond(200, "{}", principalHeader("bob"));
    loop_.runUntilIdle();
    // Alice's message checks its token again rather than act for bob.
    auto again = http_->next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->request.headers.get("Authorization"), "Bearer token-alice");
    again->respond(200, "{}", principalHeader("alice"));
    reply(fromAlice);
    reply(fromBob);
    // Without the second check, alice's message would have gone on as bob and claimed the words of
    // the wrong account.
    EXPECT_EQ(recorder->items[0].context.clientId, "alice-page");
    EXPECT_EQ(recorder->items[1].context.clientId, "bob-page");
    (void)alices, (void)bobs;
}

// Starts and stops from the page, through the capture sessions over a fake sound server.
class PageStarts : public PageCommands {
protected:
    // Runs before the test body, so that input_ is in place by the time a test makes its recorder.
    void SetUp() override { input_ = voice::VoiceAudioInput::create(platform_, audio_, base::Seconds(8)); }
    // A held opening's thread waits for the gate; it must not outlive the fake sound server.
    void TearDown() override {
        audio_->openGate();
        PageCommands::TearDown();
    }

    // The client is written both at the top and in the context because a start whose context names
    // another client is refused.
    static json start(const std::string& client = "page1", const std::string& destination = "chat:7") {
        auto m = message("start", client);
        m["context"] = {{"clientId", client}, {"focusId", "composer"}, {"destination", destination}};
        return m;
    }

    // Lists the reasons of microphone_coordination records, leaving out those in state "stopping",
    // so the interim report of a stop does not add a second entry. The defaults given to value()
    // let records without these keys through without throwing.
    std::vector<std::string> stopCauses() const {
        std::vector<std::string> causes;
        for (const auto& record : records_) {
            if (record.value("event", "") == "microphone_coordination" && record.value("state", "") != "stopping") {
                causes.push_back(record.value("reason", ""));
            }
        }
        return causes;
    }

    std::shared_ptr<testing_support::FakeAudioSystem> audio_ = std::make_shared<testing_support::FakeAudioSystem>();
};

// Follows one microphone through three cases: a first start, a repeated start by the owner, which
// changes just the destination, and a start by another page, which ends the first session and
// takes its place.
TEST_F(PageStarts, AStartListensForTheAskingPageAndAnswersWithItsSnapshot) {
    auto recorder = make();
    auto answer = reply(send(*recorder, start()));
    EXPECT_EQ(answer["state"], "listening");
    EXPECT_EQ(answer["message"], "Recording into the selected composer.");
    EXPECT_EQ(recorder->owner, "page1");
    EXPECT_EQ(recorder->context, (Context{"page1", "composer", "chat:7"}));
    EXPECT_TRUE(recorder->starting.valid() && recorder->starting.done()) << "the start task is kept";

    // The same page again only moves the words' destination; the microphone stays open.
    auto first = send(*recorder, start("page1", "chat:8"));
    // Both starts are sent before either is run to its end. The later destination has to win, so
    // chat:9 and not chat:8 is left.
    auto second = send(*recorder, start("page1", "chat:9"));
    reply(first);
    reply(second);
    EXPECT_EQ(recorder->context->destination, "chat:9") << "starts run in the order they came";
    // One attempt in total: the repeated starts did not close and reopen the microphone, which
    // would have cut a gap into the speech.
    EXPECT_EQ(audio_->attempts(), 1);
    EXPECT_TRUE(stopCauses().empty());

    // Another page takes the microphone over.
    answer = reply(send(*recorder, start("page2")));
    EXPECT_EQ(answer["state"], "listening");
    EXPECT_EQ(recorder->owner, "page2");
    EXPECT_EQ(stopCauses(), (std::vector<std::string>{"route_moved"}));

    // A start the registry no longer wants ends quietly.
    auto idle = make();
    // The last argument is asked whether the start is still wanted. Answering false gives a normal
    // idle reply, not an error the page would show.
    auto quiet = idle->handle(start("page3"), url(originText), true, [] { return false; });
    EXPECT_EQ(reply(quiet)["state"], "idle");
    EXPECT_EQ(idle->state(), RecorderState::idle);
}

// The same background start is run twice, once until the wait runs out and once with the app
// coming forward in time.
TEST_F(PageStarts, AStartInTheBackgroundWaitsTwoSecondsForTheForeground) {
    auto recorder = make();
    platform_->inForeground = false;
    auto refused = send(*recorder, start());
    loop_.runUntilIdle();
    // The two steps straddle the limit: at 1.9 s the start still waits, at 2.1 s it has been
    // refused.
    loop_.advance(base::Seconds(1.9));
    EXPECT_FALSE(refused.done());
    loop_.advance(base::Seconds(0.2));
    EXPECT_EQ(failureText(refused), "Open Quillon and allow its microphone before starting.");
    // No permission was asked for: in the background the start ends before it gets that far.
    EXPECT_EQ(platform_->permissionRequests, 0);

    auto started = send(*recorder, start());
    loop_.runUntilIdle();
    loop_.advance(base::Seconds(1));
    // The change comes after 1 s, inside the 2 s wait, so the waiting start goes on by itself and
    // the page need not send another.
    platform_->inForeground = true;
    loop_.advance(base::Seconds(0.1));
    EXPECT_EQ(reply(started)["state"], "listening");
}

// A denied permission shows in two places: as the text the page receives and as failureKind and
// state on the recorder, which stay for later reads.
TEST_F(PageStarts, AFailedStartReachesThePage) {
    auto recorder = make();
    platform_->permission = false;
    EXPECT_EQ(failureText(send(*recorder, start())),
              "Allow Quillon to use the microphone in your system\u2019s privacy settings.");
    EXPECT_EQ(recorder->failureKind, "permission_denied");
    EXPECT_EQ(recorder->state(), RecorderState::failed);
}

// Repeats the ownership rule with a real session, where the input pointer and the opening attempts
// show whether the microphone is held.
TEST_F(PageStarts, OnlyTheOwnerStopsAndAStopDuringTheStartEndsIt) {
    auto recorder = make();
    reply(send(*recorder, start()));
    reply(send(*recorder, message("stop", "page2")));
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    EXPECT_TRUE(recorder->input);

    auto answer = reply(send(*recorder, message("stop")));
    EXPECT_EQ(answer["state"], "completed");
    EXPECT_FALSE(recorder->input) << "the microphone is released";
    EXPECT_EQ(stopCauses(), (std::vector<std::string>{"page_stop"}));

    // A stop while the permission is asked for acts on the session it finds; the start then ends
    // quietly without opening the microphone.
    platform_->permission.reset();
    auto started = send(*recorder, start());
    loop_.runUntilIdle();
    // The stop has to meet a start that is still waiting; with permission unset, the start stays
    // here until answerPermission is called.
    ASSERT_EQ(recorder->state(), RecorderState::starting);
    EXPECT_EQ(reply(send(*recorder, message("stop")))["state"], "completed");
    // Granted after the stop. The start has to look at the session again once the wait is over, or
    // it would open the microphone for a session that has ended.
    platform_->answerPermission(true);
    EXPECT_EQ(reply(started)["state"], "completed");
    EXPECT_EQ(audio_->attempts(), 1) << "only the first session opened it";
}

}  // namespace
