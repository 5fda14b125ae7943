/*
 * Implements public-key operations as thin layers over libsecp256k1: ECDSA and Schnorr
 * verification, key recovery, BIP32 child derivation, taproot tweaking and ElligatorSwift
 * decoding. The key classes hold only serialized bytes, so an operation parses them into a library
 * struct, works on that, and serializes any resulting point back into a key object. Parsing is
 * also where an off-curve key is caught, which is why these methods report failure through their
 * return value. Extended keys build on this by pairing a compressed key with a chain code and
 * position fields in a fixed byte layout.
 */
#include <pubkey.h>

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <cassert>

namespace {
// Verification, parsing and tweaking only; nothing here signs, so the read-only static context suffices and
// needs neither set-up nor locking.
const secp256k1_context* Ctx() { return secp256k1_context_static; }

/**
 * Parses a DER-like ECDSA signature laxly (BER length forms, superfluous zero bytes, trailing data), never
 * reading past the input. An R or S too large for the curve yields a signature that never verifies rather than
 * a failure.
 */
bool ParseDerSignatureLax(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen)
{
    // An all-zero R and S parse without error but can never verify, so this value serves both as
    // the initial state of sig and as the replacement for out-of-range numbers.
    static constexpr unsigned char ZERO64[64] = {};
    size_t pos{0};
    (void)secp256k1_ecdsa_signature_parse_compact(Ctx(), sig, ZERO64);

    // Sequence tag and length.
    if (pos == inputlen || input[pos] != 0x30) return false;
    pos++;
    if (pos == inputlen) return false;
    size_t lenbyte = input[pos++];
    // Long form: the low seven bits count the length bytes that follow. They are skipped unread,
    // so the declared sequence length is never compared with the real one. For example, 0x81 0x46
    // advances pos by two in total.
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        // pos never exceeds inputlen, so this subtraction cannot wrap, whereas testing pos +
        // lenbyte against inputlen could overflow for huge values.
        if (lenbyte > inputlen - pos) return false;
        pos += lenbyte;
    }

    // Reads one INTEGER's tag and length; sets start and len.
    auto read_integer = [&](size_t& start, size_t& len) {
        if (pos == inputlen || input[pos] != 0x02) return false;
        pos++;
        if (pos == inputlen) return false;
        size_t lb = input[pos++];
        if (lb & 0x80) {
            lb -= 0x80;
            if (lb > inputlen - pos) return false;
            // Leading zero length bytes are dropped before the size limit is applied. For example,
            // 0x83 00 01 02 leaves lb at 2 and gives len = 1 * 256 + 2 = 258.
            while (lb > 0 && input[pos] == 0) {
                pos++;
                lb--;
            }
            static_assert(sizeof(size_t) >= 4);
            // At most three significant length bytes remain, so len stays below 2^24 and the
            // shifts below cannot overflow size_t.
            if (lb >= 4) return false;
            len = 0;
            while (lb > 0) {
                len = (len << 8) + input[pos];
                pos++;
                lb--;
            }
        } else {
            len = lb;
        }
        if (len > inputlen - pos) return false;
        start = pos;
        pos += len;
        return true;
    };
    size_t rpos{0}, rlen{0}, spos{0}, slen{0};
    if (!read_integer(rpos, rlen)) return false;
    if (!read_integer(spos, slen)) return false;

    unsigned char tmpsig[64] = {};
    bool overflow{false};
    auto copy_right_aligned = [&](size_t start, size_t len, unsigned char* out) {
        // DER puts a zero byte before a number whose top bit is set, so a 33-byte integer may
        // still hold a 32-byte value. Stripping zeros first keeps it from counting as overflow.
        while (len > 0 && input[start] == 0) {
            len--;
            start++;
        }
        if (len > 32) {
            overflow = true;
        } else if (len > 0) {
            // Right alignment yields the fixed-width big-endian form: a 20-byte number lands at
            // out + 12, and the zeros already in tmpsig pad the front. A zero-length integer stays
            // zero.
            std::memcpy(out + 32 - len, input + start, len);
        }
    };
    copy_right_aligned(rpos, rlen, tmpsig);
    copy_right_aligned(spos, slen, tmpsig + 32);
    // Catches values that fit in 32 bytes but are not below the group order, which the compact
    // parser refuses.
    if (!overflow) overflow = !secp256k1_ecdsa_signature_parse_compact(Ctx(), sig, tmpsig);
    if (overflow) (void)secp256k1_ecdsa_signature_parse_compact(Ctx(), sig, ZERO64);
    return true;
}

bool ParsePubKey(const CPubKey& key, secp256k1_pubkey& out)
{
    // The validity test comes first because an unknown header gives size 0; the library then
    // checks the length, header and curve equation.
    return key.IsValid() && secp256k1_ec_pubkey_parse(Ctx(), &out, key.data(), key.size());
}

CPubKey SerializePubKey(const secp256k1_pubkey& pubkey, bool compressed)
{
    unsigned char buf[CPubKey::SIZE];
    // len goes in as the buffer capacity and comes back as the number of bytes written.
    size_t len = compressed ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE;
    (void)secp256k1_ec_pubkey_serialize(Ctx(), buf, &len, &pubkey,
                                        compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    return CPubKey(std::span<const unsigned char>{buf, len});
}

void WriteBE32(unsigned char* p, uint32_t v)
{
    // Most significant byte first, each assignment keeping the low eight bits: 0x01020304 is
    // stored as 01 02 03 04.
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}
} // namespace

uint160 Hash160(std::span<const unsigned char> bytes)
{
    unsigned char sha[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(sha);
    uint160 out;
    CRIPEMD160().Write(sha, sizeof(sha)).Finalize(out.data());
    return out;
}

bool CPubKey::ParsesOnCurve() const
{
    secp256k1_pubkey pubkey;
    return ParsePubKey(*this, pubkey);
}

bool CPubKey::VerifyEcdsa(const uint256& hash, std::span<const unsigned char> sig) const
{
    secp256k1_pubkey pubkey;
    if (!ParsePubKey(*this, pubkey)) return false;
    secp256k1_ecdsa_signature s;
    if (!ParseDerSignatureLax(&s, sig.data(), sig.size())) return false;
    // High-S signatures verify here; rejecting them is an encoding rule of the script flags.
    (void)secp256k1_ecdsa_signature_normalize(Ctx(), &s, &s);
    return secp256k1_ecdsa_verify(Ctx(), &s, hash.data(), &pubkey);
}

bool CPubKey::SignatureIsLowS(std::span<const unsigned char> sig)
{
    secp256k1_ecdsa_signature s;
    if (!ParseDerSignatureLax(&s, sig.data(), sig.size())) return false;
    // Normalize returns nonzero when S was high, hence the negation. With a null output it only
    // tests. A signature whose R or S was out of range has been zeroed by the parser and so counts
    // as low.
    return !secp256k1_ecdsa_signature_normalize(Ctx(), nullptr, &s);
}

bool CPubKey::RecoverFromCompactSig(const uint256& hash, std::span<const unsigned char> sig)
{
    if (sig.size() != COMPACT_SIGNATURE_SIZE) return false;
    // The mask confines d to 0..7 and thus recid to the 0..3 the library requires. Header 32 gives
    // d = 5: recid 1, compressed.
    const int d = (sig[0] - 27) & 7;
    const int recid = d & 3;
    const bool compressed = (d & 4) != 0;
    secp256k1_ecdsa_recoverable_signature rsig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(Ctx(), &rsig, &sig[1], recid)) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ecdsa_recover(Ctx(), &pubkey, &rsig, hash.data())) return false;
    *this = SerializePubKey(pubkey, compressed);
    return true;
}

// Hybrid keys are converted as well. On failure the key keeps its old bytes, since the assignment
// comes last.
bool CPubKey::ToUncompressed()
{
    secp256k1_pubkey pubkey;
    if (!ParsePubKey(*this, pubkey)) return false;
    *this = SerializePubKey(pubkey, false);
    return true;
}

bool CPubKey::Derive(CPubKey& child, ChainCode& child_cc, unsigned int child_number, const ChainCode& cc) const
{
    assert(IsValid());
    assert((child_number >> 31) == 0);
    assert(size() == COMPRESSED_SIZE);
    unsigned char out[64];
    // The left 32 bytes of the output are the tweak added to the parent point, the right 32 the
    // child's chain code. The hash is complete before child_cc is written, so cc and child_cc may
    // be the same object.
    Bip32ChildHash(cc.data(), child_number, m_bytes[0], m_bytes.data() + 1, out);
    std::memcpy(child_cc.data(), out + 32, 32);
    secp256k1_pubkey pubkey;
    if (!ParsePubKey(*this, pubkey)) return false;
    // Fails when the tweak is not below the group order or the sum is the point at infinity. child
    // is then untouched, but child_cc has already been overwritten.
    if (!secp256k1_ec_pubkey_tweak_add(Ctx(), &pubkey, out)) return false;
    child = SerializePubKey(pubkey, true);
    return true;
}

XOnlyPublicKey::XOnlyPublicKey(std::span<const unsigned char> bytes) : m_keydata{bytes} {}

bool XOnlyPublicKey::VerifySchnorr(const uint256& msg, std::span<const unsigned char> sig) const
{
    assert(sig.size() == 64);
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(Ctx(), &pubkey, m_keydata.data())) return false;
    return secp256k1_schnorrsig_verify(Ctx(), sig.data(), msg.data(), 32, &pubkey);
}

uint256 XOnlyPublicKey::ComputeTapTweakHash(const uint256* merkle_root) const
{
    // The tag prefix is hashed once and the writer copied per call, so the shared static stays
    // unmodified.
    static const HashWriter TAPTWEAK = MakeTaggedHashWriter("TapTweak");
    HashWriter w = TAPTWEAK;
    w.write(std::as_bytes(std::span{m_keydata.data(), 32}));
    // A null root adds nothing, so the hash covers the key alone. That differs from passing an
    // all-zero root, which appends 32 bytes.
    if (merkle_root) w.write(std::as_bytes(std::span{merkle_root->data(), 32}));
    return w.GetSHA256();
}

bool XOnlyPublicKey::MatchesTapTweak(const XOnlyPublicKey& internal, const uint256& merkle_root, bool parity) const
{
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(Ctx(), &internal_key, internal.data())) return false;
    const uint256 tweak = internal.ComputeTapTweakHash(&merkle_root);
    // Recomputes internal + tweak * G and compares its x coordinate and y parity with this key and
    // the given flag, so a wrong parity fails even when x matches.
    return secp256k1_xonly_pubkey_tweak_add_check(Ctx(), m_keydata.data(), parity, &internal_key, tweak.data());
}

std::optional<std::pair<XOnlyPublicKey, bool>> XOnlyPublicKey::ApplyTapTweak(const uint256* merkle_root) const
{
    secp256k1_xonly_pubkey base;
    if (!secp256k1_xonly_pubkey_parse(Ctx(), &base, m_keydata.data())) return std::nullopt;
    const uint256 tweak = ComputeTapTweakHash(merkle_root);
    secp256k1_pubkey out;
    if (!secp256k1_xonly_pubkey_tweak_add(Ctx(), &out, &base, tweak.data())) return std::nullopt;
    int parity{-1};
    secp256k1_xonly_pubkey out_xonly;
    // An x-only key drops the sign of y, so parity is returned alongside it; MatchesTapTweak needs
    // it to check the result.
    if (!secp256k1_xonly_pubkey_from_pubkey(Ctx(), &out_xonly, &parity, &out)) return std::nullopt;
    unsigned char ser[32];
    (void)secp256k1_xonly_pubkey_serialize(Ctx(), ser, &out_xonly);
    assert(parity == 0 || parity == 1);
    return std::make_pair(XOnlyPublicKey(ser), parity == 1);
}

bool XOnlyPublicKey::ParsesOnCurve() const
{
    secp256k1_xonly_pubkey pubkey;
    return secp256k1_xonly_pubkey_parse(Ctx(), &pubkey, m_keydata.data());
}

std::array<CKeyID, 2> XOnlyPublicKey::CandidateKeyIds() const
{
    // The x coordinate alone does not say which compressed key was hashed, so both headers are
    // tried over the same buffer.
    unsigned char b[33];
    std::memcpy(b + 1, m_keydata.data(), 32);
    b[0] = 0x02;
    const CKeyID even(Hash160(b));
    b[0] = 0x03;
    const CKeyID odd(Hash160(b));
    return {even, odd};
}

CPubKey XOnlyPublicKey::AsEvenCompressedKey() const
{
    unsigned char b[33];
    b[0] = 0x02;
    std::memcpy(b + 1, m_keydata.data(), 32);
    return CPubKey(b);
}

EllSwiftKey::EllSwiftKey(std::span<const std::byte> ellswift)
{
    assert(ellswift.size() == SIZE);
    std::copy(ellswift.begin(), ellswift.end(), m_bytes.begin());
}

CPubKey EllSwiftKey::Decode() const
{
    secp256k1_pubkey pubkey;
    // Every 64-byte string encodes some point, so decoding cannot fail.
    (void)secp256k1_ellswift_decode(Ctx(), &pubkey, reinterpret_cast<const unsigned char*>(m_bytes.data()));
    unsigned char vch_bytes[CPubKey::COMPRESSED_SIZE];
    size_t sz = sizeof(vch_bytes);
    (void)secp256k1_ec_pubkey_serialize(Ctx(), vch_bytes, &sz, &pubkey, SECP256K1_EC_COMPRESSED);
    assert(sz == sizeof(vch_bytes));
    return CPubKey(vch_bytes);
}

// Layout: depth at 0, fingerprint at 1, child number at 5, chain code at 9, key at 41, which makes
// 1 + 4 + 4 + 32 + 33 = 74 bytes.
void ExtPubKey::EncodeBip32(unsigned char code[BIP32_EXTKEY_SIZE]) const
{
    code[0] = nDepth;
    std::memcpy(code + 1, vchFingerprint.data(), 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.data(), 32);
    assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
    std::memcpy(code + 41, pubkey.data(), CPubKey::COMPRESSED_SIZE);
}

void ExtPubKey::DecodeBip32(const unsigned char code[BIP32_EXTKEY_SIZE])
{
    nDepth = code[0];
    std::memcpy(vchFingerprint.data(), code + 1, 4);
    // Widening before the shift matters: a plain byte promotes to signed int, and shifting 0x80 or
    // more left by 24 would not fit. Bytes 00 00 01 02 give 258.
    nChild = (uint32_t{code[5]} << 24) | (uint32_t{code[6]} << 16) | (uint32_t{code[7]} << 8) | code[8];
    std::memcpy(chaincode.data(), code + 9, 32);
    if (code[41] == 0x02 || code[41] == 0x03) {
        pubkey = CPubKey(std::span<const unsigned char>{code + 41, CPubKey::COMPRESSED_SIZE});
    } else {
        pubkey = CPubKey();
    }
    // A master key has no parent, so at depth 0 both the child number and the fingerprint must be
    // zero.
    const bool bad_master = nDepth == 0 && (nChild != 0 || vchFingerprint != std::array<unsigned char, 4>{});
    // Only the key is invalidated; depth, fingerprint, child number and chain code keep the
    // decoded values.
    if (bad_master || !pubkey.ParsesOnCurve()) pubkey = CPubKey();
}

void ExtPubKey::EncodeBip32Versioned(unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE]) const
{
    std::memcpy(code, version.data(), 4);
    EncodeBip32(code + 4);
}

void ExtPubKey::DecodeBip32Versioned(const unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE])
{
    std::memcpy(version.data(), code, 4);
    DecodeBip32(code + 4);
}

bool ExtPubKey::DeriveChild(ExtPubKey& out, unsigned int child_number) const
{
    // Depth is a single byte, so one more level would wrap to 0 and look like a master key.
    if (nDepth == std::numeric_limits<unsigned char>::max()) return false;
    out.nDepth = nDepth + 1;
    const CKeyID id = pubkey.GetID();
    // The fingerprint is the first four bytes of the parent's key id, taken before Derive writes
    // out.pubkey.
    std::memcpy(out.vchFingerprint.data(), id.data(), 4);
    out.nChild = child_number;
    // Derive asserts a compressed parent and an unhardened number, so callers must ensure both.
    // When it returns false, out is already partly filled and must not be used.
    return pubkey.Derive(out.pubkey, out.chaincode, child_number, chaincode);
}
