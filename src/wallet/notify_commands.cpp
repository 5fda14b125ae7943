#include <wallet/notify_commands.h>

#include <common/run_command.h>
#include <logging.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace wallet {
namespace {

/** What the command threads share. Never destroyed: a thread may still run after main has returned. */
struct NotifyCommandState {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running{0};      //!< guarded by mutex
    bool exiting{false};    //!< the process is exiting: no more log lines; guarded by mutex
    bool at_exit{false};    //!< the exit handler is registered; guarded by mutex
};

NotifyCommandState& State()
{
    static NotifyCommandState* const state{new NotifyCommandState{}};
    return *state;
}

/**
 * Run by exit() before the static objects that were complete when it was registered are destroyed, among them the
 * logger's tables. A thread in the middle of a log line holds the mutex, so the line ends before exit goes on.
 */
void StopNotifyCommandLogging()
{
    NotifyCommandState& state{State()};
    std::lock_guard lock{state.mutex};
    state.exiting = true;
}

} // namespace

void StartNotifyCommand(std::string command_line)
{
    NotifyCommandState& state{State()};
    {
        std::lock_guard lock{state.mutex};
        // Registered with the first command, long after the logger and its tables came into being.
        if (!state.at_exit) state.at_exit = std::atexit(&StopNotifyCommandLogging) == 0;
        ++state.running;
    }
    const auto command_ended{[&state] {
        std::lock_guard lock{state.mutex};
        --state.running;
        state.ended.notify_all();
    }};
    try {
        // Everything the thread uses is its own copy or the never-destroyed state.
        std::thread{[line = std::move(command_line), command_ended] {
            std::optional<int> result;
            try {
                result = RunShellCommand(line);
            } catch (const std::exception&) {
                result = -1;
            }
            {
                std::lock_guard lock{State().mutex};
                if (!State().exiting) LogRunCommandResult(line, result);
            }
            command_ended();
        }}.detach();
    } catch (const std::system_error& e) {
        LogWarning("walletnotify: no thread could be started for a command, it is not run: %s", e.what());
        command_ended();
    }
}

void WaitForNotifyCommands()
{
    NotifyCommandState& state{State()};
    std::unique_lock lock{state.mutex};
    state.ended.wait(lock, [&] { return state.running == 0; });
}

} // namespace wallet
