#include <mempool/mempool_test_util.h>

#include <txmempool.h>
#include <util/logging_test_util.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

/** A pool whose debug lines in the mempool category are captured, with a mock clock. */
class LimitingTest : public GlobalLogger
{
protected:
    PoolTestHelper m_helper;
    static constexpr int64_t T0{1'700'000'000};

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::MEMPOOL);
        SetMockTime(T0);
    }
    void TearDown() override
    {
        SetMockTime(0);
        GlobalLogger::TearDown();
    }
    CTxMemPool& Pool() { return m_helper.Pool(); }

    bool Logged(const std::string& text) const
    {
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

TEST_F(LimitingTest, TrimmingEvictsTheLowestPackageAndRaisesTheRollingMinimum)
{
    std::lock_guard lock{Pool().cs_mempool};
    // A package of 2000 units over exactly 1000 virtual bytes, and a richer transaction.
    const auto cheap{AddTx(Pool(), MakeTxOfSize({m_helper.FreshCoin()}, 1000, 1000), 2000)};
    ASSERT_EQ(cheap->GetTxSize(), 1000);
    const auto rich{AddTx(Pool(), MakeTxOfSize({m_helper.FreshCoin()}, 1000, 1000), 50'000)};

    // Usage equal to the limit is within it.
    Pool().TrimToSize(Pool().MemoryUsage());
    EXPECT_EQ(Pool().size(), 2u);
    EXPECT_EQ(Pool().GetRollingMinFeeRate(1'000'000), CFeeRate{0});

    Pool().TrimToSize(Pool().MemoryUsage() - 1);
    EXPECT_EQ(Pool().size(), 1u);
    EXPECT_TRUE(Pool().exists(GenTxid::Txid(rich->GetTx().GetHash())));
    // The evicted package's rate plus the incremental rate, frozen until a block arrives.
    EXPECT_EQ(Pool().GetRollingMinFeeRate(1'000'000), CFeeRate{3000});
    SetMockTime(T0 + 100'000);
    EXPECT_EQ(Pool().GetRollingMinFeeRate(1'000'000), CFeeRate{3000});
    EXPECT_TRUE(Logged("Removed 1 txn, rolling minimum fee bumped to 0.00003000 COIN/kvB"));

    // A second eviction at a lower rate leaves the minimum but still reports its own highest rate.
    m_lines.clear();
    AddTx(Pool(), MakeTxOfSize({m_helper.FreshCoin()}, 1000, 1000), 500);
    Pool().TrimToSize(Pool().MemoryUsage() - 1);
    EXPECT_EQ(Pool().GetRollingMinFeeRate(1'000'000), CFeeRate{3000});
    EXPECT_TRUE(Logged("Removed 1 txn, rolling minimum fee bumped to 0.00001500 COIN/kvB"));

    // Trimming everything away.
    Pool().TrimToSize(0);
    EXPECT_EQ(Pool().size(), 0u);
    EXPECT_EQ(Pool().GetRollingMinFeeRate(1'000'000), CFeeRate{51'000});
}

TEST_F(LimitingTest, EvictionReportsOnlyTheConfirmedCoinsItSpent)
{
    std::lock_guard lock{Pool().cs_mempool};
    const auto parent{AddTx(Pool(), MakeTx({m_helper.FreshCoin()}, {1000, 1000}), 100'000)};
    const COutPoint confirmed{m_helper.FreshCoin()};
    AddTx(Pool(), MakeTx({{parent->GetTx().GetHash(), 0}, confirmed}, {500}), 1);

    std::vector<COutPoint> no_spends;
    Pool().TrimToSize(Pool().MemoryUsage() - 1, &no_spends);
    ASSERT_EQ(Pool().size(), 1u) << "only the child paid too little";
    EXPECT_EQ(no_spends, std::vector<COutPoint>{confirmed});

    const COutPoint y{m_helper.FreshCoin()}, z{m_helper.FreshCoin()};
    AddTx(Pool(), MakeTx({y, z}, {500}), 2);
    no_spends.clear();
    Pool().TrimToSize(Pool().MemoryUsage() - 1, &no_spends);
    EXPECT_EQ(no_spends, (std::vector<COutPoint>{y, z}));
}

TEST_F(LimitingTest, TheRollingMinimumDecaysOnlyAfterABlock)
{
    // sizelimit 1 keeps an empty pool at least half full: the slowest decay.
    const size_t full{1}, empty{size_t(1) << 40};
    const struct {
        double start;
        size_t sizelimit;
        int64_t elapsed;
        CAmount expected;
    } cases[] = {
        {10'000, full, 43'200, 5000},
        {10'000, empty, 10'800, 5000},  // a pool below a quarter of its limit decays four times as fast
        {10'000, empty, 43'200, 1000},  // 625 after four half-lives: the incremental rate is the least answer
        {10'000, full, 10, 10'000},     // within 10 seconds of the block nothing decays
        {800, full, 43'200, 0},         // 400 is below half the incremental rate: back to zero
        {1200, full, 43'200, 1000},     // 600 is not
    };
    for (const auto& c : cases) {
        m_helper = PoolTestHelper{};
        SetMockTime(T0);
        std::lock_guard lock{Pool().cs_mempool};
        Pool().BumpRollingMinFeeRate(CFeeRate{CAmount(c.start)});
        Pool().NoteBlockConnected();
        SetMockTime(T0 + c.elapsed);
        EXPECT_EQ(Pool().GetRollingMinFeeRate(c.sizelimit), CFeeRate{c.expected}) << c.start << " " << c.elapsed;
    }
}

TEST_F(LimitingTest, DecaySteps)
{
    std::lock_guard lock{Pool().cs_mempool};
    Pool().BumpRollingMinFeeRate(CFeeRate{10'000});
    SetMockTime(T0 + 50'000);
    EXPECT_EQ(Pool().GetRollingMinFeeRate(1), CFeeRate{10'000}) << "no block since the bump";

    Pool().NoteBlockConnected();
    SetMockTime(T0 + 50'000 + 43'200);
    EXPECT_EQ(Pool().GetRollingMinFeeRate(1), CFeeRate{5000});
    // The decayed value is stored: a second call 10 seconds later decays nothing.
    SetMockTime(T0 + 50'000 + 43'210);
    EXPECT_EQ(Pool().GetRollingMinFeeRate(1), CFeeRate{5000});
    SetMockTime(T0 + 50'000 + 43'211);
    EXPECT_LT(Pool().GetRollingMinFeeRate(1), CFeeRate{5000});

    // A new bump freezes the rate again until the next block.
    Pool().BumpRollingMinFeeRate(CFeeRate{20'000});
    SetMockTime(T0 + 200'000);
    EXPECT_EQ(Pool().GetRollingMinFeeRate(1), CFeeRate{20'000});
}

TEST_F(LimitingTest, ExpiryRemovesOlderEntriesWithTheirDescendants)
{
    std::lock_guard lock{Pool().cs_mempool};
    const auto old_entry{AddTx(Pool(), MakeTx({m_helper.FreshCoin()}, {1000}), 100, {.time = 100})};
    AddTx(Pool(), MakeTx({{old_entry->GetTx().GetHash(), 0}}, {500}), 100, {.time = 300});
    const auto at_cutoff{AddTx(Pool(), MakeTx({m_helper.FreshCoin()}, {1000}), 100, {.time = 200})};

    EXPECT_EQ(Pool().ExpireOlderThan(100), 0);
    EXPECT_EQ(Pool().ExpireOlderThan(200), 2);
    EXPECT_EQ(Pool().size(), 1u);
    EXPECT_TRUE(Pool().exists(GenTxid::Txid(at_cutoff->GetTx().GetHash())));
}

} // namespace
