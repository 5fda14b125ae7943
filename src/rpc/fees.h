// The fee commands: the smart fee estimate, the raw per-horizon estimates and the on-demand write of the
// estimates file, all over the node's fee estimator.

#ifndef ORRINDEL_RPC_FEES_H
#define ORRINDEL_RPC_FEES_H

class RPCCommandTable;

/** Registers estimatesmartfee, savefeeestimates and (hidden) estimaterawfee in the table. Before the server runs. */
void AddFeeRPCCommands(RPCCommandTable& table);

#endif // ORRINDEL_RPC_FEES_H
