#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <uint256.h>

#include <cassert>
#include <cstring>

namespace {

using u128 = unsigned __int128;

/** 2^3072 - p. */
constexpr uint64_t MAX_PRIME_DIFF = 1103717;

/** A 192-bit accumulator. */
struct Acc {
    uint64_t w0{0}, w1{0}, w2{0};

    void Add(u128 x)
    {
        const u128 low = (u128{w1} << 64 | w0) + x;
        w2 += low < x;
        w0 = static_cast<uint64_t>(low);
        w1 = static_cast<uint64_t>(low >> 64);
    }
    /** this += t * k for a small k (t below 2^192 / k). */
    void AddTimes(const Acc& t, uint64_t k)
    {
        const u128 p0 = u128{t.w0} * k, p1 = u128{t.w1} * k;
        Add(p0);
        const u128 mid = (u128{w2} << 64 | w1) + p1;
        w1 = static_cast<uint64_t>(mid);
        w2 = static_cast<uint64_t>(mid >> 64) + t.w2 * k;
    }
    uint64_t Extract()
    {
        const uint64_t low = w0;
        w0 = w1;
        w1 = w2;
        w2 = 0;
        return low;
    }
};

Uint3072 ElementToUint3072(std::span<const unsigned char> in)
{
    unsigned char hash[32];
    CSHA256().Write(in.data(), in.size()).Finalize(hash);
    unsigned char image[Uint3072::BYTE_SIZE];
    {
        ChaCha20BlockStream stream(std::as_bytes(std::span{hash}));
        stream.Keystream(std::as_writable_bytes(std::span{image}));
    } // the stream's destructor wipes its key
    return Uint3072(image);
}

} // namespace

Uint3072::Uint3072(std::span<const unsigned char> bytes)
{
    assert(bytes.size() == BYTE_SIZE);
    for (size_t i = 0; i < LIMBS; ++i) m_limbs[i] = ReadLE64(bytes.data() + 8 * i);
}

void Uint3072::SetOne()
{
    m_limbs[0] = 1;
    for (size_t i = 1; i < LIMBS; ++i) m_limbs[i] = 0;
}

bool Uint3072::ExceedsModulus() const
{
    if (m_limbs[0] < ~uint64_t{0} - (MAX_PRIME_DIFF - 1)) return false;
    for (size_t i = 1; i < LIMBS; ++i) {
        if (m_limbs[i] != ~uint64_t{0}) return false;
    }
    return true;
}

void Uint3072::SubtractModulus()
{
    uint64_t carry = MAX_PRIME_DIFF;
    for (size_t i = 0; i < LIMBS && carry; ++i) {
        const uint64_t before = m_limbs[i];
        m_limbs[i] += carry;
        carry = m_limbs[i] < before;
    }
}

void Uint3072::Multiply(const Uint3072& a)
{
    uint64_t result[LIMBS];
    Acc acc;
    for (size_t j = 0; j < LIMBS - 1; ++j) {
        // The part of the product above 2^3072 folds down by the factor 2^3072 mod p.
        Acc high;
        for (size_t i = j + 1; i < LIMBS; ++i) high.Add(u128{m_limbs[i]} * a.m_limbs[LIMBS + j - i]);
        acc.AddTimes(high, MAX_PRIME_DIFF);
        for (size_t i = 0; i <= j; ++i) acc.Add(u128{m_limbs[i]} * a.m_limbs[j - i]);
        result[j] = acc.Extract();
    }
    for (size_t i = 0; i < LIMBS; ++i) acc.Add(u128{m_limbs[i]} * a.m_limbs[LIMBS - 1 - i]);
    result[LIMBS - 1] = acc.Extract();

    // What is left above limb 47 folds down once more.
    uint64_t c0 = acc.w0, c1 = acc.w1;
    assert(acc.w2 == 0);
    Acc fold;
    fold.AddTimes(Acc{c0, c1, 0}, MAX_PRIME_DIFF);
    for (size_t j = 0; j < LIMBS; ++j) {
        fold.Add(result[j]);
        result[j] = fold.Extract();
    }
    c0 = fold.w0;
    c1 = fold.w1;
    assert(c1 == 0);
    assert(c0 == 0 || c0 == 1);

    std::memcpy(m_limbs, result, sizeof(m_limbs));
    if (ExceedsModulus()) SubtractModulus();
    if (c0) SubtractModulus();
}

Uint3072 Uint3072::ModularInverse() const
{
    // x^(p-2) by square-and-multiply; the exponent's limbs are all ones except the lowest.
    const uint64_t exponent_low = ~uint64_t{0} - (MAX_PRIME_DIFF + 1);
    Uint3072 result;
    for (size_t limb = LIMBS; limb-- > 0;) {
        const uint64_t bits = limb == 0 ? exponent_low : ~uint64_t{0};
        for (int bit = 63; bit >= 0; --bit) {
            result.Multiply(result);
            if ((bits >> bit) & 1) result.Multiply(*this);
        }
    }
    return result;
}

void Uint3072::DivideBy(const Uint3072& a)
{
    if (ExceedsModulus()) SubtractModulus();
    Uint3072 divisor = a;
    if (divisor.ExceedsModulus()) divisor.SubtractModulus();
    Multiply(divisor.ModularInverse());
    if (ExceedsModulus()) SubtractModulus();
}

void Uint3072::WriteLittleEndian(unsigned char out[BYTE_SIZE]) const
{
    for (size_t i = 0; i < LIMBS; ++i) WriteLE64(out + 8 * i, m_limbs[i]);
}

MuHash3072::MuHash3072(std::span<const unsigned char> in) : m_numerator(ElementToUint3072(in)) {}

MuHash3072& MuHash3072::Insert(std::span<const unsigned char> in)
{
    m_numerator.Multiply(ElementToUint3072(in));
    return *this;
}

MuHash3072& MuHash3072::Remove(std::span<const unsigned char> in)
{
    m_denominator.Multiply(ElementToUint3072(in));
    return *this;
}

MuHash3072& MuHash3072::Combine(const MuHash3072& other)
{
    m_numerator.Multiply(other.m_numerator);
    m_denominator.Multiply(other.m_denominator);
    return *this;
}

MuHash3072& MuHash3072::Subtract(const MuHash3072& other)
{
    m_numerator.Multiply(other.m_denominator);
    m_denominator.Multiply(other.m_numerator);
    return *this;
}

void MuHash3072::Finalize(uint256& out)
{
    m_numerator.DivideBy(m_denominator);
    m_denominator.SetOne();
    unsigned char bytes[Uint3072::BYTE_SIZE];
    m_numerator.WriteLittleEndian(bytes);
    CSHA256().Write(bytes, sizeof(bytes)).Finalize(out.data());
}

void MuHash3072::WriteBytes(unsigned char out[SERIALIZED_SIZE]) const
{
    m_numerator.WriteLittleEndian(out);
    m_denominator.WriteLittleEndian(out + Uint3072::BYTE_SIZE);
}

MuHash3072 MuHash3072::FromBytes(std::span<const unsigned char> bytes)
{
    assert(bytes.size() == SERIALIZED_SIZE);
    MuHash3072 m;
    m.m_numerator = Uint3072(bytes.first(Uint3072::BYTE_SIZE));
    m.m_denominator = Uint3072(bytes.subspan(Uint3072::BYTE_SIZE));
    return m;
}

bool MuHash3072::operator==(const MuHash3072& other) const
{
    return std::memcmp(m_numerator.Limbs(), other.m_numerator.Limbs(), Uint3072::BYTE_SIZE) == 0 &&
           std::memcmp(m_denominator.Limbs(), other.m_denominator.Limbs(), Uint3072::BYTE_SIZE) == 0;
}
