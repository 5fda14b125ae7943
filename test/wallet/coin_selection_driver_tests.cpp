// The coin selection driver over a wallet's coins as a real node confirmed them or holds them in its mempool: the
// filter list, the walk from strict to lenient filters, per-type and mixed selections with the least waste, the
// weight allowance, the inputs selected by hand, and the bump fees of unconfirmed parents from the real mempool.

#include <wallet/coin_selection_driver.h>

#include <common/args.h>
#include <kernel/mempool_options.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/output_groups.h>
#include <wallet/spend.h>

#include <wallet/coin_selection_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace selection_test;

namespace {

constexpr uint64_t NO_LIMIT{std::numeric_limits<uint64_t>::max()};

std::set<COutPoint> Outpoints(const SelectionResult& result)
{
    std::set<COutPoint> outpoints;
    for (const auto& coin : result.GetInputs()) outpoints.insert(coin->prevout);
    return outpoints;
}

/** The seed of the searches' generator for run n of a test that tries many. */
uint256 Seed(uint8_t n)
{
    uint256 seed;
    seed.data()[0] = n;
    return seed;
}

std::set<CScript> Scripts(const SelectionResult& result)
{
    std::set<CScript> scripts;
    for (const auto& coin : result.GetInputs()) scripts.insert(coin->output.scriptPubKey);
    return scripts;
}

class DriverTest : public SelectionTest
{
protected:
    /** The groups of the given filter of the default list, per coin. */
    TypedOutputGroups GroupsUnder(const AvailableCoinsSet& coins, const SelectionParams& params, size_t filter_index)
    {
        const std::vector<FilterAttempt> attempts{SelectionFilterAttempts(25, 25, true, false, true)};
        FilteredGroups filtered{GroupAvailableCoins(*m_wallet, coins, params, attempts)};
        return filtered[attempts.at(filter_index).filter];
    }

    util::Result<SelectionResult> Automatic(AvailableCoinsSet& coins, CAmount target, const SelectionParams& params)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return SelectCoinsAutomatically(*m_wallet, coins, target, params);
    }

    util::Result<PresetInputs> Fetch(const CoinControlOptions& coin_control, const SelectionParams& params)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return FetchPreselectedInputs(*m_wallet, coin_control, params);
    }

    /** The selection transaction creation makes for target from the coin control's inputs and the others. */
    util::Result<SelectionResult> WithPreset(const CoinControlOptions& coin_control, CAmount target,
                                             const SelectionParams& params)
    {
        const util::Result<PresetInputs> preset{Fetch(coin_control, params)};
        if (!preset) return util::ResultError{util::ResultErrorText(preset)};
        AvailableCoinsSet coins{Available(&coin_control)};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return SelectCoinsWithPreset(*m_wallet, coins, *preset, target, coin_control, params);
    }
};

constexpr const char* LONG_CHAIN_TEXT{"Unconfirmed UTXOs are available, but spending them creates a chain of "
                                      "transactions that will be rejected by the mempool"};

} // namespace

TEST(SelectionFilterAttemptsTest, ListFollowsTheMempoolLimitsAndTheWalletSettings)
{
    struct Row {
        int32_t mine, theirs;
        uint64_t ancestors, descendants;
        bool partial, mix;
    };
    const auto rows{[](const std::vector<FilterAttempt>& attempts) {
        std::vector<Row> out;
        for (const FilterAttempt& a : attempts) {
            out.push_back({a.filter.min_conf_mine, a.filter.min_conf_theirs, a.filter.max_ancestors,
                           a.filter.max_descendants, a.filter.allow_partial_groups, a.mix_output_types});
        }
        return out;
    }};
    const auto same{[](const std::vector<Row>& a, const std::vector<Row>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            const Row& x{a[i]};
            const Row& y{b[i]};
            if (x.mine != y.mine || x.theirs != y.theirs || x.ancestors != y.ancestors ||
                x.descendants != y.descendants || x.partial != y.partial || x.mix != y.mix) {
                return false;
            }
        }
        return true;
    }};
    const std::vector<Row> confirmed{{1, 6, 0, 0, false, false}, {1, 1, 0, 0, false, true}};
    std::vector<Row> with_change{confirmed};
    for (const Row& r : std::vector<Row>{{0, 1, 2, 2, false, true},
                                         {0, 1, 4, 4, false, true},
                                         {0, 1, 12, 12, false, true},
                                         {0, 1, 24, 24, true, true}}) {
        with_change.push_back(r);
    }
    EXPECT_TRUE(same(rows(SelectionFilterAttempts(25, 25, true, false, true)), with_change));
    EXPECT_TRUE(same(rows(SelectionFilterAttempts(25, 25, false, true, false)), confirmed))
        << "without unconfirmed change nothing unconfirmed is tried";

    std::vector<Row> all{with_change};
    all.push_back({0, 0, 24, 24, true, true});
    all.push_back({0, 1, NO_LIMIT, NO_LIMIT, true, true});
    EXPECT_TRUE(same(rows(SelectionFilterAttempts(25, 25, true, true, false)), all));

    // Limits apart, small and zero (taken as 1): divisions round down.
    EXPECT_TRUE(same(rows(SelectionFilterAttempts(7, 10, true, false, true)),
                     (std::vector<Row>{confirmed[0], confirmed[1], {0, 1, 2, 2, false, true},
                                       {0, 1, 2, 3, false, true}, {0, 1, 3, 5, false, true},
                                       {0, 1, 6, 9, true, true}})));
    EXPECT_TRUE(same(rows(SelectionFilterAttempts(0, 0, true, false, true)),
                     (std::vector<Row>{confirmed[0], confirmed[1], {0, 1, 2, 2, false, true},
                                       {0, 1, 0, 0, false, true}, {0, 1, 0, 0, false, true},
                                       {0, 1, 0, 0, true, true}})));
}

TEST_F(DriverTest, UnconfirmedChangeIsSpentOnlyWithSpendZeroConfChange)
{
    const CTransactionRef pay{Pay({CTxOut{2 * VALUE, WalletScript()}, CTxOut{6 * VALUE, WalletScript()}})};
    Mine(6);
    Flush();
    const CTransactionRef change{SpendOwn(pay, 1, {CTxOut{5 * VALUE, WalletScript()}})};

    // Listed while the setting is on (the listing itself then trusts the change); selected under both settings.
    const AvailableCoinsSet listed{Available()};
    ASSERT_EQ(listed.Size(), 2u);
    for (const bool spend_zero_conf : {true, false}) {
        SCOPED_TRACE(spend_zero_conf);
        m_wallet->m_spend_zero_conf_change = spend_zero_conf;
        AvailableCoinsSet coins{listed};
        TestSelection selection;
        const util::Result<SelectionResult> result{Automatic(coins, 4 * VALUE, selection.params)};
        if (spend_zero_conf) {
            ASSERT_TRUE(result) << ErrorText(result);
            EXPECT_TRUE(Outpoints(*result).contains(COutPoint{change->GetHash(), 0}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(ErrorText(result), "") << "plainly insufficient: the change is not counted as usable";
        }
    }
}

namespace {

/** A node whose mempool takes chains of at most LIMIT transactions. */
template <int64_t LIMIT>
class ChainLimitDriverTest : public DriverTest
{
protected:
    void AdjustMempoolOptions(kernel::MemPoolOptions& options) override
    {
        options.limits.ancestor_count = LIMIT;
        options.limits.descendant_count = LIMIT;
    }
    void TearDown() override
    {
        g_args_manager.OverrideOption("-walletrejectlongchains", "1");
        DriverTest::TearDown();
    }
};

using ShortChainDriverTest = ChainLimitDriverTest<3>;

} // namespace

TEST_F(ShortChainDriverTest, CoinsOnlyInTooLongChainsGiveTheirOwnError)
{
    const CTransactionRef pay{Pay({CTxOut{4 * VALUE, WalletScript()}})};
    const CTransactionRef first{SpendOwn(pay, 0, {CTxOut{4 * VALUE - SYNC_TEST_FEE, WalletScript()}})};
    const CTransactionRef second{SpendOwn(first, 0, {CTxOut{4 * VALUE - 2 * SYNC_TEST_FEE, WalletScript()}})};
    const CTransactionRef third{SpendOwn(second, 0, {CTxOut{4 * VALUE - 3 * SYNC_TEST_FEE, WalletScript()}})};

    TestSelection selection;
    AvailableCoinsSet coins{Available()};
    ASSERT_EQ(coins.Size(), 1u);
    util::Result<SelectionResult> result{Automatic(coins, VALUE, selection.params)};
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorText(result), LONG_CHAIN_TEXT);
    // A target below the coin's own input fee: what the long chain holds still counts after that fee, not as the
    // fee left usable.
    ASSERT_GT(CFeeRate{SELECTION_TEST_RATE}.FeeForSize(uint32_t(coins.m_coins.begin()->second.at(0)->input_vsize)),
              10'000);
    result = Automatic(coins, 10'000, selection.params);
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorText(result), LONG_CHAIN_TEXT);
    // More than the coin holds is plainly insufficient.
    result = Automatic(coins, 5 * VALUE, selection.params);
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorText(result), "");

    // Without the rejection of long chains the last filter takes any chain.
    g_args_manager.OverrideOption("-walletrejectlongchains", "0");
    result = Automatic(coins, VALUE, selection.params);
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_EQ(Outpoints(*result), (std::set<COutPoint>{{third->GetHash(), 0}}));
}

TEST_F(ShortChainDriverTest, CoinsOfChainsTooLongTogetherAreNotCombined)
{
    // Two chains of two transactions: each end coin may be spent alone (its spend has 3 ancestors, itself
    // included), both together give a spend of 5.
    const CTransactionRef pay{Pay({CTxOut{4 * VALUE, WalletScript()}, CTxOut{VALUE, WalletScript()}})};
    const CTransactionRef large_1{SpendOwn(pay, 0, {CTxOut{4 * VALUE - SYNC_TEST_FEE, WalletScript()}})};
    const CTransactionRef large_2{SpendOwn(large_1, 0, {CTxOut{4 * VALUE - 2 * SYNC_TEST_FEE, WalletScript()}})};
    const CTransactionRef small_1{SpendOwn(pay, 1, {CTxOut{VALUE - SYNC_TEST_FEE, WalletScript()}})};
    const CTransactionRef small_2{SpendOwn(small_1, 0, {CTxOut{VALUE - 2 * SYNC_TEST_FEE, WalletScript()}})};
    const AvailableCoinsSet listed{Available()};
    ASSERT_EQ(listed.Size(), 2u);

    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        // What the large coin covers is paid by it alone, whatever the random searches drew.
        AvailableCoinsSet coins{listed};
        TestSelection selection{Seed(uint8_t(seed))};
        util::Result<SelectionResult> result{Automatic(coins, 2 * VALUE, selection.params)};
        ASSERT_TRUE(result) << ErrorText(result);
        EXPECT_EQ(Outpoints(*result), (std::set<COutPoint>{{large_2->GetHash(), 0}}));
        // What only both cover is refused as too long a chain, not as plainly short, nor left to the mempool.
        coins = listed;
        result = Automatic(coins, 4 * VALUE, selection.params);
        ASSERT_FALSE(result);
        EXPECT_EQ(ErrorText(result), LONG_CHAIN_TEXT);
    }
    // More than both hold is plainly insufficient.
    AvailableCoinsSet coins{listed};
    TestSelection selection;
    EXPECT_EQ(ErrorText(Automatic(coins, 5 * VALUE, selection.params)), "");
}

namespace {

/**
 * A node whose mempool takes chains of at most seven transactions, and four chains of the wallet's own spends from
 * confirmed coins: the end of the long one (the largest coin) has 6 ancestors and fits alone but with no other coin;
 * the ends of the short ones, of 4, 1 and 1 ancestors, fit all together (a spend of 7).
 */
class LongChainFallbackTest : public ChainLimitDriverTest<7>
{
protected:
    void SetUp() override
    {
        ChainLimitDriverTest::SetUp();
        if (HasFailure()) return;
        m_long = ChainEnd(2 * VALUE, 6);
        m_four = ChainEnd(VALUE, 4);
        m_one = ChainEnd(VALUE, 1);
        m_other_one = ChainEnd(VALUE, 1);
    }

    /** The end, of value, of length spends in a row of the wallet's own in the mempool from a new confirmed coin. */
    COutPoint ChainEnd(CAmount value, int length)
    {
        CTransactionRef tx{Pay({CTxOut{value + length * SYNC_TEST_FEE, WalletScript()}})};
        for (int i = length - 1; i >= 0; --i) tx = SpendOwn(tx, 0, {CTxOut{value + i * SYNC_TEST_FEE, WalletScript()}});
        return {tx->GetHash(), 0};
    }

    COutPoint m_long, m_four, m_one, m_other_one;
};

} // namespace

TEST_F(LongChainFallbackTest, EachOrderTakesAGroupOnlyWhileTheChainsFit)
{
    TestSelection selection;
    AvailableCoinsSet coins{Available()};
    ASSERT_EQ(coins.Size(), 4u);
    TypedOutputGroups typed{GroupsUnder(coins, selection.params, 5)};
    const GroupPool& groups{typed.by_type.at(OutputType::MLDSA87).positive};
    ASSERT_EQ(groups.size(), 4u);
    // The groups but the 4-ancestor end's, for that end named beside them.
    GroupPool without_four;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].coins.front()->prevout != m_four) without_four.Add(groups[i]);
    }

    using enum FittingOrder;
    struct Row {
        const char* name;
        FittingOrder order;
        CAmount target;
        bool four_beside;
        std::optional<std::set<COutPoint>> taken;
    };
    const Row rows[]{
        {"the long end covers alone", largest_first, 3 * VALUE / 2, false, {{m_long}}},
        {"beside the long end nothing fits", largest_first, 5 * VALUE / 2, false, std::nullopt},
        {"the short ends fit together", fewest_ancestors_first, 5 * VALUE / 2, false, {{m_one, m_other_one, m_four}}},
        {"taken only until covered", fewest_ancestors_first, 3 * VALUE / 2, false, {{m_one, m_other_one}}},
        {"the short ends do not cover", fewest_ancestors_first, 7 * VALUE / 2, false, std::nullopt},
        {"the long end does not fit beside a named end", largest_first, 3 * VALUE / 2, true, {{m_one, m_other_one}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GroupPool& list{row.four_beside ? without_four : groups};
        SelectionParams params{selection.params};
        if (row.four_beside) params.m_beside = {.outpoints = {m_four}, .vsize = 0, .unconfirmed = true};
        const size_t checks_before{m_counting->m_chain_limit_checks.load()};
        const std::optional<GroupPool> taken{
            GroupsFittingTogether(*m_chain, list, row.target, params.m_change_target, row.order, params)};
        EXPECT_LE(m_counting->m_chain_limit_checks.load() - checks_before, list.size());
        ASSERT_EQ(taken.has_value(), row.taken.has_value());
        if (!taken) continue;
        std::set<COutPoint> outpoints;
        for (size_t i = 0; i < taken->size(); ++i) outpoints.insert((*taken)[i].coins.front()->prevout);
        EXPECT_EQ(outpoints, *row.taken);
    }
}

TEST_F(LongChainFallbackTest, WhatOnlyTheShortChainsMakeIsMadeWhateverTheSearchesDraw)
{
    const AvailableCoinsSet listed{Available()};
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        TestSelection selection{Seed(uint8_t(seed))};
        AvailableCoinsSet coins{listed};
        util::Result<SelectionResult> result{Automatic(coins, 5 * VALUE / 2, selection.params)};
        ASSERT_TRUE(result) << ErrorText(result);
        EXPECT_EQ(Outpoints(*result), (std::set<COutPoint>{m_one, m_other_one, m_four}));
        // More than the short ends hold needs the long one with another: no choice fits.
        coins = listed;
        result = Automatic(coins, 7 * VALUE / 2, selection.params);
        ASSERT_FALSE(result);
        EXPECT_EQ(ErrorText(result), LONG_CHAIN_TEXT);
    }
}

TEST_F(LongChainFallbackTest, NamedCoinsJoinTheChainCheckOfTheCoinsAdded)
{
    struct Row {
        const char* name;
        std::vector<COutPoint> named;
        CAmount target;
        size_t inputs;                 // 0: refused for too long chains
        std::set<COutPoint> contained; // inputs the selection holds
    };
    const Row rows[]{
        // The long end alone would cover the rest, but not beside the named end.
        {"the coins that fit beside the named one", {m_four}, 5 * VALUE / 2, 3, {m_four, m_one, m_other_one}},
        {"no coin fits beside the named one", {m_long}, 5 * VALUE / 2, 0, {}},
        // Named coins that alone break the limits leave the refusal to the check of the finished transaction: one
        // of the ends that fit alone is added.
        {"named coins too long together", {m_long, m_four}, 7 * VALUE / 2, 3, {m_long, m_four}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CoinControlOptions coin_control;
        for (const COutPoint& outpoint : row.named) coin_control.Select(outpoint);
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(seed);
            TestSelection selection{Seed(uint8_t(seed))};
            const util::Result<SelectionResult> result{WithPreset(coin_control, row.target, selection.params)};
            if (row.inputs == 0) {
                ASSERT_FALSE(result);
                EXPECT_EQ(ErrorText(result), LONG_CHAIN_TEXT);
                continue;
            }
            ASSERT_TRUE(result) << ErrorText(result);
            const std::set<COutPoint> selected{Outpoints(*result)};
            EXPECT_EQ(selected.size(), row.inputs);
            EXPECT_TRUE(std::ranges::includes(selected, row.contained));
        }
    }
}

namespace {

/**
 * A node whose mempool takes at most 3,000 vB of ancestors with a transaction, and a wallet holding a confirmed
 * ML-DSA-87 coin X, a key-hash coin a of its own unconfirmed spend of about 110 vB, and an ML-DSA-87 coin c of its
 * own unconfirmed spend of about 1,900 vB: a signed spend of c alone adds another 1,900 vB, one of X and a fits.
 */
class SignedSizeDriverTest : public DriverTest
{
protected:
    void AdjustMempoolOptions(kernel::MemPoolOptions& options) override { options.limits.ancestor_vsize = 3'000; }

    void SetUp() override
    {
        DriverTest::SetUp();
        if (HasFailure()) return;
        m_x = {Pay({CTxOut{3 * VALUE, WalletScript()}})->GetHash(), 0};
        const CScript key_hash{WalletScript(OutputType::BECH32)};
        const CTransactionRef k{Pay({CTxOut{VALUE, key_hash}})};
        m_a = {SpendOwn(k, 0, {CTxOut{VALUE - SYNC_TEST_FEE, key_hash}})->GetHash(), 0};
        const CTransactionRef parent{Pay({CTxOut{10 * VALUE, WalletScript()}})};
        m_c = {SpendOwn(parent, 0, {CTxOut{10 * VALUE - SYNC_TEST_FEE, WalletScript()}})->GetHash(), 0};
    }

    COutPoint m_x, m_a, m_c;
};

} // namespace

TEST_F(SignedSizeDriverTest, AChoiceIsJudgedAtItsSignedSizeAlsoWithOneUnconfirmedCoin)
{
    const AvailableCoinsSet listed{Available()};
    ASSERT_EQ(listed.Size(), 3u);
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // c alone covers the target, and so do X and a; only the second fits.
        TestSelection selection{Seed(uint8_t(seed))};
        AvailableCoinsSet coins{listed};
        util::Result<SelectionResult> result{Automatic(coins, 32 * VALUE / 10, selection.params)};
        ASSERT_TRUE(result) << ErrorText(result);
        EXPECT_EQ(Outpoints(*result), (std::set<COutPoint>{m_x, m_a}));
        // Without X no choice fits.
        coins = listed;
        coins.Erase({m_x});
        result = Automatic(coins, 32 * VALUE / 10, selection.params);
        ASSERT_FALSE(result);
        EXPECT_EQ(ErrorText(result), LONG_CHAIN_TEXT);
    }
}

TEST_F(SignedSizeDriverTest, NamedCoinsCountAtTheirSignedSizeConfirmedOrNot)
{
    struct Row {
        const char* name;
        std::vector<COutPoint> named;
        CAmount target;
        std::optional<std::set<COutPoint>> selected; // none: refused for too long chains
    };
    const Row rows[]{
        // X named: c beside it breaks the limit, a does not.
        {"a confirmed named coin leaves room for a only", {m_x}, 32 * VALUE / 10, {{m_x, m_a}}},
        // a named: X beside it fits, c does not.
        {"an unconfirmed named coin takes X beside it", {m_a}, 32 * VALUE / 10, {{m_x, m_a}}},
        {"and nothing fits for more than both", {m_a}, 5 * VALUE, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CoinControlOptions coin_control;
        for (const COutPoint& outpoint : row.named) coin_control.Select(outpoint);
        for (uint32_t seed = 1; seed <= 10; ++seed) {
            SCOPED_TRACE(seed);
            TestSelection selection{Seed(uint8_t(seed))};
            const util::Result<SelectionResult> result{WithPreset(coin_control, row.target, selection.params)};
            if (!row.selected) {
                ASSERT_FALSE(result);
                EXPECT_EQ(ErrorText(result), LONG_CHAIN_TEXT);
                continue;
            }
            ASSERT_TRUE(result) << ErrorText(result);
            EXPECT_EQ(Outpoints(*result), *row.selected);
        }
    }
}

TEST_F(DriverTest, TypesAreMixedOnlyWhereTheFilterAllowsIt)
{
    const CScript bech32{WalletScript(OutputType::BECH32)};
    const CScript mldsa{WalletScript()};
    Pay({CTxOut{6 * VALUE / 10, bech32}, CTxOut{6 * VALUE / 10, mldsa}});
    Mine(6);
    Flush();
    AvailableCoinsSet coins{Available()};
    TestSelection selection;
    TypedOutputGroups groups{GroupsUnder(coins, selection.params, 0)};
    ASSERT_EQ(groups.by_type.size(), 2u);
    util::Result<SelectionResult> unmixed{SelectFromTypedGroups(*m_chain, VALUE, groups, selection.params, false)};
    ASSERT_FALSE(unmixed);
    EXPECT_EQ(ErrorText(unmixed), "");
    util::Result<SelectionResult> mixed{SelectFromTypedGroups(*m_chain, VALUE, groups, selection.params, true)};
    ASSERT_TRUE(mixed) << ErrorText(mixed);
    EXPECT_EQ(Scripts(*mixed), (std::set<CScript>{bech32, mldsa}));

    // The driver: the strictest filter refuses to mix, the next one mixes.
    util::Result<SelectionResult> automatic{Automatic(coins, VALUE, selection.params)};
    ASSERT_TRUE(automatic) << ErrorText(automatic);
    EXPECT_EQ(Scripts(*automatic), (std::set<CScript>{bech32, mldsa}));
}

// The long-term rate equals the target rate, so every selection with change wastes exactly its change cost.
TEST_F(DriverTest, EqualWasteKeepsMoreInputsThenTheEarlierType)
{
    const CScript bech32{WalletScript(OutputType::BECH32)};
    const CScript mldsa{WalletScript()};
    Pay({CTxOut{5 * VALUE, bech32}, CTxOut{7 * VALUE / 10, mldsa}, CTxOut{7 * VALUE / 10, mldsa}});
    Mine(6);
    Flush();
    TestSelection selection;
    AvailableCoinsSet coins{Available()};
    TypedOutputGroups groups{GroupsUnder(coins, selection.params, 0)};
    util::Result<SelectionResult> result{SelectFromTypedGroups(*m_chain, VALUE, groups, selection.params, false)};
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_EQ(result->GetWaste(), selection.params.m_change_cost);
    EXPECT_EQ(Scripts(*result), std::set<CScript>{mldsa}) << "the later type wins with two inputs";
    EXPECT_EQ(result->GetInputs().size(), 2u);

    // The small coins gone and a large one to the ML-DSA script: one input each, equal waste, the earlier type
    // stays.
    Pay({CTxOut{5 * VALUE, mldsa}});
    Mine(6);
    Flush();
    coins = Available();
    OutPointSet small;
    for (const auto& coin : coins.Flatten()) {
        if (coin->output.nValue < VALUE) small.insert(coin->prevout);
    }
    ASSERT_EQ(small.size(), 2u);
    coins.Erase(small);
    groups = GroupsUnder(coins, selection.params, 0);
    result = SelectFromTypedGroups(*m_chain, 4 * VALUE, groups, selection.params, false);
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_EQ(result->GetWaste(), selection.params.m_change_cost);
    EXPECT_EQ(Scripts(*result), std::set<CScript>{bech32});
}

TEST_F(DriverTest, WeightAllowanceDecidesWhichSearchesMayAnswer)
{
    Pay({CTxOut{VALUE, WalletScript()}});
    Mine(6);
    Flush();
    AvailableCoinsSet coins{Available()};
    ASSERT_EQ(coins.Size(), 1u);
    const std::shared_ptr<COutput> coin{coins.m_coins.at(OutputType::MLDSA87).front()};
    const int32_t input_weight{4 * coin->input_vsize};

    struct Case {
        const char* name;
        int32_t room;           // weight allowed beyond the transaction without inputs
        bool change_fits;       // a change output fits beside the input
        bool exact;             // the target needs no change
        bool fee_from_outputs;
        std::string error;      // empty: success
        bool bnb;
    };
    const std::string too_low{"Maximum transaction weight is too low, can not accommodate change output"};
    const Case cases[]{
        {"changeless fits", input_weight + 100, false, true, false, "", true},
        {"change needed", input_weight + 100, false, false, false, too_low, false},
        {"branch and bound not run with the fee from the outputs", input_weight + 100, false, true, true, too_low,
         false},
        {"room for change", input_weight, true, false, false, "", false},
        {"no room for inputs", 0, false, true, false,
         "Maximum transaction weight is less than transaction weight without inputs", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSelection selection;
        SelectionParams& params{selection.params};
        params.m_fee_from_outputs = c.fee_from_outputs;
        // A change output heavier than the room left, or one that fits beside the input.
        params.m_change_output_bytes = c.change_fits ? MLDSA87_OUTPUT_BYTES : input_weight;
        params.m_max_weight = 4 * params.m_base_tx_bytes + c.room + (c.change_fits ? 4 * MLDSA87_OUTPUT_BYTES : 0);
        const CAmount amount{c.fee_from_outputs ? coin->output.nValue : coin->GetEffectiveValue()};
        const CAmount target{c.exact ? amount - 10 : amount / 2};
        TypedOutputGroups groups{GroupsUnder(coins, params, 0)};
        const util::Result<SelectionResult> result{
            RunSelectionAlgorithms(*m_chain, target, groups.by_type.at(OutputType::MLDSA87), params)};
        if (c.error.empty()) {
            ASSERT_TRUE(result) << ErrorText(result);
            EXPECT_EQ(result->GetMethod() == SelectionMethod::bnb, c.bnb);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(ErrorText(result), c.error);
        }
    }
}

TEST_F(DriverTest, SelectionPaysTheBumpOfItsLowFeeParentOnce)
{
    const CTransactionRef pay{Pay({CTxOut{10 * VALUE, WalletScript()}})};
    // The wallet's own spend to two of its scripts, paying far below the selection rate.
    const CTransactionRef parent{
        SpendOwn(pay, 0, {CTxOut{5 * VALUE - 1'000, WalletScript()}, CTxOut{5 * VALUE - 1'000, WalletScript()}})};
    const std::vector<COutPoint> outpoints{{parent->GetHash(), 0}, {parent->GetHash(), 1}};
    const CFeeRate rate{SELECTION_TEST_RATE};
    const std::map<COutPoint, CAmount> individual{m_chain->individualBumpFees(outpoints, rate)};
    const std::optional<CAmount> combined{m_chain->combinedBumpFee(outpoints, rate)};
    ASSERT_TRUE(combined);
    ASSERT_GT(*combined, 0);
    // Each coin alone would pay for the whole parent.
    ASSERT_EQ(individual.at(outpoints[0]), *combined);
    ASSERT_EQ(individual.at(outpoints[1]), *combined);

    TestSelection selection;
    AvailableCoinsSet coins{Available()};
    // One coin: its own bump fee in full.
    util::Result<SelectionResult> one{Automatic(coins, 3 * VALUE, selection.params)};
    ASSERT_TRUE(one) << ErrorText(one);
    ASSERT_EQ(one->GetInputs().size(), 1u);
    EXPECT_EQ(one->GetNetBumpFees(), *combined);
    EXPECT_EQ(one->GetWaste(), selection.params.m_change_cost + *combined);

    // Both coins: the parent is bumped once.
    util::Result<SelectionResult> both{Automatic(coins, 8 * VALUE, selection.params)};
    ASSERT_TRUE(both) << ErrorText(both);
    EXPECT_EQ(Outpoints(*both), (std::set<COutPoint>(outpoints.begin(), outpoints.end())));
    EXPECT_EQ(both->GetNetBumpFees(), *combined);
    EXPECT_EQ(both->GetWaste(), selection.params.m_change_cost + *combined);
}

TEST_F(DriverTest, AChoiceWhoseCombinedPriceFailsIsDroppedNotTheSend)
{
    const CTransactionRef pay{Pay({CTxOut{10 * VALUE, WalletScript()}})};
    const CTransactionRef parent{
        SpendOwn(pay, 0, {CTxOut{5 * VALUE - 1'000, WalletScript()}, CTxOut{5 * VALUE - 1'000, WalletScript()}})};
    TestSelection selection;
    AvailableCoinsSet coins{Available()};
    ASSERT_EQ(coins.Size(), 2u);
    ASSERT_TRUE(Automatic(coins, 3 * VALUE, selection.params));

    // The coins were priced when listed; their cluster then grew past what the node can price. Every choice
    // holds one of them, so each is dropped and the funds plainly do not suffice: no error text stops the send.
    m_counting->m_combine_nothing = true;
    const util::Result<SelectionResult> dropped{Automatic(coins, 3 * VALUE, selection.params)};
    ASSERT_FALSE(dropped);
    EXPECT_EQ(ErrorText(dropped), "");

    // A confirmed coin is chosen without asking for a combined price.
    Pay({CTxOut{4 * VALUE, WalletScript()}});
    Flush();
    coins = Available();
    ASSERT_EQ(coins.Size(), 3u);
    const util::Result<SelectionResult> confirmed{Automatic(coins, 3 * VALUE, selection.params)};
    ASSERT_TRUE(confirmed) << ErrorText(confirmed);
    m_counting->m_combine_nothing = false;
}

TEST_F(DriverTest, CoinsOfOneScriptAreShuffledOnlyAboveOneHundred)
{
    const CScript script{WalletScript()};
    PayMany(script, 100, VALUE);
    Mine(6);
    Flush();
    const auto order{[](const AvailableCoinsSet& coins) {
        std::vector<COutPoint> outpoints;
        for (const auto& coin : coins.Flatten()) outpoints.push_back(coin->prevout);
        return outpoints;
    }};
    TestSelection selection;
    selection.params.m_group_by_destination = true;
    AvailableCoinsSet coins{Available()};
    const std::vector<COutPoint> before{order(coins)};
    ASSERT_TRUE(Automatic(coins, VALUE, selection.params));
    EXPECT_EQ(order(coins), before);

    PayMany(script, 1, VALUE);
    Mine(6);
    Flush();
    coins = Available();
    ASSERT_EQ(coins.Size(), 101u);
    const std::vector<COutPoint> listed{order(coins)};
    ASSERT_TRUE(Automatic(coins, VALUE, selection.params));
    EXPECT_NE(order(coins), listed);
}

namespace {

class PresetTest : public DriverTest
{
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        if (HasFailure()) return;
        m_pay = Pay({CTxOut{3 * VALUE, WalletScript()}, CTxOut{2 * VALUE, WalletScript()}});
        Mine(6);
        Flush();
        m_chosen = COutPoint{m_pay->GetHash(), 0};
    }

    CTransactionRef m_pay;
    COutPoint m_chosen;
};

} // namespace

TEST_F(PresetTest, CoveringInputsAloneMakeAManualSelection)
{
    CoinControlOptions coin_control;
    coin_control.Select(m_chosen);
    TestSelection selection;
    const util::Result<PresetInputs> preset{Fetch(coin_control, selection.params)};
    ASSERT_TRUE(preset) << ErrorText(preset);
    ASSERT_EQ(preset->coins.size(), 1u);
    const std::shared_ptr<COutput> coin{*preset->coins.begin()};
    EXPECT_EQ(coin->prevout, m_chosen);
    EXPECT_EQ(coin->depth, 0) << "pre-selected inputs are not judged by depth";
    EXPECT_FALSE(coin->from_me);
    EXPECT_EQ(preset->total_amount, coin->GetEffectiveValue());
    EXPECT_EQ(coin->GetFee(), CFeeRate{SELECTION_TEST_RATE}.FeeForSize(uint32_t(coin->input_vsize)));

    util::Result<SelectionResult> result{WithPreset(coin_control, 2 * VALUE, selection.params)};
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_EQ(result->GetMethod(), SelectionMethod::manual);
    EXPECT_EQ(Outpoints(*result), std::set<COutPoint>{m_chosen}) << "other inputs are allowed but not needed";
    EXPECT_EQ(result->GetTarget(), 2 * VALUE);

    // Short of the target: an automatic selection joins it, the method is the search's.
    result = WithPreset(coin_control, 4 * VALUE, selection.params);
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_EQ(Outpoints(*result), (std::set<COutPoint>{m_chosen, {m_pay->GetHash(), 1}}));
    EXPECT_NE(result->GetMethod(), SelectionMethod::manual);
    EXPECT_EQ(result->GetTarget(), 4 * VALUE);

    // The two together past the weight limit, though the automatic part alone fits.
    TestSelection heavy;
    heavy.params.m_max_weight = 4 * heavy.params.m_base_tx_bytes + 4 * coin->input_vsize + 4 * MLDSA87_OUTPUT_BYTES;
    result = WithPreset(coin_control, 4 * VALUE, heavy.params);
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorText(result), "The combination of the pre-selected inputs and the wallet automatic inputs selection "
                                 "exceeds the transaction maximum weight. Please try sending a smaller amount or "
                                 "manually consolidating your wallet's UTXOs");

    // Without other inputs the shortfall is the caller's.
    coin_control.m_allow_other_inputs = false;
    result = WithPreset(coin_control, 4 * VALUE, selection.params);
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorText(result), "The preselected coins total amount does not cover the transaction target. Please "
                                 "allow other inputs to be automatically selected or include more coins manually");
    // More than every coin holds, with other inputs allowed: plainly insufficient.
    coin_control.m_allow_other_inputs = true;
    result = WithPreset(coin_control, 6 * VALUE, selection.params);
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorText(result), "");

    // Nothing selected and nothing to cover: no inputs, an error rather than a selection without any.
    AvailableCoinsSet coins{Available()};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    result = SelectCoinsWithPreset(*m_wallet, coins, PresetInputs{}, 0, CoinControlOptions{}, selection.params);
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorText(result), "");
}

TEST_F(PresetTest, UnresolvableInputsAreNamed)
{
    TestSelection selection;
    const COutPoint unknown{Txid::FromUint256(uint256::ONE), 3};
    const COutPoint past_outputs{m_pay->GetHash(), 9};
    struct Case {
        COutPoint outpoint;
        std::optional<CTxOut> txout;
        std::string expected;
    };
    const Case cases[]{
        {unknown, std::nullopt, "Not found pre-selected input " + unknown.ToString()},
        {past_outputs, std::nullopt, "Invalid pre-selected input " + past_outputs.ToString()},
        // A key-hash output of a key nobody supplied: its signature size is unknown.
        {unknown, CTxOut{VALUE, m_foreign}, "Not solvable pre-selected input " + unknown.ToString()},
    };
    for (const Case& c : cases) {
        CoinControlOptions coin_control;
        coin_control.Select(m_chosen);
        PreselectedInput& input{coin_control.Select(c.outpoint)};
        if (c.txout) input.SetTxOut(*c.txout);
        const util::Result<PresetInputs> preset{Fetch(coin_control, selection.params)};
        ASSERT_FALSE(preset) << c.expected;
        EXPECT_EQ(ErrorText(preset), c.expected);
    }
}

TEST_F(PresetTest, InputWeightFromCoinControlUnlessMinusOne)
{
    TestSelection selection;
    const COutPoint external{Txid::FromUint256(uint256::ONE), 3};
    CoinControlOptions coin_control;
    coin_control.Select(external).SetTxOut(CTxOut{VALUE, m_foreign});
    coin_control.SetInputWeight(external, 401);
    coin_control.SetInputWeight(m_chosen, 2000);
    util::Result<PresetInputs> preset{Fetch(coin_control, selection.params)};
    ASSERT_TRUE(preset) << ErrorText(preset);
    std::map<COutPoint, int32_t> sizes;
    CAmount total{0};
    for (const auto& coin : preset->coins) {
        sizes[coin->prevout] = coin->input_vsize;
        total += coin->GetEffectiveValue();
        EXPECT_EQ(coin->bump_fee, 0) << "confirmed or unknown to the mempool";
    }
    EXPECT_EQ(sizes, (std::map<COutPoint, int32_t>{{external, 101}, {m_chosen, 500}})) << "weights round up";
    EXPECT_EQ(preset->total_amount, total);

    // A weight of -1 asks for the estimate: the wallet's own coin is estimated, the unknown key is not.
    coin_control.SetInputWeight(m_chosen, -1);
    preset = Fetch(coin_control, selection.params);
    ASSERT_TRUE(preset) << ErrorText(preset);
    for (const auto& coin : preset->coins) {
        if (coin->prevout == m_chosen) {
            EXPECT_GT(coin->input_vsize, 1000) << "an ML-DSA-87 signature and key";
        }
    }
    coin_control.SetInputWeight(external, -1);
    preset = Fetch(coin_control, selection.params);
    ASSERT_FALSE(preset);
    EXPECT_EQ(ErrorText(preset), "Not solvable pre-selected input " + external.ToString());

    // With the fee taken from the outputs the total counts values.
    coin_control.SetInputWeight(external, 401);
    selection.params.m_fee_from_outputs = true;
    preset = Fetch(coin_control, selection.params);
    ASSERT_TRUE(preset) << ErrorText(preset);
    EXPECT_EQ(preset->total_amount, VALUE + 3 * VALUE);
}

TEST_F(PresetTest, UnconfirmedPresetInputCarriesItsParentsBumpFee)
{
    const CTransactionRef parent{SpendOwn(m_pay, 1, {CTxOut{2 * VALUE - 1'000, WalletScript()}})};
    const COutPoint child_input{parent->GetHash(), 0};
    const CFeeRate rate{SELECTION_TEST_RATE};
    const CAmount bump{m_chain->individualBumpFees({child_input}, rate).at(child_input)};
    ASSERT_GT(bump, 0);
    CoinControlOptions coin_control;
    coin_control.Select(child_input);
    TestSelection selection;
    const util::Result<PresetInputs> preset{Fetch(coin_control, selection.params)};
    ASSERT_TRUE(preset) << ErrorText(preset);
    const std::shared_ptr<COutput> coin{*preset->coins.begin()};
    EXPECT_EQ(coin->bump_fee, bump);
    EXPECT_EQ(coin->GetFee(), rate.FeeForSize(uint32_t(coin->input_vsize)) + bump);
    EXPECT_EQ(preset->total_amount, coin->output.nValue - coin->GetFee());
}

TEST_F(PresetTest, CoinsTheNodeCannotPriceAreRefusedWhenNamedAndLeftOutOfTheListing)
{
    const CTransactionRef parent{SpendOwn(m_pay, 1, {CTxOut{2 * VALUE - 1'000, WalletScript()}})};
    const COutPoint child_input{parent->GetHash(), 0};
    const AvailableCoinsSet priced{Available()};
    ASSERT_TRUE(std::ranges::any_of(priced.Flatten(), [&](const auto& c) { return c->prevout == child_input; }));

    // Counting nothing for the ancestors would underpay them: a named coin is refused with its reason, and the
    // listing leaves the coin out while the confirmed coins stay spendable.
    m_counting->m_price_nothing = true;
    CoinControlOptions coin_control;
    coin_control.Select(child_input);
    TestSelection selection;
    const util::Result<PresetInputs> preset{Fetch(coin_control, selection.params)};
    ASSERT_FALSE(preset);
    EXPECT_EQ(ErrorText(preset), "Unable to price the unconfirmed ancestors of pre-selected input " +
                                     child_input.ToString() + ": their cluster is too large");
    const AvailableCoinsSet listed{Available()};
    EXPECT_EQ(listed.m_unpriced, std::vector<COutPoint>{child_input});
    EXPECT_EQ(listed.m_unpriced_amount, 2 * VALUE - 1'000);
    EXPECT_EQ(listed.Size(), priced.Size() - 1);
    EXPECT_FALSE(std::ranges::any_of(listed.Flatten(), [&](const auto& c) { return c->prevout == child_input; }));
    EXPECT_EQ(listed.m_total_amount, priced.m_total_amount - (2 * VALUE - 1'000));
    ASSERT_TRUE(listed.m_total_effective_amount && priced.m_total_effective_amount);
    EXPECT_LT(*listed.m_total_effective_amount, *priced.m_total_effective_amount);
    for (const auto& coin : listed.Flatten()) EXPECT_GT(coin->depth, 0) << coin->prevout.ToString();

    m_counting->m_price_nothing = false;
    EXPECT_TRUE(Fetch(coin_control, selection.params));
    EXPECT_TRUE(Available().m_unpriced.empty());
}
