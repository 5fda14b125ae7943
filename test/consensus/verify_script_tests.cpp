/*
 * Checks script verification from end to end: each spend builds an output script, signs the digest
 * of a transaction spending it, and hands unlocking script, witness and rule flags to
 * VerifyScriptPair. The helpers at the top build outputs and reduce a run to an Outcome, which
 * Passes and FailsWith compare with an exact error code. Most failing cases change one thing in a
 * spend that otherwise passes, or clear one flag, so the error can be tied to a single rule. The
 * sections go from legacy and P2SH through witness version 0 and taproot to ModernSig outputs, and
 * the last test counts signature operations without running scripts.
 */
#include <script/interpreter.h>

#include "script_test_keys.h"

#include "modern_sig_test_util.h"

#include <consensus/modern_sig_kind.h>
#include <script/modern_sig_script.h>
#include <crypto/hex_base.h>
#include <hash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace script_test;

namespace {

/** What mempool acceptance checks under: every rule but the push-only unlocking script. */
constexpr uint32_t STANDARD_FLAGS = 0x7FFFDF;
/** What every block after the first is checked under on the default deployments: P2SH, DERSIG, ZERO_DUMMY (as
 *  segregated-witness era nulldummy), lock-time opcodes, WITNESS, the upgrade guards, REDUCED_DATA, HARDFORK. */
constexpr uint32_t BLOCK_FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_DERSIG |
                                 SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
                                 SCRIPT_VERIFY_ZERO_DUMMY | 0x6C1000;
// Fails the build if one of the named flags gets another value, since every expected error below
// depends on exactly which rules this set turns on.
static_assert(BLOCK_FLAGS == 0x6C1E15);
// Taproot has to be added by hand because BLOCK_FLAGS leaves it out. STANDARD_FLAGS already
// contains it, which is why the taproot spends below also pass under that set.
constexpr uint32_t TAPROOT_FLAGS = BLOCK_FLAGS | SCRIPT_VERIFY_TAPROOT;
constexpr uint8_t UNIFIED_ALL = SIGHASH_ALL | SIGHASH_UNIFIED;

// Keeps the return value and the error code side by side, so that a verifier returning true with
// an error set, or false with SCRIPT_ERR_OK, satisfies neither Passes nor a FailsWith that names a
// real error.
struct Outcome {
    bool ok;
    ScriptError err;
};

Outcome Verify(const Spend& spend, const CScript& script_sig, const CScriptWitness& witness, uint32_t flags)
{
    const TransactionSignatureChecker checker = spend.Checker();
    // Starting from an unknown error means a run that forgets to set the code cannot pass for a
    // success: Passes wants SCRIPT_ERR_OK as well as a true result.
    ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
    const bool ok = VerifyScriptPair(script_sig, spend.spent.scriptPubKey, &witness, flags, checker, &err);
    return {ok, err};
}

::testing::AssertionResult Passes(const Outcome& o)
{
    if (o.ok && o.err == SCRIPT_ERR_OK) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with " << ScriptErrorText(o.err);
}

::testing::AssertionResult FailsWith(const Outcome& o, ScriptError expected)
{
    // A failure for another reason counts as a test failure too. Without the exact code, a case
    // could go on passing after an unrelated rule began to reject the spend earlier.
    if (!o.ok && o.err == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (o.ok ? "passed" : "failed") << " with " << ScriptErrorText(o.err)
                                         << ", expected " << ScriptErrorText(expected);
}

CScriptWitness Witness(std::vector<Bytes> elements)
{
    CScriptWitness w;
    w.stack = std::move(elements);
    return w;
}

CScript WitnessProgram(int version, const Bytes& program)
{
    CScript s;
    // EncodeOP_N turns the version into its opcode, 0 into OP_0 and 1 into OP_1, and the program
    // follows as one push. Version 0 with a 20-byte program therefore makes a 22-byte script:
    // opcode, length byte, 20 bytes.
    s.AppendOpcode(CScript::EncodeOP_N(version)).PushData(program);
    return s;
}

CScript P2sh(const CScript& redeem)
{
    // The output commits to the 20-byte HASH160 of the serialized redeem script. A spend must push
    // those same bytes last, since one differing byte makes OP_EQUAL leave false.
    const uint160 h = Hash160(std::span<const unsigned char>{redeem.data(), redeem.size()});
    return BuildScriptFrom(OP_HASH160, Bytes(h.begin(), h.end()), OP_EQUAL);
}

Bytes ScriptBytes(const CScript& s) { return Bytes(s.begin(), s.end()); }

Bytes Sha256(const CScript& s)
{
    uint256 h;
    // A single SHA-256, which is the commitment of a 32-byte version-0 program. P2SH uses HASH160
    // instead, so the two helpers are not interchangeable.
    CSHA256().Write(s.data(), s.size()).Finalize(h.data());
    return Bytes(h.begin(), h.end());
}

} // namespace

// --- legacy and P2SH -----------------------------------------------------------------------------------------------

TEST(VerifyScriptPair, PayToKeyHashNeedsAUnifiedSignature)
{
    const EcdsaKey key(1);
    const Spend spend(BuildScriptFrom(OP_DUP, OP_HASH160, key.KeyHash(), OP_EQUALVERIFY, OP_CHECKSIG));
    // The type byte goes in twice, once into the digest and once onto the signature. The verifier
    // reads it from the signature to rebuild the digest, so the two must be equal.
    const Bytes sig = key.Sign(spend.UnifiedDigest(UNIFIED_ALL, SigVersion::BASE), UNIFIED_ALL);
    const CScript script_sig = BuildScriptFrom(sig, key.pubkey);
    EXPECT_TRUE(Passes(Verify(spend, script_sig, {}, BLOCK_FLAGS)));
    EXPECT_TRUE(Passes(Verify(spend, script_sig, {}, STANDARD_FLAGS)));
    // Without the hard-fork rule no ECDSA signature verifies, and strict encoding names the reason.
    EXPECT_TRUE(FailsWith(Verify(spend, script_sig, {}, BLOCK_FLAGS & ~SCRIPT_VERIFY_HARDFORK), SCRIPT_ERR_EVAL_FALSE));
    EXPECT_TRUE(FailsWith(Verify(spend, script_sig, {}, STANDARD_FLAGS & ~SCRIPT_VERIFY_HARDFORK),
                          SCRIPT_ERR_SIG_HARDFORK_INACTIVE));
    // A signature over the legacy digest fails, under NULLFAIL with its own code.
    const uint256 legacy = SignatureHashFor(spend.spent.scriptPubKey, *spend.tx, 0, SIGHASH_ALL, spend.spent.nValue,
                                            SigVersion::BASE, &spend.txdata);
    // The key and encoding are right and only the digest differs. The failed check leaves false
    // under the block flags, whereas NULLFAIL in the standard flags turns a non-empty failing
    // signature into an error of its own.
    const CScript legacy_sig = BuildScriptFrom(key.Sign(legacy, SIGHASH_ALL), key.pubkey);
    EXPECT_TRUE(FailsWith(Verify(spend, legacy_sig, {}, BLOCK_FLAGS), SCRIPT_ERR_EVAL_FALSE));
    EXPECT_TRUE(FailsWith(Verify(spend, legacy_sig, {}, STANDARD_FLAGS), SCRIPT_ERR_SIG_NULLFAIL));
    // Another key's hash.
    const EcdsaKey other(2);
    // The signature is still the valid one, but the script hashes the key and compares it before
    // OP_CHECKSIG, so the run ends at OP_EQUALVERIFY and never reaches the signature.
    EXPECT_TRUE(FailsWith(Verify(spend, BuildScriptFrom(sig, other.pubkey), {}, BLOCK_FLAGS), SCRIPT_ERR_EQUALVERIFY));
    // A witness on a spend that uses none.
    EXPECT_TRUE(FailsWith(Verify(spend, script_sig, Witness({{1}}), BLOCK_FLAGS), SCRIPT_ERR_WITNESS_UNEXPECTED));
    // Push-only unlocking scripts.
    const CScript with_op = BuildScriptFrom(sig, key.pubkey, OP_NOP);
    // OP_NOP leaves the stack as it was, so the spend is valid by its result. Only the push-only
    // flag, which neither flag set contains, objects to the opcode being there.
    EXPECT_TRUE(Passes(Verify(spend, with_op, {}, BLOCK_FLAGS)));
    EXPECT_TRUE(FailsWith(Verify(spend, with_op, {}, BLOCK_FLAGS | SCRIPT_VERIFY_PUSHONLY_SCRIPTSIG),
                          SCRIPT_ERR_SIG_PUSHONLY));
}

TEST(VerifyScriptPair, CleanStackAndFalseResults)
{
    const Spend spend(BuildScriptFrom(OP_1));
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, {}, BLOCK_FLAGS)));
    // The unlocking script's OP_1 stays beneath the output's own OP_1, leaving two elements. The
    // standard flags demand exactly one, while the block flags look only at the top, so the same
    // spend passes on the next line.
    EXPECT_TRUE(FailsWith(Verify(spend, BuildScriptFrom(OP_1), {}, STANDARD_FLAGS), SCRIPT_ERR_CLEANSTACK));
    EXPECT_TRUE(Passes(Verify(spend, BuildScriptFrom(OP_1), {}, BLOCK_FLAGS)));
    // OP_0 pushes an empty element, which counts as false. The empty output script further down
    // leaves no element at all, and that gives the same error rather than one of its own.
    const Spend falsy(BuildScriptFrom(OP_0));
    EXPECT_TRUE(FailsWith(Verify(falsy, CScript{}, {}, BLOCK_FLAGS), SCRIPT_ERR_EVAL_FALSE));
    const Spend empty(CScript{});
    EXPECT_TRUE(FailsWith(Verify(empty, CScript{}, {}, BLOCK_FLAGS), SCRIPT_ERR_EVAL_FALSE));
}

TEST(VerifyScriptPair, PayToScriptHashMultisigWithRealSignatures)
{
    const EcdsaKey k1(11), k2(12), k3(13);
    const CScript redeem = BuildScriptFrom(OP_2, k1.pubkey, k2.pubkey, k3.pubkey, OP_3, OP_CHECKMULTISIG);
    const Spend spend(P2sh(redeem));
    const uint256 digest = spend.UnifiedDigest(UNIFIED_ALL, SigVersion::BASE);
    // The second key signs nothing, so a passing spend also shows that OP_CHECKMULTISIG may skip a
    // key between two matching ones.
    const Bytes s1 = k1.Sign(digest, UNIFIED_ALL), s3 = k3.Sign(digest, UNIFIED_ALL);
    // The leading OP_0 feeds the extra element that OP_CHECKMULTISIG takes off the stack besides
    // keys and signatures. Without it the operation would run short, and ZERO_DUMMY requires it to
    // be empty.
    EXPECT_TRUE(Passes(Verify(spend, BuildScriptFrom(OP_0, s1, s3, ScriptBytes(redeem)), {}, BLOCK_FLAGS)));
    EXPECT_TRUE(Passes(Verify(spend, BuildScriptFrom(OP_0, s1, s3, ScriptBytes(redeem)), {}, STANDARD_FLAGS)));
    // Out of key order; a non-empty dummy; the redeem script not the one committed to.
    EXPECT_TRUE(FailsWith(Verify(spend, BuildScriptFrom(OP_0, s3, s1, ScriptBytes(redeem)), {}, BLOCK_FLAGS),
                          SCRIPT_ERR_EVAL_FALSE));
    // Both signatures are valid and in key order here, so the dummy alone decides the outcome.
    EXPECT_TRUE(FailsWith(Verify(spend, BuildScriptFrom(OP_1, s1, s3, ScriptBytes(redeem)), {}, BLOCK_FLAGS),
                          SCRIPT_ERR_SIG_NULLDUMMY));
    // This one-of-one script would accept s1's key, but its hash is not the one in the output. The
    // hash comparison leaves false, so the substituted script is never run.
    const CScript other = BuildScriptFrom(OP_1, k1.pubkey, OP_1, OP_CHECKMULTISIG);
    EXPECT_TRUE(FailsWith(Verify(spend, BuildScriptFrom(OP_0, s1, ScriptBytes(other)), {}, BLOCK_FLAGS),
                          SCRIPT_ERR_EVAL_FALSE));
    // Without P2SH the hash match alone is enough: the redeem script never runs.
    EXPECT_TRUE(Passes(Verify(spend, BuildScriptFrom(OP_0, OP_0, OP_0, ScriptBytes(redeem)), {}, 0)));
    // P2SH needs a push-only unlocking script.
    EXPECT_TRUE(FailsWith(Verify(spend, BuildScriptFrom(OP_0, s1, s3, OP_NOP, ScriptBytes(redeem)), {}, BLOCK_FLAGS),
                          SCRIPT_ERR_SIG_PUSHONLY));
}

TEST(VerifyScriptPair, ReducedDataLimitsP2shElementsButNotTheRedeemScript)
{
    // A 300-byte redeem script: 299 bytes of pushes dropped again, then OP_1.
    CScript redeem = BuildScriptFrom(Bytes(200, 7), OP_DROP, Bytes(93, 7), OP_DROP);
    redeem.AppendOpcode(OP_1);
    // The script has to be longer than 256 bytes, or the pass below would not show that the redeem
    // script is exempt from the limit that stops the 300-byte element further down.
    ASSERT_GT(redeem.size(), 256u);
    const Spend spend(P2sh(redeem));
    EXPECT_TRUE(Passes(Verify(spend, BuildScriptFrom(ScriptBytes(redeem)), {}, BLOCK_FLAGS)));
    CScript with_drop = redeem;
    // The inserted OP_DROP takes the extra 300-byte element off the stack, so the script still
    // ends with a single true value. Inserting it changes the hash, which is why a second output
    // is needed.
    with_drop.insert(with_drop.begin(), OP_DROP);
    const Spend spend2(P2sh(with_drop));
    EXPECT_TRUE(FailsWith(Verify(spend2, BuildScriptFrom(Bytes(300, 1), ScriptBytes(with_drop)), {}, BLOCK_FLAGS),
                          SCRIPT_ERR_PUSH_SIZE));
    // With REDUCED_DATA cleared, 300 bytes fit the ordinary 520-byte limit. The identical spend
    // passes, which ties the failure above to that one rule.
    EXPECT_TRUE(Passes(Verify(spend2, BuildScriptFrom(Bytes(300, 1), ScriptBytes(with_drop)), {},
                              BLOCK_FLAGS & ~SCRIPT_VERIFY_REDUCED_DATA)));
}

// --- witness version 0 ---------------------------------------------------------------------------------------------

TEST(VerifyScriptPair, PayToWitnessKeyHashIsTheCheckersUnifiedSpend)
{
    const EcdsaKey key(21);
    const Spend spend(WitnessProgram(0, key.KeyHash()));
    const Bytes sig = key.Sign(spend.UnifiedDigest(UNIFIED_ALL, SigVersion::WITNESS_V0), UNIFIED_ALL);
    // The signature comes first and the key last, on top of the stack. The ModernSig spends
    // further down use the opposite order, key first.
    const CScriptWitness witness = Witness({sig, key.pubkey});
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, witness, BLOCK_FLAGS)));
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, witness, STANDARD_FLAGS)));
    // Without the hard-fork rule every version-0 program fails.
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, witness, BLOCK_FLAGS & ~SCRIPT_VERIFY_HARDFORK),
                          SCRIPT_ERR_EVAL_FALSE));
    // Only the unified ALL type (0x21) is a valid witness signature.
    const Bytes none = key.Sign(spend.UnifiedDigest(0x22, SigVersion::WITNESS_V0), 0x22);
    // The signature is genuine for the digest of its own type, 0x22, so the rejection comes from
    // the type and not from a mismatch between signature and digest.
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({none, key.pubkey}), BLOCK_FLAGS), SCRIPT_ERR_EVAL_FALSE));
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({key.pubkey, sig}), BLOCK_FLAGS), SCRIPT_ERR_EVAL_FALSE));
    // A missing witness has no error code of its own for this program; it is reported like a
    // failed signature. Taproot differs, as its empty witness has a dedicated code.
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, {}, BLOCK_FLAGS), SCRIPT_ERR_EVAL_FALSE));
    // A native witness spend must leave the unlocking script empty. That script is not covered by
    // the signature, so allowing content there would let others alter the transaction.
    EXPECT_TRUE(
        FailsWith(Verify(spend, BuildScriptFrom(OP_1), witness, BLOCK_FLAGS), SCRIPT_ERR_WITNESS_MALLEATED));
    // An uncompressed key cannot be a unified key-hash spend.
    const EcdsaKey ukey(21, false);
    const Spend uspend(WitnessProgram(0, ukey.KeyHash()));
    // The program is the hash of the uncompressed encoding and the signature is made with the same
    // key, so hash and signature both match and only the form of the key is left to fail.
    const Bytes usig = ukey.Sign(uspend.UnifiedDigest(UNIFIED_ALL, SigVersion::WITNESS_V0), UNIFIED_ALL);
    EXPECT_TRUE(FailsWith(Verify(uspend, CScript{}, Witness({usig, ukey.pubkey}), BLOCK_FLAGS), SCRIPT_ERR_EVAL_FALSE));
}

TEST(VerifyScriptPair, WitnessProgramLengths)
{
    // Sixteen bytes is neither of the lengths known for version 0, 20 and 32. The bytes are
    // non-zero, which the last check relies on: run as an ordinary script, the program becomes the
    // top element and must count as true.
    const Spend spend(WitnessProgram(0, Bytes(16, 1)));
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({{1}}), BLOCK_FLAGS),
                          SCRIPT_ERR_WITNESS_PROGRAM_WRONG_LENGTH));
    // Without WITNESS a program is an ordinary script that leaves its program on the stack.
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, {}, SCRIPT_VERIFY_P2SH)));
}

TEST(VerifyScriptPair, P2shWrappedKeyHashNeedsTheExactRedeemPush)
{
    const EcdsaKey key(22);
    const CScript redeem = WitnessProgram(0, key.KeyHash());
    const Spend spend(P2sh(redeem));
    // The digest comes from a Spend that was given only the P2SH output, yet it is taken for
    // WITNESS_V0, because the signature is checked by the witness program inside the redeem
    // script.
    const Bytes sig = key.Sign(spend.UnifiedDigest(UNIFIED_ALL, SigVersion::WITNESS_V0), UNIFIED_ALL);
    const CScriptWitness witness = Witness({sig, key.pubkey});
    EXPECT_TRUE(Passes(Verify(spend, BuildScriptFrom(ScriptBytes(redeem)), witness, BLOCK_FLAGS)));
    // The same redeem script pushed with OP_PUSHDATA1.
    CScript long_push;
    // The push is built by hand to get a longer encoding of the same data. The redeem script has
    // 22 bytes, so a direct push takes 23 bytes and this one 24.
    long_push.AppendOpcode(OP_PUSHDATA1);
    long_push.push_back(static_cast<uint8_t>(redeem.size()));
    long_push.insert(long_push.end(), redeem.begin(), redeem.end());
    // Both encodings leave the same bytes on the stack, so the P2SH hash still matches. The exact
    // form of the unlocking script is compared as well, because a witness signature does not cover
    // it.
    EXPECT_TRUE(FailsWith(Verify(spend, long_push, witness, BLOCK_FLAGS & ~SCRIPT_VERIFY_REDUCED_DATA),
                          SCRIPT_ERR_WITNESS_MALLEATED_P2SH));
    // The program is found through the pushed redeem script, so the wrapped form counts the same
    // single operation as a native key-hash output.
    EXPECT_EQ(WitnessSigOpCount(BuildScriptFrom(ScriptBytes(redeem)), spend.spent.scriptPubKey, &witness, BLOCK_FLAGS),
              1u);
}

// The decision on pay-to-witness-script-hash outputs: under the hard-fork rule a 32-byte version-0 program goes to
// the checker, which only knows 20-byte key hashes. Such an output cannot be spent under the standard flags nor
// under the flags of any block, however its witness script is satisfied.
TEST(VerifyScriptPair, PayToWitnessScriptHashIsUnspendable)
{
    const EcdsaKey key(23);
    const CScript witness_script = BuildScriptFrom(key.pubkey, OP_CHECKSIG);
    const Spend spend(WitnessProgram(0, Sha256(witness_script)));
    // Stops the test if the output is not recognised as a script hash, since the failures below
    // would then say nothing about this kind of output.
    ASSERT_TRUE(spend.spent.scriptPubKey.IsP2WSHPattern());
    const Bytes sig = key.Sign(spend.UnifiedDigest(UNIFIED_ALL, SigVersion::WITNESS_V0), UNIFIED_ALL);
    // A script of just OP_1 needs no signature, so it would succeed if the witness script were
    // ever run. Its failure shows that the hash program is refused as such, and not because a
    // signature is missing or wrong.
    const CScript trivial = BuildScriptFrom(OP_1);
    const Spend trivial_spend(WitnessProgram(0, Sha256(trivial)));
    // The sets cover mempool rules, block rules, block rules with taproot, and block rules without
    // the hard fork. The error must be the same under each, so no choice of these flags opens the
    // output.
    for (uint32_t flags : {STANDARD_FLAGS, BLOCK_FLAGS, TAPROOT_FLAGS, BLOCK_FLAGS & ~SCRIPT_VERIFY_HARDFORK}) {
        EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({sig, ScriptBytes(witness_script)}), flags),
                              SCRIPT_ERR_EVAL_FALSE))
            << std::hex << flags;
        EXPECT_TRUE(FailsWith(Verify(trivial_spend, CScript{}, Witness({ScriptBytes(trivial)}), flags),
                              SCRIPT_ERR_EVAL_FALSE))
            << std::hex << flags;
    }
    // Wrapped in P2SH it fares no better.
    const CScript redeem = WitnessProgram(0, Sha256(trivial));
    // The wrapped form uses the trivial script again, so it too would pass if the inner script
    // were run.
    const Spend wrapped(P2sh(redeem));
    EXPECT_TRUE(FailsWith(Verify(wrapped, BuildScriptFrom(ScriptBytes(redeem)), Witness({ScriptBytes(trivial)}),
                                 BLOCK_FLAGS),
                          SCRIPT_ERR_EVAL_FALSE));
    // Its signature operations count nothing.
    EXPECT_EQ(WitnessSigOpCount(CScript{}, spend.spent.scriptPubKey, nullptr, BLOCK_FLAGS), 0u);
}

// --- other witness versions ----------------------------------------------------------------------------------------

TEST(VerifyScriptPair, PayToAnchorAndFutureVersions)
{
    // These two bytes under version 1 are the pay-to-anchor program, which needs no signature. It
    // is exempt from the guard on unknown programs only while the witness is empty; any element
    // brings the guard back, as the next two checks show.
    const Spend anchor(WitnessProgram(1, Bytes{0x4e, 0x73}));
    EXPECT_TRUE(Passes(Verify(anchor, CScript{}, {}, BLOCK_FLAGS)));
    EXPECT_TRUE(Passes(Verify(anchor, CScript{}, Witness({{1}}), BLOCK_FLAGS & ~SCRIPT_VERIFY_UPGRADABLE_WITNESS_VERSION)));
    EXPECT_TRUE(FailsWith(Verify(anchor, CScript{}, Witness({{1}}), BLOCK_FLAGS),
                          SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM));
    const Spend v2(WitnessProgram(2, Bytes(32, 5)));
    EXPECT_TRUE(FailsWith(Verify(v2, CScript{}, {}, BLOCK_FLAGS), SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM));
    // With only P2SH and WITNESS on, an unknown version succeeds without any check of its program,
    // which is what leaves room for later rules. The upgrade guard in BLOCK_FLAGS takes that away.
    EXPECT_TRUE(Passes(Verify(v2, CScript{}, {}, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS)));
}

// --- taproot -------------------------------------------------------------------------------------------------------

namespace {

/** Key-path execution data as the verifier builds it. */
ScriptExecData KeyPathData(const Bytes* annex = nullptr)
{
    ScriptExecData execdata;
    // The init flag says that the annex question has been settled, even when the answer is no. The
    // hash is filled in only when an annex is present.
    execdata.m_annex_init = true;
    execdata.m_annex_present = annex != nullptr;
    if (annex) {
        // The annex is hashed with its length in front, by a single SHA-256. The four-byte annex
        // used further down thus feeds five bytes, 04 followed by the four. Hashing the bare bytes
        // would give a signature the verifier rejects.
        HashWriter ss{};
        WriteCompactSize(ss, annex->size());
        ss.write(std::as_bytes(std::span{*annex}));
        execdata.m_annex_hash = ss.GetSHA256();
    }
    return execdata;
}

uint256 TaprootDigest(const Spend& spend, ScriptExecData& execdata, uint8_t hash_type, SigVersion sv)
{
    uint256 h;
    // Input 0 is the one being signed. The Fail setting makes missing precomputed data come back
    // as false, which is reported here rather than leading to a signature over an unset digest.
    EXPECT_TRUE(TaprootSignatureHash(h, execdata, *spend.tx, 0, hash_type, sv, spend.txdata, MissingDataBehavior::Fail));
    return h;
}

/** A taproot output committing to one tapscript leaf (and optionally a path of extra nodes). */
struct ScriptTree {
    SchnorrKey internal;
    CScript leaf;
    // Sibling hashes from the leaf up to the root. Each adds 32 bytes to the control block.
    std::vector<uint256> path;
    uint8_t leaf_version{TAPROOT_LEAF_TAPSCRIPT};
    // One byte for leaf version and parity, 32 for the internal key, then the path. With no extra
    // nodes that makes 33 bytes.
    Bytes control;
    Bytes output_key;

    ScriptTree(unsigned char seed, CScript leaf_in, size_t extra_nodes = 0, uint8_t version = TAPROOT_LEAF_TAPSCRIPT)
        : internal{seed}, leaf{std::move(leaf_in)}, leaf_version{version}
    {
        // The nodes stand for no real leaves. They only have to be fixed values that go into both
        // the root and the control block, and the first byte tells them apart.
        for (size_t i = 0; i < extra_nodes; ++i) {
            uint256 node;
            node.data()[0] = uint8_t(i + 1);
            path.push_back(node);
        }
        const uint256 leaf_hash = ComputeTapleafHash(leaf_version, ScriptBytes(leaf));
        // Byte 0 starts as a placeholder because it holds the parity of the output key, which is
        // known only after the tweak, and the tweak needs the root. The root can be computed this
        // early because it depends on the key-and-path layout and the leaf hash, not on this byte.
        Bytes partial{0};
        partial.insert(partial.end(), internal.xonly.begin(), internal.xonly.end());
        for (const uint256& n : path) partial.insert(partial.end(), n.begin(), n.end());
        const uint256 root = ComputeTaprootRootFromControl(partial, leaf_hash);
        const auto tweaked = XOnlyPublicKey{internal.xonly}.ApplyTapTweak(&root);
        EXPECT_TRUE(tweaked.has_value());
        output_key.assign(tweaked->first.begin(), tweaked->first.end());
        control = partial;
        // The lowest bit carries the parity and the rest the leaf version, so version 0xc2 gives
        // 0xc2 or 0xc3. With the wrong bit the verifier would arrive at a different output key and
        // refuse the commitment.
        control[0] = uint8_t(leaf_version | (tweaked->second ? 1 : 0));
    }

    CScript Output() const { return WitnessProgram(1, output_key); }

    ScriptExecData LeafData() const
    {
        // A leaf signature covers all that a key-path signature does and adds the leaf hash and
        // separator position set below. No annex is passed, so the result fits only witnesses
        // without one.
        ScriptExecData execdata = KeyPathData();
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = ComputeTapleafHash(leaf_version, ScriptBytes(leaf));
        execdata.m_codeseparator_pos_init = true;
        // This value means that no OP_CODESEPARATOR has been executed. It suits the leaves signed
        // here, as they contain none.
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        return execdata;
    }
};

} // namespace

TEST(VerifyScriptPair, TaprootKeyPath)
{
    const SchnorrKey internal(31);
    // The null argument tweaks the key without a script root, giving an output with no script
    // path. The signature must come from the tweaked key, since that is the key the output holds.
    const SchnorrKey output = internal.Tweaked(nullptr);
    const Spend spend(WitnessProgram(1, output.xonly));
    ScriptExecData execdata = KeyPathData();
    // No type byte is passed, in line with SIGHASH_DEFAULT, where the signature is left without
    // one. The unified signature further down passes its type, as it has to travel with the
    // signature.
    const Bytes sig = output.Sign(TaprootDigest(spend, execdata, SIGHASH_DEFAULT, SigVersion::TAPROOT));
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, Witness({sig}), TAPROOT_FLAGS)));
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, Witness({sig}), STANDARD_FLAGS)));
    // Taproot is off by default on every network: the same spend fails under the block flags.
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({sig}), BLOCK_FLAGS), SCRIPT_ERR_TAPROOT_INACTIVE));
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, {}, TAPROOT_FLAGS), SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY));
    Bytes bad = sig;
    // One flipped bit keeps the length valid, so the failure comes from the signature check itself
    // and not from a size check.
    bad[5] ^= 1;
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({bad}), TAPROOT_FLAGS), SCRIPT_ERR_SCHNORR_SIG));
    // A unified Schnorr signature on the key path.
    ScriptExecData unified_data = KeyPathData();
    const Bytes usig = output.Sign(spend.UnifiedDigest(UNIFIED_ALL, SigVersion::TAPROOT, &unified_data), UNIFIED_ALL);
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, Witness({usig}), TAPROOT_FLAGS)));
    // Inside P2SH a version-1 program is not taproot.
    const CScript redeem = WitnessProgram(1, output.xonly);
    // Taproot applies to native outputs only, so the wrapped program is treated as an unknown one
    // and meets the upgrade guard, even though taproot is on.
    const Spend wrapped(P2sh(redeem));
    EXPECT_TRUE(FailsWith(Verify(wrapped, BuildScriptFrom(ScriptBytes(redeem)), Witness({sig}), TAPROOT_FLAGS),
                          SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM));
}

TEST(VerifyScriptPair, TaprootKeyPathWithAnnex)
{
    const SchnorrKey output = SchnorrKey(32).Tweaked(nullptr);
    const Spend spend(WitnessProgram(1, output.xonly));
    // The first byte is what marks the last witness element as an annex. It is then taken off
    // before the key-path check, which still sees a single signature.
    const Bytes annex{ANNEX_TAG, 1, 2, 3};
    ScriptExecData execdata = KeyPathData(&annex);
    const Bytes sig = output.Sign(TaprootDigest(spend, execdata, SIGHASH_DEFAULT, SigVersion::TAPROOT));
    // REDUCED_DATA has to be cleared for the annex to be accepted. The next line shows that the
    // rule refuses even these four bytes, so the objection is to the annex and not to its length.
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, Witness({sig, annex}), TAPROOT_FLAGS & ~SCRIPT_VERIFY_REDUCED_DATA)));
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({sig, annex}), TAPROOT_FLAGS), SCRIPT_ERR_PUSH_SIZE));
    // The annex is committed to: a signature made without it fails.
    ScriptExecData plain = KeyPathData();
    const Bytes plain_sig = output.Sign(TaprootDigest(spend, plain, SIGHASH_DEFAULT, SigVersion::TAPROOT));
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({plain_sig, annex}),
                                 TAPROOT_FLAGS & ~SCRIPT_VERIFY_REDUCED_DATA),
                          SCRIPT_ERR_SCHNORR_SIG));
}

TEST(VerifyScriptPair, TaprootScriptPathWithARealSignature)
{
    const SchnorrKey leaf_key(33);
    // The leaf key and the internal key come from different seeds, so a signature by the leaf key
    // can succeed only through the script path.
    const ScriptTree tree(34, BuildScriptFrom(leaf_key.xonly, OP_CHECKSIG));
    const Spend spend(tree.Output());
    ScriptExecData execdata = tree.LeafData();
    const Bytes sig = leaf_key.Sign(TaprootDigest(spend, execdata, SIGHASH_DEFAULT, SigVersion::TAPSCRIPT));
    // The order is fixed: script inputs first, then the leaf script, then the control block on
    // top. The verifier takes the last two off and runs the leaf on what remains.
    const CScriptWitness witness = Witness({sig, ScriptBytes(tree.leaf), tree.control});
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, witness, TAPROOT_FLAGS)));
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, witness, STANDARD_FLAGS)));
    // A key-path signature for the leaf is not a leaf signature.
    ScriptExecData key_data = KeyPathData();
    // Right key and right type, but this digest lacks the leaf hash and separator position. Those
    // fields keep a signature for one path from being used on the other.
    const Bytes wrong = leaf_key.Sign(TaprootDigest(spend, key_data, SIGHASH_DEFAULT, SigVersion::TAPROOT));
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({wrong, ScriptBytes(tree.leaf), tree.control}),
                                 TAPROOT_FLAGS),
                          SCRIPT_ERR_SCHNORR_SIG));
    // An empty signature leaves false.
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({{}, ScriptBytes(tree.leaf), tree.control}), TAPROOT_FLAGS),
                          SCRIPT_ERR_EVAL_FALSE));
    // Another internal key (same parity bit) does not commit to this output.
    Bytes control = tree.control;
    // Byte 5 lies within the internal key, which fills bytes 1 to 32. Byte 0 with the parity stays
    // as it was, so the mismatch comes from the key alone.
    control[5] ^= 1;
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({sig, ScriptBytes(tree.leaf), control}), TAPROOT_FLAGS),
                          SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH));
    Bytes short_control = tree.control;
    // The size must be 33 plus a multiple of 32. The valid block has 33 bytes and this one 34, so
    // it is refused on size before any commitment is computed.
    short_control.push_back(0);
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({sig, ScriptBytes(tree.leaf), short_control}),
                                 TAPROOT_FLAGS),
                          SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE));
    // Leaf checks: two elements left is not a clean stack.
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({{1}, sig, ScriptBytes(tree.leaf), tree.control}),
                                 TAPROOT_FLAGS),
                          SCRIPT_ERR_CLEANSTACK));
}

TEST(VerifyScriptPair, TaprootControlBlockDepth)
{
    // Eight nodes give 33 + 256 = 289 bytes, one node more than REDUCED_DATA allows. The tree with
    // seven, 33 + 224 = 257 bytes, passes below under the same flags, so the two trees mark the
    // limit from both sides.
    const ScriptTree deep(35, BuildScriptFrom(OP_1), 8);
    ASSERT_EQ(deep.control.size(), 33u + 8 * 32);
    const Spend spend(deep.Output());
    const CScriptWitness witness = Witness({ScriptBytes(deep.leaf), deep.control});
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, witness, TAPROOT_FLAGS & ~SCRIPT_VERIFY_REDUCED_DATA)));
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, witness, TAPROOT_FLAGS), SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE));
    const ScriptTree seven(36, BuildScriptFrom(OP_1), 7);
    const Spend spend7(seven.Output());
    EXPECT_TRUE(Passes(Verify(spend7, CScript{}, Witness({ScriptBytes(seven.leaf), seven.control}), TAPROOT_FLAGS)));
}

TEST(VerifyScriptPair, TaprootLeafRules)
{
    // An OP_SUCCESS opcode anywhere validates the leaf unseen, even with oversized stack elements.
    const ScriptTree success(37, BuildScriptFrom(OP_DROP, static_cast<opcodetype>(0x50)));
    const Spend spend(success.Output());
    // The 600-byte element breaks the ordinary 520-byte limit, and the leaf's result would not be
    // true if it were run. The pass shows that the scan for such opcodes comes before both the
    // size check and execution.
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, Witness({Bytes(600, 1), ScriptBytes(success.leaf), success.control}),
                              TAPROOT_FLAGS & ~SCRIPT_VERIFY_UPGRADABLE_OP_SUCCESS)));
    EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness({ScriptBytes(success.leaf), success.control}), TAPROOT_FLAGS),
                          SCRIPT_ERR_DISCOURAGE_OP_SUCCESS));
    // The ModernSig opcodes are OP_SUCCESS codes in tapscript.
    const ScriptTree modern(38, BuildScriptFrom(OP_CHECKMODERNSIG));
    const Spend mspend(modern.Output());
    // The witness holds no key or signature, so this can pass only if the opcode is treated as an
    // instant success instead of being carried out.
    EXPECT_TRUE(Passes(Verify(mspend, CScript{}, Witness({ScriptBytes(modern.leaf), modern.control}),
                              TAPROOT_FLAGS & ~SCRIPT_VERIFY_UPGRADABLE_OP_SUCCESS)));
    // A truncated push before the OP_SUCCESS opcode is a bad opcode.
    const Bytes truncated_bytes{OP_PUSHDATA1, 0x50}; // the length byte runs past the end
    // Read as an opcode, 0x50 would be an OP_SUCCESS code, but here it is the length of a push of
    // 80 bytes, none of which follow. The scan must decode pushes rather than search for byte
    // values.
    const CScript truncated{truncated_bytes};
    const ScriptTree bad(39, truncated);
    const Spend bspend(bad.Output());
    EXPECT_TRUE(FailsWith(Verify(bspend, CScript{}, Witness({ScriptBytes(bad.leaf), bad.control}),
                                 TAPROOT_FLAGS & ~SCRIPT_VERIFY_UPGRADABLE_OP_SUCCESS),
                          SCRIPT_ERR_BAD_OPCODE));
    // Elements over 520 bytes fail an ordinary leaf; an unknown leaf version passes unseen unless discouraged.
    const ScriptTree plain(40, BuildScriptFrom(OP_DROP, OP_1));
    const Spend pspend(plain.Output());
    // 521 is one byte over the limit. REDUCED_DATA is cleared so that the general limit is what
    // fails and not the tighter one.
    EXPECT_TRUE(FailsWith(Verify(pspend, CScript{}, Witness({Bytes(521, 1), ScriptBytes(plain.leaf), plain.control}),
                                 TAPROOT_FLAGS & ~SCRIPT_VERIFY_REDUCED_DATA),
                          SCRIPT_ERR_PUSH_SIZE));
    // OP_RETURN fails whenever it is executed, so the pass below shows that a leaf of an unknown
    // version is not run at all once its commitment has been checked.
    const ScriptTree future(41, BuildScriptFrom(OP_RETURN), 0, 0xc2);
    const Spend fspend(future.Output());
    EXPECT_TRUE(Passes(Verify(fspend, CScript{}, Witness({ScriptBytes(future.leaf), future.control}),
                              TAPROOT_FLAGS & ~SCRIPT_VERIFY_UPGRADABLE_TAPROOT_VERSION)));
    EXPECT_TRUE(FailsWith(Verify(fspend, CScript{}, Witness({ScriptBytes(future.leaf), future.control}), TAPROOT_FLAGS),
                          SCRIPT_ERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION));
}

TEST(TaprootHashes, BranchHashIsSymmetric)
{
    const Bytes a(32, 0x01), b(32, 0xfe);
    EXPECT_EQ(ComputeTapBranchHash(a, b), ComputeTapBranchHash(b, a));
    // Guards against symmetry gained by ignoring an input: replacing one child has to change the
    // hash. The order independence comes from sorting the two children before hashing.
    EXPECT_NE(ComputeTapBranchHash(a, b), ComputeTapBranchHash(a, a));
    // With no path the root is the leaf hash itself.
    const uint256 leaf = ComputeTapleafHash(0xc0, Bytes{OP_1});
    // A control block of 33 bytes leaves (33 - 33) / 32 = 0 path nodes, so no branch hash is
    // applied to the leaf.
    EXPECT_EQ(ComputeTaprootRootFromControl(Bytes(33, 0xc0), leaf), leaf);
}

// --- ModernSig ----------------------------------------------------------------------------------------------------

namespace {


CScript PolicyScript(uint8_t m, const std::vector<uint256>& key_ids, uint32_t type)
{
    // An empty optional means the policy was refused. The helper records that as a failure and
    // falls back to an empty script, so the caller can go on without reading a missing value.
    const std::optional<CScript> s = MakeModernSigPolicy(m, key_ids, 1, type);
    EXPECT_TRUE(s.has_value());
    return s.value_or(CScript{});
}

uint256 ModernMessage(const Spend& spend)
{
    uint256 h;
    // Takes the message from the same checker that verifies the spend, so tests sign exactly what
    // will be checked. ModernSigSingleKeyBothKinds ties this value to the unified digest.
    EXPECT_TRUE(spend.Checker().ModernSighash(h));
    return h;
}

} // namespace

TEST(VerifyScriptPair, ModernSigSingleKeyBothKinds)
{
    for (int type : {1, 2}) {
        const Signer signer(GetModernSigKind(1, type), 0x40);
        const Spend spend(MakeModernSigOutputScript(signer.id, 1, type));
        const uint256 msg = ModernMessage(spend);
        // A ModernSig signature carries no hash type here, so the message is always that of the
        // unified ALL type. This links it to the digest which the ECDSA witness spends use.
        EXPECT_EQ(msg, spend.UnifiedDigest(UNIFIED_ALL, SigVersion::WITNESS_V0));
        // Key first and signature on top, the reverse of a version-0 key-hash witness. The
        // malformed cases of the next test include the swapped order.
        const CScriptWitness witness = Witness({signer.pk, signer.Sign(Msg(msg))});
        EXPECT_TRUE(Passes(Verify(spend, CScript{}, witness, BLOCK_FLAGS))) << type;
        EXPECT_TRUE(Passes(Verify(spend, CScript{}, witness, STANDARD_FLAGS))) << type;
        EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, witness, BLOCK_FLAGS & ~SCRIPT_VERIFY_HARDFORK),
                              SCRIPT_ERR_EVAL_FALSE));
        // Without WITNESS the script is an ordinary one whose ModernSig opcode is not understood in BASE.
        EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, {}, SCRIPT_VERIFY_P2SH), SCRIPT_ERR_BAD_OPCODE));
    }
}

TEST(VerifyScriptPair, ModernSigSingleKeyMalformedSpends)
{
    const Signer signer(GetModernSigKind(1, 1), 0x41);
    const Signer other(GetModernSigKind(1, 1), 0x42);
    const Spend spend(MakeModernSigOutputScript(signer.id, 1, 1));
    const uint256 msg = ModernMessage(spend);
    const Bytes sig = signer.Sign(Msg(msg));
    Bytes flipped = sig;
    flipped[100] ^= 1;
    struct Case {
        const char* what;
        CScript script_sig;
        std::vector<Bytes> witness;
        ScriptError err;
    };
    // The script takes the top two elements, which explains the last rows: one more underneath
    // survives the run and breaks the clean stack, while one or none is too few to operate on. The
    // row with another key holds a valid signature, and fails because the key's id is not the one
    // in the output.
    const std::vector<Case> cases{
        {"wrong signature", {}, {signer.pk, flipped}, SCRIPT_ERR_EVAL_FALSE},
        {"another key", {}, {other.pk, other.Sign(Msg(msg))}, SCRIPT_ERR_EVAL_FALSE},
        {"swapped", {}, {sig, signer.pk}, SCRIPT_ERR_EVAL_FALSE},
        {"unlocking script", BuildScriptFrom(OP_1), {signer.pk, sig}, SCRIPT_ERR_WITNESS_MALLEATED},
        {"oversized element", {}, {signer.pk, Bytes(3733, 1)}, SCRIPT_ERR_PUSH_SIZE},
        {"extra bottom element", {}, {{1}, signer.pk, sig}, SCRIPT_ERR_CLEANSTACK},
        {"too few elements", {}, {sig}, SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"empty witness", {}, {}, SCRIPT_ERR_INVALID_STACK_OPERATION},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(FailsWith(Verify(spend, c.script_sig, Witness(c.witness), BLOCK_FLAGS), c.err)) << c.what;
    }
    // A well-formed script of an unknown kind is a ModernSig script nobody can spend.
    const Spend unknown(MakeModernSigOutputScript(signer.id, 2, 1));
    // The signature is made over this output's own message, so the only thing wrong with the spend
    // is that no verifier exists for the kind named in the script.
    EXPECT_TRUE(FailsWith(Verify(unknown, CScript{}, Witness({signer.pk, signer.Sign(Msg(ModernMessage(unknown)))}),
                                 BLOCK_FLAGS),
                          SCRIPT_ERR_EVAL_FALSE));
}

namespace {

/** The single-key output script run by the interpreter itself on a copy of the witness, with the element size and
 *  clean-stack rules of a ModernSig spend around it: what a single-key spend must decide, error included. */
Outcome RunSingleKeyScript(const CScript& script_pubkey, const ModernSigKind& kind, const std::vector<Bytes>& witness,
                           const BaseSignatureChecker& checker)
{
    // Sizes are checked before anything runs, so an oversized element gives this error even if the
    // script would have failed in another way.
    for (const Bytes& element : witness) {
        if (element.size() > kind.PolicyElementSize()) return {false, SCRIPT_ERR_PUSH_SIZE};
    }
    ScriptStack stack{witness};
    ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
    if (!EvaluateScript(stack, script_pubkey, BLOCK_FLAGS, checker, SigVersion::WITNESS_V0, &err)) return {false, err};
    // The stack size is tested before the truth of the top. The table below still expects
    // EVAL_FALSE for a bad signature with an element underneath, so such a signature has to end
    // the run inside EvaluateScript, before this line.
    if (stack.size() != 1) return {false, SCRIPT_ERR_CLEANSTACK};
    if (!StackValueIsTrue(stack.back())) return {false, SCRIPT_ERR_EVAL_FALSE};
    return {true, SCRIPT_ERR_OK};
}

} // namespace

TEST(VerifyScriptPair, ModernSigSingleKeyDecidesAsItsScriptRuns)
{
    for (int type : {1, 2}) {
        const ModernSigKind& kind = *GetModernSigKind(1, type);
        // Maps 1 to 2 and 2 to 1, so each pass has a key of the other kind to offer.
        const ModernSigKind& wrong_kind = *GetModernSigKind(1, 3 - type);
        const Signer signer(&kind, 0x60), other(&kind, 0x61), foreign(&wrong_kind, 0x62);
        const Spend spend(MakeModernSigOutputScript(signer.id, 1, type));
        const Bytes msg = Msg(ModernMessage(spend));
        const Bytes sig = signer.Sign(msg);
        Bytes flipped = sig;
        flipped[7] ^= 0x80;
        Bytes short_sig = sig;
        short_sig.pop_back();
        Bytes long_key = signer.pk;
        long_key.push_back(0);
        // Puts the given number of one-byte fillers under a valid key and signature, so the
        // witness has that number plus two elements.
        const auto padded = [&](size_t below) {
            std::vector<Bytes> w(below, Bytes{1});
            w.push_back(signer.pk);
            w.push_back(sig);
            return w;
        };
        struct Case {
            const char* what;
            std::vector<Bytes> witness;
            ScriptError err; // what the script's run decides
        };
        // The two limit rows sit one filler apart. MAX_STACK_ITEMS - 5 fillers plus key and
        // signature start the run at MAX_STACK_ITEMS - 3, leaving room for three more items, and
        // the run completes with the fillers still there. One more filler leaves room for two, and
        // the stack limit is hit.
        const std::vector<Case> cases{
            {"valid", {signer.pk, sig}, SCRIPT_ERR_OK},
            {"flipped signature", {signer.pk, flipped}, SCRIPT_ERR_EVAL_FALSE},
            {"another key's valid spend", {other.pk, other.Sign(msg)}, SCRIPT_ERR_EVAL_FALSE},
            {"key of the other kind", {foreign.pk, sig}, SCRIPT_ERR_EVAL_FALSE},
            {"signature a byte short", {signer.pk, short_sig}, SCRIPT_ERR_EVAL_FALSE},
            {"key a byte long", {long_key, sig}, SCRIPT_ERR_EVAL_FALSE},
            {"swapped", {sig, signer.pk}, SCRIPT_ERR_EVAL_FALSE},
            {"empty key and signature", {{}, {}}, SCRIPT_ERR_EVAL_FALSE},
            {"element above the kind's size", {signer.pk, Bytes(kind.PolicyElementSize() + 1, 1)}, SCRIPT_ERR_PUSH_SIZE},
            {"element of exactly the kind's size", {signer.pk, Bytes(kind.PolicyElementSize(), 1)}, SCRIPT_ERR_EVAL_FALSE},
            {"one element", {sig}, SCRIPT_ERR_INVALID_STACK_OPERATION},
            {"no element", {}, SCRIPT_ERR_INVALID_STACK_OPERATION},
            {"valid with one below", padded(1), SCRIPT_ERR_CLEANSTACK},
            {"invalid with one below", {{1}, signer.pk, flipped}, SCRIPT_ERR_EVAL_FALSE},
            {"valid with the most below the limit allows", padded(MAX_STACK_ITEMS - 5), SCRIPT_ERR_CLEANSTACK},
            {"valid with one too many below", padded(MAX_STACK_ITEMS - 4), SCRIPT_ERR_STACK_SIZE},
            {"far too many elements", std::vector<Bytes>(MAX_STACK_ITEMS + 10), SCRIPT_ERR_STACK_SIZE},
        };
        const TransactionSignatureChecker checker = spend.Checker();
        const BaseSignatureChecker no_message; // knows no signature hash
        for (const Case& c : cases) {
            // The cast gives both pointers in the braced list the same type, without which the
            // loop would not compile. The second checker covers spends where no message can be
            // computed, and there too the verifier must agree with the script run.
            for (const BaseSignatureChecker* ch : {static_cast<const BaseSignatureChecker*>(&checker), &no_message}) {
                const Outcome script = RunSingleKeyScript(spend.spent.scriptPubKey, kind, c.witness, *ch);
                ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
                const CScriptWitness witness = Witness(c.witness);
                const bool ok = VerifyScriptPair(CScript{}, spend.spent.scriptPubKey, &witness, BLOCK_FLAGS, *ch, &err);
                // The result and the code are compared separately, since a verifier that rejects
                // the right spends for the wrong reason would still differ from the script.
                EXPECT_EQ(ok, script.ok) << c.what << " type " << type;
                EXPECT_EQ(err, script.err) << c.what << " type " << type << ": " << ScriptErrorText(err);
            }
            // The table states what the run decides with the message known, so a change of the run shows too.
            EXPECT_EQ(RunSingleKeyScript(spend.spent.scriptPubKey, kind, c.witness, checker).err, c.err) << c.what;
        }
        // Without the message: the item limit is met first, then the message, then the operands.
        ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
        const CScriptWitness none;
        // The same empty witness gives INVALID_STACK_OPERATION in the table when the message is
        // known. EVAL_FALSE here shows that the missing message is noticed before the missing
        // operands.
        EXPECT_FALSE(VerifyScriptPair(CScript{}, spend.spent.scriptPubKey, &none, BLOCK_FLAGS, no_message, &err));
        EXPECT_EQ(err, SCRIPT_ERR_EVAL_FALSE);
    }
}

TEST(VerifyScriptPair, ModernSigTwoOfThreePolicy)
{
    const Signer a(GetModernSigKind(1, 1), 0x51), b(GetModernSigKind(1, 1), 0x52), c(GetModernSigKind(1, 1), 0x53);
    const Spend spend(PolicyScript(2, {a.id, b.id, c.id}, 1));
    const uint256 msg = ModernMessage(spend);
    // Elements follow the script's (ascending key-id) order.
    std::vector<const Signer*> order{&a, &b, &c};
    // The seeds rise from a to c, but the key ids derived from them need not. Without this sort,
    // the elements could end up in the wrong places and valid spends would fail.
    std::sort(order.begin(), order.end(), [](const Signer* x, const Signer* y) {
        return std::lexicographical_compare(x->id.begin(), x->id.end(), y->id.begin(), y->id.end());
    });
    const Bytes e0 = order[0]->Element(Msg(msg)), e1 = order[1]->Element(Msg(msg)), e2 = order[2]->Element(Msg(msg));
    // Each of the three keys has its place, and a key that does not sign is given an empty
    // element. Leaving the place out would shift the others and run short, as the row with too few
    // elements shows.
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, Witness({e0, {}, e2}), BLOCK_FLAGS)));
    EXPECT_TRUE(Passes(Verify(spend, CScript{}, Witness({{}, e1, e2}), STANDARD_FLAGS)));
    struct Case {
        const char* what;
        std::vector<Bytes> witness;
        ScriptError err;
    };
    Bytes short_element = e1;
    short_element.pop_back();
    // The policy wants exactly two signatures, not at least two, so three valid ones fail as well.
    // A valid element in another key's place also fails, because each place is checked against its
    // own key id.
    const std::vector<Case> cases{
        {"one signature for two", {e0, {}, {}}, SCRIPT_ERR_EVAL_FALSE},
        {"three signatures for two", {e0, e1, e2}, SCRIPT_ERR_EVAL_FALSE},
        {"out of place", {e1, e0, {}}, SCRIPT_ERR_EVAL_FALSE},
        {"one byte short", {e0, short_element, {}}, SCRIPT_ERR_EVAL_FALSE},
        {"oversized", {e0, Bytes(3733, 0), {}}, SCRIPT_ERR_PUSH_SIZE},
        {"too few elements", {e0, e2}, SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"extra element", {{1}, e0, {}, e2}, SCRIPT_ERR_CLEANSTACK},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(FailsWith(Verify(spend, CScript{}, Witness(c.witness), BLOCK_FLAGS), c.err)) << c.what;
    }
}

TEST(WitnessSigOpCount, OnlyTwentyByteVersionZeroPrograms)
{
    const CScript p2wpkh = WitnessProgram(0, Bytes(20, 1));
    EXPECT_EQ(WitnessSigOpCount(CScript{}, p2wpkh, nullptr, BLOCK_FLAGS), 1u);
    EXPECT_EQ(WitnessSigOpCount(CScript{}, p2wpkh, nullptr, SCRIPT_VERIFY_P2SH), 0u);
    // The redeem script is read from the unlocking script's push without running anything, and no
    // witness is needed: a null pointer gives the same count.
    EXPECT_EQ(WitnessSigOpCount(BuildScriptFrom(ScriptBytes(p2wpkh)), P2sh(p2wpkh), nullptr, BLOCK_FLAGS), 1u);
    // The trailing OP_NOP means the unlocking script no longer consists of pushes alone, so no
    // redeem script is taken from it and nothing is counted.
    EXPECT_EQ(WitnessSigOpCount(BuildScriptFrom(ScriptBytes(p2wpkh), OP_NOP), P2sh(p2wpkh), nullptr, BLOCK_FLAGS), 0u);
    // A 32-byte version-0 program counts nothing, in line with such outputs being unspendable
    // here. The version-1 program of the same length on the next line counts nothing either.
    EXPECT_EQ(WitnessSigOpCount(CScript{}, WitnessProgram(0, Bytes(32, 1)), nullptr, BLOCK_FLAGS), 0u);
    EXPECT_EQ(WitnessSigOpCount(CScript{}, WitnessProgram(1, Bytes(32, 1)), nullptr, BLOCK_FLAGS), 0u);
    EXPECT_EQ(WitnessSigOpCount(CScript{}, BuildScriptFrom(OP_1), nullptr, BLOCK_FLAGS), 0u);
}
