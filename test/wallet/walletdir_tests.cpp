/*
 * Tests how a wallet file's format is told from its bytes, how a wallet path is turned into a file
 * path, and how the wallet directory is chosen and searched. The tests put files, FIFOs and links
 * under the fixture's Dir() and compare the answers with literal values. SQLite wallets are copies
 * of one database made on first use, while legacy files are only filler with the magic in place.
 * Some tests point the global g_args_manager at their own directories, so TearDown has to undo
 * that before the next test.
 */
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <common/args.h>
#include <common/settings.h>

#include <wallet/wallet_db_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

using namespace wallet;

namespace {

/** A file of `size` bytes with the given bytes at offset 12 (the btree magic's place). */
Bytes FileWithMagicAt12(size_t size, const Bytes& magic)
{
    // `size` must be at least 12 plus the magic's length, because std::copy writes without a
    // bounds check; the smallest size used here is 4095.
    Bytes bytes(size, std::byte{0x11});
    std::copy(magic.begin(), magic.end(), bytes.begin() + 12);
    return bytes;
}

// The two constants hold the same four bytes in opposite order, so files written in either byte
// order are covered.
const Bytes BTREE_LE{B({0x62, 0x31, 0x05, 0x00})};
const Bytes BTREE_BE{B({0x00, 0x05, 0x31, 0x62})};

class WalletDirTest : public WalletDbTest
{
protected:
    void TearDown() override
    {
        // An empty value takes the override away again. The path cache is reset after both
        // settings, or a directory worked out from this test's -datadir could be handed to the
        // next one.
        g_args_manager.OverrideSetting("-datadir", common::SettingsValue{});
        g_args_manager.OverrideSetting("-walletdir", common::SettingsValue{});
        g_args_manager.ResetPathCache();
        WalletDbTest::TearDown();
    }

    /** The bytes of a fresh regtest wallet file, made once per test. */
    const Bytes& WalletFileBytes()
    {
        // An empty vector means that the wallet has not been made yet. The returned database is a
        // temporary, gone before the file is read, and the template directory is removed so that
        // no listing finds it. EXPECT_TRUE does not stop the function, so after a failure the read
        // is still tried.
        if (m_wallet_bytes.empty()) {
            DatabaseStatus status;
            bilingual_str error;
            const fs::path path{Dir() / "template"};
            EXPECT_TRUE(MakeSQLiteDatabase(path, DatabaseOptions{}, status, error)) << error.untranslated;
            m_wallet_bytes = ReadFileBytes(path / "wallet.dat");
            fs::remove_all(path);
        }
        return m_wallet_bytes;
    }
    void PutWallet(const fs::path& file)
    {
        fs::create_directories(file.parent_path());
        WriteFileBytes(file, WalletFileBytes());
    }
    void PutLegacy(const fs::path& file)
    {
        fs::create_directories(file.parent_path());
        // 4096 bytes is the smallest size that still counts as a legacy file; at 4095 the listing
        // tests would lose these entries.
        WriteFileBytes(file, FileWithMagicAt12(4096, BTREE_LE));
    }

    // Sorting makes the comparison independent of the order in which ListDatabases reports its
    // finds, and UTF-8 strings let the expected values be plain literals.
    static std::vector<std::pair<std::string, std::string>> Sorted(const std::vector<std::pair<fs::path, std::string>>& found)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [path, format] : found) out.emplace_back(path.Utf8String(), format);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    Bytes m_wallet_bytes;
};

TEST_F(WalletDirTest, LegacyFileNeedsTheMagicAndFourKilobytes)
{
    struct Case {
        size_t size;
        Bytes magic;
        bool expected;
    };
    // The refused rows each miss by the least possible: 4095 is one byte short, and the last magic
    // differs only in its fourth byte.
    const Case cases[]{
        {4096, BTREE_LE, true},
        {4096, BTREE_BE, true},
        {8192, BTREE_LE, true},
        {4095, BTREE_LE, false},
        {4096, B({0x62, 0x31, 0x05, 0x01}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, expected " << c.expected);
        const fs::path file{Dir() / "legacy.dat"};
        // One file is rewritten for each row, so WriteFileBytes must replace the old content: the
        // 4095-byte row follows one of 8192 bytes.
        WriteFileBytes(file, FileWithMagicAt12(c.size, c.magic));
        EXPECT_EQ(IsBDBFile(file), c.expected);
        EXPECT_FALSE(IsSQLiteFile(file));
    }
    EXPECT_FALSE(IsBDBFile(Dir() / "missing.dat"));
}

TEST_F(WalletDirTest, SQLiteWalletNeedsTheHeaderTheNetworkIdAndHalfAKilobyte)
{
    const fs::path file{Dir() / "wallet.dat"};
    PutWallet(file);
    EXPECT_TRUE(IsSQLiteFile(file));
    EXPECT_FALSE(IsBDBFile(file));

    // Cut to 512 bytes the file is no longer a whole database, yet it still counts as a wallet, so
    // only its beginning decides. One byte less and it is refused.
    Bytes bytes{WalletFileBytes()};
    bytes.resize(512);
    WriteFileBytes(file, bytes);
    EXPECT_TRUE(IsSQLiteFile(file));
    bytes.resize(511);
    WriteFileBytes(file, bytes);
    EXPECT_FALSE(IsSQLiteFile(file));

    // Another program's database (another application id) is not a wallet.
    PutWallet(file);
    // SQLite has to open the file to change the id, so the whole wallet was put back over the 511
    // bytes left from the step above.
    ExecOnFile(file, "PRAGMA application_id = 1");
    EXPECT_FALSE(IsSQLiteFile(file));
    EXPECT_FALSE(IsSQLiteFile(Dir() / "missing.dat"));
}

TEST_F(WalletDirTest, FilePathsOfAWalletPath)
{
    const fs::path legacy_file{Dir() / "legacy.dat"};
    PutLegacy(legacy_file);
    fs::create_directories(Dir() / "dir");
    // A legacy file stands for itself. Any other path, whether an existing directory or nothing at
    // all, gets wallet.dat appended.
    EXPECT_EQ(BerkeleyFilePath(legacy_file), legacy_file);
    EXPECT_EQ(BerkeleyFilePath(Dir() / "dir"), Dir() / "dir" / "wallet.dat");
    EXPECT_EQ(BerkeleyFilePath(Dir() / "none"), Dir() / "none" / "wallet.dat");
    // The SQLite variant appends the name even when the path is an existing file.
    EXPECT_EQ(SQLiteFilePath(legacy_file), legacy_file / "wallet.dat");
}

TEST_F(WalletDirTest, ListingFindsWalletsAtAnyDepthAndEntersNoLink)
{
    const fs::path root{Dir() / "wallets"};
    PutWallet(root / "wallet.dat");
    PutLegacy(root / "wallet.dat.bak"); // a legacy file by its bytes, ignored by its name
    PutLegacy(root / "legacy.dat");
    PutWallet(root / "other.dat");      // a top-level SQLite file of another name is no wallet
    PutWallet(root / "x" / "y" / "wallet.dat");
    PutLegacy(root / "old" / "wallet.dat");
    PutLegacy(root / "x" / "deep.dat"); // files below the top level count only as a directory's wallet.dat
    fs::create_directories(root / "empty");
    // FIFOs are no wallets, as a directory's wallet.dat or at the top level; reading one would never end.
    fs::create_directories(root / "fifo_dir");
    ASSERT_EQ(::mkfifo((root / "fifo_dir" / "wallet.dat").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root / "fifo.dat").c_str(), 0600), 0);
    // x/y holds a wallet.dat itself, so its link is listed under the link's own name. x holds one
    // only further down, so link_to_x adds nothing and x/y is not reported a second time as
    // link_to_x/y.
    fs::create_directory_symlink(root / "x" / "y", root / "link_to_y");
    fs::create_directory_symlink(root / "x", root / "link_to_x");

    // Names are relative to the root, which makes the root's own wallet.dat the empty name.
    const auto found{Sorted(ListDatabases(root))};
    const std::vector<std::pair<std::string, std::string>> expected{
        {"", "sqlite"}, {"legacy.dat", "bdb"}, {"link_to_y", "sqlite"}, {"old", "bdb"}, {"x/y", "sqlite"}};
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(Logged("Not recursively searching symlink/reparse point at '" + (root / "link_to_x").Utf8String() + "'"));
    EXPECT_TRUE(Logged("Not recursively searching symlink/reparse point at '" + (root / "link_to_y").Utf8String() + "'"));
}

TEST_F(WalletDirTest, ListingOfTheDataDirectorySkipsTheNodesDirectories)
{
    g_args_manager.OverrideOption("-datadir", Dir().Utf8String());
    g_args_manager.ResetPathCache();
    const fs::path net_dir{Dir() / "regtest"};
    // The rest of the test writes below net_dir, so a wrong directory ends it here. No "wallets"
    // subdirectory exists yet, hence the network directory itself.
    ASSERT_EQ(WalletDirectory(), net_dir);
    // Each name gets a wallet directly inside and another one level down, so skipping only the
    // directory's own wallet.dat would not be enough.
    for (const char* name : {"blocks", "chainstate", "indexes", "database", "signet"}) {
        PutWallet(net_dir / name / "wallet.dat");
        PutWallet(net_dir / name / "inner" / "wallet.dat");
    }
    PutWallet(net_dir / "mine" / "wallet.dat");
    EXPECT_EQ(Sorted(ListDatabases(net_dir)), (std::vector<std::pair<std::string, std::string>>{{"mine", "sqlite"}}));
}

TEST_F(WalletDirTest, MissingWalletDirectoryListsNothingAndSaysWhy)
{
    EXPECT_TRUE(ListDatabases(Dir() / "none").empty());
    // Only the fixed part of the message is compared; the reason after the colon is left open.
    EXPECT_TRUE(Logged("Error scanning directory entries under " + (Dir() / "none").Utf8String() + ": "));
}

TEST_F(WalletDirTest, WalletDirectoryFollowsTheOptionThenTheWalletsSubdirectory)
{
    g_args_manager.OverrideOption("-datadir", Dir().Utf8String());
    g_args_manager.ResetPathCache();
    const fs::path net_dir{Dir() / "regtest"};
    fs::create_directories(net_dir);
    const fs::path elsewhere{Dir() / "elsewhere"};
    fs::create_directories(elsewhere);
    WriteFileBytes(Dir() / "a_file", B({1}));

    // The trailing slash must not survive into the returned path.
    g_args_manager.OverrideOption("-walletdir", elsewhere.Utf8String() + "/");
    EXPECT_EQ(WalletDirectory(), elsewhere);
    // A -walletdir that is a file or does not exist gives an empty path; there is no fallback to
    // the data directory.
    g_args_manager.OverrideOption("-walletdir", (Dir() / "a_file").Utf8String());
    EXPECT_EQ(WalletDirectory(), fs::path{});
    g_args_manager.OverrideOption("-walletdir", (Dir() / "missing").Utf8String());
    EXPECT_EQ(WalletDirectory(), fs::path{});

    g_args_manager.OverrideSetting("-walletdir", common::SettingsValue{});
    EXPECT_EQ(WalletDirectory(), net_dir);
    // The path cache is not reset here: the new subdirectory has to be noticed on the very next
    // call.
    fs::create_directories(net_dir / "wallets");
    EXPECT_EQ(WalletDirectory(), net_dir / "wallets");
}

} // namespace
