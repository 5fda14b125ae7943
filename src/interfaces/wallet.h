// The wallet as the node and its front ends see it: the wallet loader, the one chain client of a wallet build.

#ifndef ORRINDEL_INTERFACES_WALLET_H
#define ORRINDEL_INTERFACES_WALLET_H

#include <interfaces/chain.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/result.h>

#include <memory>
#include <optional>
#include <string>

class ArgsManager;
namespace wallet {
class CWallet;
struct WalletContext;
} // namespace wallet

namespace interfaces {

/** What a migration through the loader hands back. The wallet interface adapter does not exist in this build yet:
 *  until it does, the migrated wallet is handed out as the wallet object itself. */
struct WalletMigrationOutcome {
    std::shared_ptr<wallet::CWallet> wallet;           //!< the first wallet reloaded; null if none is
    std::optional<std::string> watchonly_wallet_name; //!< only when a watch-only wallet was created
    std::optional<std::string> solvables_wallet_name; //!< only when a solvables wallet was created
    fs::path backup_path;                              //!< the copy of the legacy file made before migrating
};

/**
 * The wallet's chain client. It owns the process's wallet context, through which every wallet command and job
 * reaches the node; the node owns the loader among its chain clients and destroys it after its scheduler has
 * stopped. Beyond the chain-client calls it hands out that context; the operations that manage single wallets
 * (create, load, list) join this interface later; migration is here. Threads as for every chain client.
 */
class WalletLoader : public ChainClient
{
public:
    /** Migrates the named legacy wallet to descriptor wallets on the caller's thread; the error carries the
     *  migration's message. */
    virtual util::Result<WalletMigrationOutcome> migrateWallet(const std::string& name,
                                                               const SecureString& passphrase) = 0;
    //! The wallet context the loader owns, the same pointer on every call; none by default.
    virtual wallet::WalletContext* context() { return nullptr; }
};

} // namespace interfaces

namespace wallet {

/**
 * A new wallet loader over the node's chain interface and argument manager, which both must outlive it. Nothing is
 * registered, verified or loaded until the node calls the chain-client operations.
 */
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args);

} // namespace wallet

#endif // ORRINDEL_INTERFACES_WALLET_H
