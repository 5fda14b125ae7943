// Signing a message with the key behind one of the wallet's addresses.

#ifndef ORRINDEL_WALLET_RPC_SIGNMESSAGE_H
#define ORRINDEL_WALLET_RPC_SIGNMESSAGE_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan signmessage();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_SIGNMESSAGE_H
