// The record that index and wallet notifications receive about a block.

#ifndef ORRINDEL_KERNEL_BLOCK_INFO_H
#define ORRINDEL_KERNEL_BLOCK_INFO_H

#include <cstdint>

class CBlock;
class CBlockIndex;
class CBlockUndo;
class uint256;

namespace interfaces {

/** What a notification says about one block. The pointed-to objects belong to the caller and must outlive the
 *  record. */
struct BlockInfo {
    const uint256& hash;
    const uint256* prev_hash{nullptr}; // null for the genesis block or without an entry
    int32_t height{-1};
    int32_t file_index{-1};
    uint32_t data_offset{0}; // low 32 bits of the position of the block record in its file
    const CBlock* data{nullptr};
    const CBlockUndo* undo{nullptr};
    uint32_t max_time{0}; // the largest block time of the chain up to this block

    explicit BlockInfo(const uint256& block_hash) : hash{block_hash} {}
};

} // namespace interfaces

namespace kernel {

/** The record for the entry (null: an unknown block, all fields at their empty values) and the block (may be
 *  null). Takes cs_main for the entry's file position. */
interfaces::BlockInfo BuildBlockInfo(const CBlockIndex* index, const CBlock* data);

} // namespace kernel

#endif // ORRINDEL_KERNEL_BLOCK_INFO_H
