// The cost of importing and listing descriptors.
//
// WalletImportRanged10000 / WalletExpandAndStore10000: importing a ranged wpkh() descriptor of an extended private
// key over the indexes 0 to 9,999 into a fresh descriptor wallet (the request's checks, the key manager's expansion
// and top-up, its records) against expanding the same 10,000 indexes with Descriptor::ExpandScripts into a cache
// and writing that cache in one SQLite transaction. Target: at most 2 times the reference.
//
// WalletListDescriptors1000 / WalletRenderDescriptors1000: listdescriptors over a wallet of 1,000 descriptors
// against rendering their public texts once, which the command must do anyway. Target: at most 1.5 times.
//
// Release build on the shared host (load about 17 on 15 cores), three repetitions, medians: the import 196 ms
// against 612 ms for the reference (0.32 times: the key manager derives each index from the end of the descriptor's
// path, the plain expansion from the root); the listing 12.4 ms against 12.1 ms for the rendering (1.02 times).

#include "bench_descriptor_wallet.h"
#include "bench_signing_setup.h"

#include <chainparams.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <wallet/context.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/rpc/backup.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int IMPORT_INDEXES{10'000};

std::shared_ptr<wallet::CWallet> BenchImportWallet()
{
    SelectChainParams(NetworkType::Regtest);
    auto wallet{std::make_shared<wallet::CWallet>(nullptr, "import", wallet::MakeInMemorySQLiteDatabase())};
    wallet->m_keypool_size = 1;
    wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    return wallet;
}

std::string BenchImportXprv()
{
    ExtPrivKey master;
    const std::vector<unsigned char> seed(32, 0x5a);
    master.SetFromSeed(seed);
    return EncodeExtendedKey(master);
}

void WalletImportRanged10000(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    JsonValue request;
    if (!request.ParseJson(R"({"desc": ")" + AppendDescriptorChecksum("wpkh(" + BenchImportXprv() + "/0/*)") +
                           R"(", "range": [0, )" + std::to_string(IMPORT_INDEXES - 1) + "]}")) {
        std::abort();
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{BenchImportWallet()};
        state.ResumeTiming();
        std::lock_guard lock{wallet->m_wallet_mutex};
        const JsonValue result{wallet::ProcessDescriptorImport(*wallet, request, 1, {})};
        if (!result["success"].IsTrue()) {
            state.SkipWithError("import refused");
            break;
        }
        state.PauseTiming();
        if (wallet->AllScriptPubKeyMans().size() != 1 ||
            (*wallet->AllScriptPubKeyMans().begin())->AllScriptPubKeys().size() != IMPORT_INDEXES) {
            state.SkipWithError("not every index imported");
            break;
        }
        state.ResumeTiming();
    }
}

void WalletExpandAndStore10000(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptors("wpkh(" + BenchImportXprv() + "/0/*)", keys, error)};
    if (parsed.size() != 1) std::abort();
    const uint256 id{DescriptorIdOf(*parsed[0])};
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{BenchImportWallet()};
        state.ResumeTiming();
        DescriptorCache cache;
        for (int i = 0; i < IMPORT_INDEXES; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!parsed[0]->ExpandScripts(i, keys, scripts, out, &cache)) std::abort();
            benchmark::DoNotOptimize(scripts);
        }
        wallet::WalletBatch batch{wallet->GetWalletDatabase()};
        if (!batch.BeginTxn() || !batch.StoreDescriptorCacheItems(id, cache) || !batch.CommitTxn()) std::abort();
    }
}

/** A descriptor wallet holding 1,000 imported descriptors of one extended public key. */
std::shared_ptr<wallet::CWallet> BenchListingWallet()
{
    bench_setup::RegtestSigningSetUp();
    auto wallet{BenchImportWallet()};
    wallet->SetWalletFlag(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    ExtPrivKey master;
    const std::vector<unsigned char> seed(32, 0x3c);
    master.SetFromSeed(seed);
    const std::string xpub{EncodeExtendedPubKey(master.ToPublic())};
    std::lock_guard lock{wallet->m_wallet_mutex};
    for (int i = 0; i < 1000; ++i) {
        JsonValue request;
        if (!request.ParseJson(R"({"desc": ")" + AppendDescriptorChecksum("wpkh(" + xpub + "/" + std::to_string(i) +
                                                                          "/*)") + R"(", "range": 2})")) {
            std::abort();
        }
        if (!wallet::ProcessDescriptorImport(*wallet, request, 1, {})["success"].IsTrue()) std::abort();
    }
    return wallet;
}

void WalletListDescriptors1000(benchmark::State& state)
{
    wallet::WalletContext context;
    context.wallets.push_back(BenchListingWallet());
    JSONRPCRequest request;
    request.wallet_restriction.clear();
    request.context = &context;
    const RPCHelpMan command{wallet::listdescriptors()};
    for (auto _ : state) {
        JsonValue result{command.HandleRequest(request)};
        if (result["descriptors"].Size() != 1000) {
            state.SkipWithError("unexpected listdescriptors reply");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

void WalletRenderDescriptors1000(benchmark::State& state)
{
    const auto wallet{BenchListingWallet()};
    bench_setup::RenderEveryDescriptor(state, *wallet);
}

} // namespace

BENCHMARK(WalletImportRanged10000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletExpandAndStore10000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListDescriptors1000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletRenderDescriptors1000)->Unit(benchmark::kMillisecond);
