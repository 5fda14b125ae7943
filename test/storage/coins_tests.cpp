#include <coins.h>

#include <random.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr uint8_t DIRTY{CoinsCacheEntry::DIRTY}, FRESH{CoinsCacheEntry::FRESH};
constexpr CAmount SPENT{-1};

COutPoint CoinOutpoint(uint8_t id, uint32_t n = 0)
{
    uint256 h;
    h.data()[0] = id;
    return COutPoint{Txid::FromUint256(h), n};
}

Coin CacheCoin(CAmount value, size_t script_size = 1, int height = 1)
{
    if (value == SPENT) return Coin{};
    return Coin{CTxOut{value, CScript(std::vector<uint8_t>(script_size, 0x51))}, height, false};
}

//! A cache whose entries the tests can look at.
class TestCache : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;

    struct State {
        CAmount value;
        uint8_t flags;
        friend bool operator==(const State&, const State&) = default;
    };
    //! Value (SPENT for a spent coin) and flags of the cached entry, or nothing when not cached.
    std::optional<State> Entry(const COutPoint& op) const
    {
        const auto it{cacheCoins.find(op)};
        if (it == cacheCoins.end()) return std::nullopt;
        return State{it->second.coin.out.nValue,
                     uint8_t((it->second.IsDirty() ? DIRTY : 0) | (it->second.IsFresh() ? FRESH : 0))};
    }
    //! Puts an entry straight into the map with the given flags (value SPENT for a spent coin).
    void Put(const COutPoint& op, CAmount value, uint8_t flags, size_t script_size = 1)
    {
        auto [it, inserted]{cacheCoins.try_emplace(op, CacheCoin(value, script_size))};
        ASSERT_TRUE(inserted);
        cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
        if (flags & DIRTY) CoinsCacheEntry::SetDirty(*it, m_sentinel);
        if (flags & FRESH) CoinsCacheEntry::SetFresh(*it, m_sentinel);
    }
    size_t Usage() const { return cachedCoinsUsage; }
    size_t BucketCount() const { return cacheCoins.bucket_count(); }
};

//! A base view holding coins in a map; BatchWrite applies DIRTY entries as the database does.
class MapView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> m_coins;
    uint256 m_best;
    int m_get_calls{0};

    std::optional<Coin> GetCoin(const COutPoint& op) const override
    {
        ++const_cast<MapView*>(this)->m_get_calls;
        const auto it{m_coins.find(op)};
        if (it == m_coins.end()) return std::nullopt;
        return it->second;
    }
    uint256 GetBestBlock() const override { return m_best; }
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash) override
    {
        for (auto* e{cursor.FirstEntry()}; e != cursor.EndMarker(); e = cursor.AdvancePast(*e)) {
            if (!e->second.IsDirty()) continue;
            if (e->second.coin.IsSpent()) {
                m_coins.erase(e->first);
            } else {
                m_coins[e->first] = e->second.coin;
            }
        }
        m_best = hash;
        return true;
    }
};

TEST(CoinsCache, InsertCoinFlags)
{
    struct Case {
        std::optional<TestCache::State> before; // entry already cached
        bool overwrite;
        std::optional<TestCache::State> after;  // nullopt: logic_error, cache unchanged
    };
    const std::vector<Case> table{
        {std::nullopt, false, TestCache::State{10, DIRTY | FRESH}},
        {std::nullopt, true, TestCache::State{10, DIRTY}},
        {TestCache::State{SPENT, DIRTY}, false, TestCache::State{10, DIRTY}}, // a pending spend: never FRESH
        {TestCache::State{SPENT, FRESH}, false, TestCache::State{10, DIRTY | FRESH}},
        {TestCache::State{SPENT, DIRTY}, true, TestCache::State{10, DIRTY}},
        {TestCache::State{5, 0}, true, TestCache::State{10, DIRTY}},
        {TestCache::State{5, DIRTY | FRESH}, true, TestCache::State{10, DIRTY | FRESH}},
        {TestCache::State{5, 0}, false, std::nullopt},
        {TestCache::State{5, DIRTY}, false, std::nullopt},
    };
    for (size_t i = 0; i < table.size(); ++i) {
        const Case& c{table[i]};
        MapView base;
        TestCache cache{&base, true};
        const COutPoint op{CoinOutpoint(1)};
        if (c.before) cache.Put(op, c.before->value, c.before->flags);
        if (c.after) {
            cache.InsertCoin(op, CacheCoin(10), c.overwrite);
            EXPECT_EQ(cache.Entry(op), c.after) << i;
        } else {
            try {
                cache.InsertCoin(op, CacheCoin(10), c.overwrite);
                ADD_FAILURE() << i;
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
            }
            EXPECT_EQ(cache.Entry(op), c.before) << i;
        }
        cache.CheckConsistency();
    }
}

TEST(CoinsCache, UnspendableOutputsNeverEnter)
{
    MapView base;
    TestCache cache{&base, true};
    cache.InsertCoin(CoinOutpoint(1), Coin{CTxOut{5, CScript(std::vector<uint8_t>{0x6a, 0x01})}, 1, false}, false);
    cache.InsertCoin(CoinOutpoint(2), CacheCoin(5, MAX_STORED_SCRIPT_SIZE + 1), false);
    EXPECT_EQ(cache.CachedEntryCount(), 0u);
    cache.InsertCoin(CoinOutpoint(3), CacheCoin(5, MAX_STORED_SCRIPT_SIZE), false);
    cache.InsertCoin(CoinOutpoint(4), Coin{CTxOut{5, CScript{}}, 1, false}, false);
    EXPECT_EQ(cache.CachedEntryCount(), 2u);
    cache.CheckConsistency();
}

TEST(CoinsCache, SpendingAndLookups)
{
    MapView base;
    base.m_coins[CoinOutpoint(1)] = CacheCoin(7);
    TestCache cache{&base, true};

    // Absence is not cached; a lookup of a missing coin leaves the entry count unchanged.
    EXPECT_FALSE(cache.HaveCoin(CoinOutpoint(9)));
    EXPECT_FALSE(cache.HaveCoin(CoinOutpoint(9)));
    EXPECT_EQ(base.m_get_calls, 2);
    EXPECT_EQ(cache.CachedEntryCount(), 0u);
    EXPECT_FALSE(cache.MarkCoinSpent(CoinOutpoint(9)));

    // A coin from the base spends to a DIRTY spent entry and moves out.
    Coin undo;
    ASSERT_TRUE(cache.MarkCoinSpent(CoinOutpoint(1), &undo));
    EXPECT_EQ(undo.out.nValue, 7);
    EXPECT_EQ(cache.Entry(CoinOutpoint(1)), (TestCache::State{SPENT, DIRTY}));
    EXPECT_TRUE(cache.PeekCoin(CoinOutpoint(1)).IsSpent());
    EXPECT_FALSE(cache.GetCoin(CoinOutpoint(1)));

    // A FRESH coin simply disappears.
    cache.InsertCoin(CoinOutpoint(2), CacheCoin(3), false);
    ASSERT_TRUE(cache.MarkCoinSpent(CoinOutpoint(2)));
    EXPECT_EQ(cache.Entry(CoinOutpoint(2)), std::nullopt);

    // DropUnmodified sheds read-only entries only.
    base.m_coins[CoinOutpoint(3)] = CacheCoin(4);
    EXPECT_TRUE(cache.HaveCoin(CoinOutpoint(3)));
    EXPECT_TRUE(cache.IsCoinCached(CoinOutpoint(3)));
    cache.DropUnmodified(CoinOutpoint(3));
    cache.DropUnmodified(CoinOutpoint(1));
    EXPECT_FALSE(cache.IsCoinCached(CoinOutpoint(3)));
    EXPECT_EQ(cache.Entry(CoinOutpoint(1)), (TestCache::State{SPENT, DIRTY}));

    // A spent coin handed back by the base is cached FRESH only.
    base.m_coins[CoinOutpoint(4)] = Coin{};
    EXPECT_TRUE(cache.PeekCoin(CoinOutpoint(4)).IsSpent());
    EXPECT_EQ(cache.Entry(CoinOutpoint(4)), (TestCache::State{SPENT, FRESH}));
    cache.CheckConsistency();

    const int calls{base.m_get_calls};
    EXPECT_TRUE(PeekCoinByTxid(cache, CoinOutpoint(5).hash, 0).IsSpent());
    EXPECT_EQ(base.m_get_calls, calls);
    base.m_coins[CoinOutpoint(5, 2)] = CacheCoin(8);
    EXPECT_EQ(PeekCoinByTxid(cache, CoinOutpoint(5).hash, 3).out.nValue, 8);
    EXPECT_TRUE(PeekCoinByTxid(cache, CoinOutpoint(5).hash, 2).IsSpent());
    EXPECT_THROW(cache.Cursor(), std::logic_error);
}

TEST(CoinsCache, HaveCoinWithoutLoadingFillsNoLevel)
{
    MapView base;
    base.m_coins[CoinOutpoint(1)] = CacheCoin(7);
    base.m_coins[CoinOutpoint(2)] = Coin{}; // a spent coin handed back by the base counts as none, as in HaveCoin
    base.m_coins[CoinOutpoint(3)] = CacheCoin(4);
    base.m_coins[CoinOutpoint(4)] = CacheCoin(5);
    TestCache parent{&base, true};
    TestCache child{&parent, true};
    ASSERT_TRUE(child.MarkCoinSpent(CoinOutpoint(3)));  // spent in the child, unspent below it
    child.InsertCoin(CoinOutpoint(5), CacheCoin(6), false); // only in the child
    ASSERT_TRUE(parent.HaveCoin(CoinOutpoint(4)));      // only in the parent and the base
    const unsigned child_entries{child.CachedEntryCount()}, parent_entries{parent.CachedEntryCount()};

    for (uint8_t id = 1; id <= 6; ++id) {
        SCOPED_TRACE(int(id));
        const int calls{base.m_get_calls};
        const bool expected{id == 1 || id == 4 || id == 5};
        EXPECT_EQ(child.HaveCoinWithoutLoading(CoinOutpoint(id)), expected);
        EXPECT_EQ(child.CachedEntryCount(), child_entries);
        EXPECT_EQ(parent.CachedEntryCount(), parent_entries);
        // Only what neither cache holds is asked of the base.
        EXPECT_EQ(base.m_get_calls - calls, (id == 3 || id == 4 || id == 5) ? 0 : 1);
    }
    // The ordinary lookup agrees on each (and fills the caches, as it always did).
    for (uint8_t id = 1; id <= 6; ++id) EXPECT_EQ(child.HaveCoin(CoinOutpoint(id)), id == 1 || id == 4 || id == 5);
}

//! A database-like view: it holds only unspent coins and answers a presence question by a key lookup of its own.
class KeyLookupView : public MapView
{
public:
    int m_key_lookups{0};
    bool HaveCoinWithoutLoading(const COutPoint& op) const override
    {
        ++const_cast<KeyLookupView*>(this)->m_key_lookups;
        return m_coins.contains(op);
    }
};

TEST(CoinsCache, HaveCoinWithoutLoadingReachesTheDatabaseThroughTheErrorCatcher)
{
    // The tip's stack: a block's view over the tip cache over the error catcher over the database. A coin found only
    // in the database is found by its key lookup, not by reading it back, and nothing is cached on the way.
    KeyLookupView db;
    db.m_coins[CoinOutpoint(1)] = CacheCoin(7);
    db.m_coins[CoinOutpoint(2)] = CacheCoin(3);
    CCoinsViewErrorCatcher catcher{&db};
    TestCache tip{&catcher, true};
    TestCache view{&tip, true};
    ASSERT_TRUE(tip.MarkCoinSpent(CoinOutpoint(2))); // spent in the tip, not yet written back
    for (const auto& [id, expected] : std::vector<std::pair<uint8_t, bool>>{{1, true}, {2, false}, {3, false}}) {
        SCOPED_TRACE(int(id));
        const int lookups{db.m_key_lookups}, gets{db.m_get_calls};
        EXPECT_EQ(view.HaveCoinWithoutLoading(CoinOutpoint(id)), expected);
        EXPECT_EQ(db.m_key_lookups - lookups, id == 2 ? 0 : 1); // the tip's spent entry answers for the database
        EXPECT_EQ(db.m_get_calls, gets);
        EXPECT_EQ(view.CachedEntryCount(), 0U);
        EXPECT_EQ(tip.CachedEntryCount(), 1U);
    }
    // The loading lookup agrees on each.
    for (const auto& [id, expected] : std::vector<std::pair<uint8_t, bool>>{{1, true}, {2, false}, {3, false}}) {
        EXPECT_EQ(view.HaveCoin(CoinOutpoint(id)), expected) << int(id);
    }
}

TEST(CoinsCache, ReservingKeepsEveryEntryFlagAndAnswer)
{
    MapView base;
    base.m_coins[CoinOutpoint(1)] = CacheCoin(5);
    base.m_coins[CoinOutpoint(2)] = CacheCoin(6);
    TestCache cache{&base, true};
    // Entries of every kind: read only, spent and DIRTY, new and FRESH, and DIRTY over the base's coin.
    ASSERT_TRUE(cache.HaveCoin(CoinOutpoint(1)));
    ASSERT_TRUE(cache.MarkCoinSpent(CoinOutpoint(2)));
    cache.InsertCoin(CoinOutpoint(3), CacheCoin(8, 40), false); // a script on the heap
    cache.InsertCoin(CoinOutpoint(1, 1), CacheCoin(9), true);
    const size_t usage{cache.Usage()}, buckets{cache.BucketCount()};
    const std::vector<COutPoint> ops{CoinOutpoint(1), CoinOutpoint(2), CoinOutpoint(3), CoinOutpoint(1, 1), CoinOutpoint(4)};
    std::vector<std::optional<TestCache::State>> before;
    for (const COutPoint& op : ops) before.push_back(cache.Entry(op));

    cache.ReserveEntries(5000);
    EXPECT_GE(cache.BucketCount(), 5000U);
    EXPECT_GT(cache.BucketCount(), buckets);
    EXPECT_EQ(cache.Usage(), usage);
    cache.CheckConsistency(); // the list of flagged entries survived the rehash
    for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(cache.Entry(ops[i]), before[i]) << i;
    // Filling the reserved room rehashes no more.
    const size_t reserved{cache.BucketCount()};
    for (uint32_t n = 0; n < 4000; ++n) cache.InsertCoin(CoinOutpoint(9, n), CacheCoin(1), false);
    EXPECT_EQ(cache.BucketCount(), reserved);

    ASSERT_TRUE(cache.WriteBackAndClear());
    EXPECT_EQ(base.m_coins.size(), 4003U);
    EXPECT_FALSE(base.m_coins.contains(CoinOutpoint(2)));
    EXPECT_EQ(base.m_coins.at(CoinOutpoint(3)).out.nValue, 8);
    EXPECT_EQ(base.m_coins.at(CoinOutpoint(1, 1)).out.nValue, 9);
}

TEST(CoinsCache, TransactionOutputsAndInputs)
{
    MapView base;
    TestCache cache{&base, true};
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vout = {CTxOut{50, CScript(std::vector<uint8_t>{0x51})}, CTxOut{0, CScript(std::vector<uint8_t>{0x6a})}};
    const CTransaction cb{coinbase};
    EXPECT_TRUE(cache.HasAllInputs(cb));
    AddTransactionOutputsToCache(cache, cb, 100);
    AddTransactionOutputsToCache(cache, cb, 101); // coinbase outputs may replace
    EXPECT_EQ(cache.CachedEntryCount(), 1u);
    EXPECT_EQ(cache.PeekCoin(COutPoint{cb.GetHash(), 0}).nHeight, 101u);
    EXPECT_TRUE(cache.PeekCoin(COutPoint{cb.GetHash(), 0}).IsCoinBase());

    CMutableTransaction spend;
    spend.vin = {CTxIn{cb.GetHash(), 0}, CTxIn{cb.GetHash(), 1}};
    spend.vout = {CTxOut{10, CScript{}}};
    EXPECT_FALSE(cache.HasAllInputs(CTransaction{spend}));
    spend.vin.pop_back();
    EXPECT_TRUE(cache.HasAllInputs(CTransaction{spend}));
    const CTransaction tx{spend};
    AddTransactionOutputsToCache(cache, tx, 102);
    EXPECT_THROW(AddTransactionOutputsToCache(cache, tx, 102), std::logic_error);
    AddTransactionOutputsToCache(cache, tx, 103, /*check_for_overwrite=*/true);
    EXPECT_EQ(cache.PeekCoin(COutPoint{tx.GetHash(), 0}).nHeight, 103u);
    cache.CheckConsistency();
}

// Merge rules of a child cache into its parent cache: parent entry before, child entry, parent entry after.
TEST(CoinsCache, BatchWriteMergeRules)
{
    using S = TestCache::State;
    struct Case {
        std::optional<S> parent, child, result;
        bool throws{false};
    };
    const std::vector<Case> table{
        {std::nullopt, S{SPENT, FRESH}, std::nullopt},            // spent coin loaded from the parent: nothing
        {std::nullopt, S{5, 0}, std::nullopt},                    // unmodified
        {std::nullopt, S{SPENT, DIRTY | FRESH}, std::nullopt},     // created and spent in the child
        {std::nullopt, S{5, DIRTY}, S{5, DIRTY}},
        {std::nullopt, S{5, DIRTY | FRESH}, S{5, DIRTY | FRESH}},
        {std::nullopt, S{SPENT, DIRTY}, S{SPENT, DIRTY}},
        {S{3, 0}, S{5, DIRTY}, S{5, DIRTY}},
        {S{3, 0}, S{SPENT, DIRTY}, S{SPENT, DIRTY}},
        {S{3, DIRTY | FRESH}, S{SPENT, DIRTY}, std::nullopt},      // FRESH in the parent: spend drops it
        {S{3, DIRTY | FRESH}, S{5, DIRTY}, S{5, DIRTY | FRESH}},   // keeps its FRESH
        {S{SPENT, DIRTY}, S{5, DIRTY | FRESH}, S{5, DIRTY}},       // never newly FRESH
        {S{SPENT, FRESH}, S{5, DIRTY | FRESH}, S{5, DIRTY | FRESH}},
        {S{3, 0}, S{5, DIRTY | FRESH}, S{3, 0}, true},
        {S{3, DIRTY}, S{5, DIRTY | FRESH}, S{3, DIRTY}, true},
    };
    for (const bool keep : {false, true}) {
        for (size_t i = 0; i < table.size(); ++i) {
            const Case& c{table[i]};
            MapView base;
            TestCache parent{&base, true};
            TestCache child{&parent, true};
            const COutPoint op{CoinOutpoint(1)};
            if (c.parent) parent.Put(op, c.parent->value, c.parent->flags);
            if (c.child) child.Put(op, c.child->value, c.child->flags, /*script_size=*/100);
            uint256 hash;
            hash.data()[0] = 9;
            child.SetBestBlockHash(hash);
            if (c.throws) {
                try {
                    keep ? child.WriteBackAndKeep() : child.WriteBackAndClear();
                    ADD_FAILURE() << i;
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "FRESH flag misapplied to coin that exists in parent cache");
                }
            } else {
                ASSERT_TRUE(keep ? child.WriteBackAndKeep() : child.WriteBackAndClear()) << i;
                EXPECT_EQ(parent.GetBestBlock(), hash) << i;
            }
            EXPECT_EQ(parent.Entry(op), c.result) << "case " << i << (keep ? " keep" : " clear");
            parent.CheckConsistency();
            if (c.throws) continue;
            child.CheckConsistency();
            if (keep) {
                // Only unspent entries stay, clean.
                const auto left{child.Entry(op)};
                if (c.child && c.child->value != SPENT) {
                    EXPECT_EQ(left, (S{c.child->value, 0})) << i;
                } else {
                    EXPECT_EQ(left, std::nullopt) << i;
                }
            } else {
                EXPECT_EQ(child.CachedEntryCount(), 0u);
                EXPECT_EQ(child.Usage(), 0u);
            }
        }
    }
}

TEST(CoinsCache, MemoryUsageCountsChunksBucketsAndScripts)
{
    MapView base;
    TestCache cache{&base, true};
    const auto expected_empty{[&] {
        return memusage::MallocUsage(COINS_CACHE_CHUNK_SIZE) + 48 + memusage::MallocUsage(8 * cache.BucketCount());
    }};
    EXPECT_EQ(cache.MemoryUsage(), expected_empty());
    cache.InsertCoin(CoinOutpoint(1), CacheCoin(1, 36), false); // inline
    EXPECT_EQ(cache.Usage(), 0u);
    cache.InsertCoin(CoinOutpoint(2), CacheCoin(1, 37), false); // heap: A(37) = 64
    EXPECT_EQ(cache.Usage(), 64u);
    EXPECT_EQ(memusage::MallocUsage(24), 48u);
    EXPECT_EQ(memusage::MallocUsage(0), 0u);
    for (uint32_t i = 0; i < 20000; ++i) cache.InsertCoin(CoinOutpoint(3, i), CacheCoin(1, 40), false);
    EXPECT_GT(cache.MemoryUsage(), 2 * (memusage::MallocUsage(COINS_CACHE_CHUNK_SIZE) + 48));
    cache.CheckConsistency();
    ASSERT_TRUE(cache.WriteBackAndClear());
    EXPECT_EQ(cache.Usage(), 0u);
    EXPECT_EQ(cache.MemoryUsage(), expected_empty());
    EXPECT_EQ(base.m_coins.size(), 20002u);
}

// Random operations on a stack of caches over a base, against a plain map of what the top should show.
TEST(CoinsCache, RandomStackMatchesReference)
{
    FastRandomContext rng{uint256{}};
    MapView base;
    std::map<COutPoint, CAmount> reference;
    std::vector<std::unique_ptr<TestCache>> stack;
    stack.push_back(std::make_unique<TestCache>(&base, true));
    for (int step = 0; step < 40000; ++step) {
        TestCache& top{*stack.back()};
        const COutPoint op{CoinOutpoint(uint8_t(rng.NextBelow(8)), uint32_t(rng.NextBelow(16)))};
        const auto ref{reference.find(op)};
        const bool unspent{ref != reference.end()};
        switch (rng.NextBelow(10)) {
        case 0: case 1: case 2: {
            const CAmount v{CAmount(rng.NextBelow(1000))};
            const bool overwrite{unspent || rng.NextBelow(2) == 0};
            top.InsertCoin(op, CacheCoin(v, 1 + rng.NextBelow(60)), overwrite);
            reference[op] = v;
            break;
        }
        case 3: case 4: {
            Coin out;
            // The probe that fills no cache answers as HaveCoin does, from every depth of the stack.
            const unsigned entries{top.CachedEntryCount()};
            EXPECT_EQ(top.HaveCoinWithoutLoading(op), unspent);
            EXPECT_EQ(top.CachedEntryCount(), entries);
            const bool had{top.HaveCoin(op)};
            EXPECT_EQ(had, unspent);
            if (had) {
                ASSERT_TRUE(top.MarkCoinSpent(op, &out));
                EXPECT_EQ(out.out.nValue, ref->second);
                reference.erase(op);
            }
            break;
        }
        case 5: case 6: {
            const auto coin{top.GetCoin(op)};
            ASSERT_EQ(coin.has_value(), unspent);
            if (unspent) {
                EXPECT_EQ(coin->out.nValue, ref->second);
            }
            if (rng.NextBelow(4) == 0) top.DropUnmodified(op);
            break;
        }
        case 7:
            if (stack.size() < 4) stack.push_back(std::make_unique<TestCache>(stack.back().get(), true));
            break;
        case 8:
            if (stack.size() > 1) {
                ASSERT_TRUE(rng.NextBelow(2) ? top.WriteBackAndKeep() : top.WriteBackAndClear());
                top.CheckConsistency();
                stack.pop_back();
            }
            break;
        case 9:
            ASSERT_TRUE(rng.NextBelow(2) ? top.WriteBackAndKeep() : top.WriteBackAndClear());
            break;
        }
        if (step % 500 == 0) {
            for (const auto& c : stack) c->CheckConsistency();
        }
    }
    while (!stack.empty()) {
        ASSERT_TRUE(stack.back()->WriteBackAndClear());
        stack.pop_back();
    }
    std::map<COutPoint, CAmount> in_base;
    for (const auto& [op, coin] : base.m_coins) in_base[op] = coin.out.nValue;
    EXPECT_EQ(in_base, reference);
}

class ThrowingView : public CCoinsView
{
public:
    std::optional<Coin> GetCoin(const COutPoint&) const override { throw std::runtime_error("disk on fire"); }
};

TEST(CoinsViewErrorCatcherDeathTest, ReadFailureRunsCallbacksAndAborts)
{
    ThrowingView failing;
    CCoinsViewErrorCatcher catcher{&failing};
    catcher.AddReadFailureCallback([] { std::fputs("callback ran\n", stderr); });
    EXPECT_DEATH(catcher.GetCoin(CoinOutpoint(1)), "callback ran");
    EXPECT_DEATH(catcher.HaveCoin(CoinOutpoint(1)), "callback ran");
    EXPECT_DEATH(catcher.HaveCoinWithoutLoading(CoinOutpoint(1)), "callback ran");
}

} // namespace
