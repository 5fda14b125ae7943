// Choosing the inbound peer to evict. BM_SelectNodeToEvict runs the whole choice (five sorted protections, the ratio
// protection and the group choice) over 125 and 1,000 candidates with random fields from a fixed seed; the reference
// BM_SortCandidatesByConnectTime is one std::sort of the same candidates by connect time, the floor of any choice
// that looks at every candidate. Both copy the candidates first, as the choice consumes its list.
//
// Figures and the ratio reached are in the report of the change that added these benchmarks.

#include <node/eviction.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace bench_eviction {
namespace {

std::vector<NodeEvictionCandidate> RandomCandidates(size_t n)
{
    std::mt19937_64 rng{0x5eed};
    std::vector<NodeEvictionCandidate> out;
    const Network networks[]{NET_IPV4, NET_IPV4, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    for (size_t i = 0; i < n; ++i) {
        out.push_back(NodeEvictionCandidate{
            .id = static_cast<int64_t>(i),
            .connected = static_cast<int64_t>(rng() % 100'000),
            .min_ping_time = static_cast<int64_t>(rng() % 1'000'000),
            .last_block_time = static_cast<int64_t>(rng() % 100'000),
            .last_tx_time = static_cast<int64_t>(rng() % 100'000),
            .relevant_services = rng() % 2 == 0,
            .relay_txs = rng() % 4 != 0,
            .bloom_filter = rng() % 8 == 0,
            .keyed_net_group = rng() % 64, // a few crowded groups, as an attacker's peers would make
            .prefer_evict = rng() % 16 == 0,
            .is_local = rng() % 32 == 0,
            .network = networks[rng() % std::size(networks)],
            .noban = rng() % 32 == 0,
            .conn_type = rng() % 10 == 0 ? ConnectionType::OUTBOUND_FULL_RELAY : ConnectionType::INBOUND,
        });
    }
    return out;
}

void BM_SelectNodeToEvict(benchmark::State& state)
{
    const std::vector<NodeEvictionCandidate> candidates{RandomCandidates(static_cast<size_t>(state.range(0)))};
    for (auto _ : state) {
        benchmark::DoNotOptimize(SelectNodeToEvict(std::vector{candidates}, /*force=*/false));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SelectNodeToEvict)->Arg(125)->Arg(1000);

void BM_SortCandidatesByConnectTime(benchmark::State& state)
{
    const std::vector<NodeEvictionCandidate> candidates{RandomCandidates(static_cast<size_t>(state.range(0)))};
    for (auto _ : state) {
        std::vector<NodeEvictionCandidate> copy{candidates};
        std::sort(copy.begin(), copy.end(), EvictionOrderByConnectedDesc);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SortCandidatesByConnectTime)->Arg(125)->Arg(1000);

} // namespace
} // namespace bench_eviction
