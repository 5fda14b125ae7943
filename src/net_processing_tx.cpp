// The peer manager's receipt of whole transactions: the "tx" message, the submission of a transaction or of a
// parent-and-child package to the mempool, what follows an acceptance or a rejection, the reconsideration of
// orphans in the message loop, and the ring of extra transactions kept for compact-block reconstruction.
//
// A transaction the mempool rejects never costs its sender a penalty: rejection classes depend on our own policy
// and chain state as much as on the peer, so nothing here calls Misbehaving.

#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <core_memusage.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net.h>
#include <net_permissions.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <mutex>

namespace {

/** Rejected transactions this large (heap bytes) or larger are not kept for reconstruction. */
constexpr size_t PEERMAN_MAX_EXTRA_REJECTED_USAGE{100'000};

} // namespace

// Feeler and block-relay connections are refused whatever permissions the peer holds. The Relay
// permission matters only in blocks-only mode, where it exempts the peer from the refusal.
bool PeerManagerImpl::RefusesTransactionsFrom(const CNode& node) const
{
    if (node.m_conn_type == ConnectionType::FEELER || node.m_conn_type == ConnectionType::BLOCK_RELAY) return true;
    return m_options.blocks_only && !node.HasPermission(NetPermissionFlags::Relay);
}

void PeerManagerImpl::HandleTx(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    // This comes before the payload is deserialized, so a refused peer costs no parsing and no
    // lock.
    if (RefusesTransactionsFrom(pfrom)) {
        PeermanDisconnect(pfrom, "transaction sent in violation of protocol, %s");
        return;
    }
    // Until the chain is synced the mempool cannot judge transactions; dropping them costs the peer nothing.
    if (m_chainman.InInitialSync()) return;

    const CTransactionRef ptx{std::make_shared<const CTransaction>(deserialize, TX_PARAMS_WITNESS, vRecv)};
    const CTransaction& tx{*ptx};
    const Txid& txid{tx.GetHash()};
    const Wtxid& wtxid{tx.GetWtxid()};
    // The id is of the kind SendTxAnnouncements uses for this peer: wtxid if it announces by
    // wtxid, else txid. It is marked before validation, so it counts as known to the sender even
    // if the mempool rejects it.
    MarkTxKnown(peer, peer.m_wtxid_announce ? wtxid.ToUint256() : txid.ToUint256());

    // cs_main is taken before m_txdownload_mutex, as in ProcessOrphanTx; the reverse order in one
    // of them could deadlock. Both stay held to the end, so the submission and its follow-up are
    // one step to other holders of these locks.
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    std::lock_guard<std::mutex> txlock(m_txdownload_mutex);
    auto [should_validate, package] = m_txdownload.ReceivedTx(pfrom.GetId(), ptx);
    if (!should_validate) {
        // Nothing is validated on this path, so a forced relay is limited to what the mempool
        // already holds; other transactions are only logged.
        if (pfrom.HasPermission(NetPermissionFlags::ForceRelay)) {
            if (m_mempool.exists(GenTxid::Txid(txid))) {
                LogInfo("Force relaying tx %s (wtxid=%s) from peer=%d\n", txid.ToString(), wtxid.ToString(),
                        pfrom.GetId());
                RelayTransactionInv(txid, wtxid);
            } else {
                LogInfo("Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d\n",
                        txid.ToString(), wtxid.ToString(), pfrom.GetId());
            }
        }
        // Even when the transaction is not to be validated alone, ReceivedTx may have returned a
        // package to try instead.
        if (package) SubmitPackage(*package);
        return;
    }

    const MempoolAcceptResult result{m_chainman.SubmitTransaction(ptx, /*test_accept=*/false, {})};
    if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
        ProcessValidTx(pfrom.GetId(), ptx, result.m_replaced_transactions);
        pfrom.m_last_tx_time = GetTime<std::chrono::seconds>().count();
    }
    // A first failure may yield a package, which is submitted at once under the same locks. It
    // goes no deeper: HandlePackageResult ignores the package that ProcessInvalidTx returns, so
    // submissions cannot recurse.
    if (result.m_state.IsInvalid()) {
        if (auto todo{ProcessInvalidTx(pfrom.GetId(), ptx, result.m_state, /*first_time_failure=*/true)}) {
            SubmitPackage(*todo);
        }
    }
}

// Both callers in HandleTx hold cs_main and m_txdownload_mutex, which the download manager's
// bookkeeping in HandlePackageResult relies on.
void PeerManagerImpl::SubmitPackage(const node::PackageToValidate& package)
{
    const PackageAcceptResult result{SubmitPackageToMempool(m_chainman.CurrentChainstate(), m_mempool, package.m_txs,
                                                            /*test_accept=*/false,
                                                            /*client_maxfeerate=*/std::nullopt)};
    LogDebug(VNLog::TXPACKAGES, "package evaluation for %s: %s\n", package.ToString(),
             result.m_package_state.IsValid() ? "package accepted" : "package rejected");
    HandlePackageResult(package, result);
}

void PeerManagerImpl::HandlePackageResult(const node::PackageToValidate& package, const PackageAcceptResult& result)
{
    // The failure of the package as a whole is recorded separately from the results of its
    // members, which are handled below.
    if (result.m_package_state.IsInvalid()) m_txdownload.MempoolRejectedPackage(package.m_txs);
    // Only a parent and one child get a follow-up per transaction; the index order below relies on
    // exactly that pair.
    if (package.m_txs.size() != 2) return;
    // The child first: its rejection erases it from the orphanage before the parent's acceptance would make it
    // work to reconsider.
    for (size_t i = package.m_txs.size(); i-- > 0;) {
        // The condition tests i before decrementing it, so the body sees 1 (the child), then 0
        // (the parent), and the unsigned index is never used after wrapping.
        const CTransactionRef& tx{package.m_txs[i]};
        // m_senders runs parallel to m_txs, as parent and child may have come from different
        // peers.
        const NodeId sender{package.m_senders[i]};
        const auto it{result.m_tx_results.find(tx->GetWtxid())};
        if (it == result.m_tx_results.end()) continue;
        const MempoolAcceptResult& tx_result{it->second};
        switch (tx_result.m_result_type) {
        case MempoolAcceptResult::ResultType::ACCEPTED:
            ProcessValidTx(sender, tx, tx_result.m_replaced_transactions);
            break;
        case MempoolAcceptResult::ResultType::REJECTED:
        // Another witness for the same txid is in the mempool, so this version was not admitted
        // and is treated as a rejection.
        case MempoolAcceptResult::ResultType::OTHER_WITNESS:
            ProcessInvalidTx(sender, tx, tx_result.m_state, /*first_time_failure=*/false);
            break;
        // It was in the mempool before this package, so there is no new acceptance to record or
        // relay.
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            break;
        }
    }
}

void PeerManagerImpl::ProcessValidTx(NodeId nodeid, const CTransactionRef& tx,
                                     const std::list<CTransactionRef>& replaced)
{
    m_txdownload.MempoolAcceptedTx(tx);
    LogDebug(VNLog::MEMPOOL, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n", nodeid,
             tx->GetHash().ToString(), tx->GetWtxid().ToString(), m_mempool.size(), m_mempool.MemoryUsage() / 1000);
    RelayTransactionInv(tx->GetHash(), tx->GetWtxid());
    // Replaced transactions have left the mempool but may still turn up in a block, so they are
    // kept whatever their size.
    for (const CTransactionRef& removed : replaced) {
        AddToExtraTxPool(removed, memusage::PartsDynamicUsage(*removed));
    }
}

std::optional<node::PackageToValidate> PeerManagerImpl::ProcessInvalidTx(NodeId nodeid, const CTransactionRef& tx,
                                                                         const TxValidationState& state,
                                                                         bool first_time_failure)
{
    // The sender may have disconnected since, as with an orphan's or package's sender. A null peer
    // skips only the marking of parents.
    const PeerRef peer{GetPeerRef(nodeid)};
    LogDebug(VNLog::MEMPOOLREJ, "%s (wtxid=%s) from peer=%d was not accepted: %s\n", tx->GetHash().ToString(),
             tx->GetWtxid().ToString(), nodeid, state.ToString());
    node::RejectedTxTodo todo{m_txdownload.MempoolRejectedTx(tx, state, nodeid, first_time_failure)};
    if (todo.m_add_to_extra_pool) {
        const size_t usage{memusage::PartsDynamicUsage(*tx)};
        // The limit is exclusive: 99,999 bytes are kept, 100,000 are not.
        if (usage < PEERMAN_MAX_EXTRA_REJECTED_USAGE) AddToExtraTxPool(tx, usage);
    }
    if (peer) {
        // Whoever sent the child is taken to have its parents, so they are marked as known to it,
        // by txid since an input names no wtxid.
        for (const Txid& parent : todo.m_parent_txids) MarkTxKnown(*peer, parent.ToUint256());
    }
    // A member of a local is not moved implicitly on return, so without std::move the package
    // would be copied.
    return std::move(todo.m_package);
}

// Finishes at most one orphan per call. True means one was accepted or rejected and more may wait;
// false means none was left to reconsider, or those tried still lack inputs.
bool PeerManagerImpl::ProcessOrphanTx(Peer& peer)
{
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    std::lock_guard<std::mutex> txlock(m_txdownload_mutex);
    while (CTransactionRef porphan{m_txdownload.NextOrphanToReconsider(peer.m_id)}) {
        const MempoolAcceptResult result{m_chainman.SubmitTransaction(porphan, /*test_accept=*/false, {})};
        const TxValidationState& state{result.m_state};
        const Txid& txid{porphan->GetHash()};
        const Wtxid& wtxid{porphan->GetWtxid()};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            LogDebug(VNLog::TXPACKAGES, "   accepted orphan tx %s (wtxid=%s)\n", txid.ToString(), wtxid.ToString());
            ProcessValidTx(peer.m_id, porphan, result.m_replaced_transactions);
            return true;
        }
        // Still missing a parent: it stays in the orphanage as it is, and the next one is tried.
        if (state.GetResult() == TxValidationResult::TX_MISSING_INPUTS) continue;
        LogDebug(VNLog::TXPACKAGES, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n", txid.ToString(),
                 wtxid.ToString(), peer.m_id, state.ToString());
        // An unset result or a missing mempool says nothing about the transaction itself, so it is
        // not recorded as rejected.
        if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_RESULT_UNSET &&
            state.GetResult() != TxValidationResult::TX_NO_MEMPOOL) {
            ProcessInvalidTx(peer.m_id, porphan, state, /*first_time_failure=*/false);
        }
        return true;
    }
    return false;
}

// A ring in which m_extra_txs_next points at the oldest slot. `usage` must equal PartsDynamicUsage
// of the transaction, because empty_slot recomputes that figure to subtract it and
// m_extra_txs_bytes would drift otherwise.
void PeerManagerImpl::AddToExtraTxPool(const CTransactionRef& tx, size_t usage)
{
    const size_t slots{m_options.max_extra_txs};
    if (slots == 0) return;
    if (m_extra_txs.empty()) m_extra_txs.resize(slots);
    const auto empty_slot = [&](size_t index) {
        if (CTransactionRef& held{m_extra_txs[index]}) {
            m_extra_txs_bytes -= memusage::PartsDynamicUsage(*held);
            held.reset();
        }
    };
    empty_slot(m_extra_txs_next);
    m_extra_txs[m_extra_txs_next] = tx;
    m_extra_txs_bytes += usage;
    m_extra_txs_next = (m_extra_txs_next + 1) % slots;
    // Eviction starts at the oldest slot and reaches the new entry last. With a limit of 100
    // bytes, 40 and 50 held and 30 added, the total of 120 drops to 80 once the 40 goes. A
    // transaction above the limit by itself empties the whole ring, itself included.
    while (m_extra_txs_bytes > m_options.max_extra_txs_bytes) {
        empty_slot(m_extra_txs_next);
        m_extra_txs_next = (m_extra_txs_next + 1) % slots;
    }
}
