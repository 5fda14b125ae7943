// The fee estimator on the scheduler thread and behind the fee RPCs: recording a block of 3000 confirmed
// transactions (tracking them first, then the block), and the latency of smart estimates over a history of 2100
// blocks in which fee levels confirm after 1, 5, 20, 100 and 600 blocks.
//
// Release build on the shared development host under load: tracking 3000 entries about 1.0 ms (0.35 us each: the
// txid map and a bucket lookup per horizon); recording a block that confirms 3000 of them about 0.8 ms, the decay of
// every average included. Smart estimates: 3 to 4 us for targets 2 and 12, 40 us for 1008, 180 us for 144 (three
// scans of the long horizon's 1008-row ring); the conservative ones 35 to 160 us. Summing the ring in contiguous
// runs instead of cell by cell (a division per cell) made the estimates 5 to 7 times faster. No reference figure was
// available for comparison.

#include <kernel/mempool_entry.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <random.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

fs::path MissingEstimatesPath()
{
    return fs::temp_directory_path() / ("orrindel_bench_fees_" + std::to_string(FastRandomContext{}.Next64())) /
           "fee_estimates.dat";
}

std::vector<CTransactionRef> UniqueTxs(size_t count, uint64_t first_id)
{
    std::vector<CTransactionRef> txs;
    txs.reserve(count);
    for (uint64_t n = first_id; n < first_id + count; ++n) {
        uint256 prev;
        for (int i = 0; i < 8; ++i) prev.data()[i] = uint8_t(n >> (8 * i));
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0}, CScript{});
        mtx.vout.emplace_back(1000, CScript{});
        txs.push_back(MakeTransactionRef(std::move(mtx)));
    }
    return txs;
}

NewMempoolTransactionInfo Entry(const CTransactionRef& tx, CAmount fee, uint32_t height)
{
    NewMempoolTransactionInfo info;
    info.m_tx = tx;
    info.m_fee = fee;
    info.m_virtual_size = 250;
    info.m_height = height;
    info.m_chainstate_is_current = true;
    info.m_has_no_mempool_parents = true;
    return info;
}

/** Fees spread over the buckets from 1 to about 200 base units per virtual byte. */
CAmount FeeOf(size_t i) { return CAmount(250 + (i * 7919) % 50000); }

void BM_FeeEstimatorTrack3000(benchmark::State& state)
{
    CBlockPolicyEstimator estimator{MissingEstimatesPath(), false};
    const std::vector<CTransactionRef> txs{UniqueTxs(3000, 1)};
    uint32_t height{1};
    estimator.processBlock({}, height);
    for (auto _ : state) {
        for (size_t i = 0; i < txs.size(); ++i) estimator.processTransaction(Entry(txs[i], FeeOf(i), height));
        state.PauseTiming();
        estimator.FlushUnconfirmed();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(txs.size()));
}
BENCHMARK(BM_FeeEstimatorTrack3000)->Unit(benchmark::kMicrosecond);

void BM_FeeEstimatorProcessBlock3000(benchmark::State& state)
{
    CBlockPolicyEstimator estimator{MissingEstimatesPath(), false};
    const std::vector<CTransactionRef> txs{UniqueTxs(3000, 1)};
    uint32_t height{1};
    estimator.processBlock({}, height);
    std::vector<RemovedMempoolTransactionInfo> removed;
    for (auto _ : state) {
        state.PauseTiming();
        removed.clear();
        for (size_t i = 0; i < txs.size(); ++i) {
            estimator.processTransaction(Entry(txs[i], FeeOf(i), height));
            removed.push_back(RemovedMempoolTransactionInfo{txs[i], FeeOf(i), 250, height});
        }
        state.ResumeTiming();
        estimator.processBlock(removed, ++height);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(txs.size()));
}
BENCHMARK(BM_FeeEstimatorProcessBlock3000)->Unit(benchmark::kMicrosecond);

/** An estimator after 2100 blocks of five fee levels, 4 transactions each per block. */
CBlockPolicyEstimator& LearnedEstimator()
{
    static CBlockPolicyEstimator* estimator{[] {
        auto* est{new CBlockPolicyEstimator{MissingEstimatesPath(), false}};
        const CAmount rates[]{60000, 30000, 12000, 5000, 2000};
        const uint32_t delays[]{1, 5, 20, 100, 600};
        std::vector<std::vector<RemovedMempoolTransactionInfo>> due(2100 + 700);
        uint64_t next_id{1};
        est->processBlock({}, 1);
        for (uint32_t height = 1; height <= 2100; ++height) {
            for (int level = 0; level < 5; ++level) {
                for (const CTransactionRef& tx : UniqueTxs(4, next_id)) {
                    est->processTransaction(Entry(tx, rates[level] / 4, height));
                    due[height + delays[level]].push_back(RemovedMempoolTransactionInfo{tx, rates[level] / 4, 250, height});
                }
                next_id += 4;
            }
            est->processBlock(due[height + 1], height + 1);
        }
        return est;
    }()};
    return *estimator;
}

void BM_EstimateSmartFee(benchmark::State& state)
{
    CBlockPolicyEstimator& estimator{LearnedEstimator()};
    const int target{int(state.range(0))};
    const bool conservative{state.range(1) != 0};
    for (auto _ : state) {
        FeeCalculationInfo info;
        benchmark::DoNotOptimize(estimator.EstimateFeeForTarget(target, &info, conservative));
    }
}
BENCHMARK(BM_EstimateSmartFee)->ArgsProduct({{2, 12, 144, 1008}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace
