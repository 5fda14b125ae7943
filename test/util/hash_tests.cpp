/*
 * Checks the hash helpers against fixed vectors or against a result rebuilt from the lower-level
 * primitives. The tagged writer and the BIP32 child hash are compared with messages laid out by
 * hand, so byte order and field order are pinned as well as the digest. The tests share no state
 * and can run in any order.
 */
#include <crypto/hmac_sha512.h>
#include <crypto/sha256.h>
#include <hash.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(HashHelpers, MurmurHash3CoversEveryTailLength)
{
    struct Case {
        uint32_t seed;
        std::vector<unsigned char> data;
        uint32_t expected;
    };
    // MurmurHash3 consumes four-byte blocks, so inputs of 0 to 4 bytes leave tails of 0, 1, 2 and
    // 3 bytes. The empty inputs show the seed alone reaching the result.
    const Case cases[] = {
        {0x00000000, {}, 0x00000000},
        {0x00000001, {}, 0x514E28B7},
        {0xffffffff, {}, 0x81F16F39},
        {0x00000000, {0x00, 0x00, 0x00, 0x00}, 0x2362F9DE},
        {0x00000000, {0x21, 0x43, 0x65, 0x87}, 0xF55B516B},
        {0x5082EDEE, {0x21, 0x43, 0x65, 0x87}, 0x2362F9DE},
        {0x00000000, {0x21, 0x43, 0x65}, 0x7E4A8634},
        {0x00000000, {0x21, 0x43}, 0xA0F7B07A},
        {0x00000000, {0x21}, 0x72661CF4},
        {0x00000000, {0x00, 0x00, 0x00}, 0x85F0B427},
        {0x00000000, {0x00, 0x00}, 0x30F4C306},
        {0x00000000, {0x00}, 0x514E28B7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MurmurHash3(c.seed, c.data), c.expected) << c.seed << " " << c.data.size();
    }
}

TEST(HashHelpers, TaggedWriterStartsWithTheTagHashTwice)
{
    const std::string tag = "Vellnor block header 1";
    HashWriter w = MakeTaggedHashWriter(tag);
    // Two 32-byte tag digests make 64 bytes, which count as written before the caller adds
    // anything.
    EXPECT_EQ(w.BytesWritten(), 64u);
    unsigned char t[32];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(t);
    uint256 expected;
    CSHA256().Write(t, 32).Write(t, 32).Write(reinterpret_cast<const unsigned char*>("ab"), 2).Finalize(expected.data());
    // The explicit length 2 leaves out the literal's terminating null, giving 64 + 2 = 66 bytes.
    w.write(std::as_bytes(std::span{"ab", 2}));
    EXPECT_EQ(w.BytesWritten(), 66u);
    EXPECT_EQ(w.GetSHA256(), expected);
}

TEST(HashHelpers, HashUint256OnceIsOneSha256)
{
    EXPECT_EQ(HashUint256Once(uint256{}).GetHex(), "25295f0d1d592a90b333e26e85149708208e9f8e8bc18f6c77bd62f8ad7a6866");
}

TEST(HashHelpers, Bip32ChildHashWritesTheChildNumberBigEndianLast)
{
    unsigned char chain[32], data[32];
    // Distinct byte ranges, 0x00 to 0x1f and 0xa0 to 0xbf, make swapped or shifted inputs change
    // the result.
    for (int i = 0; i < 32; ++i) {
        chain[i] = uint8_t(i);
        data[i] = uint8_t(0xa0 + i);
    }
    unsigned char got[64], expected[64];
    Bip32ChildHash(chain, 0x80000001, 0x03, data, got);
    // One header byte, 32 data bytes and a four-byte child number: 1 + 32 + 4 = 37.
    unsigned char msg[37];
    msg[0] = 0x03;
    std::memcpy(msg + 1, data, 32);
    msg[33] = 0x80, msg[34] = 0x00, msg[35] = 0x00, msg[36] = 0x01;
    // The chain bytes are the HMAC key and do not appear in the message.
    HmacSha512(chain, 32).Write(msg, sizeof(msg)).Finalize(expected);
    EXPECT_EQ(std::memcmp(got, expected, 64), 0);
}

TEST(HashHelpers, FixedSizeInputsHashLikeTheirBytes)
{
    // Fixed-extent views (arrays) once picked the container overloads again and recursed without end.
    const std::array<unsigned char, 8> bytes{1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<unsigned char> same(bytes.begin(), bytes.end());
    EXPECT_EQ(Hash(bytes), Hash(same));
    EXPECT_EQ(Hash(bytes, std::span{bytes}.first<4>()), Hash(same, std::vector<unsigned char>{1, 2, 3, 4}));
}

} // namespace
