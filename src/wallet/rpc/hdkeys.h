// The BIP 32 keys at the root of a wallet's derivation: a new seed for a legacy wallet, the listing of a descriptor
// wallet's extended keys, and a default descriptor made from one of them.

#ifndef ORRINDEL_WALLET_RPC_HDKEYS_H
#define ORRINDEL_WALLET_RPC_HDKEYS_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan sethdseed();
RPCHelpMan gethdkeys();
RPCHelpMan createwalletdescriptor();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_HDKEYS_H
