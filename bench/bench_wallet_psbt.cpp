// The wallet's PSBT processing and raw-transaction signing commands beside the wallet work they cannot avoid, on a
// descriptor wallet of six default managers over a regtest node of the genesis block with an empty mempool, for a
// spend of 100 outputs of the wallet's own scripts (outpoints made up, each of 100,000 units):
// - walletprocesspsbt of the base64 PSBT whose inputs carry their spent outputs (decoding, the settings, the unlock
//   check, the fill and signing, finalisation, extraction and the result), against FillPartiallySignedTx of the same
//   decoded PSBT with the same settings. Target: at most 1.5 times the reference;
// - signrawtransactionwithwallet of the unsigned hex with the spent outputs as "prevtxs" (decoding, the node's coin
//   lookup, the prevtxs merge, signing and the result), against SignTransactionWithCoins of the same transaction and
//   coins. Target: at most 1.5 times the reference.
// The wallet's last processed block is the node's tip, so the handlers' chain-sync wait returns at once.
//
// Release build on the shared development host (load average 10 to 11, other builds running), CPU time, medians of
// five repetitions: walletprocesspsbt 43.3 ms against 29.3 ms (1.48x; 44.9 against 30.0 in a run of three), most of
// the difference being the extraction's finalisation, which checks each of the 100 final witnesses once more, and
// the base64 and hex texts of a transaction of 100 ML-DSA signatures; signrawtransactionwithwallet 13.7 ms against
// 13.6 ms (1.01x; 16.5 against 16.4 in a run of three).

#include "bench_chainstate.h"
#include "bench_descriptor_wallet.h"

#include <coins.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/request.h>
#include <script/interpreter.h>
#include <txmempool.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/rpc/psbt.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet_psbt_bench {

constexpr int PSBT_BENCH_INPUTS{100};
constexpr CAmount PSBT_BENCH_COIN{100'000};

/** A regtest node of the genesis block with a mempool, behind a chain interface; built before the wallet. */
class PsbtBenchNode : public BenchChainstate
{
public:
    PsbtBenchNode() : BenchChainstate{"orrindel_bench_wallet_psbt_node_", 0, 1 << 20}
    {
        kernel::MemPoolOptions opts;
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, error);
        if (!error.empty()) std::abort();
        {
            std::lock_guard lock{cs_main};
            m_tip_height = m_chainman->ActiveTip()->nHeight;
            m_tip_hash = m_chainman->ActiveTip()->GetBlockHash();
        }
        m_node.chainman = std::move(m_chainman);
        m_chain = interfaces::MakeChain(m_node);
    }
    ~PsbtBenchNode()
    {
        m_chain.reset();
        m_chainman = std::move(m_node.chainman);
    }

    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
    int m_tip_height{0};
    uint256 m_tip_hash;
};

class PsbtBenchWallet : public PsbtBenchNode, public bench_setup::DescriptorBenchWallet
{
public:
    PsbtBenchWallet()
        : DescriptorBenchWallet{"orrindel_bench_wallet_psbt", int64_t(PSBT_BENCH_INPUTS / 6 + 1), m_chain.get()}
    {
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            m_wallet->SetLastBlockProcessed(m_tip_height, m_tip_hash);
        }
        JsonValue prevtxs{JsonValue::Array};
        for (int i = 0; i < PSBT_BENCH_INPUTS; ++i) {
            uint256 hash;
            hash.begin()[0] = static_cast<unsigned char>(i + 1);
            hash.begin()[1] = 0x5b;
            const COutPoint outpoint{Txid::FromUint256(hash), uint32_t(i)};
            const CScript& script{m_owned.at(size_t(i))};
            m_coins[outpoint] = Coin{CTxOut{PSBT_BENCH_COIN, script}, 1, false};
            m_tx.vin.emplace_back(outpoint);
            JsonValue entry{JsonValue::Object};
            entry.PutMember("txid", outpoint.hash.GetHex());
            entry.PutMember("vout", int64_t(outpoint.n));
            entry.PutMember("scriptPubKey", EncodeHex(script));
            entry.PutMember("amount", AmountToJSON(PSBT_BENCH_COIN));
            prevtxs.AppendElement(std::move(entry));
        }
        m_tx.vout.emplace_back(PSBT_BENCH_INPUTS * PSBT_BENCH_COIN - 500'000, m_owned.front());
        m_prevtxs = std::move(prevtxs);

        m_psbt = PartiallySignedTransaction::FromTransaction(m_tx);
        for (size_t i = 0; i < m_tx.vin.size(); ++i) m_psbt.inputs[i].witness_utxo = m_coins.at(m_tx.vin[i].prevout).out;
        m_psbt_text = EncodePsbtBase64(m_psbt);
        m_tx_hex = EncodeHexTransaction(CTransaction{m_tx});

        m_context.wallets.push_back(std::shared_ptr<wallet::CWallet>{m_wallet.get(), [](wallet::CWallet*) {}});
    }
    ~PsbtBenchWallet() { m_context.wallets.clear(); }

    /** A request of the handlers with the positional parameters. */
    JSONRPCRequest Request(std::vector<JsonValue> params)
    {
        JSONRPCRequest request;
        request.wallet_restriction.clear();
        request.context = &m_context;
        for (JsonValue& param : params) request.params.AppendElement(std::move(param));
        return request;
    }

    std::map<COutPoint, Coin> m_coins;
    CMutableTransaction m_tx;
    PartiallySignedTransaction m_psbt;
    std::string m_psbt_text;
    std::string m_tx_hex;
    JsonValue m_prevtxs;
    wallet::WalletContext m_context;
};

PsbtBenchWallet& SharedPsbtWallet()
{
    static PsbtBenchWallet wallet;
    return wallet;
}

void WalletProcessPsbt100Inputs(benchmark::State& state)
{
    PsbtBenchWallet& bench{SharedPsbtWallet()};
    const RPCHelpMan command{wallet::walletprocesspsbt()};
    const JSONRPCRequest request{bench.Request({JsonValue{bench.m_psbt_text}})};
    for (auto _ : state) {
        const JsonValue result{command.HandleRequest(request)};
        if (!result["complete"].AsBool()) {
            state.SkipWithError("the PSBT was not completed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(WalletProcessPsbt100Inputs)->Unit(benchmark::kMillisecond);

void WalletProcessPsbt100InputsReference(benchmark::State& state)
{
    PsbtBenchWallet& bench{SharedPsbtWallet()};
    for (auto _ : state) {
        PartiallySignedTransaction psbt{bench.m_psbt};
        bool complete{true};
        std::vector<bilingual_str> warnings;
        if (bench.m_wallet->FillPartiallySignedTx(psbt, complete, SIGHASH_DEFAULT, /*sign=*/true, /*bip32derivs=*/true,
                                                  /*n_signed=*/nullptr, /*finalize=*/true, &warnings) ||
            !complete) {
            state.SkipWithError("the PSBT was not completed");
            break;
        }
        benchmark::DoNotOptimize(psbt);
    }
}
BENCHMARK(WalletProcessPsbt100InputsReference)->Unit(benchmark::kMillisecond);

void WalletSignRawTransaction100Inputs(benchmark::State& state)
{
    PsbtBenchWallet& bench{SharedPsbtWallet()};
    const RPCHelpMan command{wallet::signrawtransactionwithwallet()};
    const JSONRPCRequest request{bench.Request({JsonValue{bench.m_tx_hex}, bench.m_prevtxs})};
    for (auto _ : state) {
        const JsonValue result{command.HandleRequest(request)};
        if (!result["complete"].AsBool()) {
            state.SkipWithError("the transaction was not completed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(WalletSignRawTransaction100Inputs)->Unit(benchmark::kMillisecond);

void WalletSignRawTransaction100InputsReference(benchmark::State& state)
{
    PsbtBenchWallet& bench{SharedPsbtWallet()};
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    for (auto _ : state) {
        CMutableTransaction tx{bench.m_tx};
        std::map<int, bilingual_str> errors;
        std::optional<CAmount> spent_total;
        if (!bench.m_wallet->SignTransactionWithCoins(tx, bench.m_coins, SIGHASH_DEFAULT, errors, &spent_total)) {
            state.SkipWithError("the transaction was not completed");
            break;
        }
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(WalletSignRawTransaction100InputsReference)->Unit(benchmark::kMillisecond);

} // namespace wallet_psbt_bench
