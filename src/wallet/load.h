// The wallets of a node's start-up and shutdown: checking the wallet directory and the wallets named for start-up,
// loading them, starting their periodic jobs, flushing and unloading them.

#ifndef ORRINDEL_WALLET_LOAD_H
#define ORRINDEL_WALLET_LOAD_H

#include <util/translation.h>

#include <string>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

struct WalletContext;

/**
 * Checks "-walletdir" (it must exist, be a directory and be given as an absolute path; it is then replaced by its
 * canonical form) and opens every wallet of the "wallet" setting once without loading it. With no "wallet" value at
 * all, an unnamed wallet found directly in the wallet directory joins the setting in memory only. A missing wallet
 * is skipped with a warning, a duplicate with another; any other failure is offered to the user for dropping. False,
 * with the reason reported as an init error, when start-up must stop. The context's chain and args must be set.
 * Runs on the "init" thread.
 */
bool VerifyWallets(WalletContext& context);

/**
 * Creates and registers every wallet of the "wallet" setting, each once, in setting order; missing ones are skipped
 * silently (verification warned already). A wallet that cannot be created is offered for dropping; false when the
 * user declines, and false with an init error when loading throws. Runs on the "init" thread after VerifyWallets.
 */
bool LoadStartupWallets(WalletContext& context);

/**
 * Asks whether start-up may go on without the wallet named name, which failed with error. Yes removes the name from
 * the read-write "wallet" setting. The daemon has no one to ask: it reports the error and answers no.
 */
bool AskContinueWithoutWallet(interfaces::Chain& chain, const std::string& name, const bilingual_str& error);

/**
 * Starts every loaded wallet (its unconfirmed transactions back to the node, the mempool's to it), then schedules
 * the idle flush every 500 ms unless "-flushwallet" is off and the resubmission every 60 s. The context's scheduler
 * must be set; the context must outlive the scheduled jobs.
 */
void StartWallets(WalletContext& context);

/** Flushes every loaded wallet's database; the wallets stay loaded. */
void FlushAllWallets(WalletContext& context);

/**
 * Unloads every wallet loaded when the call starts, the last loaded first, leaving the start-up "wallet" setting
 * alone, and returns once each of them has been destroyed (a holder still using one delays that).
 */
void StopAllWallets(WalletContext& context);

} // namespace wallet

#endif // ORRINDEL_WALLET_LOAD_H
