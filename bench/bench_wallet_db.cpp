// The wallet database's bulk paths against the SQLite C API doing the same work by hand: 100,000 records of a
// 40-byte key and a 250-byte value written in one transaction, the same records read back through a full cursor,
// and a prefix cursor over the 1,000 records of one type among 100,000.
//
// Release build on the shared 15-core development host under a load average of 12 to 16 from other builds, as
// measured (two runs, then medians of 5 for the cursors), figures of the same run compared:
// - writing: 259 ms against 245 ms for the hand-written loop (1.06x), and 199 ms against 242 ms in the second run;
// - full cursor: 21.6 ms against 20.4 ms (1.06x), medians 37.9 ms against 33.3 ms (1.14x), one noisy run 1.32x;
// - prefix cursor: 164 us against 168 us (0.98x), medians 209 us against 121 us (1.73x). A scan of the table would
//   cost about a full cursor's 20 ms, a hundred times as much.
// Figures vary by a third from run to run with the load of the host.

#include <chainparams.h>
#include <common/args.h>
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/fs.h>
#include <wallet/dump.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <wallet/bdb_fixture.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace {

constexpr int RECORDS{100000};
constexpr int TYPE_RECORDS{1000};
constexpr size_t KEY_SIZE{40};
constexpr size_t VALUE_SIZE{250};

using Bytes = std::vector<std::byte>;

struct Record {
    Bytes key;
    Bytes value;
};

/** RECORDS records with distinct keys in pseudo-random order. The first TYPE_RECORDS start with the type byte 0x42,
 *  the others with a type byte below or above it, so the 0x42 records lie in the middle of the key order. */
const std::vector<Record>& Records()
{
    static const std::vector<Record> records{[] {
        std::vector<Record> out;
        uint64_t state{0x9e3779b97f4a7c15};
        const auto next{[&] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        }};
        for (int i = 0; i < RECORDS; ++i) {
            Record r{Bytes(KEY_SIZE), Bytes(VALUE_SIZE)};
            for (auto& b : r.key) b = static_cast<std::byte>(next());
            for (auto& b : r.value) b = static_cast<std::byte>(next());
            r.key[0] = static_cast<std::byte>(i < TYPE_RECORDS ? 0x42 : (i % 2 ? 0x10 : 0x70));
            // The index in the key keeps every key distinct.
            r.key[1] = static_cast<std::byte>(i >> 16);
            r.key[2] = static_cast<std::byte>(i >> 8);
            r.key[3] = static_cast<std::byte>(i);
            out.push_back(std::move(r));
        }
        return out;
    }()};
    return records;
}

/** A scratch directory for the benchmark's files, removed at the end. */
class BenchDir
{
public:
    BenchDir()
    {
        std::string templ{(fs::temp_directory_path() / "orrindel_bench_wallet_db_XXXXXX").Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_path = fs::PathFromString(templ);
    }
    ~BenchDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

std::unique_ptr<wallet::SQLiteDatabase> MakeWallet(const fs::path& path)
{
    SelectChainParams(NetworkType::Regtest);
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeSQLiteDatabase(path, wallet::DatabaseOptions{}, status, error)};
    if (!db) std::abort();
    return db;
}

void WriteThroughBatch(wallet::DatabaseBatch& batch, int count)
{
    if (!batch.TxnBegin()) std::abort();
    const auto& records{Records()};
    for (int i = 0; i < count; ++i) {
        if (!batch.WriteKey(DataStream{records[i].key}, DataStream{records[i].value})) std::abort();
    }
    if (!batch.TxnCommit()) std::abort();
}

/** The reference file: the same table, locking mode and sync pragmas as a wallet. */
sqlite3* OpenReference(const fs::path& file)
{
    sqlite3* db{nullptr};
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::abort();
    }
    sqlite3_exec(db, "PRAGMA locking_mode = exclusive", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA fullfsync = true", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr,
                 nullptr, nullptr);
    return db;
}

/** Closes a reference connection. Its open initialised the library, which a wallet database must find shut down
 *  to configure it: it is shut down again unless a wallet database uses it. */
void CloseReference(sqlite3* db)
{
    sqlite3_close(db);
    std::lock_guard lock{wallet::g_sqlite_users_mutex};
    if (wallet::g_sqlite_users == 0) sqlite3_shutdown();
}

void WriteByHand(sqlite3* db, int count)
{
    sqlite3_stmt* stmt{nullptr};
    sqlite3_prepare_v2(db, "INSERT or REPLACE into main values(?, ?)", -1, &stmt, nullptr);
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    const auto& records{Records()};
    for (int i = 0; i < count; ++i) {
        sqlite3_bind_blob(stmt, 1, records[i].key.data(), KEY_SIZE, SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, records[i].value.data(), VALUE_SIZE, SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
    }
    if (sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_finalize(stmt);
}

size_t DrainCursor(wallet::DatabaseCursor& cursor)
{
    DataStream key, value;
    size_t bytes{0};
    while (cursor.Next(key, value) == wallet::DatabaseCursor::Status::HAS_ROW) bytes += key.size() + value.size();
    return bytes;
}

size_t ReadByHand(sqlite3* db, const char* sql)
{
    sqlite3_stmt* stmt{nullptr};
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    Bytes key, value;
    size_t bytes{0};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* k{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
        key.assign(k, k + sqlite3_column_bytes(stmt, 0));
        const auto* v{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1))};
        value.assign(v, v + sqlite3_column_bytes(stmt, 1));
        bytes += key.size() + value.size();
    }
    sqlite3_finalize(stmt);
    return bytes;
}

} // namespace

// Writing 100,000 records in one transaction into a fresh file (commit and its sync included). Reference: the same
// rows through one prepared INSERT of the C API on a file with the same pragmas.
static void BM_WalletDbWriteKeyTransaction(benchmark::State& state)
{
    BenchDir dir;
    Records();
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto db{MakeWallet(dir.Path() / std::to_string(round++))};
        auto batch{db->OpenBatch()};
        state.ResumeTiming();
        WriteThroughBatch(*batch, RECORDS);
        state.PauseTiming();
        batch.reset();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_WalletDbWriteKeyTransaction)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_WalletDbWriteReference(benchmark::State& state)
{
    BenchDir dir;
    Records();
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3* db{OpenReference(dir.Path() / (std::to_string(round++) + ".dat"))};
        state.ResumeTiming();
        WriteByHand(db, RECORDS);
        state.PauseTiming();
        CloseReference(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_WalletDbWriteReference)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reading the 100,000 records back through a full cursor. Reference: a plain SELECT loop of the C API copying each
// key and value out, over the same file.
static void BM_WalletDbFullCursor(benchmark::State& state)
{
    BenchDir dir;
    auto db{MakeWallet(dir.Path() / "w")};
    auto batch{db->OpenBatch()};
    WriteThroughBatch(*batch, RECORDS);
    for (auto _ : state) {
        auto cursor{batch->GetNewCursor()};
        benchmark::DoNotOptimize(DrainCursor(*cursor));
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_WalletDbFullCursor)->Unit(benchmark::kMillisecond);

static void BM_WalletDbFullCursorReference(benchmark::State& state)
{
    BenchDir dir;
    sqlite3* db{OpenReference(dir.Path() / "ref.dat")};
    WriteByHand(db, RECORDS);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadByHand(db, "SELECT key, value FROM main"));
    }
    CloseReference(db);
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_WalletDbFullCursorReference)->Unit(benchmark::kMillisecond);

// The 1,000 records of one type among 100,000 through a prefix cursor. Reference: a full cursor over a file that
// holds only those 1,000 records; staying close to it shows the prefix cursor reads a key range, not the table.
static void BM_WalletDbPrefixCursor(benchmark::State& state)
{
    BenchDir dir;
    auto db{MakeWallet(dir.Path() / "w")};
    auto batch{db->OpenBatch()};
    WriteThroughBatch(*batch, RECORDS);
    const Bytes prefix{std::byte{0x42}};
    for (auto _ : state) {
        auto cursor{batch->GetPrefixCursor(prefix)};
        benchmark::DoNotOptimize(DrainCursor(*cursor));
    }
    state.SetItemsProcessed(state.iterations() * TYPE_RECORDS);
}
BENCHMARK(BM_WalletDbPrefixCursor)->Unit(benchmark::kMicrosecond);

static void BM_WalletDbPrefixCursorReference(benchmark::State& state)
{
    BenchDir dir;
    auto db{MakeWallet(dir.Path() / "w")};
    auto batch{db->OpenBatch()};
    WriteThroughBatch(*batch, TYPE_RECORDS);
    for (auto _ : state) {
        auto cursor{batch->GetNewCursor()};
        benchmark::DoNotOptimize(DrainCursor(*cursor));
    }
    state.SetItemsProcessed(state.iterations() * TYPE_RECORDS);
}
BENCHMARK(BM_WalletDbPrefixCursorReference)->Unit(benchmark::kMicrosecond);

// --- Wallet transaction records through the record writer --------------------------------------------------------
//
// 10,000 "tx" records of a 250-byte value written through WalletBatch::StoreTx in one transaction into a fresh file,
// against DatabaseBatch::WriteKey of the same key and value bytes: the writer's key and value streams and its update
// count are all it may add.
//
// Release build on the shared development host under a load average of 10 to 13, each benchmark run on its own,
// alternating, medians of 3 repetitions of 20 rounds: 37.0 ms against 36.6 ms (1.01x), 37.3 ms against 34.0 ms
// (1.10x) and 35.5 ms against 36.2 ms (0.98x); processor time 1.04x to 1.07x. Under callgrind the writer runs
// fewer instructions than the reference, which makes two streams per record: the gap is the host's noise.

namespace {

constexpr int TX_RECORDS{10000};

/** What StoreTx needs of a wallet transaction: the transaction for the key, and a 250-byte record value. */
struct BenchWalletTx {
    CTransactionRef tx;
    const Bytes* value;
    void WriteToRecord(DataStream& s) const { s.write(*value); }
};

/** TX_RECORDS transactions with distinct ids, each with one of the records' 250-byte values. */
const std::vector<BenchWalletTx>& BenchWalletTxs()
{
    static const std::vector<BenchWalletTx> txs{[] {
        std::vector<BenchWalletTx> out;
        const auto& records{Records()};
        for (int i = 0; i < TX_RECORDS; ++i) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(Txid{}, 0);
            mtx.vout.emplace_back(1000, CScript{});
            mtx.nLockTime = static_cast<uint32_t>(i);
            out.push_back({MakeTransactionRef(std::move(mtx)), &records[i].value});
        }
        return out;
    }()};
    return txs;
}

/** The same records as key and value bytes: "tx" with its length byte, then the transaction id. */
const std::vector<Record>& BenchTxRecordBytes()
{
    static const std::vector<Record> records{[] {
        std::vector<Record> out;
        for (const auto& wtx : BenchWalletTxs()) {
            DataStream key;
            key << wallet::WalletRecordKeys::TX << wtx.tx->GetHash();
            out.push_back({Bytes(key.begin(), key.end()), *wtx.value});
        }
        return out;
    }()};
    return records;
}

/** Times work on a fresh wallet file each round; making and closing the file are left out. */
template <typename Work>
void TimeOnFreshWallets(benchmark::State& state, Work&& work)
{
    BenchDir dir;
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto db{MakeWallet(dir.Path() / std::to_string(round++))};
        state.ResumeTiming();
        work(*db);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * TX_RECORDS);
}

} // namespace

static void BM_WalletBatchStoreTx(benchmark::State& state)
{
    BenchWalletTxs();
    TimeOnFreshWallets(state, [](wallet::WalletDatabase& db) {
        wallet::WalletBatch batch{db};
        if (!batch.BeginTxn()) std::abort();
        for (const auto& wtx : BenchWalletTxs()) {
            if (!batch.StoreTx(wtx)) std::abort();
        }
        if (!batch.CommitTxn()) std::abort();
    });
}
BENCHMARK(BM_WalletBatchStoreTx)->Unit(benchmark::kMillisecond)->Iterations(20);

static void BM_WalletBatchStoreTxReference(benchmark::State& state)
{
    BenchTxRecordBytes();
    TimeOnFreshWallets(state, [](wallet::WalletDatabase& db) {
        auto batch{db.OpenBatch()};
        if (!batch->TxnBegin()) std::abort();
        for (const auto& record : BenchTxRecordBytes()) {
            if (!batch->WriteKey(DataStream{record.key}, DataStream{record.value})) std::abort();
        }
        if (!batch->TxnCommit()) std::abort();
    });
}
BENCHMARK(BM_WalletBatchStoreTxReference)->Unit(benchmark::kMillisecond)->Iterations(20);

// Opening a legacy wallet file through the read-only reader, which reads the whole file into its record map: 4,000
// records of a 32-byte key and a 2,000-byte value (one overflow page each, 4096-byte pages), 16.6 MB, and 8,000
// records, twice that. Reference: the same file read whole with one fread into a buffer allocated beforehand, the
// least any reader of it could do. Dropping the database (wiping every record) is left out of the time.
//
// Release build on the shared 15-core host under a load average of 15 to 17, three runs of 10 interleaved
// repetitions, medians (fastest repetition in brackets):
// - 16.6 MB: 2.76 ms against 1.01 ms (2.7x), 2.25 against 0.88 (2.6x), 3.00 against 0.98 (3.1x) [2.10 / 0.87 = 2.4x];
// - twice the size: 5.76, 5.08 and 7.04 ms, 2.09x, 2.26x and 2.35x the smaller file's time [2.40x, 2.45x, 2.69x].
//   The fread reference itself takes 2.6x, 2.7x and 3.1x between the two sizes here: the larger file no longer fits
//   the 32 MB shared cache, for the reader as for the reference.
// - 20.3 MB (10,000 records), load average 10: median 9.36 ms against 4.59 ms (2.04x), fastest 8.78 against 4.50
//   (1.95x).

namespace {

/** The legacy file of `records` records of a 32-byte key and a 2,000-byte value, written once per size into a
 *  directory removed at exit. */
const fs::path& LegacyBenchFile(int records)
{
    static BenchDir dir;
    static std::map<int, fs::path> files;
    fs::path& file{files[records]};
    if (file.empty()) {
        std::map<std::vector<std::byte>, std::vector<std::byte>> map;
        uint64_t state{0x2545f4914f6cdd1d};
        const auto next{[&] { return std::byte(uint8_t((state = state * 6364136223846793005 + 1442695040888963407) >> 33)); }};
        for (int i = 0; i < records; ++i) {
            std::vector<std::byte> key(32), value(2000);
            for (auto& b : key) b = next();
            for (auto& b : value) b = next();
            key[0] = std::byte(uint8_t(i >> 8)); // distinct keys
            key[1] = std::byte(uint8_t(i));
            map.emplace(std::move(key), std::move(value));
        }
        file = dir.Path() / ("legacy" + std::to_string(records) + ".dat");
        WriteBdbFile(file, BdbLeavesOf(map, {}));
    }
    return file;
}

/** The fastest of the repetitions: on a shared host the one least disturbed by other work. */
double LegacyBenchMin(const std::vector<double>& times)
{
    return *std::min_element(times.begin(), times.end());
}

} // namespace

static void BM_WalletDbLegacyOpen(benchmark::State& state)
{
    const fs::path& file{LegacyBenchFile(int(state.range(0)))};
    size_t records{0};
    for (auto _ : state) {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeBerkeleyRODatabase(file, wallet::DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        records = db->m_records.size();
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.counters["records"] = double(records);
    state.SetBytesProcessed(state.iterations() * int64_t(fs::file_size(file)));
}
BENCHMARK(BM_WalletDbLegacyOpen)->Arg(4000)->Arg(8000)->Arg(10000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", LegacyBenchMin);

static void BM_WalletDbLegacyOpenReference(benchmark::State& state)
{
    const fs::path& file{LegacyBenchFile(int(state.range(0)))};
    std::vector<std::byte> buffer(fs::file_size(file));
    for (auto _ : state) {
        FILE* f{fsbridge::fopen(file, "rb")};
        if (!f || std::fread(buffer.data(), 1, buffer.size(), f) != buffer.size()) std::abort();
        std::fclose(f);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(buffer.size()));
}
BENCHMARK(BM_WalletDbLegacyOpenReference)->Arg(4000)->Arg(8000)->Arg(10000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", LegacyBenchMin);

// --- Dump files --------------------------------------------------------------------------------------------------
//
// Writing the dump of the 100,000 records (40-byte keys, 250-byte values: 58 MB of text) against
// BM_WalletDbFullCursor, the cursor read of the same records: hexadecimal, the double SHA-256 and the file's writes
// are what the dump adds. Removing the file after each round is left out. Both use the processor's SHA-256 kernels.
//
// Release build on the shared 15-core host under a load average of 22 to 26, medians of 5 repetitions of one run:
// 125 ms against 37.3 ms (3.35x); earlier runs 124 ms against 38.2 ms (3.25x) and 126 ms against 37.3 ms (3.4x).
// Under a profile the hashing of the 58 MB alone costs about 1.3 cursor reads and the file's writes about 0.8: the
// dump stays just above the 3x aimed at. The text is made in place in one reused buffer, the hexadecimal two
// characters at a time.

namespace {

/** A wallet database holding the 100,000 records, made once. The node hashes with the processor's SHA-256
 *  kernels, selected at start-up: so do these benchmarks. */
wallet::SQLiteDatabase& DumpBenchSource()
{
    static const bool sha256_selected{[] {
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        return true;
    }()};
    (void)sha256_selected;
    static BenchDir dir;
    static std::unique_ptr<wallet::SQLiteDatabase> db{[] {
        auto out{MakeWallet(dir.Path() / "source")};
        auto batch{out->OpenBatch()};
        WriteThroughBatch(*batch, RECORDS);
        return out;
    }()};
    return *db;
}

} // namespace

static void BM_WalletDbDumpWrite(benchmark::State& state)
{
    BenchDir dir;
    auto& db{DumpBenchSource()};
    const fs::path file{dir.Path() / "wallet.dump"};
    for (auto _ : state) {
        bilingual_str error;
        if (!wallet::WriteDumpFile(db, file.Utf8String(), error)) std::abort();
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_WalletDbDumpWrite)->Unit(benchmark::kMillisecond);

// Creating a wallet from that dump into a fresh wallet directory, the whole call (opening, the new wallet's load,
// reading, checking and writing every record in one transaction, closing), against BM_WalletDbWriteKeyTransaction,
// the same records written in one transaction into a fresh file. Removing the new wallet after each round is left
// out.
//
// Same host and load, medians of 5 repetitions of 5 rounds: 607 ms against 357 ms (1.70x), processor time 464 ms
// against 293 ms (1.58x); an earlier run 624 ms against 350 ms (1.78x). Reading and checking the text (the digit
// lookups inlined), hashing it and opening and loading the new wallet are the difference.
static void BM_WalletDbDumpImport(benchmark::State& state)
{
    BenchDir dir;
    const fs::path dump{dir.Path() / "wallet.dump"};
    {
        bilingual_str error;
        if (!wallet::WriteDumpFile(DumpBenchSource(), dump.Utf8String(), error)) std::abort();
    }
    ArgsManager args;
    args.OverrideOption("-dumpfile", dump.Utf8String());
    int round{0};
    for (auto _ : state) {
        const fs::path wallet_path{dir.Path() / ("restored" + std::to_string(round++))};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        if (!wallet::CreateWalletFromDump(args, "restored", wallet_path, error, warnings)) std::abort();
        state.PauseTiming();
        fs::remove_all(wallet_path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_WalletDbDumpImport)->Unit(benchmark::kMillisecond)->Iterations(5);

// --- Moving a legacy wallet's storage to SQLite ------------------------------------------------------------------
//
// `CWallet::MoveStorageToSQLite` of a legacy file holding the 100,000 records (reading them from the opened legacy
// database, writing and committing the new file beside it, moving the files and opening the new one), against
// BM_WalletDbWriteKeyTransaction, the same rows written in one transaction into a fresh file. Copying the legacy
// file into place and opening it before each round, and dropping the wallet after it, are left out.
//
// Release build on the shared 15-core host under a load average of 9.5 to 11, medians of 5 repetitions of 5 rounds:
// 294 ms against 260 ms (1.13x), 291 against 332 (0.88x), interleaved 312 against 257 (1.21x). Writing the new file
// is nearly all of it; the copy out of the legacy records and the move and reopening of the file add the rest.

static void BM_WalletDbMoveStorageToSQLite(benchmark::State& state)
{
    SelectChainParams(NetworkType::Regtest);
    BenchDir dir;
    const fs::path legacy{dir.Path() / "legacy.dat"};
    {
        std::map<Bytes, Bytes> records;
        for (const Record& r : Records()) records.emplace(r.key, r.value);
        WriteBdbFile(legacy, BdbLeavesOf(records, {}));
    }
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path wallet_dir{dir.Path() / ("wallets" + std::to_string(round++))};
        fs::create_directories(wallet_dir);
        fs::copy_file(legacy, wallet_dir / "legacy.dat");
        g_args_manager.OverrideOption("-walletdir", fs::PathToString(wallet_dir));
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeBerkeleyRODatabase(wallet_dir / "legacy.dat", wallet::DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        auto wallet{std::make_unique<wallet::CWallet>(nullptr, "legacy.dat", std::move(db))};
        state.ResumeTiming();
        {
            std::lock_guard lock{wallet->m_wallet_mutex};
            if (!wallet->MoveStorageToSQLite(error)) std::abort();
        }
        state.PauseTiming();
        wallet.reset();
        fs::remove_all(wallet_dir);
        state.ResumeTiming();
    }
    g_args_manager.OverrideSetting("-walletdir", common::SettingsValue{});
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_WalletDbMoveStorageToSQLite)->Unit(benchmark::kMillisecond)->Iterations(5);
