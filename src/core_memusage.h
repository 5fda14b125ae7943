// Memory estimates of transactions and blocks, for the pools and queues that hold them.

#ifndef ORRINDEL_CORE_MEMUSAGE_H
#define ORRINDEL_CORE_MEMUSAGE_H

#include <memusage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <cstddef>

namespace memusage {

/** Heap bytes of one input beyond its record: the out-of-line scriptSig and the witness stack. */
inline size_t DynamicUsage(const CTxIn& in)
{
    size_t usage{MallocUsage(in.scriptSig.allocated_memory())};
    const auto& stack{in.scriptWitness.stack};
    usage += MallocUsage(stack.capacity() * sizeof(stack[0]));
    for (const auto& item : stack) usage += MallocUsage(item.capacity());
    return usage;
}

/** Heap bytes the transaction's parts own: its input and output arrays (by capacity), the out-of-line scripts, the
 *  witness stacks and their items; not the allocation that holds the object itself. */
inline size_t PartsDynamicUsage(const CTransaction& tx)
{
    size_t usage{MallocUsage(tx.vin.capacity() * sizeof(CTxIn)) + MallocUsage(tx.vout.capacity() * sizeof(CTxOut))};
    for (const CTxIn& in : tx.vin) usage += DynamicUsage(in);
    for (const CTxOut& out : tx.vout) usage += MallocUsage(out.scriptPubKey.allocated_memory());
    return usage;
}

/**
 * Heap bytes held by a transaction shared through CTransactionRef: its input and output arrays (by capacity),
 * the out-of-line scripts, the witness stacks and their items, and the one allocation that holds the object with
 * its reference counts. Every allocation is rounded as MallocUsage does.
 */
inline size_t RecursiveDynamicUsage(const CTransaction& tx)
{
    // make_shared puts the two reference counts beside the object.
    return PartsDynamicUsage(tx) + MallocUsage(sizeof(CTransaction) + 16);
}

/** Heap bytes of a block made by std::make_shared: that allocation with its reference counts, the transaction list
 *  (by capacity) and every transaction as RecursiveDynamicUsage counts it, shared with another owner or not. */
inline size_t RecursiveDynamicUsage(const CBlock& block)
{
    size_t usage{MallocUsage(sizeof(CBlock) + 16) + MallocUsage(block.vtx.capacity() * sizeof(CTransactionRef))};
    for (const CTransactionRef& tx : block.vtx) usage += RecursiveDynamicUsage(*tx);
    return usage;
}

} // namespace memusage

#endif // ORRINDEL_CORE_MEMUSAGE_H
