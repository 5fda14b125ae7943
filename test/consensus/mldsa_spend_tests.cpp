/*
 * Checks the ML-DSA-44 and ML-DSA-87 spend rules from the kind table upwards: sizes, key ids,
 * seeded key generation, signing, single-key and policy spends, witness shapes and the merging of
 * partly signed policies. Most tests fetch a kind by version and type, let a Signer produce the
 * bytes for one shared message, and compare the kind's methods with the per-set functions that
 * must agree with them. Failing cases mostly change one thing in a passing case, so a refusal
 * points at one rule. The seed given to MlDsaSetSeed is shared state and has to be cleared again
 * before plain signing.
 */
#include <consensus/mldsa44_spend.h>
#include <consensus/mldsa87_spend.h>
#include <consensus/mldsa_seed.h>
#include <consensus/modern_sig_kind.h>
#include <crypto/hex_base.h>
#include <crypto/mldsa.h>
#include <crypto/mldsa_random.h>

#include <consensus/modern_sig_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is i modulo 256, so a 1312-byte key runs through 0 to 255 five times and ends at 31.
// Patterns of different lengths share their prefix, so a 1311-byte one differs from a full key in
// length alone.
Bytes Pattern(size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i);
    return v;
}

// Must be 32 bytes long: the policy combiner refuses other message lengths, as its 31-byte case
// shows.
const Bytes MSG(32, 0x5c);

} // namespace

TEST(ModernSigKind, TableAndSizes)
{
    const ModernSigKind* k44 = GetModernSigKind(1, 1);
    const ModernSigKind* k87 = GetModernSigKind(1, 2);
    ASSERT_NE(k44, nullptr);
    ASSERT_NE(k87, nullptr);
    // The lookup returns the very pointer that the table holds, which lets other tests compare
    // kinds by address.
    EXPECT_EQ(g_modern_sig_kinds[0].kind, k44);
    EXPECT_EQ(g_modern_sig_kinds[1].kind, k87);
    EXPECT_EQ(GetModernSigKind(1, 3), nullptr);
    EXPECT_EQ(GetModernSigKind(2, 1), nullptr);
    EXPECT_EQ(GetModernSigKind(0, 1), nullptr);
    // A negative version has to be a plain miss and must not be used as an index.
    EXPECT_EQ(GetModernSigKind(-1, 1), nullptr);
    struct Want { const ModernSigKind* k; size_t pk, sig, pair, sk; };
    // The pair size is key plus signature: 1312 + 2420 = 3732 and 2592 + 4627 = 7219. A filled
    // policy element has the same size because it carries one key and one signature.
    for (const Want& w : {Want{k44, 1312, 2420, 3732, 2560}, Want{k87, 2592, 4627, 7219, 4896}}) {
        EXPECT_EQ(w.k->PublicKeySize(), w.pk);
        EXPECT_EQ(w.k->SignatureSize(), w.sig);
        EXPECT_EQ(w.k->KeySigPairSize(), w.pair);
        EXPECT_EQ(w.k->PolicyElementSize(), w.pair);
        EXPECT_EQ(w.k->SecretKeySize(), w.sk);
        EXPECT_EQ(w.k->MaxPolicyKeys(), 12u);
        EXPECT_EQ(w.k->SeedSize(), 32u);
    }
}

TEST(ModernSigKind, KeyIdHashesTagAndKey)
{
    // BLAKE2b-256 of 0x0f, the tag and a 0,1,2,... key, computed independently.
    const Bytes pk44 = Pattern(1312), pk87 = Pattern(2592);
    // Fixed digests pin the hash input itself. Comparing two functions of the program with each
    // other would miss a change that altered both.
    EXPECT_EQ(EncodeHex(*ModernSigKeyIdMlDsa44(pk44)), "d1206e6e52a6b8ea75a0e2911ae348362ad75d73c1bb31733ff9635488a3266b");
    EXPECT_EQ(EncodeHex(*ModernSigKeyIdMlDsa87(pk87)), "f021970044d1ce783683730248064005e781a430008b6801270b89c611843e32");
    EXPECT_EQ(MlDsa44KeyId(pk44), *ModernSigKeyIdMlDsa44(pk44));
    // The length must match exactly, on both sides of 1312, and a key of the other set is refused
    // by its length as well.
    EXPECT_FALSE(ModernSigKeyIdMlDsa44(Pattern(1311)));
    EXPECT_FALSE(ModernSigKeyIdMlDsa44(Pattern(1313)));
    EXPECT_FALSE(ModernSigKeyIdMlDsa44(pk87));
    EXPECT_FALSE(ModernSigKeyIdMlDsa87(pk44));
    uint256 out;
    // The marker byte shows that a refused key leaves the caller's output as it was, so the return
    // value is the only sign of failure.
    out.begin()[0] = 0x77;
    EXPECT_FALSE(GetModernSigKind(1, 1)->KeyId(Pattern(1311), out));
    EXPECT_EQ(out.begin()[0], 0x77);
}

// This wrapper returns a bare id and cannot report a wrong length, so it stops the process on an
// assertion. Callers with an unchecked length need the form that returns an optional. The expected
// text is a regular expression, hence the escaped parentheses.
TEST(ModernSigKindDeath, KeyIdWrapperRequiresExactKeySize)
{
    EXPECT_DEATH(MlDsa44KeyId(Pattern(1311)), "hash.has_value\\(\\)");
}

TEST(ModernSigKind, KeyFromSeedIsDeterministicAndRefusesOtherSeedSizes)
{
    for (const ModernSigKind* k : {GetModernSigKind(1, 1), GetModernSigKind(1, 2)}) {
        Bytes pk1, sk1, pk2, sk2;
        ASSERT_TRUE(k->KeyFromSeed(Bytes(32, 1), pk1, sk1));
        ASSERT_TRUE(k->KeyFromSeed(Bytes(32, 1), pk2, sk2));
        EXPECT_EQ(pk1, pk2);
        EXPECT_EQ(sk1, sk2);
        EXPECT_EQ(pk1.size(), k->PublicKeySize());
        EXPECT_EQ(sk1.size(), k->SecretKeySize());
        // One below, one above and empty. Both outputs start as the single byte 9, so clearing or
        // resizing either of them on failure would show.
        for (size_t n : {31, 33, 0}) {
            Bytes pk{9}, sk{9};
            EXPECT_FALSE(k->KeyFromSeed(Bytes(n, 1), pk, sk));
            EXPECT_EQ(pk, Bytes{9});
            EXPECT_EQ(sk, Bytes{9});
        }
        EXPECT_EQ(MlDsaSeedRemaining(), 0u); // the seed slot is left empty
    }
    // The record wrapper leaves the record untouched for a wrong-size seed.
    MlDsa44KeyPair kp;
    EXPECT_FALSE(MlDsa44KeyFromSeed(Bytes(33, 1), kp));
    // A new record is all zero, so a partial write by the refused call would appear here as a
    // nonzero byte.
    EXPECT_TRUE(std::all_of(kp.Bytes().begin(), kp.Bytes().end(), [](uint8_t b) { return b == 0; }));
}

// Signatures are bound to a context string. The test goes through the kind's methods, then the
// core functions with the context left out or given by hand, and last the record form.
TEST(ModernSigKind, SignAndVerifyUseTheOrrindelContext)
{
    for (const ModernSigKind* k : {GetModernSigKind(1, 1), GetModernSigKind(1, 2)}) {
        const Signer s(k, 2);
        const Bytes sig = s.Sign(MSG);
        // With no random seed set, signing the same message twice gives the same bytes. The
        // combine test relies on this when it sets a seed to get a different signature from the
        // same key.
        EXPECT_EQ(sig, s.Sign(MSG));
        EXPECT_TRUE(k->VerifyRaw(s.pk, sig, MSG));
        // Key and signature are each cut by one byte. Verification must answer false for a wrong
        // length, not read past the end.
        EXPECT_FALSE(k->VerifyRaw(Bytes(s.pk.begin(), s.pk.end() - 1), sig, MSG));
        EXPECT_FALSE(k->VerifyRaw(s.pk, Bytes(sig.begin(), sig.end() - 1), MSG));
        Bytes other = MSG;
        other[0] ^= 1;
        EXPECT_FALSE(k->VerifyRaw(s.pk, sig, other));
        // A wrong-size secret key is refused without touching the output.
        Bytes out{1, 2, 3};
        EXPECT_FALSE(k->Sign(Bytes(s.sk.begin(), s.sk.end() - 1), MSG, out));
        EXPECT_EQ(out, (Bytes{1, 2, 3}));
    }
    // Signatures over the empty context (or any other) do not verify.
    const Signer s(GetModernSigKind(1, 1), 3);
    // The core function writes through a raw pointer, so the vector needs its full size before the
    // call.
    Bytes sig(MLDSA44_SIGNATURE_BYTES);
    size_t len;
    // The core functions return 0 for success, unlike the bool functions around them. Key and
    // message are the right ones here, so only the context can make the next two checks fail.
    ASSERT_EQ(MlDsa44CoreSignatureNoContext(sig.data(), &len, MSG.data(), MSG.size(), s.sk.data()), 0);
    EXPECT_FALSE(MlDsa44VerifySig(s.pk, sig, MSG));
    EXPECT_FALSE(MlDsa44PublicKey(s.pk).Verify(sig, MSG));
    const std::string ctx = "Orrindel";
    // The same key and message now pass, which pins the verifier's context to exactly these eight
    // bytes. The size passed does not count a terminating zero.
    ASSERT_EQ(MlDsa44CoreSignature(sig.data(), &len, MSG.data(), MSG.size(), reinterpret_cast<const uint8_t*>(ctx.data()), ctx.size(), s.sk.data()), 0);
    EXPECT_TRUE(MlDsa44VerifySig(s.pk, sig, MSG));
    EXPECT_TRUE(MlDsa44PublicKey(s.pk).Verify(sig, MSG));

    // The record form: a short signature span is refused.
    MlDsa87KeyPair kp;
    ASSERT_TRUE(MlDsa87KeyFromSeed(Bytes(32, 4), kp));
    // One byte short, filled with 0xab so that any write by the refused call would be seen.
    Bytes sig87(MLDSA87_SIGNATURE_BYTES - 1, 0xab);
    EXPECT_FALSE(MlDsa87Sign(kp, MSG, sig87));
    EXPECT_EQ(sig87, Bytes(MLDSA87_SIGNATURE_BYTES - 1, 0xab));
    sig87.resize(MLDSA87_SIGNATURE_BYTES);
    ASSERT_TRUE(MlDsa87Sign(kp, MSG, sig87));
    EXPECT_TRUE(MlDsa87VerifySig(kp.PublicKey(), sig87, MSG));
}

// A single-key spend needs exactly two elements, key then signature, a key that hashes to the
// program, and a valid signature. The refusals below break the order, the count, the program and
// the parameter set in turn.
TEST(ModernSigSpend, SingleKeySpend)
{
    const Signer s(GetModernSigKind(1, 1), 5);
    const Bytes sig = s.Sign(MSG);
    EXPECT_TRUE(s.kind->VerifySingleSpend(s.id, {s.pk, sig}, MSG));
    EXPECT_TRUE(VerifyMlDsa44SingleSpend(s.id, {s.pk, sig}, MSG));
    EXPECT_TRUE(MlDsa44VerifySingleSpend(s.id, {s.pk, sig}, MSG));
    EXPECT_FALSE(s.kind->VerifySingleSpend(s.id, {sig, s.pk}, MSG));
    EXPECT_FALSE(s.kind->VerifySingleSpend(s.id, {s.pk, sig, {}}, MSG));
    uint256 other = s.id;
    // Only the last byte of the id changes, so the comparison has to cover all 32 bytes.
    other.begin()[31] ^= 1;
    EXPECT_FALSE(s.kind->VerifySingleSpend(other, {s.pk, sig}, MSG));
    EXPECT_FALSE(VerifyMlDsa87SingleSpend(s.id, {s.pk, sig}, MSG));
}

// A policy witness has one element per key, in key order: key and signature for a signer, an empty
// element for a key that did not sign.
TEST(ModernSigSpend, PolicySpendNeedsExactlyThresholdSigners)
{
    for (const ModernSigKind* k : {GetModernSigKind(1, 1), GetModernSigKind(1, 2)}) {
        std::vector<Signer> signers{Signer(k, 10), Signer(k, 11), Signer(k, 12)};
        // Ids are hashes, so seed order says nothing about id order, and the policy check wants
        // ascending ids. Sorting the signers instead of the ids keeps each element's index in step
        // with its key.
        std::sort(signers.begin(), signers.end(), [](const Signer& a, const Signer& b) { return a.id < b.id; });
        const std::vector<uint256> keys{signers[0].id, signers[1].id, signers[2].id};
        const Bytes e0 = signers[0].Element(MSG), e1 = signers[1].Element(MSG), e2 = signers[2].Element(MSG);
        const bool is87 = k->PublicKeySize() == MLDSA87_PUBLIC_KEY_BYTES;
        // Runs the kind's check and, for the larger set, requires the two free functions to give
        // the same answer, so each case below covers them too.
        auto check = [&](uint8_t m, std::span<const uint256> ks, const MlDsaWitnessStack& el) {
            const bool r = k->VerifyPolicySpend(m, ks, el, MSG);
            if (is87) {
                EXPECT_EQ(ModernPolicyCheck87(m, ks, el, MSG), r);
                EXPECT_EQ(MlDsa87PolicyCheck(m, ks, el, MSG), r);
            }
            return r;
        };
        EXPECT_TRUE(check(2, keys, {e0, {}, e2}));
        EXPECT_TRUE(check(1, keys, {{}, e1, {}}));
        EXPECT_FALSE(check(2, keys, {e0, e1, e2}));        // a surplus signature fails
        EXPECT_FALSE(check(2, keys, {e0, {}, {}}));        // too few
        EXPECT_FALSE(check(2, keys, {e1, {}, e2}));        // element under the wrong key
        // The short element cannot count as a signature, which leaves one signer for a threshold
        // of two.
        EXPECT_FALSE(check(2, keys, {e0, {}, Bytes(e2.begin(), e2.end() - 1)}));
        EXPECT_FALSE(check(1, keys, {e0, {}}));            // element count differs from key count
        // Zero signatures would meet a threshold of zero, so that threshold has to be refused by
        // itself.
        EXPECT_FALSE(check(0, keys, {{}, {}, {}}));
        EXPECT_FALSE(check(4, keys, {e0, e1, e2}));
        const std::vector<uint256> unsorted{keys[1], keys[0], keys[2]};
        // e1 stands in the slot of its own key, so the order of the ids is the only reason to
        // refuse.
        EXPECT_FALSE(check(1, unsorted, {e1, {}, {}}));
        const std::vector<uint256> repeated{keys[0], keys[0]};
        // Ascending means strictly ascending. If an id could appear twice, one signer could fill
        // two slots.
        EXPECT_FALSE(check(1, repeated, {e0, {}}));
        EXPECT_FALSE(check(1, {}, {}));
        const std::vector<uint256> thirteen(13, keys[0]);
        EXPECT_FALSE(check(1, thirteen, MlDsaWitnessStack(13)));
    }
}

TEST(ModernSigSpend, WitnessShapes)
{
    const Signer s(GetModernSigKind(1, 1), 20);
    const Bytes sig = s.Sign(MSG);
    const Bytes pair = s.Element(MSG);
    struct Case { MlDsaWitnessStack witness; ModernSigWitnessShape want; };
    // Only the count and sizes of the elements matter. Key size then signature size is a
    // single-key spend; one to twelve elements, each empty or of pair size, form a policy; the
    // other rows are invalid. Twelve empty elements have a policy's shape although they meet no
    // threshold.
    const Case cases[] = {
        {{s.pk, sig}, ModernSigWitnessShape::SingleKey},
        {{s.pk, Bytes(sig.size(), 0)}, ModernSigWitnessShape::SingleKey}, // nothing is verified
        {{pair}, ModernSigWitnessShape::Policy},
        {{{}, pair}, ModernSigWitnessShape::Policy},
        {{{}}, ModernSigWitnessShape::Policy},
        {MlDsaWitnessStack(12), ModernSigWitnessShape::Policy},
        {MlDsaWitnessStack(13), ModernSigWitnessShape::Invalid},
        {{}, ModernSigWitnessShape::Invalid},
        {{sig, s.pk}, ModernSigWitnessShape::Invalid},
        {{s.pk, Bytes(MLDSA87_SIGNATURE_BYTES)}, ModernSigWitnessShape::Invalid},
        {{{}, Bytes(pair.begin(), pair.end() - 1)}, ModernSigWitnessShape::Invalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyMlDsa44Witness(c.witness), c.want) << c.witness.size();
        EXPECT_EQ(MlDsa44WitnessShape(c.witness), c.want);
    }
    // The sizes 1312 and 2420 match none of the larger set's 2592, 4627 and 7219.
    EXPECT_EQ(ClassifyMlDsa87Witness({s.pk, sig}), ModernSigWitnessShape::Invalid);

    // Parsing gives one slot per element and splits a filled one back into key and signature. The
    // key id has to be computed from the key, so an empty slot can only hold a null id.
    const PolicyWitness parsed = ParseMlDsa44PolicyWitness({{}, pair});
    ASSERT_TRUE(parsed.m_valid);
    ASSERT_EQ(parsed.m_slots.size(), 2u);
    EXPECT_FALSE(parsed.m_slots[0].m_present);
    EXPECT_TRUE(parsed.m_slots[0].m_key_id.IsNull());
    EXPECT_TRUE(parsed.m_slots[1].m_present);
    EXPECT_EQ(parsed.m_slots[1].m_key_id, s.id);
    EXPECT_EQ(parsed.m_slots[1].m_public_key, s.pk);
    EXPECT_EQ(parsed.m_slots[1].m_signature, sig);
    EXPECT_FALSE(ParseMlDsa44PolicyWitness({}).m_valid);
}

// Merging fills each slot from the first witness that has it. All witnesses must agree on slot
// count and on the key in a shared slot, and one bad input makes the whole merge fail.
TEST(ModernSigSpend, CombinePolicyWitnesses)
{
    const ModernSigKind* k = GetModernSigKind(1, 1);
    const Signer a(k, 30), b(k, 31), c(k, 32);
    const Bytes ea = a.Element(MSG), eb = b.Element(MSG), ec = c.Element(MSG);
    using Stack = MlDsaWitnessStack;
    EXPECT_EQ(CombineMlDsa44PolicyWitnesses({{ea, {}, {}}, {{}, {}, ec}}, MSG), (Stack{ea, {}, ec}));
    // The earlier signature stays when both hold the same key: a second, hedged signature by b.
    const Bytes rnd(32, 0x99);
    // With these 32 bytes as its randomness, b signs the same message again and gets other bytes
    // that still verify.
    MlDsaSetSeed(rnd.data(), rnd.size());
    const Bytes eb2 = b.Element(MSG);
    MlDsaSetSeed(nullptr, 0);
    // If both signatures were equal, the next two checks would pass whichever witness won.
    ASSERT_NE(eb2, eb);
    EXPECT_EQ(CombineMlDsa44PolicyWitnesses({{ea, eb}, {{}, eb2}}, MSG), (Stack{ea, eb}));
    EXPECT_EQ(CombineMlDsa44PolicyWitnesses({{{}, eb2}, {ea, eb}}, MSG), (Stack{ea, eb2}));
    EXPECT_FALSE(CombineMlDsa44PolicyWitnesses({{ea, eb}, {{}, ec}}, MSG));
    EXPECT_FALSE(CombineMlDsa44PolicyWitnesses({{ea, {}}, {eb, {}}}, MSG));       // two keys in one slot
    EXPECT_FALSE(CombineMlDsa44PolicyWitnesses({{ea, {}}, {{}, {}, ec}}, MSG));   // 2 and 3 slots
    EXPECT_FALSE(CombineMlDsa44PolicyWitnesses({{ea, {}}}, Bytes(31, 0x5c)));     // message not 32 bytes
    EXPECT_FALSE(CombineMlDsa44PolicyWitnesses({}, MSG));
    Bytes bad = eb;
    // The element keeps its size and so its valid shape. The refusal shows that merging verifies
    // signatures and does not only classify them.
    bad.back() ^= 1;
    EXPECT_FALSE(CombineMlDsa44PolicyWitnesses({{ea, {}}, {{}, bad}}, MSG));     // a signature that fails
    EXPECT_FALSE(CombineMlDsa87PolicyWitnesses({{ea, {}}}, MSG));                 // wrong parameter set
}

TEST(MlDsaSeed, DerivationIsDeterministicAndBindsKindAndIndex)
{
    const Bytes wallet(16, 0xab);
    std::array<uint8_t, 32> out{}, again{}, other_kind{}, other_index{};
    ASSERT_TRUE(DeriveMlDsaSeed(wallet, 2, 0x80000005, out));
    // BLAKE2b-256 of the tag, the wallet seed, the kind byte and the little-endian index,
    // computed independently.
    EXPECT_EQ(EncodeHex(out), "633e2bcda685dfa2542773d096adafffadccc46d5e8e3f4abc6d66370995aee0");
    ASSERT_TRUE(DeriveMlDsaSeed(wallet, 2, 0x80000005, again));
    ASSERT_TRUE(DeriveMlDsaSeed(wallet, 1, 0x80000005, other_kind));
    // Differs from the first index in the top bit alone: 0x80000005 against 5. The full 32-bit
    // index must therefore enter the hash.
    ASSERT_TRUE(DeriveMlDsaSeed(wallet, 2, 0x00000005, other_index));
    EXPECT_EQ(out, again);
    EXPECT_NE(out, other_kind);
    EXPECT_NE(out, other_index);
    std::array<uint8_t, 32> untouched{};
    untouched.fill(7);
    // An empty wallet seed is refused and the output keeps its fill of 7.
    EXPECT_FALSE(DeriveMlDsaSeed({}, 2, 0, untouched));
    EXPECT_EQ(untouched[0], 7);
}

TEST(MlDsaSeed, UnifiedKeyHashWitnessShape)
{
    // Filler bytes with the hash type last; n must be at least 1 for back() to be valid. The
    // filler is no real signature, so the accepted cases show that only the shape is looked at.
    auto sig = [](size_t n, uint8_t hash_type) { Bytes s(n, 0x30); s.back() = hash_type; return s; };
    // Signature lengths of 9 and 73 pass, hash type included, while 8 and 74 fail. The remaining
    // cases change the hash type, use a 65-byte key and leave the key out.
    EXPECT_TRUE(IsUnifiedP2WPKHWitness({sig(73, 0x21), Bytes(33, 2)}));
    EXPECT_TRUE(IsUnifiedP2WPKHWitness({sig(9, 0x21), Bytes(33, 3)}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({sig(8, 0x21), Bytes(33, 2)}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({sig(74, 0x21), Bytes(33, 2)}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({sig(73, 0x01), Bytes(33, 2)}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({sig(73, 0x21), Bytes(65, 4)}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({sig(73, 0x21)}));
}
