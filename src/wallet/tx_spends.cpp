// The spends index: which wallet transactions spend which outputs. It tells spent outputs from unspent ones, finds
// the wallet transactions that double-spend one another, gives the descendant walk the children of a record, and
// keeps the annotations of equivalent spenders (the same transaction signed again) in step. Also the insertion of
// a stored record at load time, which links the record into the wallet's indexes.

#include <wallet/wallet.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <variant>

namespace wallet {

void CWallet::IndexTxSpends(const CWalletTx& wtx, WalletBatch* batch)
{
    if (wtx.IsCoinBase()) return;
    for (const CTxIn& in : wtx.tx->vin) IndexSpend(in.prevout, wtx.GetHash(), batch);
}

void CWallet::UnindexTxSpends(const CWalletTx& wtx)
{
    // Only this record's own entries go: another wallet transaction spending the same output (a double-spend that
    // stays) must still mark it spent, or the coin would look spendable.
    const Txid& txid{wtx.GetHash()};
    for (const CTxIn& in : wtx.tx->vin) {
        auto [entry, end] = m_tx_spends.equal_range(in.prevout);
        while (entry != end) {
            entry = entry->second == txid ? m_tx_spends.erase(entry) : std::next(entry);
        }
    }
}

void CWallet::IndexSpend(const COutPoint& outpoint, const Txid& txid, WalletBatch* batch)
{
    m_tx_spends.emplace(outpoint, txid);

    // A locked output that the wallet now spends itself needs no lock any more. Locks are rare, so a batch of our
    // own is opened only when there is one to erase: loading indexes every input of every record without a batch.
    if (batch) {
        UnlockOutput(outpoint, batch);
    } else if (IsOutputLocked(outpoint)) {
        WalletBatch own{GetWalletDatabase()};
        UnlockOutput(outpoint, &own);
    }

    SyncSpendMetadata(m_tx_spends.equal_range(outpoint));
}

void CWallet::SyncSpendMetadata(std::pair<TxSpends::iterator, TxSpends::iterator> range)
{
    // The oldest spender (smallest order position, the first met among equals) is the source. Positions are compared
    // in full: they grow past 32 bits in a long-lived wallet.
    const CWalletTx* source{nullptr};
    for (auto it{range.first}; it != range.second; ++it) {
        const CWalletTx& spender{mapWallet.at(it->second)};
        if (!source || spender.m_order_pos < source->m_order_pos) source = &spender;
    }
    if (!source) return;

    for (auto it{range.first}; it != range.second; ++it) {
        CWalletTx& spender{mapWallet.at(it->second)};
        if (&spender == source || !spender.MatchesIgnoringSignatures(*source)) continue;
        spender.mapValue = source->mapValue;
        spender.vOrderForm = source->vOrderForm;
        spender.m_time_smart = source->m_time_smart;
        spender.m_from_me = source->m_from_me;
    }
}

bool CWallet::IsOutputSpent(const COutPoint& outpoint) const
{
    const auto range{m_tx_spends.equal_range(outpoint)};
    for (auto it{range.first}; it != range.second; ++it) {
        const auto found{mapWallet.find(it->second)};
        if (found == mapWallet.end()) continue;
        const CWalletTx& spender{found->second};
        if (!spender.isAbandoned() && !spender.isBlockConflicted() && spender.m_mempool_conflicts.empty()) {
            return true;
        }
    }
    return false;
}

const CWalletTx* CWallet::ConfirmedSpenderOf(const COutPoint& outpoint, const Txid* skip_id) const
{
    const auto range{m_tx_spends.equal_range(outpoint)};
    for (auto it{range.first}; it != range.second; ++it) {
        if (skip_id && it->second == *skip_id) continue;
        const auto found{mapWallet.find(it->second)};
        if (found != mapWallet.end() && found->second.isConfirmed()) return &found->second;
    }
    return nullptr;
}

bool CWallet::IsOutputSpentInMempool(const COutPoint& outpoint) const
{
    const auto range{m_tx_spends.equal_range(outpoint)};
    return std::any_of(range.first, range.second, [&](const auto& entry) {
        const auto found{mapWallet.find(entry.second)};
        return found != mapWallet.end() && found->second.InMempool();
    });
}

void CWallet::MarkConflictedByConfirmedSpender(const CWalletTx& wtx)
{
    if (wtx.IsCoinBase() || wtx.isConfirmed() || wtx.isBlockConflicted()) return;
    const Txid txid{wtx.GetHash()};
    for (const CTxIn& in : wtx.tx->vin) {
        const CWalletTx* spender{ConfirmedSpenderOf(in.prevout, &txid)};
        if (!spender) continue;
        const auto& conf{std::get<TxStateConfirmed>(spender->m_state)};
        WalletLogPrintf("Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n",
                        spender->GetHash().GetHex(), conf.confirmed_block_hash.GetHex(), txid.GetHex(),
                        in.prevout.hash.GetHex(), in.prevout.n);
        // Copies: the walk changes records, this one among them.
        const uint256 block_hash{conf.confirmed_block_hash};
        const int32_t block_height{conf.confirmed_block_height};
        MarkConflicted(block_hash, block_height, txid);
        return;
    }
}

void CWallet::MarkConflictedByConfirmedSpenders()
{
    std::lock_guard lock{m_wallet_mutex};
    // Only states change on the way, so the walk over the map stays valid; a record the walk has conflicted as a
    // descendant is passed over by the check at its turn.
    for (const auto& [txid, wtx] : mapWallet) MarkConflictedByConfirmedSpender(wtx);
}

bool CWallet::IsAnyOutputSpent(const CTransaction& tx) const
{
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsOutputSpent(COutPoint{tx.GetHash(), i})) return true;
    }
    return false;
}

std::set<Txid> CWallet::CollectConflicts(const Txid& txid) const
{
    std::set<Txid> conflicts;
    const auto found{mapWallet.find(txid)};
    if (found == mapWallet.end()) return conflicts;
    for (const CTxIn& in : found->second.tx->vin) {
        if (m_tx_spends.count(in.prevout) <= 1) continue;
        const auto range{m_tx_spends.equal_range(in.prevout)};
        for (auto it{range.first}; it != range.second; ++it) conflicts.insert(it->second);
    }
    return conflicts;
}

std::set<Txid> CWallet::CollectTxConflicts(const CWalletTx& wtx) const
{
    std::set<Txid> conflicts{CollectConflicts(wtx.GetHash())};
    conflicts.erase(wtx.GetHash());
    return conflicts;
}

CWallet::LoadedTxScan CWallet::BeginLoadedTxScan() const
{
    LoadedTxScan scan;
    scan.any_block_conflicted = std::any_of(mapWallet.begin(), mapWallet.end(),
                                            [](const auto& entry) { return entry.second.isBlockConflicted(); });
    return scan;
}

bool CWallet::InsertLoadedTx(const Txid& txid, const LoadedTxFill& fill, LoadedTxScan* scan)
{
    const auto [it, is_new]{mapWallet.try_emplace(txid, CTransactionRef{}, TxState{TxStateInactive{}})};
    CWalletTx& wtx{it->second};
    if (!fill(wtx, is_new)) return false;

    if (HaveChain()) {
        const TxState stored{wtx.m_state};
        wtx.RefreshBlockState(chain());
        if (stored.index() != wtx.m_state.index()) m_states_off_chain_at_load.emplace_back(txid, stored);
    }

    // A step that throws makes the loader drop a fresh record: its spends entries must go with it, or they would
    // name an id the map no longer holds and the next spender of one of its outputs would fail on it. Indexing
    // itself may stop half way (unlocking an output opens a batch), so the undo covers that too.
    try {
        IndexTxSpends(wtx, nullptr);
        IndexRecordScripts(wtx, is_new);
        NoteRecordChanged(txid);

        // A transaction spending an output of a block-conflicted parent is conflicted by the same block. Only the
        // record itself and MarkConflicted below make a record of the scan block-conflicted, so the flag is raised
        // before the lookups and stays false while they could find nothing.
        if (scan && wtx.isBlockConflicted()) scan->any_block_conflicted = true;
        if (!scan || scan->any_block_conflicted) {
            for (const CTxIn& in : wtx.tx->vin) {
                const auto parent{mapWallet.find(in.prevout.hash)};
                if (parent == mapWallet.end()) continue;
                if (const auto* conflict{std::get_if<TxStateBlockConflicted>(&parent->second.m_state)}) {
                    MarkConflicted(conflict->conflicting_block_hash, conflict->conflicting_block_height, txid);
                }
            }
        }

        MaybeUpdateBirthTime(wtx.EffectiveTime());

        // Indexed last: a dropped record must be in no order entry, and a failed insertion adds none.
        if (is_new) {
            if (scan) {
                scan->pending_order.emplace_back(wtx.m_order_pos, &wtx);
            } else {
                wtx.m_ordered_entry = m_tx_ordered.emplace(wtx.m_order_pos, &wtx);
            }
        }
    } catch (...) {
        // A record that was already there stays, and so do its entries.
        if (is_new) UnindexTxSpends(wtx);
        throw;
    }
    return true;
}

void CWallet::IndexPendingOrder(TxOrderedEntries& pending)
{
    // Records arrive in id order, their positions unrelated to it: one insertion each would walk the tree through
    // cache misses, while sorted entries each go in at the end. A stable sort keeps the records of one position in
    // the order they came, and a hinted insertion puts each after the entries of its position already there.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [position, wtx] : pending) {
        wtx->m_ordered_entry = m_tx_ordered.emplace_hint(m_tx_ordered.end(), position, wtx);
    }
    pending.clear();
}

} // namespace wallet
