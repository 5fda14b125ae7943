#include <checkqueue.h>
#include <util/thread.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

/** Counts its runs per id; fails with its own id when told to. */
struct CountingCheck {
    int id{0};
    std::vector<std::atomic<int>>* runs{nullptr};
    bool fail{false};

    std::optional<int> operator()()
    {
        (*runs)[size_t(id)].fetch_add(1, std::memory_order_relaxed);
        if (fail) return id;
        return std::nullopt;
    }
};

using CountingQueue = CCheckQueue<CountingCheck>;
using CountingScope = CCheckQueueScope<CountingCheck>;

std::vector<CountingCheck> MakeChecks(std::vector<std::atomic<int>>& runs, int first, int count,
                                      const std::set<int>& failing = {})
{
    std::vector<CountingCheck> checks;
    for (int i = first; i < first + count; ++i) checks.push_back({i, &runs, failing.contains(i)});
    return checks;
}

int TotalRuns(const std::vector<std::atomic<int>>& runs)
{
    int total{0};
    for (const auto& r : runs) total += r.load();
    return total;
}

TEST(CheckQueue, EveryCheckRunsOnceWithSeveralWorkersAndTheQueueIsReusable)
{
    CountingQueue queue{128, 4};
    ASSERT_TRUE(queue.HasThreads());
    EXPECT_EQ(queue.WorkerCount(), 4u);
    // Additions of every size, including a single check (one worker woken) and an empty vector (nobody woken).
    const int sizes[]{0, 1, 2, 3, 127, 128, 129, 1000, 4999};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::atomic<int>> runs(7000);
        CountingScope scope{queue};
        int next{0};
        for (int size : sizes) {
            scope.Add(MakeChecks(runs, next, size));
            next += size;
        }
        EXPECT_EQ(scope.Finish(), std::nullopt);
        for (int i = 0; i < next; ++i) ASSERT_EQ(runs[size_t(i)].load(), 1) << "check " << i;
        EXPECT_EQ(TotalRuns(runs), next);
    }
}

TEST(CheckQueue, FirstFailureIsReportedAndTheNextScopeStartsClean)
{
    CountingQueue queue{128, 4};
    for (int failing_id : {0, 1, 2999, 5000, 9999}) {
        SCOPED_TRACE(failing_id);
        std::vector<std::atomic<int>> runs(10000);
        {
            CountingScope scope{queue};
            for (int first = 0; first < 10000; first += 500) scope.Add(MakeChecks(runs, first, 500, {failing_id}));
            EXPECT_EQ(scope.Finish(), failing_id);
        }
        // The failing check ran; nothing ran twice.
        EXPECT_EQ(runs[size_t(failing_id)].load(), 1);
        for (const auto& r : runs) ASSERT_LE(r.load(), 1);

        std::vector<std::atomic<int>> again(100);
        CountingScope scope{queue};
        scope.Add(MakeChecks(again, 0, 100));
        EXPECT_EQ(scope.Finish(), std::nullopt);
        EXPECT_EQ(TotalRuns(again), 100);
    }
}

TEST(CheckQueue, OneOfSeveralFailuresWins)
{
    CountingQueue queue{16, 3};
    const std::set<int> failing{10, 400, 777, 1999};
    std::vector<std::atomic<int>> runs(2000);
    CountingScope scope{queue};
    scope.Add(MakeChecks(runs, 0, 2000, failing));
    const std::optional<int> result{scope.Finish()};
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(failing.contains(*result)) << *result;
}

TEST(CheckQueue, WithoutWorkersTheOwnerTakesShrinkingBatchesFromTheEnd)
{
    // One thread in the loop: each batch is min(batch size, remaining / 2), at least 1, from the end of the queue.
    struct OrderCheck {
        int id;
        std::vector<int>* order;
        std::optional<int> operator()()
        {
            order->push_back(id);
            return std::nullopt;
        }
    };
    CCheckQueue<OrderCheck> queue{128, 0};
    EXPECT_FALSE(queue.HasThreads());
    EXPECT_EQ(queue.WorkerCount(), 0u);
    std::vector<int> order;
    std::vector<OrderCheck> checks;
    for (int i = 0; i < 300; ++i) checks.push_back({i, &order});
    CCheckQueueScope<OrderCheck> scope{queue};
    scope.Add(std::move(checks));
    EXPECT_EQ(scope.Finish(), std::nullopt);

    std::vector<int> expected;
    const std::pair<int, int> batches[]{{172, 300}, {86, 172}, {43, 86}, {22, 43}, {11, 22},
                                        {6, 11},    {3, 6},    {2, 3},   {1, 2},   {0, 1}};
    for (const auto& [first, end] : batches) {
        for (int i = first; i < end; ++i) expected.push_back(i);
    }
    EXPECT_EQ(order, expected);
}

TEST(CheckQueue, AfterAFailureLaterBatchesAreTakenButNotRun)
{
    CountingQueue queue{128, 0};
    struct Case {
        int failing_id;
        int runs; // checks run before the scope ends
    };
    // The first batch is checks 172..299 in order; the failing check ends it and nothing later runs.
    for (const Case& c : {Case{172, 1}, Case{200, 29}, Case{299, 128}, Case{0, 300}}) {
        SCOPED_TRACE(c.failing_id);
        std::vector<std::atomic<int>> runs(300);
        CountingScope scope{queue};
        scope.Add(MakeChecks(runs, 0, 300, {c.failing_id}));
        EXPECT_EQ(scope.Finish(), c.failing_id);
        EXPECT_EQ(TotalRuns(runs), c.runs);
    }
}

TEST(CheckQueue, FinishWithNothingAddedAnswersSuccess)
{
    CountingQueue with_workers{128, 2};
    CountingQueue without{128, 0};
    for (CountingQueue* queue : {&with_workers, &without}) {
        CountingScope scope{*queue};
        scope.Add({});
        EXPECT_EQ(scope.Finish(), std::nullopt);
    }
}

TEST(CheckQueue, ScopeLeftWithoutFinishRunsItsChecksAndDropsTheFailure)
{
    CountingQueue queue{8, 2};
    std::vector<std::atomic<int>> runs(500);
    {
        CountingScope scope{queue};
        scope.Add(MakeChecks(runs, 0, 250));
        scope.Add(MakeChecks(runs, 250, 250, {499}));
    }
    // Everything before the failure had its chance; the checks' data may be released now.
    EXPECT_GE(TotalRuns(runs), 1);
    EXPECT_EQ(runs[499].load(), 1);

    CountingScope scope{queue};
    EXPECT_EQ(scope.Finish(), std::nullopt);
}

TEST(CheckQueue, NoCheckOutlivesFinish)
{
    // Checks read data their owner frees right after Finish; the queue must keep no copy of a check.
    struct HoldingCheck {
        std::shared_ptr<int> data;
        std::optional<int> operator()() { return *data == 42 ? std::nullopt : std::optional<int>{*data}; }
    };
    CCheckQueue<HoldingCheck> queue{16, 3};
    for (int round = 0; round < 3; ++round) {
        auto data{std::make_shared<int>(42)};
        CCheckQueueScope<HoldingCheck> scope{queue};
        for (int i = 0; i < 20; ++i) scope.Add(std::vector<HoldingCheck>(37, HoldingCheck{data}));
        EXPECT_EQ(scope.Finish(), std::nullopt);
        EXPECT_EQ(data.use_count(), 1);
    }
}

TEST(CheckQueue, OneScopeAtATime)
{
    CountingQueue queue{128, 2};
    std::vector<std::atomic<int>> runs(10);
    std::atomic<bool> second_entered{false};
    std::thread second;
    {
        CountingScope first{queue};
        second = std::thread([&] {
            CountingScope scope{queue};
            second_entered = true;
            scope.Add(MakeChecks(runs, 5, 5));
            EXPECT_EQ(scope.Finish(), std::nullopt);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        EXPECT_FALSE(second_entered.load());
        first.Add(MakeChecks(runs, 0, 5));
        EXPECT_EQ(first.Finish(), std::nullopt);
    }
    second.join();
    EXPECT_TRUE(second_entered.load());
    EXPECT_EQ(TotalRuns(runs), 10);
}

TEST(CheckQueue, WorkersAreNamedAndHaveTheLargeStack)
{
    // The first two checks meet each other, so at least one of them runs on a worker (batches of one check).
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable cv;
        int arrived{0};
        std::vector<std::pair<std::string, size_t>> seen; // thread name, stack size
    } meet;
    struct MeetCheck {
        Rendezvous* meet;
        std::optional<int> operator()()
        {
            std::unique_lock<std::mutex> lock{meet->mutex};
            meet->seen.emplace_back(GetThreadInternalName(), util::CurrentThreadStackSize());
            ++meet->arrived;
            meet->cv.notify_all();
            if (!meet->cv.wait_for(lock, std::chrono::seconds{30}, [&] { return meet->arrived >= 2; })) return 1;
            return std::nullopt;
        }
    };
    CCheckQueue<MeetCheck> queue{1, 4};
    CCheckQueueScope<MeetCheck> scope{queue};
    scope.Add(std::vector<MeetCheck>(4, MeetCheck{&meet}));
    ASSERT_EQ(scope.Finish(), std::nullopt);

    int on_workers{0};
    for (const auto& [name, stack] : meet.seen) {
        if (name.starts_with("scriptch.")) {
            ++on_workers;
            EXPECT_GE(stack, CHECK_QUEUE_THREAD_STACK_BYTES) << name;
        }
    }
    EXPECT_GE(on_workers, 1);
}

TEST(CheckQueue, ChecksAddedOneAtATimeWakeSleepingWorkers)
{
    // Two checks that can only finish together, added one at a time to a queue whose workers are all asleep, and
    // never run by the owner (who waits before Finish): each addition must have woken a worker of its own.
    struct Pair {
        std::mutex mutex;
        std::condition_variable cv;
        int arrived{0};
    } pair;
    struct PairCheck {
        Pair* pair;
        std::optional<int> operator()()
        {
            std::unique_lock<std::mutex> lock{pair->mutex};
            ++pair->arrived;
            pair->cv.notify_all();
            if (!pair->cv.wait_for(lock, std::chrono::seconds{30}, [&] { return pair->arrived >= 2; })) return 1;
            return std::nullopt;
        }
    };
    CCheckQueue<PairCheck> queue{1, 3};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        pair.arrived = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds{20}); // let the workers fall asleep
        CCheckQueueScope<PairCheck> scope{queue};
        scope.Add(std::vector<PairCheck>(1, PairCheck{&pair}));
        scope.Add(std::vector<PairCheck>(1, PairCheck{&pair}));
        {
            std::unique_lock<std::mutex> lock{pair.mutex};
            EXPECT_TRUE(pair.cv.wait_for(lock, std::chrono::seconds{30}, [&] { return pair.arrived >= 2; }));
        }
        EXPECT_EQ(scope.Finish(), std::nullopt);
    }
}

/** What a batch of MarkedChecks prepares: the ids it covers, visible to this thread's checks while it lives. */
struct BatchMark {
    std::set<int> ids;
    const BatchMark* previous;
    static thread_local const BatchMark* t_current;
    explicit BatchMark(std::set<int> covered) : ids{std::move(covered)}, previous{t_current} { t_current = this; }
    ~BatchMark() { t_current = previous; }
};
thread_local const BatchMark* BatchMark::t_current{nullptr};

/** Fails with its id unless it runs on a thread whose batch preparation covers it. */
struct MarkedCheck {
    int id{0};
    std::atomic<int>* prepared_batches{nullptr};

    static std::unique_ptr<BatchMark> PrepareBatch(std::span<const MarkedCheck> batch)
    {
        std::set<int> ids;
        for (const MarkedCheck& check : batch) ids.insert(check.id);
        batch.front().prepared_batches->fetch_add(1, std::memory_order_relaxed);
        return std::make_unique<BatchMark>(std::move(ids));
    }

    std::optional<int> operator()()
    {
        const BatchMark* mark{BatchMark::t_current};
        if (mark == nullptr || !mark->ids.contains(id)) return id;
        return std::nullopt;
    }
};

TEST(CheckQueue, BatchPreparationCoversItsChecksOnTheThreadThatRunsThem)
{
    // With workers and without (the scope owner alone runs every batch), each check runs while a preparation made
    // for its own batch is alive on its own thread, and none is left behind once the scope has finished.
    for (int workers : {0, 3}) {
        SCOPED_TRACE(workers);
        CCheckQueue<MarkedCheck> queue{16, workers};
        for (int round = 0; round < 4; ++round) {
            std::atomic<int> prepared{0};
            CCheckQueueScope<MarkedCheck> scope{queue};
            int next{0};
            for (int size : {1, 5, 16, 17, 300}) {
                std::vector<MarkedCheck> checks;
                for (int i = 0; i < size; ++i) checks.push_back({next++, &prepared});
                scope.Add(std::move(checks));
            }
            EXPECT_EQ(scope.Finish(), std::nullopt);
            EXPECT_GT(prepared.load(), 0);
            EXPECT_EQ(BatchMark::t_current, nullptr);
        }
    }
}

} // namespace
