// Outputs locked against coin selection, in memory and optionally as "lockedutxo" records, and the removal of
// wallet transactions, which changes memory only once the database transaction that erased them has committed.

#include <wallet/wallet.h>

#include <textformat.h>

#include <cassert>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

namespace wallet {

namespace {

/** Runs change now, or, inside the batch's database transaction, once that commits (under the wallet lock): the
 *  record may still be rolled back with the rest of the transaction. */
void ChangeWhenStored(WalletBatch* batch, std::recursive_mutex& wallet_mutex, std::function<void()> change)
{
    if (!batch || !batch->HasActiveTxn()) {
        change();
        return;
    }
    batch->AddTxnListener(TxnListener{
        .on_commit =
            [&wallet_mutex, change = std::move(change)] {
                std::lock_guard lock{wallet_mutex};
                change();
            },
        .on_abort = [] {},
    });
}

} // namespace

bool CWallet::LockOutput(const COutPoint& output, WalletBatch* batch)
{
    // The record first: a lock that failed to be stored must not hold in memory, or memory and file disagree.
    if (batch && !batch->StoreLockedOutput(output)) return false;
    ChangeWhenStored(batch, m_wallet_mutex, [this, output] { m_locked_outputs.insert(output); });
    return true;
}

bool CWallet::UnlockOutput(const COutPoint& output, WalletBatch* batch)
{
    if (!m_locked_outputs.contains(output)) return true;
    // An output whose record stays must stay locked, or it would come back locked after a restart unseen.
    if (batch && !batch->DropLockedOutput(output)) return false;
    ChangeWhenStored(batch, m_wallet_mutex, [this, output] { m_locked_outputs.erase(output); });
    return true;
}

bool CWallet::UnlockAllOutputs()
{
    WalletBatch batch{GetWalletDatabase()};
    bool all_erased{true};
    // Each erase stands on its own: the outputs whose record could not be erased stay locked, as the file says.
    for (auto it{m_locked_outputs.begin()}; it != m_locked_outputs.end();) {
        if (batch.DropLockedOutput(*it)) {
            it = m_locked_outputs.erase(it);
        } else {
            all_erased = false;
            ++it;
        }
    }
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
                    if (!mapWallet.contains(txid)) continue; // named twice
                    ForgetTxRecord(txid);
                    NotifyWalletTxChanged(txid, CT_DELETED);
                }
                ResetAllCachedAmounts();
            },
        .on_abort = [] {},
    });
    return {};
}

void CWallet::ForgetTxRecord(const Txid& txid)
{
    std::lock_guard lock{m_wallet_mutex};
    const auto it{mapWallet.find(txid)};
    if (it == mapWallet.end()) return;
    CWalletTx& wtx{it->second};
    // Found by search rather than through m_ordered_entry, which a record that never joined the order index does
    // not hold.
    const auto ordered{m_tx_ordered.equal_range(wtx.m_order_pos)};
    for (auto entry{ordered.first}; entry != ordered.second; ++entry) {
        if (entry->second == &wtx) {
            m_tx_ordered.erase(entry);
            break;
        }
    }
    UnindexTxSpends(wtx);
    UnindexRecordScripts(wtx);
    NoteRecordChanged(txid);
    mapWallet.erase(it);
}

} // namespace wallet
