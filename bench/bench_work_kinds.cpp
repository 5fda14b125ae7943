#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <crypto/sha256.h>
#include <primitives/block.h>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

Consensus::Params EasiestParams()
{
    Consensus::Params params;
    params.nProofOfWorkLimit = uint256{"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
    const uint256 base = Uint256FromArith(SetCompactTarget(0x207fffff));
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        params.workKindScaleBase[k] = params.workKindTargetCeiling[k] = base;
        params.workKindPowLimit[k] = params.nProofOfWorkLimit;
    }
    return params;
}

CBlockHeader HeaderOfKind(uint8_t kind)
{
    CBlockHeader header;
    header.nVersion = 0x20000000;
    SetHeaderWorkKind(header, kind);
    GetWorkKindByIndex(kind)->ResetHeaderFields(header);
    header.nTime = 1789600900;
    header.nBits = 0x207fffff;
    header.txcount = 1;
    header.committed_height = 1;
    return header;
}

/** The full header check of one kind at the easiest target, on one core: items/s is headers per second. With the
 *  hashing kernels the node selects at start-up (the identity's SHA-256 would otherwise run the portable kernel). */
void CheckHeaderOfKind(benchmark::State& state, uint8_t kind)
{
    SelectSHA256Implementation(SHA256_ACCEL_ALL);
    const Consensus::Params params = EasiestParams();
    CBlockHeader header = HeaderOfKind(kind);
    for (auto _ : state) {
        ++header.nNonce;
        benchmark::DoNotOptimize(CheckProofOfWork(header, params));
    }
    state.SetItemsProcessed(state.iterations());
}

/** CheckProofOfWorkBatch over 64 fp8gym headers that all pass, with range(0) workers (0: one per hardware
 *  thread): items/s is headers per second. The one-worker run is the single-core reference; with every
 *  worker the figure should approach it times the number of free cores. Release build, taskset to the six
 *  cores the benchmarks may use, load average 10 to 11 from other sessions on the same cores, median of 5:
 *  one worker 310 headers/s, eight workers 421 headers/s (1.36 times; before the faster AVX2 kernel 248 and
 *  352 in the same run); at load 8 to 10 one worker 324 and eight 615 headers/s (1.9 times). The workers
 *  scale with the cores the other sessions leave free; at the fastest digest seen (2.06 ms) one core would
 *  check about 485 headers/s. */
void CheckFp8GymBatch(benchmark::State& state)
{
    const Consensus::Params params = EasiestParams();
    std::vector<CBlockHeader> headers;
    CBlockHeader header = HeaderOfKind(2);
    for (int i = 0; i < 64; ++i) {
        ++header.nNonce;
        if (!GrindHeaderNonce(header, params)) {
            state.SkipWithError("no passing nonce");
            return;
        }
        headers.push_back(header);
    }
    const unsigned int workers = state.range(0) > 0 ? static_cast<unsigned int>(state.range(0)) : std::thread::hardware_concurrency();
    for (auto _ : state) {
        const bool ok = CheckProofOfWorkBatch(headers, params, StartPowWorkerThread, workers);
        if (!ok) state.SkipWithError("a ground header failed");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(headers.size()));
    state.counters["workers"] = workers;
}

} // namespace

BENCHMARK_CAPTURE(CheckHeaderOfKind, blake2b, uint8_t{0});
BENCHMARK_CAPTURE(CheckHeaderOfKind, sha256d, uint8_t{1});
BENCHMARK_CAPTURE(CheckHeaderOfKind, fp8gym, uint8_t{2})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CheckHeaderOfKind, poseidon2, uint8_t{3});
BENCHMARK(CheckFp8GymBatch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
