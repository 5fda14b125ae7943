// The cost of reaching a wallet command and its wallet.
//
// WalletRpcWrappedListWallets / WalletRpcNodeListWallets: listwallets with one wallet loaded, run through the node's
// command table as the daemon runs it: once registered by the wallet loader (the node's chain-client copy, then the
// loader's copy that puts the wallet context into a copy of the request), and once, as the reference, registered
// directly like a node command whose request already carries the context. Same command, same reply: the difference
// is the wrapping. Target: at most 1.5 times the reference.
//
// WalletRpcCopyRequest1MB / WalletRpcParseParams1MB: the wrapper's request copy with 1 MB of parameters against
// parsing those parameters from their JSON text. Target: the copy under 20% of the parse.
//
// WalletRpcSelectByEndpoint100 / WalletRpcSelectOnly: GetWalletForJSONRPCRequest choosing the last of 100 loaded
// wallets by its "/wallet/" endpoint against choosing the only loaded wallet without one. Target: at most 3 times.
//
// Release build on the shared host under load (about 25 on 15 cores; three repetitions, medians, noisy): the wrapped
// listwallets about 0.9 us against 0.97 us for the reference (0.92 times); the 1 MB request copy 73 us against
// 827 us for the parse (8.8%); selection by endpoint among 100 wallets 64 ns against 27 ns for the only one (2.3
// times; a scan of the list instead of the lookup cache took 327 ns, 15 times).
//
// WalletRpcGetHDKeys1000 / WalletRpcRenderDescriptors1000: gethdkeys over a wallet of 1,000 descriptors (its six
// defaults and 994 watched ones of the same key) against rendering the public texts of those descriptors once, which
// the command must do anyway. Target: at most 2 times the reference. Release build, host load about 17 on 15 cores,
// three repetitions, medians: 12.4 ms against 10.8 ms (1.15 times); the descriptor is shared with each manager,
// not copied with its cache.

#include "bench_descriptor_wallet.h"
#include "bench_signing_setup.h"

#include <chainparams.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <json/json_value.h>
#include <key_io.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <wallet/context.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/rpc/hdkeys.h>
#include <wallet/rpc/util.h>
#include <wallet/rpc/wallets.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

std::shared_ptr<wallet::CWallet> BenchWalletRpcWallet(const std::string& name)
{
    // The database is stamped with the network's message start.
    SelectChainParams(NetworkType::Regtest);
    auto wallet{std::make_shared<wallet::CWallet>(nullptr, name, wallet::MakeInMemorySQLiteDatabase())};
    wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    return wallet;
}

void BenchWalletRpcExecute(benchmark::State& state, const std::string& method, const JSONRPCRequest& request)
{
    if (QueryRPCWarmup()) EndRPCWarmup();
    for (auto _ : state) {
        JsonValue result{g_rpc_command_table.Execute(method, request)};
        if (result.Size() != 1) {
            state.SkipWithError("unexpected listwallets reply");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

void WalletRpcWrappedListWallets(benchmark::State& state)
{
    node::NodeContext node;
    ArgsManager args;
    node.args = &args;
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(node)};
    std::unique_ptr<interfaces::WalletLoader> loader{wallet::MakeWalletLoaderImpl(*chain, args)};
    loader->context()->wallets.push_back(BenchWalletRpcWallet("w1"));
    loader->registerRpcs();
    JSONRPCRequest request;
    request.wallet_restriction.clear();
    request.method = "listwallets";
    BenchWalletRpcExecute(state, "listwallets", request);
    loader->context()->wallets.clear();
    loader.reset();
}

void WalletRpcNodeListWallets(benchmark::State& state)
{
    wallet::WalletContext context;
    context.wallets.push_back(BenchWalletRpcWallet("w1"));
    const CRPCCommand command{"wallet", &wallet::listwallets};
    // Under its own name, so that it cannot meet a wallet loader's copy in the table.
    const std::string method{"benchlistwallets"};
    g_rpc_command_table.appendCommand(method, &command);
    JSONRPCRequest request;
    request.wallet_restriction.clear();
    request.method = "listwallets";
    request.context = &context;
    BenchWalletRpcExecute(state, method, request);
    g_rpc_command_table.RemoveCommand(method, &command);
}

/** 1 MB of parameters: one array of strings of 1 kB, as a large batch of descriptors or raw data would be. */
std::string BenchWalletRpcParamsText()
{
    std::string text{"["};
    const std::string element(1000, 'a');
    for (int i = 0; i < 1024; ++i) text += (i ? ",\"" : "\"") + element + "\"";
    return text + "]";
}

void WalletRpcCopyRequest1MB(benchmark::State& state)
{
    JSONRPCRequest request;
    request.method = "importdescriptors";
    request.params.ParseJson(BenchWalletRpcParamsText());
    for (auto _ : state) {
        JSONRPCRequest copy{request};
        benchmark::DoNotOptimize(copy);
    }
}

void WalletRpcParseParams1MB(benchmark::State& state)
{
    const std::string text{BenchWalletRpcParamsText()};
    for (auto _ : state) {
        JsonValue params;
        if (!params.ParseJson(text)) {
            state.SkipWithError("parameters do not parse");
            break;
        }
        benchmark::DoNotOptimize(params);
    }
}

void BenchWalletRpcSelect(benchmark::State& state, int wallets, const std::string& uri, const std::string& expected)
{
    wallet::WalletContext context;
    for (int i = 0; i < wallets; ++i) context.wallets.push_back(BenchWalletRpcWallet("wallet" + std::to_string(i)));
    JSONRPCRequest request;
    request.wallet_restriction.clear();
    request.uri = uri;
    request.context = &context;
    for (auto _ : state) {
        const std::shared_ptr<wallet::CWallet> wallet{wallet::GetWalletForJSONRPCRequest(request)};
        if (wallet->GetName() != expected) {
            state.SkipWithError("wrong wallet selected");
            break;
        }
        benchmark::DoNotOptimize(wallet);
    }
}

void WalletRpcSelectByEndpoint100(benchmark::State& state)
{
    BenchWalletRpcSelect(state, 100, "/wallet/wallet99", "wallet99");
}

void WalletRpcSelectOnly(benchmark::State& state) { BenchWalletRpcSelect(state, 1, "/", "wallet0"); }

/** A descriptor wallet with its six default managers and watched ranged descriptors of its own key up to 1,000. */
std::shared_ptr<wallet::CWallet> BenchWalletRpcManyDescriptors()
{
    bench_setup::RegtestSigningSetUp();
    auto wallet{BenchWalletRpcWallet("many")};
    wallet->m_keypool_size = 1;
    wallet->SetupDescriptorScriptPubKeyMans();
    const std::set<ExtPubKey> keys{wallet->GetActiveHDPubKeys()};
    if (keys.size() != 1) std::abort();
    const std::string xpub{EncodeExtendedPubKey(*keys.begin())};
    std::lock_guard lock{wallet->m_wallet_mutex};
    for (int i = 0; wallet->AllScriptPubKeyMans().size() < 1000; ++i) {
        FlatSigningProvider provider;
        std::string error;
        auto parsed{ParseDescriptors("wpkh(" + xpub + "/" + std::to_string(i) + "/*)", provider, error,
                                     /*require_checksum=*/false)};
        if (parsed.size() != 1) std::abort();
        wallet::WalletDescriptor descriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1, 0, 0, 0};
        if (!wallet->ImportWalletDescriptor(descriptor, FlatSigningProvider{}, "", /*internal=*/false)) std::abort();
    }
    return wallet;
}

void WalletRpcGetHDKeys1000(benchmark::State& state)
{
    wallet::WalletContext context;
    context.wallets.push_back(BenchWalletRpcManyDescriptors());
    JSONRPCRequest request;
    request.wallet_restriction.clear();
    request.context = &context;
    const RPCHelpMan command{wallet::gethdkeys()};
    for (auto _ : state) {
        JsonValue result{command.HandleRequest(request)};
        if (result.Size() != 1 || result[0]["descriptors"].Size() != 1000) {
            state.SkipWithError("unexpected gethdkeys reply");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

void WalletRpcRenderDescriptors1000(benchmark::State& state)
{
    const auto wallet{BenchWalletRpcManyDescriptors()};
    bench_setup::RenderEveryDescriptor(state, *wallet);
}

} // namespace

BENCHMARK(WalletRpcGetHDKeys1000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletRpcRenderDescriptors1000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletRpcNodeListWallets);
BENCHMARK(WalletRpcWrappedListWallets);
BENCHMARK(WalletRpcParseParams1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletRpcCopyRequest1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletRpcSelectOnly);
BENCHMARK(WalletRpcSelectByEndpoint100);
