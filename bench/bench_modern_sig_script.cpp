// Recognising ML-DSA output scripts, which the transaction output rules do for every output created.
//
// Release build on the shared development host (CPU time): a single-key script about 16 ns, a 12-key policy
// script about 210 ns, a 34-byte script of neither form about 9 ns (refused by its length).

#include <script/modern_sig_script.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<uint256> Keys(size_t n)
{
    std::vector<uint256> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i].data()[0] = uint8_t(i + 1);
    return keys;
}

void BM_IsKnownModernSigScript(benchmark::State& state, const CScript& script)
{
    for (auto _ : state) benchmark::DoNotOptimize(IsKnownModernSigScript(script));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_IsKnownModernSigScript, single_key, MakeModernSigOutputScript(uint256::ONE, 1, 2));
BENCHMARK_CAPTURE(BM_IsKnownModernSigScript, policy_12_keys, *MakeModernSigPolicy(7, Keys(12), 1, 1));
BENCHMARK_CAPTURE(BM_IsKnownModernSigScript, other_34_bytes, CScript(std::vector<uint8_t>(34, 0x51)));

} // namespace
