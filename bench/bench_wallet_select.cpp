// The coin selection driver beside the work it cannot avoid:
// - SelectCoinsAutomatically over 10,000 confirmed ML-DSA-87 coins of one type (each its own group) for a target
//   that takes about fifty of them, at a target rate above three times the long-term rate so that all four searches
//   run; the first filter succeeds. Reference: the four searches run once (RunSelectionAlgorithms) on fresh copies of
//   the first filter's groups, prepared outside the timing. Target: at most 2x the reference, and exactly 10,000
//   mempool ancestry questions per selection (checked on every iteration).
// - GroupAvailableCoins with partial-spend avoidance over 10,000 coins on 1,000 scripts under the six filters of a
//   wallet spending unconfirmed change. Reference: the per-coin grouping of the same coins. Target: at most 2x.
// - SelectCoinsAutomatically over 200 unconfirmed coins, the ends of 200 chains of 13 of the wallet's transactions
//   in the node's mempool: each end may be spent alone, no two together (27 ancestors for the spend, of 25 allowed).
//   For a target that takes two coins every search's choice is dropped, the fallback takes the groups in both of its
//   orders and the call is refused for too long chains, after at most one chain check per group and order
//   (checked). Reference: the same refusal on the code that tried only the largest-first order (059b4200). Goal: at
//   most 2.2x the reference, as the second order asks as many chain checks again.
// The node behind the chain interface has a real mempool, empty but for the chains: its ancestry answers take its
// lock and look up.
//
// Release build on the shared development host under a load average of 14 to 22, seven repetitions interleaved at
// random, medians: the automatic selection 26.4 ms against 21.6 ms for the four searches (1.22x; 34 inputs, 10,000
// mempool questions); grouping by script 5.6 ms against 24.2 ms per coin (0.23x). The selection first sorted the
// groups under all six filters before trying the first one: 55 to 62 ms, 1.8x to 2.6x; it now sorts them for each
// filter only when the filters before it found nothing.

#include "bench_signing_setup.h"

#include <wallet/coin_selection_driver.h>
#include <wallet/coinselection.h>
#include <wallet/output_groups.h>
#include <wallet/spend.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <random.h>
#include <script/modern_sig_script.h>
#include <txmempool.h>
#include <util/translation.h>

#include <wallet/counting_chain.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace wallet_select_bench {

using namespace wallet;

constexpr size_t SELECT_BENCH_COINS{10'000};
constexpr CAmount SELECT_BENCH_TARGET{50 * 1'000'000};
//! Virtual size of spending a single-key ML-DSA-87 output.
constexpr int32_t MLDSA87_INPUT_VSIZE{1848};

/** A wallet in memory behind a counting chain interface over a node with only a mempool, and coins_count (10,000
 *  unless given) confirmed coins of about 1,000,000 base units each, to scripts_count scripts in turn. */
class SelectBench
{
public:
    explicit SelectBench(size_t scripts_count, size_t coins_count = SELECT_BENCH_COINS)
    {
        bench_setup::RegtestSigningSetUp();
        kernel::MemPoolOptions opts;
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, error);
        if (!error.empty()) std::abort();
        m_chain = interfaces::MakeChain(m_node);
        m_counting = std::make_unique<wallet_test::CountingChain>(*m_chain);
        m_wallet = std::make_unique<CWallet>(m_counting.get(), "select", MakeInMemorySQLiteDatabase());

        params.m_target_feerate = CFeeRate{10'000};
        params.m_long_term_feerate = CFeeRate{1'000};
        params.m_discard_feerate = CFeeRate{3'000};
        params.m_change_output_bytes = 45;
        params.m_change_input_vbytes = MLDSA87_INPUT_VSIZE;
        params.m_change_output_fee = params.m_target_feerate.FeeForSize(45);
        params.m_change_cost = params.m_change_output_fee + params.m_discard_feerate.FeeForSize(MLDSA87_INPUT_VSIZE);
        params.m_change_target = CHANGE_TARGET_FLOOR + params.m_change_output_fee;
        params.m_min_change_value = 1'000;
        params.m_base_tx_bytes = 56;

        FastRandomContext draw{uint256::ONE};
        for (size_t i = 0; i < coins_count; ++i) {
            uint256 program;
            const size_t script{i % scripts_count};
            for (int b = 0; b < 8; ++b) program.data()[b] = uint8_t(script >> (8 * b));
            uint256 txid;
            for (int b = 0; b < 8; ++b) txid.data()[b] = uint8_t(i >> (8 * b));
            const CAmount value{500'000 + static_cast<CAmount>(draw.NextBelow(uint64_t{1'000'000}))};
            coins.Add(OutputType::MLDSA87,
                      std::make_shared<COutput>(COutPoint{Txid::FromUint256(txid), 0},
                                                CTxOut{value, MakeModernSigOutputScript(program, 1, 2)},
                                                /*depth=*/6, MLDSA87_INPUT_VSIZE, true, true, true, 0,
                                                /*from_me=*/true, params.m_target_feerate));
        }
    }
    ~SelectBench()
    {
        m_wallet.reset();
        m_counting.reset();
        m_chain.reset();
    }
    SelectBench(const SelectBench&) = delete;
    SelectBench& operator=(const SelectBench&) = delete;

    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
    std::unique_ptr<wallet_test::CountingChain> m_counting;
    std::unique_ptr<CWallet> m_wallet;
    FastRandomContext rng{uint256::ONE};
    SelectionParams params{.m_rng = rng};
    AvailableCoinsSet coins;
};

void BM_WalletSelectCoinsAutomatically(benchmark::State& state)
{
    SelectBench bench{SELECT_BENCH_COINS};
    size_t inputs{0};
    for (auto _ : state) {
        bench.m_counting->m_ancestry_calls = 0;
        std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
        auto result{SelectCoinsAutomatically(*bench.m_wallet, bench.coins, SELECT_BENCH_TARGET, bench.params)};
        if (!result || bench.m_counting->m_ancestry_calls != SELECT_BENCH_COINS) std::abort();
        inputs = result->GetInputs().size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["inputs"] = double(inputs);
    state.counters["mempool_asks"] = double(bench.m_counting->m_ancestry_calls.load());
}
BENCHMARK(BM_WalletSelectCoinsAutomatically)->Unit(benchmark::kMillisecond);

// The reference: the four searches once on the groups the first filter accepted.
void BM_WalletSelectFourSearchesOnPreparedGroups(benchmark::State& state)
{
    SelectBench bench{SELECT_BENCH_COINS};
    const std::vector<FilterAttempt> attempts{SelectionFilterAttempts(25, 25, true, false, true)};
    const FilteredGroups prepared{GroupAvailableCoins(*bench.m_wallet, bench.coins, bench.params, attempts)};
    const GroupLists& first{prepared.at(attempts.front().filter).by_type.at(OutputType::MLDSA87)};
    size_t inputs{0};
    for (auto _ : state) {
        state.PauseTiming();
        GroupLists lists{first};
        state.ResumeTiming();
        auto result{RunSelectionAlgorithms(*bench.m_counting, SELECT_BENCH_TARGET, lists, bench.params)};
        if (!result) std::abort();
        inputs = result->GetInputs().size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["inputs"] = double(inputs);
}
BENCHMARK(BM_WalletSelectFourSearchesOnPreparedGroups)->Unit(benchmark::kMillisecond);

constexpr size_t CHAIN_BENCH_CHAINS{200};
constexpr size_t CHAIN_BENCH_LENGTH{13};

/** The wallet of SelectBench without confirmed coins, and instead the ends of CHAIN_BENCH_CHAINS chains of
 *  CHAIN_BENCH_LENGTH transactions in the mempool as its coins, each worth about 1,000,000 base units. */
class ChainEndsBench : public SelectBench
{
public:
    ChainEndsBench() : SelectBench{1, 0}
    {
        CTxMemPool& pool{*m_node.mempool};
        std::lock_guard lock{pool.cs_mempool};
        for (size_t chain = 0; chain < CHAIN_BENCH_CHAINS; ++chain) {
            uint256 confirmed;
            for (int b = 0; b < 8; ++b) confirmed.data()[b] = uint8_t((chain + 1) >> (8 * b));
            COutPoint end{Txid::FromUint256(confirmed), 0};
            CTxOut output;
            for (size_t i = 0; i < CHAIN_BENCH_LENGTH; ++i) {
                CMutableTransaction mtx;
                mtx.version = 2;
                mtx.vin.emplace_back(end);
                uint256 program;
                for (int b = 0; b < 8; ++b) program.data()[b] = uint8_t((chain * CHAIN_BENCH_LENGTH + i) >> (8 * b));
                output = CTxOut{CAmount(1'000'000 + chain * 100 - i * 1'000), MakeModernSigOutputScript(program, 1, 2)};
                mtx.vout.push_back(output);
                const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
                auto changes{pool.BeginChanges()};
                const auto staged{changes->AddEntry(tx, /*fee=*/1'000, 0, 0, pool.GetSequence(), PriorityInputs{},
                                                    false, 0, 4, TxLockPoints{})};
                if (!changes->CachedAncestors(staged, pool.GetOptions().limits)) std::abort();
                changes->Commit();
                pool.TakeSequence();
                end = COutPoint{tx->GetHash(), 0};
            }
            coins.Add(OutputType::MLDSA87, std::make_shared<COutput>(end, output, /*depth=*/0, MLDSA87_INPUT_VSIZE,
                                                                     true, true, true, 0, /*from_me=*/true,
                                                                     params.m_target_feerate));
        }
    }
};

void BM_WalletSelectAcrossChainsTooLongTogether(benchmark::State& state)
{
    ChainEndsBench bench;
    size_t checks{0};
    for (auto _ : state) {
        const size_t before{bench.m_counting->m_chain_limit_checks.load()};
        std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
        auto result{SelectCoinsAutomatically(*bench.m_wallet, bench.coins, 3 * 1'000'000 / 2, bench.params)};
        if (result) std::abort();
        checks = bench.m_counting->m_chain_limit_checks.load() - before;
        // One check per group and fallback order, and one for each search's choice.
        if (checks > 2 * CHAIN_BENCH_CHAINS + 4) std::abort();
        benchmark::DoNotOptimize(result);
    }
    state.counters["chain_checks"] = double(checks);
}
BENCHMARK(BM_WalletSelectAcrossChainsTooLongTogether)->Unit(benchmark::kMillisecond);

void GroupCoins(benchmark::State& state, bool by_script)
{
    SelectBench bench{1'000};
    bench.params.m_group_by_destination = by_script;
    const std::vector<FilterAttempt> attempts{SelectionFilterAttempts(25, 25, true, false, true)};
    for (auto _ : state) {
        FilteredGroups filtered{GroupAvailableCoins(*bench.m_wallet, bench.coins, bench.params, attempts)};
        if (filtered.size() != attempts.size()) std::abort();
        benchmark::DoNotOptimize(filtered);
    }
}

void BM_WalletGroupCoinsByScript(benchmark::State& state) { GroupCoins(state, true); }
BENCHMARK(BM_WalletGroupCoinsByScript)->Unit(benchmark::kMillisecond);

// The reference: every coin its own group.
void BM_WalletGroupCoinsPerCoin(benchmark::State& state) { GroupCoins(state, false); }
BENCHMARK(BM_WalletGroupCoinsPerCoin)->Unit(benchmark::kMillisecond);

} // namespace wallet_select_bench
