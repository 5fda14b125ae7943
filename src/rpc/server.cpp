#include <rpc/server.h>

#include <common/args.h>
#include <common/system.h>
#include <httprpc.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/server_util.h>
#include <textformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

// ---- Command records ----------------------------------------------------------------------------

CRPCCommand::CRPCCommand(std::string category, RPCDescriptionFactory factory)
    : category{std::move(category)},
      actor{[factory](const JSONRPCRequest& request, JsonValue& result, bool /*last_handler*/) {
          result = factory().HandleRequest(request);
          return true;
      }},
      arg_names{factory().ArgNames()},
      unique_id{reinterpret_cast<intptr_t>(factory)}
{
    name = factory().m_name;
}

CRPCCommand::CRPCCommand(std::string category, std::string name, RPCCommandActor actor,
                         std::vector<std::pair<std::string, bool>> arg_names, intptr_t unique_id)
    : category{std::move(category)}, name{std::move(name)}, actor{std::move(actor)}, arg_names{std::move(arg_names)},
      unique_id{unique_id}
{
}

// ---- Server state -------------------------------------------------------------------------------

namespace rpc_server {
std::atomic<bool> g_rpc_running{false};

std::mutex g_rpc_warmup_lock;
bool fRPCInWarmup{true};                            //!< guarded by g_rpc_warmup_lock
std::string g_rpc_warmup_status{"RPC server started"}; //!< guarded by g_rpc_warmup_lock

// The factory pointer is read by RPCRunLater on worker threads while the JSON-RPC service's stop
// clears it; both happen under the timers lock, so no timer is made through a factory being removed.
std::mutex g_rpc_timers_lock;
RPCTimerInterface* g_rpc_timer_factory{nullptr};                       //!< guarded by g_rpc_timers_lock
std::map<std::string, std::unique_ptr<RPCTimerBase>> g_rpc_deadline_timers; //!< guarded by g_rpc_timers_lock

std::once_flag g_interrupt_once;
std::once_flag g_stop_once;
} // namespace rpc_server

void StartRPC()
{
    LogDebug(VNLog::RPC, "Starting RPC\n");
    rpc_server::g_rpc_running = true;
}

void InterruptRPC()
{
    std::call_once(rpc_server::g_interrupt_once, [] {
        LogDebug(VNLog::RPC, "Interrupting RPC\n");
        rpc_server::g_rpc_running = false;
    });
}

void StopRPC()
{
    assert(!rpc_server::g_rpc_running);
    std::call_once(rpc_server::g_stop_once, [] {
        LogDebug(VNLog::RPC, "Stopping RPC\n");
        {
            std::lock_guard<std::mutex> lock(rpc_server::g_rpc_timers_lock);
            rpc_server::g_rpc_deadline_timers.clear();
        }
        DeleteAuthCookie();
        LogDebug(VNLog::RPC, "RPC stopped.\n");
    });
}

bool IsRPCRunning() { return rpc_server::g_rpc_running; }

void ThrowIfRPCStopped()
{
    if (!IsRPCRunning()) throw MakeJSONRPCError(JSONRPCErrorCode::ClientNotConnected, "Shutting down");
}

void UpdateRPCWarmupStatus(const std::string& status)
{
    std::lock_guard<std::mutex> lock(rpc_server::g_rpc_warmup_lock);
    rpc_server::g_rpc_warmup_status = status;
}

bool QueryRPCWarmup(std::string* status_out)
{
    std::lock_guard<std::mutex> lock(rpc_server::g_rpc_warmup_lock);
    if (status_out) *status_out = rpc_server::g_rpc_warmup_status;
    return rpc_server::fRPCInWarmup;
}

void EndRPCWarmup()
{
    std::lock_guard<std::mutex> lock(rpc_server::g_rpc_warmup_lock);
    assert(rpc_server::fRPCInWarmup);
    rpc_server::fRPCInWarmup = false;
}

void SetRPCTimerFactory(RPCTimerInterface* factory)
{
    std::lock_guard<std::mutex> lock(rpc_server::g_rpc_timers_lock);
    rpc_server::g_rpc_timer_factory = factory;
}

void SetRPCTimerFactoryIfUnset(RPCTimerInterface* factory)
{
    std::lock_guard<std::mutex> lock(rpc_server::g_rpc_timers_lock);
    if (!rpc_server::g_rpc_timer_factory) rpc_server::g_rpc_timer_factory = factory;
}

void ClearRPCTimerFactory(RPCTimerInterface* factory)
{
    std::lock_guard<std::mutex> lock(rpc_server::g_rpc_timers_lock);
    if (rpc_server::g_rpc_timer_factory == factory) rpc_server::g_rpc_timer_factory = nullptr;
}

void RPCRunLater(const std::string& name, std::function<void()> func, int64_t seconds)
{
    std::lock_guard<std::mutex> lock(rpc_server::g_rpc_timers_lock);
    RPCTimerInterface* factory = rpc_server::g_rpc_timer_factory;
    if (!factory) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "No timer handler registered for RPC");
    rpc_server::g_rpc_deadline_timers.erase(name);
    LogDebug(VNLog::RPC, "queue run of timer %s in %i seconds (using %s)\n", name, seconds, factory->Name());
    rpc_server::g_rpc_deadline_timers.emplace(name, factory->NewTimer(std::move(func), seconds * 1000));
}

bool DeprecatedRPCEnabled(const std::string& method)
{
    const std::vector<std::string> enabled = g_args_manager.GetStringList("-deprecatedrpc");
    return std::find(enabled.begin(), enabled.end(), method) != enabled.end();
}

// ---- Active commands ----------------------------------------------------------------------------

ActiveRPCCommandList g_active_rpc_commands;

ActiveCommandGuard::ActiveCommandGuard(const std::string& method)
{
    std::lock_guard<std::mutex> lock(g_active_rpc_commands.mutex);
    m_it = g_active_rpc_commands.commands.insert(g_active_rpc_commands.commands.end(),
                                                 ActiveRPCCommand{method, std::chrono::steady_clock::now()});
}

ActiveCommandGuard::~ActiveCommandGuard()
{
    std::lock_guard<std::mutex> lock(g_active_rpc_commands.mutex);
    g_active_rpc_commands.commands.erase(m_it);
}

// ---- Named parameters ---------------------------------------------------------------------------

namespace rpc_server {
[[noreturn]] void ThrowParamError(const std::string& message)
{
    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, message);
}
} // namespace rpc_server

JSONRPCRequest NamedToPositionalParams(const JSONRPCRequest& in,
                                       const std::vector<std::pair<std::string, bool>>& arg_names)
{
    JSONRPCRequest out = in;
    out.params = JsonValue{JsonValue::Array};

    const std::vector<std::string>& keys = in.params.MemberKeys();
    const std::vector<JsonValue>& values = in.params.MemberValues();
    std::map<std::string, const JsonValue*> named;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!named.emplace(keys[i], &values[i]).second) {
            rpc_server::ThrowParamError("Parameter " + keys[i] + " specified multiple times");
        }
    }

    // An array under "args" supplies the leading positions.
    const JsonValue* positional = nullptr;
    if (auto it = named.find("args"); it != named.end() && it->second->IsArray()) {
        positional = it->second;
        named.erase(it);
    }

    JsonValue options{JsonValue::Object}; // null once voided by the positional array
    size_t hole = 0;
    size_t initial_hole = 0;
    std::optional<std::string> initial_pattern;
    for (const auto& [pattern, named_only] : arg_names) {
        auto found = named.end();
        for (const std::string& alias : util::SplitString(pattern, "|")) {
            found = named.find(alias);
            if (found != named.end()) break;
        }
        if (named_only) {
            if (options.Size() == 0) {
                if (options.IsNull()) continue;
                if (positional && positional->Size() > hole) {
                    options.SetNull();
                    continue;
                }
            }
            if (found != named.end()) {
                if (options.HasKey(found->first)) {
                    rpc_server::ThrowParamError("Parameter " + found->first + " specified multiple times");
                }
                options.AppendMember(found->first, *found->second);
                named.erase(found);
            }
            continue;
        }
        const bool have_options = options.IsObject() && options.Size() > 0;
        if (have_options || found != named.end()) {
            for (; hole > 0; --hole) out.params.AppendElement(JsonValue{});
            if (!initial_pattern) initial_pattern = pattern;
            if (found != named.end()) {
                if (have_options) {
                    rpc_server::ThrowParamError("Parameter " + found->first + " conflicts with parameter " +
                                                options.MemberKeys().front());
                }
                out.params.AppendElement(*found->second);
                named.erase(found);
            }
            if (have_options) {
                out.params.AppendElement(std::move(options));
                options = JsonValue{JsonValue::Object};
            }
        } else {
            ++hole;
            if (out.params.Size() == 0) initial_hole = hole;
        }
    }

    if (positional) {
        if (positional->Size() > initial_hole && initial_pattern) {
            rpc_server::ThrowParamError("Parameter " + *initial_pattern +
                                        " specified twice both as positional and named argument");
        }
        JsonValue by_name = std::move(out.params);
        out.params = *positional;
        for (size_t i = positional->Size(); i < by_name.Size(); ++i) out.params.AppendElement(by_name[i]);
    }

    if (!named.empty()) {
        const std::string& key = named.begin()->first;
        if (options.IsNull()) rpc_server::ThrowParamError("Cannot specify both 'options' and named parameter " + key);
        rpc_server::ThrowParamError("Unknown named parameter " + key);
    }
    return out;
}

// ---- Executing one record -----------------------------------------------------------------------

bool ExecuteRPCCommand(const CRPCCommand& command, const JSONRPCRequest& request, JsonValue& result,
                       bool last_handler)
{
    try {
        ActiveCommandGuard active{request.method};
        if (request.params.IsObject()) {
            return command.actor(NamedToPositionalParams(request, command.arg_names), result, last_handler);
        }
        return command.actor(request, result, last_handler);
    } catch (const JsonValue::type_error& e) {
        throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, e.what());
    } catch (const std::exception& e) {
        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, e.what());
    }
}

// ---- The table ----------------------------------------------------------------------------------

/** Records copied out of the table, marked in use until destroyed so that removals wait. */
class RPCCommandTable::Snapshot
{
public:
    Snapshot(const RPCCommandTable& table, std::vector<const CRPCCommand*> records)
        : m_table{table}, m_records{std::move(records)}
    {
        std::lock_guard<std::mutex> lock(m_table.m_use_mutex);
        for (const CRPCCommand* r : m_records) ++m_table.m_in_use[r];
    }
    ~Snapshot()
    {
        {
            std::lock_guard<std::mutex> lock(m_table.m_use_mutex);
            for (const CRPCCommand* r : m_records) {
                auto it = m_table.m_in_use.find(r);
                if (--it->second == 0) m_table.m_in_use.erase(it);
            }
        }
        m_table.m_use_cv.notify_all();
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    const std::vector<const CRPCCommand*>& Records() const { return m_records; }

private:
    const RPCCommandTable& m_table;
    const std::vector<const CRPCCommand*> m_records;
};

namespace rpc_server {
RPCHelpMan getrpcinfo();
RPCHelpMan getrpcwhitelist();
RPCHelpMan help();
RPCHelpMan stop();
RPCHelpMan uptime();

const CRPCCommand* ControlCommands()
{
    static const CRPCCommand commands[] = {
        {"control", &getrpcinfo}, {"control", &getrpcwhitelist}, {"control", &help},
        {"control", &stop},       {"control", &uptime},
    };
    return commands;
}
constexpr size_t CONTROL_COMMAND_COUNT{5};
} // namespace rpc_server

RPCCommandTable::RPCCommandTable()
{
    // RegisterControlRPCCommands: the table exists from program start with the server's own commands.
    const CRPCCommand* control = rpc_server::ControlCommands();
    for (size_t i = 0; i < rpc_server::CONTROL_COMMAND_COUNT; ++i) appendCommand(control[i].name, &control[i]);
}

void RPCCommandTable::appendCommand(const std::string& name, const CRPCCommand* record)
{
    CHECK_NONFATAL(!IsRPCRunning());
    std::unique_lock<std::shared_mutex> lock(m_table_mutex);
    m_commands[name].push_back(record);
}

bool RPCCommandTable::RemoveCommand(const std::string& name, const CRPCCommand* record)
{
    bool removed = false;
    {
        std::unique_lock<std::shared_mutex> lock(m_table_mutex);
        auto it = m_commands.find(name);
        if (it == m_commands.end()) return false;
        auto& list = it->second;
        const auto old_size = list.size();
        list.erase(std::remove(list.begin(), list.end(), record), list.end());
        removed = list.size() != old_size;
    }
    if (removed) {
        // Calls that copied the record before it left the table may still be running.
        std::unique_lock<std::mutex> lock(m_use_mutex);
        m_use_cv.wait(lock, [&] { return m_in_use.find(record) == m_in_use.end(); });
    }
    return removed;
}

std::vector<std::string> RPCCommandTable::ListCommands() const
{
    std::shared_lock<std::shared_mutex> lock(m_table_mutex);
    std::vector<std::string> names;
    names.reserve(m_commands.size());
    for (const auto& [name, _] : m_commands) names.push_back(name);
    return names;
}

std::vector<const CRPCCommand*> RPCCommandTable::Copy(const std::string& name) const
{
    std::shared_lock<std::shared_mutex> lock(m_table_mutex);
    auto it = m_commands.find(name);
    if (it == m_commands.end()) return {};
    return it->second;
}

JsonValue RPCCommandTable::Execute(std::string method, const JSONRPCRequest& request) const
{
    {
        std::string status;
        if (QueryRPCWarmup(&status)) throw MakeJSONRPCError(JSONRPCErrorCode::InWarmup, status);
    }
    std::optional<Snapshot> records;
    {
        // Copy and mark under the table lock, so that a removal cannot slip in between.
        std::shared_lock<std::shared_mutex> lock(m_table_mutex);
        auto it = m_commands.find(method);
        if (it != m_commands.end()) records.emplace(*this, it->second);
    }
    if (records) {
        const auto& list = records->Records();
        for (size_t i = 0; i < list.size(); ++i) {
            JsonValue result;
            if (ExecuteRPCCommand(*list[i], request, result, i + 1 == list.size())) return result;
        }
    }
    throw MakeJSONRPCError(JSONRPCErrorCode::MethodNotFound, "Method not found");
}

JsonValue RPCCommandTable::ExecuteRequest(const JSONRPCRequest& request) const
{
    return Execute(request.method, request);
}

std::string RPCCommandTable::HelpText(const std::string& command, const JSONRPCRequest& request) const
{
    std::vector<std::pair<std::string, const CRPCCommand*>> sorted;
    std::optional<Snapshot> held;
    {
        std::shared_lock<std::shared_mutex> lock(m_table_mutex);
        std::vector<const CRPCCommand*> firsts;
        for (const auto& [name, list] : m_commands) {
            if (list.empty()) continue; // a name whose records were all removed has nothing to show
            sorted.emplace_back(list.front()->category + name, list.front());
            firsts.push_back(list.front());
        }
        held.emplace(*this, std::move(firsts));
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    JSONRPCRequest help_request = request;
    help_request.mode = JSONRPCRequest::HELP;
    help_request.params = JsonValue{};

    std::string out;
    std::string category;
    std::set<intptr_t> done;
    for (const auto& [_, record] : sorted) {
        if (record->name != command && (!command.empty() || record->category == "hidden")) continue;
        help_request.method = record->name;
        if (!done.insert(record->unique_id).second) continue;
        try {
            JsonValue scratch;
            if (record->actor) record->actor(help_request, scratch, true);
        } catch (const std::exception& e) {
            std::string text = e.what();
            if (command.empty()) {
                if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
                if (record->category != category) {
                    if (!category.empty()) out += "\n";
                    category = record->category;
                    out += "== " + CapitalizeFirst(category) + " ==\n";
                }
            }
            out += text + "\n";
        }
    }
    if (out.empty()) out = textformat::format("help: unknown command: %s\n", command);
    out.pop_back();
    return out;
}

JsonValue RPCCommandTable::ListArgConversions(const JSONRPCRequest& request) const
{
    JSONRPCRequest list_request = request;
    list_request.mode = JSONRPCRequest::ARG_MAP;
    JsonValue out{JsonValue::Array};
    for (const std::string& name : ListCommands()) {
        std::optional<Snapshot> records;
        {
            std::shared_lock<std::shared_mutex> lock(m_table_mutex);
            auto it = m_commands.find(name);
            if (it != m_commands.end()) records.emplace(*this, it->second);
        }
        if (!records) continue;
        const auto& list = records->Records();
        for (size_t i = 0; i < list.size(); ++i) {
            JsonValue result;
            if (ExecuteRPCCommand(*list[i], list_request, result, i + 1 == list.size())) {
                for (const JsonValue& row : result.MemberValues()) out.AppendElement(row);
                break;
            }
        }
    }
    return out;
}

RPCCommandTable g_rpc_command_table;

JsonValue ExecuteJSONRPCRequest(const JSONRPCRequest& request, bool catch_errors)
{
    JsonValue result;
    if (!catch_errors) {
        result = g_rpc_command_table.Execute(request.method, request);
    } else {
        try {
            result = g_rpc_command_table.ExecuteRequest(request);
        } catch (const JsonValue& error) {
            return MakeJSONRPCReply(JsonValue{}, error, request.id, request.json_version);
        } catch (const std::exception& e) {
            return MakeJSONRPCReply(JsonValue{}, MakeJSONRPCError(JSONRPCErrorCode::MiscError, e.what()), request.id,
                                    request.json_version);
        }
    }
    return MakeJSONRPCReply(std::move(result), JsonValue{}, request.id, request.json_version);
}

// ---- Control commands ---------------------------------------------------------------------------

namespace rpc_server {
using Kind = RPCResult::Kind;

RPCHelpMan getrpcinfo()
{
    return RPCHelpMan{
        "getrpcinfo",
        "\nReturns details of the RPC server.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Array, "active_commands", "All active commands",
                       {
                           {Kind::Object, "", "Information about an active command",
                            {
                                {Kind::String, "method", "The name of the RPC command"},
                                {Kind::Number, "duration", "The running time in microseconds"},
                            }},
                       }},
                      {Kind::String, "logpath", "The complete file path to the debug log"},
                  }},
        RpcExampleCli("getrpcinfo", "") + RpcExampleCurl("getrpcinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> JsonValue {
            std::lock_guard<std::mutex> lock(g_active_rpc_commands.mutex);
            JsonValue commands{JsonValue::Array};
            for (const ActiveRPCCommand& cmd : g_active_rpc_commands.commands) {
                JsonValue entry{JsonValue::Object};
                entry.PutMember("method", cmd.method);
                const auto elapsed = std::chrono::steady_clock::now() - cmd.start;
                entry.PutMember("duration",
                                int64_t{std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()});
                commands.AppendElement(std::move(entry));
            }
            JsonValue result{JsonValue::Object};
            result.PutMember("active_commands", std::move(commands));
            result.PutMember("logpath", fs::PathToString(GetGlobalLogger().FilePath()));
            return result;
        },
    };
}

RPCHelpMan getrpcwhitelist()
{
    return RPCHelpMan{
        "getrpcwhitelist",
        "\nReturns whitelisted RPCs for the current user.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::ObjectDynamic, "methods", "List of RPCs that the user is allowed to call",
                       {{Kind::None, "rpc", "Key is name of RPC method, value is null"}}},
                      {Kind::ObjectDynamic, "wallets", "List of wallets that the user is allowed to access",
                       {{Kind::None, "wallet_name", "Key is name of wallet, value is null"}}},
                  }},
        RpcExampleCli("getrpcwhitelist", "") + RpcExampleCurl("getrpcwhitelist", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            JsonValue methods{JsonValue::Object};
            for (const std::string& method : GetRPCWhitelistFor(request.user)) methods.PutMember(method, JsonValue{});
            JsonValue wallets{JsonValue::Object};
            std::string restriction;
            if (GetRestrictedWalletName(request, restriction)) {
                if (restriction != "-") wallets.PutMember(restriction, JsonValue{});
            }
            // Without a restriction the loaded wallets would be listed; this node has no wallet loader.
            JsonValue result{JsonValue::Object};
            result.PutMember("methods", std::move(methods));
            result.PutMember("wallets", std::move(wallets));
            return result;
        },
    };
}

RPCHelpMan help()
{
    return RPCHelpMan{
        "help",
        "\nList all commands, or get help for a specified command.\n",
        {
            {"command", RPCArg::Type::STR, RPCArg::DefaultHint{"all commands"}, "The command to get help on"},
        },
        {
            RPCResult{Kind::String, "", "The help text"},
            RPCResult{Kind::Any, "", ""},
        },
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            std::string command;
            if (request.params.Size() > 0) command = request.params[0].get_str();
            if (command == "dump_all_command_conversions") {
                return g_rpc_command_table.ListArgConversions(request);
            }
            return g_rpc_command_table.HelpText(command, request);
        },
    };
}

const std::string& StopText()
{
    static const std::string text{"Orrindel stopping"};
    return text;
}

RPCHelpMan stop()
{
    return RPCHelpMan{
        "stop",
        "\nRequest a graceful shutdown of Orrindel.",
        {
            {"wait", RPCArg::Type::NUM, RPCArg::Optional::OMITTED, "how long to wait in ms",
             [] {
                 RPCArgOptions opts;
                 opts.hidden = true;
                 return opts;
             }()},
        },
        RPCResult{Kind::String, "", "A string with the content '" + StopText() + "'"},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& jsonRequest) -> JsonValue {
            CHECK_NONFATAL((CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))());
            if (jsonRequest.params.Size() > 0 && jsonRequest.params[0].IsNumber()) {
                // The sleep runs on a worker that the HTTP server's stop joins: a long one would hold
                // the whole shutdown, so it is capped.
                const int64_t millis = std::min<int64_t>(jsonRequest.params[0].AsInt<int>(), MAX_STOP_WAIT_MILLIS);
                if (millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds{millis});
            }
            return StopText();
        },
    };
}

RPCHelpMan uptime()
{
    return RPCHelpMan{
        "uptime",
        "\nReturns the total uptime of the server.\n",
        {},
        RPCResult{Kind::Number, "", "The number of seconds that the server has been running"},
        RpcExampleCli("uptime", "") + RpcExampleCurl("uptime", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> JsonValue {
            return int64_t{TimeSinceStartup() / 1'000'000'000};
        },
    };
}
} // namespace rpc_server
