// Transaction signing: P2WPKH inputs in the unified mode for transactions of 1 to 1,000 inputs (time per input,
// read against one raw secp256k1_ecdsa_sign, BM_Secp256k1EcdsaSign of bench_keys.cpp), and single ML-DSA-44 and
// ML-DSA-87 inputs against one ModernSigKind::Sign.
//
// Release build on the shared development host (load average 10-12, medians of three, CPU time): raw
// secp256k1_ecdsa_sign 24-26 us. P2WPKH per input 166 us (1 input), 142 / 143 / 144 us (10 / 100 / 1,000): 5.5-5.9 x
// the raw call, flat within 2% from 10 to 1,000 inputs (the single input also carries the per-transaction set-up).
// Each input costs CKey::SignEcdsa (about 4.5 x raw: low-R grinding and the check before a signature is handed out)
// plus the verification of the finished witness. ML-DSA-44 input 115-117 us against ModernSigKind::Sign 40 us
// (2.9 x: key regeneration from the seed, the signature, and the verification of the witness); ML-DSA-87 243 us
// against 192 us (1.27 x). ML-DSA signing time depends on the message through its rejection loop.

#include "bench_signing_setup.h"

#include <coins.h>
#include <common/system.h>
#include <consensus/modern_sig_kind.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/modern_sig_script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <map>
#include <vector>

namespace sign_bench {
namespace {

/** An unsigned transaction spending one output per script, the coins, and nothing else. */
struct Spend {
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;
};

Spend MakeSpend(const std::vector<CScript>& scripts)
{
    Spend spend;
    spend.tx.version = 2;
    for (size_t i = 0; i < scripts.size(); ++i) {
        uint256 txid;
        txid.begin()[0] = static_cast<unsigned char>(i);
        txid.begin()[1] = static_cast<unsigned char>(i >> 8);
        const COutPoint prevout{Txid::FromUint256(txid), 0};
        spend.tx.vin.emplace_back(prevout);
        spend.coins.emplace(prevout, Coin{CTxOut{10000, scripts[i]}, 1, false});
    }
    CScript pay;
    pay.AppendOpcode(OP_TRUE);
    spend.tx.vout.emplace_back(1000, pay);
    return spend;
}

void SignAndCheck(benchmark::State& state, const Spend& spend, const SigningProvider& provider)
{
    const int32_t mode = GetChainSigningFlag() ? SIGNING_MODE_UNIFIED : 0;
    for (auto _ : state) {
        CMutableTransaction tx = spend.tx;
        std::map<int, bilingual_str> errors;
        if (!SignTransactionInputs(tx, provider, spend.coins, 0, errors, nullptr, mode)) {
            state.SkipWithError("an input was not signed");
            return;
        }
        benchmark::DoNotOptimize(tx);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(spend.tx.vin.size()));
}

void BM_SignP2WPKHInputs(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    const size_t count = static_cast<size_t>(state.range(0));
    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    for (size_t i = 0; i < count; ++i) {
        CKey key;
        std::vector<unsigned char> secret(32, 0x11);
        secret[0] = static_cast<unsigned char>(i + 1);
        secret[1] = static_cast<unsigned char>((i + 1) >> 8);
        key.SetSecretBytes(secret, true);
        const CPubKey pub = key.ComputePubKey();
        provider.keys[pub.GetID()] = key;
        provider.pubkeys[pub.GetID()] = pub;
        CScript script;
        script.AppendOpcode(OP_0).PushData(std::span{pub.GetID().begin(), 20});
        scripts.push_back(script);
    }
    SignAndCheck(state, MakeSpend(scripts), provider);
}
BENCHMARK(BM_SignP2WPKHInputs)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SignModernSigInput(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    const uint32_t type = static_cast<uint32_t>(state.range(0));
    const ModernSigKind* kind = GetModernSigKind(1, type);
    const std::vector<unsigned char> seed(kind->SeedSize(), 0x5A);
    std::vector<uint8_t> pub;
    std::vector<uint8_t> sec;
    kind->KeyFromSeed(seed, pub, sec);
    uint256 program;
    kind->KeyId(pub, program);
    FlatSigningProvider provider;
    provider.modernsig_key_info[program] = ModernSigKeyInfo{static_cast<uint8_t>(type), CKeyID()};
    provider.modernsig_key_seeds[program].assign(seed.begin(), seed.end());
    SignAndCheck(state, MakeSpend({MakeModernSigOutputScript(program, 1, type)}), provider);
}
BENCHMARK(BM_SignModernSigInput)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

/** The reference of the ML-DSA input figures: one signature with a key already in hand. */
void BM_ModernSigKindSign(benchmark::State& state)
{
    const ModernSigKind* kind = GetModernSigKind(1, static_cast<uint32_t>(state.range(0)));
    const std::vector<unsigned char> seed(kind->SeedSize(), 0x5A);
    std::vector<uint8_t> pub;
    std::vector<uint8_t> sec;
    kind->KeyFromSeed(seed, pub, sec);
    const uint256 message = uint256::ONE;
    std::vector<uint8_t> sig;
    for (auto _ : state) benchmark::DoNotOptimize(kind->Sign(sec, std::span{message.begin(), 32}, sig));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ModernSigKindSign)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace sign_bench
