// Loading a wallet file into the wallet object, each beside the work it cannot avoid:
// - WalletBatch::LoadAllRecords of a descriptor wallet holding 100,000 "tx" records of 250-byte values against
//   reading the same rows through a prefix cursor over "tx";
// - LoadAllRecords of a descriptor wallet of six descriptors (receive and change of mldsa87, mldsa44 and bech32) of
//   1,000 cached indexes each against ExpandScriptsFromCache of those 6,000 indexes.
// The wallet object is built over a freshly opened database and destroyed outside the timed part.
//
// Release build on the shared 15-core development host under a load average of 10 to 12; medians of five
// repetitions, figures of the same run compared (after ";" a second run):
// - 100,000 "tx" records: 1324 ms against 271 ms (4.9x; 5.1x), aimed at 2.5x and not reached. Reading each row's value
//   into a wallet transaction record alone (the cursor, CWalletTx::Unserialize with the two double SHA-256 of the
//   transaction, no insertion) takes 715 ms, 2.6x, in an earlier run; the wallet core's insertion of the record
//   (transaction map, order multimap in an order unrelated to the ids, spends index) takes most of the rest. The
//   scan's own steps (the fill step allocates nothing, the coinbase sweep visits only the coinbases) are small
//   beside both.
// - six descriptors of 1,000 cached indexes: 328 ms against 286 ms (1.15x; 1.00x), within the 1.3x aimed at.

#include <chainparams.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/fs.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wallet_load_bench {

using wallet::CWallet;
using wallet::CWalletTx;
using wallet::DescriptorScriptPubKeyMan;
using wallet::WalletBatch;
using wallet::WalletDescriptor;
using wallet::WalletLoadError;

constexpr int TX_RECORDS{100000};
constexpr size_t TX_VALUE_SIZE{250};
constexpr int CACHED_INDEXES{1000};

void SetUpLoadBenchProcess()
{
    static const bool ready{[] {
        static EccSigningContext context;
        SelectChainParams(NetworkType::Regtest);
        return true;
    }()};
    (void)ready;
}

std::unique_ptr<wallet::SQLiteDatabase> OpenLoadBenchDatabase(const fs::path& path)
{
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeSQLiteDatabase(path, wallet::DatabaseOptions{}, status, error)};
    if (!db) std::abort();
    return db;
}

/** A scratch directory removed at the end, holding one wallet file. */
class LoadBenchFile
{
public:
    LoadBenchFile()
    {
        SetUpLoadBenchProcess();
        std::string templ{(fs::temp_directory_path() / "orrindel_bench_wallet_load_XXXXXX").Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_dir = fs::PathFromString(templ);
    }
    ~LoadBenchFile()
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    LoadBenchFile(const LoadBenchFile&) = delete;
    LoadBenchFile& operator=(const LoadBenchFile&) = delete;

    fs::path Path() const { return m_dir / "w"; }

    /** A wallet object over the file, nothing loaded. */
    std::unique_ptr<CWallet> Wallet(int64_t keypool = CACHED_INDEXES) const
    {
        auto wallet{std::make_unique<CWallet>(nullptr, "bench", OpenLoadBenchDatabase(Path()))};
        wallet->m_keypool_size = keypool;
        return wallet;
    }

private:
    fs::path m_dir;
};

/** Loads the file into a fresh wallet object per round, timing only the load; checks the result. */
void TimeLoads(benchmark::State& state, const LoadBenchFile& file)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{file.Wallet()};
        state.ResumeTiming();
        WalletLoadError result;
        {
            WalletBatch batch{wallet->GetWalletDatabase()};
            result = batch.LoadAllRecords(wallet.get());
        }
        state.PauseTiming();
        if (result != WalletLoadError::LOADED) std::abort();
        wallet.reset();
        state.ResumeTiming();
    }
}

/** A wallet object over the file with its records loaded; aborts unless the load is clean. */
std::unique_ptr<CWallet> LoadedWallet(const LoadBenchFile& file)
{
    auto wallet{file.Wallet()};
    WalletBatch batch{wallet->GetWalletDatabase()};
    if (batch.LoadAllRecords(wallet.get()) != WalletLoadError::LOADED) std::abort();
    return wallet;
}

/** A new file: a wallet of the flags filled by fill and closed, then loaded once, so that later loads find their
 *  "version" and write nothing. */
std::unique_ptr<LoadBenchFile> PrepareLoadBenchFile(uint64_t flags, const std::function<void(CWallet&)>& fill)
{
    auto file{std::make_unique<LoadBenchFile>()};
    {
        auto wallet{file->Wallet()};
        wallet->InitWalletFlags(flags);
        fill(*wallet);
    }
    LoadedWallet(*file);
    return file;
}

/** TX_RECORDS inactive one-input, two-output transactions whose stored values are TX_VALUE_SIZE bytes, each with
 *  its order position, written in one database transaction. */
void WriteTxRecords(CWallet& wallet)
{
    WalletBatch batch{wallet.GetWalletDatabase()};
    if (!batch.BeginTxn()) std::abort();
    for (int i = 0; i < TX_RECORDS; ++i) {
        CMutableTransaction mtx;
        uint256 prev;
        for (size_t b = 0; b < 4; ++b) prev.data()[b] = static_cast<uint8_t>(i >> (8 * b));
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 1});
        mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(16, 0x30)};
        for (int o = 0; o < 2; ++o) {
            mtx.vout.emplace_back(CAmount{1000 + i}, BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0x14)));
        }
        CWalletTx wtx{MakeTransactionRef(std::move(mtx)), wallet::TxStateInactive{}};
        wtx.m_order_pos = i;
        wtx.m_time_received = 1700000000 + i;
        DataStream value;
        wtx.WriteToRecord(value);
        // Padding in the order form brings every value to the same size.
        if (value.size() > TX_VALUE_SIZE - 12) std::abort();
        wtx.vOrderForm.emplace_back("p", std::string(TX_VALUE_SIZE - value.size() - 3, 'x'));
        value.clear();
        wtx.WriteToRecord(value);
        if (value.size() != TX_VALUE_SIZE) std::abort();
        if (!batch.StoreTx(wtx)) std::abort();
    }
    if (!batch.StoreOrderPosNext(TX_RECORDS) || !batch.CommitTxn()) std::abort();
}

const LoadBenchFile& TxWalletFile()
{
    static const auto file{PrepareLoadBenchFile(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET |
                                                    wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED,
                                                WriteTxRecords)};
    return *file;
}

void WalletLoadTxRecords(benchmark::State& state)
{
    TimeLoads(state, TxWalletFile());
}

void WalletLoadTxRecordsReference(benchmark::State& state)
{
    const LoadBenchFile& file{TxWalletFile()};
    auto db{OpenLoadBenchDatabase(file.Path())};
    DataStream prefix;
    prefix << wallet::WalletRecordKeys::TX;
    for (auto _ : state) {
        auto batch{db->OpenBatch()};
        auto cursor{batch->GetPrefixCursor(prefix)};
        DataStream key;
        DataStream value;
        int rows{0};
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::HAS_ROW) {
            benchmark::DoNotOptimize(value.data());
            ++rows;
        }
        if (rows != TX_RECORDS) std::abort();
    }
}

/** A descriptor wallet with its six default descriptors topped up to CACHED_INDEXES indexes. */
const LoadBenchFile& DescriptorWalletFile()
{
    static const auto file{PrepareLoadBenchFile(wallet::WALLET_FLAG_DESCRIPTORS,
                                                [](CWallet& wallet) { wallet.SetupDescriptorScriptPubKeyMans(); })};
    return *file;
}

void WalletLoadSixDescriptors(benchmark::State& state)
{
    TimeLoads(state, DescriptorWalletFile());
}

void WalletLoadSixDescriptorsReference(benchmark::State& state)
{
    const LoadBenchFile& file{DescriptorWalletFile()};
    std::vector<WalletDescriptor> descriptors;
    const auto wallet{LoadedWallet(file)};
    for (const auto& [id, manager] : wallet->m_spk_managers) {
        descriptors.push_back(dynamic_cast<DescriptorScriptPubKeyMan&>(*manager).CopyWalletDescriptor());
    }
    if (descriptors.size() != 6) std::abort();
    for (auto _ : state) {
        for (const WalletDescriptor& wd : descriptors) {
            for (int32_t i = 0; i < CACHED_INDEXES; ++i) {
                std::vector<CScript> scripts;
                FlatSigningProvider out;
                if (!wd.descriptor->ExpandScriptsFromCache(i, wd.cache, scripts, out)) std::abort();
                benchmark::DoNotOptimize(scripts);
            }
        }
    }
}

BENCHMARK(WalletLoadTxRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadTxRecordsReference)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadSixDescriptors)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadSixDescriptorsReference)->Unit(benchmark::kMillisecond);

} // namespace wallet_load_bench
