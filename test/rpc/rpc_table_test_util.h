#ifndef ORRINDEL_TEST_RPC_RPC_TABLE_TEST_UTIL_H
#define ORRINDEL_TEST_RPC_RPC_TABLE_TEST_UTIL_H

#include <json/json_value.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>

#include <rpc/rpc_test_util.h>

#include <string>

namespace rpc_test {

/** A fixture's own command table run against its node context (or another one), for suites that register one
 *  group of commands and call them as a client would. */
class CommandTableTest : public GlobalArgsTest
{
protected:
    RPCCommandTable m_table;
    node::NodeContext m_node;

    JsonValue Run(const std::string& method, const std::string& params, node::NodeContext* node = nullptr)
    {
        JSONRPCRequest request{Request(method, params)};
        request.context = node ? node : &m_node;
        return m_table.ExecuteRequest(request);
    }

    /** "<code> <message>" of the command's refusal. */
    std::string Refusal(const std::string& method, const std::string& params, node::NodeContext* node = nullptr)
    {
        return ThrownCodeAndMessage([&] { Run(method, params, node); });
    }
};

} // namespace rpc_test

#endif // ORRINDEL_TEST_RPC_RPC_TABLE_TEST_UTIL_H
