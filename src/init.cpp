#include <init.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/messages.h>
#include <consensus/work/kind.h>
#include <crypto/hex_base.h>
#include <init/option_constants.h>
#include <kernel/software_expiry.h>
#include <mapport.h>
#include <net.h>
#include <policy/settings.h>
#include <stats/mempool_stats.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <chainparams.h>
#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <common/run_command.h>
#include <httprpc.h>
#include <httpserver.h>
#include <init/common.h>
#include <init/host_port_options.h>
#include <init/report.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <key.h>
#include <interfaces/init.h>
#include <kernel/checks.h>
#include <kernel/context.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net_processing.h>
#include <node/peerman_args.h>
#include <netaddress.h>
#include <net_permissions.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/abort.h>
#include <node/blockimport.h>
#include <node/blockmanager_args.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <node/chainstatemanager_args.h>
#include <node/mempool_args.h>
#include <node/net_args.h>
#include <node/rebuild_mark.h>
#include <node/start_recovery.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/mempool_persist.h>
#include <node/mempool_persist_args.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <protocol.h>
#include <random.h>
#include <rest.h>
#include <rpc/blockchain.h>
#include <rpc/fees.h>
#include <rpc/mempool.h>
#include <rpc/mempool_stats.h>
#include <rpc/mining.h>
#include <rpc/net.h>
#include <rpc/node.h>
#include <rpc/output_script.h>
#include <rpc/rawtransaction.h>
#include <rpc/server.h>
#include <rpc/signer.h>
#include <rpc/signmessage.h>
#include <rpc/txoutproof.h>
#include <scheduler.h>
#include <textformat.h>
#include <torcontrol.h>
#include <txmempool.h>
#include <dbwrapper.h>
#include <kernel/mempool_options.h>
#include <util/fs_helpers.h>
#include <util/mempressure.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>
#include <util/thread.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>
#include <walletinitinterface.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqrpc.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <set>
#include <string_view>
#include <exception>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// --- Process state owned by start-up ---------------------------------------------------------------------------

//! Turns SIGINT and SIGTERM into g_shutdown and SIGHUP into a reopened debug log; rebuilt in a daemon child.
std::unique_ptr<util::SignalRelay> g_init_signal_relay;
//! Set once this process wrote the pid file; only then does Shutdown remove it.
bool g_init_created_pid{false};
//! The write end of the pipe to a parent waiting in "-daemonwait"; -1 otherwise.
int g_init_daemon_ready_fd{-1};
//! In a daemon child whose parent waits: the distinct start-up errors reported so far (their untranslated text,
//! the one the log holds), for the parent to print as the console would, since the child's own standard error is
//! /dev/null.
DistinctErrors g_init_daemon_errors;
std::mutex g_init_daemon_late_errors_mutex;
//! In a daemon child whose parent waits: the start-up messages for the parent to print, those distinct errors and
//! every warning, in the order met, each as DaemonMessagesText reads them. Sent with the status.
std::string g_init_daemon_messages; // guarded by g_init_daemon_late_errors_mutex
//! Once a failed start was reported: the pipe to the parent, which reads on until this process exits. Each new
//! error goes to it as it is met, so that what the shutdown of that start meets (a chain state it cannot write)
//! reaches the parent as it reaches the console. -1 otherwise.
int g_init_daemon_late_errors_fd{-1}; // guarded by g_init_daemon_late_errors_mutex
//! The init message handler that collecting the messages above replaced, given back once the parent is told of a
//! start that succeeded.
InitMessageHandler g_init_daemon_previous_handler;
//! An index that cannot start fails on the load thread after start-up has returned. Without a block import ahead
//! of it that start follows at once, and a waiting parent is told only once it is over (started, failed, or
//! skipped by a stop).
std::mutex g_init_index_start_mutex;
std::condition_variable g_init_index_start_cv;
bool g_init_await_index_start{false}; // guarded by g_init_index_start_mutex
bool g_init_index_start_over{false};  // guarded by g_init_index_start_mutex

//! Marks the load thread's start of the indexes as over, at the latest when it goes out of scope.
class IndexStartSettler
{
public:
    IndexStartSettler() = default;
    IndexStartSettler(const IndexStartSettler&) = delete;
    IndexStartSettler& operator=(const IndexStartSettler&) = delete;
    ~IndexStartSettler() { Settle(); }
    void Settle()
    {
        std::lock_guard<std::mutex> lock(g_init_index_start_mutex);
        g_init_index_start_over = true;
        g_init_index_start_cv.notify_all();
    }
};

//! Writes every byte, retrying after signals; false when the other end is gone.
bool WriteAllToPipe(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

constexpr std::chrono::milliseconds INIT_ENTROPY_INTERVAL{60000};
constexpr std::chrono::milliseconds INIT_DISK_CHECK_INTERVAL{300000};
constexpr std::chrono::milliseconds INIT_FEE_FLUSH_INTERVAL{3600000};
constexpr const char* INIT_LOCK_FILENAME = ".lock";
constexpr std::chrono::milliseconds INIT_POST_SYNC_INTERVAL{30000};
//! The free space every data directory keeps beyond what it needs.
constexpr uint64_t INIT_DISK_MARGIN{52428800};

void InstallInitSignalRelay()
{
    assert(g_shutdown);
    // A log-rotation tool moves debug.log away and sends SIGHUP: the next line starts a new file at the same path.
    // The line is logged (and so the file opened) at once, so that the new file shows when the request was taken.
    std::vector<util::SignalRelay::Action> actions;
    actions.push_back({SIGHUP, [] {
                           GetGlobalLogger().RequestReopen();
                           LogInfo("SIGHUP received, reopening the debug log\n");
                       }});
    g_init_signal_relay = std::make_unique<util::SignalRelay>(*g_shutdown, std::initializer_list<int>{SIGINT, SIGTERM},
                                                              std::move(actions));
}

[[noreturn]] void InitNewHandlerTerminate()
{
    // An allocation failure while logging must not recurse into this handler.
    std::set_new_handler(std::terminate);
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

//! Told each step of InterruptNode and Shutdown as it runs; empty in the daemon (see SetShutdownStepObserver).
std::function<void(std::string_view)> g_shutdown_step_observer;

void ShutdownStep(std::string_view step)
{
    if (g_shutdown_step_observer) g_shutdown_step_observer(step);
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

uint64_t g_local_service_flags{NODE_WITNESS | NODE_NETWORK_LIMITED | NODE_REDUCED_DATA | NODE_BLAKE2B};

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
    if (!EccSelfTest()) {
        return ReportInitError(textformat::FormatBilingual(
            _("Elliptic curve cryptography sanity check failure. %s is shutting down."), std::string{"Orrindel"}));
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

bool CreateNodeInterfaces(node::NodeContext& node)
{
    interfaces::Init& init{*Assert(node.init_interface)};
    node.chain_interface = init.makeChain();
    node.mining_interface = init.makeMining();
    return true;
}

std::string DaemonStoppedBeforeReadyText(std::optional<int> wait_status, const std::string& debug_log)
{
    std::string how;
    if (wait_status && WIFEXITED(*wait_status)) {
        how = textformat::format(" (exit status %d)", WEXITSTATUS(*wait_status));
    } else if (wait_status && WIFSIGNALED(*wait_status)) {
        const int sig{WTERMSIG(*wait_status)};
        const char* name{::strsignal(sig)};
        how = textformat::format(" (killed by signal %d%s)", sig, name ? std::string{": "} + name : std::string{});
    }
    std::string text{"Error: The daemon stopped before it was ready" + how + "."};
    text += debug_log.empty() ? " It kept no debug log." : " Its debug log may say why: " + debug_log;
    return text + "\n";
}

namespace {

/** The end of a child whose pipe closed: it is reaped at once or, having closed its files as it exits, within a
 *  second; nothing when it has not ended by then (or is not ours to wait for). */
std::optional<int> ReapEndedChild(pid_t pid)
{
    for (int tries = 0; tries < 100; ++tries) {
        int wait_status{0};
        const pid_t reaped{::waitpid(pid, &wait_status, WNOHANG)};
        if (reaped == pid) return wait_status;
        if (reaped < 0 && errno != EINTR) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return std::nullopt;
}

/** In a daemon child whose parent waits: keeps a message for the parent (an error unless it was met before), and
 *  sends it at once when the failed start was reported already. */
void AddDaemonStartMessage(const std::string& text, bool is_error)
{
    std::lock_guard lock{g_init_daemon_late_errors_mutex};
    if (is_error && !g_init_daemon_errors.Add(text)) return;
    const std::string message{DaemonMessage(text, is_error)};
    if (g_init_daemon_late_errors_fd < 0) {
        g_init_daemon_messages += message;
    } else {
        (void)WriteAllToPipe(g_init_daemon_late_errors_fd, message);
    }
}

} // namespace

bool DaemonizeProcess(bool wait_for_start)
{
    int ready[2]{-1, -1};
    if (wait_for_start && ::pipe2(ready, O_CLOEXEC) != 0) {
        return ReportInitError(bilingual_str::FromPlainText(
            textformat::format("Unable to start as a daemon: %s", SystemErrorString(errno))));
    }
    // Where the child logs, should it stop before it can report: the parent's logger was set up alike.
    const VNLog::Logger& logger{GetGlobalLogger()};
    const std::string debug_log{logger.m_to_file ? PathToUtf8String(logger.FilePath()) : std::string{}};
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
            // The child sends one status byte (1: started), then its warnings and, on failure, its errors
            // (DaemonMessage), and closes the pipe. A child that dies first sends nothing.
            ::close(ready[1]);
            std::string report;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(ready[0], buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                report.append(buffer, static_cast<size_t>(n));
            }
            status = (!report.empty() && report[0] == 1) ? 0 : 1;
            if (report.empty()) {
                // The child ended (a crash, a signal, an exit of its own) before it could tell how its start went.
                const std::string text{DaemonStoppedBeforeReadyText(ReapEndedChild(pid), debug_log)};
                std::fputs(text.c_str(), stderr);
                std::fflush(stderr);
            } else if (report.size() > 1) {
                // As the console would have shown them, had the child kept it.
                const std::string text{DaemonMessagesText(std::string_view{report}.substr(1))};
                std::fputs(text.c_str(), stderr);
                std::fflush(stderr);
            }
        }
        ::_exit(status);
    }
    if (wait_for_start) {
        ::close(ready[0]);
        g_init_daemon_ready_fd = ready[1];
        g_init_daemon_previous_handler = SetInitMessageHandler([](const bilingual_str& message, bool is_error) {
            AddDaemonStartMessage(message.untranslated, is_error);
        });
    }
    ::setsid();
    RedirectStdStreamsToNull();
    InstallInitSignalRelay();
    return true;
}

void NotifyDaemonParent(const node::NodeContext& node, bool started)
{
    if (g_init_daemon_ready_fd < 0) return;
    if (started) {
        std::unique_lock<std::mutex> lock(g_init_index_start_mutex);
        g_init_index_start_cv.wait(lock, [] { return !g_init_await_index_start || g_init_index_start_over; });
    }
    // A fatal error on a start-up thread ends start-up through a shutdown request, after which start-up still
    // returns true: the exit status tells that start apart.
    started = started && node.exit_status.load() == 0;
    if (started) {
        SetInitMessageHandler(std::move(g_init_daemon_previous_handler));
        // A parent that is gone has nobody to tell. What the node meets from here on is in its log only.
        std::lock_guard lock{g_init_daemon_late_errors_mutex};
        (void)WriteAllToPipe(g_init_daemon_ready_fd, std::string(1, 1) + g_init_daemon_messages);
        ::close(g_init_daemon_ready_fd);
        g_init_daemon_messages.clear();
    } else {
        // A failed start still shuts down (the pid file, the directory locks): the parent reads on until the pipe
        // closes with this process, so that whoever it returns to finds nothing of this start left, and prints what
        // the shutdown met after the messages so far.
        std::lock_guard lock{g_init_daemon_late_errors_mutex};
        (void)WriteAllToPipe(g_init_daemon_ready_fd, std::string(1, 0) + g_init_daemon_messages);
        g_init_daemon_late_errors_fd = g_init_daemon_ready_fd;
        g_init_daemon_messages.clear();
    }
    g_init_daemon_ready_fd = -1;
}

void RecordDaemonStartError(const std::string& text)
{
    if (g_init_daemon_ready_fd < 0) return;
    AddDaemonStartMessage(text, /*is_error=*/true);
}

std::string DaemonMessage(const std::string& text, bool is_error)
{
    // A NUL ends each: the texts are the log's, which hold none.
    return (is_error ? 'E' : 'W') + text + '\0';
}

std::string DaemonMessagesText(std::string_view messages)
{
    std::string text;
    for (const std::string& message : util::SplitOnCharacter(messages, '\0')) {
        if (message.size() < 2) continue;
        text += (message[0] == 'E' ? "Error: " : "Warning: ") + message.substr(1) + "\n";
    }
    return text;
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
    assert(node.shutdown_request);
    node::StopIfLowOnDiskSpace(*node.args, node.shutdown_request, node.exit_status);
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
    // Every start-up message becomes the text that RPC calls answer with until warm-up ends.
    g_node_ui_signals.ConnectInitMessage(&UpdateRPCWarmupStatus);
    if (!InitHTTPServer(*node.shutdown_signal)) return false;
    StartRPC();
    node.rpc_interruption_point = ThrowIfRPCStopped;
    if (!StartHTTPRPC(std::any{&node})) return false;
    if (node.args->GetBoolOption("-rest", server_options::DEFAULT_REST_ENABLE)) StartREST(std::any{&node});
    StartHTTPServer();
    return true;
}

// --- External addresses and the connection manager's start options ----------------------------------------------

namespace {

//! "-externalip" values at the manual score; the default port is the listening port. False after reporting a value
//! that does not resolve to a usable address.
bool AddExternalAddresses(const ArgsManager& args)
{
    for (const std::string& value : args.GetStringList("-externalip")) {
        const std::optional<CService> service{
            ResolveServices(value, ListenPortFromArgs(args), g_allow_name_lookup, g_name_lookup)};
        if (!service || !service->HasUsableBytes()) {
            return ReportInitError(common::UnresolvableAddressMessage("externalip", value));
        }
        AddLocal(*service, LOCAL_MANUAL_SCORE);
    }
    return true;
}

//! The connection manager's start options from the network options and the listening set-up of the steps before.
CConnman::Options ConnmanStartOptions(const node::NodeContext& node, uint64_t max_upload_target,
                                      const node::BindOptions& binds, bool listen_onion,
                                      const node::WhitelistOptions& whitelists)
{
    const ArgsManager& args{*node.args};
    CConnman::Options options;
    options.m_local_services = g_local_service_flags;
    options.m_max_automatic_connections = g_max_automatic_connections;
    options.uiInterface = &g_node_ui_signals;
    options.m_banman = node.banman.get();
    options.nSendBufferMaxSize = static_cast<unsigned int>(1000 * args.GetIntOption("-maxsendbuffer", DEFAULT_MAXSENDBUFFER));
    options.nReceiveFloodSize =
        static_cast<unsigned int>(1000 * args.GetIntOption("-maxreceivebuffer", DEFAULT_MAXRECEIVEBUFFER));
    options.m_added_nodes = args.GetStringList("-addnode");
    options.nMaxOutboundLimit = max_upload_target;
    options.m_peer_connect_timeout = g_peer_connect_timeout;
    options.whitelist_forcerelay = args.GetBoolOption("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY);
    options.whitelist_relay = args.GetBoolOption("-whitelistrelay", DEFAULT_WHITELISTRELAY);
    options.m_capture_messages = args.GetBoolOption("-capturemessages", DEFAULT_CAPTURE_MESSAGES);
    options.m_v2_only_clearnet = args.GetBoolOption("-v2onlyclearnet", DEFAULT_V2_ONLY_CLEARNET);
    options.vBinds = binds.binds;
    options.onion_binds = binds.onion_binds;
    options.vWhiteBinds = binds.whitebinds;
    options.bind_on_any = binds.bind_on_any;
    options.m_listen_onion = listen_onion;
    options.vWhitelistedRangeIncoming = whitelists.incoming;
    options.vWhitelistedRangeOutgoing = whitelists.outgoing;
    options.vSeedNodes = args.GetStringList("-seednode");
    // Step 70: "-connect" replaces the address book as the source of outgoing connections.
    const std::vector<std::string> connect{args.GetStringList("-connect")};
    if (!connect.empty() || args.IsOptionNegated("-connect")) {
        options.m_use_addrman_outgoing = false;
        if (!(connect.size() == 1 && connect[0] == "0")) options.m_specified_outgoing = connect;
        if (!options.m_specified_outgoing.empty() && !options.vSeedNodes.empty()) {
            LogInfo("-seednode is ignored when -connect is used\n");
        }
        if (args.GetOptionalBool("-dnsseed").value_or(false) && args.IsOptionGiven("-proxy")) {
            LogInfo("-dnsseed is ignored when -connect is used and -proxy is specified\n");
        }
    }
    options.m_i2p_accept_incoming = args.GetBoolOption("-i2pacceptincoming", DEFAULT_I2P_ACCEPT_INCOMING);
    return options;
}

} // namespace

// --- Software expiry ---------------------------------------------------------------------------------------------

namespace {
constexpr int64_t INIT_EXPIRY_LEAD_SECONDS{2419200};
} // namespace

void WarnSoftwareExpirySoon(node::NodeContext& node)
{
    const bilingual_str message{textformat::FormatBilingual(
        _("This software expires soon, and may fall out of consensus. Before %s, you must choose to upgrade or "
          "override this expiration."),
        FormatUtcDate(g_software_expiry))};
    assert(node.chainman);
    node.chainman->GetNotifications().SetWarning(KernelWarningKind::SOFTWARE_EXPIRY, message, /*replace=*/false);
    g_node_ui_signals.ThreadSafeMessageBox(message, "Warning", STYLE_WARNING_ICON | STYLE_OK_BUTTON);
}

void WarnSoftwareExpired(node::NodeContext& node)
{
    const bilingual_str message{bilingual_str::FromLiteral(
        _("This software is expired, and may be out of consensus. You must choose to upgrade or override this "
          "expiration."))};
    assert(node.chainman);
    node.chainman->GetNotifications().SetWarning(KernelWarningKind::SOFTWARE_EXPIRY, message, /*replace=*/true);
    g_node_ui_signals.ThreadSafeMessageBox(message, "Error", STYLE_ERROR_ICON | STYLE_OK_BUTTON);
}

std::optional<std::pair<int64_t, int64_t>> SoftwareExpiryJobDelays(int64_t expiry, int64_t now)
{
    // Only a positive expiry is one: a negative value never expires, so its warnings would be false alarms.
    if (expiry <= 0) return std::nullopt;
    const int64_t soon{expiry - now - INIT_EXPIRY_LEAD_SECONDS};
    const int64_t expired{expiry - now};
    return std::pair{soon > 0 ? soon : int64_t{1}, expired >= 2 ? expired : int64_t{2}};
}

void ScheduleSoftwareExpiryJobs(node::NodeContext& node)
{
    const auto delays{SoftwareExpiryJobDelays(g_software_expiry, GetTimeSeconds())};
    if (!delays) return;
    assert(node.scheduler);
    node.scheduler->ScheduleAfter([&node] { WarnSoftwareExpirySoon(node); }, std::chrono::seconds{delays->first});
    node.scheduler->ScheduleAfter([&node] { WarnSoftwareExpired(node); }, std::chrono::seconds{delays->second});
}

namespace {

//! The guard around the loader's calls: a standard exception becomes a failure that a rebuild may cure.
template <typename Fn>
node::ChainstateLoadResult InitGuardedLoad(const fs::path& datadir, Fn&& fn)
{
    try {
        return fn();
    } catch (const std::exception&) {
        return node::ChainstateLoadExceptionFailure(std::current_exception(), datadir);
    }
}

constexpr double INIT_MIB{1.0 / 1048576.0};

//! Whether every directory of the node keeps the free space below which the periodic check stops it; otherwise the
//! start is refused naming the first that does not.
bool InitDiskSpaceEnough(const ArgsManager& args)
{
    const auto refusal{node::DiskSpaceRefusal(args)};
    return !refusal || ReportInitError(*refusal);
}

/** What a rebuild touches of the optional index that a rebuild's mark names `name`; nothing for a name of no index. */
std::optional<node::IndexStorage> InitIndexStorage(const ArgsManager& args, std::string_view name)
{
    constexpr std::string_view filter_prefix{"blockfilterindex="};
    BlockFilterType filter_type;
    if (name == "txindex") return node::IndexStorage{TxIndexPath(args), {}};
    if (name == "coinstatsindex") return node::IndexStorage{CoinStatsIndexPath(args), {}};
    if (name.starts_with(filter_prefix) && BlockFilterTypeFromName(name.substr(filter_prefix.size()), filter_type)) {
        const std::vector<fs::path> paths{BlockFilterIndexPaths(args, filter_type)};
        return node::IndexStorage{paths.back(), node::RebuildScope::FlatFiles{paths.front(), FLTR_FILE_PREFIX}};
    }
    return std::nullopt;
}

/** The names a rebuild's mark gives the optional indexes this start keeps. */
std::vector<std::string> InitEnabledIndexNames(const ArgsManager& args)
{
    std::vector<std::string> names;
    if (args.GetBoolOption("-txindex", DEFAULT_TXINDEX)) names.emplace_back("txindex");
    for (const BlockFilterType filter_type : g_enabled_filter_types) {
        names.push_back("blockfilterindex=" + BlockFilterTypeToName(filter_type));
    }
    if (args.GetBoolOption("-coinstatsindex", DEFAULT_COINSTATSINDEX)) names.emplace_back("coinstatsindex");
    return names;
}

/** The names of the indexes that the mark of an interrupted rebuild wipes and this start does not keep. */
std::vector<std::string> InitIndexesNotKept(const ArgsManager& args)
{
    std::vector<std::string> names;
    std::optional<node::RebuildMark> mark;
    try {
        mark = node::ReadRebuildMark(args.GetDataDirectory(/*network=*/true));
    } catch (const std::runtime_error&) {
        return names; // a mark that does not read refuses the start (NoteResumedRebuild)
    }
    if (!mark) return names;
    const std::vector<std::string> kept{InitEnabledIndexNames(args)};
    for (const std::string& name : mark->indexes) {
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) names.push_back(name);
    }
    return names;
}

/** What the rebuild of this start (`do_reindex`, `do_reindex_chainstate`) touches, from the options and a mark left:
 *  the wipes ask it, and the proof before its mark proves it. */
node::RebuildScope InitRebuildScope(const ArgsManager& args, const node::BlockManager::Options& blockman_opts,
                                    bool do_reindex, bool do_reindex_chainstate)
{
    std::vector<node::IndexStorage> kept;
    for (const std::string& name : InitEnabledIndexNames(args)) kept.push_back(*InitIndexStorage(args, name));
    std::vector<node::IndexStorage> not_kept;
    if (do_reindex || do_reindex_chainstate) {
        for (const std::string& name : InitIndexesNotKept(args)) {
            if (auto storage{InitIndexStorage(args, name)}) not_kept.push_back(std::move(*storage));
        }
    }
    return node::DescribeRebuild(do_reindex, do_reindex_chainstate, blockman_opts,
                                 args.GetDataDirectory(/*network=*/true) / "chainstate", kept, not_kept);
}

/** Wipes the database of an index that this start does not keep, by building the index wiped and dropping it, when
 *  the rebuild's description (`scope`) names its wipe. */
void InitWipeIndexNotKept(node::NodeContext& node, const node::RebuildScope& scope, const std::string& name)
{
    const std::optional<node::IndexStorage> storage{InitIndexStorage(*node.args, name)};
    if (!storage || !scope.Wipes(storage->database)) return;
    LogInfo("Wiping the %s that the interrupted rebuild wipes, although this start does not keep it\n", name);
    constexpr std::string_view filter_prefix{"blockfilterindex="};
    BlockFilterType filter_type;
    if (name == "txindex") {
        TxIndex{interfaces::MakeChain(node), /*cache_size=*/0, /*in_memory=*/false, /*wipe=*/true};
    } else if (name == "coinstatsindex") {
        CoinStatsIndex{interfaces::MakeChain(node), /*cache_size=*/0, /*in_memory=*/false, /*wipe=*/true};
    } else if (name.starts_with(filter_prefix) &&
               BlockFilterTypeFromName(std::string_view{name}.substr(filter_prefix.size()), filter_type)) {
        BlockFilterIndex{interfaces::MakeChain(node), filter_type, /*cache_size=*/0, /*in_memory=*/false,
                         /*wipe=*/true};
    }
}

} // namespace

node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                                 const kernel::CacheSizes& cache_sizes, const ArgsManager& args)
{
    // A second attempt starts from nothing: the notifications go first, since the manager reports to them.
    node.notifications.reset();
    node.mempool.reset();
    node.chainman.reset();

    const CChainParams& chainparams{CurrentChainParams()};
    assert(!node.notifications);
    assert(node.warnings);
    assert(node.shutdown_request);
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status,
                                                                     *node.warnings);
    node::ReadKernelNotificationOptions(args, *node.notifications);

    kernel::MemPoolOptions mempool_opts{};
    mempool_opts.fee_estimator = node.fee_estimator.get();
    mempool_opts.scheduler = node.scheduler.get();
    mempool_opts.consistency_check_ratio = chainparams.DefaultConsistencyChecks() ? 1 : 0;
    mempool_opts.signals = node.validation_signals.get();
    {
        // The parameter checks refused every value that could fail here.
        const auto applied{ApplyArgsManOptions(args, chainparams, mempool_opts)};
        assert(applied);
    }
    assert(!node.mempool);
    bilingual_str mempool_error;
    node.mempool = std::make_unique<CTxMemPool>(mempool_opts, mempool_error);
    if (!mempool_error.empty()) return {node::ChainstateLoadStatus::FATAL, mempool_error};
    LogInfo("* Using %.1f MiB for in-memory UTXO set (plus up to %.1f MiB of unused mempool space)\n",
            double(cache_sizes.coins) * INIT_MIB, double(mempool_opts.size_limit_bytes) * INIT_MIB);

    InitLowMemoryThreshold(args.GetOptionalInt("-lowmem"));

    ChainstateManager::Options chainman_opts{};
    chainman_opts.chain_params = &chainparams;
    chainman_opts.datadir = args.GetDataDirectory(/*network=*/true);
    chainman_opts.notifications = node.notifications.get();
    chainman_opts.signals = node.validation_signals.get();
    {
        const auto applied{node::ApplyArgsManOptions(args, chainman_opts)};
        assert(applied);
    }
    // A rebuild marks what it wipes before its first wipe, with every wipe of one that a kill left unfinished, so
    // that a kill at any point of the wipes makes the next start do them all again.
    const fs::path datadir{args.GetDataDirectory(/*network=*/true)};
    node::PlannedRebuild planned;
    std::function<void()> write_mark;
    if (do_reindex || do_reindex_chainstate) {
        try {
            planned = node::PlanRebuild(datadir, do_reindex, args.GetIntOption("-prune", 0) != 0,
                                        InitEnabledIndexNames(args));
        } catch (const std::runtime_error& e) {
            return {node::ChainstateLoadStatus::FATAL, bilingual_str::FromPlainText(e.what())};
        }
        write_mark = [datadir, mark = planned.mark] { node::WriteRebuildMark(datadir, mark); };
    }
    node::BlockManager::Options blockman_opts{
        .chainparams = chainparams,
        .blocks_dir = args.GetBlocksDirectory(),
        .notifications = *node.notifications,
        .index_db_params = DBParams{
            .path = args.GetDataDirectory(/*network=*/true) / "blocks" / "index",
            .cache_size = size_t(cache_sizes.block_tree_db),
            .in_memory = false,
            .before_wipe = write_mark,
        },
        .index_wipe_resumed = planned.ResumesBlockIndexWipe(),
    };
    {
        const auto applied{node::ApplyArgsManOptions(args, blockman_opts)};
        assert(applied);
    }

    // Before the block manager may wipe anything (-reindex, -reindex-chainstate, the rebuild after a failed load),
    // the rebuild proves each step it will take, the optional indexes' included, which the start opens after its
    // wipes: a step that cannot run is refused before the mark is written, with nothing wiped or removed. The wipes
    // run as the same description names them.
    const node::RebuildScope rebuild_scope{InitRebuildScope(args, blockman_opts, do_reindex, do_reindex_chainstate)};
    blockman_opts.index_db_params.wipe_existing = rebuild_scope.Wipes(blockman_opts.index_db_params.path);
    if (const auto failure{
            node::RebuildProofFailure(rebuild_scope, node::SystemRebuildProofAccess(blockman_opts.open_file))}) {
        return {node::ChainstateLoadStatus::FATAL, bilingual_str::FromPlainText(*failure)};
    }
    if (const auto refusal{node::BlocksDirectoryRefusal(blockman_opts, datadir / "chainstate")}) {
        return {node::ChainstateLoadStatus::FATAL, *refusal};
    }

    assert(!node.chainman);
    assert(node.shutdown_signal);
    try {
        node.chainman = std::make_unique<ChainstateManager>(*node.shutdown_signal, std::move(chainman_opts),
                                                            std::move(blockman_opts));
    } catch (const std::exception&) {
        return node::ChainstateManagerCreationFailure(std::current_exception(), datadir);
    }
    ChainstateManager& chainman{*node.chainman};
    if (chainman.m_interrupt) return {node::ChainstateLoadStatus::INTERRUPTED, {}};
    // The block manager removes them itself in prune mode.
    if (do_reindex && planned.left && planned.left->pruned_files && !chainman.m_blockman.IsPruneMode()) {
        try {
            chainman.m_blockman.CleanupBlockRevFiles();
        } catch (const std::exception&) {
            return node::ChainstateManagerCreationFailure(std::current_exception(), datadir);
        }
    }

    chainman.m_on_background_validated = [&node] { SnapshotValidatedCallback(node); };

    node::ChainstateLoadOptions load_opts;
    load_opts.mempool = node.mempool.get();
    load_opts.coins_db_in_memory = false;
    load_opts.wipe_coins_db = rebuild_scope.Wipes(datadir / "chainstate");
    load_opts.before_wipe = write_mark;
    load_opts.prune = chainman.m_blockman.IsPruneMode();
    load_opts.require_full_verification = args.IsOptionGiven("-checkblocks") || args.IsOptionGiven("-checklevel");
    load_opts.check_blocks = args.GetIntOption("-checkblocks", load_opts.check_blocks);
    load_opts.check_level = args.GetIntOption("-checklevel", load_opts.check_level);
    load_opts.coins_read_error_callback = [] {
        g_node_ui_signals.ThreadSafeMessageBox(bilingual_str::FromLiteral(_("Error reading from database, shutting down.")), "",
                                               STYLE_ERROR);
    };

    g_node_ui_signals.InitMessage(_("Loading block index…").Translated());
    auto [status, error] =
        InitGuardedLoad(datadir, [&] { return node::LoadChainstate(chainman, cache_sizes, load_opts); });
    if (status == node::ChainstateLoadStatus::SUCCESS) {
        g_node_ui_signals.InitMessage(_("Verifying blocks…").Translated());
        bool have_pruned;
        {
            std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
            have_pruned = chainman.m_blockman.m_have_pruned;
        }
        if (have_pruned && load_opts.check_blocks > MIN_BLOCKS_TO_KEEP_AHEAD) {
            LogWarning("pruned datadir may not have more than %d blocks; only checking available blocks\n",
                       MIN_BLOCKS_TO_KEEP_AHEAD);
        }
        std::tie(status, error) =
            InitGuardedLoad(datadir, [&] { return node::CheckLoadedChainstate(chainman, load_opts); });
        if (status == node::ChainstateLoadStatus::SUCCESS) LogInfo("Block index and chainstate loaded\n");
    }
    return {status, error};
}

bool OfferNetworkService(ChainstateManager& chainman)
{
    bool background_sync;
    {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        background_sync = chainman.IsUsable(chainman.m_snapshot_chainstate.get()) &&
                          chainman.IsUsable(chainman.m_ibd_chainstate.get());
    }
    if (background_sync) {
        // The blocks below the snapshot's base are still being downloaded: peers must not ask this node for them.
        LogInfo("Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes\n");
        return false;
    }
    LogInfo("Setting NODE_NETWORK in non-prune mode\n");
    g_local_service_flags |= NODE_NETWORK;
    return true;
}

void SnapshotValidatedCallback(node::NodeContext& node)
{
    assert(node.chainman);
    if (!node.chainman->m_blockman.IsPruneMode()) {
        LogInfo("[snapshot] re-enabling NODE_NETWORK services\n");
        g_local_service_flags |= NODE_NETWORK;
    }
    LogInfo("[snapshot] restarting indexes\n");
    assert(node.validation_signals);
    node.validation_signals->SyncWithValidationInterfaceQueue();
    for (BaseIndex* index : node.index_list) {
        index->RequestInterrupt();
        index->StopSync();
        if (!(index->Initialize() && index->StartBackgroundSync())) {
            LogWarning("[snapshot] Failed to restart index %s on snapshot chain\n", index->GetName());
        }
    }
}

void InitLoadThreadBody(node::NodeContext& node, std::vector<fs::path> import_files)
{
    assert(node.chainman && node.args);
    ChainstateManager& chainman{*node.chainman};
    const ArgsManager& args{*node.args};
    IndexStartSettler index_start;
    if (args.IsTestOptionGiven("late_block_import")) {
        LogInfo("Test: the block import begins 3 seconds late\n");
        std::this_thread::sleep_for(std::chrono::seconds{3});
    }
    node::ImportBlocks(chainman, import_files,
                       args.IsTestOptionGiven("pause_reindex_last_file") ? node::ReindexPause::BEFORE_LAST_FILE
                                                                         : node::ReindexPause::NONE);
    {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        chainman.UpdateIBDStatus();
    }
    if (args.GetBoolOption("-stopafterblockimport", DEFAULT_STOPAFTERBLOCKIMPORT)) {
        LogInfo("Stopping after block import\n");
        assert(node.shutdown_request);
        if (!node.shutdown_request()) LogError("Failed to send shutdown signal after finishing block import\n");
        return;
    }
    if (!StartIndexBackgroundSync(node)) {
        chainman.GetNotifications().ReportFatalError(bilingual_str::FromLiteral(_("Failed to start indexes, shutting down..")));
        return;
    }
    index_start.Settle();
    Chainstate& chainstate{[&]() -> Chainstate& {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        return chainman.CurrentChainstate();
    }()};
    if (CTxMemPool* pool{chainstate.GetMempool()}) {
        const fs::path path{node::ShouldSaveMempool(args) ? node::MempoolFilePath(args) : fs::path{}};
        const node::MempoolFileLoad load{node::LoadMempool(*pool, path, chainstate, node::ImportMempoolOptions{})};
        // A file that is there and could not be opened stays unread and unwritten: the pool counts as not loaded,
        // so that neither the stop nor "savemempool" writes the running pool over it.
        pool->MarkLoaded(!chainman.m_interrupt && load != node::MempoolFileLoad::CANNOT_OPEN);
    }
}

bool StartIndexBackgroundSync(node::NodeContext& node)
{
    assert(node.chainman);
    ChainstateManager& chainman{*node.chainman};
    if (node.index_list.empty()) return true;

    // The lowest block an index that has not caught up still has to process, and that index.
    const CBlockIndex* start_block{nullptr};
    BaseIndex* needing{nullptr};
    {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        const CHeightChain& index_chain{chainman.ChainstateForIndexes().m_chain};
        for (BaseIndex* index : node.index_list) {
            const IndexSummary summary{index->Summary()};
            if (summary.synced) continue;
            const CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(summary.best_block_hash)};
            // A best block on a branch the chain has left needs the data from the fork point on.
            if (block && index_chain.AtHeight(block->nHeight) != block) block = index_chain.FindForkWith(block);
            if (!block) {
                needing = index;
                start_block = nullptr;
                break;
            }
            if (!start_block || block->nHeight < start_block->nHeight) {
                start_block = block;
                needing = index;
            }
        }
        // A chain without a block yet needs no block data.
        const CBlockIndex* tip{index_chain.Tip()};
        if (needing && tip) {
            if (!start_block) start_block = chainman.CurrentChainstate().m_chain.Genesis();
            if (start_block && !chainman.m_blockman.HasBlockDataFrom(*tip, *start_block)) {
                return ReportInitError(textformat::FormatBilingual(
                    _("Index \"%s\" needs block data that has been pruned.\nRestart with -reindex to rebuild "
                      "(re-downloading the entire blockchain), or %s to disable."),
                    needing->GetName(), needing->DisableOptionHint()));
            }
        }
    }
    for (BaseIndex* index : node.index_list) {
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}

void SyncCoinsTipAfterChainSync(const node::NodeContext& node)
{
    static int32_t last_chain_height{-1};
    assert(node.chainman && node.scheduler);
    std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
    const auto reschedule = [&node] {
        node.scheduler->ScheduleAfter([&node] { SyncCoinsTipAfterChainSync(node); }, INIT_POST_SYNC_INTERVAL);
    };
    if (node.chainman->InInitialSync()) {
        LogDebug(VNLog::COINDB, "Node is still in IBD, rescheduling post-IBD chainstate disk sync...\n");
        reschedule();
        return;
    }
    const int32_t height{node.chainman->CurrentChainstate().m_chain.Height()};
    if (height != last_chain_height) {
        LogDebug(VNLog::COINDB, "Chain height updated since last check, rescheduling post-IBD chainstate disk sync...\n");
        last_chain_height = height;
        reschedule();
        return;
    }
    if (node.peerman && node.peerman->CountPeersDownloadingFrom() > 0) {
        LogDebug(VNLog::COINDB, "Still downloading blocks from peers, rescheduling post-IBD chainstate disk sync...\n");
        reschedule();
        return;
    }
    LogDebug(VNLog::COINDB, "Finished syncing to tip, syncing chainstate to disk\n");
    node.chainman->CurrentChainstate().ForceFlushStateToDisk();
}

void AddNodeRPCCommandTables(RPCCommandTable& table)
{
    AddBlockchainRPCCommands(table);
    AddFeeRPCCommands(table);
    AddMempoolRPCCommands(table);
    AddMiningRPCCommands(table);
    AddNodeRPCCommands(table);
    AddNetRPCCommands(table);
    AddOutputScriptRPCCommands(table);
    AddRawTransactionRPCCommands(table);
    AddSignMessageRPCCommands(table);
    AddSignerRPCCommands(table);
    AddTxOutProofRPCCommands(table);
    RegisterMempoolStatsRPCCommands(table);
    RegisterZMQRPCCommands(table);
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

    // Step 5.
    LogInfo("Using at most %i automatic connections (%i file descriptors available)\n", g_max_automatic_connections,
            g_available_fds);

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
    g_wallet_init_interface.Construct(node);
    g_node_ui_signals.InitWallet();

    // Step 11.
    if (!CheckConsensusRuleNames()) return false;

    // Step 13: the RPC command tables, whether or not "-server" is set; they stay registered for the process's life.
    AddNodeRPCCommandTables(g_rpc_command_table);
    for (const auto& client : node.chain_client_list) client->registerRpcs();

    // Step 14: host and port options.
    if (!CheckHostPortOptions(args)) return false;

    // Steps 15 and 16: "-onlynet" narrows the reachable networks; CJDNS only with "-cjdnsreachable".
    if (auto reachable{node::ApplyReachableNetworkOptions(args, g_reachable_networks)}; !reachable) {
        return ReportInitError(util::ResultErrorText(reachable));
    }

    // Step 17: the servers.
    if (args.GetBoolOption("-server", false)) {
        if (!AppInitServers(node)) {
            return ReportInitError(bilingual_str::FromLiteral(_("Unable to start HTTP server. See debug log for details.")));
        }
    }

    // Step 19: listening and discovery, set before any connection thread exists.
    g_listen = args.GetBoolOption("-listen", DEFAULT_LISTEN);
    g_discover = args.GetBoolOption("-discover", DEFAULT_DISCOVER);

    // Step 20: the peer manager's options; it is created once the chain is loaded (step 45).
    PeerManager::Options peerman_opts{};
    if (auto applied{node::ApplyArgsManOptions(args, peerman_opts)}; !applied) {
        return ReportInitError(util::ResultErrorText(applied));
    }

    // Steps 21 and 22: the network groups, from the AS map when one is given.
    auto asmap{node::LoadAsmapOption(args)};
    if (!asmap) return ReportInitError(util::ResultErrorText(asmap));
    assert(!node.netgroupman);
    node.netgroupman = std::make_unique<const NetGroupManager>(std::move(*asmap));

    // The chain clients check their options and files before anything is loaded.
    for (const auto& client : node.chain_client_list) {
        if (!client->verifyWallets()) return false;
    }

    // Step 23: the address manager, from peers.dat when there is one. The connection manager writes it back, every
    // 15 minutes once the network runs and when it stops.
    g_node_ui_signals.InitMessage(_("Loading P2P addresses…").Translated());
    auto addrman{LoadAddrman(*node.netgroupman, args)};
    if (!addrman) return ReportInitError(util::ResultErrorText(addrman));
    assert(!node.addrman);
    node.addrman = std::move(*addrman);

    // Step 24: the ban manager with banlist.json, written every 15 minutes and when it is destroyed.
    assert(!node.banman);
    node.banman = std::make_unique<BanMan>(args.GetDataDirectory(/*network=*/true) / "banlist", &g_node_ui_signals,
                                           args.GetIntOption("-bantime", DEFAULT_MISBEHAVING_BANTIME));
    if (const auto failure{node.banman->OpenFailure()}) return ReportInitError(bilingual_str::FromPlainText(*failure));
    node.banman->SetScheduler(*node.scheduler);
    node.banman->StartSweeping();
    {
        BanMan* banman_ptr{node.banman.get()};
        node.scheduler->scheduleEvery([banman_ptr] { banman_ptr->DumpBanlist(); },
                                      std::chrono::milliseconds{DUMP_BANS_INTERVAL_MS});
    }

    // Step 25: the connection manager, with the seeds of its deterministic randomisers.
    assert(!node.connman);
    {
        FastRandomContext rng;
        const uint64_t seed0{rng.Next64()};
        const uint64_t seed1{rng.Next64()};
        node.connman = std::make_unique<CConnman>(seed0, seed1, *node.addrman, *node.netgroupman, chainparams,
                                                  args.GetBoolOption("-networkactive", true), args);
    }

    // Step 26: the fee estimator, unless the node ignores incoming transactions.
    const bool blocks_only{peerman_opts.blocks_only};
    if (!blocks_only) {
        assert(!node.fee_estimator);
        node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(
            FeeEstimatesFilePath(args), args.GetBoolOption("-acceptstalefeeestimates", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES));
        CBlockPolicyEstimator* fee_estimator{node.fee_estimator.get()};
        node.scheduler->scheduleEvery([fee_estimator] { fee_estimator->FlushFeeEstimates(); }, INIT_FEE_FLUSH_INTERVAL);
        node.validation_signals->RegisterValidationInterface(fee_estimator);
    }

    // Steps 27 to 32: the "-bind" ports were checked with the host options; the user agent.
    if (!InitNetworkVersionString(args)) return false;

    // Step 33: DNS seeds answer with IPv4 and IPv6 addresses only; an explicit request for them cannot be met.
    if (args.GetOptionalBool("-dnsseed").value_or(false) && !g_reachable_networks.Contains(NET_IPV4) &&
        !g_reachable_networks.Contains(NET_IPV6)) {
        return ReportInitError(bilingual_str::FromLiteral(_("Incompatible options: -dnsseed=1 was explicitly "
                                                            "specified, but -onlynet forbids connections to IPv4/IPv6")));
    }

    // Steps 34 to 36: name lookups, then the proxies, which resolve their hosts under that setting.
    node::ApplyNameLookupOption(args);
    if (auto proxies{node::ApplyProxyOptions(args, g_reachable_networks)}; !proxies) {
        return ReportInitError(util::ResultErrorText(proxies));
    }
    // Step 37: the operator's own addresses, advertised at the manual score.
    if (!AddExternalAddresses(args)) return false;
    // Step 38: the ZeroMQ notifications, when an option names an address; a set-up failure leaves the node without
    // them. Blocks are read as stored, once the chain is loaded.
    g_zmq_interface = CZMQNotificationInterface::Create([&node](std::vector<std::byte>& block, const CBlockIndex& index) {
        assert(node.chainman);
        return node.chainman->m_blockman.ReadRawBlockAtIndex(block, index).IsOk();
    });
    if (g_zmq_interface) node.validation_signals->RegisterValidationInterface(g_zmq_interface.get());

    // Step 39: the cache budget.
    if (args.GetOptionalInt("-dbcache")) {
        CheckDbCacheAgainstMemory(args);
    } else {
        node::LogAutoDbCacheSettings();
    }
    const node::CacheSizes cache_sizes{node::SplitCacheSizes(args, g_enabled_filter_types.size())};
    LogInfo("Cache configuration:\n");
    LogInfo("* Using %.1f MiB for block index database\n", double(cache_sizes.kernel.block_tree_db) * INIT_MIB);
    if (args.GetBoolOption("-txindex", false)) {
        LogInfo("* Using %.1f MiB for transaction index database\n", double(cache_sizes.index.tx_index) * INIT_MIB);
    }
    for (const BlockFilterType filter_type : g_enabled_filter_types) {
        LogInfo("* Using %.1f MiB for %s block filter index database\n",
                double(cache_sizes.index.filter_index) * INIT_MIB, BlockFilterTypeToName(filter_type));
    }
    LogInfo("* Using %.1f MiB for chain state database\n", double(cache_sizes.kernel.coins_db) * INIT_MIB);

    // Steps 40 to 43: load the chain, and rebuild it once when a rebuild may cure the failure.
    assert(!node.mempool);
    assert(!node.chainman);
    bool do_reindex{args.GetBoolOption("-reindex", false)};
    const bool do_reindex_chainstate{args.GetBoolOption("-reindex-chainstate", false)};
    if (const auto refusal{node::NoteResumedRebuild(args.GetDataDirectory(/*network=*/true), do_reindex)}) {
        return ReportInitError(*refusal);
    }
    auto [status, error] = InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes.kernel, args);
    if (status == node::ChainstateLoadStatus::SUCCESS && !do_reindex && !do_reindex_chainstate &&
        !ShutdownRequested(node)) {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        bilingual_str correction_error;
        if (!node.chainman->CurrentChainstate().CorrectRdtsInvalidBlocks(correction_error)) {
            status = node::ChainstateLoadStatus::FAILURE;
            error = correction_error;
        }
    }
    const bool reindex_named{status == node::ChainstateLoadStatus::REINDEX_NAMED};
    if ((status == node::ChainstateLoadStatus::FAILURE || reindex_named) && !do_reindex && !ShutdownRequested(node)) {
        const node::FailedLoadWayOut way_out{reindex_named ? node::FailedLoadWayOut{}
                                                           : node::DecideFailedLoadWayOut(node.chainman.get(), args)};
        if (way_out.refusal) return ReportInitError(bilingual_str::FromPlainText(*way_out.refusal));
        if (way_out.failure) error = *way_out.failure;
        if (args.GetStringOption("-reindex", "0") == "auto") {
            LogInfo("Automatically running a reindex.\n");
        } else if (!args.IsTestOptionGiven("reindex_after_failure_noninteractive_yes")) {
            const bool rebuild{g_node_ui_signals.ThreadSafeQuestion(
                node::RebuildQuestion(error), error.untranslated + way_out.restart_hint, "",
                STYLE_ERROR | STYLE_DECLINE_BUTTON)};
            if (!rebuild) return false;
        }
        // A shutdown asked for while the question was open must win over the rebuild: it is never cleared.
        if (ShutdownRequested(node)) {
            LogInfo("Shutdown requested. Exiting.\n");
            return true;
        }
        do_reindex = true;
        std::tie(status, error) = InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes.kernel, args);
    }
    if (status != node::ChainstateLoadStatus::SUCCESS && status != node::ChainstateLoadStatus::INTERRUPTED) {
        return ReportInitError(error);
    }

    // Step 44: the request-body limit follows the block-weight cap of the chain just loaded.
    if (args.GetBoolOption("-server", false)) RefreshHTTPMaxBodySize();
    if (ShutdownRequested(node)) {
        LogInfo("Shutdown requested. Exiting.\n");
        return true;
    }
    ChainstateManager& chainman{*node.chainman};
    {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        chainman.NoteStoredBlocksKept(/*index_written=*/true);
    }
    // Blocks stored from peers reach the block index on disk in batches, long before the hourly flush.
    node.scheduler->scheduleEvery([&chainman] { chainman.WriteStoredBlocksIndex(); }, BLOCK_INDEX_WRITE_INTERVAL);
    // The low-space warning follows the disk with the periodic check, not only as blocks arrive: an idle node too
    // is warned, with the figure of now, before the check stops it.
    chainman.CheckDiskSpaceWarning();
    node.scheduler->scheduleEvery([&chainman] { chainman.CheckDiskSpaceWarning(); }, INIT_DISK_CHECK_INTERVAL);

    // Steps 45 to 47: the peer manager, the indexes and the wallets.
    assert(node.chainman);
    assert(node.notifications);
    assert(!node.peerman);
    node.peerman = PeerManager::Create(*node.connman, *node.addrman, node.banman.get(), chainman, *node.mempool,
                                       *node.warnings, peerman_opts);
    node.validation_signals->RegisterValidationInterface(node.peerman.get());
    // The indexes are initialised here; the load thread starts their catch-up once the chain is activated. Their
    // directory may be a filesystem of its own: one too full for the node to run on is refused before their
    // databases are opened, which writes to them.
    const bool any_index{args.GetBoolOption("-txindex", DEFAULT_TXINDEX) || !g_enabled_filter_types.empty() ||
                         args.GetBoolOption("-coinstatsindex", DEFAULT_COINSTATSINDEX)};
    if (any_index && !InitDiskSpaceEnough(args)) return false;
    // Wiped as the rebuild's proof covered them.
    const node::RebuildScope rebuild_scope{
        InitRebuildScope(args, chainman.m_blockman.GetOptions(), do_reindex, do_reindex_chainstate)};
    if (args.GetBoolOption("-txindex", DEFAULT_TXINDEX)) {
        g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(node), cache_sizes.index.tx_index,
                                                        /*in_memory=*/false,
                                                        /*wipe=*/rebuild_scope.Wipes(TxIndexPath(args)));
        node.index_list.push_back(g_transaction_index.get());
    }
    for (const BlockFilterType filter_type : g_enabled_filter_types) {
        CreateFilterIndex([&node] { return interfaces::MakeChain(node); }, filter_type,
                          cache_sizes.index.filter_index, /*in_memory=*/false,
                          /*wipe=*/rebuild_scope.Wipes(BlockFilterIndexPaths(args, filter_type).back()));
        node.index_list.push_back(FindBlockFilterIndex(filter_type));
    }
    if (args.GetBoolOption("-coinstatsindex", DEFAULT_COINSTATSINDEX)) {
        g_coin_statistics_index = std::make_unique<CoinStatsIndex>(interfaces::MakeChain(node), /*cache_size=*/0,
                                                                   /*in_memory=*/false,
                                                                   /*wipe=*/rebuild_scope.Wipes(CoinStatsIndexPath(args)));
        node.index_list.push_back(g_coin_statistics_index.get());
    }
    if (do_reindex || do_reindex_chainstate) {
        // Every wipe is done once the indexes are: the mark goes, and a kill from here on resumes the rebuild from
        // the reindexing marker or the empty chain state, wiping nothing.
        const fs::path datadir{args.GetDataDirectory(/*network=*/true)};
        try {
            if (node::ReadRebuildMark(datadir)) {
                for (const std::string& name : InitIndexesNotKept(args)) InitWipeIndexNotKept(node, rebuild_scope, name);
            }
            node::RemoveRebuildMark(datadir);
        } catch (const std::exception& e) {
            return ReportInitError(bilingual_str::FromPlainText(e.what()));
        }
    }
    for (BaseIndex* index : node.index_list) {
        if (!index->Initialize()) return false;
    }
    for (const auto& client : node.chain_client_list) {
        if (!client->loadStartupWallets()) return false;
    }

    // Step 48: the offered service, and the first pruning.
    if (!chainman.m_blockman.IsPruneMode()) {
        OfferNetworkService(chainman);
    } else if (chainman.m_blockman.m_blockfiles_indexed) {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        for (Chainstate* chainstate : chainman.GetAll()) {
            g_node_ui_signals.InitMessage(_("Pruning blockstore…").Translated());
            chainstate->PruneAndFlush();
        }
    }

    // Step 49: the node's directories (the indexes' too, which may be a filesystem of their own) keep the free
    // space below which the periodic check would stop the node again.
    if (!InitDiskSpaceEnough(args)) return false;

    // Step 50: a fresh chain warns when the block files will not fit.
    int32_t chain_height;
    int64_t chain_tip_time{0};
    {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        chain_height = chainman.ActiveChain().Height();
    }
    if (!do_reindex && !do_reindex_chainstate && chain_height < 2) {
        uint64_t needed{chainparams.AssumedBlockchainSizeGb() * 1000000000ULL};
        if (chainman.m_blockman.IsPruneMode()) needed = std::min(needed, chainman.m_blockman.GetPruneTarget());
        const fs::path blocks_dir{args.GetBlocksDirectory()};
        // A network that assumes no size needs nothing beyond the margin step 49 already demanded.
        if (needed != 0 && !HasEnoughDiskSpace(blocks_dir, needed + INIT_DISK_MARGIN)) {
            ReportInitWarning(textformat::FormatBilingual(
                _("Disk space for %s may not accommodate the block files. Approximately %u GB of data will be stored "
                  "in this directory."),
                "\"" + fs::PathToString(args.GetBlocksDirectory()) + "\"",
                needed / 1000000000ULL + (needed % 1000000000ULL != 0 ? 1 : 0)));
        }
    }

    // Step 51: "-blocknotify" runs on every new tip.
    if (args.IsOptionGiven("-blocknotify")) {
        g_node_ui_signals.ConnectNotifyBlockTip(
            [commands = args.GetStringList("-blocknotify")](SynchronizationState state, const CBlockIndex* index) {
                RunBlockNotifyCommand(commands, state, index);
            });
    }

    // Steps 52 and 53: the block import runs beside the rest of start-up.
    std::vector<fs::path> import_files;
    for (const std::string& file : args.GetStringList("-loadblock")) import_files.push_back(fs::PathFromString(file));
    {
        // A background chainstate (a snapshot's) is activated before the indexes start: that is hours of work.
        bool one_chainstate;
        {
            std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
            one_chainstate = chainman.GetAll().size() == 1;
        }
        std::lock_guard<std::mutex> lock(g_init_index_start_mutex);
        g_init_await_index_start = import_files.empty() && !do_reindex_chainstate && one_chainstate &&
                                   chainman.m_blockman.m_blockfiles_indexed;
        g_init_index_start_over = false;
    }
    // Before the thread starts, so that a block mined at once already waits for the import's end, and a peer's
    // blocks are not asked for before the import marks itself.
    chainman.m_start_import.Begin();
    chainman.m_blockman.m_importing = true;
    StartBackgroundInitThread(node, [&node, import_files] { InitLoadThreadBody(node, import_files); });

    // Step 54: wait for the first tip, or a shutdown.
    {
        std::unique_lock<std::mutex> lock{node.notifications->m_tip_block_mutex};
        node::WaitForTipOrShutdown(node, *node.notifications, lock);
    }
    if (ShutdownRequested(node)) return true;

    // Step 55: the tip.
    {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        const CBlockIndex* tip{chainman.ActiveTip()};
        assert(tip);
        LogInfo("block tree size = %u\n", chainman.m_blockman.m_block_index.size());
        chain_height = tip->nHeight;
        chain_tip_time = tip->BlockTime();
    }
    LogInfo("nBestHeight = %d\n", chain_height);
    if (node.peerman) node.peerman->SetBestBlock(chain_height, std::chrono::seconds{chain_tip_time});

    // Step 56: port mapping. The mapping thread learns the port, the discovery switch and where found addresses go
    // from here, so that it needs nothing of the connection manager itself.
    PortMappingHooks port_mapping_hooks;
    port_mapping_hooks.listen_port = [] { return ListenPortFromArgs(); };
    port_mapping_hooks.discover = [] { return g_discover.load(); };
    port_mapping_hooks.address_found = [](const CService& addr) { AddLocal(addr, LOCAL_MAPPED_SCORE); };
    SetPortMappingHooks(std::move(port_mapping_hooks));
    StartPortMapping(args.GetBoolOption("-upnp", DEFAULT_UPNP), args.GetBoolOption("-natpmp", DEFAULT_NATPMP));

    // Steps 58 to 61: the listening addresses; ports that peers avoid get a warning each.
    const uint16_t listen_port{uint16_t(args.GetIntOption("-port", chainparams.DefaultPort()))};
    auto bind_options{node::ParseBindOptions(args, listen_port, uint16_t(listen_port + 1))};
    if (!bind_options) return ReportInitError(util::ResultErrorText(bind_options));
    for (const auto& [option, port] : bind_options->disfavored_ports) {
        ReportInitWarning(DisfavoredPortWarning(option.c_str(), port));
    }

    // Steps 62 to 64: where the onion service delivers, and the Tor controller when onion listening is on.
    const bool listen_onion{args.GetBoolOption("-listenonion", DEFAULT_LISTEN_ONION)};
    CService onion_target;
    if (bind_options->onion_binds.empty() && bind_options->binds.empty()) {
        onion_target = DefaultOnionTarget(uint16_t(listen_port + 1));
        bind_options->onion_binds.push_back(onion_target);
    } else if (bind_options->onion_binds.empty()) {
        onion_target = bind_options->binds.front();
        if (listen_onion) {
            ReportInitWarning(textformat::FormatBilingual(
                _("You are using a common listening port (%s) for both Tor and %s connections. All connections to this "
                  "port%s will be assumed to be Tor connections, and will be denied any whitelist permissions. If this "
                  "is not your intent, setup a separate -bind=<addr>[:<port>]=onion configuration, or set "
                  "-listenonion=0."),
                onion_target.AddressPortText(),
                onion_target.IsUnspecified() ? "clearnet" : (onion_target.IsLocalHost() ? "local" : "clearnet"),
                onion_target.IsUnspecified() ? " from localhost" : ""));
        }
    } else {
        onion_target = bind_options->onion_binds.front();
    }
    if (listen_onion) {
        if (bind_options->onion_binds.size() > 1) {
            ReportInitWarning(textformat::FormatBilingual(
                _("More than one onion bind address is provided. Using %s for the automatically created Tor onion "
                  "service."),
                onion_target.AddressPortText()));
        }
        StartTorControl(OnionTargetForBind(onion_target), args);
    }

    // Steps 66 to 68: the whitelists.
    auto whitelists{node::ParseWhitelistOptions(
        args, !(g_local_service_flags & NODE_BLOOM) && args.GetBoolOption("-peerbloomfilters", true))};
    if (!whitelists) return ReportInitError(util::ResultErrorText(whitelists));
    if (HasPermission(whitelists->flags, NetPermissionFlags::BlockFilters | NetPermissionFlags::BlockFiltersExplicit) &&
        !g_enabled_filter_types.contains(BlockFilterType::Basic)) {
        return ReportInitError(bilingual_str::FromLiteral(_("Cannot grant blockfilters permission without -blockfilterindex.")));
    }

    // Step 65: the machine's own addresses, when listening on every address.
    if (bind_options->bind_on_any) Discover();

    // Step 71: the I2P SAM proxy, which also decides whether I2P stays reachable.
    if (auto i2p{node::ApplyI2PSamOption(args, g_reachable_networks)}; !i2p) return ReportInitError(util::ResultErrorText(i2p));

    // Steps 57, 69, 70 and 72: the connection manager's start options.
    CConnman::Options connman_options{
        ConnmanStartOptions(node, *max_upload_target, *bind_options, listen_onion, *whitelists)};
    connman_options.m_msgproc = node.peerman.get();
    // Step 73: the network starts with the peer manager, which drives every connection.
    if (!node.connman->Start(*node.scheduler, connman_options)) return false;


    // Warm-up ends once per process; in-process callers that run the sequence again find it ended.
    if (QueryRPCWarmup()) EndRPCWarmup();
    g_node_ui_signals.InitMessage(_("Done loading").Translated());

    // Step 76: the expiry warnings.
    ScheduleSoftwareExpiryJobs(node);

    // Steps 77 to 79: wallets, ban list and the peer manager's jobs (the ban list's were armed with its manager).
    for (const auto& client : node.chain_client_list) client->startWallets(*node.scheduler);
    if (node.peerman) node.peerman->StartScheduledTasks(*node.scheduler);

    // Step 80.
    RunStartupNotifyCommand(args);

    // Step 81: flush the coins once the initial download is over.
    if (chainman.InInitialSync()) {
        node.scheduler->ScheduleAfter([&node] { SyncCoinsTipAfterChainSync(node); }, INIT_POST_SYNC_INTERVAL);
    }
    return true;
}

void SetShutdownStepObserver(std::function<void(std::string_view)> observer)
{
    g_shutdown_step_observer = std::move(observer);
}

void InterruptNode(node::NodeContext& node)
{
    if (node.args) {
        // Every command starts before any is awaited; nothing is interrupted until all have finished.
        ShutdownStep("shutdownnotify");
        std::vector<std::thread> threads;
        for (const std::string& command : node.args->GetStringList("-shutdownnotify")) {
            threads.emplace_back(&runCommand, command);
        }
        for (std::thread& t : threads) t.join();
    }
    if (node.notifications) {
        ShutdownStep("wake tip waiters");
        std::lock_guard<std::mutex> lock(node.notifications->m_tip_block_mutex);
        node.notifications->m_tip_block_cv.notify_all();
    }
    ShutdownStep("InterruptHTTPServer");
    InterruptHTTPServer();
    ShutdownStep("InterruptHTTPRPC");
    InterruptHTTPRPC();
    ShutdownStep("InterruptRPC");
    InterruptRPC();
    ShutdownStep("InterruptRESTServer");
    InterruptRESTServer();
    ShutdownStep("InterruptTorControl");
    InterruptTorControl();
    ShutdownStep("InterruptPortMapping");
    InterruptPortMapping();
    // Interrupting the connection manager also stops a proxy handshake in progress.
    if (node.connman) {
        ShutdownStep("CConnman::InterruptThreads");
        node.connman->InterruptThreads();
    } else {
        g_proxy_interrupt.Interrupt();
    }
    if (!node.index_list.empty()) {
        ShutdownStep("interrupt indexes");
        for (BaseIndex* index : node.index_list) index->RequestInterrupt();
    }
}

namespace {
/** Runs the write of a file a restart can do without; a failure (a full disk) is logged and the stop goes on. */
void WriteOptionalFileAtStop(std::string_view what, const std::function<void()>& write)
{
    try {
        write();
    } catch (const std::exception& e) {
        LogWarning("Writing %s at stop failed (%s); skipped", what, e.what());
    }
}
} // namespace

void Shutdown(node::NodeContext& node)
{
    static std::mutex shutdown_mutex;
    std::unique_lock<std::mutex> lock(shutdown_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;

    LogInfo("%s: In progress...\n", "Shutdown");
    assert(node.args);
    util::SetThreadNameWithPrefix("shutoff");
    // Miners waiting for a new template see the change before the servers go.
    if (node.mempool) {
        ShutdownStep("bump mempool");
        node.mempool->BumpTransactionsUpdated(1);
    }
    // The servers go first, while the scheduler still delivers the callbacks the body-limit updater waits for.
    ShutdownStep("StopHTTPRPC");
    StopHTTPRPC();
    ShutdownStep("StopRESTServer");
    StopRESTServer();
    ShutdownStep("StopRPC");
    StopRPC();
    ShutdownStep("StopHTTPServer");
    StopHTTPServer();

    // No request reaches the chain clients any more. They are destroyed further down, once the scheduler that runs
    // their jobs has stopped.
    for (const auto& client : node.chain_client_list) {
        ShutdownStep("flush chain client");
        client->flushWallets();
    }
    for (const auto& client : node.chain_client_list) {
        ShutdownStep("stop chain client");
        try {
            client->stopWallets();
        } catch (const std::exception& e) {
            LogError("%s: Unhandled exception: %s\n", "Shutdown", e.what());
        }
    }

    ShutdownStep("StopPortMapping");
    StopPortMapping();

    // The peer manager hears no more validation events once the peers stop.
    if (node.peerman && node.validation_signals) {
        ShutdownStep("unregister peerman");
        node.validation_signals->UnregisterInterface(node.peerman.get());
    }
    // The connection threads first; peers.dat and anchors.dat are written once the chain state is.
    if (node.connman) {
        ShutdownStep("CConnman::JoinThreads");
        node.connman->JoinThreads();
        ShutdownStep("CConnman::StopNodes");
        node.connman->StopNodes();
    }
    // The message handler, the one user of the proof-of-work batch workers, has stopped.
    ShutdownStep("StopProofOfWorkWorkers");
    StopProofOfWorkWorkers();
    ShutdownStep("StopTorControl");
    StopTorControl();
    if (node.background_init_thread.joinable()) {
        ShutdownStep("join initload");
        node.background_init_thread.join();
    }
    // Stops the scheduler thread; tasks still queued are dropped.
    if (node.scheduler) {
        ShutdownStep("stop scheduler");
        node.scheduler->Stop();
    }

    ShutdownStep("destroy peerman");
    node.peerman.reset();

    // The chain state and the block index first: they are what a restart cannot rebuild without its peers, while
    // the files below are optional and take the disk space a nearly full disk may still have.
    if (node.chainman) {
        ShutdownStep("flush chainstates");
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        for (Chainstate* chainstate : node.chainman->GetAll()) {
            if (chainstate->CanFlushToDisk()) chainstate->ForceFlushStateToDisk();
        }
    }

    if (node.connman) {
        ShutdownStep("write peer files");
        WriteOptionalFileAtStop("peers.dat and anchors.dat", [&node] { node.connman->WritePeerFiles(); });
    }
    ShutdownStep("destroy connman");
    node.connman.reset();
    if (node.banman) {
        ShutdownStep("write ban list");
        WriteOptionalFileAtStop("the ban list", [&node] { node.banman->DumpBanlist(); });
    }
    // The ban manager writes its list as it goes; its sweep tasks died with the scheduler's queue.
    ShutdownStep("destroy banman");
    node.banman.reset();
    ShutdownStep("destroy addrman");
    node.addrman.reset();
    ShutdownStep("destroy netgroupman");
    node.netgroupman.reset();

    if (node.mempool && node.mempool->WasLoaded() && node::ShouldSaveMempool(*node.args)) {
        ShutdownStep("DumpMempool");
        WriteOptionalFileAtStop("mempool.dat", [&node] {
            node::DumpMempool(*node.mempool, node::MempoolFilePath(*node.args), fsbridge::fopen,
                              /*skip_file_commit=*/false);
        });
    }

    if (node.fee_estimator) {
        ShutdownStep("flush fee estimator");
        WriteOptionalFileAtStop("fee_estimates.dat", [&node] { node.fee_estimator->FlushAll(); });
        if (node.validation_signals) {
            ShutdownStep("unregister fee estimator");
            node.validation_signals->UnregisterInterface(node.fee_estimator.get());
        }
    }

    // The last queued callbacks run here, now that the scheduler thread has stopped.
    if (node.validation_signals) {
        ShutdownStep("FlushQueuedCallbacks");
        node.validation_signals->FlushQueuedCallbacks();
    }

    // Every index stops before any is destroyed: a sync thread still running would use a destroyed database.
    if (!node.index_list.empty()) {
        ShutdownStep("stop indexes");
        for (BaseIndex* index : node.index_list) index->StopSync();
        ShutdownStep("destroy indexes");
        g_transaction_index.reset();
        g_coin_statistics_index.reset();
        DestroyAllFilterIndexes();
        node.index_list.clear();
    }

    // What the callbacks wrote reaches the disk; then the coins views close (the database waits for a compaction
    // it runs), before anything they point to goes.
    if (node.chainman) {
        ShutdownStep("flush chainstates and destroy coins views");
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        bool written{true};
        for (Chainstate* chainstate : node.chainman->GetAll()) {
            if (!chainstate->CanFlushToDisk()) continue;
            if (!chainstate->ForceFlushStateToDisk()) written = false;
            chainstate->ResetCoinsViews();
        }
        if (!written) {
            // What the restart will reach: the block index as last written, the coins replayed up to it, and the
            // blocks of committed files past its records taken in again.
            // No height yet: the block index on disk records no chain the stored coins reach (a new data directory
            // stopped during its first take-in, say), so the next start connects the chain from its first block.
            node.exit_status.store(1);
            const int resume_height{node.chainman->ResumeHeight()};
            ReportInitError(resume_height < 0
                                ? bilingual_str::FromLiteral(_("The chain state could not be written at stop; the next "
                                                               "start builds it again from the first block"))
                                : textformat::FormatBilingual(_("The chain state could not be written at stop; the "
                                                                "next start resumes from height %d"),
                                                              resume_height));
        }
    }

    // No callback runs any more (the scheduler stopped and the queue is flushed): the notifiers and their sockets go.
    if (g_zmq_interface) {
        ShutdownStep("destroy ZMQ interface");
        if (node.validation_signals) node.validation_signals->UnregisterInterface(g_zmq_interface.get());
        g_zmq_interface.reset();
    }

    for (auto& client : node.chain_client_list) {
        ShutdownStep("destroy chain client");
        client.reset();
    }
    node.chain_client_list.clear();
    node.wallet_loader = nullptr;

    if (node.validation_signals) {
        ShutdownStep("UnregisterAllInterfaces");
        node.validation_signals->UnregisterAllInterfaces();
    }

    ShutdownStep("destroy mempool");
    node.mempool.reset();
    ShutdownStep("destroy fee estimator");
    node.fee_estimator.reset();
    ShutdownStep("destroy chainman");
    node.chainman.reset();
    ShutdownStep("destroy validation signals");
    node.validation_signals.reset();
    ShutdownStep("destroy scheduler");
    node.scheduler.reset();
    ShutdownStep("destroy ecc");
    node.ecc.reset();
    ShutdownStep("destroy kernel context");
    node.kernel_context.reset();

    ShutdownStep("RemovePidFile");
    RemovePidFile(*node.args);
    LogInfo("%s: done\n", "Shutdown");
}
