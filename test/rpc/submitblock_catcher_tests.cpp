/*
 * Checks which blocks a submitblock_StateCatcher reacts to and which validation state it keeps.
 * The tests build the catcher from a block hash, call BlockChecked directly with hand-made blocks
 * and states, and then read matched and captured_state.
 */
#include <rpc/submitblock_catcher.h>

#include <consensus/validation.h>
#include <primitives/block.h>

#include <gtest/gtest.h>

#include <memory>

namespace submitblock_catcher_tests {

// Blocks made here differ only in their time, so distinct times stand for distinct blocks.
CBlock BlockWithTime(uint32_t time)
{
    CBlock block;
    block.nBits = 0x207fffff;
    block.nTime = time;
    return block;
}

TEST(SubmitblockCatcherTest, IgnoresOtherBlocksAndKeepsTheLastStateOfItsOwn)
{
    const CBlock awaited = BlockWithTime(100);
    const auto catcher = std::make_shared<submitblock_StateCatcher>(GetBlockIdentity(awaited));

    BlockValidationState other_state;
    other_state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-other");
    catcher->BlockChecked(BlockWithTime(101), other_state);
    EXPECT_FALSE(catcher->matched);
    // An ignored block leaves the captured state as constructed, which counts as valid; matched is
    // what tells "not seen" from "accepted".
    EXPECT_TRUE(catcher->captured_state.IsValid());

    BlockValidationState first;
    first.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-first", "detail");
    catcher->BlockChecked(awaited, first);
    EXPECT_TRUE(catcher->matched);
    EXPECT_EQ(catcher->captured_state.GetRejectReason(), "bad-first");

    // A later report for the awaited block replaces the whole state: the empty debug message shows
    // that "detail" did not survive.
    BlockValidationState second;
    second.MarkError("disk");
    catcher->BlockChecked(awaited, second);
    EXPECT_TRUE(catcher->captured_state.IsError());
    EXPECT_EQ(catcher->captured_state.GetRejectReason(), "disk");
    EXPECT_EQ(catcher->captured_state.GetDebugMessage(), "");

    catcher->BlockChecked(BlockWithTime(102), first);
    EXPECT_TRUE(catcher->captured_state.IsError()) << "another block does not overwrite the caught state";
}

TEST(SubmitblockCatcherTest, MatchesByIdentityNotByHeaderHash)
{
    // A version-2 header of work kind 1 is identified by the double SHA-256 of its first 80 bytes, which differs
    // from its header hash.
    CBlock block = BlockWithTime(200);
    SetHeaderWorkKind(block, 1);
    // Precondition of the test: were the two hashes equal, both catchers would wait for the same
    // value and the comparison would prove nothing.
    ASSERT_NE(GetBlockIdentity(block), block.GetHash());

    submitblock_StateCatcher by_header_hash{block.GetHash()};
    submitblock_StateCatcher by_identity{GetBlockIdentity(block)};
    BlockValidationState state;
    state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot");
    by_header_hash.BlockChecked(block, state);
    by_identity.BlockChecked(block, state);
    EXPECT_FALSE(by_header_hash.matched);
    EXPECT_TRUE(by_identity.matched);
    EXPECT_EQ(by_identity.captured_state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
}

} // namespace submitblock_catcher_tests
