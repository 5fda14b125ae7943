// The message-signing command table: signing a message with a private key given as text, and verifying a message
// signature (legacy or BIP 322) against an address, both without a wallet.

#ifndef ORRINDEL_RPC_SIGNMESSAGE_H
#define ORRINDEL_RPC_SIGNMESSAGE_H

class RPCCommandTable;

/** Appends "verifymessage" and "signmessagewithprivkey" to the table, in that order. Before the RPC server runs. */
void AddSignMessageRPCCommands(RPCCommandTable& table);

#endif // ORRINDEL_RPC_SIGNMESSAGE_H
