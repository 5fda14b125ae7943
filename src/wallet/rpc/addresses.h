// The commands that hand out the wallet's addresses, label them, and keep its reserve of fresh keys; each factory
// returns its command's description.

#ifndef ORRINDEL_WALLET_RPC_ADDRESSES_H
#define ORRINDEL_WALLET_RPC_ADDRESSES_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan getnewaddress();
RPCHelpMan getrawchangeaddress();
RPCHelpMan setlabel();
RPCHelpMan listlabels();
RPCHelpMan getaddressesbylabel();
RPCHelpMan keypoolrefill();
RPCHelpMan newkeypool();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_ADDRESSES_H
