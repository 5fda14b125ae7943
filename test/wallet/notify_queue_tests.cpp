// The bounded queue of notification commands: no more than the limit run at once and the others start in the order
// they came, a full queue drops new commands and reports the drops once per interval, and giving up the waiting
// commands leaves those running alone and counts the others.

#include <wallet/notify_queue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

using wallet::NotifyCommandQueue;

namespace {

/** A runner whose commands stay running until the gate opens; it records the start order and the most commands
 *  that ran at once. */
class GatedRunner
{
public:
    void Run(const std::string& command)
    {
        std::unique_lock lock{m_mutex};
        m_started.push_back(command);
        ++m_running;
        m_most_at_once = std::max(m_most_at_once, m_running);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        --m_running;
    }

    void Open()
    {
        std::lock_guard lock{m_mutex};
        m_open = true;
        m_changed.notify_all();
    }

    void WaitStarted(size_t count)
    {
        std::unique_lock lock{m_mutex};
        m_changed.wait(lock, [&] { return m_started.size() >= count; });
    }

    std::vector<std::string> Started()
    {
        std::lock_guard lock{m_mutex};
        return m_started;
    }

    size_t MostAtOnce()
    {
        std::lock_guard lock{m_mutex};
        return m_most_at_once;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_started;
    size_t m_running{0};
    size_t m_most_at_once{0};
    bool m_open{false};
};

struct QueueLog {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::vector<std::string> Lines()
    {
        std::lock_guard lock{mutex};
        return lines;
    }
};

NotifyCommandQueue::Options GatedQueueOptions(GatedRunner& runner, QueueLog& log, size_t max_running,
                                              size_t max_waiting)
{
    NotifyCommandQueue::Options options;
    options.max_running = max_running;
    options.max_waiting = max_waiting;
    options.runner = [&runner](const std::string& command) { runner.Run(command); };
    options.log = [&log](const std::string& line) {
        std::lock_guard lock{log.mutex};
        log.lines.push_back(line);
    };
    return options;
}

std::string CommandNumber(size_t i) { return "command " + std::to_string(i); }

TEST(NotifyCommandQueueTest, NoMoreThanTheLimitRunAndTheOthersStartInTheirOrder)
{
    // With one worker the start order is the order of arrival; with 16, the commands are taken in that order but
    // their starts race among the workers.
    for (const size_t max_running : {size_t{1}, size_t{16}}) {
        SCOPED_TRACE(max_running);
        GatedRunner runner;
        QueueLog log;
        NotifyCommandQueue queue{GatedQueueOptions(runner, log, max_running, /*max_waiting=*/10'000)};
        constexpr size_t COMMANDS{300};
        // Every Add returns while all workers are held: nobody waits on a command.
        std::vector<std::string> expected;
        for (size_t i = 0; i < COMMANDS; ++i) {
            expected.push_back(CommandNumber(i));
            ASSERT_TRUE(queue.Add(expected.back()));
        }
        runner.WaitStarted(max_running);
        EXPECT_EQ(queue.Running(), max_running);
        EXPECT_EQ(queue.Waiting(), COMMANDS - max_running);

        runner.Open();
        queue.WaitIdle();
        std::vector<std::string> started{runner.Started()};
        EXPECT_EQ(runner.MostAtOnce(), max_running);
        EXPECT_EQ(queue.Running(), 0u);
        EXPECT_TRUE(log.Lines().empty());
        if (max_running > 1) {
            std::sort(started.begin(), started.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(started, expected);
    }
}

TEST(NotifyCommandQueueTest, AFullQueueDropsNewCommandsAndReportsThemOnceAnInterval)
{
    GatedRunner runner;
    QueueLog log;
    NotifyCommandQueue::Options options{GatedQueueOptions(runner, log, /*max_running=*/1, /*max_waiting=*/2)};
    std::chrono::seconds elapsed{0};
    const SteadyClock::time_point origin{SteadyClock::now()};
    options.now = [&] { return origin + elapsed; };
    NotifyCommandQueue queue{std::move(options)};

    ASSERT_TRUE(queue.Add("running"));
    runner.WaitStarted(1);
    ASSERT_TRUE(queue.Add("waiting 1"));
    ASSERT_TRUE(queue.Add("waiting 2"));
    // The first drop is reported at once, the next ones within the interval only with the first after it.
    EXPECT_FALSE(queue.Add("dropped 1"));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"walletnotify: 1 commands dropped, 2 were already waiting"});
    elapsed = std::chrono::seconds{59};
    EXPECT_FALSE(queue.Add("dropped 2"));
    EXPECT_FALSE(queue.Add("dropped 3"));
    EXPECT_EQ(log.Lines().size(), 1u);
    elapsed = std::chrono::seconds{60};
    EXPECT_FALSE(queue.Add("dropped 4"));
    EXPECT_EQ(log.Lines().back(), "walletnotify: 3 commands dropped, 2 were already waiting");
    EXPECT_EQ(queue.Waiting(), 2u);

    // Shutdown gives up what waits, reports a drop not yet reported, and counts the commands never started.
    EXPECT_FALSE(queue.Add("dropped 5"));
    EXPECT_EQ(queue.DiscardWaiting(), 2u);
    const std::vector<std::string> lines{log.Lines()};
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "walletnotify: 1 commands dropped, 2 were already waiting");
    EXPECT_EQ(lines[3], "walletnotify: 2 commands not yet started at exit");
    EXPECT_EQ(queue.Running(), 1u);

    // The running command ends on its own; a later one is taken again.
    runner.Open();
    ASSERT_TRUE(queue.Add("after"));
    queue.WaitIdle();
    EXPECT_EQ(runner.Started(), (std::vector<std::string>{"running", "after"}));
}

TEST(NotifyCommandQueueTest, AQueueNeverUsedLogsNothingAtShutdown)
{
    GatedRunner runner;
    QueueLog log;
    NotifyCommandQueue queue{GatedQueueOptions(runner, log, /*max_running=*/2, /*max_waiting=*/2)};
    EXPECT_EQ(queue.DiscardWaiting(), 0u);
    EXPECT_TRUE(log.Lines().empty());
}

} // namespace
