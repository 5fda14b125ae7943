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

#include <chainparams.h>
#include <consensus/modern_sig_kind.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/descriptor_impl.h>

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <string>
#include <vector>

namespace {

using namespace descriptors;

constexpr uint32_t DESCRIPTOR_BENCH_POSITIONS = 1000;

void DescriptorBenchSetUp()
{
    static const bool ready = [] {
        static EccSigningContext context;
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

} // namespace
