// The commands that list, create, load and unload whole wallets; each factory returns its command's description.

#ifndef ORRINDEL_WALLET_RPC_WALLETS_H
#define ORRINDEL_WALLET_RPC_WALLETS_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan listwallets();
RPCHelpMan listwalletdir();
RPCHelpMan loadwallet();
RPCHelpMan unloadwallet();
RPCHelpMan createwallet();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_WALLETS_H
