// Chainstate loading at start-up: the statuses and messages of the refusals, and a tip from the future.

#include <node/blockimport.h>
#include <node/chainstate.h>

#include <kernel/caches.h>
#include <consensus/work/kind.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <txdb.h>
#include <util/syserror.h>
#include <util/time.h>
#include <validation.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <validation/stored_block_damage.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

using node::ChainstateLoadStatus;

const kernel::CacheSizes CACHE_SIZES{.block_tree_db = 1 << 20, .coins_db = 4 << 20, .coins = 16 << 20};

class ChainstateLoadTest : public ::testing::Test
{
protected:
    ChainstateLoadTest() : params{CChainParams::CreateRegtest({})} {}

    node::ChainstateLoadResult Load(const node::ChainstateLoadOptions& options = {},
                                    const chainstate_setup::SetupOptions& setup = {})
    {
        chainman.reset();
        chainman = chainstate_setup::MakeChainstateManager(scratch.Path(), *params, notifications, interrupt, setup);
        return node::LoadChainstate(*chainman, CACHE_SIZES, options);
    }

    /** A loaded chain of three blocks on the genesis block, stored and flushed. */
    void StoreThreeBlocks()
    {
        regtest_chain::ChainBuilder builder{*params};
        ASSERT_EQ(Load().first, ChainstateLoadStatus::SUCCESS);
        node::ImportBlocks(*chainman, {});
        for (const auto& block : builder.Extend(builder.GenesisHash(), 3)) {
            ASSERT_TRUE(chainman->ProcessNewBlock(block, true, true, nullptr));
        }
        std::lock_guard lock{cs_main};
        chainman->CurrentChainstate().ForceFlushStateToDisk();
    }

    /** Writes a block tree database holding one header without a parent, and the pruned flag when asked. */
    void WriteIndex(const CBlockHeader& first, bool pruned)
    {
        const fs::path blocks_dir = scratch.Path() / "blocks";
        fs::create_directories(blocks_dir);
        node::BlockManager blockman{interrupt, node::BlockManager::Options{
                                                   .chainparams = *params,
                                                   .blocks_dir = blocks_dir,
                                                   .notifications = notifications,
                                                   .index_db_params = DBParams{.path = blocks_dir / "index",
                                                                               .cache_size = 1 << 20},
                                               }};
        std::lock_guard lock{cs_main};
        CBlockIndex* best = nullptr;
        blockman.IndexNewHeader(first, best);
        ASSERT_TRUE(blockman.FlushBlockIndex());
        if (pruned) {
            ASSERT_TRUE(blockman.m_index_db->StoreFlag("prunedblockfiles", true));
        }
    }

    ScratchDir scratch;
    std::unique_ptr<const CChainParams> params;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
};

TEST_F(ChainstateLoadTest, RefusesAnIndexItCannotUse)
{
    struct Case {
        const char* what;
        bool other_network;
        bool pruned;
        ChainstateLoadStatus status;
        const char* message;
    };
    const std::vector<Case> cases{
        {"another network's index", true, false, ChainstateLoadStatus::INCOMPATIBLE_DB,
         "Incorrect or no genesis block found. Wrong datadir for network?"},
        {"pruned files, no pruning now", false, true, ChainstateLoadStatus::FAILURE,
         "You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload the "
         "entire blockchain"},
    };
    // The first block of another network with this network's proof of work.
    CBlockHeader other_genesis = params->GenesisBlock();
    other_genesis.nTime += 1;
    ASSERT_TRUE(GrindHeaderNonce(other_genesis, params->GetConsensus()));
    for (const Case& c : cases) {
        chainman.reset();
        fs::remove_all(scratch.Path() / "blocks");
        WriteIndex(c.other_network ? other_genesis : static_cast<const CBlockHeader&>(params->GenesisBlock()), c.pruned);
        const auto [status, message] = Load();
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(message.untranslated, c.message) << c.what;
    }
}

TEST_F(ChainstateLoadTest, RebuildRemovesASnapshotChainstateWhoseDeletionWasCutShort)
{
    // A kill inside the deletion of a snapshot chain state leaves its database without the base block file, which
    // nothing detects as a snapshot any more. A load that wipes the coins removes it, and says so first.
    for (const bool wipe : {false, true}) {
        const fs::path dir{scratch.Path() / "chainstate_snapshot"};
        {
            CCoinsViewDB db{DBParams{.path = dir, .cache_size = 1 << 20}, CoinsDBOptions{}};
        }
        int before_wipe_calls{0};
        node::ChainstateLoadOptions options;
        options.wipe_coins_db = wipe;
        options.before_wipe = [&] {
            if (before_wipe_calls++ == 0) {
                EXPECT_TRUE(fs::exists(dir / "CURRENT"));
            }
        };
        EXPECT_EQ(Load(options).first, ChainstateLoadStatus::SUCCESS) << wipe;
        EXPECT_EQ(fs::exists(dir), !wipe) << wipe;
        EXPECT_EQ(before_wipe_calls > 0, wipe) << wipe;
        chainman.reset();
        fs::remove_all(dir);
    }
}

TEST_F(ChainstateLoadTest, ShutdownBeforeLoadingIsAnInterruption)
{
    ASSERT_TRUE(interrupt.Trigger());
    const auto [status, message] = Load();
    EXPECT_EQ(status, ChainstateLoadStatus::INTERRUPTED);
    EXPECT_TRUE(message.empty());
    ASSERT_TRUE(interrupt.Reset());
}

TEST_F(ChainstateLoadTest, TipFromTheFutureFailsTheCheck)
{
    // Three blocks an hour apart, the last one 2 hours ahead of a clock set back; then the clock moves.
    regtest_chain::ChainBuilder builder{*params};
    ASSERT_EQ(Load().first, ChainstateLoadStatus::SUCCESS);
    node::ImportBlocks(*chainman, {});
    const auto blocks = builder.Extend(builder.GenesisHash(), 3);
    for (const auto& block : blocks) {
        ASSERT_TRUE(chainman->ProcessNewBlock(block, true, true, nullptr));
    }
    {
        std::lock_guard lock{cs_main};
        chainman->CurrentChainstate().ForceFlushStateToDisk();
    }
    const int64_t tip_time = blocks.back()->GetBlockTime();
    struct Case {
        int64_t now;
        ChainstateLoadStatus status;
    };
    for (const Case& c : {Case{tip_time - 7200, ChainstateLoadStatus::SUCCESS},
                          Case{tip_time - 7201, ChainstateLoadStatus::FAILURE}}) {
        SetMockTime(c.now);
        ASSERT_EQ(Load().first, ChainstateLoadStatus::SUCCESS);
        const auto [status, message] = node::CheckLoadedChainstate(*chainman, {});
        EXPECT_EQ(status, c.status) << c.now - tip_time;
        if (c.status == ChainstateLoadStatus::FAILURE) {
            EXPECT_NE(message.untranslated.find("appears to be from the future"), std::string::npos);
        }
    }
    SetMockTime(0);
}

// Undo data that do not read back end the start with the text that names them and the rebuild that writes them
// anew: no rebuild is offered, since a chain state rebuild keeps them.
TEST_F(ChainstateLoadTest, DamagedUndoDataEndTheStartWithTheirText)
{
    ASSERT_NO_FATAL_FAILURE(StoreThreeBlocks());
    FlatFilePos undo;
    {
        std::lock_guard lock{cs_main};
        undo = chainman->ActiveTip()->GetAncestor(2)->UndoPosition();
    }
    const fs::path rev{scratch.Path() / "blocks" / "rev00000.dat"};
    stored_block_damage::FlipByte(rev, undo.nPos + 1);

    struct Case {
        int64_t check_level;
        ChainstateLoadStatus status;
    };
    for (const Case& c : {Case{1, ChainstateLoadStatus::SUCCESS}, Case{2, ChainstateLoadStatus::REINDEX_NAMED},
                          Case{3, ChainstateLoadStatus::REINDEX_NAMED}}) {
        SCOPED_TRACE(c.check_level);
        ASSERT_EQ(Load().first, ChainstateLoadStatus::SUCCESS);
        const auto [status, message] =
            node::CheckLoadedChainstate(*chainman, {.check_blocks = 6, .check_level = c.check_level});
        EXPECT_EQ(status, c.status);
        if (c.status == ChainstateLoadStatus::SUCCESS) continue;
        std::lock_guard lock{cs_main};
        EXPECT_EQ(message.untranslated, "The undo data of block " +
                                            chainman->ActiveTip()->GetAncestor(2)->GetBlockHash().ToString() +
                                            " at height 2 in " + fs::PathToString(rev) +
                                            " is damaged. Restart with -reindex to rebuild it from the block files.");
    }
}

//! The file name prefix ("blk" or "rev") whose opens for reading fail as without a file descriptor left; none: all
//! open.
const char* g_unopened_prefix{nullptr};

FILE* OpenOrLackDescriptors(const fs::path& path, const char* mode)
{
    if (g_unopened_prefix && std::string_view{mode} == "rb" &&
        fs::PathToString(path.filename()).starts_with(g_unopened_prefix)) {
        errno = EMFILE;
        return nullptr;
    }
    return fsbridge::fopen(path, mode);
}

// A block or undo file of the chain that cannot be opened ends the start's check with the file and the system's
// reason, as the operator's to mend: no rebuild is named (so -reindex=auto runs none), and with the cause gone the
// same check passes.
TEST_F(ChainstateLoadTest, AFileThatCannotBeOpenedEndsTheCheckWithItsReason)
{
    ASSERT_NO_FATAL_FAILURE(StoreThreeBlocks());
    chainstate_setup::SetupOptions setup;
    setup.open_file = OpenOrLackDescriptors;
    for (const char* prefix : {"blk", "rev"}) {
        SCOPED_TRACE(prefix);
        ASSERT_EQ(Load({}, setup).first, ChainstateLoadStatus::SUCCESS);
        g_unopened_prefix = prefix;
        const auto [status, message] = node::CheckLoadedChainstate(*chainman, {.check_blocks = 6, .check_level = 2});
        g_unopened_prefix = nullptr;
        EXPECT_EQ(status, ChainstateLoadStatus::FATAL);
        EXPECT_EQ(message.untranslated, "Cannot open " +
                                            fs::PathToString(scratch.Path() / "blocks" / (std::string{prefix} + "00000.dat")) +
                                            ": " + SystemErrorString(EMFILE));
        EXPECT_EQ(node::CheckLoadedChainstate(*chainman, {.check_blocks = 6, .check_level = 2}).first,
                  ChainstateLoadStatus::SUCCESS);
    }
}

// The load opens every block file of the index once: one that is there and cannot be opened ends the start with the
// file and the system's reason (FATAL: no rebuild offered, none run by -reindex=auto), before a chain state rebuild
// wipes anything; one that is gone is damage, and keeps the text whose rebuild mends it. A coins database that the
// system will not open (its lock held, here) is no damaged database either.
TEST_F(ChainstateLoadTest, AFileOrDatabaseThatCannotBeOpenedAtTheLoadOffersNoRebuild)
{
    ASSERT_NO_FATAL_FAILURE(StoreThreeBlocks());
    uint256 tip;
    {
        std::lock_guard lock{cs_main};
        tip = chainman->ActiveTip()->GetBlockHash();
    }
    chainstate_setup::SetupOptions setup;
    setup.open_file = OpenOrLackDescriptors;
    const fs::path blk{scratch.Path() / "blocks" / "blk00000.dat"};
    for (const bool wipe_coins_db : {false, true}) {
        SCOPED_TRACE(wipe_coins_db ? "-reindex-chainstate" : "a plain start");
        g_unopened_prefix = "blk";
        const auto [status, message] = Load({.wipe_coins_db = wipe_coins_db}, setup);
        g_unopened_prefix = nullptr;
        EXPECT_EQ(status, ChainstateLoadStatus::FATAL);
        EXPECT_EQ(message.untranslated, "Cannot open " + fs::PathToString(blk) + ": " + SystemErrorString(EMFILE));
        // Nothing was wiped: the next load finds the chain where it was.
        ASSERT_EQ(Load({}, setup).first, ChainstateLoadStatus::SUCCESS);
        std::lock_guard lock{cs_main};
        EXPECT_EQ(chainman->ActiveTip()->GetBlockHash(), tip);
    }
    chainman.reset();
    {
        const CDBWrapper holder{DBParams{.path = scratch.Path() / "chainstate", .cache_size = 1 << 20}};
        const auto [status, message] = Load();
        EXPECT_EQ(status, ChainstateLoadStatus::FATAL);
        EXPECT_TRUE(message.untranslated.starts_with("Cannot open ")) << message.untranslated;
    }
    chainman.reset();
    fs::remove(blk);
    const auto [status, message] = Load();
    EXPECT_EQ(status, ChainstateLoadStatus::FAILURE);
    EXPECT_EQ(message.untranslated, "Error loading block database");
}

} // namespace
