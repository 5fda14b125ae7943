// backupwallet's copy of a descriptor wallet of 100,000 "tx" records (250-byte values, about 30 MB of database) to a
// new file, against copying the same file's bytes to a new file with the file system's copy and syncing it.
// BackupToFile also writes the best-block record first (nothing here: the wallet has no chain); into a new file it
// copies the database file's bytes through the connection's own file handle while holding the connection's mutex
// with no transaction open. Target: at most 2 times the byte copy.
//
// Release build on the shared host under a load average of about 15, medians of three repetitions: 34.3 ms against
// 30.1 ms (1.14 times). Copying through the library's page-by-page backup interface had taken 98.9 ms against
// 36.1 ms in the same conditions (2.7 times; CPU 76 against 22 ms). Syncing once at the end instead of at every step
// of the library's journal had taken that backup from about 180 to 140 ms on a first, smaller-valued wallet.

#include <wallet/wallet.h>

#include "bench_wallet_load.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace wallet_load_bench;

void BM_WalletBackupToFile(benchmark::State& state)
{
    const auto wallet{TxWalletFile().Wallet()};
    const LoadBenchFile scratch;
    const fs::path dest{scratch.Path().parent_path() / "backup.dat"};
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
    const LoadBenchFile scratch;
    // The bytes the backup copies: the database as it stands once every write reached the file.
    const fs::path source{scratch.Path().parent_path() / "source.dat"};
    if (!TxWalletFile().Wallet()->BackupToFile(fs::PathToString(source))) std::abort();
    const fs::path dest{scratch.Path().parent_path() / "copy.dat"};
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
