// Outputs locked against coin selection, in memory and optionally as "lockedutxo" records, and the removal of
// wallet transactions, which changes memory only once the database transaction that erased them has committed.

#include <wallet/wallet.h>

#include <textformat.h>

#include <cassert>
#include <optional>

namespace wallet {

bool CWallet::LockOutput(const COutPoint& output, WalletBatch* batch)
{
    m_locked_outputs.insert(output);
    return batch ? batch->StoreLockedOutput(output) : true;
}

bool CWallet::UnlockOutput(const COutPoint& output, WalletBatch* batch)
{
    const bool was_locked{m_locked_outputs.erase(output) > 0};
    return batch && was_locked ? batch->DropLockedOutput(output) : true;
}

bool CWallet::UnlockAllOutputs()
{
    WalletBatch batch{GetWalletDatabase()};
    bool all_erased{true};
    for (const COutPoint& output : m_locked_outputs) all_erased &= batch.DropLockedOutput(output);
    m_locked_outputs.clear();
    return all_erased;
}

bool CWallet::IsOutputLocked(const COutPoint& output) const
{
    return m_locked_outputs.contains(output);
}

void CWallet::CollectLockedOutputs(std::vector<COutPoint>& outputs) const
{
    outputs.insert(outputs.end(), m_locked_outputs.begin(), m_locked_outputs.end());
}

util::Result<void> CWallet::RemoveTxs(std::vector<Txid> txids)
{
    assert(static_cast<bool>(m_database));
    std::optional<bilingual_str> error;
    const bool done{RunWithinTxn(*m_database, "remove transactions", [&](WalletBatch& batch) {
        auto result{RemoveTxs(batch, txids)};
        if (result) return true;
        error = util::ResultErrorText(result);
        return false;
    })};
    if (error) return util::ResultError{*error};
    if (!done) {
        return util::ResultError{_("Error starting/committing db txn for wallet transactions removal process")};
    }
    return {};
}

util::Result<void> CWallet::RemoveTxs(WalletBatch& batch, std::vector<Txid> txids)
{
    if (!batch.HasActiveTxn()) {
        return util::ResultError{_("The transactions removal process can only be executed within a db txn")};
    }
    for (const Txid& txid : txids) {
        if (!mapWallet.contains(txid)) {
            return util::ResultError{
                textformat::FormatBilingual(_("Transaction %s does not belong to this wallet"), txid.GetHex())};
        }
        if (!batch.DropTx(txid.ToUint256())) {
            return util::ResultError{
                textformat::FormatBilingual(_("Failure removing transaction: %s"), txid.GetHex())};
        }
    }

    // Until the commit succeeds the records may still come back, so memory must keep them.
    batch.AddTxnListener(TxnListener{
        .on_commit =
            [this, txids = std::move(txids)] {
                std::lock_guard lock{m_wallet_mutex};
                for (const Txid& txid : txids) {
                    const auto it{mapWallet.find(txid)};
                    if (it == mapWallet.end()) continue; // named twice
                    CWalletTx& wtx{it->second};
                    // Found by search rather than through m_ordered_entry, which a record that never joined the
                    // order index does not hold.
                    const auto ordered{m_tx_ordered.equal_range(wtx.m_order_pos)};
                    for (auto entry{ordered.first}; entry != ordered.second; ++entry) {
                        if (entry->second == &wtx) {
                            m_tx_ordered.erase(entry);
                            break;
                        }
                    }
                    // Every entry under the outputs it spent goes, other spenders' too.
                    for (const CTxIn& in : wtx.tx->vin) m_tx_spends.erase(in.prevout);
                    mapWallet.erase(it);
                    NotifyWalletTxChanged(txid, CT_DELETED);
                }
                ResetAllCachedAmounts();
            },
        .on_abort = [] {},
    });
    return {};
}

} // namespace wallet
