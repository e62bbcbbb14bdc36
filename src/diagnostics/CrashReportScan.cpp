/*
 * Turns crash report files into small JSON summaries. newestFirst orders the candidates, run reads
 * them one by one within limits of count, size, age and time, and summary parses each into a
 * header line and a body. summary first proves that the report belongs to this application and
 * then adds fields one at a time, returning what it has as soon as a later part is missing or
 * malformed. Texts are copied only through safeText or the UUID test and numbers from the report
 * only through exactInteger, so nothing else in a report reaches the result.
 */
#include "diagnostics/CrashReportScan.h"

#include <algorithm>
#include <cctype>

#include "base/Error.h"
#include "base/Json.h"
#include "base/Uuid.h"

namespace diagnostics {

namespace {

constexpr const char* bundleIdentifier = "com.ternhollow.companion";
constexpr const char* processName = "TernHollowCompanion";
constexpr std::int64_t largestExact = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::size_t frameLimit = 8;

bool isUuidText(const nlohmann::json& value) {
    // The size is tested besides the parse, so only a 36-character text passes, whatever other
    // forms parse may accept.
    return value.is_string() && value.get_ref<const std::string&>().size() == 36 &&
           base::Uuid::parse(value.get_ref<const std::string&>()).has_value();
}

std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
    // Unsigned values come first because is_number_integer is true for them too, and reading one
    // above the signed range as int64 would wrap: 18446744073709551615 would turn into -1. Here it
    // is refused as larger than 2^53 - 1, the bound up to which a double holds each integer
    // exactly.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(largestExact)) return static_cast<std::int64_t>(n);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= largestExact) return n;
    }
    return std::nullopt;
}

bool isListOfObjects(const nlohmann::json& value) {
    // An empty array passes, so callers must not assume a first element.
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_object(); });
}

// The pointer leads into `object` and is valid only while that value lives unchanged. A value that
// is not an object gives null, like a missing key.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

void addSafe(nlohmann::json& summary, const char* key, const nlohmann::json* object, const char* field) {
    if (!object || !object->is_object()) return;
    if (const auto* value = member(*object, field); value && CrashReportScan::safeText(*value)) summary[key] = *value;
}

}  // namespace

bool CrashReportScan::safeText(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 80) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // isalnum is defined only for values of unsigned char, hence the cast, and the ASCII test
        // comes first so that no locale can let other letters through.
        return u < 0x80 && (std::isalnum(u) || c == '_' || c == '.' || c == '(' || c == ')' || c == ' ' || c == '-');
    });
}

std::vector<platform::CrashReportFile> CrashReportScan::newestFirst(const platform::CrashReportFolder& folder) {
    auto files = folder.list();
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        // A file without a date gets a value below any real time and sorts last; the stable sort
        // keeps such files in listing order.
        const double left = a.modified ? a.modified->count() : -1e300;
        const double right = b.modified ? b.modified->count() : -1e300;
        return left > right;
    });
    return files;
}

CrashReportScan::Outcome CrashReportScan::run(const Listing& list, const platform::CrashReportFolder& folder,
                                              base::Seconds cutoff, const Clock& monotonic) {
    Outcome outcome;
    // The budget starts before the listing, so a slow listing leaves less time for reading.
    const auto end = monotonic() + budget;
    std::vector<platform::CrashReportFile> files;
    try {
        files = list();
    } catch (const std::exception&) {
        outcome.reason = "permission";
        return outcome;
    }
    // The limit counts listed files, not summaries: of 25 files the last five are never opened,
    // even if some of the first 20 are skipped.
    const auto count = std::min(files.size(), fileLimit);
    for (std::size_t i = 0; i < count; ++i) {
        // The time is checked only between files, so one slow read can overrun the budget.
        // Summaries gathered before the deadline are kept.
        if (monotonic() >= end) {
            outcome.reason = "deadline";
            break;
        }
        const auto contents = folder.read(files[i].path, sizeLimit);
        if (!contents || contents->size > sizeLimit || contents->modified < cutoff) continue;
        if (auto summary = CrashReportScan::summary(contents->bytes, contents->modified)) {
            outcome.summaries.push_back(std::move(*summary));
        }
    }
    return outcome;
}

std::optional<nlohmann::json> CrashReportScan::summary(std::string_view bytes, base::Seconds observed) {
    if (bytes.size() > sizeLimit) return std::nullopt;
    const auto lineEnd = bytes.find('\n');
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const auto header = base::parseJson(bytes.substr(0, lineEnd));
    // When the line break is the last byte, lineEnd + 1 equals the size, which substr still
    // accepts and answers with an empty text.
    const auto body = base::parseJson(bytes.substr(lineEnd + 1));
    if (!header || !header->is_object() || !body || !body->is_object()) return std::nullopt;

    const auto* bundle = member(*body, "bundleInfo");
    // Both names must match; a missing one compares unequal and rejects the report.
    if (!bundle || !bundle->is_object() || base::stringAt(*bundle, "CFBundleIdentifier") != bundleIdentifier ||
        base::stringAt(*body, "procName") != processName) {
        return std::nullopt;
    }
    // The header decides by having the key at all: if its incident_id is malformed, the body's
    // incident is not tried and the report is rejected.
    const auto* crashId = header->contains("incident_id") ? member(*header, "incident_id") : member(*body, "incident");
    if (!crashId || !isUuidText(*crashId)) return std::nullopt;

    nlohmann::json summary{{"crash_id", *crashId}, {"observed_at", observed.count()}};
    addSafe(summary, "client_version", bundle, "CFBundleShortVersionString");
    addSafe(summary, "os_version", member(*body, "osVersion"), "train");
    addSafe(summary, "exception_type", member(*body, "exception"), "type");
    const auto* termination = member(*body, "termination");
    addSafe(summary, "termination_namespace", termination, "namespace");
    if (termination && termination->is_object()) {
        if (const auto* code = member(*termination, "code")) {
            if (auto value = exactInteger(*code)) summary["termination_code"] = *value;
        }
    }

    const auto* images = member(*body, "usedImages");
    if (!images || !isListOfObjects(*images)) return summary;
    const auto own = std::find_if(images->begin(), images->end(),
                                  [](const auto& image) { return base::stringAt(image, "name") == processName; });
    if (own == images->end()) return summary;
    // Frames name their image by position in usedImages. With this application's image at position
    // 2, only frames whose imageIndex is 2 are kept below.
    const auto index = static_cast<std::int64_t>(own - images->begin());
    const auto* uuid = member(*own, "uuid");
    if (!uuid || !isUuidText(*uuid)) return summary;
    summary["image_uuid"] = *uuid;

    const auto* faulting = member(*body, "faultingThread");
    const auto* threads = member(*body, "threads");
    const auto thread = faulting && faulting->is_number_integer() ? std::optional(faulting->get<std::int64_t>())
                                                                    : std::nullopt;
    // With five threads, 4 is the last index accepted. The test must come before the cast to
    // size_t, which would turn a negative index into a huge one.
    if (!thread || !threads || !isListOfObjects(*threads) || *thread < 0 ||
        *thread >= static_cast<std::int64_t>(threads->size())) {
        return summary;
    }
    const auto* frames = member((*threads)[static_cast<std::size_t>(*thread)], "frames");
    if (!frames || !isListOfObjects(*frames)) return summary;
    nlohmann::json offsets = nlohmann::json::array();
    for (const auto& frame : *frames) {
        // The limit counts kept offsets rather than frames visited, so frames of other images do
        // not use it up.
        if (offsets.size() == frameLimit) break;
        const auto* image = member(frame, "imageIndex");
        if (!image || !image->is_number_integer() || image->get<std::int64_t>() != index) continue;
        const auto* offset = member(frame, "imageOffset");
        if (!offset || !offset->is_number_integer()) continue;
        if (auto value = exactInteger(*offset)) offsets.push_back(*value);
    }
    // An empty list is stored too: it says the thread was read but gave no usable frame of this
    // image, whereas a missing key says the thread could not be read.
    summary["frame_offsets"] = std::move(offsets);
    return summary;
}

}  // namespace diagnostics
