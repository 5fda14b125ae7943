#include <node/eviction.h>

#include <random.h>

#include <array>
#include <cassert>
#include <map>

namespace {

/** Removes every candidate for which `drop` holds, keeping the order of the others. */
template <typename Predicate>
void EraseCandidatesIf(std::vector<NodeEvictionCandidate>& candidates, Predicate drop)
{
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(), drop), candidates.end());
}

/** Peers that are never evicted, whatever their other fields: noban peers and every connection we made. */
void RemoveNoBanCandidates(std::vector<NodeEvictionCandidate>& candidates)
{
    EraseCandidatesIf(candidates, [](const NodeEvictionCandidate& c) { return c.noban; });
}

void RemoveNonInboundCandidates(std::vector<NodeEvictionCandidate>& candidates)
{
    EraseCandidatesIf(candidates, [](const NodeEvictionCandidate& c) { return c.conn_type != ConnectionType::INBOUND; });
}

/** A disadvantaged network of the ratio protection and how many of its candidates are still unprotected. */
struct ProtectedNetwork {
    bool is_local;
    Network network;
    size_t count;

    bool Holds(const NodeEvictionCandidate& c) const { return is_local ? c.is_local : c.network == network; }
};

} // namespace

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
{
    const size_t initial_size{candidates.size()};
    const size_t total_protect{initial_size / 2};
    const size_t network_quota{initial_size / 4};

    // The table order decides between networks of equal size; the stable sort keeps it.
    std::array<ProtectedNetwork, 4> networks{{{false, NET_CJDNS, 0},
                                              {false, NET_I2P, 0},
                                              {true, NET_MAX, 0},
                                              {false, NET_ONION, 0}}};
    for (ProtectedNetwork& n : networks) {
        n.count = static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(),
                                                    [&](const NodeEvictionCandidate& c) { return n.Holds(c); }));
    }
    std::stable_sort(networks.begin(), networks.end(),
                     [](const ProtectedNetwork& a, const ProtectedNetwork& b) { return a.count < b.count; });

    size_t num_protected{0};
    while (num_protected < network_quota) {
        const size_t with_candidates{static_cast<size_t>(
            std::count_if(networks.begin(), networks.end(), [](const ProtectedNetwork& n) { return n.count > 0; }))};
        if (with_candidates == 0) break;
        const size_t per_network{std::max<size_t>(1, (network_quota - num_protected) / with_candidates)};
        bool protected_any{false};
        for (ProtectedNetwork& n : networks) {
            if (n.count == 0) continue;
            const size_t before{candidates.size()};
            SortAndProtectCandidates(candidates, EvictionNetworkOrder{n.is_local, n.network}, per_network,
                                     [&n](const NodeEvictionCandidate& c) { return n.Holds(c); });
            const size_t removed{before - candidates.size()};
            if (removed == 0) continue;
            protected_any = true;
            num_protected += removed;
            if (num_protected >= network_quota) break;
            n.count -= removed;
        }
        if (!protected_any) break;
    }
    assert(num_protected == initial_size - candidates.size());

    // The rest of the half goes to the longest-connected; this sort leaves the list newest first.
    SortAndProtectCandidates(candidates, EvictionOrderByConnectedDesc, total_protect - num_protected);
}

std::optional<int64_t> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates, bool force)
{
    RemoveNoBanCandidates(candidates);
    RemoveNonInboundCandidates(candidates);
    if (candidates.empty()) return std::nullopt;

    // Taken before any protection, so that a forced eviction finds someone even when every peer is protected.
    std::optional<int64_t> random_pick;
    if (force) random_pick = candidates[FastRandomContext{}.NextBelow(candidates.size())].id;

    // Each step protects peers that are hard for an attacker to imitate: diverse network groups, low latency,
    // peers that recently gave us transactions or blocks, block-relay-only peers with the services we want.
    SortAndProtectCandidates(candidates, EvictionOrderByNetGroup, 4);
    SortAndProtectCandidates(candidates, EvictionOrderByPingDesc, 8);
    SortAndProtectCandidates(candidates, EvictionOrderByTxTime, 4);
    SortAndProtectCandidates(candidates, EvictionOrderBlockRelayOnly, 8, [](const NodeEvictionCandidate& c) {
        return !c.relay_txs && c.relevant_services;
    });
    SortAndProtectCandidates(candidates, EvictionOrderByBlockTime, 4);
    ProtectEvictionCandidatesByRatio(candidates);

    if (candidates.empty()) return random_pick;

    if (std::any_of(candidates.begin(), candidates.end(), [](const NodeEvictionCandidate& c) { return c.prefer_evict; })) {
        EraseCandidatesIf(candidates, [](const NodeEvictionCandidate& c) { return !c.prefer_evict; });
    }

    // The most represented group loses its newest member; between equally large groups, the one whose newest
    // member connected later; between those, the one that reached that size first. The list is newest first.
    std::map<uint64_t, std::pair<size_t, const NodeEvictionCandidate*>> groups; // size and newest member
    size_t best_size{0};
    const NodeEvictionCandidate* best_newest{nullptr};
    for (const NodeEvictionCandidate& c : candidates) {
        auto& [size, newest]{groups[c.keyed_net_group]};
        if (size++ == 0) newest = &c;
        if (size > best_size || (size == best_size && newest->connected > best_newest->connected)) {
            best_size = size;
            best_newest = newest;
        }
    }
    return best_newest->id;
}
