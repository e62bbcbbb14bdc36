#pragma once

#include <filesystem>

#include "platform/CrashReportFolder.h"

namespace platform::linux_impl {

// The crash reports in one folder on disk; the application's is CrashReportFolder::standardPath().
class FileCrashReportFolder : public CrashReportFolder {
public:
    explicit FileCrashReportFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::vector<CrashReportFile> list() const override;
    std::optional<CrashReportContents> read(const std::filesystem::path& file, std::uint64_t limit) const override;

private:
    std::filesystem::path folder_;
};

}  // namespace platform::linux_impl
