// The set-up of the fee-bump benches: a descriptor wallet owning real coins, and an unconfirmed wallet transaction
// spending all of them, to be replaced. The coins come from a regtest chain whose last block fans a mature coinbase
// out to a chosen number of key-hash witness outputs of the wallet, behind the chain interface with an empty
// mempool; the wallet's last processed block is that tip, so a command's chain-sync wait returns at once, and the
// wallet does not broadcast.

#ifndef ORRINDEL_BENCH_BENCH_BUMP_WALLET_H
#define ORRINDEL_BENCH_BENCH_BUMP_WALLET_H

#include "bench_chainstate.h"
#include "bench_descriptor_wallet.h"

#include <addresstype.h>
#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <txmempool.h>
#include <util/rbf.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/payment_recipient.h>
#include <wallet/wallet.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace bench_setup {

/** The chain with the fanned-out coins, lent to a node context with a mempool; built before the wallet. */
class BumpChain : public BenchChainstate
{
public:
    explicit BumpChain(const std::string& dir_prefix) : BenchChainstate{dir_prefix, 0, 64 << 20}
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

    /** Mines 101 blocks, then one whose transaction pays the first coinbase out to script, count times value. */
    CTransactionRef FanOut(const CScript& script, int count, CAmount value)
    {
        const auto blocks{m_builder.Extend(m_params->GetConsensus().hashGenesisBlock, 101)};
        for (const auto& block : blocks) Connect(block);
        const regtest_chain::SpendKey miner{regtest_chain::SpendKey::Ecdsa(1)};
        const regtest_chain::Utxo coinbase{regtest_chain::OutputOf(*blocks[0]->vtx[0], 0, miner)};
        std::vector<CTxOut> outputs(size_t(count), CTxOut{value, script});
        const CAmount fee{1'000'000};
        if (coinbase.output.nValue < count * value + fee) std::abort();
        outputs.emplace_back(coinbase.output.nValue - count * value - fee, miner.Script());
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

/** The wallet owning the fanned-out coins, with an unconfirmed, unsigned record spending all of them that signals
 *  replaceability: half the total to one foreign output, the rest less old_fee to wallet change. */
class BumpBenchWallet : public BumpChain, public DescriptorBenchWallet
{
public:
    BumpBenchWallet(const std::string& dir_prefix, int inputs, CAmount coin, CAmount old_fee)
        : BumpChain{dir_prefix + "_"}, DescriptorBenchWallet{dir_prefix, 4, m_chain.get()}
    {
        const CScript* key_hash{nullptr};
        for (const CScript& script : m_owned) {
            if (script.size() == 22 && script[0] == OP_0) key_hash = &script;
        }
        if (!key_hash) std::abort();
        const CTransactionRef fan_out{FanOut(*key_hash, inputs, coin)};
        wallet::CWallet& w{*m_wallet};
        std::lock_guard lock{w.m_wallet_mutex};
        w.SetLastBlockProcessed(102, GetBlockIdentity(*m_block));
        w.mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(fan_out->GetHash()),
                            std::forward_as_tuple(fan_out, wallet::TxStateConfirmed{GetBlockIdentity(*m_block), 102, 1}));

        CTxDestination payee;
        if (!DestinationFromScript(BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xee)), payee)) std::abort();
        const auto change{w.ScriptPubKeyManFor(OutputType::BECH32, /*internal=*/true)->GetNewDestination(OutputType::BECH32)};
        if (!change) std::abort();
        CMutableTransaction old;
        old.version = 2;
        for (uint32_t i = 0; i < uint32_t(inputs); ++i) {
            old.vin.emplace_back(COutPoint{fan_out->GetHash(), i});
            old.vin.back().nSequence = MAX_BIP125_RBF_SEQUENCE;
            m_control.Select(old.vin.back().prevout);
        }
        const CAmount total{inputs * coin};
        m_recipients.push_back(wallet::PaymentRecipient{payee, total / 2, false});
        old.vout.emplace_back(total / 2, ScriptForDestination(payee));
        old.vout.emplace_back(total - total / 2 - old_fee, ScriptForDestination(*change));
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

} // namespace bench_setup

#endif // ORRINDEL_BENCH_BENCH_BUMP_WALLET_H
