// The wallet's key/value database: the abstract database with its batches and cursors, how a database is opened,
// and where wallet files lie in the wallet directory and how they are recognised.

#ifndef ORRINDEL_WALLET_DB_H
#define ORRINDEL_WALLET_DB_H

#include <streams.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/translation.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

class ArgsManager;

namespace wallet {

/** Why a backup failed, for its caller's answer. */
struct BackupFailure {
    //! The system's error number of the step that failed: a look at the destination's links or an open of what is
    //! there, the copy (ENOSPC also when the database reports itself full). 0 for a refusal: a destination that may
    //! not be replaced (a loaded wallet's file, no regular file, no database), or whose directory does not exist.
    int error{0};
    //! The file the backup was to replace (the end of the destination's links), or the path whose look failed.
    std::string destination;
};

/**
 * A forward-only view of some records of one database. It belongs to the batch that made it and must be destroyed
 * before that batch is closed. One thread at a time.
 */
class DatabaseCursor
{
public:
    enum class Status : int32_t {
        FAILED = 0,  //!< the step failed; the backend logged why
        HAS_ROW = 1, //!< the streams hold the next record's key and value
        AT_END = 2,  //!< no further records
    };

    DatabaseCursor() = default;
    virtual ~DatabaseCursor() = default;
    DatabaseCursor(const DatabaseCursor&) = delete;
    DatabaseCursor& operator=(const DatabaseCursor&) = delete;

    /** On a record, both streams are cleared and refilled with its key and value. */
    virtual Status Next(DataStream& /*key*/, DataStream& /*value*/) { return Status::FAILED; }
};

/**
 * A short-lived view of one database through which every read, write and transaction goes. A batch belongs to one
 * database, must be destroyed before it, and is closed by its destructor; a closed batch is not used again. Keys
 * and values are the unread bytes of the streams passed in; the read positions are not moved. Operations answer
 * false (or a null cursor) on failure and log why. One thread at a time per batch; batches of one database may be
 * used from different threads, their writes being serialised by the database.
 */
class DatabaseBatch
{
public:
    /** On success the value stream's content is replaced by the stored bytes; otherwise it is left alone. */
    virtual bool ReadKey(DataStream&& key, DataStream& value) = 0;
    /** With overwrite false an existing key makes the write fail. */
    virtual bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) = 0;
    /** True when the statement ran, also when no record matched. */
    virtual bool EraseRecord(DataStream&& key) = 0;
    virtual bool HasRecord(DataStream&& key) = 0;

    DatabaseBatch() = default;
    virtual ~DatabaseBatch() = default;
    DatabaseBatch(const DatabaseBatch&) = delete;
    DatabaseBatch& operator=(const DatabaseBatch&) = delete;

    virtual void FlushBatch() = 0;
    /** Ends the batch: an open transaction is aborted, the statements are released. */
    virtual void Close() = 0;
    /** Deletes every record whose key starts with the prefix (every record for the empty prefix). */
    virtual bool ErasePrefix(std::span<const std::byte> prefix) = 0;
    /** Every record; null when the database is not open. */
    virtual std::unique_ptr<DatabaseCursor> GetNewCursor() = 0;
    /** The records whose key starts with the prefix; null on failure. */
    virtual std::unique_ptr<DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) = 0;
    /** How many records have a key starting with the prefix, for a caller that sizes its tables ahead of a scan;
     *  nullopt when the backend cannot tell cheaply or the count failed. */
    virtual std::optional<uint64_t> CountPrefix(std::span<const std::byte> /*prefix*/) { return std::nullopt; }
    /** At most one transaction per batch: a second begin, or a commit or abort without one, answers false. */
    virtual bool TxnBegin() = 0;
    virtual bool TxnCommit() = 0;
    virtual bool TxnAbort() = 0;
    /** This batch has a transaction open. */
    virtual bool InTransaction() = 0;

    /** The record keyed by the type text alone ("version", "minversion"), its first 4 bytes read as a little-endian
     *  int32; a longer value's rest is ignored. False for a missing record or a value shorter than 4 bytes. */
    bool ReadInt(const std::string& type, int32_t& value);
    /** Writes the 4 little-endian bytes of value under the type text; the result of WriteKey. */
    bool WriteInt(const std::string& type, int32_t value, bool overwrite = true);
};

/**
 * One wallet's key/value database, created open by its backend's factory and owned by its wallet. `Close` then
 * `Open` reconnects the same object. The update counter may be touched from any thread; the three idle-job
 * counters only by the idle job, which runs alone. Everything else follows the backend's rules.
 */
class WalletDatabase
{
public:
    WalletDatabase() = default;
    virtual ~WalletDatabase() = default;
    WalletDatabase(const WalletDatabase&) = delete;
    WalletDatabase& operator=(const WalletDatabase&) = delete;

    /** Opens the storage unless it is open. Throws std::runtime_error on failure. */
    virtual void Open() = 0;
    /** Not used by any caller. */
    virtual void AcquireRef() = 0;
    virtual void ReleaseRef() = 0;
    /** Rewrites the file without free space, leaving out the records under `skip_prefix` where the backend can.
     *  True on success. */
    virtual bool Compact(std::optional<std::span<const std::byte>> skip_prefix = std::nullopt) = 0;
    /** Copies the whole database to the file named by the UTF-8 text. True on success; on failure, fills `failure`
     *  when given. */
    virtual bool Backup(const std::string& dest, BackupFailure* failure = nullptr) const = 0;
    virtual void FlushAll() = 0;
    /** Closes the storage; the object may be opened again. */
    virtual void Close() = 0;
    /** Flushes when that is cheap; true when something was flushed. */
    virtual bool PeriodicFlush() = 0;
    /** Counts one write. */
    virtual void BumpUpdateCount() = 0;
    /** Hook called right after `Compact`. */
    virtual void ReloadEnvironment() = 0;
    /** The database file's path as UTF-8 text, for messages and logs. */
    virtual std::string FilePathText() const = 0;
    /** Every file that belongs to the database. */
    virtual std::vector<fs::path> FilePaths() const = 0;
    /** "sqlite" or "bdb_ro". */
    virtual std::string FormatName() const = 0;
    /** A new batch on this database; it must be destroyed before the database. */
    virtual std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close = true) = 0;
    /** Writes that have failed for lack of room so far (no space or file entry left on the disk, a quota reached, or
     *  the database reporting itself full): a caller compares it around a failed operation to tell a full disk from
     *  another failure. Any thread. */
    virtual uint64_t LackOfSpaceFailures() const { return 0; }
    /** Why the last write failed that was not for lack of room: the system's reason ("cannot open <file>: <the
     *  system's reason>" for a file it could not open); empty when none failed so or the backend cannot say. Any
     *  thread. */
    virtual std::string LastWriteFailure() const { return {}; }
    /** The file under the database's path is no longer the one it opened (renamed over or removed since): what
     *  its writes failed on is not what the path holds. False when the backend cannot say. */
    virtual bool FileReplaced() const { return false; }

    std::atomic<uint32_t> m_update_counter{0}; //!< writes since this object was created
    uint32_t m_last_seen_counter{0};           //!< counter value the idle job saw last
    uint32_t m_last_flushed_counter{0};        //!< counter value at the last periodic flush that succeeded
    int64_t m_last_update_time{0};             //!< seconds; when the idle job last saw the counter change
};

/** Tells whether a write of the database failed for lack of room since this object was made: made before an
 *  operation, asked once it failed. A failure of another thread's write meanwhile counts too. */
class LackOfSpaceWatch
{
public:
    explicit LackOfSpaceWatch(const WalletDatabase& database)
        : m_database{database}, m_failures_before{database.LackOfSpaceFailures()} {}
    bool Seen() const { return m_database.LackOfSpaceFailures() != m_failures_before; }

private:
    const WalletDatabase& m_database;
    const uint64_t m_failures_before;
};

/** The tags are the words used in dump files, `FormatName` and directory listings. */
enum class DatabaseFormat : int32_t {
    BDB = 0,      //!< "bdb": legacy Berkeley DB wallet, never opened read-write
    SQLITE = 1,   //!< "sqlite"
    BDB_RO = 2,   //!< "bdb_ro": legacy wallet through the read-only reader
    BDB_SWAP = 3, //!< "bdb_swap": legacy wallet of the other byte order
};

/** The outcome of opening, creating or restoring a wallet database. */
enum class DatabaseStatus : int32_t {
    SUCCESS = 0,
    BAD_PATH = 1,
    BAD_FORMAT = 2,
    ALREADY_LOADED = 3,
    ALREADY_EXISTS = 4,
    NOT_FOUND = 5,
    CREATE_FAILED = 6,
    LOAD_FAILED = 7,
    VERIFY_FAILED = 8,
    ENCRYPT_FAILED = 9,
    BAD_BACKUP_FILE = 10,
    //! opening or creating the database found no room on the disk; the error holds the backend's reason, and
    //! callers answer it as LOAD_FAILED unless they say more
    NO_SPACE = 11,
};

/** The database could not be opened or created for lack of room on the disk (no space or file entry left, a quota
 *  reached); what() is the backend's reason. */
class DatabaseFullError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** How a database is opened or created. */
struct DatabaseOptions {
    bool must_exist{false};                        //!< fail unless a database is already present
    bool must_create{false};                       //!< fail if a database is already present
    std::optional<DatabaseFormat> required_format; //!< the format existing data must have, or the one to create
    uint64_t new_wallet_flags{0};                  //!< flags of a wallet being created
    SecureString new_wallet_passphrase;            //!< passphrase of a wallet being created; wiped on release
    bool verify_file{true};                        //!< run the backend's file check right after opening
    bool unsafe_sync{false};                       //!< let SQLite skip waiting for disk flushes
    bool no_privdb{false};                         //!< negation of "-privdb"; read by neither backend
    int64_t db_log_size{100};                      //!< "-dblogsize"; read by neither backend
};

/**
 * The wallet directory: "-walletdir" when given (empty when that is not a directory; kept when its status cannot be
 * read, so that what opens a wallet in it says why), else the network data directory's "wallets" subdirectory when
 * it exists, else the network data directory. Reads the global options.
 */
fs::path WalletDirectory();

/** The data file of an SQLite wallet: always the wallet path joined with "wallet.dat". */
fs::path SQLiteFilePath(const fs::path& path);

/** The data file of a legacy wallet: the path itself when it is a regular file (following links), else the path
 *  joined with "wallet.dat". */
fs::path BerkeleyFilePath(const fs::path& path);

/**
 * Whether the data file carries the btree magic of a legacy wallet at offset 12 (either byte order) and holds at
 * least 4096 bytes. False for a missing or unreadable file; with open_error, a file that is there but could not be
 * opened (out of descriptors, say), or whose status could not be read for anything but its absence (a directory on
 * the way that may not be searched), leaves the system's error number there. Never throws.
 */
bool IsBDBFile(const fs::path& path, int* open_error = nullptr);

/**
 * Whether the data file starts with the SQLite header and carries the selected network's message-start bytes as
 * its application id, holding at least 512 bytes. False for a missing or unreadable file; open_error as IsBDBFile.
 */
bool IsSQLiteFile(const fs::path& path, int* open_error = nullptr);

/**
 * The wallets under the wallet directory as (path relative to it, "bdb" or "sqlite"), in the walk's order. A
 * "wallet.dat" directly in the directory is listed with the empty path. Linked directories are examined but not
 * entered, and the node's own data directories are skipped. Never throws; problems are logged as warnings.
 */
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir);

/**
 * Creates the directory and its missing parents, each one readable only by its owner (0700), whatever the
 * process's umask. Directories that exist are left as they are. Throws fs::filesystem_error on failure.
 */
void CreatePrivateDirectories(const fs::path& dir);

/**
 * Opens the database at a wallet path (a wallet directory, or a legacy data file itself) with the backend for what
 * the path holds: SQLite for SQLite data and for a path holding nothing recognised (creating the file), the
 * read-only legacy reader for legacy data when `required_format` is BDB_RO. Refusals come before either backend
 * touches the path, so they create and change nothing. On failure returns null and sets `status` and an
 * untranslated `error`; on success the backend sets SUCCESS. A path whose status cannot be read is refused
 * (BAD_PATH, AccessFailedText), and so is a data file that is there and cannot be opened or looked up, whatever the
 * options (LOAD_FAILED, CannotOpenDataFileText): nothing is created where nothing could be looked at.
 */
std::unique_ptr<WalletDatabase> OpenWalletDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error);

/** "Failed to access database path '<path>': <the system's reason>", for a wallet path whose status query failed for
 *  anything but its absence. */
std::string AccessFailedText(const fs::path& path, const std::error_code& error);

/** "Failed to load database path '<path>': cannot open <file>: <the system's reason>", for the wallet at path whose
 *  data file is there, or may be, and cannot be opened or looked up (`error`: the system's error number). */
std::string CannotOpenDataFileText(const fs::path& path, const fs::path& file, int error);

struct WalletContext;

/**
 * The idle job, every 500 ms on the scheduler thread: notes when each loaded wallet's update counter last changed
 * and asks a database that has seen no write for at least two seconds (mockable clock) for a periodic flush. Runs
 * never overlap: a call made while another runs returns at once.
 */
void FlushWalletDatabasesIfIdle(WalletContext& context);

/** Overwrites `unsafe_sync`, `no_privdb` and `db_log_size` from "-unsafesqlitesync", "-privdb" and "-dblogsize",
 *  each option defaulting to the field's current value. */
void ReadWalletDatabaseOptions(const ArgsManager& args, DatabaseOptions& options);

} // namespace wallet

#endif // ORRINDEL_WALLET_DB_H
