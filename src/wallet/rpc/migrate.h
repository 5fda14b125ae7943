// Turning a legacy wallet into descriptor wallets from the RPC interface.

#ifndef ORRINDEL_WALLET_RPC_MIGRATE_H
#define ORRINDEL_WALLET_RPC_MIGRATE_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan migratewallet();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_MIGRATE_H
