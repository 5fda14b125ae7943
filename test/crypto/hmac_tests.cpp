/*
 * Checks HMAC-SHA256 and HMAC-SHA512 in two ways: against fixed vectors and against a reference
 * built here from the plain hash functions. MacHex runs the implementation being tested and
 * ReferenceMac the definition, both returning lower-case hex so that results compare as strings.
 * The cases concentrate on key length, since a key longer than the hash's block takes a different
 * path from a shorter one.
 */
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Works for both MAC types because they share OUTPUT_SIZE and the chained Write and Finalize. For
// empty vectors the pointers may be null, with a length of zero.
template <typename Mac>
std::string MacHex(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg)
{
    std::vector<uint8_t> out(Mac::OUTPUT_SIZE);
    Mac(key.data(), key.size()).Write(msg.data(), msg.size()).Finalize(out.data());
    return EncodeHex(out);
}

// RFC 4231 test cases 1 to 7 (case 5's tags are truncated to 128 bits there; compared as prefixes).
struct Rfc4231Case {
    // Key and data are owning strings because Repeat and EncodeHex build them at run time; the
    // tags can point at literals.
    std::string key_hex, data_hex;
    const char* sha256;
    const char* sha512;
};

/** The hex of a byte repeated n times. */
std::string Repeat(const char* byte_hex, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += byte_hex;
    return out;
}

const Rfc4231Case RFC4231[] = {
    {Repeat("0b", 20), EncodeHex(Bytes("Hi There")),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {"4a656665", EncodeHex(Bytes("what do ya want for nothing?")),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {Repeat("aa", 20), Repeat("dd", 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
    {"0102030405060708090a0b0c0d0e0f10111213141516171819", Repeat("cd", 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
    {Repeat("0c", 20), EncodeHex(Bytes("Test With Truncation")), "a3b6167473100ee06e0c796c2955552b",
     "415fad6271580a531d4179bc891d87a6"},
    {Repeat("aa", 131), EncodeHex(Bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    {Repeat("aa", 131),
     EncodeHex(Bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
                     "be hashed before being used by the HMAC algorithm.")),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
};

TEST(Hmac, Rfc4231Vectors)
{
    for (size_t i = 0; i < std::size(RFC4231); ++i) {
        const Rfc4231Case& c = RFC4231[i];
        const auto key = FromHex(c.key_hex), data = FromHex(c.data_hex);
        // Cutting the result to the length of the expected text lets one line serve full and
        // truncated tags: case 5 compares 32 hex digits, while the others have full-length tags
        // and lose nothing.
        EXPECT_EQ(MacHex<HmacSha256>(key, data).substr(0, std::string(c.sha256).size()), c.sha256) << "case " << i + 1;
        EXPECT_EQ(MacHex<HmacSha512>(key, data).substr(0, std::string(c.sha512).size()), c.sha512) << "case " << i + 1;
    }
}

/** HMAC from its definition, with the key hashed only when longer than the block. */
template <typename H, size_t BLOCK>
std::string ReferenceMac(std::vector<uint8_t> key, const std::vector<uint8_t>& msg)
{
    // The comparison is strict: a 64-byte key is used as it is with SHA-256, and a 65-byte key is
    // replaced by its 32-byte digest.
    if (key.size() > BLOCK) {
        std::vector<uint8_t> hashed(H::OUTPUT_SIZE);
        H().Write(key.data(), key.size()).Finalize(hashed.data());
        key = hashed;
    }
    // Padding comes after the hashing, so a hashed key is filled up too: 32 digest bytes and 32
    // zeros for SHA-256.
    key.resize(BLOCK, 0);
    std::vector<uint8_t> ipad = key, opad = key;
    for (auto& b : ipad) b ^= 0x36;
    for (auto& b : opad) b ^= 0x5c;
    std::vector<uint8_t> inner(H::OUTPUT_SIZE), out(H::OUTPUT_SIZE);
    // The inner hash has to be finished first, as its digest is the message of the outer one. Each
    // uses a new hash object, so no state carries over.
    H().Write(ipad.data(), BLOCK).Write(msg.data(), msg.size()).Finalize(inner.data());
    H().Write(opad.data(), BLOCK).Write(inner.data(), inner.size()).Finalize(out.data());
    return EncodeHex(out);
}

TEST(Hmac, KeysUpToTheBlockSizeAreUsedDirectlyLongerOnesHashed)
{
    const auto msg = Bytes("message");
    // The lengths lie on both sides of the two block sizes, 64 and 128. Keys of 65 and 127 bytes
    // are hashed by the SHA-256 variant but used directly by the SHA-512 one.
    for (size_t len : {0, 1, 63, 64, 65, 127, 128, 129}) {
        const auto key = PatternBytes(len, 5);
        // The extra brackets keep the comma between the template arguments from splitting the
        // macro's argument.
        EXPECT_EQ(MacHex<HmacSha256>(key, msg), (ReferenceMac<CSHA256, 64>(key, msg))) << len;
        EXPECT_EQ(MacHex<HmacSha512>(key, msg), (ReferenceMac<CSHA512, 128>(key, msg))) << len;
    }
    // A 65-byte key is not the same key as its first 64 bytes, nor as its hash zero-padded wrongly.
    const auto key65 = PatternBytes(65, 5);
    EXPECT_NE(MacHex<HmacSha256>(key65, msg),
              MacHex<HmacSha256>(std::vector<uint8_t>(key65.begin(), key65.begin() + 64), msg));
}

TEST(Hmac, EmptyKeyAndMessage)
{
    // An empty key is padded to a block of zeros, so the result is still well defined.
    EXPECT_EQ(MacHex<HmacSha256>({}, {}), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(MacHex<HmacSha512>({}, {}),
              "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47");
}

} // namespace
