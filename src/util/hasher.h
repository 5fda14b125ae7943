#ifndef ORRINDEL_UTIL_HASHER_H
#define ORRINDEL_UTIL_HASHER_H

#include <crypto/siphash.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/* Salted hash functions for unordered containers keyed by data that peers choose (transaction
 * ids, outpoints, scripts): with keys drawn at random when the table is built, nobody can craft
 * keys that collide in the table. The keys are fixed at construction; the hashers are immutable
 * afterwards and may be used from any thread. Constructing one draws from the process random
 * generator, which is safe from any thread. */

/** Hashes a transaction id (or any uint256) with SipHash-2-4. */
class TxidSipHasher
{
public:
    TxidSipHasher();
    size_t operator()(const uint256& txid) const noexcept { return SipHash24OfHash(m_k0, m_k1, txid); }

private:
    const uint64_t m_k0, m_k1;
};

/** SipHash-2-4 of a typed transaction id (anything with ToUint256) under keys drawn when the hasher is made. */
template <typename Id>
class SaltedIdHasher
{
    TxidSipHasher m_hasher;

public:
    size_t operator()(const Id& id) const noexcept { return m_hasher(id.ToUint256()); }
};

/** Hashes an outpoint (its 32-byte transaction id `hash` and 32-bit output index `n`) as one
 *  36-byte SipHash-2-4 message. The deterministic form uses a fixed key pair, giving the same
 *  table layout in every run. */
class OutPointSipHasher
{
public:
    explicit OutPointSipHasher(bool deterministic = false);

    template <typename OutPoint>
    size_t operator()(const OutPoint& outpoint) const noexcept
    {
        return SipHash24OfHashWithExtra(m_k0, m_k1, AsUint256(outpoint.hash), outpoint.n);
    }

private:
    // The outpoint's id may be a plain uint256 or a typed transaction id wrapping one.
    static const uint256& AsUint256(const uint256& id) { return id; }
    template <typename Id>
        requires requires(const Id& id) { id.ToUint256(); }
    static const uint256& AsUint256(const Id& id)
    {
        return id.ToUint256();
    }

    const uint64_t m_k0, m_k1;
};

/** Hashes any byte string (scripts, by their bytes). */
class BytesSipHasher
{
public:
    BytesSipHasher();
    size_t operator()(std::span<const unsigned char> bytes) const noexcept;

private:
    const uint64_t m_k0, m_k1;
};

/** Hashes a byte vector; the same function as BytesSipHasher over the vector's bytes. */
class ByteVectorSipHasher
{
public:
    ByteVectorSipHasher() = default;
    size_t operator()(const std::vector<unsigned char>& bytes) const noexcept { return m_bytes(bytes); }

private:
    BytesSipHasher m_bytes;
};

#endif // ORRINDEL_UTIL_HASHER_H
