// Coin selection. Branch-and-bound and the lowest-weight search stop after 100,000 steps, so on pools of 1,000 to
// 100,000 groups their cost per step must stay flat; the single random draw and the knapsack search must cost about
// the same per pool group at every size. Grouping 10,000 coins under six filters (every coin its own group, pushed
// as positive and mixed, as the grouping does without partial-spend avoidance) is compared with copying a vector of
// the 60,000 shared coin pointers that the six filters' groups share.
//
// Release build on the shared host (load 11 to 15 on 15 cores), brief runs. Per step, branch-and-bound 2.6 ns at
// 1,000 groups, 4.1 ns at 10,000 (1.6x) and 15 ns at 100,000 (5.8x); the lowest-weight search 6.9, 6.5 (0.95x) and
// 23 ns (3.3x). The steps read packed positions only; what grows at 100,000 is the one read of every group per call
// (10 MB of groups: the packed copy, the funds total, the order check), which then costs more than the 100,000 steps.
// Before the packing and the order check the same runs gave 4.9/7.4/38 ns and 6.1/7.0/54 ns. Single random draw per
// group 130, 314 (2.4x) and 830 ns (6.4x): the result's ordered set of inputs dominates, one tree insertion per
// drawn coin (a bare std::set of shared pointers costs 45, 108 and 719 ns per insertion at these sizes). Knapsack
// per group 27, 22 (0.82x) and 32 us (1.19x). Grouping 10,000 coins under six filters 19.6 ms against 163 us for the
// 60,000-pointer copy (120x, not the 3x aimed at): every one of the 60,000 placements copies the group into four
// lists, 240,000 group copies each allocating its own one-coin list; only a group whose coin list is shared or held
// inline would come near the reference.

#include <wallet/coinselection.h>

#include <benchmark/benchmark.h>

#include <cassert>
#include <limits>
#include <map>
#include <memory>
#include <vector>

using namespace wallet;

namespace {

/** Everything one pool of one-coin groups needs: the generator the parameters refer to, and the groups. */
struct BenchPool {
    FastRandomContext rng{uint256::ONE};
    SelectionParams params{.m_rng = rng};
    std::vector<std::shared_ptr<COutput>> coins;
    std::vector<OutputGroup> groups;
    CAmount total{0};

    /** size groups of even amounts from 10,000 to 30,000 (fee rate 0, so amount = value) and weights 200 to 600. */
    explicit BenchPool(size_t size)
    {
        params.m_long_term_feerate = CFeeRate{1'000};
        for (size_t i = 0; i < size; ++i) {
            const CAmount value{10'000 + 2 * static_cast<CAmount>(rng.NextBelow(uint64_t{10'000}))};
            const int32_t vsize{50 + static_cast<int32_t>(rng.NextBelow(uint64_t{100}))};
            coins.push_back(std::make_shared<COutput>(COutPoint{Txid{}, static_cast<uint32_t>(i)},
                                                      CTxOut{value, CScript{}}, 6, vsize, true, true, true, 0, false,
                                                      CFeeRate{0}));
            OutputGroup group(params);
            group.Add(coins.back(), 0, 0);
            groups.push_back(std::move(group));
            total += value;
        }
    }
};

constexpr int32_t NO_WEIGHT_LIMIT{std::numeric_limits<int32_t>::max()};
constexpr double STEPS{100'000};

/** A counter showing the time per item, for items handled in every iteration. */
benchmark::Counter PerItem(const benchmark::State& state, double items)
{
    return benchmark::Counter(items * static_cast<double>(state.iterations()),
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// An odd target over even amounts with no window: no selection ever fits, so every call takes all its steps.
void BM_CoinSelectionBranchAndBound(benchmark::State& state)
{
    BenchPool pool(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto result{SelectCoinsBranchAndBound(pool.groups, 50 * 20'000 + 1, 0, NO_WEIGHT_LIMIT)};
        assert(!result);
        benchmark::DoNotOptimize(result);
    }
    state.counters["per_step"] = PerItem(state, STEPS);
}
BENCHMARK(BM_CoinSelectionBranchAndBound)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// About fifty groups are needed, among thousands of distinct amounts and weights: the bounds prune little and the
// search ends at its try limit.
void BM_CoinSelectionLowestWeight(benchmark::State& state)
{
    BenchPool pool(static_cast<size_t>(state.range(0)));
    uint64_t tries{0};
    for (auto _ : state) {
        auto result{SelectCoinsLowestWeight(pool.groups, 50 * 20'000, 0, NO_WEIGHT_LIMIT)};
        assert(result && !result->IsSearchCompleted());
        tries = result->GetSelectionsTried();
        benchmark::DoNotOptimize(result);
    }
    state.counters["per_step"] = PerItem(state, static_cast<double>(tries));
}
BENCHMARK(BM_CoinSelectionLowestWeight)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A target of half the pool: the draw picks about half the groups.
void BM_CoinSelectionSingleRandomDraw(benchmark::State& state)
{
    BenchPool pool(static_cast<size_t>(state.range(0)));
    FastRandomContext rng(uint256::ONE);
    for (auto _ : state) {
        auto result{SelectCoinsSingleRandomDraw(pool.groups, pool.total / 2, 0, rng, NO_WEIGHT_LIMIT)};
        assert(result);
        benchmark::DoNotOptimize(result);
    }
    state.counters["per_group"] = PerItem(state, static_cast<double>(pool.groups.size()));
}
BENCHMARK(BM_CoinSelectionSingleRandomDraw)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A target of half the pool plus one, which no even subset matches: every group is below target + change target,
// and the approximation runs its full 1,000 repetitions twice.
void BM_CoinSelectionKnapsack(benchmark::State& state)
{
    BenchPool pool(static_cast<size_t>(state.range(0)));
    FastRandomContext rng(uint256::ONE);
    const CAmount target{(pool.total / 2) | 1};
    for (auto _ : state) {
        auto result{KnapsackSolver(pool.groups, target, CHANGE_TARGET_FLOOR, rng, NO_WEIGHT_LIMIT)};
        assert(result);
        benchmark::DoNotOptimize(result);
    }
    state.counters["per_group"] = PerItem(state, static_cast<double>(pool.groups.size()));
}
BENCHMARK(BM_CoinSelectionKnapsack)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

/** Six filters as the spending attempts use them, from strict to loose. */
std::vector<EligibilityFilter> BenchFilters()
{
    return {{1, 6, 0, 0, false},   {1, 1, 0, 0, false},   {0, 1, 2, 2, false},
            {0, 1, 25, 25, false}, {0, 1, 25, 25, true}, {0, 0, 1000, 1000, true}};
}

void BM_CoinSelectionGroupTenThousandCoins(benchmark::State& state)
{
    BenchPool pool(10'000);
    const std::vector<EligibilityFilter> filters{BenchFilters()};
    size_t placed{0};
    for (auto _ : state) {
        std::map<EligibilityFilter, TypedOutputGroups> filtered;
        for (const auto& coin : pool.coins) {
            OutputGroup group(pool.params);
            group.Add(coin, 0, 0);
            for (const EligibilityFilter& filter : filters) {
                if (group.IsEligible(filter)) filtered[filter].Add(group, OutputType::BECH32, true, true);
            }
        }
        placed = filtered.size();
        benchmark::DoNotOptimize(filtered);
    }
    assert(placed == filters.size());
}
BENCHMARK(BM_CoinSelectionGroupTenThousandCoins)->Unit(benchmark::kMicrosecond);

// The reference: the 60,000 shared pointers of six filters' worth of coins, copied once.
void BM_CoinSelectionCopySixtyThousandSharedCoins(benchmark::State& state)
{
    BenchPool pool(10'000);
    std::vector<std::shared_ptr<COutput>> source;
    for (int i = 0; i < 6; ++i) source.insert(source.end(), pool.coins.begin(), pool.coins.end());
    for (auto _ : state) {
        std::vector<std::shared_ptr<COutput>> copy{source};
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CoinSelectionCopySixtyThousandSharedCoins)->Unit(benchmark::kMicrosecond);

} // namespace
