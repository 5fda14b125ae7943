/*
 * Checks how internal results become JSON-RPC output: error kinds turn into code and message
 * pairs, warnings into a result member, and compact difficulty bits into a target. The error tests
 * walk tables of expected pairs. The other two also cover inputs that violate a function's
 * internal check, which surface as NonFatalCheckError instead of a JSON error object. Those cases
 * search the exception text for the failed expression, so renaming a variable inside the checked
 * function can break them.
 */
#include <rpc/errors.h>
#include <rpc/result_fields.h>

#include <arith_uint256.h>
#include <chain.h>
#include <common/messages.h>
#include <consensus/work/retarget.h>
#include <uint256.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rpc_errors_tests {

TEST(RpcErrorsTest, TransactionErrorKinds)
{
    // Indexed by the numeric value of the error kind, so the texts must stay in enumerator order.
    // A new kind needs an entry here and a higher loop bound below.
    const char* texts[] = {"No error",
                           "Inputs missing or spent",
                           "Transaction outputs already in utxo set",
                           "Transaction rejected by mempool",
                           "Mempool internal error",
                           "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)",
                           "Unspendable output exceeds maximum configured by user (maxburnamount)",
                           "Transaction rejected due to invalid package"};
    for (int kind = 0; kind <= 7; ++kind) {
        const JsonValue error = JSONErrorFromTransactionError(static_cast<TransactionErrorCode>(kind));
        // Kind 2, outputs already in the set, gives -27 and kind 3, mempool rejection, gives -26;
        // the other six share -25.
        const int expected_code = kind == 2 ? -27 : kind == 3 ? -26 : -25;
        EXPECT_EQ(error["code"].AsInt<int>(), expected_code) << kind;
        EXPECT_EQ(error["message"].get_str(), texts[kind]) << kind;
        EXPECT_EQ(error.MemberKeys(), (std::vector<std::string>{"code", "message"}));
    }
    // A supplied reason replaces the default text but leaves the code as it was.
    const JsonValue reason = JSONErrorFromTransactionError(TransactionErrorCode::MempoolRejected, "min relay fee not met");
    EXPECT_EQ(reason["code"].AsInt<int>(), -26);
    EXPECT_EQ(reason["message"].get_str(), "min relay fee not met");
}

TEST(RpcErrorsTest, PsbtErrorKinds)
{
    struct Case {
        PsbtErrorCode kind;
        int code;
        const char* message;
    };
    // Three of the kinds share -25, so for those it is the message that tells them apart.
    for (const Case& c : {Case{PsbtErrorCode::MissingInputs, -25, "Inputs missing or spent"},
                          Case{PsbtErrorCode::SighashMismatch, -22, "Specified sighash value does not match value stored in PSBT"},
                          Case{PsbtErrorCode::ExternalSignerNotFound, -25, "External signer not found"},
                          Case{PsbtErrorCode::ExternalSignerFailed, -25, "External signer failed to sign"},
                          Case{PsbtErrorCode::UnsupportedPsbt, -8, "Signer does not support PSBT"}}) {
        const JsonValue error = JSONErrorFromPSBTError(c.kind);
        EXPECT_EQ(error["code"].AsInt<int>(), c.code) << c.message;
        EXPECT_EQ(error["message"].get_str(), c.message);
    }
}

TEST(RpcResultFieldsTest, Warnings)
{
    JsonValue result{JsonValue::Object};
    result.PutMember("chain", "regtest");
    // Both overloads, the JSON array and the list of translated strings, must leave the result
    // untouched when there is nothing to report.
    PushWarningsField(JsonValue{JsonValue::Array}, result);
    PushWarningsField(std::vector<bilingual_str>{}, result);
    EXPECT_FALSE(result.HasKey("warnings")) << "empty warnings add nothing";

    JsonValue first{JsonValue::Array};
    first.AppendElement("old");
    PushWarningsField(first, result);
    // Adding a member after the warnings makes the next call's effect on order visible: a
    // remove-and-append would move warnings behind blocks.
    result.PutMember("blocks", 5);
    ASSERT_EQ(result["warnings"].Size(), 1u);

    PushWarningsField(std::vector<bilingual_str>{{"one", "eins"}, {"two", "zwei"}}, result);
    EXPECT_EQ(result.MemberKeys(), (std::vector<std::string>{"chain", "warnings", "blocks"})) << "replaced in place";
    EXPECT_EQ(result["warnings"].WriteJson(), R"(["one","two"])") << "untranslated texts in list order";

    EXPECT_EQ(BilingualStringsToJsonValue({{"a", "b"}}).WriteJson(), R"(["a"])");
    // An empty list is a caller's error for the converter itself, unlike for PushWarningsField,
    // which accepts one and adds nothing.
    try {
        BilingualStringsToJsonValue({});
        ADD_FAILURE() << "an empty list passed the check";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("!bilingual_strings.empty()"), std::string::npos) << e.what();
    }
}

TEST(RpcResultFieldsTest, TargetFromCompactBits)
{
    const uint256 regtest_limit{"7fffff0000000000000000000000000000000000000000000000000000000000"};
    CBlockIndex index;
    // Exponent 0x20 is 32 bytes and the mantissa 7fffff fills the top three, which equals the
    // limit exactly. A target equal to the limit is therefore accepted.
    index.nBits = 0x207fffff;
    EXPECT_EQ(GetTarget(index, regtest_limit), ArithFromUint256(regtest_limit));
    // Exponent 0x1d is 29 bytes, so this target is 00000000ffff followed by zeros, far below the
    // regtest limit.
    index.nBits = 0x1d00ffff;
    EXPECT_EQ(GetTarget(index, regtest_limit), SetCompactTarget(0x1d00ffff));

    const uint256 main_limit{"00000000ffff0000000000000000000000000000000000000000000000000000"};
    // Sign bit set, zero, overflowing, above the limit: no target.
    for (const uint32_t bits : {0x1d80ffffu, 0x00000000u, 0xff123456u, 0x1e00ffffu}) {
        index.nBits = bits;
        try {
            GetTarget(index, main_limit);
            ADD_FAILURE() << std::hex << bits << " gave a target";
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string{e.what()}.find("DeriveTarget(blockindex.nBits, pow_limit)"), std::string::npos);
            // The text must also name the function in which the check failed.
            EXPECT_NE(std::string{e.what()}.find("GetTarget"), std::string::npos);
        }
    }
}

} // namespace rpc_errors_tests
