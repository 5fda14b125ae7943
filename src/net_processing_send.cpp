// The send loop's block work: "sendheaders", the start of headers synchronisation, block announcements, the
// download timeouts, and the block and transaction requests.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net.h>
#include <primitives/block.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <cassert>

namespace {

/** Lowest common version that receives "sendheaders". */
constexpr int32_t PEERMAN_SENDHEADERS_VERSION{70012};

} // namespace

// Sends "sendheaders" at most once per peer: the flag is set only after the message is pushed, so
// a peer that does not qualify yet is examined again on a later call.
void PeerManagerImpl::MaybeSendSendHeaders(CNode& pto, Peer& peer)
{
    if (peer.m_sendheaders_sent || pto.GetCommonVersion() < PEERMAN_SENDHEADERS_VERSION) return;
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    const NodeSyncState* state{State(pto.GetId())};
    // The comparison is strict and needs a known best block, so a peer whose best chain has
    // exactly the minimum work, or whose chain is still unknown, is not asked to announce by
    // header.
    if (state && state->m_best_known_block && state->m_best_known_block->nChainWork > m_chainman.MinimumChainWork()) {
        PushNetMessage(pto, NetMsgType::SENDHEADERS);
        peer.m_sendheaders_sent = true;
    }
}

// Asks the peer for headers and arms the deadline that CheckDownloadTimeouts enforces. Each state
// that starts here adds one to m_headers_sync_peers, so whatever clears m_headers_sync_started
// must also take one off.
void PeerManagerImpl::MaybeStartHeadersSync(CNode& pto, Peer& peer, NodeSyncState& state, bool sync_peer,
                                            std::chrono::microseconds now)
{
    const bool serves_blocks{(peer.m_peer_services.load() & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
    if (state.m_headers_sync_started || !serves_blocks || IsLoadingBlocks()) return;
    const CBlockIndex* best{m_chainman.m_best_header};
    const auto best_time{std::chrono::seconds{best->BlockTime()}};
    // While the best header is old, only one peer at a time is used, and it must be a sync peer.
    // Once the best header is recent, headers are requested from every peer that serves blocks.
    if (!((m_headers_sync_peers == 0 && sync_peer) || best_time > now - HEADERS_CAUGHT_UP_AGE)) return;
    // Starting one block before the best header means a peer with the same tip still has a header
    // to return, which shows what it knows. Genesis has no parent and is used itself.
    const CBlockIndex* start{best->pprev ? best->pprev : best};
    // If no request went out, nothing below is recorded, so the next call can try again.
    if (!SendGetHeadersIfDue(pto, MakeLocatorFromIndex(start), peer)) return;
    LogDebug(VNLog::NET, "initial getheaders (%d) to peer=%d (startheight:%d)\n", start->nHeight, pto.GetId(),
             peer.m_start_height.load());
    state.m_headers_sync_started = true;
    const int64_t behind{std::chrono::duration_cast<std::chrono::seconds>(now - best_time).count()};
    // The allowance grows with the number of headers expected. If the best header is 6000 seconds
    // old and the target spacing were 600, ten per-header allowances would be added to the base.
    // Multiplying before dividing keeps the fraction of a spacing.
    peer.m_headers_sync_deadline = now + HEADERS_DOWNLOAD_TIMEOUT_BASE +
                                   HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER * behind /
                                       m_params.GetConsensus().nTargetSpacing;
    ++m_headers_sync_peers;
}

// Tries to announce the queued blocks as one compact block or a headers message, and falls back to
// an inv for the last one. Hashes that do not fill a whole inv message stay in the caller's
// vector, which the caller has to send.
void PeerManagerImpl::SendBlockAnnouncements(CNode& pto, Peer& peer, NodeSyncState& state, std::vector<CInv>& inv)
{
    std::lock_guard<std::mutex> lock(peer.m_block_announce_mutex);
    std::vector<uint256>& queue{peer.m_block_header_queue};
    bool fall_back{!((peer.m_wants_headers && queue.size() <= MAX_BLOCKS_TO_ANNOUNCE) ||
                     (!peer.m_wants_headers && state.m_wants_hb_compact && queue.size() <= 1))};
    ResolveUnknownBlockAnnouncement(pto.GetId());
    std::vector<CBlockHeader> headers;
    const CBlockIndex* last_queued{nullptr};
    if (!fall_back) {
        bool found{false};
        // Collects the headers the peer lacks, from the first one that connects to what it has.
        // For a queue A, B, C where the peer knows A, A is skipped, B connects through its parent,
        // and C follows without a further check.
        for (const uint256& hash : queue) {
            const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(hash)};
            assert(index && "pindex");
            // A reorganisation after queueing can take a block off the active chain; its header is
            // then no longer worth sending.
            if (m_chainman.ActiveChain()[index->nHeight] != index) {
                fall_back = true;
                break;
            }
            // The headers must form one unbroken chain, so a queued block that does not build on
            // the one before it ends the attempt.
            if (last_queued && index->pprev != last_queued) {
                fall_back = true;
                break;
            }
            last_queued = index;
            if (found) {
                headers.push_back(index->RebuildHeader());
            } else if (state.KnowsHeader(index)) {
                continue;
            } else if (!index->pprev || state.KnowsHeader(index->pprev)) {
                found = true;
                headers.push_back(index->RebuildHeader());
            } else {
                // The peer knows neither this header nor its parent, so it could not connect the
                // header.
                fall_back = true;
                break;
            }
        }
    }
    if (!fall_back && !headers.empty()) {
        if (headers.size() == 1 && state.m_wants_hb_compact) {
            const uint256 hash{GetBlockIdentity(headers.front())};
            LogDebug(VNLog::NET, "%s sending header-and-ids %s to peer=%d\n", "SendMessages", hash.ToString(),
                     pto.GetId());
            std::shared_ptr<const CBlockHeaderAndShortTxIDs> compact;
            {
                // The lock covers only the copy of the shared pointer; reading the disk and
                // building a compact block happen outside it.
                std::lock_guard<std::mutex> recent_lock(m_recent_block_mutex);
                if (m_recent_block_hash == hash) compact = m_recent_compact_block;
            }
            if (!compact) {
                CBlock read;
                // last_queued is the block of the single header here, because once one header is
                // collected every later queue entry is collected too.
                if (m_chainman.m_blockman.ReadBlockAtIndex(read, *last_queued).IsOk()) {
                    compact = std::make_shared<const CBlockHeaderAndShortTxIDs>(read, m_random.Next64());
                }
            }
            if (compact) {
                PushNetMessage(pto, NetMsgType::CMPCTBLOCK, *compact);
                state.m_best_header_sent = last_queued;
            } else {
                // A disk error, a damaged copy, or the block pruned meanwhile: the peer still learns of the block, by
                // inv.
                LogError("Cannot load block from disk, %s\n", PeermanDisconnectText(pto));
                fall_back = true;
            }
        } else if (peer.m_wants_headers) {
            if (headers.size() == 1) {
                LogDebug(VNLog::NET, "%s: sending header %s to peer=%d\n", "SendMessages",
                         GetBlockIdentity(headers.front()).ToString(), pto.GetId());
            } else {
                LogDebug(VNLog::NET, "%s: %u headers, range (%s, %s), to peer=%d\n", "SendMessages", headers.size(),
                         GetBlockIdentity(headers.front()).ToString(), GetBlockIdentity(headers.back()).ToString(),
                         pto.GetId());
            }
            PushNetMessage(pto, NetMsgType::HEADERS, HeadersMessagePayload{headers});
            state.m_best_header_sent = last_queued;
        } else {
            fall_back = true;
        }
    }
    // Only the last queued block is announced by inv, even when several were waiting. This path
    // also serves the failures above, so it must run before the queue is cleared.
    if (fall_back && !queue.empty()) {
        const uint256& hash{queue.back()};
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(hash)};
        assert(index && "pindex");
        if (!m_chainman.ActiveChain().Contains(index)) {
            LogDebug(VNLog::NET, "Announcing block %s not on main chain (tip=%s)\n", hash.ToString(),
                     m_chainman.ActiveTip()->GetBlockHash().ToString());
        }
        if (!state.KnowsHeader(index)) {
            peer.m_block_inv_queue.push_back(hash);
            LogDebug(VNLog::NET, "%s: sending inv peer=%d hash=%s\n", "SendMessages", pto.GetId(), hash.ToString());
        }
    }
    queue.clear();

    inv.reserve(std::max<size_t>(peer.m_block_inv_queue.size(), 70));
    for (const uint256& hash : peer.m_block_inv_queue) {
        inv.emplace_back(INV_BLOCK, hash);
        // A full message goes out at once and the vector starts again, so the remainder left for
        // the caller is always below MAX_INV_SZ.
        if (inv.size() == MAX_INV_SZ) {
            PushNetMessage(pto, NetMsgType::INV, inv);
            inv.clear();
        }
    }
    peer.m_block_inv_queue.clear();
}

// Returns true when the peer has been marked for disconnection, and false when it may be kept. It
// checks a stalled download window first, then the block in flight, then the headers sync.
bool PeerManagerImpl::CheckDownloadTimeouts(CNode& pto, Peer& peer, NodeSyncState& state,
                                            std::chrono::microseconds now)
{
    const auto stall_timeout{m_stall_timeout.load()};
    if (state.m_stall_start.count() != 0 && state.m_stall_start < now - stall_timeout) {
        LogInfo("Peer is stalling block download, %s\n", PeermanDisconnectText(pto));
        pto.m_disconnect = true;
        const auto raised{std::min(2 * stall_timeout, BLOCK_STALLING_TIMEOUT_MAX)};
        auto expected{stall_timeout};
        // The exchange succeeds only if the timeout still has the value read above, so a
        // concurrent change is not overwritten. A timeout of 2 seconds would become 4, and
        // doubling stops at the maximum.
        if (raised != stall_timeout && m_stall_timeout.compare_exchange_strong(expected, raised)) {
            LogDebug(VNLog::NET, "Increased stalling timeout temporarily to %d seconds\n", raised.count());
        }
        return true;
    }
    if (!state.m_blocks_in_flight.empty()) {
        if (state.m_download_start + BlockDownloadTimeout() < now) {
            LogInfo("Timeout downloading block %s, %s\n",
                    state.m_blocks_in_flight.front().m_block->GetBlockHash().ToString(), PeermanDisconnectText(pto));
            pto.m_disconnect = true;
            return true;
        }
    }
    // The maximum value means the deadline is switched off, which happens below once the best
    // header is recent.
    if (state.m_headers_sync_started && peer.m_headers_sync_deadline != std::chrono::microseconds::max()) {
        const CBlockIndex* best{m_chainman.m_best_header};
        if (std::chrono::seconds{best->BlockTime()} > now - HEADERS_CAUGHT_UP_AGE) {
            peer.m_headers_sync_deadline = std::chrono::microseconds::max();
        } else if (now > peer.m_headers_sync_deadline && m_headers_sync_peers == 1 &&
                   m_num_preferred_download_peers - (state.m_preferred_download ? 1 : 0) >= 1) {
            if (!pto.HasPermission(NetPermissionFlags::NoBan)) {
                LogInfo("Timeout downloading headers, %s\n", PeermanDisconnectText(pto));
                pto.m_disconnect = true;
                return true;
            }
            LogInfo("Timeout downloading headers from noban peer, not %s\n", PeermanDisconnectText(pto));
            // Undoing the start and its count together lets MaybeStartHeadersSync choose a sync
            // peer again, while this connection stays open.
            state.m_headers_sync_started = false;
            --m_headers_sync_peers;
            peer.m_headers_sync_deadline = std::chrono::microseconds{0};
        }
    }
    return false;
}

void PeerManagerImpl::RequestBlocksAndTransactions(CNode& pto, Peer& peer, NodeSyncState& state, bool sync_peer,
                                                   std::chrono::microseconds now)
{
    std::vector<CInv> get_data;
    const uint64_t services{peer.m_peer_services.load()};
    const bool serves_blocks{(services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
    const bool witness{(services & NODE_WITNESS) != 0};
    // No block is asked for while the disk has no room to store it.
    if (serves_blocks && ((sync_peer && !peer.ServesRecentBlocksOnly()) || !m_chainman.InInitialSync()) &&
        state.m_blocks_in_flight.size() < PEER_BLOCKS_IN_FLIGHT_LIMIT && !m_chainman.BlockStorageSpaceLow()) {
        const size_t in_flight{state.m_blocks_in_flight.size()};
        std::vector<const CBlockIndex*> to_download;
        NodeId staller{-1};
        // The size check above keeps this subtraction from wrapping below zero. With 3 blocks in
        // flight, the budget is the limit less 3.
        FindNextBlocksToDownload(peer, PEER_BLOCKS_IN_FLIGHT_LIMIT - in_flight, to_download, staller);
        if (m_chainman.m_snapshot_chainstate && m_chainman.m_ibd_chainstate && !m_chainman.IsSnapshotValidated() &&
            !peer.ServesRecentBlocksOnly()) {
            const CBlockIndex* base{m_chainman.GetSnapshotBaseBlock()};
            assert(base && "m_chainman.GetSnapshotBaseBlock()");
            const CBlockIndex* background_tip{m_chainman.m_ibd_chainstate->m_chain.Tip()};
            if (background_tip) {
                // The range starts at the common ancestor because the background tip may lie on a
                // branch that does not lead to the snapshot base.
                TryDownloadingHistoricalBlocks(peer, PEER_BLOCKS_IN_FLIGHT_LIMIT - in_flight, to_download,
                                               LowestCommonAncestor(background_tip, base), base);
            }
        }
        for (const CBlockIndex* index : to_download) {
            get_data.emplace_back(INV_BLOCK | (witness ? INV_WITNESS_FLAG : 0u), index->GetBlockHash());
            MarkBlockRequested(pto.GetId(), *index);
            LogDebug(VNLog::NET, "Requesting block %s (%d) peer=%d\n", index->GetBlockHash().ToString(),
                     index->nHeight, pto.GetId());
        }
        // Tested after the loop, so it holds only when nothing is in flight from this peer even
        // now, while another peer was named as holding things up.
        if (state.m_blocks_in_flight.empty() && staller != -1) {
            NodeSyncState* staller_state{State(staller)};
            // A running stall keeps its first start time; resetting it on each pass would keep
            // CheckDownloadTimeouts from ever seeing it expire.
            if (staller_state && staller_state->m_stall_start.count() == 0) {
                staller_state->m_stall_start = now;
                LogDebug(VNLog::NET, "Stall started peer=%d\n", staller);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_txdownload_mutex);
        for (const GenTxid& gtxid : m_txdownload.GetRequestsToSend(pto.GetId(), now)) {
            // A wtxid request already identifies the witness form, so the witness flag is added
            // only to requests by txid.
            const uint32_t type{gtxid.IsWtxid() ? uint32_t{INV_WTX} : (INV_TX | (witness ? INV_WITNESS_FLAG : 0u))};
            get_data.emplace_back(type, gtxid.GetHash());
            // Blocks and transactions share this list. A full batch is sent here and the final
            // push sends what is left, if anything.
            if (get_data.size() == MAX_GETDATA_SZ) {
                PushNetMessage(pto, NetMsgType::GETDATA, get_data);
                get_data.clear();
            }
        }
    }
    if (!get_data.empty()) PushNetMessage(pto, NetMsgType::GETDATA, get_data);
}
