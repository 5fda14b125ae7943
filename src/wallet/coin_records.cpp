// Two indexes over the wallet's records that let a call cost what it concerns rather than the whole history: the
// output scripts of every record, to the records paying them, and the records that may still add to a coin listing
// or a balance, kept current with every event and walked by the listings and balances in a defined order.

#include <wallet/wallet.h>

#include <algorithm>
#include <cassert>

namespace wallet {

bool g_wallet_check_coin_records{false};

namespace {
//! Past this many pending looks a rebuild costs no more than the looks would.
bool TooManyTouched(size_t touched, size_t records) { return touched > records; }
} // namespace

void CWallet::IndexRecordScripts(const CWalletTx& wtx, bool new_record)
{
    const Txid& txid{wtx.GetHash()};
    const std::vector<CTxOut>& outputs{wtx.tx->vout};
    std::vector<uint64_t> keys;
    keys.reserve(outputs.size());
    for (const CTxOut& output : outputs) keys.push_back(m_script_index_hasher(output.scriptPubKey));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const uint64_t key : keys) {
        if (!new_record) {
            const auto [first, last]{m_records_by_script.equal_range(key)};
            if (std::any_of(first, last, [&](const auto& entry) { return entry.second == txid; })) continue;
        }
        m_records_by_script.emplace(key, txid);
    }
}

void CWallet::UnindexRecordScripts(const CWalletTx& wtx)
{
    const Txid& txid{wtx.GetHash()};
    for (const CTxOut& output : wtx.tx->vout) {
        const auto [first, last]{m_records_by_script.equal_range(m_script_index_hasher(output.scriptPubKey))};
        for (auto entry{first}; entry != last; ++entry) {
            if (entry->second != txid) continue;
            m_records_by_script.erase(entry);
            break;
        }
    }
}

void CWallet::ForEachOutputPaying(const std::set<CScript>& scripts,
                                  const std::function<void(const CWalletTx& wtx, uint32_t index)>& visit) const
{
    // A record paying two of the scripts is listed under both: each of its outputs is visited once all the same.
    std::set<COutPoint> visited;
    for (const CScript& script : scripts) {
        const auto [first, last]{m_records_by_script.equal_range(m_script_index_hasher(script))};
        for (auto entry{first}; entry != last; ++entry) {
            const auto record{mapWallet.find(entry->second)};
            if (record == mapWallet.end()) continue;
            const std::vector<CTxOut>& outputs{record->second.tx->vout};
            for (uint32_t i = 0; i < outputs.size(); ++i) {
                if (outputs[i].scriptPubKey != script) continue;
                if (!visited.emplace(record->first, i).second) continue;
                visit(record->second, i);
            }
        }
    }
}

void CWallet::ResetRecordCaches(const CWalletTx& wtx) const
{
    wtx.ResetCachedAmounts();
    NoteRecordChanged(wtx.GetHash());
}

void CWallet::NoteRecordChanged(const Txid& txid) const
{
    ++m_record_changes;
    // Whether the node still lacks the record follows from the same changes; a wallet that never broadcasts
    // sends nothing again.
    if (m_broadcast_transactions) m_resubmit_touched.insert(txid);
    if (!m_coin_records_built) return;
    if (TooManyTouched(m_coin_records_touched.size() + 1, mapWallet.size())) {
        ForgetCoinRecords();
        return;
    }
    m_coin_records_touched.push_back(txid);
}

void CWallet::ForgetCoinRecords() const
{
    ++m_record_changes;
    m_coin_records_built = false;
    m_coin_records.clear();
    m_coin_records_touched.clear();
    m_coin_records_touched.shrink_to_fit();
    m_coin_records_immature.clear();
}

void CWallet::NoteCoinbasesImmatureAgain() const
{
    std::lock_guard lock{m_wallet_mutex};
    // A coinbase that matured and was spent in full left the kept records, and neither the disconnection (which
    // syncs only the disconnected block's transactions) nor its spender leaving the mempool names it: yet the
    // immature balance counts it again, spent or not. Only the first place of a block can hold a coinbase.
    for (const auto& [txid, wtx] : mapWallet) {
        const auto* confirmed{std::get_if<TxStateConfirmed>(&wtx.m_state)};
        if (!confirmed || confirmed->index_in_block != 0) continue;
        if (m_coin_records_immature.contains(txid) || !IsImmatureCoinbaseTx(wtx)) continue;
        ResetRecordCaches(wtx);
    }
}

bool CWallet::RecordMayAddCoins(const CWalletTx& wtx) const
{
    if (!wtx.isConfirmed() && !wtx.InMempool()) return false;
    // The immature balance counts a coinbase's whole credit, spent or not.
    if (wtx.isConfirmed() && IsImmatureCoinbaseTx(wtx)) return true;
    const std::vector<CTxOut>& outputs{wtx.tx->vout};
    for (uint32_t i = 0; i < outputs.size(); ++i) {
        if (OutputOwnership(outputs[i]) != ISMINE_NO && !IsOutputSpent(COutPoint{wtx.GetHash(), i})) return true;
    }
    return false;
}

std::vector<const CWalletTx*> CWallet::AllRecordsInCoinOrder() const
{
    std::vector<const CWalletTx*> records;
    records.reserve(mapWallet.size());
    for (const auto& [txid, wtx] : mapWallet) records.push_back(&wtx);
    std::sort(records.begin(), records.end(),
              [](const CWalletTx* a, const CWalletTx* b) { return a->GetHash() < b->GetHash(); });
    return records;
}

std::vector<const CWalletTx*> CWallet::CoinRecordsInOrder() const
{
    std::lock_guard lock{m_wallet_mutex};
    // A top-up reported while another thread held the lock names its records only once applied.
    ApplyDeferredCacheResets();
    if (FindLegacyDataSPKM()) return AllRecordsInCoinOrder();

    // Looks at one record again: in or out of the kept set as it stands now.
    const auto look{[&](const Txid& txid) {
        const auto it{mapWallet.find(txid)};
        if (it == mapWallet.end() || !RecordMayAddCoins(it->second)) {
            m_coin_records.erase(txid);
            m_coin_records_immature.erase(txid);
            return;
        }
        const CWalletTx& wtx{it->second};
        m_coin_records.insert_or_assign(txid, &wtx);
        if (wtx.isConfirmed() && IsImmatureCoinbaseTx(wtx)) {
            m_coin_records_immature.insert(txid);
        } else {
            m_coin_records_immature.erase(txid);
        }
    }};

    const uint64_t generation{m_script_facts_generation.load()};
    if (!m_coin_records_built || m_coin_records_generation != generation) {
        ForgetCoinRecords();
        // Taken from the map as it is walked and sorted once: a look per record would search the map again and
        // insert into the ordered set one record at a time.
        std::vector<std::pair<Txid, const CWalletTx*>> kept;
        for (const auto& [txid, wtx] : mapWallet) {
            if (!RecordMayAddCoins(wtx)) continue;
            kept.emplace_back(txid, &wtx);
            if (wtx.isConfirmed() && IsImmatureCoinbaseTx(wtx)) m_coin_records_immature.insert(txid);
        }
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        m_coin_records.insert(kept.begin(), kept.end());
        m_coin_records_built = true;
        m_coin_records_generation = generation;
    } else {
        // A coinbase that matured stays only while it holds a coin.
        for (const Txid& txid : m_coin_records_immature) {
            const auto it{mapWallet.find(txid)};
            if (it == mapWallet.end() || !it->second.isConfirmed() || !IsImmatureCoinbaseTx(it->second)) {
                m_coin_records_touched.push_back(txid);
            }
        }
        std::sort(m_coin_records_touched.begin(), m_coin_records_touched.end());
        m_coin_records_touched.erase(std::unique(m_coin_records_touched.begin(), m_coin_records_touched.end()),
                                     m_coin_records_touched.end());
        for (const Txid& txid : m_coin_records_touched) look(txid);
        m_coin_records_touched.clear();
    }

    std::vector<const CWalletTx*> records;
    records.reserve(m_coin_records.size());
    for (const auto& [txid, wtx] : m_coin_records) records.push_back(wtx);
    if (g_wallet_check_coin_records) {
        // Every record that left the map was looked at again above, so each kept address is its record's.
        for (const auto& [txid, wtx] : m_coin_records) {
            const auto it{mapWallet.find(txid)};
            assert(it != mapWallet.end() && &it->second == wtx);
        }
    }
    return records;
}

CWallet::BalanceStamp CWallet::CurrentBalanceStamp() const
{
    return {m_record_changes, m_script_facts_generation.load(), m_wallet_flags.load(), m_spend_zero_conf_change,
            GetLastBlockHash()};
}

std::optional<WalletBalance> CWallet::FindKeptBalance(int32_t min_depth, bool avoid_reuse) const
{
    std::lock_guard lock{m_wallet_mutex};
    ApplyDeferredCacheResets();
    if (FindLegacyDataSPKM()) return std::nullopt;
    const auto kept{std::find_if(m_kept_balances.begin(), m_kept_balances.end(), [&](const KeptBalance& entry) {
        return entry.min_depth == min_depth && entry.avoid_reuse == avoid_reuse;
    })};
    if (kept == m_kept_balances.end() || kept->stamp != CurrentBalanceStamp()) return std::nullopt;
    return kept->balance;
}

void CWallet::KeepBalance(int32_t min_depth, bool avoid_reuse, const WalletBalance& balance) const
{
    std::lock_guard lock{m_wallet_mutex};
    if (FindLegacyDataSPKM()) return;
    // The queries in use are few (the RPCs ask with a handful of depths); past that the oldest goes.
    constexpr size_t MAX_KEPT_BALANCES{8};
    std::erase_if(m_kept_balances, [&](const KeptBalance& kept) {
        return kept.min_depth == min_depth && kept.avoid_reuse == avoid_reuse;
    });
    if (m_kept_balances.size() >= MAX_KEPT_BALANCES) m_kept_balances.erase(m_kept_balances.begin());
    m_kept_balances.push_back({CurrentBalanceStamp(), min_depth, avoid_reuse, balance});
}

} // namespace wallet
