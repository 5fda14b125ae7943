#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/logging_test_util.h>

#include <validation/index_chain.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

Txid CoinTxid(uint8_t n)
{
    uint256 id;
    id.data()[0] = n;
    id.data()[31] = 0x77;
    return Txid::FromUint256(id);
}

/**
 * Twenty blocks 600 s apart (tip at height 19) and coins: one created in the tip block, one at height 10, one of a
 * pool transaction, and an outpoint with no coin.
 */
class LockPointsTest : public GlobalLogger
{
protected:
    IndexChain m_chain;
    CCoinsView m_base;
    CCoinsViewCache m_coins{&m_base};
    const COutPoint m_tip_coin{CoinTxid(1), 0};
    const COutPoint m_old_coin{CoinTxid(2), 0};
    const COutPoint m_pool_coin{CoinTxid(3), 0};
    const COutPoint m_missing{CoinTxid(4), 0};

    LockPointsTest()
    {
        m_chain.ExtendTo(20, [](int32_t) { return 4; });
        AddCoin(m_tip_coin, 19);
        AddCoin(m_old_coin, 10);
        AddCoin(m_pool_coin, POOL_COIN_HEIGHT);
    }

    void AddCoin(const COutPoint& outpoint, uint32_t height)
    {
        CScript script;
        script.AppendOpcode(OP_TRUE);
        m_coins.InsertCoin(outpoint, Coin{CTxOut{1000, script}, int(height), false}, false);
    }

    CBlockIndex* Tip() { return m_chain.Tip(); }

    static CTransaction Tx(int32_t version, const std::vector<std::pair<COutPoint, uint32_t>>& inputs,
                           uint32_t lock_time = 0)
    {
        CMutableTransaction mtx;
        mtx.version = version;
        mtx.nLockTime = lock_time;
        for (const auto& [outpoint, sequence] : inputs) mtx.vin.emplace_back(outpoint, CScript{}, sequence);
        mtx.vout.emplace_back(500, CScript{});
        return CTransaction{mtx};
    }
};

TEST_F(LockPointsTest, LockPointsForTheNextBlock)
{
    // A time lock counts from the median time past of the block before the coin's (block 9, median block 5) to the
    // tip's (median block 14): nine spacings, 5400 s, in which 10 units of 512 s fit and 11 do not.
    const int64_t mtp9{m_chain.At(9)->GetMedianPastTime()};
    ASSERT_EQ(Tip()->GetMedianPastTime() - mtp9, 5400);

    struct Case {
        const char* name;
        int32_t version;
        std::vector<std::pair<COutPoint, uint32_t>> inputs;
        int32_t height;
        int64_t time;
        int32_t max_input_height;
        bool satisfied;
    };
    const Case cases[]{
        {"version 1 asks nothing", 1, {{m_tip_coin, 50}}, -1, -1, 19, true},
        {"a tip coin locked for 1 block", 2, {{m_tip_coin, 1}}, 19, -1, 19, true},
        {"a tip coin locked for 2 blocks", 2, {{m_tip_coin, 2}}, 20, -1, 19, false},
        {"a pool coin locked for 1 block", 2, {{m_pool_coin, 1}}, 20, -1, 0, false},
        {"a pool coin with a lock of 0", 2, {{m_pool_coin, 0}}, 19, -1, 0, true},
        {"an old coin locked for 9 blocks", 2, {{m_old_coin, 9}}, 18, -1, 10, true},
        {"an old coin locked for 10 blocks", 2, {{m_old_coin, 10}}, 19, -1, 10, true},
        {"an old coin locked for 11 blocks", 2, {{m_old_coin, 11}}, 20, -1, 10, false},
        {"a disabled lock does not raise the input height",
         2,
         {{m_old_coin, SEQUENCE_LOCK_DISABLE_BIT | 5}, {m_pool_coin, 0}},
         19,
         -1,
         0,
         true},
        {"a time lock of 10 units", 2, {{m_old_coin, SEQUENCE_LOCK_TIME_BIT | 10}}, -1, mtp9 + 10 * 512 - 1, 10, true},
        {"a time lock of 11 units", 2, {{m_old_coin, SEQUENCE_LOCK_TIME_BIT | 11}}, -1, mtp9 + 11 * 512 - 1, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransaction tx{Tx(c.version, c.inputs)};
        const std::optional<TxLockPoints> lp{CalculateLockPointsAtTip(Tip(), m_coins, tx)};
        ASSERT_TRUE(lp);
        EXPECT_EQ(lp->height, c.height);
        EXPECT_EQ(lp->time, c.time);
        EXPECT_EQ(lp->max_input_block, m_chain.At(c.max_input_height));
        EXPECT_EQ(CheckSequenceLocksAtTip(Tip(), *lp), c.satisfied);
    }
}

TEST_F(LockPointsTest, PrevHeightsPutPoolCoinsInTheNextBlock)
{
    const CTransaction tx{Tx(2, {{m_old_coin, 0}, {m_pool_coin, 0}, {m_tip_coin, 0}})};
    EXPECT_EQ(CalculatePrevHeights(*Tip(), m_coins, tx), (std::vector<int>{10, 20, 19}));
}

TEST_F(LockPointsTest, AMissingInputGivesNothingAndOneLine)
{
    const CTransaction tx{Tx(2, {{m_old_coin, 0}, {m_missing, 0}})};
    EXPECT_FALSE(CalculatePrevHeights(*Tip(), m_coins, tx));
    EXPECT_FALSE(CalculateLockPointsAtTip(Tip(), m_coins, tx));
    EXPECT_TRUE(Logged("ERROR: CalculatePrevHeights: Missing input 1 in transaction '" + tx.GetHash().GetHex() + "'"));
}

TEST_F(LockPointsTest, FinalityCountsTheNextHeightAndTheTipsMedianTime)
{
    const int64_t mtp{Tip()->GetMedianPastTime()};
    struct Case {
        uint32_t lock_time;
        bool final;
    };
    const Case cases[]{
        {19, true},
        {20, false}, // the next block's height must exceed the lock time
        {uint32_t(mtp - 1), true},
        {uint32_t(mtp), false},
    };
    for (const Case& c : cases) {
        // A non-final sequence, so that the lock time is in force.
        const CTransaction tx{Tx(2, {{m_old_coin, 0}}, c.lock_time)};
        EXPECT_EQ(CheckFinalTxAtTip(*Tip(), tx), c.final) << c.lock_time;
    }
}

} // namespace
