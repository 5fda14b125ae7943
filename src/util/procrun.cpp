#include <util/procrun.h>

#include <util/syserror.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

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

} // namespace

Popen::Popen(const std::vector<std::string>& args)
{
    if (args.empty()) throw std::invalid_argument("procrun::Popen: empty argument list");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) throw std::invalid_argument("procrun::Popen: argument holds a NUL");
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    ProcrunSpawnSetup setup;
    ProcrunCheck(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0),
                 "posix_spawn_file_actions_addopen");
    ProcrunCheck(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0),
                 "posix_spawn_file_actions_addopen");
    ProcrunCheck(posix_spawn_file_actions_adddup2(&setup.actions, 1, 2), "posix_spawn_file_actions_adddup2");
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
            int status{0};
            while (::waitpid(m_pid, &status, 0) != m_pid) {
                if (errno != EINTR) throw OSError("waitpid", errno);
            }
            Reaped(status);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
}

} // namespace procrun
