/*
 * Checks how OpenWalletDatabase answers for each kind of path, required format and must_exist or
 * must_create flag, and how ReadWalletDatabaseOptions turns command-line words into option fields.
 * The fixture builds small legacy and SQLite wallets in a scratch directory, and Open bundles the
 * handle, status and error of one call. Tests of refused paths also compare snapshots of the whole
 * directory, so a refusal that creates or changes a file fails. The option test needs no wallet
 * and runs on plain ArgsManager objects.
 */
#include <wallet/db.h>

#include <common/args.h>
#include <wallet/init.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>

#include <wallet/bdb_fixture.h>
#include <wallet/wallet_db_test_util.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

using namespace wallet;

namespace {

/** Everything under a directory: each entry's relative path, with its bytes for a file and its target for a link. */
std::map<std::string, Bytes> TreeSnapshot(const fs::path& dir)
{
    std::map<std::string, Bytes> out;
    // The iterator does not descend into linked directories, so a link contributes a single entry.
    // The map sorts by name, which makes two snapshots comparable whatever order the file system
    // lists entries in.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name{fs::path{entry.path().lexically_relative(dir)}.Utf8String()};
        // Tested before the regular-file case, because is_regular_file() follows links: a link to
        // a file would otherwise be recorded by the bytes of its target. Reading the target also
        // works for links that dangle or loop.
        if (entry.is_symlink()) {
            out[name] = TextBytes("link to " + std::filesystem::read_symlink(entry.path()).string());
        } else if (entry.is_regular_file()) {
            out[name] = ReadFileBytes(entry.path());
        } else {
            // FIFOs end up here as well and are deliberately not opened, since reading one would
            // block until a writer came.
            out[name] = TextBytes("directory");
        }
    }
    return out;
}

class OpenWalletDatabaseTest : public WalletDbTest
{
protected:
    // The result of one open. It owns the database, so the wallet stays open until this object is
    // destroyed or db is reset.
    struct Opened {
        std::unique_ptr<WalletDatabase> db;
        DatabaseStatus status{DatabaseStatus::SUCCESS};
        bilingual_str error;
    };

    // Status and error are written straight into the returned struct. Status starts as SUCCESS, so
    // a failure status seen by a test was set by the call.
    static Opened Open(const fs::path& path, const DatabaseOptions& options)
    {
        Opened out;
        out.db = OpenWalletDatabase(path, options, out.status, out.error);
        return out;
    }

    // An empty format accepts whichever one the path holds. Fields not named here keep the
    // defaults of DatabaseOptions.
    static DatabaseOptions Options(std::optional<DatabaseFormat> format, bool must_exist = false,
                                   bool must_create = false)
    {
        DatabaseOptions options;
        options.required_format = format;
        options.must_exist = must_exist;
        options.must_create = must_create;
        return options;
    }

    /** A directory holding a legacy wallet file. */
    fs::path LegacyWallet()
    {
        const fs::path path{Dir() / "legacy"};
        fs::create_directory(path);
        // One record is enough: the tests look at how the file is recognized and opened, not at
        // its contents.
        WriteBdbFile(path / "wallet.dat", BdbLeavesOf({{TextBytes("name"), TextBytes("legacy")}}, {}));
        return path;
    }

    /** A directory holding an SQLite wallet, closed again. */
    fs::path SQLiteWallet()
    {
        const fs::path path{Dir() / "sqlite"};
        DatabaseStatus status;
        bilingual_str error;
        // The handle is local, so the database is closed on return and later opens meet a wallet
        // at rest. The check below is an EXPECT because ASSERT cannot be used in a function that
        // returns a value.
        auto db{MakeSQLiteDatabase(path, DatabaseOptions{}, status, error)};
        EXPECT_TRUE(db) << error.untranslated;
        return path;
    }
};

// Rows share the same few paths and run in order, so a refused open that left a file behind would
// change what later rows find. For example, a wallet made in the empty directory would turn "not
// in recognized format" into a success.
TEST_F(OpenWalletDatabaseTest, EachKindOfPathMeetsTheRequirementsAsTheTableSays)
{
    const fs::path legacy{LegacyWallet()};
    const fs::path sqlite{SQLiteWallet()};
    const fs::path empty_dir{Dir() / "empty"};
    fs::create_directory(empty_dir);
    const fs::path dangling{Dir() / "dangling"};
    // The target is never created, so the link itself exists while following it finds nothing.
    fs::create_symlink(Dir() / "nowhere", dangling);
    const fs::path missing{Dir() / "missing"};
    // FIFOs where wallet data would be: opening one for reading would wait for a writer forever.
    const fs::path fifo_dir{Dir() / "fifo_dir"};
    fs::create_directory(fifo_dir);
    ASSERT_EQ(::mkfifo((fifo_dir / "wallet.dat").c_str(), 0600), 0);
    const fs::path fifo{Dir() / "fifo"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::string unsupported{"Failed to open database path '%s'. Build does not support Berkeley DB database "
                                  "format."};
    const std::string not_required{"Failed to load database path '%s'. Data is not in required format."};
    const std::string exists{"Failed to create database path '%s'. Database already exists."};
    const std::string unrecognized{"Failed to load database path '%s'. Data is not in recognized format."};
    const std::optional<DatabaseFormat> any;
    const struct {
        fs::path path;
        DatabaseOptions options;
        DatabaseStatus status;
        std::string message; // with %s for the path; the format name on success
    } cases[]{
        {legacy, Options(DatabaseFormat::BDB_RO), DatabaseStatus::SUCCESS, "bdb_ro"},
        {legacy / "wallet.dat", Options(DatabaseFormat::BDB_RO, true), DatabaseStatus::SUCCESS, "bdb_ro"},
        {legacy, Options(any), DatabaseStatus::BAD_FORMAT, unsupported},
        {legacy, Options(DatabaseFormat::BDB), DatabaseStatus::BAD_FORMAT, unsupported},
        {legacy, Options(DatabaseFormat::SQLITE), DatabaseStatus::BAD_FORMAT, not_required},
        {legacy, Options(DatabaseFormat::BDB_SWAP), DatabaseStatus::BAD_FORMAT, not_required},
        {legacy, Options(DatabaseFormat::BDB_RO, false, true), DatabaseStatus::ALREADY_EXISTS, exists},
        {sqlite, Options(any, true), DatabaseStatus::SUCCESS, "sqlite"},
        {sqlite, Options(DatabaseFormat::SQLITE), DatabaseStatus::SUCCESS, "sqlite"},
        {sqlite, Options(DatabaseFormat::BDB_RO), DatabaseStatus::BAD_FORMAT, not_required},
        {sqlite, Options(DatabaseFormat::BDB), DatabaseStatus::BAD_FORMAT, not_required},
        {sqlite, Options(any, false, true), DatabaseStatus::ALREADY_EXISTS, exists},
        {empty_dir, Options(any, true), DatabaseStatus::BAD_FORMAT, unrecognized},
        {empty_dir, Options(DatabaseFormat::BDB), DatabaseStatus::BAD_FORMAT, unsupported},
        {empty_dir, Options(DatabaseFormat::BDB_SWAP), DatabaseStatus::BAD_FORMAT, unsupported},
        {empty_dir, Options(DatabaseFormat::BDB_RO), DatabaseStatus::LOAD_FAILED,
         "BerkeleyRODatabase: Failed to open database file"},
        // A dangling link exists: it is not a missing path.
        {dangling, Options(any, true), DatabaseStatus::BAD_FORMAT, unrecognized},
        {fifo_dir, Options(any, true), DatabaseStatus::BAD_FORMAT, unrecognized},
        {fifo_dir, Options(any), DatabaseStatus::BAD_FORMAT, unrecognized},
        {fifo_dir, Options(DatabaseFormat::BDB_RO), DatabaseStatus::BAD_FORMAT, unrecognized},
        {fifo, Options(any, true), DatabaseStatus::BAD_FORMAT, unrecognized},
        {fifo, Options(any), DatabaseStatus::BAD_FORMAT, unrecognized},
        {missing, Options(any, true), DatabaseStatus::NOT_FOUND,
         "Failed to load database path '%s'. Path does not exist."},
        {missing, Options(DatabaseFormat::BDB), DatabaseStatus::BAD_FORMAT, unsupported},
        {missing, Options(DatabaseFormat::BDB_RO), DatabaseStatus::LOAD_FAILED,
         "BerkeleyRODatabase: Failed to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.Utf8String() + " " + c.message);
        // Taken anew for each row, so that only this row's open is measured and not what an
        // earlier successful one may have left.
        const auto before{TreeSnapshot(Dir())};
        Opened opened{Open(c.path, c.options)};
        EXPECT_EQ(opened.status, c.status);
        // For these rows the message column holds the format name. The tree is not compared, and
        // the database closes when opened goes out of scope at the end of the iteration.
        if (c.status == DatabaseStatus::SUCCESS) {
            ASSERT_TRUE(opened.db) << opened.error.untranslated;
            EXPECT_EQ(opened.db->FormatName(), c.message);
            continue;
        }
        EXPECT_FALSE(opened.db);
        std::string message{c.message};
        // Rows without a placeholder, such as the BerkeleyRODatabase ones, are compared as
        // written; replace() at npos would throw.
        if (const size_t at{message.find("%s")}; at != std::string::npos) message.replace(at, 2, c.path.Utf8String());
        EXPECT_EQ(opened.error.untranslated, message);
        EXPECT_EQ(opened.error.translated, message);
        // Covers the missing path and the empty directory too: a refusal must not create anything
        // there.
        EXPECT_EQ(TreeSnapshot(Dir()), before);
    }
}

TEST_F(OpenWalletDatabaseTest, PathsWithoutWalletDataGetANewSQLiteWallet)
{
    // A missing path, and an existing empty directory even when the wallet must be created.
    const fs::path missing{Dir() / "new" / "wallet"};
    const fs::path empty_dir{Dir() / "empty"};
    fs::create_directory(empty_dir);
    // The first path lacks its parent "new" as well, so opening has to create both levels. The
    // last one asks for SQLite explicitly and must not exist yet.
    for (const auto& [path, options] : {std::pair{missing, Options(std::nullopt)},
                                        std::pair{empty_dir, Options(std::nullopt, false, true)},
                                        std::pair{Dir() / "s", Options(DatabaseFormat::SQLITE, false, true)}}) {
        Opened opened{Open(path, options)};
        ASSERT_TRUE(opened.db) << opened.error.untranslated;
        EXPECT_EQ(opened.status, DatabaseStatus::SUCCESS);
        EXPECT_EQ(opened.db->FormatName(), "sqlite");
        // Closed first, so the check below looks at the file as it stays on disk, not at one held
        // open.
        opened.db.reset();
        EXPECT_TRUE(IsSQLiteFile(SQLiteFilePath(path)));
    }
}

TEST_F(OpenWalletDatabaseTest, APathWhoseStatusCannotBeReadIsABadPath)
{
    // A name longer than any file system allows: the status query fails, not with "not found".
    const fs::path path{Dir() / std::string(300, 'w') / "wallet"};
    Opened opened{Open(path, Options(std::nullopt))};
    EXPECT_FALSE(opened.db);
    EXPECT_EQ(opened.status, DatabaseStatus::BAD_PATH);
    // Only the prefix is fixed, as the rest is the system's own wording; the size check below
    // makes sure that some reason follows it.
    const std::string prefix{"Failed to access database path '" + path.Utf8String() + "': "};
    EXPECT_EQ(opened.error.untranslated.substr(0, prefix.size()), prefix);
    EXPECT_GT(opened.error.untranslated.size(), prefix.size());
    EXPECT_EQ(opened.error.translated, opened.error.untranslated);
}

TEST_F(OpenWalletDatabaseTest, AWalletWhoseDataFileCannotBeLookedUpIsRefusedForEveryUse)
{
    // A link that leads to itself: the path is there, and the status of the data file in it fails with a reason of
    // the system's (as for a directory that may not be searched), which is no absence. No use of the path may make a
    // new wallet there, nor take the file for one in another format.
    const fs::path path{Dir() / "loop"};
    fs::create_symlink(path, path);
    const auto before{TreeSnapshot(Dir())};
    const std::string message{"Failed to load database path '" + path.Utf8String() + "': cannot open " +
                              (path / "wallet.dat").Utf8String() + ": " +
                              std::system_category().message(ELOOP)};
    // Includes must_create, which gives ALREADY_EXISTS for a readable wallet, and a Berkeley
    // format, which could give BAD_FORMAT. Here the lookup failure has to win over both.
    for (const DatabaseOptions& options : {Options(std::nullopt), Options(std::nullopt, /*must_exist=*/true),
                                           Options(DatabaseFormat::SQLITE, false, /*must_create=*/true),
                                           Options(DatabaseFormat::BDB_RO, true)}) {
        Opened opened{Open(path, options)};
        EXPECT_FALSE(opened.db);
        EXPECT_EQ(opened.status, DatabaseStatus::LOAD_FAILED);
        EXPECT_EQ(opened.error.untranslated, message);
        EXPECT_EQ(TreeSnapshot(Dir()), before);
    }
    // A false result alone could also mean that the file is absent or of another format; the error
    // number tells the caller that the lookup failed.
    int error{0};
    EXPECT_FALSE(IsSQLiteFile(SQLiteFilePath(path), &error));
    EXPECT_EQ(error, ELOOP);
}

TEST_F(OpenWalletDatabaseTest, MessagesWriteThePathAsUtf8)
{
    // Multi-byte characters and a space: the message must carry the same bytes, neither escaped
    // nor converted. Requiring the missing path to exist is a simple way to get a message naming
    // it.
    const fs::path path{Dir() / fs::PathFromString("w\xc3\xa4llet \xe2\x82\xbf")};
    Opened opened{Open(path, Options(std::nullopt, true))};
    EXPECT_EQ(opened.error.untranslated,
              "Failed to load database path '" + Dir().Utf8String() + "/w\xc3\xa4llet \xe2\x82\xbf'. Path does not exist.");
}

TEST(WalletDatabaseOptions, TheThreeOptionsOverwriteTheirFieldsDefaultingToThem)
{
    // The -privdb option is the inverse of no_privdb: "-privdb" gives false and "-privdb=0" gives
    // true. In the last row "-noprivdb=0" is a double negation, equal to "-privdb=1", so no_privdb
    // turns false while the other two fields keep true and 7.
    const struct {
        std::vector<std::string> words;
        bool unsafe_sync, no_privdb;
        int64_t db_log_size;
    } cases[]{
        {{}, true, true, 7}, // every field keeps what it held
        {{"-unsafesqlitesync=0", "-privdb", "-dblogsize=250"}, false, false, 250},
        {{"-nounsafesqlitesync", "-privdb=0"}, false, true, 7},
        {{"-noprivdb=0"}, true, false, 7},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        g_wallet_init.AddWalletOptions(args);
        // The first element stands for the program name, which parsing skips. The pointers refer
        // to strings in the table, which outlive the call.
        std::vector<const char*> argv{"orrindeld"};
        for (const auto& w : c.words) argv.push_back(w.c_str());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(int(argv.size()), argv.data(), error)) << error;
        DatabaseOptions options;
        // Each starting value differs from the default checked at the end (false, false, 100), so
        // a field that was reset to its default instead of kept would show.
        options.unsafe_sync = true;
        options.no_privdb = true;
        options.db_log_size = 7;
        ReadWalletDatabaseOptions(args, options);
        EXPECT_EQ(options.unsafe_sync, c.unsafe_sync) << ::testing::PrintToString(c.words);
        EXPECT_EQ(options.no_privdb, c.no_privdb) << ::testing::PrintToString(c.words);
        EXPECT_EQ(options.db_log_size, c.db_log_size) << ::testing::PrintToString(c.words);
    }
    // Unset, the defaults of a fresh set of options come out unchanged.
    ArgsManager args;
    g_wallet_init.AddWalletOptions(args);
    DatabaseOptions options;
    ReadWalletDatabaseOptions(args, options);
    EXPECT_FALSE(options.unsafe_sync);
    EXPECT_FALSE(options.no_privdb);
    EXPECT_EQ(options.db_log_size, 100);
}

} // namespace
