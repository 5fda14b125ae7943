// The RPC server: the command table that every JSON-RPC method is reached through, the execution
// of one command record with named parameters and error conversion, and the server's own state
// (running flag, warm-up gate, named timers, "-deprecatedrpc").
//
// Commands run on the HTTP worker threads and on in-process callers' threads, several at once.
// The table is filled before the server runs; while it runs only removals change it, and a
// removal returns only once no call of the removed record is running any more.

#ifndef ORRINDEL_RPC_SERVER_H
#define ORRINDEL_RPC_SERVER_H

#include <json/json_value.h>
#include <rpc/request.h>
#include <rpc/timer_interface.h>
#include <rpc/util.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

/** Runs a request into the result; false declines it, so the next record of the name is tried. */
using RPCCommandActor = std::function<bool(const JSONRPCRequest& request, JsonValue& result, bool last_handler)>;

/** One command of the table. Records are owned by their registrants; the table holds pointers. */
class CRPCCommand
{
public:
    /** The usual form: the actor runs a fresh description of the factory for each request. */
    CRPCCommand(std::string category, RPCDescriptionFactory factory);
    /** A record of any actor (the node interfaces' wallet wrappers, tests). */
    CRPCCommand(std::string category, std::string name, RPCCommandActor actor,
                std::vector<std::pair<std::string, bool>> arg_names, intptr_t unique_id);

    std::string category;
    std::string name;
    RPCCommandActor actor;
    /** (name pattern "a|b", named-only) per argument, as RPCHelpMan::ArgNames lists them. */
    std::vector<std::pair<std::string, bool>> arg_names;
    /** The implementation's identity: the factory's address; help shows each id once. */
    intptr_t unique_id;
};

/** The method names to their records, byte-wise ordered. Thread-safe. */
class RPCCommandTable
{
public:
    /** Creates the table with the five control commands. */
    RPCCommandTable();

    /** Adds the record under the name; a NonFatalCheckError "!IsRPCRunning()" while the server runs. */
    void appendCommand(const std::string& name, const CRPCCommand* record);
    /**
     * Removes every occurrence of the record under the name; true when one was removed. Waits until
     * no call of that record is running, so the caller may destroy it afterwards. Must not be
     * called from inside a call of the record itself.
     */
    bool RemoveCommand(const std::string& name, const CRPCCommand* record);
    /** Every name, also names whose record list has become empty. */
    std::vector<std::string> ListCommands() const;

    /**
     * Runs the method: -28 with the warm-up text while warming up (before the lookup), the
     * records in order until one handles it, else -32601 "Method not found". Errors propagate.
     */
    JsonValue Execute(std::string method, const JSONRPCRequest& request) const;
    /** Execute with the request's own method. */
    JsonValue ExecuteRequest(const JSONRPCRequest& request) const;
    /** One command's help, or (empty command) the listing by category without "hidden" ones. */
    std::string HelpText(const std::string& command, const JSONRPCRequest& request) const;
    /** The argument-conversion rows of every command, name by name. */
    JsonValue ListArgConversions(const JSONRPCRequest& request) const;

private:
    class Snapshot;
    std::vector<const CRPCCommand*> Copy(const std::string& name) const;

    mutable std::shared_mutex m_table_mutex;
    std::map<std::string, std::vector<const CRPCCommand*>> m_commands; //!< guarded by m_table_mutex

    // Calls in flight per record, so that a removal can wait for them.
    mutable std::mutex m_use_mutex;
    mutable std::condition_variable m_use_cv;
    mutable std::map<const CRPCCommand*, size_t> m_in_use; //!< guarded by m_use_mutex
};

extern RPCCommandTable g_rpc_command_table;

/** A command being executed, for "getrpcinfo". */
struct ActiveRPCCommand {
    std::string method;
    std::chrono::steady_clock::time_point start;
};

/** The commands being executed, oldest first. */
struct ActiveRPCCommandList {
    std::mutex mutex;
    std::list<ActiveRPCCommand> commands; //!< guarded by mutex
};
extern ActiveRPCCommandList g_active_rpc_commands;

/** Lists one call in g_active_rpc_commands for its lifetime. */
class ActiveCommandGuard
{
public:
    explicit ActiveCommandGuard(const std::string& method);
    ~ActiveCommandGuard();
    ActiveCommandGuard(const ActiveCommandGuard&) = delete;
    ActiveCommandGuard& operator=(const ActiveCommandGuard&) = delete;

private:
    std::list<ActiveRPCCommand>::iterator m_it;
};

/**
 * Runs one record: lists it as active, turns named parameters into positional ones, and converts
 * an escaping JsonValue::type_error into -3 and any other standard exception into -1.
 */
bool ExecuteRPCCommand(const CRPCCommand& command, const JSONRPCRequest& request, JsonValue& result,
                       bool last_handler);

/** A copy of the request with the named parameters (an object) as a positional array; -8 errors. */
JSONRPCRequest NamedToPositionalParams(const JSONRPCRequest& in,
                                       const std::vector<std::pair<std::string, bool>>& arg_names);

/**
 * The reply object of one parsed request. With catch_errors a failure becomes the reply's error;
 * without, it escapes as the thrown error object.
 */
JsonValue ExecuteJSONRPCRequest(const JSONRPCRequest& request, bool catch_errors);

// ---- Server state -------------------------------------------------------------------------------

/** Sets the running flag. */
void StartRPC();
/** Once per process: clears the running flag; long calls then fail at their interruption points. */
void InterruptRPC();
/** Once per process, after InterruptRPC: destroys the timers and deletes the cookie file. */
void StopRPC();
bool IsRPCRunning();
/** Throws -9 "Shutting down" once the server is no longer running (the node's interruption point). */
void ThrowIfRPCStopped();

/** The warm-up status text every method answers with until EndRPCWarmup. */
void UpdateRPCWarmupStatus(const std::string& status);
/** Whether the server is still warming up; the status text into status_out when given. */
bool QueryRPCWarmup(std::string* status_out = nullptr);
/** Ends warm-up; once only (an assertion). */
void EndRPCWarmup();

/** Installs the timer factory (not owned), replacing any. */
void SetRPCTimerFactory(RPCTimerInterface* factory);
/** Installs it only when none is installed. */
void SetRPCTimerFactoryIfUnset(RPCTimerInterface* factory);
/** Uninstalls it when it is the installed one. */
void ClearRPCTimerFactory(RPCTimerInterface* factory);
/**
 * Runs func once after `seconds`, through the installed factory, replacing (and so cancelling) a
 * timer of the same name. -32603 "No timer handler registered for RPC" without a factory.
 */
void RPCRunLater(const std::string& name, std::function<void()> func, int64_t seconds);

/** Whether "-deprecatedrpc" names the method (exactly). */
bool DeprecatedRPCEnabled(const std::string& method);

/** "stop" sleeps at most this long for its "wait" argument, so it cannot hold the shutdown. */
inline constexpr int64_t MAX_STOP_WAIT_MILLIS{10'000};

#endif // ORRINDEL_RPC_SERVER_H
