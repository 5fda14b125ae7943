// The wallets a process has loaded: the list of its wallet context and the operations on it, the callbacks that hear
// of newly loaded wallets, the wait for an unloaded wallet's destruction, and the read-write setting "wallet" that
// names the wallets to load at the next start.

#ifndef ORRINDEL_WALLET_LOADED_WALLETS_H
#define ORRINDEL_WALLET_LOADED_WALLETS_H

#include <interfaces/handler.h>
#include <util/translation.h>
#include <wallet/context.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;

/** Under the context's mutex: the first loaded wallet whose name equals name byte for byte, or null. */
std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name);
/** A copy of the list of loaded wallets, taken under the context's mutex; iterate it without the lock. */
std::vector<std::shared_ptr<CWallet>> LoadedWallets(WalletContext& context);
/** Under the context's mutex: count receives the number of loaded wallets; the wallet when exactly one is loaded,
 *  else null. */
std::shared_ptr<CWallet> SoleLoadedWallet(WalletContext& context, uint64_t& count);

/**
 * Appends the wallet to the list, forwards its active key managers' signals and announces that its addresses may
 * have changed, all under the context's mutex (slots must not reach the list operations). False, changing nothing,
 * when the same object is already listed. The wallet must not be null (asserted).
 */
bool RegisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
/**
 * Stores the wallet's best block and drops its chain subscription (the validation queue flushed), then takes it out
 * of the list. False when it was not listed, the first two steps having happened all the same. When it was listed:
 * after the context's mutex is released, NotifyUnload is emitted and the "wallet" setting follows load_on_start
 * (a failed settings write is one of warnings). The wallet must not be null and must have a chain (asserted).
 */
bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                      std::vector<bilingual_str>& warnings);
/** The same, the warnings dropped. */
bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start);

/** Appends the callback; destroying (or disconnecting) the handle removes exactly that entry. */
std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletCallback load_wallet);
/**
 * Under the context's mutex, calls every load callback in list order with a new wallet interface of the wallet, so
 * a callback must not reach the list operations. An empty callback throws std::bad_function_call.
 */
void NotifyLoadWalletHandlers(WalletContext& context, const std::shared_ptr<CWallet>& wallet);

/**
 * Drops the caller's reference and returns once the wallet object has been destroyed: at once, on this thread, when
 * it was the last; otherwise when the last other holder lets go. Pass the last reference the caller holds; the
 * wallet must have been made with FreeWalletInstance as its deleter, which ends the wait. No time-out; holds no other
 * lock while it waits.
 */
void ReleaseWalletAndWait(std::shared_ptr<CWallet>&& wallet);

// The names whose wallets are still alive after ReleaseWalletAndWait let go of them, and the condition variable
// their waiters sleep on. The wallet's deleter ends a name's wait through NoteWalletReleased.
extern std::mutex g_wallets_being_released_mutex;
extern std::condition_variable g_wallet_released_cv;
extern std::set<std::string> g_wallets_being_released; //!< guarded by g_wallets_being_released_mutex

/** Called by the wallet's deleter once the object is gone: takes the name out of the set and, when it was there,
 *  wakes every waiter. */
void NoteWalletReleased(const std::string& name);

/** Adds the name to the "wallet" setting (an array of names; a value of another kind is replaced by an empty array
 *  first). True when it is listed already (nothing written) or the settings file was written; after a failed write
 *  the setting stays as the file holds it, and write_error (when given) gets the system's reason. */
bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name, std::string* write_error = nullptr);
/** Drops every string entry equal to the name in one write. True when none was listed or the file was written; a
 *  value that is not an array is left alone. A failed write as for AddWalletSetting. */
bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name, std::string* write_error = nullptr);
/** Nothing without a flag; true adds the name, false removes it. A failed update appends the warning "Wallet load on
 *  startup setting could not be updated, so wallet may not be loaded next node startup." (adding) or "... so wallet
 *  may still be loaded next node startup." (removing), followed by a space and the system's reason when the settings
 *  file could not be written ("No space left on device (is the disk full?)"). */
void ApplyLoadOnStartSetting(interfaces::Chain& chain, const std::string& wallet_name,
                             std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings);

} // namespace wallet

#endif // ORRINDEL_WALLET_LOADED_WALLETS_H
