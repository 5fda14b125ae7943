// The commands that steer pruning by hand: pruneblockchain deletes block and undo files up to a height or a time,
// setprunelock creates, changes or deletes a named prune lock (a height range that pruning must keep). The lock
// table itself, its storage and its effect on pruning belong to the block manager; listprunelocks lists it.

#ifndef ORRINDEL_RPC_PRUNING_H
#define ORRINDEL_RPC_PRUNING_H

#include <rpc/util.h>

/** The command factories, registered by the blockchain command table. */
RPCHelpMan pruneblockchain();
RPCHelpMan setprunelock();

#endif // ORRINDEL_RPC_PRUNING_H
