// The balance change a list of raw transactions would bring the wallet, computed without changing anything.

#ifndef ORRINDEL_WALLET_RPC_SIMULATE_H
#define ORRINDEL_WALLET_RPC_SIMULATE_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan simulaterawtransaction();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_SIMULATE_H
