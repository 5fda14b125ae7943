// A descriptor wallet for the wallet benchmarks: the six default managers (receive and change of mldsa87, mldsa44
// and bech32) with a chosen number of scripts each, over an SQLite file in a scratch directory removed at the end;
// and a node with only a mempool, for the wallets whose benches need a chain interface.

#ifndef ORRINDEL_BENCH_BENCH_DESCRIPTOR_WALLET_H
#define ORRINDEL_BENCH_BENCH_DESCRIPTOR_WALLET_H

#include "bench_signing_setup.h"

#include <interfaces/chain.h>
#include <json/json_value.h>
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
#include <wallet/rpc/coins.h>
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
     *  chain, when given, must outlive the wallet. With in_memory the database is an in-memory SQLite one, for
     *  benches of calls that write: a file's syncs cost the same at any wallet size and would hide the rest. With
     *  unsafe_sync it is a file whose commits do not wait for the disk (-unsafesqlitesync), for the same benches
     *  when the in-memory database's own costs would show instead. */
    DescriptorBenchWallet(const std::string& dir_prefix, int64_t scripts_per_manager,
                          interfaces::Chain* chain = nullptr, bool in_memory = false, bool unsafe_sync = false)
    {
        RegtestSigningSetUp();
        std::string templ{(fs::temp_directory_path() / (dir_prefix + "_XXXXXX")).Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_path = fs::PathFromString(templ);
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<wallet::WalletDatabase> db;
        if (in_memory) {
            db = wallet::MakeInMemorySQLiteDatabase();
        } else {
            wallet::DatabaseOptions options;
            options.unsafe_sync = unsafe_sync;
            db = wallet::MakeSQLiteDatabase(m_path / "w", options, status, error);
        }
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

    /** A random 256-bit value from the fixture's deterministic generator: every call gives a new one. */
    uint256 RandomHash()
    {
        uint256 hash;
        m_rng.FillBytes(std::span{hash.begin(), hash.size()});
        return hash;
    }

    /**
     * Adds the record as the wallet links one in when it loads a record from its file: with its order position,
     * into the spends index, the order index and the index of output scripts, and named to the kept coin records.
     * No chain is asked about its block. Wallet lock held.
     */
    wallet::CWalletTx& InsertRecord(const CTransactionRef& tx, const wallet::TxState& state)
    {
        wallet::CWallet& w{*m_wallet};
        const auto [it, inserted]{w.mapWallet.try_emplace(tx->GetHash(), tx, state)};
        if (!inserted) std::abort();
        wallet::CWalletTx& wtx{it->second};
        wtx.m_order_pos = w.m_order_pos_next++;
        wtx.m_ordered_entry = w.m_tx_ordered.emplace(wtx.m_order_pos, &wtx);
        w.IndexTxSpends(wtx, nullptr);
        w.IndexRecordScripts(wtx, /*new_record=*/true);
        w.NoteRecordChanged(wtx.GetHash());
        return wtx;
    }

    /**
     * Records count payments at tip_height: each with one output to owned_script(i) and one foreign, from a random
     * outpoint, or for every tenth from the owned output of the record before (a spend with owned change).
     * Confirmed over the last 1000 heights, unless in_mempool(i) for a spend. Deterministic.
     */
    void AddPaymentRecords(size_t count, int32_t tip_height, const std::function<const CScript&(size_t)>& owned_script,
                           const std::function<bool(size_t)>& in_mempool)
    {
        wallet::CWallet& w{*m_wallet};
        std::lock_guard lock{w.m_wallet_mutex};
        const uint256 block_hash{RandomHash()};
        w.SetLastBlockProcessed(tip_height, RandomHash());
        Txid previous;
        for (size_t i = 0; i < count; ++i) {
            CMutableTransaction mtx;
            const bool spend{i % 10 == 9};
            mtx.vin.emplace_back(spend ? COutPoint{previous, 0} : COutPoint{Txid::FromUint256(RandomHash()), 0});
            mtx.vout.emplace_back(50'000 + CAmount(i), owned_script(i));
            mtx.vout.emplace_back(70'000, ForeignScript());
            const CTransactionRef tx{MakeTransactionRef(mtx)};
            wallet::TxState state{wallet::TxStateConfirmed{block_hash, tip_height - int32_t(i % 1000), int32_t(i)}};
            if (spend && in_mempool(i)) state = wallet::TxStateInMempool{};
            previous = InsertRecord(tx, state).GetHash();
        }
    }

    /**
     * A history of count confirmed records that leaves no coin, as a wallet paying itself has it: each record spends
     * the owned output of the one before (the first a random outside outpoint) and pays owned_script(i) and an
     * outside script; the last pays outside scripts only. A block holds 20 of them, the last block 10 below
     * tip_height. The spends index names each spender, so every owned output counts as spent. Deterministic.
     */
    void AddSpentHistory(size_t count, int32_t tip_height, const std::function<const CScript&(size_t)>& owned_script)
    {
        wallet::CWallet& w{*m_wallet};
        std::lock_guard lock{w.m_wallet_mutex};
        COutPoint previous{Txid::FromUint256(RandomHash()), 0};
        const int32_t first_height{tip_height - 10 - int32_t(count / 20)};
        uint256 block_hash{RandomHash()};
        for (size_t i = 0; i < count; ++i) {
            if (i % 20 == 0) block_hash = RandomHash();
            CMutableTransaction mtx;
            mtx.version = 2;
            mtx.vin.emplace_back(previous);
            const bool last{i + 1 == count};
            mtx.vout.emplace_back(1'000'000 + CAmount(i), last ? ForeignScript() : owned_script(i));
            mtx.vout.emplace_back(70'000, ForeignScript());
            const CTransactionRef tx{MakeTransactionRef(mtx)};
            InsertRecord(tx, wallet::TxStateConfirmed{block_hash, first_height + int32_t(i / 20), int32_t(i % 20)});
            previous = COutPoint{tx->GetHash(), 0};
        }
    }

    /** count confirmed records at heights within 100 below tip_height, each from a random outside outpoint paying
     *  coin_script(i) one coin and an outside script. Deterministic. */
    void AddCoinRecords(size_t count, int32_t tip_height, const std::function<const CScript&(size_t)>& coin_script)
    {
        wallet::CWallet& w{*m_wallet};
        std::lock_guard lock{w.m_wallet_mutex};
        const uint256 block_hash{RandomHash()};
        for (size_t i = 0; i < count; ++i) {
            CMutableTransaction mtx;
            mtx.version = 2;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(RandomHash()), 0});
            mtx.vout.emplace_back(100'000 + CAmount(i), coin_script(i));
            mtx.vout.emplace_back(70'000, ForeignScript());
            InsertRecord(MakeTransactionRef(mtx),
                         wallet::TxStateConfirmed{block_hash, tip_height - int32_t(i % 100), int32_t(i % 20)});
        }
    }

    /** The key-hash witness script the records pay outside the wallet. */
    static const CScript& ForeignScript()
    {
        static const CScript foreign{BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xee))};
        return foreign;
    }

    fs::path m_path;
    std::unique_ptr<wallet::CWallet> m_wallet;
    std::vector<CScript> m_owned; //!< every script of every manager

private:
    FastRandomContext m_rng{/*deterministic=*/true};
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

/** One record of the wallet named changed, as an event names the records it touches: the balances kept since the
 *  last query go, and the next query walks the kept coin records again. Wallet lock held. */
inline void NoteOneEvent(const wallet::CWallet& wallet)
{
    if (wallet.mapWallet.empty()) return;
    wallet.NoteRecordChanged(wallet.mapWallet.begin()->first);
}

/** The "getbalances" result once per iteration with warm caches: one result before the timing fills them. Each
 *  query follows an event (NoteOneEvent), so that it walks the records instead of answering from the balances kept
 *  since the last one. Wallet lock held. */
inline void WalletBalancesLoop(benchmark::State& state, const wallet::CWallet& wallet)
{
    benchmark::DoNotOptimize(wallet::WalletBalancesJSON(wallet));
    for (auto _ : state) {
        NoteOneEvent(wallet);
        JsonValue result{wallet::WalletBalancesJSON(wallet)};
        if (!result.HasKey("mine")) std::abort();
        benchmark::DoNotOptimize(result);
    }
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
