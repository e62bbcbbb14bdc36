// Prints the throughput of CurlHttpClient streaming a download to disk while hashing it, as a ratio
// of the curl tool's on the same URL, and how much the process's peak memory grew during it.

#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/CurlHttpClient.h"
#include "support/GeneratedBody.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ManualLoop.h"
#include "support/ProcessStatus.h"
#include "support/TestAuthority.h"

// Each round fetches the same 256 MiB body twice from a loopback HTTPS server: first through the
// client into a file, with its chunks hashed on arrival, then with a spawned curl process. A
// client run counts only if the status is 200 and the digest equals the one worked out for the
// generated body beforehand. Exceptions thrown in a round reach main, which deletes the file and
// returns 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t size = 256ull * 1024 * 1024;
constexpr int rounds = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The time runs from spawn to exit, so it includes the tool's process start and TLS handshake, but
// neither a disk write nor a hash.
double runCurlTool(const std::string& url) {
    std::string cacert = testing_support::TestAuthority::caCertificate();
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--cacert", cacert, url};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // closing null marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("no curl tool");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the curl tool failed");
    return seconds(Clock::now() - started);
}

double runClient(testing_support::ManualLoop& loop, platform::HttpClient& client, const std::string& url,
                 const std::filesystem::path& destination, const std::string& expectedDigest) {
    // The smart pointer frees the context on the throwing paths below as well.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    platform::HttpRequest request;
    request.url = url;
    request.destination = destination;
    request.totalTimeout = base::Seconds(120);
    // The digest is captured by reference and must outlive the transfer. Hashing inside the
    // callback puts its cost within the measured time.
    request.onChunk = [&](std::string_view chunk) { EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size()); };
    auto started = Clock::now();
    auto task = client.send(request);
    loop.runUntil([&] { return task.done(); }, std::chrono::seconds(120));
    double elapsed = seconds(Clock::now() - started);
    // The wait above can also end at its limit, so the result is read only after this check. The
    // elapsed time is already fixed, which leaves the checks and the final digest step out of it.
    if (!task.done()) throw std::runtime_error("the download did not finish");
    if (task.get().status != 200)
        throw std::runtime_error("the download gave HTTP " + std::to_string(task.get().status));
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), value, &length);
    std::string hex;
    // Each byte gives two lower-case digits, high half first: 0xA7 becomes "a7", so 32 bytes make
    // 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex += "0123456789abcdef"[value[i] >> 4];
        hex += "0123456789abcdef"[value[i] & 15];
    }
    if (hex != expectedDigest) throw std::runtime_error("the download's digest is wrong");
    return elapsed;
}

}  // namespace

int main() {
    setenv("QUILLON_EXTRA_CA_FILE", testing_support::TestAuthority::caCertificate().c_str(), 1);
    testing_support::ManualLoop loop;
    testing_support::LoopbackHttpsServer server;
    server.get("/blob", [](const httplib::Request&, httplib::Response& response) {
        testing_support::serveGeneratedBody(response, size);
    });
    server.start();
    std::string url = server.url("/blob");
    std::string expected = testing_support::generatedBodySha256(size);
    auto destination = std::filesystem::temp_directory_path() / "quillon-bench-download.bin";
    platform::linux_impl::CurlHttpClient client;

    // Read once the server runs and the client exists, so memory they already hold is not counted
    // as growth.
    long rssBefore = testing_support::processStatusKiB("VmRSS");
    std::vector<double> ours, tool;
    try {
        // Alternating the two spreads slow changes in the machine's load over both.
        for (int i = 0; i < rounds; ++i) {
            ours.push_back(runClient(loop, client, url, destination, expected));
            tool.push_back(runCurlTool(url));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_http_download: %s\n", e.what());
        std::filesystem::remove(destination);
        return 1;
    }
    long peakGrowth = testing_support::processStatusKiB("VmHWM") - rssBefore;
    std::filesystem::remove(destination);

    // The shortest time is the run least disturbed by other work.
    double bestOurs = *std::min_element(ours.begin(), ours.end());
    double bestTool = *std::min_element(tool.begin(), tool.end());
    double mb = static_cast<double>(size) / (1024 * 1024);
    std::printf("CurlHttpClient, to disk and hashed: %.3f s (%.0f MB/s)\n", bestOurs, mb / bestOurs);
    std::printf("curl tool, to /dev/null:           %.3f s (%.0f MB/s)\n", bestTool, mb / bestTool);
    // Both move the same number of bytes, so the throughput ratio is the inverse ratio of the
    // times: 0.50 s against the tool's 0.45 s gives 0.90.
    std::printf("throughput ratio (goal >= 0.80):   %.2f\n", bestTool / bestOurs);
    std::printf("peak RSS growth (goal < 32 MB):    %.1f MB\n", static_cast<double>(peakGrowth) / 1024);
    return 0;
}
