// The utility command tables (output scripts and message signing) in a table of the fixture's own, called as a
// client would, with every result checked against its documented shape ("-rpcdoccheck").

#ifndef ORRINDEL_TEST_UTIL_RPC_UTIL_RPC_TEST_UTIL_H
#define ORRINDEL_TEST_UTIL_RPC_UTIL_RPC_TEST_UTIL_H

#include <json/json_value.h>
#include <rpc/output_script.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/signmessage.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util_rpc_test {

/** The compressed public keys of the private keys 1 and 2, and the uncompressed key of 1, in hex. */
inline const std::string KEY_1{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
inline const std::string KEY_2{"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"};
inline const std::string KEY_1_UNCOMPRESSED{
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};

class UtilCommandsTest : public rpc_test::GlobalArgsTest
{
protected:
    RPCCommandTable m_table;

    static void SetUpTestSuite()
    {
        if (QueryRPCWarmup()) EndRPCWarmup();
    }

    void SetUp() override
    {
        rpc_test::GlobalArgsTest::SetUp();
        SetDocCheck(true);
        AddOutputScriptRPCCommands(m_table);
        AddSignMessageRPCCommands(m_table);
    }

    JsonValue Run(const std::string& method, const std::string& params)
    {
        return m_table.ExecuteRequest(rpc_test::Request(method, params));
    }

    /** "<code> <message>" of the command's refusal. */
    std::string Refusal(const std::string& method, const std::string& params)
    {
        return rpc_test::ThrownCodeAndMessage([&] { Run(method, params); });
    }

    static std::vector<std::string> Keys(const JsonValue& object) { return object.MemberKeys(); }
};

} // namespace util_rpc_test

#endif // ORRINDEL_TEST_UTIL_RPC_UTIL_RPC_TEST_UTIL_H
