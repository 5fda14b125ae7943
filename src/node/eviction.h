// Inbound-peer eviction: the record copied from each inbound peer and the orderings by which the
// candidates are protected from eviction.

#ifndef ORRINDEL_NODE_EVICTION_H
#define ORRINDEL_NODE_EVICTION_H

#include <netaddress.h>
#include <node/connection_types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

/** A plain copy of the facts about one connected peer that eviction weighs. */
struct NodeEvictionCandidate {
    int64_t id;                //!< the peer's node id
    int64_t connected;         //!< seconds since the epoch when the connection was made
    int64_t min_ping_time;     //!< microseconds
    int64_t last_block_time;   //!< seconds since the epoch of the last new block from the peer
    int64_t last_tx_time;      //!< seconds since the epoch of the last accepted transaction from it
    bool relevant_services;    //!< the peer offers the services the node looks for
    bool relay_txs;            //!< the peer relays transactions to the node
    bool bloom_filter;         //!< the peer loaded a bloom filter
    uint64_t keyed_net_group;  //!< keyed hash of the peer's network group
    bool prefer_evict;         //!< the peer's address was discouraged when it connected
    bool is_local;             //!< the peer's address is a local address
    Network network;           //!< onion for an inbound onion connection, else the grouping network
    bool noban;                //!< the peer holds both permission bits of the mask 0x50
    ConnectionType conn_type;
};

// The orderings by which the protection steps sort: in each, a comes before b when a is the more exposed to
// eviction, so that the candidates most worth keeping end up last.

/** The smaller keyed network group first. */
inline bool EvictionOrderByNetGroup(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.keyed_net_group < b.keyed_net_group;
}

/** The larger minimum ping first. */
inline bool EvictionOrderByPingDesc(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.min_ping_time > b.min_ping_time;
}

/** The later connection first. */
inline bool EvictionOrderByConnectedDesc(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.connected > b.connected;
}

/** The earlier last transaction first; then the one that does not relay, the one with a bloom filter, the later
 *  connection. */
inline bool EvictionOrderByTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.last_tx_time != b.last_tx_time) return a.last_tx_time < b.last_tx_time;
    if (a.relay_txs != b.relay_txs) return b.relay_txs;
    if (a.bloom_filter != b.bloom_filter) return a.bloom_filter;
    return a.connected > b.connected;
}

/** The earlier last block first; then the one without the relevant services, the later connection. */
inline bool EvictionOrderByBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
    if (a.relevant_services != b.relevant_services) return b.relevant_services;
    return a.connected > b.connected;
}

/** Transaction-relaying peers first, so that block-relay-only peers end up last; then as EvictionOrderByBlockTime. */
inline bool EvictionOrderBlockRelayOnly(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.relay_txs != b.relay_txs) return a.relay_txs;
    return EvictionOrderByBlockTime(a, b);
}

/**
 * Orders candidates so that those of `network` (or, with `consider_local`, the local ones) come
 * last, and among equals the longest-standing connection last: a comes first when, by the first
 * rule that separates them, b is local and a is not (only with `consider_local`), b is on
 * `network` and a is not, or a connected later (signed seconds).
 */
struct EvictionNetworkOrder {
    bool consider_local;
    Network network;

    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        if (consider_local && a.is_local != b.is_local) return b.is_local;
        if ((a.network == network) != (b.network == network)) return b.network == network;
        return a.connected > b.connected;
    }
};

/** The predicate that accepts every candidate. */
struct AcceptEveryCandidate {
    bool operator()(const NodeEvictionCandidate&) const { return true; }
};

/**
 * Sorts `candidates` with `comparison` (unstable: ties end in no defined order), then removes,
 * among the last min(k, size) of them, those that satisfy `predicate`, keeping the order of the
 * rest. The predicate is called once per candidate of that tail, front to back.
 */
template <typename Comparison, typename Predicate = AcceptEveryCandidate>
void SortAndProtectCandidates(std::vector<NodeEvictionCandidate>& candidates, Comparison comparison, size_t k,
                              Predicate predicate = {})
{
    std::sort(candidates.begin(), candidates.end(), comparison);
    const size_t tail = std::min(k, candidates.size());
    const auto tail_begin = candidates.end() - static_cast<std::ptrdiff_t>(tail);
    candidates.erase(std::remove_if(tail_begin, candidates.end(), predicate), candidates.end());
}

/**
 * Protects the candidates of disadvantaged networks (CJDNS, I2P, local peers, onion; the least represented first)
 * up to a quarter of the list, then the longest-connected ones up to half of it, by removing them from the list.
 * Leaves the rest ordered newest connection first.
 */
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates);

/**
 * The inbound peer to evict: among the inbound candidates without noban, after the protection steps, the newest
 * connection of the most represented keyed network group (only prefer-evict candidates when any is left). With
 * `force`, a candidate picked at random before the protections when they leave none. Nothing when there is no
 * candidate to evict. Consumes the list.
 */
std::optional<int64_t> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates, bool force);

#endif // ORRINDEL_NODE_EVICTION_H
