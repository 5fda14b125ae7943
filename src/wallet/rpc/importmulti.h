// "importmulti": a batch of output scripts, addresses or descriptors with the scripts and keys that solve them,
// imported into a legacy wallet under one hold of the wallet mutex and followed by one rescan from the earliest
// creation time among them.

#ifndef ORRINDEL_WALLET_RPC_IMPORTMULTI_H
#define ORRINDEL_WALLET_RPC_IMPORTMULTI_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan importmulti();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_IMPORTMULTI_H
