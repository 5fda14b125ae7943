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

bool GroupedCoins::SortFor(const EligibilityFilter& filter, TypedOutputGroups& groups) const
{
    bool accepted{false};
    for (const Entry& entry : entries) {
        if (!entry.AcceptedBy(filter)) continue;
        groups.Add(entry.group, entry.type, entry.positive, entry.mixed);
        accepted = true;
    }
    return accepted;
}

GroupedCoins GroupCoins(const CWallet& wallet, const AvailableCoinsSet& coins, const SelectionParams& params)
{
    interfaces::Chain& chain{wallet.chain()};
    GroupedCoins grouped;
    grouped.entries.reserve(coins.Size());

    if (!params.m_group_by_destination) {
        for (const auto& [type, list] : coins.m_coins) {
            for (const std::shared_ptr<COutput>& coin : list) {
                size_t ancestors{0};
                size_t descendants{0};
                chain.mempoolAncestry(coin->prevout.hash, ancestors, descendants);
                OutputGroup group{params};
                group.Add(coin, ancestors, descendants);
                grouped.entries.push_back({std::move(group), type, /*positive=*/true, /*mixed=*/true,
                                           /*partial=*/false});
            }
        }
        return grouped;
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

    // Every coin's groups fill the mixed lists, the positive coins' groups the positive lists.
    const auto take_all{[&](GroupsByDestination& map, bool positive) {
        for (auto& [key, groups] : map) {
            // The last group of several is the partial one (it may hold fewer coins): the stricter filters spend only
            // the script's full groups.
            for (size_t i = groups.size(); i-- > 0;) {
                const bool partial{groups.size() > 1 && i == groups.size() - 1};
                grouped.entries.push_back({std::move(groups[i]), key.type, positive, !positive, partial});
            }
        }
    }};
    take_all(all_groups, /*positive=*/false);
    take_all(positive_groups, /*positive=*/true);
    return grouped;
}

FilteredGroups GroupAvailableCoins(const CWallet& wallet, const AvailableCoinsSet& coins,
                                   const SelectionParams& params, const std::vector<FilterAttempt>& attempts,
                                   std::vector<OutputGroup>& discarded)
{
    GroupedCoins grouped{GroupCoins(wallet, coins, params)};
    FilteredGroups result;
    for (GroupedCoins::Entry& entry : grouped.entries) {
        bool accepted{false};
        for (const FilterAttempt& attempt : attempts) {
            if (!entry.AcceptedBy(attempt.filter)) continue;
            result[attempt.filter].Add(entry.group, entry.type, entry.positive, entry.mixed);
            accepted = true;
        }
        if (!accepted) discarded.push_back(std::move(entry.group));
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
