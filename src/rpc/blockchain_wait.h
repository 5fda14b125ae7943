// The commands that hold a client until the chain reaches a state it asks for, or a time limit passes: a new tip, a
// given block as the tip, a tip at a height. They wait through the node's mining interface, take no chain lock of
// their own, and answer with the tip they saw last, also when a shutdown ends the wait.

#ifndef ORRINDEL_RPC_BLOCKCHAIN_WAIT_H
#define ORRINDEL_RPC_BLOCKCHAIN_WAIT_H

#include <rpc/util.h>

/** The command factories, registered by the blockchain command table. */
RPCHelpMan waitfornewblock();
RPCHelpMan waitforblock();
RPCHelpMan waitforblockheight();

#endif // ORRINDEL_RPC_BLOCKCHAIN_WAIT_H
