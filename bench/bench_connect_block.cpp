// Block connection: ConnectBlock of a block of many signed spends on a regtest chain, with the script checks on
// the connecting thread alone and spread over every core.

#include "bench_chainstate.h"
#include <util/regtest_chain.h>

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <random.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using regtest_chain::OutputOf;
using regtest_chain::SignedSpend;
using regtest_chain::SpendKey;
using regtest_chain::Utxo;


/** A regtest chain in a scratch directory whose tip block fans one coinbase out to `count` outputs, and a stored
 *  (not yet connected) block above it that spends each of them in its own transaction. */
class SpendingChain : public BenchChainstate
{
public:
    SpendingChain(int script_threads, const SpendKey& key, int count)
        : BenchChainstate{"orrindel_bench_connect_", script_threads, 64 << 20}
    {
        // The builder pays its coinbases to the ECDSA key of seed 1; the fan-out moves the coins to the key under test.
        const SpendKey coinbase_key{SpendKey::Ecdsa(1)};
        const auto first{m_builder.Build(m_params->GetConsensus().hashGenesisBlock)};
        Submit(first);
        uint256 tip{GetBlockIdentity(*first)};
        for (const auto& block : m_builder.Extend(tip, 100)) Submit(block);
        tip = m_chainman->ActiveTip()->GetBlockHash();

        const Utxo coinbase{OutputOf(*first->vtx[0], 0, coinbase_key)};
        const CAmount each{(coinbase.output.nValue - 1'000'000) / count};
        const CMutableTransaction fan_out{SignedSpend({coinbase}, std::vector<CTxOut>(count, CTxOut{each, key.Script()}))};
        regtest_chain::BlockSpec spec;
        spec.txs = {fan_out};
        spec.fees = coinbase.output.nValue - each * count;
        const auto fan_block{m_builder.Build(tip, spec)};
        Submit(fan_block);

        regtest_chain::BlockSpec spends;
        const CTransaction fan_tx{fan_out};
        for (uint32_t n = 0; n < uint32_t(count); ++n) {
            spends.txs.push_back(SignedSpend({OutputOf(fan_tx, n, key)}, key, 1000));
            spends.fees += 1000;
        }
        m_block = m_builder.Build(GetBlockIdentity(*fan_block), spends);
        std::lock_guard lock{cs_main};
        BlockValidationState accept;
        m_chainman->AcceptBlock(m_block, accept, &m_index, true, nullptr, nullptr, true);
    }


    /** Connects the spending block to a scratch view over the tip; scripts run every time (nothing is cached). */
    bool Connect()
    {
        std::lock_guard lock{cs_main};
        Chainstate& cs{m_chainman->CurrentChainstate()};
        CCoinsViewCache view{&cs.CoinsTip()};
        BlockValidationState state;
        return cs.ConnectBlock(*m_block, state, m_index, view, /*fJustCheck=*/false);
    }

    size_t Inputs() const { return m_block->vtx.size() - 1; }

private:
    void Submit(const std::shared_ptr<const CBlock>& block)
    {
        m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
    }

    std::shared_ptr<const CBlock> m_block;
    CBlockIndex* m_index{nullptr};
};

void BM_ConnectBlock(benchmark::State& state)
{
    const int workers{state.range(0) == 0 ? 0 : std::max(1, int(std::thread::hardware_concurrency()) - 1)};
    // Arg 1: the kind of every spend in the block.
    const SpendKey key{state.range(1) == 0 ? SpendKey::Ecdsa(2) : SpendKey::MlDsa(2, uint32_t(state.range(1)))};
    // ML-DSA-87 witnesses are about twice the size of ML-DSA-44 ones: half as many keep the block under its cap.
    const int count{state.range(1) == 2 ? 200 : 400};
    SpendingChain chain{workers, key, count};
    if (!chain.Connect()) {
        state.SkipWithError("the spending block does not connect");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(chain.Connect());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(chain.Inputs()));
    state.counters["script_workers"] = workers;
    state.counters["blocks_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// First argument 0: the connecting thread checks every script; 1: the check queue has a worker per remaining core.
// Second argument: the spends are ECDSA key-hash spends (0), ML-DSA-44 (1) or ML-DSA-87 (2) single-key spends.
BENCHMARK(BM_ConnectBlock)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"workers", "kind"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
