/*
 * Runs the two signature opcodes on hand-built stacks, and one of them through the script
 * interpreter as well, checking the return value, the error code and the stack left behind. The
 * helpers lay out the operands, a checker supplies the message, and the outcome comes back as a
 * Result. Signatures have to be made over the message the checker holds at that moment, so
 * changing it afterwards turns a valid stack into a failing one. The error code tells at which
 * step a run stopped: operand count, number decoding, element size or the check itself.
 */
#include <script/modern_sig_eval.h>

#include <consensus/modern_sig_kind.h>
#include <script/interpreter.h>

#include "modern_sig_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

/** Gives a fixed message, as a transaction checker gives the input's unified digest; can refuse. */
class MessageChecker : public BaseSignatureChecker
{
public:
    // Public, so that a test can change the message between signing and checking.
    uint256 message{uint256::ONE};
    bool available{true};
    // Mutable because ModernSighash is const. Counts the requests, refused ones included.
    mutable int calls{0};
    // Writes the message even when it refuses, so the opcode has to go by the return value and not
    // by the output.
    bool ModernSighash(uint256& out) const override
    {
        ++calls;
        out = message;
        return available;
    }
};

Bytes IdOf(const Signer& s) { return Bytes(s.id.begin(), s.id.end()); }

// The keys are generated on the first call and then shared by the tests. The index is not checked
// and must be 0 to 3.
const Signer& Key44(int i)
{
    static const std::vector<Signer> keys{{GetModernSigKind(1, 1), 0x61}, {GetModernSigKind(1, 1), 0x62},
                                          {GetModernSigKind(1, 1), 0x63}, {GetModernSigKind(1, 1), 0x64}};
    return keys[i];
}

// The outcome of one opcode run. The stack belongs to it because a failing run may have changed
// the stack too.
struct Result {
    bool ok;
    ScriptError err;
    Stack stack;
};

// Takes the stack by value, so the opcode changes a copy and a test can use its own stack again.
// The error starts as SCRIPT_ERR_OK, so a run that sets no error reads as one without a fault
// code.
Result Exec(opcodetype op, Stack stack, const BaseSignatureChecker& checker, bool minimal = false)
{
    ScriptError err = SCRIPT_ERR_OK;
    const bool ok = EvalModernSigOpcode(op, stack, checker, minimal, &err);
    return {ok, err, std::move(stack)};
}

/** [public key, signature, key id, version, kind] as the single-key script leaves it. */
Stack SingleStack(const Bytes& pubkey, const Bytes& sig, const Bytes& id, Bytes version = {1}, Bytes kind = {1})
{
    // The last item is the top of the stack, so kind and version are the first operands within the
    // opcode's reach.
    return {pubkey, sig, id, std::move(version), std::move(kind)};
}

/** [elements..., m, ids..., n, version, kind] as the policy script leaves it. */
Stack PolicyStack(const std::vector<Bytes>& elements, int m, const std::vector<Bytes>& ids, int n = -1)
{
    Stack s = elements;
    // Numbers go in as script numbers, in which 0 is the empty element.
    s.push_back(ScriptNumber::Serialize(m));
    s.insert(s.end(), ids.begin(), ids.end());
    // With n left at -1 the count pushed is the number of ids; a value of zero or more is pushed
    // as given.
    s.push_back(ScriptNumber::Serialize(n < 0 ? int(ids.size()) : n));
    s.push_back({1});
    s.push_back({1});
    return s;
}

/** The first three ML-DSA-44 keys in ascending key-id order. */
std::vector<const Signer*> SortedThree()
{
    std::vector<const Signer*> keys{&Key44(0), &Key44(1), &Key44(2)};
    // Compares ids as unsigned bytes, first byte first, which is the order the policy opcode
    // demands. The pointers refer to the static keys of Key44 and so stay valid after the return.
    std::sort(keys.begin(), keys.end(), [](const Signer* a, const Signer* b) { return IdOf(*a) < IdOf(*b); });
    return keys;
}

} // namespace

TEST(ModernSigOpcode, SingleKeyValidSpendLeavesTrue)
{
    MessageChecker checker;
    for (int type : {1, 2}) {
        const Signer signer(GetModernSigKind(1, type), 0x70);
        const Result r = Exec(OP_CHECKMODERNSIG, SingleStack(signer.pk, signer.Sign(Msg(checker.message)), IdOf(signer),
                                                            {1}, {uint8_t(type)}),
                             checker);
        EXPECT_TRUE(r.ok) << ScriptErrorText(r.err);
        // All five operands are gone and a single true element has taken their place.
        EXPECT_EQ(r.stack, (Stack{{0x01}}));
    }
}

TEST(ModernSigOpcode, OperandDecoding)
{
    MessageChecker checker;
    const Signer& s = Key44(0);
    const Bytes sig = s.Sign(Msg(checker.message));
    EXPECT_EQ(Exec(OP_CHECKMODERNSIG, Stack{{1}}, checker).err, SCRIPT_ERR_INVALID_STACK_OPERATION);
    // Five-byte version or kind.
    EXPECT_EQ(Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, sig, IdOf(s), {1, 0, 0, 0, 0}), checker).err,
              SCRIPT_ERR_UNKNOWN_ERROR);
    // The value is still 1, so it is the length of five bytes that is refused.
    const Result five = Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, sig, IdOf(s), {1}, {1, 0, 0, 0, 0}), checker);
    EXPECT_EQ(five.err, SCRIPT_ERR_UNKNOWN_ERROR);
    EXPECT_EQ(five.stack.size(), 5u); // nothing popped
    // A non-minimal 1 (0x0100) only fails when minimal encoding is required.
    EXPECT_TRUE(Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, sig, IdOf(s), {1, 0}), checker).ok);
    EXPECT_EQ(Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, sig, IdOf(s), {1, 0}), checker, true).err,
              SCRIPT_ERR_UNKNOWN_ERROR);
    // No kind for version 2, kind 0 or kind 3.
    for (const auto& [version, kind] : std::vector<std::pair<Bytes, Bytes>>{{{2}, {1}}, {{1}, {}}, {{1}, {3}}}) {
        // These numbers decode, so the result is a failed check and not a decoding error. The
        // empty kind is the number 0.
        EXPECT_EQ(Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, sig, IdOf(s), version, kind), checker).err,
                  SCRIPT_ERR_EVAL_FALSE);
    }
    // No message from the checker.
    checker.available = false;
    // The operands are those of a valid spend, so the checker's refusal is enough to fail it.
    EXPECT_EQ(Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, sig, IdOf(s)), checker).err, SCRIPT_ERR_EVAL_FALSE);
}

TEST(ModernSigOpcode, SingleKeyMalformedOperands)
{
    MessageChecker checker;
    const Signer& s = Key44(0);
    const Bytes sig = s.Sign(Msg(checker.message));
    Bytes long_id = IdOf(s);
    // The right id with a zero byte behind it. Comparing only the first 32 bytes would accept it.
    long_id.push_back(0);
    EXPECT_EQ(Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, sig, long_id), checker).err, SCRIPT_ERR_EVAL_FALSE);
    // The limit is the size of key plus signature, 1312 + 2420 = 3732, and 3733 is one above it.
    // The same limit holds for the key operand in the next check.
    EXPECT_EQ(Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, Bytes(3733, 0), IdOf(s)), checker).err,
              SCRIPT_ERR_PUSH_SIZE);
    EXPECT_EQ(Exec(OP_CHECKMODERNSIG, SingleStack(Bytes(3733, 0), sig, IdOf(s)), checker).err, SCRIPT_ERR_PUSH_SIZE);
    // Four items where five are needed: the public key is missing.
    EXPECT_EQ(Exec(OP_CHECKMODERNSIG, Stack{sig, IdOf(s), {1}, {1}}, checker).err, SCRIPT_ERR_INVALID_STACK_OPERATION);
    // A wrong signature pushes the empty element and still fails: no script can branch on it.
    Bytes bad = sig;
    // Flips one bit and keeps the length, so the failure comes from verification and not from a
    // size rule.
    bad[7] ^= 0x10;
    const Result r = Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, bad, IdOf(s)), checker);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, SCRIPT_ERR_EVAL_FALSE);
    EXPECT_EQ(r.stack, (Stack{{}}));
    // A signature over another message.
    checker.message = uint256{};
    EXPECT_EQ(Exec(OP_CHECKMODERNSIG, SingleStack(s.pk, sig, IdOf(s)), checker).err, SCRIPT_ERR_EVAL_FALSE);
}

TEST(ModernSigOpcode, PolicyTwoOfThree)
{
    MessageChecker checker;
    const auto keys = SortedThree();
    const std::vector<Bytes> ids{IdOf(*keys[0]), IdOf(*keys[1]), IdOf(*keys[2])};
    const Bytes e0 = keys[0]->Element(Msg(checker.message)), e2 = keys[2]->Element(Msg(checker.message));
    // Keys 0 and 2 sign. The middle element must still be there, empty, because an element belongs
    // to a key by its position.
    Result r = Exec(OP_CHECKMODERNPOLICY, PolicyStack({e0, {}, e2}, 2, ids), checker);
    EXPECT_TRUE(r.ok) << ScriptErrorText(r.err);
    EXPECT_EQ(r.stack, (Stack{{0x01}}));
    // Elements below the policy's own are left alone.
    Stack deeper = PolicyStack({e0, {}, e2}, 2, ids);
    // The opcode works out its share of the stack from n. For three keys that is 3 elements, m, 3
    // ids, n, version and kind, 10 items in all, so the eleventh has to survive.
    deeper.insert(deeper.begin(), Bytes{9});
    r = Exec(OP_CHECKMODERNPOLICY, deeper, checker);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.stack, (Stack{{9}, {0x01}}));
    // Only one signer.
    r = Exec(OP_CHECKMODERNPOLICY, PolicyStack({e0, {}, {}}, 2, ids), checker);
    EXPECT_EQ(r.err, SCRIPT_ERR_EVAL_FALSE);
    // Failure also consumes the operands and leaves one empty element, as in the single-key case.
    EXPECT_EQ(r.stack, (Stack{{}}));
    // More valid signatures than the threshold.
    const Bytes e1 = keys[1]->Element(Msg(checker.message));
    EXPECT_EQ(Exec(OP_CHECKMODERNPOLICY, PolicyStack({e0, e1, e2}, 2, ids), checker).err, SCRIPT_ERR_EVAL_FALSE);
    // A non-empty element one byte short of key and signature.
    Bytes short_e = e2;
    short_e.pop_back();
    EXPECT_EQ(Exec(OP_CHECKMODERNPOLICY, PolicyStack({e0, {}, short_e}, 2, ids), checker).err, SCRIPT_ERR_EVAL_FALSE);
    // Key ids out of order.
    EXPECT_EQ(Exec(OP_CHECKMODERNPOLICY, PolicyStack({e0, {}, e2}, 2, {ids[1], ids[0], ids[2]}), checker).err,
              SCRIPT_ERR_EVAL_FALSE);
}

TEST(ModernSigOpcode, PolicyCountsAndShapes)
{
    MessageChecker checker;
    const auto keys = SortedThree();
    const std::vector<Bytes> ids{IdOf(*keys[0]), IdOf(*keys[1]), IdOf(*keys[2])};
    const Bytes e0 = keys[0]->Element(Msg(checker.message));
    struct Case {
        const char* what;
        Stack stack;
        ScriptError err;
    };
    std::vector<Bytes> thirteen(13, ids[0]);
    // The codes separate the causes. A complete stack that breaks a policy rule gives EVAL_FALSE,
    // and missing operands give INVALID_STACK_OPERATION. In "too few elements" there are 2 + 1 + 3
    // + 1 + 2 = 9 items, where n = 3 needs 10.
    const std::vector<Case> cases{
        {"n = 0", Stack{{}, {}, {1}, {1}}, SCRIPT_ERR_EVAL_FALSE},
        {"n = 13", PolicyStack(std::vector<Bytes>(13), 1, thirteen), SCRIPT_ERR_EVAL_FALSE},
        {"m = 0", PolicyStack({e0, {}, {}}, 0, ids), SCRIPT_ERR_EVAL_FALSE},
        {"m > n", PolicyStack({e0, {}, {}}, 4, ids), SCRIPT_ERR_EVAL_FALSE},
        {"31-byte key id", PolicyStack({e0, {}, {}}, 1, {ids[0], ids[1], Bytes(31, 1)}), SCRIPT_ERR_EVAL_FALSE},
        {"too few key ids", Stack{{1}, {3}, {1}, {1}}, SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"too few elements", PolicyStack({e0, {}}, 1, ids), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"oversized element", PolicyStack({e0, Bytes(3733, 0), {}}, 1, ids), SCRIPT_ERR_PUSH_SIZE},
        {"five-byte n", Stack{{1, 0, 0, 0, 0}, {1}, {1}}, SCRIPT_ERR_UNKNOWN_ERROR},
        {"1-of-3 with one signer", PolicyStack({e0, {}, {}}, 1, ids), SCRIPT_ERR_OK},
        {"empty after version and kind", Stack{{1}, {1}}, SCRIPT_ERR_INVALID_STACK_OPERATION},
    };
    for (const Case& c : cases) {
        const Result r = Exec(OP_CHECKMODERNPOLICY, c.stack, checker);
        EXPECT_EQ(r.err, c.err) << c.what;
        // A run succeeds exactly when its code is SCRIPT_ERR_OK, so a row needs to state only the
        // code.
        EXPECT_EQ(r.ok, c.err == SCRIPT_ERR_OK) << c.what;
    }
    Stack five_m = PolicyStack({e0, {}, {}}, 1, ids);
    // Index 3 is m, since the three elements take 0 to 2.
    five_m[3] = Bytes{1, 0, 0, 0, 0};
    EXPECT_EQ(Exec(OP_CHECKMODERNPOLICY, five_m, checker).err, SCRIPT_ERR_UNKNOWN_ERROR);
    // The message is asked for once per execution, before the stack shape is known to be valid.
    checker.calls = 0;
    Exec(OP_CHECKMODERNPOLICY, Stack{{}, {1}, {1}}, checker);
    EXPECT_EQ(checker.calls, 1);
}

TEST(ModernSigOpcode, InterpreterRunsItOnlyInWitnessV0)
{
    MessageChecker checker;
    const Signer& s = Key44(3);
    CScript script;
    // The script adds id, version 1 and type 1 on top of the key and signature from the witness,
    // which gives the opcode its five operands in order.
    script.PushData(IdOf(s)).AppendOpcode(OP_1).AppendOpcode(OP_1).AppendOpcode(OP_CHECKMODERNSIG);
    ScriptStack stack{s.pk, s.Sign(Msg(checker.message))};
    ScriptError err;
    EXPECT_TRUE(EvaluateScript(stack, script, 0, checker, SigVersion::WITNESS_V0, &err)) << ScriptErrorText(err);
    EXPECT_EQ(stack, (ScriptStack{{0x01}}));
    // The first run replaced the stack with its result, so the operands are set up again for each
    // run.
    stack = {s.pk, s.Sign(Msg(checker.message))};
    EXPECT_FALSE(EvaluateScript(stack, script, 0, checker, SigVersion::BASE, &err));
    EXPECT_EQ(err, SCRIPT_ERR_BAD_OPCODE);
    // The opcode counts as an operation and the interpreter's failure code is the opcode's.
    stack = {s.pk, Bytes(2420, 0)};
    // 2420 zero bytes have the length of a signature, so the run gets past the size rules and
    // fails in verification.
    EXPECT_FALSE(EvaluateScript(stack, script, 0, checker, SigVersion::WITNESS_V0, &err));
    EXPECT_EQ(err, SCRIPT_ERR_EVAL_FALSE);
}
