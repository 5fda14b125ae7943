// The wallet's partially signed transaction commands and its raw-transaction signer: a PSBT funded from the
// wallet and filled with what the wallet knows but never signed; an existing PSBT updated and, when asked, signed
// and finalised; and a raw transaction signed with the wallet's keys against the node's view of the spent coins.
// None of them stores or broadcasts anything.

#ifndef ORRINDEL_WALLET_RPC_PSBT_H
#define ORRINDEL_WALLET_RPC_PSBT_H

#include <rpc/util.h>

namespace wallet {

/** Funds caller-given inputs and outputs from the wallet and returns the unsigned PSBT with "fee" and "changepos". */
RPCHelpMan walletcreatefundedpsbt();
/** Adds the wallet's knowledge to a PSBT, signs and finalises what it can; "hex" once complete. */
RPCHelpMan walletprocesspsbt();
/** Signs a raw transaction's inputs with the wallet's keys; "fee" and "feerate" when every amount is vouched for. */
RPCHelpMan signrawtransactionwithwallet();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_PSBT_H
