// The wait of a block mined at start-up for the start's import: what ends it, and what it answers then.

#include <node/start_import.h>

#include <util/cancellation.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

struct Ending {
    std::string name;
    std::function<void(node::StartImport&, util::SignalInterrupt&, util::Cancellation&)> end;
    bool mined; // what the wait answers
};

TEST(StartImportTest, AWaitEndsWithTheImportAStopOrTheCallerGoing)
{
    const Ending endings[]{
        {"the import ends", [](node::StartImport& s, util::SignalInterrupt&, util::Cancellation&) { s.End(); }, true},
        {"a stop", [](node::StartImport&, util::SignalInterrupt& i, util::Cancellation&) { (void)i.Trigger(); },
         false},
        {"the caller goes", [](node::StartImport&, util::SignalInterrupt&, util::Cancellation& c) { c.Cancel(); },
         false},
        // An import that a stop ended early: nothing is mined on the chain it left.
        {"a stop ends the import",
         [](node::StartImport& s, util::SignalInterrupt& i, util::Cancellation&) {
             (void)i.Trigger();
             s.End();
         },
         false},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        node::StartImport state;
        util::SignalInterrupt interrupt;
        util::Cancellation cancel;
        state.Begin();
        auto wait{std::async(std::launch::async, [&] { return state.Await(interrupt, &cancel); })};
        // Registered as a wait of the request while it waits: its client's going wakes it.
        while (!cancel.Waiting()) std::this_thread::yield();
        EXPECT_EQ(wait.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
        ending.end(state, interrupt, cancel);
        ASSERT_EQ(wait.wait_for(std::chrono::seconds{10}), std::future_status::ready);
        EXPECT_EQ(wait.get(), ending.mined);
    }
}

TEST(StartImportTest, NoWaitWithoutAnImportUnderWay)
{
    node::StartImport state;
    util::SignalInterrupt interrupt;
    util::Cancellation cancel;
    // No import begun (a node context without a start) and one ended: nothing to wait for, nothing registered.
    EXPECT_TRUE(state.Await(interrupt, &cancel));
    state.Begin();
    state.End();
    EXPECT_TRUE(state.Await(interrupt, nullptr));
    EXPECT_FALSE(cancel.Waiting());
}

} // namespace
