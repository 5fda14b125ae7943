// Orderings of block-index entries.

#ifndef ORRINDEL_NODE_BLOCKINDEX_ORDER_H
#define ORRINDEL_NODE_BLOCKINDEX_ORDER_H

#include <functional>
#include <type_traits>

namespace node {

/**
 * Orders block-index entries (or pointers to them) by height, lower first (signed 32-bit), with no
 * further key: entries of equal height end in no defined order. Loading the block index sorts
 * with it so that every entry is visited after all entries of lower height.
 */
struct BlockIndexHeightOrder {
    template <typename T>
    bool operator()(const T* a, const T* b) const
    {
        return a->nHeight < b->nHeight;
    }
    template <typename T>
        requires(!std::is_pointer_v<T>)
    bool operator()(const T& a, const T& b) const
    {
        return a.nHeight < b.nHeight;
    }
};

/** The order of tip candidate sets: less chain work first; on a tie the later-received (greater sequence id) entry
 *  first, then the higher address. The last element is the best candidate. */
struct BlockIndexWorkOrder {
    template <typename T>
    bool operator()(const T* a, const T* b) const
    {
        if (a->nChainWork < b->nChainWork) return true;
        if (b->nChainWork < a->nChainWork) return false;
        if (a->nSequenceId != b->nSequenceId) return a->nSequenceId > b->nSequenceId;
        return std::less<const T*>{}(b, a);
    }
};

} // namespace node

#endif // ORRINDEL_NODE_BLOCKINDEX_ORDER_H
