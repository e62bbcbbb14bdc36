#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Loop.h"
#include "platform/CrashReportFolder.h"

namespace diagnostics {

// Reads this application's recent crash reports into summaries made only of identifiers, version
// texts and numbers that pass a strict character test. It never changes or removes a report.
// Runs on any thread; touches nothing but the files it reads.
class CrashReportScan {
public:
    using Listing = std::function<std::vector<platform::CrashReportFile>()>;
    using Clock = std::function<base::Seconds()>;

    struct Outcome {
        std::optional<std::string> reason;  // "permission" or "deadline"; nothing when the scan went through
        std::vector<nlohmann::json> summaries;  // in listing order
    };

    static constexpr std::size_t fileLimit = 20;
    static constexpr std::uint64_t sizeLimit = 2'000'000;
    static constexpr base::Seconds budget{3.0};
    static constexpr base::Seconds maxAge{1'209'600};

    // The candidates of `folder`, newest first (unreadable dates last, ties in listing order).
    static std::vector<platform::CrashReportFile> newestFirst(const platform::CrashReportFolder& folder);

    // Lists with `list` and reads up to 20 files through `folder`, skipping those too large or
    // modified before `cutoff` (wall clock); the budget runs on `monotonic`.
    static Outcome run(const Listing& list, const platform::CrashReportFolder& folder, base::Seconds cutoff,
                       const Clock& monotonic);

    // The summary of one report, or nothing when it is not one of this application's crashes.
    static std::optional<nlohmann::json> summary(std::string_view bytes, base::Seconds observed);

    // Whether `value` is a text of 1 to 80 characters, each an ASCII letter or digit, "_", ".",
    // "(", ")", space or "-".
    static bool safeText(const nlohmann::json& value);
};

}  // namespace diagnostics
