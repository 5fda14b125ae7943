// The owner of the node's long-lived components.

#ifndef ORRINDEL_NODE_CONTEXT_H
#define ORRINDEL_NODE_CONTEXT_H

#include <memory>

class ChainstateManager;
class CTxMemPool;

namespace node {

/**
 * Holds the node's components, each owned through its own pointer and empty until start-up creates it. Code that
 * serves the node (its interfaces, commands) reaches components through it and checks that the ones it needs are
 * there. Members are set during start-up and cleared at shutdown; in between they are only read. Not copyable.
 */
struct NodeContext {
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<ChainstateManager> chainman;

    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
};

} // namespace node

#endif // ORRINDEL_NODE_CONTEXT_H
