#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform {

// Compresses one dictation clip. Pure and safe to call from any thread, several at once.
class ClipEncoder {
public:
    virtual ~ClipEncoder() = default;

    // The bytes of an MPEG-4 audio file holding `samples` (16-bit mono PCM at `rate` Hz) as AAC.
    // Throws base::Error when the encoder refuses (an unsupported rate, no samples, an encoder
    // failure); the caller then keeps the clip another way.
    virtual std::string encodeAac(std::span<const std::int16_t> samples, double rate) const = 0;
};

}  // namespace platform
