#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace testing_support {

// An Ed25519 key that signs update archives in tests: `standard()` is the key the build generates
// into the build tree (never committed), which the development stack signs with too; `generate()`
// makes another one, for signatures by the wrong key.
class TestSigningKey {
public:
    static TestSigningKey standard();
    static TestSigningKey generate();
    // The PEM file of the standard key's private half.
    static std::filesystem::path standardFile();

    std::string publicKey() const;     // 32 raw bytes
    std::string publicKeyHex() const;  // 64 lower-case hexadecimal digits
    std::string sign(std::string_view message) const;  // 64 raw bytes
    std::string signBase64(std::string_view message) const;
    std::string signFileBase64(const std::filesystem::path& file) const;

private:
    struct Key;
    explicit TestSigningKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
    std::shared_ptr<Key> key_;
};

}  // namespace testing_support
