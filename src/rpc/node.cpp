#include <rpc/node.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <httpserver.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <server_options.h>
#include <support/lockedpool.h>
#include <textformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/time.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using Kind = RPCResult::Kind;

namespace {

/** The largest mock time: the most whole seconds whose count of nanoseconds fits a signed 64-bit integer. */
constexpr int64_t MAX_MOCK_TIME_SECONDS{std::numeric_limits<int64_t>::max() / 1'000'000'000};
/** The largest scheduler shift of "mockscheduler". */
constexpr int64_t MAX_SCHEDULER_SHIFT_SECONDS{3600};

RPCHelpMan getmemoryinfo()
{
    return RPCHelpMan{
        "getmemoryinfo",
        "Returns an object containing information about memory usage.\n",
        {
            {"mode", RPCArg::Type::STR, RPCArg::Default{"stats"},
             "determines what kind of information is returned.\n"
             "  - \"stats\" returns general statistics about memory usage in the daemon.\n"
             "  - \"mallocinfo\" returns an XML string describing low-level heap state (only available if compiled "
             "with glibc)."},
        },
        {
            RPCResult{"mode \"stats\"", Kind::Object, "", "",
                      {
                          {Kind::Object, "locked", "Information about locked memory manager",
                           {
                               {Kind::Number, "used", "Number of bytes used"},
                               {Kind::Number, "free", "Number of bytes available in current arenas"},
                               {Kind::Number, "total", "Total number of bytes managed"},
                               {Kind::Number, "locked",
                                "Amount of bytes that succeeded locking. If this number is smaller than total, locking "
                                "pages failed at some point and key data could be swapped to disk."},
                               {Kind::Number, "chunks_used", "Number allocated chunks"},
                               {Kind::Number, "chunks_free", "Number unused chunks"},
                           }},
                      }},
            RPCResult{"mode \"mallocinfo\"", Kind::String, "", "\"<malloc version=\"1\">...\""},
        },
        RpcExampleCli("getmemoryinfo", "") + RpcExampleCurl("getmemoryinfo", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> JsonValue {
            const std::string& mode{self.ArgValue<const std::string&>("mode")};
            if (mode == "stats") {
                const LockedPool::Stats stats{GetGlobalLockedPool().GetStats()};
                JsonValue locked{JsonValue::Object};
                locked.PutMember("used", uint64_t{stats.used});
                locked.PutMember("free", uint64_t{stats.free});
                locked.PutMember("total", uint64_t{stats.total});
                locked.PutMember("locked", uint64_t{stats.locked});
                locked.PutMember("chunks_used", uint64_t{stats.chunks_used});
                locked.PutMember("chunks_free", uint64_t{stats.chunks_free});
                JsonValue result{JsonValue::Object};
                result.PutMember("locked", std::move(locked));
                return result;
            }
            if (mode == "mallocinfo") {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "mallocinfo mode not available");
            }
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "unknown mode " + mode);
        },
    };
}

RPCHelpMan logging()
{
    return RPCHelpMan{
        "logging",
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently being debug "
        "logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: " +
            GetGlobalLogger().ListCategoryNames() +
            "\n"
            "In addition, the following are available as category names with special meanings:\n"
            "  - \"all\",  \"1\" : represent all logging categories.\n",
        {
            {"include", RPCArg::Type::ARR, RPCArg::Optional::OMITTED, "The categories to add to debug logging",
             {{"include_category", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "the valid logging category"}}},
            {"exclude", RPCArg::Type::ARR, RPCArg::Optional::OMITTED, "The categories to remove from debug logging",
             {{"exclude_category", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "the valid logging category"}}},
        },
        RPCResult{Kind::ObjectDynamic, "", "keys are the logging categories, and values indicates its status",
                  {{Kind::Bool, "category", "if being debug logged or not. false:inactive, true:active"}}},
        RpcExampleCli("logging", "\"[\\\"all\\\"]\" \"[\\\"http\\\"]\"") +
            RpcExampleCurl("logging", "[\"all\"], [\"libevent\"]"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            VNLog::Logger& logger{GetGlobalLogger()};
            const uint64_t before{logger.GetCategoryMask()};
            if (request.params[0].IsArray()) ApplyLogCategoryList(request.params[0], /*enable=*/true);
            if (request.params[1].IsArray()) ApplyLogCategoryList(request.params[1], /*enable=*/false);
            // libevent keeps a debug switch of its own, which follows the category only when it is told.
            if (((before ^ logger.GetCategoryMask()) & VNLog::LIBEVENT) != 0) {
                SetLibeventDebugLogging(logger.IsCategoryEnabled(VNLog::LIBEVENT));
            }
            JsonValue result{JsonValue::Object};
            for (const VNLog::CategoryState& state : logger.ListCategoryStates()) {
                result.PutMember(state.name, state.enabled);
            }
            return result;
        },
    };
}

RPCHelpMan getindexinfo()
{
    return RPCHelpMan{
        "getindexinfo",
        "\nReturns the status of one or all available indices currently running in the node.\n",
        {
            {"index_name", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
             "Filter results for an index with a specific name."},
        },
        RPCResult{Kind::ObjectDynamic, "", "",
                  {{Kind::Object, "name", "The name of the index",
                    {
                        {Kind::Bool, "synced", "Whether the index is synced or not"},
                        {Kind::Number, "best_block_height", "The block height to which the index is synced"},
                    }}}},
        RpcExampleCli("getindexinfo", "") + RpcExampleCurl("getindexinfo", "") +
            RpcExampleCli("getindexinfo", "txindex") + RpcExampleCurl("getindexinfo", "\"txindex\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::string* filter{self.OptionalArg<const std::string*>("index_name")};
            JsonValue result{JsonValue::Object};
            for (IndexSummary& summary : CollectIndexSummaries(EnsureAnyNodeContext(request.context))) {
                result.MergeMembers(IndexSummaryObject(std::move(summary), filter ? *filter : std::string{}));
            }
            return result;
        },
    };
}

RPCHelpMan getgeneralinfo()
{
    return RPCHelpMan{
        "getgeneralinfo",
        "Returns data about the vellnor daemon.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::String, "clientversion", "Client version"},
                      {Kind::String, "useragent", "Client name"},
                      {Kind::String, "datadir", "Data directory path"},
                      {Kind::String, "blocksdir", "Blocks directory path"},
                      {Kind::Number, "startuptime", "Startup time"},
                  }},
        RpcExampleCli("getgeneralinfo", "") + RpcExampleCurl("getgeneralinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const ArgsManager& args{EnsureAnyNodeArgs(request.context)};
            // The start moves with a mock time: it is the node clock's now less the time the process has run.
            const int64_t now_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(NodeClock::now().time_since_epoch()).count()};
            JsonValue result{JsonValue::Object};
            result.PutMember("clientversion", FullVersionString());
            result.PutMember("useragent", g_network_version_string);
            result.PutMember("datadir", fs::PathToString(args.GetDataDirectory(/*network=*/true)));
            result.PutMember("blocksdir", fs::PathToString(args.GetBlocksDirectory()));
            result.PutMember("startuptime", int64_t{(now_ns - TimeSinceStartup()) / 1'000'000'000});
            return result;
        },
    };
}

RPCHelpMan setmocktime()
{
    return RPCHelpMan{
        "setmocktime",
        "\nSet the local time to given timestamp (-regtest only)\n",
        {
            {"timestamp", RPCArg::Type::NUM, RPCArg::Optional::NO,
             std::string{server_options::UNIX_EPOCH_TIME} + "\nPass 0 to go back to using the system time."},
        },
        RPCResult{Kind::None, "", ""},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            if (!CurrentChainParams().MockableChain()) {
                throw std::runtime_error("setmocktime is for regression testing (-regtest mode) only");
            }
            // Under cs_main, so that no validation step sees the clock change halfway through.
            std::lock_guard lock{cs_main};
            const int64_t time{request.params[0].AsInt<int64_t>()};
            if (time < 0 || time > MAX_MOCK_TIME_SECONDS) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       textformat::format("Mocktime must be in the range [0, %s], not %s.",
                                                          MAX_MOCK_TIME_SECONDS, time));
            }
            SetMockTime(time);
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            for (const auto& client : node.chain_client_list) client->applyMockTime(time);
            return JsonValue{};
        },
    };
}

RPCHelpMan mockscheduler()
{
    return RPCHelpMan{
        "mockscheduler",
        "\nBump the scheduler into the future (-regtest only)\n",
        {
            {"delta_time", RPCArg::Type::NUM, RPCArg::Optional::NO,
             "Number of seconds to forward the scheduler into the future."},
        },
        RPCResult{Kind::None, "", ""},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            if (!CurrentChainParams().MockableChain()) {
                throw std::runtime_error("mockscheduler is for regression testing (-regtest mode) only");
            }
            const int64_t delta{request.params[0].AsInt<int64_t>()};
            if (delta < 1 || delta > MAX_SCHEDULER_SHIFT_SECONDS) {
                throw std::runtime_error("delta_time must be between 1 and 3600 seconds (1 hr)");
            }
            const std::chrono::seconds shift{delta};
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            CHECK_NONFATAL(node_context.scheduler)->AdvanceMockTime(shift);
            // The tasks now due may queue validation callbacks; they have run when the command answers.
            CHECK_NONFATAL(node_context.validation_signals)->SyncWithValidationInterfaceQueue();
            for (const auto& client : node_context.chain_client_list) client->schedulerMockForward(shift);
            return JsonValue{};
        },
    };
}

RPCHelpMan format()
{
    return RPCHelpMan{
        "format",
        "\nFormat data we have about an RPC command in the format specified\n",
        {
            {"command", RPCArg::Type::STR, RPCArg::Optional::NO, "Command to query"},
            {"output", RPCArg::Type::STR, RPCArg::Optional::NO, "Output format. Accepted values: args_cli"},
        },
        RPCResult{Kind::String, "data", "Formated data about command"},
        "",
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::string& command{self.ArgValue<const std::string&>("command")};
            // The copy keeps the method "format" and the parameters: the queried command's help path reads the
            // wanted format from the second one.
            JSONRPCRequest help_request{request};
            help_request.mode = JSONRPCRequest::HELP;
            try {
                g_rpc_command_table.Execute(command, help_request);
            } catch (const JsonValue& error) {
                return error["message"];
            }
            return JsonValue{};
        },
    };
}

const char* const ECHO_DESCRIPTION{
    "\nSimply echo back the input arguments. This command is for testing.\n"
    "\nIt will return an internal bug report when arg9='trigger_internal_bug' is passed.\n"
    "\nThe difference between echo and echojson is that echojson has argument conversion enabled in the client-side "
    "table in vellnor-cli and the GUI. There is no server-side difference."};

/** The one description behind "echo" and "echojson". */
RPCHelpMan echo(const std::string& name)
{
    std::vector<RPCArg> args;
    RPCArgOptions any_kind;
    any_kind.skip_type_check = true;
    for (int i = 0; i < 10; ++i) {
        args.emplace_back("arg" + std::to_string(i), RPCArg::Type::STR, RPCArg::Optional::OMITTED, "", any_kind);
    }
    return RPCHelpMan{
        name,
        ECHO_DESCRIPTION,
        std::move(args),
        RPCResult{Kind::Any, "", "Returns whatever was passed in"},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            if (request.params[9].IsString()) {
                CHECK_NONFATAL(request.params[9].get_str() != "trigger_internal_bug");
            }
            return request.params;
        },
    };
}

RPCHelpMan echo() { return echo("echo"); }
RPCHelpMan echojson() { return echo("echojson"); }

RPCHelpMan echoipc()
{
    return RPCHelpMan{
        "echoipc",
        "\nEcho back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n",
        {{"arg", RPCArg::Type::STR, RPCArg::Optional::NO, "The string to echo"}},
        RPCResult{Kind::String, "echo", "The echoed string."},
        RpcExampleCli("echoipc", "\"Hello world\"") + RpcExampleCurl("echoipc", "\"Hello world\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            interfaces::Init& init{*CHECK_NONFATAL(EnsureAnyNodeContext(request.context).init_interface)};
            // This daemon has no IPC facility (init.ipc() answers none), so the echo object is always local.
            const std::unique_ptr<interfaces::Echo> echo{init.makeEcho()};
            return CHECK_NONFATAL(echo)->echo(self.ArgValue<const std::string&>("arg"));
        },
    };
}

} // namespace

void ApplyLogCategoryList(const JsonValue& list, bool enable)
{
    VNLog::Logger& logger{GetGlobalLogger()};
    for (const JsonValue& element : list.AsArray().MemberValues()) {
        const std::string& name{element.get_str()};
        const bool known{enable ? logger.EnableCategoryByName(name) : logger.DisableCategoryByName(name)};
        if (!known) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "unknown logging category " + name);
    }
}

JsonValue IndexSummaryObject(IndexSummary summary, std::string filter)
{
    JsonValue result{JsonValue::Object};
    if (!filter.empty() && filter != summary.name) return result;
    JsonValue entry{JsonValue::Object};
    entry.PutMember("synced", summary.synced);
    entry.PutMember("best_block_height", summary.best_block_height);
    result.PutMember(std::move(summary.name), std::move(entry));
    return result;
}

void AddNodeRPCCommands(RPCCommandTable& table)
{
    static const CRPCCommand commands[]{
        {"control", &getmemoryinfo},
        {"control", &getgeneralinfo},
        {"control", &logging},
        {"util", &getindexinfo},
        {"hidden", &setmocktime},
        {"hidden", &mockscheduler},
        {"hidden", &format},
        {"hidden", static_cast<RPCHelpMan (*)()>(&echo)},
        {"hidden", &echojson},
        {"hidden", &echoipc},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
