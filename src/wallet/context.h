// The wallet's counterpart of the node context: how wallet code reaches the node's chain interface, scheduler and
// options, and the registry of the wallets loaded in the process.

#ifndef ORRINDEL_WALLET_CONTEXT_H
#define ORRINDEL_WALLET_CONTEXT_H

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ArgsManager;
class CScheduler;
namespace interfaces {
class Chain;
class Wallet;
} // namespace interfaces

namespace wallet {

class CWallet;

/** Called with a new interface of each wallet that becomes loaded. */
using LoadWalletCallback = std::function<void(std::unique_ptr<interfaces::Wallet> wallet)>;

/**
 * Owned by the wallet loader, which lives as long as the node's components; the chain interface, the scheduler and
 * the argument manager belong to the node and outlive it. The context shares ownership of each loaded wallet, so a
 * wallet taken out of the list stays usable by whoever still holds it. The two containers are read and written only
 * under wallets_mutex, which is held for short list operations and never while a wallet's own lock is taken; the
 * pointers are set before the context is shared and only read afterwards.
 */
struct WalletContext {
    interfaces::Chain* chain{nullptr}; //!< set when the loader is built
    CScheduler* scheduler{nullptr};    //!< null until the node starts the wallets
    ArgsManager* args{nullptr};        //!< set when the loader is built
    std::mutex wallets_mutex;
    std::vector<std::shared_ptr<CWallet>> wallets;   //!< in registration order, each at most once
    //! A cache of FindLoadedWallet: the position in wallets of the first wallet of each name. Each hit is checked
    //! against the list and a miss rebuilds it, so changing the list needs no care for it.
    std::unordered_map<std::string, size_t> wallet_positions;
    std::list<LoadWalletCallback> load_callbacks; //!< a list: positions stay valid while others come and go
};

} // namespace wallet

#endif // ORRINDEL_WALLET_CONTEXT_H
