// The passphrase commands of a wallet: encrypting it, unlocking it for a while, changing the passphrase and locking
// it again, with the timer that locks an unlocked wallet when its time is up.

#ifndef ORRINDEL_WALLET_RPC_ENCRYPT_H
#define ORRINDEL_WALLET_RPC_ENCRYPT_H

#include <rpc/util.h>
#include <support/allocators/secure.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wallet {

class CWallet;

RPCHelpMan encryptwallet();
RPCHelpMan walletpassphrase();
RPCHelpMan walletpassphrasechange();
RPCHelpMan walletlock();

/** The longest unlock walletpassphrase grants, in seconds (~3 years); longer requests are cut to it. */
inline constexpr int64_t MAX_UNLOCK_SECONDS{100000000};

/**
 * Locks the wallet when the unlock that queued it is still the current one (m_relock_time unchanged). Runs on the
 * HTTP event-loop thread, so it never waits: when m_relock_mutex or the wallet mutex is held (a rescan may hold them
 * for a long time) a helper thread takes over and locks the wallet as soon as both are free. Holds only a weak
 * reference, so a pending timer never keeps an unloaded wallet alive; copyable.
 */
struct RelockCallback {
    std::weak_ptr<CWallet> m_wallet;
    int64_t m_relock_time; //!< seconds since the epoch, as stored by the queuing unlock

    void operator()() const;
};

/** Queues fn to run once after the given seconds under the timer name (the chain's runRpcLater in the node). */
using RelockQueue = std::function<void(const std::string& name, std::function<void()> fn, int64_t seconds)>;

/**
 * walletpassphrase's work once its arguments are checked; the caller holds m_unlock_mutex. Under the wallet mutex
 * unlocks with the passphrase, tops up the active key managers and stores the relock time now + seconds, then
 * queues the relock timer "lockwallet(<name>)". False, with nothing changed, when the passphrase does not unlock.
 * When the top-up fails (-4 "Error: Failed to top up the keypool." or its own exception) or the queue throws, the
 * wallet is locked again and m_relock_time set to 0 before the error passes on: an unlock without a pending relock
 * is never left behind.
 */
bool UnlockForSeconds(const std::shared_ptr<CWallet>& wallet, const SecureString& passphrase, int64_t seconds,
                      const RelockQueue& queue);

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_ENCRYPT_H
