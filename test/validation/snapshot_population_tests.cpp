// Loading a UTXO snapshot file into a new chainstate: what a well-formed file leaves behind, and each way a file or
// the chain around it makes the load fail.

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

namespace {

using snapshot_test::CoinList;

/** A chainstate manager whose block index holds the headers of a short chain, with an IBD chainstate at genesis and
 *  an assumeutxo entry for block BASE_HEIGHT of that chain. */
class SnapshotPopulation : public GlobalLogger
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
    CoinList m_coins{snapshot_test::SampleCoins(BASE_HEIGHT)};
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

    /** Rebuilds the manager with these entries and segwit from `segwit_height`. */
    void MakeManager(std::vector<AssumeutxoEntry> entries, int32_t segwit_height = 2)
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
        Chainstate& ibd{m_chainman->CreateInitialChainstate(/*mempool=*/nullptr)};
        ibd.OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        ibd.CreateCoinsCache(1 << 20);
        ibd.m_chain.ResetToTip(genesis);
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

    /** Writes the file and runs the population on a new snapshot chainstate; the error text, empty on success. */
    std::string Populate(const CoinList& coins, const snapshot_test::FileShape& shape = {},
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

TEST_F(SnapshotPopulation, AWellFormedFileFillsTheChainstateAndMarksTheBlocksBelowTheBase)
{
    // Indexing the headers left every entry dirty; only what the load marks may be dirty afterwards.
    {
        std::lock_guard lock{cs_main};
        m_chainman->m_blockman.m_dirty_index_entries.clear();
    }
    std::unique_ptr<Chainstate> snapshot;
    ASSERT_EQ(Populate(m_coins, {}, &snapshot), "");

    std::lock_guard lock{cs_main};
    CCoinsViewDB& db{snapshot->CoinsDB()};
    EXPECT_EQ(db.GetBestBlock(), m_base_hash);
    for (const auto& [outpoint, coin] : m_coins) {
        SCOPED_TRACE(outpoint.ToString());
        const std::optional<Coin> stored{db.GetCoin(outpoint)};
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, coin);
    }
    EXPECT_EQ(snapshot->m_chain.Tip(), Entry(BASE_HEIGHT));
    EXPECT_EQ(snapshot->m_chain.Height(), BASE_HEIGHT);
    EXPECT_TRUE(snapshot->setBlockIndexCandidates.contains(Entry(BASE_HEIGHT)));
    EXPECT_EQ(Entry(BASE_HEIGHT)->m_chain_tx_count, BASE_CHAIN_TX);

    // Heights 1 to the base are written at the next index flush; witness data counts as checked from the segwit
    // height (2 here) on; the genesis entry and the blocks above the base stay as they were.
    struct Expectation {
        int height;
        bool dirty;
        bool witness_checked;
    };
    for (const Expectation& e : {Expectation{0, false, false}, Expectation{1, true, false}, Expectation{2, true, true},
                                 Expectation{3, true, true}, Expectation{4, false, false},
                                 Expectation{5, false, false}}) {
        SCOPED_TRACE(e.height);
        CBlockIndex* entry{Entry(e.height)};
        EXPECT_EQ(m_chainman->m_blockman.m_dirty_index_entries.contains(entry), e.dirty);
        EXPECT_EQ((entry->nStatus & BLOCK_WITNESS_CHECKED) != 0, e.witness_checked);
    }
    EXPECT_TRUE(Logged("[snapshot] loading 6 coins from snapshot " + m_base_hash.ToString()));
    EXPECT_TRUE(Logged("[snapshot] validated snapshot"));
}

TEST_F(SnapshotPopulation, AcceptsWhatTheFormatAllowsAtItsLimits)
{
    // A group of zero coins reads nothing more; a coin at exactly the base height and one of exactly the largest
    // amount are in the sample coins already.
    EXPECT_EQ(Populate(m_coins, {.empty_group_first = true}), "");
}

struct FileCase {
    const char* name;
    snapshot_test::FileShape shape;
    std::string message;
};

TEST_F(SnapshotPopulation, RefusesFilesWhoseCoinPartIsWrong)
{
    const std::vector<FileCase> cases{
        {"one coin more declared than present", {.declared_coins = 7},
         "Bad snapshot format or truncated snapshot after deserializing 6 coins"},
        {"a group claims more than remain", {.declared_coins = 3},
         "Mismatch in coins count in snapshot metadata and actual snapshot data"},
        {"one coin fewer declared: the last group is left over", {.declared_coins = 5},
         "Bad snapshot - coins left over after deserializing 5 coins"},
        {"a byte after the last coin", {.trailing = {0x00}},
         "Bad snapshot - coins left over after deserializing 6 coins"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Populate(m_coins, c.shape), c.message);
    }
}

TEST_F(SnapshotPopulation, RefusesANonCanonicalGroupCount)
{
    const fs::path path{m_dir.Path() / "utxo.dat"};
    {
        AutoFile file{fsbridge::fopen(path, "wb")};
        file << node::SnapshotMetadata{m_params->MessageStart(), m_base_hash, 1};
        file << m_coins[0].first.hash.ToUint256();
        // One coin written as FD 01 00 instead of the single byte 01.
        for (const uint8_t byte : {0xfd, 0x01, 0x00}) file << byte;
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    node::SnapshotMetadata metadata{m_params->MessageStart()};
    metadata.ReadFrom(file);
    std::unique_ptr<Chainstate> chainstate{NewSnapshotChainstate(m_base_hash)};
    const util::Result<void> result{m_chainman->PopulateAndValidateSnapshot(*chainstate, file, metadata)};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ResultErrorText(result).untranslated,
              "Bad snapshot format or truncated snapshot after deserializing 0 coins");
}

TEST_F(SnapshotPopulation, RefusesCoinsTheBaseBlockCannotHold)
{
    struct CoinCase {
        const char* name;
        size_t index; // which sample coin is altered
        int height;
        CAmount value;
        std::string message;
    };
    const std::vector<CoinCase> cases{
        {"height one above the base", 4, BASE_HEIGHT + 1, 1, "Bad snapshot data after deserializing 4 coins"},
        {"first coin above the base", 0, BASE_HEIGHT + 1, 1, "Bad snapshot data after deserializing 0 coins"},
        {"amount one above the largest", 2, 1, MAX_MONEY + 1,
         "Bad snapshot data after deserializing 2 coins - bad tx out value"},
    };
    for (const CoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        CoinList coins{m_coins};
        coins[c.index].second.nHeight = uint32_t(c.height);
        coins[c.index].second.out.nValue = c.value;
        EXPECT_EQ(Populate(coins), c.message);
    }
}

TEST_F(SnapshotPopulation, RefusesCoinsWhoseHashIsNotTheKnownOne)
{
    CoinList coins{m_coins};
    coins[1].second.out.nValue += 1;
    const uint256 got{snapshot_test::SerializedHashOf(coins, m_base_hash, BASE_HEIGHT)};
    const uint256 expected{snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT)};
    EXPECT_EQ(Populate(coins),
              "Bad snapshot content hash: expected " + expected.ToString() + ", got " + got.ToString());
}

TEST_F(SnapshotPopulation, RefusesABaseTheChainOrTheParametersDoNotSupport)
{
    // The base block is not in the block index.
    const uint256 unknown{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000aa").value()};
    EXPECT_EQ(Populate(m_coins, {}, nullptr, &unknown), "Did not find snapshot start blockheader " + unknown.ToString());

    // The parameters know the base block by its hash but at another height.
    MakeManager({Entry(snapshot_test::SerializedHashOf(m_coins, m_base_hash, BASE_HEIGHT), BASE_HEIGHT + 1)});
    EXPECT_EQ(Populate(m_coins),
              "Assumeutxo height in snapshot metadata not recognized (3) - refusing to load snapshot");
}

TEST_F(SnapshotPopulation, RefusesABaseBelowTheActiveTip)
{
    {
        std::lock_guard lock{cs_main};
        m_chainman->CurrentChainstate().m_chain.ResetToTip(Entry(CHAIN_LENGTH));
    }
    EXPECT_EQ(Populate(m_coins), "Work does not exceed active chainstate");
}

TEST_F(SnapshotPopulation, AnInterruptEndsTheHashing)
{
    ASSERT_TRUE(m_interrupt.Trigger());
    EXPECT_EQ(Populate(m_coins), "Aborting after an interrupt was requested");
    ASSERT_TRUE(m_interrupt.Reset());
}

} // namespace
