#include <script/sigcache.h>

#include <crypto/sha256.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Entries whose eight words all have the given top bits, so in a table of 2^k slots every location is the same.
uint256 EntryAtSlot(uint32_t top_word, uint8_t tag)
{
    uint256 e;
    for (int k = 0; k < 8; ++k) {
        const uint32_t w = top_word | tag;
        std::memcpy(e.data() + 4 * k, &w, 4); // test host is little-endian (x86-64)
    }
    return e;
}

uint256 Numbered(uint32_t i)
{
    uint256 e;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(&i), sizeof(i)).Finalize(e.data());
    return e;
}

TEST(CuckooTable, SetupSizes)
{
    struct Case {
        uint32_t requested, size;
        uint8_t depth;
        uint32_t epoch;
    };
    for (const Case& c : {Case{0, 2, 1, 1}, Case{1, 2, 1, 1}, Case{3, 3, 1, 1}, Case{524288, 524288, 19, 235929},
                          Case{1048576, 1048576, 20, 471859}}) {
        SCOPED_TRACE(c.requested);
        CuckooTable t;
        EXPECT_EQ(t.Setup(c.requested), c.size);
        EXPECT_EQ(t.Size(), c.size);
        EXPECT_EQ(t.DepthLimit(), c.depth);
        EXPECT_EQ(t.EpochSize(), c.epoch);
    }
}

TEST(CuckooTable, EraseOnHitKeepsEntryReadableUntilOverwritten)
{
    CuckooTable t;
    t.Setup(4);
    const uint256 a = EntryAtSlot(0x00000000, 1), b = EntryAtSlot(0x00000000, 2);
    EXPECT_FALSE(t.Contains(a, false));
    t.Insert(a);
    EXPECT_TRUE(t.Contains(a, true));
    EXPECT_TRUE(t.Contains(a, false)) << "an erased entry stays findable until its slot is reused";
    t.Insert(b); // b has only slot 0, which a's erase freed
    EXPECT_TRUE(t.Contains(b, false));
    EXPECT_FALSE(t.Contains(a, false));
}

TEST(CuckooTable, FullLocationsDisplaceAndDropOne)
{
    CuckooTable t;
    t.Setup(4); // depth limit 2
    const uint256 a = EntryAtSlot(0x00000000, 1), b = EntryAtSlot(0x00000000, 2);
    const uint256 other = EntryAtSlot(0x40000000, 3); // slot 1
    t.Insert(a);
    t.Insert(other);
    t.Insert(b); // slot 0 is live: a and b swap through it twice and the one carried last is dropped
    // With an even depth limit the new entry ends up carried last.
    EXPECT_TRUE(t.Contains(a, false));
    EXPECT_FALSE(t.Contains(b, false));
    EXPECT_TRUE(t.Contains(other, false)) << "an entry outside the collision is never disturbed";
}

TEST(CuckooTable, ReinsertOnlyRefreshes)
{
    CuckooTable t;
    t.Setup(4);
    const uint256 a = EntryAtSlot(0x00000000, 1), b = EntryAtSlot(0x80000000, 2);
    t.Insert(a);
    t.Insert(b);
    t.Contains(a, true);
    t.Insert(a); // refresh clears the erase mark instead of taking another slot
    const uint256 c = EntryAtSlot(0x00000000, 3);
    t.Insert(c);
    EXPECT_TRUE(t.Contains(b, false));
    EXPECT_TRUE(t.Contains(a, false)) << "a was live again, so c could not take slot 0";
    EXPECT_FALSE(t.Contains(c, false));
}

TEST(CuckooTable, EpochAgingMakesRoomForRecentEntries)
{
    // Far more inserts than slots: the ageing must keep nearly all recent entries and let the oldest go.
    constexpr uint32_t SLOTS = 1000, INSERTS = 5000, RECENT = 400;
    CuckooTable t;
    t.Setup(SLOTS);
    for (uint32_t i = 0; i < INSERTS; ++i) t.Insert(Numbered(i));
    uint32_t old_held = 0, recent_held = 0;
    for (uint32_t i = 0; i < 500; ++i) old_held += t.Contains(Numbered(i), false);
    for (uint32_t i = INSERTS - RECENT; i < INSERTS; ++i) recent_held += t.Contains(Numbered(i), false);
    EXPECT_LE(old_held, 10u);
    EXPECT_GE(recent_held, RECENT * 97 / 100);
}

TEST(SignatureCache, BudgetToElements)
{
    EXPECT_EQ(SignatureCache{0}.Size(), 2u);
    EXPECT_EQ(SignatureCache{100}.Size(), 3u);
    EXPECT_EQ(SignatureCache{size_t{32} << 20}.Size(), 1048576u);
    EXPECT_EQ(CacheElementsForBudget(size_t{1} << 37), 4294967295u);
    EXPECT_EQ(CacheElementsForBudget((size_t{1} << 37) - 32), 4294967295u);
}

TEST(SignatureCache, EntriesAreSaltedAndSchemeSeparated)
{
    SignatureCache c1{1 << 16}, c2{1 << 16};
    const uint256 sighash = Numbered(7);
    const std::vector<unsigned char> sig(64, 0x11), key(32, 0x22);
    const uint256 ecdsa = c1.MakeEcdsaEntry(sighash, sig, key);
    const uint256 schnorr = c1.MakeSchnorrEntry(sighash, sig, key);
    EXPECT_NE(ecdsa, schnorr);
    EXPECT_EQ(ecdsa, c1.MakeEcdsaEntry(sighash, sig, key));
    EXPECT_NE(ecdsa, c2.MakeEcdsaEntry(sighash, sig, key)) << "each cache draws its own nonce";
    c1.Insert(ecdsa);
    EXPECT_TRUE(c1.Contains(ecdsa, false));
    EXPECT_FALSE(c1.Contains(schnorr, false));
    // The entry covers the whole triple: another key or sighash is a miss.
    EXPECT_FALSE(c1.Contains(c1.MakeEcdsaEntry(sighash, sig, std::vector<unsigned char>(33, 0x02)), false));
    EXPECT_FALSE(c1.Contains(c1.MakeEcdsaEntry(Numbered(8), sig, key), false));
}

TEST(SignatureCache, ConcurrentLookupsAndInserts)
{
    SignatureCache cache{1 << 20};
    constexpr uint32_t N = 20000;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> false_hits{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (!done.load()) {
                for (uint32_t i = 0; i < 1000; ++i) {
                    // Entries above N are never inserted: a hit on one would be corruption.
                    if (cache.Contains(Numbered(N + i), false)) ++false_hits;
                    cache.Contains(Numbered(i * 7 + r), r == 0);
                }
            }
        });
    }
    for (uint32_t i = 0; i < N; ++i) cache.Insert(Numbered(i));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(false_hits.load(), 0u);
    uint32_t held = 0;
    for (uint32_t i = N - 1000; i < N; ++i) held += cache.Contains(Numbered(i), false);
    EXPECT_GE(held, 990u);
}

} // namespace
