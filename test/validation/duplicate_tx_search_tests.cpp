// The duplicate-transaction rule of block connection: a block may not hold a transaction whose outputs would
// overwrite unspent ones. The search probes every output of the block, and the rule holds wherever in the block the
// one unspent coin a repeated transaction would overwrite falls, and only while such a coin is unspent.

#include "chainstate_fixture.h"

#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <primitives/transaction.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using regtest_chain::OutputOf;
using regtest_chain::SignedSpend;
using regtest_chain::SpendKey;
using regtest_chain::Utxo;

constexpr CAmount DUP_SEARCH_FEE{100000};
constexpr uint32_t FILLERS{20};
constexpr uint32_t REPEATED_OUTPUTS{30};

class DuplicateTxSearchTest : public ChainstateFixture
{
protected:
    SpendKey m_key{SpendKey::Ecdsa(1)};
    std::vector<Utxo> m_fillers;  // unspent coins for the transactions put before the repeated one
    CMutableTransaction m_repeated; // in the chain already, with only its last output unspent

    void SetUp() override
    {
        StartChain();
        const auto first{m_builder.Build(TipHash())};
        ASSERT_TRUE(Submit(first));
        Mine(TipHash(), 100);
        const Utxo coinbase{OutputOf(*first->vtx[0], 0, m_key)};
        const CAmount each{(coinbase.output.nValue - DUP_SEARCH_FEE) / (FILLERS + 1)};
        const CMutableTransaction fan{
            SignedSpend({coinbase}, std::vector<CTxOut>(FILLERS + 1, CTxOut{each, m_key.Script()}))};
        const CTransaction fan_tx{fan};
        const Utxo funding{OutputOf(fan_tx, FILLERS, m_key)};
        const CAmount part{(funding.output.nValue - DUP_SEARCH_FEE) / REPEATED_OUTPUTS};
        m_repeated = SignedSpend({funding}, std::vector<CTxOut>(REPEATED_OUTPUTS, CTxOut{part, m_key.Script()}));
        regtest_chain::BlockSpec spec;
        spec.txs = {fan, m_repeated};
        spec.fees = coinbase.output.nValue - each * (FILLERS + 1) + funding.output.nValue - part * REPEATED_OUTPUTS;
        ASSERT_TRUE(Submit(m_builder.Build(TipHash(), spec)));

        // Every output of the repeated transaction but its last is spent.
        const CTransaction repeated_tx{m_repeated};
        std::vector<Utxo> spent;
        for (uint32_t n = 0; n + 1 < REPEATED_OUTPUTS; ++n) spent.push_back(OutputOf(repeated_tx, n, m_key));
        regtest_chain::BlockSpec spend;
        spend.txs = {SignedSpend(spent, m_key, DUP_SEARCH_FEE)};
        spend.fees = DUP_SEARCH_FEE;
        ASSERT_TRUE(Submit(m_builder.Build(TipHash(), spend)));
        ASSERT_FALSE(TipCoin(COutPoint{repeated_tx.GetHash(), REPEATED_OUTPUTS - 1}).IsSpent());
        ASSERT_TRUE(TipCoin(COutPoint{repeated_tx.GetHash(), 0}).IsSpent());
        for (uint32_t n = 0; n < FILLERS; ++n) m_fillers.push_back(OutputOf(fan_tx, n, m_key));
    }

    /** The reason a check-only connection on the tip gives, "" when valid. */
    std::string Verdict(const std::vector<CMutableTransaction>& txs, CAmount fees)
    {
        regtest_chain::BlockSpec spec;
        spec.txs = txs;
        spec.fees = fees;
        const auto block{m_builder.Build(TipHash(), spec)};
        BlockValidationState state;
        std::lock_guard lock{cs_main};
        const bool valid{TestBlockValidity(state, *m_params, Active(), *block, m_chainman->ActiveTip(), true, true)};
        EXPECT_EQ(valid, state.IsValid()) << state.ToString();
        return valid ? "" : state.GetRejectReason();
    }
};

TEST_F(DuplicateTxSearchTest, RepeatedTransactionWithOneUnspentOutputIsRejectedWhereverItStands)
{
    // Each further transaction before the repeated one moves its unspent output one place on in the search; the
    // repeated one's own outputs before it are all spent, so only its last can decide. Without the repeated
    // transaction the same block is valid: every probe misses.
    std::vector<CMutableTransaction> before;
    for (uint32_t m = 0; m <= FILLERS; ++m) {
        SCOPED_TRACE(m);
        std::vector<CMutableTransaction> txs{before};
        txs.push_back(m_repeated);
        // The rule decides before the repeated transaction's spent input is looked at.
        EXPECT_EQ(Verdict(txs, DUP_SEARCH_FEE * CAmount(m)), "bad-txns-BIP30");
        EXPECT_EQ(Verdict(before, DUP_SEARCH_FEE * CAmount(m)), "");
        if (m < FILLERS) before.push_back(SignedSpend({m_fillers[m]}, m_key, DUP_SEARCH_FEE));
    }
}

TEST_F(DuplicateTxSearchTest, TransactionWhoseOutputsAreAllSpentMayRepeat)
{
    // Once the repeated transaction's last output is spent too, repeating it again breaks no duplicate rule: only its
    // spent input fails. The transaction that spent that output, whose own output is unspent, may not repeat.
    const CTransaction repeated_tx{m_repeated};
    const Utxo last{OutputOf(repeated_tx, REPEATED_OUTPUTS - 1, m_key)};
    const CMutableTransaction spend_last{SignedSpend({last}, m_key, DUP_SEARCH_FEE)};
    regtest_chain::BlockSpec spec;
    spec.txs = {spend_last};
    spec.fees = DUP_SEARCH_FEE;
    ASSERT_TRUE(Submit(m_builder.Build(TipHash(), spec)));
    EXPECT_EQ(Verdict({m_repeated}, 0), "bad-txns-inputs-missingorspent");
    EXPECT_EQ(Verdict({SignedSpend({m_fillers[0]}, m_key, DUP_SEARCH_FEE), spend_last}, DUP_SEARCH_FEE),
              "bad-txns-BIP30");
}

} // namespace
