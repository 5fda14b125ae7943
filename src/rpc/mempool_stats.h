// The mempool statistics command table: the in-memory series of the mempool's size, memory use and minimum fee.

#ifndef ORRINDEL_RPC_MEMPOOL_STATS_H
#define ORRINDEL_RPC_MEMPOOL_STATS_H

class RPCCommandTable;

/** Appends "getmempoolstats" to the table. Before the RPC server runs. */
void RegisterMempoolStatsRPCCommands(RPCCommandTable& table);

#endif // ORRINDEL_RPC_MEMPOOL_STATS_H
