#include <wallet/coinselection.h>

#include <logging.h>
#include <textformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/translation.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {

/** A segwit input's weight is four times its virtual size. */
constexpr int64_t WITNESS_SCALE_FACTOR{4};
/** Step limit of the two exhaustive searches: bounds their time whatever the pool. */
constexpr uint64_t TOTAL_TRIES{100'000};
/** Repetitions of the knapsack approximation. */
constexpr int KNAPSACK_ITERATIONS{1000};
/** The most bits one draw of the random context hands out while keeping the rest of its word for later draws. */
constexpr size_t RANDOM_BITS_PER_DRAW{63};

util::Result<SelectionResult> NoSolution() { return util::ResultError{bilingual_str{}}; }

/** What a group costs now beyond what spending it at the long-term rate would. */
CAmount GroupWaste(const OutputGroup& group) { return group.total_fee - group.total_long_term_fee; }

/**
 * Reads every group of the pool once into packed positions and tells whether the pool is in order. A pool searched
 * again is in order already and is then neither moved nor read twice: on large pools these passes, not the bounded
 * search, would otherwise dominate.
 */
template <typename Position, typename Order, typename Pack>
bool PackPool(const std::vector<OutputGroup>& pool, Order order, Pack pack, std::vector<Position>& positions)
{
    positions.clear();
    positions.reserve(pool.size());
    bool sorted{true};
    for (size_t i = 0; i < pool.size(); ++i) {
        if (i > 0 && order(pool[i], pool[i - 1])) sorted = false;
        positions.push_back(pack(pool[i]));
    }
    return sorted;
}

/** Sorts a pool that PackPool found out of order, and packs it again. */
template <typename Position, typename Order, typename Pack>
void SortPool(std::vector<OutputGroup>& pool, Order order, Pack pack, std::vector<Position>& positions)
{
    std::sort(pool.begin(), pool.end(), order);
    for (size_t i = 0; i < pool.size(); ++i) positions[i] = pack(pool[i]);
}

/** What branch-and-bound reads of a pool position, packed so that its steps touch a few bytes, not whole groups. */
struct BnBPosition {
    CAmount amount;
    CAmount waste;
    CAmount fee;
    int64_t weight;
};

/** What the lowest-weight search reads of a pool position. */
struct WeightPosition {
    CAmount amount;
    CAmount lookahead;       // the amount of every group after this one
    int32_t weight;
    int32_t min_tail_weight; // the lightest group after this one
};

} // namespace

COutput::COutput(const COutPoint& prevout_in, const CTxOut& output_in, int32_t depth_in, int32_t input_vsize_in,
                 bool spendable_in, bool solvable_in, bool safe_in, int64_t time_in, bool from_me_in,
                 std::optional<CFeeRate> feerate)
    : prevout{prevout_in}, output{output_in}, depth{depth_in}, input_vsize{input_vsize_in}, spendable{spendable_in},
      solvable{solvable_in}, safe{safe_in}, time{time_in}, from_me{from_me_in}
{
    if (feerate) {
        fee = input_vsize < 0 ? 0 : feerate->FeeForSize(static_cast<uint32_t>(input_vsize));
        effective_value = output.nValue - *fee;
    }
}

void COutput::AddBumpFee(CAmount bump_fee)
{
    Assert(bump_fee >= 0);
    Assert(fee);
    this->bump_fee = bump_fee;
    *fee += bump_fee;
    effective_value = output.nValue - *fee;
}

CAmount COutput::GetFee() const
{
    Assert(fee.has_value());
    return *fee;
}

CAmount COutput::GetEffectiveValue() const
{
    Assert(effective_value.has_value());
    return *effective_value;
}

std::string COutput::ToString() const
{
    return textformat::format("COutput(%s, %d, %d) [%s]", prevout.hash.ToString(), prevout.n, depth,
                              FormatAmount(output.nValue));
}

void OutputGroup::Add(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t descendants)
{
    coins.push_back(coin);
    total_fee += coin->GetFee();
    coin->long_term_fee =
        coin->input_vsize < 0 ? 0 : long_term_rate.FeeForSize(static_cast<uint32_t>(coin->input_vsize));
    total_long_term_fee += coin->long_term_fee;
    total_effective_value += coin->GetEffectiveValue();
    all_mine = all_mine && coin->from_me;
    total_value += coin->output.nValue;
    min_depth = std::min(min_depth, coin->depth);
    ancestor_count += ancestors;
    max_descendant_count = std::max(max_descendant_count, descendants);
    if (coin->input_vsize > 0) total_weight += static_cast<int32_t>(WITNESS_SCALE_FACTOR * coin->input_vsize);
}

bool OutputGroup::IsEligible(const EligibilityFilter& filter) const
{
    return min_depth >= (all_mine ? filter.min_conf_mine : filter.min_conf_theirs) &&
           ancestor_count <= filter.max_ancestors && max_descendant_count <= filter.max_descendants;
}

void GroupLists::Add(const OutputGroup& group, bool add_positive, bool add_mixed)
{
    if (add_positive && group.GetSelectionAmount() > 0) positive.push_back(group);
    if (add_mixed) mixed.push_back(group);
}

void TypedOutputGroups::Add(const OutputGroup& group, OutputType type, bool add_positive, bool add_mixed)
{
    if (group.coins.empty()) return;
    by_type[type].Add(group, add_positive, add_mixed);
    all.Add(group, add_positive, add_mixed);
}

std::string SelectionMethodName(SelectionMethod method)
{
    switch (method) {
    case SelectionMethod::bnb: return "bnb";
    case SelectionMethod::knapsack: return "knapsack";
    case SelectionMethod::srd: return "srd";
    case SelectionMethod::cg: return "cg";
    case SelectionMethod::manual: return "manual";
    }
    AssertionFail(__FILE__, __LINE__, __func__, "known selection method");
}

template <typename Coins>
void SelectionResult::InsertInputs(const Coins& coins)
{
    const size_t expected{m_selected_inputs.size() + coins.size()};
    m_selected_inputs.insert(coins.begin(), coins.end());
    if (m_selected_inputs.size() != expected) {
        throw std::runtime_error(FormatInternalBugMessage("Shared UTXOs among selection results", __FILE__, __LINE__,
                                                          __func__));
    }
}

void SelectionResult::AddGroup(const OutputGroup& group)
{
    InsertInputs(group.coins);
    m_use_effective_values = !group.fee_from_recipients;
    m_input_weight += group.total_weight;
}

void SelectionResult::AddInputSet(const std::set<std::shared_ptr<COutput>>& inputs, bool fee_from_recipients)
{
    InsertInputs(inputs);
    m_use_effective_values = !fee_from_recipients;
    int64_t weight{0};
    for (const auto& coin : inputs) weight += WITNESS_SCALE_FACTOR * std::max(coin->input_vsize, 0);
    m_input_weight += static_cast<int32_t>(weight);
}

void SelectionResult::Combine(const SelectionResult& other)
{
    InsertInputs(other.m_selected_inputs);
    m_target += other.m_target;
    m_use_effective_values = m_use_effective_values || other.m_use_effective_values;
    if (m_method == SelectionMethod::manual) m_method = other.m_method;
    m_input_weight += other.m_input_weight;
}

void SelectionResult::Reset()
{
    m_selected_inputs.clear();
    m_waste.reset();
    m_input_weight = 0;
}

CAmount SelectionResult::GetInputValue() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs) sum += coin->output.nValue;
    return sum;
}

CAmount SelectionResult::GetInputEffectiveValue() const
{
    CAmount sum{m_bump_discount};
    for (const auto& coin : m_selected_inputs) sum += coin->GetEffectiveValue();
    return sum;
}

CAmount SelectionResult::GetNetBumpFees() const
{
    CAmount sum{-m_bump_discount};
    for (const auto& coin : m_selected_inputs) sum += coin->bump_fee;
    return sum;
}

CAmount SelectionResult::GetChangeAmount(CAmount min_change, CAmount change_fee) const
{
    // With the fee taken from the recipients the change output's fee is theirs too.
    const CAmount change{m_use_effective_values ? GetInputEffectiveValue() - m_target - change_fee
                                                : GetInputValue() - m_target};
    return change < min_change ? 0 : change;
}

void SelectionResult::ComputeWaste(CAmount min_change, CAmount change_cost, CAmount change_fee)
{
    Assert(!m_selected_inputs.empty());
    CAmount waste{-m_bump_discount};
    for (const auto& coin : m_selected_inputs) waste += coin->GetFee() - coin->long_term_fee;
    if (GetChangeAmount(min_change, change_fee) != 0) {
        waste += change_cost;
    } else {
        // Without change the excess goes to the fee.
        const CAmount selected{m_use_effective_values ? GetInputEffectiveValue() : GetInputValue()};
        Assert(selected >= m_target);
        waste += selected - m_target;
    }
    m_waste = waste;
}

CAmount SelectionResult::GetWaste() const { return *Assert(m_waste); }

std::vector<std::shared_ptr<COutput>> SelectionResult::GetInputsInRandomOrder() const
{
    std::vector<std::shared_ptr<COutput>> inputs(m_selected_inputs.begin(), m_selected_inputs.end());
    FastRandomContext rng;
    ShuffleWithContext(inputs, rng);
    return inputs;
}

bool operator<(const SelectionResult& a, const SelectionResult& b)
{
    const CAmount waste_a{*Assert(a.m_waste)};
    const CAmount waste_b{*Assert(b.m_waste)};
    if (waste_a != waste_b) return waste_a < waste_b;
    return a.m_selected_inputs.size() > b.m_selected_inputs.size();
}

bool ByAmountThenWaste::operator()(const OutputGroup& a, const OutputGroup& b) const
{
    const CAmount amount_a{a.GetSelectionAmount()};
    const CAmount amount_b{b.GetSelectionAmount()};
    if (amount_a != amount_b) return amount_a > amount_b;
    return GroupWaste(a) < GroupWaste(b);
}

bool ByAmountThenWeight::operator()(const OutputGroup& a, const OutputGroup& b) const
{
    const CAmount amount_a{a.GetSelectionAmount()};
    const CAmount amount_b{b.GetSelectionAmount()};
    if (amount_a != amount_b) return amount_a > amount_b;
    return a.total_weight < b.total_weight;
}

util::Result<SelectionResult> MaxWeightError()
{
    return util::ResultError{_("The inputs size exceeds the maximum weight. Please try sending a smaller amount or "
                               "manually consolidating your wallet's UTXOs")};
}

util::Result<SelectionResult> SelectCoinsBranchAndBound(std::vector<OutputGroup>& pool, CAmount target,
                                                        CAmount cost_of_change, int32_t max_weight)
{
    CAmount available{0};
    const auto pack = [](const OutputGroup& group) {
        return BnBPosition{group.GetSelectionAmount(), GroupWaste(group), group.total_fee, group.total_weight};
    };
    std::vector<BnBPosition> positions;
    const bool sorted{PackPool(pool, ByAmountThenWaste{}, pack, positions)};
    for (const BnBPosition& position : positions) {
        Assert(position.amount > 0);
        available += position.amount;
    }
    if (pool.empty() || available < target) return NoSolution();
    if (!sorted) SortPool(pool, ByAmountThenWaste{}, pack, positions);

    CAmount curr_value{0};
    CAmount curr_waste{0};
    int64_t curr_weight{0};
    std::vector<size_t> curr_selection; // pool indices, ascending
    std::vector<size_t> best_selection;
    CAmount best_waste{MAX_MONEY};
    size_t index{0};
    bool weight_exceeded{false};
    // Above the long-term rate every further input adds waste, so a selection already more wasteful than the best
    // cannot improve by growing.
    const bool feerate_high{pool[0].total_fee > pool[0].total_long_term_fee};

    for (uint64_t step = 0; step < TOTAL_TRIES; ++step) {
        bool backtrack{false};
        if (curr_value + available < target || curr_value > target + cost_of_change ||
            (curr_waste > best_waste && feerate_high)) {
            backtrack = true;
        } else if (curr_weight > max_weight) {
            weight_exceeded = true;
            backtrack = true;
        } else if (curr_value >= target) {
            const CAmount excess{curr_value - target};
            if (curr_waste + excess <= best_waste) {
                best_selection = curr_selection;
                best_waste = curr_waste + excess;
            }
            backtrack = true;
        }

        if (backtrack) {
            if (curr_selection.empty()) break; // the whole tree was searched
            --index;
            while (index > curr_selection.back()) {
                available += positions[index].amount;
                --index;
            }
            Assert(index == curr_selection.back());
            const BnBPosition& omitted{positions[index]};
            curr_value -= omitted.amount;
            curr_waste -= omitted.waste;
            curr_weight -= omitted.weight;
            curr_selection.pop_back();
            ++index; // the omission branch goes on with the next group
        } else {
            const BnBPosition& group{positions[index]};
            available -= group.amount;
            // Including a group equal to an omitted predecessor would only repeat that predecessor's branch.
            const bool clone_of_omitted{!curr_selection.empty() && curr_selection.back() != index - 1 &&
                                        positions[index - 1].amount == group.amount &&
                                        positions[index - 1].fee == group.fee};
            if (!clone_of_omitted) {
                curr_selection.push_back(index);
                curr_value += group.amount;
                curr_waste += group.waste;
                curr_weight += group.weight;
            }
            ++index;
        }
    }

    if (best_selection.empty()) return weight_exceeded ? MaxWeightError() : NoSolution();

    SelectionResult result(target, SelectionMethod::bnb);
    for (const size_t i : best_selection) result.AddGroup(pool[i]);
    result.ComputeWaste(cost_of_change, cost_of_change, 0);
    Assert(result.GetWaste() == best_waste);
    return result;
}

util::Result<SelectionResult> SelectCoinsLowestWeight(std::vector<OutputGroup>& pool, CAmount target,
                                                      CAmount change_target, int32_t max_weight)
{
    const size_t n{pool.size()};
    const auto pack = [](const OutputGroup& group) {
        return WeightPosition{group.GetSelectionAmount(), 0, group.total_weight, 0};
    };
    std::vector<WeightPosition> positions;
    if (!PackPool(pool, ByAmountThenWeight{}, pack, positions)) SortPool(pool, ByAmountThenWeight{}, pack, positions);
    CAmount total{0};
    int32_t lightest{std::numeric_limits<int32_t>::max()};
    for (size_t i = n; i-- > 0;) {
        positions[i].lookahead = total;
        positions[i].min_tail_weight = lightest;
        total += positions[i].amount;
        lightest = std::min(lightest, positions[i].weight);
    }

    const CAmount total_target{target + change_target};
    if (n == 0 || total < total_target) return NoSolution();

    CAmount curr_amount{0};
    int64_t curr_weight{0};
    std::vector<size_t> curr_selection; // pool positions, ascending
    std::vector<size_t> best_selection;
    CAmount best_amount{MAX_MONEY};
    int64_t best_weight{max_weight}; // a selection of exactly max_weight is acceptable
    bool weight_exceeded{false};
    size_t next{0};
    uint64_t tries{0};
    SelectionResult result(target, SelectionMethod::cg);

    const auto deselect_last = [&] {
        const WeightPosition& group{positions[curr_selection.back()]};
        curr_amount -= group.amount;
        curr_weight -= group.weight;
        curr_selection.pop_back();
    };

    while (true) {
        const size_t tail{next};
        const WeightPosition& tail_group{positions[tail]};
        curr_amount += tail_group.amount;
        curr_weight += tail_group.weight;
        curr_selection.push_back(tail);
        ++tries;

        // CUT drops the tail and then omits its predecessor; SHIFT omits the tail and tries the group after it.
        bool cut{false};
        bool shift{false};
        // No group after the tail is lighter: omitting the tail for one of them cannot help either.
        const bool no_lighter_tail{tail_group.weight <= tail_group.min_tail_weight};
        if (curr_amount + tail_group.lookahead < total_target) {
            cut = true;
        } else if (curr_weight > best_weight) {
            if (curr_weight > max_weight) weight_exceeded = true;
            (no_lighter_tail ? cut : shift) = true;
        } else if (curr_amount >= total_target) {
            shift = true;
            // The first covering selection within the limit is taken whatever its amount: one weighing exactly
            // max_weight ties with the initial best weight, and its amount may reach or pass MAX_MONEY.
            if (best_selection.empty() || curr_weight < best_weight ||
                (curr_weight == best_weight && curr_amount < best_amount)) {
                best_selection = curr_selection;
                best_weight = curr_weight;
                best_amount = curr_amount;
            }
        } else if (!best_selection.empty()) {
            // At least this many more groups are needed, none larger than the tail and none lighter than the
            // lightest after it. The first test passed, so the count is at most the groups after the tail and the
            // product stays far inside 64 bits.
            const CAmount missing{total_target - curr_amount};
            const int64_t groups_needed{(missing + tail_group.amount - 1) / tail_group.amount};
            if (curr_weight + int64_t{tail_group.min_tail_weight} * groups_needed > best_weight) {
                (no_lighter_tail ? cut : shift) = true;
            }
        }

        if (tries >= TOTAL_TRIES) {
            result.SetSearchCompleted(false);
            break;
        }

        ++next;
        if (next == n) cut = true; // nothing is left to add or to omit
        if (cut) {
            deselect_last();
            shift = true;
        }
        if (!shift) continue;

        bool exhausted{false};
        while (true) {
            if (curr_selection.empty()) {
                exhausted = true;
                break;
            }
            next = curr_selection.back() + 1;
            deselect_last();
            // A group of the omitted one's amount weighs at least as much: selecting it repeats or worsens a
            // selection already evaluated.
            bool shift_again{false};
            while (positions[next].amount == positions[next - 1].amount) {
                if (next >= n - 1) {
                    shift_again = true;
                    break;
                }
                ++next;
            }
            if (!shift_again) break;
        }
        if (exhausted) {
            result.SetSearchCompleted(true);
            break;
        }
    }

    result.SetSelectionsTried(tries);
    if (best_selection.empty()) return weight_exceeded ? MaxWeightError() : NoSolution();
    for (const size_t i : best_selection) result.AddGroup(pool[i]);
    return result;
}

util::Result<SelectionResult> SelectCoinsSingleRandomDraw(const std::vector<OutputGroup>& pool, CAmount target,
                                                          CAmount change_fee, FastRandomContext& rng,
                                                          int32_t max_weight)
{
    // Always leave room for a change output of at least the floor.
    const CAmount required{target + change_fee + CHANGE_TARGET_FLOOR};

    std::vector<size_t> positions(pool.size());
    std::iota(positions.begin(), positions.end(), size_t{0});
    ShuffleWithContext(positions, rng);

    // The picked groups as (amount, pool position), the smallest amount on top for removal when the weight limit is
    // passed. The pool is not changed, so a position stands for the copy of its group.
    using Picked = std::pair<CAmount, size_t>;
    const auto larger_amount = [](const Picked& a, const Picked& b) { return a.first > b.first; };
    std::priority_queue<Picked, std::vector<Picked>, decltype(larger_amount)> picked(larger_amount);
    CAmount picked_amount{0};
    int64_t picked_weight{0};
    bool weight_exceeded{false};

    for (const size_t position : positions) {
        const OutputGroup& group{pool[position]};
        picked.emplace(group.GetSelectionAmount(), position);
        picked_amount += group.GetSelectionAmount();
        picked_weight += group.total_weight;

        if (picked_weight > max_weight) {
            weight_exceeded = true;
            do {
                picked_amount -= picked.top().first;
                picked_weight -= pool[picked.top().second].total_weight;
                picked.pop();
            } while (!picked.empty() && picked_weight > max_weight);
        }

        if (picked_amount >= required) {
            SelectionResult result(target, SelectionMethod::srd);
            while (!picked.empty()) {
                result.AddGroup(pool[picked.top().second]);
                picked.pop();
            }
            return result;
        }
    }
    return weight_exceeded ? MaxWeightError() : NoSolution();
}

namespace {

/** The amounts and weights a subset search reads of each group, packed: every trial walks all groups, and the
 *  groups themselves are far larger. */
struct PackedGroups {
    std::vector<CAmount> amounts;
    std::vector<int64_t> weights;

    void Push(const OutputGroup& group)
    {
        amounts.push_back(group.GetSelectionAmount());
        weights.push_back(group.total_weight);
    }
};

void BestSubsetOfPacked(FastRandomContext& rng, const PackedGroups& packed, CAmount total_lower, CAmount target,
                        std::vector<char>& best_flags, CAmount& best_total, int32_t max_weight)
{
    const std::vector<CAmount>& amounts{packed.amounts};
    const std::vector<int64_t>& weights{packed.weights};
    const size_t n{amounts.size()};
    best_flags.assign(n, true);
    best_total = total_lower;
    // Sorted largest first (as the knapsack sorts them), the groups a trial draws after its total can be read off the
    // amounts instead of walked one by one; see below.
    const bool largest_first{std::is_sorted(amounts.begin(), amounts.end(), std::greater<CAmount>{})};
    const int64_t heaviest{n == 0 ? 0 : *std::max_element(weights.begin(), weights.end())};

    std::vector<uint64_t> draws((n + RANDOM_BITS_PER_DRAW - 1) / RANDOM_BITS_PER_DRAW);
    std::vector<char> included(n);
    std::vector<size_t> kept; // the groups taken and left in by the current trial
    CAmount total{0};
    int64_t weight{0};
    bool reached{false};
    const auto take = [&](size_t i) {
        total += amounts[i];
        weight += weights[i];
        included[i] = true;
        if (total >= target && weight <= max_weight) {
            reached = true;
            if (total < best_total) {
                best_total = total;
                best_flags = included;
            }
            // Take it out again and look for a closer total with the groups that follow.
            total -= amounts[i];
            weight -= weights[i];
            included[i] = false;
            return;
        }
        kept.push_back(i);
    };
    // The first drawn position at or after pos; n when there is none.
    const auto next_drawn = [&](size_t pos) -> size_t {
        size_t word{pos / RANDOM_BITS_PER_DRAW};
        if (word >= draws.size()) return n;
        uint64_t bits{draws[word] & (~uint64_t{0} << (pos % RANDOM_BITS_PER_DRAW))};
        while (bits == 0) {
            if (++word == draws.size()) return n;
            bits = draws[word];
        }
        return word * RANDOM_BITS_PER_DRAW + static_cast<size_t>(std::countr_zero(bits));
    };
    // The last drawn position in [from, to); to when there is none.
    const auto last_drawn = [&](size_t from, size_t to) -> size_t {
        if (from >= to) return to;
        size_t word{(to - 1) / RANDOM_BITS_PER_DRAW};
        uint64_t bits{draws[word] & ((uint64_t{2} << ((to - 1) % RANDOM_BITS_PER_DRAW)) - 1)};
        while (bits == 0) {
            if (word == 0 || word * RANDOM_BITS_PER_DRAW <= from) return to;
            bits = draws[--word];
        }
        const size_t last{word * RANDOM_BITS_PER_DRAW + 63 - static_cast<size_t>(std::countl_zero(bits))};
        return last >= from ? last : to;
    };

    for (int rep = 0; rep < KNAPSACK_ITERATIONS && best_total != target; ++rep) {
        for (const size_t i : kept) included[i] = false;
        kept.clear();
        total = 0;
        weight = 0;
        reached = false;
        // The first pass takes each group with probability one half, one random bit per group in group order. The
        // bits come in words of up to 63, which hand out the same bits of the stream as single draws would.
        for (size_t word = 0; word < draws.size(); ++word) {
            const size_t start{word * RANDOM_BITS_PER_DRAW};
            draws[word] = rng.NextBits(static_cast<int>(std::min(RANDOM_BITS_PER_DRAW, n - start)));
        }
        size_t pos{next_drawn(0)};
        while (pos < n) {
            if (!largest_first || weight + heaviest > max_weight) {
                take(pos);
                pos = next_drawn(pos + 1);
                continue;
            }
            // No group from here on passes the weight limit and the amounts only fall: every drawn group before the
            // first one smaller than the gap to the target reaches it and is taken out again, leaving the trial as
            // it was. Of these only the smallest amount can be a new best, and among equal amounts the first drawn.
            const CAmount gap{target - total};
            const size_t short_from{static_cast<size_t>(
                std::partition_point(amounts.begin() + pos, amounts.end(), [&](CAmount a) { return a >= gap; }) -
                amounts.begin())};
            const size_t last_reaching{last_drawn(pos, short_from)};
            if (last_reaching != short_from) {
                reached = true;
                const CAmount smallest{amounts[last_reaching]};
                if (total + smallest < best_total) {
                    const size_t equal_from{static_cast<size_t>(
                        std::partition_point(amounts.begin() + pos, amounts.begin() + last_reaching,
                                             [&](CAmount a) { return a > smallest; }) -
                        amounts.begin())};
                    best_total = total + smallest;
                    best_flags = included;
                    best_flags[next_drawn(equal_from)] = true;
                }
            }
            // The first drawn group short of the gap stays in.
            pos = next_drawn(short_from);
            if (pos < n) {
                take(pos);
                pos = next_drawn(pos + 1);
            }
        }
        // Only when the first pass never reached the target, the groups it left out are added in order.
        if (!reached) {
            for (size_t i = 0; i < n; ++i) {
                if (!included[i]) take(i);
            }
        }
    }
}

} // namespace

void StochasticBestSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                          CAmount target, std::vector<char>& best_flags, CAmount& best_total, int32_t max_weight)
{
    PackedGroups packed;
    for (const OutputGroup& group : groups) packed.Push(group);
    BestSubsetOfPacked(rng, packed, total_lower, target, best_flags, best_total, max_weight);
}

util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, CAmount target, CAmount change_target,
                                             FastRandomContext& rng, int32_t max_weight)
{
    SelectionResult result(target, SelectionMethod::knapsack);
    // Groups stay in the pool: the candidates are pointers to them, sorted like the groups would be.
    const OutputGroup* lowest_larger{nullptr};
    std::vector<const OutputGroup*> applicable;
    CAmount total_lower{0};
    bool weight_exceeded{false};

    ShuffleWithContext(groups, rng);
    for (const OutputGroup& group : groups) {
        if (group.total_weight > max_weight) {
            weight_exceeded = true;
            continue;
        }
        const CAmount amount{group.GetSelectionAmount()};
        if (amount == target) {
            result.AddGroup(group);
            return result;
        }
        if (amount < target + change_target) {
            applicable.push_back(&group);
            total_lower += amount;
        } else if (!lowest_larger || amount < lowest_larger->GetSelectionAmount()) {
            lowest_larger = &group;
        }
    }

    if (total_lower == target) {
        for (const OutputGroup* group : applicable) result.AddGroup(*group);
        if (result.GetInputWeight() <= max_weight) return result;
        result.Reset();
    }

    if (total_lower < target) {
        if (!lowest_larger) return weight_exceeded ? MaxWeightError() : NoSolution();
        result.AddGroup(*lowest_larger);
        return result;
    }

    std::sort(applicable.begin(), applicable.end(),
              [](const OutputGroup* a, const OutputGroup* b) { return ByAmountThenWaste{}(*a, *b); });
    PackedGroups packed;
    packed.amounts.reserve(applicable.size());
    packed.weights.reserve(applicable.size());
    for (const OutputGroup* group : applicable) packed.Push(*group);
    std::vector<char> best_flags;
    CAmount best_total;
    BestSubsetOfPacked(rng, packed, total_lower, target, best_flags, best_total, max_weight);
    if (best_total != target && total_lower >= target + change_target) {
        BestSubsetOfPacked(rng, packed, total_lower, target + change_target, best_flags, best_total, max_weight);
    }

    // A single larger group beats a subset that leaves too little change, or one that is no smaller.
    if (lowest_larger && ((best_total != target && best_total < target + change_target) ||
                          lowest_larger->GetSelectionAmount() <= best_total)) {
        result.AddGroup(*lowest_larger);
        return result;
    }

    for (size_t i = 0; i < applicable.size(); ++i) {
        if (best_flags[i]) result.AddGroup(*applicable[i]);
    }
    if (result.GetInputWeight() > max_weight) {
        if (!lowest_larger) return MaxWeightError();
        result.Reset();
        result.AddGroup(*lowest_larger);
    }

    if (GetGlobalLogger().IsCategoryLevelEnabled(VNLog::SELECTCOINS, VNLog::Level::Debug)) {
        std::string subset{"Coin selection best subset: "};
        for (size_t i = 0; i < applicable.size(); ++i) {
            if (best_flags[i]) subset += textformat::format("%s ", FormatAmount(applicable[i]->total_value));
        }
        LogDebug(VNLog::SELECTCOINS, "%stotal %s\n", subset, FormatAmount(best_total));
    }
    return result;
}

CAmount DrawChangeTarget(CAmount payment, CAmount change_fee, FastRandomContext& rng)
{
    if (payment <= CHANGE_TARGET_FLOOR / 2) return change_fee + CHANGE_TARGET_FLOOR;
    const CAmount upper{payment >= CHANGE_TARGET_CEILING / 2 ? CHANGE_TARGET_CEILING : 2 * payment};
    const CAmount range{upper - CHANGE_TARGET_FLOOR};
    return change_fee + CHANGE_TARGET_FLOOR + rng.NextBelow(range);
}

} // namespace wallet
