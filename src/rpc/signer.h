// The signer command table: the external signers the "-signer" program reports.

#ifndef ORRINDEL_RPC_SIGNER_H
#define ORRINDEL_RPC_SIGNER_H

class RPCCommandTable;

/** Appends "enumeratesigners" to the table. Before the RPC server runs. */
void AddSignerRPCCommands(RPCCommandTable& table);

#endif // ORRINDEL_RPC_SIGNER_H
