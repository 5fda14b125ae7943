// The listing of the wallet's spendable coins, beside the walk it cannot avoid:
// - ListAvailableCoins without a fee rate over 10,000 confirmed coins (one per record, to distinct scripts of the
//   six default managers: receive and change of mldsa87, mldsa44 and bech32), in a descriptor wallet whose records'
//   inputs fill the spends index;
// - the same with a fee rate, which asks the node once for the bump fees of all 10,000 coins (a node without a
//   mempool answers 0 for each);
// - the reference: a plain walk of the same records that reads each one's depth and, for each output, probes the
//   spends index and asks the wallet's ownership.
// The target is at most five times the reference without a fee rate.
//
// Release build on the shared development host under a load average of 17 to 24 (other builds and test runs), wall
// clock, nine repetitions interleaved at random, medians: 47.2 ms against 15.6 ms (3.0x); with the fee rate 50.8 ms
// (3.3x). Before single-key ML-DSA coins were spared the descriptor inference whose answer their script already
// fixes (two thirds of the coins here), and before their type was asked of the managers' descriptors without
// copying the records: 5.5x.

#include "bench_descriptor_wallet.h"

#include <crypto/sha256.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <random.h>
#include <rpc/request.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/unspent.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace wallet_coins_bench {

constexpr int64_t COINS_BENCH_SCRIPTS_PER_MANAGER{1700};
constexpr size_t COINS_BENCH_COINS{10'000};

/** A node without a mempool behind the chain interface; built before the wallet that uses it, and gone after. */
struct ChainHolder {
    // The node picks the fastest SHA-256 at start-up, and rendering an entry hashes its keys (descriptor inference);
    // run alone, these benchmarks would otherwise measure the portable one.
    ChainHolder() { SelectSHA256Implementation(SHA256_ACCEL_ALL); }

    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain{interfaces::MakeChain(m_node)};
};

/** The wallet with one confirmed record per coin; past the managers' scripts the coins reuse them in turn. */
class CoinsBenchWallet : private ChainHolder, public bench_setup::DescriptorBenchWallet
{
public:
    explicit CoinsBenchWallet(size_t coin_count = COINS_BENCH_COINS)
        : DescriptorBenchWallet{"orrindel_bench_wallet_coins", COINS_BENCH_SCRIPTS_PER_MANAGER, m_chain.get()}
    {
        FastRandomContext rng{/*deterministic=*/true};
        const auto random_hash{[&] {
            uint256 hash;
            rng.FillBytes(std::span{hash.begin(), hash.size()});
            return hash;
        }};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const uint256 block{random_hash()};
        m_wallet->SetLastBlockProcessed(1000, block);
        for (size_t i = 0; i < coin_count; ++i) {
            CMutableTransaction mtx;
            mtx.version = 2;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(random_hash()), 0});
            mtx.vout.emplace_back(100000 + CAmount(i), m_owned[i % m_owned.size()]);
            const CTransactionRef tx{MakeTransactionRef(mtx)};
            const auto [it, inserted]{m_wallet->mapWallet.try_emplace(
                tx->GetHash(), tx, wallet::TxStateConfirmed{block, 900 + int32_t(i % 100), 0})};
            if (!inserted) std::abort();
            m_wallet->IndexTxSpends(it->second, nullptr);
        }
    }
};

CoinsBenchWallet& SharedCoinsWallet()
{
    static CoinsBenchWallet wallet;
    return wallet;
}

void ListAvailableCoinsRun(benchmark::State& state, std::optional<CFeeRate> feerate)
{
    CoinsBenchWallet& bench{SharedCoinsWallet()};
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    for (auto _ : state) {
        const wallet::AvailableCoinsSet coins{
            wallet::ListAvailableCoins(*bench.m_wallet, nullptr, feerate, wallet::CoinFilter{})};
        if (coins.Size() != COINS_BENCH_COINS) std::abort();
        benchmark::DoNotOptimize(coins.m_total_amount);
    }
}

void WalletListAvailableCoins(benchmark::State& state) { ListAvailableCoinsRun(state, std::nullopt); }

void WalletListAvailableCoinsWithFeeRate(benchmark::State& state) { ListAvailableCoinsRun(state, CFeeRate{1000}); }

void WalletListAvailableCoinsReference(benchmark::State& state)
{
    CoinsBenchWallet& bench{SharedCoinsWallet()};
    const wallet::CWallet& wallet{*bench.m_wallet};
    std::lock_guard lock{wallet.m_wallet_mutex};
    for (auto _ : state) {
        size_t owned{0};
        int64_t depths{0};
        for (const auto& [txid, wtx] : wallet.mapWallet) {
            depths += wallet.TxDepthInMainChain(wtx);
            for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
                if (wallet.m_tx_spends.contains(COutPoint{txid, i})) continue;
                owned += wallet.OutputOwnership(wtx.tx->vout[i]) != wallet::ISMINE_NO;
            }
        }
        if (owned != COINS_BENCH_COINS) std::abort();
        benchmark::DoNotOptimize(depths);
    }
}

BENCHMARK(WalletListAvailableCoins)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListAvailableCoinsWithFeeRate)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListAvailableCoinsReference)->Unit(benchmark::kMillisecond);

// --- The unspent-output listing and output locks ------------------------------------------------------------------
// - the bare ListAvailableCoins walk (WalletBareListing) against the walk over the transaction map reading each
//   output's value and spent state (WalletBareWalkReference), at 10,000 and 100,000 coins; target at most 3x;
// - the "listunspent" entries (listing and rendering, ListUnspentEntries) against the bare ListAvailableCoins walk
//   of the same wallet, at 10,000 and 100,000 coins; target at most 2x (formerly 3x);
// - the same with an address filter holding every destination of the wallet (each output is still rendered, so the
//   difference is the set lookup per output); target about 1x the unfiltered listing;
// - "maximumCount" 1: the walk stops at the first coin; target the same time at both sizes;
// - a persistent lock of 1,000 outpoints as "lockunspent" applies it (LockOutput through one database transaction)
//   against that transaction writing the same 1,000 "lockedutxo" records alone; target at most 2x.
//
// Release build on the shared host under a load average of 11 to 14, medians of five: bare walk 61.7 ms and 600 ms;
// listunspent 152 ms (2.5x) and 1,356 ms (2.3x). Address filter 142 ms and 1,547 ms (0.9x and 1.1x the unfiltered
// listing: noise around the one set lookup per output). "maximumCount" 1: 15.4 us and 15.0 us. Persistent lock of
// 1,000 outpoints 4.9 ms against 3.8 ms (1.3x; CPU 3.6 ms against 3.1 ms).
// Before, under a load of about 30: listunspent 22x at both sizes, "maximumCount" 1 at 33 us and 205 us. Each entry
// then copied every parent descriptor (its whole cache) to write its text anew, and copied its solving provider to
// infer "desc". Now one ParentDescriptorTexts per call writes each parent's text once, the manager infers "desc"
// over its cached provider in place, the descriptor and bech32 checksums step without branching on data, and an
// ML-DSA key's expansion hashes its key once. These benchmarks also select the SHA-256 the node selects at start-up:
// inference hashes keys, and with the portable SHA-256 the listing was still 3.1x to 3.9x the walk.
//
// 100,000 coins, release build, one pinned core, five runs alternating the binaries before and after, medians:
// bare walk 618 ms before, 177 ms after, reference 72.4 ms (8.5x before, 2.2x after; runs 2.20, 2.76, 2.10, 1.93,
// 2.44). The records now keep what each output's script tells the listing (ownership, witness spend, input sizes,
// output type), so a walk asks no manager, copies no provider and infers no descriptor. listunspent 2,105 ms before,
// 764 ms after: 3.6x the walk before, 4.6x the now faster walk after (target not met). Its entries share what their
// script renders (address, label, scripts, descriptor, parents); what is left is building each JSON entry.
// Integers written without re-tokenizing their text, five alternated runs (medians of three each), under load:
// listunspent 1,054 ms before, 878 ms after (runs 0.83 to 0.94 of before); walk 214 and 195 ms: 4.9x, 4.5x.
// What remains: the listing itself a third, copying the script's shared members and allocating each entry's
// member vectors (with the page faults of fresh memory) most of the rest, freeing the answer about a tenth.
// - WalletListUnspentText: the same entries written as the JSON-RPC server writes its reply (what a client gets, 59
//   MB at 100,000 coins), against the bare walk too: a cheaper tree must not hide a dearer text.
// Entries written straight to their JSON text (pre-rendered values, one string each, the script's members rendered
// once as text), and the writer reserving the whole text once: two rounds of five alternated runs (medians of
// three each) under a load of 15 to 20, old and new binaries, 100,000 coins: listunspent 1,134 and 1,085 ms before,
// 595 and 672 ms after; its text 1,401 and 1,423 ms before, 634 and 723 ms after; walk 201 to 225 ms. Ratios to the
// walk: listunspent 4.6x and 5.1x before, 3.0x and 3.3x after; text 6.8x and 6.9x before, 3.2x and 3.5x after
// (target 2x not met). Of the call now: the listing about 38 %, each script's descriptor inference and text about
// a fifth, waiting for memory at each coin (its object, its script, the script's node) most of the rest; writing
// the reply about a tenth of the text figure.

CoinsBenchWallet& SizedCoinsWallet(int64_t coins)
{
    if (coins == int64_t(COINS_BENCH_COINS)) return SharedCoinsWallet();
    static CoinsBenchWallet large{100'000};
    if (coins != 100'000) std::abort();
    return large;
}

void WalletBareListing(benchmark::State& state)
{
    CoinsBenchWallet& bench{SizedCoinsWallet(state.range(0))};
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    for (auto _ : state) {
        const wallet::AvailableCoinsSet coins{
            wallet::ListAvailableCoins(*bench.m_wallet, nullptr, std::nullopt, wallet::CoinFilter{})};
        if (coins.Size() != size_t(state.range(0))) std::abort();
        benchmark::DoNotOptimize(coins.m_total_amount);
    }
}

// The reference of the listing: the walk over the transaction map reading each output's value and spent state,
// which no listing can skip.
void WalletBareWalkReference(benchmark::State& state)
{
    CoinsBenchWallet& bench{SizedCoinsWallet(state.range(0))};
    const wallet::CWallet& wallet{*bench.m_wallet};
    std::lock_guard lock{wallet.m_wallet_mutex};
    for (auto _ : state) {
        size_t unspent{0};
        CAmount total{0};
        for (const auto& [txid, wtx] : wallet.mapWallet) {
            for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
                if (wallet.IsOutputSpent(COutPoint{txid, i})) continue;
                total += wtx.tx->vout[i].nValue;
                ++unspent;
            }
        }
        if (unspent != size_t(state.range(0))) std::abort();
        benchmark::DoNotOptimize(total);
    }
}

void ListUnspentRun(benchmark::State& state, const wallet::CoinFilter& filter,
                    const std::set<CTxDestination>& destinations, size_t expected)
{
    CoinsBenchWallet& bench{SizedCoinsWallet(state.range(0))};
    wallet::CoinControlOptions options;
    options.m_include_unsafe_inputs = true;
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    for (auto _ : state) {
        const JsonValue entries{wallet::ListUnspentEntries(*bench.m_wallet, options, filter, destinations)};
        if (entries.Size() != expected) std::abort();
        benchmark::DoNotOptimize(entries);
    }
}

wallet::CoinFilter ListingFilter()
{
    return wallet::CoinFilter{.m_min_amount = 0};
}

void WalletListUnspent(benchmark::State& state)
{
    ListUnspentRun(state, ListingFilter(), {}, size_t(state.range(0)));
}

// What a client receives: the entries written as the JSON-RPC server writes a reply (the whole reply object,
// compact, one text), so that a cheaper tree cannot hide a dearer text.
void WalletListUnspentText(benchmark::State& state)
{
    CoinsBenchWallet& bench{SizedCoinsWallet(state.range(0))};
    wallet::CoinControlOptions options;
    options.m_include_unsafe_inputs = true;
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    size_t bytes{0};
    for (auto _ : state) {
        const std::string text{
            MakeJSONRPCReply(wallet::ListUnspentEntries(*bench.m_wallet, options, ListingFilter(), {}), JsonValue{},
                             JsonValue{1}, JsonRpcVersion::V2)
                .WriteJson() +
            "\n"};
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = double(bytes);
}

void WalletListUnspentAddressFilter(benchmark::State& state)
{
    CoinsBenchWallet& bench{SizedCoinsWallet(state.range(0))};
    std::set<CTxDestination> destinations;
    for (const CScript& script : bench.m_owned) {
        CTxDestination dest;
        if (DestinationFromScript(script, dest)) destinations.insert(dest);
    }
    ListUnspentRun(state, ListingFilter(), destinations, size_t(state.range(0)));
}

void WalletListUnspentMaximumCountOne(benchmark::State& state)
{
    wallet::CoinFilter filter{ListingFilter()};
    filter.m_max_count = 1;
    ListUnspentRun(state, filter, {}, 1);
}

constexpr size_t LOCK_BENCH_OUTPUTS{1000};

std::vector<COutPoint> LockBenchOutputs()
{
    std::vector<COutPoint> outputs;
    const wallet::CWallet& wallet{*SharedCoinsWallet().m_wallet};
    std::lock_guard lock{wallet.m_wallet_mutex};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (outputs.size() == LOCK_BENCH_OUTPUTS) break;
        outputs.emplace_back(txid, 0);
    }
    return outputs;
}

void LockRun(benchmark::State& state, bool through_wallet)
{
    CoinsBenchWallet& bench{SharedCoinsWallet()};
    wallet::CWallet& wallet{*bench.m_wallet};
    const std::vector<COutPoint> outputs{LockBenchOutputs()};
    std::lock_guard lock{wallet.m_wallet_mutex};
    for (auto _ : state) {
        const bool done{wallet::RunWithinTxn(wallet.GetWalletDatabase(), "bench locks",
                                             [&](wallet::WalletBatch& batch) {
            for (const COutPoint& output : outputs) {
                if (!(through_wallet ? wallet.LockOutput(output, &batch) : batch.StoreLockedOutput(output))) {
                    return false;
                }
            }
            return true;
        })};
        if (!done) std::abort();
    }
    // After the timed loop: the next case starts from a wallet without locks.
    if (!wallet.UnlockAllOutputs()) std::abort();
}

void WalletLockUnspentPersistent(benchmark::State& state) { LockRun(state, /*through_wallet=*/true); }

void WalletLockRecordsReference(benchmark::State& state) { LockRun(state, /*through_wallet=*/false); }

BENCHMARK(WalletBareListing)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletBareWalkReference)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListUnspent)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListUnspentText)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListUnspentAddressFilter)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListUnspentMaximumCountOne)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletLockUnspentPersistent)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLockRecordsReference)->Unit(benchmark::kMillisecond);

} // namespace wallet_coins_bench
