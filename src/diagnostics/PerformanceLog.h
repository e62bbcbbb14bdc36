#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace diagnostics {

// The performance log: one compact JSON record per line in "performance.jsonl" of the diagnostics
// folder (0700; the log 0600), moved aside to "performance.previous.jsonl" once it holds 2,000,000
// bytes or more before a write. Process samples sit beside it, the six newest kept. Used from one
// thread at a time.
class PerformanceLog {
public:
    static constexpr const char* logName = "performance.jsonl";
    static constexpr const char* previousName = "performance.previous.jsonl";
    static constexpr const char* samplePrefix = "sample-";
    static constexpr std::uint64_t rotationSize = 2'000'000;
    static constexpr std::uint64_t sampleSizeLimit = 1'000'000;
    static constexpr std::size_t samplesKept = 6;

    explicit PerformanceLog(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // Appends `record` as one line; false when the folder, the rotation or the write failed (the
    // record is then not in the log).
    bool append(const nlohmann::json& record) const;

    // Writes a sample's report as "sample-<id>.txt", at most 1,000,000 bytes of it, then deletes
    // all but the six newest "sample-" files; false when either failed.
    bool keepSample(const std::string& id, std::string_view report) const;

    const std::filesystem::path& directory() const { return directory_; }

private:
    bool prune() const;

    std::filesystem::path directory_;
};

}  // namespace diagnostics
