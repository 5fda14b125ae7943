// The chain interface over a real chainstate: block queries, the answers of a node without mempool, settings,
// notifications on the scheduler thread and RPC registrations.

#include <interfaces/chain.h>

#include <node_init/node_interfaces_fixture.h>

#include <chain.h>
#include <consensus/validation.h>
#include <common/args.h>
#include <interfaces/handler.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <textformat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using interfaces::FoundBlock;
using interfaces::SettingsAction;
using iface_test::BlockPtr;
using iface_test::NodeInterfacesTest;

//! A hash no block of these tests has.
constexpr uint256 CHAIN_TEST_UNKNOWN_HASH{"4242424242424242424242424242424242424242424242424242424242424242"};

// Test chain for the block queries: the fixture builds a real chainstate, mines five blocks on
// genesis and then makes the chain interface over the same node. The tests compare what the
// interface answers with the block index read directly through Index, so an expected value seldom
// comes from the interface itself.
class ChainQueryTest : public NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        MakeChainstate();
        m_blocks = Mine(5);
        m_chain = interfaces::MakeChain(m_node);
    }

    // Looks the block up on the chain active at the moment of the call and holds cs_main just for
    // that lookup; the returned reference is used after the lock is gone. The height must lie on
    // the active chain, 0 to 5 after SetUp, because the pointer is dereferenced with no null
    // check. Once the tip is invalidated, height 5 no longer qualifies.
    const CBlockIndex& Index(int height)
    {
        std::lock_guard lock{cs_main};
        return *m_node.chainman->ActiveChain()[height];
    }

    // Offset by one from the heights, since genesis is not in it: m_blocks[2] is the block at
    // height 3.
    std::vector<BlockPtr> m_blocks; // heights 1 to 5
    std::unique_ptr<interfaces::Chain> m_chain;
};

TEST_F(ChainQueryTest, FindBlockWritesOnlyTheRequestedFactsAndNothingForAnUnknownHash)
{
    // Start values that no block here has, so a write made for the unknown hash would show up in
    // the checks after the first query.
    uint256 hash{uint256::ONE};
    int32_t height{-7};
    int64_t time{-7}, max_time{-7}, mtp{-7};
    bool in_active{false};
    CBlockLocator locator;
    CBlock data;
    FoundBlock record;
    // The setters store where to write, not values, so these locals have to outlive the record.
    // One record can serve several queries, as it does below.
    record.hash(hash).height(height).time(time).maxTime(max_time).mtpTime(mtp).inActiveChain(in_active)
        .locator(locator).data(data);

    // The destinations keep their start values and found is false, so a caller has to look at the
    // answer before using what the destinations hold.
    EXPECT_FALSE(m_chain->findBlock(CHAIN_TEST_UNKNOWN_HASH, record));
    EXPECT_FALSE(record.found);
    EXPECT_EQ(hash, uint256::ONE);
    EXPECT_EQ(height, -7);
    EXPECT_EQ(time, -7);
    EXPECT_EQ(mtp, -7);
    EXPECT_FALSE(in_active);
    EXPECT_TRUE(locator.IsNull());
    EXPECT_TRUE(data.IsNull());

    // The same record again: found must turn from false to true, and the untouched destinations
    // must now be filled.
    const BlockPtr& third{m_blocks[2]};
    ASSERT_TRUE(m_chain->findBlock(GetBlockIdentity(*third), record));
    EXPECT_TRUE(record.found);
    EXPECT_EQ(hash, GetBlockIdentity(*third));
    EXPECT_EQ(height, 3);
    // The header's time is an unsigned 32-bit number; the braces widen it so that both sides have
    // the same type.
    EXPECT_EQ(time, int64_t{third->nTime});
    EXPECT_EQ(max_time, Index(3).MaxTimeSoFar());
    EXPECT_EQ(mtp, Index(3).GetMedianPastTime());
    EXPECT_TRUE(in_active);
    // Compares the whole list of hashes, so the locator must start at block 3 itself and not at
    // the tip.
    EXPECT_EQ(locator.vHave, MakeLocatorFromIndex(&Index(3)).vHave);
    EXPECT_EQ(GetBlockIdentity(data), GetBlockIdentity(*third));
    EXPECT_EQ(data.vtx.size(), third->vtx.size());

    // Without destinations a present block is still found.
    const FoundBlock bare;
    // The record is const and still gets its found flag, so a caller can ask for mere presence
    // without naming any destination.
    EXPECT_TRUE(m_chain->findBlock(GetBlockIdentity(*third), bare));
    EXPECT_TRUE(bare.found);
}

TEST_F(ChainQueryTest, MedianTimePastNearGenesisIsTheUpperMiddleTime)
{
    struct Case {
        int height;
        int64_t expected;
    };
    // Near genesis fewer times are there than the median normally spans. With n sorted times the
    // one at index n/2 is taken: one time gives index 0, two give index 1, the later one, and
    // three give index 1, the true middle, which is block 1's time here.
    const Case cases[]{
        {0, Index(0).BlockTime()},
        {1, std::max(Index(0).BlockTime(), Index(1).BlockTime())},
        {2, Index(1).BlockTime()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        int64_t mtp{0};
        // The temporary FoundBlock lives until the end of the full expression, long enough for the
        // call to write through it into mtp.
        ASSERT_TRUE(m_chain->findBlock(Index(c.height).GetBlockHash(), FoundBlock{}.mtpTime(mtp)));
        EXPECT_EQ(mtp, c.expected);
    }
    // Keeps the row for height 1 meaningful: with equal times the upper and the lower middle could
    // not be told apart.
    EXPECT_GT(Index(1).BlockTime(), Index(0).BlockTime());
}

TEST_F(ChainQueryTest, NextBlockFollowsTheActiveChainAndIsNotFoundAfterTheTip)
{
    uint256 next_hash;
    // A named object rather than a temporary, because its found flag is read after the query. The
    // outer record refers to this one and the query fills it in place.
    const FoundBlock next{FoundBlock{}.hash(next_hash)};
    ASSERT_TRUE(m_chain->findBlock(Index(2).GetBlockHash(), FoundBlock{}.nextBlock(next)));
    EXPECT_TRUE(next.found);
    EXPECT_EQ(next_hash, Index(3).GetBlockHash());

    const FoundBlock after_tip{FoundBlock{}.hash(next_hash)};
    // The outer query succeeds, as block 5 exists; only the nested record tells that nothing
    // follows it.
    EXPECT_TRUE(m_chain->findBlock(Index(5).GetBlockHash(), FoundBlock{}.nextBlock(after_tip)));
    EXPECT_FALSE(after_tip.found);
    // Still the hash from the first query: a nested record that is not found leaves its
    // destination alone, just like an outer one.
    EXPECT_EQ(next_hash, Index(3).GetBlockHash());
}

TEST_F(ChainQueryTest, PrunedDataGivesTheNullBlockAndBreaksBlockRanges)
{
    // The index entry of block 2 stays and only its data goes, so the block can still be found by
    // its hash.
    ForgetBlockData(Index(2).GetBlockHash());
    // Filled with block 3 beforehand, so that a null result proves the query cleared the block and
    // did not merely leave an empty one untouched.
    CBlock data{*m_blocks[2]};
    EXPECT_TRUE(m_chain->findBlock(Index(2).GetBlockHash(), FoundBlock{}.data(data)));
    EXPECT_TRUE(data.IsNull());
    EXPECT_TRUE(data.vtx.empty());

    // One missing block decides the answers that follow: blocks 0, 1, 3, 4 and 5 have data and
    // block 2 has none.
    EXPECT_FALSE(m_chain->haveBlockData(2));
    EXPECT_TRUE(m_chain->haveBlockData(3));
    EXPECT_TRUE(m_chain->hasPrunedBlocks());
    const uint256 tip{Index(5).GetBlockHash()};
    // A range runs from the minimum height up to the given block and includes both ends. From 0 or
    // 2 it takes in the gap at 2; from 3 or 5 it starts above the gap.
    EXPECT_FALSE(m_chain->hasBlockRange(tip, 0));
    EXPECT_FALSE(m_chain->hasBlockRange(tip, 2));
    EXPECT_TRUE(m_chain->hasBlockRange(tip, 3));
    EXPECT_TRUE(m_chain->hasBlockRange(tip, 5));
    // A maximum height cuts the range off below the given block, also inclusively: 0 to 1 stops
    // short of the gap, 0 to 2 reaches it.
    EXPECT_TRUE(m_chain->hasBlockRange(tip, 0, /*max_height=*/1));
    EXPECT_FALSE(m_chain->hasBlockRange(tip, 0, /*max_height=*/2));
    EXPECT_FALSE(m_chain->hasBlockRange(CHAIN_TEST_UNKNOWN_HASH, 0));
}

TEST_F(ChainQueryTest, ABlockReadReachesTheClientAsItsKindWithTheNodesText)
{
    using Kind = interfaces::BlockRead::Kind;
    // Block 2's data gone, as pruning leaves it; block 3's record lying past its file's end, as in a file a crash
    // cut short or zeroed: the node still holds its data, and no record there reads back as the block.
    ForgetBlockData(Index(2).GetBlockHash());
    {
        // Only the stored position changes, under the lock that guards the index. The entry goes
        // on claiming to have data, which separates this case from the pruned block 2.
        std::lock_guard lock{cs_main};
        m_node.chainman->m_blockman.LookupBlockIndex(Index(3).GetBlockHash())->nBlockDataPos = 0x7fff'ff00;
    }
    // Taken after the position was changed, from the same index entry the query will use, so it
    // can be compared word for word with the text the client gets.
    const std::string cut_text{m_node.chainman->m_blockman.UnreadableBlockMessage(Index(3)).untranslated};
    EXPECT_TRUE(cut_text.starts_with(textformat::format("Block %s at height 3 could not be read from ",
                                                        Index(3).GetBlockHash().GetHex())))
        << cut_text;
    // A default BlockRead means a good read without text. The pruned block also has no text, its
    // kind says enough, while the unreadable record carries the node's message.
    const struct {
        int height;
        interfaces::BlockRead read;
    } cases[]{
        {1, {}},
        {2, {Kind::NO_BLOCK_DATA, {}}},
        {3, {Kind::NOT_THE_BLOCK, cut_text}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        CBlock data;
        // Starts as a failure with text, so block 1 passes only if a good read resets both the
        // kind and the text.
        interfaces::BlockRead read{Kind::CANNOT_OPEN, "left over"};
        // The query succeeds in each row, even when the data cannot be had: finding the block and
        // reading it are answered separately.
        ASSERT_TRUE(m_chain->findBlock(Index(c.height).GetBlockHash(), FoundBlock{}.data(data).dataRead(read)));
        EXPECT_EQ(read, c.read);
        // Data and kind have to agree: the block is null exactly when the read was not good.
        EXPECT_EQ(data.IsNull(), c.read.kind != Kind::OK);
    }
    // A client's answer keeps its own text for a record that is not the block, as the node's readers do.
    EXPECT_EQ(cases[2].read.FailureText("Can't read block from disk"), "Can't read block from disk");
}

TEST_F(ChainQueryTest, PruneHeightIsTheHighestBlockWhoseDataWentAndNothingWithoutPruning)
{
    // No value rather than 0, since 0 would read as a pruned genesis block.
    EXPECT_EQ(m_chain->pruneHeight(), std::nullopt);
    // Pruning goes from the bottom: blocks 1 and 2 lost their data.
    ForgetBlockData(Index(1).GetBlockHash());
    ForgetBlockData(Index(2).GetBlockHash());
    // Block 3 is the lowest block above the gap that still has its data, so the height just below
    // it is the answer.
    EXPECT_EQ(m_chain->pruneHeight(), 2);
    // A tip without its data counts as pruned itself.
    ForgetBlockData(Index(5).GetBlockHash());
    // Blocks 3 and 4 still hold data, so the answer cannot come from counting up from the bottom;
    // the tip is looked at first.
    EXPECT_EQ(m_chain->pruneHeight(), 5);
}

TEST_F(ChainQueryTest, HeightsLocatorsAndBlockDataAtTheEdges)
{
    EXPECT_EQ(m_chain->tipHeight(), 5);
    EXPECT_EQ(m_chain->getBlockHash(4), Index(4).GetBlockHash());
    // Heights just outside the chain, one below genesis and one above the tip, answer false
    // instead of failing.
    EXPECT_FALSE(m_chain->haveBlockData(-1));
    EXPECT_FALSE(m_chain->haveBlockData(6));
    EXPECT_TRUE(m_chain->haveBlockData(0));
    // An empty locator shares no listed block with the chain, so the fork falls back to genesis at
    // height 0.
    EXPECT_EQ(m_chain->locatorFork(CBlockLocator{}), 0);
    EXPECT_EQ(m_chain->locatorFork(m_chain->tipLocator()), 5);
    // A round trip: the locator made for block 3 leads back to height 3, although the chain goes
    // on to 5.
    EXPECT_EQ(m_chain->locatorFork(m_chain->activeChainLocator(Index(3).GetBlockHash())), 3);
    EXPECT_TRUE(m_chain->activeChainLocator(CHAIN_TEST_UNKNOWN_HASH).IsNull());
    EXPECT_FALSE(m_chain->hasBlockFilterIndexOfType(BlockFilterType::Basic));
    // No value means that no filter could be consulted. A caller must not take it for a filter
    // that did not match, which would let it skip the block.
    EXPECT_EQ(m_chain->blockFilterMatchesAnyElement(BlockFilterType::Basic, Index(1).GetBlockHash(), {}),
              std::nullopt);
    EXPECT_FALSE(m_chain->hasAssumedValidChain());
    EXPECT_EQ(m_chain->context(), &m_node);
}

TEST_F(ChainQueryTest, AncestorsAndForks)
{
    // A side branch at height 3 on top of block 2; the first-seen tip stays active.
    const BlockPtr side{m_builder.Build(Index(2).GetBlockHash())};
    ASSERT_TRUE(Process(side));
    const uint256 side_hash{GetBlockIdentity(*side)};
    const uint256 tip{Index(5).GetBlockHash()};
    ASSERT_EQ(TipHash(), tip);

    int32_t height{-1};
    // Block 5 has no ancestor above its own height, so 6 fails. Height 5 gives the block itself,
    // which counts as its own ancestor.
    EXPECT_FALSE(m_chain->findAncestorByHeight(tip, 6, FoundBlock{}.height(height)));
    EXPECT_TRUE(m_chain->findAncestorByHeight(tip, 5, FoundBlock{}.height(height)));
    EXPECT_EQ(height, 5);
    EXPECT_FALSE(m_chain->findAncestorByHeight(CHAIN_TEST_UNKNOWN_HASH, 1, FoundBlock{}.height(height)));

    uint256 hash;
    EXPECT_TRUE(m_chain->findAncestorWithHash(tip, tip, FoundBlock{}.hash(hash)));
    EXPECT_EQ(hash, tip);
    EXPECT_TRUE(m_chain->findAncestorWithHash(tip, Index(1).GetBlockHash(), FoundBlock{}.hash(hash)));
    EXPECT_EQ(hash, Index(1).GetBlockHash());
    // The side block is known and lower than the tip, but it is on another branch, so it is no
    // ancestor.
    EXPECT_FALSE(m_chain->findAncestorWithHash(tip, side_hash, FoundBlock{}.hash(hash)));

    // Starts as true, so that the false expected below must have been written by the query.
    bool side_active{true};
    uint256 ancestor, first, second;
    // Three records are filled by one call: the last block both branches have, which is block 2,
    // and then the two given blocks themselves, each with its own facts.
    EXPECT_TRUE(m_chain->findSharedAncestor(tip, side_hash, FoundBlock{}.hash(ancestor), FoundBlock{}.hash(first),
                                            FoundBlock{}.hash(second).inActiveChain(side_active)));
    EXPECT_EQ(ancestor, Index(2).GetBlockHash());
    EXPECT_EQ(first, tip);
    EXPECT_EQ(second, side_hash);
    EXPECT_FALSE(side_active);

    // One unknown hash: no ancestor, but the known block is still filled.
    first.SetNull();
    const FoundBlock no_ancestor;
    // The answer is about the ancestor alone. A false does not mean that the records of the two
    // given blocks stayed empty.
    EXPECT_FALSE(m_chain->findSharedAncestor(tip, CHAIN_TEST_UNKNOWN_HASH, no_ancestor, FoundBlock{}.hash(first), FoundBlock{}));
    EXPECT_FALSE(no_ancestor.found);
    EXPECT_EQ(first, tip);
}

TEST_F(ChainQueryTest, OnlyABlockNeitherActiveNorStillToConnectIsOffTheBestChain)
{
    const uint256 tip{Index(5).GetBlockHash()};
    // A stale side block at height 3; two blocks on the tip stored but not connected; two headers beyond the tip
    // without their blocks, the second of them the best header.
    const BlockPtr side{m_builder.Build(Index(2).GetBlockHash())};
    ASSERT_TRUE(Process(side));
    // Heights from here: header_only is 6 on the tip at 5, best_header is 7 on top of it, and the
    // two stored blocks are further candidates at 6.
    const BlockPtr header_only{m_builder.Build(tip)};
    const BlockPtr best_header{m_builder.Build(GetBlockIdentity(*header_only))};
    const BlockPtr stored_first{m_builder.Build(tip)};
    const BlockPtr stored_second{m_builder.Build(tip)};
    {
        // AcceptBlock is called with cs_main held, and one lock covers both blocks.
        std::lock_guard lock{cs_main};
        for (const BlockPtr& block : {stored_first, stored_second}) {
            BlockValidationState state;
            // Stores the block without going on to activate the best chain, which is what leaves a
            // block with more work than the tip unconnected. Process, used for the side block
            // above, would not give that state.
            ASSERT_TRUE(m_node.chainman->AcceptBlock(block, state, nullptr, /*fRequested=*/true, nullptr, nullptr,
                                                     /*min_pow_checked=*/true))
                << state.ToString();
        }
    }
    BlockValidationState state;
    // Only headers are handed over, so the index learns of both blocks while their data stays
    // absent. The parent comes first, because a header can only be accepted on a known one.
    ASSERT_TRUE(m_node.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{*header_only, *best_header},
                                                        /*min_pow_checked=*/true, state))
        << state.ToString();
    // The table below depends on this: had the tip moved to height 6 or 7, its rows would describe
    // other situations.
    ASSERT_EQ(TipHash(), tip);

    struct Row {
        const char* what;
        uint256 hash;
        bool off;
    };
    // An unknown hash answers false: being off the best chain is said only of a block the node
    // knows. Of the known ones just the side block has neither a place on the active chain nor a
    // chance to be connected next.
    const std::vector<Row> before{
        {"unknown", CHAIN_TEST_UNKNOWN_HASH, false},
        {"active", Index(3).GetBlockHash(), false},
        {"active tip", tip, false},
        {"stale side block", GetBlockIdentity(*side), true},
        {"header only, under the best header", GetBlockIdentity(*header_only), false},
        {"header only, the best header", GetBlockIdentity(*best_header), false},
        {"stored, more work than the tip", GetBlockIdentity(*stored_first), false},
        {"stored, more work than the tip too", GetBlockIdentity(*stored_second), false},
    };
    // The row's text is streamed into the failure, as the loop has no trace of its own.
    for (const Row& row : before) EXPECT_EQ(m_chain->isBlockOffBestChain(row.hash), row.off) << row.what;

    // Invalid: the old tip and everything built on it leave the best chain for good.
    {
        CBlockIndex* old_tip;
        {
            // The lookup needs cs_main; the lock is released at the end of this scope, before
            // InvalidateBlock is called.
            std::lock_guard lock{cs_main};
            old_tip = m_node.chainman->m_blockman.LookupBlockIndex(tip);
        }
        BlockValidationState invalidate;
        ASSERT_TRUE(m_node.chainman->CurrentChainstate().InvalidateBlock(invalidate, old_tip));
    }
    // All four descend from the invalidated block 5, so none can be connected any more, whether
    // stored or known by header alone. Before the invalidation each of them answered false.
    for (const BlockPtr& block : {header_only, best_header, stored_first, stored_second}) {
        EXPECT_TRUE(m_chain->isBlockOffBestChain(GetBlockIdentity(*block)));
    }
    EXPECT_TRUE(m_chain->isBlockOffBestChain(tip));
    // Block 3 lies below the invalidated block and stays on the active chain.
    EXPECT_FALSE(m_chain->isBlockOffBestChain(Index(3).GetBlockHash()));
}

TEST_F(ChainQueryTest, EarliestBlockAtTimeAndHeight)
{
    struct Case {
        int64_t min_time;
        int32_t min_height;
        std::optional<int32_t> expected;
    };
    // Both bounds have to hold: the height at least the minimum, and the highest time up to that
    // block at least the minimum time. That running maximum never falls along the chain, so the
    // first match is the earliest. Asking for block 3's maximum less one still gives 3, as block
    // 2's is lower; block 2's maximum with minimum height 4 gives 4, as the height decides.
    const Case cases[]{
        {0, 0, 0},
        {Index(3).MaxTimeSoFar(), 0, 3},
        {Index(3).MaxTimeSoFar() - 1, 0, 3},
        {0, 4, 4},
        {Index(2).MaxTimeSoFar(), 4, 4},
        {Index(5).MaxTimeSoFar() + 1, 0, std::nullopt},
        {0, 6, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min_time << " " << c.min_height);
        // No real height, so a found block must have overwritten it.
        int32_t height{-1};
        const bool found{m_chain->findEarliestBlockAtTimeAndHeight(c.min_time, c.min_height,
                                                                   FoundBlock{}.height(height))};
        EXPECT_EQ(found, c.expected.has_value());
        // Without a match the height is not compared, because the record is then not filled.
        if (c.expected) {
            EXPECT_EQ(height, *c.expected);
        }
    }
}

// --- A node without mempool and fee estimator --------------------------------------------------------------------

class NoMempoolChainTest : public NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        // The chainstate is real; the mempool is the part left out, and the interface has to
        // answer for it on its own.
        MakeChainstate(/*with_mempool=*/false);
        m_chain = interfaces::MakeChain(m_node);
    }
    std::unique_ptr<interfaces::Chain> m_chain;
};

TEST_F(NoMempoolChainTest, AbsentComponentsGiveTheFixedDefaults)
{
    // Started at zero so that the limits of 25 must have been written by the call.
    unsigned int ancestors{0}, descendants{0};
    m_chain->packageLimits(ancestors, descendants);
    EXPECT_EQ(ancestors, 25u);
    EXPECT_EQ(descendants, 25u);
    EXPECT_EQ(m_chain->relayIncrementalFeeRate(), CFeeRate{1000});
    EXPECT_EQ(m_chain->relayDustFeeRate(), CFeeRate{250});
    EXPECT_EQ(m_chain->relayMinFeeRate(), CFeeRate{0});
    EXPECT_EQ(m_chain->mempoolMinFeeRate(), CFeeRate{0});
    EXPECT_EQ(m_chain->estimateFeeRate(6, /*conservative=*/true), CFeeRate{0});
    EXPECT_EQ(m_chain->maxFeeEstimateHorizon(), 0u);

    const COutPoint a{Txid::FromUint256(uint256::ONE), 0}, b{Txid::FromUint256(uint256::ONE), 1};
    // Without a mempool no unconfirmed ancestor can need a bump, so the combined fee is zero
    // whatever the target rate.
    EXPECT_EQ(m_chain->combinedBumpFee({a, b}, CFeeRate{5000}), CAmount{0});
    // The answer has one entry for each distinct outpoint: a, a, b gives two entries and not
    // three. An outpoint that needs no bump is still listed, with zero.
    EXPECT_EQ(m_chain->individualBumpFees({a, a, b}, CFeeRate{5000}),
              (std::map<COutPoint, CAmount>{{a, 0}, {b, 0}}));

    const Txid txid{Txid::FromUint256(uint256::ONE)};
    EXPECT_FALSE(m_chain->mempoolContains(txid));
    EXPECT_FALSE(m_chain->mempoolHasDescendants(txid));
    // The two counts and the size are treated differently: the counts go from 9 to 0, while the
    // optional size keeps its 77. A caller that reads the size has to initialise it.
    size_t count_a{9}, count_d{9};
    size_t size{77};
    m_chain->mempoolAncestry(txid, count_a, count_d, &size);
    EXPECT_EQ(count_a, 0u);
    EXPECT_EQ(count_d, 0u);
    EXPECT_EQ(size, 77u);

    CMutableTransaction mtx;
    mtx.vin.emplace_back(a);
    // The highest sequence number that signals replaceability; the next value up, used for the
    // second transaction, no longer does.
    mtx.vin[0].nSequence = 0xfffffffd;
    mtx.vout.emplace_back(1000, CScript{});
    const CTransactionRef signalling{MakeTransactionRef(mtx)};
    // The first transaction was already made from mtx, so this change affects only the second one.
    mtx.vin[0].nSequence = 0xfffffffe;
    const CTransactionRef final_tx{MakeTransactionRef(mtx)};
    // The transaction's own signal is enough for a firm answer. Without one the answer is Unknown
    // rather than a plain no, since an unconfirmed ancestor might signal and there is no mempool
    // to look in.
    EXPECT_EQ(m_chain->signalsReplaceability(*signalling), ReplaceabilityState::Replaceable);
    EXPECT_EQ(m_chain->signalsReplaceability(*final_tx), ReplaceabilityState::Unknown);
    // With no mempool there are no chains to limit, so the check passes.
    EXPECT_TRUE(m_chain->checkMempoolChainLimits(final_tx, 0));

    std::string error;
    // Relaying cannot go ahead without a mempool; it fails through the return value and the error
    // text, not by an exception.
    EXPECT_EQ(m_chain->relayTransaction(final_tx, 0, /*relay=*/true, /*reannounce_pooled=*/false, error), interfaces::RelayResult::OTHER);
    EXPECT_EQ(error, "Mempool disabled or instance not found");

    struct Counter : interfaces::Chain::Notifications {
        int calls{0};
        void transactionAddedToMempool(const CTransactionRef&) override { ++calls; }
    } counter;
    // Returns without calling back, which a client must not mistake for a failure.
    m_chain->requestMempoolTransactions(counter);
    EXPECT_EQ(counter.calls, 0);
}

TEST_F(NoMempoolChainTest, NodeStateFollowsTheBlockManagerFlags)
{
    // A fresh regtest chain is still in the initial download.
    EXPECT_TRUE(m_chain->inInitialBlockDownload());
    // Not ready because the node is still in the initial download, as checked just above.
    EXPECT_FALSE(m_chain->readyToBroadcast());
    EXPECT_FALSE(m_chain->shutdownRequested());
    // Uses the node's own request function; the interface then reports the new state without being
    // told separately.
    ASSERT_TRUE(m_node.shutdown_request());
    EXPECT_TRUE(m_chain->shutdownRequested());
}

// --- Settings ---------------------------------------------------------------------------------------------------

class RwSettingsTest : public NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        // No chainstate is made: settings need just the node's arguments.
        m_chain = interfaces::MakeChain(m_node);
    }

    fs::path SettingsPath() const
    {
        fs::path path;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // method that returns one.
        EXPECT_TRUE(m_node.args->SettingsFilePath(&path, /*temp=*/false, /*backup=*/false));
        return path;
    }

    //! The settings file's JSON object; null when the file does not exist.
    JsonValue FileContents() const
    {
        std::ifstream file{SettingsPath()};
        if (!file) return {};
        // The empty braces are a default iterator, which marks the end of the stream, so the whole
        // file is read.
        const std::string text{std::istreambuf_iterator<char>{file}, {}};
        JsonValue value;
        EXPECT_TRUE(value.ParseJson(text)) << text;
        return value;
    }

    std::unique_ptr<interfaces::Chain> m_chain;
};

TEST_F(RwSettingsTest, AnAbandonedUpdateWritesNothingAndKeepsTheChangeInMemory)
{
    std::error_code ec;
    // The error code overload keeps a file that is already absent from throwing.
    fs::remove(SettingsPath(), ec);
    // The update function changes the value in place and returns no action. That gives false and
    // no file, yet the change to the value is not taken back.
    EXPECT_FALSE(m_chain->updateRwSetting("wallet", [](common::SettingsValue& value) {
        value.SetString("changed");
        return std::optional<SettingsAction>{};
    }));
    EXPECT_FALSE(fs::exists(SettingsPath()));
    EXPECT_EQ(m_chain->rwSettingValue("wallet").get_str(), "changed");
}

TEST_F(RwSettingsTest, WriteRewritesTheWholeFileAndSkipWriteLeavesIt)
{
    JsonValue first;
    first.SetString("one");
    ASSERT_TRUE(m_chain->overwriteRwSetting("a", first, SettingsAction::WRITE));
    // Kept as text, so that the later comparison covers the whole file and not just one entry.
    const std::string before{FileContents().WriteJson()};

    JsonValue second;
    second.SetString("two");
    // Answers true although nothing was written: the answer says that the request was carried out,
    // and skipping the write was the request.
    EXPECT_TRUE(m_chain->overwriteRwSetting("b", second, SettingsAction::SKIP_WRITE));
    EXPECT_EQ(FileContents().WriteJson(), before);
    EXPECT_EQ(m_chain->rwSettingValue("b").get_str(), "two");

    JsonValue third;
    third.SetString("three");
    // No action is given, and the default writes. The file is made from all settings in memory, so
    // the skipped entry "b" reaches it together with "c".
    ASSERT_TRUE(m_chain->overwriteRwSetting("c", third));
    const JsonValue file{FileContents()};
    EXPECT_EQ(file["a"].get_str(), "one");
    EXPECT_EQ(file["b"].get_str(), "two");
    EXPECT_EQ(file["c"].get_str(), "three");

    EXPECT_TRUE(m_chain->deleteRwSettings("b"));
    EXPECT_FALSE(FileContents().HasKey("b"));
    EXPECT_TRUE(m_chain->rwSettingValue("b").IsNull());
    // Deleting an absent name still rewrites the file.
    EXPECT_TRUE(m_chain->deleteRwSettings("absent"));
    EXPECT_TRUE(FileContents().HasKey("c"));
    // An update that leaves an absent name null stores nothing.
    EXPECT_TRUE(m_chain->updateRwSetting("none", [](common::SettingsValue&) {
        return std::optional{SettingsAction::WRITE};
    }));
    EXPECT_FALSE(FileContents().HasKey("none"));
}

TEST_F(RwSettingsTest, AFailedWriteLeavesTheEntryAsTheFileHoldsItAndGivesTheReason)
{
    JsonValue kept;
    kept.SetString("kept");
    ASSERT_TRUE(m_chain->overwriteRwSetting("a", kept));
    const std::string before{FileContents().WriteJson()};

    // A directory where the side file goes makes every write fail.
    fs::path side;
    // The path of the side file, which a write fills before the settings file itself is replaced.
    // That order is why a failure here leaves the old file whole.
    ASSERT_TRUE(m_node.args->SettingsFilePath(&side, /*temp=*/true, /*backup=*/false));
    fs::create_directories(side);
    // Both ways back are covered: an entry that existed must return to its old value, and one that
    // did not must vanish.
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "a changed entry" : "a new entry");
        const std::string name{present ? "a" : "b"};
        std::string reason;
        EXPECT_FALSE(m_chain->updateRwSetting(
            name,
            [](common::SettingsValue& value) {
                value.SetString("changed");
                return std::optional{SettingsAction::WRITE};
            },
            &reason));
        // The operating system's own text for opening a directory as a file to write.
        EXPECT_EQ(reason, "Is a directory");
        // Compared in each round, so neither failed attempt may have touched the settings file.
        EXPECT_EQ(FileContents().WriteJson(), before);
        if (present) {
            EXPECT_EQ(m_chain->rwSettingValue(name).get_str(), "kept");
        } else {
            EXPECT_TRUE(m_chain->rwSettingValue(name).IsNull());
        }
    }
    // Deleting fails alike and leaves the entry.
    EXPECT_FALSE(m_chain->deleteRwSettings("a"));
    EXPECT_EQ(m_chain->rwSettingValue("a").get_str(), "kept");

    // Once the file can be written, the same change is written.
    fs::remove(side);
    JsonValue changed;
    changed.SetString("changed");
    EXPECT_TRUE(m_chain->overwriteRwSetting("a", changed));
    EXPECT_EQ(FileContents()["a"].get_str(), "changed");
}

TEST_F(RwSettingsTest, SettingValuesMergeEverySource)
{
    JsonValue value;
    value.SetString("from-file");
    // Held in memory only, and still seen by the merged lookup, which therefore reads the live
    // settings and not the file.
    ASSERT_TRUE(m_chain->overwriteRwSetting("wallet", value, SettingsAction::SKIP_WRITE));
    EXPECT_EQ(m_chain->settingValue("wallet").get_str(), "from-file");
    ASSERT_EQ(m_chain->settingsList("wallet").size(), 1u);
    EXPECT_TRUE(m_chain->settingValue("unknownsetting").IsNull());
}

class NoSettingsFileTest : public RwSettingsTest
{
protected:
    // Turns the settings file off, so there is no path to write to. The other set-up is inherited
    // from RwSettingsTest.
    std::vector<std::string> ExtraArgs() override { return {"-nosettings"}; }
};

TEST_F(NoSettingsFileTest, AWriteAnswersFalseInsteadOfThrowing)
{
    JsonValue value;
    value.SetString("x");
    EXPECT_FALSE(m_chain->overwriteRwSetting("wallet", value, SettingsAction::WRITE));
    // The value stays in memory here, unlike after a failed write to an existing path, where the
    // entry is put back.
    EXPECT_EQ(m_chain->rwSettingValue("wallet").get_str(), "x");
    EXPECT_TRUE(m_chain->overwriteRwSetting("other", value, SettingsAction::SKIP_WRITE));
    // Deleting implies a write, so it fails for the same reason.
    EXPECT_FALSE(m_chain->deleteRwSettings("wallet"));
}

// --- Notifications ------------------------------------------------------------------------------------------------

/** Records each event with whether it ran on the scheduler thread. */
class RecordingChainClient : public interfaces::Chain::Notifications
{
public:
    // The scheduler's thread id is handed in at construction and never changes, so each event can
    // be compared with it.
    explicit RecordingChainClient(std::thread::id scheduler) : m_scheduler{scheduler} {}

    void blockAttached(ChainstateRole role, const interfaces::BlockInfo& block) override
    {
        // A block that arrives without its data gives a different text, so a test that expects
        // plain "attached 1" checks for the data too.
        Record("attached " + std::to_string(block.height) + (block.data ? "" : " without data"));
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override
    {
        Record("disconnected " + std::to_string(block.height));
    }
    void tipUpdated() override { Record("tip"); }

    // Returns a copy made under the lock, so the caller can go through it while further events
    // arrive.
    std::vector<std::string> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }
    bool AllOnScheduler()
    {
        std::lock_guard lock{m_mutex};
        return m_all_on_scheduler;
    }

private:
    // Shared by all three callbacks. The lock is needed because events are recorded on the
    // scheduler thread and read on the test's. The flag only ever goes from true to false, so one
    // event on a wrong thread is remembered.
    void Record(std::string event)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(std::move(event));
        if (std::this_thread::get_id() != m_scheduler) m_all_on_scheduler = false;
    }

    const std::thread::id m_scheduler;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    bool m_all_on_scheduler{true};
};

class ChainNotificationsTest : public NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        MakeChainstate();
        m_chain = interfaces::MakeChain(m_node);
        // The genesis block's events are delivered before anyone subscribes.
        m_chain->flushValidationQueue();
        // Made after the scheduler was started by the set-up, since the client needs the id of its
        // running thread.
        m_client = std::make_shared<RecordingChainClient>(m_node.scheduler->serviceThread.get_id());
    }

    std::unique_ptr<interfaces::Chain> m_chain;
    std::shared_ptr<RecordingChainClient> m_client;
};

TEST_F(ChainNotificationsTest, ConnectedBlocksArriveInOrderOnTheSchedulerThread)
{
    std::unique_ptr<interfaces::Handler> handler{m_chain->subscribeNotifications(m_client)};
    Mine(3);
    // Mining returns before the events are delivered; without this wait the list could still be
    // incomplete.
    m_chain->flushValidationQueue();
    EXPECT_EQ(m_client->Events(), (std::vector<std::string>{"attached 1", "tip", "attached 2", "tip", "attached 3",
                                                            "tip"}));
    EXPECT_TRUE(m_client->AllOnScheduler());

    // Disconnecting twice, then destroying, unregisters once and stops the events.
    handler->disconnect();
    handler->disconnect();
    Mine(1);
    m_chain->flushValidationQueue();
    // The fourth block would have added two events to the six of the first three.
    EXPECT_EQ(m_client->Events().size(), 6u);
    handler.reset();
    // Only the fixture's own pointer is left, so neither the handler nor the signals keep the
    // client alive.
    EXPECT_EQ(m_client.use_count(), 1);
}

TEST_F(ChainNotificationsTest, BlockEventsQueuedBeforeTheSubscriptionNeverReachItPastTheAttachTip)
{
    std::promise<void> release;
    // A shared future can be copied, and so can the function that captures it, which a plain
    // future would prevent.
    std::shared_future<void> released{release.get_future().share()};
    // Holds the validation queue until released: the events of two blocks are still queued at the subscription.
    m_node.validation_signals->RunOnQueue([released] { released.wait(); });
    // Both blocks connect at once, but their events line up behind the held function.
    Mine(2);
    CBlockLocator attach_tip;
    std::unique_ptr<interfaces::Handler> handler{m_chain->subscribeNotifications(m_client, &attach_tip)};
    // The locator starts with the tip as the subscription saw it, block 2, whose event is still
    // waiting in the queue at that time.
    EXPECT_EQ(attach_tip.IsNull() ? uint256{} : attach_tip.vHave.front(), TipHash());
    Mine(1);
    // Has to come before the flush, which waits for the queue and would otherwise never return.
    release.set_value();
    m_chain->flushValidationQueue();
    // The block events start after the tip the subscription read; tip updates carry no state and pass from the start.
    EXPECT_EQ(m_client->Events(), (std::vector<std::string>{"tip", "tip", "attached 3", "tip"}));
}

TEST_F(ChainNotificationsTest, SyncWaitsOnlyWhenTheTipChanged)
{
    Mine(1);
    // Between holding the queue and releasing it the checks are EXPECT and not ASSERT: an early
    // return would destroy the futures of std::async first, and their destructors wait for tasks
    // that are still blocked.
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    // Holds the validation queue until released.
    m_node.validation_signals->RunOnQueue([released] { released.wait(); });

    const uint256 tip{TipHash()};
    // Runs on its own thread, so that a call that wrongly waits for the held queue shows up as a
    // timeout and does not hang the test.
    auto current{std::async(std::launch::async, [&] { m_chain->syncNotificationsIfTipChanged(tip); })};
    EXPECT_EQ(current.wait_for(std::chrono::seconds{20}), std::future_status::ready);

    // A null hash names no tip, so it counts as changed and waits, just like a hash the chain does
    // not have.
    auto zero{std::async(std::launch::async, [&] { m_chain->syncNotificationsIfTipChanged(uint256{}); })};
    auto stale{std::async(std::launch::async, [&] { m_chain->syncNotificationsIfTipChanged(CHAIN_TEST_UNKNOWN_HASH); })};
    EXPECT_EQ(zero.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
    // A short wait is enough, as this task was already running during the 100 milliseconds before.
    EXPECT_EQ(stale.wait_for(std::chrono::milliseconds{1}), std::future_status::timeout);
    release.set_value();
    // Both calls were waiting for the queue alone, so they finish once it runs again.
    EXPECT_EQ(zero.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    EXPECT_EQ(stale.wait_for(std::chrono::seconds{20}), std::future_status::ready);
}

// --- RPC handlers -------------------------------------------------------------------------------------------------

class ChainRpcTest : public NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        m_chain = interfaces::MakeChain(m_node);
        // The warm-up state belongs to the process and not to the fixture, so an earlier test may
        // have ended it already. During warm-up a call would be refused before reaching any
        // handler.
        if (QueryRPCWarmup()) EndRPCWarmup();
    }

    // Wraps a function without arguments as a command. The body is captured by value, as the
    // command outlives this call, and returning true tells the table that the request was handled.
    static CRPCCommand Command(const std::string& name, std::function<JsonValue()> body)
    {
        return CRPCCommand{"test", name,
                           [body](const JSONRPCRequest&, JsonValue& result, bool) {
                               result = body();
                               return true;
                           },
                           {}, 0};
    }

    static JsonValue Answer(const std::string& text)
    {
        JsonValue value;
        value.SetString(text);
        return value;
    }

    // Gives the code of the error the call throws, or 0 if it throws none; 0 is therefore no code
    // a test should expect from a failure.
    static int ErrorCode(const std::string& method)
    {
        try {
            JSONRPCRequest request;
            g_rpc_command_table.Execute(method, request);
        } catch (const JsonValue& error) {
            return error["code"].AsInt<int>();
        }
        return 0;
    }

    // For calls that must succeed with a string; an error thrown by the method passes through and
    // fails the test.
    static std::string Run(const std::string& method)
    {
        JSONRPCRequest request;
        return g_rpc_command_table.Execute(method, request).get_str();
    }

    std::unique_ptr<interfaces::Chain> m_chain;
};

TEST_F(ChainRpcTest, AWalletNotFoundErrorFallsThroughToTheNextHandler)
{
    // The return type is spelled out because a lambda that only throws would otherwise return void
    // and not fit Command.
    const auto not_found = []() -> JsonValue { throw MakeJSONRPCError(JSONRPCErrorCode::WalletNotFound, "nf"); };
    const CRPCCommand first{Command("ifacetest_fallthrough", not_found)};
    const CRPCCommand second{Command("ifacetest_fallthrough", [] { return Answer("second"); })};
    auto first_handler{m_chain->registerRpcHandler(first)};
    auto second_handler{m_chain->registerRpcHandler(second)};
    // Handlers of one name are tried in the order they were registered. The first throws
    // WalletNotFound, which is swallowed while another handler remains.
    EXPECT_EQ(Run("ifacetest_fallthrough"), "second");

    const CRPCCommand also_missing{Command("ifacetest_both_missing", not_found)};
    const CRPCCommand last_missing{Command("ifacetest_both_missing", not_found)};
    auto h1{m_chain->registerRpcHandler(also_missing)};
    auto h2{m_chain->registerRpcHandler(last_missing)};
    // The last handler has no one to pass on to, so its WalletNotFound, -18, reaches the caller.
    EXPECT_EQ(ErrorCode("ifacetest_both_missing"), -18);

    const CRPCCommand other_error{Command("ifacetest_other", [] () -> JsonValue {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "bad");
    })};
    const CRPCCommand never{Command("ifacetest_other", [] { return Answer("never"); })};
    auto h3{m_chain->registerRpcHandler(other_error)};
    auto h4{m_chain->registerRpcHandler(never)};
    // Any other error ends the search: InvalidParameter, -8, comes from the first handler and the
    // second is not asked.
    EXPECT_EQ(ErrorCode("ifacetest_other"), -8);

    // Once the first is disconnected (twice) the second answers alone; without either the method is gone.
    first_handler->disconnect();
    first_handler->disconnect();
    EXPECT_EQ(Run("ifacetest_fallthrough"), "second");
    // Destroying a handler unregisters it as disconnect does, and with it the last command of that
    // name goes.
    second_handler.reset();
    // The standard JSON-RPC code for an unknown method, so an emptied name behaves like one never
    // registered.
    EXPECT_EQ(ErrorCode("ifacetest_fallthrough"), -32601);
}

} // namespace
