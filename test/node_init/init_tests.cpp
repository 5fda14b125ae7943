/*
 * Drives the daemon's start-up and shutdown inside the test process and judges them by the
 * reported errors, the log lines and the files left in the data directory. The larger tests link a
 * local context to a signal and an argument set, run AppInitMain, then InterruptNode and Shutdown
 * in that order, and look at what remains of the context. The smaller ones cover the texts shown
 * when a daemon child fails, the PID file, the directory locks and the notify commands. The logger
 * and the set of reachable networks belong to the whole process, so tests that depend on their
 * state set it first.
 */
#include <init.h>
#include <node/warnings.h>

#include <chain.h>
#include <common/args.h>
#include <init/common.h>
#include <kernel/context.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/context.h>
#include <policy/fees.h>
#include <scheduler.h>
#include <txmempool.h>
#include <uint256.h>
#include <validation.h>
#include <validationinterface.h>
#include <walletinitinterface.h>

#include <node_init/node_init_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace node_init_test {
namespace {

// Reads to the end through stream iterators. A file that cannot be opened gives an empty string,
// not an error, so callers that care must check for existence themselves.
std::string ReadFileText(const fs::path& path)
{
    std::ifstream f{path};
    return std::string{std::istreambuf_iterator<char>{f}, {}};
}

// Polls every 20 ms until the file has content or the time is up. Existence alone is not enough: a
// shell creates the target of a ">" before the command has written to it, so an early look could
// find it empty.
bool WaitForFile(const fs::path& path, std::chrono::seconds timeout = std::chrono::seconds{20})
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path) && !ReadFileText(path).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return false;
}

//! A context linked to its own signal and to the test's argument manager.
void LinkContext(node::NodeContext& node, util::SignalInterrupt& signal, ArgsManager& args)
{
    node.args = &args;
    node.shutdown_signal = &signal;
    node.warnings = std::make_unique<node::Warnings>();
    // Looks up the notifications at each call, not when it is installed, so it can be set before
    // AppInitMain creates them; until then it passes null. It holds the context by reference and
    // must not outlive it.
    node.shutdown_request = [&node] { return node::RequestShutdown(*node.shutdown_signal, node.notifications.get()); };
}

class PidFileTest : public NodeInitTest
{
};

// The statuses are raw wait values, not exit codes: an exit code sits in the second byte, so 3 <<
// 8 (768) reads as "exit status 3", while a bare signal number such as SIGKILL means death by that
// signal. With no status the bracketed part is dropped, and with no log path the last sentence
// changes.
TEST(DaemonWaitTest, AChildThatEndsBeforeReportingIsDescribedWithItsEndAndItsLog)
{
    const std::string log{"/data/regtest/debug.log"};
    const std::string stopped{"Error: The daemon stopped before it was ready"};
    const std::string see_log{" Its debug log may say why: /data/regtest/debug.log\n"};
    const struct {
        std::optional<int> wait_status;
        std::string log;
        std::string text;
    } cases[]{
        {3 << 8, log, stopped + " (exit status 3)." + see_log},
        {SIGKILL, log, stopped + " (killed by signal 9: Killed)." + see_log},
        {SIGSEGV, log, stopped + " (killed by signal 11: Segmentation fault)." + see_log},
        {std::nullopt, log, stopped + "." + see_log},
        {0, "", stopped + " (exit status 0). It kept no debug log.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(DaemonStoppedBeforeReadyText(c.wait_status, c.log), c.text);
}

// Each message is packed with DaemonMessage and the results are simply joined, so the packing must
// mark where one message ends and whether it is an error. A line break cannot serve as that mark:
// the two-line message has to come back as one, with a single "Warning: " in front.
TEST(DaemonWaitTest, TheParentPrintsTheChildsMessagesAsTheConsoleDoes)
{
    const std::string two_lines{"Only 1024 file descriptors are available\nLower -maxconnections"};
    const struct {
        std::vector<std::pair<std::string, bool>> sent;
        std::string printed;
    } cases[]{
        {{}, ""},
        {{{two_lines, false}}, "Warning: " + two_lines + "\n"},
        {{{"a", false}, {"b", true}, {"c", false}}, "Warning: a\nError: b\nWarning: c\n"},
    };
    for (const auto& c : cases) {
        std::string messages;
        for (const auto& [text, is_error] : c.sent) messages += DaemonMessage(text, is_error);
        EXPECT_EQ(DaemonMessagesText(messages), c.printed);
    }
}

TEST_F(PidFileTest, WritesProcessIdAndLineEnd)
{
    ArgsManager& args{MakeArgs()};
    EXPECT_EQ(PidFilePath(args), NetDir() / "orrindeld.pid");
    ASSERT_TRUE(CreatePidFile(args));
    EXPECT_EQ(ReadFileText(NetDir() / "orrindeld.pid"), std::to_string(::getpid()) + "\n");
}

TEST_F(PidFileTest, RelativeNameLandsInNetworkDirectoryAndNegationWritesNothing)
{
    EXPECT_EQ(PidFilePath(MakeArgs({"-pid=other.pid"})), NetDir() / "other.pid");
    // Negating the option still counts as success: there is nothing to write, so start-up goes on,
    // and nothing is reported.
    ArgsManager& args{MakeArgs({"-nopid"})};
    ASSERT_TRUE(CreatePidFile(args));
    EXPECT_FALSE(fs::exists(NetDir() / "orrindeld.pid"));
    EXPECT_TRUE(Reports().empty());
}

TEST_F(PidFileTest, UnwritablePathIsReported)
{
    // The parent directory does not exist, so the open fails; the report must carry the system's
    // own text and error number after the path.
    const fs::path bad{m_dir / "missing" / "x.pid"};
    ArgsManager& args{MakeArgs({"-pid=" + fs::PathToString(bad)})};
    EXPECT_FALSE(CreatePidFile(args));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0], "Unable to create the PID file '" + fs::PathToString(bad) + "': No such file or directory (2)");
}

// The probe runs before and after the directories are locked for real. The second probe must still
// succeed, because locks held by this same process do not count as a conflict.
TEST_F(PidFileTest, DirectoryLocksAreReentrantInProcess)
{
    ArgsManager& args{MakeArgs()};
    EXPECT_TRUE(LockNodeDirectories(args, /*probe_only=*/true));
    EXPECT_TRUE(LockDataDirectories(args));
    EXPECT_TRUE(LockNodeDirectories(args, /*probe_only=*/true));
    EXPECT_TRUE(fs::exists(NetDir() / ".lock"));
    EXPECT_TRUE(fs::exists(NetDir() / "blocks" / ".lock"));
}

// --- AppInitMain failing at each of its steps, then InterruptNode and Shutdown -----------------------------------

struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique among the rows and made of
    // letters and digits.
    const char* name;
    std::vector<std::string> args;
    bool apply_logging;  //!< the logging options are applied first, as the daemon does before AppInitMain
    bool started;        //!< AppInitMain succeeds
    const char* report;  //!< start of the one reported error, when it fails
    bool logging_opened; //!< the failing step comes after the debug log was started
    // A node started from this row has a fee estimator and leaves fee_estimates.dat behind; with
    // -blocksonly it has neither.
    bool fee_estimator;
};

// The first three rows stop before the debug log is started, the later failing ones after it. The
// log file row needs the logging options applied first, as its bad path would otherwise not have
// reached the logger. In the row with two -onlynet values only the unknown one, "foo", is named in
// the report.
const FailureCase FAILURE_CASES[] = {
    {"UploadTarget", {"-maxuploadtarget=x"}, false, false, "Unable to parse -maxuploadtarget: 'x'", false, false},
    {"PidFile", {"-pid=/nonexistent-dir/x.pid"}, false, false, "Unable to create the PID file '/nonexistent-dir/x.pid'", false, false},
    {"DebugLog", {"-debuglogfile=/nonexistent-dir/debug.log", "-printtoconsole=0"}, true, false,
     "Could not open debug log file /nonexistent-dir/debug.log", false, false},
    {"HostPort", {"-port=0"}, false, false, "Invalid port specified in -port: '0'", true, false},
    {"UnknownNetwork", {"-onlynet=ipv4", "-onlynet=foo"}, false, false, "Unknown network specified in -onlynet: 'foo'",
     true, false},
    {"CjdnsOnly", {"-onlynet=cjdns"}, false, false,
     "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided", true, false},
    {"AsmapFile", {"-asmap=/nonexistent-dir/x.map"}, false, false, "Could not find asmap file \"/nonexistent-dir/x.map\"",
     true, false},
    {"BlocksOnly", {"-blocksonly"}, false, true, "", true, false},
    {"Complete", {}, false, true, "", true, true},
};

// Found by the test framework through the argument's namespace, so a failure prints the row's name
// and not the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

//! A port of 127.0.0.1 nothing listens on now: the system's pick for a socket bound to port 0.
uint16_t UnusedLoopbackPort()
{
    const int fd{::socket(AF_INET, SOCK_STREAM, 0)};
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Overwrites the zero port in addr with the one the system picked, in network byte order,
    // hence ntohs below. The socket never listens or connects, so closing it releases the port for
    // the node to bind.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

//! For a start that succeeds: it listens on a port of its own on 127.0.0.1, not on the network's default port on
//! every interface, which another test running at the same time may hold; and it reaches for no Tor controller,
//! gateway (port mapping) or address discovery beyond the machine.
std::vector<std::string> LoopbackOnlyArgs()
{
    return {"-bind=127.0.0.1:" + std::to_string(UnusedLoopbackPort()), "-listenonion=0", "-discover=0", "-natpmp=0",
            "-upnp=0"};
}

class AppInitMainTest : public NodeInitTest, public ::testing::WithParamInterface<FailureCase>
{
};

// Runs one row through start-up, interrupt and shutdown. Whether start-up failed early, late or
// not at all, the same two calls follow and must leave the same emptied context; only the log
// lines and the fee file differ by row.
TEST_P(AppInitMainTest, ShutdownCleansUpWhateverStartUpCreated)
{
    const FailureCase& c{GetParam()};
    std::vector<std::string> words{c.args};
    if (c.started) {
        const auto loopback{LoopbackOnlyArgs()};
        words.insert(words.end(), loopback.begin(), loopback.end());
    }
    ArgsManager& args{MakeArgs(words)};
    util::SignalInterrupt signal;
    node::NodeContext node;
    LinkContext(node, signal, args);
    if (c.apply_logging) init::ApplyLoggingOptions(args);

    EXPECT_EQ(AppInitMain(node), c.started);
    if (c.started) {
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(Reports().empty()) << Reports().front();
        EXPECT_TRUE(fs::exists(NetDir() / "orrindeld.pid"));
        EXPECT_EQ(node.fee_estimator != nullptr, c.fee_estimator);
    } else {
        ASSERT_EQ(Reports().size(), 1u);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the PID file report, for example, goes on with the system's reason after
        // the quoted path.
        EXPECT_EQ(Reports()[0].rfind(c.report, 0), 0u) << Reports()[0];
    }
    // Shutdown's log lines are looked up below, so the logger has to be running by then. For rows
    // that stopped earlier it is started here without a file; with file output left on, the log
    // file row would fail again on its bad path.
    if (!c.logging_opened) {
        GetGlobalLogger().m_to_file = false;
        ASSERT_TRUE(GetGlobalLogger().StartLogging());
    }

    InterruptNode(node);
    Shutdown(node);
    EXPECT_FALSE(node.scheduler);
    EXPECT_FALSE(node.validation_signals);
    EXPECT_FALSE(node.fee_estimator);
    EXPECT_FALSE(node.netgroupman);
    EXPECT_FALSE(fs::exists(NetDir() / "orrindeld.pid"));
    // Written while shutting down, and only by a node that had an estimator; a failed start must
    // not leave an empty or partial file.
    EXPECT_EQ(fs::exists(NetDir() / "fee_estimates.dat"), c.fee_estimator);

    const long progress{LineIndex("Shutdown: In progress...")};
    const long done{LineIndex("Shutdown: done")};
    // A line that is not found has a negative index. Once this one is known to be there, a missing
    // "done" line also fails the comparison that follows.
    ASSERT_GE(progress, 0);
    EXPECT_GT(done, progress);
    if (c.started) {
        EXPECT_GE(LineIndex("scheduler thread start"), 0);
        // Being later than the "In progress" line shows that the scheduler ran until the shutdown
        // and did not end on its own before it.
        EXPECT_GT(LineIndex("scheduler thread exit"), progress);
        EXPECT_GE(LineIndex(g_wallet_init_interface.HasWalletSupport()
                                ? "Running without the wallet loader: the node offers none"
                                : "Running without the wallet: not in this build"),
                  0);
        EXPECT_GE(LineIndex("Using /16 prefix for IP bucketing"), 0);
    }
    if (c.fee_estimator) {
        const long flushed{LineIndex("Flushed fee estimates to fee_estimates.dat.")};
        // The estimates are flushed after the scheduler thread has ended, so no scheduled task can
        // run alongside the final write.
        EXPECT_GT(flushed, LineIndex("scheduler thread exit"));
        EXPECT_LT(flushed, done);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, AppInitMainTest, ::testing::ValuesIn(FAILURE_CASES),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string{info.param.name}; });

class ShutdownTest : public NodeInitTest
{
};

TEST_F(ShutdownTest, OnlynetAndCjdnsreachableNarrowTheReachableNetworks)
{
    struct Case {
        std::vector<std::string> args;
        std::unordered_set<Network> reachable;
    };
    const std::unordered_set<Network> all_but_cjdns{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_INTERNAL};
    std::unordered_set<Network> all{all_but_cjdns};
    all.insert(NET_CJDNS);
    // Later in start-up the proxy step drops onion and I2P again unless a proxy reaches them.
    std::unordered_set<Network> proxied_out{all_but_cjdns};
    // Asking for onion is not enough to keep it: "-onlynet=ipv4 -onlynet=onion" leaves both
    // networks when a -proxy is given, but only IPv4 without one.
    proxied_out.erase(NET_ONION);
    proxied_out.erase(NET_I2P);
    // For CJDNS the presence of -cjdnsreachable decides, not its value. With no arguments the
    // network is dropped; with -cjdnsreachable=0 it stays, so that case expects this set, which is
    // proxied_out plus CJDNS.
    std::unordered_set<Network> all_proxied_out{proxied_out};
    all_proxied_out.insert(NET_CJDNS);
    const Case cases[] = {
        {{"-onlynet=ipv4", "-onlynet=onion", "-proxy=127.0.0.1:9050"}, {NET_IPV4, NET_ONION}},
        {{"-onlynet=ipv4", "-onlynet=onion"}, {NET_IPV4}},
        {{}, proxied_out},
        {{"-cjdnsreachable=0"}, all_proxied_out},
        {{"-onlynet=cjdns", "-cjdnsreachable"}, {NET_CJDNS}},
    };
    for (const Case& c : cases) {
        // The set is shared by the whole process and start-up only narrows it. Without refilling
        // it, the second case would begin with just the IPv4 and onion left by the first.
        g_reachable_networks.RemoveAll();
        for (const Network net : all) g_reachable_networks.Add(net);
        // Onion listening stays at its default here: whether onion stays reachable depends on it.
        std::vector<std::string> words{c.args};
        for (const std::string& arg : LoopbackOnlyArgs()) {
            if (arg != "-listenonion=0") words.push_back(arg);
        }
        ArgsManager& args{MakeArgs(words)};
        util::SignalInterrupt signal;
        node::NodeContext node;
        LinkContext(node, signal, args);
        GetGlobalLogger().DetachDebugFile(); // each run opens the log again
        EXPECT_TRUE(AppInitMain(node));
        EXPECT_EQ(g_reachable_networks.All(), c.reachable);
        InterruptNode(node);
        Shutdown(node);
    }
}

TEST_F(ShutdownTest, AStartedNodeStopsInItsFixedOrder)
{
    ArgsManager& args{MakeArgs(LoopbackOnlyArgs())};
    util::SignalInterrupt signal;
    node::NodeContext node;
    LinkContext(node, signal, args);
    ASSERT_TRUE(AppInitMain(node));
    // The mempool is written back only once its load has finished, which the "initload" thread does.
    for (int i = 0; i < 2000 && !node.mempool->WasLoaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    // The loop above gives up after 2000 sleeps of 5 ms, about ten seconds, so a load that never
    // finishes is caught here and not as a puzzling gap in the step list.
    ASSERT_TRUE(node.mempool->WasLoaded());

    // Each step as it is named, with a note on what the earlier steps have already done to the context: a name
    // that moved away from its action would show here.
    std::vector<std::string> steps;
    // Called with each step's name during InterruptNode and Shutdown. It holds references to
    // locals of this test, so it is removed again once Shutdown has returned.
    SetShutdownStepObserver([&](std::string_view step) {
        std::string entry{step};
        if (step == "destroy connman" && node.peerman) entry += " (peer manager still there)";
        if (step == "destroy banman" && node.connman) entry += " (connection manager still there)";
        if (step == "DumpMempool" && (node.addrman || node.netgroupman)) entry += " (network still there)";
        // Whatever still listens for validation events at these steps must find the coins views
        // closed. This node has no chain client, so here the check runs at
        // "UnregisterAllInterfaces" alone. The chainstates are walked under cs_main.
        if (step == "destroy chain client" || step == "UnregisterAllInterfaces") {
            std::lock_guard<std::recursive_mutex> lock{cs_main};
            for (Chainstate* chainstate : node.chainman->GetAll()) {
                if (chainstate->CanFlushToDisk()) entry += " (coins views still open)";
            }
        }
        if (step == "destroy kernel context" && node.ecc) entry += " (signing context still there)";
        steps.push_back(std::move(entry));
    });
    InterruptNode(node);
    // Splits the record: steps seen so far belong to InterruptNode, and the list is emptied so
    // that Shutdown's begin at index 0.
    const std::vector<std::string> interrupt_steps{steps};
    steps.clear();
    Shutdown(node);
    SetShutdownStepObserver(nullptr);

    EXPECT_EQ(interrupt_steps, (std::vector<std::string>{
                                   "shutdownnotify", "wake tip waiters", "InterruptHTTPServer", "InterruptHTTPRPC",
                                   "InterruptRPC", "InterruptRESTServer", "InterruptTorControl", "InterruptPortMapping",
                                   "CConnman::InterruptThreads"}));
    // The comparison is exact, so a note added by the observer fails it just as a missing or moved
    // step does. The chain state is flushed twice: early, ahead of the optional files, and again
    // after the queued callbacks have run, when the coins views are closed as well.
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "bump mempool",
                         // The servers.
                         "StopHTTPRPC", "StopRESTServer", "StopRPC", "StopHTTPServer",
                         // Port mapping before the connection manager; then the threads, joined before what they use
                         // goes (the proof-of-work workers served only the message handler).
                         "StopPortMapping", "unregister peerman", "CConnman::JoinThreads", "CConnman::StopNodes",
                         "StopProofOfWorkWorkers", "StopTorControl", "join initload", "stop scheduler",
                         // The chain state before every optional file: a nearly full disk keeps what it has
                         // for the one a restart cannot do without.
                         "destroy peerman", "flush chainstates",
                         // The network components and the other files that survive a restart.
                         "write peer files", "destroy connman", "write ban list", "destroy banman", "destroy addrman",
                         "destroy netgroupman", "DumpMempool", "flush fee estimator", "unregister fee estimator",
                         "FlushQueuedCallbacks", "flush chainstates and destroy coins views",
                         // The rest.
                         "UnregisterAllInterfaces", "destroy mempool", "destroy fee estimator", "destroy chainman",
                         "destroy validation signals", "destroy scheduler", "destroy ecc", "destroy kernel context",
                         "RemovePidFile"}));
}

// Creates two contexts that live side by side and a third after both are gone, which covers
// overlapping and repeated use. The limit is "at most one" line, not exactly one, because an
// earlier test in the same process may already have done the set-up before this log began.
TEST_F(ShutdownTest, KernelSetUpRunsOncePerProcess)
{
    ASSERT_TRUE(GetGlobalLogger().StartLogging());
    {
        kernel::Context first;
        kernel::Context second;
    }
    kernel::Context third;
    const auto lines{Lines()};
    EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("SHA256 implementation") != std::string::npos; }),
              1);
}

TEST_F(ShutdownTest, ConcurrentSecondCallReturnsAtOnce)
{
    ArgsManager& args{MakeArgs()};
    ASSERT_TRUE(GetGlobalLogger().StartLogging());
    util::SignalInterrupt signal;
    node::NodeContext node;
    LinkContext(node, signal, args);
    node.scheduler = std::make_unique<CScheduler>();
    StartSchedulerThread(node);

    std::promise<void> release;
    // A shared future can be copied into the thread's lambda; the promise stays here and decides
    // when that thread, and with it the first Shutdown, may go on.
    std::shared_future<void> released{release.get_future().share()};
    StartBackgroundInitThread(node, [released] { released.wait(); });
    auto first = std::async(std::launch::async, [&node] { Shutdown(node); });
    while (LineIndex("Shutdown: In progress...") < 0) std::this_thread::sleep_for(std::chrono::milliseconds{5});

    // The first call is held in its join of the "initload" thread; the second must not wait for it.
    auto second = std::async(std::launch::async, [&node] { Shutdown(node); });
    // If the second call waited for the first, neither could finish, since the release comes only
    // after this check.
    ASSERT_EQ(second.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_TRUE(node.scheduler); // nothing was torn down by the second call
    release.set_value();
    ASSERT_EQ(first.wait_for(std::chrono::seconds{30}), std::future_status::ready);
    EXPECT_FALSE(node.scheduler);

    const auto lines{Lines()};
    const auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // One line of each kind shows that the second call returned before logging or tearing down
    // anything, and that the first still completed the whole sequence.
    EXPECT_EQ(count("Shutdown: In progress..."), 1);
    EXPECT_EQ(count("Shutdown: done"), 1);
    EXPECT_GT(LineIndex("initload thread exit"), LineIndex("Shutdown: In progress..."));
}

// --- Notify commands -----------------------------------------------------------------------------------------------

class NotifyTest : public NodeInitTest
{
};

TEST_F(NotifyTest, ShutdownNotifyCommandsRunTogetherAndAreAwaited)
{
    const std::string a{fs::PathToString(m_dir / "a")}, b{fs::PathToString(m_dir / "b")};
    // The first command only succeeds once the second has run, so both must be started before either is awaited.
    ArgsManager& args{MakeArgs({"-shutdownnotify=i=0; while [ ! -e '" + b + "' ] && [ $i -lt 200 ]; do sleep 0.05; "
                                "i=$((i+1)); done; [ -e '" + b + "' ] && echo ok > '" + a + "'",
                                "-shutdownnotify=sleep 0.2; echo ok > '" + b + "'"})};
    util::SignalInterrupt signal;
    node::NodeContext node;
    LinkContext(node, signal, args);
    // A linked context that was never started is enough: InterruptNode takes the commands from the
    // arguments. Run one after the other, the first would poll 200 times at 0.05 s, about ten
    // seconds, and give up without writing its file.
    InterruptNode(node);
    // Read without polling, unlike in the other notify tests: both files must be complete as soon
    // as InterruptNode returns.
    EXPECT_EQ(ReadFileText(a), "ok\n");
    EXPECT_EQ(ReadFileText(b), "ok\n");
}

TEST_F(NotifyTest, BlockNotifyRunsOnlyAfterInitialSyncWithTheHashAsLiteral)
{
    const uint256 hash{"00000000000000000000000000000000000000000000000000000000000abc12"};
    CBlockIndex index;
    // The index only points to the hash, so the hash must stay alive for as long as the index is
    // used.
    index.phashBlock = &hash;

    struct Case {
        SynchronizationState state;
        bool with_index;
        bool runs;
    };
    const Case cases[] = {
        {SynchronizationState::INIT_REINDEX, true, false},
        {SynchronizationState::INIT_DOWNLOAD, true, false},
        {SynchronizationState::POST_INIT, false, false},
        {SynchronizationState::POST_INIT, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new file for each case, so output from one command cannot be taken for that of
        // another.
        const fs::path out{m_dir / ("block" + std::to_string(n++))};
        // Both %s are replaced, so the file holds the hash twice with a dash between. A null index
        // stands for having no block to name, and then nothing runs even after the initial sync.
        RunBlockNotifyCommand({"echo %s-%s > '" + fs::PathToString(out) + "'", "true"}, c.state,
                              c.with_index ? &index : nullptr);
        if (c.runs) {
            ASSERT_TRUE(WaitForFile(out));
            EXPECT_EQ(ReadFileText(out), hash.GetHex() + "-" + hash.GetHex() + "\n");
        } else {
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST_F(NotifyTest, StartupNotifyRunsEveryCommandUnchanged)
{
    const fs::path one{m_dir / "one"}, two{m_dir / "two"};
    ArgsManager& args{MakeArgs({"-startupnotify=echo '%s' > '" + fs::PathToString(one) + "'",
                                "-startupnotify=echo 2 > '" + fs::PathToString(two) + "'"})};
    RunStartupNotifyCommand(args);
    // The start-up commands are not awaited by the call, so the files may appear some time later.
    ASSERT_TRUE(WaitForFile(one));
    ASSERT_TRUE(WaitForFile(two));
    // There is no block to name at start-up, so %s reaches the shell as it was written.
    EXPECT_EQ(ReadFileText(one), "%s\n");
    EXPECT_EQ(ReadFileText(two), "2\n");
}

} // namespace
} // namespace node_init_test
