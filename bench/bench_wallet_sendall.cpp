// The sweep beside the work it cannot avoid, on descriptor wallets of about 1,000 and 10,000 confirmed P2WPKH coins
// (the lightest inputs the chain pays) of 50,000 to 61,111 units, swept to one address at 10 token/vB:
// - the sweep of sendall after its chain-sync wait (SweepSyncedWallet): the option reading, the fee rate, the coin listing, the transaction built with
//   every coin as an input, its signed size, the shares and dust checks, and BuildSendResult (the PSBT filled once
//   without and once with signing, finalised and extracted; "add_to_wallet" false, so nothing is stored and every
//   run sweeps the same coins);
// - the reference: EstimateSignedTxSize of the same unsigned transaction plus the wallet's signing of it.
// 10,000 such inputs weigh about 2.7 million units, past the standard limit of 2,392,000: the sweep refuses them with
// "Transaction too large." after sizing, before any signing, while the reference still signs them all.
// The options carry "locktime": the node here has no chain for the anti-fee-sniping height, nor one to wait for.
// Target: at most 2 times the reference.
//
// Release build on the shared development host:
// - at first (load average 6 to 11): 1,000 coins 297 ms to 463 ms against 112 ms to 182 ms for the reference, 2.5x
//   to 3x, over the target. The descriptor manager derived along its key paths once per input it signed, and the
//   finish verified every input twice (once to tell whether the fill completed it, once more when finalising).
// - now (load average 8 to 13, four runs): 1,000 coins 166 ms to 204 ms against 110 ms to 183 ms, 1.1x to 1.5x,
//   within the target; 10,000 coins 37 ms to 46 ms for the refusal against 1,086 ms to 1,608 ms. What is left beyond
//   the reference is the coin listing, the first fill's derivation paths and the PSBT itself.

#include "bench_descriptor_wallet.h"
#include "bench_scratch_dir.h"

#include <addresstype.h>
#include <json/json_value.h>
#include <key_io.h>
#include <util/rbf.h>
#include <wallet/rpc/sendall.h>
#include <wallet/tx_size.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wallet_sendall_bench {

class SweepBenchWallet : private bench_setup::MempoolChainHolder, public bench_setup::DescriptorBenchWallet
{
public:
    explicit SweepBenchWallet(size_t coins)
        : DescriptorBenchWallet{"orrindel_bench_wallet_sendall", 100, m_chain.get()}
    {
        for (const CScript& script : m_owned) {
            // Witness version 0 with a 20-byte key hash.
            if (script.size() == 22 && script[0] == OP_0 && script[1] == 20) m_segwit.push_back(script);
        }
        if (m_segwit.empty()) std::abort();
        AddPaymentRecords(
            coins + coins / 9, 1000, [&](size_t i) -> const CScript& { return m_segwit[i % m_segwit.size()]; },
            [](size_t) { return false; });
        m_wallet->m_broadcast_transactions = false;
        m_shared = std::shared_ptr<wallet::CWallet>{m_wallet.get(), [](wallet::CWallet*) {}};

        CTxDestination payee;
        if (!DestinationFromScript(BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xee)), payee)) std::abort();
        m_payee = EncodeAddress(payee);
        if (!m_params.ParseJson(R"([[")" + m_payee + R"("], null, null, null,
            {"fee_rate": 10, "add_to_wallet": false, "locktime": 0}])")) {
            std::abort();
        }

        // The transaction the sweep builds: every coin, in listing order, to the payee.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        for (const auto& [txid, record] : m_wallet->mapWallet) {
            for (uint32_t n = 0; n < record.tx->vout.size(); ++n) {
                const COutPoint outpoint{txid, n};
                if (m_wallet->IsOutputSpent(outpoint)) continue;
                if (m_wallet->OutputOwnership(record.tx->vout[n]) == wallet::ISMINE_NO) continue;
                m_unsigned.vin.emplace_back(outpoint, CScript{}, MAX_BIP125_RBF_SEQUENCE);
            }
        }
        m_unsigned.vout.emplace_back(0, ScriptForDestination(payee));
    }

    std::vector<CScript> m_segwit;
    std::shared_ptr<wallet::CWallet> m_shared;
    std::string m_payee;
    JsonValue m_params;
    CMutableTransaction m_unsigned;
};

SweepBenchWallet& SharedSweepWallet(size_t coins)
{
    // Never destroyed: the wallets' keys live in the process's locked memory pool (see RemoveDirectoryAtExit).
    static auto* const wallets{new std::map<size_t, std::unique_ptr<SweepBenchWallet>>};
    auto& wallet{(*wallets)[coins]};
    if (!wallet) {
        wallet = std::make_unique<SweepBenchWallet>(coins);
        bench_setup::RemoveDirectoryAtExit(wallet->m_path);
    }
    return *wallet;
}

void WalletSendAllReference(benchmark::State& state)
{
    SweepBenchWallet& bench{SharedSweepWallet(size_t(state.range(0)))};
    wallet::CWallet& w{*bench.m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    int64_t weight{0};
    for (auto _ : state) {
        CMutableTransaction tx{bench.m_unsigned};
        const wallet::TxSizeEstimate size{wallet::EstimateSignedTxSize(tx, w, /*coin_control=*/nullptr)};
        if (size.vsize < 0) std::abort();
        tx.vout[0].nValue = 1;
        if (!w.SignWalletTransaction(tx)) std::abort();
        weight = size.weight;
        benchmark::DoNotOptimize(tx);
    }
    state.counters["inputs"] = double(bench.m_unsigned.vin.size());
    state.counters["weight"] = double(weight);
}
BENCHMARK(WalletSendAllReference)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void WalletSendAll(benchmark::State& state)
{
    SweepBenchWallet& bench{SharedSweepWallet(size_t(state.range(0)))};
    size_t refused{0};
    for (auto _ : state) {
        try {
            const JsonValue result{wallet::SweepSyncedWallet(bench.m_shared, bench.m_params)};
            if (!result["complete"].AsBool()) {
                state.SkipWithError(result.WriteJson().c_str());
                break;
            }
            benchmark::DoNotOptimize(result);
        } catch (const JsonValue& error) {
            if (error["message"].get_str() != "Transaction too large.") {
                state.SkipWithError(error.WriteJson().c_str());
                break;
            }
            ++refused;
        }
    }
    state.counters["refused"] = double(refused);
}
BENCHMARK(WalletSendAll)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace wallet_sendall_bench
