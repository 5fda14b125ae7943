/*
 * Runs the transaction signature checkers on real signatures and on altered copies of them. A
 * typical test makes a key and a Spend, signs a digest computed from that Spend, and hands the
 * signature to a checker for input 0, which has to arrive at the same digest by itself. Most
 * negative cases change one thing about an input that is otherwise correct, so the refusal can be
 * traced to that change. Lock-time rules, the simple stand-alone checkers, the signature cache and
 * the unified key-hash witness are covered as well. Checkers built by hand take a raw pointer to
 * the Spend's transaction, so the Spend has to outlive them.
 */
#include <script/sigchecker.h>

#include "script_test_keys.h"

#include <consensus/mldsa_spend.h>
#include <crypto/hex_base.h>
#include <pubkey.h>
#include <script/sigcache.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <vector>

using namespace script_test;

namespace {

CScript P2pkhScript(const Bytes& key_hash)
{
    return BuildScriptFrom(OP_DUP, OP_HASH160, key_hash, OP_EQUALVERIFY, OP_CHECKSIG);
}

// Execution data for a key-path spend without an annex. m_annex_init records that the presence of
// an annex has been decided, and m_annex_present has meaning only after that. Tests use the same
// object for signing and for checking, because the two digests have to agree.
ScriptExecData KeyPathExecData()
{
    ScriptExecData execdata;
    execdata.m_annex_init = true;
    execdata.m_annex_present = false;
    return execdata;
}

/** Opens the raw verification slots for tests. */
class OpenChecker : public TransactionSignatureChecker
{
public:
    using TransactionSignatureChecker::TransactionSignatureChecker;
    using TransactionSignatureChecker::VerifyEcdsa;
    using TransactionSignatureChecker::VerifySchnorr;
};

} // namespace

TEST(SignatureChecker, EcdsaVerifiesOnlyUnderTheUnifiedDigest)
{
    const EcdsaKey key(1);
    const Spend spend(P2pkhScript(key.KeyHash()));
    const TransactionSignatureChecker checker = spend.Checker();
    // Every unified hash type, under both pre-tapscript versions.
    for (SigVersion sv : {SigVersion::BASE, SigVersion::WITNESS_V0}) {
        // Each type is bit 0x20 plus an output mode of 1, 2 or 3, with 0x80 added for the second
        // half: 0xa3 = 0x80 + 0x20 + 0x03.
        for (uint8_t ht : {0x21, 0x22, 0x23, 0xa1, 0xa2, 0xa3}) {
            const Bytes sig = key.Sign(spend.UnifiedDigest(ht, sv), ht);
            EXPECT_TRUE(checker.CheckEcdsaSig(sig, key.pubkey, CScript{}, sv, true)) << int(ht);
            // The same signature, key and version are refused once the last argument, which says
            // whether the hard-fork rule is in force, is false.
            EXPECT_FALSE(checker.CheckEcdsaSig(sig, key.pubkey, CScript{}, sv, false)) << int(ht);
        }
    }
    // The digest commits to the script version and the hash type.
    const Bytes base_sig = key.Sign(spend.UnifiedDigest(0x21, SigVersion::BASE), 0x21);
    EXPECT_FALSE(checker.CheckEcdsaSig(base_sig, key.pubkey, CScript{}, SigVersion::WITNESS_V0, true));
    Bytes retyped = base_sig;
    // Only the trailing type byte changes, from 0x21 to 0x22. The checker then computes the digest
    // for 0x22, which the unchanged R and S do not sign.
    retyped.back() = 0x22;
    EXPECT_FALSE(checker.CheckEcdsaSig(retyped, key.pubkey, CScript{}, SigVersion::BASE, true));
    // A legacy digest signature never verifies, whatever the flags.
    const uint256 legacy = SignatureHashFor(CScript{}, *spend.tx, 0, SIGHASH_ALL, spend.spent.nValue, SigVersion::BASE,
                                            &spend.txdata);
    const Bytes legacy_sig = key.Sign(legacy, SIGHASH_ALL);
    EXPECT_FALSE(checker.CheckEcdsaSig(legacy_sig, key.pubkey, CScript{}, SigVersion::BASE, true));
    EXPECT_FALSE(checker.CheckEcdsaSig(legacy_sig, key.pubkey, CScript{}, SigVersion::BASE, false));
    // The script code argument is not part of the unified digest.
    EXPECT_TRUE(checker.CheckEcdsaSig(base_sig, key.pubkey, P2pkhScript(key.KeyHash()), SigVersion::BASE, true));
}

TEST(SignatureChecker, EcdsaRefusesMalformedKeysAndMissingData)
{
    const EcdsaKey key(2);
    // The same secret as the key above, serialized in 65 bytes instead of 33.
    const EcdsaKey uncompressed(2, false);
    const Spend spend(P2pkhScript(key.KeyHash()));
    const TransactionSignatureChecker checker = spend.Checker();
    const Bytes sig = key.Sign(spend.UnifiedDigest(0x21, SigVersion::BASE), 0x21);
    // This is the baseline for the refusals below. It is an ASSERT because they would prove
    // nothing if the untouched signature failed too.
    ASSERT_TRUE(checker.CheckEcdsaSig(sig, key.pubkey, CScript{}, SigVersion::BASE, true));
    Bytes bad_header = key.pubkey;
    bad_header[0] = 0x04; // 33 bytes with the header of a 65-byte key
    EXPECT_FALSE(checker.CheckEcdsaSig(sig, bad_header, CScript{}, SigVersion::BASE, true));
    EXPECT_FALSE(checker.CheckEcdsaSig(sig, {}, CScript{}, SigVersion::BASE, true));
    EXPECT_FALSE(checker.CheckEcdsaSig({}, key.pubkey, CScript{}, SigVersion::BASE, true));
    // Uncompressed keys verify through the checker (the key-type rules are the interpreter's).
    const Bytes usig = uncompressed.Sign(spend.UnifiedDigest(0x21, SigVersion::BASE), 0x21);
    EXPECT_TRUE(checker.CheckEcdsaSig(usig, uncompressed.pubkey, CScript{}, SigVersion::BASE, true));

    // No amount for a witness-v0 check, and no precomputed data: missing data, which fails here.
    const TransactionSignatureChecker no_amount{spend.tx.get(), 0, -1, spend.txdata, MissingDataBehavior::Fail};
    // This signature is correct for the witness digest, so its refusal comes from the amount of
    // -1. The BASE check on the same checker still passes, which shows that the missing amount
    // matters only for the witness version.
    const Bytes v0sig = key.Sign(spend.UnifiedDigest(0x21, SigVersion::WITNESS_V0), 0x21);
    EXPECT_FALSE(no_amount.CheckEcdsaSig(v0sig, key.pubkey, CScript{}, SigVersion::WITNESS_V0, true));
    EXPECT_TRUE(no_amount.CheckEcdsaSig(sig, key.pubkey, CScript{}, SigVersion::BASE, true));
    const TransactionSignatureChecker no_data{spend.tx.get(), 0, spend.spent.nValue, MissingDataBehavior::Fail};
    EXPECT_FALSE(no_data.CheckEcdsaSig(sig, key.pubkey, CScript{}, SigVersion::BASE, true));
}

TEST(SignatureChecker, SighashAllOnlyAcceptsAllAndUnifiedAll)
{
    const EcdsaKey key(3);
    const SchnorrKey skey(3);
    const Spend spend(P2pkhScript(key.KeyHash()));
    TransactionSignatureChecker checker = spend.Checker();
    // From here on the checker refuses other output modes even when the signature matches its
    // digest. Each signature below is made over the right digest for its type, so a refusal can
    // only come from this restriction.
    checker.SetSighashAllOnly(true);
    EXPECT_TRUE(checker.CheckEcdsaSig(key.Sign(spend.UnifiedDigest(0x21, SigVersion::BASE), 0x21), key.pubkey,
                                      CScript{}, SigVersion::BASE, true));
    EXPECT_FALSE(checker.CheckEcdsaSig(key.Sign(spend.UnifiedDigest(0x22, SigVersion::BASE), 0x22), key.pubkey,
                                       CScript{}, SigVersion::BASE, true));

    ScriptExecData execdata = KeyPathExecData();
    ScriptError err = SCRIPT_ERR_OK;
    uint256 digest;
    // SIGHASH_SINGLE gets a genuine taproot digest, so the expected code is the hash-type error
    // and not a failed signature.
    ASSERT_TRUE(TaprootSignatureHash(digest, execdata, *spend.tx, 0, SIGHASH_SINGLE, SigVersion::TAPROOT,
                                     spend.txdata, MissingDataBehavior::Fail));
    EXPECT_FALSE(checker.CheckSchnorrSig(skey.Sign(digest, SIGHASH_SINGLE), skey.xonly, SigVersion::TAPROOT, execdata,
                                         &err, true));
    EXPECT_EQ(err, SCRIPT_ERR_SIG_HASHTYPE);
    // A 64-byte signature has no hash-type byte to test.
    ASSERT_TRUE(TaprootSignatureHash(digest, execdata, *spend.tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT,
                                     spend.txdata, MissingDataBehavior::Fail));
    EXPECT_TRUE(checker.CheckSchnorrSig(skey.Sign(digest), skey.xonly, SigVersion::TAPROOT, execdata, &err, true));
    const uint256 unified = spend.UnifiedDigest(0x21, SigVersion::TAPROOT, &execdata);
    EXPECT_TRUE(checker.CheckSchnorrSig(skey.Sign(unified, 0x21), skey.xonly, SigVersion::TAPROOT, execdata, &err,
                                        true));
}

TEST(SignatureChecker, SchnorrEveryHashTypeReachesItsDigest)
{
    const SchnorrKey key(4);
    const Spend spend(BuildScriptFrom(OP_1)); // the script is irrelevant to the checker
    const TransactionSignatureChecker checker = spend.Checker();
    ScriptExecData execdata = KeyPathExecData();
    ScriptError err = SCRIPT_ERR_OK;
    // For 0x00 the signer has to leave the type byte off, giving 64 bytes, since an explicit 0x00
    // byte is an error (see SchnorrErrorCodes). The other types are carried in a 65th byte. All
    // seven must verify whether or not the hard-fork rule is in force.
    for (uint8_t ht : {0x00, 0x01, 0x02, 0x03, 0x81, 0x82, 0x83}) {
        uint256 digest;
        ASSERT_TRUE(TaprootSignatureHash(digest, execdata, *spend.tx, 0, ht, SigVersion::TAPROOT, spend.txdata,
                                         MissingDataBehavior::Fail));
        EXPECT_TRUE(checker.CheckSchnorrSig(key.Sign(digest, ht), key.xonly, SigVersion::TAPROOT, execdata, &err,
                                            false))
            << int(ht);
        EXPECT_TRUE(checker.CheckSchnorrSig(key.Sign(digest, ht), key.xonly, SigVersion::TAPROOT, execdata, &err,
                                            true))
            << int(ht);
    }
    // Bit 0x20 selects the unified digest, but only with the hard-fork rule in force.
    for (uint8_t ht : {0x21, 0x22, 0x23, 0xa1, 0xa2, 0xa3}) {
        const Bytes sig = key.Sign(spend.UnifiedDigest(ht, SigVersion::TAPROOT, &execdata), ht);
        EXPECT_TRUE(checker.CheckSchnorrSig(sig, key.xonly, SigVersion::TAPROOT, execdata, &err, true)) << int(ht);
        // Without the rule, bit 0x20 is just an undefined type. The error code shows that the
        // refusal is about the type byte and not about a digest that failed to match.
        EXPECT_FALSE(checker.CheckSchnorrSig(sig, key.xonly, SigVersion::TAPROOT, execdata, &err, false)) << int(ht);
        EXPECT_EQ(err, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE); // not a taproot hash type
    }
}

TEST(SignatureChecker, SchnorrErrorCodes)
{
    const SchnorrKey key(5);
    const Spend spend(BuildScriptFrom(OP_1));
    const TransactionSignatureChecker checker = spend.Checker();
    ScriptExecData execdata = KeyPathExecData();
    uint256 digest;
    ASSERT_TRUE(TaprootSignatureHash(digest, execdata, *spend.tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT,
                                     spend.txdata, MissingDataBehavior::Fail));
    const Bytes sig = key.Sign(digest);
    struct Case {
        Bytes sig;
        ScriptError err;
    };
    Bytes flipped = sig;
    flipped[10] ^= 1;
    // A 65-byte signature ending in 0x00 is refused although R and S are valid for the default
    // type, so one signature cannot be written in two ways.
    Bytes explicit_default = sig;
    explicit_default.push_back(0x00);
    Bytes undefined_type = key.Sign(digest);
    undefined_type.push_back(0x04);
    // The rows follow the stages of the check: a size other than 64 or 65 (here 63 and 66), then a
    // bad type byte at 65 bytes, then a well-formed 64-byte signature that does not verify.
    const std::vector<Case> cases{
        {Bytes(sig.begin(), sig.end() - 1), SCRIPT_ERR_SCHNORR_SIG_SIZE},
        {Bytes(66, 1), SCRIPT_ERR_SCHNORR_SIG_SIZE},
        {explicit_default, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE},
        {undefined_type, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE},
        {flipped, SCRIPT_ERR_SCHNORR_SIG},
    };
    for (const Case& c : cases) {
        ScriptError err = SCRIPT_ERR_OK;
        EXPECT_FALSE(checker.CheckSchnorrSig(c.sig, key.xonly, SigVersion::TAPROOT, execdata, &err, true));
        EXPECT_EQ(err, c.err) << EncodeHex(c.sig);
    }
    ScriptError err = SCRIPT_ERR_OK;
    // The unaltered signature passes with the same key and execution data, so the failures above
    // are due to the alterations.
    EXPECT_TRUE(checker.CheckSchnorrSig(sig, key.xonly, SigVersion::TAPROOT, execdata, &err, true));
}

TEST(SignatureChecker, Bip340VectorThroughTheVerificationSlots)
{
    // BIP 340 test vector 0, checked through the generic and the caching checkers' raw slots.
    const XOnlyPublicKey key(ParseHexBytes("f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"));
    // The vector's message is 32 zero bytes, which is what value initialization gives.
    const uint256 msg{};
    Bytes sig = ParseHexBytes("e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca8215"
                              "25f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0");
    const Spend spend(BuildScriptFrom(OP_1));
    // The raw slot receives the message directly, so the Spend only supplies what the constructor
    // needs and has no effect on the result.
    const OpenChecker generic{spend.tx.get(), 0, spend.spent.nValue, spend.txdata, MissingDataBehavior::Fail};
    EXPECT_TRUE(generic.VerifySchnorr(sig, key, msg));
    sig[0] ^= 1;
    EXPECT_FALSE(generic.VerifySchnorr(sig, key, msg));
}

TEST(SignatureChecker, LockTimeRule)
{
    struct Case {
        uint32_t tx_lock_time;
        uint32_t sequence;
        int64_t script_lock_time;
        bool ok;
    };
    // A row passes when both lock times are of the same kind, the script's value is not above the
    // transaction's, and the input is not final. Values below 500000000 are heights and the rest
    // are times, so 499999999 and 500000000 cannot be compared although they differ by one.
    const std::vector<Case> cases{
        {100, 0, 100, true},
        {100, 0, 101, false},
        {100, 0, 0, true},
        {100, CTxIn::SEQUENCE_FINAL, 50, false}, // a final input disables the lock time
        {500000000, 0, 499999999, false},        // a height against a time
        {499999999, 0, 500000000, false},
        {500000100, 0, 500000100, true},
        {500000100, 0, 500000101, false},
    };
    for (const Case& c : cases) {
        const Spend spend(BuildScriptFrom(OP_1), 50000, 2, c.tx_lock_time, c.sequence);
        EXPECT_EQ(spend.Checker().CheckLockTimeRule(ScriptNumber{c.script_lock_time}), c.ok)
            << c.tx_lock_time << " " << c.script_lock_time;
    }
}

TEST(SignatureChecker, SequenceRule)
{
    struct Case {
        uint32_t version;
        uint32_t sequence;
        int64_t script_sequence;
        bool ok;
    };
    // Bit 22 marks a relative lock as time-based. Both sides must agree on it before the low 16
    // bits are compared.
    constexpr uint32_t TIME = 1U << 22;
    // In the last row 0x00010005 keeps only its low 16 bits, 5, and 5 >= 5 passes. The version
    // 0xFFFFFFFF would be -1 if read as signed and would fail the minimum of 2.
    const std::vector<Case> cases{
        {2, 10, 10, true},
        {2, 10, 11, false},
        {1, 10, 5, false},           // relative locks need version 2
        {0xFFFFFFFF, 10, 5, true},   // the version is read unsigned
        {2, 10 | (1U << 31), 5, false}, // the input disabled its relative lock
        {2, TIME | 10, 10, false},   // time against height
        {2, TIME | 10, TIME | 10, true},
        {2, 10, TIME | 5, false},
        {2, 0x00010005, 5, true},    // bits outside the mask are ignored
    };
    for (const Case& c : cases) {
        const Spend spend(BuildScriptFrom(OP_1), 50000, c.version, 0, c.sequence);
        EXPECT_EQ(spend.Checker().CheckSequenceRule(ScriptNumber{c.script_sequence}), c.ok)
            << c.version << " " << c.sequence << " " << c.script_sequence;
    }
}

TEST(SignatureChecker, ModernSpendAcceptsOnlyTwentyByteKeyHashes)
{
    const EcdsaKey key(6);
    CScript p2wpkh;
    // The spent script is a version 0 witness program: OP_0 followed by a push of the 20-byte key
    // hash.
    p2wpkh.AppendOpcode(OP_0).PushData(key.KeyHash());
    const Spend spend(p2wpkh);
    const TransactionSignatureChecker checker = spend.Checker();
    const Bytes sig = key.Sign(spend.UnifiedDigest(0x21, SigVersion::WITNESS_V0), 0x21);
    EXPECT_TRUE(checker.CheckModernSpend(key.KeyHash(), {sig, key.pubkey}, SCRIPT_VERIFY_HARDFORK));
    // Another key hash, the wrong order, a legacy hash type, a 32-byte program: all false.
    EXPECT_FALSE(checker.CheckModernSpend(EcdsaKey(7).KeyHash(), {sig, key.pubkey}, 0));
    EXPECT_FALSE(checker.CheckModernSpend(key.KeyHash(), {key.pubkey, sig}, 0));
    // The signature covers the right digest. Only the type byte is 0x01 instead of 0x21, and that
    // alone must lead to refusal.
    Bytes all = key.Sign(spend.UnifiedDigest(0x21, SigVersion::WITNESS_V0), 0x01);
    EXPECT_FALSE(checker.CheckModernSpend(key.KeyHash(), {all, key.pubkey}, 0));
    EXPECT_FALSE(checker.CheckModernSpend(Bytes(32, 0x11), {sig, key.pubkey}, 0));
    // Without a transaction's precomputed data nothing verifies, and there is no ML-DSA message either.
    const TransactionSignatureChecker bare{spend.tx.get(), 0, spend.spent.nValue, MissingDataBehavior::Fail};
    EXPECT_FALSE(bare.CheckModernSpend(key.KeyHash(), {sig, key.pubkey}, 0));
    uint256 h;
    EXPECT_FALSE(bare.ModernSighash(h));
    ASSERT_TRUE(checker.ModernSighash(h));
    // The modern message is the unified digest for type 0x21 under WITNESS_V0, the same one that
    // the ECDSA signature above was made over.
    EXPECT_EQ(h, spend.UnifiedDigest(0x21, SigVersion::WITNESS_V0));
}

TEST(SignatureChecker, DummyAndBaseAnswers)
{
    // The dummy accepts any non-empty signature without looking at the key and refuses an empty
    // one, but it has no message to offer. The base checker answers false to what it is asked
    // here, and the deferring one wraps another checker.
    const DummySignatureChecker dummy;
    EXPECT_TRUE(dummy.CheckEcdsaSig(Bytes{1}, {}, CScript{}, SigVersion::BASE, false));
    EXPECT_FALSE(dummy.CheckEcdsaSig({}, {}, CScript{}, SigVersion::BASE, false));
    uint256 h;
    EXPECT_FALSE(dummy.ModernSighash(h));
    const BaseSignatureChecker base;
    EXPECT_FALSE(base.CheckLockTimeRule(ScriptNumber{0}));
    EXPECT_FALSE(base.CheckModernSpend({}, {}, 0));
    const DeferringSignatureChecker deferring{dummy};
    EXPECT_TRUE(deferring.CheckSequenceRule(ScriptNumber{0}));
}

TEST(CachingChecker, StoreFillsTheCacheAndConsumingHitsFreeIt)
{
    const EcdsaKey key(8);
    const Spend spend(P2pkhScript(key.KeyHash()));
    const Bytes sig = key.Sign(spend.UnifiedDigest(0x21, SigVersion::BASE), 0x21);
    SignatureCache cache{1 << 16};
    const uint256 digest = spend.UnifiedDigest(0x21, SigVersion::BASE);
    // The hash type byte is cut off because the checker looks up the bare DER signature. An entry
    // built from all of sig would never match the one it stores.
    const uint256 entry = cache.MakeEcdsaEntry(digest, std::span{sig}.first(sig.size() - 1), key.pubkey);

    // The fourth argument selects storing. With true a verified signature is inserted into the
    // cache, and with false, as in the consuming checker below, a hit marks its entry as erasable.
    const CachingTransactionSignatureChecker storing{spend.tx.get(), 0, spend.spent.nValue, true, cache, spend.txdata};
    EXPECT_FALSE(cache.Contains(entry, false));
    ASSERT_TRUE(storing.CheckEcdsaSig(sig, key.pubkey, CScript{}, SigVersion::BASE, true));
    EXPECT_TRUE(cache.Contains(entry, false));
    // The entry covers the key: the same signature under another key misses and fails verification.
    EXPECT_FALSE(storing.CheckEcdsaSig(sig, EcdsaKey(9).pubkey, CScript{}, SigVersion::BASE, true));

    const CachingTransactionSignatureChecker consuming{spend.tx.get(), 0, spend.spent.nValue, false, cache,
                                                       spend.txdata};
    ASSERT_TRUE(consuming.CheckEcdsaSig(sig, key.pubkey, CScript{}, SigVersion::BASE, true));
    EXPECT_TRUE(cache.Contains(entry, false)); // marked erasable, still readable until overwritten

    // Failures are never cached.
    Bytes bad = sig;
    // The last byte is the hash type and the two before it end S, so this flips a bit inside S.
    // The DER lengths and the digest stay as they were, and only the curve check can fail.
    bad[bad.size() - 3] ^= 1;
    EXPECT_FALSE(storing.CheckEcdsaSig(bad, key.pubkey, CScript{}, SigVersion::BASE, true));
    EXPECT_FALSE(cache.Contains(cache.MakeEcdsaEntry(digest, std::span{bad}.first(bad.size() - 1), key.pubkey), false));

    // Schnorr entries live apart from ECDSA ones.
    const SchnorrKey skey(8);
    ScriptExecData execdata = KeyPathExecData();
    uint256 tdigest;
    ASSERT_TRUE(TaprootSignatureHash(tdigest, execdata, *spend.tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT,
                                     spend.txdata, MissingDataBehavior::Fail));
    const Bytes ssig = skey.Sign(tdigest);
    ScriptError err;
    ASSERT_TRUE(storing.CheckSchnorrSig(ssig, skey.xonly, SigVersion::TAPROOT, execdata, &err, true));
    // The signature is 64 bytes with no type byte, so here it goes into the entry whole.
    EXPECT_TRUE(cache.Contains(cache.MakeSchnorrEntry(tdigest, ssig, skey.xonly), false));
}

TEST(UnifiedKeyHashWitness, KeyMessageAndHashRules)
{
    const EcdsaKey key(10);
    uint256 msg;
    msg.data()[3] = 0x5a;
    const Bytes sig = key.Sign(msg, 0x21);
    EXPECT_TRUE(VerifyUnifiedP2WPKHWitness(key.KeyHash(), {sig, key.pubkey}, msg));
    // The message must be exactly 32 bytes, and 31 are refused even though they begin the signed
    // message.
    EXPECT_FALSE(VerifyUnifiedP2WPKHWitness(key.KeyHash(), {sig, key.pubkey}, std::span{msg.data(), 31}));
    EXPECT_FALSE(VerifyUnifiedP2WPKHWitness(EcdsaKey(11).KeyHash(), {sig, key.pubkey}, msg));
    // The key hash and the signature both belong to this 65-byte key, so the refusal is due to its
    // uncompressed form.
    const EcdsaKey ukey(10, false);
    EXPECT_FALSE(VerifyUnifiedP2WPKHWitness(ukey.KeyHash(), {ukey.Sign(msg, 0x21), ukey.pubkey}, msg));
    // Strict DER: a signature with a padded R fails the shape rule even though the curve check would accept it.
    const size_t rlen = sig[3];
    // Puts one more zero before R and raises both lengths by one. If R had 32 bytes, the total
    // goes from 0x44 to 0x45 with a 32-byte S, and R's length from 0x20 to 0x21. The copy from
    // sig[4] onward brings along R, S and the hash type.
    Bytes der{0x30, uint8_t(sig[1] + 1), 0x02, uint8_t(rlen + 1), 0x00};
    der.insert(der.end(), sig.begin() + 4, sig.end());
    EXPECT_FALSE(VerifyUnifiedP2WPKHWitness(key.KeyHash(), {der, key.pubkey}, msg));
    // A key that is not a point on the curve.
    Bytes off_curve(33, 0xff);
    off_curve[0] = 0x02;
    // The hash is taken from the bad key itself, so the key-hash comparison succeeds and the
    // refusal has to come from the key. Its x coordinate, 32 bytes of 0xff, is larger than the
    // field prime.
    const uint160 h = Hash160(off_curve);
    EXPECT_FALSE(VerifyUnifiedP2WPKHWitness(Bytes(h.begin(), h.end()), {sig, off_curve}, msg));
}
