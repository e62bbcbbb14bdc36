#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ClipEncoder.h"

namespace platform::linux_impl {

// The FFmpeg clip encoder, loaded from its module the first time a clip is encoded, so that a start
// that never dictates does not load FFmpeg. A module that cannot be loaded refuses every clip with
// the loader's reason (the recorder then keeps the clip uncompressed). Safe from any thread.
class LoadableClipEncoder : public ClipEncoder {
public:
    explicit LoadableClipEncoder(std::filesystem::path module);
    ~LoadableClipEncoder() override;

    std::string encodeAac(std::span<const std::int16_t> samples, double rate) const override;

    // The module inside the bundle that holds `executable` (its bin/ folder's sibling lib/).
    static std::filesystem::path moduleBeside(const std::filesystem::path& executable);

private:
    const ClipEncoder& loaded() const;

    const std::filesystem::path module_;
    mutable std::once_flag once_;
    mutable void* handle_ = nullptr;
    mutable std::unique_ptr<ClipEncoder> encoder_;
    mutable std::string failure_;
};

}  // namespace platform::linux_impl
