// Adding an m-of-n multisignature address to a legacy wallet's key store and address book.

#ifndef ORRINDEL_WALLET_RPC_MULTISIG_H
#define ORRINDEL_WALLET_RPC_MULTISIG_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan addmultisigaddress();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_MULTISIG_H
