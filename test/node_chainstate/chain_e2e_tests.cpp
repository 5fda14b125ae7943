// A regtest chain of a few hundred blocks of all four work kinds, with spends of every output form, taken through
// the node's whole life: connection, a reorganisation and back, a restart from disk, verification at the highest
// level, a reindex from the block files, an import of the same blocks from a foreign file, and the replay of a
// coins write interrupted part-way. Every time the tip and the UTXO set hash must be the same.

#include <node/blockimport.h>
#include <node/chainstate.h>

#include <coins.h>
#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <streams.h>
#include <txdb.h>
#include <validation.h>

#include <storage/storage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace regtest_chain;
using BlockRef = std::shared_ptr<const CBlock>;
using chainstate_setup::MakeChainstateManager;
using chainstate_setup::SetupOptions;

class ChainEndToEndTest : public ::testing::Test
{
protected:
    ChainEndToEndTest() : params{CChainParams::CreateRegtest({})}, builder{*params}, spending{builder} {}

    /**
     * Builds the manager for datadir and brings it up as start-up does: loads it from disk, verifying every block at
     * level 4, then runs the block import (a reindex when one is pending, the given files) and the first activation.
     */
    void Start(const fs::path& datadir, const SetupOptions& setup = {}, bool wipe_coins = false,
               const std::vector<fs::path>& import_paths = {})
    {
        chainman.reset();
        chainman = MakeChainstateManager(datadir, *params, notifications, interrupt, setup);
        node::ChainstateLoadOptions options;
        options.wipe_coins_db = wipe_coins;
        options.check_level = 4;
        options.check_blocks = 0;
        const kernel::CacheSizes sizes{.block_tree_db = 1 << 20, .coins_db = 8 << 20, .coins = 64 << 20};
        const auto loaded = node::LoadChainstate(*chainman, sizes, options);
        ASSERT_EQ(loaded.first, node::ChainstateLoadStatus::SUCCESS) << loaded.second.untranslated;
        const auto checked = node::CheckLoadedChainstate(*chainman, options);
        ASSERT_EQ(checked.first, node::ChainstateLoadStatus::SUCCESS) << checked.second.untranslated;
        node::ImportBlocks(*chainman, import_paths);
    }

    //! Flushes everything and destroys the manager, as shutdown does.
    void Stop()
    {
        {
            std::lock_guard lock{cs_main};
            for (Chainstate* chainstate : chainman->GetAll()) chainstate->ForceFlushStateToDisk();
        }
        chainman.reset();
    }

    void Process(const std::vector<BlockRef>& blocks)
    {
        for (const BlockRef& block : blocks) {
            bool new_block = false;
            ASSERT_TRUE(chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block));
        }
    }

    uint256 Tip()
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip = chainman->ActiveTip();
        return tip ? tip->GetBlockHash() : uint256{};
    }

    //! The node's UTXO set hash, after writing its coins to the database.
    uint256 NodeSetHash()
    {
        Chainstate* chainstate;
        {
            std::lock_guard lock{cs_main};
            chainstate = &chainman->CurrentChainstate();
            chainstate->ForceFlushStateToDisk();
        }
        return UtxoSetHash(chainstate->CoinsDB(), [this](const uint256& hash) -> const CBlockIndex* {
            std::lock_guard lock{cs_main};
            return chainman->m_blockman.LookupBlockIndex(hash);
        });
    }

    /**
     * The UTXO set hash of the branch ending at tip, computed without validation: every block's inputs spent and
     * outputs added to a fresh in-memory database.
     */
    uint256 ExpectedSetHash(const uint256& tip)
    {
        CCoinsViewDB db{DBParams{.path = "", .cache_size = 1 << 20, .in_memory = true}, CoinsDBOptions{}};
        CCoinsViewCache cache{&db};
        std::vector<const CBlockIndex*> path;
        for (const CBlockIndex* e = builder.Lookup(tip); e && e->pprev; e = e->pprev) path.push_back(e);
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            ApplyBlockToCoins(cache, *all_blocks.at((*it)->GetBlockHash()), (*it)->nHeight);
        }
        cache.SetBestBlockHash(tip);
        EXPECT_TRUE(cache.WriteBackAndClear());
        return UtxoSetHash(db, [this](const uint256& hash) { return builder.Lookup(hash); });
    }

    std::vector<BlockRef> Extend(const uint256& prev, int count)
    {
        std::vector<BlockRef> blocks = spending.Extend(prev, count);
        for (const BlockRef& b : blocks) all_blocks.emplace(GetBlockIdentity(*b), b);
        return blocks;
    }

    void ExpectTipAndHash(const uint256& tip, const char* stage)
    {
        EXPECT_EQ(Tip(), tip) << stage;
        EXPECT_EQ(NodeSetHash(), ExpectedSetHash(tip)) << stage;
        EXPECT_TRUE(notifications.fatal_errors.empty()) << stage << ": " << notifications.fatal_errors.front();
    }

    ScratchDir scratch;
    std::unique_ptr<const CChainParams> params;
    ChainBuilder builder;
    SpendingChain spending;
    std::map<uint256, BlockRef> all_blocks;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
};

//! Writes the blocks as block records with the network's message start, with junk before, between and after.
void WriteBlockFile(const fs::path& path, const CChainParams& params, const std::vector<BlockRef>& blocks)
{
    AutoFile file{fsbridge::fopen(path, "wb")};
    ASSERT_FALSE(file.IsNull());
    const std::vector<std::byte> junk{std::byte{0x00}, std::byte{params.MessageStart()[0]}, std::byte{0x42}};
    file.write(junk);
    for (const BlockRef& block : blocks) {
        DataStream body;
        body << TX_PARAMS_WITNESS(*block);
        file.write(std::as_bytes(std::span{params.MessageStart()}));
        file << uint64_t(body.size());
        file.write(body);
        file.write(junk);
    }
    ASSERT_EQ(file.fclose(), 0);
}

TEST_F(ChainEndToEndTest, EveryRoadToTheTipGivesTheSameCoins)
{
    const fs::path datadir = scratch.Path() / "node";
    Start(datadir);
    const uint256 genesis = builder.GenesisHash();
    ASSERT_EQ(Tip(), genesis);

    // A few hundred blocks, then a longer fork from 10 below the tip, then the first branch outgrows it.
    std::vector<BlockRef> main_chain = Extend(genesis, 300);
    Process(main_chain);
    ExpectTipAndHash(GetBlockIdentity(*main_chain.back()), "connected");

    const std::vector<BlockRef> fork = Extend(GetBlockIdentity(*main_chain[289]), 15);
    Process(fork);
    ExpectTipAndHash(GetBlockIdentity(*fork.back()), "reorganised onto the fork");

    const std::vector<BlockRef> more = Extend(GetBlockIdentity(*main_chain.back()), 20);
    Process(more);
    main_chain.insert(main_chain.end(), more.begin(), more.end());
    const uint256 tip = GetBlockIdentity(*main_chain.back());
    ExpectTipAndHash(tip, "reorganised back");

    // Restart: block index and coins come back from disk (loading verifies every block at level 4).
    Stop();
    Start(datadir);
    ExpectTipAndHash(tip, "restarted");
    {
        std::lock_guard lock{cs_main};
        CVerifyDB verifier{notifications};
        Chainstate& chainstate = chainman->CurrentChainstate();
        EXPECT_EQ(verifier.VerifyDB(chainstate, params->GetConsensus(), chainstate.CoinsDB(), 4, 0),
                  VerifyDBResult::SUCCESS);
    }

    // Reindex: the index and the coins are rebuilt from the block files alone.
    Stop();
    SetupOptions reindex;
    reindex.wipe_block_tree = true;
    Start(datadir, reindex, /*wipe_coins=*/true);
    ExpectTipAndHash(tip, "reindexed");
    Stop();

    // "-loadblock" into a fresh node: the same blocks from a foreign file, fork blocks and junk included.
    std::vector<BlockRef> file_blocks(main_chain.begin(), main_chain.begin() + 290);
    file_blocks.insert(file_blocks.end(), fork.begin(), fork.end());
    file_blocks.insert(file_blocks.end(), main_chain.begin() + 290, main_chain.end());
    const fs::path file = scratch.Path() / "bootstrap.dat";
    WriteBlockFile(file, *params, file_blocks);
    Start(scratch.Path() / "imported", {}, false, {file});
    ExpectTipAndHash(tip, "imported");
}

TEST_F(ChainEndToEndTest, InterruptedCoinsWriteIsReplayedAtStart)
{
    const fs::path datadir = scratch.Path() / "node";
    Start(datadir);
    const std::vector<BlockRef> first = Extend(builder.GenesisHash(), 120);
    Process(first);
    Stop();

    // The next blocks are connected and their coins written in batches of a few bytes; the process ends after the
    // first batch, leaving the database with part of the write and its head-blocks record.
    const std::vector<BlockRef> second = Extend(GetBlockIdentity(*first.back()), 15);
    SetupOptions crashing;
    crashing.coins_db.batch_write_limit = 1;
    crashing.coins_db.crash_simulation_ratio = 1;
    // Only the child process opens the databases: this one must not crash with it.
    EXPECT_EXIT(
        {
            Start(datadir, crashing);
            Process(second);
            NodeSetHash();
        },
        ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(chainman, nullptr);
    uint256 interrupted_target;
    {
        CCoinsViewDB db{DBParams{.path = datadir / "chainstate", .cache_size = 1 << 20, .obfuscate_values = true},
                        CoinsDBOptions{}};
        const std::vector<uint256> heads = db.GetHeadBlocks();
        ASSERT_EQ(heads.size(), 2u) << "the write was not interrupted";
        // The write that was cut short may be one the node started before the last block (a periodic flush).
        interrupted_target = heads[0];
        ASSERT_NE(builder.Lookup(interrupted_target), nullptr);
        EXPECT_GT(builder.Height(interrupted_target), 120);
        EXPECT_EQ(heads[1], GetBlockIdentity(*first.back()));
        EXPECT_TRUE(db.GetBestBlock().IsNull());
    }

    Start(datadir);
    ExpectTipAndHash(interrupted_target, "replayed");
}

} // namespace
