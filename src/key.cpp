/*
 * Makes, loads, exports and uses secp256k1 secrets, and derives BIP 32 children from them. A
 * secret arrives as random bytes, raw bytes, DER or the child of another key, and each route
 * checks it against the group order before a CKey keeps it. Signing and public-key creation use
 * the one context behind KeySignCtx, so EccSigningContextStart must come first and
 * EccSigningContextStop after the last use. The signatures handed to callers are first verified,
 * or recovered, against the key's own public key. ExtPrivKey adds the chain code and tree position
 * that derivation needs.
 */
#include <key.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <hash.h>
#include <random.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <cassert>
#include <cstring>
#include <string_view>

namespace {

// The process-wide context for every operation on a secret; written only at start-up and shutdown.
secp256k1_context* secp256k1_context_sign = nullptr;

// What MatchesPubKey signs before its 8 random bytes; fixed so that every check signs the same kind of message.
constexpr std::string_view KEY_MATCH_TEXT{"Vellnor key verification\n"};
// A string_view made from a literal leaves out the terminating null, so 25 counts the newline but
// no zero byte.
static_assert(KEY_MATCH_TEXT.size() == 25);

// The HMAC key of BIP 32 master keys on this network.
constexpr std::string_view MASTER_KEY_HMAC_KEY{"Vellnor seed"};

// secp256k1 domain parameters written into DER private keys.
constexpr unsigned char KEY_DER_FIELD_PRIME[32]{
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
constexpr unsigned char KEY_DER_GEN_X[32]{
    0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87, 0x0B, 0x07,
    0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};
constexpr unsigned char KEY_DER_GEN_Y[32]{
    0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11, 0x08, 0xA8,
    0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10, 0xD4, 0xB8};
constexpr unsigned char KEY_DER_ORDER[32]{
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Returning a const pointer keeps callers from randomising or destroying the context. The assert
// stops use before EccSigningContextStart or after EccSigningContextStop.
const secp256k1_context* KeySignCtx()
{
    assert(secp256k1_context_sign != nullptr);
    return secp256k1_context_sign;
}

/** Appends bytes to a DER buffer. */
struct KeyDerWriter {
    unsigned char* out;
    size_t pos{0};
    void Put(std::initializer_list<unsigned char> bytes)
    {
        for (const unsigned char b : bytes) out[pos++] = b;
    }
    void Put(const unsigned char* bytes, size_t len)
    {
        std::memcpy(out + pos, bytes, len);
        pos += len;
    }
};

/** Writes the SEC 1 private key with explicit parameters into out (at least CKey::SIZE bytes). */
bool KeyExportDerSecret(const unsigned char* secret, bool compressed, unsigned char* out, size_t& len)
{
    secp256k1_pubkey pubkey;
    // This also refuses a zero or out-of-range secret, at a point where nothing has been written
    // to out.
    if (!secp256k1_ec_pubkey_create(KeySignCtx(), &pubkey, secret)) {
        len = 0;
        return false;
    }
    unsigned char pub[65];
    size_t publen = compressed ? 33 : 65;
    secp256k1_ec_pubkey_serialize(KeySignCtx(), pub, &publen, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    KeyDerWriter w{out};
    if (compressed) {
        // Every part has a fixed size, so the lengths can be constants: 0xD3 is 211, and with
        // these 3 header bytes the total is 214.
        w.Put({0x30, 0x81, 0xD3, 0x02, 0x01, 0x01, 0x04, 0x20});
    } else {
        // 0x0113 is 275, which needs two length bytes; the 4-byte header brings the total to 279.
        w.Put({0x30, 0x82, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x20});
    }
    w.Put(secret, 32);
    if (compressed) {
        w.Put({0xA0, 0x81, 0x85, 0x30, 0x81, 0x82, 0x02, 0x01, 0x01});
    } else {
        w.Put({0xA0, 0x81, 0xA5, 0x30, 0x81, 0xA2, 0x02, 0x01, 0x01});
    }
    // The closing 0x02 0x21 0x00 opens a 33-byte integer. The prime starts with 0xFF, and without
    // the zero byte DER would read it as negative; the group order below needs the same.
    w.Put({0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00});
    w.Put(KEY_DER_FIELD_PRIME, 32);
    w.Put({0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07});
    if (compressed) {
        // Prefix 0x02 means a compressed point with even y. KEY_DER_GEN_Y ends in 0xB8, which is
        // even, so X is enough.
        w.Put({0x04, 0x21, 0x02});
        w.Put(KEY_DER_GEN_X, 32);
    } else {
        w.Put({0x04, 0x41, 0x04});
        w.Put(KEY_DER_GEN_X, 32);
        w.Put(KEY_DER_GEN_Y, 32);
    }
    w.Put({0x02, 0x21, 0x00});
    w.Put(KEY_DER_ORDER, 32);
    w.Put({0x02, 0x01, 0x01});
    if (compressed) {
        // The bit string holds a zero count of unused bits and then the public key: 1 + 33 is 0x22
        // here, 1 + 65 is 0x42 in the other form.
        w.Put({0xA1, 0x24, 0x03, 0x22, 0x00});
    } else {
        w.Put({0xA1, 0x44, 0x03, 0x42, 0x00});
    }
    w.Put(pub, publen);
    len = w.pos;
    assert(len == (compressed ? CKey::COMPRESSED_SIZE : CKey::SIZE));
    return true;
}

/** Reads the secret of a SEC 1 private key into secret (32 bytes); everything after it is ignored. */
bool KeyImportDerSecret(unsigned char* secret, const unsigned char* der, size_t derlen)
{
    // Zeroing first supplies the leading bytes of a short secret and leaves zeros behind on the
    // early returns.
    std::memset(secret, 0, 32);
    const unsigned char* const end = der + derlen;
    // Only a long-form length (high bit set) is accepted, which is what both exported forms have.
    if (end - der < 2 || der[0] != 0x30 || !(der[1] & 0x80)) return false;
    const size_t lenb = der[1] & 0x7F;
    der += 2;
    if (lenb < 1 || lenb > 2 || static_cast<size_t>(end - der) < lenb) return false;
    // The length is big-endian: 0x82 0x01 0x13 gives 0x13 | 0x01 << 8 = 275, and 0x81 0xD3 gives
    // 211.
    size_t len = der[lenb - 1] | (lenb > 1 ? static_cast<size_t>(der[lenb - 2]) << 8 : 0);
    der += lenb;
    if (static_cast<size_t>(end - der) < len) return false;
    if (end - der < 3 || der[0] != 0x02 || der[1] != 0x01 || der[2] != 0x01) return false;
    der += 3;
    if (end - der < 2 || der[0] != 0x04) return false;
    const size_t oslen = der[1];
    der += 2;
    if (oslen > 32 || static_cast<size_t>(end - der) < oslen) return false;
    // The copy is right-aligned: a 31-byte secret lands at secret + 1 and keeps a zero in front.
    std::memcpy(secret + (32 - oslen), der, oslen);
    // Catches values at or above the group order and zero, which is also what an empty octet
    // string leaves here.
    if (!secp256k1_ec_seckey_verify(KeySignCtx(), secret)) {
        std::memset(secret, 0, 32);
        return false;
    }
    return true;
}

// The compact form starts with R in big-endian, so its first byte decides. 0x7F is low; 0x80 is
// not, because DER would put a zero byte in front and R would take 33 bytes.
bool KeyHasLowR(const secp256k1_ecdsa_signature& sig)
{
    unsigned char compact[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
    return compact[0] < 0x80;
}

} // namespace

CKey& CKey::operator=(const CKey& other)
{
    if (this == &other) return *this;
    if (other.m_keydata) {
        // Storage that is already there is reused, and the bytes are copied rather than shared, so
        // clearing one key leaves the other intact.
        MakeKeyData();
        *m_keydata = *other.m_keydata;
    } else {
        ClearKey();
    }
    // Copied even when other is unset, because operator== compares the flag of unset keys too.
    m_compressed = other.m_compressed;
    return *this;
}

bool operator==(const CKey& a, const CKey& b)
{
    // Two unset keys with different flags are unequal, and ClearKey does not reset the flag. The
    // size test keeps null pointers away from memcmp.
    return a.m_compressed == b.m_compressed && a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void CKey::MakeKeyData()
{
    // Existing storage keeps its old contents, so callers must overwrite all 32 bytes or clear the
    // key.
    if (!m_keydata) m_keydata = make_secure_unique<std::array<unsigned char, 32>>();
}

bool CKey::IsValidSecretBytes(std::span<const unsigned char> secret)
{
    // The length comes first because secp256k1_ec_seckey_verify reads 32 bytes whatever the span's
    // size.
    return secret.size() == 32 && secp256k1_ec_seckey_verify(KeySignCtx(), secret.data());
}

void CKey::SetSecretBytes(std::span<const unsigned char> secret, bool compressed)
{
    // A refused secret also drops the key held before, so a caller cannot go on with the old one
    // by mistake.
    if (!IsValidSecretBytes(secret)) {
        ClearKey();
        return;
    }
    MakeKeyData();
    std::memcpy(m_keydata->data(), secret.data(), 32);
    m_compressed = compressed;
}

void CKey::GenerateNew(bool compressed)
{
    MakeKeyData();
    // Invalid draws are thrown away rather than reduced, which keeps the secret uniform. A second
    // round is extremely rare, as the order is close to 2^256.
    do {
        GetStrongRandomBytes(*m_keydata);
    } while (!IsValidSecretBytes(*m_keydata));
    m_compressed = compressed;
}

CKey MakeRandomKey(bool compressed)
{
    CKey key;
    key.GenerateNew(compressed);
    return key;
}

CPubKey CKey::ComputePubKey() const
{
    assert(m_keydata);
    secp256k1_pubkey pubkey;
    const int created = secp256k1_ec_pubkey_create(KeySignCtx(), &pubkey, m_keydata->data());
    // The secret was validated when it was stored, so a failure here means a broken invariant, not
    // bad input.
    assert(created);
    unsigned char buf[CPubKey::SIZE];
    size_t len = sizeof(buf);
    secp256k1_ec_pubkey_serialize(KeySignCtx(), buf, &len, &pubkey,
                                  m_compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    assert(len == (m_compressed ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE));
    CPubKey result{std::span<const unsigned char>{buf, len}};
    assert(result.IsValid());
    return result;
}

bool CKey::SignEcdsa(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case) const
{
    if (!m_keydata) return false;
    return SignEcdsaUnchecked(hash, sig, grind, test_case);
}

bool CKey::SignEcdsaUnchecked(const uint256& hash, std::vector<unsigned char>& sig, bool grind,
                              uint32_t test_case) const
{
    assert(m_keydata);
    sig.resize(CPubKey::SIGNATURE_SIZE);
    size_t siglen = CPubKey::SIGNATURE_SIZE;
    unsigned char extra_entropy[32] = {0};
    WriteLE32(extra_entropy, test_case);
    secp256k1_ecdsa_signature signature;
    // With grind set, the first attempt has no extra entropy and test_case plays no part. With
    // grind clear, test_case 0 gives the plain RFC 6979 signature.
    int ok = secp256k1_ecdsa_sign(KeySignCtx(), &signature, hash.data(), m_keydata->data(),
                                  secp256k1_nonce_function_rfc6979,
                                  (!grind && test_case) ? extra_entropy : nullptr);
    uint32_t counter = 0;
    // The nonce is deterministic, so signing again needs different entropy to get another R. The
    // counter starts at 1 and overwrites the 4 bytes that held test_case. About half of all R
    // values are low, so the average is two signings.
    while (ok && grind && !KeyHasLowR(signature)) {
        WriteLE32(extra_entropy, ++counter);
        ok = secp256k1_ecdsa_sign(KeySignCtx(), &signature, hash.data(), m_keydata->data(),
                                  secp256k1_nonce_function_rfc6979, extra_entropy);
    }
    assert(ok);
    secp256k1_ecdsa_signature_serialize_der(KeySignCtx(), sig.data(), &siglen, &signature);
    // DER length varies with R and S, so the buffer starts at the maximum and is cut to what was
    // written.
    sig.resize(siglen);
    // A fault in the library or in memory must not hand out a signature that does not verify.
    secp256k1_pubkey pubkey;
    const int created = secp256k1_ec_pubkey_create(KeySignCtx(), &pubkey, m_keydata->data());
    assert(created);
    const int verified = secp256k1_ecdsa_verify(secp256k1_context_static, &signature, hash.data(), &pubkey);
    assert(verified);
    return true;
}

bool CKey::SignCompact(const uint256& hash, std::vector<unsigned char>& sig) const
{
    if (!m_keydata) return false;
    sig.resize(CPubKey::COMPACT_SIGNATURE_SIZE);
    int rec = -1;
    secp256k1_ecdsa_recoverable_signature rsig;
    const int signed_ok = secp256k1_ecdsa_sign_recoverable(KeySignCtx(), &rsig, hash.data(), m_keydata->data(),
                                                           secp256k1_nonce_function_rfc6979, nullptr);
    assert(signed_ok);
    const int serialized =
        secp256k1_ecdsa_recoverable_signature_serialize_compact(KeySignCtx(), &sig[1], &rec, &rsig);
    assert(serialized);
    assert(rec != -1);
    // The recovery id is 0 to 3, so the header runs from 27 to 34: id 1 gives 28 for an
    // uncompressed key and 32 for a compressed one.
    sig[0] = static_cast<unsigned char>(27 + rec + (m_compressed ? 4 : 0));
    secp256k1_pubkey pubkey;
    const int created = secp256k1_ec_pubkey_create(KeySignCtx(), &pubkey, m_keydata->data());
    assert(created);
    secp256k1_pubkey recovered;
    // Recovering the key tests the recovery id as well as R and S; a plain verification would not
    // notice a wrong id.
    const int recovered_ok = secp256k1_ecdsa_recover(secp256k1_context_static, &recovered, &rsig, hash.data());
    assert(recovered_ok);
    const int cmp = secp256k1_ec_pubkey_cmp(secp256k1_context_static, &pubkey, &recovered);
    assert(cmp == 0);
    return true;
}

Bip340KeyPair::Bip340KeyPair(const CKey& key, const uint256* merkle_root)
{
    if (!key.IsValid()) return;
    m_keypair = make_secure_unique<std::array<unsigned char, 96>>();
    auto* keypair = reinterpret_cast<secp256k1_keypair*>(m_keypair->data());
    bool ok = secp256k1_keypair_create(KeySignCtx(), keypair, key.data());
    if (ok && merkle_root) {
        secp256k1_xonly_pubkey pubkey;
        // The tweak hash commits to the untweaked x-only key, so that key must be read before the
        // pair is changed in place.
        const int got = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair);
        assert(got);
        unsigned char pubkey_bytes[32];
        const int serialized = secp256k1_xonly_pubkey_serialize(secp256k1_context_static, pubkey_bytes, &pubkey);
        assert(serialized);
        const uint256 tweak = XOnlyPublicKey(pubkey_bytes).ComputeTapTweakHash(
            merkle_root->IsNull() ? nullptr : merkle_root);
        ok = secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, keypair, tweak.data());
    }
    // Dropping the storage makes IsValid false, so a pair whose tweak failed cannot be used for
    // signing.
    if (!ok) m_keypair.reset();
}

bool Bip340KeyPair::SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const
{
    assert(sig.size() == 64);
    if (!m_keypair) return false;
    const auto* keypair = reinterpret_cast<const secp256k1_keypair*>(m_keypair->data());
    bool ok = secp256k1_schnorrsig_sign32(KeySignCtx(), sig.data(), hash.data(), keypair, aux.data());
    if (ok) {
        secp256k1_xonly_pubkey pubkey;
        // The public key is read from the pair itself, so for a tweaked pair the check runs
        // against the tweaked key.
        ok = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair) &&
             secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), hash.data(), 32, &pubkey);
    }
    if (!ok) CleanseMemory(sig.data(), sig.size());
    return ok;
}

Bip340KeyPair CKey::MakeBip340KeyPair(const uint256* merkle_root) const { return Bip340KeyPair{*this, merkle_root}; }

bool CKey::SignSchnorrTweaked(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root,
                              const uint256& aux) const
{
    const Bip340KeyPair keypair = MakeBip340KeyPair(merkle_root);
    if (!keypair.IsValid()) {
        assert(sig.size() == 64);
        CleanseMemory(sig.data(), sig.size());
        return false;
    }
    return keypair.SignSchnorr(hash, sig, aux);
}

EllSwiftKey CKey::CreateEllSwiftPubKey(std::span<const std::byte> entropy) const
{
    assert(m_keydata);
    assert(entropy.size() == 32);
    std::array<std::byte, EllSwiftKey::SIZE> encoding;
    const int created = secp256k1_ellswift_create(KeySignCtx(), reinterpret_cast<unsigned char*>(encoding.data()),
                                                  m_keydata->data(),
                                                  reinterpret_cast<const unsigned char*>(entropy.data()));
    assert(created);
    return EllSwiftKey{encoding};
}

EllSwiftSecret CKey::ComputeEllSwiftSecret(const EllSwiftKey& theirs, const EllSwiftKey& ours, bool initiating) const
{
    assert(m_keydata);
    EllSwiftSecret secret;
    // The library takes the initiator's encoding first, then the caller's side. The initiator
    // passes (ours, theirs, 0) and the responder (theirs, ours, 1), so both hash the encodings in
    // the same order and reach the same secret.
    const auto* a = reinterpret_cast<const unsigned char*>((initiating ? ours : theirs).data().data());
    const auto* b = reinterpret_cast<const unsigned char*>((initiating ? theirs : ours).data().data());
    const int ok = secp256k1_ellswift_xdh(KeySignCtx(), reinterpret_cast<unsigned char*>(secret.data()), a, b,
                                          m_keydata->data(), initiating ? 0 : 1,
                                          secp256k1_ellswift_xdh_hash_function_bip324, nullptr);
    assert(ok);
    return secret;
}

SecureBytes CKey::ExportDer() const
{
    assert(m_keydata);
    SecureBytes der(SIZE);
    size_t len = der.size();
    const bool ok = KeyExportDerSecret(m_keydata->data(), m_compressed, der.data(), len);
    assert(ok);
    der.resize(len);
    return der;
}

bool CKey::LoadChecked(const SecureBytes& der, const CPubKey& pubkey, bool skip_check)
{
    // Parsing writes straight into locked storage, so the secret passes through no ordinary buffer
    // here.
    MakeKeyData();
    if (!KeyImportDerSecret(m_keydata->data(), der.data(), der.size())) {
        ClearKey();
        return false;
    }
    // KeyImportDerSecret does not read which form was stored, so pubkey supplies it. It must be
    // set before MatchesPubKey, which compares the flag.
    m_compressed = pubkey.IsCompressed();
    if (skip_check) return true;
    // A mismatch returns false with the key still loaded.
    return MatchesPubKey(pubkey);
}

bool CKey::MatchesPubKey(const CPubKey& pubkey) const
{
    if (pubkey.IsCompressed() != m_compressed || !m_keydata) return false;
    unsigned char rnd[8];
    GetRandomBytes(rnd);
    const uint256 hash = Hash(std::as_bytes(std::span{KEY_MATCH_TEXT}), std::as_bytes(std::span{rnd}));
    // One plain signature verified under the given key is the whole proof: the signature is never shown, so it
    // needs neither the low-R grinding nor the signer's own verification of SignEcdsa, which would triple the
    // cost of every key a wallet generates or imports.
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(KeySignCtx(), &sig, hash.data(), m_keydata->data(), secp256k1_nonce_function_rfc6979,
                              nullptr)) {
        return false;
    }
    secp256k1_pubkey parsed;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &parsed, pubkey.data(), pubkey.size())) return false;
    // The library verifies low-S signatures only, and its signer produces just those, so no
    // normalising step is needed.
    return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.data(), &parsed);
}

bool CKey::DeriveChild(CKey& child, ChainCode& child_cc, unsigned int n, const ChainCode& cc,
                       const CPubKey* parent_pubkey) const
{
    assert(IsValid());
    assert(IsCompressed());
    SecureBytes out(64);
    // Child 0x7FFFFFFF is the last normal one and 0x80000000 the first hardened one. A normal step
    // hashes the public key, so it can be followed without the secret; a hardened step hashes a
    // zero byte and the secret. Both supply 33 bytes.
    if ((n >> 31) == 0) {
        const CPubKey pubkey = parent_pubkey ? *parent_pubkey : ComputePubKey();
        assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
        Bip32ChildHash(cc.data(), n, pubkey[0], pubkey.begin() + 1, out.data());
    } else {
        assert(size() == 32);
        Bip32ChildHash(cc.data(), n, 0, m_keydata->data(), out.data());
    }
    // The right half of the hash is the child's chain code, the left half the tweak. cc is no
    // longer needed here, so child_cc may be the same object.
    std::memcpy(child_cc.data(), out.data() + 32, 32);
    child.MakeKeyData();
    *child.m_keydata = *m_keydata;
    child.m_compressed = true;
    // The child secret is parent plus tweak modulo the group order, added in place. A tweak at or
    // above the order or a zero sum is refused; child_cc has been overwritten by then.
    if (!secp256k1_ec_seckey_tweak_add(KeySignCtx(), child.m_keydata->data(), out.data())) {
        child.ClearKey();
        return false;
    }
    return true;
}

void EccSigningContextStart()
{
    assert(secp256k1_context_sign == nullptr);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    assert(ctx != nullptr);
    {
        // Randomising the context blinds the secret-dependent steps against side channels.
        SecureBytes seed(32);
        GetRandomBytes(seed);
        const int ret = secp256k1_context_randomize(ctx, seed.data());
        assert(ret);
    }
    // Published only after randomising, so KeySignCtx never returns a context that is not yet
    // blinded.
    secp256k1_context_sign = ctx;
}

void EccSigningContextStop()
{
    secp256k1_context* ctx = secp256k1_context_sign;
    // Cleared before the destroy call, so a later KeySignCtx asserts instead of returning a
    // dangling pointer. No lock is taken: signing in other threads must have ended.
    secp256k1_context_sign = nullptr;
    if (ctx) secp256k1_context_destroy(ctx);
}

bool EccSelfTest()
{
    const CKey key = MakeRandomKey(true);
    return key.MatchesPubKey(key.ComputePubKey());
}

void ExtPrivKey::SetFromSeed(std::span<const unsigned char> seed)
{
    SecureBytes out(64);
    HmacSha512{reinterpret_cast<const unsigned char*>(MASTER_KEY_HMAC_KEY.data()), MASTER_KEY_HMAC_KEY.size()}
        .Write(seed.data(), seed.size())
        .Finalize(out.data());
    // The checked setter is what leaves m_key unset for an unusable seed. The other fields are
    // filled in regardless, so callers test m_key.
    m_key.SetSecretBytes(std::span{out}.first(32), true);
    std::memcpy(m_chain_code.data(), out.data() + 32, 32);
    m_depth = 0;
    m_child = 0;
    m_parent_fingerprint = {};
}

bool ExtPrivKey::DeriveChild(ExtPrivKey& out, unsigned int n) const
{
    // The depth is one byte: 254 still gets a child at 255, but from 255 the sum would wrap to 0,
    // the depth of a master.
    if (m_depth == 255) return false;
    // One public key serves both the fingerprint and the HMAC input of a normal step.
    const CPubKey pubkey = m_key.ComputePubKey();
    const CKeyID id = pubkey.GetID();
    // These fields are written before the derivation, so out is partly updated when the tweak is
    // refused.
    out.m_depth = static_cast<uint8_t>(m_depth + 1);
    std::memcpy(out.m_parent_fingerprint.data(), id.data(), 4);
    out.m_child = n;
    return m_key.DeriveChild(out.m_key, out.m_chain_code, n, m_chain_code, &pubkey);
}

ExtPubKey ExtPrivKey::ToPublic() const
{
    ExtPubKey result;
    result.nDepth = m_depth;
    result.vchFingerprint = m_parent_fingerprint;
    result.nChild = m_child;
    // With the chain code, the holder of the result can derive normal children, but not hardened
    // ones, which need the secret.
    result.chaincode = m_chain_code;
    result.pubkey = m_key.ComputePubKey();
    return result;
}

void ExtPrivKey::EncodeBytes(unsigned char code[BIP32_EXTKEY_SIZE]) const
{
    assert(m_key.size() == 32);
    // Offsets: depth 0, fingerprint 1, child number 5, chain code 9, zero byte 41, secret 42,
    // ending at 74. The zero byte pads the secret to the 33 bytes of a compressed public key.
    code[0] = m_depth;
    std::memcpy(code + 1, m_parent_fingerprint.data(), 4);
    WriteBE32(code + 5, m_child);
    std::memcpy(code + 9, m_chain_code.data(), 32);
    code[41] = 0;
    std::memcpy(code + 42, m_key.data(), 32);
}

void ExtPrivKey::DecodeBytes(const unsigned char code[BIP32_EXTKEY_SIZE])
{
    m_depth = code[0];
    std::memcpy(m_parent_fingerprint.data(), code + 1, 4);
    m_child = ReadBE32(code + 5);
    std::memcpy(m_chain_code.data(), code + 9, 32);
    m_key.SetSecretBytes(std::span{code + 42, 32}, true);
    // A master has no parent, so depth 0 with a child number or fingerprint contradicts itself.
    // The fields already read stay in place when the key is dropped.
    const bool bad_master =
        m_depth == 0 && (m_child != 0 || m_parent_fingerprint != std::array<unsigned char, 4>{});
    if (code[41] != 0 || bad_master) m_key.ClearKey();
}
