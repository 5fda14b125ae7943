// What the wallet tells about addresses: everything it knows of one address, and its addresses grouped by common
// ownership with their balances. Each factory returns its command's description; the handlers only read.

#ifndef ORRINDEL_WALLET_RPC_ADDRESS_INFO_H
#define ORRINDEL_WALLET_RPC_ADDRESS_INFO_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan getaddressinfo();
RPCHelpMan listaddressgroupings();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_ADDRESS_INFO_H
