// Coin selection. Branch-and-bound and the lowest-weight search stop after 100,000 steps, so on pools of 1,000 to
// 100,000 groups their cost per step must stay flat (at 100,000 groups within 2x of 1,000); so must the single
// random draw's cost per group. The knapsack search is compared with the same passes as a bare loop over a flat
// vector of amounts (within 3x). Grouping 10,000 coins under six filters (every coin its own group, pushed as
// positive and mixed, through the grouping's own filter lists) is compared with copying a vector of the 60,000 shared
// coin pointers that the six filters' groups stand for (within 3x).
//
// The searches read a list's slots: per group its amount, fee, waste and weight in one flat array in list order,
// gathered once from the store the lists share and kept with the list's order until it changes, so a repeated search
// neither reads the groups nor sorts again. Their results take the chosen coins in address order.
//
// Release build on the shared host, one pinned core, five runs alternated with the binary of the code before
// (medians; per step, per group): branch-and-bound 3.58 ns at 1,000 groups and 4.83 ns at 100,000 (1.35x; before
// 4.77 and 13.3 ns, 2.8x); the lowest-weight search 5.88 and 11.2 ns (1.90x; before 5.47 and 28.8 ns, 5.3x;
// a shift skips the groups of the omitted one's amount in one step); single random draw 73.9 and
// 142 ns per group (1.92x; before 117 and 536 ns, 4.6x); knapsack 4.76 us per group at 1,000 and 4.62 us at
// 100,000 against 2.62 and 2.48 us for the bare loop (1.86x at 100,000; before 26.3 and 30.4 us, 12x); grouping
// 10,000 coins 1.54 ms against 248 us for the pointer copy (6.2x; before 23.5 ms, 92x). Then, on a busier host (six
// runs alternated): 938 us against 323 us (2.9x; the code before 2.46 ms against 348 us, 7.1x). A one-coin group
// keeps its coin inside the group and is made in the store, each input size is priced once per rate, and each
// filter's lists are written in one branchless pass per run of one type over 32-byte entries. What is left is
// memory traffic: every group, slot, entry and list position is written once into memory the cache no longer holds.

#include <wallet/coinselection.h>
#include <wallet/output_groups.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <functional>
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
    GroupPool list; // the same groups as the searches take them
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
        list = GroupPool{groups};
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
        auto result{SelectCoinsBranchAndBound(pool.list, 50 * 20'000 + 1, 0, NO_WEIGHT_LIMIT)};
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
        auto result{SelectCoinsLowestWeight(pool.list, 50 * 20'000, 0, NO_WEIGHT_LIMIT)};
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
        auto result{SelectCoinsSingleRandomDraw(pool.list, pool.total / 2, 0, rng, NO_WEIGHT_LIMIT)};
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
        auto result{KnapsackSolver(pool.list, target, CHANGE_TARGET_FLOOR, rng, NO_WEIGHT_LIMIT)};
        assert(result);
        benchmark::DoNotOptimize(result);
    }
    state.counters["per_group"] = PerItem(state, static_cast<double>(pool.groups.size()));
}
BENCHMARK(BM_CoinSelectionKnapsack)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The reference: the same passes as a bare loop over a flat vector of the amounts, sorted largest first as the search
// sorts them, with one random bit per group and pass, drawn 63 at a time. Each of the two runs of 1,000 repetitions
// (for the target and for the target plus the change target) takes the drawn groups in order, visiting only the set
// bits, takes a group out again when it reaches the target (remembering the smallest total seen), and, when a
// repetition never reached the target, adds the groups it left out in order.
void BM_CoinSelectionKnapsackBareLoop(benchmark::State& state)
{
    BenchPool pool(static_cast<size_t>(state.range(0)));
    FastRandomContext rng(uint256::ONE);
    std::vector<CAmount> amounts;
    for (const OutputGroup& group : pool.groups) amounts.push_back(group.GetSelectionAmount());
    std::sort(amounts.begin(), amounts.end(), std::greater<CAmount>{});
    const size_t n{amounts.size()};
    const CAmount target{(pool.total / 2) | 1};
    std::vector<uint64_t> bits((n + 62) / 63);
    CAmount best{0};
    for (auto _ : state) {
        for (const CAmount run_target : {target, target + CHANGE_TARGET_FLOOR}) {
            best = pool.total;
            for (int rep = 0; rep < 1'000; ++rep) {
                for (size_t word = 0; word < bits.size(); ++word) {
                    bits[word] = rng.NextBits(static_cast<int>(std::min<size_t>(63, n - word * 63)));
                }
                CAmount total{0};
                bool reached{false};
                for (size_t word = 0; word < bits.size(); ++word) {
                    for (uint64_t set{bits[word]}; set != 0; set &= set - 1) {
                        const size_t i{word * 63 + static_cast<size_t>(std::countr_zero(set))};
                        total += amounts[i];
                        if (total >= run_target) {
                            reached = true;
                            best = std::min(best, total);
                            total -= amounts[i];
                            bits[word] &= ~(uint64_t{1} << (i % 63));
                        }
                    }
                }
                if (reached) continue;
                for (size_t word = 0; word < bits.size(); ++word) {
                    const size_t width{std::min<size_t>(63, n - word * 63)};
                    for (uint64_t clear{~bits[word] & ((uint64_t{1} << width) - 1)}; clear != 0; clear &= clear - 1) {
                        const size_t i{word * 63 + static_cast<size_t>(std::countr_zero(clear))};
                        total += amounts[i];
                        if (total >= run_target) {
                            best = std::min(best, total);
                            total -= amounts[i];
                        }
                    }
                }
            }
        }
        benchmark::DoNotOptimize(best);
    }
    state.counters["per_group"] = PerItem(state, static_cast<double>(n));
}
BENCHMARK(BM_CoinSelectionKnapsackBareLoop)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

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
        GroupedCoins grouped;
        grouped.store->Reserve(pool.coins.size());
        grouped.entries.reserve(pool.coins.size());
        for (const auto& coin : pool.coins) grouped.AddCoin(pool.params, coin, 0, 0, OutputType::BECH32);
        std::map<EligibilityFilter, TypedOutputGroups> filtered;
        for (const EligibilityFilter& filter : filters) {
            TypedOutputGroups typed;
            if (!grouped.SortByType(filter, typed)) continue;
            grouped.SortAcrossTypes(filter, typed.all);
            filtered.emplace(filter, std::move(typed));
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
