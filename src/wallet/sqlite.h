// The wallet's writable database: one SQLite 3 file "wallet.dat" holding one table of key/value blobs.

#ifndef ORRINDEL_WALLET_SQLITE_H
#define ORRINDEL_WALLET_SQLITE_H

#include <util/fs.h>
#include <util/semaphore.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/file_reservation.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace wallet {

class SQLiteDatabase;

/** Live SQLiteDatabase objects that passed library set-up; the library is shut down when it returns to 0. */
extern int g_sqlite_users;
/** Serialises library set-up, initialisation and shutdown between databases on different threads. */
extern std::mutex g_sqlite_users_mutex;

/** Runs a statement text on a database's connection, without a row callback. Stateless; tests replace it to make
 *  the transaction statements fail. */
class SQliteExecHandler
{
public:
    virtual ~SQliteExecHandler() = default;
    /** The SQLite result code. */
    virtual int Exec(SQLiteDatabase& database, const std::string& statement);
};

/** A cursor over one statement. The statement reads the range vectors in place, so they live as long as the cursor;
 *  the cursor is destroyed before its batch is closed. One thread at a time. */
//! A prepared statement finalized when its last holder lets go: the batch that keeps it for reuse, or a cursor.
using SharedStatement = std::shared_ptr<sqlite3_stmt>;

class SQLiteCursor : public DatabaseCursor
{
public:
    //! The cursor's statement; a batch's kept one is reset on the cursor's destruction, ready for the next cursor.
    SharedStatement m_stmt;
    std::vector<std::byte> m_range_start; //!< lower bound of a prefix cursor
    std::vector<std::byte> m_range_end;   //!< upper bound; empty when the range has none

    SQLiteCursor() = default;
    SQLiteCursor(std::vector<std::byte> start, std::vector<std::byte> end)
        : m_range_start{std::move(start)}, m_range_end{std::move(end)} {}
    ~SQLiteCursor() override;

    Status Next(DataStream& key, DataStream& value) override;
};

/** The record statements every batch uses, prepared on one connection. */
struct SQLiteRecordStatements {
    sqlite3_stmt* read{nullptr};
    sqlite3_stmt* insert{nullptr};
    sqlite3_stmt* overwrite{nullptr};
    sqlite3_stmt* erase{nullptr};
    sqlite3_stmt* erase_prefix{nullptr};

    std::array<sqlite3_stmt*, 5> All() const { return {read, insert, overwrite, erase, erase_prefix}; }
};

/**
 * A batch on an SQLiteDatabase: five record statements (a set an earlier batch gave back, or prepared anew),
 * reused for every record and given back at Close, and at most one transaction. All
 * batches of a database share its connection; writes of other batches wait while one batch holds the database's
 * write lock (from TxnBegin to its commit or abort, or for one write statement). Construction and cursor set-up
 * throw std::runtime_error when a statement cannot be prepared; Close throws when a reconnection fails. Everything
 * else answers false, null or FAILED and logs a warning. One thread at a time per batch.
 */
class SQLiteBatch : public DatabaseBatch
{
public:
    explicit SQLiteBatch(SQLiteDatabase& database);
    ~SQLiteBatch() override;

    /** Replaces the handler that runs the transaction statements (tests inject failures this way). */
    void SetExecHandler(std::unique_ptr<SQliteExecHandler>&& handler) { m_exec_handler = std::move(handler); }

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override;
    bool EraseRecord(DataStream&& key) override;
    bool HasRecord(DataStream&& key) override;
    void FlushBatch() override {}
    /** Aborts an open transaction (logging a warning) and releases the statements. When the abort fails the
     *  connection is closed and reopened, which drops the transaction's changes and frees the write lock. */
    void Close() override;
    bool ErasePrefix(std::span<const std::byte> prefix) override;
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) override;
    /** Counts over the key index alone, which is far smaller than the records it counts. */
    std::optional<uint64_t> CountPrefix(std::span<const std::byte> prefix) override;
    /** Waits for the write lock while another thread's batch holds it. On the thread whose batch holds the open
     *  transaction, the transaction nests in that one instead (a savepoint: its abort undoes its own writes, its
     *  commit leaves them to the outer commit), and a write outside any transaction of this batch joins the open
     *  one: the outer transaction stores everything its thread writes meanwhile, or nothing. After a write failed in
     *  a way that made SQLite roll the transaction back, every later write, erasure and the commit of it (and of
     *  any transaction nested in it) fail; its abort succeeds. */
    bool TxnBegin() override;
    bool TxnCommit() override;
    bool TxnAbort() override;
    bool InTransaction() override { return m_in_txn; }

private:
    void PrepareStatements();
    bool ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob);
    /** True (and logged) when the batch is in a transaction that SQLite has ended by itself: no write may run. */
    bool RefuseInEndedTxn() const;
    /** Steps a bound write statement, under the write lock when no transaction holds it. */
    bool StepWrite(sqlite3_stmt* stmt, const char* what);
    /** Runs the commit or rollback of the open transaction and, when it succeeds, frees the write lock. A
     *  transaction SQLite has rolled back by itself fails its commit and ends with its abort, which succeeds. */
    bool EndTransaction(bool commit);
    /** Ends the savepoint of a transaction nested in the thread's open one. */
    bool EndNested(bool commit);
    /** Runs a transaction statement through the handler: its SQLite result code; a failure is noted with the
     *  database. */
    int Exec(const std::string& statement);

    SQLiteDatabase& m_database;
    std::unique_ptr<SQliteExecHandler> m_exec_handler;
    SQLiteRecordStatements m_stmts;
    //! The prefix cursor statements, with an upper bound and without one, prepared by the first such cursor and
    //! lent to each later one that finds them free.
    SharedStatement m_prefix_cursor_stmts[2];
    bool m_in_txn{false};
    //! The transaction is a savepoint inside the one another batch of this thread holds.
    bool m_nested{false};
    std::string m_savepoint;
};

/**
 * One SQLite wallet file, opened by the constructor with an exclusive lock that keeps other processes out until the
 * connection closes. The connection runs in serialised mode and is shared by every batch, from any thread; all its
 * batches and cursors are destroyed before the database. A new file and any directory made for it are readable by
 * their owner only.
 */
class SQLiteDatabase : public WalletDatabase
{
public:
    /** Sets up the library and opens `file` in `dir`; in memory, no file or directory is touched and the records
     *  live as long as the connection (a Close drops them). Throws std::runtime_error on any failure. */
    SQLiteDatabase(const fs::path& dir, const fs::path& file, const DatabaseOptions& options, bool in_memory = false);
    /** Closes the connection; a connection that cannot be closed is logged, never thrown, and keeps its use of
     *  the library. */
    ~SQLiteDatabase() override;

    void Open() override;
    void AcquireRef() override;
    void ReleaseRef() override;
    /** Runs "VACUUM"; the prefix is ignored. */
    bool Compact(std::optional<std::span<const std::byte>> skip_prefix = std::nullopt) override;
    /** An online backup into `dest`; a file this call creates is made 0600, and removed again when the backup
     *  fails. The copy is written to a temporary file of this call's own beside the destination, named
     *  "<destination>.backup-in-progress.<16 hex digits>" and locked (flock) until it is renamed over the
     *  destination or removed; such files that no running call holds (a killed backup's) are removed first. */
    bool Backup(const std::string& dest, BackupFailure* failure = nullptr) const override;
    void FlushAll() override {}
    /** Throws std::runtime_error when the connection cannot be closed (statements still open); it stays open. */
    void Close() override;
    bool PeriodicFlush() override { return false; }
    void BumpUpdateCount() override { ++m_update_counter; }
    void ReloadEnvironment() override {}
    std::string FilePathText() const override { return m_file; }
    std::vector<fs::path> FilePaths() const override;
    std::string FormatName() const override { return "sqlite"; }
    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close = true) override;
    uint64_t LackOfSpaceFailures() const override { return m_lack_of_space_failures.load(); }
    std::string LastWriteFailure() const override;
    bool FileReplaced() const override;
    /** Counts a failed write (its SQLite result code) in LackOfSpaceFailures when it, or the system's error behind
     *  it, says that there is no room; keeps the reason of any other as LastWriteFailure. */
    void NoteWriteFailure(int result);

    /** The connection is open and inside a transaction. */
    bool HasActiveTxn() const;
    /** Checks the application id, the schema version and the file's integrity; on failure `error` says why. */
    bool VerifyFile(bilingual_str& error);

    const fs::path m_dir;       //!< directory of the file
    const std::string m_file;   //!< full path of the file as passed in, UTF-8
    CountingSemaphore m_write_lock{1};
    /** The thread whose batch holds the open transaction (and the write lock), or none. Set and cleared by that
     *  thread under the lock; other threads only compare it with their own id, which it never equals. */
    std::atomic<std::thread::id> m_txn_thread{};
    //! Savepoints opened on the owning thread, to name each uniquely. Touched by that thread alone.
    uint64_t m_savepoint_count{0};
    /** The calling thread holds the open transaction: its writes outside a transaction of their own join it. */
    bool ThreadHoldsTxn() const { return m_txn_thread.load() == std::this_thread::get_id(); }
    sqlite3* m_db{nullptr};     //!< null while closed
    const bool m_unsafe_sync;
    const bool m_in_memory;     //!< a private in-memory database: no file, FilePaths empty
    //! The file's hold against backups, from before the first open until the object is gone; none in memory.
    std::optional<DatabaseFileReservation> m_reservation;
    //! Device and inode of the file as the connection was opened on it, for FileReplaced; set by Open.
    std::optional<std::pair<uint64_t, uint64_t>> m_opened_file;

    /** A set a closed batch gave back, if any. Preparing the set costs more than most of the writes a batch makes
     *  (a wallet opens a batch per record it stores), so closed batches leave theirs for the next one. */
    std::optional<SQLiteRecordStatements> TakeSpareStatements();
    /** Keeps the reset set for a later batch, or finalizes it when enough are kept already. */
    void GiveBackStatements(const SQLiteRecordStatements& statements) noexcept;

private:
    /** Closes the connection and gives back this object's use of the library. */
    void Cleanup() noexcept;
    /** Finalizes the kept sets: the connection cannot close while they exist. */
    void FinalizeSpareStatements() noexcept;

    std::mutex m_spare_statements_mutex;
    std::vector<SQLiteRecordStatements> m_spare_statements; // guarded by m_spare_statements_mutex
    std::atomic<uint64_t> m_lack_of_space_failures{0};      // failed writes so far that found no room
    mutable std::mutex m_write_failure_mutex;
    std::string m_last_write_failure;                       // guarded by m_write_failure_mutex
};

/**
 * Opens (or creates) the SQLite wallet file of the wallet path. On failure returns null with `status` LOAD_FAILED
 * (the open threw) or VERIFY_FAILED (the file check failed) and the reason in `error`.
 */
std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error);

/**
 * The value of one record of an SQLite wallet file, read on a read-only connection of its own, without loading or
 * locking the wallet beyond the read; nullopt when the file holds no such record. Throws std::runtime_error with
 * SQLite's reason when the file cannot be read (held by another process, damaged, no wallet table).
 */
std::optional<std::vector<std::byte>> ReadSQLiteRecord(const fs::path& file, std::span<const std::byte> key);

/** A new, empty wallet database held in memory by its own connection, for tests and fuzzing; nothing on disk. Throws
 *  std::runtime_error on failure. */
std::unique_ptr<SQLiteDatabase> MakeInMemorySQLiteDatabase();

} // namespace wallet

#endif // ORRINDEL_WALLET_SQLITE_H
