// Script verification: the signature checker against the raw library calls, the signature cache, the interpreter
// alone, and ML-DSA spends through VerifyScriptPair.

#include "../test/consensus/script_test_keys.h"

#include <consensus/mldsa44_spend.h>
#include <consensus/modern_sig_kind.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <script/sigcache.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

using namespace script_test;

namespace {

// Keys, scripts and signatures are made once before the timed loop, so that the loop holds the
// check and little else. A Spend wraps the output script under test and supplies the digest to
// sign and the checker that later verifies it, so the output script must be final before anything
// is signed. The raw library calls give the floor against which the checker and the whole-script
// runs are read. Loops that run a script abort on refusal, since an early rejection would
// otherwise be timed as a fast success.
constexpr uint32_t BLOCK_FLAGS = 0x6C1E15;
// Goes into both the digest and the signature's trailing byte; the two must agree or verification
// fails.
constexpr uint8_t UNIFIED_ALL = SIGHASH_ALL | SIGHASH_UNIFIED;

CScript P2pkh(const EcdsaKey& key)
{
    return BuildScriptFrom(OP_DUP, OP_HASH160, key.KeyHash(), OP_EQUALVERIFY, OP_CHECKSIG);
}

/** A pay-to-key-hash input with its unified signature. */
struct P2pkhInput {
    // Members are initialised in declaration order and each one uses those above it, so they must
    // not be reordered.
    EcdsaKey key{1};
    Spend spend{P2pkh(key)};
    Bytes sig{key.Sign(spend.UnifiedDigest(UNIFIED_ALL, SigVersion::BASE), UNIFIED_ALL)};
    // The key is pushed last and so lies on top of the stack, where OP_DUP and OP_HASH160 expect
    // it.
    CScript script_sig{BuildScriptFrom(sig, key.pubkey)};
};

void BM_EcdsaRawVerify(benchmark::State& state)
{
    const EcdsaKey key(1);
    const Spend spend(P2pkh(key));
    const uint256 digest = spend.UnifiedDigest(UNIFIED_ALL, SigVersion::BASE);
    const Bytes sig = key.Sign(digest, UNIFIED_ALL);
    const CPubKey pubkey{key.pubkey};
    // The last byte is the hash type, which is not part of the DER encoding: a 71-byte signature
    // gives 70 bytes here.
    const std::span<const unsigned char> der{sig.data(), sig.size() - 1};
    for (auto _ : state) benchmark::DoNotOptimize(pubkey.VerifyEcdsa(digest, der));
}
BENCHMARK(BM_EcdsaRawVerify);

/** The checker's slot: key parse, unified digest from the precomputed data, verification. */
void BM_EcdsaCheckerVerify(benchmark::State& state)
{
    const P2pkhInput in;
    const TransactionSignatureChecker checker = in.spend.Checker();
    for (auto _ : state) {
        // Unlike the raw call, this takes the signature with its hash type byte and the key as
        // plain bytes.
        benchmark::DoNotOptimize(checker.CheckEcdsaSig(in.sig, in.key.pubkey, CScript{}, SigVersion::BASE, true));
    }
}
BENCHMARK(BM_EcdsaCheckerVerify);

/** A whole pay-to-key-hash input under the block flags, without a signature cache. */
void BM_VerifyP2pkh(benchmark::State& state)
{
    const P2pkhInput in;
    const TransactionSignatureChecker checker = in.spend.Checker();
    for (auto _ : state) {
        if (!VerifyScriptPair(in.script_sig, in.spend.spent.scriptPubKey, nullptr, BLOCK_FLAGS, checker)) std::abort();
    }
}
BENCHMARK(BM_VerifyP2pkh);

/** The same input with the signature already cached (the block after mempool acceptance). */
void BM_VerifyP2pkhCached(benchmark::State& state)
{
    const P2pkhInput in;
    SignatureCache cache{1 << 20};
    // Built by hand because the checker from Checker() has no cache; it covers the same input 0,
    // amount and precomputed data.
    const CachingTransactionSignatureChecker checker{in.spend.tx.get(), 0, in.spend.spent.nValue, true, cache,
                                                     in.spend.txdata};
    // The first verification fills the cache; every measured one hits.
    do {
        // For N iterations this runs N + 1 times: the timer starts at the first KeepRunning call,
        // after the filling pass.
        if (!VerifyScriptPair(in.script_sig, in.spend.spent.scriptPubKey, nullptr, BLOCK_FLAGS, checker)) std::abort();
    } while (state.KeepRunning());
}
BENCHMARK(BM_VerifyP2pkhCached);

/** The unified key-hash witness spend, the common output of this chain. */
void BM_VerifyP2wpkh(benchmark::State& state)
{
    const EcdsaKey key(2);
    CScript program;
    program.AppendOpcode(OP_0).PushData(key.KeyHash());
    const Spend spend(program);
    CScriptWitness witness;
    // The digest must use WITNESS_V0, the version under which the interpreter recomputes it for
    // this program.
    witness.stack = {key.Sign(spend.UnifiedDigest(UNIFIED_ALL, SigVersion::WITNESS_V0), UNIFIED_ALL), key.pubkey};
    const TransactionSignatureChecker checker = spend.Checker();
    for (auto _ : state) {
        // A native witness program requires an empty scriptSig; everything is supplied by the
        // witness.
        if (!VerifyScriptPair(CScript{}, program, &witness, BLOCK_FLAGS, checker)) std::abort();
    }
}
BENCHMARK(BM_VerifyP2wpkh);

void BM_SchnorrRawVerify(benchmark::State& state)
{
    const SchnorrKey key(3);
    uint256 digest;
    // Any fixed 32-byte message serves, as signing and verification share it and no transaction is
    // involved.
    digest.data()[0] = 1;
    const Bytes sig = key.Sign(digest);
    const XOnlyPublicKey pubkey{key.xonly};
    for (auto _ : state) benchmark::DoNotOptimize(pubkey.VerifySchnorr(digest, sig));
}
BENCHMARK(BM_SchnorrRawVerify);

/** A taproot key-path spend through VerifyScriptPair: digest, BIP 340 verification. */
void BM_VerifyTaprootKeyPath(benchmark::State& state)
{
    // The null argument means no script tree. The output holds the tweaked key, so the tweaked
    // secret has to sign, not the one of seed 3.
    const SchnorrKey output = SchnorrKey(3).Tweaked(nullptr);
    CScript program;
    program.AppendOpcode(OP_1).PushData(output.xonly);
    const Spend spend(program);
    ScriptExecData execdata;
    // The taproot digest commits to whether an annex is present, so that state must be marked as
    // known before hashing; this witness has none.
    execdata.m_annex_init = true;
    uint256 digest;
    TaprootSignatureHash(digest, execdata, *spend.tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, spend.txdata,
                         MissingDataBehavior::Fail);
    CScriptWitness witness;
    // A single stack element selects the key path; SIGHASH_DEFAULT adds no hash type byte to the
    // signature.
    witness.stack = {output.Sign(digest)};
    const TransactionSignatureChecker checker = spend.Checker();
    for (auto _ : state) {
        if (!VerifyScriptPair(CScript{}, program, &witness, BLOCK_FLAGS | SCRIPT_VERIFY_TAPROOT, checker)) std::abort();
    }
}
BENCHMARK(BM_VerifyTaprootKeyPath);

/** The interpreter alone: a 2-of-3 multisig and hash-lock script against a checker that accepts without work. */
void BM_InterpreterOnly(benchmark::State& state)
{
    const EcdsaKey k1(4), k2(5), k3(6);
    const Bytes preimage(32, 0x77);
    uint256 h;
    CSHA256().Write(preimage.data(), preimage.size()).Finalize(h.data());
    const CScript script = BuildScriptFrom(OP_SHA256, Bytes(h.begin(), h.end()), OP_EQUALVERIFY, OP_2, k1.pubkey,
                                           k2.pubkey, k3.pubkey, OP_3, OP_CHECKMULTISIG);
    // Filler, not a real signature: it passes because the checker accepts it and the flags used
    // below ask for no encoding checks.
    const Bytes sig(72, 0x30);
    const DummySignatureChecker checker;
    for (auto _ : state) {
        // Rebuilt in each pass because evaluation consumes it. From the top: the preimage for
        // OP_SHA256, two signatures, and the empty element that OP_CHECKMULTISIG pops in excess.
        ScriptStack stack{{}, sig, sig, preimage};
        if (!EvaluateScript(stack, script, SCRIPT_VERIFY_P2SH, checker, SigVersion::WITNESS_V0)) std::abort();
        benchmark::DoNotOptimize(stack);
    }
}
BENCHMARK(BM_InterpreterOnly);

template <int TYPE>
void BM_VerifyMlDsa(benchmark::State& state)
{
    // TYPE picks the parameter set: 1 is ML-DSA-44 and 2 is ML-DSA-87, as registered below.
    const ModernSigKind* kind = GetModernSigKind(1, TYPE);
    std::vector<uint8_t> pubkey, seckey, sig;
    kind->KeyFromSeed(std::vector<uint8_t>(32, 0x5a), pubkey, seckey);
    uint256 id;
    kind->KeyId(pubkey, id);
    const CScript script = MakeModernSigOutputScript(id, 1, TYPE);
    const Spend spend(script);
    const TransactionSignatureChecker checker = spend.Checker();
    uint256 msg;
    // The message depends on the spent output, so the order is fixed: key, key id, script, spend,
    // message, signature. Taking it from the verifying checker keeps both sides on the same
    // message.
    checker.ModernSighash(msg);
    kind->Sign(seckey, std::span<const uint8_t>{msg.data(), msg.size()}, sig);
    CScriptWitness witness;
    // The key comes first and the signature last, the reverse of the P2WPKH witness. The output
    // holds only the key's id, so the key itself must be supplied.
    witness.stack = {pubkey, sig};
    for (auto _ : state) {
        if (!VerifyScriptPair(CScript{}, script, &witness, BLOCK_FLAGS, checker)) std::abort();
    }
}
BENCHMARK(BM_VerifyMlDsa<1>)->Name("BM_VerifyMlDsa44");
BENCHMARK(BM_VerifyMlDsa<2>)->Name("BM_VerifyMlDsa87");

/** The raw ML-DSA-44 verification, the floor of the spend above. */
void BM_MlDsa44RawVerify(benchmark::State& state)
{
    MlDsa44KeyPair kp;
    MlDsa44KeyFromSeed(std::vector<uint8_t>(32, 0x5a), kp);
    // The signature buffer gets its full size before signing, whereas the kind's Sign above is
    // handed an empty vector.
    std::vector<uint8_t> msg(32, 1), sig(Consensus::MlDsa44Kind::SIGNATURE_SIZE);
    MlDsa44Sign(kp, msg, sig);
    for (auto _ : state) benchmark::DoNotOptimize(MlDsa44VerifySig(kp.PublicKey(), sig, msg));
}
BENCHMARK(BM_MlDsa44RawVerify);

} // namespace
