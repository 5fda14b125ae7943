// What the wallet loading benchmarks share: a scratch wallet file, the descriptor wallet file of 100,000 "tx"
// records of 250-byte values built once per process, and the cursor read of those rows that is the reference of
// every load of them.

#ifndef ORRINDEL_BENCH_BENCH_WALLET_LOAD_H
#define ORRINDEL_BENCH_BENCH_WALLET_LOAD_H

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
#include "bench_signing_setup.h"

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

inline constexpr int TX_RECORDS{100000};
inline constexpr size_t TX_VALUE_SIZE{250};
inline constexpr int CACHED_INDEXES{1000};

inline void SetUpLoadBenchProcess()
{
    static const bool ready{[] {
        bench_setup::BenchSigningContext();
        SelectChainParams(NetworkType::Regtest);
        return true;
    }()};
    (void)ready;
}

inline std::unique_ptr<wallet::SQLiteDatabase> OpenLoadBenchDatabase(const fs::path& path)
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

/** A wallet object over the file with its records loaded; aborts unless the load is clean. */
inline std::unique_ptr<CWallet> LoadedWallet(const LoadBenchFile& file)
{
    auto wallet{file.Wallet()};
    WalletBatch batch{wallet->GetWalletDatabase()};
    if (batch.LoadAllRecords(wallet.get()) != WalletLoadError::LOADED) std::abort();
    return wallet;
}

/** A new file: a wallet of the flags filled by fill and closed, then loaded once, so that later loads find their
 *  "version" and write nothing. */
inline std::unique_ptr<LoadBenchFile> PrepareLoadBenchFile(uint64_t flags, const std::function<void(CWallet&)>& fill)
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
inline void WriteTxRecords(CWallet& wallet)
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

inline const LoadBenchFile& TxWalletFile()
{
    static const auto file{PrepareLoadBenchFile(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET |
                                                    wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED,
                                                WriteTxRecords)};
    return *file;
}

/** Reads every "tx" row of the file through a prefix cursor of a batch of db; aborts unless there are TX_RECORDS. */
inline void ReadTxRowsWithCursor(wallet::WalletDatabase& db)
{
    DataStream prefix;
    prefix << wallet::WalletRecordKeys::TX;
    auto batch{db.OpenBatch()};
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

} // namespace wallet_load_bench

#endif // ORRINDEL_BENCH_BENCH_WALLET_LOAD_H
