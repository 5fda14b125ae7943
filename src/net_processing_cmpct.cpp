// Compact block relay: the "sendcmpct" negotiation, the choice of the peers asked to announce new blocks as
// compact blocks, the announcement of a new block to the peers that asked us, the "getblocktxn" answers, and the
// reconstruction of blocks from received compact blocks and "blocktxn".

#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net.h>
#include <primitives/block.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <util/time.h>
#include <validation.h>

#include <cassert>
#include <future>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace {

/** Most peers asked to announce new blocks to us as compact blocks. */
constexpr size_t HB_COMPACT_PEER_LIMIT{3};
/** Common protocol version from which a peer gets our compact-block announcements. */
constexpr int32_t HB_ANNOUNCE_MIN_VERSION{70015};
/** Depth below the active tip up to which "getblocktxn" is answered from the block files. */
constexpr int BLOCKTXN_SERVE_DEPTH{10};
/** Peers one block may be fetched from through compact blocks at the same time. */
constexpr size_t COMPACT_IN_FLIGHT_PER_BLOCK{3};
/** A compact block is reconstructed only up to this many heights above the active tip; higher ones count as a
 *  header announcement. */
constexpr int CMPCT_NEAR_TIP_WINDOW{2};

} // namespace

void PeerManagerImpl::HandleSendCmpct(CNode& pfrom, DataStream& vRecv)
{
    uint8_t announce_byte{0};
    uint64_t version{0};
    vRecv >> announce_byte >> version;
    if (version != CMPCTBLOCKS_VERSION) return;
    const bool announce{announce_byte != 0};
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    NodeSyncState* state{State(pfrom.GetId())};
    if (!state) return;
    state->m_serves_compact = true;
    state->m_wants_hb_compact = announce;
    pfrom.m_bip152_hb_from = announce;
}

void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid)
{
    if (m_options.blocks_only) return;
    const NodeSyncState* state{State(nodeid)};
    if (!state || !state->m_serves_compact) return;

    size_t outbound_listed{0};
    for (auto it = m_hb_compact_peers.begin(); it != m_hb_compact_peers.end(); ++it) {
        if (*it == nodeid) {
            // Already asked: it only becomes the newest entry.
            m_hb_compact_peers.erase(it);
            m_hb_compact_peers.push_back(nodeid);
            return;
        }
        const PeerRef listed{GetPeerRef(*it)};
        if (listed && !listed->m_inbound) ++outbound_listed;
    }
    const PeerRef peer{GetPeerRef(nodeid)};
    if (peer && peer->m_inbound && m_hb_compact_peers.size() >= HB_COMPACT_PEER_LIMIT && outbound_listed == 1) {
        // An inbound newcomer must not push out the only outbound peer we listen to: the second-oldest goes.
        const PeerRef front{GetPeerRef(m_hb_compact_peers.front())};
        if (front && !front->m_inbound) std::swap(*m_hb_compact_peers.begin(), *std::next(m_hb_compact_peers.begin()));
    }
    m_connman.WithNode(nodeid, [this](CNode* pfrom) {
        if (m_hb_compact_peers.size() >= HB_COMPACT_PEER_LIMIT) {
            m_connman.WithNode(m_hb_compact_peers.front(), [this](CNode* stop) {
                PushNetMessage(*stop, NetMsgType::SENDCMPCT, false, CMPCTBLOCKS_VERSION);
                stop->m_bip152_hb_to = false;
                return true;
            });
            m_hb_compact_peers.pop_front();
        }
        PushNetMessage(*pfrom, NetMsgType::SENDCMPCT, true, CMPCTBLOCKS_VERSION);
        pfrom->m_bip152_hb_to = true;
        m_hb_compact_peers.push_back(pfrom->GetId());
        return true;
    });
}

std::list<NodeId> PeerManagerImpl::HighBandwidthPeers() const
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    return m_hb_compact_peers;
}

void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& pblock)
{
    // Built before cs_main: the short ids and the lookup table of a large block take a while.
    auto compact{std::make_shared<const CBlockHeaderAndShortTxIDs>(*pblock, FastRandomContext{}.Next64())};
    auto txs{std::make_unique<RecentBlockTxs>()};
    txs->reserve(2 * pblock->vtx.size());
    for (const CTransactionRef& tx : pblock->vtx) {
        txs->emplace(tx->GetHash().ToUint256(), tx);
        txs->emplace(tx->GetWtxid().ToUint256(), tx);
    }
    // What the new block replaces is freed after the locks are released (declared before them).
    std::shared_ptr<const CBlock> old_block;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> old_compact;
    std::unique_ptr<const RecentBlockTxs> old_txs;

    std::lock_guard<std::recursive_mutex> lock(cs_main);
    if (pindex->nHeight <= m_highest_hb_announce) return;
    m_highest_hb_announce = pindex->nHeight;
    if (pindex->nHeight < m_params.GetConsensus().nSegwitHeight) return;

    const uint256 hash{GetBlockIdentity(*pblock)};
    // Serialised when the first peer needs it, once, and shared by every peer of this announcement.
    std::shared_future<CSerializedNetMsg> message{std::async(std::launch::deferred, [this, compact] {
                                                      ++m_compact_serialisations;
                                                      CSerializedNetMsg msg;
                                                      msg.m_type = NetMsgType::CMPCTBLOCK;
                                                      VectorWriter{msg.data, 0, *compact};
                                                      return msg;
                                                  }).share()};
    {
        std::lock_guard<std::mutex> recent_lock(m_recent_block_mutex);
        m_recent_block_hash = hash;
        old_block = std::exchange(m_recent_block, pblock);
        old_compact = std::exchange(m_recent_compact_block, compact);
        old_txs = std::exchange(m_recent_block_txs, std::move(txs));
    }

    m_connman.ForEachFullyConnectedNode([&](CNode* pnode) {
        if (pnode->GetCommonVersion() < HB_ANNOUNCE_MIN_VERSION || pnode->m_disconnect) return;
        ResolveUnknownBlockAnnouncement(pnode->GetId());
        NodeSyncState* state{State(pnode->GetId())};
        if (!state || !state->m_wants_hb_compact || state->KnowsHeader(pindex)) return;
        if (!pindex->pprev || !state->KnowsHeader(pindex->pprev)) return;
        LogDebug(VNLog::NET, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock",
                 hash.ToString(), pnode->GetId());
        const CSerializedNetMsg& shared{message.get()};
        CSerializedNetMsg copy;
        copy.m_type = shared.m_type;
        copy.data = shared.data;
        m_connman.PushMessage(pnode, std::move(copy));
        state->m_best_header_sent = pindex;
    });
}

void PeerManagerImpl::HandleGetBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    BlockTxnRequest req;
    vRecv >> req;

    std::shared_ptr<const CBlock> recent;
    {
        std::lock_guard<std::mutex> lock(m_recent_block_mutex);
        if (m_recent_block_hash == req.block_hash) recent = m_recent_block;
    }
    if (recent) return ServeBlockTxn(pfrom, peer, *recent, req);

    const CBlockIndex* index;
    bool shallow;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        index = m_chainman.m_blockman.LookupBlockIndex(req.block_hash);
        if (!index || !(index->nStatus & BLOCK_HAVE_DATA)) {
            LogDebug(VNLog::NET, "Peer %d sent us a getblocktxn for a block we don't have\n", pfrom.GetId());
            return;
        }
        shallow = index->nHeight >= m_chainman.ActiveHeight() - BLOCKTXN_SERVE_DEPTH;
    }
    if (!shallow) {
        // Deeper blocks are not worth a reconstruction: the full block is served from the getdata queue.
        LogDebug(VNLog::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n", pfrom.GetId(),
                 BLOCKTXN_SERVE_DEPTH);
        std::lock_guard<std::mutex> lock(peer.m_getdata_mutex);
        peer.m_getdata_queue.emplace_back(INV_WITNESS_BLOCK, req.block_hash);
        return;
    }
    CBlock block;
    if (!m_chainman.m_blockman.ReadBlockAtIndex(block, *index).IsOk()) {
        // The data may have been pruned, or the file damaged, since the lookup: the requester cannot be served.
        LogError("Cannot load block from disk, %s\n", PeermanDisconnectText(pfrom));
        pfrom.m_disconnect = true;
        return;
    }
    ServeBlockTxn(pfrom, peer, block, req);
}

void PeerManagerImpl::ServeBlockTxn(CNode& pfrom, Peer& peer, const CBlock& block, const BlockTxnRequest& req)
{
    BlockTransactions resp{req};
    for (size_t i = 0; i < req.indexes.size(); ++i) {
        if (req.indexes[i] >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        resp.txn[i] = block.vtx[req.indexes[i]];
    }
    PushNetMessage(pfrom, NetMsgType::BLOCKTXN, resp);
}

void PeerManagerImpl::SendFullBlockRequest(CNode& pfrom, const Peer& peer, const uint256& hash)
{
    const uint32_t type{(peer.m_peer_services.load() & NODE_WITNESS) ? uint32_t{INV_WITNESS_BLOCK} : uint32_t{INV_BLOCK}};
    PushNetMessage(pfrom, NetMsgType::GETDATA, std::vector<CInv>{CInv{type, hash}});
}

void PeerManagerImpl::HandleCmpctBlock(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (IsLoadingBlocks()) {
        LogDebug(VNLog::NET, "Unexpected cmpctblock message received from peer %d\n", pfrom.GetId());
        return;
    }
    CBlockHeaderAndShortTxIDs cmpctblock;
    vRecv >> cmpctblock;
    const uint256 hash{GetBlockIdentity(cmpctblock.header)};
    const Consensus::Params& consensus{m_params.GetConsensus()};
    const std::span<const CBlockHeader> header_span{&cmpctblock.header, 1};

    // The header passes every check a "headers" header passes before anything counts it.
    if (const auto failure{HeaderCheckFailure(cmpctblock.header, consensus)}) {
        Misbehaving(peer, *failure);
        return;
    }
    bool received_new_header{false};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(cmpctblock.header.hashPrevBlock)};
        if (!prev) {
            // Headers first; the block comes again or through download.
            if (!m_chainman.InInitialSync()) {
                SendGetHeadersIfDue(pfrom, MakeLocatorFromIndex(m_chainman.m_best_header), peer);
            }
            return;
        }
        if (!HeadersFollowWorkRule(header_span, prev, consensus)) {
            Misbehaving(peer, "bad-diffbits");
            return;
        }
        if (prev->nChainWork + SumClaimedHeadersWork(header_span, consensus) < HeadersWorkThreshold()) {
            LogDebug(VNLog::NET, "Ignoring low-work compact block from peer %d\n", pfrom.GetId());
            return;
        }
        received_new_header = m_chainman.m_blockman.LookupBlockIndex(hash) == nullptr;
    }
    // Worker threads run here: cs_main is not held.
    if (!CheckProofOfWorkBatch(header_span, consensus)) {
        Misbehaving(peer, "header with invalid proof of work");
        return;
    }

    const CBlockIndex* pindex{nullptr};
    {
        // The work test above passed; the proof of work is checked (again) by validation.
        BlockValidationState state;
        if (!m_chainman.ProcessNewBlockHeaders(header_span, /*min_pow_checked=*/true, state, &pindex) &&
            state.IsInvalid()) {
            MaybePunishNodeForBlock(pfrom.GetId(), state, /*via_compact_block=*/true, "invalid header via cmpctblock");
            return;
        }
    }
    if (!pindex) {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        pindex = m_chainman.m_blockman.LookupBlockIndex(hash);
    }
    if (!pindex) {
        // Validation neither stored the header nor called it invalid: nothing to reconstruct against.
        LogDebug(VNLog::NET, "Compact block header %s from peer %d was not stored\n", hash.ToString(), pfrom.GetId());
        return;
    }
    if (received_new_header) LogInfo("Saw new cmpctblock header hash=%s peer=%d\n", hash.ToString(), pfrom.GetId());

    bool process_blocktxn{false};
    bool revert_to_headers{false};
    auto pblock{std::make_shared<CBlock>()};
    bool reconstructed{false};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        const NodeId id{pfrom.GetId()};
        NoteBlockAnnouncement(id, pindex->GetBlockHash());
        NodeSyncState* state{State(id)};
        assert(state != nullptr);
        const CBlockIndex* tip{m_chainman.ActiveTip()};
        if (received_new_header && pindex->nChainWork > tip->nChainWork) {
            state->m_last_new_block_time = GetTime<std::chrono::seconds>().count();
        }
        if (pindex->nStatus & BLOCK_HAVE_DATA) return;

        auto [first_entry, last_entry] = mapBlocksInFlight.equal_range(pindex->GetBlockHash());
        const size_t in_flight{static_cast<size_t>(std::distance(first_entry, last_entry))};
        const bool first_in_flight{in_flight == 0 || first_entry->second.first == id};
        bool requested{false};
        for (auto it = first_entry; it != last_entry; ++it) requested |= it->second.first == id;

        if (pindex->nChainWork <= tip->nChainWork || pindex->nTx != 0) {
            // Nothing new for us, or data stored once and pruned since: only a block we asked for is fetched.
            if (requested) SendFullBlockRequest(pfrom, peer, hash);
            return;
        }
        if (in_flight == 0 && !TipIsRecent()) return; // block download fetches it
        if (pindex->nHeight <= m_chainman.ActiveHeight() + CMPCT_NEAR_TIP_WINDOW) {
            if ((in_flight < COMPACT_IN_FLIGHT_PER_BLOCK && state->m_blocks_in_flight.size() < PEER_BLOCKS_IN_FLIGHT_LIMIT) ||
                requested) {
                std::list<InFlightBlock>::iterator entry;
                if (!MarkBlockRequested(id, *pindex, &entry)) {
                    if (entry->m_partial) {
                        LogDebug(VNLog::NET, "Peer sent us compact block we were already syncing!\n");
                        return;
                    }
                    entry->m_partial = std::make_unique<PartiallyDownloadedBlock>(&m_mempool);
                }
                PartiallyDownloadedBlock& partial{*entry->m_partial};
                const ReadStatus status{partial.InitData(cmpctblock, m_extra_txs)};
                if (status == ReadStatus::Invalid) {
                    RemoveBlockRequest(hash, id);
                    Misbehaving(peer, "invalid compact block");
                    return;
                }
                if (status == ReadStatus::Failed) {
                    if (first_in_flight) {
                        SendFullBlockRequest(pfrom, peer, hash);
                    } else {
                        RemoveBlockRequest(hash, id);
                    }
                    return;
                }
                BlockTxnRequest req;
                for (size_t i = 0; i < cmpctblock.TxCount(); ++i) {
                    if (!partial.HasTx(i)) req.indexes.push_back(static_cast<uint32_t>(i));
                }
                req.block_hash = pindex->GetBlockHash();
                if (req.indexes.empty()) {
                    process_blocktxn = true;
                } else if (first_in_flight ||
                           (pfrom.m_bip152_hb_to && (!pfrom.IsInboundConn() || BlockRequestedFromOutbound(hash) ||
                                                     in_flight < COMPACT_IN_FLIGHT_PER_BLOCK - 1))) {
                    // A second or third reconstruction only from peers we chose to listen to.
                    PushNetMessage(pfrom, NetMsgType::GETBLOCKTXN, req);
                } else {
                    RemoveBlockRequest(hash, id);
                }
            } else {
                // In flight elsewhere or this peer is busy: try to finish it from what we hold, without asking.
                PartiallyDownloadedBlock temp{&m_mempool};
                if (temp.InitData(cmpctblock, m_extra_txs) != ReadStatus::Ok) return;
                reconstructed = temp.FillBlock(*pblock, {}, WitnessCommitmentActiveAfter(pindex->pprev)) == ReadStatus::Ok;
            }
        } else if (requested) {
            SendFullBlockRequest(pfrom, peer, hash);
            return;
        } else {
            revert_to_headers = true;
        }
    }

    if (revert_to_headers) {
        // Too far above our tip to reconstruct: only its header counts, as an announcement.
        return ProcessHeadersMessage(pfrom, peer, std::vector<CBlockHeader>{cmpctblock.header}, /*via_compact_block=*/true);
    }
    if (process_blocktxn) {
        BlockTransactions txn;
        txn.block_hash = hash;
        return ProcessCompactBlockTxns(pfrom, peer, txn);
    }
    if (reconstructed) {
        {
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            m_block_sources.try_emplace(GetBlockIdentity(*pblock), pfrom.GetId(), false);
        }
        HandleReceivedBlock(pfrom, pblock, /*force_processing=*/true, /*min_pow_checked=*/true);
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        if (pindex->HasValidity(BLOCK_VALID_TRANSACTIONS) && !(pindex->nStatus & BLOCK_FAILED_MASK)) {
            RemoveBlockRequest(hash, std::nullopt);
        }
    }
}

void PeerManagerImpl::HandleBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (IsLoadingBlocks()) {
        LogDebug(VNLog::NET, "Unexpected blocktxn message received from peer %d\n", pfrom.GetId());
        return;
    }
    BlockTransactions txn;
    vRecv >> txn;
    ProcessCompactBlockTxns(pfrom, peer, txn);
}

void PeerManagerImpl::ProcessCompactBlockTxns(CNode& pfrom, Peer& peer, const BlockTransactions& txn)
{
    auto pblock{std::make_shared<CBlock>()};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        const NodeId id{pfrom.GetId()};
        auto [first_entry, last_entry] = mapBlocksInFlight.equal_range(txn.block_hash);
        PartiallyDownloadedBlock* partial{nullptr};
        for (auto it = first_entry; it != last_entry; ++it) {
            if (it->second.first == id && it->second.second->m_partial) {
                partial = it->second.second->m_partial.get();
                break;
            }
        }
        if (!partial) {
            LogDebug(VNLog::NET, "Peer %d sent us block transactions for block we weren't expecting\n", id);
            return;
        }
        const bool first{first_entry->second.first == id};
        if (partial->header.IsNull()) {
            RemoveBlockRequest(txn.block_hash, id);
            Misbehaving(peer, "previous compact block reconstruction attempt failed");
            LogDebug(VNLog::NET, "Peer %d sent compact block transactions multiple times", id);
            return;
        }
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(partial->header.hashPrevBlock)};
        const ReadStatus status{partial->FillBlock(*pblock, txn.txn, WitnessCommitmentActiveAfter(prev))};
        if (status == ReadStatus::Invalid) {
            RemoveBlockRequest(txn.block_hash, id);
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        if (status == ReadStatus::Failed) {
            if (first) {
                // The request and its consumed partial block stay: the full block arrives under it.
                SendFullBlockRequest(pfrom, peer, txn.block_hash);
            } else {
                RemoveBlockRequest(txn.block_hash, id);
                LogDebug(VNLog::NET,
                         "Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to "
                         "complete\n",
                         id);
            }
            return;
        }
        RemoveBlockRequest(txn.block_hash, id);
        // A block that proves invalid is not this peer's fault alone: the short ids may have matched wrongly.
        m_block_sources.try_emplace(txn.block_hash, id, false);
    }
    HandleReceivedBlock(pfrom, pblock, /*force_processing=*/true, /*min_pow_checked=*/true);
}

bool PeerManagerImpl::WitnessCommitmentActiveAfter(const CBlockIndex* prev) const
{
    const int height{prev ? prev->nHeight + 1 : 0};
    return height >= m_params.GetConsensus().nSegwitHeight;
}
