/*
 * Encodes mono 16-bit samples as AAC and returns the finished MPEG-4 file as a string. Samples are
 * turned into float frames and sent to the encoder, and the packets it gives back go through the
 * muxer into a growable memory buffer. The order is fixed: container, encoder, stream, header,
 * frames, flush, trailer. A failing step throws with the step's name and FFmpeg's reason, and the
 * owning pointers release what was built so far.
 */
#include "platform/linux/encoder/FfmpegClipEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "base/Error.h"

namespace platform {

namespace {

[[noreturn]] void refuse(int code, const std::string& step) {
    std::string reason = "unknown error";
    if (code < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(code, text, sizeof text);
        reason = text;
    }
    throw base::Error("ClipEncoder", code, "The clip could not be encoded as AAC (" + step + ": " + reason + ").");
}

// Only negative codes are failures; some FFmpeg calls return positive values on success, so a test
// against zero would be wrong.
void check(int code, const char* step) {
    if (code < 0) refuse(code, step);
}

// A seekable output in memory: the MPEG-4 muxer goes back to fill in sizes once the clip is written.
struct MemoryOutput {
    std::string bytes;
    std::int64_t position = 0;

    // FFmpeg 5.1's callback type takes a non-const buffer; later releases made it const.
    static int write(void* opaque, std::uint8_t* data, int size) {
        // Overwrites in place and grows only past the end. With 100 bytes held and the position at
        // 40, writing 16 bytes replaces 40 to 55 and moves the position to 56. After a seek beyond
        // the end, resize fills the gap with zeros.
        auto* self = static_cast<MemoryOutput*>(opaque);
        const auto end = static_cast<size_t>(self->position) + static_cast<size_t>(size);
        if (end > self->bytes.size()) self->bytes.resize(end);
        std::memcpy(self->bytes.data() + self->position, data, static_cast<size_t>(size));
        self->position = static_cast<std::int64_t>(end);
        return size;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<MemoryOutput*>(opaque);
        const auto size = static_cast<std::int64_t>(self->bytes.size());
        std::int64_t target = 0;
        // AVSEEK_FORCE is a modifier bit and is masked off before the comparison. AVSEEK_SIZE only
        // asks for the size and must leave the position alone.
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = self->position + offset; break;
        case SEEK_END: target = size + offset; break;
        default: return AVERROR(EINVAL);
        }
        if (target < 0) return AVERROR(EINVAL);
        self->position = target;
        return target;
    }
};

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// Freeing the context doesn't free its buffer. The buffer is taken from the context because FFmpeg
// may have replaced the one it was created with.
struct IoFree {
    void operator()(AVIOContext* io) const {
        if (!io) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatFree {
    void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};

}  // namespace

// The log level is global to FFmpeg in this process, so it also silences other users of the
// library. Only the first encoder constructed sets it.
FfmpegClipEncoder::FfmpegClipEncoder() {
    // The encoder reports through the returned error; FFmpeg's own chatter would go to stderr.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string FfmpegClipEncoder::encodeAac(std::span<const std::int16_t> samples, double rate) const {
    if (samples.empty()) refuse(AVERROR(EINVAL), "no samples");
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. A
    // fractional rate such as 44100.5 is caught by the floor test.
    if (!(rate >= 1 && rate <= std::numeric_limits<int>::max()) || std::floor(rate) != rate) {
        refuse(AVERROR(EINVAL), "sample rate");
    }
    const int sampleRate = static_cast<int>(rate);

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) refuse(AVERROR_ENCODER_NOT_FOUND, "encoder");
    std::unique_ptr<AVCodecContext, CodecContextFree> encoder(avcodec_alloc_context3(codec));
    if (!encoder) refuse(AVERROR(ENOMEM), "encoder");
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;  // the only input form FFmpeg's aac encoder takes
    encoder->sample_rate = sampleRate;
    encoder->bit_rate = bitRate;
    // One tick is one sample, so a frame's timestamp is simply its sample offset.
    encoder->time_base = AVRational{1, sampleRate};
    av_channel_layout_default(&encoder->ch_layout, 1);

    AVFormatContext* rawFormat = nullptr;
    check(avformat_alloc_output_context2(&rawFormat, nullptr, "ipod", nullptr), "container");
    std::unique_ptr<AVFormatContext, FormatFree> format(rawFormat);
    // Has to be set before the encoder is opened: it makes the encoder put its configuration in
    // the codec parameters, where the container's header needs it, instead of in the stream.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(encoder.get(), codec, nullptr), "encoder");

    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    if (!stream) refuse(AVERROR(ENOMEM), "stream");
    check(avcodec_parameters_from_context(stream->codecpar, encoder.get()), "stream");
    stream->time_base = encoder->time_base;

    MemoryOutput output;
    constexpr int ioBufferSize = 64 * 1024;
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (!ioBuffer) refuse(AVERROR(ENOMEM), "output");
    std::unique_ptr<AVIOContext, IoFree> io(
        avio_alloc_context(ioBuffer, ioBufferSize, 1, &output, nullptr, &MemoryOutput::write, &MemoryOutput::seek));
    if (!io) {
        // The context was not created, so the buffer still belongs to this function.
        av_free(ioBuffer);
        refuse(AVERROR(ENOMEM), "output");
    }
    // The muxer only borrows this output; freeing the format context leaves it to its own owner.
    format->pb = io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    check(avformat_write_header(format.get(), nullptr), "header");

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) refuse(AVERROR(ENOMEM), "frame");

    // Takes out each packet that is ready. EAGAIN means the encoder wants more input, and EOF that
    // it has been flushed; neither is an error.
    auto drain = [&] {
        for (;;) {
            int received = avcodec_receive_packet(encoder.get(), packet.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
            check(received, "encoding");
            // Writing the header may change the stream's time base, so timestamps are converted
            // from the encoder's. The write then takes over the packet's data and leaves the
            // packet blank for the next round.
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(format.get(), packet.get()), "writing");
        }
    };

    const size_t frameSize = encoder->frame_size > 0 ? static_cast<size_t>(encoder->frame_size) : 1024;
    // The last frame may be short: 2500 samples at a frame size of 1024 give frames of 1024, 1024
    // and 452, with timestamps 0, 1024 and 2048.
    for (size_t offset = 0; offset < samples.size(); offset += frameSize) {
        const size_t count = std::min(frameSize, samples.size() - offset);
        // The unref at the end of each round resets the frame, so its format, rate and layout are
        // set again before a buffer is requested.
        frame->nb_samples = static_cast<int>(count);
        frame->format = encoder->sample_fmt;
        frame->sample_rate = sampleRate;
        check(av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout), "frame");
        check(av_frame_get_buffer(frame.get(), 0), "frame");
        auto* plane = reinterpret_cast<float*>(frame->data[0]);
        // Scales to the range from -1 up to just under 1: -32768 becomes -1.0 and 16384 becomes
        // 0.5. Mono has a single plane, so only the first is filled.
        for (size_t i = 0; i < count; ++i) plane[i] = static_cast<float>(samples[offset + i]) / 32768.0f;
        frame->pts = static_cast<std::int64_t>(offset);
        check(avcodec_send_frame(encoder.get(), frame.get()), "encoding");
        av_frame_unref(frame.get());
        drain();
    }
    // A null frame marks the end of input and makes the encoder release the packets it was holding
    // back. Without it the end of the clip would be lost.
    check(avcodec_send_frame(encoder.get(), nullptr), "encoding");
    drain();
    check(av_write_trailer(format.get()), "trailer");
    // Bytes may still sit in the I/O buffer and have to reach the string before it is moved out;
    // the deleter doesn't flush.
    avio_flush(io.get());
    return std::move(output.bytes);
}

}  // namespace platform
