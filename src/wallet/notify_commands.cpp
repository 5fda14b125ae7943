#include <wallet/notify_commands.h>

#include <common/run_command.h>
#include <logging.h>
#include <wallet/notify_queue.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace wallet {
namespace {

//! Commands running at once, and waiting beyond those: a burst of notifications costs this many processes at most.
constexpr size_t MAX_RUNNING_NOTIFY_COMMANDS{16};
constexpr size_t MAX_WAITING_NOTIFY_COMMANDS{10'000};

/** Whether the process has begun to exit. Never destroyed: a worker may still run after main has returned. */
struct ExitState {
    std::mutex mutex;
    bool exiting{false}; //!< no more log lines; guarded by mutex
};

ExitState& Exit()
{
    static ExitState* const state{new ExitState{}};
    return *state;
}

/**
 * Run by exit() before the static objects that were complete when it was registered are destroyed, among them the
 * logger's tables. A worker in the middle of a log line holds the mutex, so the line ends before exit goes on.
 */
void StopNotifyCommandLogging()
{
    std::lock_guard lock{Exit().mutex};
    Exit().exiting = true;
}

void LogUnlessExiting(const std::string& line)
{
    std::lock_guard lock{Exit().mutex};
    if (!Exit().exiting) LogInfo("%s\n", line);
}

NotifyCommandQueue& Queue()
{
    static NotifyCommandQueue* const queue{[] {
        ExitState& exit_state{Exit()};
        {
            // Registered with the first command, long after the logger and its tables came into being.
            std::lock_guard lock{exit_state.mutex};
            std::atexit(&StopNotifyCommandLogging);
        }
        NotifyCommandQueue::Options options;
        options.max_running = MAX_RUNNING_NOTIFY_COMMANDS;
        options.max_waiting = MAX_WAITING_NOTIFY_COMMANDS;
        options.runner = [](const std::string& line) {
            std::optional<int> result;
            try {
                result = RunShellCommand(line);
            } catch (const std::exception&) {
                result = -1;
            }
            std::lock_guard lock{Exit().mutex};
            if (!Exit().exiting) LogRunCommandResult(line, result);
        };
        options.log = &LogUnlessExiting;
        return new NotifyCommandQueue{std::move(options)};
    }()};
    return *queue;
}

} // namespace

void StartNotifyCommand(std::string command_line)
{
    Queue().Add(std::move(command_line));
}

void WaitForNotifyCommands()
{
    Queue().WaitIdle();
}

void StopNotifyCommands()
{
    Queue().DiscardWaiting();
}

} // namespace wallet
