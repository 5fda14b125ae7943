// Seeded runs of every selection search, of the search driver and of the filter lists, over the same generated
// groups, against digests recorded before the searches and lists were reworked for speed: each search must keep
// choosing exactly the same inputs with the same change and waste, and every list must keep its groups in the same
// order (the searches' random draws depend on it).
//
// A digest covers, for each run, the outcome (the error text on failure), the method, the outpoint indices of the
// inputs (ascending), the input weight, the change, the waste and, for the lowest-weight search, its tries and
// whether it finished. A mismatch names the size, the search and the run; RecordText tells what it covers.

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coinselection.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace selection_record {

using namespace wallet;

constexpr int32_t RECORD_NO_WEIGHT_LIMIT{std::numeric_limits<int32_t>::max()};
constexpr CAmount RECORD_MIN_CHANGE{1'000};
constexpr CAmount RECORD_CHANGE_FEE{450};
constexpr CAmount RECORD_CHANGE_COST{450 + 1'848 * 3};

/** A generator seed of eight little-endian bytes. */
uint256 RecordSeed(uint64_t n)
{
    uint256 seed;
    for (int b = 0; b < 8; ++b) seed.data()[b] = static_cast<uint8_t>(n >> (8 * b));
    return seed;
}

/** Groups generated from a seed: mostly single coins, every seventh group of two or three; values from dust (some of
 *  negative effective value) to 2,000,000; sizes of P2WPKH and ML-DSA inputs; varied depths, origins and mempool
 *  ancestry; a few repeated amounts, so that the searches meet clones and ties. */
struct RecordPool {
    FastRandomContext rng;
    SelectionParams params{.m_rng = rng};
    std::vector<OutputGroup> groups;
    std::vector<bool> from_me_group;

    RecordPool(size_t size, uint64_t seed, CAmount long_term_rate, bool fee_from_recipients = false)
        : rng{RecordSeed(seed)}
    {
        params.m_long_term_feerate = CFeeRate{long_term_rate};
        params.m_fee_from_outputs = fee_from_recipients;
        FastRandomContext draw{RecordSeed(seed + 100)};
        constexpr int32_t SIZES[]{68, 68, 68, 148, 1848, 2500};
        uint32_t index{0};
        CAmount repeated{0};
        for (size_t i = 0; i < size; ++i) {
            OutputGroup group(params);
            const size_t coins{i % 7 == 3 ? 2 + draw.NextBelow(uint64_t{2}) : 1};
            const uint64_t ancestors{draw.NextBelow(uint64_t{4}) == 0 ? draw.NextBelow(uint64_t{30}) : 0};
            const int32_t depth{static_cast<int32_t>(draw.NextBelow(uint64_t{8}))};
            const bool from_me{draw.NextBelow(uint64_t{2}) == 0};
            for (size_t c = 0; c < coins; ++c) {
                CAmount value{draw.NextBelow(uint64_t{10}) == 0
                                  ? static_cast<CAmount>(draw.NextBelow(uint64_t{3'000}))
                                  : 1'000 + static_cast<CAmount>(draw.NextBelow(uint64_t{2'000'000}))};
                if (draw.NextBelow(uint64_t{20}) == 0 && repeated != 0) value = repeated;
                repeated = value;
                const int32_t vsize{SIZES[draw.NextBelow(uint64_t{6})]};
                auto coin{std::make_shared<COutput>(COutPoint{Txid{}, index++}, CTxOut{value, CScript{}}, depth,
                                                    vsize, true, true, true, 0, from_me, CFeeRate{10'000})};
                if (depth == 0 && draw.NextBelow(uint64_t{3}) == 0) {
                    coin->AddBumpFee(static_cast<CAmount>(draw.NextBelow(uint64_t{5'000})));
                }
                group.Add(coin, ancestors, ancestors);
            }
            groups.push_back(std::move(group));
            from_me_group.push_back(from_me);
        }
    }

    std::vector<OutputGroup> Positive() const
    {
        std::vector<OutputGroup> positive;
        for (const OutputGroup& group : groups) {
            if (group.GetSelectionAmount() > 0) positive.push_back(group);
        }
        return positive;
    }

    CAmount PositiveTotal() const
    {
        CAmount total{0};
        for (const OutputGroup& group : groups) total += std::max<CAmount>(group.GetSelectionAmount(), 0);
        return total;
    }
};

/** What a run is recorded by, in text. */
std::string RecordText(const util::Result<SelectionResult>& result, bool compute_waste)
{
    if (!result) return "error:" + util::ResultErrorText(result).untranslated + ";";
    SelectionResult copy{*result};
    std::vector<uint32_t> indices;
    for (const auto& coin : copy.GetInputs()) indices.push_back(coin->prevout.n);
    std::sort(indices.begin(), indices.end());
    std::string text{SelectionMethodName(copy.GetMethod()) + ":"};
    for (const uint32_t index : indices) text += std::to_string(index) + ",";
    text += "w" + std::to_string(copy.GetInputWeight());
    text += "c" + std::to_string(copy.GetChangeAmount(RECORD_MIN_CHANGE, RECORD_CHANGE_FEE));
    if (compute_waste) copy.ComputeWaste(RECORD_MIN_CHANGE, RECORD_CHANGE_COST, RECORD_CHANGE_FEE);
    text += "x" + std::to_string(copy.GetWaste());
    if (copy.GetMethod() == SelectionMethod::cg) {
        text += "t" + std::to_string(copy.GetSelectionsTried()) + (copy.IsSearchCompleted() ? "d" : "u");
    }
    return text + ";";
}

/** The groups of a list by their first coin's index, in list order. */
template <typename List>
std::string OrderText(const List& list)
{
    std::string text;
    for (const OutputGroup& group : list) text += std::to_string(group.coins.front()->prevout.n) + ",";
    return text + ";";
}

std::string Digest(const std::string& text)
{
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(hash);
    return EncodeHex(hash).substr(0, 16);
}

/** One recorded digest: pool size, long-term rate, search name. */
struct Recorded {
    size_t size;
    CAmount long_term_rate;
    std::string search;
    std::string digest;
};

/** The runs of one search over one pool: a few targets, each unlimited and under a tight weight limit, each on a
 *  fresh copy of the pool; then the same targets in sequence on one copy (each search reorders its pool). */
std::string RunSearch(const std::string& search, size_t size, CAmount long_term_rate)
{
    RecordPool pool(size, size + static_cast<uint64_t>(long_term_rate), long_term_rate);
    const CAmount total{pool.PositiveTotal()};
    const std::vector<CAmount> targets{1'234'567, 5'000'001, total / 3, total / 2 + 1, total - 100, total + 1};
    const std::vector<int32_t> limits{RECORD_NO_WEIGHT_LIMIT, 40'000, 4 * 1'848 * 2};
    const std::vector<OutputGroup> positive{pool.Positive()};
    FastRandomContext rng{RecordSeed(7)};
    std::string text;
    const auto run = [&](std::vector<OutputGroup>& groups, CAmount target, int32_t limit) {
        if (search == "bnb") {
            text += RecordText(SelectCoinsBranchAndBound(groups, target, 20'000, limit), false);
        } else if (search == "cg") {
            text += RecordText(SelectCoinsLowestWeight(groups, target, 60'000, limit), true);
        } else if (search == "srd") {
            text += RecordText(SelectCoinsSingleRandomDraw(groups, target, RECORD_CHANGE_FEE, rng, limit), true);
        } else {
            text += RecordText(KnapsackSolver(groups, target, 60'000, rng, limit), true);
        }
        text += OrderText(groups);
    };
    const bool mixed{search == "knapsack"};
    for (const CAmount target : targets) {
        for (const int32_t limit : limits) {
            std::vector<OutputGroup> groups{mixed ? pool.groups : positive};
            run(groups, target, limit);
        }
    }
    std::vector<OutputGroup> groups{mixed ? pool.groups : positive};
    for (const CAmount target : targets) run(groups, target, RECORD_NO_WEIGHT_LIMIT);
    return text;
}

/** Driver parameters over the given generator: target rate ten times the long-term rate, so all four searches run. */
void FillDriverParams(SelectionParams& params, CAmount long_term_rate, int32_t max_weight)
{
    params.m_target_feerate = CFeeRate{10'000};
    params.m_long_term_feerate = CFeeRate{long_term_rate};
    params.m_discard_feerate = CFeeRate{3'000};
    params.m_change_output_bytes = 45;
    params.m_change_input_vbytes = 1'848;
    params.m_change_output_fee = params.m_target_feerate.FeeForSize(45);
    params.m_change_cost = params.m_change_output_fee + params.m_discard_feerate.FeeForSize(1'848);
    params.m_change_target = CHANGE_TARGET_FLOOR + params.m_change_output_fee;
    params.m_min_change_value = RECORD_MIN_CHANGE;
    params.m_base_tx_bytes = 56;
    params.m_max_weight = max_weight;
}

/** The driver's four searches over the lists of confirmed groups (the chain is asked only about unconfirmed ones). */
std::string RunDriver(size_t size, CAmount long_term_rate)
{
    node::NodeContext node;
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(node)};
    RecordPool pool(size, size + 50 + static_cast<uint64_t>(long_term_rate), long_term_rate);
    std::vector<OutputGroup> confirmed;
    for (const OutputGroup& group : pool.groups) {
        if (group.min_depth > 0) confirmed.push_back(group);
    }
    CAmount total{0};
    for (const OutputGroup& group : confirmed) total += std::max<CAmount>(group.GetSelectionAmount(), 0);
    std::string text;
    for (const int32_t max_weight : {400'000, 60'000}) {
        for (const CAmount target : {CAmount{777'777}, CAmount{3'000'000}, total / 4, total / 2}) {
            GroupLists lists;
            for (const OutputGroup& group : confirmed) lists.Add(group, true, true);
            FastRandomContext rng{RecordSeed(9)};
            SelectionParams params{.m_rng = rng};
            FillDriverParams(params, long_term_rate, max_weight);
            util::Result<SelectionResult> result{RunSelectionAlgorithms(*chain, target, lists, params)};
            text += RecordText(result, false);
            text += OrderText(lists.positive) + OrderText(lists.mixed);
        }
    }
    return text;
}

/** The filter lists (per type and over all types) of the groups each of the six filters of a selection run accepts,
 *  added in grouping order. */
std::string RunLists(size_t size)
{
    RecordPool pool(size, size + 90, 1'000);
    constexpr OutputType TYPES[]{OutputType::BECH32, OutputType::MLDSA87, OutputType::MLDSA44};
    std::string text;
    for (const FilterAttempt& attempt : SelectionFilterAttempts(25, 25, true, true, false)) {
        TypedOutputGroups typed;
        for (size_t i = 0; i < pool.groups.size(); ++i) {
            const OutputGroup& group{pool.groups[i]};
            if (!group.IsEligible(attempt.filter)) continue;
            const bool positive{i % 5 != 1};
            typed.Add(group, TYPES[i % 3], positive, !positive || i % 2 == 0);
        }
        for (const auto& [type, lists] : typed.by_type) {
            text += std::to_string(static_cast<int>(type)) + OrderText(lists.positive) + OrderText(lists.mixed);
        }
        text += OrderText(typed.all.positive) + OrderText(typed.all.mixed);
    }
    return text;
}

} // namespace selection_record

using selection_record::Digest;
using selection_record::Recorded;

TEST(SelectionRecordTest, SearchesChooseAsRecorded)
{
    // Recorded from the searches as they were before the lists of groups became shared stores with flat slots.
    const std::vector<Recorded> recorded{
        {1'000, 1'000, "bnb", "ffac449497da7270"},
        {1'000, 1'000, "cg", "bfaa497c73357714"},
        {1'000, 1'000, "srd", "d34116710c2438f3"},
        {1'000, 1'000, "knapsack", "66398b8b79f47ebb"},
        {1'000, 20'000, "bnb", "13a967fa4a95c0d9"},
        {1'000, 20'000, "cg", "3f1c586de561b618"},
        {1'000, 20'000, "srd", "d74bdcd278fc430d"},
        {1'000, 20'000, "knapsack", "176a6a29b167f926"},
        {20'000, 1'000, "bnb", "65004a0f91ddd42f"},
        {20'000, 1'000, "cg", "aa7e1f62c34defc7"},
        {20'000, 1'000, "srd", "ceeb7903922f8b01"},
        {20'000, 1'000, "knapsack", "54bebf70a3ae0145"},
    };
    for (const Recorded& run : recorded) {
        const std::string text{selection_record::RunSearch(run.search, run.size, run.long_term_rate)};
        EXPECT_EQ(Digest(text), run.digest)
            << run.search << " over " << run.size << " groups, long-term rate " << run.long_term_rate;
        // The runs record selections, not only failures.
        EXPECT_NE(text.find(run.search + ":"), std::string::npos) << run.search;
    }
}

TEST(SelectionRecordTest, DriverChoosesAsRecorded)
{
    const std::vector<Recorded> recorded{
        {1'000, 1'000, "driver", "72b039e8a4316b40"},
        {1'000, 20'000, "driver", "b9bc2a9bf73b62d6"},
        {20'000, 1'000, "driver", "19e61b501a204b00"},
    };
    for (const Recorded& run : recorded) {
        EXPECT_EQ(Digest(selection_record::RunDriver(run.size, run.long_term_rate)), run.digest)
            << "driver over " << run.size << " groups, long-term rate " << run.long_term_rate;
    }
}

TEST(SelectionRecordTest, FilterListsKeepTheirOrder)
{
    const std::vector<std::pair<size_t, std::string>> recorded{{1'000, "071f65b4ce58b929"},
                                                               {20'000, "fff963d136909822"}};
    for (const auto& [size, digest] : recorded) {
        EXPECT_EQ(Digest(selection_record::RunLists(size)), digest) << size << " groups";
    }
}
