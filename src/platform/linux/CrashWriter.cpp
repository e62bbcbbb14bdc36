/*
 * Writes one JSON crash report from inside a signal handler, using text that was composed while
 * the process was still healthy. Installation builds the JSON in pieces, each cut off where a
 * value known only at the crash belongs, and copies them into static buffers. The handler then
 * writes those pieces in a fixed order, filling the gaps with the time, the signal and the stack
 * frames. The buffers must be complete before the handlers are registered, since the handler reads
 * them without any locking.
 */
#include "platform/linux/CrashWriter.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Uuid.h"

namespace platform::linux_impl {

namespace {

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// Bounds the array of return addresses on the handler's stack; deeper callers are left out of the
// report.
constexpr std::size_t maxFrames = 64;

// Fixed-size copies of what the handler writes, made before any crash.
struct Prepared {
    // The text buffers are null-terminated, because the handler finds their length with strlen.
    char path[4096];
    char header[2048];
    char bodyStart[4096];  // the body up to the exception
    char image[512];       // the image list and the faulting-thread key, up to the frames
    std::uintptr_t imageStart = 0;
    std::uintptr_t imageEnd = 0;
};

// Static storage, so the handler needs neither allocation nor a pointer passed to it.
Prepared prepared;
// Set by the first fatal signal and never cleared, so a process writes at most one report.
std::atomic<bool> writing{false};
alignas(16) char alternateStack[64 * 1024];

// Copies the text with its terminator, or leaves the target alone and returns false. A 4095-byte
// path fits the 4096-byte buffer; one of 4096 bytes does not.
bool copyInto(char* target, std::size_t capacity, const std::string& text) {
    if (text.size() + 1 > capacity) return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

// The executable's load range and the first 16 bytes of its build id as a UUID, when it has one.
struct ImageInfo {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::optional<std::string> uuid;
};

// Callback for dl_iterate_phdr. It gathers the load range and build id from the program headers of
// the first object, then returns nonzero, which stops the iteration before any shared library is
// visited.
int findExecutable(dl_phdr_info* info, size_t, void* data) {
    auto* image = static_cast<ImageInfo*>(data);
    // The first object listed is the program itself.
    image->start = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            // Segment addresses are relative to the load address. With a load address of 0x10000,
            // a segment at 0x3000 of size 0x800 ends at 0x13800; the highest such end closes the
            // range.
            image->end = std::max<std::uintptr_t>(image->end, info->dlpi_addr + header.p_vaddr + header.p_memsz);
        }
        if (header.p_type != PT_NOTE) continue;
        const auto* note = reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
        const char* end = note + header.p_memsz;
        while (note + sizeof(ElfW(Nhdr)) <= end) {
            const auto* entry = reinterpret_cast<const ElfW(Nhdr)*>(note);
            const char* name = note + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to four bytes, so the lengths are rounded up to
            // find what follows: 4 stays 4, and 5 becomes 8.
            const char* desc = name + ((entry->n_namesz + 3) & ~3u);
            // The name length of 4 counts the terminating null of "GNU". A build id may be longer
            // than a UUID, for instance 20 bytes, in which case the rest is dropped; a shorter one
            // is ignored.
            if (entry->n_type == NT_GNU_BUILD_ID && entry->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
                entry->n_descsz >= 16) {
                base::Uuid::Bytes bytes{};
                std::memcpy(bytes.data(), desc, 16);
                image->uuid = base::Uuid(bytes).text();
            }
            note = desc + ((entry->n_descsz + 3) & ~3u);
        }
    }
    return 1;
}

// Returns string literals only, which keeps it usable inside the handler.
const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return "SIGNAL";
    }
}

// --- Async-signal-safe writing ------------------------------------------------------------------

void writeAll(int fd, const char* text, std::size_t length) {
    // A write may take only part of the text, so the loop advances by what was accepted and
    // retries when interrupted. Any other failure ends it silently, as the handler has nobody to
    // report to.
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// Formats by hand because printf-style functions are not async-signal-safe. Digits are produced
// from the last to the first, filling the buffer from its end: 305 stores '5', '0', '3'. The
// do-while makes zero come out as "0", and 24 characters leave room for the 20 digits of the
// largest value.
void writeNumber(int fd, std::uint64_t value) {
    char digits[24];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    writeAll(fd, digits + at, sizeof digits - at);
}

// The address the thread was executing when the signal arrived, read from the saved registers; 0
// without a context or on another processor type.
std::uintptr_t instructionPointer(void* context) {
    if (!context) return 0;
    auto* user = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.pc);
#else
    (void)user;
    return 0;
#endif
}

// Writes an address as its offset into the executable, so the load address does not matter to a
// reader: 0x5a10 in an image starting at 0x5000 becomes 2576. Addresses outside the image are
// skipped, because image 0 is the only one the report lists. `first` changes only when a frame is
// written, which keeps the commas right even if leading frames are skipped.
void writeFrame(int fd, bool& first, std::uintptr_t address) {
    if (address < prepared.imageStart || address >= prepared.imageEnd) return;
    writeText(fd, first ? "{\"imageIndex\":0,\"imageOffset\":" : ",{\"imageIndex\":0,\"imageOffset\":");
    writeNumber(fd, address - prepared.imageStart);
    writeText(fd, "}");
    first = false;
}

void handle(int signal, siginfo_t*, void* context) {
    // A different fatal signal raised by the writing below finds the flag set and goes straight to
    // dying, instead of starting over.
    if (!writing.exchange(true)) {
        // O_EXCL makes the open fail if the name already exists, so an existing file is never
        // overwritten. If it fails, the process still dies of its signal, just without a report.
        const int fd = open(prepared.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            writeText(fd, prepared.header);
            writeNumber(fd, static_cast<std::uint64_t>(now.tv_sec));
            // Closes the header object and ends its line; the body follows on the next.
            writeText(fd, "}\n");
            writeText(fd, prepared.bodyStart);
            writeText(fd, ",\"exception\":{\"type\":\"");
            writeText(fd, signalName(signal));
            writeText(fd, "\",\"signal\":\"");
            writeText(fd, signalName(signal));
            writeText(fd, "\"},\"termination\":{\"namespace\":\"SIGNAL\",\"code\":");
            writeNumber(fd, static_cast<std::uint64_t>(signal));
            writeText(fd, "},");
            writeText(fd, prepared.image);
            writeText(fd, "\"threads\":[{\"triggered\":true,\"frames\":[");
            bool first = true;
            // The interrupted instruction comes first, ahead of the frames found by unwinding from
            // the handler.
            writeFrame(fd, first, instructionPointer(context));
            // backtrace() was called once at installation, so it no longer loads or allocates.
            void* frames[maxFrames];
            const int count = backtrace(frames, static_cast<int>(maxFrames));
            for (int i = 0; i < count; ++i) writeFrame(fd, first, reinterpret_cast<std::uintptr_t>(frames[i]));
            // Closes, in order, the frames, the thread, the thread list and the body.
            writeText(fd, "]}]}");
            fsync(fd);
            close(fd);
        }
    }
    // Die of the signal as if there had been no handler.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    // The signal is blocked while its own handler runs, so this one stays pending and takes its
    // default action when the handler returns.
    raise(signal);
}

}  // namespace

// Also returns false, with no handler registered, when a prepared text does not fit its buffer.
bool CrashWriter::install(const std::filesystem::path& folder, const CrashIdentity& identity) {
    try {
        base::ensurePrivateDirectory(folder);
    } catch (const base::Error&) {
        return false;
    }
    // The same id goes into the file name, the header and the body, which ties the three together.
    const auto incident = base::Uuid::random().text();
    const auto file = folder / (identity.processName + "-" + incident + ".ips");

    ImageInfo image;
    dl_iterate_phdr(findExecutable, &image);

    nlohmann::json bundle{{"CFBundleIdentifier", identity.bundleIdentifier},
                          {"CFBundleShortVersionString", identity.version}};
    nlohmann::json header{{"app_name", identity.processName},
                          {"app_version", identity.version},
                          {"bundleID", identity.bundleIdentifier},
                          {"incident_id", incident}};
    // The header ends with the time of the crash, written by the handler.
    auto headerText = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Removing the closing brace leaves the object open, so the handler can append the seconds and
    // close it. The body is cut the same way before its exception.
    headerText.pop_back();
    headerText += ",\"timestamp\":";
    nlohmann::json body{{"incident", incident},
                        {"procName", identity.processName},
                        {"pid", getpid()},
                        {"bundleInfo", bundle},
                        {"osVersion", {{"train", identity.osTrain}}}};
    auto bodyText = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bodyText.pop_back();
    nlohmann::json used = {{"name", identity.processName}, {"base", image.start}};
    if (image.uuid) used["uuid"] = *image.uuid;
    const auto imageText = "\"usedImages\":[" + used.dump() + "],\"faultingThread\":0,";

    if (!copyInto(prepared.path, sizeof prepared.path, file.string()) ||
        !copyInto(prepared.header, sizeof prepared.header, headerText) ||
        !copyInto(prepared.bodyStart, sizeof prepared.bodyStart, bodyText) ||
        !copyInto(prepared.image, sizeof prepared.image, imageText)) {
        return false;
    }
    prepared.imageStart = image.start;
    prepared.imageEnd = image.end;

    // Only the call matters here; its result is not used.
    void* warmUp[1];
    backtrace(warmUp, 1);

    // A stack of its own, so that a stack overflow can still be reported.
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);

    // Registered last, once everything the handler reads is in place.
    struct sigaction action {};
    action.sa_sigaction = handle;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : fatalSignals) sigaction(signal, &action, nullptr);
    return true;
}

}  // namespace platform::linux_impl
