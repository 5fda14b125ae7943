// Committing the wallet's own transactions and handing its unconfirmed transactions to the node again: one record
// at a time, all eligible records of a wallet, and the randomised schedule on which every loaded wallet does so.

#include <wallet/wallet.h>

#include <random.h>
#include <textformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/loaded_wallets.h>
#include <wallet/walletdb.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace wallet {

NodeClock::time_point DrawNextResendTime()
{
    constexpr uint64_t DAY_NS{86'400'000'000'000};
    constexpr std::chrono::nanoseconds HALF_DAY{43'200'000'000'000};
    FastRandomContext rng;
    const std::chrono::nanoseconds delay{static_cast<int64_t>(rng.NextBelow<uint64_t>(DAY_NS))};
    return NodeClock::now() + std::chrono::duration_cast<NodeClock::duration>(HALF_DAY + delay);
}

void CWallet::CommitTransaction(CTransactionRef tx, std::map<std::string, std::string> map_value,
                                std::vector<std::pair<std::string, std::string>> order_form,
                                bilingual_str* broadcast_warning)
{
    std::lock_guard lock{m_wallet_mutex};
    std::string text{tx->ToString()};
    if (!text.empty() && text.back() == '\n') text.pop_back();
    WalletLogPrintf("CommitTransaction:\n%s\n", text);

    const bool known{mapWallet.contains(tx->GetHash())};
    const LackOfSpaceWatch full{GetWalletDatabase()};
    CWalletTx* wtx{AddToWallet(
        tx, TxStateInactive{},
        [&](CWalletTx& new_wtx, bool) {
            // A transaction is committed once: annotations on the record mean it was committed before.
            CHECK_NONFATAL(new_wtx.mapValue.empty());
            CHECK_NONFATAL(new_wtx.vOrderForm.empty());
            new_wtx.mapValue = std::move(map_value);
            new_wtx.vOrderForm = std::move(order_form);
            new_wtx.m_time_received_is_tx_time = 1;
            new_wtx.m_from_me = true;
            return true;
        },
        /*flush_on_close=*/true, /*rescanning_old_block=*/false)};
    if (!wtx) {
        // A record that is in no file and at no node must not stay in memory either: its inputs would look spent
        // and the balance short until the wallet is loaded again.
        if (!known) {
            ForgetTxRecord(tx->GetHash());
            ResetAllCachedAmounts();
        }
        if (full.Seen()) {
            throw WalletFileFullError{SEND_NOT_STORED_ERROR};
        }
        throw std::runtime_error{std::string{__func__} + ": Wallet db error, transaction commit failed"};
    }

    // The spent records' balances change. An input from outside the wallet (a client-supplied coin) has no record
    // to refresh; the transaction is stored by now, so it must still go to the node like any other.
    for (const CTxIn& txin : tx->vin) {
        const auto parent{mapWallet.find(txin.prevout.hash)};
        if (parent == mapWallet.end()) continue;
        ResetRecordCaches(parent->second);
        NotifyWalletTxChanged(parent->first, CT_UPDATED);
    }

    if (m_broadcast_transactions) {
        std::string err_string;
        if (!SubmitForRelay(*wtx, err_string, /*relay=*/true)) {
            WalletLogPrintf("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", err_string);
            if (broadcast_warning) {
                *broadcast_warning = textformat::FormatBilingual(
                    _("Transaction was not broadcast yet and is being retried: %s"), err_string);
            }
        }
    }
    // Out of the mempool, it may spend what a mempool transaction spends: until that one leaves, the record's
    // inputs are that one's and it is not submitted again.
    if (!wtx->InMempool()) MarkMempoolConflictsOf(tx->GetHash());
}

bool CWallet::SubmitForRelay(CWalletTx& wtx, std::string& err_string, bool relay, bool reannounce_pooled)
{
    std::lock_guard lock{m_wallet_mutex};
    if (!m_broadcast_transactions) return false;
    if (wtx.isAbandoned() || wtx.IsCoinBase() || TxDepthInMainChain(wtx) != 0) return false;

    WalletLogPrintf("Submitting wtx %s to mempool for relay\n", wtx.GetHash().ToString());
    const bool accepted{chain().relayTransaction(wtx.tx, m_default_max_tx_fee, relay, reannounce_pooled, err_string)};
    // The mempool notification follows later on the validation thread; until then the wallet already counts the
    // transaction as in the mempool. Memory only: the stored state is written when the notification arrives.
    if (accepted && !wtx.InMempool()) {
        wtx.m_state = TxStateInMempool{};
        NoteRecordChanged(wtx.GetHash());
    }
    return accepted;
}

void CWallet::ResubmitWalletTransactions(bool relay, bool force, bool reannounce_pooled)
{
    // Not even a forced call submits for a wallet told not to broadcast.
    if (!m_broadcast_transactions) return;

    unsigned int submitted{0};
    {
        std::lock_guard lock{m_wallet_mutex};
        struct ByOrderPos {
            bool operator()(const CWalletTx* a, const CWalletTx* b) const { return a->m_order_pos < b->m_order_pos; }
        };
        std::set<CWalletTx*, ByOrderPos> to_submit;
        // Transactions received shortly before the last block may be in it or its successor already: wait for
        // the next tip update before asking the node again.
        const int64_t received_before{m_best_block_time - 299};
        for (auto& [txid, wtx] : mapWallet) {
            if (!wtx.isUnconfirmed() || !wtx.m_mempool_conflicts.empty()) continue;
            if (!force && int64_t{wtx.m_time_received} >= received_before) continue;
            to_submit.insert(&wtx);
        }
        for (CWalletTx* wtx : to_submit) {
            std::string unused_error;
            if (SubmitForRelay(*wtx, unused_error, relay, reannounce_pooled)) ++submitted;
        }
    }
    if (submitted > 0) WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", __func__, submitted);
}

void CWallet::ResubmitOnceCaughtUp()
{
    if (!m_resubmit_when_caught_up) return;
    if (!chain().readyToBroadcast() || chain().hasHeadersBeyondTip()) return;
    if (!m_resubmit_when_caught_up.exchange(false)) return;
    ResubmitWalletTransactions(/*relay=*/true, /*force=*/true, /*reannounce_pooled=*/true);
}

void CWallet::ContinueStartUp()
{
    if (!m_submit_after_activation && !m_relay_after_start) return;
    if (!chain().startActivationDone()) return;
    if (m_submit_after_activation.exchange(false)) {
        ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
    }
    if (!m_relay_after_start) return;
    // Announced to the peers connected now only, and kept in the pool's unbroadcast set so that they hear of it
    // again until one fetches it: a peer that connects later is not told of them for being new, which would show
    // it which transactions started here.
    if (chain().inInitialBlockDownload() || !chain().hasTxAnnouncePeer()) return;
    if (!m_relay_after_start.exchange(false)) return;
    ResubmitWalletTransactions(/*relay=*/true, /*force=*/true, /*reannounce_pooled=*/true);
}

bool CWallet::IsResendDue() const
{
    return m_broadcast_transactions && chain().readyToBroadcast() && NodeClock::now() >= m_next_resend_time;
}

void ResendAllWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) {
        if (!wallet->IsResendDue()) continue;
        wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/false);
        wallet->m_next_resend_time = DrawNextResendTime();
    }
}

void ContinueStartUpAllWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) wallet->ContinueStartUp();
}

} // namespace wallet
