#include <wallet/db.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <textformat.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <wallet/file_reservation.h>
#include <wallet/loaded_wallets.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <ios>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {
DataStream IntRecordKey(const std::string& type)
{
    DataStream key;
    key.reserve(1000);
    key << type;
    return key;
}
} // namespace

bool DatabaseBatch::ReadInt(const std::string& type, int32_t& value)
{
    DataStream stored;
    if (!ReadKey(IntRecordKey(type), stored)) return false;
    try {
        stored >> value;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return true;
}

bool DatabaseBatch::WriteInt(const std::string& type, int32_t value, bool overwrite)
{
    DataStream stored;
    stored.reserve(10000);
    stored << value;
    return WriteKey(IntRecordKey(type), std::move(stored), overwrite);
}

fs::path WalletDirectory()
{
    if (g_args_manager.IsOptionGiven("-walletdir")) {
        fs::path dir{g_args_manager.GetPathOption("-walletdir")};
        std::error_code ec;
        if (!fs::is_directory(StatusOrQueryError(dir, ec)) && !ec) return {};
        return dir;
    }
    const fs::path datadir{g_args_manager.GetDataDirectory(/*network=*/true)};
    std::error_code ec;
    if (fs::is_directory(datadir / "wallets", ec)) return datadir / "wallets";
    return datadir;
}

fs::path SQLiteFilePath(const fs::path& path)
{
    return path / "wallet.dat";
}

fs::path BerkeleyFilePath(const fs::path& path)
{
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return path / "wallet.dat";
}

namespace {

/** Size of the file for the detectors; a failed query counts as the largest size, after a warning. */
uintmax_t DetectorFileSize(const fs::path& path)
{
    std::error_code ec;
    const uintmax_t size{fs::file_size(path, ec)};
    if (ec) {
        LogWarning("Error reading file_size: %s [%s]", ec.message(), path.Utf8String());
        return std::numeric_limits<uintmax_t>::max();
    }
    return size;
}

/**
 * The data file opened for its header, when it exists, is a regular file (following links) and holds at least
 * `min_size` bytes; null otherwise, with the system's error number in open_error (when given) for a file that is
 * there but could not be opened. Anything else is no wallet: opening a FIFO for reading would wait for a writer
 * forever, so the file is opened without waiting and checked through the descriptor it gave.
 */
FILE* OpenCandidateFile(const fs::path& path, uintmax_t min_size, int* open_error)
{
    std::error_code ec;
    const fs::file_status status{StatusOrQueryError(path, ec)};
    if (ec) {
        // A directory on the way that may not be searched: the file may well be there, and is not known absent.
        if (open_error) *open_error = ec.value();
        return nullptr;
    }
    if (!fs::is_regular_file(status)) return nullptr;
    if (DetectorFileSize(path) < min_size) return nullptr;
    int fd;
    try {
        // What is at the path may have changed since the checks above: the descriptor decides.
        fd = OpenRegularFileForReading(path);
    } catch (const NotARegularFileError&) {
        return nullptr;
    }
    if (fd < 0) {
        // Gone since the checks above, it is as missing as before them.
        if (open_error && errno != ENOENT) *open_error = errno;
        return nullptr;
    }
    FILE* file{::fdopen(fd, "rb")};
    if (!file) {
        if (open_error) *open_error = errno;
        ::close(fd);
    }
    return file;
}

/** Reads `out.size()` bytes at `offset`; false when the file is too short or the read fails. */
bool ReadHeaderBytes(FILE* file, long offset, std::span<unsigned char> out)
{
    if (std::fseek(file, offset, SEEK_SET) != 0) return false;
    return std::fread(out.data(), 1, out.size(), file) == out.size();
}

} // namespace

bool IsBDBFile(const fs::path& path, int* open_error)
{
    FILE* file{OpenCandidateFile(path, 4096, open_error)};
    if (!file) return false;
    std::array<unsigned char, 4> magic{};
    const bool read{ReadHeaderBytes(file, 12, magic)};
    std::fclose(file);
    if (!read) return false;
    static constexpr std::array<unsigned char, 4> LITTLE_ENDIAN_MAGIC{0x62, 0x31, 0x05, 0x00};
    static constexpr std::array<unsigned char, 4> BIG_ENDIAN_MAGIC{0x00, 0x05, 0x31, 0x62};
    return magic == LITTLE_ENDIAN_MAGIC || magic == BIG_ENDIAN_MAGIC;
}

bool IsSQLiteFile(const fs::path& path, int* open_error)
{
    FILE* file{OpenCandidateFile(path, 512, open_error)};
    if (!file) return false;
    std::array<unsigned char, 16> header{};
    std::array<unsigned char, 4> app_id{};
    const bool read{ReadHeaderBytes(file, 0, header) && ReadHeaderBytes(file, 68, app_id)};
    std::fclose(file);
    if (!read) return false;
    static constexpr char SQLITE_HEADER[]{"SQLite format 3"}; // 15 characters and the terminating zero
    static_assert(sizeof(SQLITE_HEADER) == 16);
    if (!std::equal(header.begin(), header.end(), reinterpret_cast<const unsigned char*>(SQLITE_HEADER))) return false;
    const MessageStartChars& message_start{CurrentChainParams().MessageStart()};
    return std::equal(app_id.begin(), app_id.end(), message_start.begin());
}

std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir)
{
    std::vector<std::pair<fs::path, std::string>> paths;

    // The node's own data may share the directory (no "-walletdir" and no "wallets" subdirectory): never walk it.
    std::set<fs::path> ignore_paths;
    try {
        ignore_paths.insert(g_args_manager.GetBlocksDirectory());
        const fs::path datadir{g_args_manager.GetDataDirectory(/*network=*/true)};
        for (const char* name : {"blktree", "blocks", "chainstate", "coins", "database", "indexes", "regtest",
                                 "signet", "testnet3"}) {
            ignore_paths.insert(datadir / name);
        }
    } catch (const std::exception& e) {
        LogWarning("Error while scanning wallet dir item: %s [%s].", e.what(), wallet_dir.Utf8String());
    }

    std::error_code ec;
    for (auto it{fs::recursive_directory_iterator(wallet_dir, ec)}; !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path entry{it->path()};
        if (ignore_paths.contains(entry)) {
            it.disable_recursion_pending();
            continue;
        }
        try {
            const fs::path path{entry.lexically_relative(wallet_dir)};
            if (IsReparsePoint(entry)) {
                // A link may lead out of the wallet directory or back into it: report it, never enter it.
                LogWarning("Not recursively searching symlink/reparse point at '%s'", entry.Utf8String());
                it.disable_recursion_pending();
            }
            if (fs::is_directory(entry)) {
                int bdb_error{0};
                int sqlite_error{0};
                if (IsBDBFile(BerkeleyFilePath(entry), &bdb_error)) {
                    paths.emplace_back(path, "bdb");
                } else if (IsSQLiteFile(SQLiteFilePath(entry), &sqlite_error)) {
                    paths.emplace_back(path, "sqlite");
                } else if (const int error{sqlite_error != 0 ? sqlite_error : bdb_error}; error != 0) {
                    // Skipped, as everything the scan cannot read; the log says why.
                    LogWarning("Error while scanning wallet dir item: %s [%s].",
                               std::system_category().message(error), entry.Utf8String());
                }
            } else if (it.depth() == 0 && fs::is_regular_file(it->symlink_status()) && entry.extension() != ".bak") {
                if (entry.filename() == "wallet.dat") {
                    if (IsBDBFile(entry)) {
                        paths.emplace_back(fs::path{}, "bdb");
                    } else if (IsSQLiteFile(entry)) {
                        paths.emplace_back(fs::path{}, "sqlite");
                    }
                } else if (IsBDBFile(entry)) {
                    paths.emplace_back(path, "bdb");
                }
            }
        } catch (const std::exception& e) {
            LogWarning("Error while scanning wallet dir item: %s [%s].", e.what(), entry.Utf8String());
            it.disable_recursion_pending();
        }
    }
    if (ec) {
        LogWarning("Error scanning directory entries under %s: %s", wallet_dir.Utf8String(), ec.message());
    }
    return paths;
}

void CreatePrivateDirectories(const fs::path& dir)
{
    std::vector<fs::path> missing;
    for (fs::path p{dir}; !p.empty() && !fs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto p{missing.rbegin()}; p != missing.rend(); ++p) {
        if (::mkdir(p->c_str(), S_IRWXU) != 0) {
            const int err{errno};
            std::error_code ec;
            if (err == EEXIST && fs::is_directory(*p, ec)) continue;
            throw fs::filesystem_error("Unable to create directory", *p, std::error_code{err, std::generic_category()});
        }
        // The umask may have taken bits away; it never adds any, but the mode is meant exactly.
        fs::permissions(*p, fs::perms::owner_all, fs::perm_options::replace);
    }
}

namespace {

std::string NotInRequiredFormat(const std::string& path)
{
    return textformat::format("Failed to load database path '%s'. Data is not in required format.", path);
}

std::string BerkeleyUnsupported(const std::string& path)
{
    return textformat::format("Failed to open database path '%s'. Build does not support Berkeley DB database format.",
                              path);
}

/** The path, or the "wallet.dat" in it, exists (following links) as something else than a directory or a regular
 *  file. */
bool HoldsNonRegularData(const fs::path& path)
{
    const auto other{[](const fs::path& p) {
        std::error_code ec;
        const fs::file_status st{fs::status(p, ec)};
        return !ec && fs::exists(st) && !fs::is_regular_file(st) && !fs::is_directory(st);
    }};
    return other(path) || other(SQLiteFilePath(path));
}

std::string AlreadyExists(const std::string& path)
{
    return textformat::format("Failed to create database path '%s'. Database already exists.", path);
}

} // namespace

std::unique_ptr<WalletDatabase> OpenWalletDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error)
{
    const std::string path_text{path.Utf8String()};
    // From the first look at the file until the database holds it itself: a backup must not rename its copy over
    // the file between the format check and the open.
    const DatabaseFileReservation reservation{SQLiteFilePath(path)};
    const auto refuse{[&](DatabaseStatus refusal, const std::string& message) -> std::unique_ptr<WalletDatabase> {
        status = refusal;
        error = bilingual_str::FromPlainText(message);
        return nullptr;
    }};

    // The path itself: a dangling link exists and is examined like anything else that is there.
    std::error_code ec;
    const fs::file_type type{fs::symlink_status(path, ec).type()};
    if (ec && type != fs::file_type::not_found) return refuse(DatabaseStatus::BAD_PATH, AccessFailedText(path, ec));
    const bool exists{type != fs::file_type::not_found};

    const auto& required{options.required_format};
    if (exists) {
        int bdb_open_error{0};
        int sqlite_open_error{0};
        const bool bdb{IsBDBFile(BerkeleyFilePath(path), &bdb_open_error)};
        const bool sqlite{IsSQLiteFile(SQLiteFilePath(path), &sqlite_open_error)};
        if (bdb && sqlite) {
            return refuse(DatabaseStatus::BAD_FORMAT,
                          textformat::format("Failed to load database path '%s'. Data is in ambiguous format.",
                                             path_text));
        }
        if (sqlite) {
            if (options.must_create) return refuse(DatabaseStatus::ALREADY_EXISTS, AlreadyExists(path_text));
            if (required && *required != DatabaseFormat::SQLITE) {
                return refuse(DatabaseStatus::BAD_FORMAT, NotInRequiredFormat(path_text));
            }
            return MakeSQLiteDatabase(path, options, status, error);
        }
        if (bdb) {
            if (options.must_create) return refuse(DatabaseStatus::ALREADY_EXISTS, AlreadyExists(path_text));
            if (required == DatabaseFormat::BDB_RO) return MakeBerkeleyRODatabase(path, options, status, error);
            if (!required || *required == DatabaseFormat::BDB) {
                return refuse(DatabaseStatus::BAD_FORMAT, BerkeleyUnsupported(path_text));
            }
            return refuse(DatabaseStatus::BAD_FORMAT, NotInRequiredFormat(path_text));
        }
        // A data file that could not even be opened (or looked up) was not looked at: its format is not in
        // question, and the user must hear why (a wrong owner or mode, no descriptor left), or the file passes for
        // damaged. Nothing is created over it either: it may hold a wallet.
        const auto [open_error, file]{sqlite_open_error != 0 ? std::pair{sqlite_open_error, SQLiteFilePath(path)}
                                                             : std::pair{bdb_open_error, BerkeleyFilePath(path)}};
        if (open_error != 0) {
            return refuse(DatabaseStatus::LOAD_FAILED, CannotOpenDataFileText(path, file, open_error));
        }
        // A data file that is no regular file (a FIFO, a device) is no wallet and never becomes one: opening it
        // could wait forever.
        if (options.must_exist || HoldsNonRegularData(path)) {
            return refuse(DatabaseStatus::BAD_FORMAT,
                          textformat::format("Failed to load database path '%s'. Data is not in recognized format.",
                                             path_text));
        }
    } else if (options.must_exist) {
        return refuse(DatabaseStatus::NOT_FOUND,
                      textformat::format("Failed to load database path '%s'. Path does not exist.", path_text));
    }

    // Nothing recognised there: a new SQLite file unless the read-only reader is asked for.
    if (!required || *required == DatabaseFormat::SQLITE) return MakeSQLiteDatabase(path, options, status, error);
    if (*required == DatabaseFormat::BDB_RO) return MakeBerkeleyRODatabase(path, options, status, error);
    return refuse(DatabaseStatus::BAD_FORMAT, BerkeleyUnsupported(path_text));
}

std::string AccessFailedText(const fs::path& path, const std::error_code& error)
{
    return textformat::format("Failed to access database path '%s': %s", path.Utf8String(), error.message());
}

std::string CannotOpenDataFileText(const fs::path& path, const fs::path& file, int error)
{
    return textformat::format("Failed to load database path '%s': cannot open %s: %s", path.Utf8String(),
                              file.Utf8String(), std::system_category().message(error));
}

void FlushWalletDatabasesIfIdle(WalletContext& context)
{
    static std::atomic<bool> running{false};
    if (running.exchange(true)) return;
    // The snapshot keeps every wallet, and so its database, alive through this run even if it is unloaded meanwhile.
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) {
        WalletDatabase& database{wallet->GetWalletDatabase()};
        const uint32_t counter{database.m_update_counter.load()};
        const int64_t now{GetTimeSeconds()};
        if (database.m_last_seen_counter != counter) {
            database.m_last_seen_counter = counter;
            database.m_last_update_time = now;
        }
        if (database.m_last_flushed_counter != counter && now - database.m_last_update_time >= 2 &&
            database.PeriodicFlush()) {
            database.m_last_flushed_counter = counter;
        }
    }
    running = false;
}

void ReadWalletDatabaseOptions(const ArgsManager& args, DatabaseOptions& options)
{
    options.unsafe_sync = args.GetBoolOption("-unsafesqlitesync", options.unsafe_sync);
    options.no_privdb = !args.GetBoolOption("-privdb", !options.no_privdb);
    options.db_log_size = args.GetIntOption("-dblogsize", options.db_log_size);
}

} // namespace wallet
