#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The digest and the signature checks load the system's cryptography library when first used; one
// that cannot be loaded makes them throw base::Error (domain "Crypto") saying so.

// A SHA-256 digest computed over bytes given in any number of pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far as 64 lower-case hexadecimal digits; the digest then
    // starts afresh.
    std::string finish();

    static std::string hex(std::string_view bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// True only when `signature` (64 bytes) is a valid Ed25519 signature of `message` by the key whose
// 32 raw bytes are `publicKey`. A key or signature of the wrong size is refused, never thrown.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// The same check over the bytes of `file`, read through a mapping of the file rather than into
// memory. A file that cannot be read throws base::Error (domain "System", the error number).
bool verifyEd25519File(std::string_view publicKey, const std::filesystem::path& file, std::string_view signature);

// Decodes standard base64 with padding; anything else (white space, a missing or misplaced "=",
// stray bits in the last character, the URL-safe alphabet) gives nothing.
std::optional<std::string> decodeBase64(std::string_view text);
// Standard base64 with padding, the form `decodeBase64` reads.
std::string encodeBase64(std::string_view bytes);

}  // namespace platform
