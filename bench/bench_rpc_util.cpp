// The per-request cost of the RPC framework: every request builds its command's description from the factory and
// runs the count and kind checks before the handler; "help" builds one description per command. And the utility
// command "deriveaddresses" over 1,000 positions (the note at BM_RpcDeriveAddresses1000).
//
// Release build on the shared development host under load (about 22 on 8 cores), several runs: the no-argument
// command about 0.35-0.6 us per call, the command with a named options object about 5-7 us per call, and the help
// listing of 150 descriptions about 6.5-8 ms. The reference is the HTTP round trip of one JSON-RPC request
// (bench_http), of which the framework should take under 10%. The options case is dominated by building the
// description itself (allocating and copying its strings, arguments and results from the factory's lists).

#include <key.h>
#include <key_io.h>
#include <rpc/output_script.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>

#include "bench_signing_setup.h"

#include <benchmark/benchmark.h>

#include <cassert>
#include <string>
#include <vector>

namespace bench_rpc_util {

using Type = RPCArg::Type;
using Optional = RPCArg::Optional;
using Kind = RPCResult::Kind;

/** A command without arguments, like "getblockcount". */
RPCHelpMan BenchBlockCount()
{
    return RPCHelpMan{
        "getblockcount",
        "\nReturns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n",
        {},
        RPCResult{Kind::Number, "", "The current block count"},
        RpcExampleCli("getblockcount", "") + RpcExampleCurl("getblockcount", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) { return JsonValue{840000}; }};
}

/** A command with a positional argument and an options object whose fields may be named parameters. */
RPCHelpMan BenchSendLike()
{
    return RPCHelpMan{
        "bumpfee",
        "\nBumps the fee of a transaction.\n",
        {
            {"txid", Type::STR_HEX, Optional::NO, "The txid to be bumped"},
            {"options", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "",
             {
                 {"conf_target", Type::NUM, RPCArg::DefaultHint{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
                 {"fee_rate", Type::AMOUNT, RPCArg::DefaultHint{"not set, falls back to wallet fee estimation"}, "Fee rate"},
                 {"replaceable", Type::BOOL, RPCArg::Default{true}, "Whether the new transaction should be replaceable"},
                 {"estimate_mode", Type::STR, RPCArg::Default{"unset"}, "The fee estimate mode"},
                 {"outputs", Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}}, "New outputs",
                  {{"address", Type::STR, Optional::OMITTED, "The address"}}},
                 {"original_change_index", Type::NUM, RPCArg::DefaultHint{"not set"}, "The change output index"},
             }},
        },
        RPCResult{Kind::Object, "", "", {
            {Kind::StringHex, "txid", "The id of the new transaction."},
            {Kind::StringAmount, "origfee", "The fee of the replaced transaction."},
            {Kind::StringAmount, "fee", "The fee of the new transaction."},
            {Kind::Array, "errors", "Errors encountered during processing (may be empty).", {{Kind::String, "", ""}}},
        }},
        RpcExampleCli("bumpfee", "<txid>") + RpcExampleCliNamed("bumpfee", {{"txid", "<txid>"}, {"fee_rate", 10}}) +
            RpcExampleCurlNamed("bumpfee", {{"txid", "<txid>"}, {"fee_rate", 10}}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) {
            const std::string& txid = self.ArgValue<const std::string&>("txid");
            const JsonValue* options = self.OptionalArg<const JsonValue*>("options");
            if (options) {
                CheckObjectKeys(*options,
                                {{"conf_target", {false, JsonValue::Number}},
                                 {"fee_rate", {true, JsonValue::Null}},
                                 {"replaceable", {false, JsonValue::Bool}},
                                 {"estimate_mode", {false, JsonValue::String}},
                                 {"outputs", {false, JsonValue::Array}},
                                 {"original_change_index", {false, JsonValue::Number}}},
                                /*allow_null=*/true, /*strict=*/true);
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("txid", txid);
            result.AppendMember("origfee", 1000);
            result.AppendMember("fee", options ? (*options)["fee_rate"] : JsonValue{});
            result.AppendMember("errors", JsonValue{JsonValue::Array});
            return result;
        }};
}

/** A typical command of the full listing, varied by index. */
RPCHelpMan BenchListed(int i)
{
    return RPCHelpMan{
        "command" + std::to_string(i),
        "\nDoes the work of command " + std::to_string(i) + ".\nIt takes a few arguments and returns an object.\n",
        {
            {"blockhash", Type::STR_HEX, Optional::NO, "The block hash"},
            {"verbosity", Type::NUM, RPCArg::Default{1}, "0 for hex, 1 for an object, 2 for details"},
            {"filter", Type::ARR, Optional::OMITTED, "Only these entries",
             {{"entry", Type::OBJ, Optional::OMITTED, "", {{"key", Type::STR, Optional::NO, "The key"}, {"n", Type::NUM, Optional::NO, "Count"}}}}},
        },
        {
            RPCResult{"for verbosity = 0", Kind::StringHex, "", "The serialized data"},
            RPCResult{"for verbosity = 1", Kind::Object, "", "", {
                {Kind::StringHex, "hash", "the block hash"},
                {Kind::Number, "height", "The block height or index"},
                {Kind::NumberTime, "time", "The block time"},
                {Kind::Array, "tx", "The transaction ids", {{Kind::StringHex, "", "The transaction id"}}},
                {Kind::StringHex, "previousblockhash", /*optional=*/true, "The hash of the previous block"},
            }},
        },
        RpcExampleCli("command" + std::to_string(i), "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"") +
            RpcExampleCurl("command" + std::to_string(i), "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""),
        [](const RPCHelpMan&, const JSONRPCRequest&) { return JsonValue{}; }};
}

void BM_RpcNoArgumentCommand(benchmark::State& state)
{
    JSONRPCRequest request;
    request.method = "getblockcount";
    for (auto _ : state) {
        benchmark::DoNotOptimize(BenchBlockCount().HandleRequest(request));
    }
}
BENCHMARK(BM_RpcNoArgumentCommand);

void BM_RpcOptionsObjectByName(benchmark::State& state)
{
    // The command table has already placed the named options at the options object's position.
    JSONRPCRequest request;
    request.method = "bumpfee";
    request.params.ParseJson(R"(["d5ada064c6417ca25c4308bd158c34b77e1c0eca2a73cda16c737e7424afba2f",)"
                             R"({"fee_rate":10,"replaceable":false,"conf_target":6}])");
    for (auto _ : state) {
        benchmark::DoNotOptimize(BenchSendLike().HandleRequest(request));
    }
}
BENCHMARK(BM_RpcOptionsObjectByName);

void BM_RpcHelpListing150(benchmark::State& state)
{
    JSONRPCRequest request;
    request.mode = JSONRPCRequest::HELP;
    request.params = JsonValue{};
    for (auto _ : state) {
        std::string listing;
        for (int i = 0; i < 150; ++i) {
            try {
                BenchListed(i).HandleRequest(request);
            } catch (const std::runtime_error& e) {
                listing += e.what();
            }
        }
        benchmark::DoNotOptimize(listing);
    }
}
BENCHMARK(BM_RpcHelpListing150)->Unit(benchmark::kMicrosecond);

// "deriveaddresses" of wpkh(xpub/0/*) over [0,999] through the command table (description, checks,
// parse, 1,000 expansions, address text, JSON reply) against its reference, the 1,000 expansions of the parsed
// descriptor alone; goal a ratio of at most 1.3. Release build on the shared host (load average 8-12), five runs
// each: the command 67-78 ms (median 73.2 ms), the reference 63-76 ms (median 72.7 ms), a ratio of 1.01 by the
// medians and 1.06 by the fastest runs. Two public derivations per position dominate both; the address text, the
// parse and the reply are within the noise.

/** wpkh() over an extended public key of a fixed seed, with its checksum. */
std::string RangeDescriptor()
{
    ExtPrivKey master;
    master.SetFromSeed(std::vector<unsigned char>(32, 0x5a));
    return AppendDescriptorChecksum("wpkh(" + EncodeExtendedPubKey(master.ToPublic()) + "/0/*)");
}

void BM_RpcDeriveAddresses1000(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    if (QueryRPCWarmup()) EndRPCWarmup();
    RPCCommandTable table;
    AddOutputScriptRPCCommands(table);
    JSONRPCRequest request;
    request.method = "deriveaddresses";
    request.params.ParseJson("[\"" + RangeDescriptor() + "\",[0,999]]");
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.ExecuteRequest(request));
    }
}
BENCHMARK(BM_RpcDeriveAddresses1000)->Unit(benchmark::kMillisecond);

void BM_RpcDeriveAddresses1000Reference(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    FlatSigningProvider keys;
    std::string error;
    const auto descriptors = ParseDescriptors(RangeDescriptor(), keys, error, /*require_checksum=*/true);
    assert(descriptors.size() == 1);
    for (auto _ : state) {
        for (uint32_t i = 0; i < 1000; ++i) {
            FlatSigningProvider out;
            std::vector<CScript> scripts;
            benchmark::DoNotOptimize(descriptors.front()->ExpandScripts(i, keys, scripts, out));
            benchmark::DoNotOptimize(scripts);
        }
    }
}
BENCHMARK(BM_RpcDeriveAddresses1000Reference)->Unit(benchmark::kMillisecond);

} // namespace bench_rpc_util
