// Child processes that the node starts and watches, but never talks to: the process runs with its
// standard streams on /dev/null, and the owner only asks whether it has ended or ends it.

#ifndef ORRINDEL_UTIL_PROCRUN_H
#define ORRINDEL_UTIL_PROCRUN_H

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

namespace procrun {

/** A failed system call: the message is the call's name, ": " and the system's text for the error number. */
class OSError : public std::runtime_error
{
public:
    OSError(const std::string& call, int error_number);
    int ErrorNumber() const { return m_error_number; }

private:
    int m_error_number;
};

/** How long Popen::Terminate waits after SIGTERM before it sends SIGKILL. */
inline constexpr std::chrono::milliseconds TERMINATE_GRACE{5000};

/**
 * One child process. Construction starts it; the object keeps its process id and, once the child
 * has been reaped, its exit code. Destruction releases the object only: it neither waits for nor
 * ends the child (a child never reaped stays a zombie until this process ends), so an owner that
 * wants the child gone calls Terminate first.
 *
 * Not copyable. One thread at a time.
 */
class Popen
{
public:
    /**
     * Starts the program args[0] (looked up in PATH when it holds no '/') with args as its argument
     * vector, without a shell. The child's standard input, output and error are /dev/null (nobody
     * reads a pipe, and a full one would stop the child), it inherits no other descriptor of this
     * process, and it starts with an empty signal mask and the default handling of the signals this
     * process ignores or handles. Throws OSError ("posix_spawnp" and its error) when the child
     * cannot be started, std::invalid_argument for an empty list or an argument holding a NUL.
     */
    explicit Popen(const std::vector<std::string>& args);
    ~Popen() = default;
    Popen(const Popen&) = delete;
    Popen& operator=(const Popen&) = delete;

    pid_t Pid() const { return m_pid; }

    /**
     * Whether the child has ended, without waiting (waitpid with WNOHANG). The first call that sees
     * the end reaps the child and keeps its exit code; later calls answer true at once. Throws
     * OSError ("waitpid") when the child cannot be asked about.
     */
    bool HasEnded();

    /**
     * Ends the child: SIGTERM, then SIGKILL when it is still running after `grace`; returns once the
     * child is reaped. Does nothing for a child already reaped. Throws OSError ("kill" or "waitpid").
     */
    void Terminate(std::chrono::milliseconds grace = TERMINATE_GRACE);

    /**
     * The exit code once the child was reaped: its exit status, or 128 plus the signal number for a
     * child ended by a signal. Nothing while it has not been reaped.
     */
    std::optional<int> ExitCode() const { return m_exit_code; }

private:
    /** Keeps the exit code of a reaped child's wait status. */
    void Reaped(int status);

    pid_t m_pid{-1};
    std::optional<int> m_exit_code; //!< set once the child was reaped; the pid is never signalled after that
};

} // namespace procrun

#endif // ORRINDEL_UTIL_PROCRUN_H
