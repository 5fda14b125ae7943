// The holds of loads and backups on wallet file paths: a backup gives up on a path a load holds (the file, its
// journal, another spelling of it), a load waits while a backup holds its path and goes on once that backup ends, and
// a database opened on a file tells when another file has since taken its name.

#include <wallet/file_reservation.h>
#include <wallet/sqlite.h>

#include <wallet/wallet_db_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>

using namespace wallet;

namespace {

class FileReservationTest : public WalletDbTest
{
protected:
    fs::path File() const { return Dir() / "w" / "wallet.dat"; }
};

TEST_F(FileReservationTest, ABackupGivesUpOnEverySpellingOfAFileALoadHoldsAndItsJournal)
{
    fs::create_directories(Dir() / "w");
    struct Row {
        const char* what;
        fs::path destination;
        bool refused;
    };
    const std::vector<Row> rows{
        {"the file", File(), true},
        {"through another spelling", Dir() / "w" / "." / "wallet.dat", true},
        {"its journal", fs::PathFromString(fs::PathToString(File()) + "-journal"), true},
        {"another file beside it", Dir() / "w" / "other.dat", false},
    };
    for (const bool exists : {false, true}) {
        if (exists) std::ofstream{File()} << "x";
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string{row.what} + (exists ? ", the file there" : ", no file yet"));
            const DatabaseFileReservation load{File()};
            std::string holder;
            const auto backup{BackupDestinationReservation::TryReserve(row.destination, holder)};
            EXPECT_EQ(!backup, row.refused);
            EXPECT_EQ(holder, row.refused ? fs::PathToString(File()) : "");
        }
        // With the load's hold gone, the file is free to back up onto.
        std::string holder;
        EXPECT_TRUE(BackupDestinationReservation::TryReserve(File(), holder).has_value());
    }
}

TEST_F(FileReservationTest, ALoadWaitsWhileABackupHoldsItsFileAndGoesOnOnceItEnds)
{
    fs::create_directories(Dir() / "w");
    std::string holder;
    std::optional<BackupDestinationReservation> backup{BackupDestinationReservation::TryReserve(File(), holder)};
    ASSERT_TRUE(backup);
    // A load of another file is not held up.
    { const DatabaseFileReservation other{Dir() / "w" / "other.dat"}; }

    auto load{std::async(std::launch::async, [&] { const DatabaseFileReservation held{File()}; })};
    EXPECT_EQ(load.wait_for(std::chrono::milliseconds{300}), std::future_status::timeout);
    backup.reset();
    EXPECT_EQ(load.wait_for(std::chrono::seconds{60}), std::future_status::ready);
}

TEST_F(FileReservationTest, ADatabaseTellsWhenAnotherFileTookItsNameOrItsFileIsGone)
{
    struct Row {
        const char* what;
        void (*change)(const fs::path& file, const fs::path& dir);
        bool replaced;
    };
    const std::vector<Row> rows{
        {"untouched", [](const fs::path&, const fs::path&) {}, false},
        {"another file renamed over it",
         [](const fs::path& file, const fs::path& dir) {
             std::ofstream{dir / "copy"} << "copy";
             ASSERT_EQ(std::rename((dir / "copy").c_str(), file.c_str()), 0);
         },
         true},
        {"removed", [](const fs::path& file, const fs::path&) { ASSERT_EQ(std::remove(file.c_str()), 0); }, true},
    };
    int n{0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path dir{Dir() / ("w" + std::to_string(n++))};
        DatabaseOptions options;
        DatabaseStatus status;
        bilingual_str error;
        const auto db{MakeSQLiteDatabase(dir, options, status, error)};
        ASSERT_TRUE(db) << error.untranslated;
        row.change(dir / "wallet.dat", dir);
        EXPECT_EQ(db->FileReplaced(), row.replaced);
    }
}

} // namespace
