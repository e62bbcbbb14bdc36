/*
 * Wraps an OpenSSL Ed25519 key for tests, either read from the build tree or newly generated. The
 * text forms build on the raw ones: hex on the raw public key, base64 on the raw signature, and
 * file signing on the whole file read into memory. Each OpenSSL failure becomes a
 * std::runtime_error.
 */
#include "support/TestSigningKey.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

// Owns the OpenSSL key. Copies of a TestSigningKey share one Key, so it is freed once, with the
// last copy; EVP_PKEY_free accepts null.
struct TestSigningKey::Key {
    EVP_PKEY* key = nullptr;
    ~Key() { EVP_PKEY_free(key); }
};

std::filesystem::path TestSigningKey::standardFile() {
    return std::filesystem::path(QUILLON_TEST_AUTHORITY_DIR) / "update-signing.pem";
}

TestSigningKey TestSigningKey::standard() {
    auto key = std::make_shared<Key>();
    if (FILE* file = std::fopen(standardFile().c_str(), "r")) {
        key->key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
    }
    // A file that cannot be opened and one that holds no readable key both leave null here.
    if (!key->key) throw std::runtime_error("the build tree's update signing key cannot be read");
    return TestSigningKey(key);
}

TestSigningKey TestSigningKey::generate() {
    auto key = std::make_shared<Key>();
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key->key) != 1) {
        EVP_PKEY_CTX_free(context);
        throw std::runtime_error("an Ed25519 key cannot be made");
    }
    EVP_PKEY_CTX_free(context);
    return TestSigningKey(key);
}

// `size` goes in as the room available, the 32 bytes of an Ed25519 public key.
std::string TestSigningKey::publicKey() const {
    std::string raw(32, '\0');
    size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1) {
        throw std::runtime_error("the public key cannot be read");
    }
    return raw;
}

std::string TestSigningKey::publicKeyHex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : publicKey()) {
        // High half first: 0x3f gives '3', then 'f'.
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

std::string TestSigningKey::sign(std::string_view message) const {
    std::string signature(64, '\0');
    size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the message must be passed whole in
    // one call.
    const bool signed_ = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->key) == 1 &&
                         EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!signed_) throw std::runtime_error("the message cannot be signed");
    return signature;
}

std::string TestSigningKey::signBase64(std::string_view message) const {
    const auto raw = sign(message);
    // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock writes: 64
    // bytes need 4 * 22 + 1 = 89. The resize below cuts the NUL off, leaving 88.
    std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    text.resize(length);
    return text;
}

std::string TestSigningKey::signFileBase64(const std::filesystem::path& file) const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return signBase64(bytes.str());
}

}  // namespace testing_support
