// Prints how long the updater's check of a downloaded archive takes (its SHA-256 digest, read in
// pieces as the download delivers them, then its Ed25519 signature over the whole file) as a ratio
// of the sha256sum tool's time on the same 256 MB file, and how much the process's peak memory grew.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "support/ProcessStatus.h"
#include "support/TestSigningKey.h"

// A pseudo-random archive and its detached signature are made in a temporary folder, then each
// round times the check inside this process and the sha256sum tool on that archive. The check goes
// over the file twice, once in pieces for the digest and once for the signature, while the tool
// only hashes it. Failed tools and a rejected signature throw to main, which deletes the folder
// and returns 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr std::size_t size = 256u * 1024 * 1024;
// The unit for both writing and reading the archive. The size must be a multiple of it, or the
// writing loop would overshoot; here it makes exactly 256 pieces.
constexpr std::size_t piece = 1 << 20;
constexpr int rounds = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a tool to its end with its output thrown away; throws when it fails.
void run(std::vector<std::string> arguments, const fs::path& output = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child as its standard output, so a tool's result can be caught in a file.
    // Standard error stays inherited, which keeps the tool's own messages visible.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal did not exit normally and counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
}

double timeTool(const fs::path& archive) {
    const auto started = Clock::now();
    run({"sha256sum", archive.string()});
    return seconds(Clock::now() - started);
}

double timeCheck(const fs::path& archive, const std::string& key, const std::string& signature) {
    const auto started = Clock::now();
    platform::Sha256 digest;
    std::ifstream in(archive, std::ios::binary);
    std::string buffer(piece, '\0');
    // A short last read sets the stream's failure state but still delivers bytes, hence the second
    // condition. With 2.5 MiB, the third read fails with 524288 bytes that are still hashed, and
    // the fourth gives none and ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        digest.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
    }
    // The value is dropped because only the time to produce it matters here.
    digest.finish();
    if (!platform::verifyEd25519File(key, archive, signature)) throw std::runtime_error("the signature does not verify");
    return seconds(Clock::now() - started);
}

}  // namespace

int main() {
    // The process id keeps runs at the same time out of each other's folder.
    const auto folder = fs::temp_directory_path() / ("quillon-bench-verify-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const auto archive = folder / "update.zip", signature = folder / "update.sig";
    try {
        {
            // The inner block closes the stream, so the whole archive is written out before the
            // tool signs it.
            std::ofstream out(archive, std::ios::binary);
            // The fixed seed gives the same archive content in each run.
            std::mt19937_64 random(7);
            std::vector<std::uint64_t> words(piece / 8);
            for (std::size_t written = 0; written < size; written += piece) {
                for (auto& word : words) word = random();
                out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(piece));
            }
        }
        // Signed by the tool, so that this process never holds the archive's bytes itself.
        run({OPENSSL_TOOL, "pkeyutl", "-sign", "-rawin", "-inkey", testing_support::TestSigningKey::standardFile().string(),
             "-in", archive.string()},
            signature);
        // The signature is raw bytes, so it is opened as binary and copied with stream buffer
        // iterators, which do not skip bytes that look like white space.
        std::ifstream in(signature, std::ios::binary);
        const std::string signatureBytes((std::istreambuf_iterator<char>(in)), {});
        const auto key = testing_support::TestSigningKey::standard().publicKey();

        // Starting from the peak so far, not the current use, counts only what the rounds add
        // above the peak of the preparation; if they stay below it, the growth is 0.
        const long rssBefore = testing_support::processStatusKiB("VmHWM");
        std::vector<double> ours, tool;
        for (int i = 0; i < rounds; ++i) {
            ours.push_back(timeCheck(archive, key, signatureBytes));
            tool.push_back(timeTool(archive));
        }
        const long peakGrowth = testing_support::processStatusKiB("VmHWM") - rssBefore;
        const double bestOurs = *std::min_element(ours.begin(), ours.end());
        const double bestTool = *std::min_element(tool.begin(), tool.end());
        std::printf("digest and signature check: %.3f s\n", bestOurs);
        std::printf("sha256sum:                  %.3f s\n", bestTool);
        // This compares times, so lower is better: 0.26 s against the tool's 0.20 s gives 1.30,
        // just at the goal.
        std::printf("time ratio (goal <= 1.30):  %.2f\n", bestOurs / bestTool);
        std::printf("peak RSS growth:            %.1f MB (the signature check maps the archive; those pages are "
                    "the file's and the kernel can drop them)\n",
                    static_cast<double>(peakGrowth) / 1024);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_update_verify: %s\n", error.what());
        fs::remove_all(folder);
        return 1;
    }
    fs::remove_all(folder);
    return 0;
}
