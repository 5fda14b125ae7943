#ifndef ORRINDEL_SCRIPT_SCRIPT_FLAGS_H
#define ORRINDEL_SCRIPT_SCRIPT_FLAGS_H

#include <uint256.h>

#include <cstdint>
#include <optional>

/** Which rule set a script runs under. */
enum class SigVersion {
    BASE = 0,       //!< legacy and P2SH scripts
    WITNESS_V0 = 1, //!< witness-v0 scripts and ModernSig locking scripts
    TAPROOT = 2,    //!< key-path spends; never evaluated as a script
    TAPSCRIPT = 3,  //!< tapscript leaves
};

/** Script verification flags: an unsigned 32-bit set; bits 23-31 are unused. */
enum : uint32_t {
    SCRIPT_VERIFY_NONE = 0,
    SCRIPT_VERIFY_P2SH = (1U << 0),
    SCRIPT_VERIFY_STRICTENC = (1U << 1),
    SCRIPT_VERIFY_DERSIG = (1U << 2),
    SCRIPT_VERIFY_LOW_S = (1U << 3),
    SCRIPT_VERIFY_ZERO_DUMMY = (1U << 4),
    SCRIPT_VERIFY_PUSHONLY_SCRIPTSIG = (1U << 5),
    SCRIPT_VERIFY_MINIMALDATA = (1U << 6),
    SCRIPT_VERIFY_UPGRADABLE_NOPS = (1U << 7),
    SCRIPT_VERIFY_CLEANSTACK = (1U << 8),
    SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY = (1U << 9),
    SCRIPT_VERIFY_CHECKSEQUENCEVERIFY = (1U << 10),
    SCRIPT_VERIFY_WITNESS = (1U << 11),
    SCRIPT_VERIFY_UPGRADABLE_WITNESS_VERSION = (1U << 12),
    SCRIPT_VERIFY_MINIMALIF = (1U << 13),
    SCRIPT_VERIFY_NULLFAIL = (1U << 14),
    SCRIPT_VERIFY_WITNESS_PUBKEYTYPE = (1U << 15),
    SCRIPT_VERIFY_CONST_SCRIPTCODE = (1U << 16),
    SCRIPT_VERIFY_TAPROOT = (1U << 17),
    SCRIPT_VERIFY_UPGRADABLE_TAPROOT_VERSION = (1U << 18),
    SCRIPT_VERIFY_UPGRADABLE_OP_SUCCESS = (1U << 19),
    SCRIPT_VERIFY_UPGRADABLE_PUBKEYTYPE = (1U << 20),
    SCRIPT_VERIFY_REDUCED_DATA = (1U << 21),
    SCRIPT_VERIFY_HARDFORK = (1U << 22), //!< the unified rules: hash-type bit 0x20, v0 programs, ML-DSA outputs
};

/** Hash-type byte values; the low 5 bits are the base type. */
enum : uint8_t {
    SIGHASH_ALL = 1,
    SIGHASH_NONE = 2,
    SIGHASH_SINGLE = 3,
    SIGHASH_UNIFIED = 0x20,
    SIGHASH_ANYONECANPAY = 0x80,
    SIGHASH_DEFAULT = 0, //!< taproot only: ALL without a hash-type byte
    SIGHASH_OUTPUT_MASK = 3,
    SIGHASH_INPUT_MASK = 0x80,
};

/** The tapscript signature budget charged per non-empty signature. */
inline constexpr int64_t VALIDATION_WEIGHT_PER_SIGNATURE = 50;

/**
 * Per-evaluation data that signature checks need besides the transaction. Owned by the caller of the interpreter
 * and passed by reference; a fresh value has every _init member false and no output hash.
 */
struct ScriptExecData {
    bool m_tapleaf_hash_init{false};
    uint256 m_tapleaf_hash; //!< TapLeaf hash of the executed leaf

    bool m_codeseparator_pos_init{false};
    uint32_t m_codeseparator_pos{0xFFFFFFFF}; //!< operation index of the last executed OP_CODESEPARATOR, or none

    bool m_annex_init{false};
    bool m_annex_present{false};
    uint256 m_annex_hash; //!< SHA-256 of the annex with its length prefix

    bool m_validation_weight_left_init{false};
    int64_t m_validation_weight_left{0}; //!< remaining tapscript signature budget

    std::optional<uint256> m_single_output_hash; //!< SHA-256 of the output at the input's index, cached on first use
};

#endif // ORRINDEL_SCRIPT_SCRIPT_FLAGS_H
