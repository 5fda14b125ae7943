// The option reading of the funding commands beside the funding it precedes, on a descriptor wallet of 10,000
// confirmed coins of 50,000 to 61,110 units, paying 2,750,000 units (about fifty inputs) at 10 token/vB:
// - WalletFundOptionsRead: ReadFundOptions of a fundrawtransaction-shaped object using most of the table (change
//   address and position, watch-only, locks, fee rate, replaceability, the confirmation window, the weight cap,
//   solving data with a key, a script and a checksummed descriptor, and ten input weights);
// - WalletFundOptionsFunding: FundSyncedTransaction of a transaction without inputs under the same options less the
//   input weights (which would preselect coins that do not exist), unsigned, nothing locked.
// Target: the reading under 5% of the funding.
//
// Release build on the shared development host (load average 10 to 14), medians of three repetitions: the reading
// 17.8 us against 99 ms for the funding of 57 inputs in the same run: about 0.02%.

#include "bench_descriptor_wallet.h"

#include <addresstype.h>
#include <json/json_value.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/rpc/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fund_options_bench {

constexpr size_t FUND_OPTIONS_BENCH_COINS{10'000};
constexpr CAmount FUND_OPTIONS_BENCH_PAYMENT{2'750'000};
//! The generator point of secp256k1, compressed: a valid key of nobody's.
constexpr const char* FUND_OPTIONS_BENCH_PUBKEY{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};

class FundOptionsBenchWallet : private bench_setup::MempoolChainHolder, public bench_setup::DescriptorBenchWallet
{
public:
    FundOptionsBenchWallet()
        : DescriptorBenchWallet{"orrindel_bench_fund_options", int64_t(FUND_OPTIONS_BENCH_COINS / 6 + 1),
                                m_chain.get()}
    {
        // Every tenth record spends the owned output of the one before: 10,000 coins stay unspent.
        AddPaymentRecords(
            FUND_OPTIONS_BENCH_COINS + FUND_OPTIONS_BENCH_COINS / 9, 1000,
            [&](size_t i) -> const CScript& { return m_owned[i % m_owned.size()]; }, [](size_t) { return false; });
        const CTxDestination payee{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0xee)}}};
        m_recipients.push_back(wallet::PaymentRecipient{payee, FUND_OPTIONS_BENCH_PAYMENT, false});

        const std::string change{EncodeAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0xcc)}})};
        const std::string key{FUND_OPTIONS_BENCH_PUBKEY};
        const std::string descriptor{AppendDescriptorChecksum("wpkh(" + key + ")")};
        const std::string shared{"\"change_address\": \"" + change + "\", \"change_position\": 1, "
                                 "\"include_watching\": false, \"lock_unspents\": false, \"fee_rate\": 10, "
                                 "\"replaceable\": true, \"minconf\": 0, \"maxconf\": 999999, "
                                 "\"max_tx_weight\": 2000000, \"subtractFeeFromOutputs\": [], "
                                 "\"solving_data\": {\"pubkeys\": [\"" + key + "\"], \"scripts\": [\"51\"], "
                                 "\"descriptors\": [\"" + descriptor + "\"]}"};
        std::string weights;
        for (int i = 0; i < 10; ++i) {
            if (i > 0) weights += ", ";
            weights += "{\"txid\": \"" + std::string(64, static_cast<char>('a' + i % 6)) + "\", \"vout\": " +
                       std::to_string(i) + ", \"weight\": " + std::to_string(400 + i) + "}";
        }
        if (!m_read_options.ParseJson("{" + shared + ", \"input_weights\": [" + weights + "]}")) std::abort();
        if (!m_funding_options.ParseJson("{" + shared + "}")) std::abort();
        m_wallet->m_broadcast_transactions = false;
    }

    std::vector<wallet::PaymentRecipient> m_recipients;
    JsonValue m_read_options;
    JsonValue m_funding_options;
};

FundOptionsBenchWallet& SharedFundOptionsWallet()
{
    static FundOptionsBenchWallet wallet;
    return wallet;
}

void WalletFundOptionsRead(benchmark::State& state)
{
    FundOptionsBenchWallet& bench{SharedFundOptionsWallet()};
    for (auto _ : state) {
        wallet::CoinControlOptions control;
        const wallet::FundingChoices choices{
            wallet::ReadFundOptions(*bench.m_wallet, bench.m_read_options, bench.m_recipients.size(), control,
                                    /*override_min_fee=*/true)};
        benchmark::DoNotOptimize(choices);
        benchmark::DoNotOptimize(control);
    }
}
BENCHMARK(WalletFundOptionsRead)->Unit(benchmark::kMicrosecond);

void WalletFundOptionsFunding(benchmark::State& state)
{
    FundOptionsBenchWallet& bench{SharedFundOptionsWallet()};
    size_t inputs{0};
    for (auto _ : state) {
        wallet::CoinControlOptions control;
        control.m_avoid_partial_spends = false;
        const CMutableTransaction raw;
        const wallet::CreatedTransaction funded{wallet::FundSyncedTransaction(
            *bench.m_wallet, raw, bench.m_recipients, bench.m_funding_options, control, /*override_min_fee=*/true)};
        inputs = funded.tx->vin.size();
        benchmark::DoNotOptimize(funded);
    }
    state.counters["inputs"] = double(inputs);
}
BENCHMARK(WalletFundOptionsFunding)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace fund_options_bench
