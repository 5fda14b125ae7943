#include <script/interpreter.h>

#include <script/sig_encoding.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** A checker that answers as told and records what the interpreter asked. */
class RecordingChecker : public BaseSignatureChecker
{
public:
    // The answers start out as acceptance, so a test needs to set only the one it wants refused. A
    // changed answer stays in force for later runs that share the checker.
    bool ecdsa_answer{true};
    bool schnorr_answer{true};
    bool locktime_answer{true};
    bool sequence_answer{true};
    // The check methods are const overrides, so the counters and the last-seen values have to be
    // mutable to be recorded. They accumulate over runs; tests compare against a saved count where
    // earlier calls matter.
    mutable int ecdsa_calls{0};
    mutable int schnorr_calls{0};
    mutable int locktime_calls{0};
    mutable int sequence_calls{0};
    mutable bool last_unified{false};
    // Holds the script code of the latest ECDSA check, which shows what was cut from it before
    // hashing would start. Schnorr checks do not update it.
    mutable CScript last_script_code;

    // Refuses an empty signature even when told to accept, because an empty signature is the
    // script's way of saying "no signature". The call is counted and recorded before the answer is
    // formed, so refusals show up in the counters too.
    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                       const CScript& script_code, SigVersion, bool unified) const override
    {
        ++ecdsa_calls;
        last_unified = unified;
        last_script_code = script_code;
        return ecdsa_answer && !sig.empty();
    }
    bool CheckSchnorrSig(std::span<const unsigned char> sig, std::span<const unsigned char>, SigVersion,
                         ScriptExecData&, ScriptError* serror, bool unified) const override
    {
        ++schnorr_calls;
        last_unified = unified;
        // The Schnorr path lets the checker choose the error code, so a refusal has to fill it in.
        // The pointer may be null, as in runs that pass nullptr for the error.
        if (!schnorr_answer && serror) *serror = SCRIPT_ERR_SCHNORR_SIG;
        return schnorr_answer;
    }
    bool CheckLockTimeRule(const ScriptNumber&) const override
    {
        ++locktime_calls;
        return locktime_answer;
    }
    bool CheckSequenceRule(const ScriptNumber&) const override
    {
        ++sequence_calls;
        return sequence_answer;
    }
};

// Takes the bytes as the script itself, without wrapping them in a push. Truncated and non-minimal
// pushes have to be written this way, since BuildScriptFrom would encode a byte vector as a
// well-formed push.
CScript Raw(const Bytes& bytes) { return CScript{std::span<const unsigned char>{bytes}}; }

CScript RepeatOp(opcodetype op, size_t n)
{
    CScript s;
    for (size_t i = 0; i < n; ++i) s.AppendOpcode(op);
    return s;
}

// Joins at byte level, so both parts must end on an operation boundary; a truncated push at the
// end of the first would swallow the start of the second.
CScript Cat(const CScript& a, const CScript& b)
{
    CScript s = a;
    s.insert(s.end(), b.begin(), b.end());
    return s;
}

// Keeps the stack of failed runs as well, so a test can check what an opcode left behind when it
// was refused.
struct EvalResult {
    bool ok;
    ScriptError err;
    ScriptStack stack;
};

// The stack is taken by value, so a caller's initial stack can be reused for the next case. The
// default checker is a temporary that lives until the call has returned, which is long enough
// because the result keeps no reference to it.
EvalResult Eval(const CScript& script, uint32_t flags = 0, SigVersion sigversion = SigVersion::BASE,
         ScriptStack stack = {}, const BaseSignatureChecker& checker = BaseSignatureChecker{})
{
    ScriptExecData execdata;
    // Tapscript signature checks draw on this budget, so it must be marked as initialised. A
    // non-empty signature costs 50, so 1000 covers 20 of them, and tests that want to run out set
    // up their own execdata.
    execdata.m_validation_weight_left_init = true;
    execdata.m_validation_weight_left = 1000;
    ScriptError err = SCRIPT_ERR_OK;
    const bool ok = EvaluateScriptCore(stack, script, flags, checker, sigversion, execdata, &err);
    return {ok, err, std::move(stack)};
}

// Success appears as SCRIPT_ERR_OK. The final stack is dropped, so this says nothing about whether
// the script left a true value.
ScriptError ErrOf(const CScript& script, uint32_t flags = 0, SigVersion sigversion = SigVersion::BASE,
                  ScriptStack stack = {})
{
    const EvalResult r = Eval(script, flags, sigversion, std::move(stack));
    return r.err;
}

} // namespace

// --- the order of the per-operation checks ------------------------------------------------------------------------

TEST(Interpreter, PushSizeIsCheckedEvenInBranchNotTaken)
{
    // 0 IF <521 bytes> ENDIF 1
    const CScript s = BuildScriptFrom(OP_0, OP_IF, Bytes(521, 1), OP_ENDIF, OP_1);
    // The zero makes the IF skip its body, yet the 521-byte push inside still fails. The next case
    // uses 520 bytes, the largest size allowed, to show that the size alone caused the error.
    EXPECT_EQ(ErrOf(s), SCRIPT_ERR_PUSH_SIZE);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, Bytes(520, 1), OP_ENDIF, OP_1)), SCRIPT_ERR_OK);
}

TEST(Interpreter, ReducedDataLowersThePushLimitEverywhere)
{
    // With the flag the limit falls from 520 to 256: 257 bytes fail even in a skipped branch, 256
    // pass, and without the flag 520 still pass.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, Bytes(257, 1), OP_ENDIF, OP_1), SCRIPT_VERIFY_REDUCED_DATA),
              SCRIPT_ERR_PUSH_SIZE);
    EXPECT_EQ(ErrOf(BuildScriptFrom(Bytes(256, 1)), SCRIPT_VERIFY_REDUCED_DATA), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(BuildScriptFrom(Bytes(520, 1))), SCRIPT_ERR_OK);
}

TEST(Interpreter, OperationCountIsCheckedBeforeDisabledOpcodes)
{
    // The 202nd counted operation fails on the count even when it is a disabled opcode.
    EXPECT_EQ(ErrOf(Cat(RepeatOp(OP_NOP, 201), RepeatOp(OP_CAT, 1))), SCRIPT_ERR_OP_COUNT);
    // With one NOP fewer, OP_CAT is operation 201 and within the limit, so evaluation gets as far
    // as the disabled-opcode check.
    EXPECT_EQ(ErrOf(Cat(RepeatOp(OP_NOP, 200), RepeatOp(OP_CAT, 1))), SCRIPT_ERR_DISABLED_OPCODE);
}

TEST(Interpreter, DisabledOpcodesFailInBranchNotTaken)
{
    // The opcode sits in a skipped branch, so the error can come only from a check made before the
    // interpreter asks whether the branch is executing.
    for (opcodetype op : {OP_CAT, OP_SUBSTR, OP_LEFT, OP_RIGHT, OP_INVERT, OP_AND, OP_OR, OP_XOR, OP_2MUL, OP_2DIV,
                          OP_MUL, OP_DIV, OP_MOD, OP_LSHIFT, OP_RSHIFT}) {
        EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, op, OP_ENDIF, OP_1)), SCRIPT_ERR_DISABLED_OPCODE) << GetOpName(op);
    }
    // Undefined and reserved opcodes only fail when executed, except OP_VERIF and OP_VERNOTIF.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, OP_RESERVED, OP_VER, OP_ENDIF, OP_1)), SCRIPT_ERR_OK);
    // These two are conditionals in the eyes of the interpreter, so they are dispatched even in a
    // skipped branch and find no valid meaning there.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, OP_VERIF, OP_ENDIF, OP_1)), SCRIPT_ERR_BAD_OPCODE);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, OP_VERNOTIF, OP_ENDIF, OP_1)), SCRIPT_ERR_BAD_OPCODE);
}

TEST(Interpreter, OperationCountLimitAndWhatCounts)
{
    // The final OP_1 is free, so exactly 201 operations are counted here and 202 in the next case.
    // In the skipped-branch case further down, IF, 200 NOPs and ENDIF also add up to 202.
    EXPECT_EQ(ErrOf(Cat(RepeatOp(OP_NOP, 201), RepeatOp(OP_1, 1))), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(Cat(RepeatOp(OP_NOP, 202), RepeatOp(OP_1, 1))), SCRIPT_ERR_OP_COUNT);
    // Pushes and the small numbers are not counted.
    EXPECT_EQ(ErrOf(Cat(Cat(RepeatOp(OP_NOP, 201), RepeatOp(OP_16, 300)), RepeatOp(OP_1NEGATE, 300))), SCRIPT_ERR_OK);
    // Not executed still counts.
    EXPECT_EQ(ErrOf(Cat(Cat(BuildScriptFrom(OP_0, OP_IF), RepeatOp(OP_NOP, 200)), BuildScriptFrom(OP_ENDIF, OP_1))),
              SCRIPT_ERR_OP_COUNT);
    // Tapscript has no operation limit.
    EXPECT_EQ(ErrOf(Cat(RepeatOp(OP_NOP, 1000), RepeatOp(OP_1, 1)), 0, SigVersion::TAPSCRIPT), SCRIPT_ERR_OK);
}

TEST(Interpreter, MultisigKeysCountTowardTheOperationLimit)
{
    // 0 <20 keys> 20 CHECKMULTISIG counts 21; 180 NOPs before it stay within 201, 181 do not.
    CScript keys = BuildScriptFrom(OP_0, OP_0);
    // The keys are arbitrary one-byte elements. The script asks for zero signatures, so no key is
    // compared with anything, but all 20 still count as operations.
    for (int i = 0; i < 20; ++i) keys.AppendOpcode(OP_1);
    // The key count is pushed as a number and is not counted itself. The opcode adds 1 and the
    // keys 20, so 180 NOPs give 180 + 21 = 201 and 181 give 202.
    keys = Cat(keys, BuildScriptFrom(20, OP_CHECKMULTISIG));
    EXPECT_EQ(ErrOf(Cat(RepeatOp(OP_NOP, 180), keys)), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(Cat(RepeatOp(OP_NOP, 181), keys)), SCRIPT_ERR_OP_COUNT);
}

TEST(Interpreter, OperationCountIsCheckedBeforeStackSize)
{
    // 1000 elements, then 200 NOPs and an OP_DUP: the DUP is the 201st operation and overflows the stack.
    const CScript base = Cat(RepeatOp(OP_1, 1000), RepeatOp(OP_NOP, 200));
    // Exactly 1000 elements are allowed and 200 operations are counted, so the base script leaves
    // both limits one step away from failing.
    EXPECT_EQ(ErrOf(base), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(Cat(base, RepeatOp(OP_DUP, 1))), SCRIPT_ERR_STACK_SIZE);
    // One NOP more and the DUP is the 202nd: the count fails first.
    EXPECT_EQ(ErrOf(Cat(Cat(base, RepeatOp(OP_NOP, 1)), RepeatOp(OP_DUP, 1))), SCRIPT_ERR_OP_COUNT);
}

TEST(Interpreter, StackLimitCountsBothStacks)
{
    // OP_TOALTSTACK moves the 1000th element away, leaving 999 on the main stack and 1 on the
    // alternative stack. One more push makes the sum 1001 although the main stack holds just 1000.
    const CScript fill = Cat(RepeatOp(OP_1, 999), BuildScriptFrom(OP_1, OP_TOALTSTACK));
    EXPECT_EQ(ErrOf(fill), SCRIPT_ERR_OK); // 999 + 1
    EXPECT_EQ(ErrOf(Cat(fill, RepeatOp(OP_1, 1))), SCRIPT_ERR_STACK_SIZE);
}

TEST(Interpreter, ScriptSizeLimitBeforeAnyOperation)
{
    // Every byte is an OP_RETURN that would fail at once, so getting the size error proves that no
    // operation ran first. At 10000 bytes the size is allowed and the first OP_RETURN is reached.
    const CScript big = RepeatOp(OP_RETURN, 10001);
    EXPECT_EQ(ErrOf(big), SCRIPT_ERR_SCRIPT_SIZE);
    EXPECT_EQ(ErrOf(big, 0, SigVersion::WITNESS_V0), SCRIPT_ERR_SCRIPT_SIZE);
    EXPECT_EQ(ErrOf(big, 0, SigVersion::TAPSCRIPT), SCRIPT_ERR_OP_RETURN); // tapscript has no size limit
    EXPECT_EQ(ErrOf(RepeatOp(OP_RETURN, 10000)), SCRIPT_ERR_OP_RETURN);
}

TEST(Interpreter, CodeSeparatorUnderConstScriptcodeFailsEvenUnexecuted)
{
    const CScript s = BuildScriptFrom(OP_0, OP_IF, OP_CODESEPARATOR, OP_ENDIF, OP_1);
    // The rule belongs to the base version with the flag set. The same script passes under witness
    // v0 with the flag, and under base without it, because the separator is then merely skipped.
    EXPECT_EQ(ErrOf(s, SCRIPT_VERIFY_CONST_SCRIPTCODE), SCRIPT_ERR_OP_CODESEPARATOR);
    EXPECT_EQ(ErrOf(s, SCRIPT_VERIFY_CONST_SCRIPTCODE, SigVersion::WITNESS_V0), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(s), SCRIPT_ERR_OK);
}

TEST(Interpreter, TruncatedPushIsABadOpcode)
{
    // The opcode 0x01 promises one data byte and none follows. In the next case OP_PUSHDATA2 needs
    // a two-byte length and finds one byte, so parsing fails before any length is known.
    EXPECT_EQ(ErrOf(Raw({0x01})), SCRIPT_ERR_BAD_OPCODE);
    EXPECT_EQ(ErrOf(Raw({OP_PUSHDATA2, 0x05})), SCRIPT_ERR_BAD_OPCODE);
}

TEST(Interpreter, EmptyScriptSucceedsAndKeepsTheStack)
{
    // The top element is empty and so counts as false, yet the run succeeds: EvaluateScriptCore
    // reports whether execution failed and leaves judging the final stack to its caller.
    const EvalResult r = Eval(CScript{}, 0, SigVersion::BASE, ScriptStack{{1, 2}, {}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err, SCRIPT_ERR_OK);
    EXPECT_EQ(r.stack, (ScriptStack{{1, 2}, {}}));
}

// --- numbers, pushes and truth -------------------------------------------------------------------------------------

TEST(ScriptNumberSerialize, MinimalEncodings)
{
    // Numbers are little-endian with the sign in the top bit of the last byte. 128 is 0x80, which
    // would read as a negative zero, so it needs an extra 00 and becomes 8000; -128 puts the sign
    // into that extra byte and becomes 8080. Zero is the empty string.
    const std::vector<std::pair<int64_t, std::string>> cases{
        {0, ""},      {1, "01"},       {-1, "81"},    {127, "7f"},     {128, "8000"},
        {-128, "8080"}, {255, "ff00"}, {256, "0001"}, {-32768, "008080"}, {2147483647LL * 2, "feffffff00"},
    };
    for (const auto& [value, hex] : cases) {
        EXPECT_EQ(ScriptNumber::Serialize(value), ParseHexBytes(hex)) << value;
        // Running the number as a script checks that the builder's choice, a small-number opcode
        // or a data push, leaves the same bytes on the stack as Serialize.
        const EvalResult r = Eval(BuildScriptFrom(value));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.stack.back(), ParseHexBytes(hex)) << value;
    }
}

TEST(Interpreter, AdditionMayProduceAFiveByteResultThatLaterFails)
{
    // This is 2147483647, the largest four-byte operand. Twice that is 4294967294, or fe ff ff ff,
    // whose top bit is taken by the magnitude, so the sign needs a fifth byte. Results may be that
    // long; operands of ordinary arithmetic may not.
    const Bytes max{0xff, 0xff, 0xff, 0x7f};
    const EvalResult r = Eval(BuildScriptFrom(max, max, OP_ADD));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.stack, (ScriptStack{{0xfe, 0xff, 0xff, 0xff, 0x00}}));
    // As an operand the five-byte result overflows the decoder: unknown error.
    EXPECT_EQ(ErrOf(BuildScriptFrom(max, max, OP_ADD, OP_1ADD)), SCRIPT_ERR_UNKNOWN_ERROR);
}

TEST(Interpreter, NumericOperandsAreFourBytesAndMinimalUnderMinimalData)
{
    // The value is just 1, so it is the length of five bytes that is refused, not the magnitude.
    // The two-byte form of 1 passes until MINIMALDATA demands the shortest encoding.
    EXPECT_EQ(ErrOf(BuildScriptFrom(Bytes{1, 0, 0, 0, 0}, OP_1ADD)), SCRIPT_ERR_UNKNOWN_ERROR);
    EXPECT_EQ(ErrOf(BuildScriptFrom(Bytes{1, 0}, OP_1ADD)), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(BuildScriptFrom(Bytes{1, 0}, OP_1ADD), SCRIPT_VERIFY_MINIMALDATA), SCRIPT_ERR_UNKNOWN_ERROR);
}

TEST(Interpreter, MinimalDataPushRule)
{
    // 0x05 pushed with a one-byte direct push instead of OP_5; empty data with PUSHDATA1; 0x81 instead of OP_1NEGATE.
    for (const Bytes& raw : {Bytes{0x01, 0x05}, Bytes{OP_PUSHDATA1, 0x00}, Bytes{0x01, 0x81},
                             Bytes{OP_PUSHDATA1, 0x01, 0x20}}) {
        // The last of the four carries one byte with OP_PUSHDATA1 where a direct push would do.
        // Without the flag each of them is an ordinary push, which shows that the bytes themselves
        // are well formed.
        EXPECT_EQ(ErrOf(Raw(raw), SCRIPT_VERIFY_MINIMALDATA), SCRIPT_ERR_MINIMALDATA);
        EXPECT_EQ(ErrOf(Raw(raw)), SCRIPT_ERR_OK);
    }
    // Not executed pushes are not examined.
    EXPECT_EQ(ErrOf(Raw({OP_0, OP_IF, 0x01, 0x05, OP_ENDIF}), SCRIPT_VERIFY_MINIMALDATA), SCRIPT_ERR_OK);
}

TEST(StackValueIsTrue, ZeroAndNegativeZeroAreFalse)
{
    EXPECT_FALSE(StackValueIsTrue(Bytes{}));
    EXPECT_FALSE(StackValueIsTrue(Bytes{0x00}));
    EXPECT_FALSE(StackValueIsTrue(Bytes{0x80}));
    // 0x80 is the sign bit only in the last byte, so this is a negative zero. In the next case the
    // same byte stands in the middle and makes the value non-zero, hence true.
    EXPECT_FALSE(StackValueIsTrue(Bytes{0x00, 0x00, 0x80}));
    EXPECT_TRUE(StackValueIsTrue(Bytes{0x00, 0x80, 0x00}));
    EXPECT_TRUE(StackValueIsTrue(Bytes{0x01}));
    EXPECT_TRUE(StackValueIsTrue(Bytes{0x80, 0x00}));
}

TEST(Interpreter, ArithmeticAndComparisons)
{
    // Expected values use the stack encoding: 3 - 10 is -7, written 0x87, and false is the empty
    // element. OP_WITHIN includes the lower bound and excludes the upper one, so 2 lies within 2
    // to 5 but 5 does not.
    struct Case {
        CScript script;
        Bytes top;
    };
    const std::vector<Case> cases{
        {BuildScriptFrom(5, OP_1SUB), {4}},
        {BuildScriptFrom(5, OP_NEGATE), {0x85}},
        {BuildScriptFrom(-5, OP_ABS), {5}},
        {BuildScriptFrom(0, OP_NOT), {1}},
        {BuildScriptFrom(7, OP_NOT), {}},
        {BuildScriptFrom(7, OP_0NOTEQUAL), {1}},
        {BuildScriptFrom(3, 10, OP_SUB), {0x87}},
        {BuildScriptFrom(3, 0, OP_BOOLAND), {}},
        {BuildScriptFrom(3, 0, OP_BOOLOR), {1}},
        {BuildScriptFrom(3, 3, OP_NUMEQUAL), {1}},
        {BuildScriptFrom(3, 4, OP_NUMNOTEQUAL), {1}},
        {BuildScriptFrom(3, 4, OP_LESSTHAN), {1}},
        {BuildScriptFrom(3, 4, OP_GREATERTHAN), {}},
        {BuildScriptFrom(4, 4, OP_LESSTHANOREQUAL), {1}},
        {BuildScriptFrom(3, 4, OP_GREATERTHANOREQUAL), {}},
        {BuildScriptFrom(3, -4, OP_MIN), {0x84}},
        {BuildScriptFrom(3, -4, OP_MAX), {3}},
        {BuildScriptFrom(2, 2, 5, OP_WITHIN), {1}},
        {BuildScriptFrom(5, 2, 5, OP_WITHIN), {}},
        {BuildScriptFrom(Bytes{1, 2, 3}, OP_SIZE), {3}},
        {BuildScriptFrom(Bytes{1, 2}, Bytes{1, 2}, OP_EQUAL), {1}},
        {BuildScriptFrom(Bytes{1, 2}, Bytes{1, 2, 0}, OP_EQUAL), {}},
        {BuildScriptFrom(OP_1, OP_1, OP_1, OP_DEPTH), {3}},
        // An empty element is numerically equal to a negative zero but not byte-equal to it.
        {BuildScriptFrom(OP_0, Bytes{0x80}, OP_NUMEQUAL), {1}},
    };
    for (const Case& c : cases) {
        const EvalResult r = Eval(c.script);
        ASSERT_TRUE(r.ok) << ScriptErrorText(r.err);
        ASSERT_FALSE(r.stack.empty());
        // Only the top is compared, because some opcodes leave their operands: OP_SIZE keeps the
        // measured element under the length, and OP_DEPTH keeps everything it counts.
        EXPECT_EQ(r.stack.back(), c.top) << EncodeHex(c.script);
    }
}

TEST(Interpreter, StackOperations)
{
    // Listed from bottom to top, so 6 is the top. Six different values make it visible which
    // element an opcode moved or copied, and six is exactly what OP_2ROT needs.
    const ScriptStack abcdef{{1}, {2}, {3}, {4}, {5}, {6}};
    struct Case {
        opcodetype op;
        ScriptStack expected;
    };
    const std::vector<Case> cases{
        {OP_2DROP, {{1}, {2}, {3}, {4}}},
        {OP_2DUP, {{1}, {2}, {3}, {4}, {5}, {6}, {5}, {6}}},
        {OP_3DUP, {{1}, {2}, {3}, {4}, {5}, {6}, {4}, {5}, {6}}},
        {OP_2OVER, {{1}, {2}, {3}, {4}, {5}, {6}, {3}, {4}}},
        {OP_2ROT, {{3}, {4}, {5}, {6}, {1}, {2}}},
        {OP_2SWAP, {{1}, {2}, {5}, {6}, {3}, {4}}},
        {OP_IFDUP, {{1}, {2}, {3}, {4}, {5}, {6}, {6}}},
        {OP_DROP, {{1}, {2}, {3}, {4}, {5}}},
        {OP_DUP, {{1}, {2}, {3}, {4}, {5}, {6}, {6}}},
        {OP_NIP, {{1}, {2}, {3}, {4}, {6}}},
        {OP_OVER, {{1}, {2}, {3}, {4}, {5}, {6}, {5}}},
        {OP_ROT, {{1}, {2}, {3}, {5}, {6}, {4}}},
        {OP_SWAP, {{1}, {2}, {3}, {4}, {6}, {5}}},
        {OP_TUCK, {{1}, {2}, {3}, {4}, {6}, {5}, {6}}},
    };
    for (const Case& c : cases) {
        const EvalResult r = Eval(BuildScriptFrom(c.op), 0, SigVersion::BASE, abcdef);
        ASSERT_TRUE(r.ok) << GetOpName(c.op);
        EXPECT_EQ(r.stack, c.expected) << GetOpName(c.op);
    }
    // PICK copies and ROLL moves element n + 1 from the top.
    EXPECT_EQ(Eval(BuildScriptFrom(2, OP_PICK), 0, SigVersion::BASE, abcdef).stack,
              (ScriptStack{{1}, {2}, {3}, {4}, {5}, {6}, {4}}));
    // The index is popped first and then counts from 0 at the top: 6 is 0, 5 is 1 and 4 is 2. ROLL
    // takes the 4 out of its place, while PICK above left it there.
    EXPECT_EQ(Eval(BuildScriptFrom(2, OP_ROLL), 0, SigVersion::BASE, abcdef).stack,
              (ScriptStack{{1}, {2}, {3}, {5}, {6}, {4}}));
    // With six elements the valid indexes are 0 to 5, so 6 is just past the bottom. Negative
    // indexes fail with the same code.
    EXPECT_EQ(ErrOf(BuildScriptFrom(6, OP_PICK), 0, SigVersion::BASE, abcdef), SCRIPT_ERR_INVALID_STACK_OPERATION);
    EXPECT_EQ(ErrOf(BuildScriptFrom(-1, OP_ROLL), 0, SigVersion::BASE, abcdef), SCRIPT_ERR_INVALID_STACK_OPERATION);
    // Too few elements.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_2ROT), 0, SigVersion::BASE, ScriptStack{{1}, {2}, {3}, {4}, {5}}),
              SCRIPT_ERR_INVALID_STACK_OPERATION);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_FROMALTSTACK)), SCRIPT_ERR_INVALID_ALTSTACK_OPERATION);
}

TEST(Interpreter, HashOpcodes)
{
    // OP_HASH256 is SHA-256 applied twice and OP_HASH160 is RIPEMD-160 of SHA-256, so those two
    // rows also fix the order in which the hashes are chained.
    struct Case {
        opcodetype op;
        std::string digest_of_abc;
    };
    const std::vector<Case> cases{
        {OP_RIPEMD160, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {OP_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {OP_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {OP_HASH256, "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
        {OP_HASH160, "bb1be98c142444d7a56aa3981c3942a978e4dc33"},
    };
    for (const Case& c : cases) {
        const EvalResult r = Eval(BuildScriptFrom(Bytes{'a', 'b', 'c'}, c.op));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(EncodeHex(r.stack.back()), c.digest_of_abc) << GetOpName(c.op);
    }
}

// --- conditionals --------------------------------------------------------------------------------------------------

TEST(Interpreter, NestedBranches)
{
    // 0 IF ELSE 1 IF RETURN ENDIF ENDIF: the ELSE branch runs and reaches OP_RETURN.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, OP_ELSE, OP_1, OP_IF, OP_RETURN, OP_ENDIF, OP_ENDIF)),
              SCRIPT_ERR_OP_RETURN);
    // The outer ELSE branch still runs, but now the inner condition is 0 and OP_RETURN is skipped.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, OP_ELSE, OP_0, OP_IF, OP_RETURN, OP_ENDIF, OP_ENDIF)), SCRIPT_ERR_OK);
    // An ELSE deep inside a branch not taken does not switch execution back on.
    const EvalResult r = Eval(BuildScriptFrom(OP_0, OP_IF, OP_1, OP_IF, OP_ELSE, OP_7, OP_ENDIF, OP_ENDIF, OP_8));
    ASSERT_TRUE(r.ok);
    // The inner IF is skipped together with its condition, but its ELSE and ENDIF still have to be
    // matched to it. If that ELSE toggled the outer branch, a 7 would appear below the 8.
    EXPECT_EQ(r.stack, (ScriptStack{{8}}));
    // Several ELSEs toggle back and forth.
    const EvalResult t = Eval(BuildScriptFrom(OP_1, OP_IF, OP_2, OP_ELSE, OP_3, OP_ELSE, OP_4, OP_ENDIF));
    // The first branch runs, the first ELSE turns execution off and the second turns it on again,
    // so 2 and 4 are pushed and 3 is not.
    EXPECT_EQ(t.stack, (ScriptStack{{2}, {4}}));
    EXPECT_EQ(Eval(BuildScriptFrom(OP_1, OP_NOTIF, OP_2, OP_ELSE, OP_3, OP_ENDIF)).stack, (ScriptStack{{3}}));
}

TEST(Interpreter, UnbalancedConditionals)
{
    // A missing ENDIF is noticed only at the end of the script. An IF with nothing to pop, last in
    // this test, gives the same code and not the general stack error.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_1, OP_IF)), SCRIPT_ERR_UNBALANCED_CONDITIONAL);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_ELSE)), SCRIPT_ERR_UNBALANCED_CONDITIONAL);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_ENDIF)), SCRIPT_ERR_UNBALANCED_CONDITIONAL);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_IF)), SCRIPT_ERR_UNBALANCED_CONDITIONAL); // empty stack
}

TEST(Interpreter, ConditionalArgumentShapes)
{
    // The body is empty and OP_1 follows the ENDIF, so the script succeeds whichever way the
    // condition goes. An error can then come only from the shape of the argument.
    const auto cond = [](const Bytes& arg) { return BuildScriptFrom(arg, OP_IF, OP_ENDIF, OP_1); };
    // Tapscript: only empty or 0x01, and nothing at all under the reduced-data rule.
    EXPECT_EQ(ErrOf(cond({0x02}), 0, SigVersion::TAPSCRIPT), SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
    // These bytes are numerically 1, but the rule compares the exact element and not its value.
    EXPECT_EQ(ErrOf(cond({0x01, 0x00}), 0, SigVersion::TAPSCRIPT), SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
    EXPECT_EQ(ErrOf(cond({0x01}), 0, SigVersion::TAPSCRIPT), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(cond({}), 0, SigVersion::TAPSCRIPT), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(cond({0x01}), SCRIPT_VERIFY_REDUCED_DATA, SigVersion::TAPSCRIPT), SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
    EXPECT_EQ(ErrOf(cond({}), SCRIPT_VERIFY_REDUCED_DATA, SigVersion::TAPSCRIPT), SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
    // A conditional in a branch not taken is never examined.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, OP_2, OP_IF, OP_ENDIF, OP_ENDIF, OP_1), SCRIPT_VERIFY_REDUCED_DATA,
                    SigVersion::TAPSCRIPT),
              SCRIPT_ERR_TAPSCRIPT_MINIMALIF); // the outer IF itself executes
    // The outer condition is empty, which tapscript allows. The OP_2 in the skipped body would be
    // a forbidden argument, but it is not even pushed, so the inner IF has nothing to reject.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_IF, OP_2, OP_IF, OP_ENDIF, OP_ENDIF, OP_1), 0, SigVersion::TAPSCRIPT),
              SCRIPT_ERR_OK);
    // Witness v0 under MINIMALIF; base has no shape rule.
    EXPECT_EQ(ErrOf(cond({0x00}), SCRIPT_VERIFY_MINIMALIF, SigVersion::WITNESS_V0), SCRIPT_ERR_MINIMALIF);
    EXPECT_EQ(ErrOf(cond({0x00}), 0, SigVersion::WITNESS_V0), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(cond({0x00}), SCRIPT_VERIFY_MINIMALIF, SigVersion::BASE), SCRIPT_ERR_OK);
}

TEST(Interpreter, VerifyAndReturn)
{
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_VERIFY)), SCRIPT_ERR_VERIFY);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_1, OP_2, OP_EQUALVERIFY)), SCRIPT_ERR_EQUALVERIFY);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_1, OP_2, OP_NUMEQUALVERIFY)), SCRIPT_ERR_NUMEQUALVERIFY);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_RETURN)), SCRIPT_ERR_OP_RETURN);
    const EvalResult r = Eval(BuildScriptFrom(OP_2, OP_2, OP_EQUALVERIFY, OP_3, OP_3, OP_NUMEQUALVERIFY));
    EXPECT_TRUE(r.ok);
    // The verifying forms consume both operands and push no result, so an empty stack is left.
    EXPECT_TRUE(r.stack.empty());
}

// --- lock times and NOPs -------------------------------------------------------------------------------------------

TEST(Interpreter, LockTimeOpcodes)
{
    RecordingChecker checker;
    // Captures the checker by reference, so answers changed further down affect the runs that
    // follow them.
    const auto run = [&](const CScript& s, uint32_t flags) { return Eval(s, flags, SigVersion::BASE, {}, checker).err; };
    // Without their flags both are plain no-ops, even under UPGRADABLE_NOPS.
    EXPECT_EQ(run(BuildScriptFrom(OP_CHECKLOCKTIMEVERIFY, OP_1), SCRIPT_VERIFY_UPGRADABLE_NOPS), SCRIPT_ERR_OK);
    EXPECT_EQ(run(BuildScriptFrom(OP_CHECKSEQUENCEVERIFY, OP_1), SCRIPT_VERIFY_UPGRADABLE_NOPS), SCRIPT_ERR_OK);
    EXPECT_EQ(run(BuildScriptFrom(OP_NOP4, OP_1), SCRIPT_VERIFY_UPGRADABLE_NOPS), SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS);
    EXPECT_EQ(run(BuildScriptFrom(OP_NOP1, OP_1), SCRIPT_VERIFY_UPGRADABLE_NOPS), SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS);
    EXPECT_EQ(run(BuildScriptFrom(OP_NOP10, OP_1), 0), SCRIPT_ERR_OK);

    constexpr uint32_t CLTV = SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, CSV = SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    EXPECT_EQ(run(BuildScriptFrom(OP_CHECKLOCKTIMEVERIFY), CLTV), SCRIPT_ERR_INVALID_STACK_OPERATION);
    EXPECT_EQ(run(BuildScriptFrom(-1, OP_CHECKLOCKTIMEVERIFY), CLTV), SCRIPT_ERR_NEGATIVE_LOCKTIME);
    // Five-byte operands are allowed here; the element stays.
    const EvalResult five = Eval(BuildScriptFrom(Bytes{0, 0, 0, 0x80, 0}, OP_CHECKLOCKTIMEVERIFY), CLTV, SigVersion::BASE,
                          {}, checker);
    // The operand is 0x80000000, or 2147483648. Its top bit belongs to the value, so a fifth byte
    // is needed to keep it positive, and the usual four-byte limit would shut out the upper half
    // of the 32-bit lock times.
    EXPECT_TRUE(five.ok);
    // The opcode only reads its operand, as it must to behave like a NOP for a script run without
    // the flag.
    EXPECT_EQ(five.stack.size(), 1u);
    EXPECT_EQ(run(BuildScriptFrom(Bytes{0, 0, 0, 0, 0, 1}, OP_CHECKLOCKTIMEVERIFY), CLTV), SCRIPT_ERR_UNKNOWN_ERROR);
    checker.locktime_answer = false;
    EXPECT_EQ(run(BuildScriptFrom(100, OP_CHECKLOCKTIMEVERIFY), CLTV), SCRIPT_ERR_UNSATISFIED_LOCKTIME);

    // The disable bit passes without asking the checker.
    checker.sequence_answer = false;
    const int before = checker.sequence_calls;
    // 0x80000000 is bit 31, the disable bit. The checker is set to refuse, so success already
    // implies that it was not consulted, and the unchanged counter confirms it.
    EXPECT_EQ(run(BuildScriptFrom(Bytes{0, 0, 0, 0x80, 0}, OP_CHECKSEQUENCEVERIFY), CSV), SCRIPT_ERR_OK);
    EXPECT_EQ(checker.sequence_calls, before);
    EXPECT_EQ(run(BuildScriptFrom(10, OP_CHECKSEQUENCEVERIFY), CSV), SCRIPT_ERR_UNSATISFIED_LOCKTIME);
    EXPECT_EQ(checker.sequence_calls, before + 1);
    // The checker would refuse this one too; the different code shows that the sign is tested
    // before it is asked.
    EXPECT_EQ(run(BuildScriptFrom(-1, OP_CHECKSEQUENCEVERIFY), CSV), SCRIPT_ERR_NEGATIVE_LOCKTIME);
}

// --- signature opcodes ---------------------------------------------------------------------------------------------

TEST(Interpreter, SignatureOpcodesBySigVersion)
{
    // OP_CHECKSIGADD exists only in tapscript. Three operands are supplied, so the refusal cannot
    // be mistaken for a missing stack element.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_1, OP_1, OP_1, OP_CHECKSIGADD), 0, SigVersion::WITNESS_V0), SCRIPT_ERR_BAD_OPCODE);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_1, OP_1, OP_1, OP_CHECKSIGADD), 0, SigVersion::BASE), SCRIPT_ERR_BAD_OPCODE);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_1, OP_1, OP_CHECKMODERNSIG), 0, SigVersion::BASE), SCRIPT_ERR_BAD_OPCODE);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_1, OP_1, OP_CHECKMODERNPOLICY), 0, SigVersion::BASE), SCRIPT_ERR_BAD_OPCODE);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_0, OP_0, OP_CHECKMULTISIG), 0, SigVersion::TAPSCRIPT),
              SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG);
    // The base stack is untouched when a ModernSig opcode is refused.
    const EvalResult r = Eval(BuildScriptFrom(OP_CHECKMODERNSIG), 0, SigVersion::BASE, ScriptStack{{1}, {2}});
    EXPECT_EQ(r.err, SCRIPT_ERR_BAD_OPCODE);
    // Two elements would be enough for the opcode to pop, so their presence shows that the version
    // is tested before the operands are touched.
    EXPECT_EQ(r.stack, (ScriptStack{{1}, {2}}));
}

TEST(Interpreter, MultisigCountsAndDummy)
{
    // From the bottom these are the dummy, a signature count of 0 and a key count of 0. The next
    // case has just the two counts: the extra dummy element is always consumed, so its absence is
    // an error.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_0, OP_0, OP_CHECKMULTISIG)), SCRIPT_ERR_OK);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_0, OP_CHECKMULTISIG)), SCRIPT_ERR_INVALID_STACK_OPERATION);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_1, OP_0, OP_0, OP_CHECKMULTISIG), SCRIPT_VERIFY_ZERO_DUMMY),
              SCRIPT_ERR_SIG_NULLDUMMY);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_1, OP_0, OP_0, OP_CHECKMULTISIG)), SCRIPT_ERR_OK);
    // Neither bad count is accompanied by enough keys, so the range from 0 to 20 has to be checked
    // before the stack depth.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_0, 21, OP_CHECKMULTISIG)), SCRIPT_ERR_PUBKEY_COUNT);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_0, -1, OP_CHECKMULTISIG)), SCRIPT_ERR_PUBKEY_COUNT);
    // Three signatures are offered for two keys. The signature count may not exceed the key count,
    // even though every element is present.
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_1, OP_1, OP_1, OP_3, OP_1, OP_1, OP_2, OP_CHECKMULTISIG)),
              SCRIPT_ERR_SIG_COUNT);
    EXPECT_EQ(ErrOf(BuildScriptFrom(OP_0, OP_0, OP_0, OP_CHECKMULTISIGVERIFY, OP_1)), SCRIPT_ERR_OK);
}

namespace {
/** Accepts a signature whose first byte equals the key's first byte: lets tests say which key a signature is for. */
class MatchingChecker : public BaseSignatureChecker
{
public:
    mutable int calls{0};
    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey, const CScript&,
                       SigVersion, bool) const override
    {
        ++calls;
        // Tests write keys as 0xa1, 0xa2 and 0xa3, so a signature {0xa3} belongs to the third key,
        // and 0xbb belongs to none. An empty signature matches no key.
        return !sig.empty() && !pubkey.empty() && sig[0] == pubkey[0];
    }
};
} // namespace

TEST(Interpreter, MultisigTriesKeysInOrderAndHonoursNullfail)
{
    const Bytes k1{0xa1}, k2{0xa2}, k3{0xa3};
    // Builds a 2-of-3 with an empty dummy in front, so the dummy rule cannot interfere with what
    // is tested here.
    const auto multisig = [&](const Bytes& s1, const Bytes& s2) {
        return BuildScriptFrom(OP_0, s1, s2, OP_2, k1, k2, k3, OP_3, OP_CHECKMULTISIG);
    };
    MatchingChecker checker;
    // Signatures in key order succeed; keys are used up, so the reverse order fails.
    EvalResult r = Eval(multisig({0xa1}, {0xa3}), 0, SigVersion::BASE, {}, checker);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.stack, (ScriptStack{{1}}));
    // Matching starts from the last signature and the last key. Here 0xa1 misses k3 and k2, which
    // leaves one key for two signatures, so the result is false. In the order above, 0xa3 takes
    // k3, then 0xa1 misses k2 and takes k1.
    r = Eval(multisig({0xa3}, {0xa1}), 0, SigVersion::BASE, {}, checker);
    ASSERT_TRUE(r.ok);
    // A failed match is an ordinary false result: the script goes on with an empty element, and
    // without NULLFAIL it does not end in an error.
    EXPECT_EQ(r.stack, (ScriptStack{{}}));
    // A failing check with a non-empty signature under NULLFAIL fails the script; empty signatures do not.
    EXPECT_EQ(Eval(multisig({0xa3}, {0xa1}), SCRIPT_VERIFY_NULLFAIL, SigVersion::BASE, {}, checker).err,
              SCRIPT_ERR_SIG_NULLFAIL);
    r = Eval(multisig({}, {}), SCRIPT_VERIFY_NULLFAIL, SigVersion::BASE, {}, checker);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.stack, (ScriptStack{{}}));
    // Once more signatures remain than keys the loop stops asking: 2-of-3 whose first signature matches no key.
    checker.calls = 0;
    Eval(multisig({0xa1}, {0xbb}), 0, SigVersion::BASE, {}, checker);
    // 0xbb is tried against k3 and then k2. Two signatures would then need two keys but only k1 is
    // left, so the third comparison is not made.
    EXPECT_EQ(checker.calls, 2);
    EXPECT_EQ(Eval(BuildScriptFrom(OP_0, Bytes{0xa3}, OP_1, k1, k2, k3, OP_3, OP_CHECKMULTISIGVERIFY, OP_1), 0,
                   SigVersion::BASE, {}, checker)
                  .err,
              SCRIPT_ERR_OK);
    EXPECT_EQ(Eval(BuildScriptFrom(OP_0, Bytes{0xb3}, OP_1, k1, k2, k3, OP_3, OP_CHECKMULTISIGVERIFY, OP_1), 0,
                   SigVersion::BASE, {}, checker)
                  .err,
              SCRIPT_ERR_CHECKMULTISIGVERIFY);
}

TEST(Interpreter, ChecksigPassesTheHardforkBitAndVerifies)
{
    RecordingChecker checker;
    // A single 0x30 byte is not a valid DER signature, but no encoding flag is set in the first
    // runs, so it reaches the checker. Under DERSIG below, the same script is stopped earlier.
    const CScript s = BuildScriptFrom(Bytes{0x30}, Bytes(33, 0x02), OP_CHECKSIG);
    EvalResult r = Eval(s, SCRIPT_VERIFY_HARDFORK, SigVersion::BASE, {}, checker);
    ASSERT_TRUE(r.ok);
    // The hardfork flag reaches the checker as its unified argument. The next run, without the
    // flag, must turn the recorded value back to false.
    EXPECT_TRUE(checker.last_unified);
    EXPECT_EQ(r.stack, (ScriptStack{{1}}));
    r = Eval(s, 0, SigVersion::WITNESS_V0, {}, checker);
    EXPECT_FALSE(checker.last_unified);
    checker.ecdsa_answer = false;
    r = Eval(s, 0, SigVersion::BASE, {}, checker);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.stack, (ScriptStack{{}}));
    EXPECT_EQ(Eval(s, SCRIPT_VERIFY_NULLFAIL, SigVersion::BASE, {}, checker).err, SCRIPT_ERR_SIG_NULLFAIL);
    EXPECT_EQ(Eval(BuildScriptFrom(Bytes{0x30}, Bytes(33, 0x02), OP_CHECKSIGVERIFY), 0, SigVersion::BASE, {}, checker)
                  .err,
              SCRIPT_ERR_CHECKSIGVERIFY);
    // Encoding rules come before the checker: a non-DER signature under DERSIG.
    const int calls = checker.ecdsa_calls;
    EXPECT_EQ(Eval(s, SCRIPT_VERIFY_DERSIG, SigVersion::BASE, {}, checker).err, SCRIPT_ERR_SIG_DER);
    // The count is unchanged, so the malformed signature was turned away before the checker saw
    // it. The checker refuses at this point, so the error code alone has to be SIG_DER and not a
    // plain false.
    EXPECT_EQ(checker.ecdsa_calls, calls);
}

TEST(EvalLegacyChecksig, ScriptCodeDropsTheSignaturePushOnlyInBase)
{
    RecordingChecker checker;
    const Bytes sig(71, 0x30);
    const Bytes key(33, 0x02);
    // <sig> DROP CODESEPARATOR-free script code that contains the signature's own push.
    const CScript code = BuildScriptFrom(sig, OP_DROP, key, OP_CHECKSIG);
    bool success = false;
    ScriptError err = SCRIPT_ERR_OK;
    // A signature cannot sign itself, so in base the push of the signature is removed from the
    // script code. Witness v0 leaves the code whole, also when CONST_SCRIPTCODE is set.
    ASSERT_TRUE(EvalLegacyChecksig(sig, key, code.begin(), code.end(), 0, checker, SigVersion::BASE, &err, success));
    EXPECT_EQ(checker.last_script_code, BuildScriptFrom(OP_DROP, key, OP_CHECKSIG));
    ASSERT_TRUE(EvalLegacyChecksig(sig, key, code.begin(), code.end(), SCRIPT_VERIFY_CONST_SCRIPTCODE, checker,
                                   SigVersion::WITNESS_V0, &err, success));
    EXPECT_EQ(checker.last_script_code, code);
    // The flag turns a removal into an error: this base script code contains the signature's push,
    // so the call returns false before there is a verdict.
    EXPECT_FALSE(EvalLegacyChecksig(sig, key, code.begin(), code.end(), SCRIPT_VERIFY_CONST_SCRIPTCODE, checker,
                                    SigVersion::BASE, &err, success));
    EXPECT_EQ(err, SCRIPT_ERR_SIG_FINDANDDELETE);
    // The same bytes inside a larger push survive.
    Bytes bigger = sig;
    // The push now has 72 bytes and starts with length 0x48, while the sought pattern starts with
    // 0x47. Nothing is found, so even CONST_SCRIPTCODE has no objection.
    bigger.push_back(0x00);
    const CScript inside = BuildScriptFrom(bigger, OP_DROP);
    ASSERT_TRUE(EvalLegacyChecksig(sig, key, inside.begin(), inside.end(), SCRIPT_VERIFY_CONST_SCRIPTCODE, checker,
                                   SigVersion::BASE, &err, success));
    EXPECT_EQ(checker.last_script_code, inside);
}

TEST(Interpreter, CodeSeparatorMovesTheScriptCodeStart)
{
    RecordingChecker checker;
    const Bytes key(33, 0x02);
    const CScript s = BuildScriptFrom(Bytes{0x30}, OP_CODESEPARATOR, key, OP_CHECKSIG);
    ScriptExecData execdata;
    ScriptStack stack;
    ASSERT_TRUE(EvaluateScriptCore(stack, s, 0, checker, SigVersion::WITNESS_V0, execdata, nullptr));
    EXPECT_EQ(checker.last_script_code, BuildScriptFrom(key, OP_CHECKSIG));
    EXPECT_TRUE(execdata.m_codeseparator_pos_init);
    // The signature push is operation 0 and the separator operation 1. Script code starts just
    // after the separator, which is why the signature is missing from it.
    EXPECT_EQ(execdata.m_codeseparator_pos, 1u); // operations counted from 0, pushes included
    ASSERT_TRUE(EvaluateScriptCore(stack, BuildScriptFrom(OP_1), 0, checker, SigVersion::WITNESS_V0, execdata,
                                   nullptr));
    // The same execdata is passed to a second script without a separator. The position goes back
    // to the "none" value at the start of a run, so an old separator cannot leak into the next
    // script.
    EXPECT_EQ(execdata.m_codeseparator_pos, 0xFFFFFFFFu);
}

// --- tapscript signatures ------------------------------------------------------------------------------------------

TEST(EvalTapscriptChecksig, BudgetKeyTypesAndOrder)
{
    RecordingChecker checker;
    const Bytes sig(64, 0x01);
    const Bytes xkey(32, 0x02);
    ScriptExecData execdata;
    execdata.m_validation_weight_left_init = true;
    // Each non-empty signature costs 50, so this pays for exactly two. Reaching 0 is allowed; the
    // third charge would take the budget below 0 and fails.
    execdata.m_validation_weight_left = 100;
    bool success = false;
    ScriptError err = SCRIPT_ERR_OK;
    // An empty signature costs nothing and yields false without failing.
    ASSERT_TRUE(EvalTapscriptChecksig({}, xkey, execdata, 0, checker, &err, success));
    EXPECT_FALSE(success);
    EXPECT_EQ(execdata.m_validation_weight_left, 100);
    ASSERT_TRUE(EvalTapscriptChecksig(sig, xkey, execdata, 0, checker, &err, success));
    EXPECT_TRUE(success);
    ASSERT_TRUE(EvalTapscriptChecksig(sig, xkey, execdata, 0, checker, &err, success));
    EXPECT_EQ(execdata.m_validation_weight_left, 0);
    EXPECT_FALSE(EvalTapscriptChecksig(sig, xkey, execdata, 0, checker, &err, success));
    EXPECT_EQ(err, SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT);

    execdata.m_validation_weight_left = 100;
    // Unknown key types: valid unchecked without the upgrade flag, refused with it (even for an empty signature).
    const int calls = checker.schnorr_calls;
    // The 33-byte key has no defined meaning in tapscript, so a non-empty signature counts as
    // valid without the checker being asked. That leaves room for new key types later.
    ASSERT_TRUE(EvalTapscriptChecksig(sig, Bytes(33, 0x02), execdata, 0, checker, &err, success));
    EXPECT_TRUE(success);
    EXPECT_EQ(checker.schnorr_calls, calls);
    // The upgrade flag refuses by key type, whatever the signature holds. Without the flag the
    // empty signature simply yields false, as the next call shows.
    EXPECT_FALSE(EvalTapscriptChecksig({}, Bytes(33, 0x02), execdata, SCRIPT_VERIFY_UPGRADABLE_PUBKEYTYPE, checker,
                                       &err, success));
    EXPECT_EQ(err, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE);
    ASSERT_TRUE(EvalTapscriptChecksig({}, Bytes(33, 0x02), execdata, 0, checker, &err, success));
    EXPECT_FALSE(success);
    // The empty key fails after the budget was charged.
    execdata.m_validation_weight_left = 100;
    EXPECT_FALSE(EvalTapscriptChecksig(sig, {}, execdata, 0, checker, &err, success));
    EXPECT_EQ(err, SCRIPT_ERR_PUBKEYTYPE);
    // 100 - 50 shows that the charge was made although the key was then rejected.
    EXPECT_EQ(execdata.m_validation_weight_left, 50);
    // A checker refusal stops with the checker's code.
    checker.schnorr_answer = false;
    // The remaining 50 covers this one signature exactly, so the failure comes from the checker
    // and not from the budget. Unlike ECDSA, a refused non-empty Schnorr signature ends evaluation
    // and does not become false.
    EXPECT_FALSE(EvalTapscriptChecksig(sig, xkey, execdata, SCRIPT_VERIFY_HARDFORK, checker, &err, success));
    EXPECT_EQ(err, SCRIPT_ERR_SCHNORR_SIG);
    EXPECT_TRUE(checker.last_unified);
}

TEST(Interpreter, TapscriptBudgetRunsOutAtTheThirdSignature)
{
    RecordingChecker checker;
    const Bytes sig(64, 0x01), key(32, 0x02);
    // The first two checks use the verifying form, so their results are consumed and the third
    // starts with a clean stack.
    const CScript s = BuildScriptFrom(sig, key, OP_CHECKSIGVERIFY, sig, key, OP_CHECKSIGVERIFY, sig, key, OP_CHECKSIG);
    ScriptExecData execdata;
    execdata.m_validation_weight_left_init = true;
    execdata.m_validation_weight_left = 100;
    ScriptStack stack;
    ScriptError err;
    EXPECT_FALSE(EvaluateScriptCore(stack, s, 0, checker, SigVersion::TAPSCRIPT, execdata, &err));
    EXPECT_EQ(err, SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT);
    // 100 pays for two signatures and leaves 0. The third is stopped at the charge, before the
    // checker is called, hence 2 calls and not 3.
    EXPECT_EQ(checker.schnorr_calls, 2);
}

TEST(Interpreter, ChecksigAddCountsValidSignatures)
{
    RecordingChecker checker;
    const Bytes sig(64, 0x01), key(32, 0x02);
    // 0 <sig> ... : sig n key CHECKSIGADD with the signature third from the top.
    const CScript s = BuildScriptFrom(sig, OP_5, key, OP_CHECKSIGADD, Bytes{}, OP_SWAP, key, OP_CHECKSIGADD);
    EvalResult r = Eval(s, 0, SigVersion::TAPSCRIPT, {}, checker);
    ASSERT_TRUE(r.ok) << ScriptErrorText(r.err);
    // The first signature is valid and raises 5 to 6. The second is empty; OP_SWAP puts it below
    // the running count where the opcode expects it, and it leaves the count at 6.
    EXPECT_EQ(r.stack, (ScriptStack{{6}}));
}
