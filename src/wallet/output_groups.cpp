#include <wallet/output_groups.h>

#include <interfaces/chain.h>
#include <script/script.h>
#include <util/check.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

namespace wallet {

namespace {

/** A coin with its place in the order of the destination groups: by output script (shorter first, then bytewise,
 *  as scripts compare), then output type, then list order. The script's size and first bytes are read once, so
 *  that most comparisons touch no script. */
struct KeyedCoin {
    size_t size;
    uint64_t prefix; // the first eight bytes, big-endian, zero-padded
    const CScript* script;
    OutputType type;
    size_t order;
    const std::shared_ptr<COutput>* coin;
    size_t ancestors;
    size_t descendants;

    bool SameKey(const KeyedCoin& other) const
    {
        return size == other.size && prefix == other.prefix && type == other.type && *script == *other.script;
    }

    friend bool operator<(const KeyedCoin& a, const KeyedCoin& b)
    {
        if (a.size != b.size) return a.size < b.size;
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        if (const int bytes{std::memcmp(a.script->data(), b.script->data(), a.size)}; bytes != 0) return bytes < 0;
        if (a.type != b.type) return a.type < b.type;
        return a.order < b.order;
    }
};

uint64_t ScriptPrefix(const CScript& script)
{
    uint64_t prefix{0};
    for (size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < script.size() ? script[i] : 0);
    return prefix;
}

/** The groups of one destination's coins, in order: a new group after every OUTPUT_GROUP_MAX_ENTRIES coins. */
void AddToDestination(std::vector<OutputGroup>& groups, const KeyedCoin& keyed, const SelectionParams& params,
                      InputFees& long_term_fees)
{
    if (groups.empty() || groups.back().coins.size() >= OUTPUT_GROUP_MAX_ENTRIES) groups.emplace_back(params);
    groups.back().Add(*keyed.coin, keyed.ancestors, keyed.descendants, long_term_fees);
}

GroupedCoins::Entry MakeEntry(uint32_t position, OutputType type, bool positive, bool mixed, bool partial,
                              const GroupEligibility& eligibility)
{
    return {.position = position,
            .type = type,
            .min_depth = eligibility.min_depth,
            .all_mine = eligibility.all_mine,
            .positive = positive,
            .mixed = mixed,
            .partial = partial,
            .ancestor_count = eligibility.ancestor_count,
            .max_descendant_count = eligibility.max_descendant_count};
}

} // namespace

void GroupedCoins::Add(OutputGroup group, OutputType type, bool positive, bool mixed, bool partial)
{
    const GroupEligibility eligibility{group.Eligibility()};
    const bool enters_positive{positive && group.GetSelectionAmount() > 0};
    entries.push_back(MakeEntry(store->Add(std::move(group)), type, enters_positive, mixed, partial, eligibility));
}

void GroupedCoins::AddCoin(const SelectionParams& params, const std::shared_ptr<COutput>& coin, uint64_t ancestors,
                           uint64_t descendants, OutputType type)
{
    const uint32_t position{
        store->AddCoin(params, coin, ancestors, descendants, LongTermFees(params.m_long_term_feerate))};
    const OutputGroup& group{store->Group(position)};
    entries.push_back(MakeEntry(position, type, group.GetSelectionAmount() > 0, /*mixed=*/true, /*partial=*/false,
                                group.Eligibility()));
}

InputFees& GroupedCoins::LongTermFees(CFeeRate rate)
{
    if (m_long_term_fees.Rate() != rate) m_long_term_fees = InputFees{rate};
    return m_long_term_fees;
}

bool GroupedCoins::Prepare(GroupLists& lists, const std::shared_ptr<const GroupStore>& shared) const
{
    if (lists.positive.empty()) lists.positive.Reserve(entries.size());
    if (lists.mixed.empty()) lists.mixed.Reserve(entries.size());
    return lists.positive.UseStore(shared) && lists.mixed.UseStore(shared);
}

void GroupedCoins::AddAccepted(GroupLists& lists, bool shares, const std::shared_ptr<const GroupStore>& shared,
                               const Entry* first, const Entry* last, const EligibilityFilter& filter)
{
    if (!shares) {
        for (const Entry* entry = first; entry != last; ++entry) {
            if (Accepts(*entry, filter)) lists.Add(shared, entry->position, entry->positive, entry->mixed);
        }
        return;
    }
    // Every position is written to both lists and kept in those its group enters when accepted, without a branch.
    const auto most{static_cast<size_t>(last - first)};
    uint32_t* const positive{lists.positive.BeginAppend(most)};
    uint32_t* const mixed{lists.mixed.BeginAppend(most)};
    size_t positives{0};
    size_t mixeds{0};
    for (const Entry* entry = first; entry != last; ++entry) {
        const bool accepted{Accepts(*entry, filter)};
        positive[positives] = entry->position;
        positives += accepted & entry->positive;
        mixed[mixeds] = entry->position;
        mixeds += accepted & entry->mixed;
    }
    lists.positive.EndAppend(most, positives);
    lists.mixed.EndAppend(most, mixeds);
}

bool GroupedCoins::SortByType(const EligibilityFilter& filter, TypedOutputGroups& groups) const
{
    bool accepted{false};
    const std::shared_ptr<const GroupStore> shared{store};
    // Groups of one type mostly follow each other: each run of one type goes into the type's lists at once, from its
    // first accepted group on (a type none of whose groups is accepted gets no lists).
    const Entry* const end{entries.data() + entries.size()};
    for (const Entry* run = entries.data(); run != end;) {
        const OutputType type{run->type};
        const Entry* run_end{run};
        while (run_end != end && run_end->type == type) ++run_end;
        const Entry* first{run};
        while (first != run_end && !Accepts(*first, filter)) ++first;
        if (first != run_end) {
            GroupLists& lists{groups.by_type[type]};
            AddAccepted(lists, Prepare(lists, shared), shared, first, run_end, filter);
            accepted = true;
        }
        run = run_end;
    }
    return accepted;
}

void GroupedCoins::SortAcrossTypes(const EligibilityFilter& filter, GroupLists& all) const
{
    const std::shared_ptr<const GroupStore> shared{store};
    AddAccepted(all, Prepare(all, shared), shared, entries.data(), entries.data() + entries.size(), filter);
}

GroupedCoins GroupCoins(const CWallet& wallet, const AvailableCoinsSet& coins, const SelectionParams& params)
{
    interfaces::Chain& chain{wallet.chain()};
    GroupedCoins grouped;
    grouped.entries.reserve(coins.Size());
    grouped.store->Reserve(coins.Size());

    if (!params.m_group_by_destination) {
        for (const auto& [type, list] : coins.m_coins) {
            for (const std::shared_ptr<COutput>& coin : list) {
                size_t ancestors{0};
                size_t descendants{0};
                chain.mempoolAncestry(coin->prevout.hash, ancestors, descendants);
                grouped.AddCoin(params, coin, ancestors, descendants, type);
            }
        }
        return grouped;
    }

    // A spend takes all coins of a script or none, so that it does not link the script's remaining coins to the
    // payment later.
    std::vector<KeyedCoin> keyed;
    keyed.reserve(coins.Size());
    for (const auto& [type, list] : coins.m_coins) {
        for (const std::shared_ptr<COutput>& coin : list) {
            assert(coin->HasEffectiveValue());
            size_t ancestors{0};
            size_t descendants{0};
            chain.mempoolAncestry(coin->prevout.hash, ancestors, descendants);
            const CScript& script{coin->output.scriptPubKey};
            keyed.push_back({script.size(), ScriptPrefix(script), &script, type, keyed.size(), &coin, ancestors,
                             descendants});
        }
    }
    std::sort(keyed.begin(), keyed.end());

    // The last group of several is the partial one (it may hold fewer coins): the stricter filters spend only the
    // script's full groups.
    const auto take_all{[&](std::vector<OutputGroup>& groups, OutputType type, bool positive) {
        for (size_t i = groups.size(); i-- > 0;) {
            const bool partial{groups.size() > 1 && i == groups.size() - 1};
            grouped.Add(std::move(groups[i]), type, positive, !positive, partial);
        }
    }};
    // Every coin's groups fill the mixed lists, destination by destination; then the groups of the positive coins
    // fill the positive lists in the same destination order.
    std::vector<std::pair<std::vector<OutputGroup>, OutputType>> positive_groups;
    InputFees& long_term_fees{grouped.LongTermFees(params.m_long_term_feerate)};
    for (size_t begin = 0; begin < keyed.size();) {
        size_t end{begin + 1};
        while (end < keyed.size() && keyed[end].SameKey(keyed[begin])) ++end;
        std::vector<OutputGroup> all_groups;
        std::vector<OutputGroup> positive;
        for (size_t i = begin; i < end; ++i) {
            if ((*keyed[i].coin)->GetEffectiveValue() > 0) {
                AddToDestination(positive, keyed[i], params, long_term_fees);
            }
            AddToDestination(all_groups, keyed[i], params, long_term_fees);
        }
        take_all(all_groups, keyed[begin].type, /*positive=*/false);
        if (!positive.empty()) positive_groups.emplace_back(std::move(positive), keyed[begin].type);
        begin = end;
    }
    for (auto& [groups, type] : positive_groups) take_all(groups, type, /*positive=*/true);
    return grouped;
}

FilteredGroups GroupAvailableCoins(const CWallet& wallet, const AvailableCoinsSet& coins,
                                   const SelectionParams& params, const std::vector<FilterAttempt>& attempts,
                                   std::vector<OutputGroup>& discarded)
{
    GroupedCoins grouped{GroupCoins(wallet, coins, params)};
    FilteredGroups result;
    const std::shared_ptr<const GroupStore> shared{grouped.store};
    for (const GroupedCoins::Entry& entry : grouped.entries) {
        bool accepted{false};
        for (const FilterAttempt& attempt : attempts) {
            if (!grouped.Accepts(entry, attempt.filter)) continue;
            result[attempt.filter].Add(shared, entry.position, entry.type, entry.positive, entry.mixed);
            accepted = true;
        }
        if (!accepted) discarded.push_back(grouped.Group(entry));
    }
    return result;
}

FilteredGroups GroupAvailableCoins(const CWallet& wallet, const AvailableCoinsSet& coins,
                                   const SelectionParams& params, const std::vector<FilterAttempt>& attempts)
{
    std::vector<OutputGroup> discarded;
    return GroupAvailableCoins(wallet, coins, params, attempts, discarded);
}

} // namespace wallet
