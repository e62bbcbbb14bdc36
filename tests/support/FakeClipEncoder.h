#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/Error.h"
#include "platform/ClipEncoder.h"

namespace testing_support {

// An encoder that "compresses" to a short text naming the sample count and rate, or refuses when
// the test says so. Safe across threads like the real one.
class FakeClipEncoder : public platform::ClipEncoder {
public:
    std::string encodeAac(std::span<const std::int16_t> samples, double rate) const override {
        ++calls;
        if (refuse) throw base::Error("ClipEncoder", -22, "The clip could not be encoded as AAC (test).");
        return "aac:" + std::to_string(samples.size()) + "@" + std::to_string(static_cast<long>(rate));
    }

    std::atomic<bool> refuse{false};
    mutable std::atomic<int> calls{0};
};

}  // namespace testing_support
