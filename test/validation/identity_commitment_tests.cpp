// A kind-1 block's identity commits to the first 80 header bytes only. A relay can therefore change the extension
// (transaction count, committed height, the kind's other fields) of a valid block without changing its identity.
// Such a copy must be refused in a way that does not mark the identity invalid: block intake marks an entry failed
// for every invalid result except BLOCK_MUTATED.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <versionbits.h>

#include <validation/block_builder.h>
#include <validation/index_chain.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace block_builder;

namespace {

constexpr uint8_t SHA256D = 1;
constexpr uint8_t BLAKE2B = 0;

//! What block intake does with a failed check: the entry is marked failed unless the block was mutated.
bool MarksIdentityInvalid(const BlockValidationState& state)
{
    return state.IsInvalid() && state.GetResult() != BlockValidationResult::BLOCK_MUTATED;
}

class IdentityCommitmentTest : public ::testing::Test
{
protected:
    IdentityCommitmentTest() : chain_params{CChainParams::CreateRegtest({})}, params{chain_params->GetConsensus()}
    {
        chain.ExtendTo(200, [](int32_t) { return VERSIONBITS_TOP_BITS; });
        for (int32_t h = 0; h < 200; ++h) chain.At(h)->nStatus = BLOCK_VALID_SCRIPTS;
    }

    ChainCheckContext Ctx() { return ChainCheckContext{params, checkpoints, deployments, true, {}}; }

    //! A block on the entry at prev_height that passes every check.
    CBlock ValidBlock(uint8_t kind, int32_t prev_height = 100)
    {
        const CBlockIndex* prev = chain.At(prev_height);
        CBlock block = MakeBlock(params, prev_height + 1, {block_builder::Spend(1)}, kind);
        block.nTime = prev->nTime + 600;
        block.nBits = NextWorkRequiredBits(prev, block, params);
        Mine(block, params);
        BlockValidationState state;
        EXPECT_TRUE(CheckBlock(block, state, params)) << state.ToString();
        EXPECT_TRUE(ContextualCheckBlockHeader(block, state, Ctx(), prev)) << state.ToString();
        EXPECT_TRUE(ContextualCheckBlock(block, state, Ctx(), prev)) << state.ToString();
        // Copies stand for blocks received again, which carry no check results.
        block.fChecked = block.m_checked_merkle_root = block.m_checked_witness_commitment = false;
        return block;
    }

    std::unique_ptr<const CChainParams> chain_params;
    Consensus::Params params;
    std::map<int32_t, uint256> checkpoints;
    DeploymentStateCache deployments;
    IndexChain chain;
};

TEST_F(IdentityCommitmentTest, OnlyKindOneLeavesTheExtensionOut)
{
    EXPECT_FALSE(IdentityCoversWholeHeader(ValidBlock(SHA256D)));
    EXPECT_TRUE(IdentityCoversWholeHeader(ValidBlock(BLAKE2B)));
    CBlockHeader legacy;
    legacy.nVersion = 0x100; // kind bits of 1, but not a version-2 header
    EXPECT_TRUE(IdentityCoversWholeHeader(legacy));
}

TEST_F(IdentityCommitmentTest, AlteredCommittedHeightKeepsTheIdentityOpen)
{
    const CBlock valid = ValidBlock(SHA256D);
    CBlock relayed = valid;
    relayed.committed_height = 102;
    ASSERT_EQ(GetBlockIdentity(relayed), GetBlockIdentity(valid));

    // The header alone still shows valid work: the identity is the work digest.
    BlockValidationState state;
    EXPECT_TRUE(CheckBlock(relayed, state, params)) << state.ToString();

    state = {};
    EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(relayed, state, Ctx(), chain.At(100)));
    EXPECT_EQ(state.GetRejectReason(), "bad-header-height");
    EXPECT_FALSE(MarksIdentityInvalid(state)) << state.ToString();

    // Block intake does not check a known header again; the block check itself refuses the copy before it is
    // stored.
    state = {};
    EXPECT_FALSE(ContextualCheckBlock(relayed, state, Ctx(), chain.At(100)));
    EXPECT_EQ(state.GetRejectReason(), "bad-header-height");
    EXPECT_FALSE(MarksIdentityInvalid(state)) << state.ToString();

    // With an identity over the whole header the same change is a different block, which is simply invalid.
    CBlock other = ValidBlock(BLAKE2B);
    other.committed_height = 102;
    Mine(other, params);
    state = {};
    EXPECT_FALSE(ContextualCheckBlock(other, state, Ctx(), chain.At(100)));
    EXPECT_EQ(state.GetRejectReason(), "bad-header-height");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
}

TEST_F(IdentityCommitmentTest, AlteredExtensionFieldsAreMutationNotBadWork)
{
    const CBlock valid = ValidBlock(SHA256D);
    const std::vector<std::pair<const char*, std::function<void(CBlock&)>>> changes{
        {"nonce2", [](CBlock& b) { b.nonce2 = 1; }},
        {"extranonce", [](CBlock& b) { b.extranonce[3] = 9; }},
        {"merge-mining hash", [](CBlock& b) { b.mm_rhs.data()[0] = 1; }},
        {"committed height below the kind's use", [](CBlock& b) { b.committed_height = -5; }},
    };
    for (const auto& [name, change] : changes) {
        CBlock relayed = valid;
        change(relayed);
        ASSERT_EQ(GetBlockIdentity(relayed), GetBlockIdentity(valid)) << name;
        BlockValidationState state;
        EXPECT_FALSE(CheckBlockHeader(relayed, state, params)) << name;
        EXPECT_EQ(state.GetRejectReason(), "high-hash") << name;
        EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED) << name;
    }

    CBlock flags = valid;
    flags.header_flags = 64;
    ASSERT_EQ(GetBlockIdentity(flags), GetBlockIdentity(valid));
    BlockValidationState state;
    EXPECT_FALSE(CheckBlock(flags, state, params));
    EXPECT_EQ(state.GetRejectReason(), "bad-flags-highbits");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED);

    CBlock count = valid;
    count.txcount = 7;
    ASSERT_EQ(GetBlockIdentity(count), GetBlockIdentity(valid));
    state = {};
    EXPECT_FALSE(CheckBlock(count, state, params));
    EXPECT_EQ(state.GetRejectReason(), "bad-txnlist-size");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
}

TEST_F(IdentityCommitmentTest, BadWorkInTheCommittedBytesIsStillInvalid)
{
    CBlock block = ValidBlock(SHA256D);
    // Find a nonce whose digest misses the target: the identity itself carries no valid work.
    do {
        ++block.nNonce;
    } while (HashMeetsCompact(GetBlockIdentity(block), block.nBits, params.workKindPowLimit[SHA256D]));
    BlockValidationState state;
    EXPECT_FALSE(CheckBlockHeader(block, state, params));
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_INVALID_HEADER);
}

TEST_F(IdentityCommitmentTest, SizeBoundOfAnAlteredCommittedHeight)
{
    // About 2.5 MB without witness: allowed from height 160 (one grown window on regtest), not below.
    CMutableTransaction big = block_builder::Spend(9);
    big.vout.emplace_back(0, CScript{});
    big.vout.back().scriptPubKey.assign(2500000, OP_NOP);
    for (const auto& [kind, expected] : {std::pair{SHA256D, BlockValidationResult::BLOCK_MUTATED},
                                         std::pair{BLAKE2B, BlockValidationResult::BLOCK_CONSENSUS}}) {
        CBlock block = MakeBlock(params, 160, {big}, kind);
        block.committed_height = 159;
        Mine(block, params);
        BlockValidationState state;
        EXPECT_FALSE(CheckBlock(block, state, params));
        EXPECT_EQ(state.GetRejectReason(), "bad-blk-length");
        EXPECT_EQ(state.GetResult(), expected) << int(kind);
    }
}

TEST_F(IdentityCommitmentTest, RulesOnCommittedFieldsStillCondemnTheBlock)
{
    // A coinbase without the height lies in the transactions, which the identity commits to through the merkle
    // root.
    CBlock block = ValidBlock(SHA256D);
    SetCoinbaseScript(block, params, BuildScriptFrom(5, OP_0));
    BlockValidationState state;
    EXPECT_FALSE(ContextualCheckBlock(block, state, Ctx(), chain.At(100)));
    EXPECT_EQ(state.GetRejectReason(), "bad-cb-height");
    EXPECT_TRUE(MarksIdentityInvalid(state));

    // A header that does not signal where it must is judged on its version, which the identity covers.
    auto& taproot = params.deployments[size_t(Consensus::DeploymentIndex::Taproot)];
    taproot.nStartTime = 0;
    taproot.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    const CBlock unsignalled = ValidBlock(SHA256D, 150);
    taproot.max_activation_height = 151 + 2 * int32_t(params.nMinerConfirmationWindow) - 1;
    state = {};
    EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(unsignalled, state, Ctx(), chain.At(150)));
    EXPECT_EQ(state.GetRejectReason(), "bad-version-taproot");
    EXPECT_TRUE(MarksIdentityInvalid(state));
}

} // namespace
