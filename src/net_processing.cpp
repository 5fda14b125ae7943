/*
 * Drives the peer-to-peer protocol for each connection: a receive pass takes one queued message at
 * a time and dispatches it by type, and a send pass decides what to say next and whether to drop
 * the peer. A connection has two records keyed by node id, a NodeSyncState read under cs_main and
 * a shared Peer held in m_peers. InitializeNode creates both before messages flow; FinalizeNode
 * removes both and settles the global counters they fed. HandleVersion and then HandleVerack
 * complete the handshake, and the types in the dispatch table are ignored until then. Misbehaviour
 * is merely recorded where it is found, and the send pass acts on it. Where cs_main is taken
 * together with m_peers_mutex or m_txdownload_mutex, cs_main comes first.
 */
#include <net_processing.h>
#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <headerssync.h>
#include <kernel/chain.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <logging/options.h>
#include <net.h>
#include <netaddress.h>
#include <net_capture.h>
#include <netbase.h>
#include <node/txreconciliation.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <serialize.h>
#include <streams.h>
#include <transport.h>
#include <txmempool.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <ios>
#include <typeinfo>

namespace {

/** Our tip counts as recent for NODE_NETWORK_LIMITED peers while younger than this many block spacings. */
constexpr int64_t PEERMAN_LIMITED_PEER_SPACINGS{144};
/** A tip is recent while its time lies within this many block spacings of now. */
constexpr int64_t PEERMAN_RECENT_TIP_SPACINGS{20};
/** A tip counts as possibly stale when not updated for this many block spacings. */
constexpr int64_t PEERMAN_STALE_TIP_SPACINGS{3};
/** Blocks older than this are served only when the chain around them is well established. */
constexpr int64_t PEERMAN_HISTORICAL_BLOCK_AGE{30 * 24 * 60 * 60};

// The type string is whatever the peer sent, so it is filtered before it reaches a log line.
std::string PeermanSanitizedType(const std::string& type) { return FilterSafeChars(type); }

/** ", mapped_as=<n>" when the address has an AS number, else nothing. */
std::string PeermanMappedAsText(CConnman& connman, const CNode& node)
{
    const uint32_t as{connman.MappedASFor(node.m_addr)};
    return as != 0 ? textformat::format(", mapped_as=%d", as) : std::string{};
}

// Serializes the alert once as body and signature, each with its own length prefix. The order of
// the writes is the wire format, so fields can't be moved or resized without changing what old
// peers parse; the two size assertions catch an accidental change.
std::vector<unsigned char> BuildFinalAlert()
{
    std::vector<unsigned char> body;
    {
        VectorWriter w{body, 0};
        w << int32_t{1} << int64_t{0} << int64_t{2147483647} << int32_t{2147483647} << int32_t{2147483646};
        WriteCompactSize(w, 1);
        w << int32_t{2147483647};
        w << int32_t{0} << int32_t{2147483647};
        WriteCompactSize(w, 0); // no user agents
        w << int32_t{2147483647};
        WriteCompactSize(w, 0); // no comment
        const std::string status{"URGENT: Alert key compromised, upgrade required"};
        WriteCompactSize(w, status.size());
        w.write(std::as_bytes(std::span{status}));
        WriteCompactSize(w, 0); // no reserved text
    }
    // The first five integers take 4+8+8+4+4 = 28 bytes, the fields up to the empty comment
    // another 1+4+4+4+1+4+1 = 19, and the 47-character status with its length byte and the closing
    // empty field 49, which makes 96.
    assert(body.size() == 96);
    // The signature field is never checked by anyone who still reads it; a fixed DER-shaped value.
    std::vector<unsigned char> signature{0x30, 0x44, 0x02, 0x20};
    // Each of the two loops appends 32 bytes, so the total is 4 + 32 + 2 + 32 = 70.
    for (unsigned char b = 0x01; b <= 0x20; ++b) signature.push_back(b);
    signature.push_back(0x02);
    signature.push_back(0x20);
    for (unsigned char b = 0x21; b <= 0x40; ++b) signature.push_back(b);
    assert(signature.size() == 70);
    std::vector<unsigned char> payload;
    VectorWriter w{payload, 0};
    // Both lengths are below 253 and so take a single prefix byte each, giving a payload of 1 + 96
    // + 1 + 70 = 168 bytes.
    WriteCompactSize(w, body.size());
    w.write(std::as_bytes(std::span{body}));
    WriteCompactSize(w, signature.size());
    w.write(std::as_bytes(std::span{signature}));
    return payload;
}

} // namespace

// Besides guarding the "received" line in ProcessMessage, this decides whether HandleVerack
// reports new inbound peers at all.
bool PeermanNetDebug() { return GetGlobalLogger().IsCategoryLevelEnabled(VNLog::NET, VNLog::Level::Debug); }

std::string PeermanDisconnectText(const CNode& node) { return node.DisconnectLogText(VNLog::g_log_ip_addresses); }

const std::vector<unsigned char>& FinalAlertPayload()
{
    // A function-local static is built on the first call, with concurrent first callers waiting
    // for it, and lives until exit, so the returned reference stays valid. HandleVersion copies it
    // into each outgoing message.
    static const std::vector<unsigned char> payload{BuildFinalAlert()};
    return payload;
}

// ---------------------------------------------------------------------------------------------------------------
// Per-peer records

Peer::Peer(NodeId id, uint64_t local_services, bool inbound)
    : m_id{id}, m_local_services{local_services}, m_inbound{inbound},
      m_addr_tokens_time{GetTime<std::chrono::microseconds>()}
{
}

Peer::~Peer() = default;

// The mutex covers only the read of the pointer, not the use of the object. The Peer owns the
// object, so a caller must keep its PeerRef (or hold m_peers_mutex) while using the result. Null
// means that transaction relay was not enabled for this peer.
TxAnnounceState* Peer::TxRelayState()
{
    std::lock_guard<std::mutex> lock(m_tx_relay_mutex);
    return m_tx_relay.get();
}

// Replaces any earlier object, which would leave pointers handed out by TxRelayState dangling, so
// it must run once per peer. HandleVersion calls it behind its check for a redundant version
// message.
TxAnnounceState* Peer::EnableTxRelay()
{
    std::lock_guard<std::mutex> lock(m_tx_relay_mutex);
    m_tx_relay = std::make_unique<TxAnnounceState>();
    return m_tx_relay.get();
}

// The services are loaded once so that both tests judge the same value. A peer offering both bits
// gives false, one offering NODE_NETWORK_LIMITED alone gives true, and one offering neither gives
// false.
bool Peer::ServesRecentBlocksOnly() const
{
    const uint64_t services{m_peer_services.load()};
    return !(services & NODE_NETWORK) && (services & NODE_NETWORK_LIMITED);
}

InFlightBlock::InFlightBlock(const CBlockIndex* block, std::unique_ptr<PartiallyDownloadedBlock> partial)
    : m_block{block}, m_partial{std::move(partial)}
{
}
// Destroying or moving the entry involves a unique_ptr to PartiallyDownloadedBlock, whose complete
// type is needed to delete it and comes from blockencodings.h. That pointer also makes the entry
// move-only.
InFlightBlock::~InFlightBlock() = default;
InFlightBlock::InFlightBlock(InFlightBlock&&) noexcept = default;
InFlightBlock& InFlightBlock::operator=(InFlightBlock&&) noexcept = default;

// Whoever has a header has its ancestors too, so a block is known when it lies on the chain below
// the best block the peer announced or the best header we sent it. For a block at height 98 and a
// best block at height 100, the ancestor at 98 is compared by pointer. Both are tried because they
// can lie on different branches.
bool NodeSyncState::KnowsHeader(const CBlockIndex* block) const
{
    if (m_best_known_block && m_best_known_block->GetAncestor(block->nHeight) == block) return true;
    if (m_best_header_sent && m_best_header_sent->GetAncestor(block->nHeight) == block) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Construction, peers' lifecycle

std::unique_ptr<PeerManager> PeerManager::Create(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                                 ChainstateManager& chainman, CTxMemPool& pool,
                                                 node::Warnings& warnings, Options opts)
{
    return std::make_unique<PeerManagerImpl>(connman, addrman, banman, chainman, pool, warnings, opts);
}

// Members are initialized in the order the class declares them, so m_random must be declared ahead
// of m_feefilter_quantizer and m_txdownload, which are constructed from it. The quantizer's base
// rate follows the mempool's incremental fee rate: 999 per kilobyte selects 100, while 1000
// selects 1000.
PeerManagerImpl::PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                 CTxMemPool& pool, node::Warnings& warnings, Options opts)
    : m_random{opts.deterministic_random},
      m_feefilter_quantizer{CFeeRate{pool.GetOptions().incremental_feerate.GetFeePerK() < 1000 ? 100 : 1000},
                            m_random},
      m_params{chainman.GetParams()},
      m_connman{connman},
      m_addrman{addrman},
      m_banman{banman},
      m_chainman{chainman},
      m_mempool{pool},
      m_txdownload{node::TxDownloadSettings{pool, m_random, opts.max_orphan_txs, opts.deterministic_random}},
      m_warnings{warnings},
      m_outbound_time_offsets{warnings},
      m_options{opts}
{
    // Without the option the pointer stays null, and the handshake handlers and FinalizeNode test
    // it before use.
    if (m_options.reconcile_txs) {
        m_reconciliation = std::make_unique<TxReconciliationTracker>(RECONCILIATION_VERSION);
    }
}

PeerManagerImpl::~PeerManagerImpl() = default;

// The caller holds cs_main. Null means the id was never initialized or is already finalized;
// otherwise the pointer is good until FinalizeNode erases the entry, so it must not be kept after
// cs_main is released.
NodeSyncState* PeerManagerImpl::State(NodeId id)
{
    const auto it{m_sync_states.find(id)};
    return it == m_sync_states.end() ? nullptr : &it->second;
}

const NodeSyncState* PeerManagerImpl::State(NodeId id) const
{
    const auto it{m_sync_states.find(id)};
    return it == m_sync_states.end() ? nullptr : &it->second;
}

// Hands out shared ownership, so a Peer in use survives FinalizeNode running on another thread.
// Null means that the peer is not, or no longer, registered.
PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    std::lock_guard<std::mutex> lock(m_peers_mutex);
    const auto it{m_peers.find(id)};
    return it == m_peers.end() ? nullptr : it->second;
}

// Creates both per-peer records, each under its own lock and never nested. The Peer goes in last:
// ProcessMessages and SendMessagesPass do nothing until GetPeerRef finds it, and by then the sync
// state exists.
void PeerManagerImpl::InitializeNode(CNode& node, uint64_t our_services)
{
    const NodeId nodeid{node.GetId()};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_sync_states.try_emplace(nodeid);
    }
    {
        std::lock_guard<std::mutex> lock(m_txdownload_mutex);
        m_txdownload.AssertPeerEmpty(nodeid);
    }
    // Permissions widen the services of this one peer. PushNodeVersion advertises the result, and
    // NODE_BLOOM also makes HandleVersion create relay state for a peer that asked for no
    // transactions.
    if (node.HasPermission(NetPermissionFlags::BloomFilter)) our_services |= NODE_BLOOM;
    if (node.HasPermission(NetPermissionFlags::BlockFilters)) our_services |= NODE_COMPACT_FILTERS;
    auto peer{std::make_shared<Peer>(nodeid, our_services, node.m_conn_type == ConnectionType::INBOUND)};
    std::lock_guard<std::mutex> lock(m_peers_mutex);
    m_peers.try_emplace(nodeid, std::move(peer));
}

// Undoes what the connection added to shared state. The sync state is erased last, because its
// flags and its block list tell which counters this peer contributed to; erasing it sooner would
// leave those counters too high for good.
void PeerManagerImpl::FinalizeNode(CNode& node)
{
    const NodeId nodeid{node.GetId()};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        PeerRef peer;
        {
            std::lock_guard<std::mutex> peers_lock(m_peers_mutex);
            const auto it{m_peers.find(nodeid)};
            if (it != m_peers.end()) {
                // The reference is moved out before the erase, so if it is the last one the Peer
                // is destroyed after m_peers_mutex has been released.
                peer = std::move(it->second);
                m_peers.erase(it);
            }
        }
        assert(peer != nullptr);
        // Pairs with the single increment in HandleWtxidRelay, which happens when this flag first
        // turns true.
        if (peer->m_wtxid_announce) {
            const int32_t left{--m_wtxid_relay_peers};
            assert(left >= 0 && "m_wtxid_relay_peers >= 0");
        }
        NodeSyncState* state{State(nodeid)};
        assert(state != nullptr);
        if (state->m_headers_sync_started) --m_headers_sync_peers;
        // A block may be requested from several peers, so entries are matched on the node id as
        // well as the hash. With a block in flight from peers 3 and 7, finalizing 3 leaves the
        // entry of 7. The map entries must go before the sync state, since they hold iterators
        // into its list.
        for (const InFlightBlock& entry : state->m_blocks_in_flight) {
            auto [first, last] = mapBlocksInFlight.equal_range(entry.m_block->GetBlockHash());
            while (first != last) {
                first = first->second.first == nodeid ? mapBlocksInFlight.erase(first) : std::next(first);
            }
        }
        {
            std::lock_guard<std::mutex> txlock(m_txdownload_mutex);
            m_txdownload.PeerDisconnected(nodeid);
        }
        if (m_reconciliation) m_reconciliation->ForgetPeer(nodeid);
        m_num_preferred_download_peers -= state->m_preferred_download ? 1 : 0;
        // The loop above removed map entries only, so the list still shows whether this peer was
        // counted as downloading.
        if (!state->m_blocks_in_flight.empty()) {
            const int32_t left{--m_peers_downloading_from};
            assert(left >= 0 && "m_peers_downloading_from >= 0");
        }
        m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protected ? 1 : 0;
        assert(m_outbound_peers_with_protect_from_disconnect >= 0 &&
               "m_outbound_peers_with_protect_from_disconnect >= 0");
        m_sync_states.erase(nodeid);
        // With the last peer gone every total must be back at zero. A failure here means that some
        // path raised a counter without lowering it, or the reverse.
        if (m_sync_states.empty()) {
            assert(mapBlocksInFlight.empty());
            assert(m_num_preferred_download_peers == 0);
            assert(m_peers_downloading_from == 0);
            assert(m_outbound_peers_with_protect_from_disconnect == 0);
            assert(m_wtxid_relay_peers == 0);
            std::lock_guard<std::mutex> txlock(m_txdownload_mutex);
            m_txdownload.AssertEmpty();
        }
    }
    // An inbound connection's address carries the port the peer dialled from, not one it listens
    // on, so it is not reported to the address manager.
    if (node.m_handshake_done && node.m_conn_type != ConnectionType::INBOUND &&
        node.m_conn_type != ConnectionType::BLOCK_RELAY) {
        // Feelers never complete the handshake, so they are never reported here.
        m_addrman.MarkConnected(node.m_addr);
    }
    {
        std::lock_guard<std::mutex> lock(m_presync_mutex);
        m_presync_stats.erase(nodeid);
    }
    LogDebug(VNLog::NET, "Cleared nodestate for peer=%d\n", nodeid);
}

// What we need from a peer depends on what it offers. A limited peer is enough while our tip is
// young, since the blocks we lack are then among those it keeps. With a 600-second spacing, a tip
// 86399 seconds old divides to 143 and passes; at 86400 the quotient is 144 and a full
// NODE_NETWORK peer is required. A tip dated ahead of the clock gives a negative age and passes.
uint64_t PeerManagerImpl::DesirableServiceFlagsFor(uint64_t services) const
{
    if (services & NODE_NETWORK_LIMITED) {
        const int64_t age{GetTime<std::chrono::seconds>().count() - m_tip_time.load().count()};
        if (age / m_params.GetConsensus().nTargetSpacing < PEERMAN_LIMITED_PEER_SPACINGS) {
            return NODE_NETWORK_LIMITED | NODE_WITNESS;
        }
    }
    return NODE_NETWORK | NODE_WITNESS;
}

// Keeps the wanted bits that are missing from the offer. A peer offering NODE_NETWORK alone leaves
// NODE_WITNESS over, so the result is false.
bool PeerManagerImpl::HasAllDesirableServiceFlags(uint64_t services) const
{
    return !(DesirableServiceFlagsFor(services) & ~services);
}

// Reads an atomic and needs no lock, unlike the two counters below, which are guarded by cs_main.
int32_t PeerManagerImpl::CountPeersDownloadingFrom() const { return m_peers_downloading_from.load(); }

int32_t PeerManagerImpl::PreferredDownloadPeers() const
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    return m_num_preferred_download_peers;
}

int32_t PeerManagerImpl::ProtectedOutboundPeers() const
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    return m_outbound_peers_with_protect_from_disconnect;
}

// Counts requests, not distinct blocks: a block asked of two peers counts twice.
size_t PeerManagerImpl::BlocksInFlight() const
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    return mapBlocksInFlight.size();
}

// ---------------------------------------------------------------------------------------------------------------
// Blocks in flight and block announcements (callers hold cs_main)

bool PeerManagerImpl::MarkBlockRequested(NodeId nodeid, const CBlockIndex& block,
                                         std::list<InFlightBlock>::iterator* out_it)
{
    // A request is recorded twice: in the peer's own list, which keeps the order of the requests,
    // and in mapBlocksInFlight, which finds it by hash and stores the list iterator. Iterators of
    // a std::list stay valid while other entries come and go, which lets RemoveBlockRequest erase
    // directly through them.
    NodeSyncState* state{State(nodeid)};
    assert(state != nullptr);
    const uint256& hash{block.GetBlockHash()};
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    // A second request to the same peer adds nothing; the caller gets the existing entry and
    // false. Entries of other peers for the same hash are no obstacle.
    for (; first != last; ++first) {
        if (first->second.first == nodeid) {
            if (out_it) *out_it = first->second.second;
            return false;
        }
    }
    std::unique_ptr<PartiallyDownloadedBlock> partial;
    // Only a caller that asks for the entry gets a reconstruction object, which is built on our
    // mempool; plain requests carry a null m_partial.
    if (out_it) partial = std::make_unique<PartiallyDownloadedBlock>(&m_mempool);
    const bool was_empty{state->m_blocks_in_flight.empty()};
    auto it{state->m_blocks_in_flight.insert(state->m_blocks_in_flight.end(), InFlightBlock{&block, std::move(partial)})};
    // The peer counts as downloading from its first outstanding block onward, and its download
    // clock starts then. Emptiness is noted before the insertion, as afterwards it could no longer
    // be told.
    if (was_empty) {
        state->m_download_start = GetTime<std::chrono::microseconds>();
        ++m_peers_downloading_from;
    }
    mapBlocksInFlight.emplace(hash, std::make_pair(nodeid, it));
    if (out_it) *out_it = it;
    return true;
}

// Drops the request for this block from one peer, or from every peer when from_peer is empty. A
// hash that was not requested is a no-op. Both records and the downloading count are updated
// together, so that they keep agreeing.
void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer)
{
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    while (first != last) {
        const auto [node_id, list_it] = first->second;
        if (from_peer && node_id != *from_peer) {
            ++first;
            continue;
        }
        NodeSyncState* state{State(node_id)};
        assert(state != nullptr && "RemoveBlockRequest: State(node_id)");
        // The comparison must come before the erase, which invalidates list_it. Removing the front
        // entry restarts the download clock for its successor, and the maximum keeps that clock
        // from moving backwards. Removing an entry further back leaves the clock alone.
        if (state->m_blocks_in_flight.begin() == list_it) {
            // The next block starts downloading now.
            state->m_download_start = std::max(state->m_download_start, GetTime<std::chrono::microseconds>());
        }
        state->m_blocks_in_flight.erase(list_it);
        // Counterpart of the increment MarkBlockRequested makes when the list receives its first
        // entry.
        if (state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        // A change in the peer's requests ends any stall measured so far.
        state->m_stall_start = std::chrono::microseconds{0};
        first = mapBlocksInFlight.erase(first);
    }
}

bool PeerManagerImpl::BlockRequestedFrom(const uint256& hash, NodeId nodeid) const
{
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    return std::any_of(first, last, [nodeid](const auto& entry) { return entry.second.first == nodeid; });
}

// One block spacing, plus half a spacing for each other peer we are downloading from, since they
// share our bandwidth. With a 600-second spacing and three downloading peers the result is 600 +
// 600 * 2 / 2 = 1200 seconds. The maximum makes zero peers count like one, so the number of others
// can't become negative.
std::chrono::microseconds PeerManagerImpl::BlockDownloadTimeout() const
{
    const std::chrono::microseconds spacing{std::chrono::seconds{m_params.GetConsensus().nTargetSpacing}};
    const int32_t others{std::max<int32_t>(m_peers_downloading_from.load(), 1) - 1};
    return spacing + spacing * others / 2;
}

// True once one of the requests for this block went to a peer we connected to ourselves.
// GetPeerRef takes m_peers_mutex under the caller's cs_main, the same order as in FinalizeNode,
// and an id without a Peer is skipped.
bool PeerManagerImpl::BlockRequestedFromOutbound(const uint256& hash)
{
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    for (; first != last; ++first) {
        const NodeId id{first->second.first};
        PeerRef peer{GetPeerRef(id)};
        if (peer && !peer->m_inbound) return true;
    }
    return false;
}

namespace {
/** The index entry of `hash` when it is known with some chain work. */
const CBlockIndex* PeermanKnownWithWork(ChainstateManager& chainman, const uint256& hash)
{
    const CBlockIndex* index{chainman.m_blockman.LookupBlockIndex(hash)};
    return index && index->nChainWork > arith_uint256{0} ? index : nullptr;
}
} // namespace

// A peer may announce a block whose header we don't have yet. Its hash is parked in
// m_last_unknown_block and looked up again here, so that the peer's best known block catches up
// once the header arrives.
void PeerManagerImpl::ResolveUnknownBlockAnnouncement(NodeId nodeid)
{
    NodeSyncState* state{State(nodeid)};
    assert(state != nullptr);
    if (state->m_last_unknown_block.IsNull()) return;
    if (const CBlockIndex* index{PeermanKnownWithWork(m_chainman, state->m_last_unknown_block)}) {
        // On equal work the announced block replaces the older one, so the latest announcement
        // wins a tie.
        if (!state->m_best_known_block || index->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = index;
        }
        // Cleared even when the block has less work than the best one known, because the hash is
        // now resolved and needs no further lookups.
        state->m_last_unknown_block.SetNull();
    }
}

// Updates what we believe the peer has. The parked hash is resolved first: there is room for one
// only, and an unknown new hash overwrites it below.
void PeerManagerImpl::NoteBlockAnnouncement(NodeId nodeid, const uint256& hash)
{
    NodeSyncState* state{State(nodeid)};
    assert(state != nullptr);
    ResolveUnknownBlockAnnouncement(nodeid);
    if (const CBlockIndex* index{PeermanKnownWithWork(m_chainman, hash)}) {
        if (!state->m_best_known_block || index->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = index;
        }
    } else {
        // The newest unknown hash replaces an earlier unresolved one.
        state->m_last_unknown_block = hash;
    }
}

// Blocks on the active chain may be served at any age. A block off it must have passed script
// validation, must not be marked failed, and must be close to our best header, so that
// long-abandoned branches are not handed out.
bool PeerManagerImpl::BlockServingAllowed(const CBlockIndex& block) const
{
    if (m_chainman.ActiveChain().Contains(&block)) return true;
    const CBlockIndex* best{m_chainman.m_best_header};
    // Closeness is measured twice, against the limit of 30 * 24 * 60 * 60 = 2592000 seconds: by
    // the timestamps, which miners choose, and by the time the work between the two blocks
    // represents. Without a best header there is nothing to compare with and the answer is false.
    return !(block.nStatus & BLOCK_FAILED_MASK) && block.HasValidity(BLOCK_VALID_SCRIPTS) && best &&
           best->BlockTime() - block.BlockTime() < PEERMAN_HISTORICAL_BLOCK_AGE &&
           ProofEquivalentSeconds(*best, block, *best, m_params.GetConsensus()) < PEERMAN_HISTORICAL_BLOCK_AGE;
}

// With a 600-second spacing the tip must be younger than 20 * 600 = 12000 seconds, or 200 minutes.
// No tip at all counts as not recent.
bool PeerManagerImpl::TipIsRecent() const
{
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    return tip && tip->BlockTime() > GetTime<std::chrono::seconds>().count() -
                                         m_params.GetConsensus().nTargetSpacing * PEERMAN_RECENT_TIP_SPACINGS;
}

// ---------------------------------------------------------------------------------------------------------------
// Public queries

bool PeerManagerImpl::CopyNodeStateStats(NodeId nodeid, NodeStateStats& stats) const
{
    {
        // Two records are read one after the other under different locks, so the peer can be
        // finalized in between. In that case the method returns false with part of the stats
        // already filled in, and callers must discard them.
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        const NodeSyncState* state{State(nodeid)};
        if (!state) return false;
        // -1 stands for "no block known", which keeps it apart from the genesis block at height 0.
        stats.nSyncHeight = state->m_best_known_block ? state->m_best_known_block->nHeight : -1;
        stats.nCommonHeight = state->m_last_common_block ? state->m_last_common_block->nHeight : -1;
        for (const InFlightBlock& entry : state->m_blocks_in_flight) {
            if (entry.m_block) stats.vHeightInFlight.push_back(entry.m_block->nHeight);
        }
        stats.m_last_block_announcement = state->m_last_new_block_time;
    }
    PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return false;
    stats.their_services = peer->m_peer_services;
    stats.m_starting_height = peer->m_start_height;
    const auto ping_sent{peer->m_ping_sent_time.load()};
    // A wait is reported only while a ping is outstanding. Peers too old for ping nonces keep
    // m_ping_nonce at zero and so show none.
    stats.m_ping_wait = peer->m_ping_nonce != 0 && ping_sent.count() != 0
                            ? GetTime<std::chrono::microseconds>() - ping_sent
                            : std::chrono::microseconds{0};
    // A peer without relay state is reported as taking no transactions and having no fee filter,
    // rather than leaving the caller's values in place.
    if (TxAnnounceState* tx_relay{peer->TxRelayState()}) {
        std::lock_guard<std::recursive_mutex> lock(tx_relay->m_filter_mutex);
        stats.m_relay_txs = tx_relay->m_tx_relay_wanted;
        stats.m_fee_filter_received = tx_relay->m_peer_feefilter;
    } else {
        stats.m_relay_txs = false;
        stats.m_fee_filter_received = 0;
    }
    stats.m_addr_processed = peer->m_addr_accepted_count;
    stats.m_addr_rate_limited = peer->m_addr_dropped_count;
    stats.m_addr_relay_enabled = peer->m_addr_relay_on;
    {
        std::lock_guard<std::mutex> lock(peer->m_lowwork_sync_mutex);
        // Outside a low-work header sync the caller's presync_height is left untouched.
        if (peer->m_lowwork_sync) stats.presync_height = peer->m_lowwork_sync->GetPresyncHeight();
    }
    stats.time_offset = peer->m_clock_offset;
    {
        std::lock_guard<std::mutex> lock(peer->m_misbehaviour_mutex);
        // The flag is cleared by the next send pass, so the score is visible only between the
        // offence and that pass.
        stats.m_misbehavior_score = peer->m_discourage_pending ? INVALID_BLOCK_DOS_SCORE : 0;
    }
    return true;
}

void PeerManagerImpl::SetOrphanLimit(int32_t limit)
{
    // Not under g_message_processing_mutex: the message handler holds it for its whole life, so an RPC thread
    // waiting for it would wait until shutdown. The orphanage is guarded by m_txdownload_mutex alone.
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    std::lock_guard<std::mutex> txlock(m_txdownload_mutex);
    // Negative limits become zero before the conversion to unsigned; -1 would otherwise turn into
    // 4294967295.
    m_txdownload.SetOrphanLimit(static_cast<uint32_t>(std::max(limit, 0)));
}

std::vector<TxOrphanage::OrphanInfo> PeerManagerImpl::ListOrphanTransactions()
{
    std::lock_guard<std::mutex> lock(m_txdownload_mutex);
    return m_txdownload.ListOrphans();
}

PeerManagerInfo PeerManagerImpl::GetPeerManagerInfo() const
{
    return PeerManagerInfo{.median_outbound_time_offset = m_outbound_time_offsets.Median(),
                           .ignores_incoming_txs = m_options.blocks_only};
}

// Only marks the peers. MaybeSendPing sends the ping on each peer's next send pass, even if an
// earlier one is still unanswered.
void PeerManagerImpl::QueuePings()
{
    std::lock_guard<std::mutex> lock(m_peers_mutex);
    for (auto& [id, peer] : m_peers) peer->m_ping_requested = true;
}

// The two values are stored one after the other, not as a pair. PushNodeVersion uses the height
// and DesirableServiceFlagsFor the time, so neither needs them to match.
void PeerManagerImpl::SetBestBlock(int32_t height, std::chrono::seconds time)
{
    m_tip_height = height;
    m_tip_time = time;
}

void PeerManagerImpl::UnitTestMisbehaving(NodeId peer_id)
{
    PeerRef peer{GetPeerRef(peer_id)};
    assert(peer != nullptr);
    Misbehaving(*peer, "");
}

// Sets the time by which EvictExtraOutboundPeers ranks full-relay peers. An unknown id is ignored.
void PeerManagerImpl::SetPeerStateValue(NodeId node_id, int64_t seconds)
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    if (NodeSyncState* state{State(node_id)}) state->m_last_new_block_time = seconds;
}

// ---------------------------------------------------------------------------------------------------------------
// Transaction relay pieces the handshake and the interface need

bool PeerManagerImpl::ForEachTxAnnouncePeer(const std::function<bool(Peer&, TxAnnounceState&)>& visit)
{
    // The visitor runs with m_peers_mutex and the peer's m_tx_announce_mutex held. It must not
    // call GetPeerRef or anything else that takes m_peers_mutex, which is not recursive and would
    // deadlock. Returning false ends the walk and becomes the result; a completed walk, even over
    // no peers, gives true.
    std::lock_guard<std::mutex> lock(m_peers_mutex);
    for (auto& [id, peer] : m_peers) {
        TxAnnounceState* tx_relay{peer->TxRelayState()};
        if (!tx_relay) continue;
        std::lock_guard<std::recursive_mutex> announce_lock(tx_relay->m_tx_announce_mutex);
        if (tx_relay->m_next_tx_announce_time.count() == 0) continue; // handshake not complete
        if (!visit(*peer, *tx_relay)) return false;
    }
    return true;
}

// Queues the transaction for each peer past the handshake; SendTxAnnouncements works on the
// announcements in the send pass. Peers that negotiated wtxid relay get the wtxid, others the
// txid, and the filter is asked about that same hash.
void PeerManagerImpl::RelayTransactionInv(const Txid& txid, const Wtxid& wtxid)
{
    ForEachTxAnnouncePeer([&](Peer& peer, TxAnnounceState& tx_relay) {
        const uint256& hash{peer.m_wtxid_announce ? wtxid.ToUint256() : txid.ToUint256()};
        if (!tx_relay.m_tx_known_filter.Contains(hash)) tx_relay.m_tx_announce_queue.insert(hash);
        return true;
    });
}

// The visitor stops at the first peer that wants transactions, which makes the walk return false,
// hence the negation. With no eligible peer the walk completes and the result is false.
bool PeerManagerImpl::HasTxAnnouncePeer()
{
    return !ForEachTxAnnouncePeer([](Peer&, TxAnnounceState& tx_relay) {
        std::lock_guard<std::recursive_mutex> filter_lock(tx_relay.m_filter_mutex);
        return !tx_relay.m_tx_relay_wanted;
    });
}

// Does nothing for a peer without relay state. RelayTransactionInv looks up the wtxid or the txid
// depending on what the peer negotiated, so where the two differ, an entry under the other one
// does not hold back an announcement.
void PeerManagerImpl::MarkTxKnown(Peer& peer, const uint256& hash)
{
    TxAnnounceState* tx_relay{peer.TxRelayState()};
    if (!tx_relay) return;
    std::lock_guard<std::recursive_mutex> lock(tx_relay->m_tx_announce_mutex);
    tx_relay->m_tx_known_filter.Insert(hash);
}

// False for block-relay connections alone, which take no part in address relay. Calling it again
// is harmless: the existing filter is kept, together with what it has recorded.
bool PeerManagerImpl::EnableAddressRelay(const CNode& node, Peer& peer)
{
    if (node.m_conn_type == ConnectionType::BLOCK_RELAY) return false;
    if (!peer.m_addr_relay_on) {
        // The filter before the flag: whoever finds address relay on finds the filter.
        peer.m_addr_known = std::make_unique<RollingBloomFilter>(ADDR_KNOWN_ELEMENTS, ADDR_KNOWN_FP_RATE);
        peer.m_addr_relay_on = true;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Sending

void PeerManagerImpl::PushNodeVersion(CNode& pnode, const Peer& peer)
{
    // Goes out once per connection. For an outbound peer the first send pass triggers it; for an
    // inbound peer it is our answer to a version message that HandleVersion accepted.
    const int64_t now{GetTime<std::chrono::seconds>().count()};
    const uint64_t nonce{pnode.GetLocalNonce()};
    const int32_t height{m_tip_height.load()};
    const NodeId nodeid{pnode.GetId()};
    const CAddress& addr{pnode.m_addr};
    // The address at which we see the peer is repeated to it only when it is publicly routable, is
    // not our proxy and fits the 16-byte field. Otherwise zeros and port 0 take its place.
    const bool send_addr{addr.IsPubliclyRoutable() && !IsConfiguredProxyAddress(addr) && addr.FitsLegacyFormat()};
    std::array<uint8_t, 16> their_addr{};
    uint16_t their_port{0};
    if (send_addr) {
        their_addr = addr.ToLegacy16Bytes();
        their_port = addr.GetPort();
    }
    // This flag is our promise about transactions. HandleSendTxRcncl applies the same check and
    // disconnects a peer that proposes reconciliation although we said no here.
    const bool tx_relay{!RefusesTransactionsFrom(pnode)};
    const std::array<uint8_t, 16> zero_addr{};
    const uint64_t services{peer.m_local_services};

    CSerializedNetMsg msg;
    msg.m_type = NetMsgType::VERSION;
    {
        VectorWriter w{msg.data, 0};
        // The order mirrors the reads in HandleVersion. After the timestamp come the receiver's
        // services, address and port, then our own in the same layout, 8 + 16 + 2 = 26 bytes each.
        // Ports are big-endian, unlike the other integers, and our own address is left as zeros.
        w << PROTOCOL_VERSION << services << now << addr.nServices << their_addr
          << Using<BigEndianFormatter<2>>(their_port) << services << zero_addr
          << Using<BigEndianFormatter<2>>(uint16_t{0}) << nonce;
        WriteCompactSize(w, g_network_version_string.size());
        w.write(std::as_bytes(std::span{g_network_version_string}));
        w << height << tx_relay;
    }
    m_connman.PushMessage(&pnode, std::move(msg));

    if (VNLog::g_log_ip_addresses) {
        // When the address was withheld from the message, the log shows an empty one too, so the
        // line reports what was really sent.
        const CService them{send_addr ? static_cast<const CService&>(addr) : CService{}};
        LogDebug(VNLog::NET, "send version message: version %d, blocks=%d, them=%s, txrelay=%d, peer=%d\n",
                 PROTOCOL_VERSION, height, them.AddressPortText(), tx_relay, nodeid);
    } else {
        LogDebug(VNLog::NET, "send version message: version %d, blocks=%d, txrelay=%d, peer=%d\n", PROTOCOL_VERSION,
                 height, tx_relay, nodeid);
    }
}

// Either drops a peer whose ping went unanswered for too long, or sends a new ping if one is due.
// A nonzero m_ping_nonce means that an answer is outstanding, so the timeout can't strike a peer
// that owes none.
void PeerManagerImpl::MaybeSendPing(CNode& node_to, Peer& peer, std::chrono::microseconds now)
{
    if (m_connman.ShouldCheckInactivity(node_to, now) && peer.m_ping_nonce != 0 &&
        now > peer.m_ping_sent_time.load() + PING_TIMEOUT_INTERVAL) {
        const double waited{std::chrono::duration<double>(now - peer.m_ping_sent_time.load()).count()};
        PeermanDisconnect(node_to, "ping timeout: %fs, %s", waited);
        return;
    }
    // A ping requested by QueuePings goes out even while another is outstanding and replaces its
    // nonce; the late answer to the older one then counts as a mismatch in HandlePong. Without a
    // request, the interval must have passed and no ping may be open.
    const bool due{peer.m_ping_requested || (peer.m_ping_nonce == 0 && now > peer.m_ping_sent_time.load() + PING_INTERVAL)};
    if (!due) return;
    // Zero is reserved for "no ping outstanding", so the draw is repeated until the nonce differs
    // from it.
    uint64_t nonce{0};
    {
        FastRandomContext rng;
        while (nonce == 0) nonce = rng.Next64();
    }
    peer.m_ping_requested = false;
    peer.m_ping_sent_time = now;
    if (node_to.GetCommonVersion() > BIP0031_VERSION) {
        peer.m_ping_nonce = nonce;
        PushNetMessage(node_to, NetMsgType::PING, nonce);
    } else {
        // Such a peer is sent a ping without a nonce and is not expected to answer, so nothing is
        // marked outstanding and no timeout can follow.
        peer.m_ping_nonce = 0;
        PushNetMessage(node_to, NetMsgType::PING);
    }
}

void PeerManagerImpl::SendMessages(CNode& node) { SendMessagesPass(node); }

// One round of sending for one peer. Each step may end the round, so the order sets the
// priorities: verdict, version, handshake gate, liveness, then announcements and requests. False
// is returned only when the peer has no Peer record; a round that ended early still gives true.
bool PeerManagerImpl::SendMessagesPass(CNode& node)
{
    CNode* const pto{&node};
    PeerRef peer{GetPeerRef(pto->GetId())};
    if (!peer) return false;
    // Comes first, so that a peer about to be dropped is sent nothing more.
    if (MaybeDiscourageAndDisconnect(*pto, *peer)) return true;
    // We speak first on connections we opened. ProcessMessages leaves an outbound peer's messages
    // queued until this flag is set.
    if (pto->m_conn_type != ConnectionType::INBOUND && !peer->m_version_sent) {
        PushNodeVersion(*pto, *peer);
        peer->m_version_sent = true;
    }
    if (!pto->m_handshake_done || pto->m_disconnect) return true;

    const auto now{GetTime<std::chrono::microseconds>()};
    if (pto->m_conn_type == ConnectionType::ADDR_FETCH &&
        now - std::chrono::seconds{pto->m_connected} > ADDR_FETCH_LIFETIME) {
        PeermanDisconnect(*pto, "addrfetch connection timeout, %s\n");
        return true;
    }
    MaybeSendPing(*pto, *peer, now);
    // MaybeSendPing may just have timed the peer out.
    if (pto->m_disconnect) return true;
    MaybeSendAddr(*pto, *peer, now);

    MaybeSendSendHeaders(*pto, *peer);
    {
        // Covers the steps that work on the sync state or the chain; the feature, address and fee
        // filter messages around this block are sent without it.
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        NodeSyncState& state{*State(pto->GetId())};
        // Gives the header steps below a starting point when no best header has been recorded yet.
        if (!m_chainman.m_best_header) m_chainman.m_best_header = m_chainman.ActiveTip();
        const bool serves_blocks{(peer->m_peer_services.load() & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
        // Preferred peers always qualify. Another peer that serves blocks qualifies only when no
        // preferred peer exists or when nothing at all is in flight, so that an ordinary inbound
        // peer can still move a node that has no better source.
        const bool sync_peer{state.m_preferred_download ||
                             (serves_blocks && pto->m_conn_type != ConnectionType::ADDR_FETCH &&
                              (m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty()))};
        MaybeStartHeadersSync(*pto, *peer, state, sync_peer, now);
        // Blocks and transactions share this vector. The block announcements run first and so come
        // ahead of the transactions; whatever is left over goes out in one message.
        std::vector<CInv> inv;
        SendBlockAnnouncements(*pto, *peer, state, inv);
        SendTxAnnouncements(*pto, *peer, now, inv);
        if (!inv.empty()) PushNetMessage(*pto, NetMsgType::INV, inv);
        // True means that the peer is finished with, so it must not be given new block requests.
        if (CheckDownloadTimeouts(*pto, *peer, state, now)) return true;
        ConsiderEviction(*pto, *peer, GetTime<std::chrono::seconds>());
        RequestBlocksAndTransactions(*pto, *peer, state, sync_peer, now);
    }
    MaybeSendFeeFilter(*pto, *peer, now);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The message loop and dispatch

bool PeerManagerImpl::ProcessMessages(CNode& node, std::atomic<bool>& interruptMsgProc)
{
    // Does one piece of work and then returns, so that a busy peer can't hold up the others. The
    // result tells the caller whether this peer has more to do right away; false also covers a
    // missing peer, an interruption and a connection marked for closing.
    CNode* const pfrom{&node};
    PeerRef peer{GetPeerRef(pfrom->GetId())};
    if (!peer) return false;
    // An outbound peer's messages wait until our version went out.
    if (pfrom->m_conn_type != ConnectionType::INBOUND && !peer->m_version_sent) return false;
    {
        // Requests left over from earlier getdata messages are served before a new message is
        // read.
        std::lock_guard<std::mutex> lock(peer->m_getdata_mutex);
        if (!peer->m_getdata_queue.empty()) ProcessGetDataQueue(*pfrom, *peer, interruptMsgProc);
    }
    bool orphan_work{false};
    {
        // Reconsidering orphans takes cs_main; most passes have none to reconsider.
        std::lock_guard<std::mutex> lock(m_txdownload_mutex);
        orphan_work = m_txdownload.HasOrphanWork(peer->m_id);
    }
    const bool processed_orphan{orphan_work && ProcessOrphanTx(*peer)};
    if (pfrom->m_disconnect) return false;
    // An orphan counts as the work of this pass. The caller comes back at once, and the next
    // message waits until then.
    if (processed_orphan) return true;
    {
        std::lock_guard<std::mutex> lock(peer->m_getdata_mutex);
        // While requests remain unanswered no new message is taken, which keeps the answers in
        // order and stops the queue from growing with every further getdata.
        if (!peer->m_getdata_queue.empty()) return true;
    }
    // While sending is paused no message is read either, since its answer would add to what is
    // already waiting.
    if (pfrom->m_pause_send) return false;

    auto poll_result{pfrom->PopProcessMessage()};
    if (!poll_result) return false;
    CNetMessage& msg{poll_result->first};
    bool more_work{poll_result->second};
    // Captured before the dispatch, because the handlers consume the stream as they read it.
    if (m_options.capture_messages) {
        CaptureMessageHook(pfrom->m_addr, msg.m_type,
                           std::span{reinterpret_cast<const unsigned char*>(msg.m_recv.data()), msg.m_recv.size()},
                           /*is_incoming=*/true);
    }

    // Reading past the end of a truncated message, or an oversized length such as the user agent
    // limit in HandleVersion, throws. The exception ends this message only: it is logged, the
    // connection stays up, and more_work still says whether further messages are queued.
    try {
        ProcessMessage(*pfrom, msg.m_type, msg.m_recv, msg.m_time, interruptMsgProc, msg.m_block, msg.m_block_bytes);
        if (interruptMsgProc) return false;
        {
            std::lock_guard<std::mutex> lock(peer->m_getdata_mutex);
            if (!peer->m_getdata_queue.empty()) more_work = true;
        }
        {
            std::lock_guard<std::mutex> lock(m_txdownload_mutex);
            if (m_txdownload.HasOrphanWork(peer->m_id)) more_work = true;
        }
    } catch (const std::exception& e) {
        // The name from type_info is implementation-defined text; a leading '*' is a marker in it
        // and is dropped for the log.
        std::string type_name{typeid(e).name()};
        if (!type_name.empty() && type_name.front() == '*') type_name.erase(0, 1);
        LogDebug(VNLog::NET, "%s(%s, %llu bytes): Exception '%s' (%s) caught\n", "ProcessMessages",
                 PeermanSanitizedType(msg.m_type), msg.m_message_size, e.what(), type_name);
    } catch (...) {
        LogDebug(VNLog::NET, "%s(%s, %llu bytes): Unknown exception caught\n", "ProcessMessages",
                 PeermanSanitizedType(msg.m_type), msg.m_message_size);
    }
    return more_work;
}

namespace {
/** What the dispatcher does with a type accepted after "verack". */
enum class PeermanRow {
    PING,
    PONG,
    FEEFILTER,
    GETBLOCKTXN,
    CMPCTBLOCK,
    BLOCKTXN,
    GETCFILTERS,
    GETCFHEADERS,
    GETCFCHECKPT,
    TX,
    MEMPOOL,
    FILTERLOAD,
    FILTERADD,
    FILTERCLEAR,
    INV,
    GETDATA,
    GETBLOCKS,
    GETHEADERS,
    HEADERS,
    BLOCK,
    NOTFOUND,
    ADDR,
    GETADDR,
};

/** The types handled after "verack", in the order of their comparison. */
const std::vector<std::pair<std::string_view, PeermanRow>>& PeermanDispatchTable()
{
    // "addr" and "addrv2" share one row, which is why HandleAddr is given the message type as
    // well. A new type needs an entry here and a case in the switch of ProcessMessage; without the
    // entry it ends as an unknown command.
    static const std::vector<std::pair<std::string_view, PeermanRow>> table{
        {NetMsgType::ADDR, PeermanRow::ADDR},         {NetMsgType::ADDRV2, PeermanRow::ADDR},
        {NetMsgType::INV, PeermanRow::INV},         {NetMsgType::GETDATA, PeermanRow::GETDATA},
        {NetMsgType::GETBLOCKS, PeermanRow::GETBLOCKS},   {NetMsgType::GETBLOCKTXN, PeermanRow::GETBLOCKTXN},
        {NetMsgType::GETHEADERS, PeermanRow::GETHEADERS},  {NetMsgType::TX, PeermanRow::TX},
        {NetMsgType::CMPCTBLOCK, PeermanRow::CMPCTBLOCK},  {NetMsgType::BLOCKTXN, PeermanRow::BLOCKTXN},
        {NetMsgType::HEADERS, PeermanRow::HEADERS},     {NetMsgType::BLOCK, PeermanRow::BLOCK},
        {NetMsgType::GETADDR, PeermanRow::GETADDR},       {NetMsgType::MEMPOOL, PeermanRow::MEMPOOL},
        {NetMsgType::PING, PeermanRow::PING},         {NetMsgType::PONG, PeermanRow::PONG},
        {NetMsgType::FILTERLOAD, PeermanRow::FILTERLOAD},  {NetMsgType::FILTERADD, PeermanRow::FILTERADD},
        {NetMsgType::FILTERCLEAR, PeermanRow::FILTERCLEAR}, {NetMsgType::FEEFILTER, PeermanRow::FEEFILTER},
        {NetMsgType::GETCFILTERS, PeermanRow::GETCFILTERS},
        {NetMsgType::GETCFHEADERS, PeermanRow::GETCFHEADERS},
        {NetMsgType::GETCFCHECKPT, PeermanRow::GETCFCHECKPT},
        {NetMsgType::NOTFOUND, PeermanRow::NOTFOUND},
    };
    return table;
}
} // namespace

// For callers that have only the serialized message and no block that was already read from it.
void PeerManagerImpl::ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
{
    ProcessMessage(pfrom, msg_type, vRecv, time_received, interrupt, /*block_read=*/nullptr, /*block_bytes=*/0);
}

void PeerManagerImpl::ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interrupt,
                                     const std::shared_ptr<const CBlock>& block_read, uint64_t block_bytes)
{
    if (PeermanNetDebug()) {
        LogDebug(VNLog::NET, "received: %s (%u bytes) peer=%d\n", PeermanSanitizedType(msg_type), vRecv.size(),
                 pfrom.GetId());
    }
    PeerRef peer{GetPeerRef(pfrom.GetId())};
    if (!peer) return;

    // Version is tested first because it is the one message accepted while m_version is still
    // zero. HandleVersion sets that field once its checks have passed, which opens the way for the
    // types below.
    if (msg_type == NetMsgType::VERSION) return HandleVersion(pfrom, *peer, vRecv);
    if (pfrom.m_version == 0) {
        LogDebug(VNLog::NET, "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                 PeermanSanitizedType(msg_type), pfrom.GetId());
        return;
    }
    // From here to the handshake check come the types allowed before verack. "wtxidrelay",
    // "sendaddrv2" and an enabled "sendtxrcncl" are valid only until then, and their handlers
    // disconnect a peer that sends them later; "sendheaders" is accepted at any time after
    // version.
    if (msg_type == NetMsgType::VERACK) return HandleVerack(pfrom, *peer);
    if (msg_type == NetMsgType::SENDHEADERS) {
        peer->m_wants_headers = true;
        return;
    }
    if (msg_type == NetMsgType::SENDCMPCT) return HandleSendCmpct(pfrom, vRecv);
    if (msg_type == NetMsgType::WTXIDRELAY) return HandleWtxidRelay(pfrom, *peer);
    if (msg_type == NetMsgType::SENDADDRV2) return HandleSendAddrV2(pfrom, *peer);
    if (msg_type == NetMsgType::SENDTXRCNCL) return HandleSendTxRcncl(pfrom, *peer, vRecv);

    // Early messages are dropped without penalty, and the peer can still complete the handshake.
    if (!pfrom.m_handshake_done) {
        LogDebug(VNLog::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n",
                 PeermanSanitizedType(msg_type), pfrom.GetId());
        return;
    }
    // Every case returns, so the log line after the loop is reached only by types that are not in
    // the table. Those are ignored and not punished, which leaves room for peers that speak newer
    // extensions.
    for (const auto& [type, row] : PeermanDispatchTable()) {
        if (msg_type != type) continue;
        switch (row) {
        case PeermanRow::PING: return HandlePing(pfrom, vRecv);
        case PeermanRow::PONG: return HandlePong(pfrom, *peer, vRecv, time_received);
        case PeermanRow::FEEFILTER: return HandleFeeFilter(pfrom, *peer, vRecv);
        case PeermanRow::GETBLOCKTXN: return HandleGetBlockTxn(pfrom, *peer, vRecv);
        case PeermanRow::CMPCTBLOCK: return HandleCmpctBlock(pfrom, *peer, vRecv);
        case PeermanRow::BLOCKTXN: return HandleBlockTxn(pfrom, *peer, vRecv);
        case PeermanRow::GETCFILTERS: return ProcessGetCFilters(pfrom, *peer, vRecv);
        case PeermanRow::GETCFHEADERS: return ProcessGetCFHeaders(pfrom, *peer, vRecv);
        case PeermanRow::GETCFCHECKPT: return ProcessGetCFCheckPt(pfrom, *peer, vRecv);
        case PeermanRow::TX: return HandleTx(pfrom, *peer, vRecv);
        case PeermanRow::MEMPOOL: return HandleMempool(pfrom, *peer);
        case PeermanRow::FILTERLOAD: return HandleFilterLoad(pfrom, *peer, vRecv);
        case PeermanRow::FILTERADD: return HandleFilterAdd(pfrom, *peer, vRecv);
        case PeermanRow::FILTERCLEAR: return HandleFilterClear(pfrom, *peer);
        case PeermanRow::INV: return HandleInv(pfrom, *peer, vRecv, interrupt);
        case PeermanRow::GETDATA: return HandleGetData(pfrom, *peer, vRecv, interrupt);
        case PeermanRow::GETBLOCKS: return HandleGetBlocks(pfrom, *peer, vRecv);
        case PeermanRow::GETHEADERS: return HandleGetHeaders(pfrom, *peer, vRecv);
        case PeermanRow::HEADERS: return HandleHeaders(pfrom, *peer, vRecv);
        case PeermanRow::BLOCK: return HandleBlock(pfrom, *peer, vRecv, block_read, block_bytes);
        case PeermanRow::NOTFOUND: return HandleNotFound(pfrom, vRecv);
        case PeermanRow::ADDR: return HandleAddr(pfrom, *peer, msg_type, vRecv, interrupt);
        case PeermanRow::GETADDR: return HandleGetAddr(pfrom, *peer);
        }
    }
    LogDebug(VNLog::NET, "Unknown command \"%s\" from peer=%d\n", PeermanSanitizedType(msg_type), pfrom.GetId());
}

// ---------------------------------------------------------------------------------------------------------------
// The version handshake and feature negotiation

void PeerManagerImpl::HandleVersion(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    // A repeated version message is ignored, not punished. This also guarantees that the steps
    // below, which create relay state and raise counters, run to completion at most once per peer.
    if (pfrom.m_version != 0) {
        LogDebug(VNLog::NET, "redundant version message from peer=%d\n", pfrom.GetId());
        return;
    }
    int32_t version{0};
    uint64_t services{0};
    int64_t time{0};
    std::array<uint8_t, 16> me_bytes{};
    uint16_t me_port{0};
    vRecv >> version >> services >> time;
    vRecv.ignore(8); // the services the peer attributes to us
    vRecv >> me_bytes >> Using<BigEndianFormatter<2>>(me_port);
    CNetAddr me_net;
    me_net.SetFromLegacyIPv6(me_bytes);
    const CService addr_me{me_net, me_port};

    const ConnectionType conn_type{pfrom.m_conn_type};
    // We dialled this address ourselves, so the services offered really belong to it. For an
    // inbound peer no such link exists.
    if (conn_type != ConnectionType::INBOUND) m_addrman.UpdateServices(pfrom.m_addr, services);
    // Only connections opened automatically to obtain data must meet the service requirement.
    // Manual, feeler and inbound peers are accepted with whatever they offer.
    const bool needs_desirable{conn_type == ConnectionType::OUTBOUND_FULL_RELAY ||
                               conn_type == ConnectionType::BLOCK_RELAY || conn_type == ConnectionType::ADDR_FETCH};
    const uint64_t desirable{DesirableServiceFlagsFor(services)};
    // With an old tip, for example, NODE_NETWORK | NODE_WITNESS is expected; a peer offering
    // NODE_NETWORK_LIMITED | NODE_WITNESS then lacks NODE_NETWORK and is dropped.
    if (needs_desirable && (desirable & ~services)) {
        PeermanDisconnect(pfrom, "peer does not offer the expected services (%08x offered, %08x expected), %s\n",
                          services, desirable);
        return;
    }
    if (version < MIN_PEER_PROTO_VERSION) {
        PeermanDisconnect(pfrom, "peer using obsolete version %i, %s\n", version);
        return;
    }

    // The remaining fields are optional: a message may end before any of them, and these defaults
    // then stand. A missing relay flag in particular means that transactions are wanted.
    uint64_t nonce{1};
    std::string user_agent;
    int32_t start_height{-1};
    bool relay{true};
    if (!vRecv.empty()) {
        // 8 bytes of services, 16 of address and 2 of port, as written by PushNodeVersion.
        vRecv.ignore(26); // the peer's own services, address and port
        vRecv >> nonce;
    }
    if (!vRecv.empty()) {
        const uint64_t length{ReadCompactSize(vRecv)};
        // Tested before the resize, so that a length chosen by the peer can't force a large
        // allocation. The exception is caught in ProcessMessages, and with m_version still zero
        // the peer remains without a handshake.
        if (length > 256) throw std::ios_base::failure("String length limit exceeded");
        user_agent.resize(length);
        if (length > 0) vRecv.read(std::as_writable_bytes(std::span{user_agent}));
    }
    if (!vRecv.empty()) vRecv >> start_height;
    if (!vRecv.empty()) {
        // Read as a byte, so any nonzero value counts as true.
        uint8_t relay_byte{0};
        vRecv >> relay_byte;
        relay = relay_byte != 0;
    }
    const std::string clean_subver{FilterSafeChars(user_agent, SafeSet::Printable)};

    if (conn_type == ConnectionType::INBOUND) {
        // Our outbound version messages carry a nonce. Receiving one of our own on an inbound
        // connection means that both ends are this node; the inbound end notices, since it is the
        // first to read a version.
        if (!m_connman.NonceIsForeign(nonce)) {
            LogInfo("connected to self at %s, disconnecting\n", pfrom.m_addr.AddressPortText());
            pfrom.m_disconnect = true;
            return;
        }
        if (addr_me.IsPubliclyRoutable()) MarkLocalAddressSeen(addr_me);
        // An inbound peer learns our version only now, after the service, version and
        // self-connection checks, so a rejected peer gets no answer.
        PushNodeVersion(pfrom, peer);
    }

    // Both sides may use only what both understand, hence the lower number: a peer with a newer
    // version than ours is treated as having ours. PushNetMessage calls and handlers further on
    // rely on this being set.
    pfrom.SetCommonVersion(std::min(version, PROTOCOL_VERSION));
    {
        std::lock_guard<std::mutex> lock(pfrom.m_subver_mutex);
        pfrom.m_clean_subver = clean_subver;
    }
    // From this point ProcessMessage no longer rejects the peer's other messages as premature.
    pfrom.m_version = version;

    // These offers must leave before our verack, which closes the negotiation; our own handlers
    // disconnect a peer that sends them after its verack.
    if (version >= WTXID_RELAY_VERSION) {
        PushNetMessage(pfrom, NetMsgType::WTXIDRELAY);
        PushNetMessage(pfrom, NetMsgType::SENDADDRV2);
    }
    pfrom.m_has_desirable_services = !(desirable & ~services);

    if ((conn_type == ConnectionType::OUTBOUND_FULL_RELAY || conn_type == ConnectionType::BLOCK_RELAY) &&
        !(services & NODE_BLAKE2B)) {
        // The connection manager logs why and marks the node when it cannot keep it.
        if (!m_connman.DemoteToStaleOutbound(pfrom, m_options.max_stale_outbound)) return;
    }

    peer.m_peer_services = services;
    pfrom.SetPeerSeenAddress(addr_me);
    peer.m_start_height = start_height;

    // Relay state exists only for peers that may receive transactions. One that declined them gets
    // it as well when we offer it bloom filters, since under BIP37 loading a filter can turn relay
    // on later; until then m_tx_relay_wanted stays false. Without the state nothing is ever queued
    // for the peer.
    if (conn_type != ConnectionType::FEELER && conn_type != ConnectionType::BLOCK_RELAY &&
        (relay || (peer.m_local_services & NODE_BLOOM))) {
        TxAnnounceState* tx_relay{peer.EnableTxRelay()};
        std::lock_guard<std::recursive_mutex> lock(tx_relay->m_filter_mutex);
        tx_relay->m_tx_relay_wanted = relay;
        if (relay) pfrom.m_relays_txs = true;
    }

    if (version >= WTXID_RELAY_VERSION && m_reconciliation && conn_type != ConnectionType::ADDR_FETCH &&
        !m_options.blocks_only) {
        // Stays false for a peer without relay state, so reconciliation is offered only to peers
        // that want transactions.
        bool wants_relay{false};
        if (TxAnnounceState* tx_relay{peer.TxRelayState()}) {
            std::lock_guard<std::recursive_mutex> lock(tx_relay->m_filter_mutex);
            wants_relay = tx_relay->m_tx_relay_wanted;
        }
        if (wants_relay) {
            // The salt is registered before the offer leaves, so that the peer's answer finds it
            // in HandleSendTxRcncl. Both must happen ahead of the verack below.
            const uint64_t salt{m_reconciliation->PreRegisterPeer(pfrom.GetId())};
            PushNetMessage(pfrom, NetMsgType::SENDTXRCNCL, RECONCILIATION_VERSION, salt);
        }
    }

    // Ends our side of the negotiation, so every optional feature message has to be pushed above
    // this line.
    PushNetMessage(pfrom, NetMsgType::VERACK);

    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        NodeSyncState* state{State(pfrom.GetId())};
        assert(state != nullptr);
        // Outbound peers and inbound ones with the noban permission are preferred for downloads if
        // they serve blocks; address-fetch connections never are. HandleVerack passes this flag
        // on, so it must be settled before the verack is processed.
        state->m_preferred_download = (conn_type != ConnectionType::INBOUND ||
                                       pfrom.HasPermission(NetPermissionFlags::NoBan)) &&
                                      conn_type != ConnectionType::ADDR_FETCH &&
                                      (services & (NODE_NETWORK | NODE_NETWORK_LIMITED));
        // FinalizeNode subtracts according to the same flag, so changing the flag later without
        // adjusting the count would break the balance.
        m_num_preferred_download_peers += state->m_preferred_download ? 1 : 0;
    }

    if (conn_type != ConnectionType::INBOUND) {
        if (conn_type != ConnectionType::BLOCK_RELAY) {
            // Address relay is switched on before the request goes out, so the filter exists when
            // the reply arrives.
            EnableAddressRelay(pfrom, peer);
            PushNetMessage(pfrom, NetMsgType::GETADDR);
            peer.m_getaddr_requested = true;
            // The reply to our own request can be large; the extra tokens let it through the
            // address rate limit.
            peer.m_addr_tokens += GETADDR_TOKEN_BONUS;
        }
        m_addrman.Good(pfrom.m_addr);
    }

    LogDebug(VNLog::NET, "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, peer=%d%s%s%s\n",
             FilterSafeChars(clean_subver, SafeSet::Default, /*escape=*/true), version, start_height,
             addr_me.AddressPortText(), relay, pfrom.GetId(), VNLog::g_log_ip_addresses ? "," : "",
             pfrom.PeerAddressSuffix(VNLog::g_log_ip_addresses), PeermanMappedAsText(m_connman, pfrom));

    // Positive when the peer's clock is ahead: peer time 1000 against our 990 gives +10 seconds. A
    // negative timestamp counts as zero.
    const auto offset{std::chrono::seconds{std::max<int64_t>(time, 0)} - GetTime<std::chrono::seconds>()};
    peer.m_clock_offset = offset;
    // Only peers we chose to connect to contribute, so strangers connecting in can't shift the
    // median or trigger the clock warning.
    if (conn_type != ConnectionType::INBOUND) {
        m_outbound_time_offsets.Add(offset);
        m_outbound_time_offsets.WarnIfOutOfSync();
    }

    if (version <= FINAL_ALERT_VERSION) {
        CSerializedNetMsg alert;
        alert.m_type = "alert";
        alert.data = FinalAlertPayload();
        m_connman.PushMessage(&pfrom, std::move(alert));
    }

    // A feeler only had to prove that the address answers, and that was recorded by Good above.
    // Dropping it here means that it never reaches HandleVerack.
    if (conn_type == ConnectionType::FEELER) {
        PeermanDisconnect(pfrom, "feeler connection completed, %s\n");
    }
}

// Completes the handshake: settles the negotiated features, registers the peer for transaction
// download and then opens the gate for all other message types. It is reached only after a version
// message, as ProcessMessage checks that first.
void PeerManagerImpl::HandleVerack(CNode& pfrom, Peer& peer)
{
    if (pfrom.m_handshake_done) {
        LogDebug(VNLog::NET, "ignoring redundant verack message from peer=%d\n", pfrom.GetId());
        return;
    }
    // Inbound connections are reported only with debug logging on, since anyone can open them and
    // fill the log.
    if (pfrom.m_conn_type != ConnectionType::INBOUND || PeermanNetDebug()) {
        LogInfo("New %s %s peer connected: version: %d, blocks=%d, peer=%d%s%s%s\n",
                ConnectionTypeName(pfrom.m_conn_type), TransportKindAsString(pfrom.m_transport->TransportInfo().kind),
                pfrom.m_version.load(), peer.m_start_height.load(), pfrom.GetId(),
                VNLog::g_log_ip_addresses ? "," : "", pfrom.PeerAddressSuffix(VNLog::g_log_ip_addresses),
                PeermanMappedAsText(m_connman, pfrom));
    }
    if (pfrom.GetCommonVersion() >= SHORT_IDS_BLOCKS_VERSION) {
        // We offer compact blocks, but do not ask for high-bandwidth announcements.
        PushNetMessage(pfrom, NetMsgType::SENDCMPCT, false, CMPCTBLOCKS_VERSION);
    }
    // Reconciliation needs wtxid relay, but the two messages may arrive in either order. Only now,
    // with negotiation closed, can it be said that one is missing, and then the half-finished
    // registration is dropped.
    if (m_reconciliation && (!peer.m_wtxid_announce || !m_reconciliation->IsRegistered(pfrom.GetId()))) {
        m_reconciliation->ForgetPeer(pfrom.GetId());
    }
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        const NodeSyncState* state{State(pfrom.GetId())};
        assert(state != nullptr);
        std::lock_guard<std::mutex> txlock(m_txdownload_mutex);
        // The download tracker is told the preference and the hash kind once, at this point. That
        // is why HandleWtxidRelay refuses to change the kind after verack.
        m_txdownload.PeerConnected(pfrom.GetId(),
                                   node::TxDownloadPeerFlags{.m_preferred = state->m_preferred_download,
                                                             .m_relay_permission =
                                                                 pfrom.HasPermission(NetPermissionFlags::Relay),
                                                             .m_wtxid_relay = peer.m_wtxid_announce});
    }
    // Set last, so that code testing the flag finds the peer fully registered.
    pfrom.m_handshake_done = true;
}

// Switches the peer to wtxid announcements. This must happen before verack, because from then on
// queued hashes and the download tracker rely on the kind chosen.
void PeerManagerImpl::HandleWtxidRelay(CNode& pfrom, Peer& peer)
{
    if (pfrom.m_handshake_done) {
        PeermanDisconnect(pfrom, "wtxidrelay received after verack, %s\n");
        return;
    }
    if (pfrom.GetCommonVersion() >= WTXID_RELAY_VERSION) {
        // The exchange returns the previous value, so a repeated message can't raise the counter
        // twice; FinalizeNode lowers it just once.
        if (!peer.m_wtxid_announce.exchange(true)) {
            ++m_wtxid_relay_peers;
        } else {
            LogDebug(VNLog::NET, "ignoring duplicate wtxidrelay from peer=%d\n", pfrom.GetId());
        }
    } else {
        LogDebug(VNLog::NET, "ignoring wtxidrelay due to old common version=%d from peer=%d\n",
                 pfrom.GetCommonVersion(), pfrom.GetId());
    }
}

// Accepted at any protocol version, but only before verack. A repeated message sets the same flag
// again.
void PeerManagerImpl::HandleSendAddrV2(CNode& pfrom, Peer& peer)
{
    if (pfrom.m_handshake_done) {
        PeermanDisconnect(pfrom, "sendaddrv2 received after verack, %s\n");
        return;
    }
    peer.m_addrv2_wanted = true;
}

// The checks run from "not our concern" to "breaks the protocol": with the feature off the message
// is ignored, while a late one, or one that contradicts either side's relay flag, costs the
// connection. The payload is read only after that.
void PeerManagerImpl::HandleSendTxRcncl(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (!m_reconciliation) {
        LogDebug(VNLog::NET,
                 "sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled\n",
                 pfrom.GetId());
        return;
    }
    if (pfrom.m_handshake_done) {
        PeermanDisconnect(pfrom, "sendtxrcncl received after verack, %s\n");
        return;
    }
    if (RefusesTransactionsFrom(pfrom)) {
        PeermanDisconnect(pfrom, "sendtxrcncl received to which we indicated no tx relay, %s\n");
        return;
    }
    // No relay state means that the peer asked for no transactions, so false is the right default.
    bool wants_relay{false};
    if (TxAnnounceState* tx_relay{peer.TxRelayState()}) {
        std::lock_guard<std::recursive_mutex> lock(tx_relay->m_filter_mutex);
        wants_relay = tx_relay->m_tx_relay_wanted;
    }
    if (!wants_relay) {
        PeermanDisconnect(pfrom, "sendtxrcncl received which indicated no tx relay to us, %s\n");
        return;
    }
    uint32_t peer_version{0};
    uint64_t remote_salt{0};
    vRecv >> peer_version >> remote_salt;
    // An unexpected signal is tolerated: HandleVersion does not pre-register a peer below
    // WTXID_RELAY_VERSION, for instance, and such a peer ends in the first case. A second
    // registration or an invalid proposal is a violation and disconnects.
    switch (m_reconciliation->RegisterPeer(pfrom.GetId(), pfrom.m_conn_type == ConnectionType::INBOUND, peer_version,
                                           remote_salt)) {
    case ReconciliationRegisterResult::NOT_PREREGISTERED:
        LogDebug(VNLog::NET, "Ignore unexpected txreconciliation signal from peer=%d\n", pfrom.GetId());
        break;
    case ReconciliationRegisterResult::REGISTERED:
        break;
    case ReconciliationRegisterResult::ALREADY_REGISTERED:
        PeermanDisconnect(pfrom,
                          "txreconciliation protocol violation (sendtxrcncl received from already registered peer), "
                          "%s\n");
        break;
    case ReconciliationRegisterResult::PROTOCOL_VIOLATION:
        PeermanDisconnect(pfrom, "txreconciliation protocol violation, %s\n");
        break;
    }
}

// An amount outside the money range is dropped without penalty and leaves the previous filter in
// force. A peer without relay state has nowhere to keep the value, but the message is still
// logged.
void PeerManagerImpl::HandleFeeFilter(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    CAmount new_filter{0};
    vRecv >> new_filter;
    if (!MoneyRange(new_filter)) return;
    if (TxAnnounceState* tx_relay{peer.TxRelayState()}) tx_relay->m_peer_feefilter = new_filter;
    LogDebug(VNLog::NET, "received: feefilter of %s from peer=%d\n", CFeeRate{new_filter}.ToString(), pfrom.GetId());
}

// The nonce is echoed so that the sender can match the answer to its ping. Peers up to
// BIP0031_VERSION send pings without one and expect no answer.
void PeerManagerImpl::HandlePing(CNode& pfrom, DataStream& vRecv)
{
    if (pfrom.GetCommonVersion() <= BIP0031_VERSION) return;
    uint64_t nonce{0};
    vRecv >> nonce;
    PushNetMessage(pfrom, NetMsgType::PONG, nonce);
}

// Matches the answer to the ping recorded by MaybeSendPing. Finished means that the outstanding
// ping is settled, whether measured or given up; otherwise waiting continues. If ping A was
// followed by a requested ping B, the pong for A is a mismatch and changes nothing, and the pong
// for B finishes.
void PeerManagerImpl::HandlePong(CNode& pfrom, Peer& peer, DataStream& vRecv, std::chrono::microseconds time_received)
{
    const size_t avail{vRecv.size()};
    const uint64_t expected{peer.m_ping_nonce.load()};
    uint64_t nonce{0};
    bool finished{false};
    std::string problem;
    // Too short to hold a nonce, so it can't be matched; the ping is given up rather than left to
    // run into the timeout.
    if (avail < sizeof(nonce)) {
        problem = "Short payload";
        finished = true;
    } else {
        vRecv >> nonce;
        if (expected == 0) {
            problem = "Unsolicited pong without ping";
        } else if (nonce == expected) {
            finished = true;
            // The time of receipt is used, not the current time, so waiting in the queue does not
            // lengthen the measured ping. A clock set back in between makes the difference
            // negative, and such a value is not reported to the node.
            const auto ping_time{time_received - peer.m_ping_sent_time.load()};
            if (ping_time.count() >= 0) {
                pfrom.PongReceived(ping_time);
            } else {
                problem = "Timing mishap";
            }
        } else if (nonce == 0) {
            // We never send a zero nonce, so this answer matches no ping of ours, yet it ends the
            // wait.
            problem = "Nonce zero";
            finished = true;
        } else {
            problem = "Nonce mismatch"; // overlapping pings are normal
        }
    }
    if (!problem.empty()) {
        LogDebug(VNLog::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n", pfrom.GetId(), problem,
                 expected, nonce, avail);
    }
    if (finished) peer.m_ping_nonce = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Validation events and scheduled tasks

void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    // Recorded during initial download as well, so that version messages and the service
    // requirement follow the real tip; only the announcements below are skipped.
    SetBestBlock(new_tip->nHeight, std::chrono::seconds{new_tip->BlockTime()});
    if (initial_download) return;
    std::vector<uint256> hashes; // newest first
    // Collects the blocks that are new since the fork, walking back from the tip. If there are
    // more than the limit, the newest are the ones kept.
    for (const CBlockIndex* index{new_tip}; index && index != fork; index = index->pprev) {
        hashes.push_back(index->GetBlockHash());
        if (hashes.size() == MAX_BLOCKS_TO_ANNOUNCE) break;
    }
    {
        std::lock_guard<std::mutex> lock(m_peers_mutex);
        for (auto& [id, peer] : m_peers) {
            std::lock_guard<std::mutex> announce_lock(peer->m_block_announce_mutex);
            // Inserted in reverse, so that each peer's queue runs from parent to child as headers
            // must. With the tip at 105 and the fork at 102 the walk yields 105, 104, 103 and the
            // queue receives 103, 104, 105.
            peer->m_block_header_queue.insert(peer->m_block_header_queue.end(), hashes.rbegin(), hashes.rend());
        }
    }
    // Wakes the message handler, so that the send pass announces the blocks without waiting for
    // its next turn.
    m_connman.SignalMessageHandler();
}

void PeerManagerImpl::ActiveTipChange(const CBlockIndex&, bool initial_download)
{
    if (initial_download) return;
    std::lock_guard<std::mutex> lock(m_txdownload_mutex);
    m_txdownload.OnTipChanged();
}

void PeerManagerImpl::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                                     const CBlockIndex*)
{
    // Placed before the role check, so blocks connected by the background chainstate also count as
    // progress in the stale tip check.
    m_tip_update_time = GetTime<std::chrono::seconds>();
    auto old_timeout{m_stall_timeout.load()};
    if (old_timeout != BLOCK_STALLING_TIMEOUT_DEFAULT) {
        // Each connected block shrinks a raised timeout towards the default and never below it.
        // Were the factor 0.5 and the default 2 seconds, 8 seconds would become 4, then 2, and
        // stay there. The cast drops fractions of a second.
        const auto new_timeout{std::max(std::chrono::duration_cast<std::chrono::seconds>(
                                            old_timeout * BLOCK_STALLING_TIMEOUT_DECAY),
                                        BLOCK_STALLING_TIMEOUT_DEFAULT)};
        // If another thread changed the timeout since it was loaded, its value stands and this
        // reduction is skipped.
        if (m_stall_timeout.compare_exchange_strong(old_timeout, new_timeout)) {
            LogDebug(VNLog::NET, "Decreased stalling timeout to %d seconds\n", new_timeout.count());
        }
    }
    // The background chainstate connects old blocks, which have no bearing on the transactions
    // being downloaded now.
    if (role == ChainstateRole::BACKGROUND) return;
    std::lock_guard<std::mutex> lock(m_txdownload_mutex);
    m_txdownload.OnBlockConnected(*block);
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*)
{
    std::lock_guard<std::mutex> lock(m_txdownload_mutex);
    m_txdownload.OnBlockDisconnected();
}

namespace {
// The result lies from UNBROADCAST_DELAY up to, but not including, that delay plus the maximum
// jitter. The randomness keeps rebroadcasts from following a recognizable rhythm.
std::chrono::milliseconds PeermanRebroadcastDelay()
{
    FastRandomContext rng;
    return UNBROADCAST_DELAY + std::chrono::milliseconds{rng.NextBelow<int64_t>(UNBROADCAST_MAX_JITTER.count())};
}
} // namespace

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    // Both tasks capture this object, and the second one the scheduler too, by pointer or
    // reference, so both objects must outlive the scheduled work.
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); }, EXTRA_PEER_CHECK_INTERVAL);
    // Scheduled for a single run, unlike the task above: ReattemptInitialBroadcast schedules its
    // own successor, so that each round gets a freshly drawn delay.
    scheduler.ScheduleAt([this, &scheduler] { ReattemptInitialBroadcast(scheduler); },
                         std::chrono::steady_clock::now() + PeermanRebroadcastDelay());
}

// Works on a copy of the set, which allows removing entries during the loop. Relaying does not
// remove an entry, so a transaction that stays in the set is offered again in the next round; one
// that has left the mempool is dropped from the set.
void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& scheduler)
{
    for (const Txid& txid : m_mempool.CopyUnbroadcastSet()) {
        if (const CTransactionRef tx{m_mempool.get(txid)}) {
            RelayTransactionInv(txid, tx->GetWtxid());
        } else {
            m_mempool.RemoveUnbroadcastTx(txid, /*unchecked=*/true);
        }
    }
    scheduler.ScheduleAt([this, &scheduler] { ReattemptInitialBroadcast(scheduler); },
                         std::chrono::steady_clock::now() + PeermanRebroadcastDelay());
}

// ---------------------------------------------------------------------------------------------------------------
// Misbehaviour and outbound peer eviction

void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message, bool told)
{
    // Only leaves a note; the peer is disconnected later by MaybeDiscourageAndDisconnect in its
    // send pass. That lets callers report an offence while holding other locks or while still
    // working with the peer.
    std::lock_guard<std::mutex> lock(peer.m_misbehaviour_mutex);
    // "Told" survives only if every offence since the last pass was a told one. A first told
    // offence finds nothing pending and gives true; one that is not told gives false, and a
    // further told one can't restore it, because something is already pending.
    peer.m_discourage_told = told && (peer.m_discourage_told || !peer.m_discourage_pending);
    peer.m_discourage_pending = true;
    if (!told) LogDebug(VNLog::NET, "Misbehaving: peer=%d%s\n", peer.m_id, message.empty() ? "" : ": " + message);
}

// Takes the note left by Misbehaving and decides what follows; true means that the peer is being
// disconnected and the send pass should stop. The exemptions come before the local address check,
// so a noban or manual peer stays connected even when it is local.
bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& pnode, Peer& peer)
{
    bool told;
    {
        std::lock_guard<std::mutex> lock(peer.m_misbehaviour_mutex);
        if (!peer.m_discourage_pending) return false;
        // Cleared before the verdict, so a spared peer is not judged again until it offends anew.
        peer.m_discourage_pending = false;
        told = peer.m_discourage_told;
        peer.m_discourage_told = false;
    }
    // A spared peer repeating what it was spared for before is not logged again: a peer that serves a damaged copy
    // of a block would otherwise fill the log each time it is asked for the block.
    if (pnode.HasPermission(NetPermissionFlags::NoBan)) {
        if (!told) LogWarning("Not punishing noban peer %d!", peer.m_id);
        return false;
    }
    if (pnode.m_conn_type == ConnectionType::MANUAL) {
        if (!told) LogWarning("Not punishing manually connected peer %d!", peer.m_id);
        return false;
    }
    // Several peers can share a local address; inbound onion connections, for example, arrive
    // through it. Discouraging it would hit all of them, so only this connection is closed.
    if (pnode.m_addr.IsLocalHost()) {
        LogDebug(VNLog::NET, "Warning: disconnecting but not discouraging %s peer %d!\n",
                 pnode.m_inbound_onion ? "inbound onion" : "local", peer.m_id);
        pnode.m_disconnect = true;
        return true;
    }
    LogDebug(VNLog::NET, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    // Recorded before the disconnect, so the mark is in place when the peer tries to return.
    // Without a ban manager the peer is still disconnected.
    if (m_banman) m_banman->DiscourageAddress(pnode.m_addr);
    m_connman.DisconnectNode(pnode.m_addr);
    return true;
}

void PeerManagerImpl::MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state,
                                              bool via_compact_block, const std::string& message)
{
    // Remains null for results that are not held against the sender; the branch below uses it both
    // as the verdict and as a word in the message.
    const char* what{nullptr};
    switch (state.GetResult()) {
    case BlockValidationResult::BLOCK_INVALID_HEADER:
    case BlockValidationResult::BLOCK_MISSING_PREV:
    case BlockValidationResult::BLOCK_INVALID_PREV:
    case BlockValidationResult::BLOCK_CHECKPOINT:
        what = "block header";
        break;
    case BlockValidationResult::BLOCK_CONSENSUS:
    case BlockValidationResult::BLOCK_CACHED_INVALID:
    case BlockValidationResult::BLOCK_MUTATED:
        // Under BIP152 a compact block may be passed on before it is fully validated, so a bad
        // body is not blamed on its sender. An invalid header is, however it arrived.
        if (!via_compact_block) what = "block";
        break;
    case BlockValidationResult::BLOCK_RESULT_UNSET:
    // A block from the future may become acceptable as time passes, and low work is no proof of a
    // rule being broken, so neither is punished.
    case BlockValidationResult::BLOCK_TIME_FUTURE:
    case BlockValidationResult::BLOCK_HEADER_LOW_WORK:
        break;
    }
    if (what) {
        // Every sender of an invalid block or header is flagged, inbound ones included; the send loop then spares
        // only noban and manual peers (and merely disconnects local ones).
        if (PeerRef peer{GetPeerRef(nodeid)}) {
            Misbehaving(*peer, textformat::format("peer=%d got DoS score %d on invalid %s", nodeid,
                                                  INVALID_BLOCK_DOS_SCORE, what));
        }
        return;
    }
    if (!message.empty()) LogDebug(VNLog::NET, "peer=%d: %s\n", nodeid, message);
}

// Makes an automatically chosen outbound peer prove that its chain has at least as much work as
// ours. A peer that lags is given a deadline, then one direct request for headers with a shorter
// deadline, and then is disconnected. The caller holds cs_main.
void PeerManagerImpl::ConsiderEviction(CNode& pto, Peer& peer, std::chrono::seconds time_in_seconds)
{
    NodeSyncState& state{*State(pto.GetId())};
    switch (pto.m_conn_type) {
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::BLOCK_RELAY:
        break;
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::FEELER:
    case ConnectionType::ADDR_FETCH:
        return;
    default:
        assert(false && "unknown connection type");
    }
    // Protected peers are exempt, and a peer we have not begun syncing headers with has had no
    // chance to show its chain.
    if (state.m_chain_sync.m_protected || !state.m_headers_sync_started) return;
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    ChainSyncWatch& watch{state.m_chain_sync};
    // The peer has caught up with our current tip, so the watch is reset and a later lag starts
    // from the beginning.
    if (state.m_best_known_block && tip && state.m_best_known_block->nChainWork >= tip->nChainWork) {
        if (watch.m_deadline.count() != 0) {
            watch.m_deadline = std::chrono::seconds{0};
            watch.m_work_header = nullptr;
            watch.m_getheaders_sent = false;
        }
        return;
    }
    // Starts a watch, or renews it when the peer reached the benchmark but not the tip. Say the
    // benchmark has work 100 and our tip has moved on to 110: a peer that gets to 105 is given a
    // new deadline with 110 as the benchmark. A peer that keeps moving is thus not dropped for
    // being slightly behind.
    if (watch.m_deadline.count() == 0 ||
        (watch.m_work_header && state.m_best_known_block &&
         state.m_best_known_block->nChainWork >= watch.m_work_header->nChainWork)) {
        watch.m_deadline = time_in_seconds + CHAIN_SYNC_TIMEOUT;
        watch.m_work_header = tip;
        watch.m_getheaders_sent = false;
        return;
    }
    if (watch.m_deadline.count() > 0 && time_in_seconds > watch.m_deadline) {
        const std::string best_known{state.m_best_known_block ? state.m_best_known_block->GetBlockHash().ToString()
                                                              : "<none>"};
        if (watch.m_getheaders_sent) {
            LogInfo("Outbound peer has old chain, best known block = %s, %s\n", best_known,
                    PeermanDisconnectText(pto));
            pto.m_disconnect = true;
        } else {
            assert(watch.m_work_header && "state.m_chain_sync.m_work_header");
            // The locator starts at the benchmark's parent, so that a peer on the same chain has
            // at least one header to return; starting at the benchmark itself could yield an empty
            // reply that proves nothing.
            SendGetHeadersIfDue(pto, MakeLocatorFromIndex(watch.m_work_header->pprev), peer);
            LogDebug(VNLog::NET,
                     "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, "
                     "benchmark blockhash: %s)\n",
                     pto.GetId(), best_known, watch.m_work_header->GetBlockHash().ToString());
            // Set whether or not SendGetHeadersIfDue sent a message, since it holds back only when
            // another getheaders went out a moment ago. The next expiry then disconnects.
            watch.m_getheaders_sent = true;
            watch.m_deadline = time_in_seconds + HEADERS_RESPONSE_TIME;
        }
    }
}

// Limits how often a peer is asked for headers, across all callers that use it. False means that
// nothing was sent, and the time of the last request is left unchanged.
bool PeerManagerImpl::SendGetHeadersIfDue(CNode& pfrom, const CBlockLocator& locator, Peer& peer)
{
    const auto now{GetTime<std::chrono::microseconds>()};
    if (now - peer.m_last_getheaders_time <= GETHEADERS_RETRY_INTERVAL) return false;
    PushNetMessage(pfrom, NetMsgType::GETHEADERS, locator, uint256{});
    peer.m_last_getheaders_time = now;
    return true;
}

// Trims connections beyond the normal number, the block-relay and full-relay kinds by different
// measures. At most one peer of each kind goes per call, and none that is still new or is
// delivering blocks. The caller holds cs_main, which the State lookups need.
void PeerManagerImpl::EvictExtraOutboundPeers(std::chrono::seconds now)
{
    if (m_connman.ExtraBlockRelayCount() > 0) {
        std::pair<NodeId, int64_t> youngest{-1, 0}, next_youngest{-1, 0};
        m_connman.ForEachFullyConnectedNode([&](CNode* pnode) {
            if (!pnode->m_handshake_done || pnode->m_disconnect) return;
            if (pnode->m_conn_type != ConnectionType::BLOCK_RELAY || pnode->m_is_stale_outbound) return;
            // Ids grow with each connection, so the highest is the youngest. Nodes visited in
            // ascending order leave the two highest ids here.
            if (pnode->GetId() > youngest.first) {
                next_youngest = youngest;
                youngest = {pnode->GetId(), pnode->m_last_block_time.load()};
            }
        });
        NodeId to_disconnect{youngest.first};
        // The youngest is the extra one and goes, unless it has delivered a block more recently
        // than the second youngest. With peer 8 last at time 500 and peer 12 at 700, peer 8 goes;
        // at equal times it is peer 12.
        if (youngest.second > next_youngest.second) to_disconnect = next_youngest.first;
        m_connman.WithNode(to_disconnect, [&](CNode* pnode) {
            const NodeSyncState* state{State(pnode->GetId())};
            // A peer connected only briefly has had no chance to prove itself, and one with blocks
            // in flight is in use; both are kept until a later check.
            if (!state || (now - std::chrono::seconds{pnode->m_connected} >= MINIMUM_CONNECT_TIME &&
                           state->m_blocks_in_flight.empty())) {
                pnode->m_disconnect = true;
                LogDebug(VNLog::NET, "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n",
                         pnode->GetId(), pnode->m_last_block_time.load());
                return true;
            }
            LogDebug(VNLog::NET,
                     "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                     pnode->GetId(), pnode->m_connected, state->m_blocks_in_flight.size());
            return false;
        });
    }
    if (m_connman.ExtraFullOutboundCount() > 0) {
        NodeId worst{-1};
        int64_t oldest{std::numeric_limits<int64_t>::max()};
        m_connman.ForEachFullyConnectedNode([&](CNode* pnode) {
            if (!pnode->m_handshake_done || pnode->m_disconnect) return;
            if (pnode->m_conn_type != ConnectionType::OUTBOUND_FULL_RELAY || pnode->m_is_stale_outbound) return;
            const NodeSyncState* state{State(pnode->GetId())};
            // Peers protected for their good chain are not candidates, and neither is the last
            // outbound peer on its network, whose loss would cut us off from that network.
            if (!state || state->m_chain_sync.m_protected) return;
            if (!m_connman.HasSeveralOutboundOnNetwork(pnode->m_addr.GetNetClass())) return;
            // Picks the peer whose last new block announcement is oldest, and on a tie the one
            // connected later. For peer 4 at time 0, peer 9 at time 0 and peer 6 at time 300, that
            // is peer 9.
            if (state->m_last_new_block_time < oldest ||
                (state->m_last_new_block_time == oldest && pnode->GetId() > worst)) {
                worst = pnode->GetId();
                oldest = state->m_last_new_block_time;
            }
        });
        if (worst != -1) {
            const bool disconnected{m_connman.WithNode(worst, [&](CNode* pnode) {
                const NodeSyncState* state{State(pnode->GetId())};
                if (now - std::chrono::seconds{pnode->m_connected} > MINIMUM_CONNECT_TIME &&
                    state->m_blocks_in_flight.empty()) {
                    LogDebug(VNLog::NET,
                             "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                             pnode->GetId(), oldest);
                    pnode->m_disconnect = true;
                    return true;
                }
                LogDebug(VNLog::NET,
                         "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                         pnode->GetId(), pnode->m_connected, state->m_blocks_in_flight.size());
                return false;
            })};
            // The extra connection has served its purpose. Without this reset another one would be
            // opened at once, to be evicted in its turn; a tip that still looks stale turns the
            // flag on again at the next stale check.
            if (disconnected) m_connman.SetTryNewOutboundPeer(false);
        }
    }
}

// Runs from the scheduler. Extra peers are looked at on each run, while the stale tip test has its
// own, separately kept interval.
void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    const auto now{GetTime<std::chrono::seconds>()};
    EvictExtraOutboundPeers(now);
    if (now > m_next_stale_check) {
        // No block has been connected since the start, so the clock begins now instead of counting
        // from zero and reporting a stale tip at once.
        if (m_tip_update_time.load().count() == 0) m_tip_update_time = now;
        const int64_t spacing{m_params.GetConsensus().nTargetSpacing};
        const auto last_update{m_tip_update_time.load()};
        // With a 600-second spacing the tip looks stale after 3 * 600 = 1800 seconds without a
        // connected block. A block in flight speaks against it, since progress may be just about
        // to come.
        const bool may_be_stale{last_update < now - std::chrono::seconds{PEERMAN_STALE_TIP_SPACINGS * spacing} &&
                                mapBlocksInFlight.empty()};
        // While blocks are being loaded, the network is off or outgoing connections don't come
        // from the address manager, an extra peer is no remedy. The search is then switched off as
        // well, just as when the tip has moved again.
        if (!m_chainman.m_blockman.LoadingBlocks() && m_connman.GetNetworkActive() &&
            m_connman.GetUseAddrmanOutgoing() && may_be_stale) {
            LogInfo("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds "
                    "ago)\n",
                    (now - last_update).count());
            m_connman.SetTryNewOutboundPeer(true);
        } else if (m_connman.TryNewOutboundPeerFlag()) {
            m_connman.SetTryNewOutboundPeer(false);
        }
        m_next_stale_check = now + STALE_CHECK_INTERVAL;
    }
    // A one-time switch: extra block-relay peers start once the tip is recent, and the flag keeps
    // later runs from starting them again.
    if (!m_extra_block_relay_started && TipIsRecent()) {
        m_connman.StartExtraBlockRelayPeers();
        m_extra_block_relay_started = true;
    }
}
