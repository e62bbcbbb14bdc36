#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// The reports a test page posts about its own steps, handed to the test in the order the page
// made them. The page numbers its reports ("seq", from 0) and posts each one at once, on a
// connection of its own, so they may reach the server in another order: a report is handed out
// only once every report before it has arrived. Thread-safe: the server adds, the test waits.
class PageReports {
public:
    // Takes one report's body as it arrived. A body that is no numbered report is an error of
    // the page's, for `errors`.
    void add(const std::string& body);

    // Waits for the next report, in the page's order, that `wanted` accepts, looking at each
    // report once; the limit only guards against a hung page.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& wanted,
                                          std::chrono::seconds limit = std::chrono::seconds(90));
    // The reports of the "error" step looked at so far, and the bodies that were no report, as text.
    std::vector<std::string> errors();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<long long, nlohmann::json> arrived_;  // by number, not yet looked at
    long long next_ = 0;
    std::vector<std::string> errors_;
};

}  // namespace testing_support
