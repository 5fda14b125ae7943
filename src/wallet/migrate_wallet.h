// Turning a legacy wallet into descriptor wallets in place: the main wallet keeps its name and moves to SQLite, the
// scripts it only watched go to "<name>_watchonly" and those it could only solve to "<name>_solvables". A backup
// of the legacy file stays beside the wallet, and a failure after it rolls everything back from that backup.

#ifndef ORRINDEL_WALLET_MIGRATE_WALLET_H
#define ORRINDEL_WALLET_MIGRATE_WALLET_H

#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/wallet_by_name.h>

#include <memory>
#include <string>

namespace wallet {

class CWallet;
struct WalletContext;

/** What a finished migration hands back: the wallets reloaded into the node and where the backup is. */
struct MigrationResult {
    //! The first wallet that was reloaded: normally the migrated name; the "_watchonly" (or "_solvables") name
    //! when the main wallet ended empty and its files were removed.
    std::string wallet_name;
    std::shared_ptr<CWallet> wallet;
    std::shared_ptr<CWallet> watchonly_wallet; //!< null when no watched script needed one
    std::shared_ptr<CWallet> solvables_wallet; //!< null when no solvable-only script needed one
    fs::path backup_path;                      //!< the copy of the legacy file, beside the new SQLite file
};

/**
 * Migrates the named wallet: a loaded one is unloaded first (and loaded again if the migration stops early or
 * is rolled back), an unloaded one must be a legacy file. Runs on the caller's thread; the passphrase unlocks an
 * encrypted wallet. Errors are the user's texts ("Error: Wallet does not exist", ...); a failing step that gives
 * none (a write on a full disk) is "Error: Migration failed; the wallet is unchanged (is the disk full?)".
 */
util::Result<MigrationResult> MigrateLegacyWalletByName(const std::string& wallet_name, const SecureString& passphrase,
                                                        WalletContext& context);

/**
 * The names one migration works on, held for its whole call: the wallet's own and those of the two extra wallets it
 * may make. Its reloads and the restore of its rollback run under these holds. An extra name that another call
 * holds fails the migration only when that extra wallet is needed.
 */
struct MigrationNameHolds {
    explicit MigrationNameHolds(const std::string& wallet_name);

    WalletNameHold wallet;
    WalletNameHold watchonly; //!< "<name>_watchonly" ("default_wallet_watchonly" for the unnamed wallet)
    WalletNameHold solvables; //!< "<name>_solvables"
    //! The hold of name among the three; null for any other name.
    const WalletNameHold* Of(const std::string& name) const;
};

/**
 * Migrates a wallet object that nothing else references, opened on an empty context. was_loaded says whether it
 * was loaded in the node before and must be loaded again when the migration stops or is rolled back; holds are
 * the migration's names, its own held.
 */
util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet,
                                                        const SecureString& passphrase, WalletContext& context,
                                                        bool was_loaded, const MigrationNameHolds& holds);

/**
 * The wallet lock of wallet held: builds the migration data, creates the extra wallets the data needs (recorded
 * in res; each under its hold of holds) and applies the data in one database transaction of the wallet. False with
 * error set on failure.
 */
bool DoMigration(CWallet& wallet, WalletContext& context, const MigrationNameHolds& holds, bilingual_str& error,
                 MigrationResult& res);

} // namespace wallet

#endif // ORRINDEL_WALLET_MIGRATE_WALLET_H
