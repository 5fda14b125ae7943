#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <consensus/work/kind.h>
#include <kernel/chainparams.h>
#include <kernel/software_expiry.h>
#include <util/time.h>
#include <versionbits.h>

#include <validation/block_builder.h>
#include <validation/index_chain.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>
#include <memory>

using namespace block_builder;
using Consensus::DeploymentIndex;

namespace {

//! Regtest parameters and a chain of index entries 600 seconds apart; headers are built on top of an entry.
class ContextualCheckTest : public ::testing::Test
{
protected:
    ContextualCheckTest() : chain_params{CChainParams::CreateRegtest({})}, params{chain_params->GetConsensus()}
    {
        chain.ExtendTo(300, [](int32_t) { return VERSIONBITS_TOP_BITS; });
    }
    ~ContextualCheckTest() override
    {
        SetMockTime(0);
        g_software_expiry = DEFAULT_SOFTWARE_EXPIRY;
    }

    ChainCheckContext Ctx()
    {
        return ChainCheckContext{params, checkpoints, deployments, use_checkpoints, last_checkpoint};
    }

    //! A header that passes every contextual rule on top of the entry at prev_height.
    CBlockHeader HeaderOn(int32_t prev_height, int32_t version = VERSIONBITS_TOP_BITS)
    {
        const CBlockIndex* prev = chain.At(prev_height);
        CBlockHeader header;
        header.is_v2 = true;
        header.nVersion = version; // the kind comes from bits 8 and 9 of the version
        header.nTime = prev->nTime + 600;
        header.committed_height = prev_height + 1;
        header.nBits = NextWorkRequiredBits(prev, header, params);
        return header;
    }

    BlockValidationState CheckHeader(const CBlockHeader& header, int32_t prev_height)
    {
        BlockValidationState state;
        ContextualCheckBlockHeader(header, state, Ctx(), chain.At(prev_height));
        return state;
    }

    std::unique_ptr<const CChainParams> chain_params;
    Consensus::Params params;
    std::map<int32_t, uint256> checkpoints;
    DeploymentStateCache deployments;
    bool use_checkpoints{true};
    std::function<const CBlockIndex*()> last_checkpoint;
    IndexChain chain;
};

void ExpectRejected(const BlockValidationState& state, const std::string& reason, BlockValidationResult result)
{
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetRejectReason(), reason);
    EXPECT_EQ(state.GetResult(), result) << state.ToString();
}

TEST_F(ContextualCheckTest, ValidHeaderPasses)
{
    const BlockValidationState state = CheckHeader(HeaderOn(100), 100);
    EXPECT_TRUE(state.IsValid()) << state.ToString();
}

TEST_F(ContextualCheckTest, WrongBitsAreRefused)
{
    CBlockHeader header = HeaderOn(100);
    header.nBits ^= 1;
    ExpectRejected(CheckHeader(header, 100), "bad-diffbits", BlockValidationResult::BLOCK_INVALID_HEADER);
}

TEST_F(ContextualCheckTest, TimeMustPassTheMedianPastTime)
{
    CBlockHeader header = HeaderOn(100);
    header.nTime = uint32_t(chain.At(100)->GetMedianPastTime());
    ExpectRejected(CheckHeader(header, 100), "time-too-old", BlockValidationResult::BLOCK_INVALID_HEADER);
    header.nTime += 1;
    EXPECT_TRUE(CheckHeader(header, 100).IsValid());
}

TEST_F(ContextualCheckTest, TimewarpRuleOnAdjustmentBlocks)
{
    params.fEnforceBip94 = true;
    params.nTargetTimespan = 100 * params.nTargetSpacing; // an adjustment interval of 100 blocks
    CBlockHeader header = HeaderOn(199);
    header.nTime = chain.At(199)->nTime - 601;
    ExpectRejected(CheckHeader(header, 199), "time-timewarp-attack", BlockValidationResult::BLOCK_INVALID_HEADER);
    header.nTime += 1;
    EXPECT_TRUE(CheckHeader(header, 199).IsValid()) << CheckHeader(header, 199).ToString();

    CBlockHeader off_boundary = HeaderOn(200);
    off_boundary.nTime = chain.At(200)->nTime - 601;
    EXPECT_TRUE(CheckHeader(off_boundary, 200).IsValid());

    params.fEnforceBip94 = false;
    header.nTime -= 1;
    EXPECT_TRUE(CheckHeader(header, 199).IsValid());
}

TEST_F(ContextualCheckTest, TwoHoursAheadOfTheClockAtMost)
{
    const int64_t now = chain.At(100)->nTime + 1000;
    SetMockTime(now);
    CBlockHeader header = HeaderOn(100);
    header.nTime = uint32_t(now + 7200);
    EXPECT_TRUE(CheckHeader(header, 100).IsValid());
    header.nTime += 1;
    ExpectRejected(CheckHeader(header, 100), "time-too-new", BlockValidationResult::BLOCK_TIME_FUTURE);
}

TEST_F(ContextualCheckTest, OutdatedVersionsAreRefused)
{
    for (const auto& [version, reason, message] : std::vector<std::tuple<int32_t, std::string, std::string>>{
             {1, "bad-version(0x00000001)", "rejected nVersion=0x00000001 block"},
             {2, "bad-version(0x00000002)", "rejected nVersion=0x00000002 block"},
             {3, "bad-version(0x00000003)", "rejected nVersion=0x00000003 block"},
         }) {
        const BlockValidationState state = CheckHeader(HeaderOn(100, version), 100);
        ExpectRejected(state, reason, BlockValidationResult::BLOCK_INVALID_HEADER);
        EXPECT_EQ(state.GetDebugMessage(), message);
    }
    EXPECT_TRUE(CheckHeader(HeaderOn(100, 4), 100).IsValid());
}

TEST_F(ContextualCheckTest, Checkpoints)
{
    checkpoints = {{100, *chain.At(100)->phashBlock}, {200, *chain.At(200)->phashBlock}};
    last_checkpoint = [this] { return chain.At(200); };

    const BlockValidationState old_fork = CheckHeader(HeaderOn(149), 149);
    ExpectRejected(old_fork, "bad-fork-prior-to-checkpoint", BlockValidationResult::BLOCK_CHECKPOINT);
    EXPECT_EQ(old_fork.GetDebugMessage(), "");

    // A header at a checkpoint's height must be that block.
    last_checkpoint = [this] { return chain.At(100); };
    ExpectRejected(CheckHeader(HeaderOn(199), 199), "checkpoint-mismatch", BlockValidationResult::BLOCK_CHECKPOINT);
    const CBlockHeader at_200 = HeaderOn(199);
    checkpoints[200] = GetBlockIdentity(at_200);
    EXPECT_TRUE(CheckHeader(at_200, 199).IsValid());

    use_checkpoints = false;
    last_checkpoint = [this] { return chain.At(200); };
    EXPECT_TRUE(CheckHeader(HeaderOn(149), 149).IsValid());
}

TEST_F(ContextualCheckTest, SoftwareExpiryNeedsTheChainPastItToo)
{
    // The header's time is past the expiry time, but the median time 144 blocks back is not yet.
    const int32_t prev_height = 250;
    const int64_t lookback_mtp = chain.At(prev_height - 144)->GetMedianPastTime();
    const CBlockHeader header = HeaderOn(prev_height);
    g_software_expiry = lookback_mtp;
    EXPECT_TRUE(CheckHeader(header, prev_height).IsValid());

    g_software_expiry = lookback_mtp - 1;
    ExpectRejected(CheckHeader(header, prev_height), "node-expired", BlockValidationResult::BLOCK_TIME_FUTURE);

    g_software_expiry = 0;
    EXPECT_TRUE(CheckHeader(header, prev_height).IsValid());
}

TEST(SoftwareExpiry, PassedOnlyAfterTheExpiryTime)
{
    g_software_expiry = 1000;
    EXPECT_FALSE(SoftwareExpiryPassed(1000));
    EXPECT_TRUE(SoftwareExpiryPassed(1001));
    g_software_expiry = 0;
    EXPECT_FALSE(SoftwareExpiryPassed(4000000000));
    g_software_expiry = -1;
    EXPECT_FALSE(SoftwareExpiryPassed(4000000000));
    g_software_expiry = DEFAULT_SOFTWARE_EXPIRY;
}

TEST_F(ContextualCheckTest, VolatileRules)
{
    BlockValidationState state;
    CBlockHeader legacy = HeaderOn(100);
    legacy.is_v2 = false;
    EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(legacy, state, Ctx(), chain.At(100)));
    ExpectRejected(state, "bad-version-blake2b", BlockValidationResult::BLOCK_INVALID_HEADER);
    EXPECT_EQ(state.GetDebugMessage(), "New blocks require header v2 / Blake2b PoW");

    // Height 10 on a parent of height 8.
    CBlockHeader skipped = HeaderOn(8);
    skipped.committed_height = 10;
    state = {};
    EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(skipped, state, Ctx(), chain.At(8)));
    ExpectRejected(state, "bad-header-height", BlockValidationResult::BLOCK_CONSENSUS);
}

TEST_F(ContextualCheckTest, ReservedVersionBitsBeforeTheUnlockHeight)
{
    params.nVersionReservedUnlockHeight = 1000;
    for (const auto& [bit, allowed] : std::vector<std::pair<int, bool>>{{10, false}, {11, false}, {14, false},
                                                                        {27, false}, {8, true}, {12, true}, {13, true}}) {
        BlockValidationState state;
        const CBlockHeader header = HeaderOn(100, VERSIONBITS_TOP_BITS | (1 << bit));
        EXPECT_EQ(ContextualCheckBlockHeaderVolatile(header, state, Ctx(), chain.At(100)), allowed) << bit;
        if (!allowed) ExpectRejected(state, "bad-version-reserved", BlockValidationResult::BLOCK_CONSENSUS);
    }
    params.nVersionReservedUnlockHeight = 101;
    BlockValidationState state;
    EXPECT_TRUE(ContextualCheckBlockHeaderVolatile(HeaderOn(100, VERSIONBITS_TOP_BITS | (1 << 10)), state, Ctx(),
                                                   chain.At(100)));
}

TEST_F(ContextualCheckTest, MandatorySignallingBeforeMaxActivationHeight)
{
    auto& taproot = params.deployments[size_t(DeploymentIndex::Taproot)];
    taproot.nStartTime = 0;
    taproot.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    taproot.max_activation_height = 2880;
    chain.ExtendTo(2800, [](int32_t) { return VERSIONBITS_TOP_BITS; });
    const int32_t signal = VERSIONBITS_TOP_BITS | (1 << taproot.bit);

    BlockValidationState state;
    EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(HeaderOn(2639), state, Ctx(), chain.At(2639)));
    ExpectRejected(state, "bad-version-taproot", BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(state.GetDebugMessage(), "Block must signal for taproot approaching max_activation_height=2880");

    for (int32_t prev : {2639, 2700, 2759}) {
        state = {};
        EXPECT_TRUE(ContextualCheckBlockHeaderVolatile(HeaderOn(prev, signal), state, Ctx(), chain.At(prev))) << prev;
    }
    // Outside the window before the forced lock-in nothing is required.
    for (int32_t prev : {2638, 2759}) {
        state = {};
        EXPECT_TRUE(ContextualCheckBlockHeaderVolatile(HeaderOn(prev), state, Ctx(), chain.At(prev))) << prev;
    }
    // The bit alone is not a signal without the top bits 001.
    state = {};
    EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(HeaderOn(2700, 0x60000000 | (1 << taproot.bit)), state, Ctx(),
                                                    chain.At(2700)));
}

TEST_F(ContextualCheckTest, GenesisHeaderIsAcceptedByItsHash)
{
    const auto main = CChainParams::CreateMain();
    params = main->GetConsensus();
    BlockValidationState state;
    EXPECT_TRUE(ContextualCheckBlockHeaderVolatile(main->GenesisBlock(), state, Ctx(), nullptr));
    EXPECT_TRUE(ContextualCheckBlock(main->GenesisBlock(), state, Ctx(), nullptr)) << state.ToString();
}

class ContextualBlockTest : public ContextualCheckTest
{
protected:
    ContextualBlockTest()
    {
        chain.At(99)->nStatus = BLOCK_VALID_SCRIPTS;
    }

    BlockValidationState CheckBlockOn(const CBlock& block, int32_t prev_height)
    {
        BlockValidationState state;
        ContextualCheckBlock(block, state, Ctx(), chain.At(prev_height));
        return state;
    }
};

TEST_F(ContextualBlockTest, ValidBlockPasses)
{
    const CBlock block = MakeBlock(params, 100, {block_builder::Spend(1)});
    EXPECT_TRUE(CheckBlockOn(block, 99).IsValid()) << CheckBlockOn(block, 99).ToString();
}

TEST_F(ContextualBlockTest, TransactionsMustBeFinal)
{
    const int64_t cutoff = chain.At(99)->GetMedianPastTime();
    for (const auto& [lock_time, final] : std::vector<std::pair<uint32_t, bool>>{
             {100, false}, {99, true}, {uint32_t(cutoff), false}, {uint32_t(cutoff - 1), true}}) {
        CMutableTransaction tx = block_builder::Spend(1);
        tx.nLockTime = lock_time;
        tx.vin[0].nSequence = 0;
        const CBlock block = MakeBlock(params, 100, {tx});
        const BlockValidationState state = CheckBlockOn(block, 99);
        EXPECT_EQ(state.IsValid(), final) << lock_time;
        if (!final) ExpectRejected(state, "bad-txns-nonfinal", BlockValidationResult::BLOCK_CONSENSUS);
    }
}

TEST_F(ContextualBlockTest, CoinbaseMustStartWithTheHeight)
{
    CBlock block = MakeBlock(params, 100);
    SetCoinbaseScript(block, params, BuildScriptFrom(101, OP_0));
    const BlockValidationState state = CheckBlockOn(block, 99);
    ExpectRejected(state, "bad-cb-height", BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(state.GetDebugMessage(), "block height mismatch in coinbase");
}

TEST_F(ContextualBlockTest, WitnessCommitmentIsRequiredForWitnessData)
{
    CMutableTransaction tx = block_builder::Spend(1);
    tx.vin[0].scriptWitness.stack = {{1}};
    CBlock block = MakeBlock(params, 100, {tx});
    ExpectRejected(CheckBlockOn(block, 99), "unexpected-witness", BlockValidationResult::BLOCK_MUTATED);

    const std::vector<unsigned char> commitment = BuildCoinbaseCommitment(block, chain.At(99), params);
    EXPECT_EQ(commitment.size(), 38U);
    Commit(block);
    EXPECT_TRUE(CheckBlockOn(block, 99).IsValid()) << CheckBlockOn(block, 99).ToString();
}

TEST_F(ContextualBlockTest, FlexCapLimits)
{
    // 700000 bytes without witness weigh 2.8 million: within the size limit, above the cap of 2400000.
    CMutableTransaction heavy = block_builder::Spend(1);
    heavy.vout[0].scriptPubKey.assign(700000, OP_NOP);
    const CBlock block = MakeBlock(params, 100, {heavy});
    const BlockValidationState state = CheckBlockOn(block, 99);
    ExpectRejected(state, "bad-blk-weight", BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(state.GetDebugMessage(), "ContextualCheckBlock : flex weight limit failed");

    CMutableTransaction large = block_builder::Spend(1);
    large.vout[0].scriptPubKey.assign(2400001, OP_NOP);
    ExpectRejected(CheckBlockOn(MakeBlock(params, 100, {large}), 99), "bad-blk-length",
                   BlockValidationResult::BLOCK_CONSENSUS);

    CMutableTransaction sigops = block_builder::Spend(1);
    sigops.vin[0].scriptSig.assign(12001, OP_CHECKSIG);
    ExpectRejected(CheckBlockOn(MakeBlock(params, 100, {sigops}), 99), "bad-blk-sigops",
                   BlockValidationResult::BLOCK_CONSENSUS);
    sigops.vin[0].scriptSig.assign(12000, OP_CHECKSIG);
    EXPECT_TRUE(CheckBlockOn(MakeBlock(params, 100, {sigops}), 99).IsValid());

    // A grown cap admits the heavy block.
    chain.At(99)->m_flex_state.cap = 3000000;
    EXPECT_TRUE(CheckBlockOn(block, 99).IsValid());
}

TEST_F(ContextualBlockTest, LimitsWaitForAConnectedParent)
{
    CMutableTransaction heavy = block_builder::Spend(1);
    heavy.vout[0].scriptPubKey.assign(700000, OP_NOP);
    const CBlock block = MakeBlock(params, 100, {heavy});
    chain.At(99)->nStatus = BLOCK_VALID_TRANSACTIONS;
    EXPECT_TRUE(CheckBlockOn(block, 99).IsValid());
    chain.At(99)->nStatus = BLOCK_VALID_SCRIPTS | BLOCK_FAILED_VALID;
    EXPECT_TRUE(CheckBlockOn(block, 99).IsValid());
}

TEST(BlockSubsidy, HalvesEveryIntervalUntilNothingIsLeft)
{
    const Consensus::Params params = CChainParams::CreateMain()->GetConsensus();
    const int32_t interval = params.nHalvingInterval;
    EXPECT_EQ(BlockSubsidyForHeight(0, params), 5000000000);
    EXPECT_EQ(BlockSubsidyForHeight(interval - 1, params), 5000000000);
    EXPECT_EQ(BlockSubsidyForHeight(interval, params), 2500000000);
    EXPECT_EQ(BlockSubsidyForHeight(interval * 32, params), 1);
    EXPECT_EQ(BlockSubsidyForHeight(interval * 33, params), 0);
    EXPECT_EQ(BlockSubsidyForHeight(interval * 64, params), 0);

    Consensus::Params small = CChainParams::CreateRegtest({})->GetConsensus();
    EXPECT_EQ(BlockSubsidyForHeight(small.nHalvingInterval * 64, small), 0);
    EXPECT_EQ(BlockSubsidyForHeight(small.nHalvingInterval * 63, small), 0); // 5e9 >> 63
    EXPECT_EQ(BlockSubsidyForHeight(small.nHalvingInterval * 3, small), 625000000);
}

TEST_F(ContextualBlockTest, CoinbaseCommitmentAddsReservedValueOnlyFromSegwitHeight)
{
    CBlock block = MakeBlock(params, 100);
    params.nSegwitHeight = 200;
    std::vector<unsigned char> commitment = BuildCoinbaseCommitment(block, chain.At(99), params);
    ASSERT_EQ(commitment.size(), 38U);
    EXPECT_EQ(GetWitnessCommitmentIndex(block), 1);
    EXPECT_TRUE(block.vtx[0]->vin[0].scriptWitness.IsNull());

    // Already committed: nothing new, but from the segwit height on the reserved value is added.
    params.nSegwitHeight = 1;
    commitment = BuildCoinbaseCommitment(block, chain.At(99), params);
    EXPECT_TRUE(commitment.empty());
    ASSERT_EQ(block.vtx[0]->vout.size(), 2U);
    ASSERT_EQ(block.vtx[0]->vin[0].scriptWitness.stack.size(), 1U);
    EXPECT_EQ(block.vtx[0]->vin[0].scriptWitness.stack[0], std::vector<unsigned char>(32, 0));
}

} // namespace
