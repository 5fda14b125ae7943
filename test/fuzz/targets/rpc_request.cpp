// JSON-RPC requests as the HTTP handler reads them: one request object or a batch, each parsed into a request, and
// named parameters turned into positional ones against a few argument lists of the shapes the commands declare
// (aliases, named-only options). Every failure is the error object a client receives.

#include <fuzz.h>
#include <fuzz_input.h>

#include <json/json_value.h>
#include <rpc/request.h>
#include <rpc/server.h>

#include <array>
#include <cassert>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using RpcArgNames = std::vector<std::pair<std::string, bool>>;

const std::array<RpcArgNames, 4>& RpcFuzzArgLists()
{
    static const std::array<RpcArgNames, 4> lists{{
        {},
        {{"blockhash", false}, {"verbosity|verbose", false}},
        {{"conf_target", false}, {"estimate_mode", false}, {"fee_rate", true}, {"replaceable", true}},
        {{"address|addr", false}, {"args", false}, {"options", false}, {"include_watchonly", true}},
    }};
    return lists;
}

/** An error leaves as the error object, with a code and a message. */
void CheckRpcError(const JsonValue& error)
{
    assert(error.IsObject());
    assert(error.HasKey("code") && error.HasKey("message"));
}

void RunOneRequest(const JsonValue& element, const RpcArgNames& arg_names)
{
    JSONRPCRequest request;
    try {
        request.parse(element);
    } catch (const JsonValue& error) {
        CheckRpcError(error);
        return;
    }
    assert(request.params.IsArray() || request.params.IsObject());
    if (!request.params.IsObject()) return;
    try {
        const JSONRPCRequest positional = NamedToPositionalParams(request, arg_names);
        assert(positional.params.IsArray());
        assert(positional.method == request.method);
    } catch (const JsonValue& error) {
        CheckRpcError(error);
    }
}

} // namespace

FUZZ_TARGET(rpc_request)
{
    fuzz::FuzzInput input{buffer};
    const RpcArgNames& arg_names = input.PickFrom(RpcFuzzArgLists());
    JsonValue value;
    if (!value.ParseJson(input.RestString())) return;
    if (value.IsArray()) {
        for (size_t i = 0; i < value.Size(); ++i) RunOneRequest(value[i], arg_names);
    } else {
        RunOneRequest(value, arg_names);
    }
    try {
        (void)ParseJSONRPCBatch(value);
    } catch (const std::runtime_error&) {
    }
}
