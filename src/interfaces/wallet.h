// The wallet as the node and its front ends see it: the wallet loader, the one chain client of a wallet build.

#ifndef ORRINDEL_INTERFACES_WALLET_H
#define ORRINDEL_INTERFACES_WALLET_H

#include <interfaces/chain.h>

#include <memory>

class ArgsManager;
namespace wallet {
struct WalletContext;
} // namespace wallet

namespace interfaces {

/**
 * The wallet's chain client. It owns the process's wallet context, through which every wallet command and job
 * reaches the node; the node owns the loader among its chain clients and destroys it after its scheduler has
 * stopped. Beyond the chain-client calls it hands out that context; the operations that manage single wallets
 * (create, load, list) join this interface later. Threads as for every chain client.
 */
class WalletLoader : public ChainClient
{
public:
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
