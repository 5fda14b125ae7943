// Upkeep of the wallet's transaction records as a whole: handing out order positions, the load-time repair that
// gives every record a unique position, the wallet-wide reset of amount caches, and whether a record may be
// abandoned.

#include <wallet/wallet.h>

#include <algorithm>
#include <map>

namespace wallet {

int64_t CWallet::NextOrderPosition(WalletBatch* batch)
{
    const int64_t position{m_order_pos_next++};
    // A lost counter record only costs positions at the next load's repair; the position is handed out anyway.
    if (batch) {
        batch->StoreOrderPosNext(m_order_pos_next);
    } else {
        WalletBatch own{GetWalletDatabase()};
        own.StoreOrderPosNext(m_order_pos_next);
    }
    return position;
}

WalletLoadError CWallet::ReorderTransactions()
{
    std::lock_guard lock{m_wallet_mutex};
    WalletBatch batch{GetWalletDatabase()};

    // Equal times keep the transaction map's order: a multimap inserts after its equal keys.
    std::multimap<int64_t, CWalletTx*> by_time;
    for (auto& [txid, wtx] : mapWallet) by_time.emplace(int64_t{wtx.m_time_received}, &wtx);

    m_order_pos_next = 0;
    std::vector<int64_t> assigned; // ascending: each is the counter at the time, which never falls
    for (auto& [time, wtx] : by_time) {
        if (wtx->m_order_pos == -1) {
            wtx->m_order_pos = m_order_pos_next++;
            assigned.push_back(wtx->m_order_pos);
            if (!batch.StoreTx(*wtx)) return WalletLoadError{7};
            continue;
        }
        // Every position handed out at or below this one pushes it up by one.
        const int64_t shift{std::upper_bound(assigned.begin(), assigned.end(), wtx->m_order_pos) - assigned.begin()};
        wtx->m_order_pos += shift;
        m_order_pos_next = std::max(m_order_pos_next, wtx->m_order_pos + 1);
        if (shift != 0 && !batch.StoreTx(*wtx)) return WalletLoadError{7};
    }
    batch.StoreOrderPosNext(m_order_pos_next);
    return WalletLoadError{0};
}

void CWallet::ResetAllCachedAmounts()
{
    std::lock_guard lock{m_wallet_mutex};
    for (auto& [txid, wtx] : mapWallet) wtx.ResetCachedAmounts();
    ForgetCoinRecords();
}

void CWallet::ResetCachesForNewScripts(const std::set<CScript>& scripts) const
{
    if (scripts.empty()) return;
    ForEachOutputPaying(scripts, [&](const CWalletTx& wtx, uint32_t index) {
        ResetRecordCaches(wtx);
        const auto [first, last]{m_tx_spends.equal_range(COutPoint{wtx.GetHash(), index})};
        for (auto spend{first}; spend != last; ++spend) {
            if (const auto spender{mapWallet.find(spend->second)}; spender != mapWallet.end()) {
                ResetRecordCaches(spender->second);
            }
        }
    });
}

void CWallet::ApplyDeferredCacheResets() const
{
    if (!m_cache_reset_awaited.load(std::memory_order_acquire)) return;
    std::set<CScript> scripts;
    {
        std::lock_guard lock{m_cached_script_managers_mutex};
        scripts.swap(m_scripts_awaiting_cache_reset);
        m_cache_reset_awaited.store(false, std::memory_order_release);
    }
    ResetCachesForNewScripts(scripts);
}

void CWallet::OnAddressLabelsChanged()
{
    std::lock_guard lock{m_wallet_mutex};
    // Credit and debit do not depend on labels, so only the change amounts go.
    for (auto& [txid, wtx] : mapWallet) wtx.m_change_cached = false;
    ++m_record_view_generation;
}

void CWallet::OnAddressLabelsChanged(const CTxDestination& dest)
{
    std::lock_guard lock{m_wallet_mutex};
    const std::set<CScript> scripts{ScriptForDestination(dest)};
    ForEachOutputPaying(scripts, [](const CWalletTx& wtx, uint32_t) {
        wtx.m_change_cached = false;
    });
    ++m_record_view_generation;
}

bool CWallet::CanAbandonTransaction(const uint256& txid) const
{
    std::lock_guard lock{m_wallet_mutex};
    const auto it{mapWallet.find(Txid::FromUint256(txid))};
    if (it == mapWallet.end()) return false;
    const CWalletTx& wtx{it->second};
    return !wtx.isAbandoned() && TxDepthInMainChain(wtx) == 0 && !wtx.InMempool();
}

} // namespace wallet
