// The block index consistency check and the small index operations around loading: failure marks, the witness
// check and the prune range.

#include <validation.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using regtest_chain::ChainBuilder;

/**
 * A hand-built block index: genesis and blocks 1-5 connected (the active chain, tip 5 the only candidate), a fork
 * of two headers on block 3 without data, and a fork on block 2 whose second block has data while its parent has
 * none (so it waits in the unlinked list). Every invariant of the consistency check holds.
 */
class BlockIndexCheckTest : public ::testing::Test
{
protected:
    // Entries, active chain, candidate set and unlinked list are filled by hand, without
    // processing a block, so whatever the check compares has to be made to agree here.
    BlockIndexCheckTest()
        : params{CChainParams::CreateRegtest({})}, builder{*params},
          chainman{chainstate_setup::MakeChainstateManager(scratch.Path(), *params, notifications, interrupt)}
    {
        std::lock_guard lock{cs_main};
        chainstate = &chainman->CreateInitialChainstate(nullptr);
        CBlockIndex* prev = Connected(params->GenesisBlock());
        // Each round stores the previous entry before making the next: round 1 stores genesis and
        // makes height 1, round 5 stores height 4 and makes height 5. The tip is therefore still
        // outside the vector when the loop ends, and is appended after it.
        for (int i = 1; i <= 5; ++i) {
            main.push_back(prev);
            prev = Connected(*builder.Build(prev->GetBlockHash()));
        }
        main.push_back(prev);
        chainstate->m_chain.ResetToTip(main[5]);
        chainstate->setBlockIndexCandidates.insert(main[5]);

        header_fork.push_back(HeaderOnly(*builder.Build(main[3]->GetBlockHash())));
        header_fork.push_back(HeaderOnly(*builder.Build(header_fork[0]->GetBlockHash())));

        // Height 3, without data. No member keeps it; it is reached as the parent of the height 4
        // entry that waits for it.
        CBlockIndex* missing = HeaderOnly(*builder.Build(main[2]->GetBlockHash()));
        unlinked = HeaderOnly(*builder.Build(missing->GetBlockHash()));
        GiveData(*unlinked, /*chain_tx_known=*/false);
        // The key is the parent whose data is lacking, the value the block that waits for it.
        chainman->m_blockman.m_unlinked_blocks.emplace(missing, unlinked);
    }

    // Indexes the header without marking any data as received. The best header passes through a
    // local and is written back, so whatever the call leaves there becomes the manager's best
    // header.
    CBlockIndex* HeaderOnly(const CBlockHeader& header)
    {
        CBlockIndex* best = chainman->m_best_header;
        CBlockIndex* entry = chainman->m_blockman.IndexNewHeader(header, best);
        chainman->m_best_header = best;
        return entry;
    }

    //! Data received and the transactions checked; the chain transaction count is known when every ancestor's is.
    static void GiveData(CBlockIndex& entry, bool chain_tx_known)
    {
        entry.nTx = 1;
        entry.nStatus |= BLOCK_HAVE_DATA;
        entry.PromoteValidity(BLOCK_VALID_TRANSACTIONS);
        // The parent must have its count first: genesis has no parent and gets 1, each block adds
        // its single transaction, and main[5] ends at 6. The waiting block skips this, because its
        // parent has no count to build on.
        if (chain_tx_known) entry.m_chain_tx_count = (entry.pprev ? entry.pprev->m_chain_tx_count : 0) + 1;
    }

    // Sets the flags a fully validated block would carry, but writes no block or undo data, so
    // these entries suit tests of the index and not of reading blocks back. Call it for the parent
    // before the child.
    CBlockIndex* Connected(const CBlockHeader& header)
    {
        CBlockIndex* entry = HeaderOnly(header);
        GiveData(*entry, true);
        entry->nStatus |= BLOCK_HAVE_UNDO | BLOCK_WITNESS_CHECKED;
        entry->PromoteValidity(BLOCK_VALID_SCRIPTS);
        return entry;
    }

    // Declaration order matters: the manager is constructed from the directory, parameters,
    // notifications and interrupt above it, and, being destroyed in reverse order, goes before
    // them.
    ScratchDir scratch;
    std::unique_ptr<const CChainParams> params;
    ChainBuilder builder;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    // This and the entry pointers below own nothing; they are valid only as long as the manager
    // is.
    Chainstate* chainstate{nullptr};
    std::vector<CBlockIndex*> main;        // heights 0-5
    std::vector<CBlockIndex*> header_fork; // heights 4-5 on main[3]
    CBlockIndex* unlinked{nullptr};        // height 4, data but no parent data
};

TEST_F(BlockIndexCheckTest, ConsistentIndexPasses)
{
    // A broken invariant ends the process, so returning from the call is the whole result. The
    // death cases below start from this same state, and mean something only while it passes.
    chainman->CheckBlockIndex();
    SUCCEED();
}

using BlockIndexCheckDeathTest = BlockIndexCheckTest;

TEST_F(BlockIndexCheckDeathTest, EachBrokenInvariantStopsTheProcess)
{
    // In this style the child process runs the test again from its start, so it builds its own
    // fixture instead of continuing from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void()> corrupt;
        // It is matched as a regular expression, so a dot stands in for each parenthesis. The
        // closing quote and "failed" pin the fragment to the end of the expression:
        // "count.pindex.' failed" does not match a failure of "count(pindex) == 0".
        const char* assertion; // a fragment of the failed expression
    };
    // Each case disturbs one relation of the consistent fixture. The last one empties the chain
    // while the index still holds ten entries: six connected, two in the header fork, and the
    // waiting block with its parent.
    const std::vector<Case> cases{
        {"tip missing from the candidates", [this] { chainstate->setBlockIndexCandidates.erase(main[5]); },
         "count.pindex.' failed"},
        {"header-only block as a candidate",
         [this] { chainstate->setBlockIndexCandidates.insert(header_fork[1]); }, "count.pindex. == 0' failed"},
        {"undo data without block data", [this] { header_fork[0]->nStatus |= BLOCK_HAVE_UNDO; },
         "nStatus & BLOCK_HAVE_DATA' failed"},
        {"wrong chain transaction count", [this] { main[4]->m_chain_tx_count += 1; },
         "pprev->m_chain_tx_count' failed"},
        {"data flag lost without pruning", [this] { main[2]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA}; },
         "nTx == 0.' failed"},
        {"waiting block not in the unlinked list", [this] { chainman->m_blockman.m_unlinked_blocks.clear(); },
         "foundInUnlinked' failed"},
        {"unlinked entry without data",
         [this] { chainman->m_blockman.m_unlinked_blocks.emplace(header_fork[0], header_fork[1]); },
         "!foundInUnlinked' failed"},
        {"entries but no active chain", [this] { chainstate->m_chain.Clear(); }, "size.. <= 1' failed"},
    };
    for (const Case& c : cases) {
        // The corruption happens only in the child, so the parent's index stays intact and the
        // cases do not build on each other. The lock too is taken only there.
        EXPECT_DEATH(
            {
                std::lock_guard lock{cs_main};
                c.corrupt();
                chainman->CheckBlockIndex();
            },
            c.assertion)
            << c.what;
    }
}

TEST(BlockIndexCheckFrequency, ZeroNeverChecksAndOneAlwaysDoes)
{
    ScratchDir scratch;
    const auto params = CChainParams::CreateRegtest({});
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    for (const int32_t every : {0, 1}) {
        chainstate_setup::SetupOptions setup;
        setup.check_block_index = every;
        // Each manager gets a directory of its own, named "0" or "1".
        auto chainman = chainstate_setup::MakeChainstateManager(scratch.Path() / std::to_string(every), *params,
                                                                notifications, interrupt, setup);
        // The answer has to hold on every one of the twenty calls, not just on the first.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(chainman->ShouldCheckBlockIndex(), every == 1);
    }
}

TEST_F(BlockIndexCheckTest, ClearBlockFailureClearsDescendantsAndAncestors)
{
    std::lock_guard lock{cs_main};
    // Two blocks on the tip with data, found invalid: 6 itself, 7 through its parent.
    CBlockIndex* six = Connected(*builder.Build(main[5]->GetBlockHash()));
    CBlockIndex* seven = Connected(*builder.Build(six->GetBlockHash()));

    struct Case {
        const char* what;
        CBlockIndex* cleared;
    };
    // Clearing undoes the failure state, so each round sets it up anew. Whichever of the two
    // blocks is named, both must come out clean: seven is reached from six as a descendant, six
    // from seven as an ancestor.
    for (const Case& c : {Case{"the invalid block", six}, Case{"its failed descendant", seven}}) {
        six->nStatus |= BLOCK_FAILED_VALID;
        seven->nStatus |= BLOCK_FAILED_ANCESTOR;
        chainman->m_invalid_block_set.insert(six);
        chainman->m_best_invalid_block = seven;
        // Emptied so that an entry found here afterwards was put there by the clearing, not by
        // indexing or by the round before.
        chainman->m_blockman.m_dirty_index_entries.clear();
        // The first round ends with seven among the candidates; left in, it would satisfy the
        // second round's check without the clearing having done anything.
        chainstate->setBlockIndexCandidates.erase(six);
        chainstate->setBlockIndexCandidates.erase(seven);
        chainstate->ClearBlockFailure(c.cleared);
        for (CBlockIndex* e : {six, seven}) {
            EXPECT_EQ(e->nStatus & BLOCK_FAILED_MASK, 0u) << c.what;
            EXPECT_TRUE(chainman->m_blockman.m_dirty_index_entries.count(e)) << c.what;
            EXPECT_FALSE(chainman->m_invalid_block_set.count(e)) << c.what;
        }
        // It pointed to seven, which is no longer invalid.
        EXPECT_EQ(chainman->m_best_invalid_block, nullptr) << c.what;
        // More work than the tip: both are candidates again.
        EXPECT_TRUE(chainstate->setBlockIndexCandidates.count(seven)) << c.what;
    }
    // An entry of a side branch with less work than the tip is cleared but not offered as a candidate.
    unlinked->nStatus |= BLOCK_FAILED_VALID;
    chainstate->ClearBlockFailure(unlinked);
    EXPECT_EQ(unlinked->nStatus & BLOCK_FAILED_MASK, 0u);
    EXPECT_FALSE(chainstate->setBlockIndexCandidates.count(unlinked));
}

TEST_F(BlockIndexCheckTest, WitnessDataMissingLooksAtTheActiveChainAboveTheSegwitHeight)
{
    std::lock_guard lock{cs_main};
    // The cases rest on this height: genesis at 0 is exempt, while heights 1 to 5 need the flag.
    ASSERT_EQ(params->GetConsensus().nSegwitHeight, 1);
    struct Case {
        const char* what;
        int unchecked_height; // -1: none
        bool missing;
    };
    const std::vector<Case> cases{
        {"every block checked", -1, false},
        {"the genesis block is below the height", 0, false},
        {"a block in the middle", 3, true},
        {"the tip", 5, true},
    };
    for (const Case& c : cases) {
        // Restores the flag that the previous case took away, so at most one block lacks it.
        for (CBlockIndex* e : main) e->nStatus |= BLOCK_WITNESS_CHECKED;
        if (c.unchecked_height >= 0) main[c.unchecked_height]->nStatus &= ~uint32_t{BLOCK_WITNESS_CHECKED};
        EXPECT_EQ(chainstate->WitnessDataMissing(), c.missing) << c.what;
    }
    // A block off the active chain does not count.
    for (CBlockIndex* e : main) e->nStatus |= BLOCK_WITNESS_CHECKED;
    header_fork[1]->nStatus &= ~uint32_t{BLOCK_WITNESS_CHECKED};
    EXPECT_FALSE(chainstate->WitnessDataMissing());
    // With an empty chain there is no block that could lack its witness data.
    chainstate->m_chain.Clear();
    EXPECT_FALSE(chainstate->WitnessDataMissing());
}

TEST_F(BlockIndexCheckTest, PruneRangeKeepsTheLast288Blocks)
{
    std::lock_guard lock{cs_main};
    // A long chain of headers for the heights only.
    CBlockIndex* prev = main[5];
    std::vector<CBlockIndex*> chain(main.begin(), main.end());
    // The vector already holds heights 0 to 5, so after this chain[h] is the entry at height h, up
    // to 300.
    for (int h = 6; h <= 300; ++h) {
        prev = HeaderOnly(*builder.Build(prev->GetBlockHash()));
        chain.push_back(prev);
    }
    struct Case {
        int height;
        int last_allowed;
        // First and last height that may be pruned; {0, 0} when there is nothing to prune.
        std::pair<int, int> range;
    };
    // The last height is the smaller of tip minus 288 and the caller's limit, and not below 0. Tip
    // 300 gives 12, which keeps the 288 blocks 13 to 300; a limit of 5 lowers it to 5. Tip 289
    // gives 1, tip 288 gives 0, and shorter chains stay at 0.
    const std::vector<Case> cases{
        {300, 1000, {0, 12}},
        {300, 5, {0, 5}},
        {289, 1000, {0, 1}},
        {288, 1000, {0, 0}},
        {200, 1000, {0, 0}},
        {0, 1000, {0, 0}},
    };
    for (const Case& c : cases) {
        // Moves the active tip directly, with nothing disconnected, which is why entries without
        // data are enough here.
        chainstate->m_chain.ResetToTip(chain[c.height]);
        EXPECT_EQ(chainman->GetPruneRange(*chainstate, c.last_allowed), c.range) << c.height << " " << c.last_allowed;
    }
}

} // namespace
