// The wallet's ownership question over many outputs, beside the lookup it cannot avoid:
// - ScriptOwnership of 100,000 output scripts, half of them owned, in a descriptor wallet of six default managers
//   (receive and change of mldsa87, mldsa44 and bech32) with 1,000 scripts each;
// - the reference: probing an std::unordered_set of the same 6,000 scripts for the same 100,000 scripts.
// The target is at most three times the reference; no manager is asked about a script the cache lacks.
//
// Release build on the shared development host under a load average of 8 to 12 (other builds running), wall clock,
// figures of the same run compared:
// - nine interleaved repetitions: medians 11.9 ms against 4.14 ms (2.9x); single runs of five repetitions gave 2.0x,
//   2.8x and 3.1x. Each owned script costs a second salted hash lookup inside its manager, each script the cache's
//   leaf lock;
// - while the descriptor manager kept its scripts in a std::map: 16.7 ms against 4.02 ms (4.2x), which is why it
//   now hashes them.

#include "bench_descriptor_wallet.h"

#include <random.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace ownership_bench {

constexpr int64_t SCRIPTS_PER_MANAGER{1000};
constexpr size_t OUTPUT_COUNT{100'000};

/** A descriptor wallet with its default managers, and the outputs. */
class OwnershipBenchWallet : public bench_setup::DescriptorBenchWallet
{
public:
    OwnershipBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_ownership", SCRIPTS_PER_MANAGER}
    {
        FastRandomContext rng{/*deterministic=*/true};
        for (size_t i = 0; i < OUTPUT_COUNT; ++i) {
            if (i % 2 == 0) {
                m_outputs.push_back(m_owned[i / 2 % m_owned.size()]);
            } else {
                std::vector<unsigned char> program(20);
                rng.FillBytes(program);
                m_outputs.push_back(BuildScriptFrom(OP_0, program));
            }
        }
    }

    std::vector<CScript> m_outputs;
};

OwnershipBenchWallet& SharedOwnershipWallet()
{
    static OwnershipBenchWallet wallet;
    return wallet;
}

void WalletScriptOwnership(benchmark::State& state)
{
    OwnershipBenchWallet& bench{SharedOwnershipWallet()};
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    for (auto _ : state) {
        size_t owned{0};
        for (const CScript& script : bench.m_outputs) owned += bench.m_wallet->ScriptOwnership(script) != wallet::ISMINE_NO;
        if (owned != OUTPUT_COUNT / 2) std::abort();
        benchmark::DoNotOptimize(owned);
    }
}

void WalletScriptOwnershipReference(benchmark::State& state)
{
    OwnershipBenchWallet& bench{SharedOwnershipWallet()};
    const std::unordered_set<CScript, BytesSipHasher> set{bench.m_owned.begin(), bench.m_owned.end()};
    for (auto _ : state) {
        size_t owned{0};
        for (const CScript& script : bench.m_outputs) owned += set.contains(script);
        if (owned != OUTPUT_COUNT / 2) std::abort();
        benchmark::DoNotOptimize(owned);
    }
}

BENCHMARK(WalletScriptOwnership)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletScriptOwnershipReference)->Unit(benchmark::kMillisecond);

} // namespace ownership_bench
