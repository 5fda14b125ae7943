// The argument readers a payment command runs before it creates anything, for a sendmany-shaped call of 100 outputs
// with an explicit rate and 10 fee payers named by their destination texts (ApplyFeeArguments,
// ReadSubtractFeeOutputs, BuildPaymentRecipients), and for a send-shaped options object with 10 weighted inputs
// (ReadFeeInstructions, RejectCamelCaseOptions, RejectOptionsInputWeights, then ApplyFeeArguments on the result).
// Target: under 1% of the creation they precede; CreateTransactionBestOf on 10,000 coins takes hundreds of
// milliseconds (bench_wallet_create_tx.cpp).
//
// Release build on the shared development host (load average 3 to 5), medians of three repetitions: the sendmany
// shape 2.8 us and the send shape 1.5 us, against 307 ms for the best-of creation in the same run: under 0.001%.

#include <addresstype.h>
#include <chainparams.h>
#include <json/json_value.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/spend.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int SPEND_BENCH_OUTPUTS{100};
constexpr int SPEND_BENCH_FEE_PAYERS{10};

/** A wallet without a chain: the explicit-rate road never asks the chain. */
std::shared_ptr<wallet::CWallet> ChainlessWallet()
{
    SelectChainParams(NetworkType::Regtest);
    return std::make_shared<wallet::CWallet>(nullptr, "bench", wallet::MakeInMemorySQLiteDatabase());
}

void WalletSendManyOptions(benchmark::State& state)
{
    const std::shared_ptr<wallet::CWallet> wallet{ChainlessWallet()};
    std::vector<std::pair<CTxDestination, CAmount>> outputs;
    std::vector<std::string> texts;
    for (int i = 0; i < SPEND_BENCH_OUTPUTS; ++i) {
        std::vector<unsigned char> hash(20, static_cast<unsigned char>(i));
        outputs.emplace_back(WitnessV0KeyHash{uint160{hash}}, 100'000 + i);
        texts.push_back("bcrt1q" + std::to_string(1'000'000 + i));
    }
    JsonValue subtract{JsonValue::Array};
    // The last outputs, so that every name is looked up through most of the list.
    for (int i = SPEND_BENCH_OUTPUTS - SPEND_BENCH_FEE_PAYERS; i < SPEND_BENCH_OUTPUTS; ++i) {
        subtract.AppendElement(texts[i]);
    }
    const JsonValue fee_rate{"25"};
    for (auto _ : state) {
        wallet::CoinControlOptions coin_control;
        wallet::ApplyFeeArguments(*wallet, coin_control, JsonValue{}, JsonValue{}, fee_rate, false);
        const std::set<int> positions{wallet::ReadSubtractFeeOutputs(subtract, texts)};
        std::vector<wallet::PaymentRecipient> recipients{wallet::BuildPaymentRecipients(outputs, positions)};
        benchmark::DoNotOptimize(recipients);
        benchmark::DoNotOptimize(coin_control);
    }
}
BENCHMARK(WalletSendManyOptions)->Unit(benchmark::kMicrosecond);

void WalletSendOptions(benchmark::State& state)
{
    const std::shared_ptr<wallet::CWallet> wallet{ChainlessWallet()};
    JsonValue inputs{JsonValue::Array};
    for (int i = 0; i < 10; ++i) {
        JsonValue input{JsonValue::Object};
        input.PutMember("txid", std::string(64, static_cast<char>('a' + i % 6)));
        input.PutMember("vout", i);
        input.PutMember("weight", 400 + i);
        inputs.AppendElement(std::move(input));
    }
    JsonValue options{JsonValue::Object};
    options.PutMember("add_inputs", true);
    options.PutMember("change_position", 1);
    options.PutMember("lock_unspents", false);
    options.PutMember("fee_rate", "12.5");
    for (auto _ : state) {
        JsonValue working{options};
        wallet::ReadFeeInstructions(JsonValue{}, JsonValue{}, JsonValue{}, working);
        wallet::RejectCamelCaseOptions(working);
        wallet::RejectOptionsInputWeights(inputs, working);
        wallet::CoinControlOptions coin_control;
        wallet::ApplyFeeArguments(*wallet, coin_control, working["conf_target"], working["estimate_mode"],
                                  working["fee_rate"], false);
        benchmark::DoNotOptimize(working);
        benchmark::DoNotOptimize(coin_control);
    }
}
BENCHMARK(WalletSendOptions)->Unit(benchmark::kMicrosecond);

} // namespace
