/*
 * Produces a byte pattern one 64 KiB block at a time, and either streams it as an HTTP response
 * body or feeds it to SHA-256 through OpenSSL. Both paths take their bytes from fillBlock, so a
 * test can hash what it downloaded and compare the result with the digest for the same size.
 */
#include "support/GeneratedBody.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace testing_support {

namespace {

constexpr std::size_t blockSize = 64 * 1024;

// The pattern is one fixed 64 KiB block of xorshift output with the block number stamped in front,
// which keeps generation cheap while no two blocks are equal.
void fillBlock(std::uint64_t blockNumber, std::vector<unsigned char>& block) {
    // The size doubles as the mark that the pattern is in place, so pass an empty vector first and
    // then the same one again. Later calls rewrite only the first 8 bytes.
    if (block.size() != blockSize) {
        block.resize(blockSize);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < blockSize; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::copy_n(reinterpret_cast<const unsigned char*>(&x), 8, block.data() + i);
        }
    }
    std::copy_n(reinterpret_cast<const unsigned char*>(&blockNumber), 8, block.data());
}

}  // namespace

void serveGeneratedBody(httplib::Response& response, std::uint64_t size) {
    // Copies of the provider share this one buffer, so its pattern is generated once per response.
    auto block = std::make_shared<std::vector<unsigned char>>();
    response.set_content_provider(size, "application/octet-stream",
                                  [block](size_t offset, size_t length, httplib::DataSink& sink) {
                                      // The provider is called again until `size` bytes are out,
                                      // so a short write is fine. Offset 70000 gives block 1,
                                      // `within` 4464 and at most 61072 bytes.
                                      std::uint64_t number = offset / blockSize;
                                      std::size_t within = offset % blockSize;
                                      fillBlock(number, *block);
                                      std::size_t n = std::min(length, blockSize - within);
                                      return sink.write(reinterpret_cast<const char*>(block->data() + within), n);
                                  });
}

std::string generatedBodySha256(std::uint64_t size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> block;
    for (std::uint64_t offset = 0, number = 0; offset < size; offset += blockSize, ++number) {
        fillBlock(number, block);
        // The last block may count only in part: for size 100000 the second round hashes 34464
        // bytes.
        EVP_DigestUpdate(context.get(), block.data(), std::min<std::uint64_t>(blockSize, size - offset));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace testing_support
