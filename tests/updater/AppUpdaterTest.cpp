/*
 * Drives AppUpdater through whole update passes against fakes of the network, the archive
 * extractor and the folder exchange, on a loop whose clock the tests move. The fixture puts an old
 * bundle in a temporary home, signs fixed archive bytes with a fresh key, and serves the manifest
 * and the archive from its own members. A test changes those members, starts a check, runs the
 * loop until the pass ends, then looks at the texts shown, the requests sent and the folder around
 * the bundle. Changes must come before the pass, because the handler reads the members when a
 * request arrives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "platform/Crypto.h"
#include "support/FakeArchiveExtractor.h"
#include "support/FakeFolderExchange.h"
#include "support/FakeHttpClient.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestSigningKey.h"
#include "updater/AppUpdater.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::ManualLoop;
using updater::AppUpdater;
using updater::UpdateSettings;
namespace fs = std::filesystem;

constexpr const char* manifestUrl = "https://updates.ternhollow.example/assets/linux-update.json";
constexpr const char* downloadUrl = "https://downloads.quillon.example/files/quillon-1.3.0.zip";
// Not a real zip: the fake extractor supplies the contents from its `files`, so these bytes matter
// only for the size, the digest and the signature.
constexpr const char* archiveBytes = "the bytes of the archive";
constexpr const char* installingText = "Installing Quillon update…";
constexpr const char* readyText = "Update ready · restart Quillon…";

// The Info.json of a bundle. The updater compares both fields with what it expects, so the
// defaults describe a valid bundle and a test overrides one of them.
std::string info(const std::string& version, const std::string& identifier = "com.ternhollow.companion") {
    return nlohmann::json{{"CFBundleIdentifier", identifier}, {"CFBundleShortVersionString", version}}.dump();
}

std::string sha256(std::string_view bytes) {
    platform::Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds one installed bundle at version 1.2.3 and a valid offer of 1.3.0. Unless a test changes
// something, a pass installs that offer.
class Updater : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bundle / "bin");
        std::ofstream(bundle / "bin" / "TernHollowCompanion") << "old";
        std::ofstream(bundle / "Info.json") << info("1.2.3");
        // The top folder in the archive is TernHollow.app although the installed bundle is
        // Quillon.app: the two names are independent.
        archives.files = {{"TernHollow.app/bin/TernHollowCompanion", "new"}, {"TernHollow.app/Info.json", info("1.3.0")}};
        manifestResponse = {200, {}, manifestBody.dump(), {}, {}};
        http.handler = [this](const platform::HttpRequest& request) -> std::optional<platform::HttpResponse> {
            if (request.url == manifestUrl) return respond(manifestResponse);
            // Compared with the current manifest, so a test that changes the download URL still
            // gets its archive from the new one.
            if (request.url == manifestBody.value("download_url", "") && archiveResponse) {
                // Runs before the answer is given, while the work folder of the pass still exists.
                if (onDownload) onDownload(request);
                return respond(*archiveResponse);
            }
            // No answer: the exchange stays open until it times out, is cancelled or is answered
            // by the test.
            return std::nullopt;
        };
    }

    // A pass still waiting ends on the loop once its updater is gone.
    void TearDown() override {
        updater.reset();
        loop.runUntilIdle();
    }

    static platform::HttpResponse respond(const platform::HttpResponse& response) { return response; }

    // Settings that accept the fixture's offer. They are built anew on each call, so a changed
    // `bundle` takes effect with the next updater made.
    UpdateSettings settings() const {
        UpdateSettings s;
        s.manifestUrl = manifestUrl;
        s.downloadHosts = {"downloads.quillon.example", "downloads.ternhollow.example", "cdn.ternhollow.example"};
        s.publicKey = key.publicKey();
        // 1048576 bytes; the case of an archive over the cap sends one byte more.
        s.maxArchiveBytes = 1 << 20;
        s.bundle = bundle;
        return s;
    }

    // Replaces any earlier updater, and with it the version that one had staged. The running
    // version stays 1.2.3, and the two callbacks record the texts shown and count the
    // installations.
    AppUpdater& make(UpdateSettings s) {
        updater = std::make_unique<AppUpdater>(
            AppUpdater::Platform{http, archives, folders}, std::move(s), "1.2.3",
            [this](std::string text) { texts.push_back(std::move(text)); }, [this] { ++installedCalls; });
        return *updater;
    }
    AppUpdater& make() { return make(settings()); }

    // Serves `manifestBody` and the archive, then runs one check to its end.
    void pass(bool announce = true) {
        // Built from `manifestBody` each time, so a test that uses `pass` changes the body; a
        // change to `manifestResponse` would be lost here.
        manifestResponse = {200, {}, manifestBody.dump(), {}, {}};
        // An updater the test made with its own settings is kept, as is one with a version already
        // staged.
        if (!updater) make();
        updater->check(announce);
        // A failed assertion leaves only this method, not the test that called it.
        ASSERT_TRUE(loop.runUntil([this] { return !updater->updates().busy(); }));
        loop.runUntilIdle();
    }

    // What is beside the installed bundle: nothing of an update pass may stay there.
    std::set<std::string> applicationsFolder() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(bundle.parent_path())) names.insert(entry.path().filename());
        return names;
    }

    // The state each failed pass must leave: the old executable in place, no work folder beside
    // the bundle, nothing staged and no installation reported.
    void expectOldBundleAndNothingElse() {
        EXPECT_EQ(fileText(bundle / "bin" / "TernHollowCompanion"), "old");
        EXPECT_EQ(applicationsFolder(), std::set<std::string>{bundle.filename()});
        EXPECT_FALSE(updater->updates().busy());
        EXPECT_FALSE(updater->updates().stagedVersion());
        EXPECT_EQ(installedCalls, 0);
    }

    // Counts the requests for something other than the manifest, whether or not they were
    // answered.
    size_t downloads() const {
        size_t n = 0;
        for (const auto& e : http.exchanges) n += e->request.url != manifestUrl;
        return n;
    }

    // Declared first and so destroyed last, after the fakes and the updater that use it.
    ManualLoop loop;
    testing_support::TempHome home;
    // Built from `home`, which therefore has to be declared above it.
    fs::path bundle = home.home() / "Applications" / "Quillon.app";
    testing_support::FakeHttpClient http;
    testing_support::FakeArchiveExtractor archives;
    testing_support::FakeFolderExchange folders;
    // Must stand before `manifestBody`, whose initial value already contains a signature made with
    // it.
    testing_support::TestSigningKey key = testing_support::TestSigningKey::generate();
    nlohmann::json manifestBody{{"version", "1.3.0"},
                                {"download_url", downloadUrl},
                                {"download_sha256", sha256(archiveBytes)},
                                {"notarized", true},
                                {"signature", key.signBase64(archiveBytes)}};
    platform::HttpResponse manifestResponse;
    // Reset by a test that wants the download to stay unanswered.
    std::optional<platform::HttpResponse> archiveResponse = platform::HttpResponse{200, {}, archiveBytes, {}, {}};
    std::function<void(const platform::HttpRequest&)> onDownload;
    std::unique_ptr<AppUpdater> updater;
    std::vector<std::string> texts;
    int installedCalls = 0;
};

TEST_F(Updater, ChecksAtStartAndEveryFiveMinutesWithOnePassAtATime) {
    // The offered version equals the running one, so each pass ends after the manifest and the
    // number of requests is the number of passes.
    manifestBody["version"] = "1.2.3";
    manifestResponse = {200, {}, manifestBody.dump(), {}, {}};
    // Without a handler the requests wait for the test, which lets it hold the first pass open.
    http.handler = {};
    make().start();
    ASSERT_EQ(http.exchanges.size(), 1u);
    EXPECT_EQ(http.exchanges[0]->request.url, manifestUrl);
    EXPECT_EQ(http.exchanges[0]->request.idleTimeout, AppUpdater::requestTimeout);

    // A check while the pass runs, from the menu too, sends nothing and asks nothing.
    updater->check(true);
    EXPECT_EQ(http.exchanges.size(), 1u);
    http.exchanges[0]->respond(manifestResponse);
    loop.runUntilIdle();
    EXPECT_FALSE(updater->updates().busy());

    // The interval is 300 s: at 299 s there is still one request, at 300 s the second goes out, at
    // 600 s the third. The third stays unanswered and is ended by TearDown.
    loop.advance(base::Seconds(299));
    EXPECT_EQ(http.exchanges.size(), 1u);
    loop.advance(base::Seconds(1));
    ASSERT_EQ(http.exchanges.size(), 2u);
    http.exchanges[1]->respond(manifestResponse);
    loop.runUntilIdle();
    loop.advance(base::Seconds(300));
    EXPECT_EQ(http.exchanges.size(), 3u);
    // The announced check was dropped while a pass was running, so even "up to date" is not shown.
    EXPECT_THAT(texts, IsEmpty());
}

// One manifest, or one raw answer in its place, with the exact texts it must lead to. `announce`
// is true for a check the user asked for and false for one in the background.
struct ManifestCase {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool announce;
    std::vector<std::string> texts;
    int status = 200;
    std::optional<std::string> rawBody = std::nullopt;  // instead of the manifest
};

// The cases follow the order of the checks: the answer must parse with the right types, the
// version must be newer, then the notarized flag and the URL, the digest and the signature are
// judged. Failures of the first kind and "up to date" are shown only when announced; a newer offer
// that is invalid is reported in the background too.
TEST_F(Updater, AManifestThatOffersNothingInstallableEndsThePassBeforeAnyDownload) {
    using Json = nlohmann::json;
    const auto same = [](Json&) {};
    const std::vector<ManifestCase> cases = {
        {"status 404", same, true, {"Update check failed"}, 404},
        {"status 404 in the background", same, false, {}, 404},
        {"empty body", same, true, {"Update check failed"}, 200, ""},
        {"malformed JSON", same, true, {"Update check failed"}, 200, "{\"version\": \"1.3.0\""},
        {"not an object", same, true, {"Update check failed"}, 200, "[1, 2, 3]"},
        {"no digest", [](Json& m) { m.erase("download_sha256"); }, true, {"Update check failed"}},
        {"notarized as text", [](Json& m) { m["notarized"] = "true"; }, true, {"Update check failed"}},
        {"version as number", [](Json& m) { m["version"] = 130; }, true, {"Update check failed"}},
        {"null url", [](Json& m) { m["download_url"] = nullptr; }, true, {"Update check failed"}},
        {"equal version", [](Json& m) { m["version"] = "1.2.3"; }, true, {"Quillon is up to date"}},
        {"equal version in the background", [](Json& m) { m["version"] = "1.2.3"; }, false, {}},
        {"old and invalid",
         [](Json& m) {
             // Three things are wrong, but the version is compared first: 1.2.0 is older than
             // 1.2.3, so the rest is never reported.
             m["version"] = "1.2.0";
             m["notarized"] = false;
             m["download_url"] = "http://elsewhere.example/x.zip";
         },
         true,
         {"Quillon is up to date"}},
        {"not notarized", [](Json& m) { m["notarized"] = false; }, false, {"Update manifest is invalid"}},
        {"http", [](Json& m) { m["download_url"] = "http://downloads.quillon.example/q.zip"; }, false,
         {"Update manifest is invalid"}},
        {"scheme in capitals", [](Json& m) { m["download_url"] = "HTTPS://downloads.quillon.example/q.zip"; }, false,
         {"Update manifest is invalid"}},
        {"foreign host", [](Json& m) { m["download_url"] = "https://downloads.example/q.zip"; }, false,
         {"Update manifest is invalid"}},
        {"subdomain of an allowed host",
         [](Json& m) { m["download_url"] = "https://evil.downloads.quillon.example/q.zip"; }, false,
         {"Update manifest is invalid"}},
        {"allowed host as a prefix",
         [](Json& m) { m["download_url"] = "https://downloads.quillon.example.evil.example/q.zip"; }, false,
         {"Update manifest is invalid"}},
        {"no host", [](Json& m) { m["download_url"] = "https:/q.zip"; }, false, {"Update manifest is invalid"}},
        {"not a URL", [](Json& m) { m["download_url"] = "downloads.quillon.example/q.zip"; }, false,
         {"Update manifest is invalid"}},
        {"digest with a trailing space", [](Json& m) { m["download_sha256"] = sha256(archiveBytes) + " "; }, false,
         {"Update verification failed"}},
        {"digest with a trailing newline", [](Json& m) { m["download_sha256"] = sha256(archiveBytes) + "\n"; }, false,
         {"Update verification failed"}},
        {"digest too short", [](Json& m) { m["download_sha256"] = "abc123"; }, false, {"Update verification failed"}},
        {"no signature", [](Json& m) { m.erase("signature"); }, false, {"Update failed: Downloaded app is not signed"}},
        {"signature not base64", [](Json& m) { m["signature"] = "not base64!"; }, false,
         {"Update failed: Downloaded app is not signed"}},
        {"signature of the wrong size", [](Json& m) { m["signature"] = "AAAA"; }, false,
         {"Update failed: Downloaded app is not signed"}},
        {"signature as a number", [](Json& m) { m["signature"] = 7; }, false,
         {"Update failed: Downloaded app is not signed"}},
    };
    // Each case starts again from the valid manifest, so that its one change alone explains the
    // result.
    const auto original = manifestBody;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manifestBody = original;
        c.change(manifestBody);
        // Set directly, because these cases do not go through `pass`, which would overwrite the
        // status and the raw body.
        manifestResponse = {c.status, {}, c.rawBody.value_or(manifestBody.dump()), {}, {}};
        // Cleared so that the count of downloads covers this case alone.
        http.exchanges.clear();
        texts.clear();
        // A new updater for each case, so nothing carries over from the one before.
        make().check(c.announce);
        loop.runUntilIdle();
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(downloads(), 0u);
        expectOldBundleAndNothingElse();
    }
}

// With no handler set, the test itself fails the one open request. A connection that fails must
// read the same to the user as a bad answer.
TEST_F(Updater, ATransportFailureOfTheManifestIsACheckFailure) {
    http.handler = {};
    make().check(true);
    http.next()->fail(platform::HttpErrorKind::cannotConnect);
    loop.runUntilIdle();
    EXPECT_THAT(texts, ElementsAre("Update check failed"));
    EXPECT_FALSE(updater->updates().busy());
}

// The offer itself is valid; only the key is missing. The updater has to stop before the download,
// since it could not verify the result.
TEST_F(Updater, ABuildWithoutAKeyDownloadsNothing) {
    auto s = settings();
    s.publicKey.clear();
    make(s);
    // `pass` finds the updater made above and does not replace it with one that has a key.
    pass(false);
    EXPECT_THAT(texts, ElementsAre("Update failed: This build has no key to verify updates"));
    EXPECT_EQ(downloads(), 0u);
    expectOldBundleAndNothingElse();
}

TEST_F(Updater, DownloadsIntoAPrivateFileBesideTheBundleAndInstallsTheNewBundle) {
    manifestBody["download_sha256"] = sha256(archiveBytes);
    // A digest in capitals must match as well, since hexadecimal digits mean the same in either
    // case.
    for (auto& c : manifestBody["download_sha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
    // An allowed host with a port of its own is still that host.
    manifestBody["download_url"] = "https://cdn.ternhollow.example:8443/q.zip";
    // Kept for the checks after the pass; if it stays empty, no download was requested and the
    // test fails there.
    std::optional<platform::HttpRequest> download;
    onDownload = [&](const platform::HttpRequest& request) {
        download = request;
        ASSERT_TRUE(request.destination);
        // The file lies one level down, in a work folder that is a sibling of the bundle. What is
        // unpacked there is normally on the bundle's file system, which a direct exchange of the
        // two folders needs.
        EXPECT_EQ(request.destination->parent_path().parent_path(), bundle.parent_path());
        EXPECT_TRUE(request.destination->parent_path().filename().string().starts_with(AppUpdater::workFolderPrefix));
        EXPECT_EQ(fs::status(request.destination->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    };
    pass(false);

    ASSERT_TRUE(download);
    // Redirects are held to the same hosts as the manifest's URL, and the size cap is passed on so
    // that the client can stop the transfer itself.
    EXPECT_EQ(download->redirectHosts, settings().downloadHosts);
    EXPECT_EQ(download->maxBodyBytes, settings().maxArchiveBytes);
    EXPECT_EQ(download->idleTimeout, AppUpdater::downloadIdleTimeout);
    EXPECT_EQ(download->totalTimeout, AppUpdater::resourceTimeout);
    EXPECT_THAT(texts, ElementsAre(installingText, readyText));
    EXPECT_EQ(fileText(bundle / "bin" / "TernHollowCompanion"), "new");
    // The work folder, with the archive and the old bundle, must be gone.
    EXPECT_EQ(applicationsFolder(), std::set<std::string>{"Quillon.app"});
    EXPECT_EQ(updater->updates().stagedVersion(), "1.3.0");
    EXPECT_EQ(installedCalls, 1);
    EXPECT_EQ(folders.exchanges, 1);

    // The same version again: nothing in the background, the restart offer when asked.
    texts.clear();
    // 1.3.0 is now staged, though the running version is still 1.2.3. The updater has to compare
    // with the staged one, or it would download the same archive in every pass; the count stays at
    // one.
    pass(false);
    EXPECT_THAT(texts, IsEmpty());
    pass(true);
    EXPECT_THAT(texts, ElementsAre(readyText));
    EXPECT_EQ(downloads(), 1u);
}

// Version 1.4.0 is newer than the staged 1.3.0, so the same updater installs again without a
// restart between.
TEST_F(Updater, TwoInstallationsUseTheirOwnArchivesAndRemoveThem) {
    pass(false);
    manifestBody["version"] = "1.4.0";
    // The bundle must carry the version its manifest names. The archive bytes stay the same, so
    // the digest and the signature still fit.
    archives.files["TernHollow.app/Info.json"] = info("1.4.0");
    pass(false);
    EXPECT_THAT(texts, ElementsAre(installingText, readyText, installingText, readyText));
    ASSERT_EQ(archives.archives.size(), 2u);
    EXPECT_NE(archives.archives[0], archives.archives[1]);
    // The folders differ too, so a pass never meets files of the one before.
    EXPECT_NE(archives.archives[0].parent_path(), archives.archives[1].parent_path());
    EXPECT_EQ(applicationsFolder(), std::set<std::string>{"Quillon.app"});
    EXPECT_EQ(updater->updates().stagedVersion(), "1.4.0");
}

TEST_F(Updater, ABundleRenamedByTheUserIsReplacedUnderItsOwnName) {
    const auto renamed = bundle.parent_path() / "My Quillon.app";
    fs::rename(bundle, renamed);
    // Changed before the first `pass`, which makes the updater from settings that then name the
    // renamed bundle.
    bundle = renamed;
    pass(false);
    EXPECT_EQ(fileText(renamed / "bin" / "TernHollowCompanion"), "new");
    EXPECT_EQ(applicationsFolder(), std::set<std::string>{"My Quillon.app"});
}

// Cleaning goes by the name of the folder. A hidden folder with a similar name is not a work
// folder and has to survive.
TEST_F(Updater, WorkFoldersOfAnInterruptedPassAreRemovedBeforeTheNext) {
    const auto leftover = bundle.parent_path() / (std::string(AppUpdater::workFolderPrefix) + "0F0E0D0C-0B0A-4908-8706-050403020100");
    const auto unrelated = bundle.parent_path() / ".ternhollow-update-notes";
    fs::create_directories(leftover / "TernHollow.app");
    fs::create_directories(unrelated);
    pass(false);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(unrelated));
}

// Each case breaks one thing in an otherwise valid pass. The texts show how far it came: a failed
// download or a wrong digest ends it before the installing text, while the signature, the contents
// and the exchange are judged after it. The end state is the same for all of them.
TEST_F(Updater, EveryFailureAfterTheManifestLeavesTheOldBundleAndNothingElse) {
    struct FailureCase {
        const char* name;
        // Runs after the fixture is back to its valid state and before the updater is made.
        std::function<void()> arrange;
        std::vector<std::string> texts;
    };
    const std::string failedDownload = "Update download failed";
    const std::string badSignature = "Update failed: Downloaded app’s signature is not valid";
    const std::string incomplete = "Update failed: Downloaded app is incomplete";
    const std::vector<FailureCase> cases = {
        {"status 500", [this] { archiveResponse->status = 500; }, {failedDownload}},
        {"an unfollowed redirect",
         [this] {
             // The fake client hands the 302 on as it is. A final answer that is still a redirect
             // counts as a failed download, even with a Location header.
             archiveResponse->status = 302;
             archiveResponse->headers.set("Location", "https://elsewhere.example/q.zip");
             archiveResponse->body.clear();
         },
         {failedDownload}},
        {"empty body", [this] { archiveResponse->body.clear(); }, {failedDownload}},
        {"larger than the cap", [this] { archiveResponse->body = std::string((1 << 20) + 1, 'x'); }, {failedDownload}},
        {"digest mismatch", [this] { archiveResponse->body = "other bytes"; }, {"Update verification failed"}},
        {"signature over other bytes", [this] { manifestBody["signature"] = key.signBase64("other"); },
         {installingText, badSignature}},
        {"signature by another key",
         [this] { manifestBody["signature"] = testing_support::TestSigningKey::generate().signBase64(archiveBytes); },
         {installingText, badSignature}},
        {"bundle under another name",
         [this] {
             // The archive must hold TernHollow.app; the name of the installed bundle is not
             // accepted in its place.
             archives.files = {{"Quillon.app/bin/TernHollowCompanion", "new"}, {"Quillon.app/Info.json", info("1.3.0")}};
         },
         {installingText, incomplete}},
        {"bundle not at the top",
         [this] {
             // The right bundle one folder too deep counts as missing.
             archives.files = {{"build/TernHollow.app/bin/TernHollowCompanion", "new"},
                               {"build/TernHollow.app/Info.json", info("1.3.0")}};
         },
         {installingText, incomplete}},
        {"no executable", [this] { archives.files.erase("TernHollow.app/bin/TernHollowCompanion"); },
         {installingText, incomplete}},
        {"no Info.json", [this] { archives.files.erase("TernHollow.app/Info.json"); }, {installingText, incomplete}},
        {"an older build under the newer number", [this] { archives.files["TernHollow.app/Info.json"] = info("1.2.0"); },
         {installingText, "Update failed: Downloaded app is not version 1.3.0"}},
        {"another application",
         [this] { archives.files["TernHollow.app/Info.json"] = info("1.3.0", "org.other.app"); },
         {installingText, "Update failed: Downloaded app is not Quillon"}},
        {"an archive entry refused",
         [this] { archives.failure = base::Error("Archive", 1, "The archive entry “../x” points outside its folder."); },
         {installingText, "Update failed: The archive entry “../x” points outside its folder."}},
        {"the exchange refused", [this] { folders.failure = base::Error("System", EXDEV, "Invalid cross-device link."); },
         {installingText, "Update failed: Invalid cross-device link."}},
    };
    // Saved before the loop, because the cases change these members in place.
    const auto files = archives.files;
    const auto body = manifestBody;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        archives.files = files;
        archives.failure.reset();
        folders.failure.reset();
        manifestBody = body;
        archiveResponse = platform::HttpResponse{200, {}, archiveBytes, {}, {}};
        texts.clear();
        // Makes `pass` build a new updater, so no case starts with a version staged earlier.
        updater.reset();
        c.arrange();
        pass(false);
        EXPECT_EQ(texts, c.texts);
        expectOldBundleAndNothingElse();
    }
}

// The manifest is served, but the handler has no archive to give, so the download stays open and
// can end only through its total time limit.
TEST_F(Updater, ADownloadThatStallsTimesOutAndLeavesNothing) {
    archiveResponse.reset();
    make().check(false);
    loop.runUntilIdle();
    ASSERT_EQ(downloads(), 1u);
    // The loop's clock jumps by the whole limit at once. The user sees the same text as for any
    // other failed download.
    loop.advance(AppUpdater::resourceTimeout);
    loop.runUntilIdle();
    EXPECT_THAT(texts, ElementsAre("Update download failed"));
    expectOldBundleAndNothingElse();
}

// Two ways to have no place for the work folder: a parent that is no folder, and no bundle path at
// all. Both must be found before anything is downloaded.
TEST_F(Updater, AWorkFolderThatCannotBeMadeIsASaveFailure) {
    auto s = settings();
    // A regular file where the parent folder should be makes creating the work folder fail even
    // for root, which a folder without write permission would not.
    std::ofstream(home.home() / "not a folder") << "";
    s.bundle = home.home() / "not a folder" / "Quillon.app";
    make(s);
    pass(false);
    EXPECT_THAT(texts, ElementsAre("Update could not be saved"));
    EXPECT_EQ(downloads(), 0u);

    s.bundle.reset();
    texts.clear();
    make(s);
    pass(false);
    EXPECT_THAT(texts, ElementsAre("Update could not be saved"));
}

// Destroying the updater must cancel the open request and still remove the work folder that was
// already made.
TEST_F(Updater, AnUpdaterDestroyedMidDownloadLeavesNothing) {
    archiveResponse.reset();
    make().check(false);
    loop.runUntilIdle();
    ASSERT_EQ(downloads(), 1u);
    updater.reset();
    // The cancelled pass does its cleaning up on the loop, so the folder can be checked only after
    // this run.
    loop.runUntilIdle();
    // The last exchange is the download; the manifest was answered before it.
    EXPECT_TRUE(http.exchanges.back()->cancelled());
    EXPECT_EQ(applicationsFolder(), std::set<std::string>{"Quillon.app"});
}

}  // namespace
