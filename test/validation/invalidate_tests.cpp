// Changes to the best chain that do not come from new blocks: invalidation, reconsideration, preferred blocks and
// the start-up correction of blocks inherited without the version-2 header.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

using regtest_chain::ChainBuilder;
using BlockRef = std::shared_ptr<const CBlock>;

/** Counts tip notifications and progress reports. */
class CountingNotifications : public RecordingNotifications
{
public:
    int tips{0};
    std::vector<std::pair<std::string, int>> progress;
    kernel::InterruptResult blockTip(SynchronizationState, const CBlockIndex&) override
    {
        ++tips;
        return {};
    }
    void ReportProgress(const bilingual_str& title, int32_t percent, bool) override
    {
        progress.emplace_back(title.untranslated, percent);
    }
};

/** A node with a main chain of 10 blocks (the tip) and a side branch of 2 blocks on block 6. */
class InvalidateTest : public ::testing::Test
{
protected:
    InvalidateTest()
        : params{CChainParams::CreateRegtest({})}, builder{*params},
          chainman{chainstate_setup::MakeChainstateManager(scratch.Path(), *params, notifications, interrupt)}
    {
        EXPECT_TRUE(chainstate_setup::InitFreshChainstate(*chainman));
        main_chain = builder.Extend(builder.GenesisHash(), 10);
        side = builder.Extend(Hash(main_chain[5]), 2);
        Process(main_chain);
        Process(side);
        chainstate = &chainman->CurrentChainstate();
    }

    static uint256 Hash(const BlockRef& block) { return GetBlockIdentity(*block); }

    void Process(const std::vector<BlockRef>& blocks)
    {
        for (const BlockRef& block : blocks) EXPECT_TRUE(chainman->ProcessNewBlock(block, true, true, nullptr));
    }

    CBlockIndex* Entry(const BlockRef& block)
    {
        std::lock_guard lock{cs_main};
        return chainman->m_blockman.LookupBlockIndex(Hash(block));
    }

    uint256 Tip()
    {
        std::lock_guard lock{cs_main};
        return chainman->ActiveTip()->GetBlockHash();
    }

    uint32_t Failure(const BlockRef& block) { return Entry(block)->nStatus & BLOCK_FAILED_MASK; }

    bool Activate()
    {
        BlockValidationState state;
        return chainstate->ActivateBestChain(state, nullptr);
    }

    ScratchDir scratch;
    std::unique_ptr<const CChainParams> params;
    ChainBuilder builder;
    CountingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
    std::vector<BlockRef> main_chain; // heights 1-10
    std::vector<BlockRef> side;       // heights 7-8 on main height 6
};

TEST_F(InvalidateTest, InvalidatingAnActiveBlockRewindsBelowIt)
{
    ASSERT_EQ(Tip(), Hash(main_chain[9]));
    const int tips_before = notifications.tips;
    BlockValidationState state;
    ASSERT_TRUE(chainstate->InvalidateBlock(state, Entry(main_chain[6]))); // height 7, three below the tip
    EXPECT_EQ(Tip(), Hash(main_chain[5]));
    EXPECT_EQ(Failure(main_chain[6]), uint32_t{BLOCK_FAILED_VALID});
    for (int h = 8; h <= 10; ++h) EXPECT_EQ(Failure(main_chain[h - 1]), uint32_t{BLOCK_FAILED_ANCESTOR}) << h;
    EXPECT_EQ(notifications.tips, tips_before + 1);
    {
        std::lock_guard lock{cs_main};
        EXPECT_TRUE(chainman->m_invalid_block_set.count(Entry(main_chain[6])));
        // The side branch does not sort before the new tip: it is a candidate again.
        EXPECT_TRUE(chainstate->setBlockIndexCandidates.count(Entry(side[1])));
    }
    ASSERT_TRUE(Activate());
    EXPECT_EQ(Tip(), Hash(side[1]));

    // Reconsidering clears the marks and the longer chain wins again.
    {
        std::lock_guard lock{cs_main};
        chainstate->ClearBlockFailure(Entry(main_chain[6]));
    }
    ASSERT_TRUE(Activate());
    EXPECT_EQ(Tip(), Hash(main_chain[9]));
    for (const BlockRef& b : main_chain) EXPECT_EQ(Failure(b), 0u);
    chainman->CheckBlockIndex();
}

TEST_F(InvalidateTest, InvalidatingASideBlockMarksItsBranchOnly)
{
    const int tips_before = notifications.tips;
    BlockValidationState state;
    ASSERT_TRUE(chainstate->InvalidateBlock(state, Entry(side[0])));
    EXPECT_EQ(Tip(), Hash(main_chain[9]));
    EXPECT_EQ(Failure(side[0]), uint32_t{BLOCK_FAILED_VALID});
    EXPECT_EQ(Failure(side[1]), uint32_t{BLOCK_FAILED_ANCESTOR});
    EXPECT_EQ(notifications.tips, tips_before);
    {
        std::lock_guard lock{cs_main};
        EXPECT_FALSE(chainstate->setBlockIndexCandidates.count(Entry(side[1])));
        EXPECT_EQ(chainman->m_best_invalid_block, Entry(side[0]));
    }
}

TEST_F(InvalidateTest, GenesisCannotBeInvalidated)
{
    CBlockIndex* genesis;
    {
        std::lock_guard lock{cs_main};
        genesis = chainman->ActiveChain().Genesis();
    }
    BlockValidationState state;
    EXPECT_FALSE(chainstate->InvalidateBlock(state, genesis));
    EXPECT_EQ(genesis->nStatus & BLOCK_FAILED_MASK, 0u);
    EXPECT_EQ(Tip(), Hash(main_chain[9]));
}

TEST_F(InvalidateTest, PreferredBlocksWinTiesInTheOrderPreferred)
{
    // Two more tips of equal work on block 9: the first one received is active.
    const BlockRef a = builder.Build(Hash(main_chain[8]));
    const BlockRef b = builder.Build(Hash(main_chain[8]));
    Process({a, b});
    ASSERT_EQ(Tip(), Hash(main_chain[9]));

    struct Step {
        BlockRef preferred;
        int32_t sequence_id;
    };
    for (const Step& step : {Step{a, -1}, Step{b, -2}, Step{main_chain[9], -3}, Step{a, -4}}) {
        BlockValidationState state;
        ASSERT_TRUE(chainstate->PreferBlock(state, Entry(step.preferred)));
        EXPECT_EQ(Tip(), Hash(step.preferred));
        EXPECT_EQ(Entry(step.preferred)->nSequenceId, step.sequence_id);
    }
    // Less work than the tip: nothing happens.
    BlockValidationState state;
    const int32_t side_id = Entry(side[1])->nSequenceId;
    ASSERT_TRUE(chainstate->PreferBlock(state, Entry(side[1])));
    EXPECT_EQ(Tip(), Hash(a));
    EXPECT_EQ(Entry(side[1])->nSequenceId, side_id);

    // Once the chain has grown, preferences count from -1 again.
    const BlockRef c = builder.Build(Hash(a));
    const BlockRef d = builder.Build(Hash(a));
    Process({c, d});
    ASSERT_TRUE(chainstate->PreferBlock(state, Entry(d)));
    EXPECT_EQ(Tip(), Hash(d));
    EXPECT_EQ(Entry(d)->nSequenceId, -1);
}

TEST_F(InvalidateTest, InheritedLegacyBlocksAreCorrectedOnce)
{
    // Block 5 of the active chain carries the mark of a header that is not version 2, as an older client stored it.
    Entry(main_chain[4])->is_v2 = false;
    bilingual_str error;
    ASSERT_TRUE(chainstate->CorrectRdtsInvalidBlocks(error)) << error.untranslated;
    // The side branch descends from block 5 as well, so the tip falls to block 4.
    EXPECT_EQ(Tip(), Hash(main_chain[3]));
    EXPECT_EQ(Failure(main_chain[4]), uint32_t{BLOCK_FAILED_VALID});
    EXPECT_EQ(Failure(side[1]), uint32_t{BLOCK_FAILED_ANCESTOR});
    ASSERT_FALSE(notifications.progress.empty());
    EXPECT_EQ(notifications.progress.front(), (std::pair<std::string, int>{"Correcting inherited chain state…", 0}));
    EXPECT_EQ(notifications.progress.back(), (std::pair<std::string, int>{"", 100}));

    // The next start finds nothing to do and says nothing.
    notifications.progress.clear();
    ASSERT_TRUE(chainstate->CorrectRdtsInvalidBlocks(error));
    EXPECT_TRUE(notifications.progress.empty());
    EXPECT_EQ(Tip(), Hash(main_chain[3]));
}

TEST_F(InvalidateTest, InheritedBlockNeedingPrunedDataFailsAndChangesNothing)
{
    {
        std::lock_guard lock{cs_main};
        Entry(main_chain[4])->is_v2 = false;
        // The data of block 8 is gone.
        chainman->m_blockman.m_have_pruned = true;
        Entry(main_chain[7])->nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
    }
    bilingual_str error;
    EXPECT_FALSE(chainstate->CorrectRdtsInvalidBlocks(error));
    EXPECT_EQ(error.untranslated, "A block inherited from a client that was not enforcing the BLAKE2b hardfork is "
                                  "invalid under it, and correcting it needs block data that has been pruned");
    EXPECT_EQ(Tip(), Hash(main_chain[9]));
    EXPECT_EQ(Failure(main_chain[4]), 0u);
}

} // namespace
