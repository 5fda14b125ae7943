// Grouping a wallet's spendable coins for coin selection, over coins a real node confirmed or holds in its mempool:
// groups per coin or per script (at most 100 coins, the last of several used only where partial groups are allowed),
// which filters accept them, the positive and mixed lists, the discarded groups and one mempool question per coin.

#include <wallet/output_groups.h>

#include <wallet/coin_selection_driver.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>

#include <wallet/coin_selection_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace wallet;
using namespace selection_test;

namespace {

/** The filter list of a node with the default limits (25 ancestors and descendants), with unconfirmed change. */
std::vector<FilterAttempt> DefaultAttempts() { return SelectionFilterAttempts(25, 25, true, false, true); }

/** The sizes of the groups in a list paying the script, in list order. */
std::vector<size_t> GroupSizes(const GroupPool& groups, const CScript& script)
{
    std::vector<size_t> sizes;
    for (const OutputGroup& group : groups) {
        if (group.coins.front()->output.scriptPubKey == script) sizes.push_back(group.coins.size());
    }
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

class OutputGroupsTest : public SelectionTest
{
};

} // namespace

TEST_F(OutputGroupsTest, ScriptGroupsHoldAtMostOneHundredCoinsAndTheLastOfSeveralIsPartial)
{
    const CScript a{WalletScript()};
    const CScript b{WalletScript()};
    const CScript c{WalletScript()};
    PayMany(a, 250, VALUE);
    PayMany(b, 100, VALUE);
    PayMany(c, 200, VALUE);
    Mine(5); // six confirmations: these foreign coins pass the strictest filter
    Flush();
    const AvailableCoinsSet coins{Available()};
    ASSERT_EQ(coins.Size(), 550u);

    TestSelection selection;
    selection.params.m_group_by_destination = true;
    const std::vector<FilterAttempt> attempts{DefaultAttempts()};
    std::vector<OutputGroup> discarded;
    m_counting->m_ancestry_calls = 0;
    const FilteredGroups filtered{GroupAvailableCoins(*m_wallet, coins, selection.params, attempts, discarded)};
    EXPECT_EQ(m_counting->m_ancestry_calls, 550u) << "one question per coin, whatever the number of filters";
    EXPECT_TRUE(discarded.empty()) << "every group passes some filter";

    using Sizes = std::vector<size_t>;
    for (const FilterAttempt& attempt : attempts) {
        SCOPED_TRACE(attempt.filter.allow_partial_groups ? "partial groups allowed" : "full groups only");
        const TypedOutputGroups& groups{filtered.at(attempt.filter)};
        ASSERT_EQ(groups.by_type.size(), 1u);
        const GroupLists& lists{groups.by_type.at(OutputType::MLDSA87)};
        for (const GroupPool* list : {&lists.positive, &lists.mixed, &groups.all.positive}) {
            if (attempt.filter.allow_partial_groups) {
                EXPECT_EQ(GroupSizes(*list, a), (Sizes{50, 100, 100}));
                EXPECT_EQ(GroupSizes(*list, c), (Sizes{100, 100}));
            } else {
                EXPECT_EQ(GroupSizes(*list, a), (Sizes{100, 100}));
                EXPECT_EQ(GroupSizes(*list, c), (Sizes{100})) << "the second hundred is the last group";
            }
            EXPECT_EQ(GroupSizes(*list, b), (Sizes{100})) << "a single group is never partial";
        }
    }

    // Every coin its own group without partial-spend avoidance.
    selection.params.m_group_by_destination = false;
    const FilteredGroups single{GroupAvailableCoins(*m_wallet, coins, selection.params, attempts)};
    for (const FilterAttempt& attempt : attempts) {
        const GroupLists& lists{single.at(attempt.filter).by_type.at(OutputType::MLDSA87)};
        EXPECT_EQ(lists.positive.size(), 550u);
        EXPECT_EQ(lists.mixed.size(), 550u);
    }
}

TEST_F(OutputGroupsTest, ScriptGroupsComeInScriptOrderEachScriptsLastGroupFirst)
{
    const CScript bech32{WalletScript(OutputType::BECH32)};
    const CScript one{WalletScript()};
    const CScript other{WalletScript()};
    // Paid in the reverse of the expected order, so that list order cannot pass for script order.
    PayMany(other, 150, VALUE);
    PayMany(one, 1, VALUE);
    PayMany(bech32, 1, VALUE);
    Mine(5);
    Flush();
    const AvailableCoinsSet coins{Available()};
    ASSERT_EQ(coins.Size(), 152u);

    TestSelection selection;
    selection.params.m_group_by_destination = true;
    const std::vector<FilterAttempt> attempts{DefaultAttempts()};
    ASSERT_TRUE(attempts.back().filter.allow_partial_groups);
    const FilteredGroups filtered{GroupAvailableCoins(*m_wallet, coins, selection.params, attempts)};
    const TypedOutputGroups& groups{filtered.at(attempts.back().filter)};

    // Shorter scripts first, scripts of one length bytewise.
    ASSERT_LT(bech32.size(), one.size());
    ASSERT_EQ(one.size(), other.size());
    const bool one_first{std::lexicographical_compare(one.begin(), one.end(), other.begin(), other.end())};
    using Order = std::vector<std::pair<CScript, size_t>>;
    const Order other_groups{{other, 50}, {other, 100}}; // the partial last group comes first
    Order expected{{bech32, 1}};
    if (one_first) expected.emplace_back(one, 1);
    expected.insert(expected.end(), other_groups.begin(), other_groups.end());
    if (!one_first) expected.emplace_back(one, 1);

    const auto order{[](const GroupPool& list) {
        Order found;
        for (const OutputGroup& group : list) {
            found.emplace_back(group.coins.front()->output.scriptPubKey, group.coins.size());
        }
        return found;
    }};
    EXPECT_EQ(order(groups.all.mixed), expected);
    EXPECT_EQ(order(groups.all.positive), expected);
}

TEST_F(OutputGroupsTest, CoinWorthLessThanItsFeeNeverReachesAPositiveList)
{
    const CScript script{WalletScript()};
    // An ML-DSA-87 input of about 1848 virtual bytes costs more than this at the selection rate.
    const CTransactionRef pay{Pay({CTxOut{10'000, script}, CTxOut{VALUE, script}})};
    Mine(5);
    Flush();
    const AvailableCoinsSet coins{Available()};
    std::shared_ptr<COutput> small;
    for (const auto& coin : coins.m_coins.at(OutputType::MLDSA87)) {
        if (coin->output.nValue == 10'000) small = coin;
    }
    ASSERT_TRUE(small);
    ASSERT_LE(small->GetEffectiveValue(), 0);

    const auto lists_holding_small{[&](const FilteredGroups& filtered) {
        std::map<std::string, size_t> found;
        for (const auto& [filter, groups] : filtered) {
            for (const auto& [name, list] : {std::pair{"positive", &groups.all.positive},
                                             std::pair{"mixed", &groups.all.mixed}}) {
                for (const OutputGroup& group : *list) {
                    if (std::find(group.coins.begin(), group.coins.end(), small) != group.coins.end()) {
                        ++found[name];
                    }
                }
            }
        }
        return found;
    }};
    const size_t filters{DefaultAttempts().size()};
    using Found = std::map<std::string, size_t>;
    struct Case {
        const char* name;
        bool by_destination;
        bool fee_from_outputs;
        Found expected;
    };
    const Case cases[]{
        {"by script", true, false, Found{{"mixed", filters}}},
        {"by script, fee from the outputs", true, true, Found{{"mixed", filters}}},
        {"per coin", false, false, Found{{"mixed", filters}}},
        // The selection amount is then the value, which is positive.
        {"per coin, fee from the outputs", false, true, Found{{"mixed", filters}, {"positive", filters}}},
    };
    for (const Case& c : cases) {
        TestSelection selection;
        selection.params.m_group_by_destination = c.by_destination;
        selection.params.m_fee_from_outputs = c.fee_from_outputs;
        EXPECT_EQ(lists_holding_small(GroupAvailableCoins(*m_wallet, coins, selection.params, DefaultAttempts())),
                  c.expected)
            << c.name;
    }
}

TEST_F(OutputGroupsTest, DepthNeededDependsOnWhoPaidTheGroup)
{
    const CScript shared{WalletScript()};
    const CTransactionRef foreign{Pay({CTxOut{VALUE, shared}, CTxOut{VALUE, WalletScript()}})};
    // The wallet pays itself: an output of its own to the same script as the foreign coin, and one elsewhere.
    const CScript own_script{WalletScript()};
    const CTransactionRef own{SpendOwn(foreign, 1, {CTxOut{VALUE / 2, shared}, CTxOut{VALUE / 4, own_script}},
                                       /*in_mempool=*/false)};
    Mine(3); // the foreign coin is 5 deep, the wallet's own coins 4 deep
    Flush();
    const AvailableCoinsSet coins{Available()};
    ASSERT_EQ(coins.Size(), 3u);
    const std::vector<FilterAttempt> attempts{DefaultAttempts()};
    const EligibilityFilter& strictest{attempts[0].filter};
    const EligibilityFilter& second{attempts[1].filter};

    const auto paid_to{[](const FilteredGroups& filtered, const EligibilityFilter& filter) {
        std::multiset<CAmount> values;
        if (!filtered.contains(filter)) return values;
        for (const OutputGroup& group : filtered.at(filter).all.mixed) values.insert(group.total_value);
        return values;
    }};
    TestSelection selection;
    const FilteredGroups per_coin{GroupAvailableCoins(*m_wallet, coins, selection.params, attempts)};
    EXPECT_EQ(paid_to(per_coin, strictest), (std::multiset<CAmount>{VALUE / 2, VALUE / 4}))
        << "a foreign coin needs six confirmations, the wallet's own one";
    EXPECT_EQ(paid_to(per_coin, second), (std::multiset<CAmount>{VALUE, VALUE / 2, VALUE / 4}));

    // Grouped by script, the foreign coin makes its group foreign.
    selection.params.m_group_by_destination = true;
    const FilteredGroups by_script{GroupAvailableCoins(*m_wallet, coins, selection.params, attempts)};
    EXPECT_EQ(paid_to(by_script, strictest), (std::multiset<CAmount>{VALUE / 4}));
    EXPECT_EQ(paid_to(by_script, second), (std::multiset<CAmount>{VALUE + VALUE / 2, VALUE / 4}));

    // Six confirmations for every coin of the group: the foreign rule is met by its youngest coin too.
    Mine(2);
    Flush();
    const FilteredGroups deeper{GroupAvailableCoins(*m_wallet, Available(), selection.params, attempts)};
    EXPECT_EQ(paid_to(deeper, strictest), (std::multiset<CAmount>{VALUE + VALUE / 2, VALUE / 4}));
}

TEST_F(OutputGroupsTest, UnconfirmedCoinsNeedFiltersAllowingTheirChain)
{
    const CTransactionRef pay{Pay({CTxOut{VALUE, WalletScript()}})};
    const CTransactionRef first{SpendOwn(pay, 0, {CTxOut{VALUE - SYNC_TEST_FEE, WalletScript()}})};
    const CTransactionRef second{SpendOwn(first, 0, {CTxOut{VALUE - 2 * SYNC_TEST_FEE, WalletScript()}})};
    const CTransactionRef third{SpendOwn(second, 0, {CTxOut{VALUE - 3 * SYNC_TEST_FEE, WalletScript()}})};
    const AvailableCoinsSet coins{Available()};
    ASSERT_EQ(coins.Size(), 1u) << "only the end of the chain is unspent";

    TestSelection selection;
    // Limits of 4 ancestors: the filters allow 0, 0, 2, 1, 2 and 3 ancestors; the coin has 3.
    const std::vector<FilterAttempt> attempts{SelectionFilterAttempts(4, 4, true, false, true)};
    std::vector<OutputGroup> discarded;
    const FilteredGroups filtered{GroupAvailableCoins(*m_wallet, coins, selection.params, attempts, discarded)};
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered.begin()->first, attempts[5].filter);
    EXPECT_TRUE(discarded.empty());

    // With limits of 3 no filter takes it, and it is handed back as discarded.
    const std::vector<FilterAttempt> tighter{SelectionFilterAttempts(3, 3, true, false, true)};
    const FilteredGroups none{GroupAvailableCoins(*m_wallet, coins, selection.params, tighter, discarded)};
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(discarded[0].ancestor_count, 3u);
    EXPECT_EQ(discarded[0].coins.front()->prevout, (COutPoint{third->GetHash(), 0}));
}

namespace {

/** The coin indexes of every list of the groups, by type and over all ("*"), positive then mixed. */
std::map<std::string, std::vector<uint32_t>> ListIndexes(const TypedOutputGroups& groups)
{
    const auto indexes{[](const GroupPool& list) {
        std::vector<uint32_t> found;
        for (const OutputGroup& group : list) found.push_back(group.coins.front()->prevout.n);
        return found;
    }};
    std::map<std::string, std::vector<uint32_t>> lists;
    for (const auto& [type, typed] : groups.by_type) {
        lists[OutputTypeName(type) + "+"] = indexes(typed.positive);
        lists[OutputTypeName(type)] = indexes(typed.mixed);
    }
    lists["*+"] = indexes(groups.all.positive);
    lists["*"] = indexes(groups.all.mixed);
    return lists;
}

} // namespace

// The lists each filter's groups are sorted into in runs of one type must be the lists adding every accepted group
// one by one makes: types interleaved, groups entering only one kind of list, partial and worthless groups, a type
// with no accepted group, and lists already holding a group of another store (which then copy instead of sharing).
TEST(GroupedCoinsTest, SortingByTypeAndAcrossTypesMakesTheListsOfAddingEachAcceptedGroup)
{
    FastRandomContext rng{uint256::ONE};
    SelectionParams params{.m_rng = rng};
    params.m_long_term_feerate = CFeeRate{2'000};
    struct Row {
        OutputType type;
        CAmount value;
        int32_t depth;
        bool from_me;
        uint64_t ancestors;
        bool positive;
        bool mixed;
        bool partial;
    };
    const std::vector<Row> rows{
        {OutputType::BECH32, 1'000, 6, true, 0, true, true, false},
        {OutputType::LEGACY, 2'000, 1, false, 0, true, true, false},
        {OutputType::BECH32, 0, 0, true, 2, true, true, false}, // worth nothing: no positive list
        {OutputType::BECH32, 3'000, 6, false, 0, true, true, true},
        {OutputType::LEGACY, 4'000, 6, false, 30, true, true, false},
        {OutputType::P2SH_SEGWIT, 5'000, 3, false, 0, false, true, false},
        {OutputType::BECH32, 6'000, 6, true, 0, true, false, false},
        {OutputType::BECH32M, 7'000, 0, false, 0, true, true, false}, // only the loosest filter
        {OutputType::BECH32, 8'000, 1, true, 1, true, true, false},
    };
    GroupedCoins grouped;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row{rows[i]};
        OutputGroup group{params};
        group.Add(std::make_shared<COutput>(COutPoint{Txid{}, static_cast<uint32_t>(i)}, CTxOut{row.value, CScript{}},
                                            row.depth, 68, true, true, true, 0, row.from_me, CFeeRate{0}),
                  row.ancestors, 0);
        grouped.Add(std::move(group), row.type, row.positive, row.mixed, row.partial);
    }
    OutputGroup foreign{params};
    foreign.Add(std::make_shared<COutput>(COutPoint{Txid{}, 99}, CTxOut{9'000, CScript{}}, 6, 68, true, true, true, 0,
                                          false, CFeeRate{0}),
                0, 0);

    const std::vector<EligibilityFilter> filters{{1, 6, 0, 0, false},    {0, 1, 2, 2, false}, {0, 1, 2, 2, true},
                                                 {0, 0, 1000, 1000, true}, {100, 100, 0, 0, true}};
    for (const EligibilityFilter& filter : filters) {
        for (const bool prefilled : {false, true}) {
            TypedOutputGroups expected;
            TypedOutputGroups sorted;
            if (prefilled) {
                expected.all.Add(foreign, true, true);
                sorted.all.Add(foreign, true, true);
                expected.by_type[OutputType::BECH32].Add(foreign, true, false);
                sorted.by_type[OutputType::BECH32].Add(foreign, true, false);
            }
            bool any{false};
            for (const GroupedCoins::Entry& entry : grouped.entries) {
                if (!GroupedCoins::Accepts(entry, filter)) continue;
                expected.Add(grouped.Group(entry), entry.type, entry.positive, entry.mixed);
                any = true;
            }
            EXPECT_EQ(grouped.SortByType(filter, sorted), any);
            grouped.SortAcrossTypes(filter, sorted.all);
            EXPECT_EQ(ListIndexes(sorted), ListIndexes(expected))
                << "filter " << filter.min_conf_mine << "/" << filter.min_conf_theirs << "/" << filter.max_ancestors
                << (filter.allow_partial_groups ? " with partial groups" : "") << (prefilled ? ", prefilled" : "");
            EXPECT_EQ(sorted.all.mixed.Slots().size(), expected.all.mixed.Slots().size());
        }
    }

    // A coin's group made in the store is the one Add makes of it: the same entry and the same searchable slot, also
    // for input sizes that share a place among the priced sizes (60, 316, 572, ...).
    GroupedCoins made;
    GroupedCoins added;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row{rows[i]};
        const auto coin{std::make_shared<COutput>(COutPoint{Txid{}, static_cast<uint32_t>(i)},
                                                  CTxOut{row.value, CScript{}}, row.depth, 60 + 128 * static_cast<int32_t>(i),
                                                  true, true, true, 0, row.from_me, CFeeRate{1'000})};
        made.AddCoin(params, coin, row.ancestors, 3, row.type);
        OutputGroup group{params};
        group.Add(coin, row.ancestors, 3);
        added.Add(std::move(group), row.type, true, true, false);
    }
    ASSERT_EQ(made.entries.size(), added.entries.size());
    for (size_t i = 0; i < made.entries.size(); ++i) {
        const GroupedCoins::Entry& a{made.entries[i]};
        const GroupedCoins::Entry& b{added.entries[i]};
        EXPECT_EQ(std::tie(a.position, a.type, a.positive, a.mixed, a.partial, a.min_depth,
                           a.all_mine, a.ancestor_count, a.max_descendant_count),
                  std::tie(b.position, b.type, b.positive, b.mixed, b.partial, b.min_depth,
                           b.all_mine, b.ancestor_count, b.max_descendant_count));
        const GroupStore::Slot& x{made.store->GetSlot(i)};
        const GroupStore::Slot& y{added.store->GetSlot(i)};
        EXPECT_EQ(std::tie(x.amount, x.fee, x.waste, x.weight, x.group),
                  std::tie(y.amount, y.fee, y.waste, y.weight, y.group));
        EXPECT_EQ(made.store->Group(i).total_long_term_fee, added.store->Group(i).total_long_term_fee);
    }
}
