// The raw-transaction command table: looking transactions up by txid, decoding transactions and scripts, creating
// unsigned transactions, signing them with keys the client passes in, and combining partly signed copies.

#ifndef ORRINDEL_RPC_RAWTRANSACTION_H
#define ORRINDEL_RPC_RAWTRANSACTION_H

#include <rpc/util.h>

#include <vector>

class RPCCommandTable;

/** Appends the raw-transaction commands to the table in their table order. Before the RPC server runs. */
void AddRawTransactionRPCCommands(RPCCommandTable& table);

/** The arguments "inputs", "outputs", "locktime" and "replaceable" of the commands that create a transaction. */
std::vector<RPCArg> TxCreationArgsDoc();

#endif // ORRINDEL_RPC_RAWTRANSACTION_H
