// The entry the application finds in the loaded clip-encoder module.
#include "platform/linux/encoder/ClipEncoderModule.h"

#include "platform/linux/encoder/FfmpegClipEncoder.h"

extern "C" __attribute__((visibility("default"))) platform::ClipEncoder* quillon_make_clip_encoder() {
    return new platform::FfmpegClipEncoder();
}
