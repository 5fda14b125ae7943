#include <wallet/coinselection.h>

#include <logging.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;

namespace {

constexpr uint256 TEST_SEED{"9d1a7e30c4b25f68e0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f607"};

/** A coin as the tables write it: value, target fee rate (per 1000 vbytes), input size, depth, from this wallet. */
struct CoinSpec {
    CAmount value;
    CAmount feerate{0};
    int32_t vsize{68};
    int32_t depth{6};
    bool from_me{false};
};

/**
 * Builds coins and one-coin groups from table rows. The long-term rate and the fee-from-recipients flag of the
 * groups come from its selection parameters; coins get distinct outpoints.
 */
class GroupBuilder
{
public:
    FastRandomContext m_rng{TEST_SEED};
    SelectionParams m_params{.m_rng = m_rng};
    uint32_t m_next_index{0};

    explicit GroupBuilder(CAmount long_term_per_kvb = 0, bool fee_from_recipients = false)
    {
        m_params.m_long_term_feerate = CFeeRate{long_term_per_kvb};
        m_params.m_fee_from_outputs = fee_from_recipients;
    }

    std::shared_ptr<COutput> Coin(const CoinSpec& spec)
    {
        return std::make_shared<COutput>(COutPoint{Txid{}, m_next_index++}, CTxOut{spec.value, CScript{}}, spec.depth,
                                         spec.vsize, true, true, true, 0, spec.from_me, CFeeRate{spec.feerate});
    }

    OutputGroup Group(const std::vector<CoinSpec>& specs, uint64_t ancestors = 0, uint64_t descendants = 0)
    {
        OutputGroup group(m_params);
        for (const CoinSpec& spec : specs) group.Add(Coin(spec), ancestors, descendants);
        return group;
    }

    /** One group per row. */
    std::vector<OutputGroup> Pool(const std::vector<CoinSpec>& rows)
    {
        std::vector<OutputGroup> pool;
        for (const CoinSpec& row : rows) pool.push_back(Group({row}));
        return pool;
    }

    /** Free groups of the given amounts (no fee) and input size. */
    std::vector<OutputGroup> Amounts(const std::vector<CAmount>& amounts, int32_t vsize = 68)
    {
        std::vector<CoinSpec> rows;
        for (const CAmount amount : amounts) rows.push_back({.value = amount, .vsize = vsize});
        return Pool(rows);
    }
};

/** The output values of a result's inputs, ascending. */
std::vector<CAmount> Values(const SelectionResult& result)
{
    std::vector<CAmount> values;
    for (const auto& coin : result.GetInputs()) values.push_back(coin->output.nValue);
    std::sort(values.begin(), values.end());
    return values;
}

bool Holds(const SelectionResult& result, const OutputGroup& group)
{
    return std::all_of(group.coins.begin(), group.coins.end(),
                       [&](const auto& coin) { return result.GetInputs().count(coin) == 1; });
}

const std::string MAX_WEIGHT_TEXT{"The inputs size exceeds the maximum weight. Please try sending a smaller amount or "
                                  "manually consolidating your wallet's UTXOs"};

/** The seed of the n-th generator of a test that runs over several generators. */
uint256 Seed(int n)
{
    uint256 seed;
    seed.data()[0] = static_cast<uint8_t>(n);
    return seed;
}

std::string ErrorText(const util::Result<SelectionResult>& result)
{
    return util::ResultErrorText(result).untranslated;
}

} // namespace

// ---- Coins and groups ----

TEST(CoinOutputTest, FeeAndEffectiveValueFollowTheRateAndTheBump)
{
    const COutPoint prevout{Txid{}, 3};
    const CTxOut txout{10'000, CScript{}};
    COutput priced(prevout, txout, 1, 100, true, true, true, 0, false, CFeeRate{1000});
    EXPECT_EQ(priced.GetFee(), 100);
    EXPECT_EQ(priced.GetEffectiveValue(), 9'900);
    priced.AddBumpFee(250);
    EXPECT_EQ(priced.bump_fee, 250);
    EXPECT_EQ(priced.GetFee(), 350);
    EXPECT_EQ(priced.GetEffectiveValue(), 9'650);

    // Unknown size: spending it is not priced.
    const COutput unsized(prevout, txout, 1, -1, true, true, true, 0, false, CFeeRate{1000});
    EXPECT_EQ(unsized.GetFee(), 0);
    EXPECT_EQ(unsized.GetEffectiveValue(), 10'000);

    const COutput unpriced(prevout, txout, 1, 100, true, true, true, 0, false);
    EXPECT_FALSE(unpriced.HasEffectiveValue());
}

TEST(CoinOutputDeathTest, AbsentFeeOrNegativeBumpEndsTheProcess)
{
    COutput unpriced(COutPoint{Txid{}, 0}, CTxOut{1, CScript{}}, 1, 68, true, true, true, 0, false);
    EXPECT_DEATH((void)unpriced.GetFee(), "fee.has_value");
    EXPECT_DEATH((void)unpriced.GetEffectiveValue(), "effective_value.has_value");
    EXPECT_DEATH(unpriced.AddBumpFee(1), "Assertion `fee' failed");
    // A coin without a fee cannot join a group.
    GroupBuilder builder;
    OutputGroup group(builder.m_params);
    EXPECT_DEATH(group.Add(std::make_shared<COutput>(COutPoint{Txid{}, 0}, CTxOut{1, CScript{}}, 1, 68, true, true, true,
                                                     0, false),
                           0, 0),
                 "fee.has_value");
    COutput priced(COutPoint{Txid{}, 0}, CTxOut{1, CScript{}}, 1, 68, true, true, true, 0, false, CFeeRate{0});
    EXPECT_DEATH(priced.AddBumpFee(-1), "bump_fee >= 0");
}

TEST(CoinOutputTest, ToStringNamesTxidIndexDepthAndValue)
{
    const Txid txid{Txid::FromUint256(uint256{"00000000000000000000000000000000000000000000000000000000000000ab"})};
    const COutput coin(COutPoint{txid, 2}, CTxOut{150'000'000, CScript{}}, 7, 68, true, true, true, 0, false);
    EXPECT_EQ(coin.ToString(), "COutput(" + txid.ToString() + ", 2, 7) [1.50]");
    EXPECT_EQ(txid.ToString().substr(62), "ab"); // byte-reversed hex: the last byte reads last
}

TEST(OutputGroupTest, AddSumsTheCoinsAndWritesTheirLongTermFee)
{
    GroupBuilder builder(/*long_term_per_kvb=*/500);
    OutputGroup group(builder.m_params);
    EXPECT_EQ(group.min_depth, 999); // empty

    const auto a{builder.Coin({.value = 10'000, .feerate = 1000, .vsize = 100, .depth = 3, .from_me = true})};
    const auto b{builder.Coin({.value = 5'000, .feerate = 1000, .vsize = -1, .depth = 0, .from_me = false})};
    group.Add(a, 2, 5);
    group.Add(b, 3, 1);

    EXPECT_EQ(group.coins, (std::vector<std::shared_ptr<COutput>>{a, b}));
    EXPECT_EQ(a->long_term_fee, 50); // 500 per 1000 vbytes over 100 vbytes
    EXPECT_EQ(b->long_term_fee, 0);  // no size estimate
    EXPECT_EQ(group.total_fee, 100);
    EXPECT_EQ(group.total_long_term_fee, 50);
    EXPECT_EQ(group.total_value, 15'000);
    EXPECT_EQ(group.total_effective_value, 14'900);
    EXPECT_FALSE(group.all_mine);
    EXPECT_EQ(group.min_depth, 0);
    EXPECT_EQ(group.ancestor_count, 5u);
    EXPECT_EQ(group.max_descendant_count, 5u);
    EXPECT_EQ(group.total_weight, 400); // the unsized coin adds no weight
    EXPECT_EQ(group.GetSelectionAmount(), 14'900);

    GroupBuilder from_recipients(500, /*fee_from_recipients=*/true);
    EXPECT_EQ(from_recipients.Group({{.value = 10'000, .feerate = 1000, .vsize = 100}}).GetSelectionAmount(), 10'000);
}

TEST(OutputGroupTest, EligibilityComparesDepthAncestorsAndDescendants)
{
    GroupBuilder builder;
    const OutputGroup mine{builder.Group({{.value = 1, .depth = 1, .from_me = true}}, 3, 4)};
    const OutputGroup theirs{builder.Group({{.value = 1, .depth = 1, .from_me = false}}, 3, 4)};
    struct Row {
        EligibilityFilter filter;
        bool mine_ok;
        bool theirs_ok;
    };
    const Row rows[]{
        {{.min_conf_mine = 1, .min_conf_theirs = 1, .max_ancestors = 3, .max_descendants = 4}, true, true},
        {{.min_conf_mine = 1, .min_conf_theirs = 6, .max_ancestors = 3, .max_descendants = 4}, true, false},
        {{.min_conf_mine = 2, .min_conf_theirs = 1, .max_ancestors = 3, .max_descendants = 4}, false, true},
        {{.min_conf_mine = 0, .min_conf_theirs = 0, .max_ancestors = 2, .max_descendants = 4}, false, false},
        {{.min_conf_mine = 0, .min_conf_theirs = 0, .max_ancestors = 3, .max_descendants = 3}, false, false},
    };
    for (const Row& row : rows) {
        const std::string name{std::to_string(row.filter.min_conf_mine) + " " +
                               std::to_string(row.filter.max_ancestors)};
        EXPECT_EQ(mine.IsEligible(row.filter), row.mine_ok) << name;
        EXPECT_EQ(theirs.IsEligible(row.filter), row.theirs_ok) << name;
    }
}

TEST(EligibilityFilterTest, OrdersFieldByFieldInDeclaredOrder)
{
    const EligibilityFilter base{.min_conf_mine = 1, .min_conf_theirs = 6, .max_ancestors = 0, .max_descendants = 0};
    EligibilityFilter later_first{base};
    later_first.min_conf_mine = 2;
    later_first.max_descendants = 0;
    EligibilityFilter later_second{base};
    later_second.min_conf_theirs = 7;
    later_second.max_ancestors = 0;
    EligibilityFilter partial{base};
    partial.allow_partial_groups = true;
    // An earlier field decides before any later one, down to the partial-groups flag.
    EXPECT_LT(base, later_second);
    EXPECT_LT(later_second, later_first);
    EXPECT_LT(base, partial);
    EXPECT_LT(partial, later_second);
    EXPECT_FALSE(base < base);
}

TEST(TypedOutputGroupsTest, AddPlacesGroupsByAmountAndFlags)
{
    GroupBuilder builder;
    struct Row {
        CAmount value;
        CAmount feerate;
        bool add_positive;
        bool add_mixed;
        size_t positive;
        size_t mixed;
    };
    // 68 vbytes at 1000 per 1000 vbytes cost 68: a 68-unit coin is worth nothing, a 60-unit coin less.
    const Row rows[]{
        {1'000, 1000, true, true, 1, 1},
        {1'000, 1000, true, false, 1, 0},
        {1'000, 1000, false, true, 0, 1},
        {68, 1000, true, true, 0, 1},
        {60, 1000, true, true, 0, 1},
        {68, 1000, true, false, 0, 0},
    };
    for (const Row& row : rows) {
        TypedOutputGroups groups;
        groups.Add(builder.Group({{.value = row.value, .feerate = row.feerate}}), OutputType::BECH32, row.add_positive,
                   row.add_mixed);
        ASSERT_EQ(groups.by_type.count(OutputType::BECH32), 1u) << row.value;
        const GroupLists& typed{groups.by_type.at(OutputType::BECH32)};
        EXPECT_EQ(typed.positive.size(), row.positive) << row.value;
        EXPECT_EQ(groups.all.positive.size(), row.positive) << row.value;
        EXPECT_EQ(typed.mixed.size(), row.mixed) << row.value;
        EXPECT_EQ(groups.all.mixed.size(), row.mixed) << row.value;
    }

    TypedOutputGroups groups;
    groups.Add(OutputGroup(builder.m_params), OutputType::BECH32, true, true);
    EXPECT_TRUE(groups.by_type.empty()); // an empty group goes nowhere
    EXPECT_TRUE(groups.all.mixed.empty());
}

// The searches treat a non-positive group in a positive list as a broken invariant; the lists must never hold one,
// whatever mix of coins, rates and flags the grouping pushes.
TEST(TypedOutputGroupsTest, PositiveListsNeverHoldGroupsOfNoAmount)
{
    FastRandomContext rng(TEST_SEED);
    for (const bool from_recipients : {false, true}) {
        GroupBuilder builder(0, from_recipients);
        TypedOutputGroups groups;
        for (int i = 0; i < 2000; ++i) {
            std::vector<CoinSpec> coins;
            for (uint64_t k = 0; k <= rng.NextBelow(uint64_t{3}); ++k) {
                coins.push_back({.value = static_cast<CAmount>(rng.NextBelow(400)), .feerate = 1000,
                                 .vsize = static_cast<int32_t>(rng.NextBelow(200)) - 1});
            }
            const OutputType type{rng.NextBits(1) ? OutputType::BECH32 : OutputType::MLDSA87};
            groups.Add(builder.Group(coins), type, rng.NextBits(1) != 0, rng.NextBits(1) != 0);
        }
        // Both kinds occurred, so the filter had something to refuse.
        ASSERT_FALSE(groups.all.positive.empty());
        ASSERT_TRUE(std::any_of(groups.all.mixed.begin(), groups.all.mixed.end(),
                                [](const OutputGroup& group) { return group.GetSelectionAmount() <= 0; }));
        for (const OutputGroup& group : groups.all.positive) ASSERT_GT(group.GetSelectionAmount(), 0);
        for (const auto& [type, lists] : groups.by_type) {
            for (const OutputGroup& group : lists.positive) ASSERT_GT(group.GetSelectionAmount(), 0);
        }
    }
}

TEST(SelectionMethodTest, NamesEveryMethod)
{
    EXPECT_EQ(SelectionMethodName(SelectionMethod::bnb), "bnb");
    EXPECT_EQ(SelectionMethodName(SelectionMethod::knapsack), "knapsack");
    EXPECT_EQ(SelectionMethodName(SelectionMethod::srd), "srd");
    EXPECT_EQ(SelectionMethodName(SelectionMethod::cg), "cg");
    EXPECT_EQ(SelectionMethodName(SelectionMethod::manual), "manual");
}

TEST(SelectionMethodDeathTest, UnknownMethodEndsTheProcess)
{
    EXPECT_DEATH((void)SelectionMethodName(static_cast<SelectionMethod>(5)), "known selection method");
}

// ---- Results ----

TEST(SelectionResultTest, AddingSumsWeightAndRefusesSharedCoins)
{
    GroupBuilder builder;
    const OutputGroup group{builder.Group({{.value = 1'000, .vsize = 100}, {.value = 2'000, .vsize = -1}})};
    SelectionResult result(2'500, SelectionMethod::knapsack);
    result.AddGroup(group);
    EXPECT_EQ(result.GetInputWeight(), 400);
    EXPECT_EQ(result.GetInputValue(), 3'000);

    SelectionResult manual(500, SelectionMethod::manual);
    manual.AddInputSet({builder.Coin({.value = 700, .vsize = 50}), builder.Coin({.value = 1, .vsize = -1})}, false);
    EXPECT_EQ(manual.GetInputWeight(), 200);
    manual.Combine(result);
    EXPECT_EQ(manual.GetMethod(), SelectionMethod::knapsack); // manual takes the other's method
    EXPECT_EQ(manual.GetTarget(), 3'000);
    EXPECT_EQ(manual.GetInputWeight(), 600);
    EXPECT_EQ(manual.GetInputs().size(), 4u);

    SelectionResult srd(1, SelectionMethod::srd);
    srd.Combine(SelectionResult(1, SelectionMethod::bnb));
    EXPECT_EQ(srd.GetMethod(), SelectionMethod::srd);

    // The same coin object twice: an internal error, whichever way it arrives.
    SelectionResult again(1, SelectionMethod::manual);
    again.AddGroup(group);
    try {
        again.Combine(result);
        ADD_FAILURE() << "a shared coin was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Shared UTXOs among selection results"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("InsertInputs"), std::string::npos) << e.what();
    }
    EXPECT_THROW(again.AddInputSet({group.coins[0]}, false), std::runtime_error);

    result.SetBumpDiscount(7);
    result.Reset();
    EXPECT_TRUE(result.GetInputs().empty());
    EXPECT_EQ(result.GetInputWeight(), 0);
    EXPECT_EQ(result.GetTarget(), 2'500);
    EXPECT_EQ(result.GetInputEffectiveValue(), 7); // the discount stays
}

TEST(SelectionResultTest, ChangeAmountAndWaste)
{
    // A coin of 100 000 whose 68 vbytes cost 680 now (10 per vbyte) and 340 at the long-term rate.
    GroupBuilder builder(/*long_term_per_kvb=*/5'000);
    GroupBuilder from_recipients(5'000, /*fee_from_recipients=*/true);
    struct Row {
        bool fee_from_recipients;
        CAmount target;
        CAmount min_change;
        CAmount change_fee;
        CAmount change_cost;
        CAmount change;
        CAmount waste;
    };
    const Row rows[]{
        // Effective value 99 320: change = 99 320 - target - change fee.
        {false, 90'000, 1'000, 300, 500, 9'020, 340 + 500},
        {false, 90'000, 9'020, 300, 500, 9'020, 340 + 500},         // exactly min_change is change
        {false, 90'000, 9'021, 300, 500, 0, 340 + 9'320},           // one unit less: the excess goes to fees
        {false, 99'320, 0, 0, 500, 0, 340},                          // exact: no change, no excess
        {true, 90'000, 1'000, 300, 500, 10'000, 340 + 500},          // plain values; the change fee is not deducted
        {true, 90'000, 10'001, 300, 500, 0, 340 + 10'000},
    };
    for (const Row& row : rows) {
        GroupBuilder& b{row.fee_from_recipients ? from_recipients : builder};
        SelectionResult result(row.target, SelectionMethod::knapsack);
        result.AddGroup(b.Group({{.value = 100'000, .feerate = 10'000, .vsize = 68}}));
        EXPECT_EQ(result.GetChangeAmount(row.min_change, row.change_fee), row.change)
            << row.target << " " << row.min_change;
        result.ComputeWaste(row.min_change, row.change_cost, row.change_fee);
        EXPECT_EQ(result.GetWaste(), row.waste) << row.target << " " << row.min_change;
    }

    // Below the long-term rate spending now saves: the waste is negative. The bump discount counts as value and
    // lowers the waste.
    GroupBuilder cheap_now(/*long_term_per_kvb=*/20'000);
    const OutputGroup group{cheap_now.Group({{.value = 100'000, .feerate = 10'000, .vsize = 68}})};
    group.coins[0]->AddBumpFee(100); // fee 680 + 100, long-term fee 1 360
    SelectionResult result(99'260, SelectionMethod::bnb);
    result.AddGroup(group);
    result.SetBumpDiscount(40);
    EXPECT_EQ(result.GetNetBumpFees(), 60);
    EXPECT_EQ(result.GetInputEffectiveValue(), 99'220 + 40);
    result.ComputeWaste(1'000, 500, 0);
    EXPECT_EQ(result.GetWaste(), 780 - 1'360 - 40); // exactly the target: no change, no excess
}

TEST(SelectionResultTest, OrderPrefersLessWasteThenMoreInputs)
{
    GroupBuilder builder;
    const auto make = [&](int inputs, CAmount excess) {
        SelectionResult result(0, SelectionMethod::bnb);
        for (int i = 0; i < inputs; ++i) result.AddGroup(builder.Group({{.value = i == 0 ? excess : 0}}));
        result.ComputeWaste(1'000'000, 0, 0); // no change: the waste is the excess
        return result;
    };
    const SelectionResult one_small{make(1, 10)}, one_large{make(1, 20)};
    const SelectionResult two_small{make(2, 10)}, other_one{make(1, 10)};
    EXPECT_TRUE(one_small < one_large);
    EXPECT_FALSE(one_large < one_small);
    EXPECT_TRUE(two_small < one_small);
    EXPECT_FALSE(one_small < two_small);
    EXPECT_FALSE(one_small < other_one);
    EXPECT_FALSE(other_one < one_small);
}

TEST(SelectionResultDeathTest, WasteMustBeComputedFromInputs)
{
    GroupBuilder builder;
    SelectionResult empty(0, SelectionMethod::bnb);
    EXPECT_DEATH((void)empty.GetWaste(), "m_waste");
    EXPECT_DEATH(empty.ComputeWaste(0, 0, 0), "m_selected_inputs.empty");
    SelectionResult short_of_target(1'000, SelectionMethod::bnb);
    short_of_target.AddGroup(builder.Group({{.value = 999}}));
    EXPECT_DEATH(short_of_target.ComputeWaste(10, 0, 0), "selected >= m_target");
    SelectionResult computed(0, SelectionMethod::bnb);
    computed.AddGroup(builder.Group({{.value = 1}}));
    computed.ComputeWaste(10, 0, 0);
    EXPECT_DEATH((void)(computed < empty), "m_waste");
}

TEST(SelectionResultTest, RandomOrderIsAPermutationOfTheInputs)
{
    GroupBuilder builder;
    SelectionResult result(0, SelectionMethod::manual);
    for (int i = 0; i < 20; ++i) result.AddGroup(builder.Group({{.value = i}}));
    const auto shuffled{result.GetInputsInRandomOrder()};
    EXPECT_EQ(std::set<std::shared_ptr<COutput>>(shuffled.begin(), shuffled.end()), result.GetInputs());
    EXPECT_EQ(shuffled.size(), 20u);
    // Two fresh generators give different orders (with overwhelming probability for 20 inputs).
    EXPECT_NE(shuffled, result.GetInputsInRandomOrder());
}

TEST(PoolOrderTest, AmountFirstThenWasteOrWeight)
{
    GroupBuilder builder(/*long_term_per_kvb=*/1'000);
    // Equal effective values (10 000), different input sizes and so different fees and weights.
    const OutputGroup big{builder.Group({{.value = 20'000}})};
    const OutputGroup light{builder.Group({{.value = 10'000 + 2 * 50, .feerate = 2'000, .vsize = 50}})};
    const OutputGroup heavy{builder.Group({{.value = 10'000 + 2 * 100, .feerate = 2'000, .vsize = 100}})};
    ASSERT_EQ(light.GetSelectionAmount(), heavy.GetSelectionAmount());
    EXPECT_TRUE(ByAmountThenWaste{}(big, light));
    EXPECT_FALSE(ByAmountThenWaste{}(light, big));
    EXPECT_TRUE(ByAmountThenWaste{}(light, heavy)); // waste 50 before waste 100
    EXPECT_FALSE(ByAmountThenWaste{}(heavy, light));
    EXPECT_TRUE(ByAmountThenWeight{}(big, light));
    EXPECT_TRUE(ByAmountThenWeight{}(light, heavy)); // weight 200 before 400
    EXPECT_FALSE(ByAmountThenWeight{}(heavy, light));
    EXPECT_FALSE(ByAmountThenWeight{}(light, light));
}

TEST(MaxWeightErrorTest, CarriesTheMessageInBothTexts)
{
    const auto error{MaxWeightError()};
    ASSERT_FALSE(error);
    EXPECT_EQ(util::ResultErrorText(error).untranslated, MAX_WEIGHT_TEXT);
    EXPECT_EQ(util::ResultErrorText(error).translated, MAX_WEIGHT_TEXT);
}

// ---- Branch and bound ----

namespace {

/** A search outcome as the tables write it: the chosen values (ascending), or the failure text. */
struct Outcome {
    std::vector<CAmount> values;
    std::string error;
};

Outcome Describe(const util::Result<SelectionResult>& result)
{
    if (!result) return {{}, ErrorText(result)};
    return {Values(*result), {}};
}

void ExpectOutcome(const util::Result<SelectionResult>& result, const Outcome& expected, const std::string& row)
{
    const Outcome got{Describe(result)};
    EXPECT_EQ(got.values, expected.values) << row;
    EXPECT_EQ(got.error, expected.error) << row;
}

/**
 * One row of a search table: the pool, the target, the search's own amount (cost of change, change target or change
 * fee), the weight allowed for inputs, and the outcome.
 */
struct SearchRow {
    std::vector<CoinSpec> pool;
    CAmount target;
    CAmount extra;
    int32_t max_weight;
    Outcome expected;
};

constexpr int32_t ANY_WEIGHT{1'000'000};

/** Runs search(pool, row, rng) on every row, once per seed, and checks the outcome and each success's method and
 *  target. */
template <typename Search>
void RunSearchTable(const std::vector<SearchRow>& rows, SelectionMethod method, Search search, int seeds = 1)
{
    for (size_t i = 0; i < rows.size(); ++i) {
        for (int seed = 0; seed < seeds; ++seed) {
            const std::string name{"row " + std::to_string(i) + " seed " + std::to_string(seed)};
            GroupBuilder builder;
            auto pool{builder.Pool(rows[i].pool)};
            FastRandomContext rng(Seed(seed));
            const util::Result<SelectionResult> result{search(pool, rows[i], rng)};
            ExpectOutcome(result, rows[i].expected, name);
            if (!result) continue;
            EXPECT_EQ(result->GetMethod(), method) << name;
            EXPECT_EQ(result->GetTarget(), rows[i].target) << name;
        }
    }
}

} // namespace

TEST(BranchAndBoundTest, FindsTheLeastWastefulSelectionInsideTheWindow)
{
    const std::vector<SearchRow> rows{
        // One group is exactly the target.
        {{{1'000}, {2'000}, {3'000}}, 2'000, 0, ANY_WEIGHT, {{2'000}, ""}},
        // The smallest group overshoots; insufficient funds; nothing to select.
        {{{5'000}, {6'000}}, 1'000, 500, ANY_WEIGHT, {{}, ""}},
        {{{1'000}, {2'000}}, 3'001, 10'000, ANY_WEIGHT, {{}, ""}},
        {{}, 1, 0, ANY_WEIGHT, {{}, ""}},
        // Target + cost of change is inside the window; one unit more is outside.
        {{{1'500}, {700}}, 2'000, 200, ANY_WEIGHT, {{700, 1'500}, ""}},
        {{{1'500}, {700}}, 2'000, 199, ANY_WEIGHT, {{}, ""}},
        // The least excess wins.
        {{{1'000}, {1'050}, {2'000}, {2'100}}, 3'000, 200, ANY_WEIGHT, {{1'000, 2'000}, ""}},
        // Exactly the weight limit; one unit less, where only the weight failed.
        {{{1'000}, {999}}, 1'999, 0, 544, {{999, 1'000}, ""}},
        {{{1'000}, {999}}, 1'999, 0, 543, {{}, MAX_WEIGHT_TEXT}},
        // Pruned for overshooting before the weight was tested.
        {{{5'000}}, 1'000, 0, 0, {{}, ""}},
    };
    RunSearchTable(rows, SelectionMethod::bnb, [](auto& pool, const SearchRow& row, FastRandomContext&) {
        return SelectCoinsBranchAndBound(pool, row.target, row.extra, row.max_weight);
    });
}

TEST(BranchAndBoundTest, ResultCarriesMethodTargetAndWaste)
{
    GroupBuilder builder(/*long_term_per_kvb=*/1'000);
    // Effective 2 000 at 3 000 per 1000 vbytes over 100 vbytes: fee 300, long-term fee 100, group waste 200.
    auto pool{builder.Pool({{.value = 2'300, .feerate = 3'000, .vsize = 100}, {.value = 9'000}})};
    const auto result{SelectCoinsBranchAndBound(pool, 2'000, 50, 100'000)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetMethod(), SelectionMethod::bnb);
    EXPECT_EQ(result->GetTarget(), 2'000);
    EXPECT_EQ(result->GetWaste(), 200);
    EXPECT_EQ(Values(*result), std::vector<CAmount>{2'300});

    // Insufficient funds leave the pool as it was.
    auto short_pool{builder.Amounts({1, 3, 2})};
    ASSERT_FALSE(SelectCoinsBranchAndBound(short_pool, 7, 0, 100'000));
    EXPECT_EQ(short_pool[0].total_value, 1);
    EXPECT_EQ(short_pool[2].total_value, 2);
}

TEST(BranchAndBoundTest, BelowTheLongTermRateMoreInputsAreExplored)
{
    // One group of 2 000 and two of 1 000 (effective values), each cheaper to spend now than later.
    const auto pool_at = [](GroupBuilder& builder, CAmount feerate) {
        const CAmount per_vbyte{feerate / 1'000};
        return builder.Pool({{.value = 2'000 + 500 * per_vbyte, .feerate = feerate, .vsize = 500},
                             {.value = 1'000 + 300 * per_vbyte, .feerate = feerate, .vsize = 300},
                             {.value = 1'000 + 300 * per_vbyte, .feerate = feerate, .vsize = 300}});
    };
    // Long-term rate 2 000, target rate 1 000: group wastes -500, -300, -300. The partial selection of one small
    // group (-300) is worse than the best so far (-500), yet completing it (-600) wins.
    GroupBuilder low(/*long_term_per_kvb=*/2'000);
    auto cheap{pool_at(low, 1'000)};
    const auto more{SelectCoinsBranchAndBound(cheap, 2'000, 0, 100'000)};
    ASSERT_TRUE(more);
    EXPECT_EQ(more->GetInputs().size(), 2u);
    EXPECT_EQ(more->GetWaste(), -600);

    // Above the long-term rate every input adds waste: the single group wins.
    GroupBuilder high(/*long_term_per_kvb=*/1'000);
    auto dear{pool_at(high, 2'000)};
    const auto fewer{SelectCoinsBranchAndBound(dear, 2'000, 0, 100'000)};
    ASSERT_TRUE(fewer);
    EXPECT_EQ(fewer->GetInputs().size(), 1u);
    EXPECT_EQ(fewer->GetWaste(), 500);
}

TEST(BranchAndBoundTest, EqualWasteGoesToTheLastFoundAndClonesOfAnOmittedGroupAreSkipped)
{
    GroupBuilder builder;
    // Two equal groups alone: omitting the first at the top of the tree still tries the second, whose equal waste
    // replaces the first solution.
    auto twins{builder.Amounts({1'000, 1'000})};
    const auto last{SelectCoinsBranchAndBound(twins, 1'000, 0, 100'000)};
    ASSERT_TRUE(last);
    EXPECT_TRUE(Holds(*last, twins[1]));

    // Below a selected group, omitting the first twin must not try the second: {3 000, twin 2} would repeat
    // {3 000, twin 1} and, at equal waste, replace it.
    auto pool{builder.Amounts({1'000, 3'000, 1'000})};
    const auto first{SelectCoinsBranchAndBound(pool, 4'000, 0, 100'000)};
    ASSERT_TRUE(first);
    EXPECT_TRUE(Holds(*first, pool[0])); // the sorted pool: 3 000, twin, twin
    EXPECT_TRUE(Holds(*first, pool[1]));
    EXPECT_FALSE(Holds(*first, pool[2]));
}

TEST(BranchAndBoundDeathTest, GroupOfNoAmountBreaksTheContract)
{
    GroupBuilder builder;
    auto pool{builder.Pool({{.value = 5'000}, {.value = 68, .feerate = 1'000}})}; // the second is worth 0
    EXPECT_DEATH((void)SelectCoinsBranchAndBound(pool, 1'000, 0, 100'000), "amount > 0");
}

TEST(BranchAndBoundTest, HopelessPoolStopsAtTheStepLimit)
{
    // Even amounts and an odd target: no selection fits a window of width 0, and the tree is far too large to
    // search; the step limit ends it.
    GroupBuilder builder;
    std::vector<CAmount> amounts;
    for (CAmount i = 1; i <= 60; ++i) amounts.push_back(2 * (1'000 + 37 * i));
    auto pool{builder.Amounts(amounts)};
    const auto result{SelectCoinsBranchAndBound(pool, 20'001, 0, std::numeric_limits<int32_t>::max())};
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorText(result), "");
}

// ---- Lowest weight ----

TEST(LowestWeightTest, FindsTheLightestCoveringSelection)
{
    const std::vector<SearchRow> rows{
        // One heavy group against two light ones.
        {{{.value = 5'000, .vsize = 1'000}, {.value = 3'000}, {.value = 2'500}}, 5'000, 0, ANY_WEIGHT,
         {{2'500, 3'000}, ""}},
        // Equal weight: the smaller amount.
        {{{.value = 3'000}, {.value = 2'500}}, 2'000, 0, ANY_WEIGHT, {{2'500}, ""}},
        // Equal weight and equal amount: the first solution stays.
        {{{.value = 3'000, .vsize = 68}, {.value = 2'000, .vsize = 34}, {.value = 1'000, .vsize = 34}}, 3'000, 0,
         ANY_WEIGHT, {{3'000}, ""}},
        // The change target widens what must be covered.
        {{{.value = 3'000}, {.value = 2'500}}, 2'000, 600, ANY_WEIGHT, {{3'000}, ""}},
        {{{.value = 3'000}, {.value = 2'500}}, 2'000, 1'001, ANY_WEIGHT, {{2'500, 3'000}, ""}},
        {{{.value = 3'000}, {.value = 2'500}}, 2'000, 3'501, ANY_WEIGHT, {{}, ""}},
        // Exactly max_weight; one unit less.
        {{{.value = 1'500}, {.value = 500}}, 2'000, 0, 544, {{500, 1'500}, ""}},
        {{{.value = 1'500}, {.value = 500}}, 2'000, 0, 543, {{}, MAX_WEIGHT_TEXT}},
        // Exactly max_weight with an amount of MAX_MONEY, alone or summed past it.
        {{{.value = MAX_MONEY}}, 1, 0, 272, {{MAX_MONEY}, ""}},
        {{{.value = MAX_MONEY}, {.value = MAX_MONEY}}, MAX_MONEY + 1, 0, 544, {{MAX_MONEY, MAX_MONEY}, ""}},
        {{}, 1, 0, ANY_WEIGHT, {{}, ""}},
    };
    RunSearchTable(rows, SelectionMethod::cg, [](auto& pool, const SearchRow& row, FastRandomContext&) {
        auto result{SelectCoinsLowestWeight(pool, row.target, row.extra, row.max_weight)};
        if (result) {
            EXPECT_TRUE(result->IsSearchCompleted());
            EXPECT_GT(result->GetSelectionsTried(), 0u);
        }
        return result;
    });
}

TEST(LowestWeightTest, ClonesAreNotRevisited)
{
    // Eighty identical groups and a target of forty of them: without skipping clones the search would walk the
    // combinations of eighty groups; with it, each count of groups is tried once.
    GroupBuilder builder;
    auto pool{builder.Amounts(std::vector<CAmount>(80, 1'000))};
    const auto result{SelectCoinsLowestWeight(pool, 40'000, 0, std::numeric_limits<int32_t>::max())};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetInputs().size(), 40u);
    EXPECT_TRUE(result->IsSearchCompleted());
    EXPECT_LT(result->GetSelectionsTried(), 200u);
}

TEST(LowestWeightTest, StopsAfter100000TriesWithTheBestSoFar)
{
    // Distinct amounts and weights that grow with the amount: the bounds prune little, and the space of selections
    // is far larger than the step limit.
    GroupBuilder builder;
    std::vector<CoinSpec> rows;
    for (int i = 0; i < 100; ++i) rows.push_back({.value = 10'000 + 97 * i, .vsize = 100 + i});
    auto pool{builder.Pool(rows)};
    const auto result{SelectCoinsLowestWeight(pool, 500'000, 0, std::numeric_limits<int32_t>::max())};
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->IsSearchCompleted());
    EXPECT_EQ(result->GetSelectionsTried(), 100'000u);
    EXPECT_GE(result->GetInputValue(), 500'000);
}

// The lower bound multiplies the lightest remaining weight by the count of groups still needed: with heavy
// 1-unit groups and a large target the product passes 32 bits, and under the sanitizers any overflow fails the run.
TEST(LowestWeightTest, LowerBoundOfManyHeavyOneUnitGroupsStaysExact)
{
    GroupBuilder builder;
    std::vector<CoinSpec> rows{{.value = 10'000, .vsize = 500'000'000}}; // weight 2 000 000 000
    for (int i = 0; i < 10'000; ++i) rows.push_back({.value = 1, .vsize = 250'000}); // weight 1 000 000 each
    auto pool{builder.Pool(rows)};
    const auto result{SelectCoinsLowestWeight(pool, 10'000, 0, std::numeric_limits<int32_t>::max())};
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), std::vector<CAmount>{10'000});
    EXPECT_TRUE(result->IsSearchCompleted());
    // The 1-unit branch is cut at once: 10 000 more groups of weight 1 000 000 exceed the best weight.
    EXPECT_EQ(result->GetSelectionsTried(), 2u);
}

// ---- Single random draw ----

TEST(SingleRandomDrawTest, CoversTargetChangeFeeAndTheFloor)
{
    const std::vector<SearchRow> rows{
        // Exactly required (target + change fee + 50 000); one unit less.
        {{{.value = 30'000}, {.value = 31'000}}, 10'000, 1'000, ANY_WEIGHT, {{30'000, 31'000}, ""}},
        {{{.value = 30'000}, {.value = 30'999}}, 10'000, 1'000, ANY_WEIGHT, {{}, ""}},
        {{}, 1, 0, ANY_WEIGHT, {{}, ""}},
        // A group heavier than the limit is dropped on its own; the draw goes on.
        {{{.value = 100'000, .vsize = 10'000}, {.value = 70'000}}, 10'000, 0, 1'000, {{70'000}, ""}},
        {{{.value = 100'000, .vsize = 10'000}}, 10'000, 0, 1'000, {{}, MAX_WEIGHT_TEXT}},
    };
    RunSearchTable(rows, SelectionMethod::srd, [](auto& pool, const SearchRow& row, FastRandomContext& rng) {
        return SelectCoinsSingleRandomDraw(pool, row.target, row.extra, rng, row.max_weight);
    });

    FastRandomContext rng(TEST_SEED), untouched(TEST_SEED);
    ASSERT_FALSE(SelectCoinsSingleRandomDraw(std::vector<OutputGroup>{}, 1, 0, rng, 1'000));
    EXPECT_EQ(rng.Next64(), untouched.Next64()); // an empty pool draws nothing
}

TEST(SingleRandomDrawTest, AmountIsTestedAgainRightAfterTheWeightDropsGroups)
{
    // Two of 30 000 (weight 600 each) do not reach 61 000; with the group of 59 000 (weight 700) the weight passes
    // 1 300, the smallest is dropped, and 89 000 then completes the draw in the same step. Every draw order ends
    // with two inputs, the large group among them.
    GroupBuilder builder;
    const auto pool{builder.Pool({{.value = 30'000, .vsize = 150}, {.value = 30'000, .vsize = 150},
                                  {.value = 59'000, .vsize = 175}})};
    for (int seed = 0; seed < 40; ++seed) {
        FastRandomContext rng(Seed(seed));
        const auto result{SelectCoinsSingleRandomDraw(pool, 11'000, 0, rng, 1'300)};
        ASSERT_TRUE(result) << "seed " << seed;
        EXPECT_EQ(result->GetInputs().size(), 2u) << "seed " << seed;
        EXPECT_TRUE(Holds(*result, pool[2])) << "seed " << seed;
        EXPECT_LE(result->GetInputWeight(), 1'300);
    }
}

TEST(SingleRandomDrawTest, SameSeedPoolAndTargetGiveTheSameResult)
{
    GroupBuilder builder;
    std::vector<CAmount> amounts;
    for (int i = 1; i <= 200; ++i) amounts.push_back(1'000 * i);
    const auto pool{builder.Amounts(amounts)};
    FastRandomContext a(TEST_SEED), b(TEST_SEED), other(uint256::ONE);
    const auto first{SelectCoinsSingleRandomDraw(pool, 300'000, 500, a, 1'000'000)};
    const auto second{SelectCoinsSingleRandomDraw(pool, 300'000, 500, b, 1'000'000)};
    const auto third{SelectCoinsSingleRandomDraw(pool, 300'000, 500, other, 1'000'000)};
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->GetInputs(), second->GetInputs());
    EXPECT_NE(first->GetInputs(), third->GetInputs());
}

// ---- Knapsack ----

TEST(KnapsackTest, ExactMatchesSubsetsAndTheLowestLargerGroup)
{
    const CoinSpec negative{.value = 100, .feerate = 6'000, .vsize = 100};
    const std::vector<SearchRow> rows{
        // An exact match alone, whatever precedes it.
        {{{.value = 1'000}, {.value = 2'000}, {.value = 3'000}, {.value = 5'000}}, 3'000, 50'000, ANY_WEIGHT,
         {{3'000}, ""}},
        // A heavy exact match is skipped; the rest sums exactly to the target.
        {{{.value = 3'000, .vsize = 1'000}, {.value = 1'000}, {.value = 2'000}}, 3'000, 50'000, 1'000,
         {{1'000, 2'000}, ""}},
        // All above target + change target: the smallest of them.
        {{{.value = 100'000}, {.value = 90'000}, {.value = 80'000}}, 1'000, 50'000, ANY_WEIGHT, {{80'000}, ""}},
        // An exact subset that is too heavy: the lowest larger group, or the weight failure without one.
        {{{.value = 1'000}, {.value = 2'000}, {.value = 100'000}}, 3'000, 50'000, 543, {{100'000}, ""}},
        {{{.value = 1'000}, {.value = 2'000}}, 3'000, 50'000, 543, {{}, MAX_WEIGHT_TEXT}},
        // Too little below target + change target and nothing larger.
        {{{.value = 1'000}, {.value = 2'000}}, 3'001, 50'000, ANY_WEIGHT, {{}, ""}},
        {{{.value = 1'000}, {.value = 2'000, .vsize = 1'000}}, 1'500, 50'000, 1'000, {{}, MAX_WEIGHT_TEXT}},
        // A subset between the target and target + change target leaves too little change: a larger group wins.
        {{{.value = 6'000}, {.value = 5'000}, {.value = 100'000}}, 10'000, 50'000, ANY_WEIGHT, {{100'000}, ""}},
        {{{.value = 6'000}, {.value = 5'000}}, 10'000, 50'000, ANY_WEIGHT, {{5'000, 6'000}, ""}},
        // The closest subset (10 001) is too heavy; the closest that fits (10 500) is taken.
        {{{.value = 5'000, .vsize = 150}, {.value = 5'001, .vsize = 150}, {.value = 6'000, .vsize = 50},
          {.value = 4'500, .vsize = 50}},
         10'000, 50'000, 1'000, {{4'500, 6'000}, ""}},
        // A larger group equal to the best subset's total is preferred to it.
        {{{.value = 9'000}, {.value = 8'000}, {.value = 17'000}}, 10'000, 5'000, ANY_WEIGHT, {{17'000}, ""}},
        {{{.value = 9'000}, {.value = 8'000}, {.value = 17'001}}, 10'000, 5'000, ANY_WEIGHT, {{8'000, 9'000}, ""}},
        // A negative group lowers the total below: the three sum exactly to the target.
        {{{.value = 6'000}, {.value = 4'500}, negative}, 10'000, 50'000, ANY_WEIGHT, {{100, 4'500, 6'000}, ""}},
    };
    // Every shuffled order must give the same outcome.
    RunSearchTable(
        rows, SelectionMethod::knapsack,
        [](auto& groups, const SearchRow& row, FastRandomContext& rng) {
            return KnapsackSolver(groups, row.target, row.extra, rng, row.max_weight);
        },
        /*seeds=*/5);
}

TEST(KnapsackTest, ApproximationFindsACloseSubset)
{
    // Many small groups: the subset found should be very close to the target and never below it.
    GroupBuilder builder;
    std::vector<CAmount> amounts;
    for (int i = 0; i < 60; ++i) amounts.push_back(1'000 + 7 * i);
    auto groups{builder.Amounts(amounts)};
    FastRandomContext rng(TEST_SEED);
    const auto result{KnapsackSolver(groups, 25'003, 0, rng, 1'000'000)};
    ASSERT_TRUE(result);
    EXPECT_GE(result->GetInputValue(), 25'003);
    EXPECT_LE(result->GetInputValue(), 25'003 + 7);

    std::vector<char> flags;
    CAmount best{0};
    FastRandomContext again(TEST_SEED);
    StochasticBestSubset(again, {}, 0, 1, flags, best, 1'000);
    EXPECT_TRUE(flags.empty());
    EXPECT_EQ(best, 0); // nothing to try: the totals of all groups stand
}

TEST(KnapsackTest, SameSeedGroupsAndTargetGiveTheSameResult)
{
    GroupBuilder builder;
    std::vector<CAmount> amounts;
    for (int i = 0; i < 80; ++i) amounts.push_back(1'000 + 13 * i);
    const auto groups{builder.Amounts(amounts)};
    const auto run = [&](const uint256& seed) {
        auto copy{groups};
        FastRandomContext rng(seed);
        auto result{KnapsackSolver(copy, 40'001, 20'000, rng, 1'000'000)};
        EXPECT_TRUE(result);
        return result ? result->GetInputs() : std::set<std::shared_ptr<COutput>>{};
    };
    EXPECT_EQ(run(TEST_SEED), run(TEST_SEED));
}

class KnapsackLogTest : public GlobalLogger
{
};

TEST_F(KnapsackLogTest, SubsetResultLogsOneLineWhenSelectcoinsDebugIsOn)
{
    m_logger.EnableCategoryFlags(VNLog::SELECTCOINS);
    m_logger.SetDefaultLevelByName("debug");
    GroupBuilder builder;
    FastRandomContext rng(TEST_SEED);

    auto subset{builder.Amounts({6'000, 5'000})};
    ASSERT_TRUE(KnapsackSolver(subset, 10'000, 50'000, rng, 1'000'000));
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_TRUE(Logged("Coin selection best subset: 0.00006 0.00005 total 0.00011")) << m_lines[0];

    // The larger group chosen over the subset logs nothing.
    auto larger{builder.Amounts({6'000, 5'000, 100'000})};
    ASSERT_TRUE(KnapsackSolver(larger, 10'000, 50'000, rng, 1'000'000));
    EXPECT_EQ(m_lines.size(), 1u);

    // The larger group taken because the subset was too heavy logs the subset.
    auto heavy{builder.Amounts({1'000, 2'000, 100'000})};
    ASSERT_TRUE(KnapsackSolver(heavy, 3'000, 50'000, rng, 543));
    ASSERT_EQ(m_lines.size(), 2u);
    EXPECT_TRUE(Logged("Coin selection best subset: 0.00002 0.00001 total 0.00003")) << m_lines[1];

    m_logger.DisableCategoryFlags(VNLog::SELECTCOINS);
    auto quiet{builder.Amounts({6'000, 5'000})};
    ASSERT_TRUE(KnapsackSolver(quiet, 10'000, 50'000, rng, 1'000'000));
    EXPECT_EQ(m_lines.size(), 2u);
}

// ---- Change target ----

TEST(ChangeTargetTest, FloorUpToHalfItThenAUniformDrawBelowTheCeiling)
{
    struct Row {
        CAmount payment;
        CAmount change_fee;
        CAmount low;  // smallest possible result
        CAmount high; // largest possible result
    };
    const Row rows[]{
        {25'001, 100, 50'100, 50'101},          // r in [0, 2)
        {100'000, 0, 50'000, 199'999},
        {500'000, 0, 50'000, 999'999},           // [0, 950 000)
        {MAX_MONEY, 7, 50'007, 1'000'006},
    };
    for (const Row& row : rows) {
        FastRandomContext rng(TEST_SEED);
        CAmount lowest{std::numeric_limits<CAmount>::max()}, highest{0};
        for (int i = 0; i < 20'000; ++i) {
            const CAmount drawn{DrawChangeTarget(row.payment, row.change_fee, rng)};
            lowest = std::min(lowest, drawn);
            highest = std::max(highest, drawn);
        }
        EXPECT_GE(lowest, row.low) << row.payment;
        EXPECT_LE(highest, row.high) << row.payment;
        // Both ends are reached, or nearly so over 20 000 draws.
        EXPECT_LT(lowest - row.low, (row.high - row.low) / 1'000 + 1) << row.payment;
        EXPECT_LT(row.high - highest, (row.high - row.low) / 1'000 + 1) << row.payment;
    }

    FastRandomContext rng(TEST_SEED), twin(TEST_SEED);
    EXPECT_EQ(DrawChangeTarget(25'000, 300, rng), 50'300);
    EXPECT_EQ(DrawChangeTarget(-1, 0, rng), 50'000);
    EXPECT_EQ(rng.Next64(), twin.Next64()); // no draw at or below half the floor

    // Just above half the floor the draw is one random bit.
    FastRandomContext one_bit(TEST_SEED), bits(TEST_SEED);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(DrawChangeTarget(25'001, 0, one_bit), 50'000 + static_cast<CAmount>(bits.NextBits(1)));
    }
}

// A list of one coin keeps it inline and longer ones on the heap: copies, moves and assignments between the two
// forms keep every coin, in order, shared exactly as often as the lists holding it.
TEST(CoinListTest, CopiesMovesAndGrowthKeepTheCoinsInOrder)
{
    GroupBuilder builder;
    std::vector<std::shared_ptr<COutput>> coins;
    for (int i = 0; i < 5; ++i) coins.push_back(builder.Coin({.value = 1'000 + i}));
    const auto held{[&](size_t i) { return coins[i].use_count() - 1; }}; // by lists, beside `coins`

    CoinList one;
    EXPECT_TRUE(one.empty());
    one.push_back(coins[0]);
    EXPECT_EQ(one.capacity(), 1u);
    EXPECT_EQ(one, (std::vector{coins[0]}));

    CoinList many{one};
    for (size_t i = 1; i < coins.size(); ++i) many.push_back(coins[i]);
    EXPECT_EQ(many, coins);
    EXPECT_EQ(one, (std::vector{coins[0]})) << "a copy is independent";
    EXPECT_EQ(held(0), 2);
    EXPECT_EQ(held(4), 1);

    CoinList moved{std::move(many)};
    EXPECT_EQ(moved, coins);
    EXPECT_TRUE(many.empty()); // NOLINT(bugprone-use-after-move): a moved-from list is empty and usable
    many.push_back(coins[1]);
    EXPECT_EQ(many, (std::vector{coins[1]}));

    CoinList moved_one{std::move(one)};
    EXPECT_EQ(moved_one, (std::vector{coins[0]}));
    EXPECT_TRUE(one.empty()); // NOLINT(bugprone-use-after-move)

    // Assignments: heap over inline, inline over heap, a list over itself.
    many = moved;
    EXPECT_EQ(many, coins);
    moved = moved_one;
    EXPECT_EQ(moved, (std::vector{coins[0]}));
    const CoinList& same{many};
    many = same;
    EXPECT_EQ(many, coins);
    moved_one = std::move(many);
    EXPECT_EQ(moved_one, coins);
    EXPECT_EQ(moved, (std::vector{coins[0]}));
    EXPECT_EQ(held(0), 2); // moved and moved_one
    EXPECT_EQ(held(3), 1);

    moved_one.reserve(20);
    EXPECT_EQ(moved_one, coins);
    {
        const CoinList dropped{moved_one};
        EXPECT_EQ(held(3), 2);
    }
    EXPECT_EQ(held(3), 1);
}

// Pricing each input size once gives what pricing every coin gives, also for sizes that share a place.
TEST(InputFeesTest, SizesPricedOnceCostWhatTheRateCharges)
{
    for (const CAmount per_kvb : {0, 1, 999, 1'000, 2'537, 1'000'000}) {
        const CFeeRate rate{per_kvb};
        InputFees fees{rate};
        for (const int32_t vsize : {-1, 0, 1, 68, 324, 68, 580, 1, 255, 256, 511, 100'000, 68}) {
            EXPECT_EQ(fees.Fee(vsize), vsize < 0 ? 0 : rate.FeeForSize(static_cast<uint32_t>(vsize)))
                << per_kvb << " per kvB, " << vsize << " vbytes";
        }
    }
}
