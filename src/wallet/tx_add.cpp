// Adding a transaction to the wallet: the record's creation or update with its order position, times and spends,
// the avoid-reuse marking, the abandoning of inactive coinbases, the record write and the announcements, with the
// smart time and the destination marks it relies on.

#include <wallet/wallet.h>

#include <common/run_command.h>
#include <node/wallet_transaction_signal.h>
#include <util/string.h>
#include <wallet/notify_commands.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace wallet {

namespace {

//! How far a neighbour's time may lie beyond the received time and still be trusted: clocks differ.
constexpr int64_t SMART_TIME_TOLERANCE{300};

//! The block a record's state names, if any.
std::optional<uint256> StateBlockHash(const TxState& state)
{
    if (const auto* conf{std::get_if<TxStateConfirmed>(&state)}) return conf->confirmed_block_hash;
    if (const auto* conflicted{std::get_if<TxStateBlockConflicted>(&state)}) return conflicted->conflicting_block_hash;
    return std::nullopt;
}

//! The "-walletnotify" command with its placeholders filled in for the record.
std::string WalletNotifyLine(const std::string& command, const CWalletTx& wtx, const std::string& wallet_name)
{
    std::string line{command};
    ReplaceAllRegexLiteral(line, "%s", wtx.GetHash().GetHex());
    if (const auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)}) {
        ReplaceAllRegexLiteral(line, "%b", conf->confirmed_block_hash.GetHex());
        ReplaceAllRegexLiteral(line, "%h", std::to_string(conf->confirmed_block_height));
    } else {
        ReplaceAllRegexLiteral(line, "%b", "unconfirmed");
        ReplaceAllRegexLiteral(line, "%h", "-1");
    }
    // Any RPC user chooses wallet names: the name goes to the shell as one quoted word, whatever it holds.
    ReplaceAllRegexLiteral(line, "%w", ShellQuote(wallet_name));
    return line;
}

} // namespace

CWalletTx* CWallet::AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx,
                                bool flush_on_close, bool rescanning_old_block)
{
    std::lock_guard lock{m_wallet_mutex};
    WalletBatch batch{GetWalletDatabase(), flush_on_close};
    const Txid hash{tx->GetHash()};

    if (IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
        std::set<CTxDestination> spent_destinations;
        for (const CTxIn& input : tx->vin) {
            MarkSpentDestination(batch, input.prevout.hash, input.prevout.n, /*used=*/true, spent_destinations);
        }
        ResetCachesForDestinations(spent_destinations);
    }

    const auto [it, is_new] = mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(hash),
                                                std::forward_as_tuple(tx, state));
    CWalletTx& wtx{it->second};
    bool updated{update_wtx ? update_wtx(wtx, is_new) : false};

    if (is_new) {
        wtx.m_time_received = static_cast<uint32_t>(GetTimeSeconds());
        wtx.m_order_pos = NextOrderPosition(&batch);
        wtx.m_ordered_entry = m_tx_ordered.emplace(wtx.m_order_pos, &wtx);
        wtx.m_time_smart = ComputeTimeSmart(wtx, rescanning_old_block);
        IndexTxSpends(wtx, &batch);
        IndexRecordScripts(wtx, /*new_record=*/true);
        // A record that arrived before the one it spends cached its debit without it.
        for (uint32_t i = 0; i < tx->vout.size(); ++i) {
            const auto spenders{m_tx_spends.equal_range(COutPoint{hash, i})};
            for (auto spender{spenders.first}; spender != spenders.second; ++spender) {
                if (const auto child{mapWallet.find(spender->second)}; child != mapWallet.end()) {
                    ResetRecordCaches(child->second);
                }
            }
        }
        MaybeUpdateBirthTime(wtx.EffectiveTime());
        MarkOutputDestinationsSeen(wtx);
    } else {
        if (state.index() != wtx.m_state.index()) {
            wtx.m_state = state;
            updated = true;
        } else {
            assert(TxStateSerializedIndex(wtx.m_state) == TxStateSerializedIndex(state));
            assert(TxStateSerializedBlockHash(wtx.m_state) == TxStateSerializedBlockHash(state));
        }
        if (tx->HasWitness() && !wtx.tx->HasWitness()) {
            wtx.tx = tx;
            updated = true;
        }
    }

    // A coinbase outside the chain can never be spent again: it and everything built on it is given up.
    if (wtx.IsCoinBase() && wtx.isInactive()) {
        std::vector<CWalletTx*> to_abandon{&wtx};
        while (!to_abandon.empty()) {
            CWalletTx& abandoned{*to_abandon.back()};
            to_abandon.pop_back();
            abandoned.m_state = TxStateInactive{/*abandoned=*/true};
            ResetRecordCaches(abandoned);
            batch.StoreTx(abandoned);
            ResetInputCaches(*abandoned.tx);
            for (uint32_t i = 0; i < abandoned.tx->vout.size(); ++i) {
                const auto spenders{m_tx_spends.equal_range(COutPoint{abandoned.GetHash(), i})};
                for (auto spender{spenders.first}; spender != spenders.second; ++spender) {
                    if (const auto child{mapWallet.find(spender->second)}; child != mapWallet.end()) {
                        to_abandon.push_back(&child->second);
                    }
                }
            }
        }
    }

    WalletLogPrintf("AddToWallet %s  %s%s %s\n", hash.GetHex(), is_new ? "new" : "", updated ? "update" : "",
                    TxStateText(state));

    const bool stored{!(is_new || updated) || batch.StoreTx(wtx)};
    // The amounts of the records it spends count their outputs spent or not by the spends index, which holds this
    // record now, whoever added it (a block, a scan, a send, an import of a proven transaction); stored or left in
    // memory only, the record, those it spends and the kept coin records agree with what they are worked out from.
    ResetRecordCaches(wtx);
    ResetInputCaches(*wtx.tx);
    if (!stored) return nullptr;

    NotifyWalletTxChanged(hash, is_new ? CT_NEW : CT_UPDATED);
    g_wallet_transaction_signal(wtx.tx, TxStateSerializedBlockHash(wtx.m_state));
    for (const std::string& command : m_walletnotify_commands) {
        StartNotifyCommand(WalletNotifyLine(command, wtx, GetName()));
    }
    // A block the wallet already holds may spend an input elsewhere: that block's own conflict marking ran before
    // this record was there.
    if (is_new) MarkConflictedByConfirmedSpender(wtx);
    return &wtx;
}

void CWallet::DiscardUnstoredTx(const Txid& txid)
{
    std::lock_guard lock{m_wallet_mutex};
    if (!mapWallet.contains(txid)) return;
    ForgetTxRecord(txid);
    ResetAllCachedAmounts();
}

uint32_t CWallet::ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const
{
    std::lock_guard lock{m_wallet_mutex};
    uint32_t time_smart{wtx.m_time_received};
    const std::optional<uint256> block_hash{StateBlockHash(wtx.m_state)};
    if (!block_hash) return time_smart;

    int64_t block_time{0};
    int64_t block_max_time{0};
    if (!chain().findBlock(*block_hash, interfaces::FoundBlock{}.time(block_time).maxTime(block_max_time))) {
        WalletLogPrintf("%s: found %s in block %s not in index\n", "ComputeTimeSmart", wtx.GetHash().GetHex(),
                        block_hash->GetHex());
        return time_smart;
    }
    if (rescanning_old_block) return static_cast<uint32_t>(block_max_time);

    // The latest earlier entry within the tolerance bounds the time from below, so the list stays in order; the
    // block time bounds it from above unless that entry is later still.
    int64_t latest_now{wtx.m_time_received};
    int64_t latest_entry{0};
    const int64_t latest_tolerated{latest_now + SMART_TIME_TOLERANCE};
    for (auto entry{m_tx_ordered.rbegin()}; entry != m_tx_ordered.rend(); ++entry) {
        const CWalletTx* const other{entry->second};
        if (other == &wtx) continue;
        const int64_t other_time{other->EffectiveTime()};
        if (other_time <= latest_tolerated) {
            latest_entry = other_time;
            latest_now = std::max(latest_now, other_time);
            break;
        }
    }
    return static_cast<uint32_t>(std::max(latest_entry, std::min(block_time, latest_now)));
}

void CWallet::MarkSpentDestination(WalletBatch& batch, const Txid& hash, unsigned int n, bool used,
                                   std::set<CTxDestination>& tx_destinations)
{
    std::lock_guard lock{m_wallet_mutex};
    const auto it{mapWallet.find(hash)};
    if (it == mapWallet.end() || n >= it->second.tx->vout.size()) return;
    const CTxOut& output{it->second.tx->vout[n]};
    CTxDestination dest;
    if (!DestinationFromScript(output.scriptPubKey, dest) || OutputOwnership(output) == ISMINE_NO) return;
    if (used == IsDestinationSpentFrom(dest)) return;
    if (used) tx_destinations.insert(dest);
    SetUsedFlagWithDB(batch, dest, used);
}

void CWallet::ResetCachesForDestinations(const std::set<CTxDestination>& destinations)
{
    std::lock_guard lock{m_wallet_mutex};
    if (destinations.empty()) return;
    // A destination has one script, which names it back.
    std::set<CScript> scripts;
    for (const CTxDestination& dest : destinations) scripts.insert(ScriptForDestination(dest));
    ForEachOutputPaying(scripts, [&](const CWalletTx& wtx, uint32_t) {
        if (!wtx.m_cache_empty) ResetRecordCaches(wtx);
    });
}

void CWallet::MarkOutputDestinationsSeen(const CWalletTx& wtx)
{
    std::lock_guard lock{m_wallet_mutex};
    for (const CTxOut& output : wtx.tx->vout) {
        CTxDestination dest;
        if (DestinationFromScript(output.scriptPubKey, dest)) m_address_book[dest].m_output_seen = true;
    }
}

} // namespace wallet
