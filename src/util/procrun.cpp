#include <util/procrun.h>

#include <util/syserror.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace procrun {

OSError::OSError(const std::string& call, int error_number)
    : std::runtime_error{call + ": " + SystemErrorString(error_number)}, m_error_number{error_number}
{
}

namespace {

/** Owns the spawn attributes and file actions for the one call that uses them. */
struct ProcrunSpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok{false};
    bool attr_ok{false};

    ProcrunSpawnSetup()
    {
        if (int err = posix_spawn_file_actions_init(&actions); err != 0) throw OSError("posix_spawn_file_actions_init", err);
        actions_ok = true;
        if (int err = posix_spawnattr_init(&attr); err != 0) throw OSError("posix_spawnattr_init", err);
        attr_ok = true;
    }
    ~ProcrunSpawnSetup()
    {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    }
    ProcrunSpawnSetup(const ProcrunSpawnSetup&) = delete;
    ProcrunSpawnSetup& operator=(const ProcrunSpawnSetup&) = delete;
};

void ProcrunCheck(int err, const char* call)
{
    if (err != 0) throw OSError(call, err);
}

void ProcrunClose(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

/**
 * The three pipes of a child, until the constructor has handed this process's ends to the Popen: every end is
 * close-on-exec (so a child started by another thread meanwhile inherits none) and numbered 3 or above (so that
 * moving the child's ends onto 0, 1 and 2 cannot overwrite another end when this process runs with a standard
 * stream closed).
 */
struct ProcrunPipes {
    int in[2]{-1, -1};  //!< [0] the child's standard input, [1] this process's writing end
    int out[2]{-1, -1}; //!< [0] this process's reading end, [1] the child's standard output
    int err[2]{-1, -1}; //!< [0] this process's reading end, [1] the child's standard error

    ProcrunPipes()
    {
        try {
            for (int* pair : {in, out, err}) {
                if (::pipe2(pair, O_CLOEXEC) != 0) throw OSError("pipe2", errno);
                for (int i : {0, 1}) {
                    if (pair[i] > 2) continue;
                    const int moved{::fcntl(pair[i], F_DUPFD_CLOEXEC, 3)};
                    if (moved < 0) throw OSError("fcntl", errno);
                    ::close(pair[i]);
                    pair[i] = moved;
                }
            }
        } catch (...) {
            CloseAll();
            throw;
        }
    }
    ~ProcrunPipes() { CloseAll(); }
    ProcrunPipes(const ProcrunPipes&) = delete;
    ProcrunPipes& operator=(const ProcrunPipes&) = delete;

    void CloseAll()
    {
        for (int* pair : {in, out, err}) {
            ProcrunClose(pair[0]);
            ProcrunClose(pair[1]);
        }
    }
    /** Gives up ownership of an end: the Popen keeps it. */
    static int Take(int& fd)
    {
        const int taken{fd};
        fd = -1;
        return taken;
    }
};

/** Appends everything readable from fd until its end (or a read error) to out. */
void ProcrunReadToEnd(int fd, std::string& out)
{
    char buffer[8192];
    for (;;) {
        const ssize_t n{::read(fd, buffer, sizeof(buffer))};
        if (n > 0) {
            out.append(buffer, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

/**
 * Writes all of data to fd with SIGPIPE blocked on this thread; returns 0 or the error number of the failed
 * write. A SIGPIPE that the failed write raised is taken off the thread's pending set before the old mask is
 * back, so it is never delivered; one that was pending before stays pending.
 */
int ProcrunWriteAll(int fd, std::string_view data)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t old_mask;
    ProcrunCheck(::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask), "pthread_sigmask");
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending{sigismember(&pending, SIGPIPE) == 1};

    int error{0};
    while (!data.empty()) {
        const ssize_t n{::write(fd, data.data(), data.size())};
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        data.remove_prefix(size_t(n));
    }
    if (error == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return error;
}

} // namespace

Popen::Popen(const std::vector<std::string>& args, ChildStreams streams)
{
    if (args.empty()) throw std::invalid_argument("procrun::Popen: empty argument list");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) throw std::invalid_argument("procrun::Popen: argument holds a NUL");
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    std::optional<ProcrunPipes> pipes;
    ProcrunSpawnSetup setup;
    if (streams == ChildStreams::Pipes) {
        pipes.emplace();
        ProcrunCheck(posix_spawn_file_actions_adddup2(&setup.actions, pipes->in[0], 0), "posix_spawn_file_actions_adddup2");
        ProcrunCheck(posix_spawn_file_actions_adddup2(&setup.actions, pipes->out[1], 1), "posix_spawn_file_actions_adddup2");
        ProcrunCheck(posix_spawn_file_actions_adddup2(&setup.actions, pipes->err[1], 2), "posix_spawn_file_actions_adddup2");
    } else {
        ProcrunCheck(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0),
                     "posix_spawn_file_actions_addopen");
        ProcrunCheck(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0),
                     "posix_spawn_file_actions_addopen");
        ProcrunCheck(posix_spawn_file_actions_adddup2(&setup.actions, 1, 2), "posix_spawn_file_actions_adddup2");
    }
    // Descriptors opened without close-on-exec (sockets, database files) must not stay open in the child: it
    // would keep them alive after this process closed them.
    ProcrunCheck(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "posix_spawn_file_actions_addclosefrom_np");

    // Ignored signals stay ignored across exec; the child gets the default handling of those this process
    // changes, and no blocked signal.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&defaults, sig);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ProcrunCheck(posix_spawnattr_setsigdefault(&setup.attr, &defaults), "posix_spawnattr_setsigdefault");
    ProcrunCheck(posix_spawnattr_setsigmask(&setup.attr, &empty_mask), "posix_spawnattr_setsigmask");
    ProcrunCheck(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
                 "posix_spawnattr_setflags");

    pid_t pid{-1};
    if (int err = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ); err != 0) {
        throw OSError("posix_spawnp", err);
    }
    m_pid = pid;
    if (pipes) {
        // The child's ends are closed with `pipes`: the outputs reach their end once the child lets go of them.
        m_stdin_fd = ProcrunPipes::Take(pipes->in[1]);
        m_stdout_fd = ProcrunPipes::Take(pipes->out[0]);
        m_stderr_fd = ProcrunPipes::Take(pipes->err[0]);
    }
}

Popen::~Popen()
{
    ProcrunClose(m_stdin_fd);
    ProcrunClose(m_stdout_fd);
    ProcrunClose(m_stderr_fd);
}

Communication Popen::Communicate(std::string_view input)
{
    if (m_stdin_fd < 0 || m_stdout_fd < 0 || m_stderr_fd < 0) {
        throw std::logic_error("procrun::Popen::Communicate: no pipes to the child");
    }
    Communication result;
    // The readers run before the input is written: a child that writes much before it reads would otherwise
    // wait on a full output pipe while this thread waits on its full input pipe.
    std::thread output_reader{ProcrunReadToEnd, m_stdout_fd, std::ref(result.output)};
    std::thread error_reader;
    try {
        error_reader = std::thread{ProcrunReadToEnd, m_stderr_fd, std::ref(result.error)};
    } catch (...) {
        ProcrunClose(m_stdin_fd);
        output_reader.join();
        throw;
    }
    if (!input.empty()) result.input_error = ProcrunWriteAll(m_stdin_fd, input);
    ProcrunClose(m_stdin_fd);
    output_reader.join();
    error_reader.join();
    ProcrunClose(m_stdout_fd);
    ProcrunClose(m_stderr_fd);
    return result;
}

void Popen::ReapBlocking()
{
    int status{0};
    while (::waitpid(m_pid, &status, 0) != m_pid) {
        if (errno != EINTR) throw OSError("waitpid", errno);
    }
    Reaped(status);
}

int Popen::WaitForExit()
{
    if (!m_exit_code) ReapBlocking();
    return *m_exit_code;
}

void Popen::Reaped(int status)
{
    if (WIFEXITED(status)) {
        m_exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_exit_code = 128 + WTERMSIG(status);
    } else {
        m_exit_code = status;
    }
}

bool Popen::HasEnded()
{
    if (m_exit_code) return true;
    for (;;) {
        int status{0};
        const pid_t r{::waitpid(m_pid, &status, WNOHANG)};
        if (r == m_pid) {
            Reaped(status);
            return true;
        }
        if (r == 0) return false;
        if (errno != EINTR) throw OSError("waitpid", errno);
    }
}

void Popen::Terminate(std::chrono::milliseconds grace)
{
    if (HasEnded()) return;
    if (::kill(m_pid, SIGTERM) != 0) throw OSError("kill", errno);
    const auto deadline{std::chrono::steady_clock::now() + grace};
    while (!HasEnded()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (::kill(m_pid, SIGKILL) != 0) throw OSError("kill", errno);
            ReapBlocking();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
}

} // namespace procrun
