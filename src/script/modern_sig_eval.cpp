#include <script/modern_sig_eval.h>

#include <consensus/modern_sig_kind.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

namespace {

using Stack = std::vector<std::vector<unsigned char>>;

/** The top element as a 4-byte script number saturated to 32 bits, or nothing when it does not decode. */
std::optional<int> DecodeTop(const Stack& stack, size_t depth_from_top, bool require_minimal)
{
    try {
        return ScriptNumber{stack[stack.size() - 1 - depth_from_top], require_minimal}.GetInt();
    } catch (const scriptnum_error&) {
        return std::nullopt;
    }
}

/** Pushes the opcode's result: 0x01 for success, the empty element for failure. */
void PushResult(Stack& stack, bool ok)
{
    if (ok) {
        stack.emplace_back(1, 0x01);
    } else {
        stack.emplace_back();
    }
}

bool EvalSingle(Stack& stack, const ModernSigKind& kind, const uint256& sighash, ScriptError* serror)
{
    // Stack: public key, signature, key id (top).
    if (stack.size() < 3) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    const auto& key_id = stack[stack.size() - 1];
    const auto& sig = stack[stack.size() - 2];
    const auto& pubkey = stack[stack.size() - 3];
    if (key_id.size() != uint256::size()) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    if (pubkey.size() > kind.PolicyElementSize() || sig.size() > kind.PolicyElementSize()) {
        return SetScriptError(serror, SCRIPT_ERR_PUSH_SIZE);
    }
    const uint256 program{std::span<const unsigned char>{key_id}};
    // The three operands are popped whatever the outcome, so the key and signature move instead of being copied.
    MlDsaWitnessStack elements;
    elements.reserve(2);
    elements.push_back(std::move(stack[stack.size() - 3]));
    elements.push_back(std::move(stack[stack.size() - 2]));
    const bool ok = kind.VerifySingleSpend(program, elements, sighash);
    stack.resize(stack.size() - 3);
    PushResult(stack, ok);
    return ok ? true : SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
}

bool EvalPolicy(Stack& stack, const ModernSigKind& kind, const uint256& sighash, bool require_minimal,
                ScriptError* serror)
{
    // Stack: element 1 .. element n, m, key id 1 .. key id n, n (top).
    if (stack.empty()) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    const std::optional<int> n_opt = DecodeTop(stack, 0, require_minimal);
    if (!n_opt) return SetScriptError(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    const int n = *n_opt;
    stack.pop_back();
    if (n <= 0 || static_cast<size_t>(n) > kind.MaxPolicyKeys()) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    const size_t count = static_cast<size_t>(n);
    if (stack.size() < count + 1) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);

    // The last key id sits on top; filling the list from its end keeps script order.
    std::array<uint256, MLDSA_MAX_POLICY_KEYS> key_buf;
    const std::span<uint256> keys = std::span(key_buf).first(std::min(count, key_buf.size()));
    if (keys.size() != count) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE); // a kind allowing more keys than 12
    for (size_t i = count; i-- > 0;) {
        const auto& top = stack.back();
        if (top.size() != uint256::size()) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
        keys[i] = uint256{std::span<const unsigned char>{top}};
        stack.pop_back();
    }

    const std::optional<int> m_opt = DecodeTop(stack, 0, require_minimal);
    if (!m_opt) return SetScriptError(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    const int m = *m_opt;
    stack.pop_back();
    if (m <= 0 || m > n) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    if (stack.size() < count) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);

    const auto first = stack.end() - static_cast<std::ptrdiff_t>(count);
    if (std::any_of(first, stack.end(), [&](const auto& e) { return e.size() > kind.PolicyElementSize(); })) {
        return SetScriptError(serror, SCRIPT_ERR_PUSH_SIZE);
    }
    // Popped whatever the outcome: moved, not copied.
    const MlDsaWitnessStack elements(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
    const bool ok = kind.VerifyPolicySpend(static_cast<uint8_t>(m), keys, elements, sighash);
    stack.resize(stack.size() - count);
    PushResult(stack, ok);
    return ok ? true : SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
}

} // namespace

bool EvalModernSigOpcode(opcodetype opcode, Stack& stack, const BaseSignatureChecker& checker, bool require_minimal,
                         ScriptError* serror)
{
    if (stack.size() < 2) return SetScriptError(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    // The kind is on top, the version below it; both decode before either is popped.
    const std::optional<int> type = DecodeTop(stack, 0, require_minimal);
    if (!type) return SetScriptError(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    const std::optional<int> version = DecodeTop(stack, 1, require_minimal);
    if (!version) return SetScriptError(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    stack.resize(stack.size() - 2);

    const ModernSigKind* kind = GetModernSigKind(*version, *type);
    if (!kind) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);
    uint256 sighash;
    if (!checker.ModernSighash(sighash)) return SetScriptError(serror, SCRIPT_ERR_EVAL_FALSE);

    if (opcode == OP_CHECKMODERNSIG) return EvalSingle(stack, *kind, sighash, serror);
    if (opcode == OP_CHECKMODERNPOLICY) return EvalPolicy(stack, *kind, sighash, require_minimal, serror);
    return SetScriptError(serror, SCRIPT_ERR_BAD_OPCODE);
}
