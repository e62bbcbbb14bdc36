/*
 * Checks SHA-256 digests, Ed25519 verification and strict Base64 decoding against known answers
 * and near misses. Digests are compared as lowercase hex, while the signature functions take raw
 * bytes, so the hex vectors are converted first. Altered or wrongly sized signature input has to
 * return false, whereas a file that cannot be read throws.
 */
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/Error.h"
#include "support/TempHome.h"
#include "support/TestSigningKey.h"

namespace {

// Two digits make one byte, so "af82" becomes 0xaf, 0x82. A last unpaired digit is dropped, and a
// pair that does not begin with a hex digit makes stoi throw.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string digestOf(std::string_view text) {
    platform::Sha256 sha;
    sha.update(text);
    return sha.finish();
}

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The longest message has 56 bytes. A block holds 64, and the padding needs at least nine of
    // them, so this one spills into a second block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(digestOf(c.message), c.digest) << c.message;
}

TEST(Sha256, StreamsPiecesOfAnySize) {
    // One million "a" in pieces that straddle the 64-byte block boundary in every way.
    platform::Sha256 sha;
    // Longer than the largest piece, which is 996 + 13 = 1009, so substr never returns fewer bytes
    // than were counted.
    const std::string chunk(1024, 'a');
    size_t left = 1'000'000;
    // The sizes run 1, 14, 27, 40 and so on, wrapping at 997. Adding 13 keeps a piece from being
    // zero, which would loop forever, and the minimum trims the last piece to what is left.
    for (size_t piece = 1; left > 0; piece = piece % 997 + 13) {
        const size_t n = std::min(piece, left);
        sha.update(std::string_view(chunk).substr(0, n));
        left -= n;
    }
    EXPECT_EQ(sha.finish(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // finish() starts afresh, so the same object digests the next input alone.
    sha.update("abc");
    EXPECT_EQ(sha.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// All three fields are hex, the message included.
struct SignatureCase {
    const char* publicKey;
    const char* message;
    const char* signature;
};

// The first three Ed25519 test vectors of the algorithm's defining document.
const SignatureCase signatureCases[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, AcceptsValidSignaturesAndRefusesAnyFlippedBit) {
    for (const auto& c : signatureCases) {
        const std::string key = fromHex(c.publicKey), message = fromHex(c.message), signature = fromHex(c.signature);
        EXPECT_TRUE(platform::verifyEd25519(key, message, signature)) << c.publicKey;

        std::string badSignature = signature;
        // One flipped bit is the smallest possible change, and it must be enough to fail.
        badSignature[10] ^= 0x01;
        EXPECT_FALSE(platform::verifyEd25519(key, message, badSignature)) << c.publicKey;

        std::string badMessage = message + "x";
        EXPECT_FALSE(platform::verifyEd25519(key, badMessage, signature)) << c.publicKey;

        // The changed key may be another valid key or no valid key at all; either way the answer
        // is false, not an exception.
        std::string badKey = key;
        badKey[0] ^= 0x01;
        EXPECT_FALSE(platform::verifyEd25519(badKey, message, signature)) << c.publicKey;
    }
}

// Keys have 32 bytes and signatures 64. One byte less and one byte more are tried for both, since
// a library reading fixed sizes would run past a short buffer and ignore an extra byte.
TEST(Ed25519, RefusesKeysAndSignaturesOfTheWrongSize) {
    const auto& c = signatureCases[1];
    const std::string key = fromHex(c.publicKey), message = fromHex(c.message), signature = fromHex(c.signature);
    EXPECT_FALSE(platform::verifyEd25519(key.substr(0, 31), message, signature));
    // Adding the character appends a real zero byte, making 33.
    EXPECT_FALSE(platform::verifyEd25519(key + '\0', message, signature));
    EXPECT_FALSE(platform::verifyEd25519(key, message, signature.substr(0, 63)));
    EXPECT_FALSE(platform::verifyEd25519(key, message, signature + '\0'));
    EXPECT_FALSE(platform::verifyEd25519("", message, ""));
}

TEST(Base64, DecodesCanonicalText) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    // In "Zg==" the letters stand for 25 and 32: 25 shifted left by two plus the top two bits of
    // 32 gives 102, the letter f. The value with a zero byte needs an explicit length, or it would
    // be cut there.
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"AP8=", std::string("\x00\xff", 2)},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        auto decoded = platform::decodeBase64(c.text);
        // Stops the test before an empty optional is dereferenced.
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base64, RefusesAnythingElse) {
    // Each byte string has exactly one accepted spelling. In "Zh==" the h stands for 33, binary
    // 100001, whose low four bits belong to no byte and must be zero.
    const char* cases[] = {
        "Zg",         // padding missing
        "Zg=",        // padding short
        "Zg===",      // too long
        "Z===",       // a lone character cannot carry a byte
        "Zh==",       // stray bits below the last byte
        "Zm9=",       // stray bits below the last byte
        "Zg==Zg==",   // padding inside
        "Zm=v",       // padding before data
        "Zm9v\n",     // white space
        " Zm9v",      // white space
        "Zm9-",       // URL-safe alphabet
        "Zm9_",       // URL-safe alphabet
        "Zm9*",       // not base64 at all
        "====",       // padding only
    };
    for (const char* text : cases) EXPECT_FALSE(platform::decodeBase64(text).has_value()) << text;
}

}  // namespace

TEST(Ed25519, ChecksAFileAsItsBytes) {
    testing_support::TempHome home;
    const auto key = testing_support::TestSigningKey::standard();
    const auto file = home.root() / "archive.zip", empty = home.root() / "empty";
    // Three mebibytes, large enough that mistakes in joining several reads would show up in the
    // result.
    const std::string bytes(3 << 20, 'q');
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // they are verified.
    std::ofstream(file, std::ios::binary) << bytes;
    std::ofstream(empty, std::ios::binary).close();

    EXPECT_TRUE(platform::verifyEd25519File(key.publicKey(), file, key.sign(bytes)));
    // The signature covers one byte more than the file holds, so a file that merely begins the
    // signed data is refused.
    EXPECT_FALSE(platform::verifyEd25519File(key.publicKey(), file, key.sign(bytes + "q")));
    EXPECT_FALSE(platform::verifyEd25519File(testing_support::TestSigningKey::generate().publicKey(), file, key.sign(bytes)));
    // An empty file is a valid message of no bytes and verifies; a missing one throws, so the two
    // cannot be confused.
    EXPECT_TRUE(platform::verifyEd25519File(key.publicKey(), empty, key.sign("")));
    EXPECT_THROW(platform::verifyEd25519File(key.publicKey(), home.root() / "missing", key.sign("")), base::Error);
}
