// The transaction download structures' hot paths:
// - TxRequestTracker: AddAnnouncement, SelectRequestable (per announcement it promotes), MarkRequested, MarkResponded
//   and EraseForPeer (per announcement it removes), each in batches of 1,000 over a tracker that already holds 1,000,
//   500,000 (100 peers x 5,000) or 1,000,000 announcements; the counter "per_op" is the time of one operation,
//   and logarithmic cost keeps the 1,000,000 figure within three times the 1,000 one where the touched part of the
//   index stays in cache; AddAnnouncement inserts at a random place of the hash order, and its growth is compared
//   with that of a plain std::set<uint256> insert at the same sizes.
// - TxOrphanage: AddTx and EraseTx at 100 and 10,000 orphans; random eviction (LimitOrphans 100 above the limit) at
//   100 and 10,000 orphans against EraseTx of as many orphans chosen at random among the stored ones (the pick from
//   the orphan list is constant time: the ratio stays near 1 at both sizes); EraseForBlock of a 2,000-transaction block against the same number
//   of lookups in a plain std::set of outpoints, and the memory of a full orphanage at the default limit of 100 with
//   orphans of the largest weight (counters "bytes" and "bound_bytes" = 100 x 2,392,000).

#include <core_memusage.h>
#include <net_processing.h>
#include <primitives/block.h>
#include <random.h>
#include <script/script.h>
#include <txorphanage.h>
#include <txrequest.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <set>
#include <vector>

namespace bench_txdownload {

using namespace std::chrono_literals;

constexpr size_t BATCH{1000};
constexpr NodeId BACKGROUND_PEERS{100};
constexpr NodeId MEASURED_PEER{BACKGROUND_PEERS};

uint256 NewHash(FastRandomContext& rng)
{
    uint256 hash;
    rng.FillBytes(std::span<uint8_t>{hash.data(), hash.size()});
    return hash;
}

/** A tracker holding total announcements spread over the background peers, all delayed far into the future so that
 *  time advances pass them by, plus a clock for the measured peer. */
struct TrackerBench {
    FastRandomContext rng{true};
    TxRequestTracker tracker{true};
    std::chrono::microseconds now{1'000'000'000'000};

    explicit TrackerBench(size_t total)
    {
        for (size_t i = 0; i < total; ++i) {
            tracker.AddAnnouncement(static_cast<NodeId>(i % BACKGROUND_PEERS), GenTxid::Wtxid(NewHash(rng)),
                                    i % 3 == 0, now + 24h);
        }
    }

    std::vector<uint256> Hashes()
    {
        std::vector<uint256> hashes(BATCH);
        for (auto& hash : hashes) hash = NewHash(rng);
        return hashes;
    }

    void Announce(const std::vector<uint256>& hashes)
    {
        for (const auto& hash : hashes) tracker.AddAnnouncement(MEASURED_PEER, GenTxid::Wtxid(hash), true, now);
    }
    void Select()
    {
        now += 1us;
        benchmark::DoNotOptimize(tracker.SelectRequestable(MEASURED_PEER, now));
    }
    void Request(const std::vector<uint256>& hashes)
    {
        for (const auto& hash : hashes) tracker.MarkRequested(MEASURED_PEER, hash, now + 60s);
    }
    void Respond(const std::vector<uint256>& hashes)
    {
        for (const auto& hash : hashes) tracker.MarkResponded(MEASURED_PEER, hash);
    }
};

void PerOperation(benchmark::State& state, const TrackerBench& bench)
{
    state.counters["per_op"] =
        benchmark::Counter(double(BATCH), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
    state.counters["announcements"] = double(bench.tracker.Size());
}

void BM_TxRequestAddAnnouncement(benchmark::State& state)
{
    TrackerBench bench{static_cast<size_t>(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        const auto hashes{bench.Hashes()};
        state.ResumeTiming();
        bench.Announce(hashes);
        state.PauseTiming();
        bench.tracker.EraseForPeer(MEASURED_PEER);
        state.ResumeTiming();
    }
    PerOperation(state, bench);
}

void BM_TxRequestSelectRequestable(benchmark::State& state)
{
    TrackerBench bench{static_cast<size_t>(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        bench.Announce(bench.Hashes());
        state.ResumeTiming();
        bench.Select();
        state.PauseTiming();
        bench.tracker.EraseForPeer(MEASURED_PEER);
        state.ResumeTiming();
    }
    PerOperation(state, bench);
}

void BM_TxRequestMarkRequested(benchmark::State& state)
{
    TrackerBench bench{static_cast<size_t>(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        const auto hashes{bench.Hashes()};
        bench.Announce(hashes);
        bench.Select();
        state.ResumeTiming();
        bench.Request(hashes);
        state.PauseTiming();
        bench.tracker.EraseForPeer(MEASURED_PEER);
        state.ResumeTiming();
    }
    PerOperation(state, bench);
}

void BM_TxRequestMarkResponded(benchmark::State& state)
{
    TrackerBench bench{static_cast<size_t>(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        const auto hashes{bench.Hashes()};
        bench.Announce(hashes);
        bench.Select();
        bench.Request(hashes);
        state.ResumeTiming();
        bench.Respond(hashes);
    }
    PerOperation(state, bench);
}

void BM_TxRequestEraseForPeer(benchmark::State& state)
{
    TrackerBench bench{static_cast<size_t>(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        const auto hashes{bench.Hashes()};
        bench.Announce(hashes);
        bench.Select();
        bench.Request(std::vector<uint256>(hashes.begin(), hashes.begin() + BATCH / 2));
        state.ResumeTiming();
        bench.tracker.EraseForPeer(MEASURED_PEER);
    }
    PerOperation(state, bench);
}

/** The reference of AddAnnouncement's growth: inserting random hashes into a plain ordered set of the same size,
 *  whose cost beyond the logarithmic step count is the memory latency of a tree that no longer fits in cache. */
void BM_OrderedSetInsertRandomHash(benchmark::State& state)
{
    FastRandomContext rng{true};
    std::set<uint256> set;
    for (int64_t i = 0; i < state.range(0); ++i) set.insert(NewHash(rng));
    std::vector<uint256> batch(BATCH);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& hash : batch) hash = NewHash(rng);
        state.ResumeTiming();
        for (const auto& hash : batch) set.insert(hash);
        state.PauseTiming();
        for (const auto& hash : batch) set.erase(hash);
        state.ResumeTiming();
    }
    state.counters["per_op"] = benchmark::Counter(double(BATCH), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}

void TrackerSizes(benchmark::internal::Benchmark* b) { b->Arg(1'000)->Arg(500'000)->Arg(1'000'000); }
BENCHMARK(BM_TxRequestAddAnnouncement)->Apply(TrackerSizes);
BENCHMARK(BM_TxRequestSelectRequestable)->Apply(TrackerSizes);
BENCHMARK(BM_TxRequestMarkRequested)->Apply(TrackerSizes);
BENCHMARK(BM_TxRequestMarkResponded)->Apply(TrackerSizes);
BENCHMARK(BM_TxRequestEraseForPeer)->Apply(TrackerSizes);
BENCHMARK(BM_OrderedSetInsertRandomHash)->Apply(TrackerSizes);

/** An orphan spending n_inputs random outpoints. */
CTransactionRef NewOrphan(FastRandomContext& rng, size_t n_inputs = 1)
{
    CMutableTransaction mtx;
    for (size_t i = 0; i < n_inputs; ++i) mtx.vin.emplace_back(COutPoint{Txid::FromUint256(NewHash(rng)), 0});
    mtx.vout.emplace_back(1000, CScript(std::vector<unsigned char>{0x51}));
    return MakeTransactionRef(std::move(mtx));
}

std::vector<CTransactionRef> NewOrphans(FastRandomContext& rng, size_t count)
{
    std::vector<CTransactionRef> txs;
    for (size_t i = 0; i < count; ++i) txs.push_back(NewOrphan(rng));
    return txs;
}

constexpr size_t ORPHAN_BATCH{100};

void OrphanPerOperation(benchmark::State& state, size_t ops)
{
    state.counters["per_op"] = benchmark::Counter(double(ops), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}

void BM_OrphanageAddTx(benchmark::State& state)
{
    FastRandomContext rng{true};
    TxOrphanage orphanage;
    for (const auto& tx : NewOrphans(rng, state.range(0))) orphanage.AddTx(tx, tx->vin[0].prevout.hash.data()[0] % 8);
    for (auto _ : state) {
        state.PauseTiming();
        const auto batch{NewOrphans(rng, ORPHAN_BATCH)};
        state.ResumeTiming();
        for (const auto& tx : batch) orphanage.AddTx(tx, 3);
        state.PauseTiming();
        for (const auto& tx : batch) orphanage.EraseTx(tx->GetWtxid());
        state.ResumeTiming();
    }
    OrphanPerOperation(state, ORPHAN_BATCH);
}

void BM_OrphanageEraseTx(benchmark::State& state)
{
    FastRandomContext rng{true};
    TxOrphanage orphanage;
    for (const auto& tx : NewOrphans(rng, state.range(0))) orphanage.AddTx(tx, tx->vin[0].prevout.hash.data()[0] % 8);
    for (auto _ : state) {
        state.PauseTiming();
        const auto batch{NewOrphans(rng, ORPHAN_BATCH)};
        for (const auto& tx : batch) orphanage.AddTx(tx, 3);
        state.ResumeTiming();
        for (const auto& tx : batch) orphanage.EraseTx(tx->GetWtxid());
    }
    OrphanPerOperation(state, ORPHAN_BATCH);
}

void BM_OrphanageRandomEviction(benchmark::State& state)
{
    FastRandomContext rng{true};
    const uint32_t limit{static_cast<uint32_t>(state.range(0))};
    TxOrphanage orphanage;
    for (const auto& tx : NewOrphans(rng, limit)) orphanage.AddTx(tx, 1);
    orphanage.LimitOrphans(limit, rng); // the first call sweeps; the next sweep is 20 minutes away
    for (auto _ : state) {
        state.PauseTiming();
        const auto batch{NewOrphans(rng, ORPHAN_BATCH)};
        for (const auto& tx : batch) orphanage.AddTx(tx, 2);
        state.ResumeTiming();
        orphanage.LimitOrphans(limit, rng); // evicts ORPHAN_BATCH at random
    }
    OrphanPerOperation(state, ORPHAN_BATCH);
}

/** The reference of the eviction: EraseTx of orphans chosen at random among the stored ones, the same removals
 *  without the pick from the orphan list. */
void BM_OrphanageEraseRandomStored(benchmark::State& state)
{
    FastRandomContext rng{true};
    TxOrphanage orphanage;
    std::vector<Wtxid> stored;
    for (const auto& tx : NewOrphans(rng, state.range(0))) {
        orphanage.AddTx(tx, 1);
        stored.push_back(tx->GetWtxid());
    }
    std::vector<Wtxid> victims;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& tx : NewOrphans(rng, ORPHAN_BATCH)) {
            orphanage.AddTx(tx, 2);
            stored.push_back(tx->GetWtxid());
        }
        victims.clear();
        for (size_t i = 0; i < ORPHAN_BATCH; ++i) {
            const size_t pick{rng.NextBelow(stored.size())};
            victims.push_back(stored[pick]);
            stored[pick] = stored.back();
            stored.pop_back();
        }
        state.ResumeTiming();
        for (const auto& wtxid : victims) orphanage.EraseTx(wtxid);
    }
    OrphanPerOperation(state, ORPHAN_BATCH);
}

void OrphanCounts(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(10'000); }
BENCHMARK(BM_OrphanageAddTx)->Apply(OrphanCounts);
BENCHMARK(BM_OrphanageEraseTx)->Apply(OrphanCounts);
BENCHMARK(BM_OrphanageRandomEviction)->Apply(OrphanCounts);
BENCHMARK(BM_OrphanageEraseRandomStored)->Apply(OrphanCounts);

/** A block of 2,000 two-input transactions, ten of whose inputs conflict with orphans of a full orphanage. */
struct BlockBench {
    FastRandomContext rng{true};
    CBlock block;
    std::vector<CTransactionRef> orphans;

    BlockBench()
    {
        orphans = NewOrphans(rng, DEFAULT_MAX_ORPHAN_TRANSACTIONS);
        for (size_t i = 0; i < 2000; ++i) {
            CMutableTransaction mtx{*NewOrphan(rng, 2)};
            if (i % 200 == 0) mtx.vin[1].prevout = orphans[i / 200]->vin[0].prevout;
            block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
        }
    }
};

void BM_OrphanageEraseForBlock(benchmark::State& state)
{
    BlockBench bench;
    TxOrphanage orphanage;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& tx : bench.orphans) orphanage.AddTx(tx, 1);
        state.ResumeTiming();
        orphanage.EraseForBlock(bench.block);
    }
    state.counters["orphans_left"] = double(orphanage.Size());
}
BENCHMARK(BM_OrphanageEraseForBlock)->Unit(benchmark::kMicrosecond);

void BM_OutpointSetLookupsOf2000TxBlock(benchmark::State& state)
{
    BlockBench bench;
    std::set<COutPoint> spent;
    for (const auto& tx : bench.orphans) spent.insert(tx->vin[0].prevout);
    for (auto _ : state) {
        size_t hits{0};
        for (const auto& tx : bench.block.vtx) {
            for (const auto& txin : tx->vin) hits += spent.contains(txin.prevout);
        }
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_OutpointSetLookupsOf2000TxBlock)->Unit(benchmark::kMicrosecond);

/** The memory of a full orphanage at the default limit with orphans of the largest weight: nearly all of it is
 *  witness data, which counts one weight unit per byte, so the bound is count x 2,392,000 bytes. */
void BM_OrphanageWorstCaseMemory(benchmark::State& state)
{
    FastRandomContext rng{true};
    std::vector<CTransactionRef> heavy;
    for (uint32_t i = 0; i < DEFAULT_MAX_ORPHAN_TRANSACTIONS; ++i) {
        CMutableTransaction mtx{*NewOrphan(rng)};
        const int64_t base{GetTransactionWeight(CTransaction{mtx})};
        mtx.vin[0].scriptWitness.stack.emplace_back(MAX_ORPHAN_WEIGHT - base, 0x51);
        // Take off what the marker, the flag and the length prefixes added.
        const int64_t excess{GetTransactionWeight(CTransaction{mtx}) - MAX_ORPHAN_WEIGHT};
        mtx.vin[0].scriptWitness.stack[0].resize(mtx.vin[0].scriptWitness.stack[0].size() - excess);
        heavy.push_back(MakeTransactionRef(std::move(mtx)));
    }
    size_t bytes{0};
    for (auto _ : state) {
        TxOrphanage orphanage;
        bytes = 0;
        for (const auto& tx : heavy) {
            if (orphanage.AddTx(tx, 1)) bytes += memusage::RecursiveDynamicUsage(*tx);
        }
        benchmark::DoNotOptimize(orphanage.Size());
        state.counters["stored"] = double(orphanage.Size());
        state.counters["weight"] = double(orphanage.TotalOrphanUsage());
    }
    state.counters["bytes"] = double(bytes);
    state.counters["bound_bytes"] = double(DEFAULT_MAX_ORPHAN_TRANSACTIONS) * double(MAX_ORPHAN_WEIGHT);
}
BENCHMARK(BM_OrphanageWorstCaseMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace bench_txdownload
