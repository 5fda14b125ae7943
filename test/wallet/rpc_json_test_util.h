// Two small readers for tests of RPC argument parsing: a JSON value written as text, and the error a call throws
// written as "<code>: <message>", so that tables of cases can state both in one line.

#ifndef ORRINDEL_TEST_WALLET_RPC_JSON_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_RPC_JSON_TEST_UTIL_H

#include <json/json_value.h>

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace rpc_json_test {

/** The value of a JSON text; an empty text is null. */
inline JsonValue J(const std::string& text)
{
    JsonValue value;
    if (!text.empty()) {
        EXPECT_TRUE(value.ParseJson(text)) << text;
    }
    return value;
}

/** "<code>: <message>" of a thrown error object, "runtime: <what>" of any other exception, "" when none is thrown. */
template <typename F>
std::string Failure(F&& call)
{
    try {
        call();
    } catch (const JsonValue& error) {
        return std::to_string(error["code"].AsInt<int>()) + ": " + error["message"].get_str();
    } catch (const std::exception& e) {
        return std::string{"runtime: "} + e.what();
    }
    return "";
}

} // namespace rpc_json_test

#endif // ORRINDEL_TEST_WALLET_RPC_JSON_TEST_UTIL_H
