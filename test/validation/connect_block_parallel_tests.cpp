// Block connection with the script checks on the check queue's workers, whichever way the checks reach the queue (at
// once for spends of coins older than the block, from the transaction loop for spends of the block's own outputs):
// valid blocks connect, and an invalid one gets the reason the order of the rules gives it.

#include "chainstate_fixture.h"

#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <primitives/transaction.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using regtest_chain::OutputOf;
using regtest_chain::SignedSpend;
using regtest_chain::SpendKey;
using regtest_chain::Utxo;

constexpr int PARALLEL_WORKERS{3};
constexpr int FAN_OUTPUTS{6};
constexpr CAmount SPEND_FEE{10000};

/** The kind of every spend a test block makes: ECDSA key-hash (0), single-key ML-DSA-44 (1) or ML-DSA-87 (2). The
 *  digests of the latter two are the unified ones, which need every midstate of the transaction. */
SpendKey SpendKeyOfKind(int kind) { return kind == 0 ? SpendKey::Ecdsa(1) : SpendKey::MlDsa(3, uint32_t(kind)); }

class ParallelConnectTest : public ChainstateFixture, public testing::WithParamInterface<int>
{
protected:
    SpendKey m_coinbase_key{SpendKey::Ecdsa(1)};
    SpendKey m_key{SpendKeyOfKind(GetParam())};
    std::vector<Utxo> m_coins; // outputs of the tip block, older than every block a test builds

    void SetUp() override
    {
        StartChain([](ChainstateManager::Options& opts) { opts.script_check_threads = PARALLEL_WORKERS; });
        ASSERT_TRUE(m_chainman->m_check_queue.HasThreads());
        const auto first{m_builder.Build(TipHash())};
        ASSERT_TRUE(Submit(first));
        Mine(TipHash(), 100);
        // One tip block fans the first coinbase out, so a test block has several coins to spend.
        const Utxo coinbase{OutputOf(*first->vtx[0], 0, m_coinbase_key)};
        const CAmount each{(coinbase.output.nValue - SPEND_FEE) / FAN_OUTPUTS};
        const CMutableTransaction fan{SignedSpend({coinbase}, std::vector<CTxOut>(FAN_OUTPUTS, CTxOut{each, m_key.Script()}))};
        regtest_chain::BlockSpec spec;
        spec.txs = {fan};
        spec.fees = coinbase.output.nValue - each * FAN_OUTPUTS;
        ASSERT_TRUE(Submit(m_builder.Build(TipHash(), spec)));
        const CTransaction fan_tx{fan};
        for (uint32_t n = 0; n < FAN_OUTPUTS; ++n) m_coins.push_back(OutputOf(fan_tx, n, m_key));
    }

    /** The reason a check-only connection on the tip gives ("" when valid), with or without the workers. */
    std::string Verdict(const CBlock& block, bool workers)
    {
        m_chainman->m_script_threads_enabled = workers;
        BlockValidationState state;
        std::lock_guard lock{cs_main};
        const bool valid{TestBlockValidity(state, *m_params, Active(), block, m_chainman->ActiveTip(), true, true)};
        m_chainman->m_script_threads_enabled = true;
        EXPECT_EQ(valid, state.IsValid()) << state.ToString();
        return valid ? "" : state.GetRejectReason();
    }
};

/** A spend whose signature no longer matches: one more base unit of fee after signing. */
CMutableTransaction BadSignature(CMutableTransaction tx)
{
    tx.vout[0].nValue -= 1;
    return tx;
}

TEST_P(ParallelConnectTest, VerdictWithWorkersFollowsTheRuleOrder)
{
    // Spends of older coins (queued before the loop) and a chain inside the block (queued by the loop).
    const CMutableTransaction a{SignedSpend({m_coins[0]}, m_key, SPEND_FEE)};
    const CMutableTransaction b{SignedSpend({m_coins[1]}, m_key, SPEND_FEE)};
    const CMutableTransaction b_child{SignedSpend({OutputOf(CTransaction{b}, 0, m_key)}, m_key, SPEND_FEE)};
    const CMutableTransaction two_inputs{SignedSpend({m_coins[2], m_coins[3]}, m_key, SPEND_FEE)};
    // Its checks share one transaction's digests, computed by whichever of them a worker runs first.
    const CMutableTransaction four_inputs{SignedSpend({m_coins[2], m_coins[3], m_coins[4], m_coins[5]}, m_key, SPEND_FEE)};
    const std::string script_failure{"mandatory-script-verify-flag-failed ("};

    // Without workers a script failure ends the transaction loop at once; with them it decides only once every other
    // rule held, so a later failure in the loop, or the coinbase amount, is reported instead.
    struct Case {
        std::string name;
        std::vector<CMutableTransaction> txs;
        CAmount extra_claim;   // claimed by the coinbase beyond SPEND_FEE per transaction
        std::string serial;    // the reason without workers, "" when valid; one ending in "(" is a prefix
        std::string parallel;  // the same with the workers
    };
    const std::vector<Case> cases{
        {"valid", {a, b, b_child, two_inputs}, 0, "", ""},
        {"valid, four inputs sharing the digests", {a, four_inputs}, 0, "", ""},
        {"bad signatures on four inputs sharing the digests", {a, BadSignature(four_inputs)}, 0, script_failure,
         script_failure},
        {"bad signature on an older coin", {a, BadSignature(b), two_inputs}, 0, script_failure, script_failure},
        {"bad signature on the second input", {a, BadSignature(two_inputs)}, 0, script_failure, script_failure},
        {"bad signature inside the block's own chain", {a, b, BadSignature(b_child)}, 0, script_failure,
         script_failure},
        {"bad signature and a coinbase claiming too much", {BadSignature(a), b}, 2, script_failure, "bad-cb-amount"},
        {"bad signature, then its coin spent again", {BadSignature(a), SignedSpend({m_coins[0]}, m_key, SPEND_FEE)},
         0, script_failure, "bad-txns-inputs-missingorspent"},
        {"older coin spent twice, the second badly", {a, BadSignature(SignedSpend({m_coins[0]}, m_key, SPEND_FEE))},
         0, "bad-txns-inputs-missingorspent", "bad-txns-inputs-missingorspent"},
    };
    for (const Case& c : cases) {
        regtest_chain::BlockSpec spec;
        spec.txs = c.txs;
        // A bad signature's extra base unit of fee stays unclaimed.
        spec.fees = SPEND_FEE * CAmount(c.txs.size()) + c.extra_claim;
        const auto block{m_builder.Build(TipHash(), spec)};
        for (bool workers : {false, true}) {
            const std::string& expected{workers ? c.parallel : c.serial};
            const std::string reason{Verdict(*block, workers)};
            const std::string where{c.name + (workers ? " (workers)" : "")};
            if (!expected.empty() && expected.back() == '(') {
                EXPECT_TRUE(reason.starts_with(expected)) << where << ": " << reason;
            } else {
                EXPECT_EQ(reason, expected) << where;
            }
        }
    }
    // Check-only runs leave the coins alone.
    for (const Utxo& coin : m_coins) EXPECT_FALSE(TipCoin(coin.outpoint).IsSpent());
}

TEST_P(ParallelConnectTest, BlockWithAnInnerChainConnectsForGood)
{
    const CMutableTransaction parent{SignedSpend({m_coins[4]}, m_key, SPEND_FEE)};
    const CMutableTransaction child{SignedSpend({OutputOf(CTransaction{parent}, 0, m_key)}, m_key, SPEND_FEE)};
    regtest_chain::BlockSpec spec;
    spec.txs = {SignedSpend({m_coins[5]}, m_key, SPEND_FEE), parent, child};
    spec.fees = 3 * SPEND_FEE;
    const auto block{m_builder.Build(TipHash(), spec)};
    ASSERT_TRUE(Submit(block));
    EXPECT_EQ(TipHash(), GetBlockIdentity(*block));
    EXPECT_TRUE(TipCoin(m_coins[5].outpoint).IsSpent());
    EXPECT_FALSE(TipCoin(COutPoint{CTransaction{child}.GetHash(), 0}).IsSpent());
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(m_chainman->ActiveTip()->HasValidity(BLOCK_VALID_SCRIPTS));
}

INSTANTIATE_TEST_SUITE_P(SpendKinds, ParallelConnectTest, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string{info.param == 0 ? "Ecdsa" : info.param == 1 ? "MlDsa44" : "MlDsa87"};
                         });

} // namespace
