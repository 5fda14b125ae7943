#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <primitives/block.h>

#include <benchmark/benchmark.h>

namespace {

/** The full header check of one kind at the easiest target, on one core: items/s is headers per second. */
void CheckHeaderOfKind(benchmark::State& state, uint8_t kind)
{
    Consensus::Params params;
    params.nProofOfWorkLimit = uint256{"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
    const uint256 base = Uint256FromArith(SetCompactTarget(0x207fffff));
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        params.workKindScaleBase[k] = params.workKindTargetCeiling[k] = base;
        params.workKindPowLimit[k] = params.nProofOfWorkLimit;
    }
    CBlockHeader header;
    header.nVersion = 0x20000000;
    SetHeaderWorkKind(header, kind);
    GetWorkKindByIndex(kind)->ResetHeaderFields(header);
    header.nTime = 1789600900;
    header.nBits = 0x207fffff;
    header.txcount = 1;
    header.committed_height = 1;
    for (auto _ : state) {
        ++header.nNonce;
        benchmark::DoNotOptimize(CheckProofOfWork(header, params));
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK_CAPTURE(CheckHeaderOfKind, blake2b, uint8_t{0});
BENCHMARK_CAPTURE(CheckHeaderOfKind, sha256d, uint8_t{1});
BENCHMARK_CAPTURE(CheckHeaderOfKind, fp8gym, uint8_t{2})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CheckHeaderOfKind, poseidon2, uint8_t{3});
