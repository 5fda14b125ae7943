// The decoding commands as clients call them: decodescript of any script bytes and decoderawtransaction of any bytes
// with each "iswitness" choice. Every refusal is the error object a client receives; an internal check failing
// (the script walk, the wrapping rule) is a finding. What decodescript wraps follows from its type and flags.

#include <fuzz.h>
#include <fuzz_input.h>

#include <json/json_value.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <crypto/hex_base.h>

#include <cassert>
#include <span>
#include <string>

namespace {

RPCCommandTable& RawTxFuzzTable()
{
    static RPCCommandTable table;
    static const bool ready = [] {
        AddRawTransactionRPCCommands(table);
        if (QueryRPCWarmup()) EndRPCWarmup();
        return true;
    }();
    (void)ready;
    return table;
}

JsonValue RawTxFuzzCall(const std::string& method, JsonValue params)
{
    JSONRPCRequest request;
    request.method = method;
    request.params = std::move(params);
    return RawTxFuzzTable().Execute(method, request);
}

} // namespace

FUZZ_TARGET(rawtx_decode)
{
    fuzz::FuzzInput input{buffer};
    const uint8_t mode = input.Integral<uint8_t>() % 4;
    const std::string hex = EncodeHex(input.Rest());
    JsonValue params{JsonValue::Array};
    params.AppendElement(hex);
    try {
        if (mode == 0) {
            const JsonValue decoded = RawTxFuzzCall("decodescript", std::move(params));
            const std::string& type = decoded["type"].get_str();
            if (decoded.HasKey("segwit")) assert(decoded.HasKey("p2sh"));
            if (type == "checkmodernsig" || type == "checkmodernpolicy" || type == "nulldata" ||
                type == "scripthash" || type == "witness_v1_taproot") {
                assert(!decoded.HasKey("p2sh"));
            }
            if (type.starts_with("witness_v0")) assert(!decoded.HasKey("segwit"));
            return;
        }
        if (mode != 1) params.AppendElement(mode == 2);
        const JsonValue decoded = RawTxFuzzCall("decoderawtransaction", std::move(params));
        assert(decoded["txid"].get_str().size() == 64);
    } catch (const JsonValue& error) {
        assert(error.IsObject() && error.HasKey("code") && error.HasKey("message"));
    }
}
