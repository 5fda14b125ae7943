// The blocks directory's obfuscation key: when a key is drawn, when the stored one wins, and when start-up must stop.

#include <node/blocksdir_refusal.h>
#include <storage/blockstorage_test_util.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace {

class BlocksDirKeyTest : public BlockManagerTest
{
protected:
    /** The key as start-up ends up with it: read, or chosen and then stored as a start that got past the block
     *  index check stores it. */
    Obfuscation Init(bool blocks_xor)
    {
        auto opts{MakeOptions()};
        opts.blocks_xor = blocks_xor;
        const node::BlocksdirKey key{node::InitBlocksdirXorKey(opts)};
        if (!key.stored) node::StoreBlocksdirXorKey(m_blocks_dir, key.key);
        return key.key;
    }
    fs::path KeyPath() const { return m_blocks_dir / "xor.dat"; }
    std::string InitError(bool blocks_xor)
    {
        try {
            Init(blocks_xor);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return {};
    }
};

} // namespace

TEST_F(BlocksDirKeyTest, NewDirectoryGetsARandomStoredKey)
{
    WriteWholeFile(m_blocks_dir / ".lock", {}); // a dot-file does not make the directory old
    const Obfuscation key{Init(true)};
    ASSERT_TRUE(key);
    const auto stored{ReadWholeFile(KeyPath())};
    ASSERT_EQ(stored.size(), 8U);
    const auto bytes{key.GetKey()};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(stored[i], uint8_t(bytes[i]));
    // Read again, the stored key wins.
    EXPECT_EQ(Init(true).GetKey(), bytes);
}

TEST_F(BlocksDirKeyTest, DisabledOnANewDirectoryStoresTheZeroKey)
{
    EXPECT_FALSE(Init(false));
    EXPECT_EQ(ReadWholeFile(KeyPath()), std::vector<uint8_t>(8, 0));
    EXPECT_FALSE(Init(true)); // a stored zero key stays, whatever -blocksxor says
}

TEST_F(BlocksDirKeyTest, OldDirectoryWithoutBlockFilesGetsTheZeroKey)
{
    WriteWholeFile(m_blocks_dir / "notes.txt", {1, 2, 3});
    EXPECT_FALSE(Init(true));
    EXPECT_EQ(ReadWholeFile(KeyPath()), std::vector<uint8_t>(8, 0));
}

TEST_F(BlocksDirKeyTest, StoredKeyCannotBeDisabled)
{
    const Obfuscation key{Init(true)};
    const std::string error{InitError(false)};
    EXPECT_NE(error.find("The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '" +
                         key.ToHex() + "', stored path: '" + fs::PathToString(KeyPath()) + "'."),
              std::string::npos)
        << error;
}

// Block files written under a key that is gone must not be given a new (zero) key: they would read as garbage.
TEST_F(BlocksDirKeyTest, MissingKeyFileBesideBlockFilesStopsStartUp)
{
    {
        auto man{MakeManager()};
        std::lock_guard lock{cs_main};
        ASSERT_FALSE(man->WriteBlock(Genesis(), 0).IsNull());
    }
    fs::remove(KeyPath());
    // The way out names what to remove for the chain to be downloaded again: the blocks directory (which holds the
    // block index here) and the chain state beside the index's parent, as a start then begins a new chain.
    const std::string restore{" Restore that file (8 zero bytes if the directory was created with -blocksxor=0), or "
                              "remove "};
    const std::string missing{"The blocks directory " + fs::PathToString(m_blocks_dir) +
                              " holds block or undo files but its obfuscation key file " + fs::PathToString(KeyPath()) +
                              " is missing."};
    for (const bool blocks_xor : {true, false}) {
        EXPECT_EQ(InitError(blocks_xor), missing + restore + fs::PathToString(m_blocks_dir) + " and " +
                                             fs::PathToString(m_scratch.Path() / "chainstate") +
                                             " to download the chain again.");
        EXPECT_FALSE(fs::exists(KeyPath())); // nothing written
    }
    // A blocks directory of its own (-blocksdir): the block index, which stays in the data directory, goes too, or
    // the next start finds it recording blocks that no file holds.
    auto opts{MakeOptions()};
    const fs::path datadir{m_scratch.Path() / "data"};
    opts.index_db_params.path = datadir / "blocks" / "index";
    try {
        (void)node::InitBlocksdirXorKey(opts);
        ADD_FAILURE() << "the start went on";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), missing + restore + fs::PathToString(m_blocks_dir) + ", " +
                                fs::PathToString(opts.index_db_params.path) + " and " +
                                fs::PathToString(datadir / "chainstate") + " to download the chain again.");
    }
    EXPECT_THROW(MakeManager(), std::runtime_error);
}

// A key file that holds less than a key, or cannot be read, is the one the block files were written with, cut short
// or out of reach: start-up stops naming it and the ways out, and neither rewrites nor replaces it, whether or not
// block files are there.
TEST_F(BlocksDirKeyTest, ShortOrUnreadableKeyFileStopsStartUpAndStaysAsItIs)
{
    const std::string way_out{". Restore the key file that was written with the block files (8 zero bytes if the "
                              "directory was created with -blocksxor=0), or remove " +
                              fs::PathToString(m_blocks_dir) + " and " +
                              fs::PathToString(m_scratch.Path() / "chainstate") + " to download the chain again."};
    const std::string file{"The obfuscation key file " + fs::PathToString(KeyPath())};
    for (const bool with_block_files : {false, true}) {
        if (with_block_files) WriteWholeFile(m_blocks_dir / "blk00000.dat", std::vector<uint8_t>(100, 7));
        for (const size_t held : {0, 5, 7}) {
            SCOPED_TRACE(testing::Message() << held << " bytes, block files " << with_block_files);
            const std::vector<uint8_t> stored(held, 0x5a);
            WriteWholeFile(KeyPath(), stored);
            for (const bool blocks_xor : {true, false}) {
                try {
                    Init(blocks_xor);
                    ADD_FAILURE() << "the start went on";
                } catch (const node::BlocksdirKeyRefusal& e) {
                    EXPECT_EQ(e.what(), file + " holds " + std::to_string(held) + " bytes, not 8" + way_out);
                }
                EXPECT_EQ(ReadWholeFile(KeyPath()), stored);
            }
        }
        fs::remove(KeyPath());
        fs::create_directory(KeyPath()); // opens, but does not read
        try {
            Init(true);
            ADD_FAILURE() << "the start went on";
        } catch (const node::BlocksdirKeyRefusal& e) {
            EXPECT_EQ(e.what(), file + " cannot be read: " + SystemErrorString(EISDIR) + way_out);
        }
        EXPECT_TRUE(fs::is_directory(KeyPath()));
        fs::remove(KeyPath());
    }
}

// A start refused after the key was chosen (a wrong -blocksdir, say) leaves no key file: the manager writes it only
// when asked to by start-up or before its first block.
TEST_F(BlocksDirKeyTest, ChosenKeyIsStoredOnlyWhenAskedOrBeforeTheFirstBlock)
{
    {
        const auto opts{MakeOptions()};
        const node::BlocksdirKey key{node::InitBlocksdirXorKey(opts)};
        EXPECT_TRUE(key.key);
        EXPECT_FALSE(key.stored);
        EXPECT_FALSE(fs::exists(KeyPath()));
    }
    {
        auto man{MakeManager()};
        EXPECT_FALSE(fs::exists(KeyPath()));
        std::lock_guard lock{cs_main};
        ASSERT_FALSE(man->WriteBlock(Genesis(), 0).IsNull());
        ASSERT_TRUE(fs::exists(KeyPath()));
        EXPECT_TRUE(man->StoreKeyFileIfNew()); // once only: the file is not written again
        const auto stored{ReadWholeFile(KeyPath())};
        const auto bytes{man->BlocksDirKey().GetKey()};
        ASSERT_EQ(stored.size(), 8U);
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(stored[i], uint8_t(bytes[i]));
    }
    fs::remove_all(m_blocks_dir);
    fs::create_directories(m_blocks_dir);
    auto man{MakeManager()};
    EXPECT_TRUE(man->StoreKeyFileIfNew());
    EXPECT_EQ(ReadWholeFile(KeyPath()).size(), 8U);
}

TEST_F(BlocksDirKeyTest, BlockFilesReadOnlyUnderTheKeyTheyWereWrittenWith)
{
    const auto& magic{m_params->MessageStart()};
    // No block file, or one of zeros only (a pre-allocated tail): nothing says the key is wrong.
    EXPECT_TRUE(node::BlockFilesReadUnderKey(m_blocks_dir, Obfuscation{}, magic));
    WriteWholeFile(m_blocks_dir / "blk00000.dat", std::vector<uint8_t>(4096, 0));
    EXPECT_TRUE(node::BlockFilesReadUnderKey(m_blocks_dir, Obfuscation{}, magic));
    fs::remove(m_blocks_dir / "blk00000.dat");

    Obfuscation key;
    {
        auto man{MakeManager()};
        key = man->BlocksDirKey();
        std::lock_guard lock{cs_main};
        ASSERT_FALSE(man->WriteBlock(Genesis(), 0).IsNull());
        ASSERT_FALSE(man->WriteBlock(Block(GetBlockIdentity(Genesis()), 1, 37), 1).IsNull());
        ASSERT_TRUE(man->FlushBlockAndUndoFiles(0, /*finalize=*/true, /*finalize_undo=*/true));
    }
    ASSERT_TRUE(key);
    EXPECT_TRUE(node::BlockFilesReadUnderKey(m_blocks_dir, key, magic));
    EXPECT_FALSE(node::BlockFilesReadUnderKey(m_blocks_dir, Obfuscation{}, magic));
    auto other_bytes{key.GetKey()};
    for (auto& b : other_bytes) b ^= std::byte{0x5a};
    const Obfuscation other{std::span<const std::byte, Obfuscation::KEY_SIZE>{other_bytes}};
    EXPECT_FALSE(node::BlockFilesReadUnderKey(m_blocks_dir, other, magic));

    // The first record overwritten under another key: the second still reads.
    auto raw{ReadWholeFile(m_blocks_dir / "blk00000.dat")};
    for (size_t i = 0; i < 16; ++i) raw[i] ^= 0x5a;
    WriteWholeFile(m_blocks_dir / "blk00000.dat", raw);
    EXPECT_TRUE(node::BlockFilesReadUnderKey(m_blocks_dir, key, magic));

    // Every record zeroed but a fragment of the last block's transactions: no record header under any key, so the
    // file is damaged and the key is not to blame, under either key.
    std::vector<uint8_t> fragment(raw.size(), 0);
    ASSERT_GT(raw.size(), 200U);
    const size_t at{raw.size() - 60};
    std::copy(raw.begin() + at, raw.begin() + at + 40, fragment.begin() + at);
    ASSERT_NE(std::count(fragment.begin(), fragment.end(), 0), long(fragment.size()));
    WriteWholeFile(m_blocks_dir / "blk00000.dat", fragment);
    EXPECT_TRUE(node::BlockFilesReadUnderKey(m_blocks_dir, key, magic));
    EXPECT_TRUE(node::BlockFilesReadUnderKey(m_blocks_dir, other, magic));
}

// A reindex over files that do not read under the key is refused before the block index is wiped.
TEST_F(BlocksDirKeyTest, ReindexOverFilesOfAnotherKeyIsRefused)
{
    {
        auto man{MakeManager()};
        std::lock_guard lock{cs_main};
        ASSERT_FALSE(man->WriteBlock(Genesis(), 0).IsNull());
        ASSERT_TRUE(man->FlushBlockAndUndoFiles(0, /*finalize=*/true, /*finalize_undo=*/true));
    }
    auto key{ReadWholeFile(KeyPath())};
    for (auto& b : key) b ^= 0x5a;
    WriteWholeFile(KeyPath(), key);
    auto opts{MakeOptions()};
    opts.index_db_params.wipe_existing = true;
    try {
        node::BlockManager man{m_interrupt, opts};
        ADD_FAILURE() << "the reindex was not refused";
    } catch (const node::BlocksdirKeyRefusal& e) {
        EXPECT_EQ(std::string{e.what()},
                  "The block files in " + fs::PathToString(m_blocks_dir) + " do not read under the obfuscation key in " +
                      fs::PathToString(KeyPath()) + "; restore the key file that was written with them");
    }
    EXPECT_EQ(ReadWholeFile(KeyPath()), key);
}

// What a rebuild may wipe: a blocks directory holding none of the block files the index records is refused, one
// holding some of them, or more than it records, is not; a new data directory never is.
TEST_F(BlocksDirKeyTest, BlocksDirectoryRefusedOnlyWhenItHoldsNoneOfTheRecordedFiles)
{
    const auto opts{MakeOptions(/*fast_prune=*/false, /*prune_target=*/0, /*in_memory_index=*/false)};
    const fs::path index{opts.index_db_params.path};
    const fs::path chainstate{m_scratch.Path() / "chainstate"};
    const fs::path other{m_scratch.Path() / "other"};
    fs::create_directories(other);
    const auto refused{[&](const fs::path& blocks_dir) {
        return node::BlocksdirRefusal(node::ReadRecordedBlockFiles(opts.index_db_params), /*blocks_dir_given=*/true,
                                      blocks_dir, index, chainstate)
            .has_value();
    }};
    const auto write_records{[&](const std::vector<std::pair<int32_t, CBlockFileInfo>>& records) {
        kernel::BlockTreeDB db{opts.index_db_params};
        std::vector<std::pair<int32_t, const CBlockFileInfo*>> infos;
        for (const auto& [file, info] : records) infos.emplace_back(file, &info);
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(db.WriteIndexBatch(infos, records.back().first, {}, {}, {}));
    }};

    // No block index and no chain state: a new node, whatever the directory holds.
    EXPECT_FALSE(refused(other));
    // A chain state without its index: only over a directory that holds a block file.
    fs::create_directories(chainstate);
    WriteWholeFile(chainstate / "CURRENT", {1});
    EXPECT_TRUE(refused(other));
    WriteWholeFile(other / "blk00003.dat", {1});
    EXPECT_FALSE(refused(other));
    fs::remove(other / "blk00003.dat");

    // Only the genesis block recorded: nothing a rebuild could lose.
    CBlockFileInfo genesis_only;
    genesis_only.RecordBlock(0, 1);
    write_records({{0, genesis_only}});
    EXPECT_FALSE(refused(other));

    // Blocks above the genesis block in files 0 and 2 (file 1 pruned).
    CBlockFileInfo first{genesis_only};
    first.RecordBlock(1, 2);
    CBlockFileInfo third;
    third.RecordBlock(7, 9);
    write_records({{0, first}, {1, CBlockFileInfo{}}, {2, third}});
    EXPECT_TRUE(refused(other));
    // Only a directory the operator named is asked to be checked: the data directory's own lost its files.
    const auto text{[&](bool blocks_dir_given) {
        return node::BlocksdirRefusal(node::ReadRecordedBlockFiles(opts.index_db_params), blocks_dir_given, other,
                                      index, chainstate);
    }};
    ASSERT_TRUE(text(/*blocks_dir_given=*/true));
    EXPECT_EQ(*text(/*blocks_dir_given=*/true),
              "The blocks directory " + fs::PathToString(other) +
                  " holds none of the block files that the block index in " + fs::PathToString(index) +
                  " records; check -blocksdir. To download the chain again instead, remove " + fs::PathToString(index) +
                  " and " + fs::PathToString(chainstate) + ".");
    ASSERT_TRUE(text(/*blocks_dir_given=*/false));
    EXPECT_EQ(*text(/*blocks_dir_given=*/false),
              "The blocks directory " + fs::PathToString(other) +
                  " holds none of the block files that the block index in " + fs::PathToString(index) +
                  " records. To download the chain again, remove " + fs::PathToString(index) + " and " +
                  fs::PathToString(chainstate) + ".");
    for (const char* name : {"rev00000.dat", "blk00001.dat", "blk00005.dat"}) WriteWholeFile(other / name, {1});
    WriteWholeFile(other / "blk00000.dat", {}); // empty: holds no block
    EXPECT_TRUE(refused(other));
    WriteWholeFile(other / "blk00002.dat", {1}); // one of the recorded files is enough
    EXPECT_FALSE(refused(other));
    fs::remove(other / "blk00002.dat");
    EXPECT_TRUE(refused(other));

    // An index that does not open: refused only over a directory without any block file.
    for (const auto& entry : fs::directory_iterator{index}) WriteWholeFile(entry.path(), {0xde, 0xad});
    EXPECT_EQ(node::ReadRecordedBlockFiles(opts.index_db_params).index, node::RecordedBlockFiles::Index::UNREADABLE);
    EXPECT_FALSE(refused(other));
    EXPECT_TRUE(refused(m_scratch.Path() / "empty"));
}

// A start that keeps its block index checks the files that index records, so that a replaced key file is refused
// at once and not mistaken for a corrupted block database that a rebuild would mend.
TEST_F(BlocksDirKeyTest, StartOverRecordedFilesUnderAnotherKeyIsRefused)
{
    auto opts{MakeOptions(/*fast_prune=*/false, /*prune_target=*/0, /*in_memory_index=*/false)};
    {
        node::BlockManager man{m_interrupt, opts};
        std::lock_guard lock{cs_main};
        CBlockIndex* best{nullptr};
        StoreBlock(man, Genesis(), 0, best);
        ASSERT_TRUE(man.FlushBlockAndUndoFiles(0, /*finalize=*/true, /*finalize_undo=*/true));
        ASSERT_TRUE(man.FlushBlockIndex());
    }
    EXPECT_NO_THROW((node::BlockManager{m_interrupt, opts}));
    auto bytes{ReadWholeFile(KeyPath())};
    for (auto& b : bytes) b ^= 0x5a;
    WriteWholeFile(KeyPath(), bytes);
    EXPECT_THROW((node::BlockManager{m_interrupt, opts}), node::BlocksdirKeyRefusal);
    opts.index_db_params.wipe_existing = true;
    EXPECT_THROW((node::BlockManager{m_interrupt, opts}), node::BlocksdirKeyRefusal);
}

// A reindex that resumes a wipe of the block index that a kill cut short never opens that index: it may not open,
// and it is wiped anyway. The checks before the wipe then ask only that the blocks directory hold a block file, and
// the block manager wipes the index and checks the key over every block file there.
TEST_F(BlocksDirKeyTest, AResumedWipeOfTheBlockIndexReadsNothingOfIt)
{
    auto opts{MakeOptions(/*fast_prune=*/false, /*prune_target=*/0, /*in_memory_index=*/false)};
    const fs::path index{opts.index_db_params.path};
    const fs::path chainstate{m_scratch.Path() / "chainstate"};
    const fs::path empty{m_scratch.Path() / "empty"};
    fs::create_directories(empty);
    {
        node::BlockManager man{m_interrupt, opts};
        std::lock_guard lock{cs_main};
        CBlockIndex* best{nullptr};
        StoreBlock(man, Genesis(), 0, best);
        StoreBlock(man, Block(Genesis().GetHash(), 1), 1, best);
        ASSERT_TRUE(man.FlushBlockAndUndoFiles(0, /*finalize=*/true, /*finalize_undo=*/true));
        ASSERT_TRUE(man.FlushBlockIndex());
    }
    ASSERT_EQ(node::ReadRecordedBlockFiles(opts.index_db_params).index, node::RecordedBlockFiles::Index::READ);
    const node::RecordedBlockFiles resumed{node::RecordedBlockFilesBeforeOpen(opts.index_db_params,
                                                                              /*wipe_resumed=*/true)};
    EXPECT_EQ(resumed.index, node::RecordedBlockFiles::Index::UNREADABLE);
    EXPECT_TRUE(resumed.files.empty());
    EXPECT_EQ(node::RecordedBlockFilesBeforeOpen(opts.index_db_params, /*wipe_resumed=*/false).index,
              node::RecordedBlockFiles::Index::READ);
    EXPECT_FALSE(
        node::BlocksdirRefusal(resumed, /*blocks_dir_given=*/false, m_blocks_dir, index, chainstate).has_value());
    EXPECT_TRUE(node::BlocksdirRefusal(resumed, /*blocks_dir_given=*/false, empty, index, chainstate).has_value());

    // What a kill inside the wipe leaves: CURRENT names a manifest already removed.
    for (const auto& entry : fs::directory_iterator{index}) {
        if (fs::PathToString(entry.path().filename()).starts_with("MANIFEST-")) fs::remove(entry.path());
    }
    ASSERT_EQ(node::ReadRecordedBlockFiles(opts.index_db_params).index, node::RecordedBlockFiles::Index::UNREADABLE);
    opts.index_db_params.wipe_existing = true;
    opts.index_wipe_resumed = true;
    {
        node::BlockManager man{m_interrupt, opts};
        EXPECT_FALSE(man.m_blockfiles_indexed);
    }
    // Wiped, and marked for reindexing.
    opts.index_db_params.wipe_existing = false;
    opts.index_wipe_resumed = false;
    const node::RecordedBlockFiles after{node::ReadRecordedBlockFiles(opts.index_db_params)};
    EXPECT_EQ(after.index, node::RecordedBlockFiles::Index::READ);
    EXPECT_TRUE(after.files.empty());

    // The key is checked over every block file there: one under another key is refused all the same.
    opts.index_db_params.wipe_existing = true;
    opts.index_wipe_resumed = true;
    auto bytes{ReadWholeFile(KeyPath())};
    for (auto& b : bytes) b ^= 0x5a;
    WriteWholeFile(KeyPath(), bytes);
    EXPECT_THROW((node::BlockManager{m_interrupt, opts}), node::BlocksdirKeyRefusal);
}
