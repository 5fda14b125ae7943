// Following the node: the handlers of the chain and mempool notifications, the per-transaction sync that decides
// whether a transaction concerns the wallet and records it with the state the event implies, and the propagation
// of block and mempool conflicts to the wallet transactions that spend the same outputs.

#include <wallet/wallet.h>

#include <common/args.h>
#include <primitives/block.h>
#include <textformat.h>
#include <util/fs.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace wallet {

namespace {

//! A block whose chain ends more than this before the wallet's birth holds nothing of the wallet: its keys' times
//! and the block times may each be some hours off.
constexpr int64_t BIRTH_TIME_BLOCK_MARGIN{14400};

//! Best-block records are written at least this often, in blocks, while the wallet follows the chain.
constexpr int32_t BEST_BLOCK_WRITE_INTERVAL{144};

//! The wallet transactions other than skip_id that spend the outpoint. Copied out: the walks started for them must
//! not depend on the index staying as it is.
std::vector<Txid> SpendersOfOutpoint(const CWallet::TxSpends& spends,
                                     const COutPoint& outpoint, const Txid* skip_id)
{
    std::vector<Txid> spenders;
    const auto range{spends.equal_range(outpoint)};
    for (auto it{range.first}; it != range.second; ++it) {
        if (!skip_id || it->second != *skip_id) spenders.push_back(it->second);
    }
    return spenders;
}

/** "-test=pause_wallet_block_sync": the block handler pauses before block BEST_BLOCK_WRITE_INTERVAL + 1, once it has
 *  handled (and stored its best block at) the block before, until the node shuts down or the process is killed: a
 *  test kills a rebuild there. The wallet lock is not held. */
void PauseBlockSyncForTest(const CWallet& wallet, int32_t height)
{
    wallet.WalletLogPrintf("Test: the wallet's block handler pauses before block %d until the node stops or the "
                           "process is killed\n",
                           height);
    while (!wallet.chain().shutdownRequested()) std::this_thread::sleep_for(std::chrono::milliseconds{10});
}

} // namespace

TxState ToRecordState(const TxSyncState& state)
{
    return std::visit([](const auto& alternative) -> TxState { return alternative; }, state);
}

void CWallet::RefreshMempoolState(CWalletTx& wtx)
{
    const bool in_mempool{chain().mempoolContains(wtx.GetHash())};
    if (in_mempool && !wtx.InMempool()) {
        wtx.m_state = TxStateInMempool{};
    } else if (!in_mempool && wtx.InMempool()) {
        wtx.m_state = TxStateInactive{/*abandoned=*/false};
    } else {
        return;
    }
    NoteRecordChanged(wtx.GetHash());
}

bool CWallet::TxSpendsOwnedOutput(const CTransaction& tx) const
{
    std::lock_guard lock{m_wallet_mutex};
    return std::any_of(tx.vin.begin(), tx.vin.end(),
                       [&](const CTxIn& input) { return OutpointOwnership(input.prevout) != ISMINE_NO; });
}

bool CWallet::SyncTx(const CTransactionRef& ptx, const TxSyncState& state, bool update_existing,
                     bool rescanning_old_block, bool& inputs_indexed)
{
    std::lock_guard lock{m_wallet_mutex};
    const CTransaction& tx{*ptx};
    const Txid& txid{tx.GetHash()};

    // A block proves every other spender of the same outputs conflicted, whether or not tx itself concerns us.
    inputs_indexed = true;
    if (const auto* conf{std::get_if<TxStateConfirmed>(&state)}) {
        inputs_indexed = false;
        for (const CTxIn& input : tx.vin) {
            if (!m_tx_spends.contains(input.prevout)) continue;
            inputs_indexed = true;
            for (const Txid& spender : SpendersOfOutpoint(m_tx_spends, input.prevout, &txid)) {
                WalletLogPrintf("Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n",
                                txid.GetHex(), conf->confirmed_block_hash.GetHex(), spender.GetHex(),
                                input.prevout.hash.GetHex(), input.prevout.n);
                MarkConflicted(conf->confirmed_block_hash, conf->confirmed_block_height, spender);
            }
        }
    }

    const bool existed{mapWallet.contains(txid)};
    if (existed && !update_existing) return false;
    if (!existed && !TxHasOwnedOutput(tx) && !TxSpendsOwnedOutput(tx)) return false;

    // The keys the outputs pay are used now: the managers move past them, and a receive destination they skipped
    // over becomes an address-book entry so that it is listed. The top-up one output's key starts may bring another
    // output's key into range, whichever comes first: the outputs are asked again until a round finds no manager
    // new to any of them, and the entries wait for the last round, as they would for the same wallet loaded anew.
    std::vector<std::set<ScriptPubKeyMan*>> asked(tx.vout.size());
    std::vector<CTxDestination> receive_dests;
    for (bool asked_anew{true}; asked_anew;) {
        asked_anew = false;
        for (size_t i = 0; i < tx.vout.size(); ++i) {
            const CScript& script{tx.vout[i].scriptPubKey};
            for (ScriptPubKeyMan* manager : ScriptPubKeyMansForScript(script)) {
                if (!asked[i].insert(manager).second) continue;
                asked_anew = true;
                for (MarkedDestination& marked : manager->MarkUnusedAddresses(script)) {
                    if (!marked.internal) marked.internal = IsInternalScriptPubKeyMan(manager);
                    if (marked.internal && !*marked.internal) receive_dests.push_back(std::move(marked.dest));
                }
            }
        }
    }
    for (const CTxDestination& dest : receive_dests) {
        if (LookupAddressBookEntry(dest, /*allow_change=*/false)) continue;
        StoreAddressBookEntry(dest, "", AddressPurpose::RECEIVE);
    }

    // The record keeps a transaction of its own, never the caller's object.
    if (!AddToWallet(MakeTransactionRef(tx), ToRecordState(state), /*update_wtx=*/nullptr, /*flush_on_close=*/false,
                     rescanning_old_block)) {
        throw WalletWriteError("DB error adding transaction to wallet, write failed");
    }
    return true;
}

bool CWallet::SyncTx(const CTransactionRef& tx, const TxSyncState& state, bool update_existing,
                     bool rescanning_old_block)
{
    bool inputs_indexed;
    return SyncTx(tx, state, update_existing, rescanning_old_block, inputs_indexed);
}

bool CWallet::PredatesBirth(int64_t chain_time_max) const
{
    return chain_time_max < m_wallet_birth_time.load() - BIRTH_TIME_BLOCK_MARGIN;
}

void CWallet::RecordLastProcessedBlock(int32_t height, const uint256& hash)
{
    std::lock_guard lock{m_wallet_mutex};
    SetLastBlockProcessed(height, hash);
    PersistBestBlock();
    GetWalletDatabase().BumpUpdateCount();
}

// --- The handlers ---------------------------------------------------------------------------------------------------

void CWallet::HaltChainSync(const char* event, const std::exception& error)
{
    m_chain_sync_failed = true;
    WalletLogPrintf("Error: %s while handling %s; the wallet follows the chain no further and the node shuts down\n",
                    error.what(), event);
    if (dynamic_cast<const WalletWriteError*>(&error)) {
        // A full disk is the operator's to mend, and nothing is lost: the event was not stored, so the best block
        // stays before it and the next start scans it again.
        const fs::path file{fs::PathFromString(GetWalletDatabase().FilePathText())};
        chain().reportStop(bilingual_str::FromPlainText(textformat::format(
            "Wallet %s could not write its file in %s (is the disk full?). Nothing the wallet had stored was lost: "
            "once there is room, a restart catches it up with the blocks it missed.",
            DisplayLabel(), fs::PathToString(file.parent_path()))));
        return;
    }
    chain().reportFatalError(bilingual_str::FromPlainText(
        textformat::format("Wallet %s could not store a chain update (%s): %s", DisplayLabel(), event, error.what())));
}

void CWallet::StoreChainEvent(const std::function<void()>& apply)
{
    std::lock_guard lock{m_wallet_mutex};
    WalletBatch batch{GetWalletDatabase(), /*flush_on_close=*/false};
    if (!batch.BeginTxn()) throw WalletWriteError("DB error beginning the chain update, write failed");
    try {
        apply();
    } catch (...) {
        batch.AbortTxn();
        throw;
    }
    // A write that failed without an exception (SQLite rolled the transaction back) fails the commit here.
    if (!batch.CommitTxn()) {
        batch.AbortTxn();
        throw WalletWriteError("DB error committing the chain update, write failed");
    }
}

bool CWallet::ReplacesTx(const CWalletTx& wtx, const Txid& original) const
{
    std::lock_guard lock{m_wallet_mutex};
    const CWalletTx* record{&wtx};
    // Each record names the one it replaced; a chain of them ends at a record that replaced nothing, and is no
    // longer than the records there are (a damaged file could name a loop).
    for (size_t steps{0}; steps < mapWallet.size(); ++steps) {
        const auto replaces{record->mapValue.find("replaces_txid")};
        if (replaces == record->mapValue.end()) return false;
        const std::optional<Txid> replaced{Txid::FromHex(replaces->second)};
        if (!replaced) return false;
        if (*replaced == original) return true;
        const auto it{mapWallet.find(*replaced)};
        if (it == mapWallet.end()) return false;
        record = &it->second;
    }
    return false;
}

CWalletTx* CWallet::LatestReplacementOf(const CWalletTx& wtx)
{
    std::lock_guard lock{m_wallet_mutex};
    CWalletTx* latest{nullptr};
    const CWalletTx* record{&wtx};
    for (size_t steps{0}; steps < mapWallet.size(); ++steps) {
        const auto replaced_by{record->mapValue.find("replaced_by_txid")};
        if (replaced_by == record->mapValue.end()) break;
        const std::optional<Txid> replacement{Txid::FromHex(replaced_by->second)};
        if (!replacement) break;
        const auto it{mapWallet.find(*replacement)};
        if (it == mapWallet.end()) break;
        latest = &it->second;
        record = latest;
    }
    return latest;
}

void CWallet::SyncMempoolAddition(const CTransactionRef& tx)
{
    std::lock_guard lock{m_wallet_mutex};
    SyncTx(tx, TxStateInMempool{});
    const Txid& txid{tx->GetHash()};
    if (const auto it{mapWallet.find(txid)}; it != mapWallet.end()) {
        RefreshMempoolState(it->second);
        // A replaced transaction back in the mempool (a reorganisation undid the block that held it, or the block
        // that held its replacement): the wallet's latest replacement of it is what should be there, and the end
        // of this change submits it, as the next load would.
        if (const CWalletTx* latest{LatestReplacementOf(it->second)}) m_resubmit_touched.insert(latest->GetHash());
    }

    for (const CTxIn& input : tx->vin) {
        if (!m_tx_spends.contains(input.prevout)) continue;
        for (const Txid& spender : SpendersOfOutpoint(m_tx_spends, input.prevout, &txid)) {
            // A replacement is made to take the place of what it replaces: that one's presence is no conflict.
            if (const auto it{mapWallet.find(spender)}; it != mapWallet.end() && ReplacesTx(it->second, txid)) continue;
            UpdateTxStateWithDescendants(nullptr, spender,
                                         [&](CWalletTx& wtx) { return ApplyMempoolConflictRule(wtx, txid); });
        }
    }
}

void CWallet::MarkMempoolConflictsOf(const Txid& txid)
{
    std::lock_guard lock{m_wallet_mutex};
    const auto it{mapWallet.find(txid)};
    if (it == mapWallet.end() || it->second.InMempool() || it->second.isConfirmed()) return;
    std::vector<COutPoint> inputs;
    std::set<Txid> conflicts;
    for (const CTxIn& input : it->second.tx->vin) {
        inputs.push_back(input.prevout);
        // The mempool transactions that conflict with a parent conflict with its children too: their inputs are
        // spent in a transaction that cannot enter the mempool while those stand.
        if (const auto parent{mapWallet.find(input.prevout.hash)}; parent != mapWallet.end()) {
            conflicts.insert(parent->second.m_mempool_conflicts.begin(), parent->second.m_mempool_conflicts.end());
        }
    }
    std::set<Txid> spenders{chain().mempoolSpenders(inputs)};
    spenders.erase(txid);
    conflicts.merge(spenders);
    // What the record replaces spends its inputs until the record takes its place.
    std::erase_if(conflicts, [&](const Txid& conflict) { return ReplacesTx(it->second, conflict); });
    if (conflicts.empty()) return;
    UpdateTxStateWithDescendants(nullptr, txid, [&](CWalletTx& wtx) {
        TxStateUpdate update{TxStateUpdate::UNCHANGED};
        for (const Txid& conflict : conflicts) {
            if (ApplyMempoolConflictRule(wtx, conflict) != TxStateUpdate::UNCHANGED) update = TxStateUpdate::CHANGED;
        }
        return update;
    });
}

void CWallet::SyncMempoolRemoval(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    std::lock_guard lock{m_wallet_mutex};
    if (const auto it{mapWallet.find(tx->GetHash())}; it != mapWallet.end()) {
        // Out of the mempool for any reason (a reorganisation, expiry, eviction), the record awaits the next
        // submission unless the same change conflicts it: its state says which.
        RefreshMempoolState(it->second);
    }
    // A block's transactions were confirmed by the block handler already; only a conflict changes the record here.
    if (reason == MemPoolRemovalReason::CONFLICT) SyncTx(tx, TxStateInactive{/*abandoned=*/false});

    const Txid& txid{tx->GetHash()};
    for (const CTxIn& input : tx->vin) {
        if (!m_tx_spends.contains(input.prevout)) continue;
        for (const Txid& spender : SpendersOfOutpoint(m_tx_spends, input.prevout, nullptr)) {
            UpdateTxStateWithDescendants(nullptr, spender, [&](CWalletTx& wtx) {
                return wtx.m_mempool_conflicts.erase(txid) ? TxStateUpdate::CHANGED : TxStateUpdate::UNCHANGED;
            });
        }
    }
}

void CWallet::transactionAddedToMempool(const CTransactionRef& tx)
{
    const interfaces::MempoolChange change{tx, std::nullopt};
    mempoolChanged({&change, 1});
}

void CWallet::transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    const interfaces::MempoolChange change{tx, reason};
    mempoolChanged({&change, 1});
}

void CWallet::mempoolChanged(std::span<const interfaces::MempoolChange> changes)
{
    if (m_chain_sync_failed || changes.empty()) return;
    try {
        StoreChainEvent([&] {
            for (const interfaces::MempoolChange& change : changes) {
                if (change.removal_reason) {
                    SyncMempoolRemoval(change.tx, *change.removal_reason);
                } else {
                    SyncMempoolAddition(change.tx);
                }
            }
        });
    } catch (const std::exception& e) {
        const auto removals{std::count_if(changes.begin(), changes.end(), [](const interfaces::MempoolChange& c) {
            return c.removal_reason.has_value();
        })};
        HaltChainSync(removals == 0                                      ? "transactionAddedToMempool"
                      : static_cast<size_t>(removals) == changes.size() ? "transactionRemovedFromMempool"
                                                                         : "mempool changes",
                      e);
    }
}

void CWallet::blockAttached(ChainstateRole role, const interfaces::BlockInfo& block)
{
    assert(block.data);
    if (block.height == BEST_BLOCK_WRITE_INTERVAL + 1 && g_args_manager.IsTestOptionGiven("pause_wallet_block_sync")) {
        PauseBlockSyncForTest(*this, block.height);
    }
    std::lock_guard lock{m_wallet_mutex};
    if (m_chain_sync_failed) return;
    // A block that could not be stored must not count as processed: the next start rescans from before it.
    const uint256 previous_hash{m_last_block_processed_hash};
    const int32_t previous_height{m_last_block_processed_height};
    try {
        if (role == ChainstateRole::BACKGROUND) {
            // Background validation only confirms history the wallet has followed already.
            m_background_validated_height = block.height;
            return;
        }
        if (role == ChainstateRole::ASSUMEDVALID) {
            if (m_background_validated_height == -1) m_background_validated_height = 0;
        } else {
            m_background_validated_height = -1;
        }
        m_last_block_processed_hash = block.hash;
        m_last_block_processed_height = block.height;

        // A scan's hold the load found above the node's chain: from the block after the one it names, every block
        // is scanned.
        const ScanHold::State hold_before{m_scan_hold.state()};
        UpdateScanHold(ScanHold::Event::REACHED, block.height + 1, block.hash);
        if (m_scan_hold.state() != hold_before) {
            WalletLogPrintf("The node's chain reached block %s, which the scan's hold names: every block from height "
                            "%d on is scanned, whatever the wallet's birth time\n",
                            block.hash.ToString(), block.height + 1);
        }
        // Records stored with this block, which the chain lacked when the wallet attached, get their state back.
        const bool records_named_it{m_record_blocks_off_chain.erase(block.hash) > 0};
        const bool predates_birth{PredatesBirth(int64_t{block.max_time})};
        if (predates_birth && !m_scan_hold.ScansEveryBlock() && !records_named_it) return;

        // The block's records and the best block that counts it as processed are stored together: after a crash
        // the wallet holds the whole block or rescans it.
        StoreChainEvent([&] {
            bool recorded{false};
            for (size_t i = 0; i < block.data->vtx.size(); ++i) {
                const CTransactionRef& tx{block.data->vtx[i]};
                bool inputs_indexed;
                const bool synced{SyncTx(tx, TxStateConfirmed{block.hash, block.height, static_cast<int32_t>(i)},
                                         /*update_existing=*/true, /*rescanning_old_block=*/false, inputs_indexed)};
                recorded |= synced;
                // A transaction without a record whose inputs no wallet transaction spends leaves no record to
                // refresh and no conflict set to shrink: most of a block is skipped here.
                if (synced || inputs_indexed) SyncMempoolRemoval(tx, MemPoolRemovalReason::BLOCK);
            }
            if (!predates_birth) {
                const ScanHold::State held{m_scan_hold.state()};
                UpdateScanHold(ScanHold::Event::CAUGHT_UP);
                if (m_scan_hold.state() != held) {
                    WalletLogPrintf("The scan's hold ends at block %d: no block from it on is older than the "
                                    "wallet's birth time\n",
                                    block.height);
                }
            }
            if (recorded || block.height % BEST_BLOCK_WRITE_INTERVAL == 0) {
                PersistBestBlock();
                GetWalletDatabase().BumpUpdateCount();
            }
        });
    } catch (const std::exception& e) {
        m_last_block_processed_hash = previous_hash;
        m_last_block_processed_height = previous_height;
        HaltChainSync("blockAttached", e);
    }
}

void CWallet::blockDisconnected(const interfaces::BlockInfo& block)
{
    assert(block.data);
    if (m_chain_sync_failed) return;
    try {
        std::lock_guard lock{m_wallet_mutex};
        const int32_t disconnect_height{block.height};
        StoreChainEvent([&] {
            for (size_t i = 0; i < block.data->vtx.size(); ++i) {
                const CTransactionRef& tx{block.data->vtx[i]};
                // The coinbase of a block that left the chain is gone for good; other transactions may come back.
                SyncTx(tx, TxStateInactive{/*abandoned=*/i == 0});
                for (const CTxIn& input : tx->vin) {
                    if (!m_tx_spends.contains(input.prevout)) continue;
                    for (const Txid& spender : SpendersOfOutpoint(m_tx_spends, input.prevout, nullptr)) {
                        const auto it{mapWallet.find(spender)};
                        if (it == mapWallet.end() || !it->second.isBlockConflicted()) continue;
                        UpdateTxStateWithDescendants(spender, [&](CWalletTx& wtx) {
                            return ApplyDisconnectRule(wtx, disconnect_height);
                        });
                    }
                }
            }
            assert(block.prev_hash);
            RecordLastProcessedBlock(disconnect_height - 1, *block.prev_hash);
            NoteCoinbasesImmatureAgain();
        });
    } catch (const std::exception& e) {
        HaltChainSync("blockDisconnected", e);
    }
}

} // namespace wallet
