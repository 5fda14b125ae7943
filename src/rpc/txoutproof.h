// The transaction-out proof commands: proofs that transactions are in a block of the chain, in the "merkleblock"
// form and in the witness form that also proves wtxids through the block's witness commitment.

#ifndef ORRINDEL_RPC_TXOUTPROOF_H
#define ORRINDEL_RPC_TXOUTPROOF_H

#include <rpc/util.h>

class RPCCommandTable;

/** The command factories. */
RPCHelpMan gettxoutproof();
RPCHelpMan verifytxoutproof();

/** Appends "gettxoutproof" and "verifytxoutproof" to the table, in that order. Before the RPC server runs. */
void AddTxOutProofRPCCommands(RPCCommandTable& table);

#endif // ORRINDEL_RPC_TXOUTPROOF_H
