// Coin selection over candidate sets a wallet could hold: groups of one to three coins of any value, input size,
// bump fee and fee rates, with the fee paid by the inputs or by the recipients, and any target, change amounts and
// weight limit. Every search either fails with no message or with the weight-limit message, or selects whole groups
// of the candidates, each coin once, whose amount covers what the search promises within the weight limit; the
// result's waste and change follow from it. Where every candidate together covers a search's need within the limit
// the search does not fail.

#include <fuzz.h>
#include <fuzz_input.h>

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <random.h>
#include <uint256.h>
#include <util/result.h>
#include <wallet/coinselection.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;

namespace {

/** Groups of one input at most: a pool of 24 already reaches both searches' step limits, and larger ones only slow
 *  the knapsack, which repeats its draw over every group a thousand times. */
constexpr size_t CS_MAX_GROUPS{24};
constexpr int32_t CS_WEIGHT_PER_VBYTE{4};
/** The searches that may leave change promise no upper bound on what they select. */
constexpr CAmount CS_NO_CEILING{std::numeric_limits<CAmount>::max()};

/** A value spread over every magnitude: 32 bits shifted left by up to 20 places, at most MAX_MONEY. */
CAmount DrawAmount(fuzz::FuzzInput& input)
{
    const CAmount raw{input.Integral<uint32_t>()};
    return std::min<CAmount>(MAX_MONEY, raw << input.IntegralInRange<int>(0, 20));
}

/** The candidates the searches see, with what the checks need to know about each coin. */
struct CandidateSet {
    std::vector<OutputGroup> positive;
    std::vector<OutputGroup> mixed;
    std::map<uint32_t, size_t> group_of; //!< coin (its outpoint index) -> its group
    std::vector<size_t> group_size;
    bool fee_from_outputs{false};
};

/** What a successful search must have selected at least, for the "covers everything" checks. */
CAmount SelectionAmount(const SelectionResult& result, bool fee_from_outputs)
{
    CAmount amount{0};
    for (const auto& coin : result.GetInputs()) amount += fee_from_outputs ? coin->output.nValue : coin->GetEffectiveValue();
    return amount;
}

/** Sums of a list of groups. */
struct ListTotals {
    CAmount amount{0};
    int64_t weight{0};
    bool all_positive{true};
};

ListTotals TotalsOf(const std::vector<OutputGroup>& groups)
{
    ListTotals totals;
    for (const OutputGroup& group : groups) {
        totals.amount += group.GetSelectionAmount();
        totals.weight += group.total_weight;
        totals.all_positive = totals.all_positive && group.GetSelectionAmount() > 0;
    }
    return totals;
}

const std::string& WeightLimitText()
{
    static const std::string text{util::ResultErrorText(MaxWeightError()).untranslated};
    return text;
}

/**
 * Checks one search's outcome: a failure carries no message or the weight-limit one and is allowed only when the
 * candidates together do not cover `required` within the limit (when `must_succeed` says they do); a success
 * selects whole candidate groups, every coin once, covering [required, most] within max_weight. Returns the result
 * when there is one.
 */
const SelectionResult* CheckOutcome(const util::Result<SelectionResult>& outcome, const CandidateSet& candidates,
                                    SelectionMethod method, CAmount target, CAmount required, CAmount most,
                                    int32_t max_weight, bool must_succeed)
{
    if (!outcome) {
        const std::string text{util::ResultErrorText(outcome).untranslated};
        assert(text.empty() || text == WeightLimitText());
        assert(!must_succeed);
        return nullptr;
    }
    const SelectionResult& result{*outcome};
    assert(result.GetMethod() == method);
    assert(result.GetTarget() == target);
    assert(!result.GetInputs().empty());

    std::set<uint32_t> coins;
    std::map<size_t, size_t> taken_per_group;
    int64_t weight{0};
    for (const auto& coin : result.GetInputs()) {
        assert(coins.insert(coin->prevout.n).second); // never the same coin twice
        const auto it{candidates.group_of.find(coin->prevout.n)};
        assert(it != candidates.group_of.end());
        ++taken_per_group[it->second];
        weight += CS_WEIGHT_PER_VBYTE * std::max(coin->input_vsize, 0);
    }
    // Groups are selected whole.
    for (const auto& [group, taken] : taken_per_group) assert(taken == candidates.group_size[group]);
    assert(weight == result.GetInputWeight());
    assert(weight <= max_weight);

    const CAmount amount{SelectionAmount(result, candidates.fee_from_outputs)};
    assert(amount >= required);
    assert(amount <= most);
    return &result;
}

/** Waste and change of a success follow from its inputs: computing them holds for any change parameters. */
void ExerciseResult(SelectionResult result, CAmount min_change, CAmount change_cost, CAmount change_fee)
{
    result.ComputeWaste(min_change, change_cost, change_fee);
    const CAmount change{result.GetChangeAmount(min_change, change_fee)};
    assert(change == 0 || change >= min_change);
    (void)result.GetWaste();
    assert(result.GetInputsInRandomOrder().size() == result.GetInputs().size());
}

} // namespace

FUZZ_TARGET(coin_selection)
{
    fuzz::FuzzInput input{buffer};
    uint256 seed;
    const auto seed_bytes{input.FixedBytes<8>()};
    std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
    FastRandomContext rng{seed};

    SelectionParams params{.m_rng = rng};
    const CFeeRate target_rate{input.IntegralInRange<CAmount>(0, 500'000)};
    params.m_long_term_feerate = CFeeRate{input.IntegralInRange<CAmount>(0, 500'000)};
    params.m_fee_from_outputs = input.Bool();
    const CAmount target{std::max<CAmount>(1, DrawAmount(input))};
    const CAmount cost_of_change{input.IntegralInRange<CAmount>(0, 1'000'000)};
    const CAmount change_fee{input.IntegralInRange<CAmount>(0, 500'000)};
    const int32_t max_weight{input.IntegralInRange<int32_t>(0, 400'000)};

    CandidateSet candidates;
    candidates.fee_from_outputs = params.m_fee_from_outputs;
    TypedOutputGroups lists;
    uint32_t next_coin{0};
    const size_t groups{input.IntegralInRange<size_t>(0, CS_MAX_GROUPS)};
    for (size_t g = 0; g < groups && !input.Empty(); ++g) {
        OutputGroup group(params);
        const int coins{input.IntegralInRange<int>(1, 3)};
        for (int c = 0; c < coins; ++c) {
            const CAmount value{DrawAmount(input)};
            const int32_t vsize{input.IntegralInRange<int32_t>(-1, 2'000)};
            auto coin{std::make_shared<COutput>(COutPoint{Txid{}, next_coin}, CTxOut{value, CScript{}},
                                                /*depth=*/6, vsize, /*spendable=*/true, /*solvable=*/true,
                                                /*safe=*/true, /*time=*/0, /*from_me=*/false, target_rate)};
            if (input.Bool()) coin->AddBumpFee(input.IntegralInRange<CAmount>(0, 100'000));
            group.Add(coin, /*ancestors=*/0, /*descendants=*/0);
            candidates.group_of.emplace(next_coin++, g);
        }
        candidates.group_size.push_back(group.coins.size());
        lists.Add(group, OutputType::BECH32, /*add_positive=*/true, /*add_mixed=*/true);
    }
    candidates.positive = lists.all.positive.Groups();
    candidates.mixed = lists.all.mixed.Groups();
    for (const OutputGroup& group : candidates.positive) assert(group.GetSelectionAmount() > 0);

    const ListTotals positive{TotalsOf(candidates.positive)};
    const ListTotals mixed{TotalsOf(candidates.mixed)};
    const CAmount change_target{DrawChangeTarget(target, change_fee, rng)};
    assert(change_target >= change_fee + CHANGE_TARGET_FLOOR && change_target < change_fee + CHANGE_TARGET_CEILING);
    const bool all_fit{positive.weight <= max_weight};

    {
        std::vector<OutputGroup> pool{candidates.positive};
        const auto outcome{SelectCoinsBranchAndBound(pool, target, cost_of_change, max_weight)};
        if (const SelectionResult* result{CheckOutcome(outcome, candidates, SelectionMethod::bnb, target, target,
                                                       target + cost_of_change, max_weight, false)}) {
            ExerciseResult(*result, cost_of_change, cost_of_change, change_fee);
        }
    }
    {
        std::vector<OutputGroup> pool{candidates.positive};
        const CAmount required{target + change_target};
        const auto outcome{SelectCoinsLowestWeight(pool, target, change_target, max_weight)};
        if (const SelectionResult* result{CheckOutcome(outcome, candidates, SelectionMethod::cg, target, required,
                                                       CS_NO_CEILING, max_weight,
                                                       all_fit && positive.amount >= required)}) {
            ExerciseResult(*result, cost_of_change, cost_of_change, change_fee);
        }
    }
    {
        const CAmount required{target + change_fee + CHANGE_TARGET_FLOOR};
        const auto outcome{SelectCoinsSingleRandomDraw(candidates.positive, target, change_fee, rng, max_weight)};
        if (const SelectionResult* result{CheckOutcome(outcome, candidates, SelectionMethod::srd, target, required,
                                                       CS_NO_CEILING, max_weight,
                                                       all_fit && positive.amount >= required)}) {
            ExerciseResult(*result, cost_of_change, cost_of_change, change_fee);
        }
    }
    {
        std::vector<OutputGroup> groups_in{candidates.mixed};
        const auto outcome{KnapsackSolver(groups_in, target, change_target, rng, max_weight)};
        const bool must{mixed.all_positive && mixed.weight <= max_weight && mixed.amount >= target};
        if (const SelectionResult* result{CheckOutcome(outcome, candidates, SelectionMethod::knapsack, target, target,
                                                       CS_NO_CEILING, max_weight, must)}) {
            ExerciseResult(*result, cost_of_change, cost_of_change, change_fee);
        }
    }
}
