// A chainstate manager over the headers of a short regtest chain, with a known snapshot of one of its blocks: the
// fixture of the snapshot chainstate tests.

#ifndef ORRINDEL_TEST_VALIDATION_SNAPSHOT_FIXTURE_H
#define ORRINDEL_TEST_VALIDATION_SNAPSHOT_FIXTURE_H

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <txdb.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <storage/blockstorage_test_util.h>
#include <util/logging_test_util.h>
#include <validation/snapshot_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** A chainstate manager whose block index holds the headers of a short chain, with an IBD chainstate at genesis and
 *  an assumeutxo entry for block BASE_HEIGHT of that chain. */
class SnapshotChainTest : public GlobalLogger
{
protected:
    static constexpr int BASE_HEIGHT{3};
    static constexpr int CHAIN_LENGTH{5};
    static constexpr uint64_t BASE_CHAIN_TX{4};

    ScratchDir m_dir;
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<const CChainParams> m_plain{CChainParams::CreateRegtest({})};
    std::vector<CBlock> m_blocks; // heights 1 to CHAIN_LENGTH
    uint256 m_base_hash;
    snapshot_test::CoinList m_coins{snapshot_test::SampleCoins(BASE_HEIGHT)};
    std::unique_ptr<const CChainParams> m_params;
    std::unique_ptr<ChainstateManager> m_chainman;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        uint256 prev{m_plain->GetConsensus().hashGenesisBlock};
        for (int height = 1; height <= CHAIN_LENGTH; ++height) {
            m_blocks.push_back(MakeTestBlock(m_plain->GenesisBlock(), prev, height, m_plain->GetConsensus()));
            prev = GetBlockIdentity(m_blocks.back());
        }
        m_base_hash = GetBlockIdentity(m_blocks[BASE_HEIGHT - 1]);
        MakeManager({Entry(snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT))});
    }

    AssumeutxoEntry Entry(const uint256& utxo_hash, int height = BASE_HEIGHT) const
    {
        return AssumeutxoEntry{.height = height, .utxo_set_hash = utxo_hash, .chain_tx_count = BASE_CHAIN_TX,
                               .block_hash = m_base_hash};
    }

    /** Rebuilds the manager with these entries and segwit from `segwit_height`; the IBD chainstate's coins database
     *  under the data directory or in memory, and the mempool given. */
    void MakeManager(std::vector<AssumeutxoEntry> entries, int32_t segwit_height = 2, bool on_disk = false,
                     CTxMemPool* mempool = nullptr)
    {
        m_chainman.reset();
        CChainParams::RegTestOptions options;
        options.assumeutxo_entries = std::move(entries);
        options.activation_heights[Consensus::BuriedDeployment::Segwit] = segwit_height;
        m_params = CChainParams::CreateRegtest(options);
        m_chainman = snapshot_test::NewChainstateManager(m_interrupt, *m_params, m_dir.Path(), m_notifications);
        std::lock_guard lock{cs_main};
        node::BlockManager& blockman{m_chainman->m_blockman};
        CBlockIndex* genesis{blockman.IndexNewHeader(m_params->GenesisBlock(), m_chainman->m_best_header)};
        for (const CBlock& block : m_blocks) blockman.IndexNewHeader(block, m_chainman->m_best_header);
        Chainstate& ibd{m_chainman->CreateInitialChainstate(mempool)};
        ibd.OpenCoinsDB(1 << 20, /*in_memory=*/!on_disk, /*should_wipe=*/false);
        ibd.CreateCoinsCache(1 << 20);
        ibd.m_chain.ResetToTip(genesis);
    }

    /** f's result, computed under cs_main. */
    template <typename F>
    static auto WithLock(F&& f)
    {
        std::lock_guard lock{cs_main};
        return f();
    }

    CBlockIndex* Entry(int height)
    {
        std::lock_guard lock{cs_main};
        if (height == 0) return m_chainman->m_blockman.LookupBlockIndex(m_params->GetConsensus().hashGenesisBlock);
        return m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(m_blocks[height - 1]));
    }

    /** A snapshot chainstate of the base block with an empty coins database in memory, not yet known to the manager. */
    std::unique_ptr<Chainstate> NewSnapshotChainstate(const uint256& base)
    {
        std::lock_guard lock{cs_main};
        auto chainstate{std::make_unique<Chainstate>(nullptr, m_chainman->m_blockman, *m_chainman, base)};
        chainstate->OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate->CreateCoinsCache(1 << 20);
        return chainstate;
    }

    /** Writes a snapshot file of the sample coins for the base block and activates it; the error text, empty on
     *  success. */
    std::string Activate(const uint256& base, bool in_memory = true)
    {
        const fs::path path{m_dir.Path() / "utxo.dat"};
        snapshot_test::WriteSnapshotFile(path, m_params->MessageStart(), base, m_coins);
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{m_params->MessageStart()};
        metadata.ReadFrom(file);
        const util::Result<CBlockIndex*> result{m_chainman->ActivateSnapshot(file, metadata, in_memory)};
        return result ? std::string{} : util::ResultErrorText(result).untranslated;
    }

    /** Writes the file and runs the population on a new snapshot chainstate; the error text, empty on success. */
    std::string Populate(const snapshot_test::CoinList& coins, const snapshot_test::FileShape& shape = {},
                         std::unique_ptr<Chainstate>* out = nullptr, const uint256* base = nullptr)
    {
        const uint256 base_hash{base ? *base : m_base_hash};
        const fs::path path{m_dir.Path() / "utxo.dat"};
        snapshot_test::WriteSnapshotFile(path, m_params->MessageStart(), base_hash, coins, shape);
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{m_params->MessageStart()};
        metadata.ReadFrom(file);
        std::unique_ptr<Chainstate> chainstate{NewSnapshotChainstate(base_hash)};
        const util::Result<void> result{m_chainman->PopulateAndValidateSnapshot(*chainstate, file, metadata)};
        if (out) *out = std::move(chainstate);
        return result ? std::string{} : util::ResultErrorText(result).untranslated;
    }
};

#endif // ORRINDEL_TEST_VALIDATION_SNAPSHOT_FIXTURE_H
