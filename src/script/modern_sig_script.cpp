#include <script/modern_sig_script.h>

#include <algorithm>

namespace {

constexpr uint8_t PUSH_32 = 0x20;
constexpr uint32_t MAX_SMALL_INT = 16;

/** The kind for a decoded (version, type); both are at most 16 here, so the casts are exact. */
const ModernSigKind* KindOf(uint32_t version, uint32_t type)
{
    return GetModernSigKind(static_cast<int32_t>(version), static_cast<int32_t>(type));
}

/** Appends a small-integer opcode. EncodeOP_N stops the process on anything above 16; the
 *  conversion of a larger unsigned value gives either a value above 16 or a negative one, so
 *  no out-of-range value slips through. */
void AppendSmallInt(CScript& script, uint32_t n)
{
    script.AppendOpcode(CScript::EncodeOP_N(static_cast<int>(n)));
}

void AppendKeyPush(CScript& script, const uint256& key)
{
    script.push_back(PUSH_32);
    script.insert(script.end(), key.begin(), key.end());
}

} // namespace

bool DecodeSmallIntOp(opcodetype opcode, uint32_t bound, uint32_t& value)
{
    if (opcode < OP_1 || opcode > OP_16) return false;
    const uint32_t v = static_cast<uint32_t>(opcode) - static_cast<uint32_t>(OP_RESERVED);
    if (v > bound) return false;
    value = v;
    return true;
}

const ModernSigKind* GetModernSigOutputKind(const ModernSigOutputInfo& info)
{
    return std::visit([](const auto& out) { return out.m_kind; }, info);
}

CScript MakeModernSigOutputScript(const uint256& program, uint32_t version, uint32_t type)
{
    CScript script;
    AppendKeyPush(script, program);
    AppendSmallInt(script, version);
    AppendSmallInt(script, type);
    script.AppendOpcode(OP_CHECKMODERNSIG);
    return script;
}

std::optional<ModernSigSingleOutput> MatchModernSigOutput(const CScript& script)
{
    // The four operations (direct 32-byte push, two small integers, the opcode) occupy exactly
    // these 36 bytes, so checking the bytes is the same as reading the operations; this test runs
    // on every output a transaction creates.
    if (script.size() != MODERN_SIG_SINGLE_SCRIPT_SIZE || script[0] != PUSH_32 || script[35] != OP_CHECKMODERNSIG) {
        return std::nullopt;
    }
    ModernSigSingleOutput out;
    if (!DecodeSmallIntOp(static_cast<opcodetype>(script[33]), MAX_SMALL_INT, out.m_version) ||
        !DecodeSmallIntOp(static_cast<opcodetype>(script[34]), MAX_SMALL_INT, out.m_type)) {
        return std::nullopt;
    }
    std::copy(script.begin() + 1, script.begin() + 33, out.m_program.begin());
    out.m_kind = KindOf(out.m_version, out.m_type);
    return out;
}

std::optional<CScript> MakeModernSigPolicy(uint8_t threshold, std::span<const uint256> keys, uint32_t version, uint32_t type)
{
    const size_t n = keys.size();
    if (n < 1 || n > MLDSA_MAX_POLICY_KEYS || threshold < 1 || threshold > n) return std::nullopt;
    std::vector<uint256> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;

    CScript script;
    AppendSmallInt(script, threshold);
    for (const uint256& key : sorted) AppendKeyPush(script, key);
    AppendSmallInt(script, static_cast<uint32_t>(n));
    AppendSmallInt(script, version);
    AppendSmallInt(script, type);
    script.AppendOpcode(OP_CHECKMODERNPOLICY);
    return script;
}

std::optional<ModernSigPolicyOutput> DecodeModernSigScript(const CScript& script)
{
    // Every decodable policy script is 33 n + 5 bytes with 1 <= n <= 12; anything else cannot
    // decode, and refusing it here spares reading arbitrary scripts operation by operation.
    const size_t size = script.size();
    if (size < MODERN_SIG_POLICY_MIN_SCRIPT_SIZE || size > MODERN_SIG_POLICY_MAX_SCRIPT_SIZE || (size - 5) % 33 != 0) {
        return std::nullopt;
    }

    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    std::vector<unsigned char> data;
    uint32_t m = 0;
    if (!script.GetOp(pc, opcode) || !DecodeSmallIntOp(opcode, MLDSA_MAX_POLICY_KEYS, m)) return std::nullopt;

    ModernSigPolicyOutput out;
    out.m_keys.reserve((size - 5) / 33);
    // Key pushes until the first operation that is not a direct 32-byte push: the key count.
    while (true) {
        if (!script.GetOp(pc, opcode, data)) return std::nullopt;
        if (opcode != PUSH_32 || data.size() != 32) break;
        out.m_keys.emplace_back(data);
        if (out.m_keys.size() > MLDSA_MAX_POLICY_KEYS) return std::nullopt;
    }
    uint32_t n = 0;
    if (!DecodeSmallIntOp(opcode, MLDSA_MAX_POLICY_KEYS, n) || n != out.m_keys.size() || m > n) return std::nullopt;
    for (size_t k = 1; k < out.m_keys.size(); ++k) {
        if (!(out.m_keys[k - 1] < out.m_keys[k])) return std::nullopt;
    }

    if (!script.GetOp(pc, opcode) || !DecodeSmallIntOp(opcode, MAX_SMALL_INT, out.m_version)) return std::nullopt;
    if (!script.GetOp(pc, opcode) || !DecodeSmallIntOp(opcode, MAX_SMALL_INT, out.m_type)) return std::nullopt;
    if (!script.GetOp(pc, opcode) || opcode != OP_CHECKMODERNPOLICY || pc != script.end()) return std::nullopt;

    out.m_threshold = static_cast<uint8_t>(m);
    out.m_key_count = static_cast<uint8_t>(n);
    out.m_kind = KindOf(out.m_version, out.m_type);
    return out;
}

std::optional<ModernSigOutputInfo> ParseModernSigOutput(const CScript& script)
{
    std::optional<ModernSigOutputInfo> info;
    if (auto single = MatchModernSigOutput(script)) {
        info.emplace(std::in_place_index<0>, std::move(*single));
    } else if (auto policy = DecodeModernSigScript(script)) {
        info.emplace(std::in_place_index<1>, std::move(*policy));
    }
    return info;
}

bool IsModernSigScript(const CScript& script)
{
    return ParseModernSigOutput(script).has_value();
}

bool IsKnownModernSigScript(const CScript& script)
{
    const std::optional<ModernSigOutputInfo> info = ParseModernSigOutput(script);
    return info && GetModernSigOutputKind(*info) != nullptr;
}
