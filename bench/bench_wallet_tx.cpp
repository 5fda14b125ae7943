// The stored value of a wallet transaction record against the transaction it embeds: reading 100,000 "tx" values of
// one-input, two-output ML-DSA-87 payments (a 4,627-byte signature and a 2,592-byte key in the witness) against
// deserializing the same transactions alone, and writing them against serializing the transactions alone. The
// record's own fields (state, annotations with "fromaccount", order form, times, flags) are all the record may add.
//
// 1,000 distinct payments are read or written 100 times each per round, so that the working set is the same 7 MB in
// both figures of a pair.
//
// Release build on the shared development host under a load average of 12 to 15 (spread of a figure 15 to 20 %),
// repetitions interleaved at random, figures of the same run compared: reading medians of 9, 2478 ms against
// 2462 ms (1.01x); writing medians of 15, 363 ms against 348 ms (1.04x; fastest 261 ms against 269 ms). Building a
// copy of the annotations with the record's own three keys made writing 1.25x; they are now merged in while
// writing.

#include <chainparams.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/fs.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <crypto/mldsa.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <unistd.h>

namespace {

constexpr int WALLET_TX_DISTINCT{1000};
constexpr int WALLET_TX_READS{100000};

std::vector<unsigned char> RandomBytesForWalletTx(std::mt19937& rng, size_t n)
{
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

/** Wallet records of distinct payments as the wallet keeps them: confirmed, with an order position and a smart
 *  time, from the wallet itself. */
const std::vector<std::unique_ptr<wallet::CWalletTx>>& BenchWalletRecords()
{
    static const std::vector<std::unique_ptr<wallet::CWalletTx>> records{[] {
        std::mt19937 rng{97};
        std::vector<std::unique_ptr<wallet::CWalletTx>> out;
        for (int i = 0; i < WALLET_TX_DISTINCT; ++i) {
            uint256 prev;
            for (auto& b : prev) b = static_cast<uint8_t>(rng());
            CMutableTransaction mtx;
            mtx.vin.emplace_back(Txid::FromUint256(prev), uint32_t(i % 3), CScript{}, 0xfffffffd);
            mtx.vin[0].scriptWitness.stack = {RandomBytesForWalletTx(rng, MLDSA87_SIGNATURE_BYTES),
                                              RandomBytesForWalletTx(rng, MLDSA87_PUBLIC_KEY_BYTES)};
            for (int o = 0; o < 2; ++o) {
                mtx.vout.emplace_back(CAmount{100000 + i}, BuildScriptFrom(OP_2, RandomBytesForWalletTx(rng, 32)));
            }
            auto wtx{std::make_unique<wallet::CWalletTx>(MakeTransactionRef(std::move(mtx)),
                                                         wallet::TxStateConfirmed{prev, 1000 + i, i % 50})};
            wtx->m_order_pos = i;
            wtx->m_time_received = 1700000000 + i;
            wtx->m_time_smart = 1700000000 + i;
            wtx->m_from_me = true;
            out.push_back(std::move(wtx));
        }
        return out;
    }()};
    return records;
}

struct StoredBytes {
    std::vector<std::byte> value; //!< the record's stored value
    std::vector<std::byte> tx;    //!< the embedded transaction alone
};

const std::vector<StoredBytes>& BenchWalletStoredBytes()
{
    static const std::vector<StoredBytes> stored{[] {
        std::vector<StoredBytes> out;
        for (const auto& wtx : BenchWalletRecords()) {
            DataStream value;
            wtx->WriteToRecord(value);
            DataStream tx;
            tx << TX_PARAMS_WITNESS(*wtx->tx);
            out.push_back({{value.begin(), value.end()}, {tx.begin(), tx.end()}});
        }
        return out;
    }()};
    return stored;
}

/** One round is WALLET_TX_READS calls of one(i), cycling over the distinct payments. */
template <typename One>
void RunWalletTxRounds(benchmark::State& state, One&& one)
{
    for (auto _ : state) {
        for (int i = 0; i < WALLET_TX_READS; ++i) one(i % WALLET_TX_DISTINCT);
    }
    state.SetItemsProcessed(state.iterations() * WALLET_TX_READS);
}

} // namespace

static void BM_WalletTxReadStoredValue(benchmark::State& state)
{
    const auto& stored{BenchWalletStoredBytes()};
    RunWalletTxRounds(state, [&](int i) {
        SpanReader reader{stored[i].value};
        wallet::CWalletTx wtx{nullptr, wallet::TxStateInactive{}};
        reader >> wtx;
        benchmark::DoNotOptimize(wtx.tx);
    });
}
BENCHMARK(BM_WalletTxReadStoredValue)->Unit(benchmark::kMillisecond);

static void BM_WalletTxReadStoredValueReference(benchmark::State& state)
{
    const auto& stored{BenchWalletStoredBytes()};
    RunWalletTxRounds(state, [&](int i) {
        SpanReader reader{stored[i].tx};
        StreamWithParams<SpanReader, TxParams> ws{reader, TX_PARAMS_WITNESS};
        CTransactionRef tx;
        UnserializeTransaction(ws, tx);
        benchmark::DoNotOptimize(tx);
    });
}
BENCHMARK(BM_WalletTxReadStoredValueReference)->Unit(benchmark::kMillisecond);

static void BM_WalletTxWriteStoredValue(benchmark::State& state)
{
    const auto& records{BenchWalletRecords()};
    RunWalletTxRounds(state, [&](int i) {
        DataStream value;
        records[i]->WriteToRecord(value);
        benchmark::DoNotOptimize(value.data());
    });
}
BENCHMARK(BM_WalletTxWriteStoredValue)->Unit(benchmark::kMillisecond);

static void BM_WalletTxWriteStoredValueReference(benchmark::State& state)
{
    const auto& records{BenchWalletRecords()};
    RunWalletTxRounds(state, [&](int i) {
        DataStream value;
        value << TX_PARAMS_WITNESS(*records[i]->tx);
        benchmark::DoNotOptimize(value.data());
    });
}
BENCHMARK(BM_WalletTxWriteStoredValueReference)->Unit(benchmark::kMillisecond);

// --- Loading records into the wallet ----------------------------------------------------------------------------------
//
// CWallet::InsertLoadedTx of 10,000 two-input records (as the record loader hands them over, no output locked)
// against the bare container work of the same records: the transaction map, the order index and two spends-index
// entries each. Indexing a spend releases a possible lock on the output; a batch is opened for that only when the
// output is locked, where opening one per input made loading many times slower.
//
// Release build on the shared development host under a load average of 10, repetitions interleaved at random,
// figures of the same run compared: medians of 9, 26.3 ms against 21.3 ms (1.23x) and 28.6 ms against 22.3 ms
// (1.28x) in a second run. With a batch opened for every input it took 448 ms against 24.5 ms (18x).

namespace {

constexpr int LOADED_TX_COUNT{10000};

const std::vector<CTransactionRef>& BenchLoadedTxs()
{
    static const std::vector<CTransactionRef> txs{[] {
        std::mt19937 rng{31};
        std::vector<CTransactionRef> out;
        for (int i = 0; i < LOADED_TX_COUNT; ++i) {
            CMutableTransaction mtx;
            for (int n = 0; n < 2; ++n) {
                uint256 prev;
                for (auto& b : prev) b = static_cast<uint8_t>(rng());
                mtx.vin.emplace_back(Txid::FromUint256(prev), uint32_t(n), CScript{}, 0xfffffffd);
            }
            mtx.vout.emplace_back(CAmount{1000 + i}, BuildScriptFrom(OP_2, RandomBytesForWalletTx(rng, 32)));
            out.push_back(MakeTransactionRef(std::move(mtx)));
        }
        return out;
    }()};
    return txs;
}

/** The fields the record loader fills. */
void FillLoadedRecordForBench(wallet::CWalletTx& wtx, const CTransactionRef& tx, int i)
{
    wtx.tx = tx;
    wtx.m_state = wallet::TxStateInactive{};
    wtx.m_order_pos = i;
    wtx.m_time_received = 1700000000 + i;
}

} // namespace

static void BM_WalletInsertLoadedTx(benchmark::State& state)
{
    SelectChainParams(NetworkType::Regtest);
    std::string dir{(fs::temp_directory_path() / "orrindel_bench_loaded_tx_XXXXXX").Utf8String()};
    if (!::mkdtemp(dir.data())) std::abort();
    {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(fs::PathFromString(dir) / "w", wallet::DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        wallet::CWallet wallet{nullptr, "bench", std::move(db)};
        const auto& txs{BenchLoadedTxs()};
        std::lock_guard lock{wallet.m_wallet_mutex};
        for (auto _ : state) {
            for (int i = 0; i < LOADED_TX_COUNT; ++i) {
                wallet.InsertLoadedTx(txs[i]->GetHash(), [&](wallet::CWalletTx& wtx, bool) {
                    FillLoadedRecordForBench(wtx, txs[i], i);
                    return true;
                });
            }
            state.PauseTiming();
            wallet.m_tx_spends.clear();
            wallet.m_tx_ordered.clear();
            wallet.mapWallet.clear();
            state.ResumeTiming();
        }
    }
    std::error_code ec;
    fs::remove_all(fs::PathFromString(dir), ec);
    state.SetItemsProcessed(state.iterations() * LOADED_TX_COUNT);
}
BENCHMARK(BM_WalletInsertLoadedTx)->Unit(benchmark::kMillisecond);

static void BM_WalletInsertLoadedTxReference(benchmark::State& state)
{
    const auto& txs{BenchLoadedTxs()};
    std::unordered_map<Txid, wallet::CWalletTx, SaltedIdHasher<Txid>> map;
    wallet::TxOrderedItems ordered;
    wallet::CWallet::TxSpends spends;
    for (auto _ : state) {
        for (int i = 0; i < LOADED_TX_COUNT; ++i) {
            auto [it, is_new]{map.try_emplace(txs[i]->GetHash(), CTransactionRef{}, wallet::TxStateInactive{})};
            FillLoadedRecordForBench(it->second, txs[i], i);
            it->second.m_ordered_entry = ordered.emplace(it->second.m_order_pos, &it->second);
            for (const CTxIn& in : txs[i]->vin) spends.emplace(in.prevout, txs[i]->GetHash());
        }
        state.PauseTiming();
        spends.clear();
        ordered.clear();
        map.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * LOADED_TX_COUNT);
}
BENCHMARK(BM_WalletInsertLoadedTxReference)->Unit(benchmark::kMillisecond);
