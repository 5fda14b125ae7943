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
 * directory, a link to a directory, or (for old wallets) a regular file when the name is a bare file name. Anything
 * else is the untranslated error "Invalid -wallet path '%s'. ..." naming the wallet directory.
 */
util::Result<fs::path> ResolveWalletPath(const std::string& name);

/** The opened database of the named wallet; null with status and error set on failure (BAD_PATH for a name that
 *  does not resolve). */
std::unique_ptr<WalletDatabase> OpenWalletDatabaseByName(const std::string& name, const DatabaseOptions& options,
                                                         DatabaseStatus& status, bilingual_str& error);

/**
 * Opens and loads the named wallet, then announces, registers and starts it and applies load_on_start to the
 * "wallet" setting. A name another thread is loading at the same time is refused with "Wallet already loading."
 * (LOAD_FAILED). Any std::exception escaping the load becomes LOAD_FAILED with its text. Null on failure; the name
 * is free again whichever way the call ends.
 */
std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const std::string& name,
                                          std::optional<bool> load_on_start, const DatabaseOptions& options,
                                          DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings);

/**
 * Creates the named wallet with the options' flags (a descriptor wallet requires the SQLite format, which is set in
 * options) and, with a passphrase, encrypts it and generates its keys under the new master key, leaving it locked.
 * Refusals of the flags come before any file is touched (CREATE_FAILED). Then as LoadWalletByName; status SUCCESS.
 * A wallet whose encryption or key set-up fails is released, its files staying on disk.
 */
std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                      DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings);

/**
 * Copies backup_file to "wallet.dat" of a wallet directory named wallet_name (the file readable only by its owner,
 * a directory made here only by its owner) and, with load_after_restore, loads it by name. A target that already
 * holds a database is refused (ALREADY_EXISTS) and left untouched. When the load fails, the copied file and a
 * directory made here (if then empty) are removed. Null unless a wallet was loaded.
 */
std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file,
                                       const std::string& wallet_name, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore = true);

} // namespace wallet

#endif // ORRINDEL_WALLET_WALLET_BY_NAME_H
