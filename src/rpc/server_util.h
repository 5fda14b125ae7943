// How command handlers reach the node's components: each accessor turns a missing node context or
// component into the JSON-RPC error the client sees, so a handler simply asks for what it needs.

#ifndef ORRINDEL_RPC_SERVER_UTIL_H
#define ORRINDEL_RPC_SERVER_UTIL_H

#include <any>

class AddrMan;
class ArgsManager;
class BanMan;
class CBlockPolicyEstimator;
class CConnman;
class ChainstateManager;
class CTxMemPool;
class PeerManager;
namespace interfaces {
class Mining;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

/** The node context a request carries (a non-null NodeContext pointer), else -32603 "Node context not found". */
node::NodeContext& EnsureAnyNodeContext(const std::any& context);

/** -32603 "Node args not found". */
ArgsManager& EnsureNodeArgs(const node::NodeContext& node);
ArgsManager& EnsureAnyNodeArgs(const std::any& context);
/** -33 "Mempool disabled or instance not found". */
CTxMemPool& EnsureNodeMempool(const node::NodeContext& node);
CTxMemPool& EnsureAnyNodeMempool(const std::any& context);
/** -32603 "Node chainman not found". */
ChainstateManager& EnsureNodeChainman(const node::NodeContext& node);
ChainstateManager& EnsureAnyNodeChainman(const std::any& context);
/** -32603 "Fee estimation disabled". */
CBlockPolicyEstimator& EnsureNodeFeeEstimator(const node::NodeContext& node);
CBlockPolicyEstimator& EnsureAnyNodeFeeEstimator(const std::any& context);
/** -31 "Error: Peer-to-peer functionality missing or disabled". */
PeerManager& EnsureNodePeerman(const node::NodeContext& node);
/** -31 "Error: Peer-to-peer functionality missing or disabled". */
CConnman& EnsureNodeConnman(const node::NodeContext& node);
/** -20 "Error: Ban database not loaded". */
BanMan& EnsureNodeBanMan(const node::NodeContext& node);
BanMan& EnsureAnyNodeBanMan(const std::any& context);
/** -31 "Error: Address manager functionality missing or disabled". */
AddrMan& EnsureNodeAddrman(const node::NodeContext& node);
AddrMan& EnsureAnyNodeAddrman(const std::any& context);
/** -32603 "Node miner not found". */
interfaces::Mining& EnsureNodeMining(const node::NodeContext& node);

#endif // ORRINDEL_RPC_SERVER_UTIL_H
