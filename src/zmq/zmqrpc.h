// The ZeroMQ command table: the listing of the active notifiers.

#ifndef ORRINDEL_ZMQ_ZMQRPC_H
#define ORRINDEL_ZMQ_ZMQRPC_H

class RPCCommandTable;

/** Appends "getzmqnotifications" to the table, whether or not any notifier is configured. Before the RPC server
 *  runs. */
void RegisterZMQRPCCommands(RPCCommandTable& table);

#endif // ORRINDEL_ZMQ_ZMQRPC_H
