/*
 * Exercises the public key types: plain keys, x-only keys, ElligatorSwift encodings and BIP 32
 * extended keys. Most tests start from the generator point or published vectors, then alter one
 * byte, length or parity and expect a refusal. Validity and being on the curve are tested apart:
 * the first looks at header and length, the second needs a real point.
 */
#include <pubkey.h>
#include <streams.h>

#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using Bytes = std::vector<unsigned char>;

Bytes FromHex(std::string_view hex) { return TryParseHexBytes(hex).value(); }

uint256 U256(std::string_view hex) { return uint256(FromHex(hex)); }

// The generator point G.
const Bytes G_COMPRESSED = FromHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
} // namespace

TEST(PubKeyValidity, HeadersDecideLength)
{
    // The header byte alone fixes the length: 33 for compressed, 65 for full or hybrid, and 0 for
    // a byte that starts no key.
    EXPECT_EQ(CPubKey::SizeForHeader(0x02), 33u);
    EXPECT_EQ(CPubKey::SizeForHeader(0x07), 65u);
    EXPECT_EQ(CPubKey::SizeForHeader(0x05), 0u);
    const CPubKey g(G_COMPRESSED);
    EXPECT_TRUE(g.IsValid());
    EXPECT_TRUE(g.IsCompressed());
    EXPECT_TRUE(g.ParsesOnCurve());
    Bytes bad = G_COMPRESSED;
    bad[0] = 0x05;
    EXPECT_FALSE(CPubKey(bad).IsValid());
    EXPECT_FALSE(CPubKey(bad).ParsesOnCurve());
    // An invalid key makes verification return false, so callers get an answer and not an error.
    EXPECT_FALSE(CPubKey(bad).VerifyEcdsa(uint256{}, Bytes{0x30}));
    // Length not matching the header.
    EXPECT_FALSE(CPubKey(std::span{G_COMPRESSED}.first(32)).IsValid());

    // ToUncompressed rewrites the key in place, hence the copy.
    CPubKey full = g;
    ASSERT_TRUE(full.ToUncompressed());
    EXPECT_EQ(full.size(), 65u);
    EXPECT_EQ(full[0], 0x04);
    EXPECT_TRUE(full.ParsesOnCurve());
    // G's y is even, so the hybrid form with header 0x06 is the same point.
    Bytes hybrid(full.begin(), full.end());
    hybrid[0] = 0x06;
    EXPECT_TRUE(CPubKey(hybrid).ParsesOnCurve());
    // Header 0x07 claims an odd y, which contradicts the y that follows, so the same 64 coordinate
    // bytes no longer parse.
    hybrid[0] = 0x07;
    EXPECT_FALSE(CPubKey(hybrid).ParsesOnCurve());
}

TEST(PubKeySerialization, OversizeAndMismatchedLengthsAreInvalid)
{
    DataStream ok;
    ok << CPubKey(G_COMPRESSED);
    CPubKey back;
    ok >> back;
    EXPECT_EQ(back, CPubKey(G_COMPRESSED));

    // The braces list two elements: the length prefix 33 and the header 0x04. After the resize the
    // prefix is followed by 33 key bytes, but that header calls for 65.
    Bytes mismatched{33, 0x04};
    mismatched.resize(34, 0x11);
    DataStream s1{std::as_bytes(std::span{mismatched})};
    // The target starts out valid, so the check shows that a bad read overwrites the old key and
    // does not leave it standing.
    CPubKey k1(G_COMPRESSED);
    s1 >> k1;
    EXPECT_FALSE(k1.IsValid());

    // One length byte, 70, then 70 bytes of data: more than the 65 a key can hold. The reader must
    // still consume them all, or whatever follows in the stream would be read from the wrong
    // place.
    Bytes oversize{70};
    oversize.resize(71, 0x02);
    DataStream s2{std::as_bytes(std::span{oversize})};
    CPubKey k2(G_COMPRESSED);
    s2 >> k2;
    EXPECT_FALSE(k2.IsValid());
    EXPECT_TRUE(s2.empty());

    // Here the prefix promises 70 bytes and a single one follows, so the read runs out and throws.
    Bytes short_data{70, 0x02};
    DataStream s3{std::as_bytes(std::span{short_data})};
    EXPECT_THROW(s3 >> k2, std::ios_base::failure);
}

TEST(XOnlyKey, Bip340Vectors)
{
    struct Vector {
        const char* pubkey;
        const char* msg;
        const char* sig;
    };
    // Published BIP 340 test vectors 0 and 1.
    const std::vector<Vector> vectors{
        {"f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca821525f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0"},
        {"dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659",
         "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89",
         "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de33418906d11ac976abccb20b091292bff4ea897efcb639ea871cfa95f6de339e4b0a"},
    };
    for (const auto& v : vectors) {
        const XOnlyPublicKey key(FromHex(v.pubkey));
        const uint256 msg = U256(v.msg);
        Bytes sig = FromHex(v.sig);
        EXPECT_TRUE(key.ParsesOnCurve());
        EXPECT_TRUE(key.VerifySchnorr(msg, sig)) << v.pubkey;
        // Flips the lowest bit of s, the second half of the 64-byte signature.
        sig[63] ^= 1;
        EXPECT_FALSE(key.VerifySchnorr(msg, sig));
    }
    // x = 0 is not on the curve.
    EXPECT_FALSE(XOnlyPublicKey(Bytes(32, 0)).ParsesOnCurve());
}

TEST(XOnlyKey, TweaksAndKeyIds)
{
    // Dropping the header byte leaves the 32-byte x coordinate.
    const XOnlyPublicKey internal(std::span{G_COMPRESSED}.subspan(1));
    const uint256 root = U256("0000000000000000000000000000000000000000000000000000000000000000");
    // A null root means no script tree, so only the key is hashed; a given root is hashed along
    // with it, whatever its value.
    EXPECT_NE(internal.ComputeTapTweakHash(nullptr), internal.ComputeTapTweakHash(&root));
    const auto tweaked = internal.ApplyTapTweak(&root);
    ASSERT_TRUE(tweaked.has_value());
    EXPECT_TRUE(tweaked->first.MatchesTapTweak(internal, root, tweaked->second));
    // The parity of the tweaked point's y is part of the commitment: the right key and root with
    // the wrong parity must fail.
    EXPECT_FALSE(tweaked->first.MatchesTapTweak(internal, root, !tweaked->second));
    EXPECT_FALSE(tweaked->first.MatchesTapTweak(internal, U256("01" + std::string(62, '0')), tweaked->second));

    // An x-only key does not say which y was meant, so there are two candidate ids: first for the
    // even form (0x02), then for the odd (0x03).
    const auto ids = internal.CandidateKeyIds();
    EXPECT_EQ(ids[0], CPubKey(G_COMPRESSED).GetID());
    Bytes odd = G_COMPRESSED;
    odd[0] = 0x03;
    EXPECT_EQ(ids[1], CPubKey(odd).GetID());
    EXPECT_EQ(internal.AsEvenCompressedKey(), CPubKey(G_COMPRESSED));
}

TEST(EllSwift, DecodesToTheEncodedPoint)
{
    // Every 64-byte string decodes to a valid point; the same bytes always give the same key.
    std::vector<std::byte> enc(64, std::byte{0x42});
    const EllSwiftKey ell(enc);
    const CPubKey decoded = ell.Decode();
    EXPECT_TRUE(decoded.IsCompressed());
    EXPECT_TRUE(decoded.ParsesOnCurve());
    EXPECT_EQ(EllSwiftKey(enc).Decode(), decoded);
    // Different encodings can decode to one point, so this inequality holds for these bytes and is
    // no general rule.
    enc[0] = std::byte{0x43};
    EXPECT_FALSE(EllSwiftKey(enc).Decode() == decoded);
}

TEST(ExtPubKeyDerivation, Bip32Vector1PublicChild)
{
    // BIP 32 test vector 1: the extended public key of m/0H and of its public child m/0H/1.
    ExtPubKey parent;
    parent.nDepth = 1;
    // Index 0x80000000 is hardened child 0. The step to child 1 below is not hardened, so the
    // public key and chain code are enough.
    parent.nChild = 0x80000000;
    parent.chaincode = U256("47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141");
    parent.pubkey = CPubKey(FromHex("035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56"));
    ExtPubKey child;
    ASSERT_TRUE(parent.DeriveChild(child, 1));
    EXPECT_EQ(child.nDepth, 2);
    EXPECT_EQ(child.nChild, 1u);
    EXPECT_EQ(child.chaincode, U256("2a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c19"));
    EXPECT_EQ(child.pubkey, CPubKey(FromHex("03501e454bf00751f24b1b489aa925215d66af2234e3891c3b21a52bedb3cd711c")));
    const CKeyID parent_id = parent.pubkey.GetID();
    // The fingerprint is the first four bytes of the parent's key id.
    EXPECT_EQ(0, std::memcmp(child.vchFingerprint.data(), parent_id.data(), 4));

    unsigned char code[BIP32_EXTKEY_SIZE];
    child.EncodeBip32(code);
    ExtPubKey decoded;
    decoded.DecodeBip32(code);
    EXPECT_EQ(decoded, child);

    // A master key (depth 0) with a child number is refused.
    code[0] = 0;
    decoded.DecodeBip32(code);
    EXPECT_FALSE(decoded.pubkey.IsValid());

    ExtPubKey deep = parent;
    // Depth is stored in one byte, so 255 has no child; 254 is the last depth that can derive one.
    deep.nDepth = 255;
    EXPECT_FALSE(deep.DeriveChild(child, 1));
    deep.nDepth = 254;
    ASSERT_TRUE(deep.DeriveChild(child, 1));
    EXPECT_EQ(child.nDepth, 255);
}
