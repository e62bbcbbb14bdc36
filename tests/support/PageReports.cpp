/*
 * Turns reports that arrive in any order back into the page's numbered order. Bodies are parsed
 * and stored by number, then taken out by a running counter; one mutex guards both sides.
 */
#include "support/PageReports.h"

namespace testing_support {

using nlohmann::json;

void PageReports::add(const std::string& body) {
    auto report = json::parse(body, nullptr, false);
    std::lock_guard lock(mutex_);
    const auto seq = report.is_object() ? report.find("seq") : report.end();
    if (!report.is_object() || seq == report.end() || !seq->is_number_integer()) {
        errors_.push_back("a report without its number: " + body);
        return;
    }
    arrived_.emplace(seq->get<long long>(), std::move(report));
    changed_.notify_all();
}

std::optional<json> PageReports::waitFor(const std::function<bool(const json&)>& wanted, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // If 0 and 2 are here, 0 is looked at and the loop then waits; once 1 arrives, 1 and 2
        // follow in one pass.
        for (auto next = arrived_.find(next_); next != arrived_.end(); next = arrived_.find(next_)) {
            const auto report = std::move(next->second);
            arrived_.erase(next);
            ++next_;
            if (report.value("step", "") == "error") errors_.push_back(report.dump());
            // Runs with the mutex held, so `wanted` must not call back into this object.
            if (wanted(report)) return report;
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !arrived_.contains(next_)) {
            return std::nullopt;
        }
    }
}

std::vector<std::string> PageReports::errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

}  // namespace testing_support
