// "sweepprivkeys" in the node's command table: the coins of outside private keys moved into a wallet. The command is
// the node's, beside the coins scan it builds on, but its work is the wallet's: the node hands the request to the
// wallet loader, so that this layer needs the wallet neither to build nor to link.

#ifndef ORRINDEL_RPC_BLOCKCHAIN_SWEEP_H
#define ORRINDEL_RPC_BLOCKCHAIN_SWEEP_H

#include <rpc/util.h>

/** The command's description (name, help, arguments, result) with the given method. */
RPCHelpMan SweepPrivKeysCommand(RPCHelpMan::RPCMethodImpl method);

/**
 * The node's command: without a wallet loader ("-disablewallet") -18 "Requested wallet does not exist or is not
 * loaded"; otherwise a copy of the request that carries the loader's wallet context (setRequestContext), run by the
 * loader's sweep, whose errors pass unchanged.
 */
RPCHelpMan sweepprivkeys();

#endif // ORRINDEL_RPC_BLOCKCHAIN_SWEEP_H
