#include <wallet/sqlite.h>

#include <chainparams.h>
#include <logging.h>
#include <textformat.h>
#include <util/fs_helpers.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

int g_sqlite_users{0};
std::mutex g_sqlite_users_mutex;

namespace {

constexpr int32_t WALLET_SCHEMA_VERSION{0};

void ErrorLogCallback(void* arg, int code, const char* msg)
{
    // The hook is installed with no user argument: anything else means the library was configured by someone else.
    assert(arg == nullptr);
    LogWarning("SQLite Error. Code: %d. Message: %s", code, msg);
}

int TraceSqlCallback(unsigned code, void* context, void* param1, void* /*param2*/)
{
    if (code != SQLITE_TRACE_STMT) return 0;
    auto* database{static_cast<const SQLiteDatabase*>(context)};
    auto* stmt{static_cast<sqlite3_stmt*>(param1)};
    // Only statements that change nothing show their bound values: the keys and values a write stores, which may be
    // key material, never reach the log.
    char* expanded{sqlite3_stmt_readonly(stmt) ? sqlite3_expanded_sql(stmt) : nullptr};
    const char* sql{expanded ? expanded : sqlite3_sql(stmt)};
    LogTrace(VNLog::WALLETDB, "[%s] SQLite Statement: %s\n", database->FilePathText(), std::string{sql ? sql : ""});
    if (expanded) sqlite3_free(expanded);
    return 0;
}

/** Binds the span without copying; an empty span is a zero-length blob, never SQL NULL, so it compares as bytes. */
bool BindBlobToStatement(sqlite3_stmt* stmt, int index, std::span<const std::byte> blob, const std::string& description)
{
    static constexpr unsigned char EMPTY{0};
    const void* data{blob.empty() ? static_cast<const void*>(&EMPTY) : blob.data()};
    const int res{sqlite3_bind_blob(stmt, index, data, static_cast<int>(blob.size()), SQLITE_STATIC)};
    if (res != SQLITE_OK) {
        LogWarning("Unable to bind %s to statement: %s", description, sqlite3_errstr(res));
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
        return false;
    }
    return true;
}

/** Prepares text into out, finalized when its last holder lets go. */
int PrepareSharedStatement(sqlite3* db, const char* text, SharedStatement& out)
{
    sqlite3_stmt* stmt{nullptr};
    const int res{sqlite3_prepare_v2(db, text, -1, &stmt, nullptr)};
    if (res != SQLITE_OK) return res;
    out = SharedStatement{stmt, [](sqlite3_stmt* done) {
                              const int finalized{sqlite3_finalize(done)};
                              if (finalized != SQLITE_OK) {
                                  LogWarning("Cursor closed but could not finalize cursor statement: %s",
                                             sqlite3_errstr(finalized));
                              }
                          }};
    return SQLITE_OK;
}

/** The keys with the prefix are the range [prefix, end), end the prefix incremented as a big-endian number of the
 *  same length. A prefix of 0xff bytes only (and the empty one) has no upper bound: the end is empty. */
std::vector<std::byte> PrefixRangeEnd(std::span<const std::byte> prefix)
{
    std::vector<std::byte> end_range(prefix.begin(), prefix.end());
    for (auto it{end_range.rbegin()}; it != end_range.rend(); ++it) {
        if (*it == std::byte{0xff}) {
            *it = std::byte{0x00};
            continue;
        }
        *it = static_cast<std::byte>(std::to_integer<unsigned>(*it) + 1);
        return end_range;
    }
    return {};
}

std::span<const std::byte> StreamBytes(const DataStream& stream)
{
    return {stream.data(), stream.size()};
}

std::optional<int32_t> QueryPragmaInt(sqlite3* db, const std::string& key, const std::string& description,
                                      bilingual_str& error)
{
    const std::string stmt_text{"PRAGMA " + key};
    sqlite3_stmt* pragma_read_stmt{nullptr};
    int ret{sqlite3_prepare_v2(db, stmt_text.c_str(), -1, &pragma_read_stmt, nullptr)};
    if (ret != SQLITE_OK) {
        sqlite3_finalize(pragma_read_stmt);
        error = bilingual_str::FromPlainText(textformat::format(
            "SQLiteDatabase: Failed to prepare the statement to fetch %s: %s", description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    ret = sqlite3_step(pragma_read_stmt);
    if (ret != SQLITE_ROW) {
        sqlite3_finalize(pragma_read_stmt);
        error = bilingual_str::FromPlainText(
            textformat::format("SQLiteDatabase: Failed to fetch %s: %s", description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    const int32_t result{sqlite3_column_int(pragma_read_stmt, 0)};
    sqlite3_finalize(pragma_read_stmt);
    return result;
}

/** Whether the file system of the connection's database file has no file entry or no byte left for us (false
 *  when it cannot be asked). */
bool NoRoomLeftBeside(sqlite3* db)
{
    const char* file{db ? sqlite3_db_filename(db, "main") : nullptr};
    if (!file || !*file) return false;
    const fs::path dir{fs::PathFromString(file).parent_path()};
    if (FreeFileEntries(dir) == uint64_t{0}) return true;
    std::error_code ec;
    const fs::space_info space{fs::space(dir, ec)};
    return !ec && space.available == 0;
}

/** Whether the failure (an SQLite result code on the connection) found no room: the library answers a write the
 *  disk had no room for with SQLITE_FULL; a file it could not create (no file entry left) or sync comes back as
 *  another code, with the system's reason kept on the connection. But a file it could not create (the rollback
 *  journal) it opens once more without creating it, so that the reason kept is that open's "No such file or
 *  directory": such a failure where the file system has no room left lacked room all the same. */
bool LacksSpace(sqlite3* db, int result)
{
    const int primary{result & 0xff};
    if (primary == SQLITE_FULL) return true;
    if ((primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) || !db) return false;
    return IsLackOfSpace(sqlite3_system_errno(db)) || (primary == SQLITE_CANTOPEN && NoRoomLeftBeside(db));
}

/** The system's reason behind a failure (an SQLite result code on the connection) that found room: "cannot open
 *  <file>: <reason>" for a file the library could not open (the database file before the connection holds it, the
 *  rollback journal after), the system's reason alone for another failure that has one, and the library's text
 *  otherwise. Empty for a file that is missing, whose texts say so themselves. */
std::string SystemFailureReason(sqlite3* db, int result, const std::string& file)
{
    const int error{db ? sqlite3_system_errno(db) : 0};
    if ((result & 0xff) == SQLITE_CANTOPEN) {
        if (error == 0 || error == ENOENT) return {};
        return textformat::format("cannot open %s: %s", file, std::system_category().message(error));
    }
    if (error != 0) return std::system_category().message(error);
    return sqlite3_errstr(result);
}

/** The text with ": <reason>" for a file that could not be opened, before its line end. */
std::string WithOpenReason(sqlite3* db, int result, const std::string& file, std::string text)
{
    if ((result & 0xff) != SQLITE_CANTOPEN) return text;
    const std::string reason{SystemFailureReason(db, result, file)};
    if (reason.empty()) return text;
    const bool line_end{!text.empty() && text.back() == '\n'};
    if (line_end) text.pop_back();
    return text + ": " + reason + (line_end ? "\n" : "");
}

/** The rollback journal beside the database file, which the library opens for the first write of a transaction. */
std::string JournalOf(sqlite3* db)
{
    const char* file{db ? sqlite3_db_filename(db, "main") : nullptr};
    return textformat::format("%s-journal", file ? file : "");
}

//! Throws the failure's text: as a DatabaseFullError when it found no room.
[[noreturn]] void ThrowOpenFailure(sqlite3* db, int result, const std::string& text)
{
    if (LacksSpace(db, result)) throw DatabaseFullError{text};
    throw std::runtime_error{WithOpenReason(db, result, JournalOf(db), text)};
}

void RunPragma(sqlite3* db, const std::string& key, const std::string& value, const std::string& err_msg)
{
    const std::string stmt_text{"PRAGMA " + key + " = " + value};
    const int ret{sqlite3_exec(db, stmt_text.c_str(), nullptr, nullptr, nullptr)};
    if (ret != SQLITE_OK) {
        ThrowOpenFailure(db, ret, textformat::format("SQLiteDatabase: %s: %s\n", err_msg, sqlite3_errstr(ret)));
    }
}

/** The network's message-start bytes read as a big-endian number: SQLite stores the application id big-endian at
 *  offset 68, so the file carries the bytes in their own order. */
uint32_t ExpectedApplicationId()
{
    const MessageStartChars& start{CurrentChainParams().MessageStart()};
    return (uint32_t{start[0]} << 24) | (uint32_t{start[1]} << 16) | (uint32_t{start[2]} << 8) | uint32_t{start[3]};
}

} // namespace

int SQliteExecHandler::Exec(SQLiteDatabase& database, const std::string& statement)
{
    return sqlite3_exec(database.m_db, statement.c_str(), nullptr, nullptr, nullptr);
}

SQLiteDatabase::SQLiteDatabase(const fs::path& dir, const fs::path& file, const DatabaseOptions& options,
                               bool in_memory)
    : m_dir{dir}, m_file{file.Utf8String()}, m_unsafe_sync{options.unsafe_sync}, m_in_memory{in_memory}
{
    {
        std::lock_guard lock{g_sqlite_users_mutex};
        LogInfo("Using SQLite Version %s\n", std::string{sqlite3_libversion()});
        LogInfo("Using wallet %s\n", m_dir.Utf8String());

        if (++g_sqlite_users == 1) {
            // Set-up that fails gives its count back: a later database must try the set-up again.
            int ret{sqlite3_config(SQLITE_CONFIG_LOG, ErrorLogCallback, nullptr)};
            if (ret != SQLITE_OK) {
                --g_sqlite_users;
                throw std::runtime_error(
                    textformat::format("SQLiteDatabase: Failed to setup error log: %s\n", sqlite3_errstr(ret)));
            }
            ret = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
            if (ret != SQLITE_OK) {
                --g_sqlite_users;
                throw std::runtime_error(textformat::format(
                    "SQLiteDatabase: Failed to configure serialized threading mode: %s\n", sqlite3_errstr(ret)));
            }
        }
        const int ret{sqlite3_initialize()};
        if (ret != SQLITE_OK) {
            if (--g_sqlite_users == 0) sqlite3_shutdown();
            throw std::runtime_error(
                textformat::format("SQLiteDatabase: Failed to initialize SQLite: %s\n", sqlite3_errstr(ret)));
        }
    }

    try {
        // Held before the file is first touched: a backup renaming its copy over the file while it is being opened
        // would leave this connection on a file no longer there.
        if (!m_in_memory) m_reservation.emplace(fs::PathFromString(m_file));
        Open();
    } catch (const std::runtime_error&) {
        Cleanup();
        throw;
    }
}

SQLiteDatabase::~SQLiteDatabase()
{
    // The hold (a member) ends after the connection is closed.
    Cleanup();
}

void SQLiteDatabase::Cleanup() noexcept
{
    try {
        Close();
    } catch (const std::exception& e) {
        try {
            LogWarning("SQLiteDatabase: Connection to %s left open: %s", m_file, std::string{e.what()});
        } catch (...) {
        }
        // Statements of cursors that outlived their batch keep the connection busy: it is released with the last
        // of them, and until then it still uses the library, which therefore is not shut down.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return;
    }
    std::lock_guard lock{g_sqlite_users_mutex};
    if (--g_sqlite_users == 0) {
        const int ret{sqlite3_shutdown()};
        if (ret != SQLITE_OK) {
            try {
                LogWarning("SQLiteDatabase: Failed to shutdown SQLite: %s", sqlite3_errstr(ret));
            } catch (...) {
            }
        }
    }
}

void SQLiteDatabase::Open()
{
    const int flags{SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE};

    if (m_db == nullptr && m_in_memory) {
        const int ret{sqlite3_open_v2(":memory:", &m_db, flags | SQLITE_OPEN_MEMORY, nullptr)};
        if (ret != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
            throw std::runtime_error(
                textformat::format("SQLiteDatabase: Failed to open database: %s\n", sqlite3_errstr(ret)));
        }
        sqlite3_extended_result_codes(m_db, 1);
    }
    if (m_db == nullptr) {
        try {
            CreatePrivateDirectories(m_dir);
        } catch (const fs::filesystem_error& e) {
            if (IsLackOfSpace(e.code().value())) throw DatabaseFullError{e.what()};
            throw;
        }
        if (int error{0}; !IsDirectoryWritable(m_dir, &error)) {
            if (IsLackOfSpace(error)) {
                throw DatabaseFullError(textformat::format("SQLiteDatabase: Failed to open database in directory "
                                                            "'%s': no file can be created there (is the disk full?)",
                                                            m_dir.Utf8String()));
            }
            throw std::runtime_error(textformat::format(
                "SQLiteDatabase: Failed to open database in directory '%s': directory is not writable: %s",
                m_dir.Utf8String(), std::system_category().message(error)));
        }
        // A new wallet is private from its first byte: SQLite gives the rollback journal, which in exclusive locking
        // mode it makes at once and keeps, the mode of the database file.
        const int fd{::open(m_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
        if (fd >= 0) {
            ::close(fd);
        } else if (const int error{errno}; error != EEXIST) {
            const std::string text{textformat::format("SQLiteDatabase: Failed to open database: %s\n",
                                                      std::system_category().message(error))};
            if (IsLackOfSpace(error)) throw DatabaseFullError{text};
            throw std::runtime_error{text};
        }
        // A FIFO or a device under the file's name would hold the first read forever.
        struct stat st{};
        if (::stat(m_file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            throw std::runtime_error(textformat::format(
                "Failed to load database path '%s'. Data is not in recognized format.", m_file));
        }
        int ret{sqlite3_open_v2(m_file.c_str(), &m_db, flags, nullptr)};
        if (ret != SQLITE_OK) {
            const bool full{LacksSpace(m_db, ret)};
            const std::string text{
                WithOpenReason(m_db, ret, m_file,
                               textformat::format("SQLiteDatabase: Failed to open database: %s\n", sqlite3_errstr(ret)))};
            // A handle may come back even when the open fails; it must be released all the same.
            sqlite3_close(m_db);
            m_db = nullptr;
            if (full) throw DatabaseFullError{text};
            throw std::runtime_error{text};
        }
        if (struct stat opened{}; ::stat(m_file.c_str(), &opened) == 0) {
            m_opened_file.emplace(uint64_t(opened.st_dev), uint64_t(opened.st_ino));
        }
        ret = sqlite3_extended_result_codes(m_db, 1);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(textformat::format(
                "SQLiteDatabase: Failed to enable extended result codes: %s\n", sqlite3_errstr(ret)));
        }
        if (GetGlobalLogger().IsCategoryLevelEnabled(VNLog::WALLETDB, VNLog::Level::Trace)) {
            ret = sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, TraceSqlCallback, this);
            if (ret != SQLITE_OK) LogWarning("Failed to enable SQL tracing for %s", FilePathText());
        }
    }

    if (sqlite3_db_readonly(m_db, "main") != 0) {
        throw std::runtime_error("SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
    }

    // In exclusive locking mode the lock of this first transaction is kept until the connection closes, so no other
    // process can open the wallet meanwhile.
    RunPragma(m_db, "locking_mode", "exclusive", "Unable to change database locking mode to exclusive");
    int ret{sqlite3_exec(m_db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr)};
    if (ret != SQLITE_OK) {
        // This first transaction is also the first read of the file: only a lock held elsewhere means another user.
        // A truncated or damaged file fails here as well and is reported as what it is.
        const int primary{ret & 0xff};
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
            throw std::runtime_error("SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being "
                                     "used by another instance of Orrindel?\n");
        }
        ThrowOpenFailure(m_db, ret, textformat::format("Failed to open the wallet database: %s", sqlite3_errstr(ret)));
    }
    ret = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        ThrowOpenFailure(m_db, ret,
                         textformat::format("SQLiteDatabase: Unable to end exclusive lock transaction: %s\n",
                                            sqlite3_errstr(ret)));
    }

    RunPragma(m_db, "fullfsync", "true", "Failed to enable fullfsync");

    if (m_unsafe_sync) {
        LogWarning("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur.");
        RunPragma(m_db, "synchronous", "OFF", "Failed to set synchronous mode to OFF");
    }

    sqlite3_stmt* check_main_stmt{nullptr};
    ret = sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_master WHERE type='table' AND name='main'", -1,
                             &check_main_stmt, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(textformat::format(
            "SQLiteDatabase: Failed to prepare statement to check table existence: %s\n", sqlite3_errstr(ret)));
    }
    ret = sqlite3_step(check_main_stmt);
    if (sqlite3_finalize(check_main_stmt) != SQLITE_OK) {
        throw std::runtime_error(textformat::format(
            "SQLiteDatabase: Failed to finalize statement checking table existence: %s\n", sqlite3_errstr(ret)));
    }
    if (ret == SQLITE_ROW) return;
    if (ret != SQLITE_DONE) {
        throw std::runtime_error(textformat::format(
            "SQLiteDatabase: Failed to execute statement to check table existence: %s\n", sqlite3_errstr(ret)));
    }

    // An empty file found in place becomes a wallet too, and only its owner may read it (its journal included).
    for (const fs::path& file : FilePaths()) {
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        if (ec) {
            throw std::runtime_error(
                textformat::format("SQLiteDatabase: Failed to make the new database private: %s\n", ec.message()));
        }
    }
    // The table and the header fields that mark the file as a wallet are one transaction: a kill between them
    // would leave a table in a file that no open recognises again, and that a later creation would fill.
    ret = sqlite3_exec(m_db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        ThrowOpenFailure(m_db, ret, textformat::format("SQLiteDatabase: Failed to create new database: %s\n",
                                                       sqlite3_errstr(ret)));
    }
    try {
        ret = sqlite3_exec(m_db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr,
                           nullptr, nullptr);
        if (ret != SQLITE_OK) {
            ThrowOpenFailure(m_db, ret, textformat::format("SQLiteDatabase: Failed to create new database: %s\n",
                                                           sqlite3_errstr(ret)));
        }
        RunPragma(m_db, "application_id", textformat::format("%d", static_cast<int32_t>(ExpectedApplicationId())),
                  "Failed to set the application id");
        RunPragma(m_db, "user_version", textformat::format("%d", WALLET_SCHEMA_VERSION),
                  "Failed to set the wallet schema version");
        ret = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        if (ret != SQLITE_OK) {
            ThrowOpenFailure(m_db, ret, textformat::format("SQLiteDatabase: Failed to create new database: %s\n",
                                                           sqlite3_errstr(ret)));
        }
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SQLiteDatabase::AcquireRef()
{
    assert(false);
}

void SQLiteDatabase::ReleaseRef()
{
    assert(false);
}

bool SQLiteDatabase::Compact(std::optional<std::span<const std::byte>> /*skip_prefix*/)
{
    if (!m_db) return false;
    return sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::optional<SQLiteRecordStatements> SQLiteDatabase::TakeSpareStatements()
{
    std::lock_guard lock{m_spare_statements_mutex};
    if (m_spare_statements.empty()) return std::nullopt;
    const SQLiteRecordStatements spare{m_spare_statements.back()};
    m_spare_statements.pop_back();
    return spare;
}

void SQLiteDatabase::GiveBackStatements(const SQLiteRecordStatements& statements) noexcept
{
    // Batches reset their statements after each use; this also drops any binding a failed step left behind.
    const auto all{statements.All()};
    for (sqlite3_stmt* stmt : all) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    {
        //! A few batches of a database are open at once at most; more sets than that would only hold memory.
        constexpr size_t MAX_SPARE_SETS{4};
        std::lock_guard lock{m_spare_statements_mutex};
        if (m_spare_statements.size() < MAX_SPARE_SETS) {
            m_spare_statements.push_back(statements);
            return;
        }
    }
    for (sqlite3_stmt* stmt : all) sqlite3_finalize(stmt);
}

void SQLiteDatabase::FinalizeSpareStatements() noexcept
{
    std::vector<SQLiteRecordStatements> spare;
    {
        std::lock_guard lock{m_spare_statements_mutex};
        spare.swap(m_spare_statements);
    }
    for (const SQLiteRecordStatements& set : spare) {
        for (sqlite3_stmt* stmt : set.All()) sqlite3_finalize(stmt);
    }
}

void SQLiteDatabase::Close()
{
    FinalizeSpareStatements();
    const int res{sqlite3_close(m_db)};
    if (res != SQLITE_OK) {
        throw std::runtime_error(textformat::format("SQLiteDatabase: Failed to close database: %s\n", sqlite3_errstr(res)));
    }
    m_db = nullptr;
}

std::vector<fs::path> SQLiteDatabase::FilePaths() const
{
    if (m_in_memory) return {};
    // m_file is the whole path already: joining it to m_dir again would double a relative one.
    return {fs::PathFromString(m_file), fs::PathFromString(m_file + "-journal")};
}

std::unique_ptr<DatabaseBatch> SQLiteDatabase::OpenBatch(bool /*flush_on_close*/)
{
    return std::make_unique<SQLiteBatch>(*this);
}

bool SQLiteDatabase::HasActiveTxn() const
{
    return m_db && sqlite3_get_autocommit(m_db) == 0;
}

bool SQLiteDatabase::VerifyFile(bilingual_str& error)
{
    assert(m_db);
    const std::optional<int32_t> read_app_id{QueryPragmaInt(m_db, "application_id", "the application id", error)};
    if (!read_app_id) return false;
    const uint32_t app_id{static_cast<uint32_t>(*read_app_id)};
    const uint32_t expected{ExpectedApplicationId()};
    if (app_id != expected) {
        error = textformat::FormatBilingual(_("SQLiteDatabase: Unexpected application id. Expected %u, got %u"),
                                            expected, app_id);
        return false;
    }

    const std::optional<int32_t> user_version{
        QueryPragmaInt(m_db, "user_version", "sqlite wallet schema version", error)};
    if (!user_version) return false;
    if (*user_version != WALLET_SCHEMA_VERSION) {
        error = textformat::FormatBilingual(
            _("SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is supported"), *user_version,
            WALLET_SCHEMA_VERSION);
        return false;
    }

    sqlite3_stmt* stmt{nullptr};
    int ret{sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr)};
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = textformat::FormatBilingual(_("SQLiteDatabase: Failed to prepare statement to verify database: %s"),
                                            std::string{sqlite3_errstr(ret)});
        return false;
    }
    // Collected apart from `error`: a caller's earlier text there must neither fail a sound file nor be mixed in.
    bilingual_str problems;
    while (true) {
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_DONE) break;
        if (ret != SQLITE_ROW) {
            problems = textformat::FormatBilingual(
                _("SQLiteDatabase: Failed to execute statement to verify database: %s"),
                std::string{sqlite3_errstr(ret)});
            break;
        }
        const char* msg{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))};
        if (!msg) {
            problems = textformat::FormatBilingual(
                _("SQLiteDatabase: Failed to read database verification error: %s"), std::string{sqlite3_errstr(ret)});
            break;
        }
        const std::string str_msg{msg};
        if (str_msg == "ok") continue;
        if (problems.empty()) {
            problems = bilingual_str::FromLiteral(_("Failed to verify database")) + bilingual_str::FromPlainText("\n");
        }
        problems += str_msg + "\n";
    }
    sqlite3_finalize(stmt);
    if (problems.empty()) return true;
    error = problems;
    return false;
}

SQLiteBatch::SQLiteBatch(SQLiteDatabase& database)
    : m_database{database}, m_exec_handler{std::make_unique<SQliteExecHandler>()}
{
    assert(m_database.m_db);
    try {
        PrepareStatements();
    } catch (const std::runtime_error&) {
        // The statements prepared so far would keep the connection from ever closing.
        Close();
        throw;
    }
}

SQLiteBatch::~SQLiteBatch()
{
    try {
        Close();
    } catch (const std::exception& e) {
        LogWarning("SQLiteBatch: %s", std::string{e.what()});
    }
}

void SQLiteBatch::PrepareStatements()
{
    if (const auto spare{m_database.TakeSpareStatements()}) {
        m_stmts = *spare;
        return;
    }
    const std::pair<sqlite3_stmt**, const char*> statements[]{
        {&m_stmts.read, "SELECT value FROM main WHERE key = ?"},
        {&m_stmts.insert, "INSERT INTO main VALUES(?, ?)"},
        // An upsert rewrites the row in place; a REPLACE would delete it and its key's index entry and insert both
        // anew, which costs twice the page writes for the records a wallet rewrites most (its transactions).
        {&m_stmts.overwrite, "INSERT INTO main VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
        {&m_stmts.erase, "DELETE FROM main WHERE key = ?"},
        {&m_stmts.erase_prefix, "DELETE FROM main WHERE instr(key, ?) = 1"},
    };
    for (const auto& [stmt, text] : statements) {
        if (*stmt != nullptr) continue;
        const int res{sqlite3_prepare_v2(m_database.m_db, text, -1, stmt, nullptr)};
        if (res != SQLITE_OK) {
            throw std::runtime_error(
                textformat::format("SQLiteDatabase: Failed to setup SQL statements: %s\n", sqlite3_errstr(res)));
        }
    }
}

void SQLiteBatch::Close()
{
    bool force_conn_refresh{false};
    if (m_in_txn && m_nested) {
        // The outer transaction is another batch's: a savepoint that cannot be undone is left to its abort.
        if (!TxnAbort()) LogWarning("SQLiteBatch: Batch closed and failed to undo its nested transaction");
        m_in_txn = false;
        m_nested = false;
    } else if (m_in_txn) {
        if (TxnAbort()) {
            LogWarning("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted");
        } else {
            LogWarning("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection..");
            force_conn_refresh = true;
        }
    }

    // A cursor still open keeps its statement until it goes.
    for (SharedStatement& kept : m_prefix_cursor_stmts) kept.reset();
    const auto all{m_stmts.All()};
    if (std::all_of(all.begin(), all.end(), [](sqlite3_stmt* stmt) { return stmt != nullptr; })) {
        m_database.GiveBackStatements(m_stmts);
    } else {
        // A set whose preparation failed part way is not kept.
        for (sqlite3_stmt* stmt : all) sqlite3_finalize(stmt);
    }
    m_stmts = {};

    if (force_conn_refresh) {
        // Closing the connection drops the transaction's changes. The lock the transaction held is released either
        // way: after a failed reopen the database is closed and refuses every write, and a later Open must not find
        // the lock still taken.
        m_database.Close();
        m_in_txn = false;
        m_database.m_txn_thread = std::thread::id{};
        try {
            m_database.Open();
        } catch (const std::runtime_error&) {
            m_database.Close();
            m_database.m_write_lock.Post();
            throw;
        }
        m_database.m_write_lock.Post();
    }
}

bool SQLiteBatch::ReadKey(DataStream&& key, DataStream& value)
{
    if (!m_database.m_db) return false;
    assert(m_stmts.read);
    if (!BindBlobToStatement(m_stmts.read, 1, StreamBytes(key), "key")) return false;
    const int res{sqlite3_step(m_stmts.read)};
    if (res != SQLITE_ROW) {
        if (res != SQLITE_DONE) LogWarning("Unable to execute read statement: %s", sqlite3_errstr(res));
        sqlite3_clear_bindings(m_stmts.read);
        sqlite3_reset(m_stmts.read);
        return false;
    }
    const auto* data{static_cast<const std::byte*>(sqlite3_column_blob(m_stmts.read, 0))};
    const size_t size{static_cast<size_t>(sqlite3_column_bytes(m_stmts.read, 0))};
    value.clear();
    value.write({data, size});
    sqlite3_clear_bindings(m_stmts.read);
    sqlite3_reset(m_stmts.read);
    return true;
}

bool SQLiteBatch::WriteKey(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (!m_database.m_db || RefuseInEndedTxn()) return false;
    sqlite3_stmt* stmt{overwrite ? m_stmts.overwrite : m_stmts.insert};
    assert(stmt);
    if (!BindBlobToStatement(stmt, 1, StreamBytes(key), "key")) return false;
    if (!BindBlobToStatement(stmt, 2, StreamBytes(value), "value")) return false;

    return StepWrite(stmt, "write");
}

bool SQLiteBatch::RefuseInEndedTxn() const
{
    // A write joining this thread's open transaction is refused the same way: stored alone, it would be half of it.
    if ((!m_in_txn && !m_database.ThreadHoldsTxn()) || m_database.HasActiveTxn()) return false;
    LogWarning("SQLiteBatch: Refusing a write: an earlier statement failed and SQLite rolled the transaction back");
    return true;
}

bool SQLiteBatch::StepWrite(sqlite3_stmt* stmt, const char* what)
{
    // Inside a transaction this batch, or another of this thread whose transaction the write joins, holds the lock.
    SemaphoreGrant grant;
    if (!m_in_txn && !m_database.ThreadHoldsTxn()) grant = SemaphoreGrant{m_database.m_write_lock};
    const int res{sqlite3_step(stmt)};
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
    if (res == SQLITE_DONE) return true;
    LogWarning("Unable to execute %s statement: %s", std::string{what}, sqlite3_errstr(res));
    m_database.NoteWriteFailure(res);
    if ((m_in_txn || m_database.ThreadHoldsTxn()) && !m_database.HasActiveTxn()) {
        // A full disk or an I/O error makes SQLite roll the whole transaction back and return to autocommit: each
        // later statement would then be stored on its own, half a transaction. RefuseInEndedTxn stops them.
        LogWarning("SQLiteBatch: SQLite rolled the transaction back; its later writes and its commit fail");
    }
    return false;
}

bool SQLiteBatch::ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob)
{
    if (!m_database.m_db || RefuseInEndedTxn()) return false;
    assert(stmt);
    if (!BindBlobToStatement(stmt, 1, blob, "key")) return false;
    return StepWrite(stmt, "exec");
}

bool SQLiteBatch::EraseRecord(DataStream&& key)
{
    return ExecStatement(m_stmts.erase, StreamBytes(key));
}

bool SQLiteBatch::ErasePrefix(std::span<const std::byte> prefix)
{
    return ExecStatement(m_stmts.erase_prefix, prefix);
}

bool SQLiteBatch::HasRecord(DataStream&& key)
{
    if (!m_database.m_db) return false;
    assert(m_stmts.read);
    if (!BindBlobToStatement(m_stmts.read, 1, StreamBytes(key), "key")) return false;
    const int res{sqlite3_step(m_stmts.read)};
    sqlite3_clear_bindings(m_stmts.read);
    sqlite3_reset(m_stmts.read);
    return res == SQLITE_ROW;
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewCursor()
{
    if (!m_database.m_db) return nullptr;
    auto cursor{std::make_unique<SQLiteCursor>()};
    const int res{PrepareSharedStatement(m_database.m_db, "SELECT key, value FROM main", cursor->m_stmt)};
    if (res != SQLITE_OK) {
        throw std::runtime_error(textformat::format("%s: Failed to setup cursor SQL statement: %s\n",
                                                    std::string{"GetNewCursor"}, sqlite3_errstr(res)));
    }
    return cursor;
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetPrefixCursor(std::span<const std::byte> prefix)
{
    if (!m_database.m_db) return nullptr;

    std::vector<std::byte> start_range(prefix.begin(), prefix.end());
    std::vector<std::byte> end_range{PrefixRangeEnd(prefix)};
    const bool has_end{!end_range.empty()};
    auto cursor{std::make_unique<SQLiteCursor>(std::move(start_range), std::move(end_range))};
    // Loading opens a prefix cursor per record type, one after the other: preparing the statement each time would
    // cost more than reading most of the types. A kept statement that another live cursor still holds is not free,
    // and the new cursor gets one of its own.
    SharedStatement& kept{m_prefix_cursor_stmts[has_end ? 1 : 0]};
    if (kept && kept.use_count() == 1) {
        cursor->m_stmt = kept;
    } else {
        const char* stmt_text{has_end ? "SELECT key, value FROM main WHERE key >= ? AND key < ?"
                                      : "SELECT key, value FROM main WHERE key >= ?"};
        const int res{PrepareSharedStatement(m_database.m_db, stmt_text, cursor->m_stmt)};
        if (res != SQLITE_OK) {
            throw std::runtime_error(
                textformat::format("SQLiteDatabase: Failed to setup cursor SQL statement: %s\n", sqlite3_errstr(res)));
        }
        if (!kept) kept = cursor->m_stmt;
    }
    if (!BindBlobToStatement(cursor->m_stmt.get(), 1, cursor->m_range_start, "prefix_start")) return nullptr;
    if (has_end && !BindBlobToStatement(cursor->m_stmt.get(), 2, cursor->m_range_end, "prefix_end")) return nullptr;
    return cursor;
}

std::optional<uint64_t> SQLiteBatch::CountPrefix(std::span<const std::byte> prefix)
{
    if (!m_database.m_db) return std::nullopt;
    const std::vector<std::byte> end_range{PrefixRangeEnd(prefix)};
    const bool has_end{!end_range.empty()};
    // Only the keys are compared, so SQLite walks the key index and never reads a value.
    const char* stmt_text{has_end ? "SELECT COUNT(*) FROM main WHERE key >= ? AND key < ?"
                                  : "SELECT COUNT(*) FROM main WHERE key >= ?"};
    sqlite3_stmt* stmt{nullptr};
    const int prepared{sqlite3_prepare_v2(m_database.m_db, stmt_text, -1, &stmt, nullptr)};
    if (prepared != SQLITE_OK) {
        LogWarning("SQLiteBatch: Failed to setup count SQL statement: %s", sqlite3_errstr(prepared));
        sqlite3_finalize(stmt);
        return std::nullopt;
    }
    std::optional<uint64_t> count;
    if (BindBlobToStatement(stmt, 1, prefix, "prefix_start") &&
        (!has_end || BindBlobToStatement(stmt, 2, end_range, "prefix_end"))) {
        const int res{sqlite3_step(stmt)};
        if (res == SQLITE_ROW) {
            count = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
        } else {
            LogWarning("SQLiteBatch: Unable to count records by prefix: %s", sqlite3_errstr(res));
        }
    }
    sqlite3_finalize(stmt);
    return count;
}

void SQLiteDatabase::NoteWriteFailure(int result)
{
    if (LacksSpace(m_db, result)) {
        ++m_lack_of_space_failures;
        return;
    }
    // A write opens only the rollback journal: the connection holds the database file already.
    std::string reason{SystemFailureReason(m_db, result, JournalOf(m_db))};
    std::lock_guard lock{m_write_failure_mutex};
    m_last_write_failure = std::move(reason);
}

bool SQLiteDatabase::FileReplaced() const
{
    if (m_in_memory || !m_opened_file) return false;
    struct stat now{};
    if (::stat(m_file.c_str(), &now) != 0) return true;
    return *m_opened_file != std::pair{uint64_t(now.st_dev), uint64_t(now.st_ino)};
}

std::string SQLiteDatabase::LastWriteFailure() const
{
    std::lock_guard lock{m_write_failure_mutex};
    return m_last_write_failure;
}

int SQLiteBatch::Exec(const std::string& statement)
{
    const int result{m_exec_handler->Exec(m_database, statement)};
    if (result != SQLITE_OK) m_database.NoteWriteFailure(result);
    return result;
}

bool SQLiteBatch::TxnBegin()
{
    if (!m_database.m_db || m_in_txn) return false;
    assert(m_exec_handler);
    if (m_database.ThreadHoldsTxn()) {
        // Waiting for the lock this thread holds would never end: the transaction nests in the open one.
        if (!m_database.HasActiveTxn()) {
            LogWarning("SQLiteBatch: Refusing a nested transaction: SQLite rolled the open one back");
            return false;
        }
        m_savepoint = textformat::format("nested_%d", ++m_database.m_savepoint_count);
        if (Exec("SAVEPOINT " + m_savepoint) != SQLITE_OK) {
            LogWarning("SQLiteBatch: Failed to begin the nested transaction");
            return false;
        }
        m_in_txn = true;
        m_nested = true;
        return true;
    }
    m_database.m_write_lock.Wait();
    assert(!m_database.HasActiveTxn());
    if (Exec("BEGIN TRANSACTION") != SQLITE_OK) {
        LogWarning("SQLiteBatch: Failed to begin the transaction");
        m_database.m_write_lock.Post();
        return false;
    }
    m_database.m_txn_thread = std::this_thread::get_id();
    m_in_txn = true;
    return true;
}

bool SQLiteBatch::TxnCommit()
{
    return EndTransaction(/*commit=*/true);
}

bool SQLiteBatch::TxnAbort()
{
    return EndTransaction(/*commit=*/false);
}

bool SQLiteBatch::EndTransaction(bool commit)
{
    if (!m_database.m_db || !m_in_txn) return false;
    assert(m_exec_handler);
    if (m_nested) return EndNested(commit);
    const std::string failure{commit ? "SQLiteBatch: Failed to commit the transaction"
                                     : "SQLiteBatch: Failed to abort the transaction"};
    // SQLite rolled the transaction back by itself after a failed statement (a full disk, an I/O error): nothing
    // of it is stored. Its commit fails, and leaves the batch in the transaction so that the caller's abort, which
    // has nothing left to undo and is no error, runs what depends on it and frees the lock.
    if (!m_database.HasActiveTxn()) {
        if (commit) {
            LogWarning("%s: SQLite rolled it back after a failed write", failure);
            return false;
        }
        m_in_txn = false;
        m_database.m_txn_thread = std::thread::id{};
        m_database.m_write_lock.Post();
        return true;
    }
    // A failed end keeps the transaction, and the lock with it, until Close deals with it.
    if (Exec(commit ? "COMMIT TRANSACTION" : "ROLLBACK TRANSACTION") != SQLITE_OK) {
        LogWarning("%s", failure);
        // A commit that fails on a full disk may have been rolled back by SQLite as well: the transaction is then
        // ended as above, by the abort that follows.
        return false;
    }
    m_in_txn = false;
    m_database.m_txn_thread = std::thread::id{};
    m_database.m_write_lock.Post();
    return true;
}

bool SQLiteBatch::EndNested(bool commit)
{
    // The outer transaction was rolled back by SQLite: nothing of the savepoint is left either.
    if (!m_database.HasActiveTxn()) {
        if (commit) {
            LogWarning("SQLiteBatch: Failed to commit the nested transaction: SQLite rolled it back after a failed write");
            return false;
        }
        m_in_txn = false;
        m_nested = false;
        return true;
    }
    // A commit only folds the savepoint's writes into the outer transaction, whose commit stores them.
    const bool ended{commit ? Exec("RELEASE " + m_savepoint) == SQLITE_OK
                            : Exec("ROLLBACK TO " + m_savepoint) == SQLITE_OK &&
                                  Exec("RELEASE " + m_savepoint) == SQLITE_OK};
    if (!ended) {
        LogWarning("%s", commit ? "SQLiteBatch: Failed to commit the nested transaction"
                                : "SQLiteBatch: Failed to abort the nested transaction");
        return false;
    }
    m_in_txn = false;
    m_nested = false;
    return true;
}

SQLiteCursor::~SQLiteCursor()
{
    if (!m_stmt) return;
    // The bindings point into this cursor's bounds; a kept statement must not see them once the cursor is gone.
    sqlite3_clear_bindings(m_stmt.get());
    sqlite3_reset(m_stmt.get());
}

DatabaseCursor::Status SQLiteCursor::Next(DataStream& key, DataStream& value)
{
    sqlite3_stmt* const stmt{m_stmt.get()};
    const int res{sqlite3_step(stmt)};
    if (res == SQLITE_DONE) return Status::AT_END;
    if (res != SQLITE_ROW) {
        LogWarning("Unable to execute cursor step: %s", sqlite3_errstr(res));
        return Status::FAILED;
    }
    key.clear();
    value.clear();
    const auto* key_data{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
    const size_t key_size{static_cast<size_t>(sqlite3_column_bytes(stmt, 0))};
    key.write({key_data, key_size});
    const auto* value_data{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1))};
    const size_t value_size{static_cast<size_t>(sqlite3_column_bytes(stmt, 1))};
    value.write({value_data, value_size});
    return Status::HAS_ROW;
}

std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error)
{
    try {
        const fs::path file{SQLiteFilePath(path)};
        auto db{std::make_unique<SQLiteDatabase>(file.parent_path(), file, options)};
        if (options.verify_file && !db->VerifyFile(error)) {
            status = DatabaseStatus::VERIFY_FAILED;
            return nullptr;
        }
        status = DatabaseStatus::SUCCESS;
        return db;
    } catch (const DatabaseFullError& e) {
        status = DatabaseStatus::NO_SPACE;
        error = bilingual_str::FromPlainText(e.what());
        return nullptr;
    } catch (const std::runtime_error& e) {
        status = DatabaseStatus::LOAD_FAILED;
        error = bilingual_str::FromPlainText(e.what());
        return nullptr;
    }
}

std::optional<std::vector<std::byte>> ReadSQLiteRecord(const fs::path& file, std::span<const std::byte> key)
{
    // Held throughout: the library is shut down with the last database, never while this connection is open, and
    // is left as this found it (a first database configures it before initialising it).
    std::lock_guard lock{g_sqlite_users_mutex};
    sqlite3* db{nullptr};
    sqlite3_stmt* stmt{nullptr};
    const auto release{[&] {
        if (stmt) sqlite3_finalize(stmt);
        if (db) sqlite3_close(db);
        if (g_sqlite_users == 0) sqlite3_shutdown();
    }};
    const auto fail{[&](const std::string& what, int code) {
        const std::string reason{db ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
        release();
        throw std::runtime_error(textformat::format("SQLiteDatabase: %s: %s", what, reason));
    }};
    int ret{sqlite3_initialize()};
    if (ret != SQLITE_OK) fail("Failed to initialize SQLite", ret);
    ret = sqlite3_open_v2(file.Utf8String().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (ret != SQLITE_OK) fail("Failed to open database", ret);
    ret = sqlite3_prepare_v2(db, "SELECT value FROM main WHERE key = ?", -1, &stmt, nullptr);
    if (ret != SQLITE_OK) fail("Failed to read the database", ret);
    if (!BindBlobToStatement(stmt, 1, key, "key")) fail("Failed to read the database", SQLITE_MISUSE);
    ret = sqlite3_step(stmt);
    if (ret != SQLITE_ROW && ret != SQLITE_DONE) fail("Failed to read the database", ret);
    std::optional<std::vector<std::byte>> value;
    if (ret == SQLITE_ROW) {
        const auto* data{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
        value.emplace(data, data + sqlite3_column_bytes(stmt, 0));
    }
    release();
    return value;
}

std::unique_ptr<SQLiteDatabase> MakeInMemorySQLiteDatabase()
{
    return std::make_unique<SQLiteDatabase>(fs::path{}, fs::path{":memory:"}, DatabaseOptions{}, /*in_memory=*/true);
}

} // namespace wallet
