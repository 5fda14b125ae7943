#ifndef ORRINDEL_PUBKEY_H
#define ORRINDEL_PUBKEY_H

#include <serialize.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/** Hash160 (RIPEMD-160 of SHA-256) of a public key's bytes. */
class CKeyID : public uint160
{
public:
    CKeyID() = default;
    explicit CKeyID(const uint160& in) : uint160(in) {}
};

/** RIPEMD-160 of SHA-256 of the bytes. */
uint160 Hash160(std::span<const unsigned char> bytes);

using ChainCode = uint256;

/**
 * A secp256k1 public key in its 33-byte compressed, 65-byte uncompressed or 65-byte hybrid encoding; the first
 * byte decides the length. An invalid key has header 0xff. Holding a key does not prove it is on the curve
 * (ParsesOnCurve does). Plain value; const methods may be called concurrently. All curve work goes through the
 * library's static (verification-only) context.
 */
class CPubKey
{
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    static constexpr unsigned int SIGNATURE_SIZE = 72;
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

    /** 33 for 0x02/0x03, 65 for 0x04/0x06/0x07, else 0. */
    static constexpr unsigned int SizeForHeader(unsigned char header)
    {
        if (header == 2 || header == 3) return COMPRESSED_SIZE;
        if (header == 4 || header == 6 || header == 7) return SIZE;
        return 0;
    }

    CPubKey() { Invalidate(); }
    /** Takes the bytes when their length matches the header, else the key is invalid. */
    explicit CPubKey(std::span<const uint8_t> bytes) { Set(bytes.begin(), bytes.end()); }

    template <typename It>
    void Set(It first, It last)
    {
        const size_t len = last == first ? 0 : SizeForHeader(*first);
        if (len != 0 && len == static_cast<size_t>(last - first)) {
            std::copy(first, last, m_bytes.begin());
        } else {
            Invalidate();
        }
    }

    unsigned int size() const { return SizeForHeader(m_bytes[0]); }
    const unsigned char* data() const { return m_bytes.data(); }
    const unsigned char* begin() const { return m_bytes.data(); }
    const unsigned char* end() const { return m_bytes.data() + size(); }
    const unsigned char& operator[](unsigned int pos) const { return m_bytes[pos]; }

    /** The length is not 0 (the header is known); not a curve check. */
    bool IsValid() const { return size() > 0; }
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }
    /** The bytes are a point on the curve. */
    bool ParsesOnCurve() const;

    CKeyID GetID() const { return CKeyID(Hash160(std::span{begin(), size()})); }

    /** DER signature (laxly parsed, S normalised low first) valid for hash under this key. */
    bool VerifyEcdsa(const uint256& hash, std::span<const unsigned char> sig) const;
    /** The signature parses laxly and its S is already in the low half of the group order. */
    static bool SignatureIsLowS(std::span<const unsigned char> sig);
    /** Recovers the signer's key from a 65-byte compact signature (header 27 + recid, + 4 for compressed). */
    bool RecoverFromCompactSig(const uint256& hash, std::span<const unsigned char> sig);
    /** Rewrites this key in the 65-byte 0x04 form; false for an invalid or off-curve key. */
    bool ToUncompressed();
    /** BIP32 public child derivation. The key must be valid and compressed and child below 2^31 (asserted). */
    bool Derive(CPubKey& child, ChainCode& child_cc, unsigned int child_number, const ChainCode& cc) const;

    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.m_bytes[0] == b.m_bytes[0] && std::memcmp(a.m_bytes.data(), b.m_bytes.data(), a.size()) == 0;
    }
    /** Header first, then the key bytes over the left key's length. */
    friend bool operator<(const CPubKey& a, const CPubKey& b)
    {
        return a.m_bytes[0] < b.m_bytes[0] ||
               (a.m_bytes[0] == b.m_bytes[0] && std::memcmp(a.m_bytes.data(), b.m_bytes.data(), a.size()) < 0);
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const unsigned int len = size();
        ::WriteCompactSize(s, len);
        s.write(std::as_bytes(std::span{m_bytes.data(), len}));
    }
    /** A length above 65 skips that many bytes and leaves the key invalid; a length that does not match the header
     *  leaves it invalid too. A short stream throws std::ios_base::failure. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const uint64_t len = ::ReadCompactSize(s);
        if (len > SIZE) {
            s.ignore(len);
            Invalidate();
            return;
        }
        s.read(std::as_writable_bytes(std::span{m_bytes.data(), static_cast<size_t>(len)}));
        if (len == 0 || len != SizeForHeader(m_bytes[0])) Invalidate();
    }

private:
    void Invalidate() { m_bytes[0] = 0xff; }

    std::array<unsigned char, SIZE> m_bytes{};
};

/** A 32-byte BIP340 key: the x coordinate of a point whose y is even. Plain value. */
class XOnlyPublicKey
{
public:
    static constexpr size_t SIZE = 32;

    XOnlyPublicKey() = default;
    explicit XOnlyPublicKey(std::span<const unsigned char> bytes);
    /** The x coordinate of a compressed or uncompressed key (its header dropped). */
    explicit XOnlyPublicKey(const CPubKey& pubkey) : XOnlyPublicKey(std::span{pubkey.begin() + 1, 32}) {}

    /** BIP340 verification of a 32-byte message; the signature must be 64 bytes (asserted). */
    bool VerifySchnorr(const uint256& msg, std::span<const unsigned char> sig) const;
    /** The "TapTweak" tagged hash of the key, followed by the root when given. */
    uint256 ComputeTapTweakHash(const uint256* merkle_root) const;
    /** This key is the taproot output key of internal with the given root and parity. */
    bool MatchesTapTweak(const XOnlyPublicKey& internal, const uint256& merkle_root, bool parity) const;
    /** The tweaked output key and its parity, or nothing when the library refuses. */
    std::optional<std::pair<XOnlyPublicKey, bool>> ApplyTapTweak(const uint256* merkle_root) const;
    bool ParsesOnCurve() const;
    /** Key ids of 0x02||x and 0x03||x, in that order. */
    std::array<CKeyID, 2> CandidateKeyIds() const;
    CPubKey AsEvenCompressedKey() const;

    const unsigned char* data() const { return m_keydata.data(); }
    const unsigned char* begin() const { return m_keydata.begin(); }
    const unsigned char* end() const { return m_keydata.end(); }
    static constexpr size_t size() { return SIZE; }
    bool IsNull() const { return m_keydata.IsNull(); }

    friend bool operator==(const XOnlyPublicKey& a, const XOnlyPublicKey& b) { return a.m_keydata == b.m_keydata; }
    friend bool operator<(const XOnlyPublicKey& a, const XOnlyPublicKey& b) { return a.m_keydata < b.m_keydata; }

private:
    uint256 m_keydata;
};

/** A 64-byte ElligatorSwift encoding of a point, as exchanged by the encrypted transport. */
class EllSwiftKey
{
public:
    static constexpr size_t SIZE = 64;

    /** Exactly 64 bytes (asserted). */
    explicit EllSwiftKey(std::span<const std::byte> ellswift);

    /** The encoded point as a compressed key. */
    CPubKey Decode() const;

    std::span<const std::byte> data() const { return m_bytes; }

private:
    std::array<std::byte, SIZE> m_bytes;
};

inline constexpr size_t BIP32_EXTKEY_SIZE = 74;
inline constexpr size_t BIP32_EXTKEY_WITH_VERSION_SIZE = 78;

/** A BIP32 extended public key. Plain value. */
struct ExtPubKey {
    std::array<unsigned char, 4> version{};
    unsigned char nDepth{0};
    std::array<unsigned char, 4> vchFingerprint{};
    unsigned int nChild{0};
    ChainCode chaincode;
    CPubKey pubkey;

    /** The 74-byte form; the key must be compressed (asserted). */
    void EncodeBip32(unsigned char code[BIP32_EXTKEY_SIZE]) const;
    /** Reads the 74-byte form; the key ends up invalid for a bad header, an off-curve point, or depth 0 with a
     *  parent fingerprint or child number. Callers test pubkey.IsValid(). */
    void DecodeBip32(const unsigned char code[BIP32_EXTKEY_SIZE]);
    void EncodeBip32Versioned(unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE]) const;
    void DecodeBip32Versioned(const unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE]);
    /** Public child derivation; false at depth 255 or when the library refuses the tweak. */
    bool DeriveChild(ExtPubKey& out, unsigned int child_number) const;

    friend bool operator==(const ExtPubKey& a, const ExtPubKey& b)
    {
        return a.nDepth == b.nDepth && a.vchFingerprint == b.vchFingerprint && a.nChild == b.nChild &&
               a.chaincode == b.chaincode && a.pubkey == b.pubkey;
    }
    /** Public keys in CPubKey order, then the chain codes. */
    friend bool operator<(const ExtPubKey& a, const ExtPubKey& b)
    {
        if (a.pubkey < b.pubkey) return true;
        if (b.pubkey < a.pubkey) return false;
        return std::memcmp(a.chaincode.data(), b.chaincode.data(), 32) < 0;
    }
};

#endif // ORRINDEL_PUBKEY_H
