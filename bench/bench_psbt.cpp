#include "bench_signing_setup.h"
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <key.h>
#include <node/psbt.h>
#include <policy/policy.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

CPubKey KeyFromHex(const char* hex)
{
    const std::vector<uint8_t> bytes = *TryParseHexBytes(hex);
    return CPubKey{std::span<const uint8_t>{bytes}};
}

/** A wallet's PSBT of 100 inputs and 100 outputs: each input spends a 2-of-2 multisig output and carries its whole
 *  previous transaction (2 inputs, 2 outputs), the spent output, both partial signatures and both keys' derivations.
 *  Every input has keys of its own, as derived keys do. */
struct LargePsbt {
    std::string base64;
    std::vector<std::vector<uint8_t>> prev_txs; //!< the embedded previous transactions as they stand in the PSBT
};

LargePsbt MakeLargePsbt()
{
    std::mt19937 rng{11};
    auto random_bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = uint8_t(rng());
        return v;
    };
    CPubKey key = KeyFromHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    ChainCode chain_code{random_bytes(32)};
    auto next_key = [&] {
        CPubKey child;
        ChainCode child_code;
        (void)key.Derive(child, child_code, 0, chain_code);
        key = child;
        chain_code = child_code;
        return key;
    };
    LargePsbt out;
    CMutableTransaction tx;
    PartiallySignedTransaction psbt;
    for (int i = 0; i < 100; ++i) {
        CMutableTransaction prev;
        for (int j = 0; j < 2; ++j) {
            prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{random_bytes(32)}), uint32_t(j)});
            prev.vin.back().scriptSig = CScript(std::span<const uint8_t>{random_bytes(107)});
        }
        for (int j = 0; j < 2; ++j) {
            std::vector<uint8_t> script{0x00, 0x20};
            const auto program = random_bytes(32);
            script.insert(script.end(), program.begin(), program.end());
            prev.vout.emplace_back(CAmount(100000 + j), CScript(std::span<const uint8_t>{script}));
        }
        DataStream prev_bytes;
        prev_bytes << TX_PARAMS_NO_WITNESS(prev);
        const auto* p = reinterpret_cast<const uint8_t*>(prev_bytes.data());
        out.prev_txs.emplace_back(p, p + prev_bytes.size());

        const CTransactionRef prev_ref = MakeTransactionRef(prev);
        tx.vin.emplace_back(COutPoint{prev_ref->GetHash(), 1});
        PsbtInput& in = psbt.inputs.emplace_back();
        in.non_witness_utxo = prev_ref;
        in.witness_utxo = prev.vout[1];
        for (int k = 0; k < 2; ++k) {
            const CPubKey cosigner = next_key();
            in.partial_signatures[cosigner.GetID()] = {cosigner, random_bytes(72)};
            in.bip32_derivs[cosigner] = KeyOriginInfo{{1, 2, 3, 4}, {0x80000030, 0x80000001, 0x80000000, 0, uint32_t(i)}};
        }
    }
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> script{0x00, 0x14};
        const auto program = random_bytes(20);
        script.insert(script.end(), program.begin(), program.end());
        tx.vout.emplace_back(CAmount(5000 + i), CScript(std::span<const uint8_t>{script}));
        psbt.outputs.emplace_back();
    }
    psbt.tx = tx;
    DataStream s;
    psbt.Serialize(s);
    out.base64 = EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    return out;
}

const LargePsbt& Workload()
{
    static const LargePsbt psbt = [] {
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        return MakeLargePsbt();
    }();
    return psbt;
}

} // namespace

// Reading the base64 text of that PSBT (about 110 kB), in bytes of text per second. Reference: BM_PsbtDecodeReference,
// the text's base64 decoding plus reading its 100 previous transactions alone; goal at most twice its time.
// Measured (release build, shared machine, median of 3 short runs): 1.68 ms against 0.243 ms, a ratio of 6.9: the
// goal is not met. The reader must find each of the 200 public keys on the curve (libsecp256k1's key parsing, about
// 6 us a key here, 1.2 ms in all; a key's second record in a map reuses its check); the rest of the decoding takes
// 0.45 ms, 1.9 times the reference.
static void BM_PsbtDecodeBase64(benchmark::State& state)
{
    const LargePsbt& work = Workload();
    for (auto _ : state) {
        PartiallySignedTransaction psbt;
        std::string error;
        if (!DecodePsbtBase64(psbt, work.base64, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(psbt);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(work.base64.size()));
}
BENCHMARK(BM_PsbtDecodeBase64);

// Writing the same PSBT back as base64 text. Measured: 0.40 ms (268 MB/s of text).
static void BM_PsbtEncodeBase64(benchmark::State& state)
{
    const LargePsbt& work = Workload();
    PartiallySignedTransaction psbt;
    std::string error;
    if (!DecodePsbtBase64(psbt, work.base64, error)) state.SkipWithError(error.c_str());
    for (auto _ : state) {
        DataStream s;
        psbt.Serialize(s);
        std::string text = EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(work.base64.size()));
}
BENCHMARK(BM_PsbtEncodeBase64);

// The floor under decoding: base64 of the whole text, then the 100 previous transactions read into shared
// transactions (which hashes them, as the PSBT reader must to check them against the outpoints).
static void BM_PsbtDecodeReference(benchmark::State& state)
{
    const LargePsbt& work = Workload();
    for (auto _ : state) {
        auto bytes = DecodeBase64(work.base64);
        benchmark::DoNotOptimize(bytes);
        for (const auto& prev : work.prev_txs) {
            SpanReader reader{prev};
            CMutableTransaction mtx;
            reader >> TX_PARAMS_NO_WITNESS(mtx);
            CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            benchmark::DoNotOptimize(tx);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(work.base64.size()));
}
BENCHMARK(BM_PsbtDecodeReference);

namespace {

/** 100 key-hash witness inputs, each with its partial signature (made in the unified mode) and spent output. */
struct SignedPsbt {
    PartiallySignedTransaction psbt;
    CMutableTransaction finished; //!< the extracted transaction
    std::vector<CTxOut> spent;
};

SignedPsbt MakeSignedPsbt()
{
    bench_setup::RegtestSigningSetUp();
    SelectSHA256Implementation(SHA256_ACCEL_ALL);
    FlatSigningProvider provider;
    SignedPsbt out;
    CMutableTransaction tx;
    for (int i = 0; i < 100; ++i) {
        CKey key;
        key.SetSecretBytes(std::vector<unsigned char>(32, static_cast<unsigned char>(i + 1)), true);
        const CPubKey pub = key.ComputePubKey();
        provider.keys[pub.GetID()] = key;
        provider.pubkeys[pub.GetID()] = pub;
        const CKeyID id = pub.GetID();
        std::vector<uint8_t> script{0x00, 0x14};
        script.insert(script.end(), id.begin(), id.end());
        out.spent.emplace_back(CAmount(100000 + i), CScript(std::span<const uint8_t>{script}));
        uint256 prev;
        prev.begin()[0] = uint8_t(i);
        prev.begin()[1] = 1;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    }
    tx.vout.emplace_back(CAmount(5000000), CScript(std::span<const uint8_t>{std::vector<uint8_t>{0x51}}));
    out.psbt = PartiallySignedTransaction::FromTransaction(tx);
    for (int i = 0; i < 100; ++i) out.psbt.inputs[i].witness_utxo = out.spent[i];
    const PrecomputedTransactionData txdata = PrecomputePsbtData(out.psbt);
    for (int i = 0; i < 100; ++i) (void)SignPsbtInput(provider, out.psbt, i, &txdata, SIGHASH_ALL, nullptr, false);
    PartiallySignedTransaction finalized = out.psbt;
    if (!FinalizeAndExtractPSBT(finalized, out.finished)) std::abort();
    return out;
}

const SignedPsbt& SignedWorkload()
{
    static const SignedPsbt psbt = MakeSignedPsbt();
    return psbt;
}

} // namespace

// Analysing a 100-input key-hash witness PSBT that holds every signature (each input checked, trially finalized,
// and the size estimated). Reference: BM_PsbtVerifyFinishedReference, verifying the finished transaction's inputs
// once; goal at most 3 times its time. Measured (release build, shared machine under load, median of 3 short runs):
// 11.9 ms against 5.5 ms, a ratio of 2.2; each input's spend is verified twice, once finalizing and once before
// the estimate takes its final scripts.
static void BM_PsbtAnalyze(benchmark::State& state)
{
    const SignedPsbt& work = SignedWorkload();
    for (auto _ : state) {
        node::PsbtAnalysis analysis = node::AnalyzePsbt(work.psbt);
        if (!analysis.estimated_vsize) state.SkipWithError("no estimate");
        benchmark::DoNotOptimize(analysis);
    }
}
BENCHMARK(BM_PsbtAnalyze)->Unit(benchmark::kMillisecond);

// Finalising the same PSBT (on a fresh copy each round). Reference and goal as for BM_PsbtAnalyze. Measured: 5.97 ms
// against 5.5 ms, a ratio of 1.1.
static void BM_PsbtFinalize(benchmark::State& state)
{
    const SignedPsbt& work = SignedWorkload();
    for (auto _ : state) {
        PartiallySignedTransaction copy = work.psbt;
        if (!FinalizePsbt(copy)) state.SkipWithError("not final");
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_PsbtFinalize)->Unit(benchmark::kMillisecond);

// Verifying every input of the finished transaction once, with its signature-hash data prepared.
static void BM_PsbtVerifyFinishedReference(benchmark::State& state)
{
    const SignedPsbt& work = SignedWorkload();
    const CTransaction tx{work.finished};
    for (auto _ : state) {
        PrecomputedTransactionData txdata;
        txdata.Prepare(tx, std::vector<CTxOut>(work.spent), true);
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            const TransactionSignatureChecker checker{&tx, i, work.spent[i].nValue, txdata, MissingDataBehavior::Fail};
            if (!VerifyScriptPair(tx.vin[i].scriptSig, work.spent[i].scriptPubKey, &tx.vin[i].scriptWitness,
                                  STANDARD_SCRIPT_VERIFY_FLAGS, checker)) {
                state.SkipWithError("does not verify");
            }
        }
    }
}
BENCHMARK(BM_PsbtVerifyFinishedReference)->Unit(benchmark::kMillisecond);
