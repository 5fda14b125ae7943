#include <index/index_fixture.h>

#include <chain.h>
#include <consensus/validation.h>
#include <dbwrapper.h>
#include <init.h>
#include <validation/stored_block_damage.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace index_test {
namespace {

TEST_F(IndexTest, StartingWithoutInitializeThrows)
{
    MakeChainstate();
    TestTxIndex& index{MakeTxIndex()};
    try {
        index.StartBackgroundSync();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string{e.what()}, "Error: Cannot start a non-initialized index");
    }
}

TEST_F(IndexTest, InterruptBeforeTheFirstBlockCommitsNothing)
{
    MakeChainstate();
    Mine(2);
    TestTxIndex& index{MakeTxIndex()};
    ASSERT_TRUE(index.Initialize());
    index.RequestInterrupt();
    ASSERT_TRUE(index.StartBackgroundSync());
    index.StopSync();
    EXPECT_GE(LineIndex("txindex: m_interrupt set; exiting ThreadSync"), 0);
    EXPECT_GE(LineIndex("Commit: Failed to commit latest txindex state"), 0);
    EXPECT_TRUE(index.IndexDatabase().LoadLocator().IsNull());
    EXPECT_FALSE(index.Summary().synced);
    EXPECT_EQ(index.Summary().best_block_hash, m_params->GenesisBlock().GetHash());
    EXPECT_FALSE(index.BlockUntilSyncedToCurrentChain()) << "still to catch up";

    // Started again, it resumes and catches up.
    SyncIndex(index);
    EXPECT_EQ(index.Summary().best_block_height, 2);
}

TEST_F(IndexTest, EventsOffTheIndexChainAreSkippedAndAnUnknownFlushStopsTheNode)
{
    MakeChainstate();
    Mine(1);
    TestTxIndex& index{MakeTxIndex()};
    SyncIndex(index);
    // Two headers accepted, their blocks not connected: the second does not connect to the index's best block.
    const auto ahead{m_builder.Extend(TipHash(), 2)};
    {
        std::lock_guard lock{cs_main};
        BlockValidationState state;
        for (const auto& block : ahead) {
            CBlockIndex* entry{nullptr};
            ASSERT_TRUE(m_node.chainman->AcceptBlockHeader(*block, state, &entry, /*min_pow_checked=*/true))
                << state.ToString();
        }
    }
    const CBlockIndex* gap{Entry(GetBlockIdentity(*ahead[1]))};
    ASSERT_NE(gap, nullptr);
    index.BlockConnected(ChainstateRole::NORMAL, ahead[1], gap);
    EXPECT_GE(LineIndex("BlockConnected: WARNING: Block " + gap->GetBlockHash().ToString() +
                        " does not connect to an ancestor of known best chain"),
              0);
    EXPECT_EQ(index.Summary().best_block_height, 1);
    // Events of a snapshot chainstate are not the index's.
    index.BlockConnected(ChainstateRole::ASSUMEDVALID, ahead[1], gap);
    EXPECT_EQ(index.Summary().best_block_height, 1);

    // A flush at a block the index has not reached writes nothing; one at a block nobody knows stops the node.
    const CBlockLocator stored{index.IndexDatabase().LoadLocator()};
    index.ChainStateFlushed(ChainstateRole::NORMAL, CBlockLocator{std::vector<uint256>{gap->GetBlockHash()}});
    EXPECT_GE(LineIndex("ChainStateFlushed: WARNING: Locator contains block (hash=" + gap->GetBlockHash().ToString() +
                        ") not on known best chain"),
              0);
    EXPECT_EQ(index.IndexDatabase().LoadLocator().vHave, stored.vHave);
    EXPECT_EQ(m_node.exit_status.load(), 0);
    index.ChainStateFlushed(ChainstateRole::NORMAL, CBlockLocator{std::vector<uint256>{Filled(3)}});
    EXPECT_EQ(m_node.exit_status.load(), 1);
    ASSERT_FALSE(Reports().empty());
    EXPECT_NE(Reports().back().find("ChainStateFlushed: First block (hash=" + Filled(3).ToString() +
                                    ") in locator was not found"),
              std::string::npos);
}

TEST_F(IndexTest, ChainWithoutBlocksIsNeverDereferenced)
{
    MakeChainstate(/*with_mempool=*/true, /*activate=*/false);
    TestTxIndex& index{MakeTxIndex()};
    ASSERT_TRUE(index.Initialize());
    // Caught up at once on an empty chain: nothing to wait for, nothing to commit.
    EXPECT_TRUE(index.Summary().synced);
    EXPECT_EQ(index.Summary().best_block_hash, uint256{});
    EXPECT_FALSE(index.BlockUntilSyncedToCurrentChain());
    const CBlockLocator genesis{std::vector<uint256>{m_params->GenesisBlock().GetHash()}};
    index.ChainStateFlushed(ChainstateRole::NORMAL, genesis);
    EXPECT_TRUE(index.IndexDatabase().LoadLocator().IsNull());

    // The genesis block arrives as the first event and is taken.
    ActivateGenesis();
    DrainEvents();
    EXPECT_TRUE(index.BlockUntilSyncedToCurrentChain());
    EXPECT_EQ(index.Summary().best_block_hash, m_params->GenesisBlock().GetHash());
}

TEST_F(IndexTest, UnknownStoredBestBlockIsErasedAndTheIndexBuiltAgain)
{
    MakeChainstate();
    const auto blocks{Mine(2)};
    TestTxIndex& index{MakeTxIndex()};
    // A locator naming a block the node does not know, beside a record no block of the chain wrote.
    CDBBatch batch{index.IndexDatabase()};
    index.IndexDatabase().StoreLocator(batch, CBlockLocator{std::vector<uint256>{Filled(5)}});
    batch.Put(std::pair{uint8_t{'t'}, Filled(6)}, uint8_t{1});
    ASSERT_TRUE(index.IndexDatabase().WriteBatch(batch));

    SyncIndex(index);
    EXPECT_GE(LineIndex("txindex: stored state cannot be reconciled with the block index; rebuilding"), 0);
    EXPECT_TRUE(Reports().empty()) << "start-up goes on";
    EXPECT_FALSE(index.IndexDatabase().Contains(std::pair{uint8_t{'t'}, Filled(6)}));
    EXPECT_EQ(index.Summary().best_block_height, 2);
    uint256 block_hash;
    CTransactionRef tx;
    ASSERT_TRUE(index.FindTx(blocks[1]->vtx[0]->GetHash(), block_hash, tx));
    EXPECT_EQ(block_hash, GetBlockIdentity(*blocks[1]));
}

TEST_F(IndexTest, CommitsNameBlocksTheBlockIndexHoldsAndAKillResumesFromTheStepBack)
{
    MakeChainstate();
    regtest_chain::SpendingChain spending{m_builder};
    for (const auto& block : spending.Extend(TipHash(), 103)) ASSERT_TRUE(Process(block));
    // New blocks reach the block index database only with its periodic flush.
    const auto stored{[this](const uint256& hash) {
        return m_node.chainman->m_blockman.m_index_db->Wrapper().Contains(std::pair{uint8_t{'b'}, hash});
    }};
    const auto committed{[](BaseIndex::Database& db) { return db.LoadLocator().vHave.front(); }};
    ASSERT_FALSE(stored(TipHash()));

    // The end of the catch-up commits the tip: the block index has stored it first.
    TestTxIndex& txindex{MakeTxIndex()};
    TestCoinStatsIndex& coinstats{MakeCoinStatsIndex()};
    SyncIndex(txindex);
    SyncIndex(coinstats);
    EXPECT_TRUE(stored(TipHash()));
    EXPECT_EQ(committed(txindex.IndexDatabase()), TipHash());

    // Two more blocks, then a branch from the first replaces the second: both indexes step back to a block the
    // block index had not stored, and commit it before they append the branch.
    const uint256 fork{GetBlockIdentity(*Mine(2)[0])};
    ASSERT_FALSE(stored(fork));
    for (const auto& block : m_builder.Extend(fork, 2)) ASSERT_TRUE(Process(block));
    DrainEvents();
    EXPECT_TRUE(stored(fork));
    EXPECT_EQ(committed(txindex.IndexDatabase()), fork);
    EXPECT_EQ(committed(coinstats.IndexDatabase()), fork);

    // Killed before another commit: both resume from the step back and serve the chain.
    TestTxIndex& resumed_txindex{MakeTxIndex()};
    TestCoinStatsIndex& resumed_coinstats{MakeCoinStatsIndex()};
    SyncIndex(resumed_txindex);
    SyncIndex(resumed_coinstats);
    EXPECT_EQ(LineIndex("rebuilding"), -1);
    EXPECT_EQ(resumed_coinstats.Summary().best_block_hash, TipHash());
    const auto walk{WalkStats()};
    const auto stats{resumed_coinstats.FindStats(*Entry(TipHash()))};
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->hash_serialized, walk.hash_serialized);
    EXPECT_EQ(stats->total_amount, walk.total_amount);
    CBlock tip_block;
    ASSERT_EQ(m_node.chainman->m_blockman.ReadBlockAtIndex(tip_block, *Entry(TipHash())), node::ReadBackResult{});
    uint256 block_hash;
    CTransactionRef tx;
    ASSERT_TRUE(resumed_txindex.FindTx(tip_block.vtx[0]->GetHash(), block_hash, tx));
    EXPECT_EQ(block_hash, TipHash());
}

// The statistics index steps back over the blocks it left by reading them: a copy of one that no longer matches its
// header's commitments would undo outputs the block never made. The node stops with the text that names the block,
// once, and the index keeps its best block.
TEST_F(IndexTest, AStepBackOverADamagedCopyStopsTheNodeWithItsTextAndRecordsNothing)
{
    MakeChainstate();
    const uint256 fork{TipHash()};
    const auto left{Mine(1)[0]};
    SyncThenStopBoth();
    for (const auto& block : m_builder.Extend(fork, 2)) ASSERT_TRUE(Process(block));
    const CBlockIndex* entry{Entry(GetBlockIdentity(*left))};
    {
        std::lock_guard lock{cs_main};
        // The last byte of its coinbase before the lock time.
        stored_block_damage::FlipByte(m_node.chainman->m_blockman.BlockFilePath(entry->DataPosition()),
                                      entry->nBlockDataPos + GetSerializedSize(TX_PARAMS_WITNESS(*left)) - 5);
    }
    const std::string text{m_node.chainman->m_blockman.UnreadableBlockMessage(*entry).untranslated};
    ASSERT_NE(text.find("could not be read from"), std::string::npos);

    TestCoinStatsIndex& coinstats{MakeCoinStatsIndex()};
    DrainEvents();
    ASSERT_TRUE(coinstats.Initialize());
    ASSERT_TRUE(coinstats.StartBackgroundSync());
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (m_node.exit_status.load() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the node did not stop";
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    coinstats.StopSync();
    EXPECT_EQ(Reports(), std::vector<std::string>{text});
    EXPECT_EQ(coinstats.Summary().best_block_hash, GetBlockIdentity(*left));
    EXPECT_GE(LineIndex("does not match its header's commitments"), 0);
}

} // namespace
} // namespace index_test

namespace index_test {
namespace {

//! Every record of the database, in key order.
std::vector<std::pair<std::string, std::string>> AllRecords(const CDBWrapper& db)
{
    std::vector<std::pair<std::string, std::string>> records;
    const std::unique_ptr<CDBIterator> it{db.NewIterator()};
    for (it->SeekToStart(); it->IsValid(); it->Advance()) {
        const auto key{it->ReadKey()};
        const auto value{it->ReadValue()};
        records.emplace_back(std::string{reinterpret_cast<const char*>(key.data()), key.size()},
                             std::string{reinterpret_cast<const char*>(value.data()), value.size()});
    }
    return records;
}

TEST_F(IndexTest, ResumedIndexesEqualOnesBuiltFromScratch)
{
    MakeChainstate();
    regtest_chain::SpendingChain spending{m_builder};
    for (const auto& block : spending.Extend(TipHash(), 102)) ASSERT_TRUE(Process(block));
    // Stopped, the chain grows; started again, they resume from their stored best blocks.
    SyncThenStopBoth();
    TestTxIndex& txindex{*m_txindex};
    TestCoinStatsIndex& coinstats{*m_coinstats};
    for (const auto& block : spending.Extend(TipHash(), 9)) ASSERT_TRUE(Process(block));
    SyncIndex(txindex);
    SyncIndex(coinstats);
    EXPECT_GE(LineIndex("Syncing txindex with block chain from height 103"), 0);

    TestTxIndex fresh_txindex{interfaces::MakeChain(m_node), 1 << 20, /*in_memory=*/true};
    TestCoinStatsIndex fresh_coinstats{interfaces::MakeChain(m_node), 0, /*in_memory=*/true};
    SyncIndex(fresh_txindex);
    SyncIndex(fresh_coinstats);
    EXPECT_EQ(AllRecords(txindex.IndexDatabase()), AllRecords(fresh_txindex.IndexDatabase()));
    EXPECT_EQ(AllRecords(coinstats.IndexDatabase()), AllRecords(fresh_coinstats.IndexDatabase()));
    fresh_txindex.StopSync();
    fresh_coinstats.StopSync();
}

} // namespace
} // namespace index_test

namespace index_test {
namespace {

TEST_F(IndexTest, StartUpRefusesTheLowestIndexWhoseBlocksWerePruned)
{
    MakeChainstate();
    EXPECT_TRUE(StartIndexBackgroundSync(m_node)) << "no index: nothing to check";
    Mine(3);
    TestTxIndex& txindex{MakeTxIndex()};
    SyncIndex(txindex);
    txindex.StopSync();
    const auto more{Mine(2)};
    TestCoinStatsIndex& coinstats{MakeCoinStatsIndex()};
    SyncIndex(coinstats);
    coinstats.StopSync();
    Mine(1);
    // The transaction index (at height 3) needs block 4 and on; the coin statistics index (at 5) only 6.
    ForgetBlockData(GetBlockIdentity(*more[0]));
    ASSERT_TRUE(txindex.Initialize());
    ASSERT_TRUE(coinstats.Initialize());

    for (const std::vector<BaseIndex*>& list : {std::vector<BaseIndex*>{&txindex, &coinstats},
                                                 std::vector<BaseIndex*>{&coinstats, &txindex}}) {
        m_node.index_list = list;
        EXPECT_FALSE(StartIndexBackgroundSync(m_node));
        const auto reports{Reports()};
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), "Index \"txindex\" needs block data that has been pruned.\nRestart with -reindex "
                                  "to rebuild (re-downloading the entire blockchain), or set -txindex=0 to disable.");
    }
    m_node.index_list = {&coinstats};
    EXPECT_TRUE(StartIndexBackgroundSync(m_node));
    coinstats.StopSync();
    EXPECT_EQ(coinstats.Summary().best_block_height, 6);
    m_node.index_list.clear();
}

} // namespace
} // namespace index_test

namespace index_test {
namespace {

/** Throws the database's write error, as a full disk makes LevelDB do, from its append at one height and from its
 *  commits while told to. */
class FullDiskTxIndex : public TestTxIndex
{
public:
    using TestTxIndex::TestTxIndex;
    ~FullDiskTxIndex() override
    {
        // The hooks below read the members of this class: no thread may run them once it starts to go.
        RequestInterrupt();
        StopSync();
    }
    std::atomic<int> m_fail_at_height{-1};
    std::atomic<bool> m_fail_commits{false};

    static dbwrapper_error NoSpace() { return dbwrapper_error{"Fatal LevelDB error: IO error: No space left on device"}; }

    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        if (block.height == m_fail_at_height) throw NoSpace();
        return TestTxIndex::CustomAppend(block);
    }
    bool CustomCommit(CDBBatch& batch) override
    {
        if (m_fail_commits) throw NoSpace();
        return TestTxIndex::CustomCommit(batch);
    }
};

// A write error the database throws reaches no thread's top: on the validation-callback thread and on the sync
// thread it stops the node through the fatal-error path (the test's data directory has room), and in a commit it
// is logged and the commit retried at the next flush.
TEST_F(IndexTest, DatabaseErrorsThrownByWritesStopTheNodeOrFailTheCommit)
{
    MakeChainstate();
    Mine(3);
    m_txindex = std::make_unique<FullDiskTxIndex>(interfaces::MakeChain(m_node), 1 << 20);
    auto& index{static_cast<FullDiskTxIndex&>(*m_txindex)};
    SyncIndex(index);

    // A commit that throws, on the validation-callback thread: logged, the node runs on, the next one writes.
    const CBlockLocator before{index.IndexDatabase().LoadLocator()};
    const auto flushed{Mine(1)};
    DrainEvents();
    index.m_fail_commits = true;
    const CBlockLocator at_tip{std::vector<uint256>{GetBlockIdentity(*flushed[0])}};
    m_node.validation_signals->ChainStateFlushed(ChainstateRole::NORMAL, at_tip);
    DrainEvents();
    EXPECT_GE(LineIndex("Commit: txindex database error: Fatal LevelDB error: IO error: No space left on device"), 0);
    EXPECT_GE(LineIndex("Commit: Failed to commit latest txindex state"), 0);
    EXPECT_EQ(m_node.exit_status.load(), 0);
    EXPECT_EQ(index.IndexDatabase().LoadLocator().vHave, before.vHave);
    index.m_fail_commits = false;
    m_node.validation_signals->ChainStateFlushed(ChainstateRole::NORMAL, at_tip);
    DrainEvents();
    EXPECT_EQ(index.IndexDatabase().LoadLocator().vHave.front(), at_tip.vHave.front());

    // An append that throws on the validation-callback thread: the fatal stop, the best block kept.
    index.m_fail_at_height = 5;
    const auto refused{Mine(1)};
    DrainEvents();
    EXPECT_GE(LineIndex("CustomAppend: txindex database error: Fatal LevelDB error"), 0);
    EXPECT_EQ(m_node.exit_status.load(), 1);
    ASSERT_FALSE(Reports().empty());
    EXPECT_NE(Reports().back().find("BlockConnected: Failed to write block " +
                                    GetBlockIdentity(*refused[0]).ToString() + " to index"),
              std::string::npos)
        << Reports().back();
    EXPECT_EQ(index.Summary().best_block_height, 4);
    index.StopSync();

    // The same on the sync thread, which ends after the stop instead of taking the error to its top.
    m_node.exit_status = 0;
    FullDiskTxIndex catching_up{interfaces::MakeChain(m_node), 1 << 20, /*in_memory=*/true};
    catching_up.m_fail_at_height = 2;
    ASSERT_TRUE(catching_up.Initialize());
    ASSERT_TRUE(catching_up.StartBackgroundSync());
    catching_up.StopSync();
    EXPECT_EQ(m_node.exit_status.load(), 1);
    EXPECT_NE(Reports().back().find("Sync: Failed to write block " + Entry(TipHash())->GetAncestor(2)->GetBlockHash().ToString() +
                                    " to index database"),
              std::string::npos)
        << Reports().back();
    EXPECT_FALSE(catching_up.Summary().synced);
    EXPECT_LT(catching_up.Summary().best_block_height, 2);
}

/** Refuses its stored state once told to, even after a rebuild has erased it. */
class RefusingTxIndex : public TestTxIndex
{
public:
    using TestTxIndex::TestTxIndex;
    bool m_refuse{false};

    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override
    {
        return !m_refuse && TestTxIndex::CustomInit(block);
    }
};

TEST_F(IndexTest, SnapshotValidationRestartsEveryIndexAndLogsOneThatFails)
{
    MakeChainstate();
    Mine(2);
    // Neither follows the next blocks; the transaction index cannot be rebuilt.
    m_txindex = std::make_unique<RefusingTxIndex>(interfaces::MakeChain(m_node), 1 << 20);
    auto& txindex{static_cast<RefusingTxIndex&>(*m_txindex)};
    SyncIndex(txindex);
    txindex.StopSync();
    TestCoinStatsIndex& coinstats{MakeCoinStatsIndex()};
    SyncIndex(coinstats);
    coinstats.StopSync();
    txindex.m_refuse = true;
    Mine(2);

    const uint64_t saved_services{g_local_service_flags};
    m_node.index_list = {&txindex, &coinstats};
    SnapshotValidatedCallback(m_node);
    g_local_service_flags = saved_services;
    coinstats.StopSync();
    m_node.index_list.clear();
    EXPECT_GE(LineIndex("[snapshot] Failed to restart index txindex on snapshot chain"), 0);
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports().back(), "txindex: the index cannot be rebuilt. Please restart with -reindex.");
    EXPECT_EQ(coinstats.Summary().best_block_height, 4) << "the other index restarted and caught up";
}

/** The fences between a flush callback running on the scheduler thread and the test thread stopping and
 *  destroying the index; owned by the test, so they outlive the index. */
struct IndexFlushGate {
    std::promise<void> entered;
    std::promise<void> unregistering;
    std::shared_future<void> unregistering_seen{unregistering.get_future().share()};
    std::promise<void> destroyed;
    std::shared_future<void> destroyed_seen{destroyed.get_future().share()};
};

/** Holds its flush callback until the test starts to unregister it, then gives the test time to destroy it. */
class SlowFlushTxIndex : public TestTxIndex
{
public:
    SlowFlushTxIndex(std::unique_ptr<interfaces::Chain> chain, IndexFlushGate& gate)
        : TestTxIndex{std::move(chain), 1 << 20}, m_gate{gate}
    {
    }
    //! Destroyed without StopSync, this part is gone before the index unregisters: it opens the gate itself.
    ~SlowFlushTxIndex() override { Unregistering(); }

    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) override
    {
        IndexFlushGate& gate{m_gate}; // this part may be destroyed while the callback waits
        gate.entered.set_value();
        gate.unregistering_seen.wait();
        // Once the index is freed under it, the commit below reads freed memory.
        gate.destroyed_seen.wait_for(std::chrono::milliseconds{500});
        TestTxIndex::ChainStateFlushed(role, locator);
    }
    void Unregistering() override
    {
        if (!m_gate_opened) m_gate.unregistering.set_value();
        m_gate_opened = true;
    }

private:
    IndexFlushGate& m_gate;
    bool m_gate_opened{false};
};

TEST_F(IndexTest, StoppingOrDestroyingWaitsForAFlushCallbackStillRunning)
{
    MakeChainstate();
    Mine(1);
    for (const bool stop_first : {true, false}) {
        SCOPED_TRACE(stop_first ? "StopSync, then destroy" : "destroy only");
        IndexFlushGate gate;
        if (m_txindex) m_txindex->StopSync();
        m_txindex.reset();
        m_txindex = std::make_unique<SlowFlushTxIndex>(interfaces::MakeChain(m_node), gate);
        SyncIndex(*m_txindex);
        // A block past the committed one, followed by the flush that commits it.
        Mine(1);
        DrainEvents();
        const CBlockIndex* tip{Entry(TipHash())};
        ASSERT_NE(tip, nullptr);
        ASSERT_EQ(m_txindex->Summary().best_block_hash, tip->GetBlockHash());
        m_node.validation_signals->ChainStateFlushed(ChainstateRole::NORMAL, MakeLocatorFromIndex(tip));
        gate.entered.get_future().wait();

        // The node's shutdown order: stop, then destroy; both return only after the callback has committed.
        if (stop_first) m_txindex->StopSync();
        m_txindex.reset();
        gate.destroyed.set_value();

        TestTxIndex& reopened{MakeTxIndex()};
        const CBlockLocator stored{reopened.IndexDatabase().LoadLocator()};
        ASSERT_FALSE(stored.IsNull());
        EXPECT_EQ(stored.vHave.front(), tip->GetBlockHash());
    }
}

/** Lets the validation queue run while Initialize is between its registration and its caught-up decision. */
class QueueDuringInitTxIndex : public TestTxIndex
{
public:
    using TestTxIndex::TestTxIndex;
    ValidationSignals* m_signals{nullptr};
    std::promise<void>* m_queue_gate{nullptr};

    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override
    {
        if (m_signals) {
            m_queue_gate->set_value();
            auto drained{std::make_shared<std::promise<void>>()};
            m_signals->RunOnQueue([drained] { drained->set_value(); });
            // Bounded: an index that takes the queued block would wait for cs_main, which Initialize holds here.
            drained->get_future().wait_for(std::chrono::seconds{2});
        }
        return TestTxIndex::CustomInit(block);
    }
};

TEST_F(IndexTest, RestartedIndexIgnoresEventsQueuedBeforeItDecidesItHasCaughtUp)
{
    MakeChainstate();
    Mine(1);
    if (m_txindex) m_txindex->StopSync();
    m_txindex = std::make_unique<QueueDuringInitTxIndex>(interfaces::MakeChain(m_node), 1 << 20);
    auto& index{static_cast<QueueDuringInitTxIndex&>(*m_txindex)};
    SyncIndex(index);
    index.StopSync();
    ASSERT_TRUE(index.Summary().synced);

    // A block connected while the index is stopped; its event waits in the queue until Initialize has registered.
    std::promise<void> gate;
    std::shared_future<void> gate_open{gate.get_future().share()};
    m_node.validation_signals->RunOnQueue([gate_open] { gate_open.wait(); });
    Mine(1);
    index.m_signals = m_node.validation_signals.get();
    index.m_queue_gate = &gate;
    ASSERT_TRUE(index.Initialize());
    index.m_signals = nullptr;
    DrainEvents();
    // The block is the sync thread's to take, not the stale latch's.
    EXPECT_FALSE(index.Summary().synced);
    EXPECT_EQ(index.Summary().best_block_height, 1);
    SyncIndex(index);
    EXPECT_EQ(index.Summary().best_block_height, 2);
}

} // namespace
} // namespace index_test
