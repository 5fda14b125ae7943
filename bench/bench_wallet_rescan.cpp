// Rescanning 2,000 blocks of 200 transactions each (single-input ECDSA spends, nothing of the wallet's) on a regtest
// chain stored on disk, for a descriptor wallet of six default managers with 100 (and 1,000) scripts each:
// - WalletRescanSlow: ScanForWalletTransactions reading every block, against WalletRescanReadBlocks, the reference:
//   reading the same 2,000 blocks through the chain interface's findBlock. The target is at most 1.5 times it.
// - WalletRescanRpc: the "rescanblockchain" command over the same 2,000 blocks (1,000 scripts per manager), run as
//   the server runs it, against WalletRescanReadBlocks. The target is at most 1.3 times it.
// - WalletRescanFast: the same scan with a basic block filter index, whose filters match none of the blocks, against
//   WalletRescanSlow. The target is at least 10 times faster.
// The filter index is built the first time WalletRescanFast runs and stays registered: WalletRescanSlow and
// WalletRescanRpc must run before it (registration order), and refuse to run with the index.
//
// Figures at 1,000 blocks (release build on the shared development host, other builds running, medians of three
// repetitions in one run):
// - slow: 627 ms (1,000 scripts per manager; 713 ms with 100) against 602 ms reading the blocks, 1.04x, within the
//   1.5x aimed at.
// - fast, 100 scripts per manager: 16.8 ms against 713 ms, 42 times faster (the 10x aimed at is reached; it was
//   44.6 ms against 797 ms, 17.9x, before the strings were hashed several at a time).
// - fast, 1,000 scripts per manager, the default key pool: 50.9 ms against 627 ms, 12.3 times faster: the 10x is
//   reached (it was 386 ms against 876 ms, 2.3x, hashing the wallet's std::set one string at a time). What counts:
//   the wallet's scripts grouped by length and back to back, hashed eight at a time (AVX-512; four with AVX2) with
//   each word read lane by lane (a gather instruction cost a third more on this processor), and a filter lookup
//   without a division.
// Figures at 2,000 blocks (release build, same host, load about 11 to 15, medians of three repetitions in one run):
// - rpc: 1,225 ms against 1,127 ms reading the blocks, 1.09x, within the 1.3x aimed at: the command adds only its
//   checks and one reservation to the scan.
// - slow: 1,168 ms (1,000 scripts per manager; 1,284 ms with 100), 1.04x the reading.
// - fast: 33.4 ms with 100 scripts per manager (38 times faster than slow), 108 ms with 1,000 (10.8 times).

#include "bench_chainstate.h"
#include "bench_signing_setup.h"

#include <blockfilter.h>
#include <chain.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/fs.h>
#include <rpc/request.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/rpc/transactions.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wallet_rescan_bench {

constexpr int RESCAN_BENCH_BLOCKS{2000};
constexpr int RESCAN_BENCH_TXS_PER_BLOCK{200};
constexpr int RESCAN_BENCH_MATURITY{100};
constexpr CAmount RESCAN_BENCH_FEE{1000};

/** The chain: 100 coinbase-only blocks, then 2,000 blocks whose transactions each spend the one before, the first
 *  the coinbase of 100 blocks below; stored and connected once per process. And a wallet at its tip per number of
 *  scripts per manager, made on first use. */
class RescanBenchChain : public BenchChainstate
{
public:
    RescanBenchChain() : BenchChainstate{"orrindel_bench_wallet_rescan_", 0, int64_t{256} << 20}
    {
        bench_setup::RegtestSigningSetUp();
        // The filter index registry is made on first use; made now, it outlives this object, whose destructor
        // empties it.
        if (FindBlockFilterIndex(BlockFilterType::Basic)) std::abort();
        const regtest_chain::SpendKey miner{regtest_chain::SpendKey::Ecdsa(1)};
        std::vector<std::shared_ptr<const CBlock>> blocks;
        uint256 prev{m_params->GenesisBlock().GetHash()};
        for (int height = 1; height <= RESCAN_BENCH_MATURITY + RESCAN_BENCH_BLOCKS; ++height) {
            regtest_chain::BlockSpec spec;
            if (height > RESCAN_BENCH_MATURITY) {
                const CTransaction& coinbase{*blocks.at(size_t(height - RESCAN_BENCH_MATURITY - 1))->vtx[0]};
                regtest_chain::Utxo coin{regtest_chain::OutputOf(coinbase, 0, miner)};
                for (int i = 0; i < RESCAN_BENCH_TXS_PER_BLOCK; ++i) {
                    CMutableTransaction spend{regtest_chain::SignedSpend(
                        {coin}, {CTxOut{coin.output.nValue - RESCAN_BENCH_FEE, miner.Script()}})};
                    coin = regtest_chain::OutputOf(CTransaction{spend}, 0, miner);
                    spec.txs.push_back(std::move(spend));
                }
                spec.fees = RESCAN_BENCH_TXS_PER_BLOCK * RESCAN_BENCH_FEE;
            }
            const std::shared_ptr<const CBlock> block{m_builder.Build(prev, spec)};
            if (!m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                             /*new_block=*/nullptr)) {
                std::abort();
            }
            prev = GetBlockIdentity(*block);
            if (height > RESCAN_BENCH_MATURITY) m_scanned.push_back(prev);
            blocks.push_back(block);
        }
        {
            std::lock_guard lock{cs_main};
            if (m_chainman->ActiveChain().Height() != RESCAN_BENCH_MATURITY + RESCAN_BENCH_BLOCKS) std::abort();
        }
        m_args.OverrideOption("-datadir", fs::PathToString(m_dir));
        m_node.args = &m_args;
        m_node.shutdown_signal = &m_interrupt;
        m_node.chainman = std::move(m_chainman);
        m_chain = interfaces::MakeChain(m_node);

        m_tip = prev;
    }

    ~RescanBenchChain()
    {
        m_context.wallets.clear();
        // The index's chain interface reaches the node context, which goes first.
        if (BlockFilterIndex* index{FindBlockFilterIndex(BlockFilterType::Basic)}) {
            index->StopSync();
            DestroyFilterIndex(BlockFilterType::Basic);
        }
        m_wallets.clear();
        m_chain.reset();
    }

    /** The descriptor wallet of six default managers with scripts_per_manager scripts each, at the tip. */
    wallet::CWallet& Wallet(int64_t scripts_per_manager)
    {
        std::shared_ptr<wallet::CWallet>& wallet{m_wallets[scripts_per_manager]};
        if (wallet) return *wallet;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(m_dir / ("wallet" + std::to_string(scripts_per_manager)),
                                           wallet::DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        wallet = std::make_shared<wallet::CWallet>(m_chain.get(), "bench", std::move(db));
        wallet->m_keypool_size = scripts_per_manager;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        wallet->SetupDescriptorScriptPubKeyMans();
        wallet->MaybeUpdateBirthTime(0);
        wallet->SetLastBlockProcessed(RESCAN_BENCH_MATURITY + RESCAN_BENCH_BLOCKS, m_tip);
        return *wallet;
    }

    /** Builds and registers the basic filter index once, waiting until it has caught up. */
    void EnsureFilterIndex()
    {
        if (FindBlockFilterIndex(BlockFilterType::Basic)) return;
        if (!CreateFilterIndex([this] { return interfaces::MakeChain(m_node); }, BlockFilterType::Basic, 1 << 20)) {
            std::abort();
        }
        BlockFilterIndex& index{*FindBlockFilterIndex(BlockFilterType::Basic)};
        if (!index.Initialize() || !index.StartBackgroundSync()) std::abort();
        while (!index.Summary().synced) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }

    /** The scan of the 2,000 blocks by the wallet, which must succeed and reach the tip. */
    void Scan(wallet::CWallet& wallet)
    {
        wallet::WalletRescanReserver reserver{wallet};
        if (!reserver.TryReserve()) std::abort();
        const wallet::CWallet::ScanResult result{wallet.ScanForWalletTransactions(
            m_scanned.front(), RESCAN_BENCH_MATURITY + 1, /*max_height=*/std::nullopt, reserver,
            /*update_existing=*/false, /*save_progress=*/false)};
        if (result.status != wallet::CWallet::ScanResult::SUCCESS ||
            result.last_scanned_block_height != RESCAN_BENCH_MATURITY + RESCAN_BENCH_BLOCKS) {
            std::abort();
        }
    }

    /** rescanblockchain of every block above the coinbase-only ones, run as the server runs it; its reply must
     *  cover exactly that range. */
    void RescanRpc(const std::shared_ptr<wallet::CWallet>& wallet)
    {
        if (m_context.wallets.empty()) m_context.wallets.push_back(wallet);
        JSONRPCRequest request;
        request.wallet_restriction.clear(); // no caller restriction
        request.context = &m_context;
        request.params.MakeArray();
        request.params.AppendElement(RESCAN_BENCH_MATURITY + 1);
        request.params.AppendElement(RESCAN_BENCH_MATURITY + RESCAN_BENCH_BLOCKS);
        try {
            const JsonValue reply{wallet::rescanblockchain().HandleRequest(request)};
            if (reply["start_height"].AsInt<int>() == RESCAN_BENCH_MATURITY + 1 &&
                reply["stop_height"].AsInt<int>() == RESCAN_BENCH_MATURITY + RESCAN_BENCH_BLOCKS) {
                return;
            }
            std::fprintf(stderr, "%s\n", reply.WriteJson().c_str());
        } catch (const JsonValue& error) {
            std::fprintf(stderr, "%s\n", error.WriteJson().c_str());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        std::abort();
    }

    ArgsManager m_args;
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
    uint256 m_tip;
    std::map<int64_t, std::shared_ptr<wallet::CWallet>> m_wallets; //!< by scripts per manager
    wallet::WalletContext m_context; //!< holds the wallet of RescanRpc
    std::vector<uint256> m_scanned; //!< the hashes of the 2,000 scanned blocks, lowest first
};

RescanBenchChain& TheRescanChain()
{
    static RescanBenchChain chain;
    return chain;
}

void WalletRescanSlow(benchmark::State& state)
{
    RescanBenchChain& chain{TheRescanChain()};
    if (chain.m_chain->hasBlockFilterIndexOfType(BlockFilterType::Basic)) {
        state.SkipWithError("the filter index is registered: run before WalletRescanFast");
        return;
    }
    wallet::CWallet& wallet{chain.Wallet(state.range(0))};
    for (auto _ : state) chain.Scan(wallet);
    std::lock_guard lock{wallet.m_wallet_mutex};
    if (!wallet.mapWallet.empty()) std::abort();
}

void WalletRescanReadBlocks(benchmark::State& state)
{
    RescanBenchChain& chain{TheRescanChain()};
    for (auto _ : state) {
        for (const uint256& hash : chain.m_scanned) {
            CBlock block;
            chain.m_chain->findBlock(hash, interfaces::FoundBlock{}.data(block));
            if (block.vtx.size() != size_t(RESCAN_BENCH_TXS_PER_BLOCK + 1)) std::abort();
            benchmark::DoNotOptimize(block.vtx.data());
        }
    }
}

void WalletRescanRpc(benchmark::State& state)
{
    RescanBenchChain& chain{TheRescanChain()};
    if (chain.m_chain->hasBlockFilterIndexOfType(BlockFilterType::Basic)) {
        state.SkipWithError("the filter index is registered: run before WalletRescanFast");
        return;
    }
    chain.Wallet(1000);
    const std::shared_ptr<wallet::CWallet> wallet{chain.m_wallets.at(1000)};
    for (auto _ : state) chain.RescanRpc(wallet);
    std::lock_guard lock{wallet->m_wallet_mutex};
    if (!wallet->mapWallet.empty()) std::abort();
}

void WalletRescanFast(benchmark::State& state)
{
    RescanBenchChain& chain{TheRescanChain()};
    wallet::CWallet& wallet{chain.Wallet(state.range(0))};
    chain.EnsureFilterIndex();
    for (auto _ : state) chain.Scan(wallet);
}

// The argument: scripts per manager.
BENCHMARK(WalletRescanSlow)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletRescanReadBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletRescanRpc)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletRescanFast)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace wallet_rescan_bench
