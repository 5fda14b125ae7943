// Miniscript: script decomposition against a bare opcode walk of the same bytes, decoding against decomposition,
// and satisfaction of wide multi_a and thresh nodes (time, and peak heap through counting allocation functions).
//
// Figures reached (release build, shared 8-core machine under load ~19, CPU time, medians of 3):
//   decomposition / ReadScriptOp walk: 3600-byte P2WSH script 2.3-2.5 us / 1.8 us (1.3x), 1 MB leaf 0.73-1.25 ms /
//     0.29-0.39 ms (2.7x-4.4x, the larger output no longer fits the caches); target at most 3x.
//   MiniscriptFromScript / decomposition: 3600 bytes 92-129 us / 2.5 us (about 40x), 1 MB 54-114 ms / 0.7-1.25 ms
//     (about 60x-90x); target at most 5x, not reached: every node costs several allocations (the node, its key
//     and child lists, the duplicate-key sets).
//   ProduceWitness thresh(1, n children, one signer): n = 100: 0.33 ms, 28 kB peak heap; 1,000: 35 ms (105x),
//     244 kB (8.6x); 10,000: 2.8 s (8,500x), 3.3 MB (118x): time quadratic in n, memory linear.
//   ProduceWitness multi_a(500 of 999, all signing): 0.7-1.6 s, 68 MB peak heap.

#include <pubkey.h>
#include <script/miniscript.h>
#include <script/script.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <span>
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

// --- decoding and satisfaction ----------------------------------------------------------------------------------

namespace {

/** Keys as the pushes give them, no key hashes known: enough for the key chains above. */
template <typename KeyT>
struct MsBenchContext {
    using Key = KeyT;
    miniscript::MiniscriptScriptContext ctx;
    miniscript::MiniscriptScriptContext ScriptContextOf() const { return ctx; }
    std::optional<Key> KeyFromPushBytes(const unsigned char* first, const unsigned char* last) const
    {
        const std::span<const unsigned char> bytes(first, last);
        if constexpr (std::is_same_v<Key, CPubKey>) {
            if (bytes.size() != 33) return std::nullopt;
            return CPubKey{bytes};
        } else {
            if (bytes.size() != 32) return std::nullopt;
            return XOnlyPublicKey{bytes};
        }
    }
    std::optional<Key> KeyFromHashBytes(const unsigned char*, const unsigned char*) const { return std::nullopt; }
    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }
};

void BM_MiniscriptFromScript(benchmark::State& state)
{
    const CScript& script = MsBenchScript(state.range(0));
    for (auto _ : state) {
        if (state.range(0) == 0) {
            auto node = miniscript::MiniscriptFromScript(script, MsBenchContext<CPubKey>{miniscript::MiniscriptScriptContext::P2WSH});
            if (!node) state.SkipWithError("not miniscript");
            benchmark::DoNotOptimize(node);
        } else {
            auto node = miniscript::MiniscriptFromScript(script, MsBenchContext<XOnlyPublicKey>{miniscript::MiniscriptScriptContext::TAPSCRIPT});
            if (!node) state.SkipWithError("not miniscript");
            benchmark::DoNotOptimize(node);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_MiniscriptFromScript)->Arg(0)->Arg(1);

/** Heap bytes in use and their peak while counting is on (the satisfaction benchmarks only). */
std::atomic<bool> g_ms_count_heap{false};
std::atomic<int64_t> g_ms_heap_now{0};
std::atomic<int64_t> g_ms_heap_peak{0};

/** A satisfier whose keys listed in `signing` sign with a fixed 64-byte signature. */
struct MsBenchSatisfier {
    std::set<XOnlyPublicKey> signing;
    miniscript::Availability SignatureFor(const XOnlyPublicKey& key, std::vector<unsigned char>& sig) const
    {
        if (!signing.count(key)) return miniscript::Availability::NO;
        sig.assign(64, 0x5a);
        return miniscript::Availability::YES;
    }
    std::vector<unsigned char> KeyBytes(const XOnlyPublicKey& key) const { return {key.begin(), key.begin() + 32}; }
    bool RelativeLockMet(uint32_t) const { return false; }
    bool AbsoluteLockMet(uint32_t) const { return false; }
    miniscript::Availability Sha256Preimage(const std::vector<unsigned char>&, std::vector<unsigned char>&) const { return miniscript::Availability::NO; }
    miniscript::Availability Hash256Preimage(const std::vector<unsigned char>&, std::vector<unsigned char>&) const { return miniscript::Availability::NO; }
    miniscript::Availability Ripemd160Preimage(const std::vector<unsigned char>&, std::vector<unsigned char>&) const { return miniscript::Availability::NO; }
    miniscript::Availability Hash160Preimage(const std::vector<unsigned char>&, std::vector<unsigned char>&) const { return miniscript::Availability::NO; }
};

std::vector<XOnlyPublicKey> MsBenchKeys(size_t n)
{
    std::vector<XOnlyPublicKey> keys;
    for (size_t i = 0; i < n; ++i) {
        std::vector<unsigned char> bytes(32, 0);
        for (int b = 0; b < 4; ++b) bytes[b] = static_cast<unsigned char>(i >> (8 * b));
        keys.emplace_back(bytes);
    }
    return keys;
}

void MsBenchSatisfy(benchmark::State& state, const miniscript::MiniscriptNode<XOnlyPublicKey>& node,
                    const MsBenchSatisfier& satisfier)
{
    int64_t peak = 0;
    for (auto _ : state) {
        g_ms_heap_now = 0;
        g_ms_heap_peak = 0;
        g_ms_count_heap = true;
        {
            auto pair = node.ProduceWitness(satisfier);
            benchmark::DoNotOptimize(pair);
        }
        g_ms_count_heap = false;
        peak = g_ms_heap_peak;
    }
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

/** multi_a(500, K1..K999), every key signing. */
void BM_MiniscriptProduceWitnessMultiA(benchmark::State& state)
{
    const std::vector<XOnlyPublicKey> keys = MsBenchKeys(999);
    const miniscript::MiniscriptNode<XOnlyPublicKey> node(miniscript::MiniscriptScriptContext::TAPSCRIPT,
                                                          miniscript::FRAG_MULTI_A, keys, 500);
    MsBenchSatisfier satisfier;
    satisfier.signing.insert(keys.begin(), keys.end());
    MsBenchSatisfy(state, node, satisfier);
}
BENCHMARK(BM_MiniscriptProduceWitnessMultiA)->Unit(benchmark::kMillisecond);

/** thresh(1, pk(K1), s:pk(K2), ..., s:pk(Kn)) with only K1 signing. */
void BM_MiniscriptProduceWitnessThresh(benchmark::State& state)
{
    using Node = miniscript::MiniscriptNode<XOnlyPublicKey>;
    constexpr auto tap = miniscript::MiniscriptScriptContext::TAPSCRIPT;
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<XOnlyPublicKey> keys = MsBenchKeys(n);
    std::vector<miniscript::MiniscriptNodeRef<XOnlyPublicKey>> subs;
    for (size_t i = 0; i < n; ++i) {
        std::vector<miniscript::MiniscriptNodeRef<XOnlyPublicKey>> pk;
        pk.push_back(std::make_unique<Node>(tap, miniscript::FRAG_PK_K, std::vector<XOnlyPublicKey>{keys[i]}));
        auto check = std::make_unique<Node>(tap, miniscript::FRAG_CHECK, std::move(pk));
        if (i == 0) {
            subs.push_back(std::move(check));
        } else {
            std::vector<miniscript::MiniscriptNodeRef<XOnlyPublicKey>> c;
            c.push_back(std::move(check));
            subs.push_back(std::make_unique<Node>(tap, miniscript::FRAG_SWAP, std::move(c)));
        }
    }
    const Node node(tap, miniscript::FRAG_THRESH, std::move(subs), 1);
    MsBenchSatisfier satisfier;
    satisfier.signing.insert(keys[0]);
    MsBenchSatisfy(state, node, satisfier);
}
BENCHMARK(BM_MiniscriptProduceWitnessThresh)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

// Counting replacements of the global allocation functions. They cost one relaxed load while counting is off,
// and are left out of sanitizer builds, whose own allocator must see every allocation.
#if !defined(__SANITIZE_ADDRESS__)
namespace {
constexpr size_t MS_HEAP_HEADER = 16; // keeps the block's size in front of it, aligned for any type

void* MsBenchAlloc(size_t size)
{
    auto* raw = static_cast<unsigned char*>(std::malloc(size + MS_HEAP_HEADER));
    if (!raw) throw std::bad_alloc();
    std::memcpy(raw, &size, sizeof(size));
    if (g_ms_count_heap.load(std::memory_order_relaxed)) {
        const int64_t now = g_ms_heap_now.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
        int64_t peak = g_ms_heap_peak.load(std::memory_order_relaxed);
        while (now > peak && !g_ms_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    return raw + MS_HEAP_HEADER;
}

void MsBenchFree(void* p) noexcept
{
    if (!p) return;
    auto* raw = static_cast<unsigned char*>(p) - MS_HEAP_HEADER;
    if (g_ms_count_heap.load(std::memory_order_relaxed)) {
        size_t size;
        std::memcpy(&size, raw, sizeof(size));
        g_ms_heap_now.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
    }
    std::free(raw);
}
} // namespace

void* operator new(size_t size) { return MsBenchAlloc(size); }
void* operator new[](size_t size) { return MsBenchAlloc(size); }
void operator delete(void* p) noexcept { MsBenchFree(p); }
void operator delete[](void* p) noexcept { MsBenchFree(p); }
void operator delete(void* p, size_t) noexcept { MsBenchFree(p); }
void operator delete[](void* p, size_t) noexcept { MsBenchFree(p); }
#endif
