/*
 * Exercises the node context by itself, without starting a node: what a fresh one holds, how a
 * shutdown request travels through it, and how the daemon's set-up fills it in. A request raises
 * the signal the context points to and, when there is a notifications object, wakes a thread
 * waiting there for a tip. The last test works on the process-wide signal and lowers it again when
 * it is done.
 */
#include <node/context.h>

#include <common/args.h>
#include <interfaces/init.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

TEST(NodeContextTest, FreshContextIsEmpty)
{
    node::NodeContext node;
    EXPECT_FALSE(node.kernel_context);
    EXPECT_EQ(node.init_interface, nullptr);
    EXPECT_FALSE(node.shutdown_request);
    EXPECT_EQ(node.shutdown_signal, nullptr);
    EXPECT_EQ(node.args, nullptr);
    EXPECT_FALSE(node.warnings || node.scheduler || node.validation_signals || node.notifications ||
                 node.fee_estimator || node.mempool || node.chainman || node.peerman);
    EXPECT_EQ(node.exit_status.load(), 0);
    // Must be callable even in a fresh context, so code that reaches an interruption point needs
    // no check for an unset callback.
    node.rpc_interruption_point();
    EXPECT_FALSE(node.background_init_thread.joinable());
}

TEST(NodeContextTest, TriggerWakesEveryWaiter)
{
    util::SignalInterrupt signal;
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::async(std::launch::async, [&signal] { return signal.Wait(); }));
    }
    // Gives the four threads time to block in Wait, so that one Trigger has to wake sleepers and
    // is not merely noticed by late arrivals.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(signal.Trigger());
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
}

TEST(NodeContextTest, ShutdownRequestEndsTipWaitWithoutTip)
{
    node::NodeContext node;
    util::SignalInterrupt signal;
    node.shutdown_signal = &signal;
    node.shutdown_request = [&node] { return node::RequestShutdown(*node.shutdown_signal, node.notifications.get()); };
    node.warnings = std::make_unique<node::Warnings>();
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status,
                                                                     *node.warnings);
    // Set by the waiter while it holds the tip mutex; the request below is held back until then,
    // so that it meets a thread at or near its wait.
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> lock(node.notifications->m_tip_block_mutex);
        waiting = true;
        node::WaitForTipOrShutdown(node, *node.notifications, lock);
        return node.notifications->tipBlockHash().has_value();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(node::ShutdownRequested(node));
    EXPECT_TRUE(node.shutdown_request());
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // No tip was ever set, so the wait ended because of the request and the hash is still empty.
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(node::ShutdownRequested(node));
    EXPECT_TRUE(node.shutdown_request()); // idempotent
}

TEST(NodeContextTest, RequestWithoutNotificationsOnlyRaisesTheSignal)
{
    util::SignalInterrupt signal;
    // Without a notifications object there are no tip waiters to wake: null is accepted and
    // raising the signal alone counts as success.
    EXPECT_TRUE(node::RequestShutdown(signal, nullptr));
    EXPECT_TRUE(signal.IsSet());
}

// The only test that links the process-wide shutdown signal: InitContext runs once per process.
TEST(NodeContextTest, DaemonInitLinksTheContext)
{
    node::NodeContext node;
    auto init{interfaces::CreateDaemonInit(node)};
    ASSERT_TRUE(init);
    EXPECT_EQ(node.init_interface, init.get());
    EXPECT_EQ(node.args, &g_args_manager);
    ASSERT_TRUE(g_shutdown);
    EXPECT_EQ(node.shutdown_signal, &*g_shutdown);
    EXPECT_FALSE(node::ShutdownRequested(node));
    EXPECT_FALSE(init->canListenIpc());
    EXPECT_EQ(init->ipc(), nullptr);
    auto echo{init->makeEcho()};
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->echo("hello \"world\""), "hello \"world\"");
    ASSERT_TRUE(node.shutdown_request);
    EXPECT_TRUE(node.shutdown_request());
    EXPECT_TRUE(node::ShutdownRequested(node));
    EXPECT_TRUE(g_shutdown->IsSet());
    EXPECT_TRUE(node.shutdown_request());
    // The signal outlives this test, so it is lowered for whatever else runs in the same process.
    EXPECT_TRUE(g_shutdown->Reset());
}

} // namespace
