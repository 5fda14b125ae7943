// Block assembly.

#ifndef ORRINDEL_NODE_MINER_H
#define ORRINDEL_NODE_MINER_H

namespace node {

/**
 * The order in which the entries of a selected package are appended to a block: fewer in-mempool
 * ancestors first (unsigned counts, the entry itself included), then by txid in its stored byte
 * order. Applies to mempool iterators, or anything whose pointee offers GetCountWithAncestors()
 * and GetTx().GetHash(); distinct entries never tie.
 */
struct AncestorCountOrder {
    template <typename Iter>
    bool operator()(const Iter& a, const Iter& b) const
    {
        const auto count_a = a->GetCountWithAncestors(), count_b = b->GetCountWithAncestors();
        if (count_a != count_b) return count_a < count_b;
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};

} // namespace node

/** Block assembly logs each transaction's priority and fee rate ("-printpriority"). */
inline constexpr bool DEFAULT_PRINT_MODIFIED_FEE{false};

#endif // ORRINDEL_NODE_MINER_H
