// Headers processing: the checks every received header passes, low-work pre-synchronisation, the peer's
// download state after accepted headers, direct fetch, and the answer to "getheaders".

#include <net_processing.h>
#include <net_processing_impl.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <headerssync.h>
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
#include <functional>
#include <mutex>
#include <optional>

namespace {

/** The misbehaviour reason of a failed header check. */
std::optional<std::string> HeaderCheckReason(HeaderCheck check)
{
    switch (check) {
    case HeaderCheck::PASSED: return std::nullopt;
    case HeaderCheck::NOT_V2: return "bad-header-version";
    case HeaderCheck::NO_WORK_KIND: return "bad-work-kind";
    case HeaderCheck::BAD_WORK_FIELDS: return "bad-work-tail";
    case HeaderCheck::BAD_BITS: return "bad-diffbits";
    }
    assert(false);
    return std::nullopt;
}

} // namespace

std::optional<std::string> HeaderCheckFailure(const CBlockHeader& header, const Consensus::Params& params)
{
    return HeaderCheckReason(CheckHeaderOnItsOwn(header, params));
}

namespace {

/** Every header after the first names its predecessor's identity (`identities` are the headers'). */
bool HeadersAreContinuous(const std::vector<CBlockHeader>& headers, const std::vector<uint256>& identities)
{
    for (size_t i = 1; i < headers.size(); ++i) {
        if (headers[i].hashPrevBlock != identities[i - 1]) return false;
    }
    return true;
}

} // namespace

bool PeerManagerImpl::IsLoadingBlocks() const
{
    return m_chainman.m_blockman.LoadingBlocks();
}

arith_uint256 PeerManagerImpl::HeadersWorkThreshold() const
{
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    const arith_uint256& minimum{m_chainman.MinimumChainWork()};
    if (!tip) return minimum;
    const arith_uint256 buffer{BlockProofFromScale(*tip) * HEADERS_THRESHOLD_BUFFER};
    const arith_uint256 near_tip{tip->nChainWork - std::min(buffer, tip->nChainWork)};
    return std::max(near_tip, minimum);
}

void PeerManagerImpl::HandleHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (IsLoadingBlocks()) {
        LogDebug(VNLog::NET, "Unexpected headers message received from peer %d\n", pfrom.GetId());
        return;
    }
    const uint64_t count{ReadCompactSize(vRecv)};
    if (count > m_options.max_headers_per_message) {
        Misbehaving(peer, textformat::format("headers message size = %u", count));
        return;
    }
    // Each header is read into its place (the count is bounded above, so sizing the vector by it is safe). The vector
    // is kept, at its size, for the thread's next message: a full message's headers take about 400 KB, and
    // allocating them afresh and setting each to zero before reading it cost as much as the reading. Reading a header
    // sets every field, so a kept one holds nothing of the message before.
    thread_local std::vector<CBlockHeader> headers;
    headers.resize(count);
    for (CBlockHeader& header : headers) {
        vRecv >> header;
        ReadCompactSize(vRecv); // the transaction count of a header-only block, ignored
    }
    ProcessHeadersMessage(pfrom, peer, std::move(headers), /*via_compact_block=*/false);

    if (m_presync_signal_pending.exchange(false)) {
        std::optional<std::pair<arith_uint256, std::optional<std::pair<int64_t, uint32_t>>>> best;
        {
            std::lock_guard<std::mutex> lock(m_presync_mutex);
            const auto it{m_presync_stats.find(m_presync_best_peer)};
            if (it != m_presync_stats.end()) best = it->second;
        }
        if (best && best->second) m_chainman.ReportHeadersPresync(best->first, best->second->first, best->second->second);
    }
}

void PeerManagerImpl::ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers,
                                            bool via_compact_block)
{
    const Consensus::Params& consensus{m_params.GetConsensus()};
    if (headers.empty()) {
        {
            std::lock_guard<std::mutex> lock(peer.m_lowwork_sync_mutex);
            if (peer.m_lowwork_sync) {
                peer.m_lowwork_sync.reset();
                std::lock_guard<std::mutex> presync_lock(m_presync_mutex);
                m_presync_stats.erase(pfrom.GetId());
            }
        }
        peer.m_last_getheaders_time = std::chrono::microseconds{0};
        return;
    }
    // The workers hash the identities and check each header on its own (and the identity kinds' work) in one pass,
    // while this thread runs what needs neither: for a batch that connects, the work rule, which works out each
    // header's next work scale for header acceptance to take (on headers that may yet fail their own checks: it is
    // a pure function of them, and its verdict counts only after theirs). The verdicts are given in the order of the
    // checks once the pass is over; nothing counts before then. cs_main is taken under the batch mutex here and
    // nowhere the other way round (the batches are started without cs_main).
    //
    // A batch that would be accepted whatever its identities say once its checks pass (it connects, follows the
    // work rule, is not part of a low-work pre-synchronisation and claims enough work) has its headers checked and
    // indexed by the pass's workers as they hash them (or, when they cannot take it, header by header on this thread
    // as the identities come), instead of after the pass: this thread holds cs_main from then until every verdict is
    // in, and takes back all that was indexed if one fails, so no one sees a header of a failing message and the
    // verdicts keep their order. Only kinds whose proof of work is settled by the identity are accepted that way: at
    // the first header of another kind, what was accepted is taken back and the batch goes the usual way after the
    // pass, whose workers check that work.
    bool have_headers_sync{false};
    {
        std::lock_guard<std::mutex> lock(peer.m_lowwork_sync_mutex);
        have_headers_sync = peer.m_lowwork_sync != nullptr;
    }
    bool follows_work_rule{true};
    // The vectors of one message, kept with their memory for the thread's next message: a full message's
    // identities and scales take 64 KB each, and memory the process has not used yet costs a page fault each 4 KB.
    struct MessageVectors {
        std::vector<uint256> identities;
        std::vector<uint256> next_scales;
    };
    thread_local MessageVectors kept;
    std::vector<uint256>& next_scales{kept.next_scales};
    next_scales.clear();
    const CBlockIndex* scales_parent{nullptr};
    std::unique_lock<std::recursive_mutex> main_lock{cs_main, std::defer_lock};
    std::optional<ChainstateManager::HeadersAcceptance> early;
    BlockValidationState early_state;
    bool early_refused{false};
    // Such a batch has its headers checked, and their entries built and indexed, by the pass's threads, each beside
    // the identity it hashed, and is accepted whole once the pass is over; one they cannot take whole (a header known
    // already, one of another kind, a check that fails) goes the usual way after the pass, which gives the verdict.
    // Made after `early`, so that what it leaves in the index is gone before `early` takes its own entries back.
    std::optional<ChainstateManager::HeadersBuiltBeside> built;
    std::function<void(size_t, const uint256&)> build_after;
    if (headers.size() > 1 && !have_headers_sync) {
        built.emplace(m_chainman, std::span<const CBlockHeader>{headers});
        build_after = [&built](size_t i, const uint256& identity) { built->Build(i, identity); };
    }
    const auto beside_the_pass = [&](const IdentitiesSoFar& so_far) {
        // The builders wait until the batch is opened or closed, whichever way this returns.
        struct CloseBuilt {
            std::optional<ChainstateManager::HeadersBuiltBeside>& built;
            ~CloseBuilt()
            {
                if (built) built->Close();
            }
        } close_built{built};
        main_lock.lock();
        CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(headers.front().hashPrevBlock)};
        if (!prev) return;
        follows_work_rule = HeadersFollowWorkRule(std::span<const CBlockHeader>{headers}, prev, consensus, &next_scales);
        if (!follows_work_rule) return;
        scales_parent = prev;
        if (have_headers_sync) return;
        if (!pfrom.HasPermission(NetPermissionFlags::NoBan) &&
            prev->nChainWork + SumClaimedHeadersWork(headers, consensus) < HeadersWorkThreshold()) {
            return;
        }
        // The threshold is decided: the headers may be taken as having passed the minimum-work test.
        early.emplace(m_chainman, /*min_pow_checked=*/true, prev, headers.size());
        if (built && built->Open(prev, next_scales)) return;
        for (size_t i = 0; i < headers.size(); ++i) {
            if (!WorkDigestIsIdentity(headers[i], consensus)) {
                // The batch goes the usual way: what was accepted is taken back now, and cs_main left free while
                // the pass goes on.
                early->TakeBack();
                early.reset();
                main_lock.unlock();
                return;
            }
            if (!early->Accept(headers[i], so_far.Await(i), &next_scales[i], early_state)) {
                early_refused = true;
                return;
            }
        }
    };
    IdentifiedHeaders identified{
        IdentifyHeadersBatch(headers, consensus, beside_the_pass, std::move(kept.identities), build_after)};
    struct KeepIdentities {
        IdentifiedHeaders& identified;
        MessageVectors& kept;
        ~KeepIdentities() { kept.identities = std::move(identified.identities); }
    } keep_identities{identified, kept};
    // A batch built beside the pass is accepted whole (and taken back below if a verdict fails), or goes the usual
    // way: its builders indexed their entries, which are taken out again before anything reads the index.
    if (early && built && built->IsOpen() && !early->AcceptAllBuilt(*built, identified.identities)) {
        early.reset();
        main_lock.unlock();
    }
    // A failing verdict leaves nothing of the message behind.
    const auto refuse = [&](const std::string& reason) {
        if (early) early->TakeBack();
        if (main_lock.owns_lock()) main_lock.unlock();
        Misbehaving(peer, reason);
    };
    if (identified.first_check_failed) {
        refuse(*HeaderCheckFailure(headers[*identified.first_check_failed], consensus));
        return;
    }
    std::vector<uint256>& identities{identified.identities};
    if (!HeadersAreContinuous(headers, identities)) {
        refuse("non-continuous headers sequence");
        return;
    }
    if (!follows_work_rule) {
        refuse("bad-diffbits");
        return;
    }
    // A batch with other kinds goes the usual way, one whose acceptance was refused before it reached the first of
    // them too: their proof of work is checked by the workers below, which must not run under cs_main, and its
    // verdict comes before acceptance's.
    if (early && !identified.identity_kinds_only) {
        early->TakeBack();
        early.reset();
    }
    if (!early && main_lock.owns_lock()) main_lock.unlock();
    // Every batch, connecting or not, has its proof of work checked before any of it counts toward a threshold or
    // reaches a pre-synchronisation: otherwise a peer could drive a whole presync and redownload with free headers.
    // Worker threads run here (for the identity kinds only, the verdict of the pass is taken instead), so cs_main is
    // not held while they do.
    if (!CheckProofOfWorkBatch(std::span<const CBlockHeader>{headers}, identified, consensus)) {
        refuse("header with invalid proof of work");
        return;
    }

    const CBlockIndex* last_index{nullptr};
    bool received_new_header{false};
    if (early) {
        // Every header was accepted beside the pass, up to a refused one: what was accepted stays, as it would have
        // after the pass.
        early->Keep();
        last_index = early->Last();
        received_new_header = early->LastIndexedNow();
        const size_t accepted{early->Accepted()};
        main_lock.unlock();
        peer.m_last_getheaders_time = std::chrono::microseconds{0};
        if (early_refused) {
            if (early_state.IsInvalid()) {
                MaybePunishNodeForBlock(pfrom.GetId(), early_state, via_compact_block, "invalid header received");
            }
            return;
        }
        assert(accepted == headers.size() && last_index != nullptr);
        m_chainman.ReportHeadersAccepted(last_index);
    } else {
        bool already_validated_work{false};
        {
            std::lock_guard<std::mutex> lock(peer.m_lowwork_sync_mutex);
            already_validated_work = IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
            have_headers_sync = peer.m_lowwork_sync != nullptr;
        }
        if (headers.empty()) return;
        // A pre-synchronisation that succeeded has handed back the headers it released instead.
        if (already_validated_work) {
            identities = BlockIdentityBatch(headers);
            next_scales.clear();
        }

        const CBlockIndex* chain_start{nullptr};
        {
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            chain_start = m_chainman.m_blockman.LookupBlockIndex(headers.front().hashPrevBlock);
        }
        if (!chain_start) {
            HandleUnconnectingHeaders(pfrom, peer, headers);
            return;
        }
        peer.m_last_getheaders_time = std::chrono::microseconds{0};

        {
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            const CBlockIndex* last{m_chainman.m_blockman.LookupBlockIndex(identities.back())};
            if (last) {
                const CBlockIndex* best{m_chainman.m_best_header};
                if ((best && best->GetAncestor(last->nHeight) == last) || m_chainman.ActiveChain().Contains(last)) {
                    already_validated_work = true;
                }
            } else {
                received_new_header = true;
            }
        }
        if (!pfrom.HasPermission(NetPermissionFlags::NoBan) && !already_validated_work) {
            if (TryLowWorkHeadersSync(peer, pfrom, *chain_start, headers)) return;
        }

        // The work threshold has been decided (or the work was validated before): only now may validation take the
        // headers as having passed the minimum-work test. Their proof of work is checked by validation again.
        BlockValidationState state;
        if (!m_chainman.ProcessNewBlockHeaders(std::span<const CBlockHeader>{headers}, /*min_pow_checked=*/true,
                                               state, &last_index, /*check_pow=*/true, identities, scales_parent,
                                               next_scales)) {
            if (state.IsInvalid()) {
                MaybePunishNodeForBlock(pfrom.GetId(), state, via_compact_block, "invalid header received");
            }
            return;
        }
        assert(last_index != nullptr);
    }

    const bool full{headers.size() == m_options.max_headers_per_message};
    if (full && !have_headers_sync) {
        if (SendGetHeadersIfDue(pfrom, MakeLocatorFromIndex(last_index), peer)) {
            LogDebug(VNLog::NET, "more getheaders (%d) to end to peer=%d (startheight:%d)\n", last_index->nHeight,
                     pfrom.GetId(), peer.m_start_height.load());
        }
    }
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    UpdatePeerStateForReceivedHeaders(pfrom, peer, *last_index, received_new_header, full);
    HeadersDirectFetchBlocks(pfrom, peer, *last_index);
}

void PeerManagerImpl::HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers)
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    const CBlockIndex* best{m_chainman.m_best_header};
    if (SendGetHeadersIfDue(pfrom, MakeLocatorFromIndex(best), peer)) {
        LogDebug(VNLog::NET,
                 "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                 GetBlockIdentity(headers.front()).ToString(), headers.front().hashPrevBlock.ToString(),
                 best ? best->nHeight : -1, pfrom.GetId());
    }
    NoteBlockAnnouncement(pfrom.GetId(), GetBlockIdentity(headers.back()));
    if (!pfrom.HasPermission(NetPermissionFlags::NoBan) &&
        (pfrom.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY ||
         pfrom.m_conn_type == ConnectionType::BLOCK_RELAY || pfrom.m_conn_type == ConnectionType::ADDR_FETCH)) {
        pfrom.m_disconnect = true;
    }
}

bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& pfrom, const CBlockIndex& chain_start,
                                            std::vector<CBlockHeader>& headers)
{
    const Consensus::Params& consensus{m_params.GetConsensus()};
    arith_uint256 threshold;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        threshold = HeadersWorkThreshold();
    }
    const arith_uint256 claimed{chain_start.nChainWork + SumClaimedHeadersWork(headers, consensus)};
    if (claimed >= threshold) return false;
    if (headers.size() == m_options.max_headers_per_message) {
        std::lock_guard<std::mutex> lock(peer.m_lowwork_sync_mutex);
        peer.m_lowwork_sync = std::make_unique<HeadersSyncState>(peer.m_id, consensus, &chain_start, threshold);
        (void)IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
    } else {
        LogDebug(VNLog::NET, "Ignoring low-work chain (height=%u) from peer=%d\n",
                 chain_start.nHeight + headers.size(), pfrom.GetId());
    }
    headers.clear();
    return true;
}

bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers)
{
    if (!peer.m_lowwork_sync) return false;
    HeadersSyncState& sync{*peer.m_lowwork_sync};
    HeadersSyncState::ProcessingResult result{
        sync.ProcessNextHeaders(headers, headers.size() == m_options.max_headers_per_message)};
    if (result.succeeded) peer.m_last_getheaders_time = std::chrono::microseconds{0};
    if (result.more_wanted) {
        std::vector<uint256> locator{sync.NextRequestLocator()};
        if (!locator.empty()) {
            const uint256 first{locator.front()};
            if (SendGetHeadersIfDue(pfrom, CBlockLocator{std::move(locator)}, peer)) {
                LogDebug(VNLog::NET, "more getheaders (from %s) to peer=%d\n", first.ToString(), pfrom.GetId());
            }
        }
    }
    if (sync.GetState() == HeadersSyncState::State::Done) {
        peer.m_lowwork_sync.reset();
        std::lock_guard<std::mutex> lock(m_presync_mutex);
        m_presync_stats.erase(pfrom.GetId());
    } else {
        std::pair<arith_uint256, std::optional<std::pair<int64_t, uint32_t>>> stats{sync.GetPresyncWork(),
                                                                                      std::nullopt};
        if (sync.GetState() == HeadersSyncState::State::Presync) {
            stats.second = std::make_pair(sync.GetPresyncHeight(), sync.GetPresyncTime());
        }
        std::lock_guard<std::mutex> lock(m_presync_mutex);
        m_presync_stats[pfrom.GetId()] = stats;
        bool best_updated{false};
        const auto best_it{m_presync_stats.find(m_presync_best_peer)};
        if (best_it == m_presync_stats.end()) {
            NodeId best_peer{-1};
            const decltype(stats)* best_stats{nullptr};
            for (const auto& [id, entry] : m_presync_stats) {
                if (!best_stats || entry > *best_stats) {
                    best_peer = id;
                    best_stats = &entry;
                }
            }
            m_presync_best_peer = best_peer;
            best_updated = best_peer == pfrom.GetId();
        } else if (m_presync_best_peer == pfrom.GetId() || stats > best_it->second) {
            m_presync_best_peer = pfrom.GetId();
            best_updated = true;
        }
        if (best_updated && stats.second) m_presync_signal_pending = true;
    }
    if (result.succeeded) headers.swap(result.ready_headers);
    return result.succeeded;
}

void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer&, const CBlockIndex& last_header,
                                                        bool received_new_header, bool may_have_more_headers)
{
    NodeSyncState* state{State(pfrom.GetId())};
    assert(state != nullptr);
    NoteBlockAnnouncement(pfrom.GetId(), last_header.GetBlockHash());
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    if (received_new_header && tip && last_header.nChainWork > tip->nChainWork) {
        state->m_last_new_block_time = GetTime<std::chrono::seconds>().count();
    }
    if (m_chainman.InInitialSync() && !may_have_more_headers && state->m_best_known_block &&
        state->m_best_known_block->nChainWork < m_chainman.MinimumChainWork()) {
        if (pfrom.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY ||
            pfrom.m_conn_type == ConnectionType::BLOCK_RELAY) {
            LogInfo("outbound peer headers chain has insufficient work, %s\n", PeermanDisconnectText(pfrom));
            pfrom.m_disconnect = true;
        }
    }
    if (!pfrom.m_disconnect && pfrom.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY &&
        !pfrom.m_is_stale_outbound && state->m_best_known_block &&
        m_outbound_peers_with_protect_from_disconnect < PROTECTED_OUTBOUND_LIMIT && tip &&
        state->m_best_known_block->nChainWork >= tip->nChainWork && !state->m_chain_sync.m_protected) {
        LogDebug(VNLog::NET, "Protecting outbound peer=%d from eviction\n", pfrom.GetId());
        state->m_chain_sync.m_protected = true;
        ++m_outbound_peers_with_protect_from_disconnect;
    }
}

void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_header)
{
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    if (!TipIsRecent() || !last_header.HasValidity(BLOCK_VALID_TREE) || !tip ||
        tip->nChainWork > last_header.nChainWork) {
        return;
    }
    const bool witness{(peer.m_peer_services.load() & NODE_WITNESS) != 0};
    const int32_t segwit_height{m_params.GetConsensus().nSegwitHeight};
    std::vector<const CBlockIndex*> to_fetch;
    const CBlockIndex* walk{&last_header};
    while (walk && !m_chainman.ActiveChain().Contains(walk) && to_fetch.size() <= PEER_BLOCKS_IN_FLIGHT_LIMIT) {
        if (!(walk->nStatus & BLOCK_HAVE_DATA) && !mapBlocksInFlight.contains(walk->GetBlockHash()) &&
            (walk->nHeight < segwit_height || witness)) {
            to_fetch.push_back(walk);
        }
        walk = walk->pprev;
    }
    if (walk && !m_chainman.ActiveChain().Contains(walk)) {
        LogDebug(VNLog::NET, "Large reorg, won't direct fetch to %s (%d)\n", last_header.GetBlockHash().ToString(),
                 last_header.nHeight);
        return;
    }
    NodeSyncState* state{State(pfrom.GetId())};
    assert(state != nullptr);
    std::vector<CInv> get_data;
    const auto now{GetTime<std::chrono::microseconds>()};
    for (auto it = to_fetch.rbegin(); it != to_fetch.rend(); ++it) {
        if (state->m_blocks_in_flight.size() >= PEER_BLOCKS_IN_FLIGHT_LIMIT) break;
        if (state->MutatedCopyWaits(**it, now)) continue;
        get_data.emplace_back(INV_BLOCK | (witness ? INV_WITNESS_FLAG : 0u), (*it)->GetBlockHash());
        MarkBlockRequested(pfrom.GetId(), **it);
        LogDebug(VNLog::NET, "Requesting block %s from  peer=%d\n", (*it)->GetBlockHash().ToString(), pfrom.GetId());
    }
    if (get_data.size() > 1) {
        LogDebug(VNLog::NET, "Downloading blocks toward %s (%d) via headers direct fetch\n",
                 last_header.GetBlockHash().ToString(), last_header.nHeight);
    }
    if (get_data.size() == 1 && !m_options.blocks_only && state->m_serves_compact && mapBlocksInFlight.size() == 1 &&
        last_header.pprev && last_header.pprev->HasValidity(BLOCK_VALID_CHAIN)) {
        get_data.front().type = INV_CMPCT_BLOCK;
    }
    if (!get_data.empty()) PushNetMessage(pfrom, NetMsgType::GETDATA, get_data);
}

std::optional<std::pair<CBlockLocator, uint256>> ReadLocatorRequest(CNode& node, DataStream& vRecv, const char* what)
{
    CBlockLocator locator;
    uint256 stop_hash;
    vRecv >> locator >> stop_hash;
    if (locator.vHave.size() > LOCATOR_HASHES_LIMIT) {
        PeermanDisconnect(node, "%s locator size %lld > %d, %s\n", what, static_cast<long long>(locator.vHave.size()),
                          LOCATOR_HASHES_LIMIT);
        return std::nullopt;
    }
    return std::make_pair(std::move(locator), stop_hash);
}

void PeerManagerImpl::HandleGetHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    auto request{ReadLocatorRequest(pfrom, vRecv, "getheaders")};
    if (!request) return;
    const auto& [locator, stop_hash] = *request;
    if (IsLoadingBlocks()) {
        LogDebug(VNLog::NET, "Ignoring getheaders from peer=%d while importing/reindexing\n", pfrom.GetId());
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    if (!tip || (tip->nChainWork < m_chainman.MinimumChainWork() &&
                 !pfrom.HasPermission(NetPermissionFlags::Download))) {
        LogDebug(VNLog::NET,
                 "Ignoring getheaders from peer=%d because active chain has too little work; sending empty "
                 "response\n",
                 pfrom.GetId());
        PushNetMessage(pfrom, NetMsgType::HEADERS, HeadersMessagePayload{{}});
        // The empty answer is the whole answer.
        return;
    }
    const CBlockIndex* start{nullptr};
    if (locator.IsNull()) {
        start = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        if (!start) return;
        if (!BlockServingAllowed(*start)) {
            LogDebug(VNLog::NET, "%s: ignoring request from peer=%i for old block header that isn't in the main chain\n",
                     "ProcessMessage", pfrom.GetId());
            return;
        }
    } else {
        const CBlockIndex* fork{FindLocatorForkPoint(m_chainman.CurrentChainstate(), locator)};
        start = fork ? m_chainman.ActiveChain().Successor(fork) : nullptr;
    }
    LogDebug(VNLog::NET, "getheaders %d to %s from peer=%d\n", start ? start->nHeight : -1,
             stop_hash.IsNull() ? "end" : stop_hash.ToString(), pfrom.GetId());
    std::vector<CBlockHeader> headers;
    const CBlockIndex* walk{start};
    const CBlockIndex* last{nullptr};
    for (; walk; walk = m_chainman.ActiveChain().Successor(walk)) {
        headers.push_back(walk->RebuildHeader());
        last = walk;
        if (headers.size() >= m_options.max_headers_per_message || walk->GetBlockHash() == stop_hash) break;
    }
    NodeSyncState* state{State(pfrom.GetId())};
    assert(state != nullptr);
    // The peer will know the headers up to where we stopped, or our whole chain when we ran to its end.
    state->m_best_header_sent = (walk && last) ? last : tip;
    PushNetMessage(pfrom, NetMsgType::HEADERS, HeadersMessagePayload{headers});
}
