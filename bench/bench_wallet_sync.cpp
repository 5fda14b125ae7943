// A block that concerns the wallet in no way, as the wallet's block handler sees it:
// - blockAttached of a block of 2,000 two-input, two-output transactions paying and spending nothing of the
//   wallet's, in a descriptor wallet of six default managers with 1,000 cached scripts each (6,000) and 2,000
//   records of its own in the spends index;
// - the reference: the lookups no handler can avoid, an std::unordered_set<CScript> probe of the same 6,000 scripts
//   for every output of the block and a probe of the wallet's spends index for every input.
// The target is at most twice the reference.
//
// Release build on the shared development host under a load average of 8 to 13 (other builds and test runs),
// wall clock, figures of the same run compared, medians of seven or nine repetitions (interleaved at random in the
// last two): 1243 us against 671 us (1.85x), 1234 against 688 (1.79x), 1265 against 631 (2.00x), 1358 against 690
// (1.97x). The handler's lookups beyond the reference are the three of the transaction table per transaction (its
// own id, and the ids its inputs spend, for the spends-owned-output test). Before the three measures that got it
// here it was 3.7x (3084 us against 830): each block transaction then also ran the mempool-removal step (2.8x
// without it), took the script cache's lock per output (2.6x with one look per transaction), and its lookups of
// the transaction table walked into the large records of full buckets, about 175 ns each (sparse buckets now).

#include "bench_descriptor_wallet.h"

#include <primitives/block.h>
#include <random.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace wallet_sync_bench {

constexpr int64_t SYNC_BENCH_SCRIPTS_PER_MANAGER{1000};
constexpr int SYNC_BENCH_BLOCK_TXS{2000};
constexpr int SYNC_BENCH_RECORDS{2000};

/** The wallet with its scripts and records, and the foreign block. */
class SyncBenchWallet : public bench_setup::DescriptorBenchWallet
{
public:
    SyncBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_sync", SYNC_BENCH_SCRIPTS_PER_MANAGER}
    {
        FastRandomContext rng{/*deterministic=*/true};
        const auto random_hash{[&] {
            uint256 hash;
            rng.FillBytes(std::span{hash.begin(), hash.size()});
            return hash;
        }};
        const auto random_outpoint{[&] {
            return COutPoint{Txid::FromUint256(random_hash()), static_cast<uint32_t>(rng.NextBits(2))};
        }};
        const auto foreign_script{[&] {
            std::vector<unsigned char> program(20);
            rng.FillBytes(program);
            return BuildScriptFrom(OP_0, program);
        }};
        {
            // Payments to the wallet from elsewhere: their inputs fill the spends index.
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            for (int i = 0; i < SYNC_BENCH_RECORDS; ++i) {
                CMutableTransaction mtx;
                mtx.vin.emplace_back(random_outpoint());
                mtx.vout.emplace_back(CAmount{10'000 + i}, m_owned[size_t(i) % m_owned.size()]);
                if (!m_wallet->AddToWallet(MakeTransactionRef(std::move(mtx)), wallet::TxStateInMempool{}, nullptr,
                                           /*flush_on_close=*/false)) {
                    std::abort();
                }
            }
        }
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{});
        coinbase.vout.emplace_back(CAmount{5'000'000'000}, foreign_script());
        m_block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        for (int i = 0; i < SYNC_BENCH_BLOCK_TXS; ++i) {
            CMutableTransaction mtx;
            for (int n = 0; n < 2; ++n) {
                mtx.vin.emplace_back(random_outpoint());
                mtx.vout.emplace_back(CAmount{5'000 + n}, foreign_script());
            }
            m_block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
        }
        m_hash = random_hash();
        // Nothing of the wallet is older than the block, and its height is off the best-block interval.
        m_wallet->MaybeUpdateBirthTime(0);
    }

    interfaces::BlockInfo Info() const
    {
        interfaces::BlockInfo info{m_hash};
        info.height = 1001;
        info.data = &m_block;
        info.max_time = 2'000'000'000;
        return info;
    }

    CBlock m_block;
    uint256 m_hash;
};

SyncBenchWallet& SharedSyncWallet()
{
    static SyncBenchWallet wallet;
    return wallet;
}

void WalletBlockAttachedForeign(benchmark::State& state)
{
    SyncBenchWallet& bench{SharedSyncWallet()};
    const interfaces::BlockInfo info{bench.Info()};
    for (auto _ : state) {
        bench.m_wallet->blockAttached(ChainstateRole::NORMAL, info);
    }
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    if (bench.m_wallet->mapWallet.size() != size_t(SYNC_BENCH_RECORDS)) std::abort();
}

void WalletBlockAttachedForeignReference(benchmark::State& state)
{
    SyncBenchWallet& bench{SharedSyncWallet()};
    const std::unordered_set<CScript, BytesSipHasher> set{bench.m_owned.begin(), bench.m_owned.end()};
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    const wallet::CWallet::TxSpends& spends{bench.m_wallet->m_tx_spends};
    for (auto _ : state) {
        size_t found{0};
        for (const CTransactionRef& tx : bench.m_block.vtx) {
            for (const CTxOut& output : tx->vout) found += set.contains(output.scriptPubKey);
            for (const CTxIn& input : tx->vin) found += spends.contains(input.prevout);
        }
        if (found != 0) std::abort();
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(WalletBlockAttachedForeign)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletBlockAttachedForeignReference)->Unit(benchmark::kMicrosecond);

} // namespace wallet_sync_bench
