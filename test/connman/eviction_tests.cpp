// Inbound eviction: which candidates the protection steps keep, and which one SelectNodeToEvict gives up.

#include <node/eviction.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace {

/** An inbound IPv4 candidate that wins no protection on its own: its own group, average ping, nothing relayed yet. */
NodeEvictionCandidate PlainCandidate(int64_t id)
{
    return NodeEvictionCandidate{.id = id,
                                 .connected = 1000 + id,
                                 .min_ping_time = 1000,
                                 .last_block_time = 0,
                                 .last_tx_time = 0,
                                 .relevant_services = false,
                                 .relay_txs = true,
                                 .bloom_filter = false,
                                 .keyed_net_group = static_cast<uint64_t>(100 + id),
                                 .prefer_evict = false,
                                 .is_local = false,
                                 .network = NET_IPV4,
                                 .noban = false,
                                 .conn_type = ConnectionType::INBOUND};
}

std::vector<NodeEvictionCandidate> PlainCandidates(int64_t first_id, size_t count)
{
    std::vector<NodeEvictionCandidate> out;
    for (size_t i = 0; i < count; ++i) out.push_back(PlainCandidate(first_id + static_cast<int64_t>(i)));
    return out;
}

/**
 * 20 candidates (ids 900..919) that each win exactly one of the five sorted protections (the 4 largest groups, the
 * 8 lowest pings, the 4 latest transactions, the 4 latest blocks), and 6 long-connected ones (ids 950..955) that
 * the ratio step's connection-time half takes when 12 remain: so that the candidates a test adds beside them meet
 * the final choice untouched.
 */
std::vector<NodeEvictionCandidate> ProtectionAbsorbers()
{
    std::vector<NodeEvictionCandidate> out;
    for (int64_t i = 0; i < 20; ++i) {
        NodeEvictionCandidate c{PlainCandidate(900 + i)};
        if (i < 4) {
            c.keyed_net_group = 10'000 + static_cast<uint64_t>(i);
        } else if (i < 12) {
            c.min_ping_time = 1;
        } else if (i < 16) {
            c.last_tx_time = 5000;
        } else {
            c.last_block_time = 5000;
        }
        out.push_back(c);
    }
    for (int64_t i = 0; i < 6; ++i) {
        NodeEvictionCandidate c{PlainCandidate(950 + i)};
        c.connected = i; // far older than everyone else
        out.push_back(c);
    }
    return out;
}

std::set<int64_t> IdsOf(const std::vector<NodeEvictionCandidate>& candidates)
{
    std::set<int64_t> ids;
    for (const NodeEvictionCandidate& c : candidates) ids.insert(c.id);
    return ids;
}

} // namespace

TEST(InboundEviction, UpToTwentyLikeCandidatesAreAllProtected)
{
    // Up to 12 the group and ping protections take everyone; up to 20 the transaction and block ones help out.
    for (size_t n = 0; n <= 20; ++n) {
        EXPECT_EQ(SelectNodeToEvict(PlainCandidates(0, n), /*force=*/false), std::nullopt) << n;
    }
    EXPECT_TRUE(SelectNodeToEvict(PlainCandidates(0, 21), /*force=*/false).has_value());
}

TEST(InboundEviction, ForceEvictsTheRandomPickWhenEveryoneIsProtected)
{
    std::set<int64_t> picked;
    for (int round = 0; round < 200; ++round) {
        const std::optional<int64_t> id{SelectNodeToEvict(PlainCandidates(0, 5), /*force=*/true)};
        ASSERT_TRUE(id.has_value());
        ASSERT_GE(*id, 0);
        ASSERT_LT(*id, 5);
        picked.insert(*id);
    }
    EXPECT_GT(picked.size(), 1u); // a random pick, not a fixed one

    // The pick is made only among the candidates that may be evicted at all.
    std::vector<NodeEvictionCandidate> unevictable{PlainCandidates(0, 3)};
    unevictable[0].noban = true;
    unevictable[1].conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    unevictable[2].conn_type = ConnectionType::MANUAL;
    EXPECT_EQ(SelectNodeToEvict(std::move(unevictable), /*force=*/true), std::nullopt);
}

TEST(InboundEviction, OutboundAndNobanPeersAreNeverEvicted)
{
    const ConnectionType never[]{ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL, ConnectionType::FEELER,
                                 ConnectionType::BLOCK_RELAY, ConnectionType::ADDR_FETCH};
    for (const bool force : {false, true}) {
        // 40 unprotectable peers, all in one group and all preferred for eviction, next to 25 plain inbound ones.
        std::vector<NodeEvictionCandidate> candidates{PlainCandidates(0, 25)};
        std::set<int64_t> exempt;
        for (int64_t i = 0; i < 40; ++i) {
            NodeEvictionCandidate c{PlainCandidate(100 + i)};
            c.keyed_net_group = 1;
            c.prefer_evict = true;
            c.connected = 9999;
            if (i % 6 == 5) {
                c.noban = true;
            } else {
                c.conn_type = never[i % 6];
            }
            candidates.push_back(c);
            exempt.insert(c.id);
        }
        for (int round = 0; round < 20; ++round) {
            const std::optional<int64_t> id{SelectNodeToEvict(std::vector{candidates}, force)};
            ASSERT_TRUE(id.has_value());
            EXPECT_FALSE(exempt.contains(*id)) << *id;
        }
    }
}

TEST(InboundEviction, TheLargestGroupLosesItsNewestMember)
{
    struct Row {
        std::vector<std::pair<uint64_t, int64_t>> members; // (group, connect time) of ids 0, 1, ...
        int64_t evicted;
    };
    const Row rows[]{
        // Two groups of three: the one whose newest member connected later loses that member.
        {{{1, 2000}, {1, 2001}, {1, 2002}, {2, 2003}, {2, 2004}, {2, 2005}}, 5},
        {{{1, 2000}, {1, 2001}, {1, 2005}, {2, 2003}, {2, 2004}, {2, 2002}}, 2},
        // Size comes before recency: the pair beats the newest lone peer.
        {{{1, 2000}, {1, 2001}, {2, 2005}, {3, 2004}, {4, 2003}, {5, 2002}}, 1},
    };
    for (const Row& row : rows) {
        std::vector<NodeEvictionCandidate> candidates{ProtectionAbsorbers()};
        for (size_t i = 0; i < row.members.size(); ++i) {
            NodeEvictionCandidate c{PlainCandidate(static_cast<int64_t>(i))};
            c.keyed_net_group = row.members[i].first;
            c.connected = row.members[i].second;
            candidates.push_back(c);
        }
        EXPECT_EQ(SelectNodeToEvict(std::move(candidates), /*force=*/false), row.evicted);
    }
}

TEST(InboundEviction, PreferEvictWinsUnlessAlreadyProtected)
{
    // Five in one group would lose their newest; the lone prefer-evict peer goes instead.
    std::vector<NodeEvictionCandidate> candidates{ProtectionAbsorbers()};
    for (int64_t i = 0; i < 5; ++i) {
        NodeEvictionCandidate c{PlainCandidate(i)};
        c.keyed_net_group = 1;
        c.connected = 3000 + i;
        candidates.push_back(c);
    }
    NodeEvictionCandidate discouraged{PlainCandidate(7)};
    discouraged.prefer_evict = true;
    discouraged.connected = 2000;
    candidates.push_back(discouraged);
    EXPECT_EQ(SelectNodeToEvict(std::vector{candidates}, /*force=*/false), 7);

    // The same peer with the lowest ping is protected before the preference counts.
    candidates.back().min_ping_time = 0;
    EXPECT_EQ(SelectNodeToEvict(std::move(candidates), /*force=*/false), 4);
}

TEST(InboundEviction, RatioProtectsDisadvantagedNetworksThenTheLongestConnected)
{
    struct Row {
        const char* what;
        std::vector<std::pair<Network, bool>> special; // (network, is local) of the first candidates
        size_t total;
        size_t special_protected; // how many of the special candidates end protected
    };
    const Row rows[]{
        // 40 with 4 onion: the first pass protects all 4 (quota 10), the second finds no network left, and the
        // longest-connected 16 of the other 36 follow.
        {"four onion of forty", std::vector<std::pair<Network, bool>>(4, {NET_ONION, false}), 40, 4},
        // 16 with 2 local and 3 I2P: quota 4, 2 per network, the local pair first (fewer), then 2 of the I2P peers.
        {"local and I2P share the quota",
         {{NET_IPV4, true}, {NET_IPV4, true}, {NET_I2P, false}, {NET_I2P, false}, {NET_I2P, false}}, 16, 4},
        // 8 with 1 CJDNS peer: quota 2, one pass protects it, then a pass protects nothing more.
        {"a lone CJDNS peer", {{NET_CJDNS, false}}, 8, 1},
    };
    for (const Row& row : rows) {
        std::vector<NodeEvictionCandidate> candidates{PlainCandidates(0, row.total)};
        for (size_t i = 0; i < row.special.size(); ++i) {
            candidates[i].network = row.special[i].first;
            candidates[i].is_local = row.special[i].second;
            candidates[i].connected = 5000 + static_cast<int64_t>(i); // the newest: only the network protects them
        }
        const std::vector<NodeEvictionCandidate> before{candidates};
        ProtectEvictionCandidatesByRatio(candidates);
        const std::set<int64_t> left{IdsOf(candidates)};
        EXPECT_EQ(candidates.size(), row.total - row.total / 2) << row.what;
        size_t special_left{0};
        for (size_t i = 0; i < row.special.size(); ++i) special_left += left.contains(before[i].id);
        EXPECT_EQ(row.special.size() - special_left, row.special_protected) << row.what;
        // The plain candidates protected are the longest-connected: every plain one left is newer than every plain
        // one protected.
        int64_t oldest_left{INT64_MAX}, newest_protected{INT64_MIN};
        for (size_t i = row.special.size(); i < before.size(); ++i) {
            if (left.contains(before[i].id)) {
                oldest_left = std::min(oldest_left, before[i].connected);
            } else {
                newest_protected = std::max(newest_protected, before[i].connected);
            }
        }
        EXPECT_LT(newest_protected, oldest_left) << row.what;
        // Newest connection first, as the group choice needs.
        EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end(), EvictionOrderByConnectedDesc)) << row.what;
    }
}

TEST(InboundEviction, OrderingsPutTheMoreExposedFirst)
{
    const NodeEvictionCandidate base{PlainCandidate(0)};
    const auto with = [&](auto change) {
        NodeEvictionCandidate c{base};
        change(c);
        return c;
    };
    // Each pair: a is more exposed than b under the ordering, and not the other way round.
    struct Pair {
        bool (*order)(const NodeEvictionCandidate&, const NodeEvictionCandidate&);
        NodeEvictionCandidate a, b;
        const char* what;
    };
    const Pair pairs[]{
        {EvictionOrderByNetGroup, with([](auto& c) { c.keyed_net_group = 1; }), with([](auto& c) { c.keyed_net_group = 2; }), "group"},
        {EvictionOrderByPingDesc, with([](auto& c) { c.min_ping_time = 9; }), with([](auto& c) { c.min_ping_time = 3; }), "ping"},
        {EvictionOrderByConnectedDesc, with([](auto& c) { c.connected = 9; }), with([](auto& c) { c.connected = 3; }), "connected"},
        {EvictionOrderByTxTime, with([](auto& c) { c.last_tx_time = 1; }), with([](auto& c) { c.last_tx_time = 2; }), "tx time"},
        {EvictionOrderByTxTime, with([](auto& c) { c.relay_txs = false; }), base, "tx relay"},
        {EvictionOrderByTxTime, with([](auto& c) { c.bloom_filter = true; }), base, "tx bloom"},
        {EvictionOrderByTxTime, with([](auto& c) { c.connected = 5000; }), base, "tx connected"},
        {EvictionOrderByBlockTime, with([](auto& c) { c.last_block_time = 1; }), with([](auto& c) { c.last_block_time = 2; }), "block time"},
        {EvictionOrderByBlockTime, base, with([](auto& c) { c.relevant_services = true; }), "block services"},
        {EvictionOrderByBlockTime, with([](auto& c) { c.connected = 5000; }), base, "block connected"},
        {EvictionOrderBlockRelayOnly, base, with([](auto& c) { c.relay_txs = false; c.last_block_time = -5; }), "relay first"},
        {EvictionOrderBlockRelayOnly, with([](auto& c) { c.last_block_time = 1; }), with([](auto& c) { c.last_block_time = 2; }), "relay block time"},
    };
    for (const Pair& p : pairs) {
        EXPECT_TRUE(p.order(p.a, p.b)) << p.what;
        EXPECT_FALSE(p.order(p.b, p.a)) << p.what;
    }
}
