// Block storage.

#ifndef ORRINDEL_NODE_BLOCKSTORAGE_H
#define ORRINDEL_NODE_BLOCKSTORAGE_H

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
    bool operator()(const T& a, const T& b) const
    {
        return a.nHeight < b.nHeight;
    }
};

} // namespace node

#endif // ORRINDEL_NODE_BLOCKSTORAGE_H
