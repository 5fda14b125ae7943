// What the send loop tells a peer about transactions: the trickle of transaction announcements with the answer to
// its "mempool" request, and our fee filter.

#include <net_processing_impl.h>

#include <bloom.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <logging.h>
#include <net.h>
#include <net_permissions.h>
#include <policy/feerate.h>
#include <protocol.h>
#include <streams.h>
#include <txmempool.h>
#include <validation.h>

#include <algorithm>
#include <mutex>

namespace {

/** Mean trickle interval of inbound peers (one timer per network key) and of the others. */
constexpr std::chrono::seconds TXANNOUNCE_INBOUND_INTERVAL{5};
constexpr std::chrono::seconds TXANNOUNCE_OUTBOUND_INTERVAL{2};
/** Announcements per trickle: the base, the extra for every full 1,000 waiting, and the cap. */
constexpr size_t TXANNOUNCE_TARGET{70};
constexpr size_t TXANNOUNCE_PER_THOUSAND{5};
constexpr size_t TXANNOUNCE_MAX{1000};
/** Fee filter: the lowest common version that receives it, its mean interval, and how soon a large change of our
 *  mempool's minimum fee goes out at the latest. */
constexpr int32_t FEEFILTER_VERSION{70013};
constexpr std::chrono::seconds FEEFILTER_AVG_INTERVAL{600};
constexpr std::chrono::seconds FEEFILTER_MAX_CHANGE_DELAY{300};

/** Whether the peer's fee rate per kvB lets a transaction of `fee` and `vsize` through. */
bool TxannouncePassesFeeFilter(const CFeeRate& filter, const MempoolTxInfo& info)
{
    return info.fee >= filter.FeeForSize(static_cast<uint32_t>(info.vsize));
}

} // namespace

void PeerManagerImpl::SendTxAnnouncements(CNode& pto, Peer& peer, std::chrono::microseconds now,
                                          std::vector<CInv>& inv)
{
    TxAnnounceState* tx_relay{peer.TxRelayState()};
    if (!tx_relay) return;
    const bool wtxid_relay{peer.m_wtxid_announce};
    const uint32_t inv_type{wtxid_relay ? uint32_t{INV_WTX} : uint32_t{INV_TX}};
    const auto id_of = [&](const MempoolTxInfo& info) -> const uint256& {
        return wtxid_relay ? info.tx->GetWtxid().ToUint256() : info.tx->GetHash().ToUint256();
    };

    // The peer's announce lock is never held while the mempool lock is taken: relaying a transaction takes the
    // peer map's lock and then each announce lock, and a block connected under the mempool lock reaches the peer
    // map. So the queue is copied out, ranked with the mempool lock alone, and what was walked leaves it after.
    std::vector<uint256> candidates;
    bool mempool_requested{false};
    size_t limit{0};
    {
        std::lock_guard<std::recursive_mutex> lock(tx_relay->m_tx_announce_mutex);
        bool send{pto.HasPermission(NetPermissionFlags::NoBan)};
        if (tx_relay->m_next_tx_announce_time < now) {
            send = true;
            if (pto.IsInboundConn()) {
                // Inbound peers of one network key announce at the same moments, so that several connections
                // from one spy learn no more about where a transaction came from than one.
                std::chrono::microseconds& timer{m_inbound_announce_timers[pto.m_endpoint_key]};
                if (timer < now) {
                    timer = now + m_random.ExponentialDuration(std::chrono::microseconds{TXANNOUNCE_INBOUND_INTERVAL});
                }
                tx_relay->m_next_tx_announce_time = timer;
            } else {
                tx_relay->m_next_tx_announce_time =
                    now + m_random.ExponentialDuration(std::chrono::microseconds{TXANNOUNCE_OUTBOUND_INTERVAL});
            }
        }
        if (!send) return;
        {
            std::lock_guard<std::recursive_mutex> filter_lock(tx_relay->m_filter_mutex);
            if (!tx_relay->m_tx_relay_wanted) tx_relay->m_tx_announce_queue.clear();
        }
        mempool_requested = std::exchange(tx_relay->m_mempool_requested, false);
        std::set<uint256>& queue{tx_relay->m_tx_announce_queue};
        limit = std::min(TXANNOUNCE_TARGET + TXANNOUNCE_PER_THOUSAND * (queue.size() / 1000), TXANNOUNCE_MAX);
        candidates.reserve(queue.size());
        for (auto it = queue.begin(); it != queue.end();) {
            // What the peer already has is never announced: it need not be ranked either.
            if (tx_relay->m_tx_known_filter.Contains(*it)) {
                it = queue.erase(it);
            } else {
                candidates.push_back(*it++);
            }
        }
    }

    // The answer to a "mempool" request: the whole pool, and none of it again from the queue.
    const CFeeRate filter{tx_relay->m_peer_feefilter.load()};
    std::vector<MempoolTxInfo> pool_infos;
    std::set<uint256> pool_ids;
    if (mempool_requested) {
        pool_infos = m_mempool.CollectAllTxInfo();
        for (const MempoolTxInfo& info : pool_infos) pool_ids.insert(id_of(info));
        std::erase_if(candidates, [&](const uint256& hash) { return pool_ids.contains(hash); });
    }
    bool bloom{false};
    {
        std::lock_guard<std::recursive_mutex> filter_lock(tx_relay->m_filter_mutex);
        bloom = tx_relay->m_peer_bloom_filter != nullptr;
    }
    // Only the announced prefix gets ordered by the mempool's announcement order (parents before children, then
    // the better score); a bloom filter may still refuse entries, so for its peer every candidate is ranked.
    const auto passes = [&](const MempoolTxInfo& info) { return TxannouncePassesFeeFilter(filter, info); };
    const CTxMemPool::RelayRanking ranking{
        m_mempool.RankForRelay(candidates, wtxid_relay, bloom ? candidates.size() : limit, passes)};

    // What goes out, in order; `walked` is how much of the ranking this round consumed.
    std::vector<uint256> sends;
    size_t pool_sends{0};
    size_t walked{0};
    {
        std::lock_guard<std::recursive_mutex> filter_lock(tx_relay->m_filter_mutex);
        const auto matches = [&](const MempoolTxInfo& info) {
            return !tx_relay->m_peer_bloom_filter || tx_relay->m_peer_bloom_filter->MatchAndUpdate(*info.tx);
        };
        for (const MempoolTxInfo& info : pool_infos) {
            if (passes(info) && matches(info)) sends.push_back(id_of(info));
        }
        pool_sends = sends.size();
        size_t announced{0};
        while (walked < ranking.ranked.size() && announced < limit) {
            const MempoolTxInfo& info{ranking.ranked[walked++]};
            if (!passes(info) || !matches(info)) continue;
            ++announced;
            sends.push_back(id_of(info));
        }
    }

    std::lock_guard<std::recursive_mutex> lock(tx_relay->m_tx_announce_mutex);
    std::set<uint256>& queue{tx_relay->m_tx_announce_queue};
    for (const uint256& hash : pool_ids) queue.erase(hash);
    for (const uint256& hash : ranking.absent) queue.erase(hash);
    for (size_t i = 0; i < walked; ++i) queue.erase(id_of(ranking.ranked[i]));
    for (size_t i = 0; i < sends.size(); ++i) {
        const uint256& hash{sends[i]};
        // The peer may have announced a queued one to us since it was copied.
        if (i >= pool_sends && tx_relay->m_tx_known_filter.Contains(hash)) continue;
        tx_relay->m_tx_known_filter.Insert(hash);
        inv.emplace_back(inv_type, hash);
        if (inv.size() == MAX_INV_SZ) {
            PushNetMessage(pto, NetMsgType::INV, inv);
            inv.clear();
        }
    }
    // Every announced entry was in the pool when the ranking read this value, so a request may fetch it.
    tx_relay->m_announced_sequence = ranking.sequence;
}

void PeerManagerImpl::MaybeSendFeeFilter(CNode& pto, Peer& peer, std::chrono::microseconds now)
{
    if (m_options.blocks_only) return;
    if (pto.GetCommonVersion() < FEEFILTER_VERSION) return;
    if (!g_args_manager.GetBoolOption("-feefilter", DEFAULT_FEEFILTER)) return;
    if (pto.HasPermission(NetPermissionFlags::ForceRelay)) return;
    if (pto.IsBlockOnlyConn()) return;

    CAmount current{m_mempool.GetRollingMinFeeRate(static_cast<size_t>(m_mempool.SizeLimitBytes())).GetFeePerK()};
    // Above every step: rounding it never draws from the generator, so one value serves every manager.
    static const CAmount max_filter{m_feefilter_quantizer.Round(MAX_MONEY)};
    if (m_chainman.InInitialSync()) {
        // Nothing to relay to us before the chain is synced.
        current = MAX_MONEY;
    } else if (peer.m_feefilter_sent == max_filter) {
        // Just out of initial sync: the real filter goes out now.
        peer.m_next_feefilter_time = std::chrono::microseconds{0};
    }
    if (peer.m_next_feefilter_time < now) {
        const CAmount filter{std::max(m_feefilter_quantizer.Round(current),
                                      m_mempool.GetOptions().relay_min_feerate.GetFeePerK())};
        if (filter != peer.m_feefilter_sent) {
            PushNetMessage(pto, NetMsgType::FEEFILTER, filter);
            peer.m_feefilter_sent = filter;
        }
        peer.m_next_feefilter_time =
            now + m_random.ExponentialDuration(std::chrono::microseconds{FEEFILTER_AVG_INTERVAL});
    } else if (now + FEEFILTER_MAX_CHANGE_DELAY < peer.m_next_feefilter_time &&
               (current < peer.m_feefilter_sent * 3 / 4 || peer.m_feefilter_sent * 4 / 3 < current)) {
        peer.m_next_feefilter_time =
            now + std::chrono::microseconds{m_random.NextBelow<int64_t>(
                      std::chrono::microseconds{FEEFILTER_MAX_CHANGE_DELAY}.count())};
    }
}

void PeerManagerImpl::HandleMempool(CNode& pfrom, Peer& peer)
{
    const bool mempool_permission{pfrom.HasPermission(NetPermissionFlags::Mempool)};
    if (!(peer.m_local_services & NODE_BLOOM) && !mempool_permission) {
        if (!pfrom.HasPermission(NetPermissionFlags::NoBan)) {
            PeermanDisconnect(pfrom, "mempool request with bloom filters disabled, %s\n");
        }
        return;
    }
    if (m_connman.OutboundTargetReached(/*historical_block_serving=*/false) && !mempool_permission) {
        if (!pfrom.HasPermission(NetPermissionFlags::NoBan)) {
            PeermanDisconnect(pfrom, "mempool request with bandwidth limit reached, %s\n");
        }
        return;
    }
    if (TxAnnounceState* tx_relay{peer.TxRelayState()}) {
        std::lock_guard<std::recursive_mutex> lock(tx_relay->m_tx_announce_mutex);
        tx_relay->m_mempool_requested = true;
    }
}
