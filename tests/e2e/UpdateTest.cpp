/*
 * Installs a copy of the built bundle as 1.0.0 in a temporary home, offers a 1.0.1 copy from a
 * separate process, and checks that a tampered archive changes nothing while a good one is
 * installed and relaunched. The update site must be up first, because its origin goes into the
 * environment that the application inherits at launch. The running version is learnt from the user
 * agent the workspace page posts back, the installed one from the bundle's Info.json, and the
 * update's progress from the menu labels on the session bus.
 */
#include "E2eSupport.h"
#include "support/PrivateKeyring.h"
#include "support/TestAuthority.h"
#include "support/TestSigningKey.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// A stack whose workspace page reports the user agent it runs under, which names the version of
// the application showing it.
class VersionStack {
public:
    VersionStack() {
        server_.get("/workspace/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<!doctype html><title>Update test workspace</title><body>workspace<script>"
                                 "fetch('/seen', {method: 'POST', body: navigator.userAgent});</script></body>",
                                 "text/html");
        });
        server_.post("/seen", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            agents_.push_back(request.body);
            changed_.notify_all();
            response.set_content("", "text/plain");
        });
        server_.start();
    }

    std::string origin() const { return server_.origin(); }

    // The version in the next user agent reported, or nothing when none comes within a minute.
    std::optional<std::string> nextVersion() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [this] { return !agents_.empty(); })) return std::nullopt;
        auto agent = agents_.front();
        agents_.erase(agents_.begin());
        const auto at = agent.find("TernHollowMac/");
        // An agent without the marker is returned whole, so that the failed comparison shows what
        // was sent.
        if (at == std::string::npos) return agent;
        // The marker is 14 characters long. In "X TernHollowMac/1.0.1 Y" it is found at 2 and the
        // next space at 21, so 21 - 2 - 14 = 5 characters are taken from 16: "1.0.1". With no
        // space after it, the length is huge and substr stops at the end of the text.
        return agent.substr(at + 14, agent.find(' ', at) - at - 14);
    }

private:
    testing_support::LoopbackHttpsServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> agents_;
};

// The development stack offering `bundle` as an update, in a process of its own.
class UpdateSite {
public:
    UpdateSite(const fs::path& bundle, const std::string& version, bool tampered) {
        std::vector<std::string> arguments{QUILLON_DEVSTACK, "--update-bundle", bundle.string(), "--update-version", version};
        if (tampered) arguments.emplace_back("--update-tampered");
        std::vector<char*> argv;
        // The pointers lead into the strings of arguments, which must not change from here on;
        // execv needs the null pointer at the end.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int output[2];
        // A failed pipe leaves pid_ at -1 and the origin empty. The tests assert that the origin
        // is not empty before they launch anything.
        if (pipe(output) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(output[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit keeps the forked copy of the test from running
            // exit handlers or flushing the parent's buffered output a second time.
            _exit(127);
        }
        // While the parent held the write end open, the read below would never see the end of the
        // pipe, and a child that died before printing would hang the test.
        close(output[1]);
        // Its first line is its origin, printed once it listens.
        char c = 0;
        while (read(output[0], &c, 1) == 1 && c != '\n') origin_.push_back(c);
        close(output[0]);
    }
    ~UpdateSite() {
        // Must come before kill: a pid of -1 would send the signal to every process this user may
        // signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    const std::string& origin() const { return origin_; }

private:
    pid_t pid_ = -1;
    std::string origin_;
};

// Gives an empty string when the file cannot be read, does not parse or lacks the key, which
// equals none of the versions the tests expect.
std::string infoVersion(const fs::path& bundle) {
    auto text = base::readFile(bundle / "Info.json");
    auto info = text ? base::parseJson(*text) : std::nullopt;
    return info ? base::stringAt(*info, "CFBundleShortVersionString").value_or("") : "";
}

// A copy of the build's bundle that calls itself `version`.
void copyBundle(const fs::path& to, const std::string& version) {
    // The executable lies in the bundle's bin folder, so the second parent is the bundle itself.
    const fs::path built = fs::path(QUILLON_APPLICATION).parent_path().parent_path();
    fs::create_directories(to.parent_path());
    fs::copy(built, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto info = base::parseJson(*base::readFile(to / "Info.json"));
    (*info)["CFBundleShortVersionString"] = version;
    base::writeFileAtomically(to / "Info.json", info->dump(2), 0644);
}

// The label of every item of the application's menu bar, as it publishes it on the session bus.
std::string menuLabels() {
    std::string labels;
    // The numbers are the menu groups asked for, so labels in a group above 15 would not be found.
    // Errors are discarded: until the application has published its menu the result is simply
    // empty, and menuShows asks again.
    if (FILE* out = popen("gdbus call --session --dest com.ternhollow.companion --object-path "
                          "/com/ternhollow/companion/menus/menubar --method org.gtk.Menus.Start "
                          "'[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]' 2>/dev/null",
                          "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, out)) labels.append(buffer, n);
        pclose(out);
    }
    return labels;
}

bool menuShows(const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
        // gdbus prints strings in single quotes, so searching with the quotes matches a whole
        // label and not the beginning of a longer one.
        if (menuLabels().find("'" + text + "'") != std::string::npos) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Catches anything an update leaves beside the bundle. An empty folder passes too, which is why
// the tests also read the installed version.
bool onlyTheBundleIn(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != "Quillon.app") return false;
    }
    return true;
}

// The application installed under a temporary home's ~/Applications as version 1.0.0, a copy of
// it offered as 1.0.1 by the development stack, signed with the build's test key.
class Installed : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("DISPLAY"), nullptr) << "run the e2e tests under xvfb-run -a";
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        copyBundle(installed, "1.0.0");
        copyBundle(offered, "1.0.1");
        setenv("QUILLON_UPDATE_DOWNLOAD_HOSTS", "127.0.0.1", 1);
        setenv("QUILLON_UPDATE_PUBLIC_KEY", testing_support::TestSigningKey::standard().publicKeyHex().c_str(), 1);
    }

    // The manifest address is set only here because the site's origin is known only once its
    // process has printed it. The executable is passed so that the installed copy runs, not the
    // build's own.
    std::unique_ptr<Application> launch(const UpdateSite& site) {
        setenv("QUILLON_UPDATE_MANIFEST_URL", (site.origin() + "/assets/linux-update.json").c_str(), 1);
        return std::make_unique<Application>(testing_support::TestAuthority::caCertificate(),
                                             std::vector<std::string>{"--ternhollow-origin", stack.origin()}, executable);
    }

    testing_support::PrivateKeyring bus{testing_support::PrivateKeyring::Peer::none};
    testing_support::TempHome home;
    VersionStack stack;
    // Each path is built from a member above it, so the order of these declarations matters.
    fs::path applications = home.home() / "Applications";
    fs::path installed = applications / "Quillon.app";
    fs::path executable = installed / "bin" / "TernHollowCompanion";
    fs::path offered = home.root() / "offered" / "Quillon.app";
};

TEST_F(Installed, ATamperedArchiveIsRefusedAndTheOldBundleKeepsRunning) {
    UpdateSite site(offered, "1.0.1", true);
    ASSERT_FALSE(site.origin().empty());
    auto running = launch(site);
    EXPECT_EQ(stack.nextVersion(), "1.0.0");
    // Waiting for this label also makes sure the update has been tried before the bundle and its
    // folder are inspected.
    EXPECT_TRUE(menuShows("Update failed: Downloaded app’s signature is not valid")) << menuLabels();
    EXPECT_EQ(infoVersion(installed), "1.0.0");
    EXPECT_TRUE(onlyTheBundleIn(applications));
    EXPECT_EQ(running->quit(), 0);
}

TEST_F(Installed, ASignedNewerBuildIsInstalledAndRunsAfterTheRestart) {
    UpdateSite site(offered, "1.0.1", false);
    ASSERT_FALSE(site.origin().empty());
    auto first = launch(site);
    NameHeldAtRelaunch held;
    ASSERT_TRUE(held.queueBehind(first->pid()));
    EXPECT_EQ(stack.nextVersion(), "1.0.0");
    EXPECT_TRUE(held.letGoOnceTried());
    // Nothing is busy, so the installed build starts at once and reopens the window.
    EXPECT_EQ(stack.nextVersion(), "1.0.1");
    EXPECT_EQ(first->waitForExit(), 0);
    EXPECT_EQ(infoVersion(installed), "1.0.1");
    EXPECT_TRUE(onlyTheBundleIn(applications));
    // The update replaced the bundle in place, so the new process runs from the same path as the
    // first.
    auto relaunched = adoptedInstance(executable);
    ASSERT_TRUE(relaunched);
    Application second(*relaunched);
    EXPECT_EQ(second.quit(), 0);
}

}  // namespace
