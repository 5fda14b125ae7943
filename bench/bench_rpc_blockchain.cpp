// The blockchain commands' hot paths. "getchaintips" walks the whole block index under cs_main: one call over
// 100,000 entries with 1,000 side tips, against the reference of the bare walk that tests each entry's chain
// membership (what any answer must do at least). The header JSON of 1,000 entries, against writing those same
// objects as JSON text (the work the reply needs anyway). The deployments object of a tip, against the header JSON
// of the same entry.
//
// Release build on the shared development host (8 virtual CPUs, load average 12 to 19), medians of three runs:
// getchaintips 2.3-2.6 ms per call against 1.3 ms for the bare walk (1.6 to 2.0 times: the ordered sets and the
// 1,001 answer objects); the header JSON 320,000-470,000 headers per second against 570,000-980,000 writes of the
// same objects (0.36 before and 0.5-0.56 after reserving the members and writing the two 32-bit hex fields by hand;
// the rest is the JSON value's own allocations, its number validation and the hex encoders); the deployments object
// of a tip 3.3-3.4 us against 1.5-1.6 us for its header object (about two header objects, four cached state lookups
// of two deployments included).

#include <rpc/blockchain.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <rpc/request.h>
#include <uint256.h>
#include <versionbits.h>

#include <validation/index_chain.h>

#include "bench_rpc_node.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int BENCH_TIPS_ENTRIES{100'000};
constexpr int BENCH_TIPS_SIDE{1'000};
constexpr size_t BENCH_HEADERS{1'000};

/** A block index of BENCH_TIPS_ENTRIES entries: an active chain, and BENCH_TIPS_SIDE one-block side branches
 *  spread evenly along it. */
class BenchTipsTree : public BenchRpcNode
{
public:
    BenchTipsTree() : BenchRpcNode{"bench_rpc_blockchain_"}
    {
        std::lock_guard lock{cs_main};
        CBlockIndex* tip{Chainman().ActiveTip()};
        const int chain_length{BENCH_TIPS_ENTRIES - BENCH_TIPS_SIDE - 1};
        for (int i = 0; i < chain_length; ++i) tip = Add(tip);
        Chainman().CurrentChainstate().m_chain.ResetToTip(tip);
        for (int i = 0; i < BENCH_TIPS_SIDE; ++i) Add(Chainman().ActiveChain()[1 + i * (chain_length / BENCH_TIPS_SIDE)]);
    }

private:
    uint32_t m_made{0};

    CBlockIndex* Add(CBlockIndex* parent)
    {
        uint256 hash;
        const uint32_t n{++m_made};
        for (size_t i = 0; i < 4; ++i) hash.data()[i] = uint8_t(n >> (8 * i));
        hash.data()[31] = 0xbe;
        const auto it{Chainman().m_blockman.m_block_index.try_emplace(hash).first};
        CBlockIndex& entry{it->second};
        entry.phashBlock = &it->first;
        entry.pprev = parent;
        entry.nHeight = parent->nHeight + 1;
        entry.nBits = parent->nBits;
        entry.nStatus = BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
        entry.nTx = 1;
        entry.m_chain_tx_count = parent->m_chain_tx_count + 1;
        entry.LinkSkip();
        return &entry;
    }
};

void RpcGetChainTips(benchmark::State& state)
{
    BenchTipsTree tree;
    const RPCHelpMan command{getchaintips()};
    JSONRPCRequest request;
    request.method = "getchaintips";
    request.context = tree.Context();
    for (auto _ : state) {
        const JsonValue tips{command.HandleRequest(request)};
        if (tips.Size() != size_t(BENCH_TIPS_SIDE) + 1) state.SkipWithError("wrong number of tips");
        benchmark::DoNotOptimize(tips);
    }
}

/** Reference: the walk over the whole index with the membership test, under cs_main. */
void RpcGetChainTipsWalkReference(benchmark::State& state)
{
    BenchTipsTree tree;
    for (auto _ : state) {
        std::lock_guard lock{cs_main};
        const CHeightChain& chain{tree.Chainman().ActiveChain()};
        size_t off_chain{0};
        for (const auto& [hash, entry] : tree.Chainman().m_blockman.m_block_index) off_chain += !chain.Contains(&entry);
        benchmark::DoNotOptimize(off_chain);
    }
}

/** BENCH_HEADERS version-2 entries with regtest bits. */
class BenchHeaderChain
{
public:
    BenchHeaderChain()
    {
        m_chain.ExtendTo(BENCH_HEADERS, [](int32_t) { return 0x20000000; });
        for (size_t h = 0; h < BENCH_HEADERS; ++h) {
            m_chain.At(int32_t(h))->nBits = 0x207fffff;
            m_chain.At(int32_t(h))->nTx = 1;
        }
    }
    IndexChain m_chain;
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
};

void RpcBlockHeaderInfoToJSON(benchmark::State& state)
{
    BenchHeaderChain headers;
    const uint256 pow_limit{headers.m_params->GetConsensus().nProofOfWorkLimit};
    for (auto _ : state) {
        for (size_t h = 0; h < BENCH_HEADERS; ++h) {
            benchmark::DoNotOptimize(BlockHeaderInfoToJSON(*headers.m_chain.Tip(), *headers.m_chain.At(int32_t(h)), pow_limit));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(BENCH_HEADERS));
}

/** Reference: writing the same header objects as JSON text. */
void RpcBlockHeaderWriteJsonReference(benchmark::State& state)
{
    BenchHeaderChain headers;
    const uint256 pow_limit{headers.m_params->GetConsensus().nProofOfWorkLimit};
    std::vector<JsonValue> objects;
    for (size_t h = 0; h < BENCH_HEADERS; ++h) {
        objects.push_back(BlockHeaderInfoToJSON(*headers.m_chain.Tip(), *headers.m_chain.At(int32_t(h)), pow_limit));
    }
    for (auto _ : state) {
        for (const JsonValue& object : objects) benchmark::DoNotOptimize(object.WriteJson());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(BENCH_HEADERS));
}

void RpcDeploymentsForBlock(benchmark::State& state)
{
    BenchHeaderChain headers;
    DeploymentStateCache cache;
    const CBlockIndex& tip{*headers.m_chain.Tip()};
    const Consensus::Params& params{headers.m_params->GetConsensus()};
    benchmark::DoNotOptimize(DeploymentsForBlock(tip, params, cache)); // the states of every window are cached
    for (auto _ : state) benchmark::DoNotOptimize(DeploymentsForBlock(tip, params, cache));
}

/** Reference: the header object of the same entry. */
void RpcDeploymentsHeaderReference(benchmark::State& state)
{
    BenchHeaderChain headers;
    const uint256 pow_limit{headers.m_params->GetConsensus().nProofOfWorkLimit};
    for (auto _ : state) {
        benchmark::DoNotOptimize(BlockHeaderInfoToJSON(*headers.m_chain.Tip(), *headers.m_chain.Tip(), pow_limit));
    }
}

} // namespace

BENCHMARK(RpcGetChainTips)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetChainTipsWalkReference)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcBlockHeaderInfoToJSON)->Unit(benchmark::kMicrosecond);
BENCHMARK(RpcBlockHeaderWriteJsonReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(RpcDeploymentsForBlock);
BENCHMARK(RpcDeploymentsHeaderReference);
