/*
 * Checks relative lock points, absolute lock-time finality and the filter that decides which pool
 * entries can still be mined on a new tip. The first half works on bare data: a chain of block
 * indexes and a coins cache filled by hand go straight to the lock functions. The second half
 * gives a chainstate a similar hand-built chain, puts entries into its pool without acceptance,
 * and asks the filter about one entry at a time. Heights count from 0, so the next block's height
 * equals the number of blocks, 20 or 120, and the expected values turn on that number.
 */
#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/logging_test_util.h>
#include <util/translation.h>

#include <storage/blockstorage_test_util.h>
#include <validation/index_chain.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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
    // Takes the address of m_base, so it must stay declared after it. Coins are inserted into this
    // cache alone.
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
        // POOL_COIN_HEIGHT marks a coin of an unconfirmed transaction, which has no block height
        // of its own; the lock functions count it as part of the next block, 20.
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

// A lock height is the last height at which the transaction is still invalid: coin height + lock -
// 1. It is satisfied when it lies below the next height, 20. A tip coin with a lock of 1 gives 19
// + 1 - 1 = 19 and passes; a lock of 2 gives 20 and fails. A value of -1 means no limit of that
// kind.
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
        // Height of the highest confirmed input. Pool coins and, under version 2, inputs with a
        // disabled lock do not count; with none left it is 0, the first block.
        int32_t max_input_height;
        bool satisfied;
    };
    // Time locks follow the same last-invalid rule: 10 units give mtp9 + 5119, below the tip's
    // mtp9 + 5400, while 11 units give mtp9 + 5631, beyond it.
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
        // Compared by address: lock points must name this chain's own index entry, since that
        // pointer later tells whether they still belong to the active chain.
        EXPECT_EQ(lp->max_input_block, m_chain.At(c.max_input_height));
        EXPECT_EQ(CheckSequenceLocksAtTip(Tip(), *lp), c.satisfied);
    }
}

TEST_F(LockPointsTest, PrevHeightsPutPoolCoinsInTheNextBlock)
{
    // Heights come back in input order: 10, then tip height + 1 = 20 for the pool coin, then 19.
    const CTransaction tx{Tx(2, {{m_old_coin, 0}, {m_pool_coin, 0}, {m_tip_coin, 0}})};
    EXPECT_EQ(CalculatePrevHeights(*Tip(), m_coins, tx), (std::vector<int>{10, 20, 19}));
}

TEST_F(LockPointsTest, AMissingInputGivesNothingAndOneLine)
{
    // The first input resolves and the second does not, yet no partial list is returned. The index
    // in the message counts from 0, hence "input 1".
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
    // Both comparisons are strict: 19 < 20 is final and 20 < 20 is not, and likewise mtp - 1 and
    // mtp against mtp. Lock times below 500,000,000 are read as heights, so the last two rows need
    // a chain whose median time is above that.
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

namespace {

/**
 * A chainstate over an in-memory coins database with a hand-built chain of 120 blocks (the next block is at height
 * 120) and a pool, for the filter the pool applies after a reorganisation.
 */
class FinalAndMatureFilterTest : public ::testing::Test
{
protected:
    ScratchDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<ChainstateManager> m_chainman;
    std::unique_ptr<CTxMemPool> m_pool;
    // Built from the pool's address and references into the manager, so it is declared after both
    // and destroyed before them.
    std::unique_ptr<Chainstate> m_chainstate;
    IndexChain m_chain;
    // Sits at height 110 on top of block 109 but is not part of m_chain, like a block that a
    // reorganisation has removed.
    CBlockIndex m_stale;
    // Numbers the outpoints from 101 up, so coins within a test do not collide. The 150th coin
    // would reach id 250, which stands for a missing coin below.
    uint8_t m_next_coin{1};

    FinalAndMatureFilterTest()
    {
        const fs::path blocks_dir{m_dir.Path() / "blocks"};
        fs::create_directories(blocks_dir);
        ChainstateManager::Options options;
        options.chain_params = m_params.get();
        options.datadir = m_dir.Path();
        options.notifications = &m_notifications;
        m_chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(options),
                                                         TestBlockManagerOptions(*m_params, blocks_dir, m_notifications));
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(CTxMemPool::Options{}, error);
        m_chainstate = std::make_unique<Chainstate>(m_pool.get(), m_chainman->m_blockman, *m_chainman);
        m_chainstate->OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        m_chainstate->CreateCoinsCache(1 << 20);
        m_chain.ExtendTo(120, [](int32_t) { return 4; });
        // The tip is set directly and no block is connected, so the coins of these blocks do not
        // exist until a test inserts them.
        m_chainstate->m_chain.ResetToTip(m_chain.Tip());
        m_stale.nHeight = 110;
        m_stale.pprev = m_chain.At(109);
    }

    // The method hides the type of the same name inside this class, which is why the body has to
    // write ::Coin.
    COutPoint Coin(uint32_t height, bool coinbase = false)
    {
        const COutPoint outpoint{CoinTxid(uint8_t(100 + m_next_coin++)), 0};
        CScript script;
        script.AppendOpcode(OP_TRUE);
        m_chainstate->CoinsTip().InsertCoin(outpoint, ::Coin{CTxOut{10'000, script}, int(height), coinbase}, false);
        return outpoint;
    }

    // Commits an entry straight to the pool, so a test can store what acceptance would refuse. The
    // coinbase flag and lock points are stored as given; nothing here compares them with tx.
    CTxMemPool::txiter Add(const CTransaction& tx, bool spends_coinbase, const TxLockPoints& lp)
    {
        std::lock_guard lock{m_pool->cs_mempool};
        auto changes{m_pool->BeginChanges()};
        changes->AddEntry(MakeTransactionRef(tx), 1000, 0, 119, m_pool->GetSequence(), {}, spends_coinbase, 0, 1, lp);
        changes->Commit();
        return *m_pool->FindIter(tx.GetHash());
    }

    // True when the filter would drop the entry. The entry itself stays in the pool, so its
    // iterator can be read afterwards. Keep cs_main ahead of the pool's lock: taking two locks in
    // opposite orders can deadlock.
    bool Drops(CTxMemPool::txiter it)
    {
        std::lock_guard main_lock{cs_main};
        std::lock_guard lock{m_pool->cs_mempool};
        return FinalAndMatureFilter{*m_chainstate}(it);
    }

    static CTransaction Tx(int32_t version, const COutPoint& input, uint32_t sequence, uint32_t lock_time = 0)
    {
        CMutableTransaction mtx;
        mtx.version = version;
        mtx.nLockTime = lock_time;
        mtx.vin.emplace_back(input, CScript{}, sequence);
        mtx.vout.emplace_back(9000, CScript{});
        return CTransaction{mtx};
    }
};

TEST_F(FinalAndMatureFilterTest, EntriesThatCannotBeMinedNextAreDropped)
{
    const TxLockPoints none{};
    // With the next block at 120, a lock height of 120 fails and 119 passes. Sequences 2 and 1 on
    // a coin at height 119 give just these values: 119 + 2 - 1 and 119 + 1 - 1.
    const TxLockPoints on_chain_failing{.height = 120, .time = -1, .max_input_block = m_chain.At(119)};
    const TxLockPoints on_chain_passing{.height = 119, .time = -1, .max_input_block = m_chain.At(119)};
    struct Case {
        const char* name;
        CTransaction tx;
        bool spends_coinbase;
        TxLockPoints lp;
        bool dropped;
    };
    // Coinbase depth is the next height minus the coin's: 120 - 21 = 99 is one short of maturity,
    // 120 - 20 = 100 reaches it. The lock-time rows use sequence 0, because a final sequence would
    // switch the lock time off.
    const Case cases[]{
        {"final, no locks", Tx(2, Coin(50), CTxIn::SEQUENCE_FINAL), false, none, false},
        {"a lock time of the next height", Tx(2, Coin(50), 0, 120), false, none, true},
        {"a lock time below the next height", Tx(2, Coin(50), 0, 119), false, none, false},
        {"stored lock points on the chain that fail", Tx(2, Coin(119), 2), false, on_chain_failing, true},
        {"stored lock points on the chain that pass", Tx(2, Coin(119), 1), false, on_chain_passing, false},
        {"a coinbase output 99 blocks deep", Tx(1, Coin(21, true), 0), true, none, true},
        {"a coinbase output 100 blocks deep", Tx(1, Coin(20, true), 0), true, none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Drops(Add(c.tx, c.spends_coinbase, c.lp)), c.dropped);
    }
}

TEST_F(FinalAndMatureFilterTest, StaleLockPointsAreRecomputedForTheNewTip)
{
    // Taken as stored, height 110 would pass for both locks below. The lock of 2 is dropped only
    // because m_stale is off the chain and the filter works out 119 + 2 - 1 = 120 afresh.
    const TxLockPoints stale{.height = 110, .time = -1, .max_input_block = &m_stale};
    // A lock of 1 block on a coin of the tip block holds for the next block; a lock of 2 does not.
    const auto kept{Add(Tx(2, Coin(119), 1), false, stale)};
    EXPECT_FALSE(Drops(kept));
    // The filter also writes the recomputed lock points back into the entry.
    EXPECT_EQ(kept->GetLockPoints().max_input_block, m_chain.At(119));
    EXPECT_EQ(kept->GetLockPoints().height, 119);
    EXPECT_TRUE(Drops(Add(Tx(2, Coin(119), 2), false, stale)));
    // An input that has no coin any more drops the entry.
    EXPECT_TRUE(Drops(Add(Tx(2, COutPoint{CoinTxid(250), 0}, 1), false, stale)));
}

// The child's first input has no coin in the chainstate, as its parent is still in the pool. With
// the coinbase flag set, the filter has to pass over that input instead of taking it for a missing
// coin; the second input is a coinbase exactly 100 deep.
TEST_F(FinalAndMatureFilterTest, APoolParentIsNoCoinbaseInput)
{
    const CTransaction parent{Tx(1, Coin(100), 0)};
    Add(parent, false, {});
    CMutableTransaction child;
    child.version = 1;
    child.vin.emplace_back(COutPoint{parent.GetHash(), 0}, CScript{}, 0);
    child.vin.emplace_back(Coin(20, true), CScript{}, 0);
    child.vout.emplace_back(1000, CScript{});
    EXPECT_FALSE(Drops(Add(CTransaction{child}, true, {})));
}

} // namespace
