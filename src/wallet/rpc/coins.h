// The commands that report what the wallet holds and has received: balances in their trusted, pending, immature and
// reused parts, and the amounts received on one address or on every address of a label. None of them changes the
// wallet; each factory returns its command's description.

#ifndef ORRINDEL_WALLET_RPC_COINS_H
#define ORRINDEL_WALLET_RPC_COINS_H

#include <consensus/amount.h>
#include <rpc/util.h>

class JsonValue;

namespace wallet {

class CWallet;

/**
 * The value of every output, spent since or not, that pays an owned script of the address (by_label false) or of
 * the label's address-book entries (by_label true) named by params[0], in transactions of at least params[1]
 * confirmations (default 1), immature coinbases only when params[2] is true. The caller holds the wallet mutex.
 * Errors: -11 for the label "*", -4 "Label not found in wallet", -5 for an address of no or another network, -4
 * "Address not found in wallet" when the wallet owns none of the scripts.
 */
CAmount TallyReceived(const CWallet& wallet, const JsonValue& params, bool by_label);

/** The result of "getbalances": "mine" (with "used" on an avoid-reuse wallet), "watchonly" when a legacy manager
 *  watches scripts, and "lastprocessedblock". The caller holds the wallet mutex across both balance walks, so the
 *  members describe one state; the wallet must have processed a block. */
JsonValue WalletBalancesJSON(const CWallet& wallet);

RPCHelpMan getbalance();
RPCHelpMan getunconfirmedbalance();
RPCHelpMan getbalances();
RPCHelpMan getreceivedbyaddress();
RPCHelpMan getreceivedbylabel();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_COINS_H
