/*
 * Checks the seed buffer behind MlDsaRandomBytes: bytes installed with MlDsaSetSeed come out once
 * and in order, and a draw larger than what remains returns -1 and zeroes its output. The buffer
 * is per thread, so tests sharing a thread share it and clear it through SeedGuard.
 */
#include <crypto/mldsa.h>
#include <crypto/mldsa_random.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
struct SeedGuard {
    // Also runs when a failed ASSERT returns early, so no leftover seed feeds a later test.
    ~SeedGuard() { MlDsaSetSeed(nullptr, 0); }
};
} // namespace

TEST(MlDsaRandom, WithoutSeedDrawsAreZeroAndFail)
{
    SeedGuard guard;
    MlDsaSetSeed(nullptr, 0);
    // The 0xaa fill proves that the failing draw itself writes the zeros.
    std::vector<uint8_t> out(32, 0xaa);
    EXPECT_EQ(MlDsaRandomBytes(out.data(), out.size()), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(32, 0));
    EXPECT_EQ(MlDsaRandomBytes(out.data(), 0), -1);
    EXPECT_EQ(MlDsaSeedRemaining(), 0u);
}

TEST(MlDsaRandom, SeedIsHandedOutOnceAndShortSeedIsNotConsumed)
{
    SeedGuard guard;
    std::vector<uint8_t> seed(32);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i + 1);
    std::vector<uint8_t> out(32);

    MlDsaSetSeed(seed.data(), 32);
    EXPECT_EQ(MlDsaRandomBytes(out.data(), 32), 0);
    EXPECT_EQ(out, seed);
    EXPECT_EQ(MlDsaSeedRemaining(), 0u);
    EXPECT_EQ(MlDsaRandomBytes(out.data(), 32), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(32, 0));

    // One byte short: the draw takes nothing, so all 31 bytes remain.
    MlDsaSetSeed(seed.data(), 31);
    EXPECT_EQ(MlDsaRandomBytes(out.data(), 32), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(32, 0));
    EXPECT_EQ(MlDsaSeedRemaining(), 31u);

    // Draws continue where the previous one stopped.
    MlDsaSetSeed(seed.data(), 32);
    ASSERT_EQ(MlDsaRandomBytes(out.data(), 10), 0);
    ASSERT_EQ(MlDsaRandomBytes(out.data() + 10, 22), 0);
    EXPECT_EQ(out, seed);
}

TEST(MlDsaRandom, SeedIsPerThread)
{
    SeedGuard guard;
    const std::vector<uint8_t> seed(64, 0x42);
    MlDsaSetSeed(seed.data(), seed.size());
    // Starting values differ from the expected 0 and -1, so the thread must really write them.
    size_t other_remaining = 1;
    int other_draw = 0;
    std::thread t([&] {
        uint8_t buf[32];
        other_remaining = MlDsaSeedRemaining();
        other_draw = MlDsaRandomBytes(buf, sizeof(buf));
    });
    t.join();
    EXPECT_EQ(other_remaining, 0u);
    EXPECT_EQ(other_draw, -1);
    EXPECT_EQ(MlDsaSeedRemaining(), 64u);
}
