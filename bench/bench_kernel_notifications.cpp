// The node's block-tip notification (tip record, waiter wake-up and the UI block-tip signal with one handler) per
// connected block, beside the connection of an empty regtest block that it follows.

#include "bench_chainstate.h"
#include <util/regtest_chain.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/kernel_notifications.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <random.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

void BM_KernelBlockTipWithUISignal(benchmark::State& state)
{
    const std::function<bool()> request{[] { return true; }};
    std::atomic<int> exit_status{0};
    node::Warnings warnings;
    node::KernelNotifications notifications{request, exit_status, warnings};
    std::atomic<int64_t> seen{0};
    auto connection{g_node_ui_signals.ConnectNotifyBlockTip(
        [&seen](SynchronizationState, const CBlockIndex* index) { seen += index->nHeight; })};
    CBlockIndex index;
    index.nHeight = 1;
    const uint256 hash{uint256::ONE};
    index.phashBlock = &hash;
    for (auto _ : state) {
        benchmark::DoNotOptimize(notifications.blockTip(SynchronizationState::POST_INIT, index));
    }
    connection.disconnect();
    benchmark::DoNotOptimize(seen.load());
}

/** A regtest chain of 101 blocks in a scratch directory and a stored, not yet connected, empty block above it. */
class EmptyBlockChain : public BenchChainstate
{
public:
    EmptyBlockChain()
        : BenchChainstate{"orrindel_bench_tip_", 0, 16 << 20}
    {
        for (const auto& block : m_builder.Extend(m_params->GetConsensus().hashGenesisBlock, 101)) {
            m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
        }
        m_block = m_builder.Build(m_chainman->ActiveTip()->GetBlockHash());
        std::lock_guard lock{cs_main};
        BlockValidationState accept;
        m_chainman->AcceptBlock(m_block, accept, &m_index, true, nullptr, nullptr, true);
    }

    /** The next `count` empty blocks above the current tip, built but not submitted. */
    std::vector<std::shared_ptr<const CBlock>> NextBlocks(int count)
    {
        return m_builder.Extend(m_chainman->ActiveTip()->GetBlockHash(), count);
    }

    /** Submits and connects a block as a peer's block would be: validation, storage, the tip update and its log. */
    bool Process(const std::shared_ptr<const CBlock>& block)
    {
        bool new_block{false};
        return m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block);
    }


    bool Connect()
    {
        std::lock_guard lock{cs_main};
        Chainstate& cs{m_chainman->CurrentChainstate()};
        CCoinsViewCache view{&cs.CoinsTip()};
        BlockValidationState state;
        return m_index && cs.ConnectBlock(*m_block, state, m_index, view, /*fJustCheck=*/false);
    }

private:
    std::shared_ptr<const CBlock> m_block;
    CBlockIndex* m_index{nullptr};
};

void BM_ConnectEmptyRegtestBlock(benchmark::State& state)
{
    EmptyBlockChain chain;
    if (!chain.Connect()) {
        state.SkipWithError("the empty block does not connect");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(chain.Connect());
}

constexpr int BENCH_TIP_BLOCKS{1000};

void BM_ProcessEmptyRegtestBlock(benchmark::State& state)
{
    EmptyBlockChain chain;
    const auto blocks{chain.NextBlocks(BENCH_TIP_BLOCKS)};
    size_t next{0};
    for (auto _ : state) benchmark::DoNotOptimize(chain.Process(blocks[next++]));
}

} // namespace

// The notification's share of a connected block: compare the two per-iteration times.
BENCHMARK(BM_KernelBlockTipWithUISignal);
// ConnectBlock alone of an empty block on a scratch view (the floor), and the full path of a new empty block through
// ProcessNewBlock, which raises one block-tip notification each.
BENCHMARK(BM_ConnectEmptyRegtestBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessEmptyRegtestBlock)->Iterations(BENCH_TIP_BLOCKS)->Unit(benchmark::kMicrosecond);
