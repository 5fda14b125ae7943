/*
 * Runs spending conditions: a stack machine executes scripts opcode by opcode, and verification
 * code decides whether an input may spend an output. VerifyScriptPair is the outer entry; it runs
 * the input script, then the output script on the same stack, and goes on to redeem scripts or
 * witness programs where the output asks for them. Script runs go through EvaluateScriptCore,
 * which resets the code separator state, turns exceptions into an error code and lets RunScript
 * work on the caller's stack. For taproot, the annex, leaf hash and signature budget must be
 * stored in ScriptExecData before the leaf runs, because the tapscript signature opcodes receive
 * them from there. Functions return false to abort and report the reason through an optional
 * ScriptError pointer.
 */
#include <script/interpreter.h>

#include <consensus/modern_sig_kind.h>
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <script/modern_sig_eval.h>
#include <script/modern_sig_script.h>
#include <script/sig_encoding.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

bool set_success(ScriptError* ret)
{
    // The error pointer is optional, so callers that only want the verdict may pass null.
    if (ret) *ret = SCRIPT_ERR_OK;
    return true;
}

/**
 * The condition stack of nested OP_IF/OP_NOTIF ... OP_ENDIF, as two counters: only whether any entry is false
 * matters, and since only the top can change, the position of the lowest false entry says everything. Every
 * operation is constant time however deep the nesting.
 */
class BranchStack
{
public:
    // Tells whether a conditional is still open, which OP_ELSE, OP_ENDIF and the end of the script
    // need to know; all_true() answers the separate question of whether opcodes currently execute.
    bool empty() const { return m_depth == 0; }
    bool all_true() const { return m_first_false == NO_FALSE; }
    void push_back(bool taken)
    {
        // Only the first false entry is recorded; later ones lie above it and cannot change the
        // answer. Pushing true, false, true gives m_depth 3 and m_first_false 1. Popping twice
        // brings m_depth to 1, which equals m_first_false, so the stack is all true again.
        if (!taken && m_first_false == NO_FALSE) m_first_false = m_depth;
        ++m_depth;
    }
    void pop_back()
    {
        // Underflow would wrap the unsigned depth. RunScript tests empty() first and reports an
        // unbalanced conditional, so a script cannot trigger this assert.
        assert(m_depth > 0);
        --m_depth;
        // After the decrement m_depth is the index of the removed entry, so equality means the
        // lowest false entry has just gone.
        if (m_first_false == m_depth) m_first_false = NO_FALSE;
    }
    void toggle_top()
    {
        assert(m_depth > 0);
        if (m_first_false == NO_FALSE) {
            m_first_false = m_depth - 1; // the top was true and becomes the lowest false entry
        } else if (m_first_false == m_depth - 1) {
            m_first_false = NO_FALSE; // the top was the only false entry
        }
        // Otherwise a false entry lies below the top, and toggling the top changes nothing that matters.
    }

private:
    // Sentinel for "no false entry"; it works as long as no real index reaches the largest
    // uint32_t.
    static constexpr uint32_t NO_FALSE = std::numeric_limits<uint32_t>::max();
    uint32_t m_depth{0};
    // Index, counted from the bottom, of the lowest false entry. When it is not NO_FALSE it is
    // below m_depth.
    uint32_t m_first_false{NO_FALSE};
};

/** Element at position -n (1 = top); callers check the size first, so a miss is an internal error. */
valtype& stacktop(ScriptStack& stack, size_t n)
{
    // The throw is a backstop: inside a script run EvaluateScriptCore catches it and reports
    // SCRIPT_ERR_UNKNOWN_ERROR. The returned reference points into the stack and must not be used
    // after that element is popped.
    if (n == 0 || n > stack.size()) throw std::runtime_error("stacktop(): out of range");
    return stack[stack.size() - n];
}

// Results replace an operand in place where they can, so the element's buffer is reused instead of allocated.
void AssignBool(valtype& v, bool value)
{
    // True is the single byte 0x01 and false is the empty element, the same two forms the
    // minimal-argument test of OP_IF accepts.
    if (value) {
        v.assign(1, 0x01);
    } else {
        v.clear();
    }
}

void AssignNumber(valtype& v, int64_t value)
{
    // Serialized into a fixed local buffer first, then only the len bytes in use are copied, so v
    // can keep the capacity it already has.
    std::array<unsigned char, ScriptNumber::MAX_SERIALIZED_SIZE> buf;
    const size_t len = ScriptNumber::SerializeTo(value, buf);
    v.assign(buf.begin(), buf.begin() + len);
}

void PushNumber(ScriptStack& stack, int64_t value)
{
    // The element is created empty and filled in place. The value is passed as a plain integer, so
    // an argument computed from the stack, such as its size, is fixed before the stack grows.
    stack.emplace_back();
    AssignNumber(stack.back(), value);
}

// RunScript asks this before it looks at the branch state, so one of these opcodes fails the
// script even inside a branch that is not taken.
bool IsDisabledOpcode(opcodetype opcode)
{
    switch (opcode) {
    case OP_CAT:
    case OP_SUBSTR:
    case OP_LEFT:
    case OP_RIGHT:
    case OP_INVERT:
    case OP_AND:
    case OP_OR:
    case OP_XOR:
    case OP_2MUL:
    case OP_2DIV:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_LSHIFT:
    case OP_RSHIFT:
        return true;
    default:
        return false;
    }
}

/** Bytes between a push opcode and its data. */
size_t PushPrefixLength(opcodetype opcode)
{
    // Direct pushes, where the opcode is itself the length, have one byte before the data. The
    // PUSHDATA forms add 1, 2 or 4 length bytes, giving 2, 3 or 5. The result means something only
    // for opcodes up to OP_PUSHDATA4.
    if (opcode < OP_PUSHDATA1) return 1;
    if (opcode == OP_PUSHDATA1) return 2;
    if (opcode == OP_PUSHDATA2) return 3;
    return 5;
}

/** The script code with every standard push of sig removed, as the legacy digest signs it. */
bool RemoveSignaturePushes(CScript& script_code, std::span<const unsigned char> sig, uint32_t flags,
                           ScriptError* serror)
{
    // A pattern can only match where its data bytes occur (the push of an empty signature is the byte 0x00), so
    // most scripts skip building it.
    static constexpr unsigned char ZERO_BYTE[1]{0x00};
    const std::span<const unsigned char> needle = sig.empty() ? std::span<const unsigned char>{ZERO_BYTE} : sig;
    // This is only a cheap filter. A hit does not prove that a push is there, since the bytes may
    // sit inside other data; DeleteScriptPattern makes the real decision below.
    if (std::search(script_code.begin(), script_code.end(), needle.begin(), needle.end()) == script_code.end()) {
        return true;
    }
    // The pattern is the length prefix followed by the signature, so a 71-byte signature is looked
    // for as the byte 0x47 and then its 71 bytes.
    CScript pattern;
    pattern.PushLengthPrefix(sig.size());
    pattern.insert(pattern.end(), sig.begin(), sig.end());
    const int found = DeleteScriptPattern(script_code, pattern);
    // Under CONST_SCRIPTCODE an actual removal is an error, while a script that never held the
    // signature passes with its code unchanged.
    if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) return SetScriptError(serror, SCRIPT_ERR_SIG_FINDANDDELETE);
    return true;
}

// Lets an opcode check its operand count in one line: on a short stack the error is already set
// and the caller just returns false. It has to come before any stacktop() call, which throws
// instead.
bool RequireSize(const ScriptStack& stack, size_t n, ScriptError* serror)
{
    return stack.size() >= n ? true : SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
}

} // namespace

void popstack(ScriptStack& stack)
{
    // Popping an empty vector is undefined behaviour, hence the explicit check. During a script
    // run the exception ends up as SCRIPT_ERR_UNKNOWN_ERROR.
    if (stack.empty()) throw std::runtime_error("popstack(): stack empty");
    stack.pop_back();
}

// Looks for the first nonzero byte; none, or an empty value, means false. The one exception is a
// lone 0x80 in the last byte, the sign bit of a zero. So 00 80 is false, while 80 00 is true
// because its 0x80 is not last.
bool StackValueIsTrue(std::span<const unsigned char> value)
{
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != 0) {
            // Negative zero is false too.
            return !(i == value.size() - 1 && value[i] == 0x80);
        }
    }
    return false;
}

// The return value and success answer different questions. False means the script must abort with
// serror set; true means the check was carried out and success holds its result, which may be
// false and still let the script go on.
bool EvalLegacyChecksig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                        CScript::const_iterator code_begin, CScript::const_iterator code_end, uint32_t flags,
                        const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror,
                        bool& success)
{
    // Tapscript signatures follow other rules and go through EvalTapscriptChecksig, so only these
    // two versions may arrive here.
    assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);
    CScript script_code(code_begin, code_end);
    // Only the BASE digest drops the signature from the script code; a V0 script code is signed as
    // it stands. Because this runs before the encoding checks, a forbidden removal is reported
    // ahead of a badly encoded signature.
    if (sigversion == SigVersion::BASE && !RemoveSignaturePushes(script_code, sig, flags, serror)) return false;
    if (!CheckSignatureEncodingRules(sig, flags, serror) ||
        !CheckPubKeyEncodingRules(pubkey, flags, sigversion, serror)) {
        return false;
    }
    success = checker.CheckEcdsaSig(sig, pubkey, script_code, sigversion, (flags & SCRIPT_VERIFY_HARDFORK) != 0);
    // Under NULLFAIL a failed check is tolerated only with an empty signature, which leaves
    // scripts one fixed way to take the failing path.
    if (!success && (flags & SCRIPT_VERIFY_NULLFAIL) && !sig.empty()) {
        return SetScriptError(serror, SCRIPT_ERR_SIG_NULLFAIL);
    }
    return true;
}

namespace {

// Layout for 2-of-3, from the top: 3, three keys, 2, two signatures, the extra element. Here ikey
// becomes 2, the signature count is read at position 5, isig becomes 6 and i ends at 8, the
// position of the extra element. Each count is range-checked before it moves i, and the stack size
// is checked before each new position is read.
bool EvalCheckMultisig(ScriptStack& stack, opcodetype opcode, CScript::const_iterator code_begin,
                       CScript::const_iterator code_end, uint32_t flags, const BaseSignatureChecker& checker,
                       SigVersion sigversion, int& op_count, ScriptError* serror)
{
    const bool require_minimal = (flags & SCRIPT_VERIFY_MINIMALDATA) != 0;
    // Positions count from the top, starting at 1.
    size_t i = 1;
    if (stack.size() < i) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    int keys_count = ScriptNumber(stacktop(stack, i), require_minimal).GetInt();
    // The bounds must hold before the count is added to op_count or cast to size_t, where a
    // negative number would become huge.
    if (keys_count < 0 || keys_count > MAX_PUBKEYS_PER_MULTISIG) return SetScriptError(serror, SCRIPT_ERR_PUBKEY_COUNT);
    // Each listed key counts as an operation against the limit of the whole script, whether or not
    // it is tried later. op_count is a reference to RunScript's counter, so the charge lasts
    // beyond this opcode.
    op_count += keys_count;
    if (op_count > MAX_NONPUSH_OPS) return SetScriptError(serror, SCRIPT_ERR_OP_COUNT);
    size_t ikey = ++i;
    // The key count read above plus the count itself and the signature count: the elements that are not
    // signatures, popped first.
    int ikey2 = keys_count + 2;
    i += static_cast<size_t>(keys_count);
    if (stack.size() < i) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    int sigs_count = ScriptNumber(stacktop(stack, i), require_minimal).GetInt();
    // Zero signatures are allowed: the matching loop then does not run and the check succeeds
    // without looking at a key.
    if (sigs_count < 0 || sigs_count > keys_count) return SetScriptError(serror, SCRIPT_ERR_SIG_COUNT);
    size_t isig = ++i;
    i += static_cast<size_t>(sigs_count);
    // i already includes the extra element here, so this one test also covers the element consumed
    // at the end.
    if (stack.size() < i) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);

    CScript script_code(code_begin, code_end);
    if (sigversion == SigVersion::BASE) {
        // All signatures are removed before the first is verified, so each of them is checked
        // against the same script code, whatever their order.
        for (int k = 0; k < sigs_count; ++k) {
            if (!RemoveSignaturePushes(script_code, stacktop(stack, isig + static_cast<size_t>(k)), flags, serror)) {
                return false;
            }
        }
    }

    bool success = true;
    const bool unified = (flags & SCRIPT_VERIFY_HARDFORK) != 0;
    // Walks both lists from the top: a key is used up on each round, a signature only on a match,
    // so signatures must appear in the same order as their keys. In 2-of-3, if the top signature
    // fits neither of the first two keys, two signatures face one key and the loop stops. The
    // third key is then never encoding-checked.
    while (success && sigs_count > 0) {
        const valtype& sig = stacktop(stack, isig);
        const valtype& pubkey = stacktop(stack, ikey);
        // Only the signatures and keys actually reached are encoding-checked.
        if (!CheckSignatureEncodingRules(sig, flags, serror) ||
            !CheckPubKeyEncodingRules(pubkey, flags, sigversion, serror)) {
            return false;
        }
        // A failed match is not an error by itself; the same signature is tried against the next
        // key.
        if (checker.CheckEcdsaSig(sig, pubkey, script_code, sigversion, unified)) {
            ++isig;
            --sigs_count;
        }
        ++ikey;
        --keys_count;
        // More signatures left than keys: this can no longer succeed.
        if (sigs_count > keys_count) success = false;
    }

    // Pop everything above the extra element; under NULLFAIL the signatures of a failed check must be empty.
    while (i-- > 1) {
        // ikey2 counts down while the counts and keys are popped, and reaches zero when a
        // signature is on top. For 2-of-3 it starts at 5, so the first five pops skip this test
        // and the two signatures get it.
        if (!success && (flags & SCRIPT_VERIFY_NULLFAIL) && !ikey2 && !stacktop(stack, 1).empty()) {
            return SetScriptError(serror, SCRIPT_ERR_SIG_NULLFAIL);
        }
        if (ikey2 > 0) --ikey2;
        popstack(stack);
    }
    // The extra element every multisig consumes; it must be empty under ZERO_DUMMY.
    if (stack.empty()) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    // The verdict is written over this element afterwards, so its content has to be tested first.
    if ((flags & SCRIPT_VERIFY_ZERO_DUMMY) && !stacktop(stack, 1).empty()) {
        return SetScriptError(serror, SCRIPT_ERR_SIG_NULLDUMMY);
    }
    AssignBool(stack.back(), success);
    if (opcode == OP_CHECKMULTISIGVERIFY) {
        // On failure the false result stays on the stack; only a successful VERIFY form removes
        // it.
        if (!success) return SetScriptError(serror, SCRIPT_ERR_CHECKMULTISIGVERIFY);
        popstack(stack);
    }
    return true;
}

/** The body of EvaluateScriptCore; exceptions escape to it. */
bool RunScript(ScriptStack& stack, const CScript& script, uint32_t flags, const BaseSignatureChecker& checker,
               SigVersion sigversion, ScriptExecData& execdata, ScriptError* serror)
{
    const bool require_minimal = (flags & SCRIPT_VERIFY_MINIMALDATA) != 0;
    // The operation count limit applies to these two versions only; tapscript runs without it
    // here. The push size limit below holds for whichever version is run.
    const bool legacy_limits = sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0;
    const size_t push_limit = (flags & SCRIPT_VERIFY_REDUCED_DATA) ? MAX_PUSH_BYTES_REDUCED : MAX_PUSH_BYTES;

    CScript::const_iterator pc = script.begin();
    const CScript::const_iterator pend = script.end();
    // Start of the script code that legacy signature checks sign. It moves past each executed
    // OP_CODESEPARATOR, while the end stays at the end of the script.
    CScript::const_iterator code_begin = script.begin();
    opcodetype opcode;
    BranchStack exec_stack;
    // The alternate stack is local to one run, so nothing moved there by the input script can be
    // seen by the output script.
    ScriptStack altstack;
    int op_count = 0;
    // Index of the current opcode, counting pushes and skipped opcodes too. It is an opcode number
    // and not a byte offset.
    uint32_t opcode_pos = 0;

    while (pc < pend) {
        // Sampled before the opcode runs, so OP_IF decides by the state outside its own branch.
        const bool executing = exec_stack.all_true();
        const CScript::const_iterator op_start = pc;
        // Null is passed for the data because a push is viewed directly in the script below,
        // without a copy for branches that are not taken.
        if (!ReadScriptOp(pc, pend, opcode, nullptr)) return SetScriptError(serror, SCRIPT_ERR_BAD_OPCODE);
        std::span<const unsigned char> push_data;
        if (opcode <= OP_PUSHDATA4) {
            // The end is computed from op_start because pc may already equal the script's end,
            // which must not be dereferenced. For OP_PUSHDATA1 with 80 bytes, pc is 82 past
            // op_start and the prefix is 2, leaving 80. OP_0 gives an empty span.
            push_data = std::span<const unsigned char>(&*op_start + PushPrefixLength(opcode),
                                                       &*op_start + (pc - op_start));
        }
        // From here to the code separator test, the rules also hold in branches that are not
        // taken, so an oversized push or a disabled opcode cannot hide behind a false condition.
        if (push_data.size() > push_limit) return SetScriptError(serror, SCRIPT_ERR_PUSH_SIZE);
        // Short-circuiting matters: the counter rises only for opcodes above OP_16 in the limited
        // versions, so pushes and small constants are free.
        if (legacy_limits && opcode > OP_16 && ++op_count > MAX_NONPUSH_OPS) {
            return SetScriptError(serror, SCRIPT_ERR_OP_COUNT);
        }
        if (IsDisabledOpcode(opcode)) return SetScriptError(serror, SCRIPT_ERR_DISABLED_OPCODE);
        if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) {
            return SetScriptError(serror, SCRIPT_ERR_OP_CODESEPARATOR);
        }

        if (executing && opcode <= OP_PUSHDATA4) {
            // Unlike the size limit, minimal encoding is demanded only of pushes that are
            // executed.
            if (require_minimal && !IsMinimalPush(push_data, opcode)) return SetScriptError(serror, SCRIPT_ERR_MINIMALDATA);
            stack.emplace_back(push_data.begin(), push_data.end());
        } else if (executing || (OP_IF <= opcode && opcode <= OP_ENDIF)) {
            // Opcodes in the range from OP_IF to OP_ENDIF are handled even when not executing, to
            // keep the nesting in step. OP_VERIF and OP_VERNOTIF lie in that range, so they reach
            // the default case and fail even in a skipped branch.
            switch (opcode) {
            case OP_1NEGATE:
            case OP_1:
            case OP_2:
            case OP_3:
            case OP_4:
            case OP_5:
            case OP_6:
            case OP_7:
            case OP_8:
            case OP_9:
            case OP_10:
            case OP_11:
            case OP_12:
            case OP_13:
            case OP_14:
            case OP_15:
            case OP_16:
                // OP_RESERVED sits just below OP_1, so the difference is the value itself: OP_1
                // gives 1 and OP_16 gives 16. OP_1NEGATE lies one below OP_RESERVED and gives -1.
                PushNumber(stack, int64_t(opcode) - int64_t(OP_RESERVED));
                break;

            case OP_NOP:
                break;

            case OP_CHECKLOCKTIMEVERIFY: {
                if (!(flags & SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY)) break; // a plain no-op, even for UPGRADABLE_NOPS
                if (!RequireSize(stack, 1, serror)) return false;
                // Five bytes, so that times beyond 2038 (and all 32-bit lock times) can be expressed.
                const ScriptNumber lock_time(stacktop(stack, 1), require_minimal, 5);
                if (lock_time < 0) return SetScriptError(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
                // The operand is only read and stays on the stack; scripts that want it gone add
                // an OP_DROP.
                if (!checker.CheckLockTimeRule(lock_time)) return SetScriptError(serror, SCRIPT_ERR_UNSATISFIED_LOCKTIME);
                break;
            }

            case OP_CHECKSEQUENCEVERIFY: {
                if (!(flags & SCRIPT_VERIFY_CHECKSEQUENCEVERIFY)) break;
                if (!RequireSize(stack, 1, serror)) return false;
                const ScriptNumber sequence(stacktop(stack, 1), require_minimal, 5);
                // The sign is tested before the disable bit, so a negative operand fails whatever
                // its other bits are.
                if (sequence < 0) return SetScriptError(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
                // The disable bit leaves the operand for future rules.
                if ((sequence & int64_t{1U << 31}) != 0) break;
                if (!checker.CheckSequenceRule(sequence)) return SetScriptError(serror, SCRIPT_ERR_UNSATISFIED_LOCKTIME);
                break;
            }

            case OP_NOP1:
            case OP_NOP4:
            case OP_NOP5:
            case OP_NOP6:
            case OP_NOP7:
            case OP_NOP8:
            case OP_NOP9:
            case OP_NOP10:
                if (flags & SCRIPT_VERIFY_UPGRADABLE_NOPS) {
                    return SetScriptError(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS);
                }
                break;

            case OP_IF:
            case OP_NOTIF: {
                // A conditional inside a skipped branch reads no operand and pushes false. Its
                // OP_ELSE may toggle that entry, but the false entry further down still keeps the
                // code from executing.
                bool value = false;
                if (executing) {
                    if (stack.empty()) return SetScriptError(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
                    const valtype& vch = stacktop(stack, 1);
                    // The two canonical arguments are the empty element and the single byte 0x01;
                    // a value such as 0x02 is true yet not minimal.
                    const bool minimal_arg = vch.empty() || (vch.size() == 1 && vch[0] == 1);
                    if (sigversion == SigVersion::TAPSCRIPT) {
                        // Under the reduced-data rule no executed conditional passes in tapscript.
                        if (!minimal_arg || (flags & SCRIPT_VERIFY_REDUCED_DATA)) {
                            return SetScriptError(serror, SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
                        }
                    }
                    // In WITNESS_V0 the minimal form depends on a flag, whereas tapscript demands
                    // it unconditionally and BASE never does.
                    if (sigversion == SigVersion::WITNESS_V0 && (flags & SCRIPT_VERIFY_MINIMALIF) && !minimal_arg) {
                        return SetScriptError(serror, SCRIPT_ERR_MINIMALIF);
                    }
                    // vch refers to the top element, so the value must be taken before the pop.
                    value = StackValueIsTrue(vch);
                    if (opcode == OP_NOTIF) value = !value;
                    popstack(stack);
                }
                exec_stack.push_back(value);
                break;
            }

            case OP_ELSE:
                if (exec_stack.empty()) return SetScriptError(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
                // The entry is flipped, not closed, so several OP_ELSE in one conditional are
                // accepted and alternate between the branches.
                exec_stack.toggle_top();
                break;

            case OP_ENDIF:
                if (exec_stack.empty()) return SetScriptError(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
                exec_stack.pop_back();
                break;

            case OP_VERIFY:
                if (!RequireSize(stack, 1, serror)) return false;
                if (!StackValueIsTrue(stacktop(stack, 1))) return SetScriptError(serror, SCRIPT_ERR_VERIFY);
                popstack(stack);
                break;

            case OP_RETURN:
                return SetScriptError(serror, SCRIPT_ERR_OP_RETURN);

            case OP_TOALTSTACK:
                if (!RequireSize(stack, 1, serror)) return false;
                // The move leaves an empty shell on the main stack, which the following pop
                // removes. The combined size of both stacks does not change.
                altstack.push_back(std::move(stack.back()));
                popstack(stack);
                break;

            case OP_FROMALTSTACK:
                if (altstack.empty()) return SetScriptError(serror, SCRIPT_ERR_INVALID_ALTSTACK_OPERATION);
                stack.push_back(std::move(altstack.back()));
                altstack.pop_back();
                break;

            case OP_2DROP:
                if (!RequireSize(stack, 2, serror)) return false;
                popstack(stack);
                popstack(stack);
                break;

            case OP_2DUP: {
                if (!RequireSize(stack, 2, serror)) return false;
                // Both operands are copied before the first push because positions count from the
                // top: once a is pushed, position 1 is a and no longer b. OP_3DUP and OP_2OVER
                // follow the same pattern.
                valtype a = stacktop(stack, 2);
                valtype b = stacktop(stack, 1);
                stack.push_back(std::move(a));
                stack.push_back(std::move(b));
                break;
            }

            case OP_3DUP: {
                if (!RequireSize(stack, 3, serror)) return false;
                valtype a = stacktop(stack, 3);
                valtype b = stacktop(stack, 2);
                valtype c = stacktop(stack, 1);
                stack.push_back(std::move(a));
                stack.push_back(std::move(b));
                stack.push_back(std::move(c));
                break;
            }

            case OP_2OVER: {
                if (!RequireSize(stack, 4, serror)) return false;
                valtype a = stacktop(stack, 4);
                valtype b = stacktop(stack, 3);
                stack.push_back(std::move(a));
                stack.push_back(std::move(b));
                break;
            }

            case OP_2ROT: {
                // a b c d e f -> c d e f a b
                if (!RequireSize(stack, 6, serror)) return false;
                // Rotating moves the elements without copying their bytes. The size check is what
                // makes end() - 6 a valid iterator.
                std::rotate(stack.end() - 6, stack.end() - 4, stack.end());
                break;
            }

            case OP_2SWAP:
                if (!RequireSize(stack, 4, serror)) return false;
                std::swap(stacktop(stack, 4), stacktop(stack, 2));
                std::swap(stacktop(stack, 3), stacktop(stack, 1));
                break;

            case OP_IFDUP: {
                if (!RequireSize(stack, 1, serror)) return false;
                if (StackValueIsTrue(stacktop(stack, 1))) {
                    valtype top = stacktop(stack, 1);
                    stack.push_back(std::move(top));
                }
                break;
            }

            case OP_DEPTH:
                // The size is evaluated before the push, so the result does not count itself; an
                // empty stack yields 0.
                PushNumber(stack, int64_t(stack.size()));
                break;

            case OP_DROP:
                if (!RequireSize(stack, 1, serror)) return false;
                popstack(stack);
                break;

            case OP_DUP: {
                if (!RequireSize(stack, 1, serror)) return false;
                valtype top = stacktop(stack, 1);
                stack.push_back(std::move(top));
                break;
            }

            case OP_NIP:
                if (!RequireSize(stack, 2, serror)) return false;
                stack.erase(stack.end() - 2);
                break;

            case OP_OVER: {
                if (!RequireSize(stack, 2, serror)) return false;
                valtype second = stacktop(stack, 2);
                stack.push_back(std::move(second));
                break;
            }

            case OP_PICK:
            case OP_ROLL: {
                // Two elements are needed: the index and at least one element it can select.
                if (!RequireSize(stack, 2, serror)) return false;
                const int n = ScriptNumber(stacktop(stack, 1), require_minimal).GetInt();
                popstack(stack);
                // The index is popped first, so it is compared with the remaining elements. With a
                // b c left, 0 selects c, 2 selects a and 3 fails.
                if (n < 0 || static_cast<size_t>(n) >= stack.size()) {
                    return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                }
                // For a b c and n = 2 this points at a. OP_ROLL then leaves b c a, and OP_PICK
                // leaves a b c a.
                const auto it = stack.end() - 1 - n;
                if (opcode == OP_ROLL) {
                    std::rotate(it, it + 1, stack.end()); // moves the element, no copy
                } else {
                    valtype copy = *it;
                    stack.push_back(std::move(copy));
                }
                break;
            }

            case OP_ROT:
                // a b c -> b c a
                if (!RequireSize(stack, 3, serror)) return false;
                std::rotate(stack.end() - 3, stack.end() - 2, stack.end());
                break;

            case OP_SWAP:
                if (!RequireSize(stack, 2, serror)) return false;
                std::swap(stacktop(stack, 2), stacktop(stack, 1));
                break;

            case OP_TUCK: {
                // a b -> b a b
                if (!RequireSize(stack, 2, serror)) return false;
                valtype top = stacktop(stack, 1);
                stack.insert(stack.end() - 2, std::move(top));
                break;
            }

            case OP_SIZE:
                if (!RequireSize(stack, 1, serror)) return false;
                // The measured element stays in place below its size.
                PushNumber(stack, int64_t(stacktop(stack, 1).size()));
                break;

            case OP_EQUAL:
            case OP_EQUALVERIFY: {
                if (!RequireSize(stack, 2, serror)) return false;
                // A comparison of raw bytes: two encodings of the same number, such as the empty
                // element and 00, are not equal here, although OP_NUMEQUAL may treat them so.
                const bool equal = stacktop(stack, 2) == stacktop(stack, 1);
                popstack(stack);
                if (opcode == OP_EQUALVERIFY) {
                    if (!equal) {
                        // The failing VERIFY form leaves false on the caller's stack before it
                        // returns the error.
                        AssignBool(stack.back(), false);
                        return SetScriptError(serror, SCRIPT_ERR_EQUALVERIFY);
                    }
                    popstack(stack);
                } else {
                    AssignBool(stack.back(), equal);
                }
                break;
            }

            case OP_1ADD:
            case OP_1SUB:
            case OP_NEGATE:
            case OP_ABS:
            case OP_NOT:
            case OP_0NOTEQUAL: {
                if (!RequireSize(stack, 1, serror)) return false;
                valtype& top = stacktop(stack, 1);
                // An operand that cannot be decoded throws, and the script ends with
                // SCRIPT_ERR_UNKNOWN_ERROR from EvaluateScriptCore. The wide type keeps negation
                // and the steps by one free of overflow for four-byte operands.
                int64_t n = ScriptNumber(top, require_minimal).GetInt64();
                switch (opcode) {
                case OP_1ADD: n += 1; break;
                case OP_1SUB: n -= 1; break;
                case OP_NEGATE: n = -n; break;
                case OP_ABS: n = n < 0 ? -n : n; break;
                case OP_NOT: n = n == 0; break;
                case OP_0NOTEQUAL: n = n != 0; break;
                default: assert(!"invalid opcode"); break;
                }
                // A result may need five bytes: 2147483647 plus 1 gives 2147483648. It can be
                // pushed, hashed or compared as bytes, but is too long to be read as a four-byte
                // operand again.
                AssignNumber(top, n);
                break;
            }

            case OP_ADD:
            case OP_SUB:
            case OP_BOOLAND:
            case OP_BOOLOR:
            case OP_NUMEQUAL:
            case OP_NUMEQUALVERIFY:
            case OP_NUMNOTEQUAL:
            case OP_LESSTHAN:
            case OP_GREATERTHAN:
            case OP_LESSTHANOREQUAL:
            case OP_GREATERTHANOREQUAL:
            case OP_MIN:
            case OP_MAX: {
                if (!RequireSize(stack, 2, serror)) return false;
                // Four-byte operands: sums and differences fit easily in 64 bits.
                const int64_t a = ScriptNumber(stacktop(stack, 2), require_minimal).GetInt64();
                const int64_t b = ScriptNumber(stacktop(stack, 1), require_minimal).GetInt64();
                int64_t r = 0;
                switch (opcode) {
                case OP_ADD: r = a + b; break;
                case OP_SUB: r = a - b; break;
                case OP_BOOLAND: r = a != 0 && b != 0; break;
                case OP_BOOLOR: r = a != 0 || b != 0; break;
                case OP_NUMEQUAL:
                case OP_NUMEQUALVERIFY: r = a == b; break;
                case OP_NUMNOTEQUAL: r = a != b; break;
                case OP_LESSTHAN: r = a < b; break;
                case OP_GREATERTHAN: r = a > b; break;
                case OP_LESSTHANOREQUAL: r = a <= b; break;
                case OP_GREATERTHANOREQUAL: r = a >= b; break;
                case OP_MIN: r = std::min(a, b); break;
                case OP_MAX: r = std::max(a, b); break;
                default: assert(!"invalid opcode"); break;
                }
                // a and b were already copied out as integers, so one operand can be dropped and
                // the other overwritten.
                popstack(stack);
                AssignNumber(stack.back(), r);
                if (opcode == OP_NUMEQUALVERIFY) {
                    if (!StackValueIsTrue(stacktop(stack, 1))) return SetScriptError(serror, SCRIPT_ERR_NUMEQUALVERIFY);
                    popstack(stack);
                }
                break;
            }

            case OP_WITHIN: {
                if (!RequireSize(stack, 3, serror)) return false;
                const int64_t x = ScriptNumber(stacktop(stack, 3), require_minimal).GetInt64();
                const int64_t lo = ScriptNumber(stacktop(stack, 2), require_minimal).GetInt64();
                const int64_t hi = ScriptNumber(stacktop(stack, 1), require_minimal).GetInt64();
                popstack(stack);
                popstack(stack);
                // The range is half-open: with lo = 1 and hi = 5, 1 is inside and 5 is not. If lo
                // is not below hi, the result is false for any x.
                AssignBool(stack.back(), lo <= x && x < hi);
                break;
            }

            case OP_RIPEMD160:
            case OP_SHA1:
            case OP_SHA256:
            case OP_HASH160:
            case OP_HASH256: {
                if (!RequireSize(stack, 1, serror)) return false;
                valtype& top = stacktop(stack, 1);
                // Large enough for the longest digest; the shorter ones fill only the first len
                // bytes, and the rest stays uninitialized and is never copied. The separate buffer
                // also keeps the operand intact until it has been hashed.
                std::array<unsigned char, 32> hash;
                size_t len = 32;
                if (opcode == OP_RIPEMD160) {
                    CRIPEMD160().Write(top.data(), top.size()).Finalize(hash.data());
                    len = CRIPEMD160::OUTPUT_SIZE;
                } else if (opcode == OP_SHA1) {
                    CSHA1().Write(top.data(), top.size()).Finalize(hash.data());
                    len = CSHA1::OUTPUT_SIZE;
                } else if (opcode == OP_SHA256) {
                    CSHA256().Write(top.data(), top.size()).Finalize(hash.data());
                } else if (opcode == OP_HASH160) {
                    const uint160 h = Hash160(top);
                    std::memcpy(hash.data(), h.data(), uint160::size());
                    len = uint160::size();
                } else {
                    const uint256 h = Hash(std::as_bytes(std::span{top}));
                    std::memcpy(hash.data(), h.data(), uint256::size());
                }
                top.assign(hash.begin(), hash.begin() + len);
                break;
            }

            case OP_CODESEPARATOR:
                // The script code now starts after this operation.
                code_begin = pc;
                execdata.m_codeseparator_pos = opcode_pos;
                break;

            case OP_CHECKSIG:
            case OP_CHECKSIGVERIFY: {
                if (!RequireSize(stack, 2, serror)) return false;
                // Both references point into the stack, so the check has to be finished before the
                // pop. The key is then dropped and the signature's element takes the result.
                const valtype& sig = stacktop(stack, 2);
                const valtype& pubkey = stacktop(stack, 1);
                bool success = true;
                if (sigversion == SigVersion::TAPSCRIPT) {
                    if (!EvalTapscriptChecksig(sig, pubkey, execdata, flags, checker, serror, success)) return false;
                } else {
                    if (!EvalLegacyChecksig(sig, pubkey, code_begin, pend, flags, checker, sigversion, serror,
                                            success)) {
                        return false;
                    }
                }
                popstack(stack);
                AssignBool(stack.back(), success);
                if (opcode == OP_CHECKSIGVERIFY) {
                    if (!success) return SetScriptError(serror, SCRIPT_ERR_CHECKSIGVERIFY);
                    popstack(stack);
                }
                break;
            }

            case OP_CHECKSIGADD: {
                if (sigversion != SigVersion::TAPSCRIPT) return SetScriptError(serror, SCRIPT_ERR_BAD_OPCODE);
                if (!RequireSize(stack, 3, serror)) return false;
                const valtype& sig = stacktop(stack, 3);
                // The running count lies between signature and key, so a chain of these opcodes
                // can add up valid signatures. It is decoded before the signature check, so a
                // malformed count fails the script first.
                const int64_t n = ScriptNumber(stacktop(stack, 2), require_minimal).GetInt64();
                const valtype& pubkey = stacktop(stack, 1);
                bool success = true;
                if (!EvalTapscriptChecksig(sig, pubkey, execdata, flags, checker, serror, success)) return false;
                popstack(stack);
                popstack(stack);
                // A failed signature that does not abort the script leaves the count as it was:
                // with n = 1 the result is 2 on success and 1 otherwise.
                AssignNumber(stack.back(), success ? n + 1 : n);
                break;
            }

            case OP_CHECKMULTISIG:
            case OP_CHECKMULTISIGVERIFY:
                // Tapscript refuses this opcode with its own error code when it is executed;
                // threshold checks there are built from OP_CHECKSIGADD.
                if (sigversion == SigVersion::TAPSCRIPT) return SetScriptError(serror, SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG);
                if (!EvalCheckMultisig(stack, opcode, code_begin, pend, flags, checker, sigversion, op_count,
                                       serror)) {
                    return false;
                }
                break;

            case OP_CHECKMODERNSIG:
            case OP_CHECKMODERNPOLICY:
                // These opcodes exist only in WITNESS_V0 runs, which VerifyModernSigSpend starts;
                // elsewhere they fail like an undefined opcode.
                if (sigversion != SigVersion::WITNESS_V0) return SetScriptError(serror, SCRIPT_ERR_BAD_OPCODE);
                if (!EvalModernSigOpcode(opcode, stack, checker, require_minimal, serror)) return false;
                break;

            default:
                // OP_RESERVED, OP_VER, OP_VERIF, OP_VERNOTIF, OP_RESERVED1/2 and undefined opcodes.
                return SetScriptError(serror, SCRIPT_ERR_BAD_OPCODE);
            }
        }

        // Checked once after each opcode and over both stacks together, so moving elements to the
        // alternate stack gains no room. An opcode that pushes several elements is judged by its
        // final total.
        if (stack.size() + altstack.size() > MAX_STACK_ITEMS) return SetScriptError(serror, SCRIPT_ERR_STACK_SIZE);
        ++opcode_pos;
    }

    // An OP_IF without its OP_ENDIF is an error even if the stack is otherwise in order.
    if (!exec_stack.empty()) return SetScriptError(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
    return set_success(serror);
}

} // namespace

// The caller's stack is changed in place and is not restored on failure, so a caller that needs
// the old content must copy it first. A true result only means that the script ran to its end;
// whether the top element is true is for the caller to judge.
bool EvaluateScriptCore(ScriptStack& stack, const CScript& script, uint32_t flags,
                        const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecData& execdata,
                        ScriptError* serror)
{
    // A taproot key path has no script to run, so this version must never arrive here.
    assert(sigversion != SigVersion::TAPROOT);
    SetScriptError(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    if ((sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) && script.size() > MAX_SCRIPT_BYTES) {
        return SetScriptError(serror, SCRIPT_ERR_SCRIPT_SIZE);
    }
    // Reset on each run, so a position from an earlier script cannot leak into this one. The value
    // stays 0xFFFFFFFF until an OP_CODESEPARATOR executes.
    execdata.m_codeseparator_pos = 0xFFFFFFFF;
    execdata.m_codeseparator_pos_init = true;
    try {
        return RunScript(stack, script, flags, checker, sigversion, execdata, serror);
    } catch (...) {
        // Script-number decoding failures and internal range failures alike.
        return SetScriptError(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    }
}

// For callers with no taproot data to pass: the execution data is fresh and discarded afterwards.
// ExecuteTapscript calls EvaluateScriptCore directly because its leaf needs the data prepared by
// VerifyTaprootSpend.
bool EvaluateScript(ScriptStack& stack, const CScript& script, uint32_t flags, const BaseSignatureChecker& checker,
                    SigVersion sigversion, ScriptError* serror)
{
    ScriptExecData execdata;
    return EvaluateScriptCore(stack, script, flags, checker, sigversion, execdata, serror);
}

// --- taproot commitments ---------------------------------------------------------------------------------------

namespace {
// Writers that have already absorbed their tag. Each hash starts from a copy, which saves
// repeating the tag work and leaves the shared object unchanged.
const HashWriter HASHER_TAPLEAF{MakeTaggedHashWriter("TapLeaf")};
const HashWriter HASHER_TAPBRANCH{MakeTaggedHashWriter("TapBranch")};
} // namespace

// Commits to the version, the script's length and its bytes. The version is hashed as given, so
// the caller has to mask out the parity bit of the control byte first.
uint256 ComputeTapleafHash(uint8_t leaf_version, std::span<const unsigned char> script)
{
    HashWriter ss{HASHER_TAPLEAF};
    ss << leaf_version;
    WriteCompactSize(ss, script.size());
    ss.write(std::as_bytes(script));
    return ss.GetSHA256();
}

uint256 ComputeTapBranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b)
{
    assert(a.size() == 32 && b.size() == 32);
    HashWriter ss{HASHER_TAPBRANCH};
    // The smaller hash is written first, so the result is the same for (a, b) and (b, a) and a
    // proof needs no left or right markers. Equal inputs take the other branch with the same
    // outcome.
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) {
        ss.write(std::as_bytes(a));
        ss.write(std::as_bytes(b));
    } else {
        ss.write(std::as_bytes(b));
        ss.write(std::as_bytes(a));
    }
    return ss.GetSHA256();
}

// Climbs from the leaf to the root, hashing in one sibling per step. The asserts make a
// well-formed control block a precondition, which VerifyTaprootSpend establishes before calling.
// With a 33-byte base and 32-byte nodes, 97 bytes give (97 - 33) / 32 = 2 steps; 33 bytes give
// none, and the leaf hash is itself the root.
uint256 ComputeTaprootRootFromControl(std::span<const unsigned char> control, const uint256& tapleaf_hash)
{
    assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    assert(control.size() <= TAPROOT_CONTROL_MAX_SIZE);
    assert((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE == 0);
    const size_t path_len = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
    uint256 k = tapleaf_hash;
    for (size_t i = 0; i < path_len; ++i) {
        const auto node = control.subspan(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i,
                                          TAPROOT_CONTROL_NODE_SIZE);
        k = ComputeTapBranchHash(k, node);
    }
    return k;
}

// --- script verification ---------------------------------------------------------------------------------------

namespace {

const CScriptWitness& EmptyWitness()
{
    // Static, so the reference stays valid after the return; VerifyScriptPair keeps a pointer to
    // it for the whole check.
    static const CScriptWitness empty;
    return empty;
}

/**
 * The single-key output script is one fixed program: push the key id, push the version and the type, then
 * OP_CHECKMODERNSIG. Run on a copy of the witness it would copy the key and the signature (3.7 KB and more) only to
 * read them, so this gives the verdict and the error that running it gives, in the order the interpreter meets
 * them, reading the witness in place. The caller has refused elements above the kind's element size.
 */
bool VerifyModernSigSingleInPlace(const uint256& program, const ModernSigKind& kind, const ScriptStack& witness,
                                  const BaseSignatureChecker& checker, ScriptError* serror)
{
    // The three pushes would take the stack past its item limit before the opcode runs.
    if (witness.size() + 3 > MAX_STACK_ITEMS) return SetScriptError(serror, SCRIPT_ERR_STACK_SIZE);
    // The opcode asks for the message before it looks at its operands.
    uint256 sighash;
    if (!checker.ModernSighash(sighash)) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    // Key and signature are the two elements below the key id.
    if (witness.size() < 2) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    // The size test above also protects this subtraction, which would wrap for a shorter witness.
    const valtype& pubkey = witness[witness.size() - 2];
    const valtype& sig = witness[witness.size() - 1];
    uint256 id;
    // The order of the terms matters. Lengths come first, so KeyId and VerifyRaw only see input of
    // the kind's sizes; id is filled before it is compared; and the signature is verified only
    // once the key is known to be the one the output commits to.
    const bool ok = pubkey.size() == kind.PublicKeySize() && sig.size() == kind.SignatureSize() &&
                    kind.KeyId(pubkey, id) && id == program && kind.VerifyRaw(pubkey, sig, sighash);
    if (!ok) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    // The opcode leaves its result on whatever lay below the key.
    if (witness.size() != 2) return SetScriptError(serror, SCRIPT_ERR_CLEANSTACK);
    return set_success(serror);
}

// The output script is run itself with the witness as its initial stack; no separate witness
// script is involved. The refusals come in a fixed order: input script, activation flag, known
// kind, element sizes. That order decides which error is reported when several apply.
bool VerifyModernSigSpend(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness& witness,
                          uint32_t flags, const BaseSignatureChecker& checker, const ModernSigOutputInfo& info,
                          ScriptError* serror)
{
    // May be null, which is tested below before the first use.
    const ModernSigKind* kind = GetModernSigOutputKind(info);
    if (!script_sig.empty()) return SetScriptError(serror, SCRIPT_ERR_WITNESS_MALLEATED);
    if (!(flags & SCRIPT_VERIFY_HARDFORK)) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    if (!kind) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    // RunScript limits only what a script pushes, so elements that start on the stack must be
    // measured here. The in-place path relies on this as well.
    for (const auto& element : witness.stack) {
        if (element.size() > kind->PolicyElementSize()) return SetScriptError(serror, SCRIPT_ERR_PUSH_SIZE);
    }
    if (const auto* single = std::get_if<ModernSigSingleOutput>(&info)) {
        return VerifyModernSigSingleInPlace(single->m_program, *kind, witness.stack, checker, serror);
    }
    // Execution consumes its stack and the witness is const, so this path works on a copy.
    ScriptStack stack{witness.stack};
    ScriptExecData execdata;
    if (!EvaluateScriptCore(stack, script_pubkey, flags, checker, SigVersion::WITNESS_V0, execdata, serror)) {
        return false;
    }
    // Exactly one element may remain, and it must be true. This holds whether or not the
    // CLEANSTACK flag is set.
    if (stack.size() != 1) return SetScriptError(serror, SCRIPT_ERR_CLEANSTACK);
    if (!StackValueIsTrue(stack.back())) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    return set_success(serror);
}

bool ExecuteTapscript(std::span<const valtype> stack_span, const CScript& leaf, uint32_t flags,
                      const BaseSignatureChecker& checker, ScriptExecData& execdata, ScriptError* serror)
{
    // An OP_SUCCESS opcode anywhere in the leaf makes it valid unseen; a malformed push before one does not.
    for (CScript::const_iterator pc = leaf.begin(); pc < leaf.end();) {
        opcodetype opcode;
        // The scan stops at the first unreadable opcode or the first OP_SUCCESS, whichever comes
        // first. It covers the whole leaf before anything runs, so even an OP_SUCCESS in a branch
        // that would be skipped counts.
        if (!leaf.GetOp(pc, opcode)) return SetScriptError(serror, SCRIPT_ERR_BAD_OPCODE);
        if (IsOpSuccessCode(opcode)) {
            if (flags & SCRIPT_VERIFY_UPGRADABLE_OP_SUCCESS) return SetScriptError(serror, SCRIPT_ERR_DISCOURAGE_OP_SUCCESS);
            // Success here comes before the stack and element limits below, which therefore do not
            // apply to such a leaf.
            return set_success(serror);
        }
    }
    if (stack_span.size() > MAX_STACK_ITEMS) return SetScriptError(serror, SCRIPT_ERR_STACK_SIZE);
    const size_t push_limit = (flags & SCRIPT_VERIFY_REDUCED_DATA) ? MAX_PUSH_BYTES_REDUCED : MAX_PUSH_BYTES;
    // The initial elements come from the witness and pass no push opcode, so RunScript's own size
    // check would miss them.
    for (const valtype& element : stack_span) {
        if (element.size() > push_limit) return SetScriptError(serror, SCRIPT_ERR_PUSH_SIZE);
    }
    ScriptStack stack{stack_span.begin(), stack_span.end()};
    // The signature budget and hashes in execdata were filled by VerifyTaprootSpend; this call
    // keeps them and resets only the code separator fields.
    if (!EvaluateScriptCore(stack, leaf, flags, checker, SigVersion::TAPSCRIPT, execdata, serror)) return false;
    if (stack.size() != 1) return SetScriptError(serror, SCRIPT_ERR_CLEANSTACK);
    if (!StackValueIsTrue(stack.back())) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    return true;
}

bool VerifyTaprootSpend(const CScriptWitness& witness, std::span<const unsigned char> program, uint32_t flags,
                        const BaseSignatureChecker& checker, ScriptError* serror)
{
    // A view of the witness that is narrowed as parts are taken off. The witness itself stays
    // whole, which the size calculation further down depends on.
    std::span<const valtype> stack{witness.stack};
    ScriptExecData execdata;
    if (!(flags & SCRIPT_VERIFY_TAPROOT)) return SetScriptError(serror, SCRIPT_ERR_TAPROOT_INACTIVE);
    if (stack.empty()) return SetScriptError(serror, SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY);
    // The annex is recognised only with at least two elements, so a lone element is treated as a
    // signature whatever its first byte is, and removing the annex still leaves something. The
    // emptiness test protects the read of byte 0.
    if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_TAG) {
        if (flags & SCRIPT_VERIFY_REDUCED_DATA) return SetScriptError(serror, SCRIPT_ERR_PUSH_SIZE);
        const valtype& annex = stack.back();
        HashWriter ss{};
        WriteCompactSize(ss, annex.size());
        ss.write(std::as_bytes(std::span{annex}));
        execdata.m_annex_hash = ss.GetSHA256();
        execdata.m_annex_present = true;
        stack = stack.first(stack.size() - 1);
    } else {
        execdata.m_annex_present = false;
    }
    // Set in both cases: it says that the question of an annex is settled, while m_annex_present
    // holds the answer. It must happen before either path checks a signature.
    execdata.m_annex_init = true;

    const bool unified = (flags & SCRIPT_VERIFY_HARDFORK) != 0;
    if (stack.size() == 1) {
        // Key path.
        if (!checker.CheckSchnorrSig(stack.front(), program, SigVersion::TAPROOT, execdata, serror, unified)) {
            return false; // the checker set the code
        }
        return set_success(serror);
    }

    // Script path: the leaf script below the control block.
    const valtype& control = stack.back();
    const valtype& leaf_bytes = stack[stack.size() - 2];
    const size_t control_max =
        (flags & SCRIPT_VERIFY_REDUCED_DATA) ? TAPROOT_CONTROL_MAX_SIZE_REDUCED : TAPROOT_CONTROL_MAX_SIZE;
    // The lower bound comes first because the subtraction in the last term would wrap for a
    // shorter block. Passing this test also makes control[0] readable and satisfies the asserts in
    // ComputeTaprootRootFromControl.
    if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > control_max ||
        (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
        return SetScriptError(serror, SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE);
    }
    // The first control byte carries two things: the mask keeps the leaf version, and the low bit
    // is the parity of the output key, used below. A byte of 0xc1 means version 0xc0 and parity 1.
    execdata.m_tapleaf_hash = ComputeTapleafHash(control[0] & TAPROOT_LEAF_MASK, leaf_bytes);
    const uint256 root = ComputeTaprootRootFromControl(control, execdata.m_tapleaf_hash);
    const XOnlyPublicKey output_key{program};
    const XOnlyPublicKey internal_key{std::span{control}.subspan(1, 32)};
    // This ties the revealed leaf to the output: the internal key tweaked with the computed root
    // must give the output key with the stated parity. Nothing from the leaf is executed before it
    // holds.
    if (!output_key.MatchesTapTweak(internal_key, root, control[0] & 1)) {
        return SetScriptError(serror, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
    }
    execdata.m_tapleaf_hash_init = true;
    // A leaf of another version is accepted once its commitment is proven, without running it,
    // unless the flag asks to refuse it.
    if ((control[0] & TAPROOT_LEAF_MASK) != TAPROOT_LEAF_TAPSCRIPT) {
        if (flags & SCRIPT_VERIFY_UPGRADABLE_TAPROOT_VERSION) {
            return SetScriptError(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION);
        }
        return set_success(serror);
    }
    // The signature budget grows with the bytes the spender paid for, annex and control block included.
    // The size counter fails with the size-overflow error rather than wrap.
    const uint64_t witness_size = GetSerializedSize(witness.stack);
    // The size is capped at INT64_MAX before the cast, so it cannot turn negative, and the
    // saturating sum cannot overflow. The budget has to be set before the leaf runs.
    execdata.m_validation_weight_left =
        AddSaturating(int64_t(std::min<uint64_t>(witness_size, uint64_t(INT64_MAX))), VALIDATION_WEIGHT_OFFSET);
    execdata.m_validation_weight_left_init = true;
    const CScript leaf{leaf_bytes};
    // The script and the control block are taken off, so the leaf starts with only its own
    // arguments.
    if (!ExecuteTapscript(stack.first(stack.size() - 2), leaf, flags, checker, execdata, serror)) return false;
    return set_success(serror);
}

} // namespace

// Chooses the rules by version and program length. Some accepting paths return true without
// touching serror, so a caller that wants a success code there must set it, as VerifyScriptPair
// does at its end.
bool VerifyWitnessProgramAt(const CScriptWitness& witness, int witversion, std::span<const unsigned char> program,
                            uint32_t flags, const BaseSignatureChecker& checker, ScriptError* serror, bool is_p2sh)
{
    if (witversion == 0) {
        if (program.size() != 20 && program.size() != 32) {
            return SetScriptError(serror, SCRIPT_ERR_WITNESS_PROGRAM_WRONG_LENGTH);
        }
        // No witness script runs: the whole decision, the witness shape included, is the checker's.
        if (!(flags & SCRIPT_VERIFY_HARDFORK)) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
        if (!checker.CheckModernSpend(program, witness.stack, flags)) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
        return set_success(serror);
    }
    // Taproot applies only to a native output; the same program wrapped in P2SH falls through to
    // the rule for unassigned versions below.
    if (witversion == 1 && program.size() == 32 && !is_p2sh) {
        return VerifyTaprootSpend(witness, program, flags, checker, serror);
    }
    // Tested before the upgradable-version flag, so an anchor spent with an empty witness is
    // accepted even when that flag refuses other unassigned programs.
    if (witness.stack.empty() && !is_p2sh && IsPayToAnchorProgram(witversion, program)) return true;
    if (flags & SCRIPT_VERIFY_UPGRADABLE_WITNESS_VERSION) {
        return SetScriptError(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
    }
    // Other versions and sizes stay anyone-can-spend until a rule gives them meaning.
    return true;
}

// The order of the stages is fixed: push-only policy, modern signature outputs, input script,
// output script, native witness program, P2SH redeem script with a possible nested program, then
// the clean-stack and unexpected-witness rules. A failure at any stage ends the check.
bool VerifyScriptPair(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                      uint32_t flags, const BaseSignatureChecker& checker, ScriptError* serror)
{
    if (!witness) witness = &EmptyWitness();
    bool had_witness = false;
    // A pessimistic default that stands until a later step records something more precise.
    SetScriptError(serror, SCRIPT_ERR_UNKNOWN_ERROR);

    if ((flags & SCRIPT_VERIFY_PUSHONLY_SCRIPTSIG) && !script_sig.OnlyPushes()) {
        return SetScriptError(serror, SCRIPT_ERR_SIG_PUSHONLY);
    }

    if (flags & SCRIPT_VERIFY_WITNESS) {
        if (const std::optional<ModernSigOutputInfo> info = ParseModernSigScript(script_pubkey)) {
            // For a recognised output this verdict is final: the generic script run and the
            // closing rules below are skipped, as VerifyModernSigSpend applies its own.
            return VerifyModernSigSpend(script_sig, script_pubkey, *witness, flags, checker, *info, serror);
        }
    }

    const bool is_p2sh_output = script_pubkey.IsP2SHPattern();
    ScriptStack stack;
    ScriptStack stack_copy;
    // A redeem script may be pushed at full length even under the reduced-data rule; its own rules come later.
    const uint32_t sig_flags = is_p2sh_output ? flags & ~uint32_t{SCRIPT_VERIFY_REDUCED_DATA} : flags;
    // The two scripts run separately and share only the stack, so a conditional opened by the
    // input script cannot swallow part of the output script.
    if (!EvaluateScript(stack, script_sig, sig_flags, checker, SigVersion::BASE, serror)) return false;
    // Only a P2SH output ever reads the copy.
    if ((flags & SCRIPT_VERIFY_P2SH) && is_p2sh_output) stack_copy = stack;
    if (!EvaluateScript(stack, script_pubkey, flags, checker, SigVersion::BASE, serror)) return false;
    if (stack.empty() || !StackValueIsTrue(stack.back())) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);

    int witversion;
    std::vector<unsigned char> program;
    // This comes after the ordinary run, which for a witness program only pushes the version and
    // program. The witness then decides.
    if (flags & SCRIPT_VERIFY_WITNESS) {
        if (script_pubkey.MatchWitnessProgram(witversion, program)) {
            had_witness = true;
            // A native witness spend must have an empty input script, because the witness is where
            // its arguments belong and extra bytes there would be a second form of the same spend.
            if (!script_sig.empty()) return SetScriptError(serror, SCRIPT_ERR_WITNESS_MALLEATED);
            if (!VerifyWitnessProgramAt(*witness, witversion, program, flags, checker, serror, false)) return false;
            // The clean-stack rule below sees one element.
            stack.resize(1);
        }
    }

    if ((flags & SCRIPT_VERIFY_P2SH) && is_p2sh_output) {
        // Required for P2SH regardless of the PUSHONLY flag tested at the start.
        if (!script_sig.OnlyPushes()) return SetScriptError(serror, SCRIPT_ERR_SIG_PUSHONLY);
        // Brings back the stack as the input script left it, with the serialized redeem script on
        // top; the output script's run has consumed that element in the other stack.
        std::swap(stack, stack_copy);
        // Holds because the output script began from this same content and could not have hashed
        // its top element had there been none.
        assert(!stack.empty());
        const valtype& redeem_bytes = stack.back();
        // Takes its own copy of the bytes, since redeem_bytes refers to the element popped on the
        // next line.
        const CScript redeem_script{redeem_bytes};
        popstack(stack);
        if (flags & SCRIPT_VERIFY_REDUCED_DATA) {
            // Makes up for the flag removed while the input script ran: the redeem script is
            // already off the stack, so only the remaining arguments are held to the reduced
            // limit.
            for (const valtype& element : stack) {
                if (element.size() > MAX_PUSH_BYTES_REDUCED) return SetScriptError(serror, SCRIPT_ERR_PUSH_SIZE);
            }
        }
        if (!EvaluateScript(stack, redeem_script, flags, checker, SigVersion::BASE, serror)) return false;
        if (stack.empty() || !StackValueIsTrue(stack.back())) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);

        if ((flags & SCRIPT_VERIFY_WITNESS) && redeem_script.MatchWitnessProgram(witversion, program)) {
            had_witness = true;
            CScript expected_sig;
            expected_sig.PushData(std::span{redeem_script.data(), redeem_script.size()});
            // The input script must be exactly one push of the redeem script in the form PushData
            // writes. Another encoding or any additional element is refused.
            if (script_sig != expected_sig) return SetScriptError(serror, SCRIPT_ERR_WITNESS_MALLEATED_P2SH);
            if (!VerifyWitnessProgramAt(*witness, witversion, program, flags, checker, serror, true)) return false;
            // The stack was found non-empty above, so this only trims it to one element; the
            // witness program's arguments were judged separately.
            stack.resize(1);
        }
    }

    if (flags & SCRIPT_VERIFY_CLEANSTACK) {
        // The clean-stack rule is only meaningful together with the P2SH and witness stages, so
        // callers must set all three flags; a wrong combination is a programming error and not a
        // script failure.
        assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        assert((flags & SCRIPT_VERIFY_WITNESS) != 0);
        if (stack.size() != 1) return SetScriptError(serror, SCRIPT_ERR_CLEANSTACK);
    }
    if (flags & SCRIPT_VERIFY_WITNESS) {
        assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        // A witness attached to an output that never consults it is refused, since otherwise data
        // could be added to a spend without affecting its validity.
        if (!had_witness && !witness->IsNull()) return SetScriptError(serror, SCRIPT_ERR_WITNESS_UNEXPECTED);
    }
    return set_success(serror);
}

// Counts from the program's form alone, without running a script or checking a signature. A native
// program decides at once; otherwise a P2SH input is searched for a nested one. Zero is the answer
// for everything else.
size_t WitnessSigOpCount(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                         uint32_t flags)
{
    if (!(flags & SCRIPT_VERIFY_WITNESS)) return 0;
    assert((flags & SCRIPT_VERIFY_P2SH) != 0);
    const auto count_program = [](int version, const std::vector<unsigned char>& program) -> size_t {
        // A version 0 program of 20 bytes counts as one operation; 32-byte programs and other
        // versions add nothing.
        return version == 0 && program.size() == 20 ? 1 : 0;
    };
    int witversion;
    std::vector<unsigned char> program;
    if (script_pubkey.MatchWitnessProgram(witversion, program)) return count_program(witversion, program);
    if (script_pubkey.IsP2SHPattern() && script_sig.OnlyPushes()) {
        CScript::const_iterator pc = script_sig.begin();
        std::vector<unsigned char> data;
        while (pc < script_sig.end()) {
            opcodetype opcode;
            // The loop keeps only the data of the last push, which for P2SH is the redeem script.
            // OnlyPushes() must have passed first, because the result of GetOp is not looked at
            // here.
            script_sig.GetOp(pc, opcode, data);
        }
        const CScript subscript{data};
        if (subscript.MatchWitnessProgram(witversion, program)) return count_program(witversion, program);
    }
    return 0;
}
