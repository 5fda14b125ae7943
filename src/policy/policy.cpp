#include <policy/policy.h>

#include <serialize.h>

#include <algorithm>
#include <limits>

namespace {
/** Weight units of one byte outside the witness; a witness byte weighs 1. */
constexpr uint64_t NON_WITNESS_BYTE_WEIGHT = 4;
} // namespace

uint64_t SerializedTransactionSize(const CTransaction& tx, bool include_witness)
{
    return GetSerializedSize(tx, include_witness ? TX_PARAMS_WITNESS : TX_PARAMS_NO_WITNESS);
}

int64_t TransactionWeight(const CTransaction& tx) { return GetTransactionWeight(tx); }

int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    if (weight < 0 || sigop_cost < 0) ThrowSizeOverflow();
    const uint64_t sigop_weight_limit = std::numeric_limits<uint64_t>::max() / (bytes_per_sigop ? bytes_per_sigop : 1);
    if (static_cast<uint64_t>(sigop_cost) > sigop_weight_limit) ThrowSizeOverflow();
    const uint64_t sigop_weight = static_cast<uint64_t>(sigop_cost) * bytes_per_sigop;
    const uint64_t larger = std::max(static_cast<uint64_t>(weight), sigop_weight);
    // A weight fits in 63 bits, so only the sigop product can come near the top of the range.
    if (larger > std::numeric_limits<uint64_t>::max() - 3) ThrowSizeOverflow();
    return static_cast<int64_t>((larger + 3) / NON_WITNESS_BYTE_WEIGHT);
}

int64_t VirtualSizeOfTransaction(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return VirtualSizeFromWeight(TransactionWeight(tx), sigop_cost, bytes_per_sigop);
}

int64_t VirtualSizeOfInput(const CTxIn& txin, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    const uint64_t base = GetSerializedSize(txin);
    const uint64_t witness = GetSerializedSize(txin.scriptWitness.stack);
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (base > limit / NON_WITNESS_BYTE_WEIGHT || witness > limit - base * NON_WITNESS_BYTE_WEIGHT) ThrowSizeOverflow();
    return VirtualSizeFromWeight(static_cast<int64_t>(base * NON_WITNESS_BYTE_WEIGHT + witness), sigop_cost,
                                 bytes_per_sigop);
}
