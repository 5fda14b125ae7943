/*
 * Checks SHA-256 under the kernels that can be selected at run time: hashing of single messages,
 * the multi-block transform, and the double hash of 64-byte inputs in batches. The kernels are
 * reached through process-wide function pointers set by SelectSHA256Implementation, so a test that
 * changes them puts the portable ones back at its end. Results are compared with published digests
 * or with the generic code; the dispatch test instead places counting functions in the pointers to
 * see how a batch is divided.
 */
#include <crypto/sha256.h>
#include <crypto/sha256_kernels.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/** Runs the body once under every kernel selection the processor can give, then returns to the portable
 *  kernels so that other tests see the state before any selection. */
class Sha256AllKernels : public ::testing::TestWithParam<unsigned>
{
protected:
    // The selection has to precede the test body, since hashing goes through the pointers it sets.
    // The returned name goes into failure messages to show which kernel was running.
    void SetUp() override { m_description = SelectSHA256Implementation(GetParam()); }
    void TearDown() override { SelectSHA256Implementation(SHA256_ACCEL_NONE); }
    std::string m_description;
};

// 0: portable; 1: SSE4 + 4-way; 3: adds AVX2 8-way; 7: SHA-NI (each falls back where the CPU lacks it).
INSTANTIATE_TEST_SUITE_P(Selections, Sha256AllKernels, ::testing::Values(0u, 1u, 3u, 7u));

TEST_P(Sha256AllKernels, Fips180Vectors)
{
    const struct {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The last message is exactly 15625 blocks of 64 bytes, so its padding takes a block of its
    // own after a long run through the transform.
    for (const auto& c : cases) EXPECT_EQ(Sha256Hex(Bytes(c.msg)), c.digest) << m_description << " len " << c.msg.size();
}

TEST_P(Sha256AllKernels, TransformAgreesWithPortableAtEveryAlignmentAndCount)
{
    const auto data = PatternBytes(64 * 9 + 16, 7);
    for (size_t offset = 0; offset < 16; offset += 5) {
        for (size_t blocks = 0; blocks <= 9; ++blocks) {
            uint32_t expected[8], got[8];
            // An arbitrary starting state, equal on both sides; with zero blocks it must come back
            // unchanged.
            for (int i = 0; i < 8; ++i) expected[i] = got[i] = 0x01020304u * (i + 1);
            sha256::BlockTransformGeneric(expected, data.data() + offset, blocks);
            g_sha256_transform(got, data.data() + offset, blocks);
            EXPECT_EQ(std::memcmp(expected, got, sizeof(got)), 0) << m_description << " blocks " << blocks;
        }
    }
}

TEST_P(Sha256AllKernels, DoubleHashOfBlocksMatchesTwoHasherPasses)
{
    // Counts up to 33 pass through every remainder of an 8-way batch, the last being four full
    // batches and one input over.
    const size_t max_count = 33;
    const auto input = PatternBytes(64 * max_count + 1, 3);
    for (size_t count = 0; count <= max_count; ++count) {
        std::vector<uint8_t> expected(32 * count);
        for (size_t i = 0; i < count; ++i) {
            unsigned char first[32];
            CSHA256 h;
            // The 64-byte input fills one block, so its padding needs a second; the 32-byte digest
            // is then hashed in a single block.
            h.Write(input.data() + 1 + 64 * i, 64).Finalize(first);
            h.Reset().Write(first, 32).Finalize(expected.data() + 32 * i);
        }
        // Unaligned, separate output; the guard byte behind it must survive.
        std::vector<uint8_t> out(32 * count + 1, 0xee);
        DoubleSHA256Of64ByteBlocks(out.data(), input.data() + 1, count);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), expected) << m_description << " count " << count;
        EXPECT_EQ(out.back(), 0xee);

        // In place, as the merkle computation does.
        std::vector<uint8_t> buf(input.begin() + 1, input.begin() + 1 + 64 * count);
        // Digest i is written at 32 * i while its input lies at 64 * i, so output overlaps input:
        // a kernel has to read its inputs before storing, and a batch must not write over inputs
        // still to come.
        DoubleSHA256Of64ByteBlocks(buf.data(), buf.data(), count);
        buf.resize(32 * count);
        EXPECT_EQ(buf, expected) << m_description << " in place " << count;
    }
}

TEST_P(Sha256AllKernels, SelfTestPasses)
{
    EXPECT_TRUE(SelfTest());
}

TEST(Sha256, SplitWritesGiveTheDigestOfOneWrite)
{
    const auto msg = PatternBytes(300, 11);
    const std::string whole = HashHexInPieces<CSHA256>(msg);
    for (size_t piece : {1, 55, 56, 63, 64, 65, 127}) EXPECT_EQ(HashHexInPieces<CSHA256>(msg, piece), whole) << piece;
}

TEST(Sha256, ResetAllowsReuseAndSecondFinalizeDiffers)
{
    unsigned char first[32], second[32], third[32];
    CSHA256 h;
    h.Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(first);
    h.Finalize(second);
    // Finalize leaves its padding in the running state, so a second call hashes on from there and
    // gives something else. A caller that wants to use the hasher again must call Reset.
    EXPECT_NE(std::memcmp(first, second, 32), 0);
    h.Reset().Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(third);
    EXPECT_EQ(std::memcmp(first, third, 32), 0);
}

TEST(Sha256, CopiedHasherContinuesIndependently)
{
    CSHA256 a;
    a.Write(reinterpret_cast<const unsigned char*>("ab"), 2);
    // The copy takes the two bytes still waiting in the buffer along with the state; both objects
    // then finish abc on their own.
    CSHA256 b = a;
    unsigned char da[32], db[32];
    a.Write(reinterpret_cast<const unsigned char*>("c"), 1).Finalize(da);
    b.Write(reinterpret_cast<const unsigned char*>("c"), 1).Finalize(db);
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>(da, 32)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(std::memcmp(da, db, 32), 0);
}

TEST(Sha256Selection, DescriptionsFollowPermissionsAndProcessor)
{
    // None of these masks has the SSE4 bit (value 1), and without it the AVX2 and SHA-NI
    // permissions have no effect.
    for (unsigned bits : {0u, 2u, 4u, 6u}) {
        EXPECT_EQ(SelectSHA256Implementation(bits), "standard");
        EXPECT_EQ(g_sha256_double64_way2, nullptr);
        EXPECT_EQ(g_sha256_double64_way4, nullptr);
        EXPECT_EQ(g_sha256_double64_way8, nullptr);
    }
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.1")) {
        EXPECT_EQ(SelectSHA256Implementation(SHA256_ACCEL_SSE4), "sse4(1way);sse41(4way)");
        EXPECT_EQ(SelectSHA256Implementation(SHA256_ACCEL_SSE4 | SHA256_ACCEL_AVX2),
                  __builtin_cpu_supports("avx2") ? "sse4(1way);sse41(4way);avx2(8way)" : "sse4(1way);sse41(4way)");
        if (__builtin_cpu_supports("sha")) {
            // SHA-NI wins over AVX2 and leaves the 4-way and 8-way kernels empty.
            EXPECT_EQ(SelectSHA256Implementation(SHA256_ACCEL_ALL), "x86_shani(1way;2way)");
            EXPECT_EQ(g_sha256_double64_way4, nullptr);
            EXPECT_EQ(g_sha256_double64_way8, nullptr);
        }
    }
#endif
    SelectSHA256Implementation(SHA256_ACCEL_NONE);
}

// Counting stand-ins for the kernel table, to see how the batch is split.
int g_calls[9];
// Counts one call under its width and computes real digests at the same strides as the kernel it
// replaces: 32 bytes out and 64 bytes in per input.
template <int Ways>
void CountingKernel(unsigned char* out, const unsigned char* in)
{
    ++g_calls[Ways];
    for (int i = 0; i < Ways; ++i) sha256::DoubleHash64Generic(out + 32 * i, in + 64 * i);
}

TEST(Sha256Dispatch, FifteenInputsUseTheWidestKernelsFirst)
{
    const auto input = PatternBytes(64 * 15);
    std::vector<uint8_t> out(32 * 15);
    const struct {
        bool way2, way4, way8;
        int calls1, calls2, calls4, calls8;
    } cases[] = {
        {false, false, false, 15, 0, 0, 0}, // portable
        {true, false, false, 1, 7, 0, 0},   // SHA-NI
        {false, true, false, 3, 0, 3, 0},   // SSE4 without AVX2
        {false, true, true, 3, 0, 1, 1},    // SSE4 with AVX2
    };
    for (const auto& c : cases) {
        std::memset(g_calls, 0, sizeof(g_calls));
        // 15 is 8 + 4 + 2 + 1, so a missing width shows in the counts: with 8 and 4 present, 15 -
        // 8 - 4 leaves three single calls; with 2 alone, seven pairs leave one.
        g_sha256_double64 = CountingKernel<1>;
        g_sha256_double64_way2 = c.way2 ? CountingKernel<2> : nullptr;
        g_sha256_double64_way4 = c.way4 ? CountingKernel<4> : nullptr;
        g_sha256_double64_way8 = c.way8 ? CountingKernel<8> : nullptr;
        DoubleSHA256Of64ByteBlocks(out.data(), input.data(), 15);
        EXPECT_EQ(g_calls[1], c.calls1);
        EXPECT_EQ(g_calls[2], c.calls2);
        EXPECT_EQ(g_calls[4], c.calls4);
        EXPECT_EQ(g_calls[8], c.calls8);
        std::memset(g_calls, 0, sizeof(g_calls));
        DoubleSHA256Of64ByteBlocks(out.data(), input.data(), 0);
        EXPECT_EQ(g_calls[1] + g_calls[2] + g_calls[4] + g_calls[8], 0);
    }
    SelectSHA256Implementation(SHA256_ACCEL_NONE);
}

} // namespace
