/*
 * Adds one command that renders the process-wide mempool statistics collector as JSON; its handler
 * ignores the request, and registration, done before the server runs, hands the table a pointer to
 * a static entry through which the command is later found.
 */
#include <rpc/mempool_stats.h>

#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <stats/mempool_stats.h>

using Kind = RPCResult::Kind;

namespace {

RPCHelpMan getmempoolstats()
{
    return RPCHelpMan{
        "getmempoolstats",
        "\nReturns the collected mempool statistics (non-linear non-interpolated samples).\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::NumberTime, "time_from", "Timestamp, first sample"},
                      {Kind::NumberTime, "time_to", "Timestamp, last sample"},
                      {Kind::Array, "samples", "",
                       {{Kind::ArrayFixed, "", "",
                         {
                             {Kind::Number, "", "Sample time in seconds (relative to other sample times only)"},
                             {Kind::Number, "", "Number of transactions in the memory pool"},
                             {Kind::Number, "", "Memory usage by memory pool"},
                             {Kind::Number, "", "Minimum fee per kB"},
                         }}}},
                  }},
        RpcExampleCli("getmempoolstats", "") + RpcExampleCurl("getmempoolstats", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> JsonValue {
            // The collector is the process's own, not the node context's: it samples whichever pool is active.
            return MempoolStatsToJson(GetMempoolStatsCollector());
        },
    };
}

} // namespace

void RegisterMempoolStatsRPCCommands(RPCCommandTable& table)
{
    // The table is given the address of each element, so the array needs static lifetime: with
    // automatic storage those pointers would dangle as soon as this function returned. A command
    // added here is registered by the loop below without further change.
    static const CRPCCommand commands[]{
        {"stats", &getmempoolstats},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
