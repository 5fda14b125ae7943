// Changing wallet-wide state of a loaded wallet: one of its changeable flags, and its stored version.

#ifndef ORRINDEL_WALLET_RPC_FLAGS_H
#define ORRINDEL_WALLET_RPC_FLAGS_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan setwalletflag();
RPCHelpMan upgradewallet();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_FLAGS_H
