/*
 * Kills real installations with SIGKILL at random moments and checks that the bundle folder then
 * equals the complete old or the complete new tree. Both trees are generated once and read into
 * maps as references. Three undisturbed runs measure how long an installation takes, and that time
 * sets the range of the random delays. Each run puts the old bundle back, starts a child process
 * with its own work folder, kills it, reaps it and only then compares.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "support/TempHome.h"
#include "support/TestArchive.h"
#include "support/TestSigningKey.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Tree = std::map<std::string, std::string>;  // relative path to content ("-> target" for a link)

constexpr int runs = 60;

// A missing folder gives an empty tree, which equals neither bundle and so fails the comparison.
// Folders are recorded with a trailing slash, so empty ones count too; permissions are not
// compared.
Tree readTree(const fs::path& folder) {
    Tree tree;
    if (!fs::is_directory(folder)) return tree;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const auto name = it->path().lexically_relative(folder).string();
        // Links must be tested first, because is_regular_file follows them and would record the
        // target's content. The iterator doesn't enter linked folders by default.
        if (it->is_symlink()) {
            tree[name] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            tree[name] = std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            tree[name + "/"] = "";
        }
    }
    return tree;
}

// The first entry in which two trees differ, for a readable failure.
std::string firstDifference(const Tree& a, const Tree& b) {
    for (const auto& [name, content] : a) {
        auto it = b.find(name);
        if (it == b.end()) return name + " only on the left";
        if (it->second != content) return name + " differs";
    }
    // Differing contents were found above, so only names missing from the first tree are left to
    // look for.
    for (const auto& [name, content] : b) {
        if (!a.count(name)) return name + " only on the right";
    }
    return "none";
}

// A bundle of many small files, so that unpacking takes long enough to be interrupted anywhere.
void writeBundle(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder / "bin");
    std::ofstream(folder / "bin" / "TernHollowCompanion") << "executable " << version;
    std::ofstream(folder / "Info.json") << R"({"CFBundleIdentifier": "com.ternhollow.companion", "CFBundleShortVersionString": ")"
                                        << version << R"("})";
    // File 27, for example, is share/part7/file27 and holds 2075 times the letter b, then the
    // version. The version at the end makes every file differ between the two bundles, so even one
    // file from the wrong bundle is noticed.
    for (int i = 0; i < 300; ++i) {
        const auto dir = folder / "share" / ("part" + std::to_string(i % 10));
        fs::create_directories(dir);
        std::ofstream(dir / ("file" + std::to_string(i))) << std::string(2048 + i, static_cast<char>('a' + i % 26)) << version;
    }
    fs::create_directory_symlink("share/part0", folder / "first");
}

// Starts the installation in a child process; the archive gets a fresh work folder of its own.
pid_t startInstall(const fs::path& root, const fs::path& archive, const fs::path& bundle, const std::string& signature,
                   const std::string& key, int run) {
    // A killed child doesn't get to remove its work folder, so each run needs a number of its own.
    const auto work = root / "Applications" / (".ternhollow-update-" + std::to_string(run));
    fs::create_directories(work);
    // The child gets a copy because it removes the whole work folder when it ends, while the
    // original serves every run.
    fs::copy_file(archive, work / "update.zip");
    std::vector<std::string> arguments{QUILLON_INSTALL_CHILD, (work / "update.zip").string(), work.string(),
                                       bundle.string(), "2.0.0", signature, key};
    std::vector<char*> argv;
    // These pointers refer into the strings of arguments, which must not be changed or destroyed
    // before the spawn. The null pointer added afterwards marks the end of the list.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

TEST(InstallKill, AKilledInstallationAlwaysLeavesACompleteBundleOldOrNew) {
    testing_support::TempHome home;
    const auto root = home.root();
    const auto bundle = root / "Applications" / "Quillon.app";
    writeBundle(root / "old" / "Quillon.app", "1.0.0");
    writeBundle(root / "new" / "TernHollow.app", "2.0.0");
    const auto oldTree = readTree(root / "old" / "Quillon.app"), newTree = readTree(root / "new" / "TernHollow.app");
    const auto archive = root / "update.zip";
    testing_support::TestArchive().tree(root / "new" / "TernHollow.app", "TernHollow.app").write(archive);
    const auto key = testing_support::TestSigningKey::generate();
    const auto signature = key.signFileBase64(archive);

    // The removal comes first because copying onto an existing bundle would merge the two. Without
    // copy_symlinks the link "first" would be copied as a real folder, and the result would no
    // longer equal oldTree.
    auto restoreOld = [&] {
        fs::remove_all(bundle);
        fs::copy(root / "old" / "Quillon.app", bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    // Needed before the first restoreOld, since the copy creates the bundle folder but not its
    // parent.
    fs::create_directories(root / "Applications");

    // How long an uninterrupted installation takes here, so that the kills fall all over it.
    std::vector<Clock::duration> durations;
    for (int i = 0; i < 3; ++i) {
        restoreOld();
        const auto start = Clock::now();
        // The numbers -1, -2 and -3 keep these work folders apart from those of the runs below,
        // which count from 0.
        const pid_t pid = startInstall(root, archive, bundle, signature, key.publicKeyHex(), -1 - i);
        int status = 0;
        waitpid(pid, &status, 0);
        durations.push_back(Clock::now() - start);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const auto tree = readTree(bundle);
        ASSERT_TRUE(tree == newTree) << firstDifference(tree, newTree);
    }
    std::sort(durations.begin(), durations.end());
    // The middle of three sorted times, so one unusually slow or fast run has no influence.
    const auto typical = std::chrono::duration_cast<std::chrono::microseconds>(durations[1]);

    std::mt19937 random(std::random_device{}());
    // Multiplying before dividing matters, as 6 / 5 alone is 1 in integers. A typical 50000 µs
    // gives delays from 0 to 60000 µs, so some kills may come after the child has ended.
    std::uniform_int_distribution<long> delay(0, typical.count() * 6 / 5);
    int killed = 0, installed = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        restoreOld();
        const pid_t pid = startInstall(root, archive, bundle, signature, key.publicKeyHex(), run);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        // A child that has already ended keeps its process number until waitpid collects it, so
        // the signal can't reach another process. Waiting also ensures that nothing is still
        // writing when the tree is read.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        killed += WIFSIGNALED(status);

        const auto tree = readTree(bundle);
        const bool isOld = tree == oldTree, isNew = tree == newTree;
        ASSERT_TRUE(isOld || isNew) << "neither: against the old, " << firstDifference(tree, oldTree)
                                    << "; against the new, " << firstDifference(tree, newTree);
        // Counts the new bundle whether or not the child was killed: a kill may fall after the
        // exchange but before the child ends.
        installed += isNew;
    }
    std::printf("%d runs, %d killed before they ended, %d left the new bundle; a whole installation took %lld µs\n",
                runs, killed, installed, static_cast<long long>(typical.count()));
    // If every child had finished before its kill, the comparisons above would say nothing about
    // interruption.
    EXPECT_GT(killed, 0);
}

}  // namespace
