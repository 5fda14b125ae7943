// Miniscript: script decomposition against a bare opcode walk of the same bytes.

#include <script/miniscript.h>
#include <script/script.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

/**
 * A miniscript-shaped script of about target bytes: and_v(v:pk(K1), and_v(v:pk(K2), ... pk(Kn))), keys of
 * key_len bytes (33 for P2WSH, 32 for a taproot leaf), so that every opcode and push is one the decoder reads.
 */
CScript MsBenchKeyChain(size_t target, size_t key_len)
{
    CScript script;
    uint32_t seed = 1;
    auto next_key = [&] {
        std::vector<unsigned char> key(key_len);
        for (auto& b : key) {
            seed = seed * 1103515245 + 12345;
            b = static_cast<unsigned char>(seed >> 16);
        }
        if (key_len == 33) key[0] = 0x02;
        return key;
    };
    const size_t step = key_len + 2;
    while (script.size() + 2 * step <= target) {
        script.PushData(next_key());
        script.AppendOpcode(OP_CHECKSIGVERIFY);
    }
    script.PushData(next_key());
    script.AppendOpcode(OP_CHECKSIG);
    return script;
}

const CScript& MsBenchScript(int64_t which)
{
    static const CScript wsh = MsBenchKeyChain(3600, 33);
    static const CScript leaf = MsBenchKeyChain(1000000, 32);
    return which == 0 ? wsh : leaf;
}

void BM_MiniscriptReadScriptOpWalk(benchmark::State& state)
{
    const CScript& script = MsBenchScript(state.range(0));
    std::vector<unsigned char> data;
    for (auto _ : state) {
        size_t ops = 0;
        CScript::const_iterator pc = script.begin();
        opcodetype op;
        while (ReadScriptOp(pc, script.end(), op, &data)) ++ops;
        benchmark::DoNotOptimize(ops);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_MiniscriptReadScriptOpWalk)->Arg(0)->Arg(1);

void BM_MiniscriptDecomposeScript(benchmark::State& state)
{
    const CScript& script = MsBenchScript(state.range(0));
    for (auto _ : state) {
        auto dec = miniscript::MiniscriptDecomposeScript(script);
        benchmark::DoNotOptimize(dec);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_MiniscriptDecomposeScript)->Arg(0)->Arg(1);

} // namespace
