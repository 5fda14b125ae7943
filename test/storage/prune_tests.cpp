// Pruning: the per-chainstate target, which files are selected, and named prune locks.

#include <storage/blockstorage_test_util.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// The 64-bit type matters: 5000 * ONE_MiB is 5242880000, which does not fit in 32 bits.
constexpr uint64_t ONE_MiB{1024 * 1024};

// The fixed description is what LocksPersistUnlessTemporary expects to read back from the
// database, so change both together.
node::PruneLockInfo Lock(uint64_t first, uint64_t last, bool temporary = false)
{
    return node::PruneLockInfo{.desc = "test", .height_first = first, .height_last = last, .temporary = temporary};
}

// The one block sets this record apart from a default CBlockFileInfo, which the tests use both for
// an empty file and for one already pruned.
CBlockFileInfo FileOf(uint32_t low, uint32_t high, uint64_t size = 1000, uint64_t undo = 0)
{
    CBlockFileInfo info;
    info.blocks = 1;
    info.height_first = low;
    info.height_last = high;
    info.size = size;
    info.undo_size = undo;
    return info;
}

/** A chain view of one normal chainstate at the tip, with the manager's prune range rule. */
node::PruneChainView View(int32_t tip, bool ibd = false, int32_t best_header = -1)
{
    node::PruneChainView view;
    view.tip_height = tip;
    view.initial_download = ibd;
    // A negative best_header puts the headers level with the tip, so no blocks are still to come
    // unless a test asks for them.
    view.best_header_height = best_header < 0 ? tip : best_header;
    // The newest 288 blocks stay out of reach: with a tip of 5000 a request for 5000 or 4900 is
    // cut to 4712, and a tip below 288 gives the range 0 to 0. The tip is captured by value, so
    // changing view.tip_height later leaves this range as it was.
    view.prune_range = [tip](int32_t last) { return std::pair{0, std::min(last, std::max(0, tip - 288))}; };
    return view;
}

class PruneTest : public BlockManagerTest
{
protected:
    /** A prune-mode manager whose file records are the given ones, loaded as at start-up. */
    std::unique_ptr<node::BlockManager> ManagerWithFiles(const std::vector<CBlockFileInfo>& files, uint64_t target,
                                                         int64_t during_init = -1)
    {
        auto opts{MakeOptions(false, target)};
        opts.prune_during_init = during_init;
        auto man{std::make_unique<node::BlockManager>(m_interrupt, opts)};
        // The records only point into files, so that vector has to outlive the batch write below.
        std::vector<std::pair<int32_t, const CBlockFileInfo*>> records;
        for (size_t i = 0; i < files.size(); ++i) records.emplace_back(int32_t(i), &files[i]);
        // File numbers are the positions in the list, and the last one is stored as the newest
        // file. After loading, the cursor stands there, so tests add a final file that is not
        // expected to be pruned. EXPECT is used because gtest's ASSERT macros cannot return from a
        // function that yields a value.
        EXPECT_TRUE(man->m_index_db->WriteIndexBatch(records, int32_t(files.size()) - 1, {}, {}, {}));
        EXPECT_TRUE(man->LoadBlockIndexDB(std::nullopt));
        return man;
    }
};

} // namespace

// A lock covers the heights from max(first, 12) - 11 (exclusive of the file's top) to last + 10.
TEST_F(PruneTest, LocksForbidFilesTheyReach)
{
    // As the first height it makes a lock that protects nothing; as the last height it leaves the
    // lock open-ended. Adding the margin of 10 to it in plain 64-bit arithmetic would wrap to 9,
    // and the case with heights 100000 to 200000 would then come out as not forbidden.
    constexpr uint64_t NONE{std::numeric_limits<uint64_t>::max()};
    struct Case {
        node::PruneLockInfo lock;
        uint32_t low, high;
        bool forbidden;
    };
    // For Lock(100, 200) the bounds are 100 - 11 = 89 and 200 + 10 = 210: a file is held when its
    // top is above 89 and its bottom is at most 210. For a first height of 0 the lower bound is 12
    // - 11 = 1.
    const Case cases[]{
        {Lock(NONE, 200), 0, 1000, false},     // protects nothing
        {Lock(100, 200), 89, 95, true},        // low 89 < 95
        {Lock(100, 200), 205, 300, true},      // 205 <= 210
        {Lock(100, 200), 211, 300, false},     // above the lock's end
        {Lock(100, 200), 50, 89, false},       // 89 >= 89
        {Lock(0, 12), 0, 1, false},            // low 1 >= 1
        {Lock(0, 12), 0, 2, true},             // from height 2 on
        {Lock(500, NONE), 100000, 200000, true}, // no upper end
        {Lock(500, NONE), 0, 489, false},
    };
    auto man{MakeManager(false, node::PRUNE_MIN_BYTES)};
    std::lock_guard lock{cs_main};
    for (const Case& c : cases) {
        // The whole map is replaced, so the lock of the current case alone decides the result.
        man->m_prune_locks = {{"lock", c.lock}};
        EXPECT_EQ(man->DoPruneLocksForbidPruning(FileOf(c.low, c.high)), c.forbidden)
            << c.lock.height_first << ".." << c.lock.height_last << " vs " << c.low << ".." << c.high;
    }
}

TEST_F(PruneTest, ChainstateTargets)
{
    struct Case {
        uint64_t prune_target;
        int64_t during_init;
        int32_t chainstates;
        bool ibd;
        bool background;
        uint64_t expected;
    };
    // The byte count 576716800 is 550 MiB written out. With two chainstates the floor becomes 1100
    // MiB before the split, so each still gets 550 rather than 275.
    const Case cases[]{
        {550 * ONE_MiB, -1, 1, false, false, 576716800},
        {550 * ONE_MiB, -1, 2, false, false, 576716800}, // the floor doubles, then halves
        {5000 * ONE_MiB, 1000 * ONE_MiB, 1, true, false, 1000 * ONE_MiB},
        {5000 * ONE_MiB, 1000 * ONE_MiB, 1, false, false, 5000 * ONE_MiB}, // only during initial download
        {1000 * ONE_MiB, 3000 * ONE_MiB, 1, true, false, 3000 * ONE_MiB},
        {1000 * ONE_MiB, 3000 * ONE_MiB, 1, true, true, 1000 * ONE_MiB},   // the background chainstate does not grow
        {1000 * ONE_MiB, 100 * ONE_MiB, 1, true, false, 550 * ONE_MiB},    // never below the floor
    };
    for (const Case& c : cases) {
        auto opts{MakeOptions(false, c.prune_target)};
        opts.prune_during_init = c.during_init;
        // Declared before the manager, so the directory outlives it in each round.
        ScratchDir dir;
        opts.blocks_dir = dir.Path();
        node::BlockManager man{m_interrupt, opts};
        node::PruneChainView view{View(2000, c.ibd)};
        view.chainstate_count = c.chainstates;
        view.background = c.background;
        EXPECT_EQ(man.ChainstatePruneTarget(view), c.expected) << c.prune_target << " " << c.during_init;
    }
}

// Pruning starts when usage plus the allocation buffer reaches the target.
TEST_F(PruneTest, PruningStartsExactlyAtTheBuffer)
{
    const uint64_t target{600 * ONE_MiB};
    for (const uint64_t shortfall : {uint64_t{0}, uint64_t{1}}) {
        // Usage plus the buffer equals the target when the shortfall is 0 and is one byte less
        // when it is 1, which pins the comparison as "at or above".
        const uint64_t usage{target - node::PRUNE_ALLOCATION_BUFFER - shortfall};
        ScratchDir dir;
        m_blocks_dir = dir.Path();
        // The three sizes add up to exactly usage. Dropping file 0 leaves 2000 bytes, far below
        // the target, so selection stops before file 1.
        auto man{ManagerWithFiles({FileOf(0, 100, usage - 2000), FileOf(101, 200, 1000), FileOf(201, 300, 1000)},
                                  target)};
        std::set<int32_t> files;
        man->FindFilesToPrune(files, 5000, View(5000));
        EXPECT_EQ(files, shortfall == 0 ? std::set<int32_t>{0} : std::set<int32_t>{}) << shortfall;
        EXPECT_EQ(man->TotalFileBytes(), shortfall == 0 ? 2000 : usage);
    }
}

TEST_F(PruneTest, SelectionSkipsEmptyLockedUnprunableAndCursorFiles)
{
    // Files: 0 empty, 1 prunable, 2 locked, 3 too recent, 4 prunable but the cursor's file.
    auto man{ManagerWithFiles({CBlockFileInfo{}, FileOf(0, 100, 400 * ONE_MiB), FileOf(101, 200, 400 * ONE_MiB),
                               FileOf(201, 5000, 400 * ONE_MiB), FileOf(0, 10, 400 * ONE_MiB)},
                              node::PRUNE_MIN_BYTES)};
    {
        // The guard covers just the lock update; the test no longer holds cs_main when it calls
        // the selection below.
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(man->UpdatePruneLock("index", Lock(150, 160), /*store_now=*/false));
    }
    std::set<int32_t> files;
    // Four files of 400 MiB stay over the 550 MiB target even after file 1 goes, so it is the skip
    // rules and not a reached target that spare the others. File 2 is held because its top, 200,
    // is above 150 - 11 = 139 and its bottom, 101, is at most 170.
    man->FindFilesToPrune(files, 5000, View(5000));
    EXPECT_EQ(files, std::set<int32_t>{1});
    // Selecting a file already resets its record in memory and marks it dirty for the next index
    // write.
    EXPECT_EQ(man->FileInfoAt(1), CBlockFileInfo{});
    EXPECT_TRUE(man->m_dirty_file_infos.contains(1));

    // Manual pruning up to a height takes every file wholly below it, the same exceptions applying.
    std::set<int32_t> manual;
    man->FindFilesToPruneManual(manual, 4900, View(5000));
    EXPECT_TRUE(manual.empty()); // 1 is gone, 2 locked, 3 above, 4 the cursor's
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(man->DeletePruneLock("index"));
    }
    // With the lock gone file 2 qualifies, since its top of 200 is below the limit of 4712.
    man->FindFilesToPruneManual(manual, 4900, View(5000));
    EXPECT_EQ(manual, std::set<int32_t>{2});
}

TEST_F(PruneTest, NothingIsSelectedBelowThePruneAfterHeight)
{
    // 700 MiB is well over the target, so only the tip can hold pruning back here.
    auto man{ManagerWithFiles({FileOf(0, 10, 700 * ONE_MiB), FileOf(11, 20)}, node::PRUNE_MIN_BYTES)};
    std::set<int32_t> files;
    // A tip exactly at the prune-after height is not yet enough.
    man->FindFilesToPrune(files, 1000, View(int32_t(m_params->PruneAfterHeight())));
    EXPECT_TRUE(files.empty());
    node::PruneChainView no_tip{View(5000)};
    // The prune range still answers for a tip of 5000, so the missing tip height is the only thing
    // that differs from a prunable view.
    no_tip.tip_height.reset();
    man->FindFilesToPrune(files, 5000, no_tip);
    EXPECT_TRUE(files.empty());
}

// During initial download the blocks still to come count against the target once pruning is due.
TEST_F(PruneTest, InitialDownloadReservesRoomForComingBlocks)
{
    const uint64_t target{600 * ONE_MiB};
    const std::vector<CBlockFileInfo> files{FileOf(0, 100, 300 * ONE_MiB), FileOf(101, 200, 290 * ONE_MiB),
                                            FileOf(201, 300, 1000)};
    for (const bool ibd : {false, true}) {
        ScratchDir dir;
        m_blocks_dir = dir.Path();
        auto man{ManagerWithFiles(files, target)};
        std::set<int32_t> pruned;
        // 400 blocks still to come: about 381 MiB more room wanted.
        man->FindFilesToPrune(pruned, 5000, View(5000, ibd, /*best_header=*/5400));
        // Without file 0 about 290 MiB remain. That is enough outside initial download, but with
        // the 381 MiB reserved it makes 671, still over 600, so file 1 goes too.
        EXPECT_EQ(pruned, (ibd ? std::set<int32_t>{0, 1} : std::set<int32_t>{0})) << ibd;
    }
    // Below the target nothing is due, however far the headers lead.
    ScratchDir dir;
    m_blocks_dir = dir.Path();
    auto man{ManagerWithFiles({FileOf(0, 100, 300 * ONE_MiB), FileOf(101, 200, 200 * ONE_MiB), FileOf(201, 300, 1000)},
                              target)};
    std::set<int32_t> pruned;
    // The 4000 blocks to come would need far more than the target, but 500 MiB plus the buffer is
    // under 600, so the reserve is never considered.
    man->FindFilesToPrune(pruned, 5000, View(5000, /*ibd=*/true, /*best_header=*/9000));
    EXPECT_TRUE(pruned.empty());
}

TEST_F(PruneTest, PruningForgetsTheFilesBlocks)
{
    auto man{MakeManager(false, node::PRUNE_MIN_BYTES)};
    std::lock_guard lock{cs_main};
    CBlockIndex* best{nullptr};
    CBlockIndex* genesis{StoreBlock(*man, Genesis(), 0, best)};
    CBlockIndex* child{StoreBlock(*man, Block(genesis->GetBlockHash(), 1), 1, best)};
    // No undo data was written; the flag is set by hand so that the test can see pruning clear it.
    child->nStatus |= BLOCK_HAVE_UNDO;
    man->AddUnlinkedBlock(child);
    man->AddUnlinkedBlock(child); // a pair is kept once
    EXPECT_EQ(man->m_unlinked_blocks.size(), 1U);
    // Storing the blocks may have listed them already; emptying the list makes the later check
    // prove that pruning itself lists the child.
    man->m_dirty_index_entries.clear();

    man->PruneBlockFile(0);
    EXPECT_FALSE(child->nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO));
    EXPECT_FALSE(genesis->nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(child->nBlockDataPos, 0U);
    EXPECT_TRUE(man->m_unlinked_blocks.empty());
    EXPECT_TRUE(man->m_dirty_index_entries.contains(child));
    EXPECT_EQ(man->FileInfoAt(0), CBlockFileInfo{});
    // A file number without a record is refused with an exception.
    EXPECT_THROW(man->PruneBlockFile(7), std::out_of_range);

    // PruneBlockFile changes only the records; the file stays on disk until UnlinkPrunedFiles.
    // Number 3 has no file, which the removal tolerates.
    ASSERT_TRUE(fs::exists(m_blocks_dir / "blk00000.dat"));
    man->UnlinkPrunedFiles({0, 3});
    EXPECT_FALSE(fs::exists(m_blocks_dir / "blk00000.dat"));
}

TEST_F(PruneTest, EmptiedFilesAreDeletedAtStartUpAfterPruning)
{
    auto man{ManagerWithFiles({CBlockFileInfo{}, FileOf(0, 10), FileOf(11, 20)}, node::PRUNE_MIN_BYTES)};
    WriteWholeFile(m_blocks_dir / "blk00000.dat", {1});
    WriteWholeFile(m_blocks_dir / "rev00000.dat", {1});
    WriteWholeFile(m_blocks_dir / "blk00001.dat", {1});
    // File 0 has an empty record yet exists on disk, and m_have_pruned alone decides whether it
    // may be deleted.
    man->UnlinkEmptiedFiles();
    EXPECT_TRUE(fs::exists(m_blocks_dir / "blk00000.dat")); // never pruned: left alone
    man->m_have_pruned = true;
    man->UnlinkEmptiedFiles();
    EXPECT_FALSE(fs::exists(m_blocks_dir / "blk00000.dat"));
    EXPECT_FALSE(fs::exists(m_blocks_dir / "rev00000.dat"));
    EXPECT_TRUE(fs::exists(m_blocks_dir / "blk00001.dat"));
}

TEST_F(PruneTest, LocksPersistUnlessTemporary)
{
    auto man{MakeManager(false, node::PRUNE_MIN_BYTES)};
    std::lock_guard lock{cs_main};
    const auto stored_key{std::make_pair(uint8_t{'L'}, std::string{"wallet"})};
    // Looking in the database directly tells what was stored apart from what the manager holds in
    // memory.
    CDBWrapper& db{man->m_index_db->Wrapper()};

    // A stored lock replacing a temporary one reaches the database at once only with store_now.
    ASSERT_TRUE(man->UpdatePruneLock("wallet", Lock(10, 20, /*temporary=*/true), true));
    EXPECT_FALSE(db.Contains(stored_key));
    ASSERT_TRUE(man->UpdatePruneLock("wallet", Lock(10, 30), /*store_now=*/false));
    EXPECT_FALSE(db.Contains(stored_key));
    ASSERT_TRUE(man->FlushBlockIndex()); // the index write carries every persistent lock
    EXPECT_TRUE(db.Contains(stored_key));

    // A temporary lock replacing a stored one erases the record.
    ASSERT_TRUE(man->UpdatePruneLock("wallet", Lock(10, 40, /*temporary=*/true), false));
    EXPECT_FALSE(db.Contains(stored_key));
    ASSERT_TRUE(man->FlushBlockIndex());
    EXPECT_FALSE(db.Contains(stored_key)); // never written while temporary

    ASSERT_TRUE(man->UpdatePruneLock("index", Lock(5, 6), true));
    node::PruneLockMap loaded;
    ASSERT_TRUE(man->m_index_db->LoadPruneLocks(loaded, m_interrupt));
    // One entry means that the lock "wallet", still held in memory as temporary, left nothing
    // behind in the database.
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded["index"].height_first, 5U);
    EXPECT_EQ(loaded["index"].height_last, 6U);
    EXPECT_EQ(loaded["index"].desc, "test");
    EXPECT_FALSE(loaded["index"].temporary);
    EXPECT_TRUE(man->FindPruneLock("index"));
    ASSERT_TRUE(man->DeletePruneLock("index"));
    EXPECT_FALSE(man->FindPruneLock("index"));
    // Emptied first so that an entry from the earlier load cannot be mistaken for a stored one.
    loaded.clear();
    ASSERT_TRUE(man->m_index_db->LoadPruneLocks(loaded, m_interrupt));
    EXPECT_TRUE(loaded.empty());
}

TEST_F(PruneTest, ReindexInPruneModeRemovesUnusableFiles)
{
    for (const char* name : {"blk00000.dat", "blk00001.dat", "blk00003.dat", "rev00000.dat", "blk000001.dat"}) {
        WriteWholeFile(m_blocks_dir / name, {1});
    }
    WriteWholeFile(m_blocks_dir / "xor.dat", std::vector<uint8_t>(8, 0));
    // A directory does not count as block file 2, so the unbroken run from 0 ends at 1 and
    // blk00003.dat is removed as lying beyond the gap.
    fs::create_directory(m_blocks_dir / "blk00002.dat");
    auto opts{MakeOptions(false, node::PRUNE_MIN_BYTES)};
    opts.index_db_params.wipe_existing = true;
    // The constructor does the clean-up itself: the checks follow with no other call in between.
    node::BlockManager man{m_interrupt, opts};
    EXPECT_FALSE(man.m_blockfiles_indexed);
    EXPECT_TRUE(man.m_index_db->IsReindexing());
    EXPECT_TRUE(fs::exists(m_blocks_dir / "blk00000.dat"));
    EXPECT_TRUE(fs::exists(m_blocks_dir / "blk00001.dat"));
    EXPECT_FALSE(fs::exists(m_blocks_dir / "blk00003.dat"));
    EXPECT_FALSE(fs::exists(m_blocks_dir / "rev00000.dat"));
    EXPECT_TRUE(fs::exists(m_blocks_dir / "blk000001.dat")); // 13 characters: not a block file name
    EXPECT_TRUE(fs::is_directory(m_blocks_dir / "blk00002.dat"));
}
