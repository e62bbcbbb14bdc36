/*
 * Computes SHA-256 digests, checks Ed25519 signatures and converts Base64, with the digests and
 * signatures done by OpenSSL functions looked up at run time. Every OpenSSL call goes through one
 * accessor, so a missing library surfaces as an exception and not as a failed signature. A digest
 * object owns one OpenSSL context that is fed piece by piece and made ready again after each
 * result. The file check maps the file and hands the bytes to the in-memory check. The Base64 and
 * hex conversions need no library.
 */
#include "platform/Crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/Error.h"
#include "platform/linux/SharedLibrary.h"

namespace platform {

namespace {

// libcrypto is loaded by the first digest or signature check, so that a start does not load it.
#define QUILLON_CRYPTO_FUNCTIONS(X) \
    X(EVP_DigestFinal_ex) \
    X(EVP_DigestInit_ex) \
    X(EVP_DigestUpdate) \
    X(EVP_DigestVerify) \
    X(EVP_DigestVerifyInit) \
    X(EVP_MD_CTX_free) \
    X(EVP_MD_CTX_new) \
    X(EVP_PKEY_free) \
    X(EVP_PKEY_new_raw_public_key) \
    X(EVP_sha256)

struct CryptoFunctions {
    static constexpr const char* soname = "libcrypto.so.3";
    static constexpr const char* description = "The cryptography library";
    QUILLON_SHARED_LIBRARY_TABLE(QUILLON_CRYPTO_FUNCTIONS)
};

// A library that cannot be loaded throws base::Error (domain "Crypto").
const CryptoFunctions& openssl() {
    try {
        return linux_impl::SharedLibrary::functions<CryptoFunctions>();
    } catch (const base::Error& error) {
        throw base::Error("Crypto", error.code(), error.message());
    }
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* context = openssl().EVP_MD_CTX_new();

    State() {
        // The destructor does not run when a constructor throws, so the context is freed here
        // first. Freeing null is allowed, which covers a failed allocation.
        if (!context || openssl().EVP_DigestInit_ex(context, openssl().EVP_sha256(), nullptr) != 1) {
            openssl().EVP_MD_CTX_free(context);
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    ~State() { openssl().EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

// Successive calls hash as if their bytes had been joined: "ab" then "c" gives the digest of
// "abc".
void Sha256::update(std::string_view bytes) {
    if (bytes.empty()) return;
    if (openssl().EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

// Returns the digest as 64 lowercase hex digits for its 32 bytes. The context is initialised again
// straight away, since OpenSSL accepts no more data after finalising; the next update therefore
// starts a new message.
std::string Sha256::finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (openssl().EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
        openssl().EVP_DigestInit_ex(state_->context, openssl().EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 finish failed");
    }
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string Sha256::hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Reading each byte as unsigned keeps the table index in range for values from 0x80 up. 0xa7
    // gives index 10, then 7, and so "a7".
    for (unsigned char byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

// False covers a key or signature of the wrong length, a key OpenSSL refuses and a signature that
// does not match. Only a library that cannot be loaded throws, and the length check comes before
// that can happen.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    const CryptoFunctions& ssl = openssl();
    EVP_PKEY* key = ssl.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                    reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
    if (!key) return false;
    EVP_MD_CTX* context = ssl.EVP_MD_CTX_new();
    bool valid = false;
    // Ed25519 signs the message itself, so the one-shot form is the only one OpenSSL offers.
    if (context && ssl.EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
        // OpenSSL reports a mismatch as 0 and may report other errors as negative values, so only
        // exactly 1 counts as valid.
        valid = ssl.EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    }
    ssl.EVP_MD_CTX_free(context);
    ssl.EVP_PKEY_free(key);
    return valid;
}

// A file that cannot be opened, inspected or mapped throws an error with the system's code, which
// keeps it apart from a signature that does not match.
bool verifyEd25519File(std::string_view publicKey, const std::filesystem::path& file, std::string_view signature) {
    openssl();  // first, so that a library that cannot be loaded leaves no file open or mapped
    auto fail = [&file](int code) {
        return base::Error("System", code,
                           "Could not read “" + file.string() + "”: " + std::generic_category().message(code) + ".");
    };
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw fail(errno);
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        // Saved before close, which may overwrite errno.
        const int code = errno;
        close(descriptor);
        throw fail(code);
    }
    const auto size = static_cast<size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty message.
    if (size == 0) {
        close(descriptor);
        return verifyEd25519(publicKey, {}, signature);
    }
    // Ed25519 needs the whole message at once; a mapping lets the kernel page it in and out.
    void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    // Read before close can change it, and meaningful only if the mapping failed. The mapping
    // itself stays valid without the descriptor.
    const int code = errno;
    close(descriptor);
    if (bytes == MAP_FAILED) throw fail(code);
    madvise(bytes, size, MADV_SEQUENTIAL);
    const bool valid = verifyEd25519(publicKey, std::string_view(static_cast<const char*>(bytes), size), signature);
    munmap(bytes, size);
    return valid;
}

// Strict decoding: line breaks, spaces, missing padding and '=' anywhere but at the end give
// nullopt, while empty text gives an empty string.
std::optional<std::string> decodeBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Counts 0, 1 or 2 padding characters, in the last group only. A '=' that is not counted
        // here reaches the lookup below and is refused, as in "AB=C" or "A===".
        const size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::array<int, 4> v{};
        for (size_t j = 0; j < 4 - padding; ++j) {
            v[j] = value(text[i + j]);
            if (v[j] < 0) return std::nullopt;
        }
        // Four 6-bit values form 24 bits, the first on top. "TWE=" gives 19, 22, 4 and 0, so
        // 0x4d6100 and the bytes "Ma". "TWF=" would give 0x4d6140, whose leftover 0x40 gets it
        // refused below.
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // A canonical encoding leaves the bits below the last whole byte zero.
        if ((padding == 1 && (bits & 0xff)) || (padding == 2 && (bits & 0xffff))) return std::nullopt;
        out.push_back(static_cast<char>(bits >> 16));
        if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
    }
    return out;
}

// Each started group of three bytes becomes four characters, so 4 bytes yield 8. Missing bytes
// count as zero, which leaves the spare bits clear as decodeBase64 demands.
std::string encodeBase64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        // Without the unsigned cast, a byte from 0x80 up would be sign-extended and spill into the
        // other positions.
        unsigned bits = static_cast<unsigned char>(bytes[i]) << 16;
        if (n > 1) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2) bits |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(bits >> 18) & 63]);
        out.push_back(alphabet[(bits >> 12) & 63]);
        // One input byte fills two characters and two bytes fill three; '=' takes the remaining
        // places. "Ma" becomes "TWE=".
        out.push_back(n > 1 ? alphabet[(bits >> 6) & 63] : '=');
        out.push_back(n > 2 ? alphabet[bits & 63] : '=');
    }
    return out;
}

}  // namespace platform
