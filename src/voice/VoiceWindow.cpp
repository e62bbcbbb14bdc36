/*
 * Converts incoming float audio to 16-bit samples and cuts it into clips of speech by loudness.
 * append fills the current window block by block, summing squares as it converts; the RMS of each
 * full block goes to measure, which updates the noise floor and answers keep, seal or discard.
 * take and clear then end the window and reset what belongs to it, while the floor and the time of
 * the last seal carry over to the next. A sealed Window holds its own samples and can turn itself
 * into a WAV or AAC file.
 */
#include "voice/VoiceWindow.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/Loop.h"
#include "base/Uuid.h"
#include "voice/VoiceFiles.h"

namespace voice {

namespace {

double now() { return base::mainLoop().now().count(); }

void putLittle(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The one sample rule: not-a-number is silence and an infinity is full scale, before anything else.
double sanitized(double s) {
    if (std::isnan(s)) return 0;
    if (std::isinf(s)) return s > 0 ? 1.0 : -1.0;
    return s;
}

// Writes the 16-bit form of `count` samples to `out` and gives `sum` plus their squares.
double convertEach(const float* in, std::int16_t* out, size_t count, double sum) {
    for (size_t i = 0; i < count; ++i) {
        const double s = sanitized(in[i]);
        // The cast drops the fraction, so 0.5 gives 16383.5 and is stored as 16383. The clamp
        // keeps louder input from overflowing the cast, and its symmetric range means -32768 never
        // occurs.
        out[i] = static_cast<std::int16_t>(std::clamp(s * 32767.0, -32767.0, 32767.0));
        sum += s * s;
    }
    return sum;
}

#if defined(__x86_64__)
// The same, eight samples at a time. Clamping to ±1 before the product gives the same 16-bit value
// as clamping the product, since 32767 × 1.0 is exact; the squares keep the unclamped samples.
__attribute__((target("avx2"))) double convertAvx2(const float* in, std::int16_t* out, size_t count, double sum) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minusOne = _mm256_set1_ps(-1.0f);
    const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256d full = _mm256_set1_pd(32767.0);
    __m256d low = _mm256_setzero_pd();
    __m256d high = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256 f = _mm256_loadu_ps(in + i);
        // Not-a-number is the one value unequal to itself, so the mask zeroes exactly those lanes.
        f = _mm256_and_ps(f, _mm256_cmp_ps(f, f, _CMP_EQ_OQ));
        const __m256 clamped = _mm256_min_ps(_mm256_max_ps(f, minusOne), one);
        // With the sign bit masked off, only an infinity exceeds the largest float. The blend puts
        // ±1 in those lanes and leaves finite samples beyond ±1 as they are for the squares.
        const __m256 infinite = _mm256_cmp_ps(_mm256_and_ps(f, magnitude), largest, _CMP_GT_OQ);
        const __m256 s = _mm256_blendv_ps(f, clamped, infinite);
        const __m256d sLow = _mm256_cvtps_pd(_mm256_castps256_ps128(s));
        const __m256d sHigh = _mm256_cvtps_pd(_mm256_extractf128_ps(s, 1));
        low = _mm256_add_pd(low, _mm256_mul_pd(sLow, sLow));
        high = _mm256_add_pd(high, _mm256_mul_pd(sHigh, sHigh));
        // This truncates toward zero like the scalar cast, and the values stay within ±32767, so
        // the saturating pack below alters none of them.
        const __m128i qLow = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(clamped)), full));
        const __m128i qHigh = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(clamped, 1)), full));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(qLow, qHigh));
    }
    alignas(32) double lanes[8];
    _mm256_store_pd(lanes, low);
    _mm256_store_pd(lanes + 4, high);
    for (double lane : lanes) sum += lane;
    // The last zero to seven samples take the scalar path, which adds their squares to the same
    // total.
    return convertEach(in + i, out + i, count - i, sum);
}
#endif

double convert(const float* in, std::int16_t* out, size_t count, double sum) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return convertAvx2(in, out, count, sum);
#endif
    return convertEach(in, out, count, sum);
}

}  // namespace

VoiceWindow::VoiceWindow() : started(now()) {}

std::vector<VoiceWindow::Window> VoiceWindow::append(std::span<const float> input) {
    std::vector<Window> sealed;
    // At 48000 Hz a block is 2400 samples. The minimum of 1 matters for rates under 20, where the
    // product truncates to 0 and the loop would never advance.
    const auto block = std::max<std::int64_t>(1, static_cast<std::int64_t>(rate * blockSeconds));
    size_t next = 0;
    while (next < input.size()) {
        // Up to the end of the block in progress, so the level is taken once per block.
        const size_t count = std::min<size_t>(input.size() - next, static_cast<size_t>(block - metered));
        const size_t offset = samples.size();
        // The allocator leaves the new elements unset, so convert has to write all of them.
        samples.resize(offset + count);
        squares = convert(input.data() + next, samples.data() + offset, count, squares);
        metered += static_cast<std::int64_t>(count);
        next += count;
        // An unfinished block keeps its squares and count for the next call, so block borders do
        // not depend on how the caller splits the audio.
        if (metered < block) continue;

        const double rms = std::sqrt(squares / static_cast<double>(metered));
        squares = 0;
        metered = 0;
        switch (measure(rms)) {
        case Decision::keep: break;
        case Decision::seal:
            if (heard && !samples.empty()) {
                sealed.push_back(take(now()));
            } else {
                clear();
            }
            break;
        case Decision::discard:
            if (soundedAt) discarded.emplace_back(started + static_cast<double>(*soundedAt) / rate, now());
            clear();
            break;
        }
    }
    return sealed;
}

VoiceWindow::Decision VoiceWindow::measure(double rms) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const double at = now();

    if (!floor) {
        floor = rms;
    } else if (*floor <= quietestFloor) {
        // A floor of zero could not climb by multiplication, so it restarts just above the
        // quietest level.
        floor = rms > floorRestart ? floorRestart : rms;
    } else {
        // The floor drops to a quieter block at once but rises by at most 0.5% a block: from
        // 0.001, a block at 0.01 moves it only to 0.001005.
        floor = *floor * floorClimb < rms ? *floor * floorClimb : rms;
    }
    // A floor of 0.001 asks for 0.004; below a floor of 0.000625 the fixed minimum of 0.0025
    // decides.
    const bool loud = rms >= std::max(loudFactor * *floor, loudLeast);

    if (loud) {
        if (!soundedAt) soundedAt = n;
        if (!candidateAt) candidateAt = n;
        ++candidates;
    } else {
        candidateAt.reset();
        candidates = 0;
    }
    const bool afterSeal = lastSealed && at - *lastSealed < resumeAfterSeal;
    // A new window needs five loud blocks in a row, so a click is not speech. Once speech was
    // heard, or shortly after a seal, one loud block is enough.
    if ((loud && (heard || afterSeal)) || candidates >= onsetBlocks) {
        lastSound = at;
        // Speech is dated back to the end of the first loud block of the run: with blocks of 2400
        // samples all loud from the second on, that is sample 4800.
        if (!speechStart) speechStart = candidateAt ? *candidateAt : n;
        heard = true;
        lastSpeech = n;
    }

    if (heard) {
        // The spoken time includes pauses, so 1.4 s of speech and 0.6 s of quiet seal at 2 s. From
        // 4 s on, a pause of three blocks is enough.
        const double spoken = static_cast<double>(n - *speechStart) / rate;
        const double quiet = static_cast<double>(n - lastSpeech) / rate;
        if (spoken >= longest) return Decision::seal;
        if (spoken >= 2.0 && quiet >= 0.6) return Decision::seal;
        if (spoken >= 4.0 && quiet >= 0.15) return Decision::seal;
        return Decision::keep;
    }
    // A run of loud blocks may be the start of speech, so the window is not discarded in the
    // middle of it.
    if (candidateAt) return Decision::keep;
    if (static_cast<double>(n) / rate >= silentWindow) return Decision::discard;
    return Decision::keep;
}

std::optional<VoiceWindow::Window> VoiceWindow::seal() {
    if (heard && !samples.empty()) return take(now());
    clear();
    return std::nullopt;
}

// The clip must be built before clear, which empties the samples and resets the start time.
VoiceWindow::Window VoiceWindow::take(double at) {
    lastSealed = at;
    // A copy of exactly the clip's size; the window keeps its grown array for the next one.
    Window window{std::vector<std::int16_t>(samples.begin(), samples.end()), rate, started, at};
    clear();
    return window;
}

void VoiceWindow::clear() {
    samples.clear();
    squares = 0;
    metered = 0;
    heard = false;
    candidates = 0;
    candidateAt.reset();
    speechStart.reset();
    soundedAt.reset();
    lastSpeech = 0;
    started = now();
}

nlohmann::json VoiceWindow::reviewState() const {
    return {{"noise_floor", floor.value_or(0.0)},
            {"level_min", loudLeast},
            {"ratio", loudFactor},
            {"onset_frames", onsetBlocks},
            {"heard_speech", heard}};
}

std::string VoiceWindow::Window::wav() const {
    const auto n = static_cast<std::uint32_t>(samples.size());
    const auto sampleRate = static_cast<std::uint32_t>(rate);
    std::string out;
    out.reserve(44 + 2 * samples.size());
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 48000 samples give 96000 data bytes and a
    // size of 96036.
    putLittle(out, 36 + 2 * n, 4);
    out += "WAVEfmt ";
    putLittle(out, 16, 4);
    putLittle(out, 1, 2);  // PCM
    putLittle(out, 1, 2);  // one channel
    putLittle(out, sampleRate, 4);
    putLittle(out, sampleRate * 2, 4);
    putLittle(out, 2, 2);   // block size
    putLittle(out, 16, 2);  // bits per sample
    out += "data";
    putLittle(out, 2 * n, 4);
    for (std::int16_t s : samples) putLittle(out, static_cast<std::uint16_t>(s), 2);
    return out;
}

std::string VoiceWindow::Window::write(const std::filesystem::path& folder, const platform::WriteOptions& options,
                                       const platform::ClipEncoder& encoder) const {
    const auto name = base::Uuid::random().text();
    const auto aac = folder / (name + ".m4a");
    try {
        files::write(aac, encoder.encodeAac(samples, rate), options);
        return name + ".m4a";
    } catch (const std::exception&) {
        // The failed attempt may have left a partial file. An error while removing it is ignored
        // so that the WAV fallback still runs.
        try {
            files::remove(aac);
        } catch (const std::exception&) {
        }
    }
    files::write(folder / (name + ".wav"), wav(), options);
    return name + ".wav";
}

}  // namespace voice
