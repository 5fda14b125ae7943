/*
 * Exercises DescriptorCache, which keeps parent, last hardened and derived extended public keys
 * and tagged programs under numeric positions. FullCache() is the usual starting state. The merge
 * tests pass a second cache to MergeAndDiff, which adds the new entries, returns just those, and
 * throws on a contradicting value without changing the target. ExpectSameCache serves as the
 * whole-state check after a merge or a failed one.
 */
#include <descriptors/descriptors_test_util.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using namespace descriptors_test;

// Equal n must give equal keys and different n different ones; the tests tell entries apart by n
// alone.
ExtPubKey CacheTestXpub(unsigned char n)
{
    return FixedMaster(n).ToPublic();
}

// Fills all 32 bytes with n, so programs for different n differ in every byte.
uint256 CacheTestProgram(unsigned char n)
{
    uint256 program;
    std::fill(program.begin(), program.end(), n);
    return program;
}

/** Every entry of a and b, compared map by map. */
void ExpectSameCache(const DescriptorCache& a, const DescriptorCache& b)
{
    EXPECT_EQ(a.ParentExtendedPubKeys(), b.ParentExtendedPubKeys());
    EXPECT_EQ(a.LastHardenedExtendedPubKeys(), b.LastHardenedExtendedPubKeys());
    EXPECT_EQ(a.DerivedExtendedPubKeys(), b.DerivedExtendedPubKeys());
    EXPECT_EQ(a.ModernSigPrograms(), b.ModernSigPrograms());
}

// Holds at least one entry of each kind, and two derived keys under position 1 to cover the inner
// map. The tests repeat these positions and values, so change them together.
DescriptorCache FullCache()
{
    DescriptorCache cache;
    cache.CacheParentExtendedPubKey(0, CacheTestXpub(1));
    cache.CacheLastHardenedExtendedPubKey(0, CacheTestXpub(2));
    cache.CacheDerivedExtendedPubKey(1, 5, CacheTestXpub(3));
    cache.CacheDerivedExtendedPubKey(1, 6, CacheTestXpub(4));
    cache.CacheModernSigProgram(12, CacheTestProgram(7), 1);
    return cache;
}

TEST(DescriptorCacheTest, ReadersAndWriters)
{
    DescriptorCache cache = FullCache();
    ExtPubKey xpub;
    EXPECT_TRUE(cache.GetCachedParentExtendedPubKey(0, xpub));
    EXPECT_EQ(xpub, CacheTestXpub(1));
    EXPECT_FALSE(cache.GetCachedParentExtendedPubKey(1, xpub));
    // A miss returns false and leaves the output as the last hit set it.
    EXPECT_EQ(xpub, CacheTestXpub(1));
    EXPECT_TRUE(cache.GetCachedDerivedExtendedPubKey(1, 6, xpub));
    EXPECT_EQ(xpub, CacheTestXpub(4));
    // Index 7 is missing under the known position 1; the next lookup misses because position 0 has
    // no derived keys at all.
    EXPECT_FALSE(cache.GetCachedDerivedExtendedPubKey(1, 7, xpub));
    EXPECT_FALSE(cache.GetCachedDerivedExtendedPubKey(0, 5, xpub));
    uint256 program;
    uint8_t tag = 0;
    EXPECT_TRUE(cache.GetCachedModernSigProgram(12, program, tag));
    EXPECT_EQ(program, CacheTestProgram(7));
    EXPECT_EQ(tag, 1);
    EXPECT_FALSE(cache.GetCachedModernSigProgram(13, program, tag));
    // Writers replace.
    cache.CacheModernSigProgram(12, CacheTestProgram(8), 2);
    // A direct write overwrites silently, whereas MergeAndDiff throws on the same kind of
    // difference.
    EXPECT_TRUE(cache.GetCachedModernSigProgram(12, program, tag));
    EXPECT_EQ(program, CacheTestProgram(8));
    EXPECT_EQ(tag, 2);
}

TEST(DescriptorCacheTest, MergeIntoEmptyCopiesAndAgainAddsNothing)
{
    const DescriptorCache full = FullCache();
    DescriptorCache cache;
    const DescriptorCache diff = cache.MergeAndDiff(full);
    ExpectSameCache(diff, full);
    ExpectSameCache(cache, full);
    // Entries that are present with equal values are neither conflicts nor news, so merging twice
    // is harmless and the second diff is empty.
    const DescriptorCache again = cache.MergeAndDiff(full);
    ExpectSameCache(again, DescriptorCache{});
}

TEST(DescriptorCacheTest, DiffHoldsOnlyNewEntries)
{
    DescriptorCache cache = FullCache();
    DescriptorCache other;
    other.CacheDerivedExtendedPubKey(1, 5, CacheTestXpub(3)); // known
    other.CacheDerivedExtendedPubKey(1, 9, CacheTestXpub(5)); // new index under a known position
    other.CacheParentExtendedPubKey(2, CacheTestXpub(6));
    other.CacheModernSigProgram(13, CacheTestProgram(9), 2);
    const DescriptorCache diff = cache.MergeAndDiff(other);
    // Index 5 was known, so position 1 appears in the diff with index 9 alone.
    EXPECT_EQ(diff.DerivedExtendedPubKeys(), (ExtPubKeyMapMap{{1, ExtPubKeyMap{{9, CacheTestXpub(5)}}}}));
    EXPECT_EQ(diff.ParentExtendedPubKeys(), (ExtPubKeyMap{{2, CacheTestXpub(6)}}));
    EXPECT_TRUE(diff.LastHardenedExtendedPubKeys().empty());
    EXPECT_EQ(diff.ModernSigPrograms().size(), 1u);
    // Indexes 5, 6 and 9: the merge extends the inner map and does not replace it.
    EXPECT_EQ(cache.DerivedExtendedPubKeys().at(1).size(), 3u);
    EXPECT_EQ(cache.ParentExtendedPubKeys().size(), 2u);
}

TEST(DescriptorCacheTest, VersionPrefixTakesNoPartInEquality)
{
    DescriptorCache cache = FullCache();
    ExtPubKey other_version = CacheTestXpub(1);
    // The key material stays the same and just the four version bytes change, so the merge must
    // see a known entry: no exception and an empty diff.
    other_version.version = {9, 9, 9, 9};
    DescriptorCache other;
    other.CacheParentExtendedPubKey(0, other_version);
    EXPECT_NO_THROW(ExpectSameCache(cache.MergeAndDiff(other), DescriptorCache{}));
}

TEST(DescriptorCacheTest, ConflictThrowsAndLeavesTheCacheAsItWas)
{
    struct Case {
        void (*conflict)(DescriptorCache&);
        std::string message;
    };
    // The last two rows share a message: one changes only the tag, the other only the program, and
    // either difference must count as a conflict.
    const Case cases[] = {
        {[](DescriptorCache& c) {
             ExtPubKey xpub = CacheTestXpub(1);
             // One flipped chain code bit with an unchanged public key is already a conflict.
             xpub.chaincode.begin()[0] ^= 1;
             c.CacheParentExtendedPubKey(0, xpub);
         },
         "MergeAndDiff: New cached parent xpub does not match already cached parent xpub"},
        {[](DescriptorCache& c) { c.CacheDerivedExtendedPubKey(1, 5, CacheTestXpub(9)); },
         "MergeAndDiff: New cached derived xpub does not match already cached derived xpub"},
        {[](DescriptorCache& c) { c.CacheLastHardenedExtendedPubKey(0, CacheTestXpub(9)); },
         "MergeAndDiff: New cached last hardened xpub does not match already cached last hardened xpub"},
        {[](DescriptorCache& c) { c.CacheModernSigProgram(12, CacheTestProgram(7), 2); },
         "MergeAndDiff: New cached Dilithium program does not match already cached program"},
        {[](DescriptorCache& c) { c.CacheModernSigProgram(12, CacheTestProgram(6), 1); },
         "MergeAndDiff: New cached Dilithium program does not match already cached program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        DescriptorCache cache = FullCache();
        // New entries of every kind come with the conflict; none of them may stay behind.
        DescriptorCache other;
        // A merge that stored entries while still checking would fail here: parent 3 could already
        // be written when program 12 turns out to conflict.
        other.CacheParentExtendedPubKey(3, CacheTestXpub(10));
        other.CacheDerivedExtendedPubKey(1, 8, CacheTestXpub(11));
        other.CacheDerivedExtendedPubKey(4, 0, CacheTestXpub(12));
        other.CacheLastHardenedExtendedPubKey(3, CacheTestXpub(13));
        other.CacheModernSigProgram(24, CacheTestProgram(14), 1);
        c.conflict(other);
        try {
            cache.MergeAndDiff(other);
            // Reached only if the merge did not throw; it records the failure and lets the state
            // check below still run.
            ADD_FAILURE() << "no conflict reported";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.message);
        }
        ExpectSameCache(cache, FullCache());
    }
}

} // namespace
