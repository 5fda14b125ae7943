#ifndef ORRINDEL_CONSENSUS_TX_VERIFY_H
#define ORRINDEL_CONSENSUS_TX_VERIFY_H

#include <cstddef>
#include <cstdint>
#include <span>

class CScript;
class CTransaction;
class TxValidationState;

namespace Consensus {
struct Params;
} // namespace Consensus

/** An nLockTime below this is a block height, at or above it a time in seconds. */
inline constexpr uint32_t LOCKTIME_THRESHOLD = 500000000;

/**
 * The transaction may be included in a block at this height whose lock-time cutoff is time: its nLockTime is 0,
 * or below the height (or time) it names, or every input has the final sequence.
 */
bool IsTxFinal(const CTransaction& tx, int32_t height, int64_t time);

/** The legacy (inexact) signature-operation count of every scriptSig and scriptPubKey, in 32 bits. */
uint32_t LegacySigOpCount(const CTransaction& tx);

/** Exactly 38 bytes: OP_RETURN, a 36-byte push, the tag aa 21 a9 ed and the 32-byte commitment. */
bool IsWitnessCommitmentScript(const CScript& script);

/** 2 <= size <= 48: the permitted length of a coinbase scriptSig. */
constexpr bool CoinbaseSizeInRange(size_t size) { return size >= 2 && size <= 48; }

/** Exactly 32 bytes, all zero: the only witness reserved value a coinbase may carry. */
bool IsNullWitnessReservedValue(std::span<const unsigned char> value);

/**
 * While the "taproot" deployment never activates (start time -2), no output may be a witness program above
 * version 0 ("bad-txns-vout-taproot-disabled"); otherwise every output passes.
 */
bool CheckTxTaprootOutputsAllowed(const Consensus::Params& params, const CTransaction& tx, TxValidationState& state);

/**
 * Every output script must be a witness commitment (coinbase only), a known ModernSig script of at most 401 bytes
 * or a version-0 witness program of 20 bytes; the first that is none fails with "bad-txns-vout-script".
 */
bool CheckTxOutputScripts(const CTransaction& tx, TxValidationState& state);

#endif // ORRINDEL_CONSENSUS_TX_VERIFY_H
