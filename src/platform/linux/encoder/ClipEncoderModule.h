#pragma once

#include "platform/ClipEncoder.h"

// What the clip-encoder module exports: a new encoder, owned by the caller.
extern "C" platform::ClipEncoder* quillon_make_clip_encoder();

namespace platform {
inline constexpr const char* clipEncoderEntry = "quillon_make_clip_encoder";
inline constexpr const char* clipEncoderModule = "libquillon-clip-encoder.so";
}  // namespace platform
