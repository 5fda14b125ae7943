// The list of block-index entries a flush must write: each entry once however often it changed, and listed again
// when it changes after the flush that wrote it.

#include <chain.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

TEST(DirtyBlockIndexEntries, AnEntryChangedTwiceIsListedOnce)
{
    std::array<CBlockIndex, 3> entries{};
    DirtyBlockIndexEntries dirty;
    EXPECT_TRUE(dirty.insert(&entries[0]));
    EXPECT_TRUE(dirty.insert(&entries[1]));
    EXPECT_FALSE(dirty.insert(&entries[0]));
    EXPECT_EQ(dirty.size(), 2U);
    EXPECT_TRUE(dirty.contains(&entries[0]));
    EXPECT_EQ(dirty.count(&entries[2]), 0U);
}

TEST(DirtyBlockIndexEntries, WrittenEntriesLeaveAndComeBackWhenChangedAgain)
{
    std::array<CBlockIndex, 4> entries{};
    DirtyBlockIndexEntries dirty;
    for (CBlockIndex& entry : entries) dirty.insert(&entry);
    // A flush wrote the first and third; the other two wait for the next one.
    const std::vector<const CBlockIndex*> written{&entries[0], &entries[2]};
    dirty.EraseAll(written);
    EXPECT_EQ(dirty.size(), 2U);
    EXPECT_FALSE(dirty.contains(&entries[0]));
    EXPECT_TRUE(dirty.contains(&entries[1]));
    EXPECT_FALSE(dirty.contains(&entries[2]));
    EXPECT_TRUE(dirty.contains(&entries[3]));
    // Changed after its write, an entry is listed again.
    EXPECT_TRUE(dirty.insert(&entries[2]));
    EXPECT_EQ(dirty.size(), 3U);

    dirty.clear();
    EXPECT_TRUE(dirty.empty());
    EXPECT_TRUE(dirty.insert(&entries[1]));
}

TEST(DirtyBlockIndexEntries, ACopyIsASnapshotComparedRegardlessOfOrder)
{
    std::array<CBlockIndex, 3> entries{};
    DirtyBlockIndexEntries dirty;
    for (CBlockIndex& entry : entries) dirty.insert(&entry);
    const DirtyBlockIndexEntries snapshot{dirty};
    EXPECT_EQ(snapshot, dirty);

    // The same entries listed in the opposite order.
    dirty.clear();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) dirty.insert(&*it);
    EXPECT_EQ(snapshot, dirty);

    const std::vector<const CBlockIndex*> written{&entries[1]};
    dirty.EraseAll(written);
    EXPECT_FALSE(snapshot == dirty);
    EXPECT_TRUE(snapshot.contains(&entries[1]));
}
