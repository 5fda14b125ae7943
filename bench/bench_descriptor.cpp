// Descriptor expansion over 1,000 positions, per position: wpkh() over an extended public key and over an extended
// private key with hardened steps, without a cache, filling one, and from a filled cache; mldsa() over an extended
// private key without a cache and from one. References: one secp256k1_ec_pubkey_create for the classic forms, one
// ML-DSA-44 key generation from a seed for mldsa().
//
// Release build on the shared host (load average 14-17; CPU time, ratios within one run): secp256k1_ec_pubkey_create
// 23 us. wpkh(xpub/0/*) 80 us per position without a cache (3.4 x: two public derivations), the same when filling
// one, 44 us from the cache (1.9 x: the one public derivation of the position). wpkh(xprv/84h/0h/0h/0/*) 181 us
// without a cache (7.8 x: five private steps), 188 us filling one, 44 us from it (1.9 x). ML-DSA-44 key generation
// 31 us; mldsa(xprv/0/*) 113 us per position without a cache (one key generation on top of the secp256k1
// derivations), 42 us from the cache (no key generation: what is left is the secp256k1 derivation of the position).
// Parsing against its floor, the key expressions alone: 20-key wsh(multi) 111 us (1.09 x), 999-key tr(K,multi_a)
// 7.7 ms (1.55 x; an x-only key costs a curve check), a 3,595-byte wsh miniscript of 105 keys 0.82 ms (1.52 x).
// Printing them back: 7 us, 3.8 ms (mostly the checksum of 65,000 characters), 87 us. Inference with an empty
// provider over P2WPKH, ML-DSA, bare multisig and null-data scripts: 1.9 us per script, 6.5 x SolveScript; an
// ML-DSA output whose program the provider knows: 32 us, one ML-DSA key generation for the re-expansion.

#include <chainparams.h>
#include <consensus/modern_sig_kind.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/descriptor_impl.h>

#include <benchmark/benchmark.h>
#include <crypto/hex_base.h>
#include <script/modern_sig_script.h>
#include <script/solver.h>
#include <util/strencodings.h>
#include <secp256k1.h>
#include "bench_signing_setup.h"

#include <string>
#include <vector>

namespace {

using namespace descriptors;

constexpr uint32_t DESCRIPTOR_BENCH_POSITIONS = 1000;

void DescriptorBenchSetUp()
{
    static const bool ready = [] {
        bench_setup::BenchSigningContext();
        SelectChainParams(NetworkType::Regtest);
        return true;
    }();
    (void)ready;
}

ExtPrivKey DescriptorBenchMaster()
{
    ExtPrivKey master;
    master.SetFromSeed(std::vector<unsigned char>(32, 0x5a));
    return master;
}

/** A descriptor over the bench master key, with the root private key in secrets. */
DescriptorPtr DescriptorBenchMake(bool mldsa, bool priv, const std::string& path, FlatSigningProvider& secrets)
{
    DescriptorBenchSetUp();
    const ExtPrivKey master = DescriptorBenchMaster();
    const std::string key = (priv ? EncodeExtendedKey(master) : EncodeExtendedPubKey(master.ToPublic())) + path;
    std::string error;
    PubkeyProviders keys = ParseKeyExpression(0, key, ParseScriptContext::P2WPKH, secrets, error);
    if (mldsa) return MakeMldsaDescriptor(std::move(keys.at(0)), OutputType::MLDSA44, "mldsa");
    return MakeWPKHDescriptor(std::move(keys.at(0)));
}

enum class CacheUse { NONE, FILL, READ };

void BM_DescriptorExpand(benchmark::State& state, bool mldsa, bool priv, std::string path, CacheUse use)
{
    FlatSigningProvider secrets;
    const DescriptorPtr desc = DescriptorBenchMake(mldsa, priv, path, secrets);
    DescriptorCache filled;
    for (uint32_t pos = 0; pos < DESCRIPTOR_BENCH_POSITIONS; ++pos) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!desc->ExpandScripts(pos, secrets, scripts, out, &filled)) state.SkipWithError("expansion failed");
    }
    for (auto _ : state) {
        DescriptorCache cache;
        for (uint32_t pos = 0; pos < DESCRIPTOR_BENCH_POSITIONS; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            bool ok = false;
            switch (use) {
            case CacheUse::NONE: ok = desc->ExpandScripts(pos, secrets, scripts, out); break;
            case CacheUse::FILL: ok = desc->ExpandScripts(pos, secrets, scripts, out, &cache); break;
            case CacheUse::READ: ok = desc->ExpandScriptsFromCache(pos, filled, scripts, out); break;
            }
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(scripts);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * DESCRIPTOR_BENCH_POSITIONS);
}
BENCHMARK_CAPTURE(BM_DescriptorExpand, wpkh_xpub_no_cache, false, false, "/0/*", CacheUse::NONE);
BENCHMARK_CAPTURE(BM_DescriptorExpand, wpkh_xpub_fill_cache, false, false, "/0/*", CacheUse::FILL);
BENCHMARK_CAPTURE(BM_DescriptorExpand, wpkh_xpub_from_cache, false, false, "/0/*", CacheUse::READ);
BENCHMARK_CAPTURE(BM_DescriptorExpand, wpkh_xprv_hardened_no_cache, false, true, "/84h/0h/0h/0/*", CacheUse::NONE);
BENCHMARK_CAPTURE(BM_DescriptorExpand, wpkh_xprv_hardened_fill_cache, false, true, "/84h/0h/0h/0/*", CacheUse::FILL);
BENCHMARK_CAPTURE(BM_DescriptorExpand, wpkh_xprv_hardened_from_cache, false, true, "/84h/0h/0h/0/*", CacheUse::READ);
BENCHMARK_CAPTURE(BM_DescriptorExpand, mldsa_xprv_no_cache, true, true, "/0/*", CacheUse::NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DescriptorExpand, mldsa_xprv_from_cache, true, true, "/0/*", CacheUse::READ);

/** The reference of the classic forms: one public key from a secret. */
void BM_DescriptorReferencePubkeyCreate(benchmark::State& state)
{
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::vector<unsigned char> secret(32, 0x5b);
    secp256k1_pubkey pubkey;
    for (auto _ : state) benchmark::DoNotOptimize(secp256k1_ec_pubkey_create(ctx, &pubkey, secret.data()));
    state.SetItemsProcessed(int64_t(state.iterations()));
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_DescriptorReferencePubkeyCreate);

/** The reference of mldsa(): one ML-DSA-44 key pair from a seed. */
void BM_DescriptorReferenceMlDsaKeyFromSeed(benchmark::State& state)
{
    const ModernSigKind* kind = GetModernSigKind(1, 1);
    const std::vector<uint8_t> seed(kind->SeedSize(), 0x5c);
    std::vector<uint8_t> pub;
    std::vector<uint8_t> sec;
    for (auto _ : state) benchmark::DoNotOptimize(kind->KeyFromSeed(seed, pub, sec));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DescriptorReferenceMlDsaKeyFromSeed);

/** n distinct compressed keys as hex (x-only when xonly). */
std::vector<std::string> DescriptorBenchKeys(size_t n, bool xonly)
{
    DescriptorBenchSetUp();
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) {
        CKey key;
        std::vector<unsigned char> secret(32, 0);
        secret[30] = static_cast<unsigned char>((i + 1) >> 8);
        secret[31] = static_cast<unsigned char>(i + 1);
        key.SetSecretBytes(secret, true);
        const CPubKey pub = key.ComputePubKey();
        keys.push_back(EncodeHex(std::span<const uint8_t>{pub.begin() + (xonly ? 1 : 0), xonly ? 32U : 33U}));
    }
    return keys;
}

std::string DescriptorBenchJoin(const std::vector<std::string>& keys, size_t first, size_t count)
{
    std::string out;
    for (size_t i = first; i < first + count; ++i) out += (i > first ? "," : "") + keys[i];
    return out;
}

/** The three texts: a 20-key wsh(multi), a 999-key tr(K,multi_a) and a wsh miniscript of about 3,600 bytes. */
std::string DescriptorBenchText(int which)
{
    if (which == 0) return "wsh(multi(1," + DescriptorBenchJoin(DescriptorBenchKeys(20, false), 0, 20) + "))";
    if (which == 1) {
        const auto keys = DescriptorBenchKeys(1000, true);
        return "tr(" + keys[0] + ",multi_a(1," + DescriptorBenchJoin(keys, 1, 999) + "))";
    }
    // Five 1-of-20 multisigs and five keys under and_v: 3,595 bytes of script.
    const auto keys = DescriptorBenchKeys(105, false);
    std::string text;
    size_t next = 0;
    for (int i = 0; i < 5; ++i) {
        text += "and_v(v:multi(1," + DescriptorBenchJoin(keys, next, 20) + "),";
        next += 20;
    }
    for (int i = 0; i < 4; ++i) text += "and_v(v:pk(" + keys[next++] + "),";
    text += "pk(" + keys[next++] + ")";
    return "wsh(" + text + std::string(9, ')') + ")";
}

void BM_DescriptorParse(benchmark::State& state, int which)
{
    const std::string text = DescriptorBenchText(which);
    for (auto _ : state) {
        FlatSigningProvider out;
        std::string error;
        auto descs = ParseDescriptors(text, out, error);
        if (descs.size() != 1) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(descs);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_DescriptorParse, wsh_multi_20_keys, 0);
BENCHMARK_CAPTURE(BM_DescriptorParse, tr_multi_a_999_keys, 1);
BENCHMARK_CAPTURE(BM_DescriptorParse, wsh_miniscript_3600_bytes, 2);

/** The floor of parsing: the key expressions of the same text alone. */
void BM_DescriptorParseKeysOnly(benchmark::State& state, int which)
{
    const bool tapscript = which == 1;
    std::vector<std::string> keys;
    if (which == 0) keys = DescriptorBenchKeys(20, false);
    if (which == 1) keys = DescriptorBenchKeys(1000, true);
    if (which == 2) keys = DescriptorBenchKeys(105, false);
    for (auto _ : state) {
        FlatSigningProvider out;
        std::string error;
        for (size_t i = 0; i < keys.size(); ++i) {
            auto parsed = ParseKeyExpression(static_cast<uint32_t>(i), keys[i],
                                             tapscript ? ParseScriptContext::P2TR : ParseScriptContext::P2WSH, out, error);
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_DescriptorParseKeysOnly, wsh_multi_20_keys, 0);
BENCHMARK_CAPTURE(BM_DescriptorParseKeysOnly, tr_multi_a_999_keys, 1);
BENCHMARK_CAPTURE(BM_DescriptorParseKeysOnly, wsh_miniscript_3600_bytes, 2);

void BM_DescriptorPrint(benchmark::State& state, int which)
{
    FlatSigningProvider out;
    std::string error;
    const auto descs = ParseDescriptors(DescriptorBenchText(which), out, error);
    if (descs.size() != 1) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(descs[0]->ToText());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_DescriptorPrint, wsh_multi_20_keys, 0);
BENCHMARK_CAPTURE(BM_DescriptorPrint, tr_multi_a_999_keys, 1);
BENCHMARK_CAPTURE(BM_DescriptorPrint, wsh_miniscript_3600_bytes, 2);

/** P2WPKH, an ML-DSA single key, a bare 1-of-2 multisig and a null-data script. */
std::vector<CScript> DescriptorBenchInferScripts()
{
    const auto keys = DescriptorBenchKeys(2, false);
    std::vector<CScript> scripts;
    scripts.push_back(ScriptForDestination(WitnessV0KeyHash{uint160{CPubKey(ParseHexBytes(keys[0])).GetID()}}));
    scripts.push_back(MakeModernSigOutputScript(uint256::ONE, 1, 1));
    scripts.push_back(ScriptForMultisig(1, {CPubKey(ParseHexBytes(keys[0])), CPubKey(ParseHexBytes(keys[1]))}, false));
    CScript data;
    data.AppendOpcode(OP_RETURN);
    data.PushData(std::vector<unsigned char>(20, 0x11));
    scripts.push_back(data);
    return scripts;
}

void BM_DescriptorInfer(benchmark::State& state)
{
    DescriptorBenchSetUp();
    const std::vector<CScript> scripts = DescriptorBenchInferScripts();
    for (auto _ : state) {
        for (const CScript& script : scripts) benchmark::DoNotOptimize(InferDescriptorFromScript(script, g_empty_signing_provider));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(scripts.size()));
}
BENCHMARK(BM_DescriptorInfer);

/** The reference of inference: classifying the same scripts. */
void BM_DescriptorInferReferenceSolve(benchmark::State& state)
{
    const std::vector<CScript> scripts = DescriptorBenchInferScripts();
    std::vector<std::vector<unsigned char>> solutions;
    for (auto _ : state) {
        for (const CScript& script : scripts) benchmark::DoNotOptimize(SolveScript(script, solutions));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(scripts.size()));
}
BENCHMARK(BM_DescriptorInferReferenceSolve);

/** ML-DSA inference with a provider that knows the program: the candidate is re-expanded (one key generation). */
void BM_DescriptorInferMlDsaKnown(benchmark::State& state)
{
    DescriptorBenchSetUp();
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, 0x62), true);
    FlatSigningProvider provider;
    std::string error;
    const auto descs = ParseDescriptors("mldsa(" + EncodeWifSecret(key) + ")", provider, error);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (descs.size() != 1 || !descs[0]->ExpandScripts(0, provider, scripts, out)) {
        state.SkipWithError("expansion failed");
        return;
    }
    provider.MergeFrom(std::move(out));
    for (auto _ : state) benchmark::DoNotOptimize(InferDescriptorFromScript(scripts[0], provider));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DescriptorInferMlDsaKnown);

} // namespace
