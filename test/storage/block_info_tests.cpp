/*
 * Builds block info records from hand-made index entries with no block manager, and checks three
 * cases: an entry without a parent, an entry with a parent and a block, and no entry at all.
 */
#include <kernel/block_info.h>

#include <chain.h>
#include <primitives/block.h>
#include <uint256.h>

#include <gtest/gtest.h>

namespace {

TEST(BuildBlockInfo, FromEntriesAndWithout)
{
    const uint256 genesis_hash{uint256::ONE};
    // The checks on the child compare hash addresses, not values, so they hold even if this falls
    // back to the same value as the genesis hash.
    const uint256 child_hash{uint256::FromHex("02").value_or(uint256::ONE)};
    CBlockIndex genesis;
    genesis.phashBlock = &genesis_hash;
    genesis.nFileNumber = 0;
    genesis.nBlockDataPos = 8;
    genesis.nMaxTimeSoFar = 100;
    CBlockIndex child;
    child.phashBlock = &child_hash;
    child.pprev = &genesis;
    child.nHeight = 1;
    child.nFileNumber = 3;
    child.nBlockDataPos = (uint64_t{1} << 32) + 77; // only the low 32 bits fit the record
    child.nMaxTimeSoFar = 250;
    const CBlock block;

    const interfaces::BlockInfo g{kernel::BuildBlockInfo(&genesis, nullptr)};
    // The record refers to the entry's own hash instead of copying it, so that hash must outlive
    // the record.
    EXPECT_EQ(&g.hash, &genesis_hash);
    EXPECT_EQ(g.prev_hash, nullptr);
    EXPECT_EQ(g.height, 0);
    EXPECT_EQ(g.file_index, 0);
    EXPECT_EQ(g.data_offset, 8U);
    EXPECT_EQ(g.max_time, 100U);
    EXPECT_EQ(g.data, nullptr);

    const interfaces::BlockInfo c{kernel::BuildBlockInfo(&child, &block)};
    EXPECT_EQ(c.prev_hash, &genesis_hash);
    EXPECT_EQ(c.height, 1);
    EXPECT_EQ(c.file_index, 3);
    // The position 4294967296 + 77 loses its upper part and leaves 77.
    EXPECT_EQ(c.data_offset, 77U);
    EXPECT_EQ(c.max_time, 250U);
    EXPECT_EQ(c.data, &block);
    EXPECT_EQ(c.undo, nullptr);

    // Without an entry, height and file are -1, since 0 is a real value for both, yet the block
    // pointer is still passed on.
    const interfaces::BlockInfo none{kernel::BuildBlockInfo(nullptr, &block)};
    EXPECT_TRUE(none.hash.IsNull());
    EXPECT_EQ(none.prev_hash, nullptr);
    EXPECT_EQ(none.height, -1);
    EXPECT_EQ(none.file_index, -1);
    EXPECT_EQ(none.data_offset, 0U);
    EXPECT_EQ(none.max_time, 0U);
    EXPECT_EQ(none.data, &block);
}

} // namespace
