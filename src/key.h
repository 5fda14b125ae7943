// Private keys of the node and the wallet: secp256k1 secrets in locked memory, their public keys, ECDSA (low-R),
// compact recoverable and BIP 340 signatures, the ElligatorSwift key exchange of the encrypted transport, the DER
// form of old wallet records, BIP 32 extended private keys, and the one process-wide signing context that every
// operation on a secret uses.

#ifndef ORRINDEL_KEY_H
#define ORRINDEL_KEY_H

#include <pubkey.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/** Bytes in locked memory, wiped when released: DER keys and other secret buffers. */
using SecureBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** The 32-byte shared secret of an ElligatorSwift key exchange. */
using EllSwiftSecret = std::array<std::byte, 32>;

class Bip340KeyPair;

/**
 * A secp256k1 private key: 32 secret bytes in locked memory (null when there is no key) and whether its public key
 * is used in the compressed form. When set, the secret is always valid (non-zero, below the group order). Copies are
 * deep; every copy wipes its bytes when cleared or destroyed. Const methods may be called concurrently. Every
 * operation except the plain accessors needs the signing context (EccSigningContextStart).
 */
class CKey
{
public:
    /** Lengths of the two DER private-key forms. */
    static constexpr unsigned int SIZE = 279;
    static constexpr unsigned int COMPRESSED_SIZE = 214;

    CKey() = default;
    CKey(const CKey& other) { *this = other; }
    CKey(CKey&&) noexcept = default;
    CKey& operator=(const CKey& other);
    CKey& operator=(CKey&&) noexcept = default;

    friend bool operator==(const CKey& a, const CKey& b);

    bool IsValid() const { return static_cast<bool>(m_keydata); }
    bool IsCompressed() const { return m_compressed; }
    /** 32 when set, else 0. */
    unsigned int size() const { return m_keydata ? 32 : 0; }
    /** The secret bytes, or null. */
    const unsigned char* data() const { return m_keydata ? m_keydata->data() : nullptr; }
    const unsigned char* begin() const { return data(); }
    const unsigned char* end() const { return data() + size(); }

    /** Non-zero and below the group order. */
    static bool IsValidSecretBytes(std::span<const unsigned char> secret);
    /** Takes 32 valid secret bytes; anything else (another length, an invalid secret) leaves no key. */
    void SetSecretBytes(std::span<const unsigned char> secret, bool compressed);
    /** Drops and wipes the secret. */
    void ClearKey() { m_keydata.reset(); }

    /** A fresh secret from the strong random source. Throws std::bad_alloc without locked memory. */
    void GenerateNew(bool compressed);

    /** The public key in the chosen form; the key must be set (asserted). */
    CPubKey ComputePubKey() const;

    /**
     * DER ECDSA signature of hash with an RFC 6979 nonce. With grind set, re-signs with a counter as extra entropy
     * until R is low (its DER form needs no padding byte); with grind clear a non-zero test_case is extra entropy.
     * Verified before it is returned. False only when there is no key.
     */
    bool SignEcdsa(const uint256& hash, std::vector<unsigned char>& sig, bool grind = true,
                   uint32_t test_case = 0) const;
    /** SignEcdsa for a key known to be set (asserted). */
    bool SignEcdsaUnchecked(const uint256& hash, std::vector<unsigned char>& sig, bool grind = true,
                            uint32_t test_case = 0) const;

    /** 65-byte recoverable signature: header 27 + recovery id (+ 4 for a compressed key), then R and S. False when
     *  there is no key. */
    bool SignCompact(const uint256& hash, std::vector<unsigned char>& sig) const;

    /**
     * BIP 340 signature into sig (64 bytes, asserted). merkle_root null: the untweaked key; pointing to 32 zero bytes:
     * the key tweaked by its own x-only key; otherwise tweaked by key and root. On failure sig is all zero.
     */
    bool SignSchnorrTweaked(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root,
                            const uint256& aux) const;
    /** The (possibly tweaked) key pair for SignSchnorrTweaked; invalid when the key is unset or the tweak fails. */
    Bip340KeyPair MakeBip340KeyPair(const uint256* merkle_root) const;

    /** Our ElligatorSwift public key from 32 bytes of entropy (asserted, as is a set key). */
    EllSwiftKey CreateEllSwiftPubKey(std::span<const std::byte> entropy) const;
    /** The BIP 324 shared secret of the exchange; ours must be the encoding made from this key. */
    EllSwiftSecret ComputeEllSwiftSecret(const EllSwiftKey& theirs, const EllSwiftKey& ours, bool initiating) const;

    /** The SEC 1 DER private key with explicit curve parameters: 214 bytes compressed, 279 uncompressed. The key
     *  must be set (asserted). */
    SecureBytes ExportDer() const;
    /** Loads a DER private key; the compressed flag follows pubkey's form. Unless skip_check, true only when the
     *  key matches pubkey (MatchesPubKey). On a parse failure no key is left. */
    bool LoadChecked(const SecureBytes& der, const CPubKey& pubkey, bool skip_check);

    /** Signs a random challenge and verifies it with pubkey; false when the forms differ. */
    bool MatchesPubKey(const CPubKey& pubkey) const;

    /**
     * BIP 32 child of this key (set and compressed, asserted): child secret and chain code for child number n
     * (bit 31 hardened). parent_pubkey, when given, must be this key's public key; it saves the point
     * multiplication of a normal step. False (child cleared) when the tweak is refused.
     */
    bool DeriveChild(CKey& child, ChainCode& child_cc, unsigned int n, const ChainCode& cc,
                     const CPubKey* parent_pubkey = nullptr) const;

private:
    friend class Bip340KeyPair;

    /** Takes zeroed locked storage when there is none. */
    void MakeKeyData();

    secure_unique_ptr<std::array<unsigned char, 32>> m_keydata; // the secret, big-endian; null when no key
    bool m_compressed{false};
};

/** A new random key, as CKey::GenerateNew. */
CKey MakeRandomKey(bool compressed);

/**
 * A BIP 340 key pair (96 library bytes in locked memory) that lives for one signature. Not copyable.
 */
class Bip340KeyPair
{
public:
    Bip340KeyPair() = default;
    Bip340KeyPair(const CKey& key, const uint256* merkle_root);
    Bip340KeyPair(const Bip340KeyPair&) = delete;
    Bip340KeyPair& operator=(const Bip340KeyPair&) = delete;
    Bip340KeyPair(Bip340KeyPair&&) noexcept = default;
    Bip340KeyPair& operator=(Bip340KeyPair&&) noexcept = default;

    bool IsValid() const { return static_cast<bool>(m_keypair); }
    /** Signs and verifies; sig must be 64 bytes (asserted) and is all zero on failure. */
    bool SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const;

private:
    secure_unique_ptr<std::array<unsigned char, 96>> m_keypair; // secp256k1_keypair; null when invalid
};

/** Creates and randomises the process-wide signing context; only one may exist (asserted). */
void EccSigningContextStart();
/** Destroys the signing context; harmless when there is none. */
void EccSigningContextStop();
/** A fresh key signs a challenge that its public key verifies: the library and the context work. */
bool EccSelfTest();

/** Owns the process-wide signing context for its lifetime (the node context holds one). Not copyable. */
class EccSigningContext
{
public:
    EccSigningContext() { EccSigningContextStart(); }
    ~EccSigningContext() { EccSigningContextStop(); }
    EccSigningContext(const EccSigningContext&) = delete;
    EccSigningContext& operator=(const EccSigningContext&) = delete;
};

/** A BIP 32 extended private key. Plain value; its key lives in locked memory. */
struct ExtPrivKey {
    uint8_t m_depth{0};                               //!< 0 for a master key
    std::array<unsigned char, 4> m_parent_fingerprint{}; //!< first 4 bytes of the parent's key id; zero for a master
    uint32_t m_child{0};                              //!< child number this key was derived with (bit 31 hardened)
    ChainCode m_chain_code;
    CKey m_key; //!< always compressed when set

    /** The master key of seed: HMAC-SHA512 keyed "Vellnor seed". An unusable seed leaves the key unset. */
    void SetFromSeed(std::span<const unsigned char> seed);
    /** The child n into out; false at depth 255 or when the tweak is refused. */
    bool DeriveChild(ExtPrivKey& out, unsigned int n) const;
    /** The same for a caller that holds this key's public key (which must be m_key's), saving its computation. */
    bool DeriveChild(ExtPrivKey& out, unsigned int n, const CPubKey& pubkey) const;
    ExtPubKey ToPublic() const;
    /** The 74-byte BIP 32 form without version; the key must be set (asserted). */
    void EncodeBytes(unsigned char code[BIP32_EXTKEY_SIZE]) const;
    /** Reads the 74-byte form; the key ends up unset for a bad secret, a non-zero byte 41, or depth 0 with a parent
     *  fingerprint or child number. Callers test m_key.IsValid(). */
    void DecodeBytes(const unsigned char code[BIP32_EXTKEY_SIZE]);

    friend bool operator==(const ExtPrivKey& a, const ExtPrivKey& b)
    {
        return a.m_depth == b.m_depth && a.m_parent_fingerprint == b.m_parent_fingerprint && a.m_child == b.m_child &&
               a.m_chain_code == b.m_chain_code && a.m_key == b.m_key;
    }
};

#endif // ORRINDEL_KEY_H
