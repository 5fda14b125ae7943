// The chain interface's block queries beside their references: a block read through findBlock against a bare
// ReadBlockAtIndex of the same block, and the bisection of findEarliestBlockAtTimeAndHeight on a 100,000-entry
// active chain against a linear scan of that chain.

#include "bench_chainstate.h"

#include <chain.h>
#include <consensus/work/retarget.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace {

/** A short regtest chain whose manager is lent to a node context with a chain interface over it. */
class ChainInterfaceBench : public BenchChainstate
{
public:
    ChainInterfaceBench() : BenchChainstate{"orrindel_bench_chain_iface_", 0, 16 << 20}
    {
        regtest_chain::SpendingChain spending{m_builder};
        for (const auto& block : spending.Extend(m_params->GetConsensus().hashGenesisBlock, 120)) {
            m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
        }
        {
            std::lock_guard lock{cs_main};
            m_index = m_chainman->ActiveTip();
        }
        m_node.chainman = std::move(m_chainman);
        m_chain = interfaces::MakeChain(m_node);
    }
    ~ChainInterfaceBench()
    {
        m_chain.reset();
        m_chainman = std::move(m_node.chainman);
    }

    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
    const CBlockIndex* m_index{nullptr};
};

void BM_ChainFindBlockWithData(benchmark::State& state)
{
    ChainInterfaceBench bench;
    const uint256 hash{bench.m_index->GetBlockHash()};
    CBlock block;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.m_chain->findBlock(hash, interfaces::FoundBlock{}.data(block)));
    }
    state.counters["txs"] = double(block.vtx.size());
}

void BM_ChainReadBlockAtIndexReference(benchmark::State& state)
{
    ChainInterfaceBench bench;
    CBlock block;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.m_node.chainman->m_blockman.ReadBlockAtIndex(block, *bench.m_index));
    }
    state.counters["txs"] = double(block.vtx.size());
}

/**
 * A 100,000-entry active chain of hand-made entries (height, links, a time that grows by 600 seconds with a
 * dip every seventh block, and the running maximum time), swapped in for the manager's real one-block chain.
 */
class LongChainBench : public BenchChainstate
{
public:
    static constexpr int LENGTH{100'000};

    LongChainBench() : BenchChainstate{"orrindel_bench_long_chain_", 0, 1 << 20}, m_entries(LENGTH), m_hashes(LENGTH)
    {
        uint32_t max_time{0};
        for (int h = 0; h < LENGTH; ++h) {
            CBlockIndex& entry{m_entries[size_t(h)]};
            m_hashes[size_t(h)] = Uint256FromArith(arith_uint256{uint64_t(h) + 1});
            entry.phashBlock = &m_hashes[size_t(h)];
            entry.nHeight = h;
            entry.pprev = h > 0 ? &m_entries[size_t(h) - 1] : nullptr;
            entry.LinkSkip();
            entry.nTime = uint32_t(1'600'000'000 + 600 * h - (h % 7 == 0 ? 3'000 : 0));
            max_time = std::max(max_time, entry.nTime);
            entry.nMaxTimeSoFar = max_time;
        }
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{m_chainman->CurrentChainstate()};
        m_real_tip = chainstate.m_chain.Tip();
        chainstate.m_chain.ResetToTip(&m_entries.back());
        m_node.chainman = std::move(m_chainman);
        m_chain = interfaces::MakeChain(m_node);
    }
    ~LongChainBench()
    {
        m_chain.reset();
        m_chainman = std::move(m_node.chainman);
        std::lock_guard lock{cs_main};
        m_chainman->CurrentChainstate().m_chain.ResetToTip(m_real_tip);
    }

    //! The minimum times asked for: spread over the last three quarters of the chain.
    std::vector<int64_t> Targets() const
    {
        std::vector<int64_t> targets;
        for (int i = 0; i < 64; ++i) targets.push_back(m_entries[size_t(LENGTH / 4 + i * (LENGTH * 3 / 4 / 64))].nTime);
        return targets;
    }

    std::vector<CBlockIndex> m_entries;
    std::vector<uint256> m_hashes;
    CBlockIndex* m_real_tip{nullptr};
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
};

void BM_ChainFindEarliestBlockAtTime(benchmark::State& state)
{
    LongChainBench bench;
    const std::vector<int64_t> targets{bench.Targets()};
    size_t i{0};
    int32_t height{0};
    for (auto _ : state) {
        bench.m_chain->findEarliestBlockAtTimeAndHeight(targets[i++ % targets.size()], 0,
                                                        interfaces::FoundBlock{}.height(height));
        benchmark::DoNotOptimize(height);
    }
}

void BM_ChainEarliestBlockLinearScanReference(benchmark::State& state)
{
    LongChainBench bench;
    const std::vector<int64_t> targets{bench.Targets()};
    size_t i{0};
    for (auto _ : state) {
        const int64_t target{targets[i++ % targets.size()]};
        std::lock_guard lock{cs_main};
        const CHeightChain& chain{bench.m_node.chainman->ActiveChain()};
        const CBlockIndex* found{nullptr};
        for (int h = 0; h <= chain.Height(); ++h) {
            if (chain[h]->MaxTimeSoFar() >= target) {
                found = chain[h];
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

} // namespace

BENCHMARK(BM_ChainFindBlockWithData);
BENCHMARK(BM_ChainReadBlockAtIndexReference);
BENCHMARK(BM_ChainFindEarliestBlockAtTime);
BENCHMARK(BM_ChainEarliestBlockLinearScanReference);
