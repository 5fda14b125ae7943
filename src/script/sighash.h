#ifndef ORRINDEL_SCRIPT_SIGHASH_H
#define ORRINDEL_SCRIPT_SIGHASH_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

/** What a digest does when precomputed data it needs was not supplied. */
enum class MissingDataBehavior {
    Abort = 0, //!< a programming error: stop the process
    Fail = 1,  //!< the digest (and so the signature check) fails
};

/** Applies the missing-data rule: false (the digest or check fails) for Fail; Abort and values outside the enum
 *  stop the process. */
bool HandleMissingData(MissingDataBehavior mdb);

/** Single SHA-256 over every input's prevout (32-byte txid, 4-byte little-endian index), in input order. */
template <class T>
uint256 HashAllPrevouts(const T& tx);
/** Single SHA-256 over every input's 4-byte little-endian sequence. */
template <class T>
uint256 HashAllSequences(const T& tx);
/** Single SHA-256 over every output (8-byte amount, CompactSize script length, script). */
template <class T>
uint256 HashAllOutputs(const T& tx);
/** Single SHA-256 over the 8-byte amount of each spent output, in input order. */
uint256 HashAllSpentAmounts(const std::vector<CTxOut>& outputs);
/** Single SHA-256 over each spent output's script with its CompactSize length. */
uint256 HashAllSpentScripts(const std::vector<CTxOut>& outputs);

/** Which of the per-transaction digests PrecomputedTransactionData computes. */
enum class DigestScope : uint8_t {
    Needed,  //!< those the witness inputs need: the taproot set for taproot-shaped spends, the witness-v0 set else
    Unified, //!< the taproot set whatever the inputs (the unified digest of any sigversion is built from it), and
             //!< the witness-v0 set only when a witness input spends a script that can run a version-0 program (a
             //!< version-0 witness program or a P2SH script; every witness input when the spent outputs are unknown)
    All,     //!< every digest
};

/**
 * The per-transaction digests every input's signature hash is built from, computed once before the script checks.
 * A digest left out is computed by the signature hash itself where it is needed after all, to the same value.
 * Filled once by Prepare (on one thread) and read-only afterwards, so const access may be concurrent.
 */
struct PrecomputedTransactionData {
    // Single SHA-256 forms (taproot and unified digests).
    uint256 m_prevouts_sha256;
    uint256 m_sequences_sha256;
    uint256 m_outputs_sha256;
    uint256 m_spent_amounts_sha256;
    uint256 m_spent_scripts_sha256;
    bool m_taproot_ready{false}; //!< the five digests above are valid
    // Double SHA-256 forms (witness-v0 digest).
    uint256 m_prevouts_sha256d;
    uint256 m_sequences_sha256d;
    uint256 m_outputs_sha256d;
    bool m_segwit_v0_ready{false}; //!< the three digests above are valid
    std::vector<CTxOut> m_spent_outputs; //!< one per input, or empty
    bool m_spent_outputs_ready{false};

    PrecomputedTransactionData() = default;
    /** Prepare(tx, {}, false). */
    template <class T>
    explicit PrecomputedTransactionData(const T& tx);

    /**
     * Stores the spent outputs (empty, or one per input) and computes the digests the inputs need; force computes
     * all of them (the unified digest needs the taproot set for every sigversion). Asserts that no earlier Prepare
     * supplied spent outputs.
     */
    template <class T>
    void Prepare(const T& tx, std::vector<CTxOut>&& spent_outputs, bool force = false)
    {
        Prepare(tx, std::move(spent_outputs), force ? DigestScope::All : DigestScope::Needed);
    }
    /** Prepare computing the digests of scope. */
    template <class T>
    void Prepare(const T& tx, std::vector<CTxOut>&& spent_outputs, DigestScope scope);

    /** Prepare in two steps, so that the digests can be computed later on another thread: the first stores the
     *  spent outputs (asserting as Prepare does), the second computes the digests; call it once, before anything
     *  reads them, and with the synchronisation of a once-flag where checks on several threads share this data. */
    template <class T>
    void SetSpentOutputs(const T& tx, std::vector<CTxOut>&& spent_outputs);
    template <class T>
    void ComputeDigests(const T& tx, DigestScope scope);
};

/**
 * The legacy digest (sigversion BASE) or the witness-v0 digest (WITNESS_V0) of input nIn. Never fails: a legacy
 * SINGLE without a matching output yields the value one. cache may be null; it is used when its witness-v0 set is
 * ready. Asserts nIn < tx.vin.size().
 */
template <class T>
uint256 SignatureHashFor(const CScript& script_code, const T& tx, unsigned int nIn, int32_t hash_type,
                         CAmount amount, SigVersion sigversion, const PrecomputedTransactionData* cache);

/**
 * The taproot signature message digest (sigversion TAPROOT, or TAPSCRIPT with the tapscript extension). False for an
 * invalid hash type or SINGLE without a matching output; missing precomputed data follows mdb. Writes the cached
 * single-output hash into execdata. The annex data (and for tapscript the leaf and separator data) must be set.
 */
template <class T>
bool TaprootSignatureHash(uint256& hash_out, ScriptExecData& execdata, const T& tx, uint32_t in_pos,
                          uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          MissingDataBehavior mdb);

/**
 * The unified digest (tag "UnifiedSighash") for any sigversion; requires hash-type bit 0x20 and the taproot set of
 * the precomputed data with spent outputs. False for a hash type it does not accept or SINGLE without a matching
 * output; missing data (including execdata for the taproot versions) follows mdb.
 */
template <class T>
bool UnifiedSignatureHash(uint256& hash_out, const CScript& script_code, const T& tx, unsigned int nIn,
                          int32_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          const ScriptExecData* execdata, MissingDataBehavior mdb);

#endif // ORRINDEL_SCRIPT_SIGHASH_H
