// The mempool commands' own cost over what they call.
//
// MempoolListingVerbose / MempoolListingTxids: getrawmempool's two forms over 50,000 entries in chains of 25. The
// verbose form walks every entry's in-pool ancestors for "bip125-replaceable"; the txid list (one sort, one text
// per entry) is its floor. MempoolTestAcceptPackage / MempoolSubmitPackageTestOnly: testmempoolaccept of a chain of
// 25 signed transactions (decoding, the command's result building) against the bare test-mode package acceptance
// it wraps; the ratio should be near 1.
//
// Release build on the shared host under load (about 14 on 8 cores; three repetitions, noisy), CPU time: the
// verbose listing about 40,000 entries per second against 640,000 for the txid list (16 times the floor: every
// entry walks up to 24 ancestors and builds 17 members); testmempoolaccept about 1.8 ms per package against 1.4 ms
// for bare test-mode acceptance (ratio about 1.3: decoding 25 transactions, hashing them anew and building the
// replies).
//
// MempoolSummaryHistogram / MempoolSummaryAggregateWalk: getmempoolinfo with the 45 default fee-rate groups over the
// same 50,000 entries, against the floor of one walk of the pool reading the fee and size aggregates the grouping
// reads (own, with ancestors, with descendants). Release build, shared host at load 20-23 (noisy), CPU time: about
// 17-19 ms per call against 13.5-14 ms for the walk, 1.25-1.35 times the floor.

#include <rpc/mempool.h>

#include <benchmark/benchmark.h>

#include <core_io.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <random.h>
#include <rpc/server.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace regtest_chain;

constexpr size_t LISTING_ENTRIES{50'000};
constexpr size_t LISTING_CHAIN{25};

struct MempoolRpcBenchDir {
    fs::path path{fs::temp_directory_path() /
                  fs::PathFromString("orrindel_bench_mempool_rpc_" + std::to_string(FastRandomContext{}.Next64()))};
    MempoolRpcBenchDir() { fs::create_directories(path); }
    ~MempoolRpcBenchDir() { fs::remove_all(path); }
};

/** A regtest chainstate manager on the genesis block with an attached pool. */
struct MempoolRpcBenchNode {
    std::unique_ptr<const CChainParams> params{CChainParams::CreateRegtest({})};
    MempoolRpcBenchDir scratch;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    node::NodeContext node;

    MempoolRpcBenchNode()
    {
        bilingual_str error;
        kernel::MemPoolOptions opts;
        opts.size_limit_bytes = int64_t{4} << 30;
        node.mempool = std::make_unique<CTxMemPool>(opts, error);
        node.chainman = chainstate_setup::MakeChainstateManager(scratch.path, *params, notifications, interrupt);
        {
            std::lock_guard lock{cs_main};
            Chainstate& chainstate{node.chainman->CreateInitialChainstate(node.mempool.get())};
            chainstate.OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.CreateCoinsCache(64 << 20);
            chainstate.LoadGenesisBlock();
        }
        BlockValidationState state;
        node.chainman->CurrentChainstate().ActivateBestChain(state);
    }
    ~MempoolRpcBenchNode()
    {
        node.chainman.reset();
        node.mempool.reset();
    }
};

/** Fills the pool with unsigned chains (the listing never checks scripts), every fourth chain signalling
 *  replaceability at its root so the ancestor walk finds both answers. */
void FillListingPool(CTxMemPool& pool)
{
    CScript script;
    script.AppendOpcode(OP_TRUE);
    std::lock_guard lock{pool.cs_mempool};
    CTransactionRef prev;
    for (size_t i = 0; i < LISTING_ENTRIES; ++i) {
        CMutableTransaction mtx;
        if (i % LISTING_CHAIN == 0) {
            uint256 coin;
            const uint64_t n{i};
            std::memcpy(coin.data(), &n, sizeof(n));
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(coin), 0});
            if (i / LISTING_CHAIN % 4 == 0) mtx.vin.back().nSequence = CTxIn::SEQUENCE_FINAL - 2;
        } else {
            mtx.vin.emplace_back(COutPoint{prev->GetHash(), 0});
        }
        mtx.vout.emplace_back(CAmount(1'000'000 - i % LISTING_CHAIN * 1000), script);
        prev = MakeTransactionRef(std::move(mtx));
        auto changes{pool.BeginChanges()};
        const auto staged{changes->AddEntry(prev, CAmount(200 + (i * 7919) % 5000), int64_t(i), 1, pool.GetSequence(),
                                            {}, false, 0, 4, TxLockPoints{})};
        if (!changes->CachedAncestors(staged, pool.GetOptions().limits)) std::abort();
        changes->Commit();
        pool.TakeSequence();
    }
}

void TimeListing(benchmark::State& state, bool verbose)
{
    MempoolRpcBenchNode bench;
    FillListingPool(*bench.node.mempool);
    for (auto _ : state) {
        const JsonValue listing{MempoolEntriesToJSON(*bench.node.chainman, *bench.node.mempool, verbose, false)};
        if (listing.Size() != LISTING_ENTRIES) {
            state.SkipWithError("the listing missed entries");
            break;
        }
        benchmark::DoNotOptimize(listing);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(LISTING_ENTRIES));
}

void MempoolListingVerbose(benchmark::State& state) { TimeListing(state, true); }
void MempoolListingTxids(benchmark::State& state) { TimeListing(state, false); }

/** A chain of 101 blocks and a chain of 25 signed spends of its first coinbase, not yet in any pool. */
struct PackageWorkload {
    SpendKey key{SpendKey::Ecdsa(9)};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    Package package;
    JsonValue hexes{JsonValue::Array};

    explicit PackageWorkload(const CChainParams& params)
    {
        ChainBuilder builder{params, key.Script()};
        blocks = builder.Extend(builder.GenesisHash(), 101);
        Utxo coin{OutputOf(*blocks[0]->vtx[0], 0, key)};
        for (size_t i = 0; i < LISTING_CHAIN; ++i) {
            const CTransactionRef tx{MakeTransactionRef(SignedSpend({coin}, key, 10'000))};
            coin = OutputOf(*tx, 0, key);
            package.push_back(tx);
            hexes.AppendElement(EncodeHexTransaction(*tx));
        }
    }
};

template <typename Work>
void TimePackage(benchmark::State& state, Work work)
{
    MempoolRpcBenchNode bench;
    const PackageWorkload workload{*bench.params};
    for (const auto& block : workload.blocks) bench.node.chainman->ProcessNewBlock(block, true, true, nullptr);
    for (auto _ : state) {
        if (!work(bench, workload)) {
            state.SkipWithError("the package was not acceptable");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(LISTING_CHAIN));
}

void MempoolTestAcceptPackage(benchmark::State& state)
{
    RPCCommandTable table;
    AddMempoolRPCCommands(table);
    if (QueryRPCWarmup()) EndRPCWarmup();
    TimePackage(state, [&](MempoolRpcBenchNode& bench, const PackageWorkload& workload) {
        JSONRPCRequest request;
        request.method = "testmempoolaccept";
        request.params = JsonValue{JsonValue::Array};
        request.params.AppendElement(workload.hexes);
        request.context = &bench.node;
        const JsonValue results{table.Execute("testmempoolaccept", request)};
        return results.Size() == LISTING_CHAIN && results[LISTING_CHAIN - 1]["allowed"].IsTrue();
    });
}

void MempoolSubmitPackageTestOnly(benchmark::State& state)
{
    TimePackage(state, [](MempoolRpcBenchNode& bench, const PackageWorkload& workload) {
        std::lock_guard lock{cs_main};
        const PackageAcceptResult result{SubmitPackageToMempool(bench.node.chainman->CurrentChainstate(),
                                                                *bench.node.mempool, workload.package,
                                                                /*test_accept=*/true, std::nullopt)};
        return result.m_package_state.IsValid();
    });
}

void MempoolSummaryHistogram(benchmark::State& state)
{
    MempoolRpcBenchNode bench;
    FillListingPool(*bench.node.mempool);
    for (auto _ : state) {
        const JsonValue summary{MempoolSummaryToJSON(*bench.node.mempool, DEFAULT_FEE_HISTOGRAM_BOUNDS)};
        if (summary["size"].AsInt<uint64_t>() != LISTING_ENTRIES) {
            state.SkipWithError("the summary missed entries");
            break;
        }
        benchmark::DoNotOptimize(summary);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(LISTING_ENTRIES));
}

void MempoolSummaryAggregateWalk(benchmark::State& state)
{
    MempoolRpcBenchNode bench;
    FillListingPool(*bench.node.mempool);
    const CTxMemPool& pool{*bench.node.mempool};
    for (auto _ : state) {
        std::lock_guard lock{pool.cs_mempool};
        int64_t total{0};
        for (const CTxMemPoolEntry& entry : pool.mapTx) {
            total += entry.GetBaseFee() + entry.GetTxSize() + entry.GetModFeesWithAncestors() +
                     entry.GetSizeWithAncestors() + entry.GetModFeesWithDescendants() + entry.GetSizeWithDescendants();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(LISTING_ENTRIES));
}

BENCHMARK(MempoolSummaryHistogram)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolSummaryAggregateWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolListingVerbose)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolListingTxids)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolTestAcceptPackage)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolSubmitPackageTestOnly)->Unit(benchmark::kMillisecond);

} // namespace
