/*
 * Checks CScheduler, which runs queued tasks by due time on servicing threads, and
 * SerialTaskRunner, which uses it to run callbacks one at a time in insertion order. Tests that
 * depend on order fill the queue before a thread starts, then wait on a promise set by a late
 * task. Long delays are covered by moving the due times with AdvanceMockTime instead of sleeping.
 * The runner tests drive callbacks either through servicing threads or through DrainQueue in the
 * calling thread, which needs a scheduler that nobody is servicing.
 */
#include <scheduler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

/** A scheduler with one servicing thread, stopped and joined at the end of the test. */
class SchedulerTest : public ::testing::Test
{
protected:
    CScheduler m_scheduler;

    // Kept apart from construction so that a test can queue tasks before any of them may run.
    void StartThread() { m_scheduler.serviceThread = std::thread([this] { m_scheduler.ServiceQueue(); }); }
    void TearDown() override { m_scheduler.Stop(); }

    /** Blocks until every task queued before this call (and due now) has run. */
    void WaitForQueuedTasks()
    {
        std::promise<void> done;
        // The marker is due now, so it sorts behind everything already due, and equal times keep
        // insertion order. With a single servicing thread, the marker running means those tasks
        // have finished.
        m_scheduler.ScheduleAt([&] { done.set_value(); }, std::chrono::steady_clock::now());
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
};

} // namespace

TEST_F(SchedulerTest, RunsByDueTimeAndEqualDueTimesInInsertionOrder)
{
    // Read once, so that tasks given the same offset have exactly equal due times.
    const auto t = std::chrono::steady_clock::now();
    std::vector<int> order;
    // The servicing thread starts afterwards, so every task is queued before any runs.
    m_scheduler.ScheduleAt([&] { order.push_back(3); }, t + 2ms);
    // Queued after the task that pushes 3 but due 2ms before it, so these must run first.
    for (int i = 0; i < 3; ++i) {
        m_scheduler.ScheduleAt([&order, i] { order.push_back(i); }, t);
    }
    m_scheduler.ScheduleAt([&] { order.push_back(4); }, t + 2ms);
    m_scheduler.ScheduleAt([&] { order.push_back(5); }, t + 3ms);
    std::promise<void> done;
    // Due last, so order is complete once it runs. Waiting on the future also makes it valid to
    // read order here without a lock.
    m_scheduler.ScheduleAt([&] { done.set_value(); }, t + 4ms);
    StartThread();
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(SchedulerTest, AnEarlierTaskWakesTheWaitingThread)
{
    // Gives the thread something to sleep on for an hour. The new task must cut that sleep short,
    // or the 10s wait below times out.
    m_scheduler.ScheduleAfter([] {}, std::chrono::hours{1});
    StartThread();
    while (!m_scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
    std::promise<void> ran;
    m_scheduler.ScheduleAfter([&] { ran.set_value(); }, 0ms);
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(SchedulerTest, PeriodicTaskFirstRunsOneIntervalLaterThenAfterEachRun)
{
    std::atomic<int> runs{0};
    // Taken before scheduling, so the first due time can't be less than 60s after it.
    const auto before = std::chrono::steady_clock::now();
    m_scheduler.scheduleEvery([&] { ++runs; }, 60000ms);
    std::chrono::steady_clock::time_point first{}, last{};
    ASSERT_EQ(m_scheduler.GetQueueInfo(first, last), 1u);
    EXPECT_GE(first, before + 60s);
    StartThread();

    for (int expected = 1; expected <= 3; ++expected) {
        // Moves the queued run 60s nearer, which makes it due at once.
        m_scheduler.AdvanceMockTime(60s);
        WaitForQueuedTasks();
        EXPECT_EQ(runs, expected);
        // The next run is queued one interval after this run ended, not from the old due time.
        const auto after_run = std::chrono::steady_clock::now();
        // One entry means the task has queued its next run by the time the marker has run, and has
        // done so only once.
        ASSERT_EQ(m_scheduler.GetQueueInfo(first, last), 1u);
        // The run ended shortly before after_run, so the next one is due slightly less than 60s
        // from it. The lower bound leaves one second for a slow machine.
        EXPECT_GT(first, after_run + 59s);
        EXPECT_LE(first, after_run + 60s);
    }
}

TEST_F(SchedulerTest, AdvanceMockTimeKeepsOrderAndOnlyAcceptsUpToAnHour)
{
    // Half an hour ahead, so that a shift of one hour puts all three tasks in the past.
    const auto t = std::chrono::steady_clock::now() + 30min;
    std::vector<int> order;
    m_scheduler.ScheduleAt([&] { order.push_back(1); }, t);
    m_scheduler.ScheduleAt([&] { order.push_back(2); }, t);
    // Queued last but due first, so the order after the shift shows that due times still decide.
    m_scheduler.ScheduleAt([&] { order.push_back(0); }, t - 1s);
    m_scheduler.AdvanceMockTime(1h);
    std::chrono::steady_clock::time_point first{}, last{};
    ASSERT_EQ(m_scheduler.GetQueueInfo(first, last), 3u);
    // The shift changes the stored due times, not the clock, and moves each by the same amount.
    EXPECT_EQ(first, t - 1s - 1h);
    EXPECT_EQ(last, t - 1h);
    StartThread();
    WaitForQueuedTasks();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

    EXPECT_DEATH(m_scheduler.AdvanceMockTime(0s), "delta_seconds > 0s && delta_seconds <= 1h");
    // One second over the limit of 3600; the line above tries the excluded lower end.
    EXPECT_DEATH(m_scheduler.AdvanceMockTime(3601s), "delta_seconds > 0s && delta_seconds <= 1h");
}

TEST(Scheduler, QueueInfoOnAnEmptyQueueLeavesTheOutValues)
{
    CScheduler scheduler;
    // An arbitrary time that makes any write to the out values visible.
    const auto sentinel = std::chrono::steady_clock::time_point{} + 123s;
    auto first = sentinel, last = sentinel;
    EXPECT_EQ(scheduler.GetQueueInfo(first, last), 0u);
    EXPECT_EQ(first, sentinel);
    EXPECT_EQ(last, sentinel);
}

TEST(Scheduler, StopRunsNoQueuedTaskAndDestructionDropsThemUnrun)
{
    auto token = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    {
        CScheduler scheduler;
        scheduler.ScheduleAfter([token, &ran] { ran = true; }, 1h);
        scheduler.ScheduleAfter([token, &ran] { ran = true; }, 2h);
        // The test's own pointer plus one copy in each queued closure.
        EXPECT_EQ(token.use_count(), 3);
        scheduler.serviceThread = std::thread([&] { scheduler.ServiceQueue(); });
        while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
        scheduler.Stop();
        EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
        EXPECT_FALSE(ran);
    }
    // Back to one owner: destroying the scheduler destroyed both closures without calling them.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ran);
}

TEST(Scheduler, ATaskThatThrowsLeavesTheLoopWithTheCountCorrected)
{
    CScheduler scheduler;
    std::atomic<bool> later_ran{false};
    scheduler.ScheduleAfter([] { throw std::runtime_error("task failed"); }, 0ms);
    scheduler.ScheduleAfter([&] { later_ran = true; }, 0ms);
    // Serviced in the test's own thread so the exception can be caught here; leaving a
    // std::thread's function, it would end the process.
    EXPECT_THROW(scheduler.ServiceQueue(), std::runtime_error);
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
    EXPECT_FALSE(later_ran);
    std::chrono::steady_clock::time_point first, last;
    // The failed task has left the queue and the one after it is still waiting.
    EXPECT_EQ(scheduler.GetQueueInfo(first, last), 1u);
}

TEST(SerialTaskRunner, CallbacksKeepOrderAndNeverOverlapUnderTwoServiceThreads)
{
    CScheduler scheduler;
    SerialTaskRunner runner{scheduler};
    // Two servicing threads could run two processing steps at once if the runner let them.
    std::thread t1([&] { scheduler.ServiceQueue(); });
    std::thread t2([&] { scheduler.ServiceQueue(); });

    constexpr int N = 200;
    // Counts callbacks in progress. fetch_add returns the value before the addition, so anything
    // but zero on entry means another callback has not finished.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    // Has no lock on purpose: pushing from two threads is valid only because the runner never
    // overlaps callbacks and orders one before the next.
    std::vector<int> order;
    std::promise<void> done;
    std::atomic<int> other_tasks{0};
    for (int i = 0; i < N; ++i) {
        runner.insert([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            // Gives the other thread a chance to enter while running is still 1.
            std::this_thread::yield();
            running.fetch_sub(1);
            if (i == N - 1) done.set_value();
        });
        // Ordinary tasks interleave with the callbacks.
        if (i % 10 == 0) scheduler.ScheduleAfter([&] { ++other_tasks; }, 0ms);
    }
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    scheduler.Stop();
    // These threads belong to the test, not to the scheduler's serviceThread, so they are joined
    // here. After that the counters and order can't change.
    t1.join();
    t2.join();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), size_t{N});
    for (int i = 0; i < N; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(runner.size(), 0u);
    // Queued for i = 0, 10, ... 190, which makes 20 of 200.
    EXPECT_EQ(other_tasks, N / 10);
}

TEST(SerialTaskRunner, DrainQueueRunsPendingCallbacksInTheCallingThread)
{
    CScheduler scheduler;
    SerialTaskRunner runner{scheduler};
    runner.DrainQueue(); // empty: one attempt, nothing to do

    std::vector<int> order;
    const auto self = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
        runner.insert([&, i] {
            // No servicing thread exists, so a callback can only run inside DrainQueue, on this
            // thread.
            EXPECT_EQ(std::this_thread::get_id(), self);
            order.push_back(i);
        });
    }
    // Inserting only queues: nothing has run yet.
    EXPECT_EQ(runner.size(), 3u);
    runner.DrainQueue();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(runner.size(), 0u);
}

TEST(SerialTaskRunner, AThrowingCallbackDoesNotBlockTheOnesAfterIt)
{
    CScheduler scheduler;
    SerialTaskRunner runner{scheduler};
    std::vector<int> order;
    runner.insert([&] { order.push_back(0); });
    runner.insert([] { throw std::runtime_error("callback failed"); });
    runner.insert([&] { order.push_back(2); });
    // The exception passes through DrainQueue and ends that drain, after the first callback has
    // run and the second has been taken off.
    EXPECT_THROW(runner.DrainQueue(), std::runtime_error);
    EXPECT_EQ(runner.size(), 1u);
    // Would do nothing if the failed callback had left the runner marked as busy.
    runner.DrainQueue();
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
}

TEST(SerialTaskRunner, DrainQueueRequiresAStoppedScheduler)
{
    CScheduler scheduler;
    SerialTaskRunner runner{scheduler};
    scheduler.serviceThread = std::thread([&] { scheduler.ServiceQueue(); });
    while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
    // Draining while a thread services the queue could run callbacks in two places, so it ends the
    // process. That happens in a child process, and the scheduler here still has to be stopped.
    EXPECT_DEATH(runner.DrainQueue(), "!m_scheduler.AreThreadsServicingQueue()");
    scheduler.Stop();
}

TEST(SerialTaskRunner, DestructionDiscardsPendingCallbacks)
{
    auto token = std::make_shared<int>(0);
    bool ran = false;
    // Declared before the runner, which holds on to it, so it outlives the runner.
    CScheduler scheduler;
    {
        SerialTaskRunner runner{scheduler};
        runner.insert([token, &ran] { ran = true; });
        EXPECT_EQ(token.use_count(), 2);
    }
    // The scheduler still exists here, so the count shows that it keeps no copy of the callback
    // once the runner is gone.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ran);
}
