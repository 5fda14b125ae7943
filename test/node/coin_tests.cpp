// The node's coin lookup: the mempool's outputs first, then the active chainstate's coins.

#include <node/coin.h>

#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <mempool/mempool_test_util.h>
#include <storage/blockstorage_test_util.h>
#include <validation/snapshot_test_util.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

using mempool_test::FakeTxid;

class CoinLookup : public ::testing::Test
{
protected:
    ScratchDir m_dir;
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    node::NodeContext m_node;

    const COutPoint m_in_cache{FakeTxid(1), 0};
    const COutPoint m_on_disk{FakeTxid(2), 4};
    const COutPoint m_spent_by_pool{FakeTxid(3), 1};
    CTransactionRef m_pool_tx;

    void SetUp() override
    {
        m_node.chainman = snapshot_test::NewChainstateManager(m_interrupt, *m_params, m_dir.Path(), m_notifications);
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(CTxMemPool::Options{}, error);
        ASSERT_TRUE(error.empty());

        std::lock_guard lock{cs_main};
        Chainstate& chainstate{m_node.chainman->CreateInitialChainstate(m_node.mempool.get())};
        chainstate.OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.CreateCoinsCache(1 << 20);
        CCoinsViewCache& tip{chainstate.CoinsTip()};
        // One coin only in the database, two in the cache.
        tip.EmplaceCoinUnchecked(COutPoint{m_on_disk}, Coin{CTxOut{400, mempool_test::TrueScript()}, 4, true});
        tip.SetBestBlockHash(m_params->GenesisBlock().GetHash());
        ASSERT_TRUE(tip.WriteBackAndClear());
        tip.EmplaceCoinUnchecked(COutPoint{m_in_cache}, Coin{CTxOut{100, mempool_test::TrueScript()}, 1, false});
        tip.EmplaceCoinUnchecked(COutPoint{m_spent_by_pool}, Coin{CTxOut{300, mempool_test::TrueScript()}, 3, false});

        m_pool_tx = mempool_test::MakeTx({m_spent_by_pool}, {250, 40});
        mempool_test::AddTx(*m_node.mempool, m_pool_tx, 10);
    }
};

TEST_F(CoinLookup, EachOutpointGetsThePoolsOutputTheChainsCoinOrTheSpentForm)
{
    struct Expected {
        COutPoint outpoint;
        CAmount value; // -1: the spent form
        uint32_t height;
        bool coinbase;
    };
    const std::vector<Expected> table{
        {m_in_cache, 100, 1, false},
        {m_on_disk, 400, 4, true},
        // Spent by a pool transaction, yet still the chain's coin.
        {m_spent_by_pool, 300, 3, false},
        {COutPoint{m_pool_tx->GetHash(), 0}, 250, POOL_COIN_HEIGHT, false},
        {COutPoint{m_pool_tx->GetHash(), 1}, 40, POOL_COIN_HEIGHT, false},
        // Past the pool transaction's last output, and known nowhere.
        {COutPoint{m_pool_tx->GetHash(), 2}, -1, 0, false},
        {COutPoint{FakeTxid(99), 0}, -1, 0, false},
    };
    std::map<COutPoint, Coin> coins;
    // Whatever the caller left in the values is overwritten.
    for (const Expected& e : table) coins[e.outpoint] = Coin{CTxOut{77, mempool_test::TrueScript()}, 9, true};
    node::LookUpCoins(m_node, coins);

    ASSERT_EQ(coins.size(), table.size());
    for (const Expected& e : table) {
        SCOPED_TRACE(e.outpoint.ToString());
        const Coin& coin{coins.at(e.outpoint)};
        if (e.value < 0) {
            EXPECT_TRUE(coin.IsSpent());
            EXPECT_TRUE(coin.out.scriptPubKey.empty());
            EXPECT_EQ(coin.nHeight, 0u);
            EXPECT_FALSE(coin.IsCoinBase());
            continue;
        }
        EXPECT_EQ(coin.out.nValue, e.value);
        EXPECT_EQ(coin.nHeight, e.height);
        EXPECT_EQ(coin.IsCoinBase(), e.coinbase);
    }
}

TEST_F(CoinLookup, AnEmptyMapStaysEmpty)
{
    std::map<COutPoint, Coin> coins;
    node::LookUpCoins(m_node, coins);
    EXPECT_TRUE(coins.empty());
}

} // namespace
