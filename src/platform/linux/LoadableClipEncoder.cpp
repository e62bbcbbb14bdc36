/*
 * Passes each clip on to an encoder that loaded() obtains, and loaded() does its work inside one
 * std::call_once. Threads that arrive during the load wait for it, and a recorded failure is
 * thrown again by later calls without another attempt.
 */
#include "platform/linux/LoadableClipEncoder.h"

#include <dlfcn.h>

#include "base/Error.h"
#include "platform/linux/encoder/ClipEncoderModule.h"

namespace platform::linux_impl {

LoadableClipEncoder::LoadableClipEncoder(std::filesystem::path module) : module_(std::move(module)) {}

// The module stays loaded for the process: FFmpeg keeps global state that does not survive an unload.
LoadableClipEncoder::~LoadableClipEncoder() = default;

std::filesystem::path LoadableClipEncoder::moduleBeside(const std::filesystem::path& executable) {
    // /opt/app/bin/run gives /opt/app/lib/ plus the module's name; the path is composed, not
    // checked.
    return executable.parent_path().parent_path() / "lib" / clipEncoderModule;
}

const ClipEncoder& LoadableClipEncoder::loaded() const {
    std::call_once(once_, [this] {
        handle_ = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            // Reading dlerror also clears it, so the text is fetched once and tested from a local.
            const char* reason = dlerror();
            failure_ = reason ? reason : module_.string();
            return;
        }
        auto* make = reinterpret_cast<ClipEncoder* (*)()>(dlsym(handle_, clipEncoderEntry));
        if (!make) {
            failure_ = module_.string() + " has no " + clipEncoderEntry;
            return;
        }
        encoder_.reset(make());
    });
    if (!encoder_) throw base::Error("ClipEncoder", 1, "The clip encoder could not be loaded (" + failure_ + ").");
    return *encoder_;
}

std::string LoadableClipEncoder::encodeAac(std::span<const std::int16_t> samples, double rate) const {
    return loaded().encodeAac(samples, rate);
}

}  // namespace platform::linux_impl
