// Re-checking the stored chain (the levels that read block and undo files, and the coins-memory and missing-data
// outcomes) and replaying blocks after an interrupted coins write.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <txdb.h>
#include <undo.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>
#include <validation/stored_block_damage.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace regtest_chain;
using BlockRef = std::shared_ptr<const CBlock>;

/** Remembers every progress report. */
class ProgressNotifications : public RecordingNotifications
{
public:
    std::vector<std::pair<std::string, int>> reports;
    void ReportProgress(const bilingual_str& title, int32_t percent, bool) override
    {
        reports.emplace_back(title.untranslated, percent);
    }
};

/**
 * A node whose block files hold genesis and a chain of blocks with spends, each with its index entry and undo
 * data, connected as the active chain; its coins database lives on disk and is opened on demand.
 */
class StoredChainTest : public ::testing::Test
{
protected:
    static constexpr int HEIGHT = 110;

    explicit StoredChainTest(chainstate_setup::SetupOptions setup = {})
        : params{CChainParams::CreateRegtest({})}, builder{*params}, spending{builder},
          chainman{chainstate_setup::MakeChainstateManager(scratch.Path(), *params, notifications, interrupt, setup)}
    {
        blocks.push_back(std::make_shared<const CBlock>(params->GenesisBlock()));
        const auto rest = spending.Extend(builder.GenesisHash(), HEIGHT);
        blocks.insert(blocks.end(), rest.begin(), rest.end());
        std::lock_guard lock{cs_main};
        chainstate = &chainman->CreateInitialChainstate(nullptr);
        for (int h = 0; h <= HEIGHT; ++h) entries.push_back(Store(*blocks[h], h));
        chainstate->m_chain.ResetToTip(entries.back());
    }

    CBlockIndex* Store(const CBlock& block, int height)
    {
        node::BlockManager& blockman = chainman->m_blockman;
        CBlockIndex* best = chainman->m_best_header;
        CBlockIndex* entry = blockman.IndexNewHeader(block, best);
        chainman->m_best_header = best;
        const FlatFilePos pos = blockman.WriteBlock(block, height);
        EXPECT_FALSE(pos.IsNull());
        entry->nFileNumber = pos.nFile;
        entry->nBlockDataPos = pos.nPos;
        entry->nTx = uint32_t(block.vtx.size());
        entry->nStatus |= BLOCK_HAVE_DATA;
        entry->PromoteValidity(BLOCK_VALID_SCRIPTS);
        if (height > 0) {
            CBlockUndo undo;
            undo.vtxundo.resize(block.vtx.size() - 1);
            BlockValidationState state;
            EXPECT_TRUE(blockman.WriteBlockUndo(undo, state, *entry));
        }
        return entry;
    }

    void OpenCoins()
    {
        std::lock_guard lock{cs_main};
        chainstate->OpenCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        chainstate->CreateCoinsCache(8 << 20);
    }

    VerifyDBResult Verify(int level, int depth)
    {
        std::lock_guard lock{cs_main};
        CVerifyDB verifier{notifications};
        const VerifyDBResult result{
            verifier.VerifyDB(*chainstate, params->GetConsensus(), chainstate->CoinsDB(), level, depth)};
        unreadable = verifier.UnreadableBlock();
        damaged_undo = verifier.DamagedUndo();
        return result;
    }

    //! Flips a byte in the middle of the first witness of the block stored for the entry (one with spends); the
    //! record still reads back under its hash. Flipping it again mends it.
    void DamageWitness(const CBlockIndex& entry)
    {
        const CBlock& block{*blocks[size_t(entry.nHeight)]};
        stored_block_damage::FlipByte(chainman->m_blockman.BlockFilePath(entry.DataPosition()),
                                      entry.nBlockDataPos + stored_block_damage::WitnessByteOffset(block));
        CBlock read;
        ASSERT_TRUE(
            chainman->m_blockman.ReadBlockSkippingCommitments(read, entry.DataPosition(), entry.GetBlockHash()));
    }

    ScratchDir scratch;
    std::unique_ptr<const CChainParams> params;
    ChainBuilder builder;
    SpendingChain spending;
    ProgressNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
    std::vector<BlockRef> blocks;       // by height
    std::vector<CBlockIndex*> entries; // by height
    const CBlockIndex* unreadable{nullptr}; //!< the block the last Verify found not to read back
    const CBlockIndex* damaged_undo{nullptr}; //!< the block whose undo data the last Verify found not to read back
};

TEST_F(StoredChainTest, VerifyReadsBlocksAndUndoDataAtTheRequestedLevels)
{
    OpenCoins();
    {
        std::lock_guard lock{cs_main};
        chainstate->m_tip_cache_bytes = 0; // no memory for the coins checks
    }
    struct Case {
        int level;
        int depth;
        VerifyDBResult result;
    };
    const std::vector<Case> cases{
        {0, 0, VerifyDBResult::SUCCESS},     {1, 5, VerifyDBResult::SUCCESS},
        {2, 0, VerifyDBResult::SUCCESS},     {2, 1000, VerifyDBResult::SUCCESS},
        {-1, 3, VerifyDBResult::SUCCESS},    {3, 5, VerifyDBResult::SKIPPED_L3_CHECKS},
        {7, 5, VerifyDBResult::SKIPPED_L3_CHECKS},
    };
    for (const Case& c : cases) EXPECT_EQ(Verify(c.level, c.depth), c.result) << c.level << " " << c.depth;

    // Progress: 0 when the verifier is made, 100 when it goes, and only values in between while it walks.
    notifications.reports.clear();
    Verify(2, 0);
    ASSERT_GE(notifications.reports.size(), 3u);
    EXPECT_EQ(notifications.reports.front(), (std::pair<std::string, int>{"Verifying blocks…", 0}));
    EXPECT_EQ(notifications.reports.back(), (std::pair<std::string, int>{"", 100}));
    for (size_t i = 1; i + 1 < notifications.reports.size(); ++i) {
        EXPECT_GE(notifications.reports[i].second, 1);
        EXPECT_LE(notifications.reports[i].second, 99);
    }
}

TEST_F(StoredChainTest, VerifyFindsDamagedBlockAndUndoData)
{
    OpenCoins();
    const CBlockIndex* damaged_block = entries[HEIGHT - 4];
    const CBlockIndex* undo_damaged = entries[HEIGHT - 1];
    const node::BlockManager& blockman{chainman->m_blockman};
    stored_block_damage::FlipByte(blockman.BlockFilePath(damaged_block->DataPosition()),
                                  damaged_block->nBlockDataPos + 10);
    stored_block_damage::FlipByte(blockman.BlockFilePath(undo_damaged->UndoPosition()).replace_filename("rev00000.dat"),
                                  undo_damaged->nBlockUndoPos + 1);
    struct Case {
        const char* what;
        int level;
        int depth;
        VerifyDBResult result;
        const CBlockIndex* unreadable;   //!< a block that does not read back
        const CBlockIndex* damaged_undo; //!< a block whose undo data do not read back
    };
    const std::vector<Case> cases{
        {"above the damaged block, no undo check", 1, 4, VerifyDBResult::SUCCESS, nullptr, nullptr},
        {"reaching the damaged block", 0, 5, VerifyDBResult::CORRUPTED_BLOCK_DB, damaged_block, nullptr},
        {"above the damaged undo data", 2, 1, VerifyDBResult::SUCCESS, nullptr, nullptr},
        {"the damaged undo data", 2, 2, VerifyDBResult::CORRUPTED_BLOCK_DB, nullptr, undo_damaged},
        {"the damaged undo data, not checked at level 1", 1, 2, VerifyDBResult::SUCCESS, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Verify(c.level, c.depth), c.result) << c.what;
        EXPECT_EQ(unreadable, c.unreadable) << c.what;
        EXPECT_EQ(damaged_undo, c.damaged_undo) << c.what;
    }
}

TEST_F(StoredChainTest, VerifyFindsABlockDamagedInAWitnessAtEveryLevel)
{
    OpenCoins();
    {
        std::lock_guard lock{cs_main};
        chainstate->m_tip_cache_bytes = 0; // no memory for the coins checks: the reads decide
    }
    const CBlockIndex* damaged = entries[HEIGHT - 2];
    DamageWitness(*damaged);
    for (int level = 0; level <= 4; ++level) {
        SCOPED_TRACE(level);
        // Above it, every level passes (the coins checks skipped for want of memory).
        EXPECT_EQ(Verify(level, 2), level >= 3 ? VerifyDBResult::SKIPPED_L3_CHECKS : VerifyDBResult::SUCCESS);
        EXPECT_EQ(unreadable, nullptr);
        // Reaching it, every level, level 0 too, finds the copy damaged, as a block file that is.
        EXPECT_EQ(Verify(level, 3), VerifyDBResult::CORRUPTED_BLOCK_DB);
        EXPECT_EQ(unreadable, damaged);
        EXPECT_EQ(damaged_undo, nullptr);
    }
}

TEST_F(StoredChainTest, VerifyStopsWhenInterrupted)
{
    OpenCoins();
    ASSERT_TRUE(interrupt.Trigger());
    EXPECT_EQ(Verify(2, 0), VerifyDBResult::INTERRUPTED);
    ASSERT_TRUE(interrupt.Reset());
}

class PrunedChainTest : public StoredChainTest
{
protected:
    PrunedChainTest() : StoredChainTest{Pruning()} {}
    static chainstate_setup::SetupOptions Pruning()
    {
        chainstate_setup::SetupOptions setup;
        setup.prune_target = uint64_t{550} << 20;
        return setup;
    }
};

TEST_F(PrunedChainTest, VerifyStopsAtTheFirstBlockWithoutData)
{
    OpenCoins();
    {
        std::lock_guard lock{cs_main};
        entries[HEIGHT - 3]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
    }
    EXPECT_EQ(Verify(2, 3), VerifyDBResult::SUCCESS);
    EXPECT_EQ(Verify(2, 0), VerifyDBResult::SKIPPED_MISSING_DATA);
    {
        std::lock_guard lock{cs_main};
        chainstate->m_tip_cache_bytes = 0;
    }
    EXPECT_EQ(Verify(3, 0), VerifyDBResult::SKIPPED_L3_CHECKS);
}

/**
 * Writes the coins that `change` makes to the chainstate's database, with target as its best block, in batches of a
 * byte, in a child process that ends after the first batch: the database keeps part of the write and the
 * head-blocks record naming target and the database's best block before it (the old tip).
 */
void InterruptedWrite(const fs::path& coins_dir, const std::function<void(CCoinsViewCache&)>& change,
                      const uint256& target)
{
    const auto write = [&] {
        CoinsDBOptions crashing;
        crashing.batch_write_limit = 1;
        crashing.crash_simulation_ratio = 1;
        CCoinsViewDB db{DBParams{.path = coins_dir, .cache_size = 1 << 20, .obfuscate_values = true}, crashing};
        CCoinsViewCache cache{&db};
        change(cache);
        cache.SetBestBlockHash(target);
        cache.WriteBackAndClear();
    };
    EXPECT_EXIT(write(), ::testing::ExitedWithCode(0), "");
}

/** The same for the coins of blocks 1..tip (as the oracle computes them), over an empty database. */
void InterruptedWrite(const fs::path& coins_dir, const std::vector<BlockRef>& blocks, int tip, const uint256& target)
{
    InterruptedWrite(
        coins_dir,
        [&](CCoinsViewCache& cache) {
            for (int h = 1; h <= tip; ++h) ApplyBlockToCoins(cache, *blocks[h], h);
        },
        target);
}

TEST_F(StoredChainTest, ReplayFinishesAnInterruptedFirstWrite)
{
    const fs::path coins_dir = scratch.Path() / "chainstate";
    InterruptedWrite(coins_dir, blocks, HEIGHT, entries[HEIGHT]->GetBlockHash());

    OpenCoins();
    std::lock_guard lock{cs_main};
    ASSERT_EQ(chainstate->CoinsDB().GetHeadBlocks().size(), 2u);
    ASSERT_TRUE(chainstate->ReplayBlocks());
    CCoinsViewDB& db = chainstate->CoinsDB();
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    EXPECT_EQ(db.GetBestBlock(), entries[HEIGHT]->GetBlockHash());

    CCoinsViewDB expected{DBParams{.path = "", .cache_size = 1 << 20, .in_memory = true}, CoinsDBOptions{}};
    {
        CCoinsViewCache cache{&expected};
        for (int h = 1; h <= HEIGHT; ++h) ASSERT_TRUE(ApplyBlockToCoins(cache, *blocks[h], h));
        cache.SetBestBlockHash(entries[HEIGHT]->GetBlockHash());
        cache.WriteBackAndClear();
    }
    const auto lookup = [this](const uint256& hash) -> const CBlockIndex* {
        return chainman->m_blockman.LookupBlockIndex(hash);
    };
    EXPECT_EQ(UtxoSetHash(db, lookup), UtxoSetHash(expected, lookup));
    EXPECT_NE(UtxoSetHash(db, lookup), uint256{});
    // Progress ran from 0 to 100 under the replay title.
    ASSERT_FALSE(notifications.reports.empty());
    EXPECT_EQ(notifications.reports.front(), (std::pair<std::string, int>{"Replaying blocks…", 0}));
    EXPECT_EQ(notifications.reports.back(), (std::pair<std::string, int>{"", 100}));
}

TEST_F(StoredChainTest, ReplayRefusesAnUnknownTarget)
{
    const fs::path coins_dir = scratch.Path() / "chainstate";
    InterruptedWrite(coins_dir, blocks, 3, uint256::ONE);
    OpenCoins();
    std::lock_guard lock{cs_main};
    const CBlockIndex* unreadable{nullptr};
    EXPECT_FALSE(chainstate->ReplayBlocks(&unreadable));
    EXPECT_EQ(unreadable, nullptr); // not a damaged block file
    // Nothing was written: the next start finds the same marker.
    EXPECT_EQ(chainstate->CoinsDB().GetHeadBlocks(), (std::vector<uint256>{uint256::ONE, uint256{}}));
}

TEST_F(StoredChainTest, ReplayNamesTheBlockThatDoesNotReadBack)
{
    const fs::path coins_dir = scratch.Path() / "chainstate";
    InterruptedWrite(coins_dir, blocks, HEIGHT, entries[HEIGHT]->GetBlockHash());
    OpenCoins();
    struct Case {
        const char* what;
        const CBlockIndex* damaged;
        bool witness; //!< a byte of a witness, else of the header
    };
    for (const Case& c : {Case{"a header byte", entries[3], false}, Case{"a witness byte", entries[105], true}}) {
        SCOPED_TRACE(c.what);
        const fs::path file{chainman->m_blockman.BlockFilePath(c.damaged->DataPosition())};
        const CBlock& block{*blocks[size_t(c.damaged->nHeight)]};
        const uint64_t within{c.witness ? stored_block_damage::WitnessByteOffset(block) : 10};
        const uint64_t offset{c.damaged->nBlockDataPos + within};
        stored_block_damage::FlipByte(file, offset);
        {
            std::lock_guard lock{cs_main};
            const CBlockIndex* unreadable{nullptr};
            EXPECT_FALSE(chainstate->ReplayBlocks(&unreadable));
            EXPECT_EQ(unreadable, c.damaged);
            // Nothing was written: the next start meets the same block.
            EXPECT_EQ(chainstate->CoinsDB().GetHeadBlocks().size(), 2u);
        }
        stored_block_damage::FlipByte(file, offset);
    }
}

TEST_F(StoredChainTest, ReplayNamesTheBlockDamagedInAWitnessThatItRollsBack)
{
    // The coins at the tip, then a write towards block 105 cut short after its first batch: the replay rolls the
    // blocks above 105 back, reading each before it disconnects it.
    const fs::path coins_dir = scratch.Path() / "chainstate";
    {
        CCoinsViewDB db{DBParams{.path = coins_dir, .cache_size = 1 << 20, .obfuscate_values = true}, CoinsDBOptions{}};
        CCoinsViewCache cache{&db};
        for (int h = 1; h <= HEIGHT; ++h) ASSERT_TRUE(ApplyBlockToCoins(cache, *blocks[h], h));
        cache.SetBestBlockHash(entries[HEIGHT]->GetBlockHash());
        cache.WriteBackAndClear();
    }
    InterruptedWrite(
        coins_dir,
        [&](CCoinsViewCache& cache) {
            for (const CTransactionRef& tx : blocks[HEIGHT]->vtx) {
                for (uint32_t n = 0; n < tx->vout.size(); ++n) cache.MarkCoinSpent(COutPoint{tx->GetHash(), n});
            }
        },
        entries[105]->GetBlockHash());
    // The first block rolled back (the stored undo data hold no coins, so a disconnection would fail at it).
    const CBlockIndex* damaged = entries[HEIGHT];
    DamageWitness(*damaged);
    OpenCoins();
    std::lock_guard lock{cs_main};
    ASSERT_EQ(chainstate->CoinsDB().GetHeadBlocks(),
              (std::vector<uint256>{entries[105]->GetBlockHash(), entries[HEIGHT]->GetBlockHash()}));
    const CBlockIndex* unreadable{nullptr};
    EXPECT_FALSE(chainstate->ReplayBlocks(&unreadable));
    EXPECT_EQ(unreadable, damaged);
    EXPECT_EQ(chainstate->CoinsDB().GetHeadBlocks().size(), 2u);
}

TEST_F(StoredChainTest, ReplayWithoutMarkerChangesNothing)
{
    OpenCoins();
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(chainstate->ReplayBlocks());
    EXPECT_TRUE(chainstate->CoinsDB().GetBestBlock().IsNull());
    EXPECT_TRUE(notifications.reports.empty());
}

} // namespace
