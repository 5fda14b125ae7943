// The owner of the node's long-lived components.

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
 * Holds the node's components, each owned through its own pointer and empty until start-up creates it. Code that
 * serves the node (its interfaces, commands) reaches components through it and checks that the ones it needs are
 * there. Members are set during start-up and cleared at shutdown; in between they are only read. Not copyable.
 * Members go in reverse order, so that each component outlives those that use it.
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
