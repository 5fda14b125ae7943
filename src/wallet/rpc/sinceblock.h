// "listsinceblock": a wallet's history since a block a client names, for following it incrementally. Lists what is
// newer than the block's last ancestor on the wallet's chain, what was detached with the block's own branch when
// it is no longer active, and the block to name next time. Nothing here changes the wallet.

#ifndef ORRINDEL_WALLET_RPC_SINCEBLOCK_H
#define ORRINDEL_WALLET_RPC_SINCEBLOCK_H

#include <rpc/util.h>

namespace wallet {

RPCHelpMan listsinceblock();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_SINCEBLOCK_H
