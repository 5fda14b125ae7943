// Database cache sizing: the automatic "-dbcache", the oversize warning and the split.

#include <node/caches.h>

#include <common/args.h>
#include <init/report.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// The cast makes the constants 64 bits wide, so products such as 16 * ONE_GiB do not wrap at 2^32.
constexpr uint64_t ONE_MiB{uint64_t{1} << 20};
constexpr uint64_t ONE_GiB{uint64_t{1} << 30};

// The size is passed as text so that tests can give numbers no 64-bit integer holds. In a call
// such as f(*WithDbCache("450")) the temporary owner lives until the end of the full expression,
// long enough for the callee; a result used later must be kept in a variable.
std::unique_ptr<ArgsManager> WithDbCache(const std::string& mib)
{
    auto args{std::make_unique<ArgsManager>()};
    args->OverrideOption("-dbcache", mib);
    return args;
}

} // namespace

TEST(Caches, AutomaticSize)
{
    struct Case {
        uint64_t memory;
        uint64_t expected;
    };
    // The expected sizes are a quarter of the memory above 2 GiB, kept between 100 MiB and 2 GiB.
    // With 2 GiB + 800 MiB that is 800 / 4 = 200 MiB; with 400 MiB above, it is exactly the lower
    // bound. One byte under 10 GiB rounds down to 2 GiB - 1. Memory below 2 GiB must not wrap in
    // the subtraction.
    const Case cases[]{
        {0, 100 * ONE_MiB},
        {2 * ONE_GiB, 100 * ONE_MiB},
        {2 * ONE_GiB + 400 * ONE_MiB, 100 * ONE_MiB},
        {2 * ONE_GiB + 800 * ONE_MiB, 200 * ONE_MiB},
        {4 * ONE_GiB, 512 * ONE_MiB},
        {10 * ONE_GiB, 2 * ONE_GiB},
        {10 * ONE_GiB + 3, 2 * ONE_GiB},
        {10 * ONE_GiB - 1, 2 * ONE_GiB - 1},
        {16 * ONE_GiB, 2 * ONE_GiB},
        {std::numeric_limits<uint64_t>::max(), 2 * ONE_GiB},
    };
    for (const Case& c : cases) EXPECT_EQ(node::AutoDbCacheBytes(c.memory), c.expected) << c.memory;
    // Unknown memory is taken as 4 GiB, which gives (4 - 2) / 4 GiB = 512 MiB.
    EXPECT_EQ(node::AutoDbCacheMemory(std::nullopt), 4 * ONE_GiB);
    EXPECT_EQ(node::AutoDbCacheBytes(node::AutoDbCacheMemory(std::nullopt)), 512 * ONE_MiB);
    EXPECT_EQ(node::AutoDbCacheMemory(7 * ONE_GiB), 7 * ONE_GiB);
}

TEST(Caches, TooLargeForMemory)
{
    // 8 ONE_GiB of memory: the limit is max(3 * 1.5 ONE_GiB, 1.5 ONE_GiB).
    EXPECT_FALSE(node::DbCacheTooLarge(4608 * ONE_MiB, 8 * ONE_GiB));
    // The limit is 4.5 GiB = 4608 MiB; a cache equal to it still passes.
    EXPECT_TRUE(node::DbCacheTooLarge(4609 * ONE_MiB, 8 * ONE_GiB));
    EXPECT_FALSE(node::DbCacheTooLarge(100 * ONE_MiB, 2 * ONE_GiB));
    // At 2 GiB and below the limit is 100 MiB, the same as the smallest automatic size, so the
    // automatic choice does not trigger the warning there.
    EXPECT_TRUE(node::DbCacheTooLarge(100 * ONE_MiB + 1, 2 * ONE_GiB));
    EXPECT_TRUE(node::DbCacheTooLarge(100 * ONE_MiB + 1, ONE_GiB));
}

TEST(Caches, ExplicitDbCache)
{
    // Zero, negative and tiny settings are raised to 4 MiB.
    EXPECT_EQ(node::DbCacheBytes(*WithDbCache("0")), 4 * ONE_MiB);
    EXPECT_EQ(node::DbCacheBytes(*WithDbCache("-7")), 4 * ONE_MiB);
    EXPECT_EQ(node::DbCacheBytes(*WithDbCache("1")), 4 * ONE_MiB);
    EXPECT_EQ(node::DbCacheBytes(*WithDbCache("450")), 450 * ONE_MiB);
    EXPECT_EQ(node::DbCacheBytes(*WithDbCache("17592186044415")), 17592186044415 * ONE_MiB);
    // 17592186044416 is 2^44, and that many MiB is 2^64 bytes, so the result saturates instead of
    // wrapping to 0. The next value does not even fit in 64 bits as a plain number and must
    // saturate too.
    EXPECT_EQ(node::DbCacheBytes(*WithDbCache("17592186044416")), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(node::DbCacheBytes(*WithDbCache("99999999999999999999")), std::numeric_limits<uint64_t>::max());
}

TEST(Caches, Split)
{
    // An eighth of 450 MiB is above the 2 MiB cap of the block tree, and half of the remaining 448
    // MiB is above the 8 MiB cap of the coins database. The coins in memory get what is left: 450
    // - 2 - 8 = 440 MiB.
    const node::CacheSizes plain{node::SplitCacheSizes(*WithDbCache("450"), 0)};
    EXPECT_EQ(plain.index.tx_index, 0U);
    EXPECT_EQ(plain.index.filter_index, 0U);
    EXPECT_EQ(plain.kernel.block_tree_db, 2 * ONE_MiB);
    EXPECT_EQ(plain.kernel.coins_db, 8 * ONE_MiB);
    EXPECT_EQ(plain.kernel.coins, 440 * ONE_MiB);

    // Small enough that no cap applies. The transaction index takes an eighth, 2 MiB, before the
    // other shares are computed from the remaining 14 MiB.
    const auto txindex{WithDbCache("16")};
    txindex->OverrideOption("-txindex", "1");
    const node::CacheSizes small{node::SplitCacheSizes(*txindex, 0)};
    EXPECT_EQ(small.index.tx_index, 2 * ONE_MiB);
    EXPECT_EQ(small.kernel.block_tree_db, 14 * ONE_MiB / 8);        // 1.75 MiB
    EXPECT_EQ(small.kernel.coins_db, (14 * ONE_MiB - 14 * ONE_MiB / 8) / 2); // 6.125 MiB
    EXPECT_EQ(small.kernel.coins, 14 * ONE_MiB - small.kernel.block_tree_db - small.kernel.coins_db);
    EXPECT_EQ(small.kernel.coins, 6272 * 1024U);

    // Three filter indexes share an eighth of 80 MiB, and filter_index is the part of one of them.
    // 10 MiB is not divisible by 3, so the byte lost in rounding stays in the rest and ends up
    // with the coins.
    const node::CacheSizes filters{node::SplitCacheSizes(*WithDbCache("80"), 3)};
    EXPECT_EQ(filters.index.filter_index, 10 * ONE_MiB / 3);
    const uint64_t rest{80 * ONE_MiB - 3 * (10 * ONE_MiB / 3)};
    EXPECT_EQ(filters.kernel.block_tree_db, 2 * ONE_MiB);
    EXPECT_EQ(filters.kernel.coins_db, 8 * ONE_MiB);
    EXPECT_EQ(filters.kernel.coins, rest - 10 * ONE_MiB);
}

TEST(Caches, WarningOnlyForKnownMemory)
{
    std::vector<bilingual_str> warnings;
    // The handler holds a reference to the local vector, so the previous handler has to be put
    // back before this test returns.
    const auto previous{SetInitMessageHandler([&](const bilingual_str& message, bool is_error) {
        EXPECT_FALSE(is_error);
        warnings.push_back(message);
    })};
    CheckDbCacheAgainstMemory(*WithDbCache("4609"), 8 * ONE_GiB);
    CheckDbCacheAgainstMemory(*WithDbCache("4608"), 8 * ONE_GiB);
    // A huge size with unknown memory gives no warning: there is nothing to compare it with, and
    // the assumed 4 GiB is not used here.
    CheckDbCacheAgainstMemory(*WithDbCache("999999"), std::nullopt);
    SetInitMessageHandler(previous);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].untranslated, "A 4609 MiB dbcache may be too large for a system with only 8192 MiB of memory.");
}

class CachesLogTest : public GlobalLogger
{
};

TEST_F(CachesLogTest, AutomaticChoiceIsLogged)
{
    node::LogAutoDbCacheSettings(std::nullopt);
    node::LogAutoDbCacheSettings(16 * ONE_GiB);
    // Stops the test if a line is missing, because both are indexed below.
    ASSERT_EQ(m_lines.size(), 2U);
    EXPECT_NE(m_lines[0].find("Automatically selected -dbcache=512 MiB based on assumed system memory of 4096 MiB."),
              std::string::npos)
        << m_lines[0];
    // A quarter of 16 - 2 = 14 GiB would be 3.5 GiB; the cap makes it 2048 MiB. Only part of the
    // line is searched for, so a prefix added by the logger does not matter.
    EXPECT_NE(m_lines[1].find("Automatically selected -dbcache=2048 MiB based on detected system memory of 16384 MiB."),
              std::string::npos)
        << m_lines[1];
}
