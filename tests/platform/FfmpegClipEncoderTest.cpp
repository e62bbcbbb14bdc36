// The real encoder, read back through FFmpeg's demuxer and decoder.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "platform/linux/encoder/FfmpegClipEncoder.h"
#include "support/TempHome.h"

namespace {

// What decode() found in a file. The defaults remain when the file cannot be opened or does not
// hold exactly one stream, so a failed read shows up as a mismatch in the test's expectations.
struct Decoded {
    std::string container;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int channels = 0;
    int rate = 0;
    std::int64_t duration = 0;  // samples, as the container states it
    std::vector<float> samples;
};

// Opens the file as any program would and decodes every frame of its one audio stream.
Decoded decode(const std::filesystem::path& path) {
    Decoded out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    // Stream 0 is used without a search below, which is only right when it is the sole stream.
    if (avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams != 1) {
        avformat_close_input(&format);
        return out;
    }
    const AVCodecParameters* parameters = format->streams[0]->codecpar;
    out.container = format->iformat->name;
    out.codec = parameters->codec_id;
    out.channels = parameters->ch_layout.nb_channels;
    out.rate = parameters->sample_rate;
    const AVStream* stream = format->streams[0];
    // Converts the duration from the stream's own time base to samples. With a time base of 1/1000
    // and a rate of 48000, a duration of 5000 becomes 240000.
    out.duration = av_rescale_q(stream->duration, stream->time_base, AVRational{1, parameters->sample_rate});
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, parameters);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes out frames until the decoder wants more input or has ended, since one packet need not
    // give exactly one frame. Only plane 0 is read, which is the whole signal for mono.
    auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            const auto* plane = reinterpret_cast<const float*>(frame->data[0]);  // planar float from aac
            out.samples.insert(out.samples.end(), plane, plane + frame->nb_samples);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        drain();
    }
    // A null packet tells the decoder that the input has ended, so it hands over the frames it
    // still holds. Without this the end of the clip would be missing from the sample count.
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return out;
}

// A 440 Hz sine in 16-bit samples. The count is rate times seconds, cut to a whole number: 48000
// for 5 seconds gives 240000. An amplitude of 0.3 peaks near 9830 of 32767.
std::vector<std::int16_t> tone(double rate, double seconds, double amplitude = 0.3) {
    std::vector<std::int16_t> samples(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(32767 * amplitude * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
    }
    return samples;
}

// Covers the samples from `from` up to but not including `to`. The range must not be empty,
// because its length is the divisor, and it must lie inside the vector.
double rms(const std::vector<float>& samples, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += samples[i] * samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(FfmpegClipEncoder, ClipsDecodeBackAsMonoAacInMpeg4AtTheirRateAndLength) {
    testing_support::TempHome home;
    platform::FfmpegClipEncoder encoder;
    for (double rate : {48000.0, 44100.0, 16000.0}) {
        SCOPED_TRACE(rate);
        const auto samples = tone(rate, 5.0);
        const std::string bytes = encoder.encodeAac(samples, rate);
        // Makes sure the twelve bytes read next exist. The first four are the box's size, so the
        // type "ftyp" starts at byte 4 and the brand "M4A " at byte 8.
        ASSERT_GT(bytes.size(), 12u);
        EXPECT_EQ(bytes.substr(4, 8), "ftypM4A ");  // an MPEG-4 audio file

        const auto path = home.root() / "clip.m4a";
        std::ofstream(path, std::ios::binary) << bytes;
        const auto decoded = decode(path);
        // FFmpeg's name for this demuxer is a list of several formats separated by commas, so the
        // test searches in it and does not compare the whole.
        EXPECT_NE(decoded.container.find("m4a"), std::string::npos) << decoded.container;
        EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC);
        EXPECT_EQ(decoded.channels, 1);
        EXPECT_EQ(decoded.rate, static_cast<int>(rate));
        // The encoder's delay and padding are marked in the file, so it states the clip's length;
        // a decoder that does not trim the padding gives at most one frame more.
        EXPECT_EQ(decoded.duration, static_cast<std::int64_t>(samples.size()));
        EXPECT_GE(decoded.samples.size(), samples.size());
        // An AAC frame holds 1024 samples here, so a 240000-sample clip may decode to at most
        // 241023. The loudness check then uses the middle half, samples 60000 to 180000, away from
        // the edges.
        EXPECT_LT(decoded.samples.size(), samples.size() + 1024);
        // And it is the tone, not silence: 0.3 peak is 0.212 RMS.
        EXPECT_NEAR(rms(decoded.samples, samples.size() / 4, samples.size() * 3 / 4), 0.3 / std::sqrt(2.0), 0.02);
    }
}

TEST(FfmpegClipEncoder, RefusesWhatItCannotEncodeSoTheCallerFallsBack) {
    platform::FfmpegClipEncoder encoder;
    const auto samples = tone(48000, 0.1);
    struct Case {
        double rate;
        size_t count;
    };
    // Each case has a single fault: a rate that AAC has no entry for, a rate that is not a whole
    // number, a rate of zero, and a valid rate with no samples.
    for (const auto& c : {Case{45000, samples.size()}, Case{16000.5, samples.size()}, Case{0, samples.size()},
                          Case{48000, 0}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.count << " samples");
        try {
            encoder.encodeAac(std::span<const std::int16_t>(samples).first(c.count), c.rate);
            // Reached only when encodeAac() returned normally. The failure is recorded without
            // leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "encoded";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "ClipEncoder");
            EXPECT_NE(error.message().find("The clip could not be encoded as AAC"), std::string::npos);
        }
    }
}

}  // namespace
