/*
 * Serves the RPC command that lists the notifiers of g_zmq_interface with their type, address and
 * mark. RegisterZMQRPCCommands puts the command into the server's table; a call then walks
 * ListNotifiers and builds one JSON object per notifier.
 */
#include <zmq/zmqrpc.h>

#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <zmq/zmqabstractnotifier.h>
#include <zmq/zmqnotificationinterface.h>

using Kind = RPCResult::Kind;

namespace {

RPCHelpMan getzmqnotifications()
{
    return RPCHelpMan{
        "getzmqnotifications",
        "\nReturns information about the active ZeroMQ notifications.\n",
        {},
        RPCResult{Kind::Array, "", "",
                  {{Kind::Object, "", "",
                    {
                        {Kind::String, "type", "Type of notification"},
                        {Kind::String, "address", "Address of the publisher"},
                        {Kind::Number, "hwm", "Outbound message high water mark"},
                    }}}},
        RpcExampleCli("getzmqnotifications", "") + RpcExampleCurl("getzmqnotifications", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> JsonValue {
            JsonValue result{JsonValue::Array};
            // The list does not change while the interface exists; start-up sets the pointer before the server
            // leaves warm-up and shutdown resets it after the server stopped.
            if (!g_zmq_interface) return result;
            // The list is a copy, but its pointers refer to notifiers the interface owns, so they
            // are used within this call only.
            for (const CZMQAbstractNotifier* notifier : g_zmq_interface->ListNotifiers()) {
                JsonValue entry{JsonValue::Object};
                entry.PutMember("type", notifier->GetType());
                entry.PutMember("address", notifier->GetAddress());
                // This is the notifier's own mark, even when it shares a socket that was set up
                // with another's.
                entry.PutMember("hwm", int64_t{notifier->GetOutboundMessageHighWaterMark()});
                result.AppendElement(std::move(entry));
            }
            return result;
        },
    };
}

const CRPCCommand g_zmq_commands[]{
    {"zmq", &getzmqnotifications},
};

} // namespace

void RegisterZMQRPCCommands(RPCCommandTable& table)
{
    // Bound by reference so that the table gets the address of the static array element and not of
    // a loop copy.
    for (const CRPCCommand& command : g_zmq_commands) table.appendCommand(command.name, &command);
}
