// Helpers shared by the wallet database tests: a captured logger, a scratch directory, regtest parameters, and the
// SQLite C API reading wallet files behind the database's back.

#ifndef ORRINDEL_TEST_WALLET_WALLET_DB_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_DB_TEST_UTIL_H

#include <chainparams.h>
#include <streams.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <storage/storage_test_util.h>
#include <wallet/forwarding_batch.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

using Bytes = std::vector<std::byte>;

inline Bytes B(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

inline Bytes TextBytes(const std::string& text)
{
    Bytes out;
    for (char c : text) out.push_back(static_cast<std::byte>(c));
    return out;
}

inline DataStream Stream(const Bytes& bytes)
{
    return DataStream{std::span<const std::byte>{bytes}};
}

inline Bytes StreamContent(const DataStream& s)
{
    return Bytes(s.begin(), s.end());
}

/** The permission bits of a path itself (links not followed). */
inline unsigned ModeOf(const fs::path& p)
{
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0xffffffff;
    return st.st_mode & 07777;
}

inline Bytes ReadFileBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Bytes out;
    for (char c : chars) out.push_back(static_cast<std::byte>(c));
    return out;
}

/** A file's content as text; empty when it cannot be read. */
inline std::string ReadFileText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>{in}, {}};
}

inline void WriteFileBytes(const fs::path& p, const Bytes& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/** The tests' own connections initialise the library; the next wallet database configures it only when it is shut
 *  down again, as it is whenever no wallet database uses it. */
inline void ShutDownLibraryIfUnused()
{
    std::lock_guard lock{wallet::g_sqlite_users_mutex};
    if (wallet::g_sqlite_users == 0) sqlite3_shutdown();
}

/** Runs SQL on a file through a connection of its own; the wallet database must not hold the file. */
inline void ExecOnFile(const fs::path& file, const std::string& sql)
{
    sqlite3* db{nullptr};
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* err{nullptr};
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    ShutDownLibraryIfUnused();
}

/** The first column of the first row of a query on the file, as text; nothing when there is no row. */
inline std::optional<std::string> QueryOnFile(const fs::path& file, const std::string& sql)
{
    sqlite3* db{nullptr};
    std::optional<std::string> result;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt{nullptr};
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text{sqlite3_column_text(stmt, 0)};
            result = text ? std::string{reinterpret_cast<const char*>(text)} : std::string{};
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    ShutDownLibraryIfUnused();
    return result;
}

/** Every row of the wallet table of a closed wallet file, read with the C API. */
inline std::map<Bytes, Bytes> RawTable(const fs::path& file)
{
    std::map<Bytes, Bytes> rows;
    sqlite3* db{nullptr};
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt{nullptr};
        if (sqlite3_prepare_v2(db, "SELECT key, value FROM main", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const auto* k{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
                const auto* v{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1))};
                rows.emplace(Bytes(k, k + sqlite3_column_bytes(stmt, 0)), Bytes(v, v + sqlite3_column_bytes(stmt, 1)));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    ShutDownLibraryIfUnused();
    return rows;
}

/** Runs the transaction statements on the connection, except the one it is made to fail. */
class FailingExecHandler : public wallet::SQliteExecHandler
{
public:
    explicit FailingExecHandler(std::string failing) : m_failing{std::move(failing)} {}
    int Exec(wallet::SQLiteDatabase& database, const std::string& statement) override
    {
        if (statement == m_failing) return SQLITE_IOERR;
        return wallet::SQliteExecHandler::Exec(database, statement);
    }

private:
    std::string m_failing;
};

/** An SQLite database seen through another object: files, backups and batches are the inner database's; the update
 *  counter is this object's own, and reference counts and idle flushes do nothing. Tests override OpenBatch to
 *  wrap the batches. */
class ForwardingDatabase : public wallet::WalletDatabase
{
public:
    explicit ForwardingDatabase(std::unique_ptr<wallet::SQLiteDatabase> inner) : m_inner{std::move(inner)} {}

    void Open() override { m_inner->Open(); }
    void AcquireRef() override {}
    void ReleaseRef() override {}
    bool Compact(std::optional<std::span<const std::byte>> prefix) override { return m_inner->Compact(prefix); }
    bool Backup(const std::string& dest, wallet::BackupFailure* failure = nullptr) const override
    {
        return m_inner->Backup(dest, failure);
    }
    void FlushAll() override {}
    void Close() override { m_inner->Close(); }
    bool PeriodicFlush() override { return false; }
    void BumpUpdateCount() override { ++m_update_counter; }
    void ReloadEnvironment() override {}
    std::string FilePathText() const override { return m_inner->FilePathText(); }
    std::vector<fs::path> FilePaths() const override { return m_inner->FilePaths(); }
    std::string FormatName() const override { return "sqlite"; }
    std::unique_ptr<wallet::DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        return m_inner->OpenBatch(flush_on_close);
    }

private:
    std::unique_ptr<wallet::SQLiteDatabase> m_inner;
};

/** Captured log lines, a scratch directory and the regtest parameters. */
class WalletDbTest : public GlobalLogger
{
protected:
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }

    ScratchDir m_scratch;
    const fs::path& Dir() const { return m_scratch.Path(); }

    /** Every (key, value) a cursor yields, in its order. */
    static std::vector<std::pair<Bytes, Bytes>> Drain(wallet::DatabaseCursor& cursor)
    {
        std::vector<std::pair<Bytes, Bytes>> rows;
        DataStream key, value;
        while (true) {
            const auto status{cursor.Next(key, value)};
            if (status != wallet::DatabaseCursor::Status::HAS_ROW) {
                EXPECT_EQ(status, wallet::DatabaseCursor::Status::AT_END);
                break;
            }
            rows.emplace_back(StreamContent(key), StreamContent(value));
        }
        return rows;
    }
};

#endif // ORRINDEL_TEST_WALLET_WALLET_DB_TEST_UTIL_H
