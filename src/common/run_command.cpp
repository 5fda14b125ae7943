#include <common/run_command.h>

#include <common/utf8.h>
#include <logging.h>
#include <textformat.h>
#include <util/procrun.h>
#include <util/string.h>
#include <util/syserror.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

std::optional<int> RunShellCommand(const std::string& command)
{
    if (command.empty()) return 0;
    if (!common::IsValidUtf8(command)) return std::nullopt;
    // An argument vector, not a command text built here: the shell gets the caller's text as
    // its one script argument.
    const char* const argv[]{"/bin/sh", "-c", command.c_str(), nullptr};
    // The command keeps the daemon's standard streams and nothing else: no socket, database or lock file.
    posix_spawn_file_actions_t actions;
    int result = posix_spawn_file_actions_init(&actions);
    pid_t pid{-1};
    if (result == 0) {
        result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (result == 0) result = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    if (result == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
        result = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : status;
    }
    return result;
}

void LogRunCommandResult(const std::string& command, std::optional<int> result)
{
    if (!result) {
        LogWarning("runCommand error: command is not valid UTF-8, not run");
    } else if (*result != 0) {
        LogWarning("runCommand error: system(%s) returned %d", command, *result);
    }
}

void runCommand(const std::string& command) { LogRunCommandResult(command, RunShellCommand(command)); }

namespace {

/** The text up to its first line feed (all of it without one). */
std::string RunCommandFirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

} // namespace

JsonValue RunCommandParseJSON(const std::string& command, const std::string& input)
{
    if (command.empty()) return JsonValue{};

    procrun::Popen child{util::SplitString(command, " \t"), procrun::ChildStreams::Pipes};
    const procrun::Communication exchange{child.Communicate(input)};
    const int code{child.WaitForExit()};

    if (code != 0) {
        throw std::runtime_error(textformat::format("RunCommandParseJSON error: process(%s) returned %d: %s\n", command,
                                                    code, RunCommandFirstLine(exchange.error)));
    }
    if (exchange.input_error != 0) {
        throw std::runtime_error(textformat::format("RunCommandParseJSON error: process(%s) did not read its input: %s\n",
                                                    command, SystemErrorString(exchange.input_error)));
    }
    const std::string answer{RunCommandFirstLine(exchange.output)};
    JsonValue result;
    if (!result.ParseJson(answer)) throw std::runtime_error("Unable to parse JSON: " + answer);
    return result;
}

std::string ShellQuote(const std::string& text)
{
    std::string quoted{"'"};
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}
