// Handing the wallet's unconfirmed transactions to the node again: one record at a time, all eligible records of a
// wallet, and the randomised schedule on which every loaded wallet does so.

#include <wallet/wallet.h>

#include <random.h>
#include <wallet/loaded_wallets.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

namespace wallet {

NodeClock::time_point DrawNextResendTime()
{
    constexpr uint64_t DAY_NS{86'400'000'000'000};
    constexpr std::chrono::nanoseconds HALF_DAY{43'200'000'000'000};
    FastRandomContext rng;
    const std::chrono::nanoseconds delay{static_cast<int64_t>(rng.NextBelow<uint64_t>(DAY_NS))};
    return NodeClock::now() + std::chrono::duration_cast<NodeClock::duration>(HALF_DAY + delay);
}

bool CWallet::SubmitForRelay(CWalletTx& wtx, std::string& err_string, bool relay)
{
    std::lock_guard lock{m_wallet_mutex};
    if (!m_broadcast_transactions) return false;
    if (wtx.isAbandoned() || wtx.IsCoinBase() || TxDepthInMainChain(wtx) != 0) return false;

    WalletLogPrintf("Submitting wtx %s to mempool for relay\n", wtx.GetHash().ToString());
    const bool accepted{chain().relayTransaction(wtx.tx, m_default_max_tx_fee, relay, err_string)};
    // The mempool notification follows later on the validation thread; until then the wallet already counts the
    // transaction as in the mempool. Memory only: the stored state is written when the notification arrives.
    if (accepted && !wtx.InMempool()) wtx.m_state = TxStateInMempool{};
    return accepted;
}

void CWallet::ResubmitWalletTransactions(bool relay, bool force)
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
            if (SubmitForRelay(*wtx, unused_error, relay)) ++submitted;
        }
    }
    if (submitted > 0) WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", __func__, submitted);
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

} // namespace wallet
