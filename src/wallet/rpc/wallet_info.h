// One object with the state of a wallet: name, format, balances, key pool, lock state, fees, flags, rescan progress.

#ifndef ORRINDEL_WALLET_RPC_WALLET_INFO_H
#define ORRINDEL_WALLET_RPC_WALLET_INFO_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan getwalletinfo();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_WALLET_INFO_H
