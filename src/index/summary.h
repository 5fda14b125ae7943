// The state of the node's optional indexes as the status command reports it.

#ifndef ORRINDEL_INDEX_SUMMARY_H
#define ORRINDEL_INDEX_SUMMARY_H

#include <uint256.h>

#include <cstdint>
#include <string>
#include <vector>

namespace node {
struct NodeContext;
} // namespace node

/** One index's name ("txindex", "coinstatsindex", "<filter type> block filter index"), sync state and best block. */
struct IndexSummary {
    std::string name;
    bool synced{false};
    int32_t best_block_height{0}; //!< 0, with the genesis hash, while the index has no best block yet
    uint256 best_block_hash;
};

/**
 * The summaries of the indexes running in the node, in this order: the transaction index, the coin statistics
 * index, then the block filter indexes by filter type. Empty while no index runs. Takes no lock of its own; any
 * thread.
 */
std::vector<IndexSummary> CollectIndexSummaries(const node::NodeContext& node);

#endif // ORRINDEL_INDEX_SUMMARY_H
