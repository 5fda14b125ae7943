// The raw-transaction command table: looking transactions up by txid, decoding transactions and scripts, creating
// unsigned transactions, signing them with keys the client passes in, combining partly signed copies, and the PSBT
// commands (rpc/psbt_decode.h, rpc/rawtransaction_psbt.h).

#ifndef ORRINDEL_RPC_RAWTRANSACTION_H
#define ORRINDEL_RPC_RAWTRANSACTION_H

#include <json/json_value.h>
#include <primitives/transaction.h>
#include <rpc/util.h>

#include <string>
#include <vector>

class RPCCommandTable;

/** Appends the raw-transaction commands to the table in their table order. Before the RPC server runs. */
void AddRawTransactionRPCCommands(RPCCommandTable& table);

/** The arguments "inputs", "outputs", "locktime" and "replaceable" of the commands that create a transaction. */
std::vector<RPCArg> TxCreationArgsDoc();

#endif // ORRINDEL_RPC_RAWTRANSACTION_H
