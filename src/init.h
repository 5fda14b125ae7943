// The daemon's start-up and shutdown sequences: process set-up, sanity checks, directory locks and the pid file,
// the main initialisation, the start-up jobs and notify commands, daemon mode, interrupt and shutdown.
//
// Everything here runs on the start-up ("init") thread unless a function says otherwise.

#ifndef ORRINDEL_INIT_H
#define ORRINDEL_INIT_H

#include <kernel/notifications_interface.h>
#include <node/chainstate.h>
#include <blockfilter.h>
#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ArgsManager;
class CBlockIndex;
class ChainstateManager;
class RPCCommandTable;
namespace kernel {
class Context;
struct CacheSizes;
} // namespace kernel
namespace node {
struct NodeContext;
} // namespace node

/** The services this node offers its peers; start-up adds NODE_NETWORK outside prune mode. Written only on the
 *  init thread before the network starts (and by the snapshot completion), read by the connection manager. */
extern uint64_t g_local_service_flags;

/** The block-filter types whose indexes are enabled ("-blockfilterindex"); set by AppInitParameterInteraction. */
extern std::set<BlockFilterType> g_enabled_filter_types;

/**
 * Derives defaults from the options given ("-bind" implies "-listen", "-proxy" or "-listen=0" switch the
 * discovery and port mapping off, the "-plaxtpolicy" preset, ...); never overrides what the user set, except the
 * forced port-mapping rules with "-listen=0". Logs "parameter interaction: ..." for each value it stored.
 */
void InitParameterInteraction(ArgsManager& args);
/**
 * Checks the options as a whole and stores the process-wide values derived from them (services, filter types,
 * connection limits and timeouts, relay policy values, mock time, software expiry); applies the debug categories
 * and log levels. Reports the first problem and answers false; warnings are reported and start-up goes on.
 */
bool AppInitParameterInteraction(const ArgsManager& args);
/** Every "-consensusrules" value must be "rdts"; reports the first that is not. */
bool CheckConsensusRuleNames();
/** The warning for a listening port ("-bind" or "-port") that peers avoid. */
bilingual_str DisfavoredPortWarning(const char* option, uint16_t port);

/** Builds the announced user agent from "-uacomment", "-uaspoof" and "-uaappend" into g_network_version_string;
 *  reports an unsafe comment or an agent longer than 256 characters. */
bool InitNetworkVersionString(const ArgsManager& args);

/** The scheduler job that warns (once) that the software expires within 28 days, naming the expiry date. */
void WarnSoftwareExpirySoon(node::NodeContext& node);
/** The scheduler job that reports (once) that the software has expired; replaces the earlier warning. */
void WarnSoftwareExpired(node::NodeContext& node);
/** The delays in seconds of the two expiry jobs for an expiry time and now; nothing when no expiry is set (an
 *  expiry of 0 or less, which never passes). */
std::optional<std::pair<int64_t, int64_t>> SoftwareExpiryJobDelays(int64_t expiry, int64_t now);
/** Schedules both expiry jobs on the context's scheduler when an expiry time is set. */
void ScheduleSoftwareExpiryJobs(node::NodeContext& node);

/** Name of the pid file when "-pid" names none. */
inline constexpr const char* ORRINDELD_PID_FILENAME = "orrindeld.pid";

/** Applies the logging options to the global logger and logs the version line; opens nothing. */
void SetUpLoggingFromArgs(const ArgsManager& args);

/**
 * Prepares the process: writes to a closed pipe fail instead of killing it, SIGINT, SIGTERM and SIGHUP raise
 * g_shutdown (through a relay thread, never from inside the handler), and an allocation failure logs one line and
 * terminates. g_shutdown must exist. Returns true.
 */
bool BasicProcessSetup(const ArgsManager& args);

/**
 * At the end of the process, after Shutdown: removes the signal relay (its watcher refers to g_shutdown) and
 * ignores SIGINT, SIGTERM and SIGHUP from then on, since the shutdown they would ask for is already done.
 */
void StopProcessSignals();

/** The kernel checks, then a probe of the directory locks (so that a second instance fails early). Reports. */
bool RunSanityChecks(const kernel::Context& kernel, const ArgsManager& args);

/**
 * Locks (or with `probe_only` only tries) the network's data directory, then the blocks directory, through a
 * ".lock" file in each. Reports "Cannot write to directory '%s'; check permissions." or "Cannot obtain a lock on
 * directory %s. Orrindel is probably already running." and returns false at the first that fails.
 */
bool LockNodeDirectories(const ArgsManager& args, bool probe_only);
/** LockNodeDirectories for real: the locks are kept until the process ends. */
bool LockDataDirectories(const ArgsManager& args);

/** "-pid" (default "orrindeld.pid"), made absolute against the network's data directory. */
fs::path PidFilePath(const ArgsManager& args);
/**
 * Writes this process's id as "%d\n" to PidFilePath, unless "-pid" is negated. Reports "Unable to create the PID
 * file '%s': %s" and returns false when the file cannot be written. Shutdown removes only a file written here.
 */
bool CreatePidFile(const ArgsManager& args);

/** Fills the context's chain and mining interfaces from its init object. Always true. */
bool CreateNodeInterfaces(node::NodeContext& node);

/**
 * Daemon mode ("-daemon", "-daemonwait"): forks before any worker thread exists (the signal relay is rebuilt in
 * the child), the child leaves the terminal's session and points its standard streams at /dev/null. The parent
 * never returns: it exits 0 at once, or with `wait_for_start` when the child reports its start-up (0 on success,
 * 1 on failure or when the child dies first), having printed on its standard error the warnings the child met
 * until then, as a foreground start prints them ("Warning: <text>"); later ones are in the child's log only. After a
 * failure the parent returns once the child has exited, its clean-up done, having printed beside them each distinct
 * error the child reported, those of its shutdown included, once and in the order first met, "Error: <text>" as the
 * console shows them; a child that dies before reporting is described by DaemonStoppedBeforeReadyText. Returns true
 * in the child; false (reported) when forking fails.
 */
bool DaemonizeProcess(bool wait_for_start);
/**
 * What a parent waiting in "-daemonwait" prints when its child ended before reporting: the child's exit status or
 * signal (from a waitpid status, when one was had) and where its debug log is (empty: it logs to no file).
 */
std::string DaemonStoppedBeforeReadyText(std::optional<int> wait_status, const std::string& debug_log);
/** In a daemon child started with wait_for_start: tells the waiting parent how start-up went, with the distinct
 *  errors reported since the fork when it failed (once; later calls do nothing); after a failure the pipe stays open
 *  until the process exits, and each error first met after the report (in the shutdown) follows it there. A start
 *  that returned true first waits for the load thread to start the indexes when no block import runs ahead of that,
 *  and counts as failed when a fatal error set the node's exit status meanwhile. Elsewhere does nothing. */
void NotifyDaemonParent(const node::NodeContext& node, bool started);
/** In a daemon child started with wait_for_start, before NotifyDaemonParent: adds `text` to the start-up errors the
 *  parent prints, for a failure that reaches no message handler (an exception that ends start-up, which only the
 *  child's standard error would show). Elsewhere does nothing. */
void RecordDaemonStartError(const std::string& text);
/** One start-up message as a daemon child sends it to its waiting parent: its kind (an error, else a warning) and
 *  its text, ended by a NUL. */
std::string DaemonMessage(const std::string& text, bool is_error);
/** What the waiting parent prints of the messages its child sent (DaemonMessage, one after another), as the console
 *  shows them: "Error: <text>" or "Warning: <text>", a line each, in the order sent. */
std::string DaemonMessagesText(std::string_view messages);

/** Adds the commands of every node table (all but the wallet's, which its loader registers) to the table. */
void AddNodeRPCCommandTables(RPCCommandTable& table);

/**
 * The main initialisation sequence: the upload target, the pid file, the debug log, the scheduler and its jobs,
 * the validation signals, the servers and the fee estimator, then the start-up notify commands. Components this
 * build does not have yet are named in one log line each. False after a reported failure; the components created
 * so far stay in the context for InterruptNode and Shutdown.
 */
bool AppInitMain(node::NodeContext& node);
/** Starts the HTTP, JSON-RPC and REST servers when this build has them. */
bool AppInitServers(node::NodeContext& node);

/**
 * Creates the kernel notifications, the mempool (with the scheduler for its dynamic dust job) and the chainstate
 * manager in the context, dropping those of an earlier attempt first, then loads and verifies the block index and
 * the coins. The outcome is a status and a message; nothing is reported here. Safe to call a second time.
 */
node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                                 const kernel::CacheSizes& cache_sizes, const ArgsManager& args);
/**
 * Outside prune mode: adds NODE_NETWORK to g_local_service_flags, unless a loaded snapshot's chainstate and the
 * background chainstate validating it are both in use (the node then lacks the blocks below the snapshot and logs
 * that it runs in NODE_NETWORK_LIMITED mode; SnapshotValidatedCallback adds the bit later). Answers whether it
 * added the bit. Takes cs_main.
 */
bool OfferNetworkService(ChainstateManager& chainman);
/** Runs once the background chainstate has validated a loaded snapshot: offers full blocks again, restarts indexes. */
void SnapshotValidatedCallback(node::NodeContext& node);
/**
 * The body of the "initload" thread: imports (or reindexes) blocks and activates the best chain, then either stops
 * the node ("-stopafterblockimport") or starts the index syncs and loads the saved mempool, marking it loaded
 * unless a shutdown cut the load short.
 */
void InitLoadThreadBody(node::NodeContext& node, std::vector<fs::path> import_files);
/** Starts each optional index's background sync after checking that the block data it needs is on disk. */
bool StartIndexBackgroundSync(node::NodeContext& node);
/**
 * Scheduler job: once the initial download is over, the height has not moved for one interval and no blocks are
 * being downloaded, flushes the coins to disk once; otherwise re-arms itself 30 seconds later. Takes cs_main.
 */
void SyncCoinsTipAfterChainSync(const node::NodeContext& node);

/** Starts the "scheduler" thread on the context's scheduler and arms the entropy and disk-space jobs. */
void StartSchedulerThread(node::NodeContext& node);
/**
 * The disk-space job: node::StopIfLowOnDiskSpace over the node's directories (with less than 50 MiB plus
 * HasEnoughDiskSpace's reserve free in the data directory, the blocks directory or the indexes' directory, the node
 * stops with exit status 1 and "Disk space is too low!"). Runs on the scheduler thread.
 */
void CheckDiskSpaceJob(node::NodeContext& node);
/** Starts `body` on the "initload" thread and stores it in the context's background_init_thread, which must be
 *  empty. */
void StartBackgroundInitThread(node::NodeContext& node, std::function<void()> body);

/**
 * The handler of the block-tip UI signal: after initial sync, runs each command with every "%s" replaced by the
 * block hash (as a literal: nothing in the hash is read as a replacement pattern), each on its own detached
 * thread. During reindex or initial download, or without an index, nothing runs.
 */
void RunBlockNotifyCommand(const std::vector<std::string>& commands, SynchronizationState state,
                           const CBlockIndex* index);
/** Runs every "-startupnotify" command unchanged, each on its own detached thread. */
void RunStartupNotifyCommand(const ArgsManager& args);

/**
 * When set, InterruptNode and Shutdown tell the observer the name of each of their steps just before that step runs:
 * the order the real sequences follow, for tests. A step that waits on a component being there is named only when
 * it is; the plain stops and destructions always are. Set it only while neither runs; the daemon leaves it empty.
 */
void SetShutdownStepObserver(std::function<void(std::string_view)> observer);
/**
 * Runs the "-shutdownnotify" commands (all started, then all awaited), wakes the tip waiters and interrupts the
 * long-running components that exist. Tolerates a context that start-up filled only in part.
 */
void InterruptNode(node::NodeContext& node);
/**
 * Stops and destroys the context's components in their fixed order, persisting the fee estimates, the mempool
 * and the coins, and removes the pid file this process wrote. One caller at a time: a call while another runs
 * returns at once. Tolerates a partly filled context; the thread is renamed "shutoff".
 */
void Shutdown(node::NodeContext& node);

#endif // ORRINDEL_INIT_H
