// The block index map against the hash map it replaced (std::unordered_map with the same node pool and an identity
// hash of the key's low 64 bits, kept here as the reference), in a map of 100,000 entries: lookups of present keys
// in random order, lookups of absent keys, and the insertion of 2,000 new entries made from a header, which is what
// a "headers" message adds (erased again outside the timing).
//
// Release build, one core (taskset -c 6) of the shared host under a load average of 2 to 3 from another session,
// medians of 5: present keys 114 ns a lookup against the reference's 148 (1.3 times as fast: both wait for the
// entry's cache line, which the full key compare needs), absent keys 23 ns against 177 (7.7 times: the tags
// settle a miss in the slot words alone), 2,000 insertions 78 us against 270 (3.5 times). On BM_IndexNewHeaders
// (bench_blockstorage.cpp, four cores), alternated with the binary of the hash map it replaced: 174, 176 and
// 224 us against 211 and 289 us.

#include <chain.h>
#include <node/block_map.h>
#include <node/blockmap_node_pool.h>
#include <primitives/block.h>
#include <random.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

/** The reference's allocator: single nodes from a shared pool, arrays (the buckets) from the heap. */
template <typename T>
class ReferenceNodeAllocator
{
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    ReferenceNodeAllocator() : m_pool{std::make_shared<node::BlockMapNodePool>()} {}
    template <typename U>
    ReferenceNodeAllocator(const ReferenceNodeAllocator<U>& other) noexcept : m_pool{other.m_pool}
    {
    }
    T* allocate(size_t n)
    {
        if (n == 1) return static_cast<T*>(m_pool->Allocate(sizeof(T), alignof(T)));
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept
    {
        if (n == 1) return m_pool->Deallocate(p, sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ReferenceNodeAllocator<U>& other) const noexcept
    {
        return m_pool == other.m_pool;
    }

private:
    template <typename U>
    friend class ReferenceNodeAllocator;
    std::shared_ptr<node::BlockMapNodePool> m_pool;
};

/** The reference's hash: the identity's low 64 bits, noexcept so that nodes keep no cached hash. */
struct ReferenceIdentityHasher {
    size_t operator()(const uint256& hash) const noexcept { return size_t(hash.GetUint64(0)); }
};

using ReferenceBlockMap = std::unordered_map<uint256, CBlockIndex, ReferenceIdentityHasher, std::equal_to<uint256>,
                                             ReferenceNodeAllocator<std::pair<const uint256, CBlockIndex>>>;

constexpr size_t MAP_ENTRIES{100'000};
constexpr size_t MAP_BATCH{2'000};

std::vector<uint256> RandomKeys(FastRandomContext& rng, size_t count)
{
    std::vector<uint256> keys(count);
    for (uint256& key : keys) rng.FillBytes(std::span<uint8_t>{key.data(), key.size()});
    return keys;
}

/** A map of MAP_ENTRIES random keys, with room for one more batch; its keys in a random order. */
template <typename Map>
std::vector<uint256> FillMap(Map& map, FastRandomContext& rng)
{
    std::vector<uint256> keys{RandomKeys(rng, MAP_ENTRIES)};
    map.reserve(MAP_ENTRIES + MAP_BATCH);
    CBlockHeader header;
    for (const uint256& key : keys) map.try_emplace(key, header);
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

/** Lookups in random order of the map's own keys (`hit`) or of keys it does not hold. */
template <typename Map, bool hit>
void BM_BlockMapFind(benchmark::State& state)
{
    FastRandomContext rng{uint256{}};
    Map map;
    std::vector<uint256> keys{FillMap(map, rng)};
    if (!hit) keys = RandomKeys(rng, MAP_ENTRIES);
    size_t next{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(keys[next]) == map.end());
        if (++next == keys.size()) next = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

template <typename Map>
void BM_BlockMapInsertBatch(benchmark::State& state)
{
    FastRandomContext rng{uint256{}};
    Map map;
    FillMap(map, rng);
    const std::vector<uint256> batch{RandomKeys(rng, MAP_BATCH)};
    CBlockHeader header;
    for (auto _ : state) {
        for (const uint256& key : batch) {
            const auto [it, inserted]{map.try_emplace(key, header)};
            it->second.phashBlock = &it->first;
            benchmark::DoNotOptimize(inserted);
        }
        state.PauseTiming();
        for (auto it{batch.rbegin()}; it != batch.rend(); ++it) map.erase(*it);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * MAP_BATCH));
}

} // namespace

BENCHMARK(BM_BlockMapFind<node::BlockMap, true>)->Name("BM_BlockMapFindHit<BlockMap>");
BENCHMARK(BM_BlockMapFind<ReferenceBlockMap, true>)->Name("BM_BlockMapFindHit<Reference>");
BENCHMARK(BM_BlockMapFind<node::BlockMap, false>)->Name("BM_BlockMapFindMiss<BlockMap>");
BENCHMARK(BM_BlockMapFind<ReferenceBlockMap, false>)->Name("BM_BlockMapFindMiss<Reference>");
BENCHMARK(BM_BlockMapInsertBatch<node::BlockMap>)->Name("BM_BlockMapInsertBatch<BlockMap>")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockMapInsertBatch<ReferenceBlockMap>)->Name("BM_BlockMapInsertBatch<Reference>")->Unit(benchmark::kMicrosecond);
