/*
 * Exercises the SQLite wallet database from opening a file to closing it: file layout and
 * permissions, verification, record access, cursors, transactions, backups, logging and library
 * set-up. A case usually makes a database in the fixture's scratch directory, opens one or more
 * batches on it and compares records, returned status, captured log lines and file modes. Batches
 * of one database share its connection and its single-slot write lock, so many cases depend on
 * which batch holds the transaction and on the order in which batches, cursors and the database
 * are released. Cases that change process-wide state, such as the user id or resource limits, or
 * that look from another process, run in a child and report through its exit code.
 */
#include <wallet/sqlite.h>

#include <common/args.h>
#include <util/procrun.h>

#include <wallet/wallet_db_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wallet;

namespace {

// Fixture on top of the general wallet database fixture. Its helpers open the database at a path,
// move byte strings in and out through streams, and set up the two states that several cases need:
// a transaction held by one of two batches, and a process without root's rights.
class SQLiteTest : public WalletDbTest
{
protected:
    // The database is opened by directory, and its file is the wallet.dat inside it. Cases that
    // look at the file itself use WalletFile(), while those that open it pass WalletPath().
    fs::path WalletPath() const { return Dir() / "w"; }
    fs::path WalletFile() const { return WalletPath() / "wallet.dat"; }

    // Uses default options and hands status and error through, so that a case expecting a refusal
    // can seed both beforehand and check what the call left in them.
    std::unique_ptr<SQLiteDatabase> Make(DatabaseStatus& status, bilingual_str& error, const fs::path& path)
    {
        DatabaseOptions options;
        return MakeSQLiteDatabase(path, options, status, error);
    }
    // Reports a failed open without ending the test, because a function with a return value cannot
    // use the fatal assertions. The pointer may therefore be null, and callers assert on it before
    // they use it.
    std::unique_ptr<SQLiteDatabase> MakeOrFail(const fs::path& path)
    {
        // Starts as a failure, so that a call which returned without setting the status would be
        // noticed.
        DatabaseStatus status{DatabaseStatus::LOAD_FAILED};
        bilingual_str error;
        auto db{Make(status, error, path)};
        EXPECT_EQ(status, DatabaseStatus::SUCCESS) << error.untranslated;
        return db;
    }

    // Overwrites by default; with overwrite false the write is a plain insert, which fails if the
    // key exists.
    static bool Write(DatabaseBatch& batch, const Bytes& key, const Bytes& value, bool overwrite = true)
    {
        return batch.WriteKey(Stream(key), Stream(value), overwrite);
    }
    // The member order matters: members are destroyed in reverse, so both batches go before the
    // database whose connection they use. A structured binding of the result keeps that order.
    struct TwoBatches {
        std::unique_ptr<SQLiteDatabase> db;
        std::unique_ptr<DatabaseBatch> first;
        std::unique_ptr<DatabaseBatch> second;
    };
    /** Two batches of one database, the first inside a transaction that wrote the key 01; no database on failure. */
    TwoBatches TwoBatchesFirstInTransaction()
    {
        TwoBatches out;
        out.db = MakeOrFail(WalletPath());
        if (!out.db) return {};
        out.first = out.db->OpenBatch();
        out.second = out.db->OpenBatch();
        // A transaction belongs to the thread that began it, so a caller writing through the
        // second batch on this same thread joins the transaction, while a write from another
        // thread waits for it.
        if (!out.first->TxnBegin() || !Write(*out.first, B({1}), B({1}))) {
            ADD_FAILURE() << "the first batch's transaction did not start";
            return {};
        }
        return out;
    }

    // Tells a missing key (nullopt) from a key with an empty value (an empty byte string).
    static std::optional<Bytes> Read(DatabaseBatch& batch, const Bytes& key)
    {
        DataStream value;
        if (!batch.ReadKey(Stream(key), value)) return std::nullopt;
        return StreamContent(value);
    }

    /**
     * Runs the case where file permissions bind. Root may read and write any file, so as root the case runs in a
     * child process that first gives up root for the unprivileged user and group 65534, to which the scratch
     * directory is handed; the child's failures fail the test through its exit status. Otherwise the case runs here.
     */
    void RunWithoutRoot(const std::function<void()>& unprivileged_case)
    {
        if (::geteuid() != 0) {
            unprivileged_case();
            return;
        }
        constexpr uid_t UNPRIVILEGED_ID{65534};
        // Has to happen in the parent, which is still root; after the switch the child could no
        // longer take over the directory. The ASSERT ends this helper on failure, so the case is
        // then not run at all.
        ASSERT_EQ(::chown(Dir().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0) << std::strerror(errno);
        const auto child{[&] {
            // The order is fixed: supplementary groups first, then the group id, then the user id,
            // because changing groups needs the privilege that the last step gives away. Real,
            // effective and saved ids are all set, so root cannot be regained. The final geteuid()
            // confirms the change took effect.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0 ||
                ::setresuid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0 || ::geteuid() == 0) {
                std::fprintf(stderr, "cannot give up root: %s\n", std::strerror(errno));
                // Ends the process without running exit handlers or destructors, which belong to
                // the parent's copy of the state. Code 2 tells a failed set-up from a failed case,
                // which gives 1.
                std::_Exit(2);
            }
            // A fatal assertion inside the case returns from that function alone, so control still
            // reaches the reporting below.
            unprivileged_case();
            // The child's failures are told only through its standard error, which the death test shows.
            const testing::TestResult& result{*testing::UnitTest::GetInstance()->current_test_info()->result()};
            for (int i = 0; i < result.total_part_count(); ++i) {
                const testing::TestPartResult& part{result.GetTestPartResult(i)};
                if (!part.failed()) continue;
                std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
            }
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        }};
        // Runs the lambda in a child process and passes only on exit code 0. The empty pattern
        // matches whatever the child printed.
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
};

TEST_F(SQLiteTest, NewFileHasOneTableTheNetworkIdAndSchemaZeroAndIsPrivateWhateverTheUmask)
{
    // With a umask of 0 nothing is masked off, so the modes 0600 and 0700 checked below must have
    // been asked for by the database code itself.
    const mode_t old_umask{::umask(0)};
    // Neither directory exists yet, so opening has to create both levels, and the mode of each is
    // checked.
    const fs::path path{Dir() / "a" / "b"};
    {
        auto db{MakeOrFail(path)};
        ASSERT_TRUE(db);
        auto batch{db->OpenBatch()};
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(Write(*batch, B({1}), B({2})));
        // The rollback journal exists while the transaction is open and takes the file's mode.
        EXPECT_EQ(ModeOf(fs::PathFromString(db->FilePathText() + "-journal")), 0600u);
        ASSERT_TRUE(batch->TxnCommit());
        EXPECT_EQ(db->FilePaths(), (std::vector<fs::path>{path / "wallet.dat", fs::PathFromString((path / "wallet.dat").Utf8String() + "-journal")}));
        EXPECT_EQ(db->FormatName(), "sqlite");
    }
    ::umask(old_umask);

    // The scope above has closed the database by now, which releases its exclusive lock and lets
    // the helpers query the file through connections of their own.
    const fs::path file{path / "wallet.dat"};
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(Dir() / "a"), 0700u);
    EXPECT_EQ(ModeOf(path), 0700u);
    // The second name is the index that SQLite creates by itself for a primary key that is not an
    // integer; it shows that no table besides main exists.
    EXPECT_EQ(QueryOnFile(file, "SELECT group_concat(name) FROM sqlite_master"), "main,sqlite_autoindex_main_1");
    EXPECT_EQ(QueryOnFile(file, "SELECT sql FROM sqlite_master WHERE name='main'"),
              "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
    EXPECT_EQ(QueryOnFile(file, "PRAGMA user_version"), "0");
    const Bytes bytes{ReadFileBytes(file)};
    // The application id takes four bytes at offset 68 of the SQLite header, so 72 bytes are
    // needed before they can be read.
    ASSERT_GE(bytes.size(), 72u);
    // The id is stored big-endian: fc e7 1e c7 is 4243005127, the number that the verification
    // error in the next test names as expected.
    EXPECT_EQ(Bytes(bytes.begin() + 68, bytes.begin() + 72), B({0xfc, 0xe7, 0x1e, 0xc7}));
    EXPECT_TRUE(IsSQLiteFile(file));

    // Reopened, the file verifies and keeps its record.
    auto db{MakeOrFail(path)};
    ASSERT_TRUE(db);
    EXPECT_EQ(Read(*db->OpenBatch(), B({1})), B({2}));
}

TEST_F(SQLiteTest, VerificationRefusesAnotherSchemaOrAnotherNetwork)
{
    ASSERT_TRUE(MakeOrFail(WalletPath()));
    const auto main_params{MakeChainParams(g_args_manager, NetworkType::Main)};
    const auto& ms{main_params->MessageStart()};
    // Packs the four message start bytes with the first as the most significant, the same order in
    // which the header stores the id. Each byte is widened before its shift so that the top one
    // does not land in the sign bit of an int.
    const uint32_t main_id{(uint32_t{ms[0]} << 24) | (uint32_t{ms[1]} << 16) | (uint32_t{ms[2]} << 8) | ms[3]};
    struct Case {
        std::string sql;
        std::string message;
    };
    const Case cases[]{
        {"PRAGMA user_version = 1",
         "SQLiteDatabase: Unknown sqlite wallet schema version 1. Only version 0 is supported"},
        {"PRAGMA application_id = " + std::to_string(static_cast<int32_t>(main_id)),
         "SQLiteDatabase: Unexpected application id. Expected 4243005127, got " + std::to_string(main_id)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // A directory of its own for each case keeps one case's change from being the reason the
        // next is refused.
        ScratchDir dir;
        const fs::path path{dir.Path() / "w"};
        ASSERT_TRUE(MakeOrFail(path));
        ExecOnFile(path / "wallet.dat", c.sql);
        // Seeded with the opposite of the expected result, so the refusal must set it.
        DatabaseStatus status{DatabaseStatus::SUCCESS};
        bilingual_str error;
        EXPECT_FALSE(Make(status, error, path));
        EXPECT_EQ(status, DatabaseStatus::VERIFY_FAILED);
        EXPECT_EQ(error.untranslated, c.message);
    }
}

TEST_F(SQLiteTest, ASoundFileVerifiesWhateverTextTheCallersErrorHeldBefore)
{
    ASSERT_TRUE(MakeOrFail(WalletPath()));
    DatabaseStatus status{DatabaseStatus::SUCCESS};
    // A check that took a non-empty error text for a failure would refuse this sound file.
    bilingual_str error{bilingual_str::FromPlainText("an earlier step's message")};
    EXPECT_TRUE(Make(status, error, WalletPath()));
    EXPECT_EQ(status, DatabaseStatus::SUCCESS);
}

TEST_F(SQLiteTest, FileHeldByAnotherProcessIsRefused)
{
    ASSERT_TRUE(MakeOrFail(WalletPath()));
    // Appears once the other process holds the lock, so that the open below does not race with it.
    const fs::path marker{Dir() / "locked"};
    // In exclusive locking mode SQLite keeps the file lock after the transaction ends, so one
    // empty exclusive transaction is enough to hold the file until the process goes. With
    // isolation_level None the Python module adds no transactions of its own. The marker is
    // touched last, after the lock is held.
    const std::string script{
        "import sqlite3, sys, time, pathlib\n"
        "con = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "con.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
        "con.execute('BEGIN EXCLUSIVE')\n"
        "con.execute('COMMIT')\n"
        "pathlib.Path(sys.argv[2]).touch()\n"
        "time.sleep(120)\n"};
    procrun::Popen holder{{"python3", "-c", script, WalletFile().Utf8String(), marker.Utf8String()}};
    // Polls for at most 1000 times 20 ms, about 20 seconds, and stops early if the holder has
    // ended. The holder sleeps for 120 seconds, so it outlives both the wait and the refused open.
    for (int i = 0; i < 1000 && !fs::exists(marker) && !holder.HasEnded(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    ASSERT_TRUE(fs::exists(marker)) << "the holding process did not lock the file";

    DatabaseStatus status{DatabaseStatus::SUCCESS};
    bilingual_str error;
    EXPECT_FALSE(Make(status, error, WalletPath()));
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(error.untranslated, "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being "
                                  "used by another instance of Orrindel?\n");
    holder.Terminate();
    // Once the holder is gone the wallet opens again.
    EXPECT_TRUE(MakeOrFail(WalletPath()));
}

TEST_F(SQLiteTest, ATruncatedOrForeignFileIsReportedWithSQLitesCauseNotAsLocked)
{
    {
        auto db{MakeOrFail(WalletPath())};
        ASSERT_TRUE(db);
        auto batch{db->OpenBatch()};
        // Fifty values of 1000 bytes make roughly 50,000 bytes, enough for the file to be cut at
        // two different lengths below.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(Write(*batch, B({i}), Bytes(1000, std::byte(i))));
    }
    // Read after the scope has closed the database, so the content is complete and no journal is
    // pending.
    const Bytes whole{ReadFileBytes(WalletFile())};
    ASSERT_GT(whole.size(), 8192u);
    // The first content ends inside the first page, the second keeps two whole 4096-byte pages of
    // a file whose header tells of more, and the third has no SQLite header. All three must give
    // SQLite's own text, because telling the user that another instance holds the file would send
    // them the wrong way.
    const struct {
        Bytes content;
        std::string cause;
    } cases[]{
        {Bytes(whole.begin(), whole.begin() + 1024), "database disk image is malformed"},
        {Bytes(whole.begin(), whole.begin() + 8192), "database disk image is malformed"},
        {Bytes(4096, std::byte{0x55}), "file is not a database"},
    };
    for (const auto& c : cases) {
        // Replaces the content of the same file, so each case starts from exactly the bytes it
        // lists.
        WriteFileBytes(WalletFile(), c.content);
        DatabaseStatus status{DatabaseStatus::SUCCESS};
        bilingual_str error;
        EXPECT_FALSE(Make(status, error, WalletPath()));
        EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
        EXPECT_EQ(error.untranslated, "Failed to open the wallet database: " + c.cause) << c.content.size();
    }
}

TEST_F(SQLiteTest, ReadOnlyFileIsRefused)
{
    RunWithoutRoot([&] {
        // Created inside the unprivileged case, so the user that later opens the file is also its
        // owner, and the owner's missing write bit is what counts.
        ASSERT_TRUE(MakeOrFail(WalletPath()));
        // Replaces the whole mode with 0400 instead of removing one bit, so no group or other bit
        // can grant the write.
        fs::permissions(WalletFile(), fs::perms::owner_read, fs::perm_options::replace);
        DatabaseStatus status{DatabaseStatus::SUCCESS};
        bilingual_str error;
        EXPECT_FALSE(Make(status, error, WalletPath()));
        EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
        EXPECT_EQ(error.untranslated,
                  "SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
    });
}

TEST_F(SQLiteTest, RecordOperations)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    auto batch{db->OpenBatch()};

    // The empty key is a zero-length blob, a key like any other (SQL NULL would be refused).
    for (const Bytes& key : {B({}), B({0x00}), B({0x04, 'n', 'a', 'm', 'e'})}) {
        EXPECT_FALSE(batch->HasRecord(Stream(key)));
        // Without overwrite the write succeeds just because the key is new, which the HasRecord
        // above has confirmed.
        EXPECT_TRUE(Write(*batch, key, TextBytes("v1"), /*overwrite=*/false));
        EXPECT_TRUE(batch->HasRecord(Stream(key)));
        EXPECT_EQ(Read(*batch, key), TextBytes("v1"));
    }

    // Drops the lines captured so far, so the message found next comes from the refused insert.
    m_lines.clear();
    EXPECT_FALSE(Write(*batch, B({0x00}), TextBytes("v2"), /*overwrite=*/false));
    EXPECT_TRUE(Logged("Unable to execute write statement: constraint failed"));
    EXPECT_EQ(Read(*batch, B({0x00})), TextBytes("v1"));
    EXPECT_TRUE(Write(*batch, B({0x00}), TextBytes("v2"), /*overwrite=*/true));
    EXPECT_EQ(Read(*batch, B({0x00})), TextBytes("v2"));

    // A missing key leaves the value stream alone and logs nothing.
    m_lines.clear();
    // Holds content beforehand, to show that a failed read neither clears nor appends to the
    // caller's stream.
    DataStream value{std::span<const std::byte>{TextBytes("keep")}};
    EXPECT_FALSE(batch->ReadKey(Stream(B({0x7f})), value));
    EXPECT_EQ(StreamContent(value), TextBytes("keep"));
    EXPECT_TRUE(m_lines.empty());

    // Only the unread part of a key stream is the key.
    DataStream key{std::span<const std::byte>{B({0x99, 0x00})}};
    // Skips 0x99, leaving 0x00 as the key. That record exists, whereas 99 00 was never written, so
    // a lookup using the whole buffer would fail.
    key.ignore(1);
    EXPECT_TRUE(batch->HasRecord(std::move(key)));

    EXPECT_TRUE(batch->EraseRecord(Stream(B({0x00}))));
    EXPECT_FALSE(batch->HasRecord(Stream(B({0x00}))));
    EXPECT_TRUE(batch->EraseRecord(Stream(B({0x00})))); // nothing left to erase still succeeds
}

TEST_F(SQLiteTest, AnInMemoryDatabaseKeepsItsRecordsToItselfAndTouchesNoFile)
{
    auto first{MakeInMemorySQLiteDatabase()};
    auto second{MakeInMemorySQLiteDatabase()};
    EXPECT_TRUE(first->FilePaths().empty());
    // A name handed to the file system as an ordinary path would leave a file called :memory: in
    // the working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / ":memory:"));
    bilingual_str error;
    EXPECT_TRUE(first->VerifyFile(error)) << error.untranslated;

    auto batch{first->OpenBatch()};
    EXPECT_TRUE(Write(*batch, B({0x04, 'n', 'a', 'm', 'e'}), TextBytes("v1"), /*overwrite=*/false));
    EXPECT_EQ(Read(*batch, B({0x04, 'n', 'a', 'm', 'e'})), TextBytes("v1"));
    // The stored key begins with 0x04, so the cursor has exactly one row before its end.
    auto cursor{batch->GetPrefixCursor(B({0x04}))};
    DataStream key, value;
    EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::HAS_ROW);
    EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::AT_END);
    cursor.reset();
    // Each connection holds a database of its own.
    EXPECT_FALSE(second->OpenBatch()->HasRecord(Stream(B({0x04, 'n', 'a', 'm', 'e'}))));
}

TEST_F(SQLiteTest, CloseRefusesWhileABatchLivesAndOpenReconnects)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        auto batch{db->OpenBatch()};
        ASSERT_TRUE(Write(*batch, B({1}), B({1})));
        // The batch still has prepared statements on the connection, and SQLite refuses to close a
        // connection that has any. The refusal reaches the caller as an exception.
        try {
            db->Close();
            ADD_FAILURE() << "closed under a live batch";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "SQLiteDatabase: Failed to close database: database is locked\n");
        }
        // A refused close has to leave the connection as it was, so the batch can go on reading.
        EXPECT_NE(db->m_db, nullptr);
        EXPECT_TRUE(batch->HasRecord(Stream(B({1}))));
    }
    db->Close();
    EXPECT_EQ(db->m_db, nullptr);
    db->Open();
    auto batch{db->OpenBatch()};
    EXPECT_EQ(Read(*batch, B({1})), B({1}));
    ASSERT_TRUE(batch->EraseRecord(Stream(B({1}))));
    // Compacting is done with a live batch on the connection and with a key that was never stored;
    // it must succeed and must not bring the erased record back.
    EXPECT_TRUE(db->Compact(B({0x04, 'p', 'o', 'o', 'l'})));
    EXPECT_FALSE(batch->HasRecord(Stream(B({1}))));
}

TEST_F(SQLiteTest, BatchesReuseTheStatementsOfClosedOnesAndTheConnectionStillCloses)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        // More batches at once than closed ones leave their statements for: the extra sets are finalized.
        std::vector<std::unique_ptr<DatabaseBatch>> open;
        // All seven batches stay open together in the vector, so none can take over another's
        // statements while the vector grows.
        for (uint8_t i = 0; i < 7; ++i) {
            open.push_back(db->OpenBatch());
            ASSERT_TRUE(Write(*open.back(), B({i}), B({i})));
        }
        // Each batch reads a key from the other end: batch 0 reads key 6 and batch 6 reads key 0.
        // Batches share one connection, so one batch's write is visible to the others.
        for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(Read(*open[i], B({uint8_t(6 - i)})), B({uint8_t(6 - i)}));
    }
    for (uint8_t round = 0; round < 20; ++round) {
        auto batch{db->OpenBatch()};
        // A failed step (the key exists) leaves nothing behind for the next batch to trip over.
        EXPECT_FALSE(Write(*batch, B({0}), B({round}), /*overwrite=*/false));
        ASSERT_TRUE(Write(*batch, B({0}), B({round}), /*overwrite=*/true));
        EXPECT_EQ(Read(*batch, B({0})), B({round}));
        // The rounds rewrite key 0 alone, so the count stays at the seven keys 0 to 6 written
        // above.
        EXPECT_EQ(batch->CountPrefix(B({})), std::optional<uint64_t>{7});
    }
    // Closing succeeds only if no statement is left on the connection, including those kept for
    // reuse by later batches.
    db->Close();
    EXPECT_EQ(db->m_db, nullptr);
    db->Open();
    // The rounds count from 0 to 19, so the last value written is 19, and it survives the
    // reconnection.
    EXPECT_EQ(Read(*db->OpenBatch(), B({0})), B({19}));
}

TEST_F(SQLiteTest, UnsafeSyncIsAnnounced)
{
    DatabaseOptions options;
    options.unsafe_sync = true;
    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeSQLiteDatabase(WalletPath(), options, status, error)};
    ASSERT_TRUE(db) << error.untranslated;
    // The warning is expected from opening the database, before anything has been written.
    EXPECT_TRUE(Logged("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may "
                       "occur."));
    EXPECT_TRUE(Write(*db->OpenBatch(), B({1}), B({1})));
}

TEST_F(SQLiteTest, PrefixCursorsReadAKeyRange)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    auto batch{db->OpenBatch()};
    // These keys sit where a prefix range is hard to bound. The range of 01 ff ends just before
    // 02, as ff cannot be raised by one and the carry moves to the byte before it. The ranges of
    // ff and ff ff have no upper end at all.
    const std::vector<Bytes> keys{B({0x01}), B({0x01, 0xfe}), B({0x01, 0xff}), B({0x01, 0xff, 0x00}),
                                  B({0x01, 0xff, 0xff}), B({0x02, 0x00}), B({0xff}), B({0xff, 0xff}),
                                  B({0xff, 0xff, 0x01})};
    // The value repeats the key, so the loop below can tell that a cursor returns the two parts of
    // one record together.
    for (const Bytes& key : keys) ASSERT_TRUE(Write(*batch, key, key));

    struct Case {
        Bytes prefix;
        std::vector<Bytes> expected; // in key order
    };
    // For the prefix 01 ff, the keys 01 ff, 01 ff 00 and 01 ff ff match, while 01 fe lies below
    // the range and 02 00 above it. The prefix 03 matches nothing, and the empty prefix matches
    // the nine keys.
    const Case cases[]{
        {B({0x01, 0xff}), {B({0x01, 0xff}), B({0x01, 0xff, 0x00}), B({0x01, 0xff, 0xff})}},
        {B({0x01}), {B({0x01}), B({0x01, 0xfe}), B({0x01, 0xff}), B({0x01, 0xff, 0x00}), B({0x01, 0xff, 0xff})}},
        {B({0xff, 0xff}), {B({0xff, 0xff}), B({0xff, 0xff, 0x01})}},
        {B({0xff}), {B({0xff}), B({0xff, 0xff}), B({0xff, 0xff, 0x01})}},
        {B({0x03}), {}},
        {B({}), keys},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.prefix.size()) + " byte prefix");
        auto cursor{batch->GetPrefixCursor(c.prefix)};
        ASSERT_TRUE(cursor);
        std::vector<Bytes> got;
        for (const auto& [key, value] : Drain(*cursor)) {
            EXPECT_EQ(key, value);
            got.push_back(key);
        }
        // Sorted before the comparison, so the test checks which keys come back and not the order
        // in which they do.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected);
        // The count that sizes the loader's tables covers the same range.
        EXPECT_EQ(batch->CountPrefix(c.prefix), std::optional<uint64_t>{c.expected.size()});
    }

    auto all{batch->GetNewCursor()};
    ASSERT_TRUE(all);
    EXPECT_EQ(Drain(*all).size(), keys.size());
}

TEST_F(SQLiteTest, PrefixCursorsThatOverlapOrOutliveTheirBatchKeepTheirOwnRanges)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    auto batch{db->OpenBatch()};
    for (const Bytes& key : {B({0x01, 0x01}), B({0x01, 0x02}), B({0x02, 0x01}), B({0x02, 0x02})}) {
        ASSERT_TRUE(Write(*batch, key, key));
    }
    // Returns the key alone and folds the end of the range and a failed read into nullopt.
    const auto next_key{[](DatabaseCursor& cursor) -> std::optional<Bytes> {
        DataStream key, value;
        if (cursor.Next(key, value) != DatabaseCursor::Status::HAS_ROW) return std::nullopt;
        return StreamContent(key);
    }};

    // A cursor left half-read, then one on another range while the first still reads, then one on the first's range.
    auto first{batch->GetPrefixCursor(B({0x01}))};
    ASSERT_TRUE(first);
    EXPECT_EQ(next_key(*first), B({0x01, 0x01}));
    auto second{batch->GetPrefixCursor(B({0x02}))};
    ASSERT_TRUE(second);
    EXPECT_EQ(next_key(*second), B({0x02, 0x01}));
    // The first cursor goes on from 01 01 to 01 02 although the second was opened and stepped in
    // between; a statement shared by both would have been rebound to the range of 02.
    EXPECT_EQ(next_key(*first), B({0x01, 0x02}));
    EXPECT_EQ(next_key(*second), B({0x02, 0x02}));
    // Released after its second key but before it has reported its end, so its statement must be
    // reset before it can serve another cursor.
    first.reset();
    auto again{batch->GetPrefixCursor(B({0x01}))};
    ASSERT_TRUE(again);
    // Two records show that the new cursor begins at the start of the range and does not continue
    // where the released one stopped.
    EXPECT_EQ(Drain(*again).size(), 2u);
    EXPECT_EQ(next_key(*second), std::nullopt);
    second.reset();
    again.reset();

    // A cursor whose batch closes and goes reads on to its range's end.
    auto outliving{batch->GetPrefixCursor(B({0x02}))};
    ASSERT_TRUE(outliving);
    EXPECT_EQ(next_key(*outliving), B({0x02, 0x01}));
    // Both the explicit close and the destruction of the batch happen while the cursor is halfway
    // through its range, so the cursor must hold on to what it reads with.
    batch->Close();
    batch.reset();
    EXPECT_EQ(next_key(*outliving), B({0x02, 0x02}));
    EXPECT_EQ(next_key(*outliving), std::nullopt);
}

TEST_F(SQLiteTest, ErasePrefixDeletesExactlyTheKeysWithIt)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    auto batch{db->OpenBatch()};
    // Of these four keys two begin with 01 ff. The key 02 01 ff holds the same bytes one position
    // later, and 01 is shorter than the prefix.
    for (const Bytes& key : {B({0x01, 0xff}), B({0x01, 0xff, 0x05}), B({0x02, 0x01, 0xff}), B({0x01})}) {
        ASSERT_TRUE(Write(*batch, key, B({0})));
    }
    // A key holding the prefix elsewhere than at its start stays.
    EXPECT_TRUE(batch->ErasePrefix(B({0x01, 0xff})));
    EXPECT_FALSE(batch->HasRecord(Stream(B({0x01, 0xff}))));
    EXPECT_FALSE(batch->HasRecord(Stream(B({0x01, 0xff, 0x05}))));
    EXPECT_TRUE(batch->HasRecord(Stream(B({0x02, 0x01, 0xff}))));
    EXPECT_TRUE(batch->HasRecord(Stream(B({0x01}))));

    // The empty prefix is the start of any key, so this call empties the table.
    EXPECT_TRUE(batch->ErasePrefix(B({})));
    auto cursor{batch->GetNewCursor()};
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(Drain(*cursor).empty());
}

TEST_F(SQLiteTest, TransactionsCommitAbortAndRefuseNesting)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    auto batch{db->OpenBatch()};
    // Without a transaction there is nothing to end, and both calls say so by failing.
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());

    ASSERT_TRUE(batch->TxnBegin());
    EXPECT_TRUE(batch->InTransaction());
    EXPECT_FALSE(batch->TxnBegin()); // would deadlock on the write lock if it waited
    ASSERT_TRUE(Write(*batch, B({1}), B({1})));
    ASSERT_TRUE(batch->TxnAbort());
    EXPECT_FALSE(batch->InTransaction());
    EXPECT_FALSE(batch->HasRecord(Stream(B({1}))));

    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(Write(*batch, B({2}), B({2})));
    ASSERT_TRUE(batch->TxnCommit());
    EXPECT_TRUE(batch->HasRecord(Stream(B({2}))));
    // The write lock has one slot: 1 means free and 0 means held. A lock left behind here would
    // block the next writer on another thread.
    EXPECT_EQ(db->m_write_lock.FreeSlots(), 1);
}

TEST_F(SQLiteTest, AnotherBatchesWriteWaitsForTheOpenTransaction)
{
    auto [db, first, second]{TwoBatchesFirstInTransaction()};
    ASSERT_TRUE(db);
    std::atomic<bool> written{false};
    // Needs a thread of its own: on the thread that holds the transaction the write would join it
    // instead of waiting.
    std::thread writer{[&] {
        written = Write(*second, B({2}), B({2}));
    }};
    // Gives the writer time to reach the lock. A writer that is slow to start has not set the flag
    // either, so timing cannot make the check below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_FALSE(written);
    // Had the write not waited it would have joined the shared connection's transaction and been rolled back.
    ASSERT_TRUE(first->TxnAbort());
    // Returns once the write has been let through, which the abort made possible; the flag is
    // final from here on.
    writer.join();
    EXPECT_TRUE(written);
    // Key 1 went with the aborted transaction, while key 2 was written after it, on its own.
    EXPECT_FALSE(first->HasRecord(Stream(B({1}))));
    EXPECT_TRUE(first->HasRecord(Stream(B({2}))));
}

int SQLiteTestExec(SQLiteDatabase& db, const std::string& statement)
{
    return sqlite3_exec(db.m_db, statement.c_str(), nullptr, nullptr, nullptr);
}

TEST_F(SQLiteTest, OnTheThreadOfTheOpenTransactionOtherBatchesJoinItAndNestInIt)
{
    // The abort has to come first. Both rounds use the same wallet file, and an aborted round
    // leaves it empty; after a committed round the keys 1, 2 and 4 would still be there when the
    // abort is checked.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "outer commit" : "outer abort");
        auto [db, first, second]{TwoBatchesFirstInTransaction()};
        ASSERT_TRUE(db);
        // Waiting for the lock its own thread holds would never end: the write joins the open transaction.
        ASSERT_TRUE(Write(*second, B({2}), B({2})));
        ASSERT_TRUE(second->TxnBegin());
        EXPECT_TRUE(second->InTransaction());
        ASSERT_TRUE(Write(*second, B({3}), B({3})));
        ASSERT_TRUE(second->TxnAbort());
        EXPECT_FALSE(second->InTransaction());
        // The nested abort undid its own write alone.
        EXPECT_FALSE(first->HasRecord(Stream(B({3}))));
        EXPECT_TRUE(first->HasRecord(Stream(B({2}))));
        ASSERT_TRUE(second->TxnBegin());
        ASSERT_TRUE(Write(*second, B({4}), B({4})));
        ASSERT_TRUE(second->TxnCommit());
        // The nested commit must not free the lock, because the outer transaction is still open.
        EXPECT_EQ(db->m_write_lock.FreeSlots(), 0);
        ASSERT_TRUE(commit ? first->TxnCommit() : first->TxnAbort());
        EXPECT_EQ(db->m_write_lock.FreeSlots(), 1);
        // The fate of the outer transaction decides: a commit stores 1, 2 and 4, an abort stores
        // none of them, even though the nested transaction with key 4 had been committed. Key 3 is
        // gone in both rounds.
        for (const int key : {1, 2, 4}) EXPECT_EQ(second->HasRecord(Stream(B({key}))), commit) << key;
        EXPECT_FALSE(second->HasRecord(Stream(B({3}))));
        // Once the transaction ended, another batch's transaction is a transaction of its own again.
        ASSERT_TRUE(second->TxnBegin());
        ASSERT_TRUE(Write(*second, B({5}), B({5})));
        ASSERT_TRUE(second->TxnAbort());
        EXPECT_FALSE(first->HasRecord(Stream(B({5}))));
    }
}

TEST_F(SQLiteTest, AJoiningWriteAndANestedTransactionFailOnceSQLiteRolledTheOpenOneBack)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    auto first{db->OpenBatch()};
    auto second{db->OpenBatch()};
    // SQLite does not lower this limit below the present size of the file, so 1 means that the
    // file cannot grow any further.
    ASSERT_EQ(SQLiteTestExec(*db, "PRAGMA max_page_count = 1"), SQLITE_OK);
    ASSERT_TRUE(first->TxnBegin());
    ASSERT_TRUE(second->TxnBegin());
    // A value of 20000 bytes needs several new pages, which the limit forbids. As a plain insert
    // it makes SQLite roll back the whole transaction, the outer one included, which the next
    // check confirms.
    EXPECT_FALSE(Write(*second, B({2}), Bytes(20000, std::byte{7}), /*overwrite=*/false));
    ASSERT_FALSE(db->HasActiveTxn());
    // Room is given back so that the refusals below cannot be put down to the limit.
    ASSERT_EQ(SQLiteTestExec(*db, "PRAGMA max_page_count = 1000000"), SQLITE_OK);
    // Stored on their own, the later writes would be half of the transaction.
    EXPECT_FALSE(second->TxnCommit());
    EXPECT_TRUE(second->TxnAbort());
    // The nested transaction has ended, but the outer one is still open as far as the batches
    // know, so a joining write and a new nested transaction are both refused until the first batch
    // aborts.
    EXPECT_FALSE(Write(*second, B({3}), B({3})));
    EXPECT_FALSE(second->TxnBegin());
    EXPECT_FALSE(first->TxnCommit());
    // Succeeds although SQLite has nothing left to roll back; this is the step that ends the
    // transaction for the batches and frees the lock.
    EXPECT_TRUE(first->TxnAbort());
    EXPECT_EQ(db->m_write_lock.FreeSlots(), 1);
    EXPECT_FALSE(first->HasRecord(Stream(B({3}))));
    // With the broken transaction out of the way, the same batch that was refused above can write
    // again.
    ASSERT_TRUE(Write(*second, B({4}), B({4})));
    EXPECT_TRUE(first->HasRecord(Stream(B({4}))));
}

TEST_F(SQLiteTest, ClosingABatchWithAnOpenTransactionRollsBackAndLetsTheWaiterIn)
{
    auto [db, first, second]{TwoBatchesFirstInTransaction()};
    ASSERT_TRUE(db);
    std::atomic<bool> committed{false};
    std::thread waiter{[&] {
        // The flag is set only if the begin, the write and the commit have all succeeded.
        if (second->TxnBegin() && Write(*second, B({3}), B({3}))) committed = second->TxnCommit();
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    // Destroys the batch in the middle of its transaction, which must undo key 1 and free the
    // lock. Otherwise the waiter would stay blocked and the join below would not return.
    first.reset();
    waiter.join();
    EXPECT_TRUE(committed);
    EXPECT_TRUE(Logged("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or "
                       "aborted"));
    EXPECT_FALSE(second->HasRecord(Stream(B({1}))));
    EXPECT_TRUE(second->HasRecord(Stream(B({3}))));
}

TEST_F(SQLiteTest, FailedRollbackReconnectsDropsTheChangesAndFreesTheLock)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        auto batch{db->OpenBatch()};
        // Stored before the failing transaction, so that the erase inside it has something to lose
        // and the rollback something to restore.
        ASSERT_TRUE(Write(*batch, B({1}), B({1})));
    }
    {
        // Made directly and not through OpenBatch(), because the exec handler is set on the
        // concrete batch type.
        auto batch{std::make_unique<SQLiteBatch>(*db)};
        batch->SetExecHandler(std::make_unique<FailingExecHandler>("ROLLBACK TRANSACTION"));
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(batch->EraseRecord(Stream(B({1}))));
        ASSERT_TRUE(Write(*batch, B({2}), B({2})));
        EXPECT_FALSE(batch->TxnAbort());
        EXPECT_TRUE(Logged("SQLiteBatch: Failed to abort the transaction"));
        // After the failed abort the batch still counts as inside its transaction, so its
        // destruction has to deal with it.
        EXPECT_TRUE(batch->InTransaction());
    }
    // The rollback fails again when the batch is destroyed, so the connection itself is replaced.
    // SQLite discards the uncommitted changes of a connection that goes away.
    EXPECT_TRUE(Logged("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection.."));
    EXPECT_EQ(db->m_write_lock.FreeSlots(), 1);
    EXPECT_FALSE(db->HasActiveTxn());
    auto batch{db->OpenBatch()};
    // Key 1 is back because its erase was never committed, and key 2 is gone for the same reason.
    EXPECT_TRUE(batch->HasRecord(Stream(B({1}))));
    EXPECT_FALSE(batch->HasRecord(Stream(B({2}))));
    EXPECT_TRUE(Write(*batch, B({3}), B({3})));
}

TEST_F(SQLiteTest, FailedCommitKeepsTheTransactionUntilTheBatchCloses)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        SQLiteBatch batch{*db};
        batch.SetExecHandler(std::make_unique<FailingExecHandler>("COMMIT TRANSACTION"));
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(Write(batch, B({1}), B({1})));
        // A failed commit leaves the choice to the caller: the transaction stays open and the lock
        // stays held, so no other writer can get in between.
        EXPECT_FALSE(batch.TxnCommit());
        EXPECT_TRUE(Logged("SQLiteBatch: Failed to commit the transaction"));
        EXPECT_TRUE(batch.InTransaction());
        EXPECT_EQ(db->m_write_lock.FreeSlots(), 0);
    }
    // Nobody aborted, so it is the end of the scope that rolled the transaction back and freed the
    // lock.
    EXPECT_EQ(db->m_write_lock.FreeSlots(), 1);
    EXPECT_FALSE(db->OpenBatch()->HasRecord(Stream(B({1}))));
}

/** Fails the commit as SQLite does on a full disk: the transaction is rolled back and an error returned. */
class RollingBackCommitHandler : public wallet::SQliteExecHandler
{
public:
    int Exec(wallet::SQLiteDatabase& database, const std::string& statement) override
    {
        // Other statements, the begin and later rollbacks among them, go to the real handler
        // unchanged.
        if (statement != "COMMIT TRANSACTION") return wallet::SQliteExecHandler::Exec(database, statement);
        // The rollback is really done on the connection, so afterwards SQLite reports no open
        // transaction while the batch still believes in its own. That disagreement is what the
        // test below is about.
        EXPECT_EQ(wallet::SQliteExecHandler::Exec(database, "ROLLBACK TRANSACTION"), SQLITE_OK);
        return SQLITE_FULL;
    }
};

TEST_F(SQLiteTest, ACommitThatSQLiteRolledBackFailsAndTheAbortAfterItEndsTheTransaction)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        SQLiteBatch batch{*db};
        batch.SetExecHandler(std::make_unique<RollingBackCommitHandler>());
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(Write(batch, B({1}), B({1})));
        EXPECT_FALSE(batch.TxnCommit());
        // Nothing is left to undo: the abort is no error, and it frees the lock.
        EXPECT_TRUE(batch.InTransaction());
        // SQLite is outside a transaction now and would store this write by itself, so the batch
        // has to refuse it.
        EXPECT_FALSE(Write(batch, B({2}), B({2})));
        EXPECT_TRUE(batch.TxnAbort());
        EXPECT_FALSE(batch.InTransaction());
        EXPECT_EQ(db->m_write_lock.FreeSlots(), 1);
    }
    // The abort ended the transaction before the batch went out of scope, so its destruction has
    // nothing to warn about.
    EXPECT_FALSE(Logged("SQLiteBatch: Batch closed"));
    auto batch{db->OpenBatch()};
    EXPECT_FALSE(batch->HasRecord(Stream(B({1}))));
    EXPECT_FALSE(batch->HasRecord(Stream(B({2}))));
    EXPECT_TRUE(batch->TxnBegin());
    EXPECT_TRUE(batch->TxnCommit());
}

/** Runs a statement on the database's connection directly; its SQLite result code. */
TEST_F(SQLiteTest, AfterSQLiteRolledBackOnAFullDiskEveryLaterWriteOfTheTransactionFails)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    // A record from before the failure, which the refused erases below must leave in place.
    ASSERT_TRUE(Write(*db->OpenBatch(), B({9}), B({9})));
    // A file that may not grow: a write needing a new page fails with SQLITE_FULL, as on a full disk. A plain
    // insert keeps no statement journal, so SQLite rolls the whole transaction back, as it does when the disk
    // fills while it spills its cache.
    ASSERT_EQ(SQLiteTestExec(*db, "PRAGMA max_page_count = 1"), SQLITE_OK);
    // Ends the broken transaction in both possible ways: first by an abort, then by destroying the
    // batch without one.
    for (const bool close_without_abort : {false, true}) {
        auto batch{db->OpenBatch()};
        ASSERT_TRUE(batch->TxnBegin());
        // Small enough to fit into the pages that the file already has, so it succeeds under the
        // limit.
        ASSERT_TRUE(Write(*batch, B({1}), B({1})));
        EXPECT_FALSE(Write(*batch, B({2}), Bytes(20000, std::byte{7}), /*overwrite=*/false));
        ASSERT_FALSE(db->HasActiveTxn());
        // With room again each statement would be stored on its own, outside the transaction.
        ASSERT_EQ(SQLiteTestExec(*db, "PRAGMA max_page_count = 1000000"), SQLITE_OK);
        // From here each kind of change is tried once: an overwriting write, a plain insert, an
        // erase, a prefix erase and the commit.
        EXPECT_FALSE(Write(*batch, B({3}), B({3})));
        EXPECT_FALSE(Write(*batch, B({4}), B({4}), /*overwrite=*/false));
        EXPECT_FALSE(batch->EraseRecord(Stream(B({9}))));
        EXPECT_FALSE(batch->ErasePrefix(B({9})));
        EXPECT_FALSE(batch->TxnCommit());
        EXPECT_TRUE(Logged("SQLiteBatch: Refusing a write: an earlier statement failed and SQLite rolled the "
                           "transaction back"));
        // The refusals do not end the transaction, so the lock is still held until the abort or
        // the destruction.
        EXPECT_EQ(db->m_write_lock.FreeSlots(), 0);
        if (close_without_abort) {
            batch.reset();
        } else {
            EXPECT_TRUE(batch->TxnAbort());
            EXPECT_FALSE(batch->InTransaction());
            // A second abort finds no transaction and fails, like one without a begin.
            EXPECT_FALSE(batch->TxnAbort());
        }
        EXPECT_EQ(db->m_write_lock.FreeSlots(), 1);
        auto reader{db->OpenBatch()};
        for (const int key : {1, 2, 3, 4}) EXPECT_FALSE(reader->HasRecord(Stream(B({key})))) << key;
        EXPECT_TRUE(reader->HasRecord(Stream(B({9}))));
        // The next transaction starts afresh and stores what it writes.
        ASSERT_TRUE(reader->TxnBegin());
        ASSERT_TRUE(Write(*reader, B({5}), B({5})));
        // Erases what was just written, so the committed transaction leaves the same records for
        // the next round.
        ASSERT_TRUE(reader->EraseRecord(Stream(B({5}))));
        ASSERT_TRUE(reader->TxnCommit());
        // Closes the file to growth again before the second round repeats the failure.
        ASSERT_EQ(SQLiteTestExec(*db, "PRAGMA max_page_count = 1"), SQLITE_OK);
    }
}

TEST_F(SQLiteTest, BackupIsAPrivateCopyThatVerifies)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        auto batch{db->OpenBatch()};
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(Write(*batch, B({i}), Bytes(300, std::byte(i))));
    }
    const fs::path copy_dir{Dir() / "copy"};
    fs::create_directories(copy_dir);
    // Named wallet.dat in a directory of its own, so the copy can be opened as a wallet like the
    // original.
    ASSERT_TRUE(db->Backup((copy_dir / "wallet.dat").Utf8String()));
    EXPECT_EQ(ModeOf(copy_dir / "wallet.dat"), 0600u);

    auto copy{MakeOrFail(copy_dir)};
    ASSERT_TRUE(copy);
    auto original_cursor{db->OpenBatch()};
    auto copy_batch{copy->OpenBatch()};
    auto a{original_cursor->GetNewCursor()};
    auto b{copy_batch->GetNewCursor()};
    // Compares keys and values of both tables from start to end.
    EXPECT_EQ(Drain(*a), Drain(*b));
}

TEST_F(SQLiteTest, BackupOverAnOlderWorldReadableFileLeavesItOwnerOnly)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        auto batch{db->OpenBatch()};
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(Write(*batch, B({i}), Bytes(300, std::byte(i))));
    }
    const fs::path copy_dir{Dir() / "copy"};
    fs::create_directories(copy_dir);
    const fs::path dest{copy_dir / "wallet.dat"};
    // An older backup, and an empty journal left beside it, both readable by everyone.
    ASSERT_TRUE(db->Backup(dest.Utf8String()));
    // SQLite would use a file of this name as the journal of the destination, with the mode it
    // already has, so wallet pages could be exposed through it as well.
    WriteFileBytes(fs::PathFromString(dest.Utf8String() + "-journal"), {});
    for (const fs::path& p : {dest, fs::PathFromString(dest.Utf8String() + "-journal")}) {
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read,
                        fs::perm_options::replace);
    }
    {
        auto batch{db->OpenBatch()};
        // Missing from the older backup, so finding it at the end proves that the second backup
        // replaced the content and not just the mode.
        ASSERT_TRUE(Write(*batch, B({0x77}), B({0x78})));
    }
    ASSERT_TRUE(db->Backup(dest.Utf8String()));
    EXPECT_EQ(ModeOf(dest), 0600u);
    const fs::path journal{fs::PathFromString(dest.Utf8String() + "-journal")};
    // The journal may have been removed by the backup or may remain; if it remains it must be
    // private too.
    if (fs::exists(journal)) {
        EXPECT_EQ(ModeOf(journal), 0600u);
    }

    auto copy{MakeOrFail(copy_dir)};
    ASSERT_TRUE(copy);
    auto batch{copy->OpenBatch()};
    EXPECT_EQ(Read(*batch, B({0x77})), B({0x78}));
}

TEST_F(SQLiteTest, BackupIntoAFifoFailsAtOnce)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    const fs::path fifo{Dir() / "fifo.dat"};
    // Opening a fifo can block until its other end is opened, which nobody does here, so the
    // backup has to recognise the kind of file first.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(db->Backup(fifo.Utf8String()));
    EXPECT_TRUE(Logged("not a regular file"));
}

TEST_F(SQLiteTest, BackupToAnUnwritableDestinationFailsAndLeavesNoFile)
{
    RunWithoutRoot([&] {
        auto db{MakeOrFail(WalletPath())};
        ASSERT_TRUE(db);
        // The parent directory does not exist, and a backup is expected to fail and not to create
        // it.
        const fs::path missing_dir{Dir() / "missing" / "wallet.dat"};
        EXPECT_FALSE(db->Backup(missing_dir.Utf8String()));
        EXPECT_FALSE(fs::exists(missing_dir));

        const fs::path locked{Dir() / "locked"};
        fs::create_directories(locked);
        // Mode 0500 lets the directory be entered and listed, but no file can be created in it.
        // Root would get past this, hence the unprivileged run.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        EXPECT_FALSE(db->Backup((locked / "wallet.dat").Utf8String()));
        EXPECT_FALSE(fs::exists(locked / "wallet.dat"));
        fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
    });
}

TEST_F(SQLiteTest, BackupThatFailsHalfwayRemovesTheFileItCreated)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        auto batch{db->OpenBatch()};
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(Write(*batch, B({i}), Bytes(1000, std::byte(i))));
    }
    const fs::path dest{Dir() / "copy.dat"};
    // The child may write files of one page only: the copy runs out of room after it has been created.
    const auto child{[&] {
        // By default this signal kills a process that writes past its file size limit. Ignored,
        // the write fails with an error that the backup can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool backed_up{db->Backup(dest.Utf8String())};
        // Success needs three things at once: the backup failed, its file is gone, and the failure
        // came from the copying step and not from an earlier one. The limit ends with the child
        // and does not touch the parent.
        std::_Exit(!backed_up && !fs::exists(dest) && Logged("Unable to continue sqlite backup") ? 0 : 1);
    }};
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(SQLiteTest, BackupRemovesTheTemporaryFilesOfItsDestinationThatNoCallHolds)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    const fs::path dest{Dir() / "copy.dat"};
    const std::string base{dest.Utf8String()};
    const auto path{[](const std::string& text) { return fs::PathFromString(text); }};
    // name beside the destination, and whether the next backup to it removes it
    const std::vector<std::pair<std::string, bool>> cases{
        {base + ".backup-in-progress.0123456789abcdef", false},         // held below: a running call's
        {base + ".backup-in-progress.fedcba9876543210", true},          // nobody holds it: a killed call's
        {base + ".backup-in-progress.fedcba9876543210-journal", true},  // goes with its file
        {base + ".backup-in-progress.00000000000000aa-journal", true},  // a journal whose file is gone
        {base + ".backup-in-progress", true},                           // the single name of older versions
        {base + ".backup-in-progress.0123", false},                     // not a name a backup makes
        {base + ".backup-in-progress.0123456789ABCDEF", false},         // nor this
        {(Dir() / "other.dat").Utf8String() + ".backup-in-progress.0123456789abcdef", false}, // another destination's
    };
    for (const auto& [name, removed] : cases) WriteFileBytes(path(name), {});
    // Stands in for another backup that is still running: a held lock is what tells its temporary
    // file from one left by a killed process.
    fsbridge::ExclusiveFileLock running{path(cases[0].first)};
    ASSERT_TRUE(running.TryAcquire());

    BackupFailure failure;
    ASSERT_TRUE(db->Backup(base, &failure));
    for (const auto& [name, removed] : cases) EXPECT_EQ(fs::exists(path(name)), !removed) << name;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator{Dir()}) {
        const std::string name{fs::PathToString(entry.path().filename())};
        // The trailing dot leaves out the finished copy.dat, and the prefix leaves out the file
        // that belongs to other.dat.
        if (name.starts_with("copy.dat.")) left.push_back(name);
    }
    EXPECT_EQ(left.size(), 3u); // the held one and the two names no backup makes: the call's own is gone
}

TEST_F(SQLiteTest, BackupFailureSaysWhetherTheCopyFailedAndWhy)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        auto batch{db->OpenBatch()};
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(Write(*batch, B({i}), Bytes(1000, std::byte(i))));
    }
    // Refusals: no system reason.
    const fs::path fifo{Dir() / "fifo.dat"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path plain{Dir() / "plain.txt"};
    WriteFileBytes(plain, TextBytes("not a directory"));
    // Four destinations that are refused without a system error to report: a fifo, a path in a
    // missing directory, a path below a plain file, and a directory.
    for (const fs::path& dest : {fifo, Dir() / "missing" / "wallet.dat", plain / "wallet.dat", Dir()}) {
        // Filled with old values, so a zero afterwards shows that the call reset the error and did
        // not just leave it alone.
        BackupFailure failure{EIO, "stale"};
        EXPECT_FALSE(db->Backup(dest.Utf8String(), &failure)) << dest;
        EXPECT_EQ(failure.error, 0) << dest;
    }
    // The early steps' system failures: a chain of links that does not end, and no descriptor left for the look
    // at what the destination holds.
    const fs::path loop{Dir() / "loop.dat"};
    // The two links point at each other, so following either of them ends with ELOOP.
    fs::create_symlink(Dir() / "loop2.dat", loop);
    fs::create_symlink(loop, Dir() / "loop2.dat");
    {
        BackupFailure failure;
        EXPECT_FALSE(db->Backup(loop.Utf8String(), &failure));
        EXPECT_EQ(failure.error, ELOOP);
        EXPECT_EQ(failure.destination, loop.Utf8String());
    }
    const fs::path existing{Dir() / "older.dat"};
    WriteFileBytes(existing, {});
    const auto out_of_descriptors{[&] {
        // Looks for the smallest unused descriptor number. If 0 to 5 are open it stops at 6, and a
        // limit of 6 then allows numbers up to 5, so the next open fails with EMFILE.
        int lowest_free{0};
        while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
        const rlimit limit{rlim_t(lowest_free), rlim_t(lowest_free)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        BackupFailure failure;
        const bool backed_up{db->Backup(existing.Utf8String(), &failure)};
        std::_Exit(!backed_up && failure.error == EMFILE && failure.destination == existing.Utf8String() ? 0 : 1);
    }};
    EXPECT_EXIT(out_of_descriptors(), testing::ExitedWithCode(0), "");
    // A copy that runs out of room (here the file size limit) reports the system's error and the destination.
    const fs::path dest{Dir() / "copy.dat"};
    // Set up like the halfway failure above, but it checks what the caller is told: EFBIG, and the
    // path it asked for and not that of a temporary file.
    const auto child{[&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        BackupFailure failure;
        const bool backed_up{db->Backup(dest.Utf8String(), &failure)};
        std::_Exit(!backed_up && failure.error == EFBIG && failure.destination == dest.Utf8String() ? 0 : 1);
    }};
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(SQLiteTest, BackupLeavesTheWalletLockedAgainstOtherProcesses)
{
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    {
        auto batch{db->OpenBatch()};
        ASSERT_TRUE(Write(*batch, B({1}), Bytes(300, std::byte(1))));
    }
    ASSERT_TRUE(db->Backup((Dir() / "copy.dat").Utf8String()));
    // Closing a descriptor of the wallet file drops every lock the process holds on it: the copy must read through
    // the connection's own, or another process could open the wallet beside this one.
    const std::string file{db->m_file};
    // The look has to come from another process: F_GETLK does not report locks held by the caller
    // itself, and a child does not inherit its parent's record locks. Opening the file here also
    // cannot drop the parent's locks.
    const auto child{[&] {
        const int fd{::open(file.c_str(), O_RDWR | O_CLOEXEC)};
        // Zeroed, so start and length are 0, which for a record lock means the whole file.
        struct flock probe{};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        // The kernel sets the type to F_UNLCK if the write lock could be placed, and otherwise
        // describes the lock in the way. Any other type therefore means that the wallet is still
        // locked.
        const bool held{fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK};
        std::_Exit(held ? 0 : 1);
    }};
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(SQLiteTest, TraceShowsReadKeysButNeverWrittenValues)
{
    m_logger.EnableCategoryFlags(VNLog::WALLETDB);
    ASSERT_TRUE(m_logger.SetCategoryLevelByName("walletdb", "trace"));
    auto db{MakeOrFail(WalletPath())};
    ASSERT_TRUE(db);
    auto batch{db->OpenBatch()};
    ASSERT_TRUE(Write(*batch, B({0xab, 0xcd}), B({0x5e, 0xc2, 0xe7})));
    // Reads the value back as well, so the later check that 5ec2e7 is not logged covers the read
    // and the write.
    ASSERT_TRUE(Read(*batch, B({0xab, 0xcd})));
    EXPECT_TRUE(Logged("SQLite Statement: INSERT INTO main VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    EXPECT_TRUE(Logged("SQLite Statement: SELECT value FROM main WHERE key = x'abcd'"));
    EXPECT_FALSE(Logged("5ec2e7"));
    // The key followed by a comma is how an insert with its parameters filled in would show it;
    // the read above logs the key without one.
    EXPECT_FALSE(Logged("x'abcd',"));
}

TEST_F(SQLiteTest, FailedLibrarySetUpGivesItsCountBack)
{
    // Counts the open databases that use the library. The set-up being tested runs for the first
    // of them, so the count has to start at zero.
    ASSERT_EQ(g_sqlite_users, 0) << "a database of another test is still open";
    // Configuring an initialised library is refused: the set-up of the first database fails.
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    DatabaseStatus status{DatabaseStatus::SUCCESS};
    bilingual_str error;
    EXPECT_FALSE(Make(status, error, WalletPath()));
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    // A match at position 0 is a prefix check; the rest of the message is the library's own
    // reason.
    EXPECT_EQ(error.untranslated.rfind("SQLiteDatabase: Failed to setup error log: ", 0), 0u) << error.untranslated;
    // A count left at 1 would make the next database believe that the library had already been set
    // up.
    EXPECT_EQ(g_sqlite_users, 0);
    // Undoes the initialisation above, after which SQLite accepts configuration again.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    // The next database sets the library up again.
    EXPECT_TRUE(MakeOrFail(WalletPath()));
    EXPECT_EQ(g_sqlite_users, 0);
}

TEST_F(SQLiteTest, ConnectionThatCannotCloseOnDestructionIsLoggedNotThrown)
{
    // A cursor left behind keeps the connection busy. The child leaks on purpose and ends without unwinding.
    const auto child{[&] {
        auto db{MakeOrFail(WalletPath())};
        auto batch{db->OpenBatch()};
        auto cursor{batch->GetNewCursor()};
        batch.reset();
        // The cursor outlives its batch and still has a statement on the connection, so closing
        // fails inside the destructor. An exception leaving a destructor would end the process, so
        // a log line is expected instead.
        db.reset();
        const bool logged{Logged("SQLiteDatabase: Connection to")};
        cursor.reset(); // releases the connection it kept
        // The count is still 1 because the connection that could not be closed still uses the
        // library; giving the count back would allow a shutdown under it.
        std::_Exit(logged && g_sqlite_users == 1 ? 0 : 1);
    }};
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

} // namespace
