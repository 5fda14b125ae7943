// A file of the node's own that is there and cannot be opened (its owner or mode, a lack of descriptors) is never
// damage at start: the start ends naming it and the system's reason, offers no rebuild, and a rebuild asked for is
// refused before it writes its mark or wipes anything. Damage keeps its texts and its rebuild.

#include <node/start_recovery.h>

#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/file_failure.h>
#include <node/rebuild_mark.h>
#include <node/rebuild_proof.h>
#include <util/fs.h>
#include <util/syserror.h>

#include <node_init/node_init_fixture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using node_init_test::NodeInitTest;

//! The file that RefusingWrites will not open for writing, as the system refuses a file of another owner (mode 0644):
//! it still opens for reading.
fs::path g_write_refused;

FILE* RefusingWrites(const fs::path& path, const char* mode)
{
    if (path == g_write_refused && std::string_view{mode} != "rb") {
        errno = EACCES;
        return nullptr;
    }
    return fsbridge::fopen(path, mode);
}

DBParams Params(const fs::path& path) { return DBParams{.path = path, .cache_size = size_t{1} << 20}; }

//! The exception LevelDB's own refusal of a second open of `path` (its lock is held) ends in: an I/O error.
std::exception_ptr SecondOpenError(const fs::path& path)
{
    const CDBWrapper first{Params(path)};
    try {
        const CDBWrapper second{Params(path)};
    } catch (const std::exception&) {
        return std::current_exception();
    }
    return nullptr;
}

class StartOpenFailureTest : public NodeInitTest
{
protected:
    fs::path Index() const { return NetDir() / "blocks" / "index"; }
    fs::path Chainstate() const { return NetDir() / "chainstate"; }
    fs::path TxIndex() const { return NetDir() / "indexes" / "txindex"; }
    fs::path FilterIndex() const { return NetDir() / "indexes" / "blockfilter" / "basic"; }
    //! The optional indexes a start keeps, as a rebuild touches them: a database, and the filter index's database
    //! with its filter files.
    std::vector<node::IndexStorage> Indexes() const
    {
        return {{TxIndex(), {}}, {FilterIndex() / "db", node::RebuildScope::FlatFiles{FilterIndex(), "fltr"}}};
    }
    node::RebuildScope Scope(bool do_reindex = true)
    {
        const std::vector<node::IndexStorage> indexes{Indexes()};
        return node::DescribeRebuild(do_reindex, !do_reindex, BlockmanOptions(), Chainstate(), indexes);
    }

    node::BlockManager::Options BlockmanOptions()
    {
        return node::BlockManager::Options{
            .chainparams = *m_params,
            .blocks_dir = NetDir() / "blocks",
            .notifications = m_notifications,
            .index_db_params = Params(Index()),
        };
    }

    //! A data directory as a node leaves it: the databases with a record, one block, undo and filter file.
    void WriteDataDirectory()
    {
        for (const fs::path& dir : {Index(), Chainstate(), TxIndex(), FilterIndex() / "db"}) {
            CDBWrapper db{Params(dir)};
            ASSERT_TRUE(db.Store(uint8_t{'x'}, uint8_t{1}));
        }
        const fs::path blocks{NetDir() / "blocks"};
        for (const fs::path& path :
             {blocks / "blk00000.dat", blocks / "rev00000.dat", FilterIndex() / "fltr00000.dat"}) {
            std::FILE* file{fsbridge::fopen(path, "wb")};
            ASSERT_TRUE(file);
            std::fclose(file);
        }
    }

    std::optional<std::string> Refusal(const node::RebuildProofAccess& access, bool do_reindex = true)
    {
        return node::RebuildProofFailure(Scope(do_reindex), access);
    }
    std::optional<std::string> Refusal() { return Refusal(node::SystemRebuildProofAccess(fsbridge::fopen)); }

    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    kernel::Notifications m_notifications;
};

// The database library's own kind decides, not its text: its I/O error (here a lock that another handle holds, as
// a second node on the same directory meets it) ends the start naming the file, and so does a key file that cannot
// be opened. Nothing offers a rebuild: both are FATAL, not the FAILURE that a damaged database gets.
TEST_F(StartOpenFailureTest, AnOpenFailureEndsTheStartWithItsFileAndNoRebuild)
{
    fs::create_directories(Chainstate());
    const std::exception_ptr held{SecondOpenError(Chainstate())};
    ASSERT_TRUE(held);
    const fs::path key{NetDir() / "blocks" / "xor.dat"};
    const std::exception_ptr key_error{std::make_exception_ptr(node::FileOpenError{key, EACCES})};
    for (const bool creation : {true, false}) {
        SCOPED_TRACE(creation ? "creating the chainstate manager" : "loading the chain state");
        const auto fail{[&](const std::exception_ptr& error) {
            return creation ? node::ChainstateManagerCreationFailure(error, NetDir())
                            : node::ChainstateLoadExceptionFailure(error, NetDir());
        }};
        const auto [status, text]{fail(held)};
        EXPECT_EQ(status, node::ChainstateLoadStatus::FATAL);
        // LevelDB's words for the file and the reason, after the start's own.
        EXPECT_TRUE(text.untranslated.starts_with("Cannot open ")) << text.untranslated;
        EXPECT_NE(text.untranslated.find(fs::PathToString(Chainstate() / "LOCK")), std::string::npos)
            << text.untranslated;
        const auto [key_status, key_text]{fail(key_error)};
        EXPECT_EQ(key_status, node::ChainstateLoadStatus::FATAL);
        EXPECT_EQ(key_text.untranslated, "Cannot open " + fs::PathToString(key) + ": " + SystemErrorString(EACCES));
    }
}

// A rebuild opens the files of each database (the optional indexes' included, which a reindex wipes) and every block,
// undo and filter file before its mark, writing nothing and creating nothing: the first one that is there and cannot be opened refuses it
// by name. A database that is damaged (a kill inside its wipe left it without its manifest) is the rebuild's to mend,
// and a directory that is not there is not created.
TEST_F(StartOpenFailureTest, ARebuildOpensWhatItWipesOrReadsFirst)
{
    EXPECT_EQ(Refusal(), std::nullopt);
    for (const fs::path& dir : {Index(), Chainstate(), NetDir() / "indexes"}) EXPECT_FALSE(fs::exists(dir));
    WriteDataDirectory();
    EXPECT_EQ(Refusal(), std::nullopt);

    // A file that the system will not open (a link that leads to itself stands for a mode of 000, which does not
    // stop the tests' user when it is root): in each database, among the block and undo files, and among the
    // filter files.
    const fs::path blocks{NetDir() / "blocks"};
    for (const fs::path& file : {Index() / "000009.ldb", Chainstate() / "000009.ldb", TxIndex() / "000009.ldb",
                                 FilterIndex() / "db" / "000009.ldb", FilterIndex() / "fltr00001.dat",
                                 blocks / "blk00001.dat", blocks / "rev00001.dat"}) {
        SCOPED_TRACE(fs::PathToString(file));
        fs::create_symlink(file, file);
        EXPECT_EQ(Refusal(), "Cannot open " + fs::PathToString(file) + ": " + SystemErrorString(ELOOP));
        fs::remove(file);
    }
    // A snapshot's chain state, which the rebuild removes.
    const fs::path snapshot{NetDir() / "chainstate_snapshot"};
    fs::create_directories(snapshot);
    fs::create_symlink(snapshot / "base_blockhash", snapshot / "base_blockhash");
    EXPECT_EQ(Refusal(),
              "Cannot open " + fs::PathToString(snapshot / "base_blockhash") + ": " + SystemErrorString(ELOOP));
    fs::remove_all(snapshot);
    // A directory that cannot be listed: the blocks directory itself, which holds the block index, and an index's.
    for (const fs::path& dir : {blocks, TxIndex()}) {
        SCOPED_TRACE(fs::PathToString(dir));
        const fs::path kept{dir.parent_path() / "kept"};
        fs::rename(dir, kept);
        fs::create_directory_symlink(dir, dir);
        EXPECT_EQ(Refusal(), "Cannot open " + fs::PathToString(dir) + ": " + SystemErrorString(ELOOP));
        fs::remove(dir);
        fs::rename(kept, dir);
    }

    const auto before{fs::last_write_time(Chainstate())};
    for (const auto& entry : fs::directory_iterator{Index()}) {
        if (fs::PathToString(entry.path().filename()).starts_with("MANIFEST-")) fs::remove(entry.path());
    }
    EXPECT_EQ(Refusal(), std::nullopt);
    EXPECT_EQ(fs::last_write_time(Chainstate()), before); // nothing written
}

// A file that opens for reading but not for writing, a database whose lock is held, and a directory in which nothing
// may be created or removed each refuse the rebuild by path before anything is done: the rebuild writes undo data and
// flushes block and filter files, takes each database's lock to wipe or open it, and removes and creates files in
// each directory it wipes or writes in.
TEST_F(StartOpenFailureTest, ARebuildProvesEachStepItWillTake)
{
    WriteDataDirectory();
    const fs::path blocks{NetDir() / "blocks"};
    node::RebuildProofAccess access{node::SystemRebuildProofAccess(RefusingWrites)};
    ASSERT_EQ(Refusal(access), std::nullopt);

    for (const fs::path& file : {blocks / "blk00000.dat", blocks / "rev00000.dat", FilterIndex() / "fltr00000.dat"}) {
        SCOPED_TRACE(fs::PathToString(file));
        g_write_refused = file;
        EXPECT_EQ(Refusal(access), "Cannot open " + fs::PathToString(file) + ": " + SystemErrorString(EACCES));
    }
    g_write_refused.clear();

    // A lock that another handle holds, as LevelDB itself refuses it: each database's, the kept ones' under a chain
    // state rebuild as well.
    for (const bool do_reindex : {true, false}) {
        for (const fs::path& dir : {Index(), Chainstate(), TxIndex(), FilterIndex() / "db"}) {
            SCOPED_TRACE(fs::PathToString(dir) + (do_reindex ? " reindex" : " chain state rebuild"));
            const CDBWrapper held{Params(dir)};
            const std::optional<std::string> refusal{Refusal(access, do_reindex)};
            ASSERT_TRUE(refusal);
            EXPECT_TRUE(refusal->starts_with("Cannot open ")) << *refusal;
            EXPECT_NE(refusal->find(fs::PathToString(dir / "LOCK")), std::string::npos) << *refusal;
        }
    }

    // A directory whose rights refuse a creation or a removal: the blocks directory, a database's, the one that
    // holds a database the reindex wipes (the wipe removes its directory), and the filter files'.
    fs::path refused_dir;
    access.write_in_refusal = [&](const fs::path& dir) -> std::optional<int> {
        if (dir == refused_dir) return EACCES;
        return std::nullopt;
    };
    for (const fs::path& dir : {blocks, Chainstate(), TxIndex(), fs::path{TxIndex().parent_path()}, FilterIndex()}) {
        SCOPED_TRACE(fs::PathToString(dir));
        refused_dir = dir;
        EXPECT_EQ(Refusal(access), "Cannot write in " + fs::PathToString(dir) + ": " + SystemErrorString(EACCES));
    }
    refused_dir.clear();
    EXPECT_EQ(Refusal(access), std::nullopt);
    // Nothing was created: the next block and undo files, and the lock of a database that has none, are the
    // rebuild's to make.
    fs::remove(TxIndex() / "LOCK");
    EXPECT_EQ(Refusal(access), std::nullopt);
    for (const fs::path& path : {blocks / "blk00001.dat", blocks / "rev00001.dat", TxIndex() / "LOCK"}) {
        EXPECT_FALSE(fs::exists(path)) << fs::PathToString(path);
    }
}

// The wipes ask the description the proof proves: a reindex wipes the block index, the chain state and the indexes'
// databases; a chain state rebuild wipes the chain state (and an index a mark names that the start does not keep); either writes on the filter files; a plain start
// wipes nothing and has nothing proved.
TEST_F(StartOpenFailureTest, TheWipesAreThoseTheProofCovers)
{
    struct Row {
        bool do_reindex;
        bool do_reindex_chainstate;
        std::vector<fs::path> wiped;
        std::vector<fs::path> kept;
        bool flat_files;
    };
    // An index that a mark left names and this start does not keep is wiped by either rebuild.
    const fs::path not_kept{NetDir() / "indexes" / "coinstats" / "db"};
    const std::vector<Row> rows{
        {true, false, {Index(), Chainstate(), TxIndex(), FilterIndex() / "db", not_kept}, {}, true},
        {false, true, {Chainstate(), not_kept}, {Index(), TxIndex(), FilterIndex() / "db"}, true},
        {false, false, {}, {}, false},
    };
    const std::vector<node::IndexStorage> indexes{Indexes()};
    const std::vector<node::IndexStorage> indexes_not_kept{{not_kept, {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.do_reindex << row.do_reindex_chainstate);
        const node::RebuildScope scope{node::DescribeRebuild(row.do_reindex, row.do_reindex_chainstate,
                                                             BlockmanOptions(), Chainstate(), indexes,
                                                             indexes_not_kept)};
        EXPECT_EQ(scope.wiped_databases, row.wiped);
        EXPECT_EQ(scope.kept_databases, row.kept);
        for (const fs::path& dir : row.wiped) EXPECT_TRUE(scope.Wipes(dir));
        for (const fs::path& dir : row.kept) EXPECT_FALSE(scope.Wipes(dir));
        EXPECT_EQ(scope.flat_files.size(), row.flat_files ? 1U : 0U);
        EXPECT_EQ(scope.Rebuilds(), row.do_reindex || row.do_reindex_chainstate);
    }
}

} // namespace
