// The owner of the node's long-lived components, and the process-wide shutdown signal.

#ifndef ORRINDEL_NODE_CONTEXT_H
#define ORRINDEL_NODE_CONTEXT_H

#include <util/signalinterrupt.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class AddrMan;
class BanMan;
class BaseIndex;
class CConnman;
class ArgsManager;
class CBlockPolicyEstimator;
class EccSigningContext;
class ChainstateManager;
class CScheduler;
class CTxMemPool;
class NetGroupManager;
class PeerManager;
class ValidationSignals;
namespace interfaces {
class Chain;
class ChainClient;
class Init;
class Mining;
class WalletLoader;
} // namespace interfaces
namespace kernel {
class Context;
} // namespace kernel

namespace node {

class KernelNotifications;
class Warnings;

/**
 * Holds the node's components, each owned through its own pointer and empty until start-up creates it. Code that
 * serves the node (its interfaces, commands) reaches components through it and checks that the ones it needs are
 * there. Members are set during start-up and cleared at shutdown; in between they are only read. Not copyable.
 * Members go in reverse order, so that each component outlives those that use it: the notifications refer to the
 * warnings and the exit status, the validation signals run on the scheduler, the chainstate manager reports to the
 * notifications.
 *
 * A still-running background_init_thread at destruction ends the process (Shutdown joins it first).
 */
struct NodeContext {
    //! The once-per-process kernel set-up; created after the options are checked.
    std::unique_ptr<kernel::Context> kernel_context;
    //! The process-wide signing context; started after the kernel set-up, stopped last.
    std::unique_ptr<EccSigningContext> ecc;
    //! The process's factory of interfaces; not owned.
    interfaces::Init* init_interface{nullptr};
    //! Raises the shutdown signal and wakes the tip waiters; set by InitContext. Any thread.
    std::function<bool()> shutdown_request;
    //! The process-wide shutdown signal (g_shutdown); not owned.
    util::SignalInterrupt* shutdown_signal{nullptr};
    //! The process-wide argument manager; not owned.
    ArgsManager* args{nullptr};
    std::unique_ptr<node::Warnings> warnings;
    //! What main returns: 0, or 1 after a failure (also set by the fatal-error path).
    std::atomic<int> exit_status{0};
    std::unique_ptr<CScheduler> scheduler;
    std::unique_ptr<ValidationSignals> validation_signals;
    std::unique_ptr<KernelNotifications> notifications;
    std::unique_ptr<const NetGroupManager> netgroupman;
    //! The known peer addresses; uses the network groups.
    std::unique_ptr<AddrMan> addrman;
    //! The bans and discouragements; its sweep tasks run on the scheduler.
    std::unique_ptr<BanMan> banman;
    //! The peer connections and the network threads; uses the address book and the bans.
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<CBlockPolicyEstimator> fee_estimator;
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<PeerManager> peerman;
    //! The node's own chain interface (the chain clients work through it); made by CreateNodeInterfaces.
    std::unique_ptr<interfaces::Chain> chain_interface;
    //! The running optional indexes (transaction index, block filter indexes, coin statistics index, in that
    //! order); not owned: g_transaction_index, the filter index registry and g_coin_statistics_index own them.
    std::vector<BaseIndex*> index_list;
    //! The node's mining interface; made by CreateNodeInterfaces.
    std::unique_ptr<interfaces::Mining> mining_interface;
    //! The components working through the chain interface, in start order; none in a build without the wallet.
    //! Declared after the interface so that they go first.
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_client_list;
    //! The wallet loader among the chain clients, which own it; null without the wallet.
    interfaces::WalletLoader* wallet_loader{nullptr};
    //! Called by long-running commands between steps; does nothing unless a component replaces it.
    std::function<void()> rpc_interruption_point = [] {};
    //! The "initload" thread, joined by Shutdown.
    std::thread background_init_thread;

    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
};

/**
 * Creates the process-wide shutdown signal and links it, the argument manager and the shutdown request into
 * `node`. Once per process (a second call is an assertion failure).
 */
void InitContext(NodeContext& node);

/** Whether the node's shutdown signal is raised; lock-free. The signal must be linked. */
bool ShutdownRequested(NodeContext& node);

/**
 * Raises `signal`, then, when `notifications` is given, wakes every thread waiting on its tip condition (taking
 * the tip mutex only after the signal's own mutex was released). Returns the trigger's result. This is what the
 * context's shutdown_request does; exposed for contexts linked to a signal of their own.
 */
bool RequestShutdown(util::SignalInterrupt& signal, KernelNotifications* notifications);

/**
 * Blocks until the kernel notifications have recorded a tip or a shutdown is requested. The caller holds
 * `lock` on the notifications' tip mutex; it is released while waiting.
 */
void WaitForTipOrShutdown(NodeContext& node, KernelNotifications& notifications, std::unique_lock<std::mutex>& lock);

} // namespace node

/** The process-wide shutdown signal: empty until InitContext creates it, then alive until the process ends. */
extern std::optional<util::SignalInterrupt> g_shutdown;

#endif // ORRINDEL_NODE_CONTEXT_H
