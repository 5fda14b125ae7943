// Moving a legacy wallet's records into a new SQLite database before migration changes any of them.
//
// The new database is written and committed beside the legacy file first; only then is the legacy file moved
// aside, the new file put in its place and opened, and the legacy file deleted. Until that last step every failure
// puts the files back as they were, so the wallet keeps working on its legacy data and the caller's migration can
// stop cleanly instead of the process ending with nothing but a backup. A process that ends between the moves (a
// crash, a kill, a power cut) leaves the legacy file in the hidden temporary directory; the next start-up, or the
// next migration of the wallet, puts it back (RecoverInterruptedStorageMoves).

#include <wallet/wallet.h>

#include <chainparams.h>
#include <logging.h>
#include <random.h>
#include <support/allocators/zeroafterfree.h>
#include <util/fs_helpers.h>
#include <textformat.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

//! Every temporary directory of a storage move is named by this prefix and a random number.
constexpr std::string_view STAGING_PREFIX{".migrating-"};
//! The subdirectory of the temporary directory where the legacy file waits, under its own file name, while the new
//! file takes its place; its name is what puts it back after an interruption.
constexpr const char* LEGACY_ASIDE_DIR{"legacy"};

/** A fresh, owner-only directory beside the legacy file to build the new database in. */
fs::path MakeStagingDirectory(const fs::path& parent)
{
    uint64_t random;
    GetRandomBytes({reinterpret_cast<uint8_t*>(&random), sizeof(random)});
    const fs::path dir{parent / fs::PathFromString(std::string{STAGING_PREFIX} + std::to_string(random))};
    // The random name is new; a directory found there is not ours to fill.
    if (!fs::create_directory(dir)) {
        throw fs::filesystem_error("staging directory exists", dir, std::make_error_code(std::errc::file_exists));
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(dir / LEGACY_ASIDE_DIR);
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
    const fs::path set_aside{staging / LEGACY_ASIDE_DIR / legacy_file.filename()};
    bool legacy_moved{false};
    bool made_wallet_dir{false};
    bool new_in_place{false};
    std::unique_ptr<WalletDatabase> new_db;
    try {
        if (g_storage_move_committed_hook) g_storage_move_committed_hook();
        fs::rename(legacy_file, set_aside);
        legacy_moved = true;
        // Only the tests of recovery end the process here, where no timing can reach: between the two moves.
        if (CurrentChainParams().GetNetworkType() == NetworkType::Regtest &&
            std::getenv("ORRINDEL_TEST_KILL_BETWEEN_STORAGE_MOVES")) {
            std::raise(SIGKILL);
        }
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

namespace {

using RecordList = std::vector<std::pair<SerializeData, SerializeData>>;

/** Every record of the database, sorted; nothing when it cannot be read to its end. */
std::optional<RecordList> SortedRecords(WalletDatabase& db)
{
    RecordList records;
    std::unique_ptr<DatabaseBatch> batch{db.OpenBatch()};
    std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
    if (!cursor) return std::nullopt;
    DataStream key, value;
    DatabaseCursor::Status status;
    while ((status = cursor->Next(key, value)) == DatabaseCursor::Status::HAS_ROW) {
        records.emplace_back(SerializeData(key.begin(), key.end()), SerializeData(value.begin(), value.end()));
    }
    if (status != DatabaseCursor::Status::AT_END) return std::nullopt;
    std::sort(records.begin(), records.end());
    return records;
}

/** The SQLite wallet at wallet_path holds exactly the records of the legacy file: it is the move's copy, nothing
 *  written since. */
bool IsCopyOfLegacyFile(const fs::path& wallet_path, const fs::path& legacy_file)
{
    DatabaseOptions options;
    options.verify_file = false;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> legacy{MakeBerkeleyRODatabase(legacy_file, options, status, error)};
    if (!legacy) return false;
    std::unique_ptr<WalletDatabase> copy{MakeSQLiteDatabase(wallet_path, options, status, error)};
    if (!copy) return false;
    const std::optional<RecordList> legacy_records{SortedRecords(*legacy)};
    return legacy_records && SortedRecords(*copy) == legacy_records;
}

/**
 * Clears the legacy file's place of what the interrupted move put there: nothing; the new SQLite file under the
 * same name; or the directory of that name the move made, holding nothing but the new file. Only the move's exact
 * copy of the legacy records is removed: false, with nothing changed, for anything else.
 */
bool ClearPlaceOfLegacyFile(const fs::path& place, const fs::path& legacy_file)
{
    std::error_code ec;
    const fs::file_status st{fs::symlink_status(place, ec)};
    if (st.type() == fs::file_type::not_found) return true;
    if (ec) return false;
    if (fs::is_regular_file(st)) {
        // The same name for the legacy and the new file: the wallet's "wallet.dat".
        const fs::path wallet_path{place.parent_path()};
        if (place.filename() != "wallet.dat" || !IsSQLiteFile(place) || !IsCopyOfLegacyFile(wallet_path, legacy_file)) {
            return false;
        }
        fs::remove(place);
        fs::remove(fs::PathFromString(fs::PathToString(place) + "-journal"), ec);
        return true;
    }
    if (!fs::is_directory(st)) return false;
    // A legacy wallet that was a plain file became a directory of its name.
    for (const auto& entry : fs::directory_iterator(place)) {
        const std::string name{fs::PathToString(entry.path().filename())};
        if (name != "wallet.dat" && name != "wallet.dat-journal") return false;
    }
    const fs::path new_file{SQLiteFilePath(place)};
    if (fs::exists(new_file) && (!IsSQLiteFile(new_file) || !IsCopyOfLegacyFile(place, legacy_file))) return false;
    fs::remove(new_file);
    fs::remove(fs::PathFromString(fs::PathToString(new_file) + "-journal"));
    fs::remove(place);
    return true;
}

//! The earlier layout of the temporary directory kept the legacy file waiting in it directly, under this name and
//! without its own: for a wallet's directory that was its "wallet.dat", for a plain file in the wallet directory a
//! name the layout did not keep.
constexpr const char* EARLIER_LEGACY_ASIDE_FILE{"legacy.dat"};

/** Whether anything in the temporary directory may hold a wallet that is nowhere else: any file but the move's own
 *  new database (written from the records of a legacy file that was still in its place). An unreadable directory
 *  counts as holding one. */
bool StagingHoldsWalletFile(const fs::path& staging)
{
    const fs::path staged{SQLiteFilePath(staging)};
    const fs::path staged_journal{fs::PathFromString(fs::PathToString(staged) + "-journal")};
    std::error_code ec;
    for (fs::recursive_directory_iterator it{staging, ec}; !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path() == staged || it->path() == staged_journal) continue;
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) return true;
    }
    return bool(ec);
}

//! The number in a temporary directory's name, ".migrating-<n>".
std::string StagingNumber(const fs::path& staging)
{
    return fs::PathToString(staging.filename()).substr(STAGING_PREFIX.size());
}

/**
 * Puts back a legacy file left in the earlier layout, `staging`/legacy.dat: as "wallet.dat" of `dir` when that is
 * a wallet's own directory, and as "recovered-<n>.dat" when `dir` is the wallet directory itself (the wallet's
 * file name is lost, so it gets one a warning names). A file already in that place is never replaced: both stay,
 * with a warning. False when the file stays where it is.
 */
bool RecoverEarlierLayoutFile(const fs::path& dir, const fs::path& staging, const fs::path& legacy)
{
    std::error_code ec;
    const fs::path wallet_dir{WalletDirectory()};
    const bool in_wallet_dir{!wallet_dir.empty() && fs::equivalent(dir, wallet_dir, ec)};
    const fs::path place{in_wallet_dir ? dir / fs::PathFromString("recovered-" + StagingNumber(staging) + ".dat")
                                       : dir / "wallet.dat"};
    if (fs::symlink_status(place, ec).type() != fs::file_type::not_found) {
        LogWarning("Unable to put the legacy wallet file %s back to %s, which already exists; both stay where they "
                   "are", fs::PathToString(legacy), fs::PathToString(place));
        return false;
    }
    fs::rename(legacy, place, ec);
    if (ec) {
        LogError("Unable to put the legacy wallet file %s back to %s: %s", fs::PathToString(legacy),
                 fs::PathToString(place), ec.message());
        return false;
    }
    if (in_wallet_dir) {
        LogWarning("Recovered a legacy wallet file from the interrupted storage move in %s as %s: its wallet name "
                   "was not kept; load it under this name or rename it", fs::PathToString(staging),
                   fs::PathToString(place));
    } else {
        LogInfo("Recovered the legacy wallet file %s from the interrupted storage move in %s\n",
                fs::PathToString(place), fs::PathToString(staging));
    }
    return true;
}

/** Puts the legacy file of the interrupted move in `staging` (a directory in `dir`) back, and removes the
 *  temporary directory with the copies of keys it holds once nothing in it is a wallet file. */
void RecoverStorageMove(const fs::path& dir, const fs::path& staging)
{
    std::error_code ec;
    const fs::path earlier{staging / EARLIER_LEGACY_ASIDE_FILE};
    if (fs::symlink_status(earlier, ec).type() != fs::file_type::not_found) {
        if (!fs::is_regular_file(fs::symlink_status(earlier, ec)) || !RecoverEarlierLayoutFile(dir, staging, earlier)) {
            LogWarning("Leaving %s alone: it holds a wallet file", fs::PathToString(staging));
            return;
        }
    }
    std::vector<fs::path> waiting;
    for (fs::directory_iterator it{staging / LEGACY_ASIDE_DIR, ec}; !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        waiting.push_back(it->path());
    }
    if (waiting.empty()) {
        if (StagingHoldsWalletFile(staging)) {
            LogWarning("Leaving %s alone: it holds a wallet file", fs::PathToString(staging));
            return;
        }
        // Interrupted before the legacy file moved, or after the move had finished: the wallet's own file is in
        // place either way, and the rest is a copy.
        LogInfo("Removing %s, left by an interrupted wallet storage move; the wallet's file is in place\n",
                fs::PathToString(staging));
        RemoveStagingDirectory(staging);
        return;
    }
    if (waiting.size() != 1 || !fs::is_regular_file(waiting.front(), ec)) {
        LogWarning("Leaving %s alone: it does not hold one legacy wallet file", fs::PathToString(staging));
        return;
    }
    const fs::path& legacy{waiting.front()};
    const fs::path place{dir / legacy.filename()};
    try {
        if (!ClearPlaceOfLegacyFile(place, legacy)) {
            LogWarning("Unable to put the legacy wallet file %s back to %s, which holds other data; it stays where it "
                       "is", fs::PathToString(legacy), fs::PathToString(place));
            return;
        }
        fs::rename(legacy, place);
    } catch (const fs::filesystem_error& e) {
        LogError("Unable to put the legacy wallet file %s back to %s: %s", fs::PathToString(legacy),
                 fs::PathToString(place), FilesystemErrorMessage(e));
        return;
    }
    LogInfo("Recovered the legacy wallet file %s from the interrupted storage move in %s\n", fs::PathToString(place),
            fs::PathToString(staging));
    if (StagingHoldsWalletFile(staging)) {
        LogWarning("Leaving %s alone: it holds a wallet file", fs::PathToString(staging));
        return;
    }
    RemoveStagingDirectory(staging);
}

} // namespace

void RecoverInterruptedStorageMoves(const fs::path& dir)
{
    std::vector<fs::path> stagings;
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name{fs::PathToString(it->path().filename())};
        std::error_code type_ec;
        if (name.starts_with(STAGING_PREFIX) && it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            stagings.push_back(it->path());
        }
    }
    for (const fs::path& staging : stagings) RecoverStorageMove(dir, staging);
}

void RecoverInterruptedStorageMovesInWalletDirectory(const fs::path& wallet_dir)
{
    RecoverInterruptedStorageMoves(wallet_dir);
    std::error_code ec;
    for (fs::directory_iterator it{wallet_dir, ec}; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) RecoverInterruptedStorageMoves(it->path());
    }
}

} // namespace wallet
