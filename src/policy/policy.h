// Relay policy: the size measures that price transactions, and the standardness rules a transaction must meet
// before the mempool accepts it.

#ifndef ORRINDEL_POLICY_POLICY_H
#define ORRINDEL_POLICY_POLICY_H

#include <policy/feerate.h>
#include <primitives/transaction.h>

#include <cstdint>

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

#endif // ORRINDEL_POLICY_POLICY_H
