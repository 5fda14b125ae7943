#include <node/blockindex_order.h>
#include <node/eviction.h>
#include <node/miner.h>
#include <policy/coin_age_priority.h>
#include <uint256.h>
#include <util/feefrac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <utility>
#include <vector>

namespace {

// --- Eviction -----------------------------------------------------------------------------------

NodeEvictionCandidate Candidate(int64_t id, Network network, int64_t connected, bool is_local = false)
{
    return NodeEvictionCandidate{id, connected, 0, 0, 0, false, false, false, 0, false, is_local, network, false,
                                 ConnectionType::INBOUND};
}

std::vector<int64_t> Ids(const std::vector<NodeEvictionCandidate>& candidates)
{
    std::vector<int64_t> ids;
    for (const auto& c : candidates) ids.push_back(c.id);
    return ids;
}

// A caller-supplied comparison function, as the eviction steps pass them.
bool ByKeyedNetGroup(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.keyed_net_group < b.keyed_net_group;
}

} // namespace

TEST(EvictionNetworkOrder, OtherNetworksFirstThenOldestLast)
{
    std::vector<NodeEvictionCandidate> c{Candidate(1, NET_ONION, 100), Candidate(2, NET_IPV4, 50),
                                         Candidate(3, NET_ONION, 200), Candidate(4, NET_IPV4, 300)};
    std::sort(c.begin(), c.end(), EvictionNetworkOrder{false, NET_ONION});
    EXPECT_EQ(Ids(c), (std::vector<int64_t>{4, 2, 3, 1})); // IPv4/300, IPv4/50, onion/200, onion/100
}

TEST(EvictionNetworkOrder, LocalFlagRules)
{
    const auto local = Candidate(1, NET_IPV4, 10, true);
    const auto remote = Candidate(2, NET_IPV4, 10, false);
    // Without consider_local the flag is never read: same network and time are equivalent.
    const EvictionNetworkOrder ignore_local{false, NET_IPV4};
    EXPECT_FALSE(ignore_local(local, remote));
    EXPECT_FALSE(ignore_local(remote, local));

    // With it, the local flag outranks the network: the local candidate goes last even though
    // only the other one is on the ordering's network.
    const EvictionNetworkOrder by_local{true, NET_I2P};
    const auto remote_i2p = Candidate(3, NET_I2P, 10, false);
    EXPECT_TRUE(by_local(remote_i2p, local));
    EXPECT_FALSE(by_local(local, remote_i2p));
}

TEST(EvictionNetworkOrder, ConnectionTimesCompareSigned)
{
    const EvictionNetworkOrder order{false, NET_ONION};
    const auto negative = Candidate(1, NET_IPV4, -5);
    const auto zero = Candidate(2, NET_IPV4, 0);
    EXPECT_TRUE(order(zero, negative)); // the negative time is the oldest: last
    EXPECT_FALSE(order(negative, zero));
}

TEST(SortAndProtectCandidates, ProtectsMatchingCandidatesOfTheTailInOrder)
{
    std::vector<NodeEvictionCandidate> c{Candidate(1, NET_ONION, 100), Candidate(2, NET_IPV4, 50),
                                         Candidate(3, NET_ONION, 200), Candidate(4, NET_IPV4, 300),
                                         Candidate(5, NET_IPV4, 10)};
    // Sorted: 4, 2, 5, 3, 1; the tail of 3 is 5, 3, 1, of which the onion ones are protected.
    std::vector<int64_t> asked;
    SortAndProtectCandidates(c, EvictionNetworkOrder{false, NET_ONION}, 3, [&](const NodeEvictionCandidate& n) {
        asked.push_back(n.id);
        return n.network == NET_ONION;
    });
    EXPECT_EQ(Ids(c), (std::vector<int64_t>{4, 2, 5}));
    EXPECT_EQ(asked, (std::vector<int64_t>{5, 3, 1})); // once each, front to back

    // k beyond the size protects from the whole list; the default predicate protects them all.
    std::vector<NodeEvictionCandidate> groups{Candidate(1, NET_IPV4, 0), Candidate(2, NET_IPV4, 0)};
    groups[0].keyed_net_group = 9;
    groups[1].keyed_net_group = 3;
    SortAndProtectCandidates(groups, ByKeyedNetGroup, 1);
    EXPECT_EQ(Ids(groups), std::vector<int64_t>{2});
    SortAndProtectCandidates(groups, ByKeyedNetGroup, 10);
    EXPECT_TRUE(groups.empty());
    SortAndProtectCandidates(groups, ByKeyedNetGroup, 4); // an empty list stays empty
    EXPECT_TRUE(groups.empty());
}

// --- Mempool entries ----------------------------------------------------------------------------

namespace {

/** Stands in for a mempool entry: the accessors the block-assembly orderings read. */
struct FakeEntry {
    uint64_t ancestors{1};
    int64_t fee{0};
    int64_t vsize{1};
    uint256 txid;
    mutable int size_calls{0};

    struct Tx {
        const uint256& hash;
        const uint256& GetHash() const { return hash; }
    };
    uint64_t GetCountWithAncestors() const { return ancestors; }
    int64_t GetBaseFee() const { return fee; }
    int64_t GetTxSize() const
    {
        ++size_calls;
        return vsize;
    }
    Tx GetTx() const { return Tx{txid}; }
};
using FakeIter = std::list<FakeEntry>::const_iterator;

/** A txid whose first stored byte is `first` and last stored byte `last`; its hex text shows the
 *  last byte first. */
uint256 TxidBytes(uint8_t first, uint8_t last)
{
    uint256 id;
    id.data()[0] = first;
    id.data()[31] = last;
    return id;
}

} // namespace

TEST(AncestorCountOrder, CountsUnsignedThenTxidInStoredByteOrder)
{
    std::list<FakeEntry> pool;
    // a sorts before b by stored byte 0 although b's hex text ("01...") sorts first.
    pool.push_back({.ancestors = 2, .txid = TxidBytes(0x01, 0xff)});
    pool.push_back({.ancestors = 2, .txid = TxidBytes(0x02, 0x01)});
    pool.push_back({.ancestors = std::numeric_limits<uint64_t>::max(), .txid = TxidBytes(0x00, 0x00)});
    pool.push_back({.ancestors = 1, .txid = TxidBytes(0xff, 0xff)});
    // The hex texts order the other way round.
    ASSERT_GT(pool.begin()->txid.GetHex(), std::next(pool.begin())->txid.GetHex());

    std::vector<FakeIter> entries;
    for (auto it = pool.cbegin(); it != pool.cend(); ++it) entries.push_back(it);
    std::sort(entries.begin(), entries.end(), node::AncestorCountOrder{});
    std::vector<uint64_t> counts;
    for (const auto& it : entries) counts.push_back(it->ancestors);
    EXPECT_EQ(counts, (std::vector<uint64_t>{1, 2, 2, std::numeric_limits<uint64_t>::max()}));
    EXPECT_EQ(entries[1]->txid, TxidBytes(0x01, 0xff));
    EXPECT_EQ(entries[2]->txid, TxidBytes(0x02, 0x01));
}

TEST(CoinAgePriorityOrder, HeapTopByPriorityThenBaseFeeRateThenGreaterTxid)
{
    std::list<FakeEntry> pool;
    pool.push_back({.fee = 1000, .vsize = 100, .txid = TxidBytes(0x01, 0)}); // rate 10
    pool.push_back({.fee = 2000, .vsize = 200, .txid = TxidBytes(0x02, 0)}); // rate 10, greater txid
    pool.push_back({.fee = 3000, .vsize = 100, .txid = TxidBytes(0x00, 0)}); // rate 30
    pool.push_back({.fee = 1, .vsize = 1000, .txid = TxidBytes(0x03, 0)});   // high priority, tiny rate
    auto it = pool.cbegin();
    const FakeIter rate10_low = it++, rate10_high = it++, rate30 = it++, prioritised = it++;

    std::vector<std::pair<double, FakeIter>> heap{
        {5.0, rate10_low}, {5.0, rate10_high}, {5.0, rate30}, {9.0, prioritised}};
    std::make_heap(heap.begin(), heap.end(), CoinAgePriorityOrder{});
    std::vector<FakeIter> popped;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), CoinAgePriorityOrder{});
        popped.push_back(heap.back().second);
        heap.pop_back();
    }
    EXPECT_EQ(popped, (std::vector<FakeIter>{prioritised, rate30, rate10_high, rate10_low}));

    // Sizes are read afresh in every comparison that reaches the fee rates, never otherwise.
    const int before = rate10_low->size_calls;
    EXPECT_TRUE(CoinAgePriorityOrder{}(std::pair{1.0, rate10_low}, std::pair{2.0, rate10_high}));
    EXPECT_EQ(rate10_low->size_calls, before);
    EXPECT_TRUE(CoinAgePriorityOrder{}(std::pair{1.0, rate10_low}, std::pair{1.0, rate10_high}));
    EXPECT_EQ(rate10_low->size_calls, before + 1);

    // A NaN priority is below nothing and nothing is below it.
    const double nan = std::nan("");
    EXPECT_FALSE(CoinAgePriorityOrder{}(std::pair{nan, rate10_low}, std::pair{1.0, rate30}));
    EXPECT_FALSE(CoinAgePriorityOrder{}(std::pair{1.0, rate30}, std::pair{nan, rate10_low}));
}

// --- Fee-rate diagram chunks and block-index heights -------------------------------------------

TEST(FeeFracDescendingOrder, HigherRateFirstThenSmallerSize)
{
    const struct {
        std::vector<FeeFrac> chunks, sorted;
    } cases[]{
        {{{100, 10}, {200, 20}, {50, 1}}, {{50, 1}, {100, 10}, {200, 20}}},
        {{{0, 30}, {0, 5}, {0, 10}}, {{0, 5}, {0, 10}, {0, 30}}},
        {{{1, 3}, {-1, 2}, {1, 2}}, {{1, 2}, {1, 3}, {-1, 2}}},
        // Products beyond 64 bits are still exact.
        {{{INT64_MAX, 2}, {INT64_MAX - 1, 1}}, {{INT64_MAX - 1, 1}, {INT64_MAX, 2}}},
    };
    for (const auto& c : cases) {
        std::vector<FeeFrac> chunks = c.chunks;
        std::sort(chunks.begin(), chunks.end(), std::greater<FeeFrac>{});
        EXPECT_EQ(chunks, c.sorted);
    }
}

TEST(BlockIndexHeightOrder, LowerHeightsFirst)
{
    struct Index {
        int nHeight;
        int tag;
    };
    std::vector<Index> storage{{5, 0}, {-1, 1}, {3, 2}, {5, 3}, {0, 4}};
    std::vector<const Index*> refs;
    for (const Index& i : storage) refs.push_back(&i);
    std::sort(refs.begin(), refs.end(), node::BlockIndexHeightOrder{});
    std::vector<int> heights;
    for (const Index* i : refs) heights.push_back(i->nHeight);
    EXPECT_EQ(heights, (std::vector<int>{-1, 0, 3, 5, 5})); // equal heights in no defined order
    EXPECT_TRUE(node::BlockIndexHeightOrder{}(storage[1], storage[0]));
}
