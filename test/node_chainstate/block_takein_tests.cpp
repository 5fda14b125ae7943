// The take-in's view of a blocks directory: which files are block files, and where their stored bytes end.

#include <node/block_takein.h>

#include <kernel/cs_main.h>
#include <node/blockstorage.h>

#include <storage/blockstorage_test_util.h>
#include <storage/storage_test_util.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(BlockTakeIn, PresentBlockFilesAreThoseNamedLikeTheBlockManagerNamesThem)
{
    ScratchDir dir;
    for (const char* name : {"blk00000.dat", "blk00012.dat", "blk100000.dat", "blk000001.dat", "blk0000a.dat",
                             "rev00003.dat", "blk00007.tmp", "xor.dat"}) {
        WriteBytes(dir.Path() / name, {1});
    }
    fs::create_directories(dir.Path() / "blk00004.dat"); // not a regular file
    fs::create_symlink(dir.Path() / "gone", dir.Path() / "blk00005.dat"); // leads to nothing
    // A link that leads to itself: what it is cannot be told, and its open says why (a mode of 000 does not stop
    // the tests' user when it is root).
    fs::create_symlink(dir.Path() / "blk00006.dat", dir.Path() / "blk00006.dat");
    int error{-1};
    EXPECT_EQ(node::PresentBlockFiles(dir.Path(), error), (std::vector<int32_t>{0, 6, 12, 100000}));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(node::PresentBlockFiles(dir.Path() / "missing", error).empty());
    EXPECT_EQ(error, 0);
    // A directory that cannot be listed says nothing of what it holds.
    const fs::path unlisted{dir.Path() / "unlisted"};
    fs::create_directory_symlink(unlisted, unlisted);
    node::PresentBlockFiles(unlisted, error);
    EXPECT_EQ(error, ELOOP);
}

//! Opens as the system does, or fails as it would without setting an error number, or for want of descriptors.
FILE* OpenWithoutErrno(const fs::path&, const char*) { errno = 0; return nullptr; }
FILE* OpenLackingDescriptors(const fs::path&, const char*) { errno = EMFILE; return nullptr; }
FILE* OpenAsMissing(const fs::path&, const char*) { errno = ENOENT; return nullptr; }

TEST(BlockTakeIn, StoredBytesEndBeforeThePreallocatedZeros)
{
    ScratchDir dir;
    const fs::path path{dir.Path() / "blk00000.dat"};
    std::vector<uint8_t> bytes(200000, 0);
    bytes[10] = 7;
    bytes[70000] = 9; // in another read chunk than the file's end
    WriteBytes(path, bytes);
    const struct {
        uint64_t from;
        uint64_t end;
    } cases[]{{0, 70001}, {70000, 70001}, {70001, 70001}, {150000, 150000}, {300000, 300000}};
    for (const auto& c : cases) {
        const node::StoredBytesEnd stored{node::EndOfStoredBytes(path, c.from)};
        EXPECT_EQ(stored.end, c.end) << c.from;
        EXPECT_TRUE(stored.opened.IsOk()) << c.from;
    }
    bytes.back() = 1;
    WriteBytes(path, bytes);
    EXPECT_EQ(node::EndOfStoredBytes(path, 0).end, bytes.size());
}

// Only a file that is not there holds nothing; one that is there and does not open may hold bytes past the point,
// and says so with the system's reason.
TEST(BlockTakeIn, AFileThatDoesNotOpenIsNotTakenForOneThatHoldsNothing)
{
    ScratchDir dir;
    const fs::path looped{dir.Path() / "blk00001.dat"};
    fs::create_symlink(looped, looped);
    const struct {
        fs::path path;
        fsbridge::FopenFn open;
        FlatFileResult opened;
    } cases[]{
        {dir.Path() / "blk00002.dat", fsbridge::fopen, {}},
        {dir.Path() / "blk00002.dat", OpenAsMissing, {}},
        {looped, fsbridge::fopen, FlatFileResult::CannotOpen(looped, ELOOP)},
        {looped, OpenLackingDescriptors, FlatFileResult::CannotOpen(looped, EMFILE)},
        {looped, OpenWithoutErrno, FlatFileResult::CannotOpen(looped, EIO)},
    };
    for (const auto& c : cases) {
        const node::StoredBytesEnd stored{node::EndOfStoredBytes(c.path, 5, c.open)};
        EXPECT_EQ(stored.end, 5U) << c.opened.Detail();
        EXPECT_EQ(stored.opened, c.opened) << c.opened.Detail();
    }
}

class TakeInPlanTest : public BlockManagerTest
{
};

// What the plan reads: the cursor file from its recorded end, block files whose records count no block, and of
// those on a pruned node only the ones above the highest file with recorded blocks.
TEST_F(TakeInPlanTest, ReadsTheCursorTailAndTheFilesWithoutRecordedBlocks)
{
    auto man{MakeManager(/*fast_prune=*/true)};
    std::lock_guard lock{cs_main};
    WriteBytes(m_blocks_dir / "blk00001.dat", {0, 5, 0, 0}); // present before the cursor moved on: skipped
    uint256 prev{GetBlockIdentity(Genesis())};
    for (int32_t h = 1; man->CursorOf(node::BlockfileType::NORMAL)->file_num < 2; ++h) {
        const CBlock block{Block(prev, h, 10000)};
        prev = GetBlockIdentity(block);
        ASSERT_FALSE(man->WriteBlock(block, h).IsNull());
    }
    EXPECT_EQ(node::PlanTakeIn(*man).spans.size(), 1U); // file 1 only: past the records only zeros
    const uint64_t recorded{man->FileInfoAt(2)->size};
    {
        AutoFile out{man->OpenBlockFile({2, recorded}, /*read_only=*/false)};
        out.write(std::as_bytes(std::span{"stored"}));
        ASSERT_EQ(out.fclose(), 0);
    }
    WriteBytes(m_blocks_dir / "blk00003.dat", std::vector<uint8_t>(100, 0)); // nothing stored
    WriteBytes(m_blocks_dir / "blk00007.dat", {9});

    const node::TakeInSpan first{1, 0, 2};
    const node::TakeInSpan tail{2, recorded, recorded + 7}; // its terminating zero too: stored under the key
    const node::TakeInSpan seventh{7, 0, 1};
    const struct {
        bool pruned;
        std::vector<node::TakeInSpan> spans;
    } cases[]{{false, {first, tail, seventh}}, {true, {tail, seventh}}};
    for (const auto& c : cases) {
        man->m_have_pruned = c.pruned;
        const node::TakeInPlan plan{node::PlanTakeIn(*man)};
        EXPECT_EQ(plan.highest_present, 7);
        EXPECT_EQ(plan.spans, c.spans) << c.pruned;
    }
    // Files below where a reindex stopped were read whole by it.
    man->m_have_pruned = false;
    EXPECT_EQ(node::PlanTakeIn(*man, /*first_unread=*/3).spans, (std::vector<node::TakeInSpan>{seventh}));
}

// A stored resume position is read from whatever the file records say (blocks recorded there, a cursor file's
// recorded end past it); one with nothing stored past it, or below where a reindex stopped, is forgotten.
TEST_F(TakeInPlanTest, ReadsFromTheResumePositionsWhateverTheRecordsSay)
{
    auto man{MakeManager(/*fast_prune=*/true)};
    std::lock_guard lock{cs_main};
    uint256 prev{GetBlockIdentity(Genesis())};
    for (int32_t h = 1; man->CursorOf(node::BlockfileType::NORMAL)->file_num < 2; ++h) {
        const CBlock block{Block(prev, h, 10000)};
        prev = GetBlockIdentity(block);
        ASSERT_FALSE(man->WriteBlock(block, h).IsNull());
    }
    ASSERT_GT(man->FileInfoAt(0)->blocks, 0U);
    ASSERT_GT(man->FileInfoAt(2)->size, 30U);
    const fs::path first{man->BlockFilePath({0, 0})};
    const fs::path cursor{man->BlockFilePath({2, 0})};
    man->SetTakeInResume({{0, 100}, {1, node::EndOfStoredBytes(man->BlockFilePath({1, 0}), 0).end}, {2, 30}});
    EXPECT_EQ(node::PlanTakeIn(*man).spans,
              (std::vector<node::TakeInSpan>{{0, 100, node::EndOfStoredBytes(first, 100).end},
                                             {2, 30, node::EndOfStoredBytes(cursor, 30).end}}));
    EXPECT_EQ(man->TakeInResume(), (node::TakeInResumePositions{{0, 100}, {2, 30}}));
    EXPECT_EQ(node::PlanTakeIn(*man, /*first_unread=*/1).spans,
              (std::vector<node::TakeInSpan>{{2, 30, node::EndOfStoredBytes(cursor, 30).end}}));
    EXPECT_EQ(man->TakeInResume(), (node::TakeInResumePositions{{2, 30}}));
}

// A block file the plan must look at that is there and does not open (past the records, here) is not read as holding
// nothing: the plan says so, with no stretch to read, and the resume positions stay as they were. So does a blocks
// directory that cannot be listed.
TEST_F(TakeInPlanTest, AFileOrDirectoryThatDoesNotOpenLeavesNothingToRun)
{
    auto man{MakeManager(/*fast_prune=*/true)};
    std::lock_guard lock{cs_main};
    WriteBytes(m_blocks_dir / "blk00003.dat", {9});
    const fs::path looped{m_blocks_dir / "blk00005.dat"};
    fs::create_symlink(looped, looped);
    man->SetTakeInResume({{3, 0}});
    node::TakeInPlan plan{node::PlanTakeIn(*man)};
    EXPECT_EQ(plan.opened, FlatFileResult::CannotOpen(looped, ELOOP));
    EXPECT_TRUE(plan.spans.empty());
    EXPECT_EQ(man->TakeInResume(), (node::TakeInResumePositions{{3, 0}}));
    fs::remove(looped);
    plan = node::PlanTakeIn(*man);
    EXPECT_TRUE(plan.opened.IsOk());
    EXPECT_EQ(plan.spans, (std::vector<node::TakeInSpan>{{3, 0, 1}}));

    const fs::path kept{m_scratch.Path() / "kept"};
    fs::rename(m_blocks_dir, kept);
    fs::create_directory_symlink(m_blocks_dir, m_blocks_dir);
    plan = node::PlanTakeIn(*man);
    EXPECT_EQ(plan.opened, FlatFileResult::CannotOpen(m_blocks_dir, ELOOP));
    EXPECT_TRUE(plan.spans.empty());
    fs::remove(m_blocks_dir);
    fs::rename(kept, m_blocks_dir);
}

} // namespace
