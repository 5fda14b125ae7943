#ifndef ORRINDEL_SCRIPT_MODERN_SIG_SCRIPT_H
#define ORRINDEL_SCRIPT_MODERN_SIG_SCRIPT_H

#include <consensus/modern_sig_kind.h>
#include <script/script.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

/** The two output script forms of ML-DSA spends, with their builders and decoders.
 *
 *  Single key (36 bytes):   0x20 <32-byte key id> OP_version OP_type OP_CHECKMODERNSIG
 *  Policy (33 n + 5 bytes): OP_m n x (0x20 <32-byte key id>) OP_n OP_version OP_type OP_CHECKMODERNPOLICY
 *
 *  Version and type are OP_1..OP_16; (1, 1) is ML-DSA-44 and (1, 2) ML-DSA-87, every other pair is a
 *  well-formed script without a kind. Policy keys stand in strictly ascending bytewise order and
 *  1 <= m <= n <= 12. Decoders report failure by an empty result; nothing here throws or keeps
 *  state, so every function may run on any thread. */

inline constexpr size_t MODERN_SIG_SINGLE_SCRIPT_SIZE = 36;
inline constexpr size_t MODERN_SIG_POLICY_MIN_SCRIPT_SIZE = 33 * 1 + 5;                     // 38
inline constexpr size_t MODERN_SIG_POLICY_MAX_SCRIPT_SIZE = 33 * MLDSA_MAX_POLICY_KEYS + 5; // 401

/** A decoded single-key output. */
struct ModernSigSingleOutput {
    uint256 m_program;                     //!< the key id committed to
    uint32_t m_version{0};                 //!< 1..16 as written
    uint32_t m_type{0};                    //!< 1..16 as written
    const ModernSigKind* m_kind{nullptr};  //!< null when (version, type) names no kind
};

/** A decoded policy output. */
struct ModernSigPolicyOutput {
    uint8_t m_threshold{0};                //!< m, 1..12
    std::vector<uint256> m_keys;           //!< n key ids in script order, strictly ascending
    uint8_t m_key_count{0};                //!< n, 1..12, equal to m_keys.size()
    uint32_t m_version{0};                 //!< 1..16
    uint32_t m_type{0};                    //!< 1..16
    const ModernSigKind* m_kind{nullptr};  //!< null when (version, type) names no kind
};

/** Either form: alternative 0 single key, alternative 1 policy. */
using ModernSigOutputInfo = std::variant<ModernSigSingleOutput, ModernSigPolicyOutput>;

/** The kind of a decoded output of either form (null when it has none). */
const ModernSigKind* GetModernSigOutputKind(const ModernSigOutputInfo& info);

/** True and value = opcode - 0x50 when opcode is OP_1..OP_16 and that value is at most bound;
 *  false, value unchanged, otherwise. */
bool DecodeSmallIntOp(opcodetype opcode, uint32_t bound, uint32_t& value);

/** The 36-byte single-key script. version and type above 16 are a programming error (assertion
 *  "n >= 0 && n <= 16"); 0 is written as OP_0, which no decoder accepts. */
CScript MakeModernSigOutputScript(const uint256& program, uint32_t version, uint32_t type);

/** Matches exactly the 36-byte single-key layout: the program must be a direct 32-byte push
 *  (OP_PUSHDATA forms do not match) and nothing may follow OP_CHECKMODERNSIG. Also matches
 *  pairs without a kind; m_kind is then null. */
std::optional<ModernSigSingleOutput> MatchModernSigOutput(const CScript& script);

/** The policy script over the key ids, sorted ascending whatever order they are given in. No
 *  value for no keys or more than 12, a threshold of 0 or above the key count, or a repeated key.
 *  Version and type above 16 are a programming error, as for MakeModernSigOutputScript. */
std::optional<CScript> MakeModernSigPolicy(uint8_t threshold, std::span<const uint256> keys, uint32_t version, uint32_t type);

/** Decodes a policy script: threshold and key count at most 12, the key count equal to the number
 *  of direct 32-byte pushes and at least the threshold, keys strictly ascending, version and type
 *  OP_1..OP_16, then OP_CHECKMODERNPOLICY ending the script. */
std::optional<ModernSigPolicyOutput> DecodeModernSigScript(const CScript& script);

/** MatchModernSigOutput, and DecodeModernSigScript only when that does not match. */
std::optional<ModernSigOutputInfo> ParseModernSigOutput(const CScript& script);
/** Another name of ParseModernSigOutput, used by script verification. */
inline std::optional<ModernSigOutputInfo> ParseModernSigScript(const CScript& script) { return ParseModernSigOutput(script); }

/** The script has either ML-DSA form, with or without a kind. */
bool IsModernSigScript(const CScript& script);
/** The script has either ML-DSA form and names a kind (version 1, type 1 or 2): what transaction
 *  outputs and addresses may use. */
bool IsKnownModernSigScript(const CScript& script);

#endif // ORRINDEL_SCRIPT_MODERN_SIG_SCRIPT_H
