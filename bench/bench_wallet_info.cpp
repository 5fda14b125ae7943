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
// Release build on the shared development host under a load average of 25 to 30, medians of three repetitions:
// - use_txids 17.7 ms against the bare scan's 18.2 ms (0.97 times); before the one-script walk compared by
//   equality (an ordered-set lookup per output) it was 35.5 against 16.3 ms (2.2 times);
// - the balance 20.9 ms against one pass's 14.0 ms (1.5 times); later, under a load average of 12 to 16, 15.2 against
//   11.8 ms and 17.5 against 14.1 ms (1.3 and 1.2 times);
// - the groupings (load average 12 to 16): before, 350 ms against one pass's 13.8 ms (25 times), with every output's script put to the key
//   managers, the address book and the decoder in two walks. One walk asking about each distinct script once took
//   it to 107 ms against 11.9; reading the unspent value from the records' cached credits and skipping the parent
//   lookups of spends with no cached debit to 63.9 against 11.7 ms (5.5 times); giving each output script a small id
//   that the record keeps, so a repeated walk neither reads nor hashes the scripts, to 34.1 against 11.8 and 37.3
//   against 14.1 ms (2.9 and 2.6 times, target NOT met). What is left: reading the records themselves (the wallet
//   transaction and its transaction, as the pass does, plus their cached amounts), about 10% the parent lookups of
//   the spends, and the cached-credit reads.
//   Since the spends keep their parents' script ids and the walk asks for each record's cache lines, transaction and
//   outputs some records ahead (load average 11 to 18, medians of seven to nine repetitions): 22.9 to 27.5 ms
//   against one pass's 11.2 to 14.0 ms, 1.8 to 2.3 times (the lowest of nine, 17.2 against 9.1 ms, 1.9 times), where
//   the unchanged walk gave 35.9 and 41.4 against 12.6 and 16.4 ms (2.5 to 2.9 times) in the same runs: the target
//   is about met, within the host's noise. Most of what is left is following the transaction map's own chain of
//   nodes, which each step must wait for, with the walk's own work per record between two steps; collecting the
//   nodes first in a loop doing nothing else and walking them from an array was slower (27 to 31 ms).
//   Measured again with the host quieter (load average 5 to 7, medians of five repetitions, four runs): 17.8 to
//   20.7 ms against one pass's 9.1 to 12.5 ms, 1.4 to 2.0 times (1.95, 1.67, 1.42, 1.75): the target is met.

#include "bench_descriptor_wallet.h"

#include <json/json_value.h>
#include <wallet/receive.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace wallet_info_bench {

constexpr size_t TX_COUNT{100'000};
constexpr int32_t TIP_HEIGHT{200'000};

class InfoBenchWallet : public bench_setup::DescriptorBenchWallet
{
public:
    InfoBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_info", 100}
    {
        m_tracked = m_owned.front();
        CTxDestination tracked_dest;
        if (!DestinationFromScript(m_tracked, tracked_dest)) std::abort();
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            m_wallet->m_address_book[tracked_dest].m_output_seen = true;
        }
        AddPaymentRecords(
            TX_COUNT, TIP_HEIGHT,
            [this](size_t i) -> const CScript& { return i % 100 == 0 ? m_tracked : m_owned[1 + i % (m_owned.size() - 1)]; },
            [](size_t) { return false; });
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
    benchmark::DoNotOptimize(wallet::ComputeAddressGroupings(w));
    for (auto _ : state) {
        const wallet::AddressGroupings groupings{wallet::ComputeAddressGroupings(w)};
        if (groupings.balances.empty() || groupings.groups.empty()) std::abort();
        benchmark::DoNotOptimize(groupings);
    }
}

BENCHMARK(WalletInfoUseTxids)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletInfoScanOutputScripts)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletInfoTxMapPass)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletInfoBalance)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletInfoGroupings)->Unit(benchmark::kMillisecond);

} // namespace wallet_info_bench
