// The wallet's history commands over wallets of many transactions.
//
// WalletListTransactions/1000 and /100000: "listtransactions" with the default count (10) on wallets of 1,000 and
// 100,000 received transactions, run through the command as the server runs it. The walk of the ordered index stops
// once the window is full, so the two sizes should take the same time: target within 1.2x of each other.
// Release build on the shared host under a load average of 10 to 13, nine repetitions interleaved at random,
// medians of four runs: 45.3/54.7 us (1.21x, not interleaved), 58.5/51.2 us (0.88x), 61.6/62.5 us (1.01x),
// 59.0/58.1 us (0.98x). About 5 us per entry, most of it the record's members written anew for each entry.
//
// HistoryBenchWallet is the builder for the history benches: a wallet of N confirmed received records.

#include "bench_rpc_node.h"
#include "bench_scratch_dir.h"
#include "bench_signing_setup.h"

#include <addresstype.h>
#include <crypto/common.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <random.h>
#include <rpc/request.h>
#include <script/script.h>
#include <uint256.h>
#include <wallet/context.h>
#include <wallet/rpc/received.h>
#include <wallet/rpc/sinceblock.h>
#include <wallet/rpc/transactions.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace wallet_history_bench {

/**
 * A descriptor wallet over an in-memory database, attached to a regtest node at its genesis block and registered in
 * a wallet context of its own, so that its commands run as the server runs them. AddReceived gives it confirmed
 * records that each pay one of its scripts, in order positions as the wallet assigns them.
 */
class HistoryBenchWallet : public BenchRpcNode
{
public:
    explicit HistoryBenchWallet(int64_t scripts_per_manager = 50) : BenchRpcNode{"orrindel_bench_wallet_history_"}
    {
        // The keys of the wallet's descriptors need the signing context; the regtest network names the addresses.
        bench_setup::RegtestSigningSetUp();
        m_chain = interfaces::MakeChain(m_node);
        m_wallet = std::make_shared<wallet::CWallet>(m_chain.get(), "history", wallet::MakeInMemorySQLiteDatabase());
        m_wallet->m_keypool_size = scripts_per_manager;
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        m_wallet->SetupDescriptorScriptPubKeyMans();
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        for (wallet::ScriptPubKeyMan* manager : m_wallet->AllScriptPubKeyMans()) {
            for (const CScript& script : manager->AllScriptPubKeys()) m_owned.push_back(script);
        }
        if (m_owned.empty()) std::abort();
        {
            std::lock_guard main_lock{cs_main};
            const CBlockIndex* tip{Chainman().ActiveTip()};
            m_tip_hash = tip->GetBlockHash();
            m_tip_height = tip->nHeight;
        }
        m_wallet->SetLastBlockProcessed(m_tip_height, m_tip_hash);
        m_context.wallets.push_back(m_wallet);
    }

    ~HistoryBenchWallet() { m_context.wallets.clear(); }

    HistoryBenchWallet(const HistoryBenchWallet&) = delete;
    HistoryBenchWallet& operator=(const HistoryBenchWallet&) = delete;

    /** count records, each confirmed in the tip block and paying an owned script (taken in turn) from outside. */
    void AddReceived(size_t count)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        for (size_t i = 0; i < count; ++i) {
            CMutableTransaction mtx;
            mtx.version = 2;
            uint256 funding;
            m_rng.FillBytes(std::span{funding.begin(), funding.size()});
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(funding), 0});
            mtx.vout.emplace_back(100000 + CAmount(i), m_owned[m_next_script++ % m_owned.size()]);
            const CTransactionRef tx{MakeTransactionRef(mtx)};
            const auto [it, inserted]{m_wallet->mapWallet.try_emplace(
                tx->GetHash(), tx, wallet::TxStateConfirmed{m_tip_hash, m_tip_height, int32_t(i % 1000)})};
            if (!inserted) std::abort();
            wallet::CWalletTx& wtx{it->second};
            wtx.m_time_received = 1'700'000'000 + uint32_t(i);
            wtx.m_order_pos = m_wallet->m_order_pos_next++;
            wtx.m_ordered_entry = m_wallet->m_tx_ordered.emplace(wtx.m_order_pos, &wtx);
            m_wallet->IndexTxSpends(wtx, nullptr);
        }
    }

    /** The command's reply to the positional arguments; aborts on an error. */
    JsonValue Call(const RPCHelpMan& command, const std::vector<JsonValue>& args = {})
    {
        JSONRPCRequest request;
        request.wallet_restriction.clear(); // no caller restriction
        request.context = &m_context;
        return CallOrAbort(command, std::move(request), args);
    }

    std::unique_ptr<interfaces::Chain> m_chain;
    std::shared_ptr<wallet::CWallet> m_wallet;
    wallet::WalletContext m_context;
    std::vector<CScript> m_owned;
    uint256 m_tip_hash;
    int32_t m_tip_height{0};

private:
    FastRandomContext m_rng{/*deterministic=*/true};
    size_t m_next_script{0};
};

/** One wallet per size, built on first use and kept for the whole run. Never destroyed: the wallets' keys live in
 *  the process's locked memory pool (see RemoveDirectoryAtExit); destroying them at exit crashed the process. */
HistoryBenchWallet& HistoryWalletOf(size_t transactions)
{
    static auto* const wallets{new std::map<size_t, std::unique_ptr<HistoryBenchWallet>>};
    auto& slot{(*wallets)[transactions]};
    if (!slot) {
        slot = std::make_unique<HistoryBenchWallet>();
        bench_setup::RemoveDirectoryAtExit(slot->NodeDir());
        slot->AddReceived(transactions);
    }
    return *slot;
}

void WalletListTransactions(benchmark::State& state)
{
    HistoryBenchWallet& bench{HistoryWalletOf(size_t(state.range(0)))};
    const RPCHelpMan command{wallet::listtransactions()};
    for (auto _ : state) {
        const JsonValue result{bench.Call(command)};
        if (result.Size() != 10) std::abort();
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK(WalletListTransactions)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMicrosecond);


// WalletListSinceBlockAtTip: "listsinceblock" with the tip's hash on the wallet of 100,000 confirmed records, run
// through the command as the server runs it. Every record is a block deep, so none is listed: the cost is the pass
// over the records and their depths. Reference WalletDepthWalk: one walk of mapWallet computing each record's depth
// under the wallet lock. Target: within 2x of the reference.
//
// WalletListReceivedByAddress: "listreceivedbyaddress" on a wallet of 100,000 confirmed records, each paying one of
// its 300 scripts, and an address book of 10,000 labelled entries (the 300 owned addresses, the rest addresses the
// wallet pays). Reference WalletOwnershipPerOutput: one walk over every output of every record that finds the
// output's destination and asks the wallet's ownership of it. Target: within 2x of the reference.
//
// Release build on the shared host under a load average of 8 to 14, nine repetitions interleaved at random, medians:
// - listsinceblock 9.66/11.9 ms (0.81x), 10.3/10.2 ms (1.01x), 9.96/9.67 ms (1.03x): the pass is the reference walk;
// - listreceivedbyaddress 81.7/46.9 ms (1.74x), 74.0/49.7 ms (1.49x). While the tally asked the wallet's ownership
//   of every output it was 99.3/55.8 ms (1.78x) and 93.4/44.0 ms (2.12x); it now asks once per destination. The rest
//   above the reference is the ordered tally's look-up per output and the 100,000 txid texts of the result.

namespace {

constexpr size_t SINCE_BLOCK_RECORDS{100'000};
constexpr size_t RECEIVED_RECORDS{100'000};
constexpr size_t ADDRESS_BOOK_ENTRIES{10'000};

void WalletListSinceBlockAtTip(benchmark::State& state)
{
    HistoryBenchWallet& bench{HistoryWalletOf(SINCE_BLOCK_RECORDS)};
    const RPCHelpMan command{wallet::listsinceblock()};
    const std::vector<JsonValue> args{JsonValue{bench.m_tip_hash.GetHex()}};
    for (auto _ : state) {
        const JsonValue result{bench.Call(command, args)};
        if (result["transactions"].Size() != 0 || result["lastblock"].get_str() != bench.m_tip_hash.GetHex()) {
            std::abort();
        }
        benchmark::DoNotOptimize(result);
    }
}

void WalletDepthWalk(benchmark::State& state)
{
    HistoryBenchWallet& bench{HistoryWalletOf(SINCE_BLOCK_RECORDS)};
    const wallet::CWallet& w{*bench.m_wallet};
    for (auto _ : state) {
        std::lock_guard lock{w.m_wallet_mutex};
        int64_t depths{0};
        for (const auto& [txid, wtx] : w.mapWallet) depths += w.TxDepthInMainChain(wtx);
        if (depths != int64_t(SINCE_BLOCK_RECORDS)) std::abort();
        benchmark::DoNotOptimize(depths);
    }
}

/** The received-amount wallet: its owned addresses labelled in ten labels, then foreign ones up to the book's size. */
HistoryBenchWallet& ReceivedWallet()
{
    // Never destroyed, as the wallets above.
    static HistoryBenchWallet* const bench{[] {
        auto* made{new HistoryBenchWallet};
        bench_setup::RemoveDirectoryAtExit(made->NodeDir());
        made->AddReceived(RECEIVED_RECORDS);
        wallet::CWallet& w{*made->m_wallet};
        size_t entries{0};
        for (const CScript& script : made->m_owned) {
            CTxDestination dest;
            if (!DestinationFromScript(script, dest)) std::abort();
            if (!w.StoreAddressBookEntry(dest, "owned " + std::to_string(entries % 10), wallet::AddressPurpose::RECEIVE)) {
                std::abort();
            }
            ++entries;
        }
        for (uint32_t i = 0; entries < ADDRESS_BOOK_ENTRIES; ++i, ++entries) {
            uint160 id;
            WriteLE32(id.begin(), i);
            if (!w.StoreAddressBookEntry(WitnessV0KeyHash{id}, "payee", wallet::AddressPurpose::SEND)) std::abort();
        }
        return made;
    }()};
    return *bench;
}

void WalletListReceivedByAddress(benchmark::State& state)
{
    HistoryBenchWallet& bench{ReceivedWallet()};
    const RPCHelpMan command{wallet::listreceivedbyaddress()};
    for (auto _ : state) {
        const JsonValue result{bench.Call(command)};
        if (result.Size() != bench.m_owned.size()) std::abort();
        benchmark::DoNotOptimize(result);
    }
}

void WalletOwnershipPerOutput(benchmark::State& state)
{
    HistoryBenchWallet& bench{ReceivedWallet()};
    const wallet::CWallet& w{*bench.m_wallet};
    for (auto _ : state) {
        std::lock_guard lock{w.m_wallet_mutex};
        size_t owned{0};
        for (const auto& [txid, wtx] : w.mapWallet) {
            for (const CTxOut& output : wtx.tx->vout) {
                CTxDestination dest;
                if (DestinationFromScript(output.scriptPubKey, dest) && w.DestinationOwnership(dest) != wallet::ISMINE_NO) {
                    ++owned;
                }
            }
        }
        if (owned != RECEIVED_RECORDS) std::abort();
        benchmark::DoNotOptimize(owned);
    }
}

} // namespace

BENCHMARK(WalletListSinceBlockAtTip)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletDepthWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListReceivedByAddress)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletOwnershipPerOutput)->Unit(benchmark::kMillisecond);

} // namespace wallet_history_bench
