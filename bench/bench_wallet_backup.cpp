// backupwallet's copy of a wallet of 100,000 records (a 40-byte key and a 250-byte value each, about 36 MB of
// database) to a new file, against copying the same file's bytes to a new file with the file system's copy and
// syncing it.
// BackupToFile also writes the best-block record first (nothing here: the wallet has no chain) and copies through
// the SQLite backup interface page by page. Target: at most 2 times the byte copy.
//
// Figures: see the report of the change that added this benchmark (release build, shared host).

#include <chainparams.h>
#include <streams.h>
#include <util/fs.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int BACKUP_BENCH_RECORDS{100000};

class BackupBenchDir
{
public:
    BackupBenchDir()
    {
        std::string templ{(fs::temp_directory_path() / "orrindel_bench_wallet_backup_XXXXXX").Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_path = fs::PathFromString(templ);
    }
    ~BackupBenchDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    BackupBenchDir(const BackupBenchDir&) = delete;
    BackupBenchDir& operator=(const BackupBenchDir&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

/** A wallet over a file database holding BACKUP_BENCH_RECORDS pseudo-random records. */
std::unique_ptr<wallet::CWallet> BackupBenchWallet(const fs::path& dir)
{
    SelectChainParams(NetworkType::Regtest);
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeSQLiteDatabase(dir / "wallet.dat", wallet::DatabaseOptions{}, status, error)};
    if (!db) std::abort();
    {
        auto batch{db->OpenBatch(true)};
        if (!batch->TxnBegin()) std::abort();
        uint64_t state{0x9e3779b97f4a7c15};
        const auto next{[&] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return std::byte(state & 0xff);
        }};
        for (int i = 0; i < BACKUP_BENCH_RECORDS; ++i) {
            std::vector<std::byte> key(40), value(250);
            for (auto& b : key) b = next();
            for (auto& b : value) b = next();
            if (!batch->WriteKey(DataStream{key}, DataStream{value})) std::abort();
        }
        if (!batch->TxnCommit()) std::abort();
    }
    return std::make_unique<wallet::CWallet>(nullptr, "bench", std::move(db));
}

void BM_WalletBackupToFile(benchmark::State& state)
{
    BackupBenchDir dir;
    const auto wallet{BackupBenchWallet(dir.Path())};
    const fs::path dest{dir.Path() / "backup.dat"};
    for (auto _ : state) {
        if (!wallet->BackupToFile(fs::PathToString(dest))) {
            state.SkipWithError("backup failed");
            break;
        }
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WalletBackupToFile)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WalletBackupFileCopyReference(benchmark::State& state)
{
    BackupBenchDir dir;
    const auto wallet{BackupBenchWallet(dir.Path())};
    // The bytes the backup copies: the database as it stands once every write reached the file.
    const fs::path source{dir.Path() / "source.dat"};
    if (!wallet->BackupToFile(fs::PathToString(source))) std::abort();
    const fs::path dest{dir.Path() / "copy.dat"};
    for (auto _ : state) {
        fs::copy_file(source, dest);
        // A backup is done once its bytes are on disk, as BackupToFile's is.
        const int fd{::open(dest.c_str(), O_RDONLY | O_CLOEXEC)};
        if (fd < 0 || ::fsync(fd) != 0) std::abort();
        ::close(fd);
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WalletBackupFileCopyReference)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
