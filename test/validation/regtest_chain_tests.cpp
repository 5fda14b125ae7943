/*
 * Checks that the blocks and signed spends made by the regtest chain builder satisfy the node's
 * own validation code. The tests build blocks on a parent hash, look the parent up again in the
 * builder and run the header, block and contextual checks on the result. Spends are verified input
 * by input, under the script flags of the block that holds them. No coin database takes part, so a
 * funding transaction may have an invented input.
 */
#include <util/regtest_chain.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <versionbits.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using namespace regtest_chain;

namespace {

class RegtestChainTest : public ::testing::Test
{
protected:
    RegtestChainTest() : chain_params{CChainParams::CreateRegtest({})}, builder{*chain_params} {}

    ChainCheckContext Ctx() { return ChainCheckContext{builder.Consensus(), checkpoints, deployments, false, {}}; }

    //! Every header, block and contextual rule that does not need the coins.
    void ExpectValid(const CBlock& block)
    {
        // The builder has to know the parent already. A failed ASSERT leaves just this helper, and
        // the calling test goes on.
        const CBlockIndex* prev = builder.Lookup(block.hashPrevBlock);
        ASSERT_NE(prev, nullptr);
        BlockValidationState state;
        EXPECT_TRUE(CheckBlock(block, state, builder.Consensus())) << state.ToString();
        EXPECT_TRUE(ContextualCheckBlockHeader(block, state, Ctx(), prev)) << state.ToString();
        EXPECT_TRUE(ContextualCheckBlock(block, state, Ctx(), prev)) << state.ToString();
    }

    //! Each input's scripts under the flags of the block that holds the transaction.
    void ExpectSpends(const CTransaction& tx, const std::vector<Utxo>& spent, const uint256& block_hash)
    {
        // Flags depend on the block's place in the chain, so the block must have been built by
        // this builder before its spends are checked; the lookup result is dereferenced directly.
        const uint32_t flags = GetBlockScriptFlags(*builder.Lookup(block_hash), builder.Consensus(), deployments);
        std::vector<CTxOut> outs;
        // outs[i] is matched with tx.vin[i] below, so spent must list one output per input, in
        // input order.
        for (const Utxo& u : spent) outs.push_back(u.output);
        PrecomputedTransactionData txdata;
        // Prepare gets a copy because the loop still reads the values and scripts in outs.
        txdata.Prepare(tx, std::vector<CTxOut>{outs}, true);
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            ScriptError err;
            const TransactionSignatureChecker checker{&tx, unsigned(i), outs[i].nValue, txdata,
                                                      MissingDataBehavior::Fail};
            EXPECT_TRUE(VerifyScriptPair(tx.vin[i].scriptSig, outs[i].scriptPubKey, &tx.vin[i].scriptWitness, flags,
                                         checker, &err))
                << "input " << i << ": " << ScriptErrorText(err);
        }
    }

    // Must stay declared before builder: members are initialized in declaration order, and the
    // builder's constructor argument dereferences this pointer.
    std::unique_ptr<const CChainParams> chain_params;
    ChainBuilder builder;
    std::map<int32_t, uint256> checkpoints;
    DeploymentStateCache deployments;
};

TEST_F(RegtestChainTest, BlocksOfEveryKindPassTheBlockRules)
{
    uint256 prev = builder.GenesisHash();
    std::map<int, int> kinds;
    for (int i = 0; i < 12; ++i) {
        const auto block = builder.Build(prev);
        ExpectValid(*block);
        ++kinds[*WorkKindOfHeader(*block, builder.Consensus().nVersionReservedUnlockHeight)];
        EXPECT_EQ(block->committed_height, i + 1);
        // The next round builds on this block, which makes a single chain with heights 1 to 12.
        prev = GetBlockIdentity(*block);
    }
    // Twelve blocks over four kinds give three of each. Comparing whole maps also fails if a kind
    // outside 0 to 3 turns up.
    EXPECT_EQ(kinds, (std::map<int, int>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(builder.Height(prev), 12);
}

TEST_F(RegtestChainTest, BranchesFromOneParentAreDistinctBlocks)
{
    // Both calls pass the same arguments, so the builder itself has to make the two blocks differ.
    const auto a = builder.Build(builder.GenesisHash());
    const auto b = builder.Build(builder.GenesisHash());
    EXPECT_NE(GetBlockIdentity(*a), GetBlockIdentity(*b));
    EXPECT_EQ(builder.Height(GetBlockIdentity(*b)), 1);
    // A parent the builder does not know is refused with an exception.
    EXPECT_THROW(builder.Build(uint256::ONE), std::invalid_argument);
}

TEST_F(RegtestChainTest, SignedSpendsOfEveryOutputFormVerify)
{
    const SpendKey ecdsa = SpendKey::Ecdsa(7);
    const SpendKey single44 = SpendKey::MlDsa(8, 1);
    const SpendKey single87 = SpendKey::MlDsa(9, 2);
    const SpendKey policy = SpendKey::MlDsaPolicy(2, {10, 11, 12});
    const std::vector<const SpendKey*> keys{&ecdsa, &single44, &single87, &policy};

    // A funding transaction (its input is made up; only the scripts of the spend below are checked).
    CMutableTransaction funding;
    funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    // Output n pays to keys[n]; the loop that collects the utxos relies on this pairing.
    for (const SpendKey* key : keys) funding.vout.emplace_back(100000, key->Script());
    const CTransaction funding_tx{funding};
    std::vector<Utxo> utxos;
    for (uint32_t n = 0; n < keys.size(); ++n) utxos.push_back(OutputOf(funding_tx, n, *keys[n]));

    const CTransaction spend{SignedSpend(utxos, ecdsa, 20000)};
    // Four inputs of 100000 less the 20000 passed to SignedSpend leave 380000 in the first output.
    EXPECT_EQ(spend.vout.at(0).nValue, 4 * 100000 - 20000);
    const auto block = builder.Build(builder.GenesisHash(), {.txs = {CMutableTransaction{spend}}});
    ExpectValid(*block);
    ExpectSpends(spend, utxos, GetBlockIdentity(*block));

    // A witness moved to another input no longer verifies: every input signs its own digest.
    CMutableTransaction swapped{spend};
    // Input 0 spends the ecdsa output and input 1 the single44 output, so input 0 now carries the
    // witness made for single44.
    std::swap(swapped.vin[0].scriptWitness, swapped.vin[1].scriptWitness);
    const CTransaction bad{swapped};
    // The spent outputs keep their order, since only the witnesses moved; value and script for
    // input 0 are still those of the ecdsa output.
    std::vector<CTxOut> outs;
    for (const Utxo& u : utxos) outs.push_back(u.output);
    PrecomputedTransactionData txdata;
    txdata.Prepare(bad, std::vector<CTxOut>{outs}, true);
    const uint32_t flags = GetBlockScriptFlags(*builder.Lookup(GetBlockIdentity(*block)), builder.Consensus(), deployments);
    const TransactionSignatureChecker checker{&bad, 0, outs[0].nValue, txdata, MissingDataBehavior::Fail};
    EXPECT_FALSE(VerifyScriptPair(bad.vin[0].scriptSig, outs[0].scriptPubKey, &bad.vin[0].scriptWitness, flags, checker));
}

} // namespace
