// A regtest chain for benchmarks over one block of many signed spends: the block is stored above the tip, and can be
// connected again and again to a scratch view (ConnectBlock benchmarks) or once for good (queries of a connected block).

#ifndef ORRINDEL_BENCH_BENCH_SPENDING_CHAIN_H
#define ORRINDEL_BENCH_BENCH_SPENDING_CHAIN_H

#include "bench_chainstate.h"
#include <util/regtest_chain.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <validation.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

/** A regtest chain in a scratch directory whose tip block fans one coinbase out to one output per key, and a stored
 *  (not yet connected) block above it that spends each of them in its own transaction. */
class SpendingChain : public BenchChainstate
{
public:
    /** `count` outputs, all to `key`. */
    SpendingChain(int script_threads, const regtest_chain::SpendKey& key, int count)
        : SpendingChain{script_threads, std::vector<regtest_chain::SpendKey>(size_t(count), key)}
    {
    }

    SpendingChain(int script_threads, const std::vector<regtest_chain::SpendKey>& keys)
        : BenchChainstate{"orrindel_bench_connect_", script_threads, 64 << 20}
    {
        const int count{int(keys.size())};
        // The builder pays its coinbases to the ECDSA key of seed 1; the fan-out moves the coins to the key under test.
        const regtest_chain::SpendKey coinbase_key{regtest_chain::SpendKey::Ecdsa(1)};
        const auto first{m_builder.Build(m_params->GetConsensus().hashGenesisBlock)};
        Submit(first);
        uint256 tip{GetBlockIdentity(*first)};
        for (const auto& block : m_builder.Extend(tip, 100)) Submit(block);
        tip = m_chainman->ActiveTip()->GetBlockHash();

        const regtest_chain::Utxo coinbase{regtest_chain::OutputOf(*first->vtx[0], 0, coinbase_key)};
        const CAmount each{(coinbase.output.nValue - 1'000'000) / count};
        std::vector<CTxOut> outputs;
        for (const regtest_chain::SpendKey& key : keys) outputs.emplace_back(each, key.Script());
        const CMutableTransaction fan_out{regtest_chain::SignedSpend({coinbase}, outputs)};
        regtest_chain::BlockSpec spec;
        spec.txs = {fan_out};
        spec.fees = coinbase.output.nValue - each * count;
        const auto fan_block{m_builder.Build(tip, spec)};
        Submit(fan_block);

        regtest_chain::BlockSpec spends;
        const CTransaction fan_tx{fan_out};
        for (uint32_t n = 0; n < uint32_t(count); ++n) {
            spends.txs.push_back(regtest_chain::SignedSpend({regtest_chain::OutputOf(fan_tx, n, keys[n])}, keys[n], 1000));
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

    /** Connects the spending block for good: it becomes the tip, with its undo data written. */
    bool ConnectAsTip()
    {
        BlockValidationState state;
        if (!m_chainman->CurrentChainstate().ActivateBestChain(state)) return false;
        std::lock_guard lock{cs_main};
        return m_chainman->ActiveTip() == m_index;
    }

    /** The output an input of the spending block spends, from the tip's coins. */
    CTxOut SpentOutput(const COutPoint& prevout)
    {
        std::lock_guard lock{cs_main};
        return m_chainman->CurrentChainstate().CoinsTip().PeekCoin(prevout).out;
    }

    size_t Inputs() const { return m_block->vtx.size() - 1; }
    const CBlock& Block() const { return *m_block; }
    const CBlockIndex& Index() const { return *m_index; }
    /** The block manager whose block files hold the spending block. */
    const node::BlockManager& Blockman() const { return m_chainman->m_blockman; }

protected:
    void Submit(const std::shared_ptr<const CBlock>& block)
    {
        m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
    }

private:
    std::shared_ptr<const CBlock> m_block;
    CBlockIndex* m_index{nullptr};
};

#endif // ORRINDEL_BENCH_BENCH_SPENDING_CHAIN_H
