// How a start tells the failures of its first writes: a full disk, and a rebuild's mark that could not be written,
// are the operator's to mend and offer no rebuild; a database's own failure over a directory with room may be cured
// by one.

#include <node/start_recovery.h>

#include <dbwrapper.h>
#include <node/rebuild_mark.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

TEST(StartWriteFailureTest, AFullDiskOrAnUnwrittenMarkOffersNoRebuild)
{
    // A directory with room: only the failure's own reason says that the disk is full.
    const fs::path datadir{fs::temp_directory_path()};
    ASSERT_TRUE(DirectoryHasRoom(datadir, 0, MIN_FREE_FILE_ENTRIES));
    const fs::path mark{datadir / "rebuild_in_progress.new"};
    const std::string full_disk{"Disk space is too low!\nNo space left in " + fs::PathToString(datadir)};
    struct Case {
        const char* name;
        std::exception_ptr error;
        node::ChainstateLoadStatus creation_status, load_status;
        std::string creation_text, load_text;
    };
    const Case cases[]{
        {"the mark's write on a full disk", std::make_exception_ptr(node::RebuildMarkWriteError{mark, ENOSPC}),
         node::ChainstateLoadStatus::FATAL, node::ChainstateLoadStatus::FATAL, full_disk, full_disk},
        {"the mark's write refused",
         std::make_exception_ptr(node::RebuildMarkWriteError{mark, EACCES}), node::ChainstateLoadStatus::FATAL,
         node::ChainstateLoadStatus::FATAL, "Cannot write " + fs::PathToString(mark) + ": " + std::strerror(EACCES),
         "Cannot write " + fs::PathToString(mark) + ": " + std::strerror(EACCES)},
        {"a database's failure with room", std::make_exception_ptr(dbwrapper_error{"Fatal LevelDB error: Corruption"}),
         node::ChainstateLoadStatus::FAILURE, node::ChainstateLoadStatus::FAILURE, "Error opening block database",
         "Error loading databases"},
        {"another failure", std::make_exception_ptr(std::runtime_error{"odd"}), node::ChainstateLoadStatus::FATAL,
         node::ChainstateLoadStatus::FAILURE, "Failed to initialize ChainstateManager: odd", "Error loading databases"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [creation_status, creation_text]{node::ChainstateManagerCreationFailure(c.error, datadir)};
        EXPECT_EQ(creation_status, c.creation_status);
        EXPECT_EQ(creation_text.untranslated, c.creation_text);
        const auto [load_status, load_text]{node::ChainstateLoadExceptionFailure(c.error, datadir)};
        EXPECT_EQ(load_status, c.load_status);
        EXPECT_EQ(load_text.untranslated, c.load_text);
    }
}

} // namespace
