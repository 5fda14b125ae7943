// What the block files hold of the chain the block index records: the check that decides whether a rebuild may
// replace the index, and which rebuild a failed start may offer.

#include <validation/chainstate_fixture.h>

#include <chain.h>
#include <node/blocksdir_refusal.h>
#include <node/blockstorage.h>
#include <random.h>
#include <util/fs.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

class RecordedChainTest : public ChainstateFixture
{
protected:
    void SetUp() override
    {
        StartChain();
        Mine(TipHash(), 30);
        ASSERT_TRUE(m_chainman->m_blockman.FlushBlockAndUndoFiles(0, /*finalize=*/false, /*finalize_undo=*/false));
    }

    fs::path FirstBlockFile() { return m_chainman->m_blockman.BlockFilePath(FlatFilePos{0, 0}); }

    node::RecordedChainHeld Check()
    {
        return node::CheckRecordedChain(m_chainman->m_blockman, node::BestBlockWithData(m_chainman->m_blockman));
    }
};

TEST_F(RecordedChainTest, TheTipAndEightBlocksSpreadBelowItAreReadBack)
{
    const node::RecordedChainHeld held{Check()};
    ASSERT_NE(held.tip, nullptr);
    EXPECT_EQ(held.tip->GetBlockHash(), TipHash());
    EXPECT_TRUE(held.files_whole);
    EXPECT_EQ(held.looked_at, 1 + node::RECORDED_BLOCKS_SPREAD);
    EXPECT_EQ(held.read_back, held.looked_at);
    EXPECT_TRUE(held.Whole());
    EXPECT_FALSE(held.NoneReadBack());
    EXPECT_TRUE(node::BlockIndexRead(m_chainman->m_blockman));
}

// Each way the block file can differ from what the index records, as a wrong -blocksdir, a lost file, a partial
// copy or a crash leave it.
TEST_F(RecordedChainTest, AFileOfOtherBytesMissingShortOrDamagedIsSeen)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&, uint64_t recorded_bytes)> damage;
        bool files_whole;
        bool none_read_back;
        const char* lacking; //!< what the refusal of the data directory's own blocks directory says the file lacks
    };
    const auto overwrite{[](const fs::path& file, const std::vector<std::byte>& bytes) {
        std::ofstream{file, std::ios::binary | std::ios::trunc}.write(reinterpret_cast<const char*>(bytes.data()),
                                                                     std::streamsize(bytes.size()));
    }};
    const uint64_t tip_pos{m_chainman->ActiveTip()->DataPosition().nPos};
    const Case cases[]{
        {"another chain's bytes in its place",
         [&](const fs::path& file, uint64_t) {
             std::vector<std::byte> noise(static_cast<size_t>(fs::file_size(file)));
             FastRandomContext{}.FillBytes(noise);
             overwrite(file, noise);
         },
         /*files_whole=*/true, /*none_read_back=*/true, "(blk00000.dat is damaged)"},
        {"zeros of its size in its place",
         [&](const fs::path& file, uint64_t) {
             overwrite(file, std::vector<std::byte>(static_cast<size_t>(fs::file_size(file))));
         },
         true, true, "(blk00000.dat is damaged)"},
        {"a byte of the tip's header changed",
         [&](const fs::path& file, uint64_t) {
             std::fstream stream{file, std::ios::binary | std::ios::in | std::ios::out};
             stream.seekg(tip_pos + 20);
             const char byte{char(stream.get() ^ 0x01)};
             stream.seekp(tip_pos + 20);
             stream.put(byte);
         },
         true, false, "(blk00000.dat is damaged)"},
        {"missing", [](const fs::path& file, uint64_t) { fs::remove(file); }, false, true, "(blk00000.dat is missing)"},
        {"cut short of its recorded bytes",
         [](const fs::path& file, uint64_t recorded_bytes) { fs::resize_file(file, recorded_bytes / 2); }, false, false,
         "(blk00000.dat is shorter than recorded)"},
        {"cut inside the tip's record",
         [](const fs::path& file, uint64_t recorded_bytes) { fs::resize_file(file, recorded_bytes - 1); }, false, false,
         "(blk00000.dat is shorter than recorded)"},
    };
    const fs::path blocks_dir{FirstBlockFile().parent_path()};
    const auto refusal{[&](const node::RecordedChainHeld& held, bool blocks_dir_given) {
        return node::RecordedBlocksRefusal(held, blocks_dir_given, blocks_dir, "INDEX", "CHAINSTATE");
    }};
    const fs::path file{FirstBlockFile()};
    const fs::path kept{file.parent_path() / "kept.dat"};
    fs::copy_file(file, kept);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(kept, file, fs::copy_options::overwrite_existing);
        c.damage(file, m_chainman->m_blockman.FileInfoAt(0)->size);
        const node::RecordedChainHeld held{Check()};
        EXPECT_EQ(held.files_whole, c.files_whole);
        EXPECT_FALSE(held.Whole());
        EXPECT_EQ(held.NoneReadBack(), c.none_read_back);
        // The data directory's own blocks directory that lost blocks says which file lacks them, and never asks
        // to check an option the node was not given; a directory the operator named may be the wrong one.
        EXPECT_EQ(refusal(held, /*blocks_dir_given=*/false),
                  "The block files in " + fs::PathToString(blocks_dir) +
                      " lack blocks that the block index in INDEX records " + c.lacking +
                      ". To rebuild the block index from the files in that directory, restart with -reindex; to "
                      "download the chain again, remove INDEX and CHAINSTATE.");
        EXPECT_EQ(refusal(held, /*blocks_dir_given=*/true),
                  "The block files in " + fs::PathToString(blocks_dir) +
                      " do not hold the blocks that the block index in INDEX records; check -blocksdir. To rebuild "
                      "the block index from the files in that directory, restart with -reindex; to download the chain "
                      "again, remove INDEX and CHAINSTATE.");
    }
}

// The refusal names the lowest-numbered file that lacks blocks and counts the others, whatever each lacks.
TEST(RecordedBlocksRefusalTest, NamesTheFirstFileAndCountsTheOthers)
{
    using Lack = node::RecordedChainHeld::Lack;
    struct Case {
        std::vector<std::pair<int32_t, Lack>> files_lacking;
        const char* named;
    };
    const Case cases[]{
        {{{3, Lack::DAMAGED}}, " (blk00003.dat is damaged)"},
        {{{0, Lack::SHORT}, {4, Lack::DAMAGED}, {7, Lack::MISSING}},
         " (blk00000.dat is shorter than recorded, and 2 more files are missing, short or damaged)"},
        {{{2, Lack::MISSING}, {9, Lack::DAMAGED}}, " (blk00002.dat is missing, and 1 more files are missing, short or "
                                                   "damaged)"},
        // Nothing to name (no file of the chain lacks a block the check read): the refusal still blames no option.
        {{}, ""},
    };
    for (const Case& c : cases) {
        node::RecordedChainHeld held;
        held.files_lacking = c.files_lacking;
        EXPECT_EQ(node::RecordedBlocksRefusal(held, /*blocks_dir_given=*/false, "BLOCKS", "INDEX", "CHAINSTATE"),
                  std::string{"The block files in BLOCKS lack blocks that the block index in INDEX records"} + c.named +
                      ". To rebuild the block index from the files in that directory, restart with -reindex; to "
                      "download the chain again, remove INDEX and CHAINSTATE.");
    }
}

// Damage to what the chain needs stops the node naming the block, its height, its file and the rebuild that mends
// it: from the block files, or, once the node pruned, the download of the chain. A block that does not read back is
// rebuilt with its index; damaged undo data the same way, since a rebuild of the chain state keeps the undo records
// it finds.
TEST_F(RecordedChainTest, DamageNamesTheBlockItsFileAndTheRebuildThatMendsIt)
{
    node::BlockManager& blockman{m_chainman->m_blockman};
    const CBlockIndex* tip{m_chainman->ActiveTip()};
    const std::string block{TipHash().ToString() + " at height 30"};
    struct Case {
        const char* what;
        bilingual_str (node::BlockManager::*message)(const CBlockIndex&) const;
        std::string head;
        std::string unpruned;
    };
    const std::vector<Case> cases{
        {"block", &node::BlockManager::UnreadableBlockMessage,
         "Block " + block + " could not be read from " + fs::PathToString(FirstBlockFile()) +
             ": the block file is damaged or was changed. ",
         "Restart with -reindex to rebuild the block index from the block files; the blocks from there on are "
         "downloaded again from peers."},
        {"undo", &node::BlockManager::DamagedUndoMessage,
         "The undo data of block " + block + " in " +
             fs::PathToString(FirstBlockFile().parent_path() / "rev00000.dat") + " is damaged. ",
         "Restart with -reindex to rebuild it from the block files."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ((blockman.*c.message)(*tip).untranslated, c.head + c.unpruned);
        {
            std::lock_guard lock{cs_main};
            blockman.m_have_pruned = true;
        }
        EXPECT_EQ((blockman.*c.message)(*tip).untranslated,
                  c.head + "Restart with -reindex to download the chain again.");
        std::lock_guard lock{cs_main};
        blockman.m_have_pruned = false;
    }
}

//! The error number that reads of the block files fail with; 0 opens them.
int g_block_read_error{0};

FILE* OpenOrFailBlockReads(const fs::path& path, const char* mode)
{
    if (g_block_read_error != 0 && std::string_view{mode} == "rb" &&
        fs::PathToString(path.filename()).starts_with("blk")) {
        errno = g_block_read_error;
        return nullptr;
    }
    return fsbridge::fopen(path, mode);
}

class UnopenedRecordedChainTest : public RecordedChainTest
{
protected:
    UnopenedRecordedChainTest() { m_open_file = OpenOrFailBlockReads; }
    ~UnopenedRecordedChainTest() override { g_block_read_error = 0; }
};

// A block file that is there and cannot be opened (no permission, no descriptor left) lacks nothing: the check names
// it, counts none of its blocks as looked at or lacking, and says neither that a chain state rebuild would find the
// chain nor that the files are another chain's, so that no rebuild and no refusal of the wrong directory follow.
TEST_F(UnopenedRecordedChainTest, AFileThatCannotBeOpenedIsNamedNotLacking)
{
    for (const int error : {EACCES, EMFILE}) {
        SCOPED_TRACE(error);
        g_block_read_error = error;
        const node::RecordedChainHeld held{Check()};
        g_block_read_error = 0;
        ASSERT_TRUE(held.not_opened);
        EXPECT_EQ(held.not_opened->Detail(),
                  "cannot open " + fs::PathToString(FirstBlockFile()) + ": " + SystemErrorString(error));
        EXPECT_TRUE(held.files_lacking.empty());
        EXPECT_EQ(held.looked_at, 0);
        EXPECT_FALSE(held.Whole());
        EXPECT_FALSE(held.NoneReadBack());
    }
    EXPECT_TRUE(Check().Whole());
}

// The same for a file whose presence the system will not tell (a link that leads to itself: its type cannot be
// read): it is named, not counted missing, which would offer a rebuild for a file that may be whole.
TEST_F(RecordedChainTest, AFileWhosePresenceCannotBeToldIsNamedNotMissing)
{
    const fs::path file{FirstBlockFile()};
    const fs::path kept{file.parent_path() / "kept.dat"};
    fs::rename(file, kept);
    fs::create_symlink(file, file);
    const node::RecordedChainHeld held{Check()};
    fs::remove(file);
    fs::rename(kept, file);
    ASSERT_TRUE(held.not_opened);
    EXPECT_EQ(held.not_opened->Detail(), "cannot open " + fs::PathToString(file) + ": " + SystemErrorString(ELOOP));
    EXPECT_TRUE(held.files_lacking.empty());
    EXPECT_FALSE(held.Whole());
    EXPECT_TRUE(Check().Whole());
}

} // namespace
