// Setting the fee rate a wallet pays when a spending command names neither a rate nor a confirmation target.

#ifndef ORRINDEL_WALLET_RPC_FEE_RATE_H
#define ORRINDEL_WALLET_RPC_FEE_RATE_H

#include <rpc/util.h>

namespace wallet {

/** The rate in COIN/kvB; throws when it is outside the node's and the wallet's bounds. */
RPCHelpMan settxfee();
/** The rate in token/vB; a rate outside the bounds is answered in the result's "error", not thrown. */
RPCHelpMan setfeerate();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_FEE_RATE_H
