// The acceptance benchmarks' workload: a regtest chain whose last block (timed now, so that a node connecting it
// leaves initial sync) confirms a transaction with TX_COUNT outputs, one signed spend of each, and a node with an
// empty pool over that chain.

#ifndef ORRINDEL_BENCH_BENCH_ACCEPT_WORKLOAD_H
#define ORRINDEL_BENCH_BENCH_ACCEPT_WORKLOAD_H

#include <validation.h>

#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <txmempool.h>
#include <random.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>

#include "bench_signing_setup.h"

#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bench_accept {

using namespace regtest_chain;

inline constexpr size_t TX_COUNT{10'000};

/** A regtest chain whose last block confirms a transaction with TX_COUNT outputs, and one signed spend of each. */
struct AcceptWorkload {
    std::unique_ptr<const CChainParams> params{CChainParams::CreateRegtest({})};
    SpendKey key{SpendKey::Ecdsa(7)};
    /** Built the blocks; builds further ones on them. */
    ChainBuilder builder{*params, key.Script()};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    std::vector<CTransactionRef> spends;

    //! The fee each spend leaves.
    static constexpr CAmount SPEND_FEE{5'000};

    /** `count` spends (signed, so the signing context must be set up first). */
    explicit AcceptWorkload(size_t count = TX_COUNT)
    {
        blocks = builder.Extend(builder.GenesisHash(), 101);
        const Utxo coinbase{OutputOf(*blocks[0]->vtx[0], 0, key)};
        const CAmount each{(coinbase.output.nValue - 1'000'000) / CAmount(count)};
        std::vector<CTxOut> outs(count, CTxOut{each, key.Script()});
        const CMutableTransaction fan_out{SignedSpend({coinbase}, outs)};
        const CTransaction fan_tx{fan_out};
        blocks.push_back(builder.Build(GetBlockIdentity(*blocks.back()),
                                       BlockSpec{.txs = {fan_out},
                                                 .fees = coinbase.output.nValue - each * CAmount(count),
                                                 .time = uint32_t(GetTime<std::chrono::seconds>().count())}));
        for (uint32_t n = 0; n < count; ++n) {
            spends.push_back(MakeTransactionRef(SignedSpend({OutputOf(fan_tx, n, key)}, key, SPEND_FEE)));
        }
    }
};

inline const AcceptWorkload& Workload()
{
    // The spends are signed: without the process-wide signing context the first signature aborts.
    bench_setup::RegtestSigningSetUp();
    static const AcceptWorkload workload;
    return workload;
}

/** A fresh directory, removed again with the object. */
struct AcceptBenchDir {
    fs::path path{fs::temp_directory_path() / fs::PathFromString("orrindel_bench_accept_" +
                                                                 std::to_string(FastRandomContext{}.Next64()))};
    AcceptBenchDir() { fs::create_directories(path); }
    ~AcceptBenchDir() { fs::remove_all(path); }
    const fs::path& Path() const { return path; }
};

/** A node with an empty pool whose chain holds the workload's blocks. */
struct AcceptNode {
    AcceptBenchDir scratch;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<CTxMemPool> pool;
    std::unique_ptr<ChainstateManager> chainman;

    explicit AcceptNode(const AcceptWorkload& work)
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

} // namespace bench_accept

#endif // ORRINDEL_BENCH_BENCH_ACCEPT_WORKLOAD_H
