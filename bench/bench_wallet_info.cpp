// The walks behind getaddressinfo's "use_txids", getwalletinfo and listaddressgroupings on a wallet of 100,000
// transactions, each against its reference:
// - WalletInfoUseTxids: the ids of the wallet transactions paying one script, collected as the command does, against
//   WalletInfoScanOutputScripts, a bare scan comparing every output script of every record with that script.
//   Target: at most 2 times the reference.
// - WalletInfoBalance (getwalletinfo's balance, caches warm as on any call after the first) and
//   WalletInfoGroupings (listaddressgroupings' balances per address and groups), against WalletInfoTxMapPass, one
//   pass over the transaction map reading every record's outputs. Target: at most 2 times the reference.
//
// The records: confirmed payments to the wallet (one owned output of the six default managers, one foreign), every
// tenth spending the owned output of the one before with owned change; every hundredth pays the tracked script.
//
// Release build on the shared development host, wall clock (figures in the report of the change that added them).

#include "bench_descriptor_wallet.h"

#include <json/json_value.h>
#include <random.h>
#include <wallet/receive.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <tuple>
#include <vector>

namespace wallet_info_bench {

constexpr size_t TX_COUNT{100'000};
constexpr int32_t TIP_HEIGHT{200'000};

class InfoBenchWallet : public bench_setup::DescriptorBenchWallet
{
public:
    InfoBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_info", 100}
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
        w.SetLastBlockProcessed(TIP_HEIGHT, random_hash());
        m_tracked = m_owned.front();
        CTxDestination tracked_dest;
        if (!DestinationFromScript(m_tracked, tracked_dest)) std::abort();
        w.m_address_book[tracked_dest].m_output_seen = true;
        const CScript foreign{BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xee))};
        Txid previous;
        for (size_t i = 0; i < TX_COUNT; ++i) {
            CMutableTransaction mtx;
            const bool spend{i % 10 == 9};
            mtx.vin.emplace_back(spend ? COutPoint{previous, 0} : COutPoint{Txid::FromUint256(random_hash()), 0});
            const CScript& owned{i % 100 == 0 ? m_tracked : m_owned[1 + i % (m_owned.size() - 1)]};
            mtx.vout.emplace_back(50'000 + CAmount(i), owned);
            mtx.vout.emplace_back(70'000, foreign);
            const CTransactionRef tx{MakeTransactionRef(mtx)};
            const wallet::TxState state{
                wallet::TxStateConfirmed{block_hash, TIP_HEIGHT - int32_t(i % 1000), int32_t(i)}};
            w.mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                std::forward_as_tuple(tx, state));
            if (spend) w.m_tx_spends.emplace(COutPoint{previous, 0}, tx->GetHash());
            previous = tx->GetHash();
        }
    }

    CScript m_tracked; //!< paid by every hundredth record
};

InfoBenchWallet& SharedInfoWallet()
{
    static InfoBenchWallet wallet;
    return wallet;
}

void WalletInfoUseTxids(benchmark::State& state)
{
    InfoBenchWallet& bench{SharedInfoWallet()};
    const wallet::CWallet& w{*bench.m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        JsonValue txids{JsonValue::Array};
        w.FindDestinationUsage({bench.m_tracked}, std::function<void(const wallet::CWalletTx&)>{
                                                      [&](const wallet::CWalletTx& wtx) {
                                                          txids.AppendElement(wtx.GetHash().GetHex());
                                                      }});
        if (txids.Size() != TX_COUNT / 100) std::abort();
        benchmark::DoNotOptimize(txids);
    }
}

void WalletInfoScanOutputScripts(benchmark::State& state)
{
    InfoBenchWallet& bench{SharedInfoWallet()};
    const wallet::CWallet& w{*bench.m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        size_t hits{0};
        for (const auto& [txid, wtx] : w.mapWallet) {
            for (const CTxOut& out : wtx.tx->vout) hits += out.scriptPubKey == bench.m_tracked;
        }
        if (hits != TX_COUNT / 100) std::abort();
        benchmark::DoNotOptimize(hits);
    }
}

void WalletInfoTxMapPass(benchmark::State& state)
{
    const wallet::CWallet& w{*SharedInfoWallet().m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        CAmount total{0};
        for (const auto& [txid, wtx] : w.mapWallet) {
            for (const CTxOut& out : wtx.tx->vout) total += out.nValue;
        }
        benchmark::DoNotOptimize(total);
    }
}

void WalletInfoBalance(benchmark::State& state)
{
    const wallet::CWallet& w{*SharedInfoWallet().m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    benchmark::DoNotOptimize(wallet::ComputeWalletBalance(w, 0, true));
    for (auto _ : state) {
        const wallet::WalletBalance balance{wallet::ComputeWalletBalance(w, 0, true)};
        if (balance.m_trusted <= 0) std::abort();
        benchmark::DoNotOptimize(balance);
    }
}

void WalletInfoGroupings(benchmark::State& state)
{
    const wallet::CWallet& w{*SharedInfoWallet().m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    benchmark::DoNotOptimize(wallet::BalancesByAddress(w));
    for (auto _ : state) {
        const std::map<CTxDestination, CAmount> balances{wallet::BalancesByAddress(w)};
        const std::set<std::set<CTxDestination>> groups{wallet::AddressGroupsFromHistory(w)};
        if (balances.empty() || groups.empty()) std::abort();
        benchmark::DoNotOptimize(balances);
        benchmark::DoNotOptimize(groups);
    }
}

BENCHMARK(WalletInfoUseTxids)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletInfoScanOutputScripts)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletInfoTxMapPass)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletInfoBalance)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletInfoGroupings)->Unit(benchmark::kMillisecond);

} // namespace wallet_info_bench
