// Compact block relay: the "sendcmpct" negotiation, the choice of the peers asked to announce new blocks as
// compact blocks, the announcement of a new block to the peers that asked us, and the "getblocktxn" answers.

#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net.h>
#include <primitives/block.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <validation.h>

#include <future>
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
    // Built before cs_main: the short ids of a large block take a while.
    auto compact{std::make_shared<const CBlockHeaderAndShortTxIDs>(*pblock, FastRandomContext{}.Next64())};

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
    auto txs{std::make_unique<std::map<uint256, CTransactionRef>>()};
    for (const CTransactionRef& tx : pblock->vtx) {
        txs->emplace(tx->GetHash().ToUint256(), tx);
        txs->emplace(tx->GetWtxid().ToUint256(), tx);
    }
    {
        std::lock_guard<std::mutex> recent_lock(m_recent_block_mutex);
        m_recent_block_hash = hash;
        m_recent_block = pblock;
        m_recent_compact_block = compact;
        m_recent_block_txs = std::move(txs);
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

    std::optional<FlatFilePos> pos;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(req.block_hash)};
        if (!index || !(index->nStatus & BLOCK_HAVE_DATA)) {
            LogDebug(VNLog::NET, "Peer %d sent us a getblocktxn for a block we don't have\n", pfrom.GetId());
            return;
        }
        if (index->nHeight >= m_chainman.ActiveHeight() - BLOCKTXN_SERVE_DEPTH) pos = index->DataPosition();
    }
    if (!pos) {
        // Deeper blocks are not worth a reconstruction: the full block is served from the getdata queue.
        LogDebug(VNLog::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n", pfrom.GetId(),
                 BLOCKTXN_SERVE_DEPTH);
        std::lock_guard<std::mutex> lock(peer.m_getdata_mutex);
        peer.m_getdata_queue.emplace_back(INV_WITNESS_BLOCK, req.block_hash);
        return;
    }
    CBlock block;
    if (!m_chainman.m_blockman.ReadBlock(block, *pos, req.block_hash)) {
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
