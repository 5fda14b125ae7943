// Committing the wallet's own transactions and handing its unconfirmed transactions to the node again: one record
// at a time, all eligible records of a wallet, and the randomised schedule on which every loaded wallet does so.

#include <wallet/wallet.h>

#include <random.h>
#include <textformat.h>
#include <util/check.h>
#include <util/result.h>
#include <util/translation.h>
#include <coins.h>
#include <wallet/loaded_wallets.h>
#include <wallet/walletdb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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

CWalletTx& CWallet::StoreCommittedTx(const CTransactionRef& tx, std::map<std::string, std::string> map_value,
                                     std::vector<std::pair<std::string, std::string>> order_form)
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
        // A record that is in no file must not stay in memory either: its inputs would look spent and the balance
        // short until the wallet is loaded again. One the node took comes back with its mempool notification.
        if (!known) {
            ForgetTxRecord(tx->GetHash());
            ResetAllCachedAmounts();
        }
        if (full.Seen()) {
            throw WalletFileFullError{SEND_NOT_STORED_ERROR};
        }
        throw std::runtime_error{std::string{"CommitTransaction"} + ": Wallet db error, transaction commit failed"};
    }

    // The spent records' balances change. An input from outside the wallet (a client-supplied coin) has no record
    // to refresh; the transaction is stored by now, so it must still go to the node like any other.
    for (const CTxIn& txin : tx->vin) {
        const auto parent{mapWallet.find(txin.prevout.hash)};
        if (parent == mapWallet.end()) continue;
        ResetRecordCaches(parent->second);
        NotifyWalletTxChanged(parent->first, CT_UPDATED);
    }
    return *wtx;
}

namespace {

void SetNotBroadcastWarning(bilingual_str* broadcast_warning, const std::string& err_string)
{
    if (!broadcast_warning) return;
    *broadcast_warning =
        textformat::FormatBilingual(_("Transaction was not broadcast yet and is being retried: %s"), err_string);
}

} // namespace

void CWallet::CommitTransaction(CTransactionRef tx, std::map<std::string, std::string> map_value,
                                std::vector<std::pair<std::string, std::string>> order_form,
                                bilingual_str* broadcast_warning)
{
    std::lock_guard lock{m_wallet_mutex};
    CWalletTx& wtx{StoreCommittedTx(tx, std::move(map_value), std::move(order_form))};
    if (m_broadcast_transactions) {
        std::string err_string;
        if (!SubmitForRelay(wtx, err_string, /*relay=*/true)) {
            WalletLogPrintf("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", err_string);
            SetNotBroadcastWarning(broadcast_warning, err_string);
        }
    }
    // Out of the mempool, it may spend what a mempool transaction spends: until that one leaves, the record's
    // inputs are that one's and it is not submitted again.
    if (!wtx.InMempool()) MarkMempoolConflictsOf(tx->GetHash());
}

util::Result<void> CWallet::CommitReplacement(CTransactionRef tx, std::map<std::string, std::string> map_value,
                                              std::vector<std::pair<std::string, std::string>> order_form,
                                              bilingual_str* broadcast_warning)
{
    std::lock_guard lock{m_wallet_mutex};
    if (!m_broadcast_transactions) {
        CommitTransaction(std::move(tx), std::move(map_value), std::move(order_form), broadcast_warning);
        return {};
    }
    // An input gone from the node's view (the original mined, or a block spending what it spends) is refused by
    // any broadcast: asked before anything is stored, also while the wallet has yet to hear of that block.
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& txin : tx->vin) coins.emplace(txin.prevout, Coin{});
    chain().lookupCoins(coins);
    for (const CTxIn& txin : tx->vin) {
        if (coins.at(txin.prevout).IsSpent()) {
            return util::ResultError{bilingual_str::FromPlainText(
                textformat::format("%s:%u is already spent", txin.prevout.hash.GetHex(), txin.prevout.n))};
        }
    }

    // Stored before it is sent, as every commit is, so that nothing is sent that the wallet did not store.
    CWalletTx& wtx{StoreCommittedTx(tx, std::move(map_value), std::move(order_form))};
    std::string err_string;
    const std::optional<interfaces::RelayResult> relayed{SubmitRecord(wtx, err_string, /*relay=*/true)};
    // Kept when taken, and when the node was not asked at all, as CommitTransaction keeps it.
    if (!relayed || *relayed == interfaces::RelayResult::ACCEPTED) return {};
    // A pool minimum the fee will meet later, or a lock time the original carried too (the replacement keeps it):
    // both pass with the chain, as the original's own refusal does.
    if (relayed == interfaces::RelayResult::MEMPOOL_FEE || relayed == interfaces::RelayResult::PREMATURE) {
        WalletLogPrintf("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", err_string);
        SetNotBroadcastWarning(broadcast_warning, err_string);
        MarkMempoolConflictsOf(tx->GetHash());
        return {};
    }
    // Any other refusal no retry mends while the chain stands (the fee of what it replaces as the node counts it,
    // an input spent meanwhile, ...): kept, it would mark the original replaced and hold the coins it adds for a
    // transaction that is never sent. The node never held it: the record is taken out again.
    WalletLogPrintf("CommitTransaction(): Replacement refused, not kept: %s\n", err_string);
    m_resubmit_at_tip.erase(tx->GetHash());
    if (const auto removed{RemoveTxs({tx->GetHash()})}; !removed) {
        WalletLogPrintf("CommitTransaction(): The refused replacement %s could not be removed: %s\n",
                        tx->GetHash().ToString(), util::ResultErrorText(removed).untranslated);
    }
    return util::ResultError{bilingual_str::FromPlainText(err_string)};
}

interfaces::RelayResult CWallet::RelayToNode(const CTransactionRef& tx, bool relay, bool reannounce_pooled,
                                             std::string& err_string, bool announce)
{
    if (announce) WalletLogPrintf("Submitting wtx %s to mempool for relay\n", tx->GetHash().ToString());
    return chain().relayTransaction(tx, m_default_max_tx_fee, relay, reannounce_pooled, err_string);
}

std::optional<interfaces::RelayResult> CWallet::SubmitRecord(CWalletTx& wtx, std::string& err_string, bool relay,
                                                             bool reannounce_pooled, bool announce)
{
    std::lock_guard lock{m_wallet_mutex};
    if (!m_broadcast_transactions) return std::nullopt;
    if (wtx.isAbandoned() || wtx.IsCoinBase() || TxDepthInMainChain(wtx) != 0) return std::nullopt;

    const interfaces::RelayResult relayed{RelayToNode(wtx.tx, relay, reannounce_pooled, err_string, announce)};
    // Whatever the reason, a later tip or mempool change may mend it (a lock time reached, a parent back, a chain
    // shortened by a block, room in the mempool): a record the load submitted has changed in no other way.
    if (relayed != interfaces::RelayResult::ACCEPTED) m_resubmit_touched.insert(wtx.GetHash());
    // The mempool notification follows later on the validation thread; until then the wallet already counts the
    // transaction as in the mempool. Memory only: the stored state is written when the notification arrives.
    if (relayed == interfaces::RelayResult::ACCEPTED && !wtx.InMempool()) {
        wtx.m_state = TxStateInMempool{};
        NoteRecordChanged(wtx.GetHash());
    }
    return relayed;
}

bool CWallet::SubmitForRelay(CWalletTx& wtx, std::string& err_string, bool relay, bool reannounce_pooled)
{
    return SubmitRecord(wtx, err_string, relay, reannounce_pooled) == interfaces::RelayResult::ACCEPTED;
}

bool CWallet::AwaitsResubmission(const CWalletTx& wtx) const
{
    std::lock_guard lock{m_wallet_mutex};
    if (wtx.IsCoinBase() || !wtx.isUnconfirmed() || wtx.InMempool() || !wtx.m_mempool_conflicts.empty()) return false;
    // Records that only pay the wallet are the sender's to broadcast; the periodic resubmission still offers them.
    return wtx.m_from_me || TxSpendsOwnedOutput(*wtx.tx);
}

void CWallet::UpdateResubmitSet()
{
    std::lock_guard lock{m_wallet_mutex};
    for (const Txid& txid : m_resubmit_touched) {
        const auto record{mapWallet.find(txid)};
        if (record != mapWallet.end() && AwaitsResubmission(record->second)) {
            m_resubmit_at_tip.insert(txid);
        } else {
            m_resubmit_at_tip.erase(txid);
            m_resubmit_logged.erase(txid);
        }
    }
    m_resubmit_touched.clear();
}

void CWallet::ResubmitAtTip()
{
    std::lock_guard lock{m_wallet_mutex};
    if (!m_broadcast_transactions) {
        m_resubmit_at_tip.clear();
        m_resubmit_touched.clear();
        m_resubmit_logged.clear();
        return;
    }
    UpdateResubmitSet();
    if (m_resubmit_at_tip.empty() || !chain().readyToBroadcast()) return;
    struct ByOrderPos {
        bool operator()(const CWalletTx* a, const CWalletTx* b) const { return a->m_order_pos < b->m_order_pos; }
    };
    // Parents before their children, which the node would refuse without them.
    std::set<CWalletTx*, ByOrderPos> due;
    for (const Txid& txid : m_resubmit_at_tip) {
        CWalletTx& wtx{mapWallet.at(txid)};
        // The latest replacement is what an unload and load would send: it is either in the mempool or due itself.
        if (const CWalletTx* latest{LatestReplacementOf(wtx)};
            latest && latest->isUnconfirmed() && latest->m_mempool_conflicts.empty()) {
            continue;
        }
        due.insert(&wtx);
    }
    for (CWalletTx* wtx : due) {
        std::string err_string;
        // A record the node refused at an earlier tip is tried at every tip: its submission is logged the first
        // time, and after that only a new reason for a refusal and its taking at last.
        const bool refused_before{m_resubmit_logged.contains(wtx->GetHash())};
        const std::optional<interfaces::RelayResult> relayed{
            SubmitRecord(*wtx, err_string, /*relay=*/true, /*reannounce_pooled=*/false, /*announce=*/!refused_before)};
        if (!relayed) continue;
        if (*relayed == interfaces::RelayResult::ACCEPTED) {
            if (refused_before) {
                WalletLogPrintf("ResubmitAtTip: %s taken, after refusals at earlier tips\n",
                                wtx->GetHash().ToString());
                m_resubmit_logged.erase(wtx->GetHash());
            }
            continue;
        }
        if (m_resubmit_logged[wtx->GetHash()].insert(err_string).second) {
            WalletLogPrintf("ResubmitAtTip: %s not taken yet, %s\n", wtx->GetHash().ToString(), err_string);
        }
    }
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
