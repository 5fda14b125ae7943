// Copying a wallet's database out to a file and bringing such a copy back as a new wallet.

#ifndef ORRINDEL_WALLET_RPC_BACKUP_H
#define ORRINDEL_WALLET_RPC_BACKUP_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan backupwallet();
RPCHelpMan restorewallet();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_BACKUP_H
