// A UTXO snapshot from dump to validated chainstate: one node dumps the unspent outputs of a regtest chain, a fresh
// node that knows the snapshot's hash loads it, follows the chain from the snapshot's base at once, validates the
// blocks below the base in the background and finally keeps only the snapshot's database; restarts on the way find
// the snapshot chainstate again. A snapshot whose hash is not the known one is refused and leaves nothing behind.

#include <chain.h>
#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/chainstate.h>
#include <node/file_failure.h>
#include <node/utxo_snapshot.h>
#include <node/utxo_snapshot_writer.h>
#include <primitives/block.h>
#include <txdb.h>
#include <util/syserror.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <storage/blockstorage_test_util.h>
#include <util/chainstate_setup.h>
#include <util/logging_test_util.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int BASE_HEIGHT{12};
constexpr int CHAIN_LENGTH{16};

/** f's result, computed under cs_main. */
template <typename F>
auto WithCsMain(F&& f)
{
    std::lock_guard lock{cs_main};
    return f();
}

class SnapshotEndToEnd : public GlobalLogger
{
protected:
    ScratchDir m_dir;
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<const CChainParams> m_plain{CChainParams::CreateRegtest({})};
    regtest_chain::ChainBuilder m_builder{*m_plain};
    std::vector<std::shared_ptr<const CBlock>> m_blocks; // heights 1 to CHAIN_LENGTH
    uint256 m_base_hash;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_blocks = m_builder.Extend(m_builder.GenesisHash(), CHAIN_LENGTH);
        m_base_hash = GetBlockIdentity(*m_blocks[BASE_HEIGHT - 1]);
    }

    /** A node over datadir, loaded as start-up loads it. */
    std::unique_ptr<ChainstateManager> StartNode(const fs::path& datadir, const CChainParams& params)
    {
        fs::create_directories(datadir);
        auto chainman{chainstate_setup::MakeChainstateManager(datadir, params, m_notifications, m_interrupt)};
        const kernel::CacheSizes sizes{.block_tree_db = 1 << 20, .coins_db = 4 << 20, .coins = 8 << 20};
        node::ChainstateLoadOptions options;
        options.check_blocks = 0;
        const node::ChainstateLoadResult loaded{node::LoadChainstate(*chainman, sizes, options)};
        EXPECT_EQ(loaded.first, node::ChainstateLoadStatus::SUCCESS) << loaded.second.untranslated;
        BlockValidationState state;
        for (Chainstate* chainstate : chainman->GetAll()) EXPECT_TRUE(chainstate->ActivateBestChain(state));
        return chainman;
    }

    void Feed(ChainstateManager& chainman, int first_height, int last_height)
    {
        for (int height = first_height; height <= last_height; ++height) {
            bool new_block{false};
            EXPECT_TRUE(chainman.ProcessNewBlock(m_blocks[height - 1], /*force_processing=*/true,
                                                 /*min_pow_checked=*/true, &new_block))
                << height;
        }
    }

    void FeedHeaders(ChainstateManager& chainman)
    {
        std::vector<CBlockHeader> headers;
        for (const auto& block : m_blocks) headers.push_back(*block);
        BlockValidationState state;
        ASSERT_TRUE(chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state)) << state.ToString();
    }

    static int TipHeight(ChainstateManager& chainman)
    {
        std::lock_guard lock{cs_main};
        return chainman.ActiveHeight();
    }

    /** Parameters that know the snapshot a dump reported. */
    std::unique_ptr<const CChainParams> KnowingParams(const uint256& utxo_hash, uint64_t chain_tx_count) const
    {
        CChainParams::RegTestOptions options;
        options.assumeutxo_entries = {{.height = BASE_HEIGHT, .utxo_set_hash = utxo_hash,
                                       .chain_tx_count = chain_tx_count, .block_hash = m_base_hash}};
        return CChainParams::CreateRegtest(options);
    }

    /** What a node that follows the chain up to the base dumps of its set into path. */
    node::UTXOSnapshotResult Dump(const fs::path& path)
    {
        auto source{StartNode(m_dir.Path() / "source", *m_plain)};
        Feed(*source, 1, BASE_HEIGHT);
        EXPECT_EQ(TipHeight(*source), BASE_HEIGHT);
        AutoFile file{fsbridge::fopen(path, "wb")};
        const util::Result<node::UTXOSnapshotResult> written{
            node::PrepareAndWriteUTXOSnapshot(source->CurrentChainstate(), file, path, path)};
        EXPECT_TRUE(written);
        return written ? *written : node::UTXOSnapshotResult{};
    }

    util::Result<CBlockIndex*> Load(ChainstateManager& chainman, const fs::path& path)
    {
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{chainman.GetParams().MessageStart()};
        metadata.ReadFrom(file);
        return chainman.ActivateSnapshot(file, metadata, /*in_memory=*/false);
    }
};

TEST_F(SnapshotEndToEnd, ADumpedSnapshotLoadsValidatesAndSurvivesRestarts)
{
    // The dumping node follows the chain up to the base and writes its set.
    const fs::path snapshot_path{m_dir.Path() / "utxo.dat"};
    const node::UTXOSnapshotResult dump{Dump(snapshot_path)};
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(dump.base_hash, m_base_hash);
    EXPECT_EQ(dump.base_height, BASE_HEIGHT);
    EXPECT_EQ(dump.coins_written, uint64_t(BASE_HEIGHT)); // one coinbase output per block
    EXPECT_EQ(dump.nchaintx, uint64_t(BASE_HEIGHT + 1));

    const auto params{KnowingParams(dump.txoutset_hash, dump.nchaintx)};
    const fs::path node_dir{m_dir.Path() / "node"};
    {
        auto chainman{StartNode(node_dir, *params)};
        FeedHeaders(*chainman);
        const util::Result<CBlockIndex*> activated{Load(*chainman, snapshot_path)};
        ASSERT_TRUE(activated) << util::ResultErrorText(activated).untranslated;
        EXPECT_EQ((*activated)->GetBlockHash(), m_base_hash);
        EXPECT_TRUE(chainman->IsSnapshotActive());
        EXPECT_EQ(TipHeight(*chainman), BASE_HEIGHT);
        EXPECT_EQ(node::ReadSnapshotBaseBlockhash(node_dir / "chainstate_snapshot"), m_base_hash);
        EXPECT_EQ(WithCsMain([&] { return chainman->m_blockman.m_snapshot_height; }), BASE_HEIGHT);

        // A second snapshot is refused.
        const util::Result<CBlockIndex*> again{Load(*chainman, snapshot_path)};
        ASSERT_FALSE(again);
        EXPECT_EQ(util::ResultErrorText(again).untranslated,
                  "Can't activate a snapshot-based chainstate more than once");

        // The snapshot chainstate follows the chain above the base at once.
        Feed(*chainman, BASE_HEIGHT + 1, CHAIN_LENGTH);
        EXPECT_EQ(TipHeight(*chainman), CHAIN_LENGTH);
        EXPECT_FALSE(chainman->IsSnapshotValidated());
        for (Chainstate* chainstate : chainman->GetAll()) chainstate->ForceFlushStateToDisk();
    }

    // A restart before the background validation finds the snapshot chainstate again.
    {
        auto chainman{StartNode(node_dir, *params)};
        EXPECT_TRUE(chainman->IsSnapshotActive());
        EXPECT_EQ(chainman->SnapshotBlockhash(), m_base_hash);
        EXPECT_EQ(TipHeight(*chainman), CHAIN_LENGTH);

        // The blocks below the base let the background chainstate reach it and check the snapshot's hash.
        Feed(*chainman, 1, BASE_HEIGHT);
        EXPECT_TRUE(chainman->IsSnapshotValidated());
        EXPECT_TRUE(Logged("[snapshot] snapshot beginning at " + m_base_hash.ToString() + " has been fully validated"));
        EXPECT_TRUE(m_notifications.fatal_errors.empty());
        EXPECT_EQ(TipHeight(*chainman), CHAIN_LENGTH);
        for (Chainstate* chainstate : chainman->GetAll()) chainstate->ForceFlushStateToDisk();
    }

    // The next start swaps the directories: the snapshot's database becomes the only chainstate.
    {
        auto chainman{StartNode(node_dir, *params)};
        EXPECT_FALSE(chainman->IsSnapshotActive());
        EXPECT_FALSE(fs::exists(node_dir / "chainstate_snapshot"));
        EXPECT_FALSE(fs::exists(node_dir / "chainstate_todelete"));
        EXPECT_EQ(TipHeight(*chainman), CHAIN_LENGTH);
        EXPECT_EQ(chainman->GetAll().size(), 1u);
    }
}

TEST_F(SnapshotEndToEnd, ASnapshotWhoseHashIsNotTheKnownOneIsRefused)
{
    const fs::path snapshot_path{m_dir.Path() / "utxo.dat"};
    const node::UTXOSnapshotResult dump{Dump(snapshot_path)};
    ASSERT_FALSE(HasFailure());
    uint256 wrong{dump.txoutset_hash};
    wrong.data()[0] ^= 1;
    const auto params{KnowingParams(wrong, dump.nchaintx)};
    const fs::path node_dir{m_dir.Path() / "node"};
    auto chainman{StartNode(node_dir, *params)};
    FeedHeaders(*chainman);
    const size_t tip_cache{WithCsMain([&] { return chainman->m_ibd_chainstate->m_tip_cache_bytes; })};

    const util::Result<CBlockIndex*> activated{Load(*chainman, snapshot_path)};
    ASSERT_FALSE(activated);
    EXPECT_EQ(util::ResultErrorText(activated).untranslated,
              "Population failed: Bad snapshot content hash: expected " + wrong.ToString() + ", got " +
                  dump.txoutset_hash.ToString());
    EXPECT_FALSE(chainman->IsSnapshotActive());
    EXPECT_FALSE(fs::exists(node_dir / "chainstate_snapshot"));
    EXPECT_TRUE(m_notifications.fatal_errors.empty());
    // The budget lent to the load went back to the chainstate in use.
    EXPECT_EQ(WithCsMain([&] { return chainman->m_ibd_chainstate->m_tip_cache_bytes; }), tip_cache);
}

// A snapshot chainstate whose base block file is there and cannot be opened (a link that leads to itself stands for a
// mode of 000, which does not stop the tests' user when it is root) is no chainstate without a snapshot: the start
// ends naming the file, as the operator's to mend, with no rebuild offered (a rebuild would remove the snapshot's
// chain state); once it opens, the start finds the snapshot chainstate where it was.
TEST_F(SnapshotEndToEnd, ASnapshotWhoseBaseFileCannotBeOpenedEndsTheStartWithIt)
{
    const fs::path snapshot_path{m_dir.Path() / "utxo.dat"};
    const node::UTXOSnapshotResult dump{Dump(snapshot_path)};
    ASSERT_FALSE(HasFailure());
    const auto params{KnowingParams(dump.txoutset_hash, dump.nchaintx)};
    const fs::path node_dir{m_dir.Path() / "node"};
    {
        auto chainman{StartNode(node_dir, *params)};
        FeedHeaders(*chainman);
        ASSERT_TRUE(Load(*chainman, snapshot_path));
        for (Chainstate* chainstate : chainman->GetAll()) chainstate->ForceFlushStateToDisk();
    }
    const fs::path base_file{node_dir / "chainstate_snapshot" / "base_blockhash"};
    const fs::path kept{node_dir / "base_blockhash.kept"};
    fs::rename(base_file, kept);
    fs::create_symlink(base_file, base_file);
    {
        auto chainman{chainstate_setup::MakeChainstateManager(node_dir, *params, m_notifications, m_interrupt)};
        const kernel::CacheSizes sizes{.block_tree_db = 1 << 20, .coins_db = 4 << 20, .coins = 8 << 20};
        // The error the start ends with (FATAL, no rebuild: see the start's own tests of a FileOpenError).
        try {
            node::LoadChainstate(*chainman, sizes, node::ChainstateLoadOptions{});
            ADD_FAILURE() << "loaded";
        } catch (const node::FileOpenError& e) {
            EXPECT_EQ(std::string{e.what()},
                      "Cannot open " + fs::PathToString(base_file) + ": " + SystemErrorString(ELOOP));
        }
    }
    fs::remove(base_file);
    fs::rename(kept, base_file);
    auto chainman{StartNode(node_dir, *params)};
    EXPECT_TRUE(chainman->IsSnapshotActive());
    EXPECT_EQ(TipHeight(*chainman), BASE_HEIGHT);
}

} // namespace
