// Showing one of the wallet's addresses on its external signing device, so the user can compare the two.

#ifndef ORRINDEL_WALLET_RPC_SIGNER_H
#define ORRINDEL_WALLET_RPC_SIGNER_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan walletdisplayaddress();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_SIGNER_H
