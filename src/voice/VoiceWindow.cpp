#include "voice/VoiceWindow.h"

#include <algorithm>
#include <cmath>

#include "base/Loop.h"
#include "base/Uuid.h"
#include "voice/VoiceFiles.h"

namespace voice {

namespace {

double now() { return base::mainLoop().now().count(); }

void putLittle(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

VoiceWindow::VoiceWindow() : started(now()) {}

std::vector<VoiceWindow::Window> VoiceWindow::append(std::span<const float> input) {
    std::vector<Window> sealed;
    const auto block = std::max<std::int64_t>(1, static_cast<std::int64_t>(rate * blockSeconds));
    size_t next = 0;
    while (next < input.size()) {
        // Up to the end of the block in progress, so the level is taken once per block.
        const size_t count = std::min<size_t>(input.size() - next, static_cast<size_t>(block - metered));
        const size_t offset = samples.size();
        samples.resize(offset + count);
        std::int16_t* out = samples.data() + offset;
        const float* in = input.data() + next;
        double sum = squares;
        for (size_t i = 0; i < count; ++i) {
            double s = in[i];
            if (std::isnan(s)) s = 0;
            if (std::isinf(s)) s = s > 0 ? 1.0 : -1.0;
            out[i] = static_cast<std::int16_t>(std::clamp(s * 32767.0, -32767.0, 32767.0));
            sum += s * s;
        }
        squares = sum;
        metered += static_cast<std::int64_t>(count);
        next += count;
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
        floor = rms > floorRestart ? floorRestart : rms;
    } else {
        floor = *floor * floorClimb < rms ? *floor * floorClimb : rms;
    }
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
    if ((loud && (heard || afterSeal)) || candidates >= onsetBlocks) {
        lastSound = at;
        if (!speechStart) speechStart = candidateAt ? *candidateAt : n;
        heard = true;
        lastSpeech = n;
    }

    if (heard) {
        const double spoken = static_cast<double>(n - *speechStart) / rate;
        const double quiet = static_cast<double>(n - lastSpeech) / rate;
        if (spoken >= longest) return Decision::seal;
        if (spoken >= 2.0 && quiet >= 0.6) return Decision::seal;
        if (spoken >= 4.0 && quiet >= 0.15) return Decision::seal;
        return Decision::keep;
    }
    if (candidateAt) return Decision::keep;
    if (static_cast<double>(n) / rate >= silentWindow) return Decision::discard;
    return Decision::keep;
}

std::optional<VoiceWindow::Window> VoiceWindow::seal() {
    if (heard && !samples.empty()) return take(now());
    clear();
    return std::nullopt;
}

VoiceWindow::Window VoiceWindow::take(double at) {
    lastSealed = at;
    Window window{std::move(samples), rate, started, at};
    clear();
    return window;
}

void VoiceWindow::clear() {
    samples = {};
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

std::string VoiceWindow::Window::wav() const {
    const auto n = static_cast<std::uint32_t>(samples.size());
    const auto sampleRate = static_cast<std::uint32_t>(rate);
    std::string out;
    out.reserve(44 + 2 * samples.size());
    out += "RIFF";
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
        try {
            files::remove(aac);
        } catch (const std::exception&) {
        }
    }
    files::write(folder / (name + ".wav"), wav(), options);
    return name + ".wav";
}

}  // namespace voice
