#include <script/script_exec_cache.h>

#include <gtest/gtest.h>

namespace {
Wtxid MakeWtxid(uint8_t b)
{
    uint256 h;
    h.data()[0] = b;
    return Wtxid::FromUint256(h);
}
} // namespace

TEST(ScriptExecutionCache, EntriesDependOnTransactionFlagsAndSalt)
{
    const ScriptExecutionCache cache{1 << 20};
    EXPECT_EQ(cache.Size(), (1u << 20) / 32);
    const uint256 e = cache.MakeEntry(MakeWtxid(1), 0x6C1E15);
    EXPECT_EQ(e, cache.MakeEntry(MakeWtxid(1), 0x6C1E15));
    EXPECT_NE(e, cache.MakeEntry(MakeWtxid(2), 0x6C1E15));
    // Each byte of the flags is hashed.
    for (uint32_t bit : {0x1u, 0x100u, 0x10000u, 0x1000000u}) {
        EXPECT_NE(e, cache.MakeEntry(MakeWtxid(1), 0x6C1E15 ^ bit)) << bit;
    }
    // Another process draws another salt.
    const ScriptExecutionCache other{1 << 20};
    EXPECT_NE(e, other.MakeEntry(MakeWtxid(1), 0x6C1E15));
}

TEST(ScriptExecutionCache, InsertContainsAndConsume)
{
    ScriptExecutionCache cache{0};
    EXPECT_EQ(cache.Size(), 2u); // the table's minimum
    ScriptExecutionCache big{1 << 16};
    const uint256 e = big.MakeEntry(MakeWtxid(7), 1);
    EXPECT_FALSE(big.Contains(e, false));
    big.Insert(e);
    EXPECT_TRUE(big.Contains(e, false));
    EXPECT_TRUE(big.Contains(e, true));  // found and marked reusable
    EXPECT_TRUE(big.Contains(e, false)); // still readable until overwritten
}
