// Child processes that the node starts without a shell: either watched only (standard streams on /dev/null; the
// owner asks whether it has ended or ends it), or talked to over three pipes (the owner writes the child's input,
// reads both of its outputs to their end and waits for its exit code).

#ifndef ORRINDEL_UTIL_PROCRUN_H
#define ORRINDEL_UTIL_PROCRUN_H

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

/** What a child's standard input, output and error are connected to. */
enum class ChildStreams {
    DevNull, //!< all three on /dev/null: nobody reads a pipe, and a full one would stop the child
    Pipes,   //!< three pipes to this process, used through Popen::Communicate
};

/** What Popen::Communicate collected from a child. */
struct Communication {
    std::string output; //!< every byte the child wrote to its standard output
    std::string error;  //!< every byte it wrote to its standard error
    int input_error{0}; //!< 0, or the error number of the failed write of the input (EPIPE: it stopped reading)
};

/** How long Popen::Terminate waits after SIGTERM before it sends SIGKILL. */
inline constexpr std::chrono::milliseconds TERMINATE_GRACE{5000};

/**
 * One child process. Construction starts it; the object keeps its process id, this process's ends of the
 * pipes (ChildStreams::Pipes) and, once the child has been reaped, its exit code. Destruction closes the pipe
 * ends still open and releases the object: it neither waits for nor ends the child (a child never reaped stays a
 * zombie until this process ends), so an owner that wants the child gone calls Terminate or WaitForExit first.
 *
 * Not copyable. One thread at a time.
 */
class Popen
{
public:
    /**
     * Starts the program args[0] (looked up in PATH when it holds no '/') with args as its argument
     * vector, without a shell. The child's standard input, output and error are as `streams` says;
     * it inherits no other descriptor of this process (sockets, database and lock files included),
     * and it starts with an empty signal mask and the default handling of the signals this process
     * ignores or handles. Throws OSError ("pipe2", "fcntl", "posix_spawnp" and their error) when the
     * child cannot be started, std::invalid_argument for an empty list or an argument holding a NUL.
     */
    explicit Popen(const std::vector<std::string>& args, ChildStreams streams = ChildStreams::DevNull);
    ~Popen();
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
     * For a child started with ChildStreams::Pipes, once (std::logic_error otherwise): reads the
     * child's standard output and error on two threads of their own while this thread writes
     * `input` to its standard input and then closes it, so a child that answers before it reads,
     * or fills both outputs, cannot stall the exchange. Returns once both outputs have ended, which
     * is when the child and every process that inherited them have closed them (normally at the
     * child's exit); there is no time limit. SIGPIPE is blocked on this thread while it writes, so
     * a child that exits without reading its input only makes the write fail (input_error EPIPE)
     * and cannot end this process. A read error ends that output with what was read. Throws
     * std::system_error when a reader thread cannot be started (after the other has finished).
     */
    Communication Communicate(std::string_view input);

    /**
     * Blocks until the child has ended, without a time limit, reaps it and returns ExitCode(); at
     * once for a child already reaped. Throws OSError ("waitpid").
     */
    int WaitForExit();

    /**
     * The exit code once the child was reaped: its exit status, or 128 plus the signal number for a
     * child ended by a signal. Nothing while it has not been reaped.
     */
    std::optional<int> ExitCode() const { return m_exit_code; }

private:
    /** Keeps the exit code of a reaped child's wait status. */
    void Reaped(int status);
    /** waitpid without WNOHANG, then Reaped. */
    void ReapBlocking();

    pid_t m_pid{-1};
    int m_stdin_fd{-1};  //!< this process's writing end of the child's standard input; -1 once closed or unused
    int m_stdout_fd{-1}; //!< its reading end of the child's standard output; -1 once closed or unused
    int m_stderr_fd{-1}; //!< its reading end of the child's standard error; -1 once closed or unused
    std::optional<int> m_exit_code; //!< set once the child was reaped; the pid is never signalled after that
};

} // namespace procrun

#endif // ORRINDEL_UTIL_PROCRUN_H
