// Moving a legacy wallet's records into a new SQLite database before migration changes any of them.
//
// The new database is written and committed beside the legacy file first; only then is the legacy file moved
// aside, the new file put in its place and opened, and the legacy file deleted. Until that last step every failure
// puts the files back as they were, so the wallet keeps working on its legacy data and the caller's migration can
// stop cleanly instead of the process ending with nothing but a backup.

#include <wallet/wallet.h>

#include <random.h>
#include <support/allocators/zeroafterfree.h>
#include <util/fs_helpers.h>
#include <textformat.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {

std::function<void()> g_storage_move_committed_hook;

namespace {

/** One record as the old database gave it; both buffers are wiped on release, as they may hold keys. */
struct MovedRecord {
    SerializeData key;
    SerializeData value;
};

bilingual_str MoveError(const std::string& text)
{
    return bilingual_str::FromPlainText(text);
}

/** A fresh, owner-only directory beside the legacy file to build the new database in. */
fs::path MakeStagingDirectory(const fs::path& parent)
{
    uint64_t random;
    GetRandomBytes({reinterpret_cast<uint8_t*>(&random), sizeof(random)});
    const fs::path dir{parent / fs::PathFromString(".migrating-" + std::to_string(random))};
    // The random name is new; a directory found there is not ours to fill.
    if (!fs::create_directory(dir)) {
        throw fs::filesystem_error("staging directory exists", dir, std::make_error_code(std::errc::file_exists));
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    return dir;
}

/** Removes the staging directory and anything left in it; a failure is only logged, the move's outcome stands. */
void RemoveStagingDirectory(const fs::path& dir)
{
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) LogWarning("Unable to remove the temporary directory %s: %s", fs::PathToString(dir), ec.message());
}

/** Writes every record into a new SQLite database in `dir` in one transaction. The database is closed again when
 *  this returns; false with error set when any step failed. */
bool WriteStagedDatabase(const fs::path& dir, const std::vector<MovedRecord>& records, bilingual_str& error)
{
    DatabaseOptions options;
    options.must_create = true;
    options.required_format = DatabaseFormat::SQLITE;
    DatabaseStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> db{OpenWalletDatabase(dir, options, status, open_error)};
    if (!db) {
        error = open_error;
        return false;
    }
    std::unique_ptr<DatabaseBatch> batch{db->OpenBatch()};
    if (!batch->TxnBegin()) {
        error = MoveError("Error: Unable to begin a transaction on the new SQLite database");
        return false;
    }
    for (const MovedRecord& record : records) {
        if (!batch->WriteKey(DataStream{record.key}, DataStream{record.value}, /*overwrite=*/true)) {
            batch->TxnAbort();
            error = MoveError("Error: Unable to write a record to the new SQLite database");
            return false;
        }
    }
    if (!batch->TxnCommit()) {
        error = MoveError("Error: Unable to commit the records to the new SQLite database");
        return false;
    }
    return true;
}

} // namespace

bool CWallet::MoveStorageToSQLite(bilingual_str& error)
{
    WalletLogPrintf("Migrating wallet storage database from BerkeleyDB to SQLite.\n");
    WalletDatabase& old_db{GetWalletDatabase()};
    if (old_db.FormatName() == "sqlite") {
        error = MoveError("Error: This wallet already uses SQLite");
        return false;
    }

    std::vector<MovedRecord> records;
    {
        std::unique_ptr<DatabaseBatch> batch{old_db.OpenBatch()};
        std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
        if (!cursor) {
            error = MoveError("Error: Unable to begin reading all records in the database");
            return false;
        }
        DataStream key, value;
        DatabaseCursor::Status status;
        while ((status = cursor->Next(key, value)) == DatabaseCursor::Status::HAS_ROW) {
            records.push_back({SerializeData(key.begin(), key.end()), SerializeData(value.begin(), value.end())});
        }
        if (status != DatabaseCursor::Status::AT_END) {
            error = MoveError("Error: Unable to read all records in the database");
            return false;
        }
    }

    const std::vector<fs::path> old_files{old_db.FilePaths()};
    if (old_files.empty()) {
        error = MoveError("Error: The wallet database names no file to move");
        return false;
    }
    const fs::path legacy_file{old_files.front()};
    const fs::path configured_dir{WalletDirectory()};
    if (configured_dir.empty()) {
        error = MoveError("Error: The wallet directory is not available");
        return false;
    }
    // A wallet that was a plain file in the wallet directory becomes a directory of that name holding "wallet.dat".
    const fs::path wallet_dir{fs::absolute(configured_dir)};
    const fs::path wallet_path{JoinAbsolutePath(wallet_dir, fs::PathFromString(GetName()))};
    const fs::path new_file{SQLiteFilePath(wallet_path)};

    fs::path staging;
    try {
        staging = MakeStagingDirectory(legacy_file.parent_path());
    } catch (const fs::filesystem_error& e) {
        error = MoveError(textformat::format("Error: Unable to create a temporary directory for the new database: %s",
                                             FilesystemErrorMessage(e)));
        return false;
    }
    if (!WriteStagedDatabase(staging, records, error)) {
        RemoveStagingDirectory(staging);
        return false;
    }

    // The legacy file steps aside rather than going at once, so that a failure to put the new file in place
    // can still bring it back.
    const fs::path set_aside{staging / "legacy.dat"};
    bool legacy_moved{false};
    bool made_wallet_dir{false};
    bool new_in_place{false};
    std::unique_ptr<WalletDatabase> new_db;
    try {
        if (g_storage_move_committed_hook) g_storage_move_committed_hook();
        fs::rename(legacy_file, set_aside);
        legacy_moved = true;
        if (!fs::exists(wallet_path)) {
            CreatePrivateDirectories(wallet_path);
            made_wallet_dir = true;
        }
        fs::rename(SQLiteFilePath(staging), new_file);
        new_in_place = true;
        // The wallet's own directory holds its keys now as before, whatever mode the legacy one was given.
        std::error_code same_ec;
        if (!made_wallet_dir && !fs::equivalent(wallet_path, wallet_dir, same_ec)) {
            fs::permissions(wallet_path, fs::perms::owner_all, fs::perm_options::replace);
        }

        DatabaseOptions options;
        options.must_exist = true;
        options.required_format = DatabaseFormat::SQLITE;
        // Written and committed a moment ago: a full check of every page would only cost time.
        options.verify_file = false;
        DatabaseStatus status;
        bilingual_str open_error;
        new_db = OpenWalletDatabase(wallet_path, options, status, open_error);
        if (!new_db) throw std::runtime_error(open_error.untranslated);
    } catch (const std::exception& e) {
        std::error_code ec;
        if (new_in_place) fs::remove(new_file, ec);
        if (made_wallet_dir) fs::remove(wallet_path, ec);
        if (legacy_moved) fs::rename(set_aside, legacy_file, ec);
        if (ec) {
            // Left where it is, the legacy data is at least not deleted: the temporary directory keeps it.
            LogError("Unable to restore the legacy wallet file %s from %s: %s", fs::PathToString(legacy_file),
                     fs::PathToString(set_aside), ec.message());
        } else {
            RemoveStagingDirectory(staging);
        }
        error = MoveError(textformat::format("Error: Unable to put the new SQLite database in place: %s", e.what()));
        return false;
    }

    // Only the legacy records in memory still refer to the old database: it goes with them.
    m_database = std::move(new_db);
    RemoveStagingDirectory(staging);
    return true;
}

} // namespace wallet
