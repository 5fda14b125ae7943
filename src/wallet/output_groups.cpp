#include <wallet/output_groups.h>

#include <interfaces/chain.h>
#include <script/script.h>
#include <util/check.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <cassert>
#include <tuple>

namespace wallet {

namespace {

/** Sorts groups into the filtered lists, finding each filter's entry once per grouping rather than once per group. */
class FilterSorter
{
public:
    FilterSorter(const std::vector<FilterAttempt>& attempts, FilteredGroups& result)
        : m_attempts{attempts}, m_result{result}, m_entries(attempts.size(), nullptr) {}

    /** Pushes the group under every filter that accepts it (a partial group only where partial groups are allowed);
     *  false when none did. */
    bool Push(const OutputGroup& group, OutputType type, bool positive, bool mixed, bool partial)
    {
        bool accepted{false};
        for (size_t i = 0; i < m_attempts.size(); ++i) {
            const EligibilityFilter& filter{m_attempts[i].filter};
            if (!group.IsEligible(filter)) continue;
            if (partial && !filter.allow_partial_groups) continue;
            if (!m_entries[i]) m_entries[i] = &m_result[filter];
            m_entries[i]->Add(group, type, positive, mixed);
            accepted = true;
        }
        return accepted;
    }

private:
    const std::vector<FilterAttempt>& m_attempts;
    FilteredGroups& m_result;
    std::vector<TypedOutputGroups*> m_entries; // by attempt; null until the filter accepts a group
};

/** Output script and type of a coin's group; the script is the coin's own, which the groups keep alive, so keys
 *  copy no script. */
struct DestinationKey {
    const CScript* script;
    OutputType type;

    friend bool operator<(const DestinationKey& a, const DestinationKey& b)
    {
        if (*a.script < *b.script) return true;
        if (*b.script < *a.script) return false;
        return a.type < b.type;
    }
};

using GroupsByDestination = std::map<DestinationKey, std::vector<OutputGroup>>;

void AddToDestination(GroupsByDestination& map, const DestinationKey& key, const std::shared_ptr<COutput>& coin,
                      size_t ancestors, size_t descendants, const SelectionParams& params)
{
    std::vector<OutputGroup>& groups{map[key]};
    if (groups.empty() || groups.back().coins.size() >= OUTPUT_GROUP_MAX_ENTRIES) groups.emplace_back(params);
    groups.back().Add(coin, ancestors, descendants);
}

} // namespace

FilteredGroups GroupAvailableCoins(const CWallet& wallet, const AvailableCoinsSet& coins,
                                   const SelectionParams& params, const std::vector<FilterAttempt>& attempts,
                                   std::vector<OutputGroup>& discarded)
{
    interfaces::Chain& chain{wallet.chain()};
    FilteredGroups result;
    FilterSorter sorter{attempts, result};

    if (!params.m_group_by_destination) {
        for (const auto& [type, list] : coins.m_coins) {
            for (const std::shared_ptr<COutput>& coin : list) {
                size_t ancestors{0};
                size_t descendants{0};
                chain.mempoolAncestry(coin->prevout.hash, ancestors, descendants);
                OutputGroup group{params};
                group.Add(coin, ancestors, descendants);
                if (!sorter.Push(group, type, /*positive=*/true, /*mixed=*/true, /*partial=*/false)) {
                    discarded.push_back(std::move(group));
                }
            }
        }
        return result;
    }

    // A spend takes all coins of a script or none, so that it does not link the script's remaining coins to the
    // payment later.
    GroupsByDestination all_groups;
    GroupsByDestination positive_groups;
    for (const auto& [type, list] : coins.m_coins) {
        for (const std::shared_ptr<COutput>& coin : list) {
            assert(coin->HasEffectiveValue());
            size_t ancestors{0};
            size_t descendants{0};
            chain.mempoolAncestry(coin->prevout.hash, ancestors, descendants);
            const DestinationKey key{&coin->output.scriptPubKey, type};
            if (coin->GetEffectiveValue() > 0) {
                AddToDestination(positive_groups, key, coin, ancestors, descendants, params);
            }
            AddToDestination(all_groups, key, coin, ancestors, descendants, params);
        }
    }

    const auto push_all{[&](GroupsByDestination& map, bool positive) {
        for (auto& [key, groups] : map) {
            // The last group of several is the partial one (it may hold fewer coins): the stricter filters spend only
            // the script's full groups.
            for (size_t i = groups.size(); i-- > 0;) {
                const bool partial{groups.size() > 1 && i == groups.size() - 1};
                if (!sorter.Push(groups[i], key.type, positive, !positive, partial)) {
                    discarded.push_back(std::move(groups[i]));
                }
            }
        }
    }};
    push_all(all_groups, /*positive=*/false);
    push_all(positive_groups, /*positive=*/true);
    return result;
}

FilteredGroups GroupAvailableCoins(const CWallet& wallet, const AvailableCoinsSet& coins,
                                   const SelectionParams& params, const std::vector<FilterAttempt>& attempts)
{
    std::vector<OutputGroup> discarded;
    return GroupAvailableCoins(wallet, coins, params, attempts, discarded);
}

} // namespace wallet
