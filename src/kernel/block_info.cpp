/*
 * Copies an index entry into a notification record; cs_main guards only the two file-position
 * fields, and the hash and block remain references into the caller's objects.
 */
#include <kernel/block_info.h>

#include <chain.h>
#include <kernel/cs_main.h>
#include <uint256.h>

#include <mutex>

namespace kernel {

interfaces::BlockInfo BuildBlockInfo(const CBlockIndex* index, const CBlock* data)
{
    // Static because info.hash is a reference that outlives this call.
    static const uint256 NO_HASH{};
    interfaces::BlockInfo info{index ? index->GetBlockHash() : NO_HASH};
    if (index) {
        info.prev_hash = index->pprev ? &index->pprev->GetBlockHash() : nullptr;
        info.height = index->nHeight;
        info.max_time = uint32_t(index->MaxTimeSoFar());
        std::lock_guard lock{cs_main};
        info.file_index = index->nFileNumber;
        info.data_offset = uint32_t(index->nBlockDataPos);
    }
    info.data = data;
    return info;
}

} // namespace kernel
