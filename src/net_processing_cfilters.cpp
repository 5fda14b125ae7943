// Compact block filter requests: "getcfilters", "getcfheaders" and "getcfcheckpt", answered from the running block
// filter index of the requested type.

#include <net_processing_impl.h>

#include <blockfilter.h>
#include <chain.h>
#include <index/blockfilterindex.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <validation.h>

#include <limits>
#include <mutex>
#include <vector>

namespace {

/** Most blocks one "getcfilters" may cover. */
constexpr uint32_t MAX_CFILTERS_PER_REQUEST{1000};
/** Most blocks one "getcfheaders" may cover. */
constexpr uint32_t MAX_CFHEADERS_PER_REQUEST{2000};
/** Height interval of the filter headers in "cfcheckpt". */
constexpr int CFCHECKPT_SPACING{1000};

/** The body of "getcfilters" and "getcfheaders". */
struct CfiltersRangeRequest {
    // The range handlers unpack these fields with structured bindings, which go by declaration
    // order; reordering them would silently change what each name there refers to.
    uint8_t filter_type{0};
    uint32_t start_height{0};
    uint256 stop_hash;

    // This order is the wire format: one byte of type, four of height, then the 32-byte hash.
    SERIALIZE_METHODS(CfiltersRangeRequest, obj) { READWRITE(obj.filter_type, obj.start_height, obj.stop_hash); }
};

/** Reads a range request and runs the checks shared by the filter requests; false when it is refused. */
bool CfiltersPrepareRange(PeerManagerImpl& peerman, CNode& node, Peer& peer, DataStream& vRecv, uint32_t limit,
                          CfiltersRangeRequest& req, const CBlockIndex*& stop_index, BlockFilterIndex*& filter_index)
{
    vRecv >> req;
    return peerman.PrepareBlockFilterRequest(node, peer, req.filter_type, req.start_height, req.stop_hash, limit,
                                             stop_index, filter_index);
}

} // namespace

// On true, both output pointers are non-null. On false the caller must just return, since
// stop_index may already be set while filter_index is not. Requests that break a rule disconnect
// the peer; a missing index only leaves the request unanswered.
bool PeerManagerImpl::PrepareBlockFilterRequest(CNode& node, Peer& peer, uint8_t filter_type, uint32_t start_height,
                                                const uint256& stop_hash, uint32_t max_height_diff,
                                                const CBlockIndex*& stop_index, BlockFilterIndex*& filter_index)
{
    // Only the Basic value gets past this test, so the later cast of the raw byte to
    // BlockFilterType yields a known enumerator.
    const bool supported{filter_type == static_cast<uint8_t>(BlockFilterType::Basic) &&
                         (peer.m_local_services & NODE_COMPACT_FILTERS)};
    if (!supported) {
        PeermanDisconnect(node, "peer requested unsupported block filter type: %d, %s\n", int{filter_type});
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        stop_index = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        // Only blocks we would serve are described, so that filters do not reveal what else we hold.
        if (!stop_index || !BlockServingAllowed(*stop_index)) {
            PeermanDisconnect(node, "peer requested invalid block hash: %s, %s\n", stop_hash.ToString());
            return false;
        }
    }
    const uint32_t stop_height{static_cast<uint32_t>(stop_index->nHeight)};
    // Besides ordering the range, this bounds start_height by a height that came from an int, so
    // the callers' casts of it to int cannot overflow. It also keeps the subtraction below from
    // wrapping.
    if (start_height > stop_height) {
        PeermanDisconnect(node, "peer sent invalid getcfilters/getcfheaders with start height %d and stop height %d, %s\n",
                          start_height, stop_height);
        return false;
    }
    // Both ends are included, hence ">=". With a limit of 1000, heights 1 to 1000 differ by 999
    // and pass, while 0 to 1000 differ by 1000 and are refused, being 1001 blocks.
    if (stop_height - start_height >= max_height_diff) {
        PeermanDisconnect(node, "peer requested too many cfilters/cfheaders: %d / %d, %s\n",
                          uint64_t{stop_height - start_height} + 1, max_height_diff);
        return false;
    }
    const BlockFilterType type{static_cast<BlockFilterType>(filter_type)};
    filter_index = FindBlockFilterIndex(type);
    // The peer asked for something we advertise, so it stays connected even though there is no
    // index to answer from.
    if (!filter_index) {
        LogDebug(VNLog::NET, "Filter index for supported type %s not found\n", BlockFilterTypeToName(type));
        return false;
    }
    return true;
}

void PeerManagerImpl::ProcessGetCFilters(CNode& node, Peer& peer, DataStream& vRecv)
{
    CfiltersRangeRequest req;
    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!CfiltersPrepareRange(*this, node, peer, vRecv, MAX_CFILTERS_PER_REQUEST, req, stop_index, filter_index)) return;
    const auto& [filter_type, start_height, stop_hash] = req;
    std::vector<BlockFilter> filters;
    // The whole range is collected before anything is sent, so a failed lookup yields no reply
    // instead of a partial one.
    if (!filter_index->FindFilterRange(static_cast<int>(start_height), stop_index, filters)) {
        LogDebug(VNLog::NET, "Failed to find block filter in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeToName(static_cast<BlockFilterType>(filter_type)), start_height, stop_hash.ToString());
        return;
    }
    // Each block's filter travels in its own message, so a full range of 1000 blocks queues 1000
    // of them.
    for (const BlockFilter& filter : filters) {
        PushNetMessage(node, NetMsgType::CFILTER, static_cast<uint8_t>(filter.GetFilterType()), filter.GetBlockHash(),
                       filter.GetEncodedFilter());
    }
}

void PeerManagerImpl::ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& vRecv)
{
    CfiltersRangeRequest req;
    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!CfiltersPrepareRange(*this, node, peer, vRecv, MAX_CFHEADERS_PER_REQUEST, req, stop_index, filter_index)) return;
    const auto& [filter_type, start_height, stop_hash] = req;
    const std::string type_name{BlockFilterTypeToName(static_cast<BlockFilterType>(filter_type))};
    uint256 prev_header;
    // A range starting at genesis has no earlier header, so prev_header keeps its initial zero
    // value. The test also stops start_height - 1 from wrapping around at 0.
    if (start_height > 0) {
        // Looked up from the stop block and not from the active chain, so the header belongs to
        // the same branch as the hashes that follow. The ancestor exists because its height is
        // below the stop height.
        const CBlockIndex* prev_block{stop_index->GetAncestor(static_cast<int>(start_height - 1))};
        if (!filter_index->FindFilterHeader(prev_block, prev_header)) {
            LogDebug(VNLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     type_name, prev_block->GetBlockHash().ToString());
            return;
        }
    }
    std::vector<uint256> filter_hashes;
    // The reply carries filter hashes and just one header; the receiver computes the remaining
    // headers by chaining each hash onto the header before it.
    if (!filter_index->FindFilterHashRange(static_cast<int>(start_height), stop_index, filter_hashes)) {
        LogDebug(VNLog::NET,
                 "Failed to find block filter hashes in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 type_name, start_height, stop_hash.ToString());
        return;
    }
    PushNetMessage(node, NetMsgType::CFHEADERS, filter_type, stop_index->GetBlockHash(), prev_header, filter_hashes);
}

void PeerManagerImpl::ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& vRecv)
{
    uint8_t filter_type{0};
    uint256 stop_hash;
    vRecv >> filter_type >> stop_hash;

    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    // A stop height comes from an int and so stays below the uint32_t maximum, which means the
    // range limit never refuses a checkpoint request. The reply stays small anyway, with one
    // header per interval.
    if (!PrepareBlockFilterRequest(node, peer, filter_type, /*start_height=*/0, stop_hash,
                                   /*max_height_diff=*/std::numeric_limits<uint32_t>::max(), stop_index,
                                   filter_index)) {
        return;
    }
    // Integer division drops the unfinished interval: a stop height of 2500 gives two headers, for
    // heights 1000 and 2000. Below 1000 the list is empty and is still sent.
    std::vector<uint256> headers(static_cast<size_t>(stop_index->nHeight / CFCHECKPT_SPACING));
    // Walking down from the stop block, each ancestor is found from the previous one.
    const CBlockIndex* block_index{stop_index};
    // The index is signed so that the loop can end below zero. Slot i holds height (i + 1) * 1000,
    // so filling from the back still leaves the list in ascending order.
    for (int i = static_cast<int>(headers.size()) - 1; i >= 0; --i) {
        block_index = block_index->GetAncestor((i + 1) * CFCHECKPT_SPACING);
        // One missing header abandons the whole reply, because a list with a gap would give the
        // peer a wrong value at that height.
        if (!filter_index->FindFilterHeader(block_index, headers[i])) {
            LogDebug(VNLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeToName(static_cast<BlockFilterType>(filter_type)),
                     block_index->GetBlockHash().ToString());
            return;
        }
    }
    PushNetMessage(node, NetMsgType::CFCHECKPT, filter_type, stop_index->GetBlockHash(), headers);
}
