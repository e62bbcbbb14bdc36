#pragma once

#include <filesystem>
#include <optional>

#include "base/Error.h"
#include "platform/FolderExchange.h"

namespace testing_support {

// Swaps two folders with three renames (not atomically, which unit tests do not observe), or fails
// with `failure` before touching either. Called on a worker thread.
class FakeFolderExchange : public platform::FolderExchange {
public:
    std::optional<base::Error> failure;
    int exchanges = 0;

    void exchange(const std::filesystem::path& first, const std::filesystem::path& second) override {
        if (failure) throw *failure;
        const auto aside = first.string() + ".exchanging";
        std::filesystem::rename(first, aside);
        std::filesystem::rename(second, first);
        std::filesystem::rename(aside, second);
        ++exchanges;
    }
};

}  // namespace testing_support
