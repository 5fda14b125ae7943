// Relay policy: the size measures that price transactions, and the standardness rules a transaction must meet
// before the mempool accepts it.

#ifndef ORRINDEL_POLICY_POLICY_H
#define ORRINDEL_POLICY_POLICY_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/solver.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

class CCoinsViewCache;
namespace kernel {
struct MemPoolOptions;
} // namespace kernel

// --- Sizes, weight and virtual size ---------------------------------------------------------------------------
//
// Sizes are counted without serializing. Arithmetic that would leave its range throws the size-overflow failure
// (std::ios_base::failure "math exceeds bounds, block cannot be validated, it may be time to fork"); real
// transactions never come near it. All functions are pure and may be called from any thread.

/** Byte length of the transaction's serialization, with the witness form when include_witness is set and the
 *  transaction has witness data. */
uint64_t SerializedTransactionSize(const CTransaction& tx, bool include_witness);

/** 3 * size without witness + size with witness. */
int64_t TransactionWeight(const CTransaction& tx);

/**
 * The virtual size charged for weight and sigop_cost: the larger of the weight and sigop_cost * bytes_per_sigop,
 * divided by 4 and rounded up. A negative weight or sigop cost throws the size-overflow failure.
 */
int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** VirtualSizeFromWeight of the transaction's weight. */
int64_t VirtualSizeOfTransaction(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** VirtualSizeFromWeight of one input's own weight: its fields without witness at full weight, its witness stack
 *  at one unit per byte. */
int64_t VirtualSizeOfInput(const CTxIn& txin, int64_t sigop_cost, uint32_t bytes_per_sigop);

// --- Standardness -------------------------------------------------------------------------------------------
//
// A refusal carries a short, stable reason name, reported and looked up in the caller's ignore set as the caller's
// prefix followed by the name. A check whose reason is ignored is passed over and the remaining checks run. The
// functions read the relay settings of policy/settings.h and the options record they are given; they keep no
// state and may be called from any thread. Coins views are only read.

/** The reject reasons a caller asks the checks to pass over. */
using IgnoreRejects = std::unordered_set<std::string>;

/** Transaction versions 1 to MAX_STANDARD_VERSION are standard. */
inline constexpr uint32_t MAX_STANDARD_VERSION = 3;
/** Weight kept free in every block for the coinbase and the header; a standard transaction fits beside it. */
inline constexpr uint64_t DEFAULT_BLOCK_RESERVED_WEIGHT = 8000;
/** Block assembly limits: serialized size in bytes ("-blockmaxsize") and weight ("-blockmaxweight"). */
inline constexpr uint64_t DEFAULT_BLOCK_MAX_SIZE = 87841638446235;
inline constexpr uint64_t DEFAULT_BLOCK_MAX_WEIGHT = 2400000;
/** Lowest fee rate, in base units per 1000 virtual bytes, of a transaction put into a new block. */
inline constexpr int64_t DEFAULT_BLOCK_MIN_TX_FEE = 0;
/** Largest standard scriptSig whatever "-maxscriptsize" says. */
inline constexpr uint32_t MAX_STANDARD_SCRIPTSIG_SIZE = 1650;
/** Most signature operations a standard P2SH redeem script may have. */
inline constexpr unsigned int MAX_P2SH_SIGOPS = 15;
/** The lock time that marks the CAT-21 protocol. */
inline constexpr uint32_t CAT21_LOCK_TIME = 21;

/**
 * Whether outputs paying to a version-0 witness script hash can be spent under the block script flags. Every block
 * runs version-0 programs through the unified rules, which accept only 20-byte key-hash programs, so a P2WSH output
 * can never be spent: creating one is refused with "p2wsh-unspendable" so that relay never helps a user lock coins
 * away. Should the block rules come to accept 32-byte programs, set this to true and P2WSH outputs are standard
 * again.
 */
inline constexpr bool P2WSH_OUTPUTS_SPENDABLE = false;

/** The script verification flags of mempool acceptance and of its sigop counts. */
inline constexpr uint32_t STANDARD_SCRIPT_VERIFY_FLAGS{0x7FFFDF};
/** The flags no reject reason in an ignore set can relax. */
inline constexpr uint32_t MANDATORY_SCRIPT_VERIFY_FLAGS{0x6E1E15};
/** Spend kinds whose witness holds only a signature (what SpendSignatureKind answers). */
enum SpendKind : uint8_t {
    SPEND_KIND_UNIFIED_P2WPKH = 0,
    SPEND_KIND_MLDSA44 = 1,
    SPEND_KIND_MLDSA87 = 2,
    SPEND_KIND_TAPROOT_KEY_PATH = 3,
};

/**
 * True when the check must refuse: out_reason becomes prefix + reason. False, out_reason untouched, when
 * prefix + reason is in the ignore set.
 */
bool RejectUnlessIgnored(std::string& out_reason, std::string_view reason, std::string_view prefix,
                         const IgnoreRejects& ignore_rejects);

/**
 * Whether the output script is of a standard type; type is written in every case. Null data is standard only when
 * datacarrier_max_bytes is present and the whole script is at most that long.
 */
bool IsStandardOutputScript(const CScript& script, const std::optional<uint32_t>& datacarrier_max_bytes,
                            OutputScriptType& type);

/** The smallest value of the output that is not dust at dust_feerate: the fee for the output's size plus the
 *  size of the input that would spend it. 0 for an output that can never be spent. */
CAmount DustThresholdForOutput(const CTxOut& txout, const CFeeRate& dust_feerate);
bool IsDustOutput(const CTxOut& txout, const CFeeRate& dust_feerate);
/** The positions of the dust outputs, ascending. */
std::vector<uint32_t> DustOutputIndices(const CTransaction& tx, const CFeeRate& dust_feerate);

/**
 * The rules a transaction's own fields and outputs must meet: version, weight within weight_cap less the reserved
 * weight, scriptSig size and form, output types, dust, null data and the parasite and token patterns. weight_cap
 * is the block-weight cap in force for the next block and must exceed DEFAULT_BLOCK_RESERVED_WEIGHT (asserted).
 * False with reason set. Throws the size-overflow failure for an impossible weight.
 */
bool IsStandardTransaction(const CTransaction& tx, const kernel::MemPoolOptions& opts, uint64_t weight_cap,
                           std::string& reason, const IgnoreRejects& ignore_rejects);

/**
 * The script whose bytes carry an input's data and the weight of each of its bytes: the redeem script of a P2SH
 * spend or the scriptSig, at factor 4; an empty script at factor 0 for spends of witness programs and
 * signature-only spends, and for a P2SH scriptSig that does not evaluate to a redeem script.
 */
std::pair<CScript, uint32_t> InputDataScript(const CScript& spent_script, const CTxIn& txin);

/** Data bytes the transaction carries (inputs with their witnesses, then outputs): (in null-data form, in other
 *  forms). Spent outputs are read from view. */
std::pair<int64_t, int64_t> TransactionDatacarrierBytes(const CTransaction& tx, const CCoinsViewCache& view);

/**
 * The weight charged for data on top of the transaction's own weight, so that every data byte costs cost weight
 * units: nothing for a cost below 2; at most 2147483647.
 */
int32_t DatacarrierExtraWeight(const CTransaction& tx, const CCoinsViewCache& view, uint32_t cost);

/**
 * The rules on what a transaction spends: the legacy sigop total of its inputs, the spent output scripts and the
 * P2SH redeem scripts. Spent outputs are read from view (a missing one reads as empty). "scriptsig-failure" and
 * "scriptcheck-missing" cannot be ignored. A coinbase or a transaction without inputs is standard.
 */
bool CheckInputsStandard(const CTransaction& tx, const CCoinsViewCache& view, const kernel::MemPoolOptions& opts,
                         std::string_view prefix, std::string& reason, const IgnoreRejects& ignore_rejects);

/**
 * The rules on the witnesses a transaction carries. "scriptsig-failure", "scriptcheck-missing" and
 * "nonwitness-input" cannot be ignored. A coinbase is standard.
 */
bool CheckWitnessStandard(const CTransaction& tx, const CCoinsViewCache& view, std::string_view prefix,
                          std::string& reason, const IgnoreRejects& ignore_rejects);

/** The signature-only kind of a spend of script (after P2SH unwrapping) with witness, or nothing. */
std::optional<uint8_t> SpendSignatureKind(const CScript& script, const CScriptWitness& witness, bool is_p2sh);

/** Whether the input's witness meets the rule of its spend kind: a strictly encoded low-S signature for unified
 *  P2WPKH ("low_s"), anything for ML-DSA, and a taproot key path never ("taproot"), unless ignored. */
bool CheckSpendKindWitness(uint8_t kind, const CTxIn& txin, bool is_p2sh, std::string_view prefix,
                           std::string& reason, const IgnoreRejects& ignore_rejects);

/** Whether some input spends a witness program other than a pay-to-anchor, an ML-DSA output, or a P2SH-wrapped
 *  witness program. False for a coinbase. */
bool SpendsWitnessOrModernSig(const CTransaction& tx, const CCoinsViewCache& view);

#endif // ORRINDEL_POLICY_POLICY_H
