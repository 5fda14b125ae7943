// The bounded store of a descriptor manager's private expansions: the bound, which entry goes first, and the locked
// memory of what it drops going back to the pool.

#include <wallet/private_expansion_cache.h>

#include <key.h>
#include <support/lockedpool.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace wallet;

namespace {

/** An expansion holding index-specific secrets in locked memory, as an ML-DSA key's seeds are held. */
FlatSigningProvider Expansion(int32_t index)
{
    FlatSigningProvider provider;
    uint256 program;
    program.begin()[0] = static_cast<unsigned char>(index);
    program.begin()[1] = static_cast<unsigned char>(index >> 8);
    provider.modernsig_key_seeds[program] = SecureBytes(32, static_cast<unsigned char>(index));
    return provider;
}

size_t LockedBytesInUse()
{
    return GetGlobalLockedPool().GetStats().used;
}

} // namespace

TEST(PrivateExpansionCacheTest, TheLeastRecentlyUsedEntryGoesFirstAndTheBoundHolds)
{
    PrivateExpansionCache cache{3};
    for (int32_t index : {1, 2, 3}) cache.Insert(index, Expansion(index));
    EXPECT_EQ(cache.IndexesByRecency(), (std::vector<int32_t>{3, 2, 1}));

    // A lookup makes its entry the most recent; a miss changes nothing.
    ASSERT_NE(cache.Find(1), nullptr);
    EXPECT_EQ(cache.Find(1)->modernsig_key_seeds.begin()->second, SecureBytes(32, 1));
    EXPECT_EQ(cache.Find(7), nullptr);
    EXPECT_EQ(cache.IndexesByRecency(), (std::vector<int32_t>{1, 3, 2}));

    // Past the bound the least recently used goes, whatever its index or the order of insertion.
    cache.Insert(4, Expansion(4));
    EXPECT_EQ(cache.IndexesByRecency(), (std::vector<int32_t>{4, 1, 3}));
    EXPECT_EQ(cache.Find(2), nullptr);
    EXPECT_EQ(cache.Size(), 3U);

    // Storing a kept index again replaces its entry and makes it the most recent, dropping nothing.
    cache.Insert(3, Expansion(30));
    EXPECT_EQ(cache.IndexesByRecency(), (std::vector<int32_t>{3, 4, 1}));
    EXPECT_EQ(cache.Find(3)->modernsig_key_seeds.begin()->second, SecureBytes(32, 30));

    cache.Clear();
    EXPECT_EQ(cache.Size(), 0U);
    EXPECT_EQ(cache.Find(4), nullptr);
    cache.Insert(5, Expansion(5));
    EXPECT_EQ(cache.IndexesByRecency(), (std::vector<int32_t>{5}));
}

TEST(PrivateExpansionCacheTest, SigningFromEverNewIndexesHoldsAtMostTheBoundInLockedMemory)
{
    const size_t before{LockedBytesInUse()};
    {
        PrivateExpansionCache cache;
        EXPECT_EQ(cache.Capacity(), PrivateExpansionCache::DEFAULT_CAPACITY);
        const int32_t bound{static_cast<int32_t>(cache.Capacity())};
        for (int32_t index = 0; index < bound; ++index) cache.Insert(index, Expansion(index));
        const size_t full{LockedBytesInUse()};
        EXPECT_GT(full, before);
        // Twice as many indexes again: the count and the locked memory stay where a full cache has them.
        for (int32_t index = bound; index < 3 * bound; ++index) {
            cache.Insert(index, Expansion(index));
            ASSERT_EQ(cache.Size(), cache.Capacity());
        }
        EXPECT_EQ(LockedBytesInUse(), full);
        // The kept ones are the last used, the oldest of them last.
        const std::vector<int32_t> kept{cache.IndexesByRecency()};
        EXPECT_EQ(kept.front(), 3 * bound - 1);
        EXPECT_EQ(kept.back(), 2 * bound);
        EXPECT_EQ(cache.Find(2 * bound - 1), nullptr);
        cache.Clear();
        EXPECT_EQ(LockedBytesInUse(), before);
    }
    EXPECT_EQ(LockedBytesInUse(), before);
}
