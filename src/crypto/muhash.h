#ifndef ORRINDEL_CRYPTO_MUHASH_H
#define ORRINDEL_CRYPTO_MUHASH_H

#include <cstddef>
#include <cstdint>
#include <span>

class uint256;

/** An unsigned 3072-bit number as 48 64-bit limbs, least significant first; arithmetic is modulo
 *  p = 2^3072 - 1103717 and brings results into 0..p-1. Byte form: 384 bytes, little-endian. */
class Uint3072
{
public:
    static constexpr size_t LIMBS = 48;
    static constexpr size_t BYTE_SIZE = 384;

    Uint3072() { SetOne(); }
    /** From exactly BYTE_SIZE little-endian bytes (not reduced). */
    explicit Uint3072(std::span<const unsigned char> bytes);

    void SetOne();
    /** this = this * a mod p; either operand may be at or above p. */
    void Multiply(const Uint3072& a);
    /** this = this / a mod p; a is not changed. */
    void DivideBy(const Uint3072& a);
    /** The inverse modulo p of this value (taken as lying in 0..p-1). */
    Uint3072 ModularInverse() const;
    bool ExceedsModulus() const;
    /** Adds 2^3072 - p modulo 2^3072: subtracts p once from a value at or above p. */
    void SubtractModulus();
    void WriteLittleEndian(unsigned char out[BYTE_SIZE]) const;

    const uint64_t* Limbs() const { return m_limbs; }

private:
    uint64_t m_limbs[LIMBS];
};

/** Multiplicative multiset hash over 3072-bit images modulo p: members can be inserted and removed
 *  in any order, and hashes of sets combined, before one Finalize. A plain value; one thread at a time.
 *  Serialised as 768 bytes: numerator then denominator, each in the byte form of Uint3072. */
class MuHash3072
{
public:
    static constexpr size_t SERIALIZED_SIZE = 2 * Uint3072::BYTE_SIZE;

    /** The empty set. */
    MuHash3072() = default;
    /** The set holding the one member `in`. */
    explicit MuHash3072(std::span<const unsigned char> in);

    MuHash3072& Insert(std::span<const unsigned char> in);
    MuHash3072& Remove(std::span<const unsigned char> in);
    /** The union of this multiset and `other`. */
    MuHash3072& Combine(const MuHash3072& other);
    /** The difference: undoes a Combine with `other`. */
    MuHash3072& Subtract(const MuHash3072& other);
    /** The 32-byte hash of the set; the object still represents the same set afterwards. */
    void Finalize(uint256& out);

    void WriteBytes(unsigned char out[SERIALIZED_SIZE]) const;
    static MuHash3072 FromBytes(std::span<const unsigned char> bytes);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char bytes[SERIALIZED_SIZE];
        WriteBytes(bytes);
        s.write(std::as_bytes(std::span{bytes}));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        unsigned char bytes[SERIALIZED_SIZE];
        s.read(std::as_writable_bytes(std::span{bytes}));
        *this = FromBytes(bytes);
    }

    bool operator==(const MuHash3072& other) const;

private:
    Uint3072 m_numerator;
    Uint3072 m_denominator;
};

#endif // ORRINDEL_CRYPTO_MUHASH_H
