/*
 * Checks RIPEMD-160 and SHA-1 side by side: each message goes to both hashers, first against
 * published digests, then split into writes of different sizes, and last on a hasher that is reset
 * and used again. The split test compares each hasher with its own digest of the unsplit message,
 * so it needs no fixed values.
 */
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DigestVector {
    std::string msg;
    const char* ripemd160;
    const char* sha1;
};

// RIPEMD-160 authors' vectors and FIPS 180-4 SHA-1 examples, for the same messages.
const DigestVector VECTORS[] = {
    {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Ripemd160AndSha1, PublishedVectors)
{
    for (const auto& v : VECTORS) {
        EXPECT_EQ(HashHexInPieces<CRIPEMD160>(Bytes(v.msg)), v.ripemd160) << v.msg.size();
        EXPECT_EQ(HashHexInPieces<CSHA1>(Bytes(v.msg)), v.sha1) << v.msg.size();
    }
}

TEST(Ripemd160AndSha1, SplitWritesGiveTheDigestOfOneWrite)
{
    // 55 bytes pad within one block, 56 need a second one.
    for (size_t len : {55, 56, 64, 200}) {
        const auto msg = PatternBytes(len, static_cast<uint32_t>(len));
        const std::string ripemd = HashHexInPieces<CRIPEMD160>(msg), sha1 = HashHexInPieces<CSHA1>(msg);
        // The sizes lie around the 64-byte block and the 56-byte point where the length field
        // begins: 63 leaves the buffer one short, 64 fills it, 65 fills it and carries one byte
        // over.
        for (size_t piece : {1, 55, 56, 63, 64, 65}) {
            EXPECT_EQ(HashHexInPieces<CRIPEMD160>(msg, piece), ripemd) << len << "/" << piece;
            EXPECT_EQ(HashHexInPieces<CSHA1>(msg, piece), sha1) << len << "/" << piece;
        }
    }
}

TEST(Ripemd160AndSha1, ResetStartsAgain)
{
    unsigned char out[20];
    CRIPEMD160 r;
    r.Write(reinterpret_cast<const unsigned char*>("xyz"), 3).Finalize(out);
    // The hasher has already been finalised for xyz; if Reset kept its chaining state, byte count
    // or buffer, abc would no longer give the published digest.
    r.Reset().Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(out);
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>(out, 20)), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
    CSHA1 s;
    s.Write(reinterpret_cast<const unsigned char*>("xyz"), 3).Finalize(out);
    s.Reset().Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(out);
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>(out, 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
