/*
 * Ties the process-wide shutdown signal to a node context and lets threads wait for the first tip
 * without missing a shutdown. InitContext must run before the other functions that take a context,
 * since they assert the linked signal. A request then raises the signal and notifies the condition
 * on which WaitForTipOrShutdown sleeps.
 */
#include <node/context.h>

#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <kernel/context.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <scheduler.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

#include <cassert>

std::optional<util::SignalInterrupt> g_shutdown;

namespace node {

// Defined here, where the component headers are included: the owning pointers need complete types
// to destroy what they hold.
NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;

bool RequestShutdown(util::SignalInterrupt& signal, KernelNotifications* notifications)
{
    const bool sent{signal.Trigger()};
    if (sent && notifications) {
        // Wakes waiters for a new tip (start-up's first-tip wait) so that they see the shutdown.
        std::lock_guard<std::mutex> lock(notifications->m_tip_block_mutex);
        // Under the mutex, the notification cannot fall between a waiter's check of the signal and
        // its sleep, where it would be lost.
        notifications->m_tip_block_cv.notify_all();
    }
    return sent;
}

void InitContext(NodeContext& node)
{
    assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &g_args_manager;
    node.shutdown_signal = &*g_shutdown;
    // The notifications are looked up at each call, so a request made before they exist still
    // raises the signal.
    node.shutdown_request = [&node] {
        assert(node.shutdown_signal);
        return RequestShutdown(*node.shutdown_signal, node.notifications.get());
    };
}

bool ShutdownRequested(NodeContext& node)
{
    assert(node.shutdown_signal);
    return node.shutdown_signal->IsSet();
}

void WaitForTipOrShutdown(NodeContext& node, KernelNotifications& notifications, std::unique_lock<std::mutex>& lock)
{
    notifications.m_tip_block_cv.wait(lock, [&] {
        return notifications.tipBlockHash().has_value() || ShutdownRequested(node);
    });
}

} // namespace node
