/*
 * Answers a voice transcription API over HTTP, checks uploads strictly and can fail on request.
 * The handlers in mount() turn a request into an Exchange with lower-case header names; answer()
 * checks it, decodes the audio, picks a fault and builds the Answer that the handler sends.
 * Counts, clips, violations and queued faults are shared by the server's threads and guarded by
 * mutex_. The handlers keep `this`, so the service must outlive the serving of requests.
 */
#include "VoiceService.h"

#include <httplib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace devstack {

namespace {

const std::regex upperUuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
const std::regex traceParent("^00-[0-9a-f]{32}-[0-9a-f]{16}-01$");
const std::regex digits("^-?[0-9]+$");

// Borrows the string, which must outlive every read. `position` stays between 0 and the size, so
// the unsigned subtraction in readMemory() cannot wrap.
struct Memory {
    const std::string* data;
    std::size_t position = 0;
};

// With 64 KiB requests a 100000-byte file gives 65536 bytes, then 34464, then AVERROR_EOF; the end
// is told by that code, not by 0.
int readMemory(void* opaque, std::uint8_t* buffer, int size) {
    auto& m = *static_cast<Memory*>(opaque);
    const std::size_t left = m.data->size() - m.position;
    if (left == 0) return AVERROR_EOF;
    const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, m.data->data() + m.position, n);
    m.position += n;
    return static_cast<int>(n);
}

// An MPEG-4 file may keep its index behind the audio, so the demuxer must be able to jump.
// AVSEEK_SIZE only asks for the length and moves nothing. A target outside the data gives -1 and
// leaves the position as it was; the end itself is allowed, and the next read then reports the
// end.
std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
    auto& m = *static_cast<Memory*>(opaque);
    if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(m.data->size());
    std::int64_t base = whence == SEEK_CUR ? static_cast<std::int64_t>(m.position)
                        : whence == SEEK_END ? static_cast<std::int64_t>(m.data->size())
                                             : 0;
    std::int64_t target = base + offset;
    if (target < 0 || target > static_cast<std::int64_t>(m.data->size())) return -1;
    m.position = static_cast<std::size_t>(target);
    return target;
}

// Measures decoded samples in 50 ms blocks, so that a clip tells where its last sound ended.
class Listening {
public:
    // At 16000 Hz a block is 800 samples. The lower bound of 1 keeps the remainder in add() from
    // dividing by zero at rates under 20.
    explicit Listening(int rate) : block_(std::max(1, rate / 20)), rate_(rate) {}
    // A block counts as sound when its root mean square reaches `loud`, and lastSound_ then moves
    // to the block's end. One second of tone and half a second of silence at 16000 Hz leave count_
    // at 24000 and lastSound_ at 16000, so audio() gives 1.5 and 0.5. A last block that is not
    // full is never judged and counts as quiet.
    void add(float sample) {
        squares_ += static_cast<double>(sample) * sample;
        if (++count_ % block_ != 0) return;
        if (std::sqrt(squares_ / block_) >= loud) lastSound_ = count_;
        squares_ = 0;
    }
    // Without a loud block lastSound_ is still 0, so the trailing quiet is the whole length.
    VoiceService::Audio audio() const {
        return {static_cast<double>(count_) / rate_, static_cast<double>(count_ - lastSound_) / rate_};
    }
    std::int64_t count() const { return count_; }

private:
    static constexpr double loud = 0.01;  // well above the quiet a test plays, well below speech
    const std::int64_t block_;
    const int rate_;
    std::int64_t count_ = 0;
    std::int64_t lastSound_ = 0;
    double squares_ = 0;
};

// Decodes an MPEG-4 file holding one AAC stream; gives its audio, or a problem.
std::string decodeAac(const std::string& bytes, VoiceService::Audio& audio) {
    Memory memory{&bytes};
    constexpr int bufferSize = 64 * 1024;
    // FFmpeg may free or replace this buffer, so it has to come from av_malloc.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(bufferSize));
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, &memory, readMemory, nullptr, seekMemory);
    AVFormatContext* format = avformat_alloc_context();
    format->pb = io;
    std::string problem;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0) {
        problem = "the audio part is not an MPEG-4 file";
        // A failed open has already freed the context, so it must not be closed again below.
        format = nullptr;
    } else if (avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams != 1 ||
               format->streams[0]->codecpar->codec_id != AV_CODEC_ID_AAC) {
        problem = "the audio part does not hold one AAC stream";
    } else {
        const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
        codec = avcodec_alloc_context3(decoder);
        avcodec_parameters_to_context(codec, format->streams[0]->codecpar);
        if (avcodec_open2(codec, decoder, nullptr) < 0 || codec->sample_rate <= 0) {
            problem = "the AAC stream cannot be decoded";
        } else {
            Listening listening(codec->sample_rate);
            // The decoder gives planar floats; the first channel is the clip's one.
            const auto take = [&] {
                const bool planar = frame->format == AV_SAMPLE_FMT_FLTP;
                const auto* samples = planar ? reinterpret_cast<const float*>(frame->data[0]) : nullptr;
                // A frame in another sample format is counted as silence, which keeps the clip's
                // length right.
                for (int i = 0; i < frame->nb_samples; ++i) listening.add(samples ? samples[i] : 0.0f);
            };
            while (av_read_frame(format, packet) >= 0) {
                if (avcodec_send_packet(codec, packet) >= 0) {
                    while (avcodec_receive_frame(codec, frame) >= 0) take();
                }
                av_packet_unref(packet);
            }
            if (listening.count() == 0) problem = "the AAC stream holds no audio";
            else audio = listening.audio();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    // The format context still uses `io`, so it is closed first. The buffer is then freed through
    // `io`, which knows the current one, because avio_context_free() does not free it.
    if (format) avformat_close_input(&format);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return problem;
}

// Bytes 80 3E 00 00 give 0x3E80, which is 16000. The cast to unsigned char stops bytes from 0x80
// up from being sign-extended. The caller must make sure that four bytes exist from `at` on.
std::uint32_t little32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// Takes the plain layout only: a 44-byte header with "data" at byte 36 and samples from byte 44 to
// the end, so a file with another chunk before its data is refused. The samples are read as one
// channel of 16 bits, low byte first.
std::string decodeWav(const std::string& bytes, VoiceService::Audio& audio) {
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0 ||
        bytes.compare(36, 4, "data") != 0) {
        return "the audio part is not a WAV file";
    }
    const std::uint32_t rate = little32(bytes, 24);
    const std::uint32_t length = little32(bytes, 40);
    if (rate == 0 || length != bytes.size() - 44 || length == 0) return "the WAV file's lengths do not match";
    Listening listening(static_cast<int>(rate));
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
        const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
        listening.add(static_cast<float>(sample) / 32767.0f);
    }
    audio = listening.audio();
    return {};
}

// `present` tells a missing header from an empty one, as both give an empty string. `name` must be
// in lower case, the form mount() stores.
std::string header(const VoiceService::Exchange& e, const std::string& name, bool& present) {
    auto found = e.headers.find(name);
    present = found != e.headers.end();
    return present ? found->second : std::string();
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

VoiceService::VoiceService() : VoiceService(Options{}) {}
VoiceService::VoiceService(Options options) : options_(std::move(options)) {}

void VoiceService::schedule(std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    queued_.insert(queued_.end(), faults.begin(), faults.end());
}

VoiceService::Audio VoiceService::audioOf(const std::vector<float>& samples, int rate) {
    Listening listening(rate);
    for (float sample : samples) listening.add(sample);
    return listening.audio();
}

// Depends only on its arguments, so a caller can foretell the reply: a clip starting with 0A1B2C3D
// and lasting 2.34 s gives "Clip 0A1B2C3D holds 2.3 s of speech."
std::string VoiceService::words(const std::string& clip, double seconds) {
    char length[32];
    std::snprintf(length, sizeof length, "%.1f", seconds);
    return "Clip " + clip.substr(0, 8) + " holds " + length + " s of speech.";
}

// An unknown name gives Fault::none and thus a normal reply. Names are compared exactly, so "
// reset" with a leading space is unknown.
VoiceService::Fault VoiceService::faultNamed(const std::string& name) {
    static const std::map<std::string, Fault> names = {
        {"ok", Fault::none},          {"503", Fault::unavailable},  {"500", Fault::serverError},
        {"402", Fault::credit},       {"408", Fault::requestTimeout}, {"429", Fault::tooMany},
        {"401", Fault::unauthorized}, {"reset", Fault::reset},      {"stall", Fault::stall},
        {"account", Fault::accountChange}};
    auto found = names.find(name);
    return found == names.end() ? Fault::none : found->second;
}

VoiceService::Answer VoiceService::json(int status, const std::string& body, const std::string& principal) const {
    Answer a;
    a.status = status;
    a.body = body;
    a.headers = {{"Content-Type", "application/json"}, {"X-Voice-Principal", principal}};
    return a;
}

// Returns the first problem found, or an empty string when the request is in order; only then does
// `clipAudio` hold the clip. It runs without mutex_, so slow decoding holds up no other request.
std::string VoiceService::check(const Exchange& e, Audio& clipAudio) const {
    bool present = false;
    // answer() compares this very text to choose 401 over 400, so both places must change
    // together.
    if (header(e, "authorization", present) != "Bearer " + options_.token) return "wrong bearer token";
    const auto origin = header(e, "origin", present);
    if (!present || origin.empty() || origin.back() == '/') return "missing or malformed Origin";
    if (!options_.origin.empty() && origin != options_.origin) return "Origin of another server: " + origin;
    if (!std::regex_match(header(e, "traceparent", present), traceParent)) return "malformed traceparent";
    const auto type = header(e, "content-type", present);
    const std::string prefix = "multipart/form-data; boundary=";
    if (!type.starts_with(prefix)) return "not a multipart form: " + type;
    const auto boundary = type.substr(prefix.size());
    if (!std::regex_match(boundary, upperUuid)) return "boundary is not a UUID: " + boundary;
    header(e, "x-voice-connection", present);
    if (!present) return "missing X-Voice-Connection";
    for (const char* name : {"x-voice-client", "x-voice-focus"}) {
        if (header(e, name, present).empty()) return std::string("missing ") + name;
    }
    const auto started = header(e, "x-voice-capture-started-ms", present);
    const auto ended = header(e, "x-voice-capture-ended-ms", present);
    if (!std::regex_match(started, digits) || !std::regex_match(ended, digits)) return "capture times are not whole milliseconds";
    if (std::stoll(started) > std::stoll(ended)) return "the capture ends before it starts";
    if (!std::regex_match(header(e, "x-voice-clip", present), upperUuid)) return "X-Voice-Clip is not a UUID";
    if (header(e, "x-voice-device", present) != "Linux") return "X-Voice-Device is not Linux";
    if (e.headers.count("x-voice-destination")) return "the destination must not be sent";

    // The one part, byte for byte.
    const std::string& body = e.body;
    std::string extension, partType;
    // Extension and type must agree: voice.m4a sent as audio/wav matches neither head. `partType`
    // keeps the whole head, whose length is where the audio starts.
    for (auto [ext, mime] : {std::pair{"m4a", "audio/mp4"}, std::pair{"wav", "audio/wav"}}) {
        const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"voice." +
                                 ext + "\"\r\nContent-Type: " + mime + "\r\n\r\n";
        if (body.starts_with(head)) {
            extension = ext;
            partType = head;
        }
    }
    if (extension.empty()) return "the part's head is not the audio part's";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    // The head ends and the tail begins with a line break, so in a body without audio they could
    // share one. The size test refuses that and keeps the length in the next line from wrapping.
    if (!body.ends_with(tail) || body.size() < partType.size() + tail.size()) return "the form does not end after its part";
    const std::string audio = body.substr(partType.size(), body.size() - partType.size() - tail.size());
    if (audio.find("\r\n--" + boundary) != std::string::npos) return "more than one part";
    return extension == "m4a" ? decodeAac(audio, clipAudio) : decodeWav(audio, clipAudio);
}

// A refused upload returns before a fault is picked, so it uses up no place in the queue. mutex_
// is held for short stretches only, and check() runs outside them.
VoiceService::Answer VoiceService::answer(const Exchange& e) {
    {
        std::lock_guard lock(mutex_);
        ++requests_;
    }
    bool present = false;
    if (e.method == "GET" && e.path == "/api/voice/feed/preference") {
        const auto auth = header(e, "authorization", present);
        if (auth != "Bearer " + options_.token) return json(401, R"({"error":"Sign in again."})", "");
        return json(200, R"({"preference":{}})", options_.principal);
    }
    if (e.method != "POST" || e.path != "/api/voice/feed/capture/transcribe") return json(404, R"({"error":"Not found."})", "");

    Audio audio;
    const auto clip = header(e, "x-voice-clip", present);
    if (auto problem = check(e, audio); !problem.empty()) {
        std::lock_guard lock(mutex_);
        violations_.push_back(clip + ": " + problem);
        return json(problem == "wrong bearer token" ? 401 : 400, "{\"error\":" + jsonText(problem) + "}", "");
    }
    Fault fault = Fault::none;
    {
        std::lock_guard lock(mutex_);
        // Queued faults go before `script`, which is asked only when the queue is empty. It runs
        // with mutex_ held, so it must not call a method that takes that lock.
        if (!queued_.empty()) {
            fault = queued_.front();
            queued_.pop_front();
        } else if (script) {
            fault = script(clip);
        }
    }
    switch (fault) {
        case Fault::none:
        // Goes on to a normal transcript, but under another principal, and is left out of the
        // counts below.
        case Fault::accountChange:
            break;
        case Fault::unavailable: return json(503, R"({"error":"The voice service is busy."})", "");
        case Fault::serverError: return json(500, "<html>Internal error</html>", "");
        case Fault::credit: return json(402, R"({"code":"provider_credit_exhausted"})", "");
        case Fault::requestTimeout: return json(408, "", "");
        case Fault::tooMany: return json(429, "", "");
        case Fault::unauthorized: return json(401, R"({"error":"Your voice sign-in expired."})", "");
        // These two have no reply to build; mount() acts them out on the connection.
        case Fault::reset:
        case Fault::stall: {
            Answer a;
            a.fault = fault;
            return a;
        }
    }
    std::string text = words(clip, audio.seconds);
    long id;
    {
        std::lock_guard lock(mutex_);
        id = ++segments_;
        if (fault == Fault::none) {
            // A clip sent twice shows 2 here, while clips_ keeps the audio of the latest one.
            ++transcribed_[clip];
            clips_[clip] = audio;
        }
    }
    auto a = json(200, "{\"text\":" + jsonText(text) + ",\"segment\":{\"id\":" + std::to_string(id) +
                           ",\"text\":" + jsonText(text) + ",\"clip\":" + jsonText(clip) + "}}",
                  fault == Fault::accountChange ? options_.principal + "-other" : options_.principal);
    a.headers.emplace_back("Server-Timing", "voice_body;dur=1.5, voice_upstream;dur=12");
    // Room for 32 hexadecimal digits and the closing zero; id 26 becomes thirty zeros and 1a.
    char requestId[33];
    std::snprintf(requestId, sizeof requestId, "%032lx", id);
    a.headers.emplace_back("X-Request-ID", requestId);
    return a;
}

void VoiceService::mount(httplib::Server& server) {
    auto handle = [this, &server](const httplib::Request& request, httplib::Response& response, std::string body) {
        Exchange e{request.method, request.path, {}, std::move(body)};
        for (const auto& [name, value] : request.headers) {
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            e.headers.emplace(lower, value);
        }
        auto a = answer(e);
        if (a.fault == Fault::stall) {
            // Holds the reply back for up to 20 seconds, 200 waits of 100 ms, and keeps a server
            // thread that long. Stopping the server or setting released_ ends the wait within one
            // step.
            for (int i = 0; i < 200 && server.is_running() && !released_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            response.status = 503;
            return;
        }
        if (a.fault == Fault::reset) {
            // Announce more than is sent, then give up: the client sees the connection break off.
            response.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
                // Sends 8 of the 1000 announced bytes; returning false makes the library drop the
                // connection.
                sink.write("{\"text\":", 8);
                return false;
            });
            return;
        }
        response.status = a.status;
        std::string type = "application/json";
        for (const auto& [name, value] : a.headers) {
            if (name == "Content-Type") type = value;
            else response.set_header(name, value);
        }
        response.set_content(a.body, type);
    };
    server.Get(R"(/api/voice/feed/.*)", [handle](const httplib::Request& request, httplib::Response& response) {
        handle(request, response, request.body);
    });
    server.Post(R"(/api/voice/feed/.*)", [handle](const httplib::Request& request, httplib::Response& response,
                                                  const httplib::ContentReader& reader) {
        std::string body;
        if (!request.is_multipart_form_data()) {
            reader([&](const char* data, size_t length) {
                body.append(data, length);
                return true;
            });
            return handle(request, response, std::move(body));
        }
        // The server library only hands a form over in parts; the form is written out again from
        // them, and its length must be what was sent, so every byte of framing is accounted for.
        struct Part {
            httplib::MultipartFormData head;
            std::string content;
        };
        std::vector<Part> parts;
        reader(
            [&](const httplib::MultipartFormData& head) {
                parts.push_back({head, {}});
                return true;
            },
            [&](const char* data, size_t length) {
                if (!parts.empty()) parts.back().content.append(data, length);
                return true;
            });
        const auto type = request.get_header_value("Content-Type");
        const auto at = type.find("boundary=");
        const auto boundary = at == std::string::npos ? std::string() : type.substr(at + 9);
        for (const auto& part : parts) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.head.name +
                    "\"; filename=\"" + part.head.filename + "\"\r\nContent-Type: " + part.head.content_type +
                    "\r\n\r\n" + part.content + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        // A part header that is not written out above, for example, makes the lengths differ. The
        // prefix then keeps the body from starting with a valid head, so check() reports a
        // violation instead of decoding.
        if (std::to_string(body.size()) != request.get_header_value("Content-Length")) body = "framing differs: " + body;
        handle(request, response, std::move(body));
    });
    server.Post("/devstack/voice/faults", [this](const httplib::Request& request, httplib::Response& response) {
        std::vector<Fault> faults;
        std::stringstream list(request.body);
        // "503,reset,stall,ok" queues four entries, one for each of the next four accepted
        // uploads; "ok" takes a place too and lets one through. An empty body queues nothing.
        for (std::string name; std::getline(list, name, ',');) faults.push_back(faultNamed(name));
        schedule(std::move(faults));
        response.set_content("{}", "application/json");
    });
    server.Get("/devstack/voice/log", [this](const httplib::Request&, httplib::Response& response) {
        // Each getter takes the lock by itself, so under load the three values may be from
        // slightly different moments.
        std::string out = "{\"requests\":" + std::to_string(requests()) + ",\"transcribed\":{";
        bool first = true;
        for (const auto& [clip, count] : transcribed()) {
            out += (first ? "" : ",") + jsonText(clip) + ":" + std::to_string(count);
            first = false;
        }
        out += "},\"violations\":[";
        first = true;
        for (const auto& v : violations()) {
            out += (first ? "" : ",") + jsonText(v);
            first = false;
        }
        response.set_content(out + "]}", "application/json");
    });
}

// This and the getters below return copies made under the lock, so a caller can walk through them
// while requests go on.
std::map<std::string, int> VoiceService::transcribed() const {
    std::lock_guard lock(mutex_);
    return transcribed_;
}

std::map<std::string, VoiceService::Audio> VoiceService::clips() const {
    std::lock_guard lock(mutex_);
    return clips_;
}

std::vector<std::string> VoiceService::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

int VoiceService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace devstack
