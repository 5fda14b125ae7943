// Block assembly and the nonce search of the generation commands.
//
// Templates from a pool of 50,000 transactions in chains of 25, with the coin-age priority area on (the default
// 100,000 bytes) and off, each against the floor of one walk of the pool's ancestor-score index that reads every
// entry's ancestor totals. The nonce search of each work kind against the bare proof-of-work check of the same
// header, per try.
//
// Release build on the shared development host (load 12 to 22 on 8 cores, so noisy): a template of 8,423
// transactions takes about 155-190 ms without the priority area and 170-210 ms with it, against 9-14 ms for the
// walk: about 14-17 times the floor without the area and 15-19 times with it. The nonce search runs at 0.86-1.3
// times the tries per second of the bare check for every kind, the same within the noise. Measured again on one core
// with the current kernels (five other builds running): blake2b 651k/s against 693k/s bare, sha256d 2.42M/s against
// 2.59M/s, fp8gym 265/s against 292/s, poseidon2 43k/s against 56k/s (0.77-0.94).
//
// getblocktemplate's answer: a cached call is one TemplateToJSON of the full template (2,400,000 weight), against
// the floor of hex-encoding its transactions alone; a rebuild (a template and its JSON) against the bare template.
// Same host at load 20-23, CPU time: the JSON of 8,423 transactions (2,393,080 weight) 28-31 ms against 2.5-4.5 ms
// for the hex alone (6-12 times the floor: about nine JSON members per transaction); a rebuild 200-231 ms against
// 198-221 ms for the bare template (1.0-1.17).

#include "bench_chainstate.h"

#include <benchmark/benchmark.h>

#include <common/args.h>
#include <core_io.h>
#include <interfaces/mining.h>
#include <consensus/work/kind.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <node/miner.h>
#include <policy/coin_age_priority.h>
#include <rpc/mining.h>
#include <txmempool.h>
#include <util/translation.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t MINER_POOL_SIZE{50'000};
constexpr size_t MINER_CHAIN_LENGTH{25};

/** A regtest chainstate at its genesis block and a pool of chains whose roots spend confirmed (made-up) coins of
 *  varying age, so the priority area has real priorities to sort. Built once. */
class MinerBenchChainstate : public BenchChainstate
{
public:
    MinerBenchChainstate() : BenchChainstate{"orrindel_bench_miner_", 0, 1 << 20}
    {
        bilingual_str error;
        kernel::MemPoolOptions opts;
        opts.size_limit_bytes = int64_t{4} << 30;
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        CScript script;
        script.AppendOpcode(OP_TRUE);
        std::vector<CTransactionRef> txs;
        std::lock_guard lock{m_pool->cs_mempool};
        for (size_t i = 0; i < MINER_POOL_SIZE; ++i) {
            CMutableTransaction mtx;
            PriorityInputs priority;
            const CAmount fee{CAmount(200 + (i * 7919) % 5000)};
            if (i % MINER_CHAIN_LENGTH == 0) {
                uint256 coin;
                const uint64_t n{i};
                std::memcpy(coin.data(), &n, sizeof(n));
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(coin), 0});
                priority.in_chain_value = 1'000'000 + 546 + fee; // the whole input value
                priority.coin_age_sum = double(priority.in_chain_value) * double(1 + i % 997);
            } else {
                mtx.vin.emplace_back(COutPoint{txs.back()->GetHash(), 0});
            }
            mtx.vout.emplace_back(CAmount(1'000'000 - i % MINER_CHAIN_LENGTH * 1000), script);
            mtx.vout.emplace_back(CAmount(546), script);
            txs.push_back(MakeTransactionRef(std::move(mtx)));
            auto changes{m_pool->BeginChanges()};
            const auto staged{changes->AddEntry(txs.back(), fee, int64_t(i), 0,
                                                m_pool->GetSequence(), priority, false, 0, 4, TxLockPoints{})};
            if (!changes->CachedAncestors(staged, m_pool->GetOptions().limits)) std::abort();
            changes->Commit();
            m_pool->TakeSequence();
        }
    }

    Chainstate& Active() { return m_chainman->CurrentChainstate(); }
    ChainstateManager& Chainman() { return *m_chainman; }
    CTxMemPool& Pool() { return *m_pool; }
    node::NodeContext& Node() { return m_node; }

private:
    std::unique_ptr<CTxMemPool> m_pool;
    node::NodeContext m_node;
};

MinerBenchChainstate& MinerSetup()
{
    static MinerBenchChainstate setup;
    return setup;
}

/** One template per iteration; the pool's transactions spend made-up coins, so the validity test is off. */
void MinerTemplates(benchmark::State& state, int64_t priority_bytes)
{
    MinerBenchChainstate& setup{MinerSetup()};
    g_args_manager.OverrideOption("-blockprioritysize", priority_bytes);
    node::BlockAssemblySettings settings;
    settings.check_validity = false;
    size_t txs{0};
    for (auto _ : state) {
        node::BlockAssembler assembler{setup.Active(), &setup.Pool(), settings, setup.Node()};
        txs = assembler.CreateNewBlock()->block.vtx.size();
    }
    g_args_manager.OverrideOption("-blockprioritysize", DEFAULT_PRIORITY_AREA_BYTES);
    state.counters["block_txs"] = double(txs);
}

void BM_MinerTemplatePriorityArea(benchmark::State& state) { MinerTemplates(state, DEFAULT_PRIORITY_AREA_BYTES); }
void BM_MinerTemplateNoPriorityArea(benchmark::State& state) { MinerTemplates(state, 0); }

/** The floor: one walk of the ancestor-score index reading each entry's ancestor totals. */
void BM_MinerAncestorScoreWalk(benchmark::State& state)
{
    CTxMemPool& pool{MinerSetup().Pool()};
    for (auto _ : state) {
        std::lock_guard lock{pool.cs_mempool};
        int64_t total{0};
        for (const CTxMemPoolEntry& entry : pool.mapTx.get<by_ancestor_score>()) {
            total += entry.GetModFeesWithAncestors() + entry.GetSizeWithAncestors() + entry.GetSigOpCostWithAncestors();
        }
        benchmark::DoNotOptimize(total);
    }
}

/** A template of the default settings (the validity test off: the pool spends made-up coins). */
std::shared_ptr<node::CBlockTemplate> MinerFullTemplate()
{
    MinerBenchChainstate& setup{MinerSetup()};
    node::BlockAssemblySettings settings;
    settings.check_validity = false;
    return node::BlockAssembler{setup.Active(), &setup.Pool(), settings, setup.Node()}.CreateNewBlock();
}

JsonValue MinerTemplateJson(interfaces::BlockTemplate& tmpl)
{
    MinerBenchChainstate& setup{MinerSetup()};
    std::lock_guard lock{cs_main};
    return TemplateToJSON(setup.Chainman().GetParams(), setup.Chainman(), &tmpl, setup.Active().m_chain.Tip(),
                          {"segwit", "blake2b"}, 0);
}

void BM_MinerTemplateJson(benchmark::State& state)
{
    const std::unique_ptr<interfaces::BlockTemplate> tmpl{
        interfaces::MakeBlockTemplate(MinerFullTemplate(), MinerSetup().Node())};
    for (auto _ : state) benchmark::DoNotOptimize(MinerTemplateJson(*tmpl));
    state.counters["block_weight"] = double(GetBlockWeight(tmpl->block()));
}

/** The floor of a cached call: the hex text of every transaction of the template. */
void BM_MinerTemplateTransactionHex(benchmark::State& state)
{
    const std::shared_ptr<node::CBlockTemplate> tmpl{MinerFullTemplate()};
    for (auto _ : state) {
        size_t bytes{0};
        for (const CTransactionRef& tx : tmpl->block.vtx) bytes += EncodeHexTransaction(*tx).size();
        benchmark::DoNotOptimize(bytes);
    }
}

/** A rebuild of the cache: a fresh template and its answer; against BM_MinerTemplatePriorityArea. */
void BM_MinerTemplateRebuildJson(benchmark::State& state)
{
    MinerBenchChainstate& setup{MinerSetup()};
    node::BlockAssemblySettings settings;
    settings.check_validity = false;
    for (auto _ : state) {
        node::BlockAssembler assembler{setup.Active(), &setup.Pool(), settings, setup.Node()};
        const std::unique_ptr<interfaces::BlockTemplate> tmpl{
            interfaces::MakeBlockTemplate(assembler.CreateNewBlock(), setup.Node())};
        benchmark::DoNotOptimize(MinerTemplateJson(*tmpl));
    }
}

BENCHMARK(BM_MinerTemplateJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinerTemplateTransactionHex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinerTemplateRebuildJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinerTemplatePriorityArea)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinerTemplateNoPriorityArea)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinerAncestorScoreWalk)->Unit(benchmark::kMillisecond);

constexpr uint64_t NONCE_TRIES_PER_ITERATION{64};

/** A coinbase-only template of the kind with a target no try meets. */
CBlock HopelessBlock(uint8_t kind)
{
    MinerBenchChainstate& setup{MinerSetup()};
    node::BlockAssemblySettings settings;
    settings.include_mempool = false;
    settings.work_kind = kind;
    CBlock block{node::BlockAssembler{setup.Active(), nullptr, settings, setup.Node()}.CreateNewBlock()->block};
    block.nBits = 0x1b000001; // 2^192: a chance of 2^-64 per try
    return block;
}

void BM_MinerNonceSearch(benchmark::State& state)
{
    const CBlock block{HopelessBlock(uint8_t(state.range(0)))};
    ChainstateManager& chainman{MinerSetup().Chainman()};
    for (auto _ : state) {
        uint64_t tries{NONCE_TRIES_PER_ITERATION};
        std::shared_ptr<const CBlock> out;
        if (searchBlockNonce(chainman, CBlock{block}, tries, out, false)) std::abort();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * NONCE_TRIES_PER_ITERATION));
}

void BM_MinerBareProofOfWork(benchmark::State& state)
{
    CBlock block{HopelessBlock(uint8_t(state.range(0)))};
    const Consensus::Params& consensus{MinerSetup().Chainman().GetConsensus()};
    for (auto _ : state) {
        for (uint64_t i = 0; i < NONCE_TRIES_PER_ITERATION; ++i) {
            ++block.nNonce;
            benchmark::DoNotOptimize(CheckProofOfWork(block, consensus));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * NONCE_TRIES_PER_ITERATION));
}

BENCHMARK(BM_MinerNonceSearch)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MinerBareProofOfWork)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

} // namespace
