// The chain interface's mempool slots over a real pool on a regtest chain with mature coinbases.

#include <interfaces/chain.h>

#include <node_init/node_interfaces_fixture.h>

#include <interfaces/handler.h>
#include <node/mini_miner.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using iface_test::BlockPtr;
using iface_test::NodeInterfacesTest;
using regtest_chain::OutputOf;
using regtest_chain::SignedSpend;
using regtest_chain::SpendKey;

class ChainMempoolTest : public NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        MakeChainstate();
        m_blocks = Mine(101);
        m_chain = interfaces::MakeChain(m_node);
        m_chain->flushValidationQueue();
    }

    Txid Submit(const CMutableTransaction& mtx)
    {
        const MempoolAcceptResult result{m_node.chainman->SubmitTransaction(MakeTransactionRef(mtx),
                                                                            /*test_accept=*/false, {})};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        return CTransaction{mtx}.GetHash();
    }

    const SpendKey m_miner{SpendKey::Ecdsa(1)};
    const SpendKey m_payee{SpendKey::Ecdsa(2)};
    std::vector<BlockPtr> m_blocks;
    std::unique_ptr<interfaces::Chain> m_chain;
};

/** Counts the mempool additions it is told about and whether they came on the expected thread. */
struct ChainMempoolCounter : interfaces::Chain::Notifications {
    explicit ChainMempoolCounter(std::thread::id expected) : thread{expected} {}
    void transactionAddedToMempool(const CTransactionRef& tx) override
    {
        std::lock_guard lock{mutex};
        added.push_back(tx->GetHash());
        if (std::this_thread::get_id() != thread) elsewhere = true;
    }
    const std::thread::id thread;
    std::mutex mutex;
    std::vector<Txid> added;
    bool elsewhere{false};
};

TEST_F(ChainMempoolTest, MempoolSlotsReadThePool)
{
    auto subscriber{std::make_shared<ChainMempoolCounter>(m_node.scheduler->serviceThread.get_id())};
    auto handler{m_chain->subscribeNotifications(subscriber)};

    const CMutableTransaction parent{SignedSpend({OutputOf(*m_blocks[0]->vtx[0], 0, m_miner)}, m_payee, 10'000)};
    const Txid parent_id{Submit(parent)};
    EXPECT_TRUE(m_chain->mempoolContains(parent_id));
    EXPECT_FALSE(m_chain->mempoolHasDescendants(parent_id));

    const CMutableTransaction child{SignedSpend({OutputOf(CTransaction{parent}, 0, m_payee)}, m_payee, 10'000)};
    const Txid child_id{Submit(child)};
    EXPECT_TRUE(m_chain->mempoolHasDescendants(parent_id));
    EXPECT_FALSE(m_chain->mempoolHasDescendants(child_id));

    size_t ancestors{0}, descendants{0}, size{0};
    CAmount fees{0};
    m_chain->mempoolAncestry(child_id, ancestors, descendants, &size, &fees);
    EXPECT_EQ(ancestors, 2u);
    EXPECT_EQ(descendants, 2u);
    EXPECT_EQ(fees, 20'000);
    EXPECT_GT(size, 0u);

    const CMutableTransaction grandchild{SignedSpend({OutputOf(CTransaction{child}, 0, m_payee)}, m_payee, 10'000)};
    EXPECT_TRUE(m_chain->checkMempoolChainLimits(MakeTransactionRef(grandchild), 0));
    unsigned int limit_a{0}, limit_d{0};
    m_chain->packageLimits(limit_a, limit_d);
    EXPECT_EQ(limit_a, 25u);
    EXPECT_EQ(limit_d, 25u);
    EXPECT_EQ(m_chain->relayDustFeeRate(), m_node.mempool->GetDustFeeRate());

    // Relaying needs the peer manager this build does not have; the broadcast's own text says so.
    std::string error;
    EXPECT_EQ(m_chain->relayTransaction(MakeTransactionRef(grandchild), 0, /*relay=*/true, /*reannounce_pooled=*/false, error), interfaces::RelayResult::OTHER);
    EXPECT_EQ(error, "Peer manager not found");

    // At 200 a byte the two pay too little: the child's output needs the difference for both, and a confirmed coin
    // nothing. The answers are the mini miner's over the same pool.
    const CFeeRate target{200'000};
    const std::vector<COutPoint> coins{COutPoint{child_id, 0}, COutPoint{m_blocks[1]->vtx[0]->GetHash(), 0}};
    int64_t both_vsize{0};
    {
        std::lock_guard lock{m_node.mempool->cs_mempool};
        both_vsize = m_node.mempool->GetEntry(parent_id)->GetTxSize() + m_node.mempool->GetEntry(child_id)->GetTxSize();
    }
    const std::map<COutPoint, CAmount> bumps{m_chain->individualBumpFees(coins, target)};
    EXPECT_EQ(bumps, (std::map<COutPoint, CAmount>{{coins[0], 200 * both_vsize - 20'000}, {coins[1], 0}}));
    EXPECT_EQ(bumps, node::PackageMiniMiner(*m_node.mempool, coins).PackageMiniMinerIndividualBumpFees(target));
    EXPECT_EQ(m_chain->combinedBumpFee(coins, target), 200 * both_vsize - 20'000);
    EXPECT_EQ(m_chain->combinedBumpFee(coins, target),
              node::PackageMiniMiner(*m_node.mempool, coins).PackageMiniMinerTotalBumpFee(target));

    m_chain->flushValidationQueue();
    {
        std::lock_guard lock{subscriber->mutex};
        EXPECT_EQ(subscriber->added, (std::vector<Txid>{parent_id, child_id}));
        EXPECT_FALSE(subscriber->elsewhere);
    }

    // The pool's entries on request, on the caller's thread.
    ChainMempoolCounter requested{std::this_thread::get_id()};
    m_chain->requestMempoolTransactions(requested);
    EXPECT_EQ(requested.added.size(), 2u);
    EXPECT_FALSE(requested.elsewhere);
}

TEST_F(ChainMempoolTest, EachClusterIsPricedOnItsOwnAndOnlyAHugeOneIsLeftOut)
{
    const auto fan = [&](const CTransaction& coinbase, uint32_t count) {
        std::vector<CTxOut> outs(count, CTxOut{CAmount{1'000'000}, m_payee.Script()});
        const CMutableTransaction parent{SignedSpend({OutputOf(coinbase, 0, m_miner)}, outs)};
        Submit(parent);
        COutPoint last;
        for (uint32_t n{0}; n < count; ++n) {
            const CMutableTransaction child{SignedSpend({OutputOf(CTransaction{parent}, n, m_payee)}, m_payee, 1000)};
            const MempoolAcceptResult result{m_node.chainman->SubmitTransaction(
                MakeTransactionRef(child), /*test_accept=*/false, {"too-long-mempool-chain"})};
            EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
            last = COutPoint{CTransaction{child}.GetHash(), 0};
        }
        return last;
    };
    // Two more blocks mature the coinbases of the second and third.
    Mine(2);
    // 501 transactions, too many to copy; then 300 and 250, each small enough though not both together.
    const COutPoint huge{fan(*m_blocks[0]->vtx[0], 500)};
    const COutPoint large{fan(*m_blocks[1]->vtx[0], 299)};
    const COutPoint small{fan(*m_blocks[2]->vtx[0], 249)};
    const COutPoint confirmed{m_blocks[3]->vtx[0]->GetHash(), 0};
    ASSERT_EQ(m_node.mempool->size(), 501u + 300u + 250u);

    const CFeeRate target{200'000};
    const auto alone = [&](const COutPoint& coin) {
        return node::PackageMiniMiner(*m_node.mempool, {coin}).PackageMiniMinerIndividualBumpFees(target).at(coin);
    };
    const auto total_alone = [&](const std::vector<COutPoint>& coins) {
        return node::PackageMiniMiner(*m_node.mempool, coins).PackageMiniMinerTotalBumpFee(target);
    };
    ASSERT_GT(alone(large), 0);
    ASSERT_GT(alone(small), 0);
    EXPECT_EQ(node::PackageMiniMiner(*m_node.mempool, {large, small}).PackageMiniMinerIndividualBumpFees(target),
              (std::map<COutPoint, CAmount>{}))
        << "the two clusters do not fit in one copy";

    // The huge cluster's coin is left out, never given 0; every other coin keeps the price its cluster alone gives.
    EXPECT_EQ(m_chain->individualBumpFees({huge, large, small, confirmed}, target),
              (std::map<COutPoint, CAmount>{{large, alone(large)}, {small, alone(small)}, {confirmed, 0}}));
    EXPECT_EQ(m_chain->individualBumpFees({huge, confirmed}, target), (std::map<COutPoint, CAmount>{{confirmed, 0}}));
    // Clusters share no ancestor: the combined price is the sum of theirs, and none with a coin left out.
    EXPECT_EQ(m_chain->combinedBumpFee({large, small, confirmed}, target),
              *total_alone({large}) + *total_alone({small}));
    EXPECT_EQ(m_chain->combinedBumpFee({small, huge}, target), std::nullopt);
    EXPECT_EQ(m_chain->combinedBumpFee({huge}, target), std::nullopt);
    EXPECT_EQ(m_chain->combinedBumpFee({confirmed}, target), CAmount{0});
    // What fits in one copy is priced in one mock block, as always.
    EXPECT_EQ(m_chain->combinedBumpFee({small, confirmed}, target), total_alone({small, confirmed}));
    EXPECT_EQ(m_chain->individualBumpFees({small, confirmed}, target),
              node::PackageMiniMiner(*m_node.mempool, {small, confirmed}).PackageMiniMinerIndividualBumpFees(target));
}

} // namespace
