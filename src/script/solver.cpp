/*
 * Matches an output script against fixed shapes by its bytes and opcodes, and builds two of those
 * shapes from keys. SolveScript asks the matchers one after another and returns at the first hit;
 * a matcher that misses adds nothing to solutions, so the next one starts from an empty list.
 * MatchMultisig and MatchMultiAScript read their numbers through ScriptNumberFromOp, which keeps
 * the accepted encodings of a threshold the same in both. The key tests look at length and header
 * byte, not at whether the key is a point on the curve.
 */
#include <script/solver.h>

#include <pubkey.h>
#include <script/modern_sig_script.h>
#include <util/check.h>

#include <algorithm>

namespace {

using Solutions = std::vector<std::vector<unsigned char>>;

/** The single-key ML-DSA output, when its (version, type) names a kind. */
bool MatchModernSingle(const CScript& script, Solutions& solutions)
{
    // Both tests come before the first push: an output whose version and type name no kind goes on
    // to the later matchers of SolveScript with solutions still empty.
    const auto output = MatchModernSigOutput(script);
    if (!output || output->m_kind == nullptr) return false;
    solutions.emplace_back(output->m_program.begin(), output->m_program.end());
    solutions.push_back({static_cast<unsigned char>(output->m_version)});
    solutions.push_back({static_cast<unsigned char>(output->m_type)});
    return true;
}

/** The ML-DSA key-policy output, when its (version, type) names a kind. */
bool MatchModernPolicy(const CScript& script, Solutions& solutions)
{
    const auto policy = DecodeModernSigScript(script);
    if (!policy || policy->m_kind == nullptr) return false;
    solutions.push_back({policy->m_threshold});
    // A 2-of-3 policy ends up as seven entries (m, three programs, n, version, type), so the
    // programs sit at index 1 to size - 4.
    for (const uint256& key : policy->m_keys) solutions.emplace_back(key.begin(), key.end());
    solutions.push_back({policy->m_key_count});
    solutions.push_back({static_cast<unsigned char>(policy->m_version)});
    solutions.push_back({static_cast<unsigned char>(policy->m_type)});
    return true;
}

// A direct push of the key and one opcode: 1 + 33 + 1 = 35 bytes for a compressed key, 1 + 65 + 1
// = 67 for a full one. The length is tested first, so the fixed indexes stay inside the script.
bool IsBarePubKey(const CScript& script)
{
    if (script.size() == 35) {
        return script[0] == 33 && (script[1] == 2 || script[1] == 3) && script[34] == OP_CHECKSIG;
    }
    if (script.size() == 67) {
        return script[0] == 65 && (script[1] == 4 || script[1] == 6 || script[1] == 7) && script[66] == OP_CHECKSIG;
    }
    return false;
}

// Three leading bytes, 20 hash bytes and two closing opcodes make 25. The hash is therefore bytes
// 3 to 22, the range SolveScript copies out.
bool IsPubKeyHash(const CScript& script)
{
    return script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
           script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG;
}

// Writes to solutions only after the whole script has matched. OP_2 A B C OP_3 OP_CHECKMULTISIG
// gives {2}, A, B, C, {3}.
bool MatchMultisig(const CScript& script, Solutions& solutions)
{
    // Only a quick rejection: the last byte may also be the tail of pushed data, which the
    // position test after the loop rules out.
    if (script.empty() || script.back() != OP_CHECKMULTISIG) return false;
    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!script.GetOp(pc, opcode, data)) return false;
    const auto m = ScriptNumberFromOp(opcode, data, 1, MAX_PUBKEYS_PER_MULTISIG);
    if (!m) return false;
    Solutions keys;
    while (true) {
        const bool read = script.GetOp(pc, opcode, data);
        // A count above 16 is itself a push, so the opcode alone cannot end the key list; the
        // length that the header byte calls for has to agree as well.
        if (!read || opcode > OP_PUSHDATA4 || data.empty() || data.size() != CPubKey::SizeForHeader(data[0])) break;
        keys.push_back(data);
    }
    // The operation that ended the key list is the count; only the final OP_CHECKMULTISIG may follow it.
    const auto n = ScriptNumberFromOp(opcode, data, *m, MAX_PUBKEYS_PER_MULTISIG);
    // With m as the lower bound for n, a 3-of-2 script fails here, as does a count that differs
    // from the number of keys read.
    if (!n || size_t(*n) != keys.size() || script.end() - pc != 1) return false;
    solutions.push_back({static_cast<unsigned char>(*m)});
    for (auto& key : keys) solutions.push_back(std::move(key));
    solutions.push_back({static_cast<unsigned char>(*n)});
    return true;
}

} // namespace

// The order matters: a script that matches as a witness program always returns from inside that
// block, so the tests after it see only other scripts.
OutputScriptType SolveScript(const CScript& script, Solutions& solutions)
{
    solutions.clear();

    if (MatchModernSingle(script, solutions)) return OutputScriptType::CHECKMODERNSIG;
    if (MatchModernPolicy(script, solutions)) return OutputScriptType::CHECKMODERNPOLICY;

    if (script.IsP2SHPattern()) {
        solutions.emplace_back(script.begin() + 2, script.begin() + 22);
        return OutputScriptType::SCRIPTHASH;
    }

    int version;
    std::vector<unsigned char> program;
    if (script.MatchWitnessProgram(version, program)) {
        if (version == 0 && program.size() == 20) {
            solutions.push_back(std::move(program));
            return OutputScriptType::WITNESS_V0_KEYHASH;
        }
        if (version == 0 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return OutputScriptType::WITNESS_V0_SCRIPTHASH;
        }
        if (version == 1 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return OutputScriptType::WITNESS_V1_TAPROOT;
        }
        // The anchor is a version 1 program of 2 bytes, so it falls through the taproot test and
        // has to be caught before WITNESS_UNKNOWN claims it.
        if (script.IsPayToAnchorPattern()) return OutputScriptType::ANCHOR;
        if (version != 0) {
            solutions.push_back({static_cast<unsigned char>(version)});
            solutions.push_back(std::move(program));
            return OutputScriptType::WITNESS_UNKNOWN;
        }
        // Reached by version 0 programs that are neither 20 nor 32 bytes long.
        return OutputScriptType::NONSTANDARD;
    }

    if (!script.empty() && script[0] == OP_RETURN && script.OnlyPushesFrom(script.begin() + 1)) {
        return OutputScriptType::NULL_DATA;
    }

    if (IsBarePubKey(script)) {
        solutions.emplace_back(script.begin() + 1, script.end() - 1);
        return OutputScriptType::PUBKEY;
    }

    if (IsPubKeyHash(script)) {
        solutions.emplace_back(script.begin() + 3, script.begin() + 23);
        return OutputScriptType::PUBKEYHASH;
    }

    if (MatchMultisig(script, solutions)) return OutputScriptType::MULTISIG;

    solutions.clear();
    return OutputScriptType::NONSTANDARD;
}

std::string OutputScriptTypeName(OutputScriptType type)
{
    // There is no default case, so compilers that check enum switches can point out an enumerator
    // without a name.
    switch (type) {
    case OutputScriptType::NONSTANDARD: return "nonstandard";
    case OutputScriptType::ANCHOR: return "anchor";
    case OutputScriptType::PUBKEY: return "pubkey";
    case OutputScriptType::PUBKEYHASH: return "pubkeyhash";
    case OutputScriptType::SCRIPTHASH: return "scripthash";
    case OutputScriptType::MULTISIG: return "multisig";
    case OutputScriptType::NULL_DATA: return "nulldata";
    case OutputScriptType::WITNESS_V0_SCRIPTHASH: return "witness_v0_scripthash";
    case OutputScriptType::WITNESS_V0_KEYHASH: return "witness_v0_keyhash";
    case OutputScriptType::WITNESS_V1_TAPROOT: return "witness_v1_taproot";
    case OutputScriptType::WITNESS_UNKNOWN: return "witness_unknown";
    case OutputScriptType::CHECKMODERNSIG: return "checkmodernsig";
    case OutputScriptType::CHECKMODERNPOLICY: return "checkmodernpolicy";
    }
    Assert(false);
    return {};
}

CScript ScriptForRawPubKey(const CPubKey& key)
{
    return BuildScriptFrom(std::span<const unsigned char>{key.begin(), key.size()}, OP_CHECKSIG);
}

CScript ScriptForMultisig(int32_t m, const std::vector<CPubKey>& keys, bool sort)
{
    std::vector<std::vector<unsigned char>> encoded;
    encoded.reserve(keys.size());
    for (const CPubKey& key : keys) encoded.emplace_back(key.begin(), key.end());
    // Sorts the encoded copies: the caller's list keeps its order, and the same keys give the same
    // script however they were passed.
    if (sort) std::sort(encoded.begin(), encoded.end());
    CScript script;
    script.PushInteger(m);
    for (const auto& key : encoded) script.PushData(key);
    script.PushInteger(static_cast<int64_t>(keys.size()));
    script.AppendOpcode(OP_CHECKMULTISIG);
    return script;
}

// Walks in fixed steps of 34 bytes. Two keys with k = 2 make 70 bytes: steps at 0 and 34, then
// OP_2 OP_NUMEQUAL. The returned spans point into script, which must outlive them.
std::optional<std::pair<int32_t, std::vector<std::span<const unsigned char>>>> MatchMultiAScript(const CScript& script)
{
    constexpr size_t KEY_STEP = 1 + 32 + 1; // push opcode, key, OP_CHECKSIG or OP_CHECKSIGADD
    constexpr size_t MAX_KEYS = 999;
    if (script.empty() || script[0] != 0x20 || script.back() != OP_NUMEQUAL) return std::nullopt;
    std::vector<std::span<const unsigned char>> keys;
    size_t pos = 0;
    // An accepted tail is at most 4 bytes (999 is a 2-byte push, then OP_NUMEQUAL), so while 34 or
    // more remain, another key has to follow.
    while (script.size() - pos >= KEY_STEP) {
        if (script[pos] != 0x20) return std::nullopt;
        const unsigned char check = keys.empty() ? OP_CHECKSIG : OP_CHECKSIGADD;
        if (script[pos + 33] != check) return std::nullopt;
        keys.emplace_back(script.data() + pos + 1, 32);
        pos += KEY_STEP;
    }
    if (keys.empty() || keys.size() > MAX_KEYS) return std::nullopt;
    CScript::const_iterator pc = script.begin() + pos;
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!script.GetOp(pc, opcode, data)) return std::nullopt;
    if (script.end() - pc != 1 || *pc != OP_NUMEQUAL) return std::nullopt;
    const auto k = ScriptNumberFromOp(opcode, data, 1, static_cast<int32_t>(keys.size()));
    if (!k) return std::nullopt;
    return std::make_pair(*k, std::move(keys));
}

// 17 pushed as 0x01 0x11 gives 17; 5 pushed as 0x01 0x05 gives nothing, because OP_5 is its
// minimal form. OP_0 and OP_1NEGATE enter neither branch and leave value empty.
std::optional<int32_t> ScriptNumberFromOp(opcodetype opcode, std::span<const unsigned char> data, int32_t min,
                                          int32_t max)
{
    std::optional<int64_t> value;
    if (opcode >= OP_1 && opcode <= OP_16) {
        value = CScript::DecodeOP_N(opcode);
    } else if (opcode >= 0x01 && opcode <= OP_PUSHDATA4) {
        if (!IsMinimalPush(data, opcode)) return std::nullopt;
        try {
            // ScriptNumber throws on padded or over-long bytes; catching it turns a malformed
            // script into an ordinary miss for the matchers.
            value = ScriptNumber(data, /*require_minimal=*/true, /*max_size=*/4).GetInt64();
        } catch (const scriptnum_error&) {
            return std::nullopt;
        }
    }
    if (!value || *value < min || *value > max) return std::nullopt;
    return static_cast<int32_t>(*value);
}
