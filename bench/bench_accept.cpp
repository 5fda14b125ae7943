// Mempool acceptance of 10,000 independent one-input transactions, each spending a confirmed output with an ECDSA
// signature under the unified digest: with a cold signature cache (every signature verified) and with a warm one
// (a test-only pass verified them first, as when a transaction was seen before).
//
// Sanitizer build (address and undefined-behaviour checks, -O2) on the shared development host under load (about 11
// on 8 cores), two runs each: about 580 transactions per second of CPU time with a cold signature cache and about
// 630 with a warm one. A release build should be several times faster; no reference figure was available.

#include <validation.h>

#include <benchmark/benchmark.h>

#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <txmempool.h>
#include <random.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>

#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace regtest_chain;

constexpr size_t TX_COUNT{10'000};

/** A regtest chain whose last block confirms a transaction with TX_COUNT outputs, and one signed spend of each. */
struct AcceptWorkload {
    std::unique_ptr<const CChainParams> params{CChainParams::CreateRegtest({})};
    SpendKey key{SpendKey::Ecdsa(7)};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    std::vector<CTransactionRef> spends;

    AcceptWorkload()
    {
        ChainBuilder builder{*params, key.Script()};
        blocks = builder.Extend(builder.GenesisHash(), 101);
        const Utxo coinbase{OutputOf(*blocks[0]->vtx[0], 0, key)};
        const CAmount each{(coinbase.output.nValue - 1'000'000) / CAmount(TX_COUNT)};
        std::vector<CTxOut> outs(TX_COUNT, CTxOut{each, key.Script()});
        const CMutableTransaction fan_out{SignedSpend({coinbase}, outs)};
        const CTransaction fan_tx{fan_out};
        blocks.push_back(builder.Build(GetBlockIdentity(*blocks.back()),
                                       BlockSpec{.txs = {fan_out}, .fees = coinbase.output.nValue - each * CAmount(TX_COUNT)}));
        for (uint32_t n = 0; n < TX_COUNT; ++n) {
            spends.push_back(MakeTransactionRef(SignedSpend({OutputOf(fan_tx, n, key)}, key, 5'000)));
        }
    }
};

const AcceptWorkload& Workload()
{
    static const AcceptWorkload workload;
    return workload;
}

/** A fresh directory, removed again with the object. */
struct BenchDir {
    fs::path path{fs::temp_directory_path() / fs::PathFromString("orrindel_bench_accept_" +
                                                                 std::to_string(FastRandomContext{}.Next64()))};
    BenchDir() { fs::create_directories(path); }
    ~BenchDir() { fs::remove_all(path); }
    const fs::path& Path() const { return path; }
};

/** A node with an empty pool whose chain holds the workload's blocks. */
struct Node {
    BenchDir scratch;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<CTxMemPool> pool;
    std::unique_ptr<ChainstateManager> chainman;

    explicit Node(const AcceptWorkload& work)
        : chainman{chainstate_setup::MakeChainstateManager(scratch.Path(), *work.params, notifications, interrupt)}
    {
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        {
            std::lock_guard lock{cs_main};
            Chainstate& chainstate{chainman->CreateInitialChainstate(pool.get())};
            chainstate.OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.CreateCoinsCache(64 << 20);
            chainstate.LoadGenesisBlock();
        }
        BlockValidationState state;
        chainman->CurrentChainstate().ActivateBestChain(state);
        for (const auto& block : work.blocks) chainman->ProcessNewBlock(block, true, true, nullptr);
    }

    /** How many were accepted; the first rejection's text in first_failure. */
    size_t AcceptAll(const AcceptWorkload& work, bool test_accept, std::string& first_failure)
    {
        size_t accepted{0};
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{chainman->CurrentChainstate()};
        for (const CTransactionRef& tx : work.spends) {
            const auto result{AcceptToMemoryPool(chainstate, tx, GetTimeSeconds(), {}, test_accept)};
            if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                ++accepted;
            } else if (first_failure.empty()) {
                first_failure = result.m_state.ToString();
            }
        }
        return accepted;
    }
};

void AcceptIndependent(benchmark::State& state, bool warm_cache)
{
    const AcceptWorkload& work{Workload()};
    for (auto _ : state) {
        state.PauseTiming();
        auto node{std::make_unique<Node>(work)};
        std::string failure;
        if (warm_cache) node->AcceptAll(work, /*test_accept=*/true, failure);
        state.ResumeTiming();
        const size_t accepted{node->AcceptAll(work, /*test_accept=*/false, failure)};
        state.PauseTiming();
        node.reset();
        if (accepted != TX_COUNT) {
            state.SkipWithError(("a transaction was rejected: " + failure).c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(TX_COUNT));
}

void AcceptColdSignatureCache(benchmark::State& state) { AcceptIndependent(state, false); }
void AcceptWarmSignatureCache(benchmark::State& state) { AcceptIndependent(state, true); }

BENCHMARK(AcceptColdSignatureCache)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(AcceptWarmSignatureCache)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
