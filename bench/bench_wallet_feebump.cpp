// Building the fee bump of an unconfirmed 1,000-input wallet transaction (BuildFeeBumpTransaction with its rate
// estimated from the old one), against the reference: CreateTransactionBestOf paying the same outputs from the same
// 1,000 pre-selected inputs at the rate the bump arrives at. The bump adds one coin lookup for all inputs, its
// checks and the rate estimate; the target is at most 1.5 times the reference.
// The coins are real: a regtest chain whose last block fans a mature coinbase out to 1,000 key-hash witness outputs
// of a descriptor wallet, behind the chain interface with an empty mempool.
//
// Release build on the shared development host under a load average of 9 to 11, two runs of three repetitions,
// medians: the bump 12.3 and 15.3 ms against 12.6 and 14.7 ms for the reference (0.98x and 1.04x): the lookup, the
// checks and the estimate are lost in the creation.

#include "bench_chainstate.h"
#include "bench_descriptor_wallet.h"

#include <addresstype.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <policy/policy.h>
#include <txmempool.h>
#include <util/rbf.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace wallet_interface_bench {

constexpr int BUMP_BENCH_INPUTS{1000};
constexpr CAmount BUMP_BENCH_COIN{100'000};
constexpr CAmount BUMP_BENCH_OLD_FEE{200'000};

/** The chain with the fanned-out coins, lent to a node context with a mempool; built before the wallet. */
class BumpChain : public BenchChainstate
{
public:
    BumpChain() : BenchChainstate{"orrindel_bench_wallet_bump_", 0, 64 << 20}
    {
        kernel::MemPoolOptions opts;
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, error);
        if (!error.empty()) std::abort();
        m_node.chainman = std::move(m_chainman);
        m_chain = interfaces::MakeChain(m_node);
    }
    ~BumpChain()
    {
        m_chain.reset();
        m_chainman = std::move(m_node.chainman);
    }

    /** Mines 101 blocks, then one whose transaction pays the first coinbase out to script, BUMP_BENCH_INPUTS times. */
    CTransactionRef FanOut(const CScript& script)
    {
        const auto blocks{m_builder.Extend(m_params->GetConsensus().hashGenesisBlock, 101)};
        for (const auto& block : blocks) Connect(block);
        const regtest_chain::SpendKey miner{regtest_chain::SpendKey::Ecdsa(1)};
        const regtest_chain::Utxo coinbase{regtest_chain::OutputOf(*blocks[0]->vtx[0], 0, miner)};
        std::vector<CTxOut> outputs(BUMP_BENCH_INPUTS, CTxOut{BUMP_BENCH_COIN, script});
        const CAmount fee{1'000'000};
        outputs.emplace_back(coinbase.output.nValue - BUMP_BENCH_INPUTS * BUMP_BENCH_COIN - fee, miner.Script());
        regtest_chain::BlockSpec spec;
        spec.txs = {regtest_chain::SignedSpend({coinbase}, outputs)};
        spec.fees = fee;
        m_block = m_builder.Build(GetBlockIdentity(*blocks.back()), spec);
        Connect(m_block);
        return m_block->vtx[1];
    }

    void Connect(const std::shared_ptr<const CBlock>& block)
    {
        if (!m_node.chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) {
            std::abort();
        }
    }

    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
    std::shared_ptr<const CBlock> m_block;
};

/** The wallet owning the fanned-out coins, with an unconfirmed record spending all of them. */
class BumpBenchWallet : public BumpChain, public bench_setup::DescriptorBenchWallet
{
public:
    BumpBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_bump", 4, m_chain.get()}
    {
        const CScript* key_hash{nullptr};
        for (const CScript& script : m_owned) {
            if (script.size() == 22 && script[0] == OP_0) key_hash = &script;
        }
        if (!key_hash) std::abort();
        const CTransactionRef fan_out{FanOut(*key_hash)};
        wallet::CWallet& w{*m_wallet};
        std::lock_guard lock{w.m_wallet_mutex};
        w.SetLastBlockProcessed(102, GetBlockIdentity(*m_block));
        w.mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(fan_out->GetHash()),
                            std::forward_as_tuple(fan_out, wallet::TxStateConfirmed{GetBlockIdentity(*m_block), 102, 1}));

        // The old transaction: every fanned-out coin to one foreign output and wallet change.
        CTxDestination payee;
        if (!DestinationFromScript(BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xee)), payee)) std::abort();
        const auto change{w.ScriptPubKeyManFor(OutputType::BECH32, /*internal=*/true)->GetNewDestination(OutputType::BECH32)};
        if (!change) std::abort();
        CMutableTransaction old;
        old.version = 2;
        for (uint32_t i = 0; i < uint32_t(BUMP_BENCH_INPUTS); ++i) {
            old.vin.emplace_back(COutPoint{fan_out->GetHash(), i});
            old.vin.back().nSequence = MAX_BIP125_RBF_SEQUENCE;
            m_control.Select(old.vin.back().prevout);
        }
        const CAmount total{BUMP_BENCH_INPUTS * BUMP_BENCH_COIN};
        m_recipients.push_back(wallet::PaymentRecipient{payee, total / 2, false});
        old.vout.emplace_back(total / 2, ScriptForDestination(payee));
        old.vout.emplace_back(total - total / 2 - BUMP_BENCH_OLD_FEE, ScriptForDestination(*change));
        const CTransactionRef old_tx{MakeTransactionRef(old)};
        m_old_txid = old_tx->GetHash();
        w.mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(m_old_txid),
                            std::forward_as_tuple(old_tx, wallet::TxStateInactive{}));
        w.m_tx_spends.clear();
        for (const CTxIn& txin : old.vin) w.m_tx_spends.emplace(txin.prevout, m_old_txid);
        m_control.m_change_destination = *change;
        m_control.m_min_depth = 1;
        m_control.m_lock_time = 0;
    }

    Txid m_old_txid;
    std::vector<wallet::PaymentRecipient> m_recipients;
    wallet::CoinControlOptions m_control; //!< the old transaction's inputs pre-selected
};

BumpBenchWallet& SharedBumpWallet()
{
    static BumpBenchWallet wallet;
    return wallet;
}

void WalletBuildFeeBump(benchmark::State& state)
{
    BumpBenchWallet& bench{SharedBumpWallet()};
    wallet::CoinControlOptions control;
    control.m_lock_time = 0;
    CAmount new_fee{0};
    size_t inputs{0};
    for (auto _ : state) {
        std::vector<bilingual_str> errors;
        CAmount old_fee;
        CMutableTransaction mtx;
        const auto result{wallet::feebumper::BuildFeeBumpTransaction(*bench.m_wallet, bench.m_old_txid, control,
                                                                     errors, old_fee, new_fee, mtx,
                                                                     /*require_own_inputs=*/true, {}, std::nullopt)};
        if (result != wallet::feebumper::FeeBumpResult::Ok) std::abort();
        inputs = mtx.vin.size();
        benchmark::DoNotOptimize(mtx);
    }
    state.counters["inputs"] = double(inputs);
    state.counters["fee"] = double(new_fee);
}
BENCHMARK(WalletBuildFeeBump)->Unit(benchmark::kMillisecond);

// The reference: the creation the bump ends in, at the rate it arrives at, from the same pre-selected inputs.
void WalletCreateFromTheBumpsInputs(benchmark::State& state)
{
    BumpBenchWallet& bench{SharedBumpWallet()};
    wallet::CoinControlOptions control{bench.m_control};
    {
        std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
        const wallet::CWalletTx& old{*bench.m_wallet->GetWalletTx(bench.m_old_txid)};
        const auto vsize{uint32_t(VirtualSizeOfTransaction(*old.tx, 0, 0))};
        control.m_fee_rate = CFeeRate{CFeeRate{BUMP_BENCH_OLD_FEE, vsize}.GetFeePerK() + 1 + 5000};
    }
    bench_setup::CreateTransactionLoop(state, *bench.m_wallet, bench.m_recipients, control);
}
BENCHMARK(WalletCreateFromTheBumpsInputs)->Unit(benchmark::kMillisecond);

} // namespace wallet_interface_bench
