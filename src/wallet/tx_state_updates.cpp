// State changes that reach a wallet transaction through an ancestor: the walk that applies one state rule to a
// record and to its wallet descendants, and the operations built on it: the user abandoning a transaction, a block
// conflicting with one, and a fee bump replacing one.

#include <wallet/wallet.h>

#include <cassert>

namespace wallet {

void CWallet::UpdateTxStateWithDescendants(WalletBatch* batch, const Txid& txid, const TxUpdateRule& rule)
{
    // Ordered sets: the visiting order is the ids' byte order, whatever the spends index's hashing.
    std::set<Txid> todo{txid};
    std::set<Txid> done;
    while (!todo.empty()) {
        const Txid now{*todo.begin()};
        todo.erase(todo.begin());
        done.insert(now);

        const auto it{mapWallet.find(now)};
        assert(it != mapWallet.end());
        CWalletTx& wtx{it->second};

        const TxStateUpdate update{rule(wtx)};
        // An unchanged record shields its descendants: whatever it passed on to them was passed on before.
        if (update == TxStateUpdate::UNCHANGED) continue;

        ResetRecordCaches(wtx);
        if (batch) batch->StoreTx(wtx);
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const auto range{m_tx_spends.equal_range(COutPoint{now, i})};
            for (auto spender{range.first}; spender != range.second; ++spender) {
                if (!done.contains(spender->second)) todo.insert(spender->second);
            }
        }
        if (update == TxStateUpdate::NOTIFY_CHANGED) NotifyWalletTxChanged(now, CT_UPDATED);
        // The parents' amounts depend on whether this record spends their outputs.
        ResetInputCaches(*wtx.tx);
    }
}

void CWallet::UpdateTxStateWithDescendants(const Txid& txid, const TxUpdateRule& rule)
{
    assert(static_cast<bool>(m_database));
    WalletBatch batch{*m_database, /*flush_on_close=*/false};
    UpdateTxStateWithDescendants(&batch, txid, rule);
}

bool CWallet::AbandonTransaction(CWalletTx& wtx)
{
    if (TxDepthInMainChain(wtx) != 0 || wtx.InMempool()) return false;
    UpdateTxStateWithDescendants(wtx.GetHash(), ApplyAbandonRule);
    return true;
}

bool CWallet::AbandonTransactionById(const Txid& txid)
{
    std::lock_guard lock{m_wallet_mutex};
    const auto it{mapWallet.find(txid)};
    assert(it != mapWallet.end());
    return AbandonTransaction(it->second);
}

void CWallet::MarkConflicted(const uint256& block_hash, int32_t block_height, const Txid& txid)
{
    std::lock_guard lock{m_wallet_mutex};
    if (m_last_block_processed_height < 0 || block_height < 0) return;
    const int conflict_depth{-(m_last_block_processed_height - block_height + 1)};
    // A block above the last processed one is not part of the chain the wallet has seen yet.
    if (conflict_depth >= 0) return;
    // Copies: the walk may change the record the arguments were taken from.
    const uint256 hash{block_hash};
    UpdateTxStateWithDescendants(txid, [&](CWalletTx& wtx) {
        return ApplyBlockConflictRule(wtx, hash, block_height, conflict_depth, TxDepthInMainChain(wtx));
    });
}

bool CWallet::MarkReplaced(const Txid& original, const Txid& replacement)
{
    std::lock_guard lock{m_wallet_mutex};
    const auto mi{mapWallet.find(original)};
    assert(mi != mapWallet.end());
    CWalletTx& wtx{mi->second};
    assert(wtx.mapValue.count("replaced_by_txid") == 0);
    wtx.mapValue["replaced_by_txid"] = replacement.GetHex();

    // The state follows the node's mempool at once rather than waiting for its notifications.
    const bool in_mempool{chain().mempoolContains(wtx.GetHash())};
    if (in_mempool && !wtx.InMempool()) {
        wtx.m_state = TxStateInMempool{};
    } else if (!in_mempool && wtx.InMempool()) {
        wtx.m_state = TxStateInactive{/*abandoned=*/false};
    }
    NoteRecordChanged(original);

    bool written{true};
    {
        WalletBatch batch{GetWalletDatabase()};
        if (!batch.StoreTx(wtx)) {
            WalletLogPrintf("%s: Updating batch tx %s failed\n", "MarkReplaced", original.GetHex());
            written = false;
        }
    }
    NotifyWalletTxChanged(original, CT_UPDATED);
    return written;
}

} // namespace wallet
