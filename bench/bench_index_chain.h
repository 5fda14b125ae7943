// The chain the index benchmarks build their indexes over: 2,000 valid regtest blocks on disk (all four work kinds,
// spends of the three output forms from height 101 on), stored and connected once per process, and a node context
// over it for the indexes.

#ifndef ORRINDEL_BENCH_BENCH_INDEX_CHAIN_H
#define ORRINDEL_BENCH_BENCH_INDEX_CHAIN_H

#include "bench_chainstate.h"

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <index/base.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <util/fs.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cassert>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace index_bench {

inline constexpr int INDEX_CHAIN_LENGTH{2000};

/** The chain, stored and connected once per process (on first use), and a node context over it. */
class IndexBenchChain : public BenchChainstate
{
public:
    IndexBenchChain() : BenchChainstate{"orrindel_bench_index_", 0, int64_t{64} << 20}
    {
        SelectChainParams(NetworkType::Regtest);
        regtest_chain::SpendingChain spending{m_builder};
        for (const auto& block : spending.Extend(m_params->GenesisBlock().GetHash(), INDEX_CHAIN_LENGTH)) {
            const bool ok{m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                      /*new_block=*/nullptr)};
            assert(ok);
            for (const CTransactionRef& tx : block->vtx) m_txids.push_back(tx->GetHash());
        }
        {
            std::lock_guard lock{cs_main};
            for (int h = 0; h <= INDEX_CHAIN_LENGTH; ++h) m_entries.push_back(m_chainman->ActiveChain()[h]);
        }
        assert(m_entries.back() && m_entries.back()->nHeight == INDEX_CHAIN_LENGTH);
        m_args.OverrideOption("-datadir", fs::PathToString(m_dir));
        m_node.args = &m_args;
        m_node.chainman = std::move(m_chainman);
    }

    node::NodeContext& Node() { return m_node; }
    node::BlockManager& Blocks() { return m_node.chainman->m_blockman; }
    const std::vector<const CBlockIndex*>& Entries() const { return m_entries; }
    const std::vector<Txid>& Txids() const { return m_txids; }

private:
    ArgsManager m_args;
    node::NodeContext m_node;
    std::vector<const CBlockIndex*> m_entries; // by height
    std::vector<Txid> m_txids;                 // genesis excluded
};

inline IndexBenchChain& TheChain()
{
    static IndexBenchChain chain;
    return chain;
}

/** The time to build the index that make_index makes (fresh, wiped) from the genesis block to the tip by its sync
 *  thread; making, initialising and destroying it are not timed. */
template <typename MakeIndex>
void BuildIndexOnTheChain(benchmark::State& state, MakeIndex make_index)
{
    IndexBenchChain& chain{TheChain()};
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<BaseIndex> index{make_index(interfaces::MakeChain(chain.Node()))};
        const bool initialized{index->Initialize()};
        assert(initialized);
        state.ResumeTiming();
        index->StartBackgroundSync();
        while (!index->Summary().synced) std::this_thread::yield();
        index->StopSync();
        state.PauseTiming();
        index.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * INDEX_CHAIN_LENGTH);
}

} // namespace index_bench

#endif // ORRINDEL_BENCH_BENCH_INDEX_CHAIN_H
