// A legacy wallet's records moved into a new SQLite database: every byte kept, the files where a reload finds them
// and owner-only, and a failure at any step leaving the legacy file and the wallet as they were. Also the wallet's
// forwards to the legacy manager's imports.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <common/args.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/migrate.h>

#include <wallet/bdb_fixture.h>
#include <wallet/legacy_spkm_test_util.h>
#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

using RecordMap = std::map<Bytes, Bytes>;

/** Records of known and unknown types, with bytes a text conversion would damage and values long enough to need
 *  overflow pages. */
RecordMap SampleRecords()
{
    // The text keys start with a length byte followed by the type name: 0x07 comes before the
    // seven letters of "version", 0x0b before the eleven of "unknowntype".
    RecordMap records;
    records.emplace(TextBytes("\x07version"), B({0x9c, 0x40, 0x02, 0x00}));
    // The literal is split after \x22 because a hex escape takes in every hex digit that follows,
    // and the address begins with "1B". The value 0x22 is 34, the length of the address.
    records.emplace(TextBytes("\x04name\x22" "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2"), TextBytes("\x05label"));
    records.emplace(TextBytes("\x0bunknowntype"), B({0x00, 0xff, 0x00, 0x80, 0x7f}));
    // A key of one zero byte with an empty value: code that treats keys as C strings, or an empty
    // value as no record, would lose it.
    records.emplace(B({0x00}), Bytes{});
    records.emplace(B({0xff, 0x00, 0xfe}), Bytes(5000, std::byte{0xa5}));
    Bytes long_key(3000);
    // The pattern differs from byte to byte, so a piece lost or misplaced when the key is put
    // together from its pages changes the result. The cast keeps the low eight bits: i = 19 gives
    // 247, and i = 20 gives 260, stored as 4.
    for (size_t i = 0; i < long_key.size(); ++i) long_key[i] = std::byte(uint8_t(i * 13));
    records.emplace(long_key, B({0x01}));
    return records;
}

RecordMap RecordsOf(WalletDatabase& db)
{
    auto batch{db.OpenBatch()};
    auto cursor{batch->GetNewCursor()};
    RecordMap out;
    DataStream key, value;
    // The loop ends at the last row and at a failed read alike. A read that breaks off therefore
    // shows up as missing records when the caller compares the maps.
    while (cursor->Next(key, value) == DatabaseCursor::Status::HAS_ROW) {
        out.emplace(StreamContent(key), StreamContent(value));
    }
    return out;
}

/** Entries of the directory whose names start with the staging prefix. */
std::vector<fs::path> StagingLeftovers(const fs::path& dir)
{
    std::vector<fs::path> found;
    // The whole tree is searched, since a staging directory is made beside the wallet file, which
    // may lie in a subdirectory of the wallet directory.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (fs::PathToString(entry.path().filename()).starts_with(".migrating-")) found.push_back(entry.path());
    }
    return found;
}

/** A legacy database whose cursor is missing, or gives one record and then fails. */
class BrokenCursorDatabase : public BerkeleyRODatabase
{
public:
    BrokenCursorDatabase(const fs::path& file, bool no_cursor) : BerkeleyRODatabase{file}, m_no_cursor{no_cursor} {}

    std::unique_ptr<DatabaseBatch> OpenBatch(bool) override { return std::make_unique<Batch>(*this, m_no_cursor); }

private:
    class Cursor : public DatabaseCursor
    {
    public:
        Status Next(DataStream& key, DataStream& value) override
        {
            // The first call finds m_rows at 0 and delivers a record; the second finds 1 and
            // fails. The move has thus already read a record when the reading breaks off.
            if (m_rows++ > 0) return Status::FAILED;
            key.write(TextBytes("k"));
            value.write(TextBytes("v"));
            return Status::HAS_ROW;
        }

    private:
        int m_rows{0};
    };
    class Batch : public BerkeleyROBatch
    {
    public:
        Batch(const BerkeleyRODatabase& db, bool no_cursor) : BerkeleyROBatch{db}, m_no_cursor{no_cursor} {}
        std::unique_ptr<DatabaseCursor> GetNewCursor() override
        {
            // A null cursor stands for a database that cannot even begin a read, which the move
            // reports with a different message from a read that fails part-way.
            if (m_no_cursor) return nullptr;
            return std::make_unique<Cursor>();
        }

    private:
        bool m_no_cursor;
    };
    bool m_no_cursor;
};

// Moves legacy wallet files written by the tests into SQLite, inside a wallet directory that
// belongs to the test alone. LegacyWallet builds a file and the wallet over it, Move runs the step
// under test, and the helpers above read the result back: through the wallet with RecordsOf, and
// from the directory tree with StagingLeftovers.
class MoveStorageTest : public wallet_object_test::WalletObjectTest
{
protected:
    void SetUp() override
    {
        WalletObjectTest::SetUp();
        m_walletdir = Dir() / "wallets";
        fs::create_directories(m_walletdir);
        // Wallet names resolve against this option, so without it the move would look for the
        // files outside the test's directory.
        g_args_manager.OverrideOption("-walletdir", fs::PathToString(m_walletdir));
    }

    void TearDown() override
    {
        // Both the hook and the option are global and outlive the test. A hook left behind would
        // call a lambda whose captured locals are gone, also when an assertion ended the test
        // early.
        g_storage_move_committed_hook = nullptr;
        g_args_manager.OverrideSetting("-walletdir", common::SettingsValue{});
        WalletObjectTest::TearDown();
    }

    /** A legacy wallet object over a file of the records written at `file` (world-readable, as an old file and
     *  its directory may be), opened through the read-only reader. */
    std::unique_ptr<CWallet> LegacyWallet(const std::string& name, const fs::path& file, const RecordMap& records)
    {
        fs::create_directories(file.parent_path());
        // Just a wallet's own subdirectory is opened to other users. The wallet directory itself
        // is left as it is, because a wallet kept directly in it does not own it.
        if (file.parent_path() != m_walletdir) {
            fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::replace);
        }
        BdbFixtureLayout layout;
        // With pages of 1024 bytes, the 3000-byte key and the 5000-byte value of the sample
        // records cannot fit on one page, so the reader has to follow overflow pages.
        layout.page_size = 1024;
        WriteBdbFile(file, BdbLeavesOf(records, layout), layout);
        // The file starts as 0644, so the 0600 found after a move must come from the move and
        // cannot be inherited by chance.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read, fs::perm_options::replace);
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeBerkeleyRODatabase(file, DatabaseOptions{}, status, error)};
        EXPECT_TRUE(db) << error.untranslated;
        return std::make_unique<CWallet>(nullptr, name, std::move(db));
    }

    static bool Move(CWallet& wallet, bilingual_str& error)
    {
        // The lock is taken here because MoveStorageToSQLite is called with the wallet's mutex
        // held.
        std::lock_guard lock{wallet.m_wallet_mutex};
        return wallet.MoveStorageToSQLite(error);
    }

    fs::path m_walletdir;
};

TEST_F(MoveStorageTest, EveryRecordArrivesByteForByteWhereTheWalletsPathFindsIt)
{
    // The cases cover the places where a legacy file can lie. A name that was itself a file is the
    // special one: "plain.dat" has to become a directory of that name with wallet.dat in it, so
    // the old file must leave its path before the new one can arrive.
    const struct {
        std::string name;
        std::string legacy;   // the legacy file, relative to the wallet directory
        std::string sqlite;   // where the new file must be
        bool becomes_directory; // the legacy file was the wallet's path itself
    } cases[]{
        {"", "wallet.dat", "wallet.dat", false},
        {"plain.dat", "plain.dat", "plain.dat/wallet.dat", true},
        {"dir", "dir/wallet.dat", "dir/wallet.dat", false},
        {"sub/inner", "sub/inner/wallet.dat", "sub/inner/wallet.dat", false},
    };
    const RecordMap records{SampleRecords()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legacy);
        auto wallet{LegacyWallet(c.name, m_walletdir / c.legacy, records)};
        bilingual_str error;
        ASSERT_TRUE(Move(*wallet, error)) << error.untranslated;
        EXPECT_TRUE(Logged("Migrating wallet storage database from BerkeleyDB to SQLite."));
        EXPECT_EQ(wallet->GetWalletDatabase().FormatName(), "sqlite");
        EXPECT_EQ(RecordsOf(wallet->GetWalletDatabase()), records);
        // The wallet goes on writing to its new database.
        {
            auto batch{wallet->GetWalletDatabase().OpenBatch()};
            // A write after the move shows that the wallet object has switched to the new
            // database. The record is looked for in the file itself further down.
            EXPECT_TRUE(batch->WriteKey(Stream(TextBytes("after")), Stream(TextBytes("move"))));
        }
        // The wallet is closed before its file is inspected, so the comparison covers what a later
        // load would find on disk.
        wallet.reset();

        const fs::path new_file{m_walletdir / c.sqlite};
        EXPECT_TRUE(IsSQLiteFile(new_file));
        RecordMap expected{records};
        expected.emplace(TextBytes("after"), TextBytes("move"));
        EXPECT_EQ(RawTable(new_file), expected);
        EXPECT_EQ(ModeOf(new_file), 0600u);
        // For the unnamed wallet the parent is the wallet directory shared by all wallets, so no
        // mode is expected of it. A named wallet has a directory of its own, which must end up
        // owner-only.
        if (!c.name.empty()) {
            EXPECT_EQ(ModeOf(new_file.parent_path()), 0700u);
        }
        EXPECT_EQ(fs::is_directory(m_walletdir / c.legacy), c.becomes_directory);
        EXPECT_TRUE(StagingLeftovers(m_walletdir).empty());
        // Starts the next case with an empty directory, so that a file or staging directory left
        // by one case cannot satisfy or disturb another.
        fs::remove_all(m_walletdir);
        fs::create_directories(m_walletdir);
    }
}

TEST_F(MoveStorageTest, AnSQLiteWalletIsRefusedAndKeepsItsFile)
{
    auto wallet{MakeWallet("already")};
    {
        auto batch{wallet->GetWalletDatabase().OpenBatch()};
        // One known record makes the wallet's content recognisable, so the check after the refusal
        // covers the data as well as the error text.
        ASSERT_TRUE(batch->WriteKey(Stream(TextBytes("k")), Stream(TextBytes("v"))));
    }
    bilingual_str error;
    EXPECT_FALSE(Move(*wallet, error));
    EXPECT_EQ(error.untranslated, "Error: This wallet already uses SQLite");
    EXPECT_EQ(RecordsOf(wallet->GetWalletDatabase()), (RecordMap{{TextBytes("k"), TextBytes("v")}}));
    // Nothing was put in this directory beforehand, so anything in it now would have been created
    // by the refused move.
    EXPECT_TRUE(fs::is_empty(m_walletdir));
}

TEST_F(MoveStorageTest, ACursorThatCannotStartOrFinishChangesNothing)
{
    const fs::path file{m_walletdir / "legacy.dat"};
    WriteBdbFile(file, BdbLeavesOf({{TextBytes("k"), TextBytes("v")}}, {}));
    const Bytes before{ReadFileBytes(file)};
    for (const bool no_cursor : {true, false}) {
        auto db{std::make_unique<BrokenCursorDatabase>(file, no_cursor)};
        // The database is constructed directly and not through MakeBerkeleyRODatabase, so the test
        // opens it itself before giving it to the wallet.
        db->Open();
        CWallet wallet{nullptr, "legacy.dat", std::move(db)};
        bilingual_str error;
        EXPECT_FALSE(Move(wallet, error));
        EXPECT_EQ(error.untranslated, no_cursor ? "Error: Unable to begin reading all records in the database"
                                                : "Error: Unable to read all records in the database");
        // The format name shows which database the wallet holds. It must still be the read-only
        // legacy one after either failure, with the file unchanged and alone in the directory.
        EXPECT_EQ(wallet.GetWalletDatabase().FormatName(), "bdb_ro");
        EXPECT_EQ(ReadFileBytes(file), before);
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m_walletdir), {}), std::vector<fs::path>{file});
    }
}

TEST_F(MoveStorageTest, AFailureAfterTheCopyLeavesTheLegacyFileAndTheWalletAsTheyWere)
{
    const RecordMap records{SampleRecords()};
    for (const std::string legacy : {"plain.dat", "dir/wallet.dat"}) {
        SCOPED_TRACE(legacy);
        const fs::path file{m_walletdir / legacy};
        const std::string name{legacy == "plain.dat" ? "plain.dat" : "dir"};
        auto wallet{LegacyWallet(name, file, records)};
        const Bytes before{ReadFileBytes(file)};

        bool committed{false};
        // The hook runs between the commit of the copy and its move into place, the latest point
        // at which giving up must still cost nothing. The exception stands for a file operation
        // that fails there.
        g_storage_move_committed_hook = [&] {
            // The copy is complete and committed when the failure strikes.
            const auto staged{StagingLeftovers(m_walletdir)};
            // A failed assertion in a lambda leaves only the lambda. The flag then stays false,
            // and the check of it after the move catches that this point was not passed.
            ASSERT_EQ(staged.size(), 1u);
            EXPECT_EQ(RawTable(staged[0] / "wallet.dat"), records);
            committed = true;
            throw std::runtime_error("disk gone");
        };
        bilingual_str error;
        EXPECT_FALSE(Move(*wallet, error));
        EXPECT_TRUE(committed);
        // The exception's own text ends up in the message, so the user learns the cause along with
        // the step that failed.
        EXPECT_EQ(error.untranslated, "Error: Unable to put the new SQLite database in place: disk gone");
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(ReadFileBytes(file), before);
        EXPECT_TRUE(StagingLeftovers(m_walletdir).empty());
        EXPECT_EQ(wallet->GetWalletDatabase().FormatName(), "bdb_ro");
        EXPECT_EQ(RecordsOf(wallet->GetWalletDatabase()), records);

        // Nothing was lost on the way: the same wallet moves once the fault is gone.
        g_storage_move_committed_hook = nullptr;
        // The retry uses the same wallet object, which shows that the failure left its database
        // open and readable and did not just spare the file.
        ASSERT_TRUE(Move(*wallet, error)) << error.untranslated;
        EXPECT_EQ(RecordsOf(wallet->GetWalletDatabase()), records);
    }
}

/** An SQLite wallet at wallet_path holding the records. */
void PutSQLiteWallet(const fs::path& wallet_path, const RecordMap& records)
{
    // The database is a local and closes on return, so callers may rename the file or read it
    // directly right afterwards.
    auto db{wallet_object_test::OpenSQLiteWallet(wallet_path)};
    ASSERT_TRUE(db);
    auto batch{db->OpenBatch()};
    for (const auto& [key, value] : records) ASSERT_TRUE(batch->WriteKey(Stream(key), Stream(value)));
}

TEST_F(MoveStorageTest, AMoveThatEndedWithTheProcessPutsTheLegacyFileBackAtTheNextStart)
{
    const RecordMap records{SampleRecords()};
    const RecordMap other{{TextBytes("other"), TextBytes("wallet")}};
    // What the legacy file's place held when the process ended: nothing yet (for a plain file, the directory of
    // its name may already be there), the move's own copy, or a wallet made there since.
    enum class Place { EMPTY, COPY, OTHER_WALLET };
    for (const std::string legacy : {"plain.dat", "dir/wallet.dat"}) {
        for (const Place place : {Place::EMPTY, Place::COPY, Place::OTHER_WALLET}) {
            SCOPED_TRACE(legacy + " " + std::to_string(int(place)));
            const fs::path file{m_walletdir / legacy};
            // The wallet object is dropped at once: only its file is needed, and it must be closed
            // before the rename below.
            LegacyWallet(legacy == "plain.dat" ? "plain.dat" : "dir", file, records).reset();
            const Bytes before{ReadFileBytes(file)};
            // The move's temporary directory: the committed copy, and the legacy file waiting under its own name.
            const fs::path staging{file.parent_path() / ".migrating-42"};
            fs::create_directories(staging / "legacy");
            PutSQLiteWallet(staging, records);
            // Recreates by hand the moment between taking the legacy file away and finishing the
            // move. The file keeps its own name under "legacy", and that name is how the recovery
            // knows where it belongs.
            fs::rename(file, staging / "legacy" / file.filename());
            // For a plain file the wallet's path is the file's own path, which the move turns into
            // a directory. For a wallet in a directory it is that directory.
            const fs::path wallet_path{legacy == "plain.dat" ? file : fs::path{file.parent_path()}};
            if (place == Place::EMPTY && legacy == "plain.dat") fs::create_directories(wallet_path);
            if (place == Place::COPY) PutSQLiteWallet(wallet_path, records);
            if (place == Place::OTHER_WALLET) PutSQLiteWallet(wallet_path, other);

            RecoverInterruptedStorageMovesInWalletDirectory(m_walletdir);
            if (place == Place::OTHER_WALLET) {
                EXPECT_TRUE(Logged("Unable to put the legacy wallet file " + fs::PathToString(staging / "legacy" /
                                                                                            file.filename())));
                // With another wallet in the way, both files must survive: the newcomer in the
                // place, and the legacy file in the staging directory, byte for byte.
                EXPECT_EQ(RawTable(SQLiteFilePath(wallet_path)), other);
                EXPECT_EQ(ReadFileBytes(staging / "legacy" / file.filename()), before);
            } else {
                // This covers the place holding the move's copy, too. That copy has the same
                // records as the legacy file, so it can give way without loss.
                EXPECT_TRUE(fs::is_regular_file(file));
                EXPECT_EQ(ReadFileBytes(file), before);
                EXPECT_TRUE(StagingLeftovers(m_walletdir).empty());
                EXPECT_TRUE(Logged("Recovered the legacy wallet file " + fs::PathToString(file) +
                                   " from the interrupted storage move in " + fs::PathToString(staging)));
            }
            fs::remove_all(m_walletdir);
            fs::create_directories(m_walletdir);
        }
    }

    // Ended before the legacy file moved, or after the move was done: only the copy is left, and it goes.
    const fs::path staging{m_walletdir / "w" / ".migrating-7"};
    fs::create_directories(staging / "legacy");
    PutSQLiteWallet(staging, records);
    RecoverInterruptedStorageMovesInWalletDirectory(m_walletdir);
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(MoveStorageTest, ALeftoverOfTheEarlierLayoutGoesBackAndNoWalletFileIsEverDeleted)
{
    const RecordMap records{SampleRecords()};
    const RecordMap other{{TextBytes("other"), TextBytes("wallet")}};
    // The earlier layout kept the legacy file as "<dir>/.migrating-<n>/legacy.dat", without its name.
    const struct {
        std::string dir;         // relative to the wallet directory
        bool occupied;           // a file already stands where the leftover goes back
        std::string place;       // where it goes back, relative to dir
    } cases[]{
        {"w", false, "wallet.dat"},
        {"w", true, "wallet.dat"},
        {"", false, "recovered-9.dat"},
        {"", true, "recovered-9.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir + (c.occupied ? " occupied" : ""));
        const fs::path dir{c.dir.empty() ? m_walletdir : m_walletdir / c.dir};
        const fs::path staging{dir / ".migrating-9"};
        const fs::path leftover{staging / "legacy.dat"};
        // Used only to write a legacy file at this path, creating the staging directory on the
        // way. The wallet name plays no part.
        LegacyWallet("x", leftover, records).reset();
        const Bytes before{ReadFileBytes(leftover)};
        const fs::path place{dir / c.place};
        // Occupies the very path the leftover would return to. In a wallet's directory that is the
        // usual file name; at the top level the file is renamed to the recovery name, which is the
        // one in question there.
        if (c.occupied) PutSQLiteWallet(dir, other);
        if (c.occupied && c.dir.empty()) fs::rename(SQLiteFilePath(dir), place);

        RecoverInterruptedStorageMovesInWalletDirectory(m_walletdir);
        if (c.occupied) {
            EXPECT_TRUE(Logged("Unable to put the legacy wallet file " + fs::PathToString(leftover) + " back to " +
                               fs::PathToString(place) + ", which already exists; both stay where they are"));
            EXPECT_EQ(ReadFileBytes(leftover), before);
            EXPECT_EQ(RawTable(place), other);
        } else {
            EXPECT_EQ(ReadFileBytes(place), before);
            EXPECT_FALSE(fs::exists(staging));
            // In a wallet's own directory the file can return as wallet.dat. At the top level its
            // name is lost, so it gets one made from the staging number, .migrating-9 giving
            // recovered-9.dat, and the log tells the user so.
            EXPECT_TRUE(Logged(c.dir.empty() ? "as " + fs::PathToString(place) + ": its wallet name was not kept"
                                             : "Recovered the legacy wallet file " + fs::PathToString(place)));
        }
        fs::remove_all(m_walletdir);
        fs::create_directories(m_walletdir);
    }

    // Whatever else a temporary directory holds that may be a wallet's only copy keeps it there; only the move's own
    // new database goes.
    for (const std::string stray : {"legacy.dat-journal", "sub/wallet.dat", "notes"}) {
        SCOPED_TRACE(stray);
        const fs::path staging{m_walletdir / "w" / ".migrating-3"};
        fs::create_directories(staging / "legacy");
        PutSQLiteWallet(staging, records);
        fs::create_directories((staging / stray).parent_path());
        // Built in a directory of its own and then renamed, because the helper picks the file name
        // itself and the stray needs a different one.
        PutSQLiteWallet(staging / "tmp", other);
        fs::rename(SQLiteFilePath(staging / "tmp"), staging / stray);
        RecoverInterruptedStorageMovesInWalletDirectory(m_walletdir);
        EXPECT_EQ(RawTable(staging / stray), other);
        EXPECT_TRUE(Logged("Leaving " + fs::PathToString(staging) + " alone: it holds a wallet file"));
        fs::remove_all(m_walletdir);
        fs::create_directories(m_walletdir);
    }
}

// --- the legacy import forwards ---

class LegacyImportForwardTest : public wallet_registry_test::RegistryWalletTest
{
protected:
    std::unique_ptr<CWallet> LegacyWallet(const std::string& name = "legacy")
    {
        // Opened with no wallet flags, so it is not a descriptor wallet and may have a legacy key
        // manager, which the next step creates.
        auto wallet{OpenWallet(name, uint64_t{0})};
        std::lock_guard lock{wallet->m_wallet_mutex};
        EXPECT_TRUE(wallet->EnsureLegacyScriptPubKeyMan());
        return wallet;
    }

    static CScript P2WPKHOf(const CKey& key)
    {
        // The script pays to the hash of the public key, the form in which ownership of an
        // imported key is looked up by the tests below.
        return ScriptForDestination(WitnessV0KeyHash{uint160{PKHashOfPubKey(key.ComputePubKey())}});
    }
};

TEST_F(LegacyImportForwardTest, ADescriptorWalletRefusesEveryImportAndChangesNothing)
{
    auto wallet{NewDescriptorWallet()};
    // Discards the database steps recorded while the wallet was being created, so that the check
    // at the end speaks for the four refused imports alone.
    TakeSteps();
    const CKey key{FixedKey(1)};
    const CPubKey pubkey{key.ComputePubKey()};
    const CScript script{P2WPKHOf(key)};
    std::lock_guard lock{wallet->m_wallet_mutex};
    EXPECT_FALSE(wallet->ImportLegacyScripts({script}, 100));
    EXPECT_FALSE(wallet->ImportLegacyPrivKeys({{pubkey.GetID(), key}}, 100));
    EXPECT_FALSE(wallet->ImportLegacyPubKeys({{pubkey.GetID(), false}}, {{pubkey.GetID(), pubkey}}, {}, true, 100));
    EXPECT_FALSE(wallet->ImportLegacyScriptPubKeys("label", {script}, false, true, 100));
    EXPECT_TRUE(wallet->m_address_book.empty());
    // A refusal has to be complete: besides returning false, the imports leave no label, no
    // ownership and no database step behind.
    EXPECT_EQ(wallet->ScriptOwnership(script), ISMINE_NO);
    EXPECT_TRUE(TakeSteps().empty());
}

TEST_F(LegacyImportForwardTest, EachForwardReachesTheLegacyManager)
{
    auto wallet{LegacyWallet()};
    const CKey priv{FixedKey(2)};
    const CKey watched{FixedKey(3)};
    // A script paying to a bare public key, imported as a redeem script. The manager is then asked
    // for it by its id, so a true result from the forward alone does not pass the test.
    const CScript redeem{ScriptForRawPubKey(FixedKey(4).ComputePubKey())};
    std::lock_guard lock{wallet->m_wallet_mutex};
    LegacyScriptPubKeyMan* spkm{wallet->FindLegacyScriptPubKeyMan()};
    ASSERT_TRUE(spkm);

    // Each import uses a key of its own, so the ownership found afterwards can only come from that
    // call. A private key makes its script spendable, whereas a public key alone makes it watched.
    EXPECT_TRUE(wallet->ImportLegacyPrivKeys({{priv.ComputePubKey().GetID(), priv}}, 100));
    EXPECT_EQ(wallet->ScriptOwnership(P2WPKHOf(priv)), ISMINE_SPENDABLE);
    EXPECT_TRUE(wallet->ImportLegacyScripts({redeem}, 100));
    EXPECT_TRUE(spkm->HasCScriptId(ScriptId{redeem}));
    const CPubKey pubkey{watched.ComputePubKey()};
    EXPECT_TRUE(wallet->ImportLegacyPubKeys({{pubkey.GetID(), false}}, {{pubkey.GetID(), pubkey}}, {},
                                            /*add_keypool=*/true, 100));
    EXPECT_EQ(wallet->ScriptOwnership(ScriptForRawPubKey(pubkey)), ISMINE_WATCHED);
    // None of these three forwards takes a label, so the address book must still be empty.
    EXPECT_TRUE(wallet->m_address_book.empty());
}

TEST_F(LegacyImportForwardTest, OnlyScriptsWithAnAddressFormAreLabelledAndOnlyWhenAsked)
{
    const CKey key{FixedKey(5)};
    const CScript addressed{P2WPKHOf(key)};
    // A script for a bare public key has no address form. It is imported and watched like the
    // other one, but there is no destination under which a label could be kept.
    const CScript bare{ScriptForRawPubKey(FixedKey(6).ComputePubKey())};
    for (const bool apply_label : {false, true}) {
        SCOPED_TRACE(apply_label);
        // Each round gets a wallet under its own name, so the labelled round does not start from
        // the unlabelled one's imports.
        auto wallet{LegacyWallet(apply_label ? "labelled" : "unlabelled")};
        std::lock_guard lock{wallet->m_wallet_mutex};
        ASSERT_TRUE(wallet->ImportLegacyScriptPubKeys("savings", {addressed, bare}, false, apply_label, 100));
        EXPECT_EQ(wallet->ScriptOwnership(addressed), ISMINE_WATCHED);
        EXPECT_EQ(wallet->ScriptOwnership(bare), ISMINE_WATCHED);
        if (!apply_label) {
            EXPECT_TRUE(wallet->m_address_book.empty());
            continue;
        }
        CTxDestination dest;
        ASSERT_TRUE(DestinationFromScript(addressed, dest));
        // Two scripts were imported and one entry exists, the one for the script that has an
        // address. The bare script is left out without making the import fail.
        ASSERT_EQ(wallet->m_address_book.size(), 1u);
        const AddressBookEntry& entry{wallet->m_address_book.at(dest)};
        EXPECT_EQ(entry.m_label, "savings");
        EXPECT_EQ(entry.m_purpose, AddressPurpose::RECEIVE);
    }
}

TEST_F(LegacyImportForwardTest, AFailedImportWritesNoLabel)
{
    wallet_object_test::SwitchedWritesDatabase* db{nullptr};
    auto wallet{MakeSwitchedWallet(db)};
    std::lock_guard lock{wallet->m_wallet_mutex};
    // The legacy manager is created while writes still work. Only the import itself then meets the
    // failing database, so its false result cannot be due to a missing manager.
    ASSERT_TRUE(wallet->EnsureLegacyScriptPubKeyMan());
    db->m_fail_writes = true;
    EXPECT_FALSE(wallet->ImportLegacyScriptPubKeys("savings", {P2WPKHOf(FixedKey(7))}, false, true, 100));
    // A label write, failed or not, would have left the entry in memory.
    EXPECT_TRUE(wallet->m_address_book.empty());
}

} // namespace
