// The node context: the long-lived components of a running node.

#ifndef ORRINDEL_NODE_CONTEXT_H
#define ORRINDEL_NODE_CONTEXT_H

#include <memory>

class CBlockPolicyEstimator;
class ChainstateManager;
class CTxMemPool;
class PeerManager;
class ValidationSignals;

namespace node {

/**
 * The components of the node, owned here and reached through here by start-up, the RPC commands and the node
 * interfaces. Any member may be null (not built yet, or a node that runs without it); users check before use.
 * Not copyable. Members are set during start-up and reset during shutdown, on one thread.
 */
struct NodeContext {
    std::unique_ptr<ValidationSignals> validation_signals;
    std::unique_ptr<CBlockPolicyEstimator> fee_estimator;
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<PeerManager> peerman;

    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
};

} // namespace node

#endif // ORRINDEL_NODE_CONTEXT_H
