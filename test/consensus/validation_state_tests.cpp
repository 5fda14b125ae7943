/*
 * Pins down how a validation state holds a verdict, a result code, a reject reason and a debug
 * message, for blocks, transactions and packages. The tests that build a state start from the
 * default, valid one, move it with MarkInvalid or MarkError and read it back through the getters
 * and ToString. The order of the two marking calls matters: error mode stays once entered, though
 * a later MarkInvalid still replaces the result and both texts, while MarkError leaves an earlier
 * rejection's details in place.
 */
#include <consensus/validation.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ValidationState, FreshStateIsValidAndEmpty)
{
    BlockValidationState state;
    EXPECT_TRUE(state.IsValid());
    EXPECT_FALSE(state.IsInvalid());
    EXPECT_FALSE(state.IsError());
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_RESULT_UNSET);
    EXPECT_EQ(state.GetRejectReason(), "");
    EXPECT_EQ(state.GetDebugMessage(), "");
    // Only the valid mode prints this word. An invalid state with an empty reason and message
    // prints an empty string, as the last row of TextForm shows, so empty text does not mean
    // valid.
    EXPECT_EQ(state.ToString(), "Valid");
}

TEST(ValidationState, ResultCodesKeepTheirNumbers)
{
    // Peers and RPC replies see these numbers; a renumbering would change what they are told.
    EXPECT_EQ(static_cast<int>(BlockValidationResult::BLOCK_CONSENSUS), 1);
    EXPECT_EQ(static_cast<int>(BlockValidationResult::BLOCK_MUTATED), 4);
    EXPECT_EQ(static_cast<int>(BlockValidationResult::BLOCK_HEADER_LOW_WORK), 9);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_NOT_STANDARD), 3);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_MISSING_INPUTS), 4);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_RECONSIDERABLE), 11);
    EXPECT_EQ(static_cast<int>(PackageFailure::PACKAGE_FAILURE_TX), 2);
    EXPECT_EQ(static_cast<int>(PackageFailure::PACKAGE_FAILURE_MEMPOOL), 3);
}

TEST(ValidationState, MarkInvalidStoresAllThreeAndAnswersFalse)
{
    TxValidationState state;
    // The false return lets a checking function record the rejection and fail in one statement, by
    // returning the call's own result.
    EXPECT_FALSE(state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty", "no inputs"));
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vin-empty");
    EXPECT_EQ(state.GetDebugMessage(), "no inputs");

    // The reason and the message default to empty.
    PackageValidationState package;
    EXPECT_FALSE(package.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY));
    EXPECT_TRUE(package.IsInvalid());
    EXPECT_EQ(package.GetRejectReason(), "");
    EXPECT_EQ(package.GetDebugMessage(), "");
}

TEST(ValidationState, StaticFormAndOlderNameMarkTheSameWay)
{
    TxValidationState a;
    TxValidationState b;
    // Two separate states are marked with equal arguments, one through the static form and one
    // through the other member name, so a difference in either path shows in the text or the
    // result.
    EXPECT_FALSE(TxValidationState::MarkInvalid(a, TxValidationResult::TX_PREMATURE_SPEND, "non-BIP68-final", "d"));
    EXPECT_FALSE(b.Invalid(TxValidationResult::TX_PREMATURE_SPEND, "non-BIP68-final", "d"));
    EXPECT_EQ(a.ToString(), b.ToString());
    EXPECT_EQ(a.GetResult(), b.GetResult());
    EXPECT_TRUE(b.IsInvalid());
}

TEST(ValidationState, MarkInvalidAfterErrorKeepsErrorMode)
{
    BlockValidationState state;
    state.MarkError("disk failure");
    EXPECT_FALSE(state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch"));
    EXPECT_TRUE(state.IsError());
    // The reason "disk failure" is gone at this point: the mode and the stored details change
    // independently of each other.
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
    EXPECT_EQ(state.GetRejectReason(), "bad-txnmrklroot");
    EXPECT_EQ(state.GetDebugMessage(), "hashMerkleRoot mismatch");
}

TEST(ValidationState, MarkErrorOnValidStateStoresTheReason)
{
    BlockValidationState state;
    EXPECT_FALSE(state.MarkError("AcceptBlock: Failed to find position to write new block to disk"));
    EXPECT_TRUE(state.IsError());
    EXPECT_FALSE(state.IsInvalid());
    // An error says nothing about the block itself, so no rejection code is set and callers must
    // not read one from an error state.
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_RESULT_UNSET);
    EXPECT_EQ(state.GetRejectReason(), "AcceptBlock: Failed to find position to write new block to disk");
    EXPECT_EQ(state.ToString(), "AcceptBlock: Failed to find position to write new block to disk");
}

TEST(ValidationState, MarkErrorOnInvalidStateKeepsTheRejection)
{
    BlockValidationState state;
    state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
    EXPECT_FALSE(state.MarkError("later disk failure"));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "bad-blk-sigops");
    EXPECT_EQ(state.GetDebugMessage(), "out-of-bounds SigOpCount");
}

TEST(ValidationState, TextForm)
{
    struct Case {
        const char* reason;
        const char* message;
        const char* text;
    };
    // The separator depends on the message alone: "m" with no reason gives ", m", while a reason
    // with no message gets no trailing comma.
    const Case cases[]{
        {"bad-txnmrklroot", "hashMerkleRoot mismatch", "bad-txnmrklroot, hashMerkleRoot mismatch"},
        {"high-hash", "", "high-hash"},
        {"", "m", ", m"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BlockValidationState invalid;
        invalid.MarkInvalid(BlockValidationResult::BLOCK_INVALID_HEADER, c.reason, c.message);
        EXPECT_EQ(invalid.ToString(), c.text);

        // An error prints like an invalid state.
        TxValidationState error;
        // MarkInvalid has to come first. MarkError on a still valid state would store "ignored" as
        // the reason, and the text would no longer match the row.
        error.MarkInvalid(TxValidationResult::TX_CONSENSUS, c.reason, c.message);
        error.MarkError("ignored");
        EXPECT_EQ(error.ToString(), c.text);
    }
}

TEST(ValidationState, CopyIsEqualAndIndependent)
{
    TxValidationState original;
    original.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "mempool full", "detail");
    TxValidationState copy{original};
    EXPECT_TRUE(copy.IsInvalid());
    EXPECT_EQ(copy.GetResult(), original.GetResult());
    EXPECT_EQ(copy.ToString(), original.ToString());

    // Both calls change the copy's mode, result and texts, so shared storage between the two
    // objects would show up in the original below.
    copy.MarkError("other");
    copy.MarkInvalid(TxValidationResult::TX_CONFLICT, "txn-already-known");
    EXPECT_TRUE(original.IsInvalid());
    EXPECT_EQ(original.GetResult(), TxValidationResult::TX_MEMPOOL_POLICY);
    EXPECT_EQ(original.ToString(), "mempool full, detail");
}

} // namespace
