// The wallet's signing and unlocking beside the work they cannot avoid:
// - SignTransactionWithCoins of a 20-input spend of ML-DSA-87 outputs in a descriptor wallet of six default managers
//   (receive and change of mldsa87, mldsa44 and bech32), against SignTransactionInputs of the same transaction
//   through one FlatSigningProvider made ready beforehand with the private data of the same 20 scripts. Target: at
//   most 1.1 times the reference;
// - UnlockWithPassphrase (followed by LockKeyStore) of that wallet, encrypted with one master-key record, against
//   one key derivation of the record's passphrase, salt and iteration count. Target: at most 5 ms more.
//
// Release build on the shared development host under a load average of 5 to 14 (other builds running), wall clock,
// medians of interleaved repetitions of the same run compared:
// - signing: 5.28 ms against 4.96 ms (1.06x; 0.98x to 1.07x over three runs). The wallet asks each descriptor
//   manager once for all 20 scripts: the manager fills its private provider (the derivation along the descriptor's
//   key path) once per call rather than once per script, and keeps each index's private expansion while the keys
//   are usable. Asking per script, as each manager signs on its own, gave 9.01 ms against 5.14 ms (1.75x); with
//   one private provider per call but no kept expansions, 6.85 ms against 5.34 ms (1.28x). The kept expansions
//   are those of each manager's 1,000 most recently used indexes; with that bound this spend signs in 5.61 ms
//   against 5.68 ms for the unbounded store (0.99x; 0.95x to 1.01x over three interleaved runs of five, load
//   average 21), the 20 indexes staying kept;
// - unlocking: 93.4 ms against 90.6 ms (2.8 ms more, the six managers' key checks and the lock after each unlock
//   included; 2.2 ms in a second run). The derivation count is the calibrated one of the machine.

#include <chainparams.h>
#include <coins.h>
#include <common/system.h>
#include <key.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/fs.h>
#include <wallet/crypter.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include "bench_signing_setup.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wallet_sign_bench {

constexpr int INPUTS{20};

/** A descriptor wallet with its default managers in a scratch directory removed at the end, and a spend of 20 of
 *  its ML-DSA-87 outputs. */
class SigningBenchWallet
{
public:
    explicit SigningBenchWallet(const char* name)
    {
        bench_setup::BenchSigningContext();
        SelectChainParams(NetworkType::Regtest);
        std::string templ{(fs::temp_directory_path() / "orrindel_bench_wallet_sign_XXXXXX").Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_path = fs::PathFromString(templ);
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(m_path / name, wallet::DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        m_wallet = std::make_unique<wallet::CWallet>(nullptr, name, std::move(db));
        m_wallet->m_keypool_size = INPUTS + 5;
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        m_wallet->SetupDescriptorScriptPubKeyMans();
        if (m_wallet->AllScriptPubKeyMans().size() != 6) std::abort();

        for (int i = 0; i < INPUTS; ++i) {
            const auto dest{m_wallet->NewReceiveDestination(OutputType::MLDSA87, "")};
            if (!dest) std::abort();
            uint256 hash;
            hash.begin()[0] = static_cast<unsigned char>(i + 1);
            const COutPoint outpoint{Txid::FromUint256(hash), uint32_t(i)};
            m_coins[outpoint] = Coin{CTxOut{100000, ScriptForDestination(*dest)}, 1, false};
            m_tx.vin.emplace_back(outpoint);
        }
        m_tx.vout.emplace_back(INPUTS * 100000 - 50000, m_coins.begin()->second.out.scriptPubKey);
    }
    ~SigningBenchWallet()
    {
        m_wallet.reset();
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    SigningBenchWallet(const SigningBenchWallet&) = delete;
    SigningBenchWallet& operator=(const SigningBenchWallet&) = delete;

    fs::path m_path;
    std::unique_ptr<wallet::CWallet> m_wallet;
    std::map<COutPoint, Coin> m_coins;
    CMutableTransaction m_tx;
};

SigningBenchWallet& SharedSigningWallet()
{
    static SigningBenchWallet bench{"sign"};
    return bench;
}

void WalletSignTwentyMlDsaInputs(benchmark::State& state)
{
    SigningBenchWallet& bench{SharedSigningWallet()};
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    for (auto _ : state) {
        CMutableTransaction tx{bench.m_tx};
        std::map<int, bilingual_str> errors;
        if (!bench.m_wallet->SignTransactionWithCoins(tx, bench.m_coins, SIGHASH_DEFAULT, errors)) std::abort();
        benchmark::DoNotOptimize(tx);
    }
}

void WalletSignTwentyMlDsaInputsReference(benchmark::State& state)
{
    SigningBenchWallet& bench{SharedSigningWallet()};
    FlatSigningProvider ready;
    {
        std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
        auto* manager{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(
            bench.m_wallet->ScriptPubKeyManFor(OutputType::MLDSA87, false))};
        if (!manager) std::abort();
        for (const auto& [outpoint, coin] : bench.m_coins) {
            auto provider{manager->SigningProviderForScript(coin.out.scriptPubKey, /*include_private=*/true)};
            if (!provider) std::abort();
            ready.MergeFrom(std::move(*provider));
        }
    }
    for (auto _ : state) {
        CMutableTransaction tx{bench.m_tx};
        std::map<int, bilingual_str> errors;
        if (!SignTransactionInputs(tx, ready, bench.m_coins, SIGHASH_DEFAULT, errors, nullptr, GetChainSigningFlag())) {
            std::abort();
        }
        benchmark::DoNotOptimize(tx);
    }
}

/** The signing wallet's twin, encrypted with "pw" at the iteration count of a 100 ms derivation on this machine. */
SigningBenchWallet& SharedEncryptedWallet()
{
    static SigningBenchWallet& bench{[]() -> SigningBenchWallet& {
        static SigningBenchWallet encrypted{"encrypted"};
        if (!encrypted.m_wallet->EncryptKeyStore("pw")) std::abort();
        return encrypted;
    }()};
    return bench;
}

/** The stored master-key record of the encrypted wallet. */
wallet::CMasterKey EncryptedWalletRecord()
{
    SigningBenchWallet& bench{SharedEncryptedWallet()};
    DataStream key;
    key << wallet::WalletRecordKeys::MASTER_KEY << uint32_t{1};
    DataStream value;
    if (!bench.m_wallet->GetWalletDatabase().OpenBatch()->ReadKey(std::move(key), value)) std::abort();
    wallet::CMasterKey record;
    value >> record;
    return record;
}

void WalletUnlockWithPassphrase(benchmark::State& state)
{
    SigningBenchWallet& bench{SharedEncryptedWallet()};
    for (auto _ : state) {
        if (!bench.m_wallet->UnlockWithPassphrase("pw")) std::abort();
        bench.m_wallet->LockKeyStore();
    }
}

void WalletUnlockWithPassphraseReference(benchmark::State& state)
{
    const wallet::CMasterKey record{EncryptedWalletRecord()};
    for (auto _ : state) {
        wallet::PassphraseCrypter crypter;
        if (!crypter.SetKeyFromPassphrase("pw", record.vchSalt, record.nDeriveIterations, record.nDerivationMethod)) {
            std::abort();
        }
        benchmark::DoNotOptimize(crypter);
    }
}

BENCHMARK(WalletSignTwentyMlDsaInputs)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSignTwentyMlDsaInputsReference)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletUnlockWithPassphrase)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(WalletUnlockWithPassphraseReference)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace wallet_sign_bench
