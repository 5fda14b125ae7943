/*
 * Checks BLAKE2b in its sequential form and in the forms that hash four messages at once.
 * Published digests anchor the results, and random messages then compare the selected kernels with
 * the portable sequential code through PortableDigest. The kernel choice made by
 * SelectBlake2bImplementation is shared state that outlives the call, so the order of selecting,
 * hashing and computing the reference matters. Buffers prefilled with 0xaa reveal writes beyond
 * the requested length.
 */
#include <crypto/blake2b.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Hashes in one call with the kernel currently selected. The status check is an EXPECT because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns a
// string.
std::string Blake2bHex(const std::vector<uint8_t>& msg, size_t outlen)
{
    std::vector<uint8_t> out(outlen);
    EXPECT_EQ(blake2b_nokey(out.data(), outlen, msg.data(), msg.size()), 0);
    return EncodeHex(out);
}

TEST(Blake2b, Rfc7693AndKnownDigests)
{
    // With 128-byte blocks, 127 leaves one byte to fill, 128 is exactly one block, 129 puts a
    // single byte in a second block and 256 is exactly two. "abc" shows the effect of the output
    // length: its 64-byte digest starts with ba, but its 1-byte digest is 6b.
    const struct {
        std::vector<uint8_t> msg;
        size_t outlen;
        const char* digest;
    } cases[] = {
        // RFC 7693 appendix A.
        {Bytes("abc"), 64,
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {{}, 64,
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
        {{}, 32, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        // Around the block boundary: a message ending exactly on it is finished by the final compression.
        {Counting(127), 32, "f2fe67ff342e21b8f45e8f2e0bcd1d9243245d50ee6c78042e9c491388791c72"},
        {Counting(128), 32, "c3582f71ebb2be66fa5dd750f80baae97554f3b015663c8be377cfcb2488c1d1"},
        {Counting(129), 32, "f7f3c46ba2564ff4c4c162da1f5b605f9f1c4aa6a20652a9f9a337c1a2f5b9c9"},
        {Counting(256), 32, "39a7eb9fedc19aabc83425c6755dd90e6f9d0c804964a1f4aaeea3b9fb599835"},
        // The output length is in the parameter block: one byte is not a prefix of a longer digest.
        {Bytes("abc"), 1, "6b"},
    };
    for (const auto& c : cases) EXPECT_EQ(Blake2bHex(c.msg, c.outlen), c.digest) << c.msg.size() << "/" << c.outlen;
}

TEST(Blake2b, BadArgumentsFailAndWriteNothing)
{
    // One byte larger than the longest length tried, so a wrongly accepted outlen of 65 would
    // write inside the array and be noticed.
    uint8_t out[66];
    const uint8_t in[3] = {1, 2, 3};
    // The accepted lengths are 1 to 64, and these are the values just outside.
    for (size_t outlen : {size_t{0}, size_t{65}}) {
        std::fill(std::begin(out), std::end(out), 0xaa);
        EXPECT_EQ(blake2b_nokey(out, outlen, in, 3), -1);
        EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t b) { return b == 0xaa; }));
    }
    EXPECT_EQ(blake2b_nokey(nullptr, 32, in, 3), -1);
    EXPECT_EQ(blake2b_nokey(out, 32, nullptr, 3), -1);
    // A null message is an error only together with a nonzero length. With length 0 it is the
    // empty message, and the digest below equals the one in the table above.
    EXPECT_EQ(blake2b_nokey(out, 32, nullptr, 0), 0);
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>(out, 32)), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

TEST(Blake2b, WritesExactlyOutlenBytes)
{
    uint8_t out[64];
    std::fill(std::begin(out), std::end(out), 0xaa);
    // 20 is not a multiple of the 8-byte state word, so the digest ends in the middle of its third
    // word.
    ASSERT_EQ(blake2b_nokey(out, 20, "abc", 3), 0);
    EXPECT_TRUE(std::all_of(out + 20, out + 64, [](uint8_t b) { return b == 0xaa; }));
}

} // namespace

/** Makes the portable kernels the only ones for its lifetime. */
class PortableBlake2b
{
public:
    PortableBlake2b() { SelectBlake2bImplementation(BLAKE2B_ACCEL_NONE); }
    // Permits all kernels instead of going back to the earlier choice. Code that works under a
    // narrower selection has to select it again after an object of this class is gone.
    ~PortableBlake2b() { SelectBlake2bImplementation(BLAKE2B_ACCEL_ALL); }
    // A copy would have its own destructor, which could lift the restriction while the other
    // object is still in use.
    PortableBlake2b(const PortableBlake2b&) = delete;
    PortableBlake2b& operator=(const PortableBlake2b&) = delete;
};

// The reference for the comparisons below: a sequential hash on the portable kernel. On return all
// kernels are permitted again, whatever was selected before the call.
std::vector<uint8_t> PortableDigest(const std::vector<uint8_t>& msg, size_t outlen)
{
    // It needs a name: an unnamed temporary would be destroyed at the end of its statement, and
    // the hash would then run with all kernels permitted.
    const PortableBlake2b portable;
    std::vector<uint8_t> out(outlen);
    EXPECT_EQ(blake2b_nokey(out.data(), outlen, msg.data(), msg.size()), 0);
    return out;
}

TEST(Blake2b, VectorKernelMatchesPortableOnEveryLength)
{
    // Selecting also reports the kernel chosen. If that is the portable one, the test would
    // compare it with itself, so it is skipped.
    if (SelectBlake2bImplementation(BLAKE2B_ACCEL_ALL) == "standard") GTEST_SKIP() << "no AVX2 on this processor";
    // A new seed for each run, printed on failure so that the same messages can be produced again.
    const unsigned seed{std::random_device{}()};
    std::mt19937 rng(seed);
    std::vector<size_t> lengths;
    // 300 runs past two full blocks (256 bytes) into a third, with every possible fill of the last
    // block on the way.
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    // The key identifier's messages, and long ones whose byte counter passes 2^16 and 2^20.
    for (size_t n : {size_t{1328}, size_t{2608}, size_t{65535}, size_t{65536}, size_t{1 << 20}, size_t{(1 << 20) + 77}}) {
        lengths.push_back(n);
    }
    for (size_t length : lengths) {
        std::vector<uint8_t> msg(length);
        for (auto& byte : msg) byte = static_cast<uint8_t>(rng());
        for (size_t outlen : {size_t{1}, size_t{32}, size_t{64}}) {
            std::vector<uint8_t> vector_out(outlen);
            // Runs with all kernels permitted, also on later passes, because PortableDigest below
            // leaves that selection behind.
            ASSERT_EQ(blake2b_nokey(vector_out.data(), outlen, msg.data(), msg.size()), 0);
            ASSERT_EQ(EncodeHex(vector_out), EncodeHex(PortableDigest(msg, outlen)))
                << "length " << length << " outlen " << outlen << " seed " << seed;
        }
    }
}

TEST(Blake2b, FourOneBlockDigestsMatchSingleCalls)
{
    // Every length of one block, four different random messages each, against the portable sequential function.
    std::mt19937 rng(0xB1A4E2B);
    // Starts at 1, so the empty message is not covered here. The test of four whole messages below
    // begins at length 0.
    for (size_t length = 1; length <= BLAKE2B_ONE_BLOCK_BYTES; ++length) {
        unsigned char messages[4][BLAKE2B_ONE_BLOCK_BYTES];
        unsigned char digests[4][64];
        const unsigned char* in[4];
        unsigned char* out[4];
        for (size_t i = 0; i < 4; ++i) {
            // Fills the whole block although only the first length bytes are to be hashed, so a
            // kernel that takes in bytes beyond length gives a different digest.
            for (auto& byte : messages[i]) byte = static_cast<unsigned char>(rng());
            in[i] = messages[i];
            out[i] = digests[i];
        }
        Blake2b512OneBlockX4(in, length, out);
        for (size_t i = 0; i < 4; ++i) {
            // The inner braces build a vector from the pointer range, so the reference sees
            // exactly length bytes.
            const std::vector<uint8_t> expected{PortableDigest({messages[i], messages[i] + length}, 64)};
            ASSERT_EQ(0, std::memcmp(expected.data(), digests[i], 64)) << "length " << length << " lane " << i;
        }
    }
}

TEST(Blake2b, FourMessageDigestsMatchPortableSingleCalls)
{
    // Four different random messages of one length each time, at every length around the block edges and the key
    // identifier's lengths, against the portable sequential function; each message sits at an odd address.
    const unsigned seed{std::random_device{}()};
    std::mt19937 rng(seed);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 400; ++n) lengths.push_back(n);
    for (size_t n : {size_t{1328}, size_t{2608}, size_t{4099}}) lengths.push_back(n);
    for (size_t length : lengths) {
        std::vector<uint8_t> storage[4];
        const unsigned char* in[4];
        for (size_t i = 0; i < 4; ++i) {
            // The extra byte allows the message to begin at offset 1, and keeps that pointer
            // within the allocation when length is 0.
            storage[i].resize(length + 1);
            for (auto& byte : storage[i]) byte = static_cast<uint8_t>(rng());
            in[i] = storage[i].data() + 1;
        }
        for (size_t outlen : {size_t{1}, size_t{32}, size_t{64}}) {
            // One byte more than the longest digest, so there is a marker to check even at outlen
            // 64.
            unsigned char digests[4][65];
            unsigned char* out[4]{digests[0], digests[1], digests[2], digests[3]};
            for (auto& d : digests) std::memset(d, 0xaa, sizeof(d));
            Blake2bMessagesX4(in, length, outlen, out);
            for (size_t i = 0; i < 4; ++i) {
                const std::vector<uint8_t> expected{PortableDigest({in[i], in[i] + length}, outlen)};
                ASSERT_EQ(0, std::memcmp(expected.data(), digests[i], outlen))
                    << "length " << length << " outlen " << outlen << " lane " << i << " seed " << seed;
                // The marker directly after the digest must survive: index 1 for outlen 1, index
                // 64 for outlen 64.
                ASSERT_EQ(digests[i][outlen], 0xaa) << "wrote past outlen " << outlen;
            }
        }
    }
}

TEST(Blake2b, FourMessageDigestsGiveKnownAnswers)
{
    // RFC 7693 appendix A's "abc" and the empty message's 64-byte digest in every lane, on both kernels.
    for (const unsigned permitted : {unsigned{BLAKE2B_ACCEL_ALL}, unsigned{BLAKE2B_ACCEL_NONE}}) {
        SelectBlake2bImplementation(permitted);
        for (const auto& [msg, digest] :
             {std::pair<std::string, std::string>{"abc", "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                                                         "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
              std::pair<std::string, std::string>{"", "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
                                                      "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"}}) {
            // The four lanes read the same message, which is allowed for input, while each lane
            // has its own output array.
            const unsigned char* const p{reinterpret_cast<const unsigned char*>(msg.data())};
            const unsigned char* in[4]{p, p, p, p};
            unsigned char digests[4][64];
            unsigned char* out[4]{digests[0], digests[1], digests[2], digests[3]};
            Blake2bMessagesX4(in, msg.size(), 64, out);
            for (const auto& d : digests) EXPECT_EQ(EncodeHex(std::vector<uint8_t>(d, d + 64)), digest) << msg;
        }
    }
    // The last pass leaves only the portable kernels selected, which would carry over into later
    // tests.
    SelectBlake2bImplementation(BLAKE2B_ACCEL_ALL);
}

TEST(Blake2b, HeadedFourMessageDigestsMatchTheJoinedMessages)
{
    // A shared head and four bodies read where they lie give the digests of head || body: head lengths up to a whole
    // block, body lengths where the first whole block, the last block and the key identifier's messages end, on both
    // kernels; each body sits at an odd address.
    const unsigned seed{std::random_device{}()};
    std::mt19937 rng(seed);
    for (const unsigned permitted : {unsigned{BLAKE2B_ACCEL_ALL}, unsigned{BLAKE2B_ACCEL_NONE}}) {
        for (const size_t head_len : {size_t{0}, size_t{1}, size_t{16}, size_t{127}, size_t{128}}) {
            // The lengths are chosen for their sum with the head. With a 16-byte head, 112
            // completes the first block exactly, 111 and 113 fall on either side, and 1312 and
            // 2592 give totals of 1328 and 2608.
            for (const size_t body_len : {size_t{0}, size_t{1}, size_t{111}, size_t{112}, size_t{113}, size_t{127},
                                          size_t{128}, size_t{129}, size_t{256}, size_t{257}, size_t{1312},
                                          size_t{2592}}) {
                std::vector<uint8_t> head(head_len);
                for (auto& byte : head) byte = static_cast<uint8_t>(rng());
                std::vector<uint8_t> storage[4];
                const unsigned char* body[4];
                for (size_t i = 0; i < 4; ++i) {
                    storage[i].resize(body_len + 1);
                    for (auto& byte : storage[i]) byte = static_cast<uint8_t>(rng());
                    body[i] = storage[i].data() + 1;
                }
                unsigned char digests[4][33];
                unsigned char* out[4]{digests[0], digests[1], digests[2], digests[3]};
                for (auto& d : digests) std::memset(d, 0xaa, sizeof(d));
                // Must be repeated directly before each call. PortableDigest, used in the check
                // below, permits all kernels when it returns, so a selection made once outside the
                // loops would hold for the first digests only.
                SelectBlake2bImplementation(permitted);
                Blake2bHeadedMessagesX4(head.data(), head_len, body, body_len, 32, out);
                for (size_t i = 0; i < 4; ++i) {
                    // The reference hashes a real concatenation in one piece, so it does not
                    // depend on how the function under test joins head and body.
                    std::vector<uint8_t> joined{head};
                    joined.insert(joined.end(), body[i], body[i] + body_len);
                    const std::vector<uint8_t> expected{PortableDigest(joined, 32)};
                    ASSERT_EQ(EncodeHex(std::vector<uint8_t>(digests[i], digests[i] + 32)), EncodeHex(expected))
                        << "kernels " << permitted << " head " << head_len << " body " << body_len << " lane " << i
                        << " seed " << seed;
                    ASSERT_EQ(digests[i][32], 0xaa) << "wrote past the digest";
                }
            }
        }
    }
    SelectBlake2bImplementation(BLAKE2B_ACCEL_ALL);
}
