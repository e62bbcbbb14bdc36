#pragma once

#include "platform/ClipEncoder.h"

namespace platform {

// FFmpeg's own `aac` encoder into an MPEG-4 audio (.m4a) file built in memory, one channel at the
// clip's rate. Rates the encoder does not take are refused, so the caller falls back.
class FfmpegClipEncoder : public ClipEncoder {
public:
    // Bits per second of the compressed clip; plenty for one voice.
    static constexpr long bitRate = 64000;

    FfmpegClipEncoder();

    std::string encodeAac(std::span<const std::int16_t> samples, double rate) const override;
};

}  // namespace platform
