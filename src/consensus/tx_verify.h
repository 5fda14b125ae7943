#ifndef ORRINDEL_CONSENSUS_TX_VERIFY_H
#define ORRINDEL_CONSENSUS_TX_VERIFY_H

#include <consensus/amount.h>
#include <consensus/payable_output.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsViewCache;
class Coin;
class CScript;
class CTransaction;
class TxValidationState;
namespace Consensus {
struct Params;
}

/**
 * The consensus checks of one transaction that need its context: the block that would hold it, the block indexes
 * below that block, the coins it spends and the chain parameters. None keeps state or takes a lock; the caller keeps
 * the coins view and the block index unchanged for the duration of a call. Rule violations are reported through
 * the state (the first one only) and a false result; violated preconditions of the callers are assertions.
 */

/** Lock-flag bit: relative lock times (BIP 68) are enforced. */
inline constexpr uint32_t ENFORCE_SEQUENCE_LOCKS = 1U << 0;
/** Weight of one legacy or P2SH signature operation. */
inline constexpr int64_t WITNESS_SCALE_FACTOR = 4;
/** A coinbase output may be spent once it is this deep. */
inline constexpr int COINBASE_SPEND_DEPTH = 100;

/** Whether CheckTxInputs also applies the output-script rules. */
enum class CheckTxInputsRules : uint32_t {
    None = 0,
    OutputScripts = 1,
};
constexpr CheckTxInputsRules operator|(CheckTxInputsRules a, CheckTxInputsRules b)
{
    return CheckTxInputsRules(uint32_t(a) | uint32_t(b));
}
constexpr bool HasRule(CheckTxInputsRules set, CheckTxInputsRules rule) { return (uint32_t(set) & uint32_t(rule)) != 0; }

/** A relative-lock requirement: the block must be above min_height and its parent's median time past above
 *  min_time; -1 in either place asks nothing. */
struct SequenceLockPair {
    int32_t min_height{-1};
    int64_t min_time{-1};
};

/** The absolute lock time is met in a block of this height and time (or every input is final). */
bool IsTxFinal(const CTransaction& tx, int32_t block_height, int64_t block_time);

/**
 * The relative-lock requirement of tx in block (whose ancestors must be in the index). prev_heights holds the
 * height of each input's coin; entries of inputs with the disable bit are set to 0. Version-1 transactions and
 * calls without ENFORCE_SEQUENCE_LOCKS ask nothing (and leave prev_heights alone).
 */
SequenceLockPair CalculateSequenceLocks(const CTransaction& tx, uint32_t flags, std::vector<int>& prev_heights,
                                        const CBlockIndex& block);
/** The requirement is met by block (which must have a parent): both comparisons strict. */
bool EvaluateSequenceLockPair(const CBlockIndex& block, const SequenceLockPair& lock_pair);
bool SequenceLocksSatisfied(const CTransaction& tx, uint32_t flags, std::vector<int>& prev_heights,
                            const CBlockIndex& block);

/** Signature operations of every scriptSig and scriptPubKey, counted the inexact (legacy) way. */
unsigned int LegacySigOpCount(const CTransaction& tx);
/** Signature operations of the redeem scripts of P2SH inputs; every input's coin must be in the view, unspent. */
unsigned int P2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& view);
/** The weighted signature-operation cost: legacy and P2SH counts times 4 plus the witness counts, saturating at the
 *  signed 64-bit maximum. Coins as for P2SHSigOpCount (a coinbase needs none). */
int64_t TransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t flags);
/** The same cost from the coins tx spends, given one per input in input order (as CheckTxInputs hands them back);
 *  a coinbase needs none. */
int64_t TransactionSigOpCost(const CTransaction& tx, std::span<const Coin* const> spent, uint32_t flags);

/** No output starting with OP_RETURN ("bad-txns-datacarrier"). */
bool CheckTxDatacarrier(const CTransaction& tx, TxValidationState& state);
/** As CheckTxDatacarrier, but the witness commitment output is allowed. */
bool CheckBlockTxDatacarrier(const CTransaction& tx, TxValidationState& state);
/** While the taproot deployment never activates, no output may be a witness program above version 0
 *  ("bad-txns-vout-taproot-disabled"). */
bool CheckTxTaprootOutputsAllowed(const Consensus::Params& params, const CTransaction& tx, TxValidationState& state);
/** Every output is a known ModernSig script of at most 401 bytes, a 20-byte version-0 program, or (in a coinbase
 *  only) the witness commitment ("bad-txns-vout-script"). */
bool CheckTxOutputScripts(const CTransaction& tx, TxValidationState& state);

/** OP_RETURN, a 36-byte push starting aa 21 a9 ed: exactly 38 bytes. */
bool IsWitnessCommitmentScript(const CScript& script);
/** A coinbase scriptSig length the rules allow: 2 to 48 bytes. */
bool CoinbaseSizeInRange(size_t size);
/** Exactly 32 zero bytes: the coinbase witness of a block with a witness commitment. */
bool IsNullWitnessReservedValue(std::span<const unsigned char> value);

/**
 * The inputs of tx against the view at spend_height: all present and unspent, coinbase outputs mature, values in
 * range, the output total covered. On success writes the fee (input total minus output total) and returns true;
 * on failure fee is untouched. Each input's coin is looked up once; with `spent` given, it receives them on success
 * (its contents are unspecified after a failure), one per input in input order: they lie in the view, which caches
 * them, and stay valid until the view is next modified.
 */
bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view, int32_t spend_height,
                   CAmount& fee, CheckTxInputsRules rules, std::vector<const Coin*>* spent = nullptr);

#endif // ORRINDEL_CONSENSUS_TX_VERIFY_H
