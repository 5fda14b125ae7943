// Compact block filters: building the Golomb-coded set of a large block and matching a wallet's scripts against it.
//
// BM_GolombFilterFromElements: the filter of 10,000 distinct 22-byte scripts. Reference (the limit):
// BM_GolombFilterHashAndSortOnly, the 10,000 SipHash calls with the multiply-high reduction and the sort, which any
// encoder must do; the rest is the Golomb-Rice writing.
//
// BM_GolombFilterMatchAnyElement: 1,000 scripts (none in the filter, so the whole filter is read) against the
// filter of 10,000. Reference: BM_GolombFilterDecodeOnly, one pass decoding the 10,000 codes; matching must cost one
// such pass plus hashing and sorting the queries, not a pass per query.
//
// Release build on the shared 15-core host under a load average of 13 to 20 from other builds, medians of 15
// (random interleaving): FromElements 989 us against 864 us for hashing and sorting (ratio 1.14; another run 1,127
// against 933, 1.21); the sort is most of both. With a writer that handed the sink one byte at a time the ratio was
// 1.30 to 1.45; the writer now gathers 64 bits per write. MatchAnyElement 227 us against one decode pass of 118 us
// (ratio 1.92; another run 266 against 153, 1.74): the rest is hashing and sorting the 1,000 queries (about a
// tenth of the 10,000-element reference), so matching costs one pass, not 1,000.
//
// BM_BlockFilterIndexBuild: a fresh basic filter index built by its sync thread over the 2,000 blocks of the index
// benchmarks' chain (bench_index_chain.h). Reference: BM_BlockAndUndoReads, each block and its undo data read once,
// which the build cannot do without (goal: reference / build at least 0.8). Release build on the same shared host
// (load average 9 to 20), 5 iterations, wall time: build 1,152 ms against 1,162 ms of reads (ratio 1.01; other
// runs 1,208 against 1,107, 0.92, and 1,149 against 999, 0.87). Reading dominates: every block read checks its
// proof of work again; the filter's hashing and sorting, the file append and the database write are the rest.
//
// BM_ScanBlocks: scanblocks "start" over the 2,001 heights of that chain for 100 scripts no block pays. Reference:
// BM_ScanBlocksFilterRangeReference, FindFilterRange of the same heights, the floor of any scan of them. Release build,
// load average about 10 (a build and the test suite beside it), medians of three: 36.4 ms against 25.0 ms (1.46):
// every filter is keyed by its own block, so each match hashed and sorted the 100 scripts again (about 5 us a filter
// here, where the chain's filters hold few elements), on top of the one decode pass. The scripts are now grouped by
// length once and, per filter, hashed several at a time and looked up in the filter's decoded values, with nothing
// sorted. Five alternated runs of the binaries before and after (load average above 20), scan against reference:
// before 55.0/28.9, 54.8/40.2, 53.4/39.8, 60.2/38.1, 42.5/28.5 ms (median ratio 1.49); after 47.0/40.6, 49.4/42.2,
// 31.4/29.1, 30.1/35.0, 33.4/27.9 ms (median ratio 1.16; goal 1.3).

#include "bench_index_chain.h"

#include <blockfilter.h>
#include <crypto/siphash.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <rpc/blockchain_scan.h>
#include <rpc/request.h>
#include <rpc/rpc_test_util.h>
#include <streams.h>
#include <undo.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <memory>
#include <vector>

namespace {

constexpr size_t FILTER_ELEMENTS{10'000};
constexpr size_t QUERIES{1'000};

const GolombFilterParams BENCH_PARAMS{0x0123456789abcdef, 0xfedcba9876543210, BASIC_FILTER_P, BASIC_FILTER_M};

/** `count` distinct 22-byte witness key-hash scripts; `salt` keeps sets apart. */
FilterElementSet BenchScripts(size_t count, unsigned char salt)
{
    FilterElementSet scripts;
    for (size_t i = 0; i < count; ++i) {
        std::vector<unsigned char> s(22, salt);
        s[0] = 0x00;
        s[1] = 0x14;
        for (int b = 0; b < 4; ++b) s[2 + b] = static_cast<unsigned char>(i >> (8 * b));
        scripts.insert(std::move(s));
    }
    return scripts;
}

void BM_GolombFilterFromElements(benchmark::State& state)
{
    const FilterElementSet scripts{BenchScripts(FILTER_ELEMENTS, 0x5a)};
    for (auto _ : state) {
        const GolombFilter filter{GolombFilter::FromElements(BENCH_PARAMS, scripts)};
        benchmark::DoNotOptimize(filter.GetEncoded().data());
    }
    state.SetItemsProcessed(state.iterations() * FILTER_ELEMENTS);
}
BENCHMARK(BM_GolombFilterFromElements);

void BM_GolombFilterHashAndSortOnly(benchmark::State& state)
{
    const FilterElementSet scripts{BenchScripts(FILTER_ELEMENTS, 0x5a)};
    const uint64_t f{uint64_t{FILTER_ELEMENTS} * BASIC_FILTER_M};
    std::vector<uint64_t> values;
    for (auto _ : state) {
        values.clear();
        values.reserve(scripts.size());
        for (const auto& s : scripts) {
            const uint64_t h{SipHasher24(BENCH_PARAMS.m_siphash_k0, BENCH_PARAMS.m_siphash_k1).Write(s).Finalize()};
            values.push_back(static_cast<uint64_t>((static_cast<unsigned __int128>(h) * f) >> 64));
        }
        std::sort(values.begin(), values.end());
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * FILTER_ELEMENTS);
}
BENCHMARK(BM_GolombFilterHashAndSortOnly);

void BM_GolombFilterMatchAnyElement(benchmark::State& state)
{
    const GolombFilter filter{GolombFilter::FromElements(BENCH_PARAMS, BenchScripts(FILTER_ELEMENTS, 0x5a))};
    const FilterElementSet queries{BenchScripts(QUERIES, 0xa5)};
    for (auto _ : state) benchmark::DoNotOptimize(filter.MatchAnyElement(queries));
    state.SetItemsProcessed(state.iterations() * QUERIES);
}
BENCHMARK(BM_GolombFilterMatchAnyElement);

void BM_GolombFilterDecodeOnly(benchmark::State& state)
{
    const GolombFilter filter{GolombFilter::FromElements(BENCH_PARAMS, BenchScripts(FILTER_ELEMENTS, 0x5a))};
    for (auto _ : state) {
        SpanReader reader{filter.GetEncoded()};
        ReadCompactSize(reader);
        BitStreamReader<SpanReader> bits{reader};
        uint64_t value{0};
        for (size_t i = 0; i < FILTER_ELEMENTS; ++i) value += DecodeGolombRice(bits, BASIC_FILTER_P);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations() * FILTER_ELEMENTS);
}
BENCHMARK(BM_GolombFilterDecodeOnly);

void BM_BlockFilterIndexBuild(benchmark::State& state)
{
    index_bench::BuildIndexOnTheChain(state, [](std::unique_ptr<interfaces::Chain> chain) {
        return std::make_unique<BlockFilterIndex>(std::move(chain), BlockFilterType::Basic, size_t{8} << 20,
                                                  /*in_memory=*/false, /*wipe=*/true);
    });
}

void BM_BlockAndUndoReads(benchmark::State& state)
{
    index_bench::IndexBenchChain& chain{index_bench::TheChain()};
    for (auto _ : state) {
        for (const CBlockIndex* entry : chain.Entries()) {
            CBlock block;
            bool ok{chain.Blocks().ReadBlockAtIndex(block, *entry).IsOk()};
            assert(ok);
            benchmark::DoNotOptimize(block);
            if (entry->nHeight == 0) continue;
            CBlockUndo undo;
            ok = chain.Blocks().ReadBlockUndo(undo, *entry);
            assert(ok);
            benchmark::DoNotOptimize(undo);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * index_bench::INDEX_CHAIN_LENGTH);
}

/** A basic filter index over the index benchmarks' chain, registered and caught up while it lives, for the scan
 *  benchmarks; destroyed (unregistered) before the chain goes. */
class SyncedScanIndex
{
public:
    SyncedScanIndex()
    {
        index_bench::IndexBenchChain& chain{index_bench::TheChain()};
        const bool created{CreateFilterIndex([&chain] { return interfaces::MakeChain(chain.Node()); },
                                             BlockFilterType::Basic, size_t{8} << 20, /*in_memory=*/false,
                                             /*wipe=*/true)};
        assert(created);
        m_index = FindBlockFilterIndex(BlockFilterType::Basic);
        const bool initialized{m_index->Initialize()};
        assert(initialized);
        m_index->StartBackgroundSync();
        while (!m_index->Summary().synced) std::this_thread::yield();
    }
    ~SyncedScanIndex() { DestroyAllFilterIndexes(); }
    SyncedScanIndex(const SyncedScanIndex&) = delete;
    SyncedScanIndex& operator=(const SyncedScanIndex&) = delete;

    BlockFilterIndex& Index() { return *m_index; }

private:
    BlockFilterIndex* m_index;
};

/** scanblocks over every height of the chain for 100 scripts that no block pays. */
void BM_ScanBlocks(benchmark::State& state)
{
    index_bench::IndexBenchChain& chain{index_bench::TheChain()};
    SyncedScanIndex scan_index;
    std::string params{"[\"start\", ["};
    for (int i = 0; i < 100; ++i) {
        char program[41];
        std::snprintf(program, sizeof(program), "%040x", i + 1);
        params += std::string{i ? ", " : ""} + "\"raw(0014" + program + ")\"";
    }
    params += "]]";
    const RPCHelpMan command{scanblocks()};
    for (auto _ : state) {
        JSONRPCRequest request{rpc_test::Request(command.m_name, params)};
        request.context = &chain.Node();
        const JsonValue reply{command.HandleRequest(request)};
        if (!reply["completed"].AsBool() || reply["relevant_blocks"].Size() != 0) state.SkipWithError("wrong scan");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (index_bench::INDEX_CHAIN_LENGTH + 1));
}

/** The filters of the same heights read from the index, the floor of any scan of them. */
void BM_ScanBlocksFilterRangeReference(benchmark::State& state)
{
    index_bench::IndexBenchChain& chain{index_bench::TheChain()};
    SyncedScanIndex scan_index;
    BlockFilterIndex& index{scan_index.Index()};
    const CBlockIndex* tip{chain.Entries().back()};
    for (auto _ : state) {
        std::vector<BlockFilter> filters;
        if (!index.FindFilterRange(0, tip, filters)) state.SkipWithError("range not found");
        benchmark::DoNotOptimize(filters);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (index_bench::INDEX_CHAIN_LENGTH + 1));
}

BENCHMARK(BM_BlockAndUndoReads)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BlockFilterIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBlocksFilterRangeReference)->Unit(benchmark::kMillisecond);

} // namespace
