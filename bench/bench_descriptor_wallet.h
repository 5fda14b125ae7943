// A descriptor wallet for the wallet benchmarks: the six default managers (receive and change of mldsa87, mldsa44
// and bech32) with a chosen number of scripts each, over an SQLite file in a scratch directory removed at the end;
// and a node with only a mempool, for the wallets whose benches need a chain interface.

#ifndef ORRINDEL_BENCH_BENCH_DESCRIPTOR_WALLET_H
#define ORRINDEL_BENCH_BENCH_DESCRIPTOR_WALLET_H

#include "bench_signing_setup.h"

#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/payment_recipient.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace bench_setup {

/** A node with only a mempool behind the chain interface; built before the wallet that uses it, and gone after. */
struct MempoolChainHolder {
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;

    MempoolChainHolder()
    {
        kernel::MemPoolOptions opts;
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, error);
        if (!error.empty()) std::abort();
        m_chain = interfaces::MakeChain(m_node);
    }
};

class DescriptorBenchWallet
{
public:
    /** The scratch directory is named from dir_prefix; each manager's look-ahead range is scripts_per_manager. The
     *  chain, when given, must outlive the wallet. */
    DescriptorBenchWallet(const std::string& dir_prefix, int64_t scripts_per_manager,
                          interfaces::Chain* chain = nullptr)
    {
        RegtestSigningSetUp();
        std::string templ{(fs::temp_directory_path() / (dir_prefix + "_XXXXXX")).Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_path = fs::PathFromString(templ);
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(m_path / "w", wallet::DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        m_wallet = std::make_unique<wallet::CWallet>(chain, "bench", std::move(db));
        m_wallet->m_keypool_size = scripts_per_manager;
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        m_wallet->SetupDescriptorScriptPubKeyMans();
        for (wallet::ScriptPubKeyMan* manager : m_wallet->AllScriptPubKeyMans()) {
            for (const CScript& script : manager->AllScriptPubKeys()) m_owned.push_back(script);
        }
        if (m_owned.size() != size_t(6 * scripts_per_manager)) std::abort();
    }
    ~DescriptorBenchWallet()
    {
        m_wallet.reset();
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    DescriptorBenchWallet(const DescriptorBenchWallet&) = delete;
    DescriptorBenchWallet& operator=(const DescriptorBenchWallet&) = delete;

    /**
     * Records count payments at tip_height: each with one output to owned_script(i) and one foreign, from a random
     * outpoint, or for every tenth from the owned output of the record before (a spend with owned change).
     * Confirmed over the last 1000 heights, unless in_mempool(i) for a spend. Deterministic.
     */
    void AddPaymentRecords(size_t count, int32_t tip_height, const std::function<const CScript&(size_t)>& owned_script,
                           const std::function<bool(size_t)>& in_mempool)
    {
        FastRandomContext rng{/*deterministic=*/true};
        const auto random_hash{[&] {
            uint256 hash;
            rng.FillBytes(std::span{hash.begin(), hash.size()});
            return hash;
        }};
        wallet::CWallet& w{*m_wallet};
        std::lock_guard lock{w.m_wallet_mutex};
        const uint256 block_hash{random_hash()};
        w.SetLastBlockProcessed(tip_height, random_hash());
        const CScript foreign{BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xee))};
        Txid previous;
        for (size_t i = 0; i < count; ++i) {
            CMutableTransaction mtx;
            const bool spend{i % 10 == 9};
            mtx.vin.emplace_back(spend ? COutPoint{previous, 0} : COutPoint{Txid::FromUint256(random_hash()), 0});
            mtx.vout.emplace_back(50'000 + CAmount(i), owned_script(i));
            mtx.vout.emplace_back(70'000, foreign);
            const CTransactionRef tx{MakeTransactionRef(mtx)};
            wallet::TxState state{wallet::TxStateConfirmed{block_hash, tip_height - int32_t(i % 1000), int32_t(i)}};
            if (spend && in_mempool(i)) state = wallet::TxStateInMempool{};
            w.mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                std::forward_as_tuple(tx, state));
            if (spend) w.m_tx_spends.emplace(COutPoint{previous, 0}, tx->GetHash());
            previous = tx->GetHash();
        }
    }

    fs::path m_path;
    std::unique_ptr<wallet::CWallet> m_wallet;
    std::vector<CScript> m_owned; //!< every script of every manager
};

/** Creates the transaction paying the recipients under control once per iteration, signed when sign is true;
 *  counts its inputs. */
inline void CreateTransactionLoop(benchmark::State& state, wallet::CWallet& wallet,
                                  const std::vector<wallet::PaymentRecipient>& recipients,
                                  const wallet::CoinControlOptions& control, bool sign = false)
{
    size_t inputs{0};
    for (auto _ : state) {
        const auto created{wallet::CreateTransactionBestOf(wallet, recipients, std::nullopt, control, sign)};
        if (!created) std::abort();
        inputs = created->tx->vin.size();
        benchmark::DoNotOptimize(created);
    }
    state.counters["inputs"] = double(inputs);
}

/** The reference of the descriptor listings: the public text of every descriptor manager of the wallet, rendered
 *  once per iteration. */
inline void RenderEveryDescriptor(benchmark::State& state, const wallet::CWallet& wallet)
{
    std::vector<const wallet::DescriptorScriptPubKeyMan*> managers;
    for (const wallet::ScriptPubKeyMan* manager : wallet.AllScriptPubKeyMans()) {
        managers.push_back(dynamic_cast<const wallet::DescriptorScriptPubKeyMan*>(manager));
    }
    for (auto _ : state) {
        size_t total{0};
        for (const wallet::DescriptorScriptPubKeyMan* manager : managers) {
            std::string text;
            if (!manager->RenderDescriptor(text, /*priv=*/false)) std::abort();
            total += text.size();
        }
        benchmark::DoNotOptimize(total);
    }
}

} // namespace bench_setup

#endif // ORRINDEL_BENCH_BENCH_DESCRIPTOR_WALLET_H
