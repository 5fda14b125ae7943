// Keys and address text: Base58 and Bech32 conversions, the early refusal of over-long Base58 text, BIP 32
// derivation against the point multiplication that bounds it, and ECDSA signing against the raw library call.
//
// Release build on the shared development host (8 cores shared with other builds, load average 17 to 25, so
// figures scatter by 10-30%; ratios are taken within one run, CPU time):
// Base58Check address encode 1.3-1.4 us / decode 1.3 us; extended key 9.3-9.4 / 7.9-8.0 us. A 10,000-character
// text refused for maximum 21 in 0.82 us against 0.76 us for 40 characters (1.08). Bech32 address 0.22-0.25 /
// 0.25-0.26 us; the 653-character ML-DSA address 2.3-2.6 / 3.0-3.2 us. secp256k1_ec_pubkey_create 17.2-23.9 us;
// BIP 32 hardened 1.12-1.20, normal 1.00-1.08, public 1.62-1.81 of it (public derivation is the library's
// variable-base tweak plus a key parse, which cost more than one generator multiplication on this build).
// CKey::SignEcdsa 4.0-4.6 x raw secp256k1_ecdsa_sign: on average two signatures for low R, then the public key
// and a verification before the signature is handed out.

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <script/modern_sig_script.h>

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include "bench_signing_setup.h"

#include <string>
#include <vector>

namespace {

/** The process-wide signing context and a selected network, set up once for these benchmarks. */
void KeysBenchSetUp()
{
    static const bool ready = [] {
        bench_setup::BenchSigningContext();
        SelectChainParams(NetworkType::Main);
        return true;
    }();
    (void)ready;
}

std::vector<unsigned char> KeysBenchBytes(size_t n, unsigned char seed)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(seed + 31 * i);
    return bytes;
}

/** A 12-key ML-DSA policy address: 653 characters on the main network. */
std::string KeysBenchLongAddress()
{
    KeysBenchSetUp();
    std::vector<uint256> keys(12);
    for (size_t i = 0; i < keys.size(); ++i) keys[i].data()[0] = static_cast<uint8_t>(i + 1);
    return EncodeAddress(ModernSigDestination{*MakeModernSigPolicy(7, keys, 1, 2)});
}

void BM_Base58CheckEncode(benchmark::State& state, size_t payload_size)
{
    const auto payload = KeysBenchBytes(payload_size, 3);
    for (auto _ : state) benchmark::DoNotOptimize(Base58CheckEncode(payload));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Base58CheckEncode, address_21_bytes, 21);
BENCHMARK_CAPTURE(BM_Base58CheckEncode, extended_key_78_bytes, 78);

void BM_Base58CheckDecode(benchmark::State& state, size_t payload_size)
{
    const std::string text = Base58CheckEncode(KeysBenchBytes(payload_size, 3));
    std::vector<unsigned char> out;
    for (auto _ : state) benchmark::DoNotOptimize(Base58CheckDecode(text, out, static_cast<int>(payload_size)));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Base58CheckDecode, address_21_bytes, 21);
BENCHMARK_CAPTURE(BM_Base58CheckDecode, extended_key_78_bytes, 78);

/** Refusing text longer than an address: decoding stops once the output would exceed 21 bytes. */
void BM_Base58RejectOverlong(benchmark::State& state, size_t length)
{
    const std::string text(length, 'z');
    std::vector<unsigned char> out;
    for (auto _ : state) benchmark::DoNotOptimize(Base58CheckDecode(text, out, 21));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Base58RejectOverlong, chars_40, 40);
BENCHMARK_CAPTURE(BM_Base58RejectOverlong, chars_10000, 10000);

void BM_Bech32Encode(benchmark::State& state, size_t values)
{
    std::vector<uint8_t> data(values);
    for (size_t i = 0; i < values; ++i) data[i] = static_cast<uint8_t>((i * 7) & 31);
    for (auto _ : state) benchmark::DoNotOptimize(bech32::Bech32Encode(bech32::Encoding::BECH32, "gvxr", data));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Bech32Encode, p2wpkh_33_values, 33);
BENCHMARK_CAPTURE(BM_Bech32Encode, mldsa_policy_642_values, 642);

void BM_Bech32Decode(benchmark::State& state, bool long_address)
{
    KeysBenchSetUp();
    const std::string text =
        long_address ? KeysBenchLongAddress() : EncodeAddress(WitnessV0KeyHash{uint160{KeysBenchBytes(20, 5)}});
    for (auto _ : state) benchmark::DoNotOptimize(bech32::Bech32Decode(text, 700));
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(std::to_string(text.size()) + " chars");
}
BENCHMARK_CAPTURE(BM_Bech32Decode, p2wpkh, false);
BENCHMARK_CAPTURE(BM_Bech32Decode, mldsa_policy_653_chars, true);

void BM_DecodeAddress(benchmark::State& state, int kind)
{
    KeysBenchSetUp();
    std::string text;
    if (kind == 0) text = EncodeAddress(PKHash{uint160{KeysBenchBytes(20, 5)}});
    if (kind == 1) text = EncodeAddress(WitnessV0KeyHash{uint160{KeysBenchBytes(20, 5)}});
    if (kind == 2) text = KeysBenchLongAddress();
    for (auto _ : state) benchmark::DoNotOptimize(DecodeAddress(text));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_DecodeAddress, base58_p2pkh, 0);
BENCHMARK_CAPTURE(BM_DecodeAddress, bech32_p2wpkh, 1);
BENCHMARK_CAPTURE(BM_DecodeAddress, bech32_mldsa_653_chars, 2);

void BM_DecodeExtendedKey(benchmark::State& state)
{
    KeysBenchSetUp();
    ExtPrivKey master;
    master.SetFromSeed(KeysBenchBytes(32, 9));
    const std::string text = EncodeExtendedKey(master);
    for (auto _ : state) benchmark::DoNotOptimize(DecodeExtendedKey(text));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DecodeExtendedKey);

/** The point multiplication that bounds every derivation step. */
void BM_Secp256k1PubkeyCreate(benchmark::State& state)
{
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const auto secret = KeysBenchBytes(32, 1);
    secp256k1_pubkey pubkey;
    for (auto _ : state) benchmark::DoNotOptimize(secp256k1_ec_pubkey_create(ctx, &pubkey, secret.data()));
    state.SetItemsProcessed(int64_t(state.iterations()));
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Secp256k1PubkeyCreate);

void BM_Bip32DerivePrivate(benchmark::State& state, uint32_t child)
{
    KeysBenchSetUp();
    ExtPrivKey master;
    master.SetFromSeed(KeysBenchBytes(32, 9));
    ExtPrivKey out;
    for (auto _ : state) benchmark::DoNotOptimize(master.DeriveChild(out, child));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Bip32DerivePrivate, hardened, 0x80000000U);
BENCHMARK_CAPTURE(BM_Bip32DerivePrivate, normal, 0U);

void BM_Bip32DerivePublic(benchmark::State& state)
{
    KeysBenchSetUp();
    ExtPrivKey master;
    master.SetFromSeed(KeysBenchBytes(32, 9));
    const ExtPubKey pub = master.ToPublic();
    ExtPubKey out;
    for (auto _ : state) benchmark::DoNotOptimize(pub.DeriveChild(out, 0));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Bip32DerivePublic);

/** 64 different messages: how many low-R retries a message needs is fixed by the message, so one message alone
 *  would measure its own retry count rather than the average (half the first signatures have a high R). */
std::vector<uint256> KeysBenchHashes()
{
    std::vector<uint256> hashes;
    for (unsigned char i = 0; i < 64; ++i) hashes.push_back(Hash(KeysBenchBytes(32, i)));
    return hashes;
}

void BM_CKeySignEcdsa(benchmark::State& state)
{
    KeysBenchSetUp();
    CKey key;
    key.SetSecretBytes(KeysBenchBytes(32, 1), true);
    const auto hashes = KeysBenchHashes();
    std::vector<unsigned char> sig;
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(key.SignEcdsa(hashes[i++ % hashes.size()], sig));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CKeySignEcdsa);

void BM_Secp256k1EcdsaSign(benchmark::State& state)
{
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const auto secret = KeysBenchBytes(32, 1);
    const auto hashes = KeysBenchHashes();
    secp256k1_ecdsa_signature sig;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_ecdsa_sign(ctx, &sig, hashes[i++ % hashes.size()].data(), secret.data(),
                                                      secp256k1_nonce_function_rfc6979, nullptr));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Secp256k1EcdsaSign);

/** The check every signature gets before it is handed out, for reading the ratio above. */
void BM_Secp256k1EcdsaVerify(benchmark::State& state)
{
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const auto secret = KeysBenchBytes(32, 1);
    const uint256 hash = Hash(KeysBenchBytes(32, 2));
    secp256k1_ecdsa_signature sig;
    secp256k1_pubkey pubkey;
    const bool ok = secp256k1_ecdsa_sign(ctx, &sig, hash.data(), secret.data(), nullptr, nullptr) &&
                    secp256k1_ec_pubkey_create(ctx, &pubkey, secret.data());
    for (auto _ : state) benchmark::DoNotOptimize(ok && secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.data(), &pubkey));
    state.SetItemsProcessed(int64_t(state.iterations()));
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Secp256k1EcdsaVerify);

} // namespace
