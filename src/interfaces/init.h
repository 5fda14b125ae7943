// The process's factory of interfaces.

#ifndef ORRINDEL_INTERFACES_INIT_H
#define ORRINDEL_INTERFACES_INIT_H

#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>

#include <memory>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/** The process's IPC facility; the daemon has none. */
class Ipc;

/**
 * Whoever holds the process's init object obtains the interfaces of the process from it. The defaults say that
 * an interface is not offered. One per process, created right after the node context and destroyed right before
 * it; the interfaces it makes belong to whoever asked for them. Start-up thread, except makeEcho and ipc
 * (stateless, any thread).
 */
class Init
{
public:
    virtual ~Init() = default;

    /** A new node interface over the process's node; none by default. */
    virtual std::unique_ptr<Node> makeNode() { return nullptr; }
    /** A new chain interface over the process's node; none by default. */
    virtual std::unique_ptr<Chain> makeChain() { return nullptr; }
    /** A new mining interface over the process's node; none by default. */
    virtual std::unique_ptr<Mining> makeMining() { return nullptr; }
    /** A new wallet loader over the chain interface, which must outlive it; none by default. */
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain& chain) { return nullptr; }
    /** A new echo object (the "echoipc" command); none by default. */
    virtual std::unique_ptr<Echo> makeEcho() { return nullptr; }
    /** The process's IPC facility, not owned; none by default. */
    virtual Ipc* ipc() { return nullptr; }
    /** Whether this process may listen for IPC connections. */
    virtual bool canListenIpc() { return false; }
};

/**
 * The daemon's init object over `node`: links the process's shutdown signal, argument manager and shutdown request
 * into the context (InitContext, so once per process) and records itself as the context's init_interface. Never
 * empty. The context must outlive it.
 */
std::unique_ptr<Init> CreateDaemonInit(node::NodeContext& node);

} // namespace interfaces

#endif // ORRINDEL_INTERFACES_INIT_H
