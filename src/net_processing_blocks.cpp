// Block download: which blocks to ask a peer for, blocks fetched on request, received "block" messages and the
// verdict of validation on them.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <streams.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <ios>
#include <span>

// Chooses blocks to request from a peer, takes in the blocks that arrive and acts on the verdict
// of validation. FindNextBlocksToDownload and TryDownloadingHistoricalBlocks pick a starting point
// and leave the walk along the peer's chain to CollectBlocksToRequest. An arriving block goes
// through HandleBlock, which checks it for mutation and records its sender, then
// HandleReceivedBlock, which passes it to validation; BlockChecked uses that record to find whom
// to punish or favour. The steps share mapBlocksInFlight, m_block_sources and the per-peer sync
// states.
bool NodeSyncState::NoteMutatedCopy(const CBlockIndex& block, std::chrono::microseconds until)
{
    // Entries of blocks whose data has since been stored serve no purpose any more, so each new
    // note also keeps the map small.
    std::erase_if(m_mutated_copies, [](const auto& entry) { return (entry.first->nStatus & BLOCK_HAVE_DATA) != 0; });
    // A repeat moves the deadline forward to the new `until`. The first copy returns false and a
    // second one true, which HandleBlock uses to log only once.
    const auto [it, added] = m_mutated_copies.insert_or_assign(&block, until);
    return !added;
}

// The wait ends at the deadline itself: with `until` at 500, a `now` of 499 still waits and 500
// does not.
bool NodeSyncState::MutatedCopyWaits(const CBlockIndex& block, std::chrono::microseconds now) const
{
    if (m_mutated_copies.empty()) return false;
    const auto it{m_mutated_copies.find(&block)};
    return it != m_mutated_copies.end() && now < it->second;
}

// Appends up to `count` blocks to whatever `blocks` already holds. Takes no lock itself, although
// it reads and changes sync state that the handlers below touch under cs_main. `staller` is
// written only when the download window blocks all progress, so the caller must initialise it.
void PeerManagerImpl::FindNextBlocksToDownload(const Peer& peer, size_t count,
                                               std::vector<const CBlockIndex*>& blocks, NodeId& staller)
{
    if (count == 0) return;
    blocks.reserve(blocks.size() + count);
    NodeSyncState* state{State(peer.m_id)};
    assert(state != nullptr && "state != nullptr");
    ResolveUnknownBlockAnnouncement(peer.m_id);
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    const CBlockIndex* best{state->m_best_known_block};
    // A peer whose best chain has less work than ours, or less than the required minimum, has
    // nothing worth fetching. Equal work passes, so a competing branch of the same work can still
    // be downloaded.
    if (!best || !tip || best->nChainWork < tip->nChainWork || best->nChainWork < m_chainman.MinimumChainWork()) {
        return;
    }
    const CBlockIndex* snapshot_base{m_chainman.GetSnapshotBaseBlock()};
    if (snapshot_base && best->GetAncestor(snapshot_base->nHeight) != snapshot_base) {
        LogDebug(VNLog::NET,
                 "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.\n",
                 peer.m_id);
        return;
    }
    // The first guess is our own active block at the lower of the two heights: with the peer at
    // 900 and us at 850 it is block 850. A common block below the snapshot base is replaced too,
    // otherwise the walk would start among blocks beneath the snapshot.
    if (!state->m_last_common_block || (snapshot_base && state->m_last_common_block->nHeight < snapshot_base->nHeight)) {
        state->m_last_common_block = m_chainman.ActiveChain()[std::min(best->nHeight, m_chainman.ActiveHeight())];
    }
    // The guess may lie on a branch the peer does not follow, and the peer may have reorganised.
    // Going back to the fork point makes the start an ancestor of `best`, which the walk relies
    // on.
    state->m_last_common_block = LowestCommonAncestor(state->m_last_common_block, best);
    if (state->m_last_common_block == best) return;
    CollectBlocksToRequest(blocks, peer, *state, state->m_last_common_block, count,
                           state->m_last_common_block->nHeight + DOWNLOAD_WINDOW, &m_chainman.ActiveChain(),
                           &staller);
}

void PeerManagerImpl::TryDownloadingHistoricalBlocks(const Peer& peer, size_t count,
                                                     std::vector<const CBlockIndex*>& blocks,
                                                     const CBlockIndex* from_tip, const CBlockIndex* target_block)
{
    assert(from_tip && "from_tip");
    assert(target_block && "target_block");
    if (blocks.size() >= count) return;
    blocks.reserve(count);
    NodeSyncState* state{State(peer.m_id)};
    assert(state != nullptr && "State(peer.m_id)");
    // The peer can only help if the target lies on its best known chain. The null active chain
    // keeps this walk from moving m_last_common_block, which belongs to the download at the tip,
    // and the null staller means nobody is blamed for a full window.
    if (state->m_best_known_block &&
        state->m_best_known_block->GetAncestor(target_block->nHeight) == target_block) {
        CollectBlocksToRequest(blocks, peer, *state, from_tip, count,
                               std::min(from_tip->nHeight + DOWNLOAD_WINDOW, target_block->nHeight),
                               /*active_chain=*/nullptr, /*staller=*/nullptr);
    }
}

// Walks upwards from the block after `walk_start` along the peer's best chain, in batches, and
// appends blocks that are neither stored nor in flight. `walk_start` must be an ancestor of the
// peer's best known block, which must not be null.
void PeerManagerImpl::CollectBlocksToRequest(std::vector<const CBlockIndex*>& blocks, const Peer& peer,
                                             NodeSyncState& state, const CBlockIndex* walk_start, size_t count,
                                             int32_t window_end, const CHeightChain* active_chain, NodeId* staller)
{
    const CBlockIndex* best{state.m_best_known_block};
    // One block past the window is visited on purpose, since reaching it shows that the window is
    // what stops the download. With window_end 1024 and the peer at 2000, the walk goes up to
    // 1025.
    const int32_t max_height{std::min(best->nHeight, window_end + 1)};
    const bool limited{peer.ServesRecentBlocksOnly()};
    const bool witness{(peer.m_peer_services.load() & NODE_WITNESS) != 0};
    const int32_t segwit_height{m_params.GetConsensus().nSegwitHeight};
    NodeId waiting_for{-1};
    const auto now{GetTime<std::chrono::microseconds>()};
    std::vector<const CBlockIndex*> successors;
    const CBlockIndex* walk{walk_start};
    const size_t chosen_before{blocks.size()};
    while (walk->nHeight < max_height) {
        const size_t chosen{blocks.size() - chosen_before};
        // Looks ahead by the number of blocks still wanted but by no less than DOWNLOAD_BATCH,
        // because many may be skipped, and never beyond max_height.
        const int32_t n{std::min<int32_t>(max_height - walk->nHeight,
                                          int32_t(std::max<size_t>(count > chosen ? count - chosen : 0,
                                                                   size_t(DOWNLOAD_BATCH))))};
        successors.resize(size_t(n));
        // Index entries link only backwards, so the batch is filled from its top. From height 100
        // with n = 3, GetAncestor finds 103 and pprev then gives 102 and 101.
        walk = best->GetAncestor(walk->nHeight + n);
        successors[size_t(n - 1)] = walk;
        for (int32_t i = n - 1; i > 0; --i) successors[size_t(i - 1)] = successors[size_t(i)]->pprev;

        for (const CBlockIndex* index : successors) {
            if (!index->HasValidity(BLOCK_VALID_TREE)) return; // the peer's chain is invalid
            // Without witness data the peer cannot serve this block in full, nor any later one, so
            // the whole walk ends.
            if (!witness && index->nHeight >= segwit_height) return;
            if ((index->nStatus & BLOCK_HAVE_DATA) || (active_chain && active_chain->Contains(index))) {
                // Moves the starting point of the next call past blocks we already have, so that
                // they are not walked again.
                if (active_chain && index->HaveNumChainTxs()) state.m_last_common_block = index;
                continue;
            }
            if (const auto it{mapBlocksInFlight.find(index->GetBlockHash())}; it != mapBlocksInFlight.end()) {
                // Remembers the peer that holds the lowest block in flight, as that block is what
                // keeps the window from moving.
                if (waiting_for == -1) waiting_for = it->second.first;
                continue;
            }
            if (index->nHeight > window_end) {
                // Names a staller only if this call found nothing to request and the holder is
                // another peer. If nothing on the way was in flight, the value written is -1.
                if (blocks.size() == chosen_before && waiting_for != peer.m_id && staller) *staller = waiting_for;
                return;
            }
            // Such a peer keeps only recent blocks. The walk continues instead of ending, because
            // higher blocks may be within its reach.
            if (limited && best->nHeight - index->nHeight >= LIMITED_PEER_DEPTH) continue;
            if (state.MutatedCopyWaits(*index, now)) continue; // another peer may be asked meanwhile
            blocks.push_back(index);
            if (blocks.size() - chosen_before == count) return;
        }
    }
}

util::Result<void> PeerManagerImpl::FetchBlock(NodeId peer_id, const uint256& hash, const CBlockIndex* block_index)
{
    const auto error{[](const char* text) { return util::ResultError{bilingual_str::FromPlainText(text)}; }};
    if (IsLoadingBlocks()) return error("Loading blocks ...");
    PeerRef peer{GetPeerRef(peer_id)};
    if (!peer) return error("Peer does not exist");
    if (!(peer->m_peer_services.load() & NODE_WITNESS)) return error("Pre-SegWit peer");
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    if (BlockRequestedFrom(hash, peer_id)) return error("Already requested from this peer");
    if (block_index) {
        // Clears the requests of all peers first, so that the block ends up in flight from this
        // peer alone.
        RemoveBlockRequest(hash, std::nullopt);
        MarkBlockRequested(peer_id, *block_index);
    }
    const bool sent{m_connman.WithNode(peer_id, [&](CNode* node) {
        PushNetMessage(*node, NetMsgType::GETDATA, std::vector<CInv>{CInv{INV_WITNESS_BLOCK, hash}});
        return true;
    })};
    if (!sent) return error("Peer not fully connected");
    LogDebug(VNLog::NET, "Requesting block %s from peer=%d\n", hash.ToString(), peer_id);
    return {};
}

void PeerManagerImpl::HandleBlock(CNode& pfrom, Peer& peer, DataStream& vRecv,
                                  const std::shared_ptr<const CBlock>& block_read, uint64_t block_bytes)
{
    if (IsLoadingBlocks()) {
        LogDebug(VNLog::NET, "Unexpected block message received from peer %d\n", pfrom.GetId());
        return;
    }
    // Read from a view of the payload, so that the bytes the block took can be stored as they came.
    const std::span<const std::byte> payload{vRecv.data(), vRecv.size()};
    std::shared_ptr<const CBlock> block{block_read};
    std::span<const std::byte> wire;
    if (block) {
        // The caller has already parsed the block and says how many payload bytes it took.
        assert(block_bytes <= payload.size());
        wire = payload.first(block_bytes);
    } else {
        auto read{std::make_shared<CBlock>()};
        SpanReader reader{payload};
        try {
            reader >> TX_PARAMS_WITNESS(*read);
        } catch (const std::ios_base::failure&) {
            // Read the payload itself again, so that the failure is reported as that of any other short message.
            *read = CBlock{};
            vRecv >> TX_PARAMS_WITNESS(*read);
            throw;
        }
        // What the reader left over is not part of the block: a payload of 1000 bytes with 40
        // unread gives 960 bytes.
        wire = payload.first(payload.size() - reader.size());
        block = std::move(read);
    }
    const uint256 hash{GetBlockIdentity(*block)};
    LogDebug(VNLog::NET, "received block %s peer=%d\n", hash.ToString(), pfrom.GetId());

    bool force_processing{false};
    bool min_pow_checked{false};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock)};
        // The height of this block is its parent's plus one, which decides whether segwit rules
        // apply. With an unknown parent the height is unknown too, so the check is skipped and
        // validation gets the block with min_pow_checked false.
        if (prev && IsBlockMutated(*block, prev->nHeight + 1 >= m_params.GetConsensus().nSegwitHeight)) {
            // A peer that is spared (manual, noban) and serves a damaged copy of a block it was asked for would be
            // asked for it again at once, again and again: it is asked again only after the block download
            // timeout, others meanwhile, and its repeats are not logged again.
            bool repeat{false};
            // Only a block still in flight from this sender is noted, so this must come before
            // RemoveBlockRequest below. A damaged copy nobody asked for leaves no wait behind.
            const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(hash)};
            if (index && BlockRequestedFrom(hash, pfrom.GetId())) {
                NodeSyncState* state{State(pfrom.GetId())};
                assert(state != nullptr);
                repeat = state->NoteMutatedCopy(*index,
                                                GetTime<std::chrono::microseconds>() + BlockDownloadTimeout());
            }
            if (!repeat) LogDebug(VNLog::NET, "Received mutated block from peer=%d\n", pfrom.GetId());
            Misbehaving(peer, "mutated block", /*told=*/repeat);
            RemoveBlockRequest(hash, pfrom.GetId());
            return;
        }
        // Must be read before the request is removed, or a block requested from this peer alone
        // would look unrequested.
        force_processing = mapBlocksInFlight.contains(hash);
        RemoveBlockRequest(hash, pfrom.GetId());
        // emplace leaves an existing entry alone, so the first recorded sender stays responsible
        // for the block. BlockChecked reads `true` as a block that may be punished in the ordinary
        // way, passing its negation on.
        m_block_sources.emplace(hash, std::make_pair(pfrom.GetId(), true));
        const CBlockHeader& header{*block};
        // Adds the work this header claims to that of its parent's chain and compares the sum with
        // the threshold.
        min_pow_checked = prev && prev->nChainWork + SumClaimedHeadersWork(std::span<const CBlockHeader>{&header, 1},
                                                                           m_params.GetConsensus()) >=
                                      HeadersWorkThreshold();
    }
    HandleReceivedBlock(pfrom, block, force_processing, min_pow_checked, wire);
}

void PeerManagerImpl::HandleReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block,
                                          bool force_processing, bool min_pow_checked, std::span<const std::byte> wire)
{
    bool new_block{false};
    // While the start takes in the blocks its files hold, a block is not stored (it could be written over one of
    // them): the message handler does not wait for that, and the block is fetched again once loading is done.
    const bool held{m_chainman.m_blockman.BlockWritesHeld()};
    if (!held) m_chainman.ProcessNewBlock(block, force_processing, min_pow_checked, &new_block, wire);
    const uint256 hash{GetBlockIdentity(*block)};
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    if (new_block) {
        node.m_last_block_time = GetTime<std::chrono::seconds>().count();
        // The block is stored, so requests of it from other peers are dropped as well, not only
        // the sender's.
        RemoveBlockRequest(hash, std::nullopt);
    } else {
        m_block_sources.erase(hash);
        // Not stored for lack of disk space, or while the start's take-in runs: no longer in flight, so that its
        // sender is not taken for a staller; the block is asked for again later.
        if (held || m_chainman.BlockStorageSpaceLow()) RemoveBlockRequest(hash, std::nullopt);
    }
}

// Moves the starting point of each affected peer below a block whose data is gone, since the walk
// only looks above it. With the common block at 120 and block 115 of the same chain forgotten, it
// becomes 114, and 115 can be requested again.
void PeerManagerImpl::BlockDataForgotten(const CBlockIndex& block)
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    for (auto& [id, state] : m_sync_states) {
        const CBlockIndex* common{state.m_last_common_block};
        if (common && common->nHeight >= block.nHeight && common->GetAncestor(block.nHeight) == &block) {
            LogDebug(VNLog::NET, "Last common block with peer=%d moves below the forgotten block %s (%d)\n", id,
                     block.GetBlockHash().ToString(), block.nHeight);
            state.m_last_common_block = block.pprev;
        }
    }
}

void PeerManagerImpl::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    const uint256 hash{GetBlockIdentity(block)};
    const auto it{m_block_sources.find(hash)};
    // The sender may have disconnected meanwhile; State then finds nothing and nobody is punished.
    if (state.IsInvalid() && it != m_block_sources.end() && State(it->second.first)) {
        MaybePunishNodeForBlock(it->second.first, state, !it->second.second);
    }
    // A valid block from a peer that alone had it in flight makes that peer a candidate for high-bandwidth
    // compact-block announcements; that choice belongs to compact block relay.
    else if (state.IsValid() && !m_chainman.InInitialSync() && mapBlocksInFlight.count(hash) == mapBlocksInFlight.size() &&
             it != m_block_sources.end()) {
        MaybeSetPeerAsAnnouncingHeaderAndIDs(it->second.first);
    }
    // The verdict uses up the record, whichever way it went.
    if (it != m_block_sources.end()) m_block_sources.erase(it);
}
