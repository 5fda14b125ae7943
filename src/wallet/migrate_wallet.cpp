// Migration of a legacy wallet to descriptor wallets: the split of its data over the main, watch-only and
// solvables wallets, and the by-name entry with its backup, storage move, reloads and rollback.

#include <wallet/migrate_wallet.h>

#include <key_io.h>
#include <chain.h>
#include <logging.h>
#include <script/descriptor.h>
#include <textformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/legacy_migration.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/loaded_wallets.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>
#include <wallet/wallet_load.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

bilingual_str MigrationText(const std::string& text)
{
    return bilingual_str::FromPlainText(text);
}

bilingual_str InternalBug(const char* message, int line, const char* function)
{
    return MigrationText(FormatInternalBugMessage(message, __FILE__, line, function));
}

//! A target of the address-book split: an extra wallet with the batch its copies are written through.
struct SplitTarget {
    CWallet& wallet;
    WalletBatch& batch;
};

//! Copies a whole address-book entry into the target wallet, in memory and in its records. The writes go into the
//! target's open transaction, whose commit is what counts.
void CopyAddressBookEntry(const SplitTarget& target, const CTxDestination& dest, const AddressBookEntry& entry)
{
    std::lock_guard lock{target.wallet.m_wallet_mutex};
    target.wallet.m_address_book[dest] = entry;
    const std::string address{EncodeAddress(dest)};
    if (entry.m_purpose) target.batch.StorePurpose(address, PurposeToString(*entry.m_purpose));
    if (entry.m_label) target.batch.StoreName(address, *entry.m_label);
    for (const auto& [id, request] : entry.m_receive_requests) target.batch.StoreReceiveRequest(dest, id, request);
    if (entry.m_previously_spent) target.batch.StoreUsedFlag(dest, true);
}

//! The wallet owns an output of the transaction or spends one of its own outputs.
bool TxIsWallets(const CWallet& wallet, const CTransaction& tx)
{
    return wallet.TxHasOwnedOutput(tx) || wallet.TxSpendsOwnedOutput(tx);
}

} // namespace

std::optional<MigrationData> CWallet::GetDescriptorsForLegacy(bilingual_str& error) const
{
    LegacyDataSPKM* legacy{FindLegacyDataSPKM()};
    if (!legacy) {
        error = InternalBug("Error: Legacy wallet data missing", __LINE__, "GetDescriptorsForLegacy");
        return std::nullopt;
    }
    std::optional<MigrationData> data{legacy->MigrateToDescriptor()};
    if (!data) {
        error = MigrationText("Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the "
                          "wallet's passphrase if it is encrypted.");
        return std::nullopt;
    }
    return data;
}

util::Result<void> CWallet::ApplyMigrationData(WalletBatch& batch, MigrationData& data)
{
    const auto fail{[](const std::string& text) { return util::ResultError{MigrationText(text)}; }};

    LegacyDataSPKM* legacy{FindLegacyDataSPKM()};
    if (!legacy) return util::ResultError{InternalBug("Error: Legacy wallet data missing", __LINE__,
                                                      "ApplyMigrationData")};
    const bool has_spendable_material{!data.descriptor_managers.empty() || data.hd_master_key.m_key.IsValid()};

    // Destinations of watched scripts that no rule owns: no extra wallet takes their entries, so they just go.
    std::set<CTxDestination> not_migrated_dests;
    for (const CScript& script : legacy->UnrecognisedWatchScripts()) {
        CTxDestination dest;
        if (DestinationFromScript(script, dest)) not_migrated_dests.insert(dest);
    }

    // Every identifier is checked before the first registration, so a duplicate leaves the registry untouched.
    std::set<uint256> new_ids;
    for (const auto& manager : data.descriptor_managers) {
        const uint256 id{manager->ManagerId()};
        if (m_spk_managers.contains(id) || !new_ids.insert(id).second) {
            return fail("Error: Duplicate descriptors created during migration. Your wallet may be corrupted.");
        }
    }
    for (auto& manager : data.descriptor_managers) {
        const uint256 id{manager->ManagerId()};
        if (!RegisterScriptPubKeyMan(id, std::move(manager))) {
            return fail("Error: Duplicate descriptors created during migration. Your wallet may be corrupted.");
        }
    }
    data.descriptor_managers.clear();

    if (!legacy->DeleteRecordsInBatch(batch)) return fail("Error: cannot remove legacy wallet records");
    m_spk_managers.erase(legacy->ManagerId());
    legacy = nullptr;
    m_external_spk_managers.clear();
    m_internal_spk_managers.clear();

    SetWalletFlagWithDB(batch, WALLET_FLAG_DESCRIPTORS);
    // Ownership is no longer asked of the legacy manager: what was worked out from its answers goes.
    ++m_record_view_generation;
    ++m_script_facts_generation;
    if (has_spendable_material && !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        if (data.hd_master_key.m_key.IsValid()) {
            SetupDefaultDescriptorManagers(batch, data.hd_master_key);
        } else {
            SetupDescriptorManagersFromNewSeed(batch);
        }
    }

    CBlockLocator best_block;
    if (!batch.FetchBestBlock(best_block)) return fail("Error: Unable to read wallet's best block locator record");

    std::unique_ptr<WalletBatch> watchonly_batch;
    if (data.watch_only_wallet) {
        CWallet& watchonly{*data.watch_only_wallet};
        watchonly_batch = std::make_unique<WalletBatch>(watchonly.GetWalletDatabase());
        if (!watchonly_batch->BeginTxn()) {
            return fail(textformat::format("Error: database transaction cannot be executed for wallet %s",
                                           watchonly.GetName()));
        }
        std::lock_guard lock{watchonly.m_wallet_mutex};
        watchonly.m_order_pos_next = m_order_pos_next;
        watchonly_batch->StoreOrderPosNext(watchonly.m_order_pos_next);
        if (!watchonly_batch->StoreBestBlock(best_block)) {
            return fail("Error: Unable to write watchonly wallet best block locator record");
        }
    }
    std::unique_ptr<WalletBatch> solvables_batch;
    if (data.solvables_wallet) {
        solvables_batch = std::make_unique<WalletBatch>(data.solvables_wallet->GetWalletDatabase());
        if (!solvables_batch->BeginTxn()) {
            return fail(textformat::format("Error: database transaction cannot be executed for wallet %s",
                                           data.solvables_wallet->GetName()));
        }
        if (!solvables_batch->StoreBestBlock(best_block)) {
            return fail("Error: Unable to write solvable wallet best block locator record");
        }
    }

    // Transactions: a watch-only transaction moves (or is shared, when it is this wallet's too) into the watch-only
    // wallet. Walking in order position puts a parent there before the child that spends it.
    std::vector<Txid> txids_to_remove;
    for (const auto& [pos, wtx] : m_tx_ordered) {
        const bool is_mine{TxIsWallets(*this, *wtx->tx)};
        if (data.watch_only_wallet) {
            CWallet& watchonly{*data.watch_only_wallet};
            std::lock_guard lock{watchonly.m_wallet_mutex};
            if (TxIsWallets(watchonly, *wtx->tx)) {
                const Txid txid{wtx->GetHash()};
                const CWalletTx& source{*wtx};
                const bool inserted{watchonly.InsertLoadedTx(txid, [&](CWalletTx& copy, bool is_new) {
                    if (!is_new) return false;
                    copy.AssignFrom(source);
                    return true;
                })};
                if (!inserted) {
                    return fail(textformat::format("Error: Could not add watchonly tx %s to watchonly wallet",
                                                   txid.GetHex()));
                }
                // A record not written would leave the watch-only wallet without the transaction once committed.
                if (!watchonly_batch->StoreTx(watchonly.mapWallet.at(txid))) {
                    return fail(textformat::format("Error: Could not write watchonly tx %s to watchonly wallet",
                                                   txid.GetHex()));
                }
                if (!is_mine) txids_to_remove.push_back(txid);
                continue;
            }
        }
        if (!is_mine) {
            return fail(textformat::format(
                "Error: Transaction %s in wallet cannot be identified to belong to migrated wallets",
                wtx->GetHash().GetHex()));
        }
    }
    if (!txids_to_remove.empty()) {
        if (auto removed{RemoveTxs(batch, txids_to_remove)}; !removed) {
            return util::ResultError{MigrationText("Error: Could not delete watchonly transactions. ") +
                                     util::ResultErrorText(removed)};
        }
    }

    std::vector<SplitTarget> targets;
    if (data.watch_only_wallet) targets.push_back({*data.watch_only_wallet, *watchonly_batch});
    if (data.solvables_wallet) targets.push_back({*data.solvables_wallet, *solvables_batch});

    // Address book: a receive entry this wallet no longer owns moves to the first extra wallet that owns it; every
    // other entry (sends, labels of owned destinations) is copied to each extra wallet and kept here.
    std::vector<CTxDestination> dests_to_delete;
    for (const auto& [dest, entry] : m_address_book) {
        const bool require_transfer{entry.m_purpose == AddressPurpose::RECEIVE &&
                                    DestinationOwnership(dest) == ISMINE_NO};
        bool copied{false};
        for (const SplitTarget& target : targets) {
            if (require_transfer) {
                std::lock_guard lock{target.wallet.m_wallet_mutex};
                if (target.wallet.DestinationOwnership(dest) == ISMINE_NO) continue;
            }
            CopyAddressBookEntry(target, dest, entry);
            if (require_transfer) {
                dests_to_delete.push_back(dest);
                copied = true;
                break;
            }
        }
        if (require_transfer && !copied) {
            if (!not_migrated_dests.contains(dest)) {
                return fail("Error: Address book data in wallet cannot be identified to belong to migrated wallets");
            }
            dests_to_delete.push_back(dest);
        }
    }

    for (const SplitTarget& target : targets) {
        if (!target.batch.CommitTxn()) {
            return fail(textformat::format("Error: Unable to write data to disk for wallet %s",
                                           target.wallet.GetName()));
        }
    }
    for (const CTxDestination& dest : dests_to_delete) {
        if (!DelAddressBookWithDB(batch, dest)) return fail("Error: Unable to remove watchonly address book data");
    }

    if (!has_spendable_material) {
        // An entry that only marks a destination as seen paid holds no record: it is not address-book data left
        // behind (every transaction paying a foreign output makes one).
        const bool records_left{std::any_of(m_address_book.begin(), m_address_book.end(), [](const auto& item) {
            const AddressBookEntry& entry{item.second};
            return entry.m_purpose || entry.m_label || !entry.m_receive_requests.empty() || entry.m_previously_spent;
        })};
        if (records_left) return fail("Error: Not all address book records were migrated");
        // The removed transactions leave memory only when the caller commits: count what stays.
        if (mapWallet.size() > txids_to_remove.size()) {
            return fail("Error: Not all transaction records were migrated");
        }
    }
    return {};
}

namespace {

//! The name prefix of the extra wallets.
std::string ExtraWalletPrefix(const std::string& wallet_name)
{
    return wallet_name.empty() ? "default_wallet" : wallet_name;
}

/** Options of the reloads after migration: the wallet must be there, in whichever format it now has. A legacy
 *  file (a stop before the storage moved, or the restored backup) opens only on the read-only reader. */
DatabaseOptions ReloadOptions(const std::string& name)
{
    DatabaseOptions options;
    options.must_exist = true;
    if (util::Result<fs::path> path{ResolveWalletPath(name)}; path && IsBDBFile(BerkeleyFilePath(*path))) {
        options.required_format = DatabaseFormat::BDB_RO;
    }
    return options;
}

//! What the migration of one wallet shares between its steps.
struct MigrationRun {
    MigrationRun(WalletContext& node_context, const MigrationNameHolds& name_holds)
        : context{node_context}, holds{name_holds} {}

    WalletContext& context;
    const MigrationNameHolds& holds;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    DatabaseStatus status{DatabaseStatus::SUCCESS};

    /** Loads the wallet held by to_reload, the only reference, again by name into the node; false (logged) when
     *  it does not load, to_reload then being null. */
    bool Reload(std::shared_ptr<CWallet>& to_reload)
    {
        assert(to_reload.use_count() == 1);
        const std::string name{to_reload->GetName()};
        // Every wallet a migration reloads is one of its names, made or moved under its hold.
        const WalletNameHold* hold{holds.Of(name)};
        assert(hold && hold->Held());
        to_reload.reset();
        to_reload = LoadWalletByName(context, *hold, /*load_on_start=*/std::nullopt, ReloadOptions(name), status,
                                     error, warnings);
        if (!to_reload) {
            LogError("Failed to load wallet '%s' after migration. Rolling back migration to preserve consistency. "
                     "Error cause: %s\n",
                     name, error.untranslated);
            return false;
        }
        return true;
    }
};

//! Migration opens the legacy file format only: a legacy wallet kept in an SQLite file is refused as it is.
bilingual_str LegacyInSQLite()
{
    return MigrationText("Error: This wallet is a legacy wallet in an SQLite file; migration reads only the legacy "
                         "file format");
}

//! The decryption failure text: a zero byte in the passphrase hints at how older versions cut it short.
bilingual_str DecryptionFailure(const SecureString& passphrase)
{
    if (!passphrase.empty() && passphrase.find('\0') != SecureString::npos) {
        return MigrationText("Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The "
                         "passphrase contains a null character (ie - a zero byte). If this passphrase was set with "
                         "an older version of this software, please try again with only the characters up to \xE2\x80\x94"
                         " but not including \xE2\x80\x94 the first null character.");
    }
    return MigrationText("Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.");
}

//! The file name of the backup: the wallet's resolved name (so "a/../b" backs up as "b") and the time.
std::string BackupFileName(const std::string& wallet_name)
{
    std::string prefix{"default_wallet"};
    if (!wallet_name.empty()) {
        prefix = fs::PathToString(
            fs::weakly_canonical(JoinAbsolutePath(WalletDirectory(), fs::PathFromString(wallet_name))).filename());
    }
    return textformat::format("%s_%d.legacy.bak", prefix, GetTime<std::chrono::seconds>().count());
}

//! The directory that holds the wallet's data file.
fs::path DatabaseDirectory(const CWallet& wallet)
{
    return fs::absolute(fs::PathFromString(wallet.GetWalletDatabase().FilePathText())).parent_path();
}

/** A new watch-only wallet named name on a context of its own, holding each descriptor of texts; its name joins the
 *  node's start-up list. Null with error set when it cannot be created. */
std::shared_ptr<CWallet> CreateExtraWallet(CWallet& wallet, WalletContext& context, const WalletNameHold& hold,
                                           const std::vector<std::pair<std::string, int64_t>>& texts,
                                           bilingual_str& error)
{
    if (!hold.Held()) {
        error = hold.Refusal();
        return nullptr;
    }
    const std::string& name{hold.Name()};
    DatabaseOptions options;
    options.must_create = true;
    options.required_format = DatabaseFormat::SQLITE;
    options.new_wallet_flags = WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS;
    if (wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) options.new_wallet_flags |= WALLET_FLAG_AVOID_REUSE;
    if (wallet.IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) {
        options.new_wallet_flags |= WALLET_FLAG_KEY_ORIGIN_METADATA;
    }
    WalletContext empty_context;
    empty_context.args = context.args;

    DatabaseStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabaseByName(name, options, status, open_error)};
    if (!database) {
        error = MigrationText(textformat::format("Wallet file creation failed: %s", open_error.untranslated));
        return nullptr;
    }
    std::vector<bilingual_str> warnings;
    bilingual_str create_error;
    std::shared_ptr<CWallet> created{CWallet::Create(empty_context, name, std::move(database),
                                                     options.new_wallet_flags, CWallet::Opening::CREATE,
                                                     create_error, warnings)};
    if (!created) {
        error = MigrationText("Error: Failed to create new watchonly wallet");
        return nullptr;
    }
    std::lock_guard lock{created->m_wallet_mutex};
    for (const auto& [text, creation_time] : texts) {
        FlatSigningProvider keys;
        std::string parse_error;
        std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptors(text, keys, parse_error,
                                                                        /*require_checksum=*/true)};
        assert(descs.size() == 1);
        assert(!descs.at(0)->IsRange());
        WalletDescriptor descriptor{std::move(descs.at(0)), creation_time, /*range_start=*/0, /*range_end=*/0,
                                    /*next_index=*/0};
        // A descriptor that cannot be added is logged by the import and leaves the rest of the migration going.
        created->ImportWalletDescriptor(descriptor, keys, /*label=*/"", /*internal=*/false);
    }
    if (context.chain) {
        std::vector<bilingual_str> setting_warnings;
        ApplyLoadOnStartSetting(*context.chain, name, /*load_on_start=*/true, setting_warnings);
    }
    return created;
}

} // namespace

MigrationNameHolds::MigrationNameHolds(const std::string& wallet_name)
    : wallet{wallet_name, WalletNameUse::MIGRATING},
      watchonly{ExtraWalletPrefix(wallet_name) + "_watchonly", WalletNameUse::MIGRATING},
      solvables{ExtraWalletPrefix(wallet_name) + "_solvables", WalletNameUse::MIGRATING}
{
}

const WalletNameHold* MigrationNameHolds::Of(const std::string& name) const
{
    for (const WalletNameHold* hold : {&wallet, &watchonly, &solvables}) {
        if (hold->Name() == name) return hold;
    }
    return nullptr;
}

bool DoMigration(CWallet& wallet, WalletContext& context, const MigrationNameHolds& holds, bilingual_str& error,
                 MigrationResult& res)
{
    std::optional<MigrationData> data{wallet.GetDescriptorsForLegacy(error)};
    if (!data) return false;

    if (!data->watched_descriptors.empty()) {
        wallet.WalletLogPrintf("Making a new watchonly wallet containing the watched scripts\n");
        data->watch_only_wallet = CreateExtraWallet(wallet, context, holds.watchonly, data->watched_descriptors,
                                                    error);
        if (!data->watch_only_wallet) return false;
        res.watchonly_wallet = data->watch_only_wallet;
    }
    if (!data->solvable_descriptors.empty()) {
        wallet.WalletLogPrintf("Making a new watchonly wallet containing the unwatched solvable scripts\n");
        data->solvables_wallet = CreateExtraWallet(wallet, context, holds.solvables, data->solvable_descriptors,
                                                   error);
        if (!data->solvables_wallet) return false;
        res.solvables_wallet = data->solvables_wallet;
    }

    return RunWithinTxn(wallet.GetWalletDatabase(), "apply migration process", [&](WalletBatch& batch) {
        util::Result<void> applied{wallet.ApplyMigrationData(batch, *data)};
        if (!applied) {
            error = util::ResultErrorText(applied);
            return false;
        }
        wallet.WalletLogPrintf("Wallet migration complete.\n");
        return true;
    });
}

util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet,
                                                        const SecureString& passphrase, WalletContext& context,
                                                        bool was_loaded, const MigrationNameHolds& holds)
{
    assert(holds.wallet.Held() && holds.wallet.Name() == local_wallet->GetName());
    MigrationResult res;
    MigrationRun run{context, holds};
    const std::string wallet_name{local_wallet->GetName()};
    // Stops before the storage moves change nothing: the wallet goes back into the node as it came.
    const auto stop_early{[&](const std::string& text) {
        if (was_loaded) run.Reload(local_wallet);
        return util::ResultError{MigrationText(text)};
    }};

    if (local_wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return stop_early("Error: This wallet is already a descriptor wallet");
    }

    // The passphrase is tried before the backup is made: a wrong one leaves no further copy of the keys behind.
    if (local_wallet->HasMasterKeys() && local_wallet->IsKeyStoreLocked() &&
        !local_wallet->UnlockWithPassphrase(passphrase)) {
        if (was_loaded) run.Reload(local_wallet);
        return util::ResultError{DecryptionFailure(passphrase)};
    }

    const std::string backup_filename{BackupFileName(wallet_name)};
    const fs::path backup_path{DatabaseDirectory(*local_wallet) / fs::PathFromString(backup_filename)};
    if (!local_wallet->BackupToFile(fs::PathToString(backup_path))) {
        return stop_early("Error: Unable to make a backup of your wallet");
    }
    res.backup_path = backup_path;

    bool success{false};
    bool main_empty{false};
    bool moved{false};
    {
        std::lock_guard lock{local_wallet->m_wallet_mutex};
        moved = local_wallet->MoveStorageToSQLite(run.error);
    }
    if (!moved) {
        // The legacy file is as it was: a wallet that was loaded goes back into the node.
        const bilingual_str move_error{run.error};
        if (was_loaded) run.Reload(local_wallet);
        return util::ResultError{move_error};
    }
    {
        std::lock_guard lock{local_wallet->m_wallet_mutex};

        const fs::path moved_backup{DatabaseDirectory(*local_wallet) / fs::PathFromString(backup_filename)};
        if (moved_backup != res.backup_path) {
            fs::rename(res.backup_path, moved_backup);
            res.backup_path = moved_backup;
        }

        if (local_wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) {
            local_wallet->SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
            success = true;
        } else {
            success = DoMigration(*local_wallet, context, holds, run.error, res);
            main_empty = local_wallet->AllScriptPubKeyMans().empty();
        }
    }

    // What a rollback removes: every database file of the wallets made or moved here, and the directories of the
    // extra wallets once they are empty.
    std::set<fs::path> files_to_delete;
    std::set<fs::path> dirs_to_delete;
    const auto record{[&](const CWallet& wallet) {
        for (const fs::path& file : wallet.GetWalletDatabase().FilePaths()) files_to_delete.insert(file);
        if (wallet.GetName() != wallet_name) dirs_to_delete.insert(DatabaseDirectory(wallet));
    }};

    if (success) {
        if (main_empty) {
            // Everything went to the extra wallets; the main wallet's directory stays, with the backup in it.
            const std::vector<fs::path> files{local_wallet->GetWalletDatabase().FilePaths()};
            local_wallet.reset();
            for (const fs::path& file : files) fs::remove(file);
        }
        LogInfo("Loading new wallets after migration...\n");
        for (std::shared_ptr<CWallet>* slot : {&local_wallet, &res.watchonly_wallet, &res.solvables_wallet}) {
            if (!*slot) continue;
            record(**slot);
            // The data that created the extra wallets is gone; the slot must be their only holder now.
            if (!run.Reload(*slot)) {
                success = false;
                break;
            }
            if (!res.wallet) {
                res.wallet = *slot;
                res.wallet_name = res.wallet->GetName();
            }
        }
        if (success) return res;
    }

    // Rollback: take every wallet that still exists out of its slot, delete what was created and bring the
    // backup back under the migrated name.
    std::vector<std::shared_ptr<CWallet>> created;
    if (res.wallet && res.wallet == local_wallet) local_wallet.reset();
    for (std::shared_ptr<CWallet>* slot : {&res.wallet, &local_wallet, &res.watchonly_wallet, &res.solvables_wallet}) {
        if (!*slot) continue;
        if (std::find(created.begin(), created.end(), *slot) == created.end()) {
            record(**slot);
            created.push_back(std::move(*slot));
        }
        slot->reset();
    }
    for (std::shared_ptr<CWallet>& wallet : created) {
        if (wallet->HaveChain()) {
            if (!UnregisterWallet(context, wallet, /*load_on_start=*/false)) {
                run.error += "\nUnable to cleanup failed migration";
                return util::ResultError{run.error};
            }
            ReleaseWalletAndWait(std::move(wallet));
        } else {
            assert(wallet.use_count() == 1);
            wallet.reset();
        }
    }
    for (const fs::path& file : files_to_delete) fs::remove(file);
    for (const fs::path& dir : dirs_to_delete) {
        if (fs::is_empty(dir)) {
            fs::remove(dir);
        } else {
            LogInfo("Failed migration cleanup: Directory %s is not empty; leaving it alone\n", fs::PathToString(dir));
        }
    }

    // The backup is a legacy file, which the node's ordinary load refuses: it is restored unloaded and, when the
    // wallet was loaded before, loaded again on the read-only reader.
    bilingual_str restore_error;
    RestoreWallet(context, res.backup_path, holds.wallet, /*load_on_start=*/std::nullopt, run.status, restore_error,
                  run.warnings, /*load_after_restore=*/false);
    bool wallet_reloaded{false};
    if (restore_error.empty() && was_loaded) {
        wallet_reloaded = LoadWalletByName(context, holds.wallet, /*load_on_start=*/std::nullopt,
                                           ReloadOptions(wallet_name), run.status, restore_error,
                                           run.warnings) != nullptr;
    }
    if (!restore_error.empty()) {
        return util::ResultError{run.error + restore_error + MigrationText("\nUnable to restore backup of wallet.")};
    }
    assert(was_loaded == wallet_reloaded);
    return util::ResultError{run.error};
}

util::Result<MigrationResult> MigrateLegacyWalletByName(const std::string& wallet_name, const SecureString& passphrase,
                                                        WalletContext& context)
{
    // Held to the end: a load, create or restore of one of these names beside the migration would open, replace or
    // remove files while the migration moves, writes or rolls them back.
    const MigrationNameHolds holds{wallet_name};
    if (!holds.wallet.Held()) return util::ResultError{holds.wallet.Refusal()};
    std::shared_ptr<CWallet> loaded{FindLoadedWallet(context, wallet_name)};
    if (loaded) {
        if (loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            return util::ResultError{MigrationText("Error: This wallet is already a descriptor wallet")};
        }
        // Migration opens the legacy file format only: a legacy wallet kept in an SQLite file would fail to open
        // once unloaded, and stay unloaded.
        if (loaded->GetWalletDatabase().FormatName() == "sqlite") return util::ResultError{LegacyInSQLite()};
    } else {
        util::Result<fs::path> path{ResolveWalletPath(wallet_name)};
        if (!path) return util::ResultError{util::ResultErrorText(path)};
        // A migration of this wallet that ended with the process may have left its legacy file aside.
        std::error_code ec;
        if (fs::is_directory(*path, ec)) RecoverInterruptedStorageMoves(*path);
        RecoverInterruptedStorageMoves(path->parent_path());
        // A path whose status cannot be read (a directory on the way that may not be searched) is neither there nor
        // missing: it is named with the system's reason, never answered as an exception or as an absent wallet.
        std::error_code status_error;
        const fs::file_status status{StatusOrQueryError(*path, status_error)};
        if (status_error) return util::ResultError{MigrationText(AccessFailedText(*path, status_error))};
        if (!fs::exists(status)) return util::ResultError{MigrationText("Error: Wallet does not exist")};
        int open_error{0};
        const fs::path berkeley_file{BerkeleyFilePath(*path)};
        const bool berkeley{IsBDBFile(berkeley_file, &open_error)};
        if (open_error != 0) {
            return util::ResultError{MigrationText(CannotOpenDataFileText(*path, berkeley_file, open_error))};
        }
        if (!berkeley) {
            const fs::path sqlite_file{SQLiteFilePath(*path)};
            const bool sqlite{IsSQLiteFile(sqlite_file, &open_error)};
            if (open_error != 0) {
                return util::ResultError{MigrationText(CannotOpenDataFileText(*path, sqlite_file, open_error))};
            }
            if (sqlite) {
                // The flags tell a legacy wallet kept in SQLite from a descriptor wallet, read without a load.
                std::optional<uint64_t> flags;
                try {
                    DataStream key;
                    key << WalletRecordKeys::FLAGS;
                    if (std::optional<std::vector<std::byte>> value{ReadSQLiteRecord(sqlite_file, key)}) {
                        DataStream stream{*value};
                        flags = DecodeWalletFlags(stream);
                    }
                } catch (const std::runtime_error& e) {
                    return util::ResultError{MigrationText("Wallet file verification failed. ") +
                                             MigrationText(e.what())};
                }
                if (!(flags.value_or(0) & WALLET_FLAG_DESCRIPTORS)) return util::ResultError{LegacyInSQLite()};
            }
            return util::ResultError{MigrationText("Error: This wallet is already a descriptor wallet")};
        }
    }

    // Opened on a context of its own, the wallet is invisible to the node until the migration reloads it. The
    // read-only reader holds the file's records in memory, so a loaded wallet may still hold it meanwhile: a file
    // that fails to open or to load leaves that wallet loaded, as it was.
    WalletContext empty_context;
    empty_context.args = context.args;
    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = DatabaseFormat::BDB_RO;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabaseByName(wallet_name, options, status, error)};
    if (!database) return util::ResultError{MigrationText("Wallet file verification failed. ") + error};

    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> local_wallet{CWallet::Create(empty_context, wallet_name, std::move(database),
                                                          options.new_wallet_flags, CWallet::Opening::LOAD, error,
                                                          warnings)};
    if (!local_wallet) return util::ResultError{MigrationText("Wallet loading failed. ") + error};

    const bool was_loaded{loaded != nullptr};
    if (loaded) {
        if (!UnregisterWallet(context, loaded, /*load_on_start=*/std::nullopt)) {
            return util::ResultError{MigrationText("Unable to unload the wallet before migrating")};
        }
        ReleaseWalletAndWait(std::move(loaded));
    }
    util::Result<MigrationResult> migrated{
        MigrateLegacyToDescriptor(std::move(local_wallet), passphrase, context, was_loaded, holds)};
    // A failed write (a full disk) gives no text of its own; the rollback has put the wallet back as it was.
    if (!migrated && util::ResultErrorText(migrated).empty()) {
        return util::ResultError{MigrationText("Error: Migration failed; the wallet is unchanged (is the disk full?)")};
    }
    return migrated;
}

} // namespace wallet
