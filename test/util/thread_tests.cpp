/*
 * Checks the thread helpers against real threads and real POSIX signals: naming, the wrapper that
 * logs and rethrows, interruptible sleep, a signal flag that can be waited on, and threads with a
 * chosen stack size. Work runs on a second thread, and its result comes back through a join, a
 * future or a promise, which also orders the memory accesses. The blocking tests first show that a
 * wait holds, then release it; without the release the later get() would hang. Objects captured by
 * reference are declared before the thread or relay that uses them, so they outlive it.
 */
#include <util/signalinterrupt.h>
#include <util/logging_test_util.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>

using namespace std::chrono_literals;

namespace {

// Asks the system, not the program's own record, for the calling thread's name. The buffer starts
// zeroed, so a failed call would give an empty string.
std::string OsThreadName()
{
    char buf[64]{};
    ::pthread_getname_np(::pthread_self(), buf, sizeof(buf));
    return buf;
}

} // namespace

TEST(ThreadNames, InternalNameIsPerThreadAndCutAt127Bytes)
{
    // A fresh thread starts without an internal name and leaves the test runner's own thread
    // unnamed.
    std::thread([] {
        EXPECT_EQ(GetThreadInternalName(), "");
        SetCurrentThreadName("msghand");
        EXPECT_EQ(GetThreadInternalName(), "msghand");
        const std::string long_name(200, 'n');
        SetCurrentThreadName(long_name);
        EXPECT_EQ(GetThreadInternalName(), long_name.substr(0, 127));
    }).join();
    std::thread([] {
        // Another thread's name is not visible here.
        EXPECT_EQ(GetThreadInternalName(), "");
        // The internal name keeps the full 16 characters, while the system's copy is prefixed and
        // then cut: "v-" plus 13 of them makes 15.
        util::SetThreadNameWithPrefix("httpworker.12345");
        EXPECT_EQ(GetThreadInternalName(), "httpworker.12345");
        // The system keeps 15 characters of "v-" and the name.
        EXPECT_EQ(OsThreadName(), "v-httpworker.12");
    }).join();
}

TEST(TraceThread, NamesTheThreadRunsTheBodyAndRethrows)
{
    std::string seen_name;
    // The join must come before seen_name is read, since the body writes it on the other thread.
    std::thread([&] { util::TraceThread("scheduler", [&] { seen_name = GetThreadInternalName(); }); }).join();
    EXPECT_EQ(seen_name, "scheduler");

    // An escaping exception is reported with the thread's name, then rethrown.
    testing::internal::CaptureStderr();
    // std::async stores the rethrown exception in the future, and get() throws it here. With a
    // plain std::thread the same exception would end the process.
    auto throwing = std::async(std::launch::async, [] { util::TraceThread("net", [] { throw std::runtime_error("boom"); }); });
    EXPECT_THROW(throwing.get(), std::runtime_error);
    // An int is not a std::exception, so it has no message to report and takes the
    // unknown-exception form.
    auto throwing_other = std::async(std::launch::async, [] { util::TraceThread("addcon", [] { throw 42; }); });
    EXPECT_THROW(throwing_other.get(), int);
    const std::string report = testing::internal::GetCapturedStderr();
    // "St13runtime_error" is the type name as the Itanium C++ ABI mangles it, so this text depends
    // on the compiler's ABI. The spaces before each newline are part of the expected text.
    EXPECT_NE(report.find("EXCEPTION: St13runtime_error       \nboom       \n"), std::string::npos) << report;
    EXPECT_NE(report.find(" in net       \n"), std::string::npos) << report;
    EXPECT_NE(report.find("UNKNOWN EXCEPTION       \n"), std::string::npos) << report;
    EXPECT_NE(report.find(" in addcon       \n"), std::string::npos) << report;
}

using TraceThreadLog = GlobalLogger;

TEST_F(TraceThreadLog, LogsStartAndExitButNoExitWhenTheBodyThrows)
{
    std::thread([] { util::TraceThread("scheduler", [] {}); }).join();
    EXPECT_EQ(m_lines, (std::vector<std::string>{"scheduler thread start\n", "scheduler thread exit\n"}));

    m_lines.clear();
    // Keeps the exception report out of the test output; the captured text is dropped below.
    testing::internal::CaptureStderr();
    auto throwing = std::async(std::launch::async, [] { util::TraceThread("msghand", [] { throw std::runtime_error("boom"); }); });
    EXPECT_THROW(throwing.get(), std::runtime_error);
    testing::internal::GetCapturedStderr();
    // Fatal on purpose: front() on an empty vector is undefined.
    ASSERT_FALSE(m_lines.empty());
    EXPECT_EQ(m_lines.front(), "msghand thread start\n");
    for (const std::string& line : m_lines) EXPECT_EQ(line.find("thread exit"), std::string::npos) << line;
}

TEST(ThreadInterrupt, SleepReportsWhetherItWasInterrupted)
{
    CThreadInterrupt interrupt;
    // True means the sleep ran its full time. Zero and negative durations count as already
    // complete.
    EXPECT_TRUE(interrupt.SleepFor(0ms));
    EXPECT_TRUE(interrupt.SleepFor(-5ms));
    EXPECT_TRUE(interrupt.SleepFor(1ms));

    interrupt.Interrupt();
    EXPECT_TRUE(interrupt.IsInterrupted());
    // Every later sleep returns false at once until Reset, however long it asks for.
    EXPECT_FALSE(interrupt.SleepFor(0ms));
    EXPECT_FALSE(interrupt.SleepFor(std::chrono::hours{24 * 365}));
    // Adding this maximum to the current time would overflow the clock's range, yet the call must
    // still return false.
    EXPECT_FALSE(interrupt.SleepFor(std::chrono::steady_clock::duration::max()));
    interrupt.Reset();
    EXPECT_FALSE(interrupt.IsInterrupted());
    EXPECT_TRUE(interrupt.SleepFor(1ms));
}

TEST(ThreadInterrupt, InterruptWakesEverySleeper)
{
    CThreadInterrupt interrupt;
    // Counts threads that have begun, not threads already asleep. That is enough, because the
    // interrupt stays set until Reset: a thread that reaches SleepFor late gets false as well.
    std::atomic<int> started{0};
    auto sleeper = [&] {
        ++started;
        return interrupt.SleepFor(std::chrono::hours{1});
    };
    auto a = std::async(std::launch::async, sleeper);
    auto b = std::async(std::launch::async, sleeper);
    while (started < 2) std::this_thread::yield();
    interrupt.Interrupt();
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
}

TEST(SignalInterrupt, TriggerWaitAndReset)
{
    util::SignalInterrupt signal;
    EXPECT_FALSE(signal.IsSet());
    auto waiter = std::async(std::launch::async, [&] { return signal.Wait(); });
    // A timeout here shows that Wait is still blocking while nothing has been raised.
    EXPECT_EQ(waiter.wait_for(5ms), std::future_status::timeout);
    EXPECT_TRUE(signal.Trigger());
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(signal.IsSet());
    // Already raised: returns at once.
    EXPECT_TRUE(signal.Wait());

    EXPECT_TRUE(signal.Reset());
    EXPECT_FALSE(signal.IsSet());
    // Resetting a flag that is not set succeeds too.
    EXPECT_TRUE(signal.Reset());
    // Two waits returned after a single Trigger, so waiting does not lower the flag; only after
    // Reset does a new wait block again.
    auto blocked = std::async(std::launch::async, [&] { return signal.Wait(); });
    EXPECT_EQ(blocked.wait_for(5ms), std::future_status::timeout);
    EXPECT_TRUE(signal.Trigger());
    EXPECT_TRUE(blocked.get());
}

TEST(SignalInterrupt, RaisedFromARealSignalHandler)
{
    util::SignalInterrupt signal;
    struct sigaction before{};
    // A null new action only reads the current one, which is compared again once the relay is
    // gone.
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &before), 0);
    {
        util::SignalRelay relay{signal, {SIGUSR1, SIGUSR2}};
        EXPECT_FALSE(signal.IsSet());
        ASSERT_EQ(::raise(SIGUSR1), 0);
        // Wait comes before IsSet, so the flag is read only after the signal has certainly been
        // passed on.
        EXPECT_TRUE(signal.Wait());
        EXPECT_TRUE(signal.IsSet());

        // A second signal after a reset raises it again.
        EXPECT_TRUE(signal.Reset());
        ASSERT_EQ(::raise(SIGUSR2), 0);
        EXPECT_TRUE(signal.Wait());
    }
    // The relay puts the previous handler back.
    struct sigaction after{};
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    // A later relay works the same way.
    util::SignalInterrupt second;
    util::SignalRelay relay{second, {SIGUSR1}};
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_TRUE(second.Wait());
}

TEST(SignalInterrupt, ASignalWithAnActionRunsItAndRaisesNothing)
{
    // SIGHUP's way in the daemon: it reopens the debug log and must never stop the node.
    util::SignalInterrupt signal;
    std::promise<std::string> ran;
    // SIGUSR1 is in the raising list and SIGUSR2 only in the action list. The promise accepts one
    // value, so a second run of the action would throw.
    util::SignalRelay relay{signal, {SIGUSR1}, {{SIGUSR2, [&] { ran.set_value(GetThreadInternalName()); }}}};
    ASSERT_EQ(::raise(SIGUSR2), 0);
    // On the relay's own thread, not in the handler.
    EXPECT_EQ(ran.get_future().get(), "sigrelay");
    // Checked after the action's result has arrived, so the relay has already handled SIGUSR2.
    EXPECT_FALSE(signal.IsSet());
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_TRUE(signal.Wait());
}

TEST(StackThread, RunsWithAtLeastTheRequestedStack)
{
    // The middle size is one byte over 2 MiB, so it is not a whole number of pages. The result may
    // be larger than requested but not smaller.
    for (size_t requested : {size_t{64 * 1024}, size_t{2 * 1024 * 1024} + 1, size_t{16 * 1024 * 1024}}) {
        size_t seen{0};
        util::StackThread thread{requested, [&] { seen = util::CurrentThreadStackSize(); }};
        EXPECT_TRUE(thread.joinable());
        thread.join();
        EXPECT_FALSE(thread.joinable());
        EXPECT_GE(seen, requested);
    }
}

TEST(StackThread, DeepStackUseFitsTheRequestedSize)
{
    // About 1 MiB of live stack frames: more than some platforms' default thread stack.
    std::atomic<int> sum{0};
    util::StackThread thread{8 * 1024 * 1024, [&] {
        std::function<int(int)> recurse = [&](int depth) -> int {
            // Depths 256 down to 0 give 257 nested frames of 4096 bytes, 1,052,672 bytes in all.
            // The volatile array, read again after the inner call returns, keeps each frame live.
            volatile unsigned char frame[4096];
            frame[depth % 4096] = static_cast<unsigned char>(depth % 7);
            if (depth == 0) return 0;
            return recurse(depth - 1) + frame[depth % 4096];
        };
        sum = recurse(256);
    }};
    thread.join();
    int expected{0};
    // 256 is 36 full cycles of 7, each summing to 21, plus 1 + 2 + 3 + 4, so the total is 766.
    for (int depth = 1; depth <= 256; ++depth) expected += depth % 7;
    EXPECT_EQ(sum.load(), expected);
}

TEST(StackThread, MoveTransfersTheThread)
{
    std::atomic<bool> ran{false};
    util::StackThread a{256 * 1024, [&] { ran = true; }};
    util::StackThread b{std::move(a)};
    // The moved-from object no longer owns a thread, so only b has to be joined.
    EXPECT_FALSE(a.joinable());
    ASSERT_TRUE(b.joinable());
    b.join();
    EXPECT_TRUE(ran.load());
    // After a join there is no thread left, and a second join throws, as with std::thread.
    EXPECT_THROW(b.join(), std::system_error);
}
