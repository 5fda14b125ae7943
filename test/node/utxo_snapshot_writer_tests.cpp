// Dumps of an unspent-output set: the binary snapshot (read back by the snapshot loader) and the text form.

#include <node/utxo_snapshot_writer.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <node/utxo_snapshot.h>
#include <txdb.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <storage/blockstorage_test_util.h>
#include <util/logging_test_util.h>
#include <validation/snapshot_test_util.h>

#include <gtest/gtest.h>

#include <ios>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using snapshot_test::CoinList;

// The tests write a set of coins through node::WriteUTXOSnapshot into a scratch file, then read
// that file back and compare it with the coins and with the returned result. The fixture supplies
// what the writer needs: a chainstate, a coins database, its statistics and a base block entry.
// Database and statistics have to describe the same coins, because the writer compares its count
// with the statistics, so UseCoins replaces both at once. Write then opens the file, takes a fresh
// cursor and makes the call; the last test makes that call itself in order to choose another file.
const uint256 BASE_HASH{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000b45e0").value()};
constexpr int WRITER_BASE_HEIGHT{3};

/** A chainstate manager (for the network magic of the dump), a coins database in memory with its statistics, and
 *  the base block's entry. */
class SnapshotWriter : public GlobalLogger
{
protected:
    // Members are destroyed in reverse order, so the directory, notifications, interrupt and
    // parameters handed to the manager outlive it. Keep them declared before m_chainman.
    ScratchDir m_dir;
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    std::unique_ptr<ChainstateManager> m_chainman;
    Chainstate* m_chainstate{nullptr};
    CBlockIndex m_base;
    std::unique_ptr<CCoinsViewDB> m_db;
    CCoinsStats m_stats;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_chainman = snapshot_test::NewChainstateManager(m_interrupt, *m_params, m_dir.Path(), m_notifications);
        std::lock_guard lock{cs_main};
        m_chainstate = &m_chainman->CreateInitialChainstate(nullptr);
        m_base.nHeight = WRITER_BASE_HEIGHT;
        // The entry holds only a pointer to its hash, so the hash has to outlive it; a constant at
        // namespace scope does.
        m_base.phashBlock = &BASE_HASH;
        m_base.m_chain_tx_count = 17;
        UseCoins(snapshot_test::SampleCoins(WRITER_BASE_HEIGHT));
    }

    void UseCoins(const CoinList& coins)
    {
        m_db = snapshot_test::DatabaseOf(coins, BASE_HASH);
        // The lookup answers every hash with m_base, since the base block is never entered in the
        // manager's block index.
        m_stats = *kernel::ComputeUTXOStats(CoinStatsHashKind::SerializedHash, m_db.get(),
                                            [this](const uint256&) -> const CBlockIndex* { return &m_base; });
    }

    // A default Dump asks for the binary form, which is what Write({}, path) produces.
    struct Dump {
        bool text{false};
        bool header{false};
        std::string separator{","};
        std::vector<std::string> columns{};
    };

    /** Writes the dump of m_db into a file and returns the result. */
    node::UTXOSnapshotResult Write(const Dump& dump, const fs::path& path,
                                   const std::function<void()>& interruption_point = {})
    {
        std::vector<node::UTXOTextColumn> columns;
        // Walking the requested names on the outside keeps their order and repeats: {"height",
        // "value"} puts height first although the table lists value earlier, and {"vout", "vout"}
        // gives the column twice. A name the table lacks adds nothing and raises no error.
        for (const std::string& name : dump.columns) {
            for (const node::UTXOTextColumn& column : node::utxo_text_columns) {
                if (column.first == name) columns.push_back(column);
            }
        }
        // Both modes truncate, so a test can dump to the same path repeatedly without remains of a
        // longer dump.
        AutoFile file{fsbridge::fopen(path, dump.text ? "w" : "wb")};
        const auto cursor{m_db->Cursor()};
        // The file is already open at the final path. The ".incomplete" name is only passed along,
        // and nothing is opened under it here.
        return node::WriteUTXOSnapshot(dump.text, dump.header, dump.separator, columns, *m_chainstate, *cursor,
                                       m_stats, m_base, file, path, fs::PathFromString(fs::PathToString(path) + ".incomplete"),
                                       interruption_point);
    }

    std::string ReadText(const fs::path& path) const
    {
        const std::vector<uint8_t> bytes{ReadWholeFile(path)};
        return {bytes.begin(), bytes.end()};
    }
};

TEST_F(SnapshotWriter, TheColumnTableNamesSixColumnsInOrder)
{
    std::vector<std::string> names;
    for (const auto& column : node::utxo_text_columns) names.push_back(column.first);
    EXPECT_EQ(names, (std::vector<std::string>{"txid", "vout", "value", "coinbase", "height", "scriptPubKey"}));
}

TEST_F(SnapshotWriter, TextDumpsJoinTheChosenColumnsInCursorOrder)
{
    const CScript script{BuildScriptFrom(OP_TRUE)};
    const Txid a{snapshot_test::TxidOf(0x01, 0xab)};
    // The second index, 4294967294, shows that text dumps print vout as a signed 32-bit number: it
    // comes out as -2. The amount of the first coin needs more than 32 bits, and the empty script
    // of the second leaves an empty last field after its comma.
    UseCoins({{COutPoint{a, 0}, Coin{CTxOut{5000000000, script}, 1, true}},
              {COutPoint{a, 0xffffffff - 1}, Coin{CTxOut{0, CScript{}}, 3, false}}});
    const std::string a_hex{a.GetHex()};
    ASSERT_EQ(a_hex, "ab000000000000000000000000000000000000000000000000000000000000" "01");

    struct Case {
        const char* name;
        Dump dump;
        std::string expected;
    };
    const std::string header{"#(blockhash " + BASE_HASH.GetHex() + " ) "};
    // Each coin gets its own line even with no columns, hence two bare newlines. With an empty
    // separator, vout 0 and coinbase 1 become "01", and -2 and 0 become "-20".
    const std::vector<Case> cases{
        {"every column with a header", {true, true, ",", {"txid", "vout", "value", "coinbase", "height", "scriptPubKey"}},
         header + "txid,vout,value,coinbase,height,scriptPubKey\n" + a_hex + ",0,5000000000,1,1,51\n" + a_hex +
             ",-2,0,0,3,\n"},
        {"no header", {true, false, ",", {"height", "value"}}, "1,5000000000\n3,0\n"},
        {"an empty separator runs the columns together", {true, true, "", {"vout", "coinbase"}},
         header + "voutcoinbase\n01\n-20\n"},
        {"a longer separator and a repeated column", {true, false, " | ", {"vout", "vout"}}, "0 | 0\n-2 | -2\n"},
        {"no columns", {true, false, ",", {}}, "\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path{m_dir.Path() / "dump.txt"};
        const node::UTXOSnapshotResult result{Write(c.dump, path)};
        EXPECT_EQ(result.coins_written, 2u);
        EXPECT_EQ(ReadText(path), c.expected);
    }
}

TEST_F(SnapshotWriter, AnEmptySetGivesTheHeadAlone)
{
    UseCoins({});
    const fs::path path{m_dir.Path() / "dump"};
    EXPECT_EQ(Write({.text = false}, path).coins_written, 0u);
    const std::vector<uint8_t> bytes{ReadWholeFile(path)};
    // The exact size shows that nothing follows the metadata, not even an empty group.
    ASSERT_EQ(bytes.size(), node::SNAPSHOT_METADATA_SIZE);
    DataStream stream{bytes};
    node::SnapshotMetadata metadata{m_params->MessageStart()};
    stream >> metadata;
    EXPECT_EQ(metadata.m_base_blockhash, BASE_HASH);
    EXPECT_EQ(metadata.m_coins_count, 0u);

    EXPECT_EQ(Write({.text = true, .header = true, .columns = {"txid"}}, path).coins_written, 0u);
    EXPECT_EQ(ReadText(path), "#(blockhash " + BASE_HASH.GetHex() + " ) txid\n");
    Write({.text = true, .header = false, .columns = {"txid"}}, path);
    EXPECT_EQ(ReadText(path), "");
}

TEST_F(SnapshotWriter, BinaryDumpHoldsOneGroupPerTransactionAndReportsTheBase)
{
    const fs::path path{m_dir.Path() / "utxo.dat"};
    const node::UTXOSnapshotResult result{Write({}, path)};
    EXPECT_EQ(result.coins_written, 6u);
    EXPECT_EQ(result.base_hash, BASE_HASH);
    EXPECT_EQ(result.base_height, WRITER_BASE_HEIGHT);
    EXPECT_EQ(result.path, path);
    EXPECT_EQ(result.txoutset_hash, m_stats.hash_serialized);
    EXPECT_EQ(result.nchaintx, 17u);

    AutoFile file{fsbridge::fopen(path, "rb")};
    node::SnapshotMetadata metadata{m_params->MessageStart()};
    metadata.ReadFrom(file);
    EXPECT_EQ(metadata.m_coins_count, 6u);
    CoinList read;
    std::vector<Txid> group_txids;
    // The file holds no count of groups, so the total number of coins in the metadata decides when
    // to stop.
    while (read.size() < metadata.m_coins_count) {
        uint256 txid;
        file >> txid;
        // One entry per group, not per coin, so a transaction split over two groups would be
        // counted twice below.
        group_txids.push_back(Txid::FromUint256(txid));
        const uint64_t count{ReadCompactSize(file)};
        // A group without coins would not bring the loop nearer its end.
        ASSERT_GT(count, 0u);
        for (uint64_t i = 0; i < count; ++i) {
            const uint32_t n{uint32_t(ReadCompactSize(file))};
            Coin coin;
            file >> coin;
            read.emplace_back(COutPoint{Txid::FromUint256(txid), n}, coin);
        }
    }
    uint8_t extra;
    // Reading one more byte has to fail, which proves that the last group ends the file.
    EXPECT_THROW(file >> extra, std::ios_base::failure);
    EXPECT_EQ(read, snapshot_test::SampleCoins(WRITER_BASE_HEIGHT));
    // Four transactions, each in one group.
    EXPECT_EQ(group_txids.size(), 4u);
    EXPECT_TRUE(Logged("WriteUTXOSnapshot: writing UTXO snapshot at height 3 (" + BASE_HASH.ToString() + ") to file " +
                       fs::PathToString(path) + " (via " + fs::PathToString(path) + ".incomplete) started"));
    EXPECT_TRUE(Logged("WriteUTXOSnapshot: writing UTXO snapshot at height 3"));
}

TEST_F(SnapshotWriter, TheInterruptionPointRunsEvery5000CoinsAndEndsTheDump)
{
    CoinList coins;
    // The txid bytes repeat after 7 * 256 = 1792 coins, so transactions hold several outputs each,
    // while n keeps every outpoint distinct. The count is 2 * 5000 + 1, just enough for a third
    // call.
    for (uint32_t n = 0; n < 10001; ++n) {
        coins.emplace_back(COutPoint{snapshot_test::TxidOf(uint8_t(n % 7), uint8_t(n / 7)), n},
                           Coin{CTxOut{1, BuildScriptFrom(OP_TRUE)}, 1, false});
    }
    UseCoins(coins);
    int calls{0};
    Write({}, m_dir.Path() / "utxo.dat", [&] { ++calls; });
    EXPECT_EQ(calls, 3); // before coins 1, 5001 and 10001

    // The callback throws at its first call, before any coin is written, and the exception reaches
    // the caller unchanged.
    EXPECT_THROW(Write({}, m_dir.Path() / "utxo.dat", [] { throw std::runtime_error("Shutting down"); }),
                 std::runtime_error);
}

TEST_F(SnapshotWriter, ACountThatDiffersFromTheStatisticsFailsTheCheck)
{
    // The database still holds six coins while the statistics now claim seven.
    m_stats.coins_count += 1;
    try {
        Write({}, m_dir.Path() / "utxo.dat");
        ADD_FAILURE() << "no failure";
    } catch (const NonFatalCheckError& e) {
        // The message quotes the checked expression, so renaming those variables in the writer
        // breaks this test.
        EXPECT_NE(std::string{e.what()}.find("written_coins_count == maybe_stats->coins_count"), std::string::npos);
    }
}

TEST_F(SnapshotWriter, AFailedCloseIsReportedWithTheTemporaryPath)
{
    // This device opens normally but refuses written data for lack of space. A dump this small
    // stays in the stream's buffer, so the error appears only when closing flushes it.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const auto cursor{m_db->Cursor()};
    AutoFile file{fsbridge::fopen("/dev/full", "wb")};
    ASSERT_FALSE(file.IsNull());
    try {
        node::WriteUTXOSnapshot(false, false, "", {}, *m_chainstate, *cursor, m_stats, m_base, file, "utxo.dat",
                                "utxo.dat.incomplete", {});
        ADD_FAILURE() << "no failure";
    } catch (const std::ios_base::failure& e) {
        // The system's message and error number come first; the ending after the last colon is the
        // standard library's own text for a stream error.
        EXPECT_EQ(std::string{e.what()}, "Error closing utxo.dat.incomplete: No space left on device (28): iostream error");
    }
}

} // namespace
