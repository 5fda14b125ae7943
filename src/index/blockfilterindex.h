// The block filter index: its defaults, as the option table shows them, and the lookup of a running index by filter
// type through which the peer manager answers filter requests.

#ifndef ORRINDEL_INDEX_BLOCKFILTERINDEX_H
#define ORRINDEL_INDEX_BLOCKFILTERINDEX_H

#include <blockfilter.h>
#include <uint256.h>

#include <vector>

class CBlockIndex;

/** "-blockfilterindex" without a value: no filter index. */
inline constexpr const char* DEFAULT_BLOCKFILTERINDEX{"0"};

/**
 * What a running block filter index answers: the filters, filter hashes and filter headers of blocks it has
 * indexed. An index of one filter type registers itself with RegisterBlockFilterIndex while it runs. The queries are
 * made without cs_main and from the message-handler thread while the index's own thread writes: implementations are
 * thread-safe.
 */
class BlockFilterIndex
{
public:
    virtual ~BlockFilterIndex() = default;

    virtual BlockFilterType GetFilterType() const = 0;
    /** The filters of the blocks from start_height up to stop_index (an entry of the block index), in increasing
     *  height order; false when any of them is missing. */
    virtual bool FindFilterRange(int start_height, const CBlockIndex* stop_index,
                                 std::vector<BlockFilter>& filters_out) const = 0;
    /** The filter hashes of the same blocks in the same order; false when any is missing. */
    virtual bool FindFilterHashRange(int start_height, const CBlockIndex* stop_index,
                                     std::vector<uint256>& hashes_out) const = 0;
    /** The 32-byte filter header of the block; false when the index has none for it. */
    virtual bool FindFilterHeader(const CBlockIndex* block_index, uint256& header_out) const = 0;
};

/** The running index of the type, or null when none runs. Thread-safe. The pointer stays valid until the index
 *  unregisters, which happens at shutdown after the peer manager has stopped. */
BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type);
/** Makes `index` the running index of its type (replacing any other); it must stay alive until unregistered. */
void RegisterBlockFilterIndex(BlockFilterIndex& index);
/** The index of that type is no longer running; nothing when none was registered. */
void UnregisterBlockFilterIndex(BlockFilterType filter_type);

#endif // ORRINDEL_INDEX_BLOCKFILTERINDEX_H
