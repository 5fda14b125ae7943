#ifndef ORRINDEL_TEST_RPC_RPC_TEST_UTIL_H
#define ORRINDEL_TEST_RPC_RPC_TEST_UTIL_H

#include <common/args.h>
#include <json/json_value.h>
#include <rpc/request.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace rpc_test {

inline JsonValue Json(const std::string& text)
{
    JsonValue v;
    EXPECT_TRUE(v.ParseJson(text)) << text;
    return v;
}

/** The JSON-RPC error object fn throws; null (and a test failure) when it throws none. */
inline JsonValue ThrownError(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const JsonValue& error) {
        return error;
    }
    ADD_FAILURE() << "no JSON-RPC error thrown";
    return JsonValue{};
}

/** "<code> <message>" of the JSON-RPC error object fn throws; "" (and a test failure) when it throws none. */
inline std::string ThrownCodeAndMessage(const std::function<void()>& fn)
{
    const JsonValue error = ThrownError(fn);
    if (!error.IsObject()) return {};
    return std::to_string(error["code"].AsInt<int>()) + " " + error["message"].get_str();
}

/** The what() of the exception of type E that fn throws; "" (and a test failure) otherwise. */
template <typename E>
std::string ThrownText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected exception not thrown";
    return {};
}

/** A request in execute mode with positional parameters. */
inline JSONRPCRequest Request(const std::string& method, const std::string& params_json)
{
    JSONRPCRequest req;
    req.method = method;
    req.params = Json(params_json);
    return req;
}

/** Clears every forced option of the global argument manager before and after a test. */
class GlobalArgsTest : public ::testing::Test
{
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.clear(); });
    }
    static void SetDocCheck(bool on) { g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{on}); }
};

} // namespace rpc_test

#endif // ORRINDEL_TEST_RPC_RPC_TEST_UTIL_H
