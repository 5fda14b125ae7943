#include <common/run_command.h>

#include <common/utf8.h>
#include <logging.h>

#include <cerrno>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

void runCommand(const std::string& command)
{
    if (command.empty()) return;
    if (!common::IsValidUtf8(command)) {
        LogWarning("runCommand error: command is not valid UTF-8, not run");
        return;
    }
    // An argument vector, not a command text built here: the shell gets the caller's text as
    // its one script argument.
    const char* const argv[]{"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid;
    int result = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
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
    if (result != 0) LogWarning("runCommand error: system(%s) returned %d", command, result);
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
