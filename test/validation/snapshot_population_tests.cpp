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
#include <validation/snapshot_fixture.h>
#include <validation/snapshot_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using snapshot_test::CoinList;
using SnapshotPopulation = SnapshotChainTest;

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
