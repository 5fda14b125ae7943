/*
 * Resolves the type-erased context of a request to references into the node, throwing a JSON-RPC
 * error object when something is absent. The accessors form two layers: those taking std::any
 * first resolve the node context and then delegate to their NodeContext counterpart, so a bad
 * context is reported before a missing component. The returned references own nothing and take no
 * lock; they hold only while the node context keeps that component.
 */
#include <rpc/server_util.h>

#include <interfaces/mining.h>
#include <node/context.h>
#include <rpc/request.h>

node::NodeContext& EnsureAnyNodeContext(const std::any& context)
{
    // The pointer form of any_cast yields null instead of throwing when the any is empty or holds
    // another type. The match is exact: a const node::NodeContext* or a NodeContext held by value
    // is refused too. The stored pointer may itself be null, so both levels are checked before the
    // double dereference.
    auto* const* node = std::any_cast<node::NodeContext*>(&context);
    if (!node || !*node) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Node context not found");
    return **node;
}

ArgsManager& EnsureNodeArgs(const node::NodeContext& node)
{
    if (!node.args) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Node args not found");
    return *node.args;
}

ArgsManager& EnsureAnyNodeArgs(const std::any& context) { return EnsureNodeArgs(EnsureAnyNodeContext(context)); }

CTxMemPool& EnsureNodeMempool(const node::NodeContext& node)
{
    // Uses its own error code, so a client can tell a node without a mempool from an internal
    // error.
    if (!node.mempool) {
        throw MakeJSONRPCError(JSONRPCErrorCode::ClientMempoolDisabled, "Mempool disabled or instance not found");
    }
    return *node.mempool;
}

CTxMemPool& EnsureAnyNodeMempool(const std::any& context) { return EnsureNodeMempool(EnsureAnyNodeContext(context)); }

ChainstateManager& EnsureNodeChainman(const node::NodeContext& node)
{
    if (!node.chainman) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Node chainman not found");
    return *node.chainman;
}

ChainstateManager& EnsureAnyNodeChainman(const std::any& context)
{
    return EnsureNodeChainman(EnsureAnyNodeContext(context));
}

CBlockPolicyEstimator& EnsureNodeFeeEstimator(const node::NodeContext& node)
{
    if (!node.fee_estimator) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Fee estimation disabled");
    return *node.fee_estimator;
}

CBlockPolicyEstimator& EnsureAnyNodeFeeEstimator(const std::any& context)
{
    return EnsureNodeFeeEstimator(EnsureAnyNodeContext(context));
}

PeerManager& EnsureNodePeerman(const node::NodeContext& node)
{
    if (!node.peerman) {
        throw MakeJSONRPCError(JSONRPCErrorCode::ClientP2PDisabled,
                               "Error: Peer-to-peer functionality missing or disabled");
    }
    return *node.peerman;
}

CConnman& EnsureNodeConnman(const node::NodeContext& node)
{
    // Same code and text as in EnsureNodePeerman, so the reply does not show which of the two is
    // absent.
    if (!node.connman) {
        throw MakeJSONRPCError(JSONRPCErrorCode::ClientP2PDisabled,
                               "Error: Peer-to-peer functionality missing or disabled");
    }
    return *node.connman;
}

BanMan& EnsureNodeBanMan(const node::NodeContext& node)
{
    if (!node.banman) throw MakeJSONRPCError(JSONRPCErrorCode::DatabaseError, "Error: Ban database not loaded");
    return *node.banman;
}

BanMan& EnsureAnyNodeBanMan(const std::any& context) { return EnsureNodeBanMan(EnsureAnyNodeContext(context)); }

AddrMan& EnsureNodeAddrman(const node::NodeContext& node)
{
    if (!node.addrman) {
        throw MakeJSONRPCError(JSONRPCErrorCode::ClientP2PDisabled,
                               "Error: Address manager functionality missing or disabled");
    }
    return *node.addrman;
}

AddrMan& EnsureAnyNodeAddrman(const std::any& context) { return EnsureNodeAddrman(EnsureAnyNodeContext(context)); }

interfaces::Mining& EnsureNodeMining(const node::NodeContext& node)
{
    if (!node.mining_interface) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Node miner not found");
    return *node.mining_interface;
}
