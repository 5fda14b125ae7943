/*
 * Checks the consensus values that validation derives from a block's place in the chain: its
 * script verification flags, its weight cap with the window counters, and the historical
 * duplicate-transaction exceptions. The flag tests edit a private copy of the regtest parameters
 * and query heights on one prepared index chain, with deployment states cached between calls. The
 * weight tests need no chain: they put a state into a single predecessor entry and look at the
 * state computed for the next block. The exception tests use bare index entries that hold a height
 * and a hash.
 */
#include <validation.h>

#include <chain.h>
#include <consensus/flex_weight.h>
#include <kernel/chainparams.h>
#include <script/script_flags.h>
#include <versionbits.h>

#include <validation/index_chain.h>

#include <gtest/gtest.h>

#include <memory>

using Consensus::DeploymentIndex;
using Consensus::VersionBitsDeployment;

namespace {

constexpr uint32_t BASE_FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
// Rules switched on by height. They are kept apart from BASE_FLAGS because an exception entry
// replaces the base flags and leaves these in place.
constexpr uint32_t HEIGHT_FLAGS = SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
                                  SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_ZERO_DUMMY;
constexpr uint32_t POST_GENESIS = 0x6C1000;

class ScriptFlagsTest : public ::testing::Test
{
protected:
    // params is a copy, taken while the temporary chain parameters still exist, so a test can
    // change it without affecting another.
    ScriptFlagsTest() : params{CChainParams::CreateRegtest({})->GetConsensus()}
    {
        // The chain reaches past 3200, the greatest height queried. Its block versions carry no
        // deployment bit, so no block signals for taproot.
        chain.ExtendTo(3300, [](int32_t) { return VERSIONBITS_TOP_BITS; });
    }

    // Reads params as they are at the call, but deployment states may come from the cache; clear
    // deployments after changing a deployment that was already queried.
    uint32_t FlagsAt(int32_t height) { return GetBlockScriptFlags(*chain.At(height), params, deployments); }
    VersionBitsDeployment& Taproot() { return params.deployments[size_t(DeploymentIndex::Taproot)]; }

    Consensus::Params params;
    DeploymentStateCache deployments;
    IndexChain chain;
};

TEST_F(ScriptFlagsTest, GenesisAndLaterBlocks)
{
    // Regtest activates the buried rules at height 1 and never activates taproot.
    EXPECT_EQ(FlagsAt(0), BASE_FLAGS | SCRIPT_VERIFY_HARDFORK);
    EXPECT_EQ(FlagsAt(0), 0x400801U);
    EXPECT_EQ(FlagsAt(1), BASE_FLAGS | HEIGHT_FLAGS | POST_GENESIS);
    // POST_GENESIS supplies 0x6C1000, and the base and height flags together supply the remaining
    // 0xE15.
    EXPECT_EQ(FlagsAt(1), 0x6C1E15U);

    // The activation height itself is included: with 10, block 9 lacks the flag and block 10 has
    // it.
    params.nBip66Height = 10;
    params.nCsvHeight = 20;
    EXPECT_EQ(FlagsAt(9) & SCRIPT_VERIFY_DERSIG, 0U);
    EXPECT_NE(FlagsAt(10) & SCRIPT_VERIFY_DERSIG, 0U);
    EXPECT_EQ(FlagsAt(19) & SCRIPT_VERIFY_CHECKSEQUENCEVERIFY, 0U);
    // Moving the CSV height does not delay the flags in POST_GENESIS.
    EXPECT_EQ(FlagsAt(19) & POST_GENESIS, POST_GENESIS);
}

TEST_F(ScriptFlagsTest, ExceptionTableReplacesTheStartValue)
{
    // The table is keyed by block hash, so the entry affects block 50 and not its successor. An
    // empty start value drops BASE_FLAGS, while the other flags are still added.
    params.mapScriptFlagExceptions[*chain.At(50)->phashBlock] = SCRIPT_VERIFY_NONE;
    EXPECT_EQ(FlagsAt(50), HEIGHT_FLAGS | POST_GENESIS);
    EXPECT_EQ(FlagsAt(51), BASE_FLAGS | HEIGHT_FLAGS | POST_GENESIS);
}

TEST_F(ScriptFlagsTest, TaprootLapsesAfterItsActiveDuration)
{
    Taproot().nStartTime = 0;
    Taproot().nTimeout = VersionBitsDeployment::NO_TIMEOUT;
    // With no signalling and no timeout, this height is what forces activation: block 2880 is the
    // first with the flag.
    Taproot().max_activation_height = 2880;
    EXPECT_EQ(FlagsAt(2879) & SCRIPT_VERIFY_TAPROOT, 0U);
    EXPECT_NE(FlagsAt(2880) & SCRIPT_VERIFY_TAPROOT, 0U);
    EXPECT_NE(FlagsAt(3200) & SCRIPT_VERIFY_TAPROOT, 0U); // forever without a duration

    Taproot().active_duration = 240;
    // The queries above cached states computed without a duration, so they are dropped before
    // asking again.
    deployments.Clear();
    // Active from 2880 for 240 blocks: 3119 is the last height with the flag, and 2880 + 240 =
    // 3120 the first without it.
    EXPECT_NE(FlagsAt(3119) & SCRIPT_VERIFY_TAPROOT, 0U);
    EXPECT_EQ(FlagsAt(3120) & SCRIPT_VERIFY_TAPROOT, 0U);
}

TEST_F(ScriptFlagsTest, AlwaysActiveTaprootWithADurationLapsesToo)
{
    // Active at every height with a since-height of 0, so the duration counts from the genesis block.
    Taproot().nStartTime = VersionBitsDeployment::ALWAYS_ACTIVE;
    Taproot().active_duration = 240;
    EXPECT_NE(FlagsAt(0) & SCRIPT_VERIFY_TAPROOT, 0U);
    EXPECT_NE(FlagsAt(239) & SCRIPT_VERIFY_TAPROOT, 0U);
    EXPECT_EQ(FlagsAt(240) & SCRIPT_VERIFY_TAPROOT, 0U);
}

TEST(ScriptFlags, EntryWithoutHashIsAnInternalError)
{
    const Consensus::Params params = CChainParams::CreateRegtest({})->GetConsensus();
    DeploymentStateCache deployments;
    // A default entry has no block hash, which the lookup in the exception table needs.
    CBlockIndex entry;
    EXPECT_THROW(GetBlockScriptFlags(entry, params, deployments), NonFatalCheckError);
}

//! Weights relative to the starting cap: full leaves less room than two cheapest spends, light is below a fifth.
constexpr uint64_t CAP = 2400000;
constexpr uint64_t FULL = CAP - 10;
// 2400000 / 5 - 1 = 479999, the largest weight that still counts as light.
constexpr uint64_t LIGHT = CAP / 5 - 1;
// Neither full nor light, so such a block leaves both counters alone.
constexpr uint64_t MIDDLE = CAP / 2;
constexpr int32_t FLAGS_WINDOW = 160;

TEST(BlockWeightCap, FirstBlockSetsOneCounterAtMost)
{
    for (int32_t height : {0, 5}) {
        const FlexWeightState full = BlockWeightCapState(nullptr, height, FULL, FLAGS_WINDOW);
        EXPECT_EQ(full.cap, CAP);
        EXPECT_EQ(full.counters, (FlexWindowCounters{1, 0}));
        EXPECT_EQ(BlockWeightCapState(nullptr, height, LIGHT, FLAGS_WINDOW).counters, (FlexWindowCounters{0, 1}));
        EXPECT_EQ(BlockWeightCapState(nullptr, height, MIDDLE, FLAGS_WINDOW).counters, (FlexWindowCounters{0, 0}));
    }
    // A predecessor at height 0 changes nothing either.
    CBlockIndex prev;
    // Values unlike the starting state, so the test would notice if anything were carried over
    // into height 0.
    prev.m_flex_state = {5000000, {7, 7}};
    EXPECT_EQ(BlockWeightCapState(&prev, 0, FULL, FLAGS_WINDOW), (FlexWeightState{CAP, {1, 0}}));
}

TEST(BlockWeightCap, CountersCarryWithinAWindowAndRestartAtItsEnd)
{
    CBlockIndex prev;
    // The first counter is for full blocks, the second for light ones.
    prev.m_flex_state = {CAP, {5, 7}};
    EXPECT_EQ(BlockWeightCapState(&prev, 17, FULL, FLAGS_WINDOW), (FlexWeightState{CAP, {6, 7}}));
    EXPECT_EQ(BlockWeightCapState(&prev, 17, LIGHT, FLAGS_WINDOW), (FlexWeightState{CAP, {5, 8}}));
    EXPECT_EQ(BlockWeightCapState(&prev, 17, MIDDLE, FLAGS_WINDOW), (FlexWeightState{CAP, {5, 7}}));
    // Height 160 opens a new window: the old counts are dropped first and the block itself is then
    // counted, hence {1, 0} and not {0, 0}.
    EXPECT_EQ(BlockWeightCapState(&prev, FLAGS_WINDOW, FULL, FLAGS_WINDOW), (FlexWeightState{CAP, {1, 0}}));
    EXPECT_EQ(BlockWeightCapState(&prev, 2 * FLAGS_WINDOW, MIDDLE, FLAGS_WINDOW), (FlexWeightState{CAP, {0, 0}}));
}

TEST(BlockWeightCap, CapFollowsTheWindowStatistics)
{
    CBlockIndex prev;
    // 160 * 4 / 5 = 128 full blocks raise the cap by 3/25, from 2400000 to 2688000.
    prev.m_flex_state = {CAP, {FLAGS_WINDOW * 4 / 5, 0}}; // four fifths full
    EXPECT_EQ(BlockWeightCapState(&prev, FLAGS_WINDOW, MIDDLE, FLAGS_WINDOW).cap, CAP * 28 / 25);
    EXPECT_EQ(BlockWeightCapState(&prev, FLAGS_WINDOW + 1, MIDDLE, FLAGS_WINDOW).cap, CAP); // only at the boundary

    // A window of 160 light blocks halves the raised cap, from 9600000 to 4800000.
    prev.m_flex_state = {CAP * 4, {0, FLAGS_WINDOW}};
    EXPECT_EQ(BlockWeightCapState(&prev, FLAGS_WINDOW, MIDDLE, FLAGS_WINDOW).cap, CAP * 2);
}

TEST(BlockWeightCap, CountersSaturate)
{
    CBlockIndex prev;
    // One more block must leave a counter at its maximum; wrapping to 0 would erase the window's
    // statistics.
    prev.m_flex_state = {CAP, {UINT32_MAX, UINT32_MAX}};
    EXPECT_EQ(BlockWeightCapState(&prev, 3, FULL, FLAGS_WINDOW).counters, (FlexWindowCounters{UINT32_MAX, UINT32_MAX}));
    EXPECT_EQ(BlockWeightCapState(&prev, 3, LIGHT, FLAGS_WINDOW).counters, (FlexWindowCounters{UINT32_MAX, UINT32_MAX}));
}

TEST(HistoricalBlocks, ExceptionsMatchHeightAndHash)
{
    const uint256 h91842{"00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec"};
    const uint256 h91880{"00000000000743f190a18c5577a3c2d2a1f610ae9601ac046a38084ccb7cd721"};
    const uint256 h91722{"00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e"};
    const uint256 h91812{"00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f"};
    // The entry keeps a pointer to the caller's hash, so the hash has to outlive it; pass a named
    // variable, not a temporary.
    const auto entry = [](int32_t height, const uint256& hash) {
        CBlockIndex index;
        index.nHeight = height;
        index.phashBlock = &hash;
        return index;
    };
    EXPECT_TRUE(IsDuplicateTxidException(entry(91842, h91842)));
    EXPECT_TRUE(IsDuplicateTxidException(entry(91880, h91880)));
    // Height and hash must belong together: a listed height with the hash of another listed block
    // does not match.
    EXPECT_FALSE(IsDuplicateTxidException(entry(91842, h91880)));
    EXPECT_FALSE(IsDuplicateTxidException(entry(91843, h91842)));
    // The two exception lists are separate; this block is in the unspendable one.
    EXPECT_FALSE(IsDuplicateTxidException(entry(91722, h91722)));
    EXPECT_TRUE(IsUnspendableDuplicateCoinbase(entry(91722, h91722)));
    EXPECT_TRUE(IsUnspendableDuplicateCoinbase(entry(91812, h91812)));
    EXPECT_FALSE(IsUnspendableDuplicateCoinbase(entry(91812, h91722)));

    // Other heights are decided without the hash; a matching height needs it.
    CBlockIndex no_hash;
    no_hash.nHeight = 100;
    EXPECT_FALSE(IsDuplicateTxidException(no_hash));
    no_hash.nHeight = 91842;
    EXPECT_THROW(IsDuplicateTxidException(no_hash), NonFatalCheckError);
}

} // namespace
