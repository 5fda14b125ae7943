// The take-in's view of a blocks directory: which files are block files, and where their stored bytes end.

#include <node/block_takein.h>

#include <kernel/cs_main.h>
#include <node/blockstorage.h>

#include <storage/blockstorage_test_util.h>
#include <storage/storage_test_util.h>

#include <gtest/gtest.h>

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
    EXPECT_EQ(node::PresentBlockFiles(dir.Path()), (std::vector<int32_t>{0, 12, 100000}));
    EXPECT_TRUE(node::PresentBlockFiles(dir.Path() / "missing").empty());
}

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
    for (const auto& c : cases) EXPECT_EQ(node::EndOfStoredBytes(path, c.from), c.end) << c.from;
    EXPECT_EQ(node::EndOfStoredBytes(dir.Path() / "blk00001.dat", 5), 5U); // no file
    bytes.back() = 1;
    WriteBytes(path, bytes);
    EXPECT_EQ(node::EndOfStoredBytes(path, 0), bytes.size());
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
    man->SetTakeInResume({{0, 100}, {1, node::EndOfStoredBytes(man->BlockFilePath({1, 0}), 0)}, {2, 30}});
    EXPECT_EQ(node::PlanTakeIn(*man).spans,
              (std::vector<node::TakeInSpan>{{0, 100, node::EndOfStoredBytes(first, 100)},
                                             {2, 30, node::EndOfStoredBytes(cursor, 30)}}));
    EXPECT_EQ(man->TakeInResume(), (node::TakeInResumePositions{{0, 100}, {2, 30}}));
    EXPECT_EQ(node::PlanTakeIn(*man, /*first_unread=*/1).spans,
              (std::vector<node::TakeInSpan>{{2, 30, node::EndOfStoredBytes(cursor, 30)}}));
    EXPECT_EQ(man->TakeInResume(), (node::TakeInResumePositions{{2, 30}}));
}

} // namespace
