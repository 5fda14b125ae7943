#include <init.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/run_command.h>
#include <init/common.h>
#include <init/host_port_options.h>
#include <init/report.h>
#include <interfaces/init.h>
#include <kernel/checks.h>
#include <kernel/context.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net_processing.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/mempool_persist.h>
#include <node/mempool_persist_args.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <random.h>
#include <scheduler.h>
#include <textformat.h>
#include <txmempool.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>
#include <util/thread.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>

#include <csignal>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// --- Process state owned by start-up ---------------------------------------------------------------------------

//! Turns SIGINT, SIGTERM and SIGHUP into g_shutdown; rebuilt in a daemon child.
std::unique_ptr<util::SignalRelay> g_init_signal_relay;
//! Set once this process wrote the pid file; only then does Shutdown remove it.
bool g_init_created_pid{false};
//! The write end of the pipe to a parent waiting in "-daemonwait"; -1 otherwise.
int g_init_daemon_ready_fd{-1};

constexpr std::chrono::milliseconds INIT_ENTROPY_INTERVAL{60000};
constexpr std::chrono::milliseconds INIT_DISK_CHECK_INTERVAL{300000};
constexpr std::chrono::milliseconds INIT_FEE_FLUSH_INTERVAL{3600000};
//! Free space the blocks directory needs beyond HasEnoughDiskSpace's own reserve.
constexpr uint64_t INIT_MIN_BLOCKS_DIR_SPACE{52428800};
constexpr const char* INIT_LOCK_FILENAME = ".lock";

void InstallInitSignalRelay()
{
    assert(g_shutdown);
    g_init_signal_relay = std::make_unique<util::SignalRelay>(*g_shutdown, std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
}

[[noreturn]] void InitNewHandlerTerminate()
{
    // An allocation failure while logging must not recurse into this handler.
    std::set_new_handler(std::terminate);
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

//! One line per component that this build does not have yet, so that the log says what runs.
void LogComponentMissing(const char* component)
{
    LogInfo("Running without %s: not in this build yet\n", component);
}

bool LockDirectoryChecked(const fs::path& dir, bool probe_only)
{
    switch (util::LockDirectory(dir, INIT_LOCK_FILENAME, probe_only)) {
    case util::LockResult::Acquired:
        return true;
    case util::LockResult::WriteFailed:
        return ReportInitError(textformat::FormatBilingual(_("Cannot write to directory '%s'; check permissions."),
                                                           fs::PathToString(dir)));
    case util::LockResult::LockFailed:
        return ReportInitError(textformat::FormatBilingual(
            _("Cannot obtain a lock on directory %s. %s is probably already running."), fs::PathToString(dir),
            std::string{"Orrindel"}));
    }
    assert(false);
    return false;
}

void RemovePidFile(const ArgsManager& args)
{
    if (!g_init_created_pid) return;
    const fs::path path{PidFilePath(args)};
    std::error_code ec;
    if (!fs::remove(path, ec)) {
        LogWarning("Unable to remove PID file (%s): %s\n", fs::PathToString(path),
                   ec ? ec.message() : std::string{"File does not exist"});
    }
    g_init_created_pid = false;
}

//! Points the standard streams at /dev/null; a daemon has no terminal.
void RedirectStdStreamsToNull()
{
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    ::dup2(fd, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) ::close(fd);
}

} // namespace

void SetUpLoggingFromArgs(const ArgsManager& args)
{
    init::ApplyLoggingOptions(args);
    init::LogPackageVersion();
}

bool BasicProcessSetup(const ArgsManager&)
{
    VNLog::IgnoreBrokenPipeSignal();
    InstallInitSignalRelay();
    std::set_new_handler(InitNewHandlerTerminate);
    return true;
}

void StopProcessSignals()
{
    g_init_signal_relay.reset();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_IGN);
}

bool RunSanityChecks(const kernel::Context& kernel, const ArgsManager& args)
{
    if (auto result{kernel::SanityChecks(kernel)}; !result) {
        ReportInitError(util::ResultErrorText(result));
        return ReportInitError(textformat::FormatBilingual(_("Initialization sanity check failed. %s is shutting down."),
                                                           std::string{"Orrindel"}));
    }
    return LockNodeDirectories(args, /*probe_only=*/true);
}

bool LockNodeDirectories(const ArgsManager& args, bool probe_only)
{
    if (!LockDirectoryChecked(args.GetDataDirectory(/*network=*/true), probe_only)) return false;
    return LockDirectoryChecked(args.GetBlocksDirectory(), probe_only);
}

bool LockDataDirectories(const ArgsManager& args) { return LockNodeDirectories(args, /*probe_only=*/false); }

fs::path PidFilePath(const ArgsManager& args)
{
    return AbsolutePathForConfigValue(args, args.GetPathOption("-pid", ORRINDELD_PID_FILENAME), /*net_specific=*/true);
}

bool CreatePidFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-pid")) return true;
    const fs::path path{PidFilePath(args)};
    FILE* file = fsbridge::fopen(path, "w");
    if (file) {
        const bool written = std::fprintf(file, "%d\n", static_cast<int>(::getpid())) > 0;
        const bool closed = std::fclose(file) == 0;
        if (written && closed) {
            g_init_created_pid = true;
            return true;
        }
        // A pid file we could not finish (a full disk) must not be left behind half written.
        const int err = errno;
        std::error_code ec;
        fs::remove(path, ec);
        errno = err;
    }
    return ReportInitError(textformat::FormatBilingual(_("Unable to create the PID file '%s': %s"),
                                                       fs::PathToString(path), SystemErrorString(errno)));
}

bool CreateNodeInterfaces(node::NodeContext&)
{
    LogComponentMissing("chain and mining interfaces");
    return true;
}

bool DaemonizeProcess(bool wait_for_start)
{
    int ready[2]{-1, -1};
    if (wait_for_start && ::pipe2(ready, O_CLOEXEC) != 0) {
        return ReportInitError(bilingual_str::FromPlainText(
            textformat::format("Unable to start as a daemon: %s", SystemErrorString(errno))));
    }
    // The relay's watcher is the only thread so far; a forked child would not have it.
    g_init_signal_relay.reset();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        if (wait_for_start) {
            ::close(ready[0]);
            ::close(ready[1]);
        }
        InstallInitSignalRelay();
        return ReportInitError(bilingual_str::FromPlainText(
            textformat::format("Unable to start as a daemon: %s", SystemErrorString(err))));
    }
    if (pid > 0) {
        // The parent: only report how the child's start went.
        int status = 0;
        if (wait_for_start) {
            ::close(ready[1]);
            char byte = 0;
            ssize_t n;
            do {
                n = ::read(ready[0], &byte, 1);
            } while (n < 0 && errno == EINTR);
            status = (n == 1 && byte == 1) ? 0 : 1;
        }
        ::_exit(status);
    }
    if (wait_for_start) {
        ::close(ready[0]);
        g_init_daemon_ready_fd = ready[1];
    }
    ::setsid();
    RedirectStdStreamsToNull();
    InstallInitSignalRelay();
    return true;
}

void NotifyDaemonParent(bool started)
{
    if (g_init_daemon_ready_fd < 0) return;
    const char byte = started ? 1 : 0;
    ssize_t n;
    do {
        n = ::write(g_init_daemon_ready_fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(g_init_daemon_ready_fd);
    g_init_daemon_ready_fd = -1;
}

void StartSchedulerThread(node::NodeContext& node)
{
    assert(node.scheduler);
    CScheduler& scheduler{*node.scheduler};
    scheduler.serviceThread = std::thread(&util::TraceThread, "scheduler", [&scheduler] { scheduler.ServiceQueue(); });
    scheduler.scheduleEvery([] { AddPeriodicEntropy(); }, INIT_ENTROPY_INTERVAL);
    scheduler.scheduleEvery([&node] { CheckDiskSpaceJob(node); }, INIT_DISK_CHECK_INTERVAL);
}

void CheckDiskSpaceJob(node::NodeContext& node)
{
    assert(node.args);
    if (HasEnoughDiskSpace(node.args->GetBlocksDirectory(), INIT_MIN_BLOCKS_DIR_SPACE)) return;
    LogError("Shutting down due to lack of disk space!\n");
    assert(node.shutdown_request);
    if (!node.shutdown_request()) {
        LogError("Failed to send shutdown signal after disk space check\n");
    }
}

void StartBackgroundInitThread(node::NodeContext& node, std::function<void()> body)
{
    assert(!node.background_init_thread.joinable());
    node.background_init_thread = std::thread(&util::TraceThread, "initload", std::move(body));
}

void RunBlockNotifyCommand(const std::vector<std::string>& commands, SynchronizationState state,
                           const CBlockIndex* index)
{
    if (state != SynchronizationState::POST_INIT || !index) return;
    assert(index->phashBlock != nullptr);
    const std::string hash{index->GetBlockHash().GetHex()};
    for (const std::string& command : commands) {
        std::string line{command};
        ReplaceAllRegexLiteral(line, "%s", hash);
        std::thread(&runCommand, line).detach();
    }
}

void RunStartupNotifyCommand(const ArgsManager& args)
{
    for (const std::string& command : args.GetStringList("-startupnotify")) {
        std::thread(&runCommand, command).detach();
    }
}

bool AppInitServers(node::NodeContext& node)
{
    assert(node.args);
    assert(node.shutdown_signal);
    LogComponentMissing("HTTP, JSON-RPC and REST servers");
    return true;
}

bool AppInitMain(node::NodeContext& node)
{
    // Step 1: the arguments and the network.
    assert(node.args);
    ArgsManager& args{*node.args};
    [[maybe_unused]] const CChainParams& chainparams{CurrentChainParams()};

    // Step 2: the upload target, kept for the connection manager.
    const std::string upload_target_text{args.GetStringOption("-maxuploadtarget", "0M")};
    const std::optional<uint64_t> max_upload_target{ParseByteSize(upload_target_text, SizeUnit::M)};
    if (!max_upload_target) {
        return ReportInitError(textformat::FormatBilingual(_("Unable to parse -maxuploadtarget: '%s'"),
                                                           args.GetStringOption("-maxuploadtarget", "")));
    }

    // Steps 3 and 4: the pid file, then the debug log.
    if (!CreatePidFile(args)) return false;
    if (!init::StartLogging(args)) return false;

    // Step 6: a relative data directory depends on where the daemon is started from.
    if (const auto datadir{args.GetOptionalString("-datadir")}; datadir && !datadir->empty() &&
                                                                !fs::PathFromString(*datadir).is_absolute()) {
        std::error_code ec;
        LogWarning("Relative datadir option '%s' specified, which will be interpreted relative to the current "
                   "working directory '%s'. This is fragile, because if orrindeld is started in the future from a "
                   "different location, it will be unable to locate the current data files. There could also be data "
                   "loss if orrindeld is started while in a temporary directory.\n",
                   *datadir, fs::PathToString(fs::path{std::filesystem::current_path(ec)}));
    }

    // Step 7: the scheduler and its first jobs.
    assert(!node.scheduler);
    node.scheduler = std::make_unique<CScheduler>();
    StartSchedulerThread(node);

    // Step 8: log rate limiting, reset on the scheduler.
    init::SetUpLogRateLimiting(args, *node.scheduler);

    // Step 9: validation callbacks arrive in order on the scheduler thread.
    assert(!node.validation_signals);
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));

    // Step 10: the wallet component.
    LogComponentMissing("wallet");
    g_node_ui_signals.InitWallet();

    // Step 13: the RPC command tables.
    LogComponentMissing("RPC commands");

    // Step 14: host and port options.
    if (!CheckHostPortOptions(args)) return false;

    // Steps 15 and 16: reachable networks.
    LogComponentMissing("reachable-network selection (-onlynet, -cjdnsreachable)");

    // Step 17: the servers.
    if (args.GetBoolOption("-server", false)) {
        if (!AppInitServers(node)) {
            return ReportInitError(bilingual_str::FromLiteral(_("Unable to start HTTP server. See debug log for details.")));
        }
    }

    // Steps 19 to 25: the peer-to-peer network's components.
    LogComponentMissing("P2P network (address map, address manager, ban manager, connection manager)");

    // Step 26: the fee estimator, unless the node ignores incoming transactions.
    const bool blocks_only{args.GetBoolOption("-blocksonly", false)};
    if (!blocks_only) {
        assert(!node.fee_estimator);
        node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(
            FeeEstimatesFilePath(args), args.GetBoolOption("-acceptstalefeeestimates", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES));
        CBlockPolicyEstimator* fee_estimator{node.fee_estimator.get()};
        node.scheduler->scheduleEvery([fee_estimator] { fee_estimator->FlushFeeEstimates(); }, INIT_FEE_FLUSH_INTERVAL);
        node.validation_signals->RegisterValidationInterface(fee_estimator);
    }

    // The chain, the peer manager and the network start are not in this build yet.
    LogComponentMissing("chainstate, peer manager and network start");

    g_node_ui_signals.InitMessage(_("Done loading").Translated());
    RunStartupNotifyCommand(args);
    return true;
}

void InterruptNode(node::NodeContext& node)
{
    if (node.args) {
        // Every command starts before any is awaited; nothing is interrupted until all have finished.
        std::vector<std::thread> threads;
        for (const std::string& command : node.args->GetStringList("-shutdownnotify")) {
            threads.emplace_back(&runCommand, command);
        }
        for (std::thread& t : threads) t.join();
    }
    if (node.notifications) {
        std::lock_guard<std::mutex> lock(node.notifications->m_tip_block_mutex);
        node.notifications->m_tip_block_cv.notify_all();
    }
}

void Shutdown(node::NodeContext& node)
{
    static std::mutex shutdown_mutex;
    std::unique_lock<std::mutex> lock(shutdown_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;

    LogInfo("%s: In progress...\n", "Shutdown");
    assert(node.args);
    util::SetThreadNameWithPrefix("shutoff");
    if (node.mempool) node.mempool->BumpTransactionsUpdated(1);

    if (node.background_init_thread.joinable()) node.background_init_thread.join();
    // Stops the scheduler thread; tasks still queued are dropped.
    if (node.scheduler) node.scheduler->Stop();

    node.peerman.reset();

    if (node.mempool && node.mempool->WasLoaded() && node::ShouldSaveMempool(*node.args)) {
        node::DumpMempool(*node.mempool, node::MempoolFilePath(*node.args), fsbridge::fopen, /*skip_file_commit=*/false);
    }

    if (node.fee_estimator) {
        node.fee_estimator->FlushAll();
        if (node.validation_signals) node.validation_signals->UnregisterInterface(node.fee_estimator.get());
    }

    const auto flush_chainstates = [&node] {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        for (Chainstate* chainstate : node.chainman->GetAll()) {
            if (chainstate->CanFlushToDisk()) chainstate->ForceFlushStateToDisk();
        }
    };
    if (node.chainman) flush_chainstates();

    // The last queued callbacks run here, now that the scheduler thread has stopped.
    if (node.validation_signals) node.validation_signals->FlushQueuedCallbacks();

    if (node.chainman) flush_chainstates();

    if (node.validation_signals) node.validation_signals->UnregisterAllInterfaces();

    node.mempool.reset();
    node.fee_estimator.reset();
    node.chainman.reset();
    node.validation_signals.reset();
    node.scheduler.reset();
    node.kernel_context.reset();

    RemovePidFile(*node.args);
    LogInfo("%s: done\n", "Shutdown");
}
