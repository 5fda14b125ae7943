/*
 * Sets up a regtest node with spendable coins and gives tests the means to build, submit and look
 * up transactions. The constructor creates the chainstate over an in-memory coins database,
 * activates genesis, then builds and connects blocks one on another, keeping their coinbases as
 * spendable outputs. Tests turn those outputs into signed spends with Pay or ParentAndChild and
 * hand them to Submit or SubmitPackage, which act on the shared pool. Chain and pool state carry
 * over between calls within a test, so the order of submissions matters.
 */
#ifndef ORRINDEL_TEST_VALIDATION_MEMPOOL_ACCEPT_FIXTURE_H
#define ORRINDEL_TEST_VALIDATION_MEMPOOL_ACCEPT_FIXTURE_H

#include <validation.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <policy/policy.h>
#include <txmempool.h>
#include <util/translation.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace regtest_chain;
using BlockRef = std::shared_ptr<const CBlock>;

/**
 * A node with a mempool whose active chain holds 110 blocks; the coinbases of the first ten are mature for the next
 * block and pay to m_key. The pool runs its consistency check on every call.
 */
class MempoolAcceptTest : public ::testing::Test
{
protected:
    // The next block is 111, so the coinbase of block 10 is 111 - 10 = 101 deep there, past the
    // 100 that maturity asks for.
    static constexpr int HEIGHT{110};

    // Options come in as an argument because the pool is built from them in this constructor; a
    // derived fixture cannot change them afterwards.
    explicit MempoolAcceptTest(kernel::MemPoolOptions opts = DefaultOptions())
        : m_params{CChainParams::CreateRegtest({})}, m_builder{*m_params, m_key.Script()},
          m_chainman{chainstate_setup::MakeChainstateManager(m_scratch.Path(), *m_params, m_notifications,
                                                             m_interrupt)}
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        {
            std::lock_guard lock{cs_main};
            Chainstate& chainstate{m_chainman->CreateInitialChainstate(m_pool.get())};
            chainstate.OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.CreateCoinsCache(8 << 20);
            EXPECT_TRUE(chainstate.LoadGenesisBlock());
        }
        BlockValidationState state;
        // Makes genesis the tip, so that the first built block has an active parent.
        EXPECT_TRUE(Active().ActivateBestChain(state)) << state.ToString();
        uint256 prev{m_builder.GenesisHash()};
        for (int h = 1; h <= HEIGHT; ++h) {
            const BlockRef block{m_builder.Build(prev)};
            Connect(block);
            m_coinbases.push_back(OutputOf(*block->vtx[0], 0, m_key));
            prev = GetBlockIdentity(*block);
        }
        // Remains the hash of block 110: Connect does not move it, so a test can use it as a fork
        // point.
        m_tip = prev;
    }

    // Static, since it serves as a default argument and in derived initialisers, before a fixture
    // object exists.
    static kernel::MemPoolOptions DefaultOptions()
    {
        kernel::MemPoolOptions opts;
        opts.consistency_check_ratio = 1;
        return opts;
    }

    Chainstate& Active() { return m_chainman->CurrentChainstate(); }

    // Success means that the block was processed, not that it became the tip: a block on a side
    // branch passes too.
    void Connect(const BlockRef& block)
    {
        bool new_block{false};
        ASSERT_TRUE(m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                &new_block));
    }

    /** The mature coinbase of block height (1 to 10). */
    const Utxo& Mature(int height) const { return m_coinbases.at(height - 1); }

    MempoolAcceptResult Submit(const CMutableTransaction& mtx, const IgnoreRejects& ignore = {}, bool test = false)
    {
        return m_chainman->SubmitTransaction(MakeTransactionRef(mtx), test, ignore);
    }

    // Keeps the order given, so a test can submit a badly sorted package. cs_main is held over
    // both submission and check, so the check sees the same tip; its height argument is that of
    // the next block.
    PackageAcceptResult SubmitPackage(const std::vector<CMutableTransaction>& txs, bool test = false,
                                      std::optional<CFeeRate> max_feerate = std::nullopt)
    {
        Package package;
        for (const auto& mtx : txs) package.push_back(MakeTransactionRef(mtx));
        std::lock_guard lock{cs_main};
        PackageAcceptResult result{SubmitPackageToMempool(Active(), *m_pool, package, test, max_feerate)};
        m_pool->check(Active().CoinsTip(), Active().m_chain.Height() + 1);
        return result;
    }

    // Looks up by txid, which leaves out the witness: a copy with a different witness counts as
    // present.
    bool InPool(const CMutableTransaction& mtx) const
    {
        return m_pool->exists(GenTxid::Txid(CTransaction{mtx}.GetHash()));
    }

    /** A spend of the utxo paying value - fee to `to` in one output, or in `outputs` outputs. */
    static CMutableTransaction Pay(const Utxo& in, CAmount fee, const SpendKey& to, size_t outputs = 1)
    {
        std::vector<CTxOut> outs;
        // Needs at least one output, or this divides by zero.
        const CAmount each{(in.output.nValue - fee) / CAmount(outputs)};
        for (size_t i = 0; i < outputs; ++i) outs.emplace_back(each, to.Script());
        // The last output takes the remainder of the division, which keeps the fee exact: 90 over
        // 4 outputs gives 22 each, and the last gets 22 + 2 = 24.
        outs.back().nValue += in.output.nValue - fee - each * CAmount(outputs);
        return SignedSpend({in}, outs);
    }

    /** A spend of coin to m_key with parent_fee, and a spend of its output with child_fee. */
    std::pair<CMutableTransaction, CMutableTransaction> ParentAndChild(const Utxo& coin, CAmount parent_fee,
                                                                       CAmount child_fee) const
    {
        // The parent pays to m_key because the child has to be signed with the key of the output
        // it spends.
        CMutableTransaction parent{Pay(coin, parent_fee, m_key)};
        CMutableTransaction child{Pay(OutputOf(CTransaction{parent}, 0, m_key), child_fee, m_other)};
        return {std::move(parent), std::move(child)};
    }

    static std::string Reason(const MempoolAcceptResult& r) { return r.m_state.GetRejectReason(); }

    // Members initialise in declaration order, and m_builder needs this key's script, so the key
    // must stay above it.
    SpendKey m_key{SpendKey::Ecdsa(7)};
    SpendKey m_other{SpendKey::Ecdsa(8)};
    ScratchDir m_scratch;
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<const CChainParams> m_params;
    ChainBuilder m_builder;
    // The chainstate inside m_chainman holds a pointer to this pool, so the pool is declared first
    // and outlives the manager.
    std::unique_ptr<CTxMemPool> m_pool;
    std::unique_ptr<ChainstateManager> m_chainman;
    std::vector<Utxo> m_coinbases;
    uint256 m_tip;
};

#endif // ORRINDEL_TEST_VALIDATION_MEMPOOL_ACCEPT_FIXTURE_H
