// The start-up import: reindex bookkeeping, "-loadblock" files that cannot be read, a loaded tip that is marked
// invalid, and the take-in of blocks stored past what the block index records.

#include <node/blockimport.h>
#include <node/chainstate.h>

#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/block_takein.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <undo.h>
#include <util/syserror.h>
#include <validation.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using BlockRef = std::shared_ptr<const CBlock>;

class BlockImportTest : public ::testing::Test
{
protected:
    BlockImportTest() : params{CChainParams::CreateRegtest({})}, builder{*params} {}

    node::ChainstateLoadResult LoadResult(const chainstate_setup::SetupOptions& setup = {}, bool wipe_coins = false)
    {
        chainman.reset();
        chainman = chainstate_setup::MakeChainstateManager(scratch.Path(), *params, notifications, interrupt, setup);
        node::ChainstateLoadOptions options;
        options.wipe_coins_db = wipe_coins;
        const kernel::CacheSizes sizes{.block_tree_db = 1 << 20, .coins_db = 4 << 20, .coins = 16 << 20};
        return node::LoadChainstate(*chainman, sizes, options);
    }

    void Load(const chainstate_setup::SetupOptions& setup = {}, bool wipe_coins = false)
    {
        ASSERT_EQ(LoadResult(setup, wipe_coins).first, node::ChainstateLoadStatus::SUCCESS);
    }

    /** Writes a record of the block (cut to half its bytes unless whole) at `end` of block file `file`, as a crash
     *  leaves one the index does not record; `end` moves past it. Holds cs_main. */
    void AppendRecord(uint64_t& end, const CBlock& block, bool whole = true, int32_t file = 0)
    {
        DataStream body;
        body << TX_PARAMS_WITNESS(block);
        const size_t length{whole ? body.size() : body.size() / 2};
        AutoFile out{chainman->m_blockman.OpenBlockFile({file, end}, /*read_only=*/false)};
        out.write(std::as_bytes(std::span{params->MessageStart()}));
        out << uint64_t(body.size());
        out.write(std::span{body}.first(length));
        EXPECT_EQ(out.fclose(), 0);
        end += 12 + length;
    }

    /** Blocks 1 to 3 stored and recorded in block file 0, then blocks 4 to 7 (and, when torn, half of block 7 again)
     *  written past the recorded end of that file, or into block file `file` (1: one the index records nothing in),
     *  as a kill leaves them; the blocks. m_stored_end: where they end. */
    std::vector<BlockRef> StoreBlocksPastTheIndex(bool torn, int32_t file = 0)
    {
        Load();
        node::ImportBlocks(*chainman, {});
        const auto blocks = builder.Extend(builder.GenesisHash(), 7);
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(chainman->ProcessNewBlock(blocks[i], true, true, nullptr));
        std::lock_guard lock{cs_main};
        EXPECT_TRUE(chainman->CurrentChainstate().ForceFlushStateToDisk());
        m_stored_end = file == 0 ? chainman->m_blockman.FileInfoAt(0)->size : 0;
        for (size_t i = 3; i < 7; ++i) AppendRecord(m_stored_end, *blocks[i], /*whole=*/true, file);
        if (torn) AppendRecord(m_stored_end, *blocks[6], /*whole=*/false, file);
        return blocks;
    }

    uint256 Tip()
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip = chainman->ActiveTip();
        return tip ? tip->GetBlockHash() : uint256{};
    }

    ScratchDir scratch;
    std::unique_ptr<const CChainParams> params;
    regtest_chain::ChainBuilder builder;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    uint64_t m_stored_end{0};
};

TEST_F(BlockImportTest, ReindexWithoutBlockFilesFinishesAndStoresGenesis)
{
    chainstate_setup::SetupOptions reindex;
    reindex.wipe_block_tree = true;
    Load(reindex, /*wipe_coins=*/true);
    ASSERT_FALSE(chainman->m_blockman.m_blockfiles_indexed);
    ASSERT_TRUE(chainman->m_blockman.m_index_db->IsReindexing());

    node::ImportBlocks(*chainman, {});
    EXPECT_TRUE(chainman->m_blockman.m_blockfiles_indexed);
    EXPECT_FALSE(chainman->m_blockman.m_index_db->IsReindexing());
    EXPECT_FALSE(chainman->m_blockman.m_importing);
    EXPECT_EQ(Tip(), params->GetConsensus().hashGenesisBlock);
    EXPECT_TRUE(notifications.fatal_errors.empty());
}

TEST_F(BlockImportTest, UnreadableImportFileIsSkipped)
{
    Load();
    const auto blocks = builder.Extend(builder.GenesisHash(), 2);
    const fs::path good = scratch.Path() / "good.dat";
    {
        AutoFile out{fsbridge::fopen(good, "wb")};
        for (const BlockRef& block : blocks) {
            DataStream body;
            body << TX_PARAMS_WITNESS(*block);
            out.write(std::as_bytes(std::span{params->MessageStart()}));
            out << uint64_t(body.size());
            out.write(body);
        }
        ASSERT_EQ(out.fclose(), 0);
    }
    // A directory and a named pipe are no files of blocks: reading one stopped the node with a fatal error, and
    // opening a pipe nobody writes to held the start for good.
    const fs::path directory{scratch.Path() / "a-directory"};
    fs::create_directories(directory);
    const fs::path pipe{scratch.Path() / "a-pipe"};
    ASSERT_EQ(mkfifo(fs::PathToString(pipe).c_str(), 0600), 0);
    node::ImportBlocks(*chainman, {scratch.Path() / "missing.dat", directory, pipe, good});
    EXPECT_EQ(Tip(), GetBlockIdentity(*blocks.back()));
    EXPECT_TRUE(notifications.fatal_errors.empty());
}

TEST_F(BlockImportTest, LoadedTipMarkedInvalidIsLeftByTheFirstActivation)
{
    Load();
    node::ImportBlocks(*chainman, {});
    const auto blocks = builder.Extend(builder.GenesisHash(), 5);
    for (const BlockRef& block : blocks) ASSERT_TRUE(chainman->ProcessNewBlock(block, true, true, nullptr));
    {
        // The coins stay at the tip while the index records the tip as invalid, as an interrupted correction
        // leaves them.
        std::lock_guard lock{cs_main};
        chainman->CurrentChainstate().ForceFlushStateToDisk();
        CBlockIndex* tip = chainman->ActiveTip();
        tip->nStatus |= BLOCK_FAILED_VALID;
        chainman->m_blockman.m_dirty_index_entries.insert(tip);
        ASSERT_TRUE(chainman->m_blockman.FlushBlockIndex());
    }
    Load();
    {
        std::lock_guard lock{cs_main};
        // The loaded chain ranks first among equal work.
        for (const CBlockIndex* e = chainman->ActiveTip(); e; e = e->pprev) EXPECT_EQ(e->nSequenceId, 0);
    }
    EXPECT_EQ(Tip(), GetBlockIdentity(*blocks[4]));
    node::ImportBlocks(*chainman, {});
    EXPECT_EQ(Tip(), GetBlockIdentity(*blocks[3]));
    EXPECT_TRUE(notifications.fatal_errors.empty());
}

// What a crash leaves: blocks stored at the end of the block file that the index on disk does not record, with
// or without a torn record after them. They are taken in before any block is written; the next block goes after
// them, or, when stored bytes that are no block remain, into a file of its own.
class BlockTakeInTest : public BlockImportTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(BlockTakeInTest, BlocksStoredPastTheIndexAreTakenInBeforeAnyBlockIsWritten)
{
    const bool torn{GetParam()};
    const auto blocks{StoreBlocksPastTheIndex(torn)};
    uint64_t end{m_stored_end};

    Load();
    node::BlockManager& blockman{chainman->m_blockman};
    EXPECT_TRUE(blockman.BlockWritesHeld());
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(blockman.m_takein_plan);
        ASSERT_EQ(blockman.m_takein_plan->spans.size(), 1U);
        EXPECT_EQ(blockman.m_takein_plan->spans[0].file, 0);
        EXPECT_EQ(blockman.m_takein_plan->spans[0].offset, blockman.FileInfoAt(0)->size);
    }
    node::ImportBlocks(*chainman, {});
    EXPECT_FALSE(blockman.BlockWritesHeld());
    EXPECT_EQ(Tip(), GetBlockIdentity(*blocks[6]));
    const auto next = builder.Extend(GetBlockIdentity(*blocks[6]), 1);
    ASSERT_TRUE(chainman->ProcessNewBlock(next[0], true, true, nullptr));
    const FlatFilePos expected{torn ? FlatFilePos{1, 12} : FlatFilePos{0, end + 12}};
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(chainman->ActiveTip()->DataPosition(), expected);
        ASSERT_TRUE(chainman->CurrentChainstate().ForceFlushStateToDisk());
    }

    // Recorded: the next start reads nothing again and writes on where the last block went.
    Load();
    EXPECT_FALSE(chainman->m_blockman.BlockWritesHeld());
    node::ImportBlocks(*chainman, {});
    EXPECT_EQ(Tip(), GetBlockIdentity(*next[0]));
    EXPECT_EQ(chainman->m_blockman.CursorOf(node::BlockfileType::NORMAL)->file_num, expected.nFile);
    EXPECT_TRUE(notifications.fatal_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(TornRecordAfterThem, BlockTakeInTest, ::testing::Bool());

// A stop during the take-in: the writes stay held for the rest of that run (a block that waited is dropped), what
// was not read is stored with the file records, and the next start reads it and lets the writes through.
TEST_F(BlockImportTest, TakeInCutShortByAStopIsReadOnAtTheNextStart)
{
    const auto blocks{StoreBlocksPastTheIndex(/*torn=*/false)};
    Load();
    node::BlockManager& blockman{chainman->m_blockman};
    const uint64_t recorded{blockman.FileInfoAt(0)->size};
    ASSERT_TRUE(interrupt.Trigger());
    node::ImportBlocks(*chainman, {});
    EXPECT_TRUE(blockman.BlockWritesHeld());
    const auto other = builder.Extend(builder.GenesisHash(), 1);
    EXPECT_FALSE(chainman->ProcessNewBlock(other[0], true, true, nullptr));
    EXPECT_EQ(blockman.TakeInResume(), (node::TakeInResumePositions{{0, recorded}}));
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(blockman.LookupBlockIndex(GetBlockIdentity(*other[0])), nullptr);
        ASSERT_TRUE(chainman->CurrentChainstate().ForceFlushStateToDisk());
    }

    ASSERT_TRUE(interrupt.Reset());
    Load();
    EXPECT_EQ(chainman->m_blockman.TakeInResume(), (node::TakeInResumePositions{{0, recorded}}));
    node::ImportBlocks(*chainman, {});
    EXPECT_FALSE(chainman->m_blockman.BlockWritesHeld());
    EXPECT_EQ(Tip(), GetBlockIdentity(*blocks[6]));
    EXPECT_TRUE(chainman->m_blockman.TakeInResume().empty());
    EXPECT_TRUE(notifications.fatal_errors.empty());
}

// A kill before the chain state's first write, the block index written with its blocks: the next start loads no
// tip, and the take-in accepts the blocks stored past the index's records onto that empty chain, the block index
// check on at every call; the import's end marks the start's import ended.
TEST_F(BlockImportTest, BlocksPastTheIndexAreTakenInWhenTheCoinsHoldNoChain)
{
    Load();
    node::ImportBlocks(*chainman, {});
    const auto blocks = builder.Extend(builder.GenesisHash(), 5);
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(chainman->ProcessNewBlock(blocks[i], true, true, nullptr));
    uint64_t end{0};
    {
        std::lock_guard lock{cs_main};
        node::BlockManager& blockman{chainman->m_blockman};
        // The block index reaches the disk, the coins do not.
        ASSERT_TRUE(blockman.FlushBlockIndex());
        end = blockman.FileInfoAt(0)->size;
        for (size_t i = 3; i < 5; ++i) AppendRecord(end, *blocks[i]);
    }

    Load();
    ASSERT_EQ(Tip(), uint256{});
    chainman->m_start_import.Begin();
    node::ImportBlocks(*chainman, {});
    EXPECT_EQ(Tip(), GetBlockIdentity(*blocks[4]));
    EXPECT_TRUE(chainman->m_start_import.Await(interrupt, nullptr));
    EXPECT_TRUE(notifications.fatal_errors.empty());
}

// The index records a block where its data no longer read back; a block file it records nothing in holds the
// block: the take-in records the block there, with its undo data written anew beside it.
TEST_F(BlockImportTest, BlockWhoseRecordedDataDoNotReadBackIsRecordedWhereFound)
{
    Load();
    node::ImportBlocks(*chainman, {});
    const auto blocks = builder.Extend(builder.GenesisHash(), 3);
    for (const BlockRef& block : blocks) ASSERT_TRUE(chainman->ProcessNewBlock(block, true, true, nullptr));
    const uint256 hash{GetBlockIdentity(*blocks[1])};
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(chainman->CurrentChainstate().ForceFlushStateToDisk());
        node::BlockManager& blockman{chainman->m_blockman};
        const CBlockIndex* entry{blockman.LookupBlockIndex(hash)};
        ASSERT_TRUE(entry->nStatus & BLOCK_HAVE_UNDO);
        DataStream body;
        body << TX_PARAMS_WITNESS(*blocks[1]);
        AutoFile copy{blockman.OpenBlockFile({1, 0}, /*read_only=*/false)};
        copy.write(std::as_bytes(std::span{params->MessageStart()}));
        copy << uint64_t(body.size());
        copy.write(body);
        ASSERT_EQ(copy.fclose(), 0);
        // The recorded copy damaged: its version field no longer what the identity covers.
        AutoFile damage{blockman.OpenBlockFile(entry->DataPosition(), /*read_only=*/false)};
        damage << uint32_t{0xdeadbeef};
        ASSERT_EQ(damage.fclose(), 0);
    }

    Load();
    node::ImportBlocks(*chainman, {});
    EXPECT_EQ(Tip(), GetBlockIdentity(*blocks[2]));
    std::lock_guard lock{cs_main};
    node::BlockManager& blockman{chainman->m_blockman};
    const CBlockIndex* entry{blockman.LookupBlockIndex(hash)};
    EXPECT_EQ(entry->DataPosition(), (FlatFilePos{1, 12}));
    CBlock block;
    EXPECT_EQ(blockman.ReadBlockAtIndex(block, *entry), node::ReadBackResult{});
    CBlockUndo undo;
    EXPECT_TRUE(blockman.ReadBlockUndo(undo, *entry));
    EXPECT_EQ(entry->UndoPosition().nFile, 1);
    EXPECT_TRUE(notifications.fatal_errors.empty());
}

TEST_F(BlockImportTest, BlockHeldForTheTakeInIsDroppedWhenTheNodeStops)
{
    Load();
    node::ImportBlocks(*chainman, {});
    chainman->m_blockman.HoldBlockWrites();
    const auto blocks = builder.Extend(builder.GenesisHash(), 1);
    ASSERT_TRUE(interrupt.Trigger());
    EXPECT_FALSE(chainman->ProcessNewBlock(blocks[0], true, true, nullptr));
    std::lock_guard lock{cs_main};
    EXPECT_EQ(chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*blocks[0])), nullptr);
}

//! The errno with which the opens for reading of block file 1 fail (a lack of descriptors, a mode the node's user
//! may not read); 0: they open.
int g_file_one_error{0};

FILE* OpenOrFailFileOne(const fs::path& path, const char* mode)
{
    if (g_file_one_error != 0 && std::string_view{mode} == "rb" && path.filename() == "blk00001.dat") {
        errno = g_file_one_error;
        return nullptr;
    }
    return fsbridge::fopen(path, mode);
}

// Blocks stored in a block file the index records nothing in (a kill after the node moved on to it), and the file
// does not open when the start looks at it, or only when the take-in comes to read it: the start, or the take-in,
// ends with the file and the system's reason; nothing of it is taken for empty, no block is written meanwhile, and
// once it opens the next start takes its blocks in.
TEST_F(BlockImportTest, TakeInOverAFileThatDoesNotOpenStopsWithItAndReadsItLater)
{
    const auto blocks{StoreBlocksPastTheIndex(/*torn=*/false, /*file=*/1)};
    const uint256 recorded_tip{GetBlockIdentity(*blocks[2])};
    const fs::path file_one{scratch.Path() / "blocks" / "blk00001.dat"};
    chainstate_setup::SetupOptions setup;
    setup.open_file = OpenOrFailFileOne;
    for (const int error : {EMFILE, EACCES}) {
        SCOPED_TRACE(error);
        const std::string named{"Cannot open " + fs::PathToString(file_one) + ": " + SystemErrorString(error)};
        // At the start's look: the load ends, as the operator's to mend, before anything is held or written.
        g_file_one_error = error;
        const auto [status, message]{LoadResult(setup)};
        EXPECT_EQ(status, node::ChainstateLoadStatus::FATAL);
        EXPECT_EQ(message.untranslated, named);
        EXPECT_FALSE(chainman->m_blockman.BlockWritesHeld());

        // Opened at the look, not at the read: the take-in stops with it, the writes held, and what is left to read
        // is stored for the next start.
        g_file_one_error = 0;
        Load(setup);
        g_file_one_error = error;
        node::ImportBlocks(*chainman, {});
        g_file_one_error = 0;
        EXPECT_EQ(notifications.fatal_errors, (std::vector<std::string>{named}));
        notifications.fatal_errors.clear();
        EXPECT_TRUE(chainman->m_blockman.BlockWritesHeld());
        EXPECT_EQ(chainman->m_blockman.TakeInResume(), (node::TakeInResumePositions{{1, 0}}));
        EXPECT_EQ(Tip(), recorded_tip);
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(chainman->CurrentChainstate().ForceFlushStateToDisk());
    }
    Load(setup);
    node::ImportBlocks(*chainman, {});
    EXPECT_FALSE(chainman->m_blockman.BlockWritesHeld());
    EXPECT_EQ(Tip(), GetBlockIdentity(*blocks[6]));
    EXPECT_TRUE(notifications.fatal_errors.empty());
}

} // namespace
