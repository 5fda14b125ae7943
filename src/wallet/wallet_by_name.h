// Wallets named, not pathed: how a wallet name becomes a path under the wallet directory and an opened database, and
// the three operations that end with a loaded, registered and started wallet: load an existing wallet, create a new
// one (optionally encrypted), restore one from a backup file. Each reports a DatabaseStatus, an untranslated error
// and warnings, and runs on the caller's thread (an RPC worker or the init thread).

#ifndef ORRINDEL_WALLET_WALLET_BY_NAME_H
#define ORRINDEL_WALLET_WALLET_BY_NAME_H

#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CWallet;
struct WalletContext;

/**
 * The absolute path of the wallet named name (UTF-8) under the wallet directory. Accepted: nothing there yet, a
 * directory, a link to a directory, or (for old wallets) a regular file when the name is a bare file name; also a
 * path whose status cannot be read for anything but its absence, which the open then refuses with the system's
 * reason. Anything else is the untranslated error "Invalid -wallet path '%s'. ..." naming the wallet directory.
 */
util::Result<fs::path> ResolveWalletPath(const std::string& name);

/** The opened database of the named wallet; null with status and error set on failure (BAD_PATH for a name that
 *  does not resolve). */
std::unique_ptr<WalletDatabase> OpenWalletDatabaseByName(const std::string& name, const DatabaseOptions& options,
                                                         DatabaseStatus& status, bilingual_str& error);

/** What a by-name call does with the wallet of the name it holds. */
enum class WalletNameUse { LOADING, CREATING, RESTORING, MIGRATING, UNLOADING };

/**
 * Holds a wallet name, for as long as it lives, in the process-wide set of names that a by-name call is working on;
 * a second call of a held name is refused at once rather than queued or let in. Create, restore and migration hold
 * the name for their whole call, so nothing else can open, write or remove the files they are making, and the loads
 * they run inside go on under that same hold. Names that lead to one place on disk ("w", "w/", "./w", the absolute
 * path, a spelling through a linked directory; links resolved whether or not the wallet exists yet) are one name
 * here.
 */
class WalletNameHold
{
public:
    WalletNameHold(const std::string& name, WalletNameUse use);
    //! Tag of the constructor that waits for the name instead of being refused.
    struct WaitForName {};
    /** Waits, without a time-out, until no other call holds the name, then holds it (Held() is true). The caller
     *  must hold nothing that the holder may wait for, such as a reference to a wallet a migration releases. */
    WalletNameHold(const std::string& name, WalletNameUse use, WaitForName);
    ~WalletNameHold();
    WalletNameHold(const WalletNameHold&) = delete;
    WalletNameHold& operator=(const WalletNameHold&) = delete;

    //! Whether this call holds the name; when not, Refusal() says what the holder is doing.
    bool Held() const { return m_held; }
    /** "Wallet already loading." for a load beside a load, otherwise "Wallet %s is being <created|restored|migrated|
     *  loaded|unloaded>; try again when that has finished" with the holder's use. */
    bilingual_str Refusal() const;
    const std::string& Name() const { return m_name; }
    //! Whether another call waits for this hold to end (WaitForName).
    bool Awaited() const;

private:
    const std::string m_name;
    const std::string m_key;
    const WalletNameUse m_use;
    WalletNameUse m_holder_use;
    bool m_held{false};
};

/**
 * Opens and loads the named wallet, then announces, registers and starts it and applies load_on_start to the
 * "wallet" setting. A name that another call holds (WalletNameHold) is refused with its refusal (LOAD_FAILED). Any
 * std::exception escaping the load becomes LOAD_FAILED with its text. Null on failure; the name is free again
 * whichever way the call ends.
 */
std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const std::string& name,
                                          std::optional<bool> load_on_start, const DatabaseOptions& options,
                                          DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings);
/** The same for a caller that already holds the name (hold.Held(), hold.Name() the name to load). */
std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const WalletNameHold& hold,
                                          std::optional<bool> load_on_start, const DatabaseOptions& options,
                                          DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings);

/** How UnloadWalletByName ended. */
enum class WalletUnload {
    UNLOADED,         //!< taken out of the list; the caller releases it
    NOT_LOADED,       //!< no wallet of the name was loaded
    ALREADY_UNLOADED, //!< it was loaded, but another call took it out of the list first
    RESCANNING,       //!< a rescan holds it; it stays loaded
};

/**
 * Unloads the wallet loaded under name: UnregisterWallet with load_on_start and warnings, under the wallet's rescan
 * reservation. A name that no loaded wallet has is NOT_LOADED at once. Otherwise the call first waits until no
 * by-name call of the name is in progress (a load, creation, restore or migration that registered the wallet may not
 * have applied its own load_on_start yet, and would write the "wallet" setting after this call), and holds the name
 * while it unregisters. The wallet unloaded is handed back in unloaded, for the caller to pass to
 * ReleaseWalletAndWait once it holds nothing else; null unless UNLOADED. The caller must hold no reference to the
 * wallet: a migration that the call waits for releases it and waits for its end.
 */
WalletUnload UnloadWalletByName(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                std::vector<bilingual_str>& warnings, std::shared_ptr<CWallet>& unloaded);

/**
 * Creates the named wallet with the options' flags (a descriptor wallet requires the SQLite format, which is set in
 * options) and, with a passphrase, encrypts it and generates its keys under the new master key, leaving it locked.
 * Refusals of the flags come before any file is touched (CREATE_FAILED); so does the refusal of a name another call
 * holds (CREATE_FAILED). Then as LoadWalletByName; status SUCCESS.
 * A wallet whose encryption or key set-up fails is released, its files staying on disk.
 */
std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                      DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings);

/**
 * Copies backup_file to "wallet.dat" of a wallet directory named wallet_name (the file readable only by its owner,
 * a directory made here only by its owner) and, with load_after_restore, loads it by name. A backup that is not a
 * regular file is refused before anything is made (BAD_BACKUP_FILE, "Backup file '%s' is not a regular file"). A
 * target that already holds a database is refused (ALREADY_EXISTS) and left untouched. When the load fails, the
 * copied file (only once this call's copy was made) and a directory made here (if then empty) are removed. Null
 * unless a wallet was loaded.
 */
std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file,
                                       const std::string& wallet_name, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore = true);
/** The same for a caller that already holds the name (hold.Held(), hold.Name() the wallet name). */
std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file,
                                       const WalletNameHold& hold, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore);

} // namespace wallet

#endif // ORRINDEL_WALLET_WALLET_BY_NAME_H
