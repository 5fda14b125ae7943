#ifndef ORRINDEL_ARITH_UINT256_H
#define ORRINDEL_ARITH_UINT256_H

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

/** The one error of fixed-width integer arithmetic: division by zero. */
class uint_error : public std::runtime_error
{
public:
    explicit uint_error(const std::string& str) : std::runtime_error(str) {}
};

/**
 * Unsigned integer of BITS bits (a multiple of 32) held as BITS/32 little-endian 32-bit words, word 0 least
 * significant, so its byte image is the number in little-endian order. All arithmetic is modulo 2^BITS; the only
 * failure is division by zero. Plain value; no heap, no locking.
 */
template <unsigned int BITS>
class fixed_uint
{
protected:
    static_assert(BITS / 32 > 0 && BITS % 32 == 0, "width must be a multiple of 32 bits");
    static constexpr int WIDTH = BITS / 32;
    uint32_t pn[WIDTH];

public:
    constexpr fixed_uint()
    {
        for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    }

    constexpr fixed_uint(uint64_t b)
    {
        pn[0] = uint32_t(b);
        pn[1] = uint32_t(b >> 32);
        for (int i = 2; i < WIDTH; i++) pn[i] = 0;
    }

    fixed_uint& operator=(uint64_t b)
    {
        *this = fixed_uint(b);
        return *this;
    }

    fixed_uint operator~() const
    {
        fixed_uint ret;
        for (int i = 0; i < WIDTH; i++) ret.pn[i] = ~pn[i];
        return ret;
    }

    /** Two's complement: -0 is 0, -1 is 2^BITS - 1. */
    fixed_uint operator-() const
    {
        fixed_uint ret = ~*this;
        ++ret;
        return ret;
    }

    double getdouble() const;

    fixed_uint& operator^=(const fixed_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] ^= b.pn[i];
        return *this;
    }
    fixed_uint& operator&=(const fixed_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] &= b.pn[i];
        return *this;
    }
    fixed_uint& operator|=(const fixed_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] |= b.pn[i];
        return *this;
    }
    /** Words 0 and 1 only. */
    fixed_uint& operator^=(uint64_t b)
    {
        pn[0] ^= uint32_t(b);
        pn[1] ^= uint32_t(b >> 32);
        return *this;
    }
    fixed_uint& operator|=(uint64_t b)
    {
        pn[0] |= uint32_t(b);
        pn[1] |= uint32_t(b >> 32);
        return *this;
    }

    /** Bits shifted past either end are lost; a shift of BITS or more gives zero. */
    fixed_uint& operator<<=(unsigned int shift);
    fixed_uint& operator>>=(unsigned int shift);

    fixed_uint& operator+=(const fixed_uint& b)
    {
        uint64_t carry = 0;
        for (int i = 0; i < WIDTH; i++) {
            const uint64_t n = carry + pn[i] + b.pn[i];
            pn[i] = uint32_t(n);
            carry = n >> 32;
        }
        return *this;
    }
    fixed_uint& operator-=(const fixed_uint& b)
    {
        *this += -b;
        return *this;
    }
    fixed_uint& operator+=(uint64_t b) { return *this += fixed_uint(b); }
    fixed_uint& operator-=(uint64_t b) { return *this += -fixed_uint(b); }

    fixed_uint& operator*=(uint32_t b32);
    fixed_uint& operator*=(const fixed_uint& b);
    /** Long division; a zero divisor throws uint_error "Division by zero" after clearing this to zero. */
    fixed_uint& operator/=(const fixed_uint& b);

    /** In-place product with a 32-bit value, modulo 2^BITS. */
    fixed_uint& MultiplyUint32(uint32_t b32) { return *this *= b32; }

    fixed_uint& operator++()
    {
        int i = 0;
        while (i < WIDTH && ++pn[i] == 0) i++;
        return *this;
    }
    fixed_uint operator++(int)
    {
        const fixed_uint ret = *this;
        ++(*this);
        return ret;
    }
    fixed_uint& operator--()
    {
        int i = 0;
        while (i < WIDTH && --pn[i] == std::numeric_limits<uint32_t>::max()) i++;
        return *this;
    }
    fixed_uint operator--(int)
    {
        const fixed_uint ret = *this;
        --(*this);
        return ret;
    }

    /** -1, 0 or 1, comparing from the most significant word down as unsigned numbers. */
    int CompareTo(const fixed_uint& b) const;
    /** True when the value fits 64 bits and equals b. */
    bool EqualsUint64(uint64_t b) const;

    friend fixed_uint operator+(const fixed_uint& a, const fixed_uint& b) { return fixed_uint(a) += b; }
    friend fixed_uint operator-(const fixed_uint& a, const fixed_uint& b) { return fixed_uint(a) -= b; }
    friend fixed_uint operator*(const fixed_uint& a, const fixed_uint& b) { return fixed_uint(a) *= b; }
    friend fixed_uint operator/(const fixed_uint& a, const fixed_uint& b) { return fixed_uint(a) /= b; }
    friend fixed_uint operator|(const fixed_uint& a, const fixed_uint& b) { return fixed_uint(a) |= b; }
    friend fixed_uint operator&(const fixed_uint& a, const fixed_uint& b) { return fixed_uint(a) &= b; }
    friend fixed_uint operator^(const fixed_uint& a, const fixed_uint& b) { return fixed_uint(a) ^= b; }
    friend fixed_uint operator>>(const fixed_uint& a, int shift) { return fixed_uint(a) >>= unsigned(shift); }
    friend fixed_uint operator<<(const fixed_uint& a, int shift) { return fixed_uint(a) <<= unsigned(shift); }
    friend fixed_uint operator*(const fixed_uint& a, uint32_t b) { return fixed_uint(a) *= b; }
    friend bool operator==(const fixed_uint& a, const fixed_uint& b) { return std::memcmp(a.pn, b.pn, sizeof(a.pn)) == 0; }
    friend bool operator>(const fixed_uint& a, const fixed_uint& b) { return a.CompareTo(b) > 0; }
    friend bool operator<(const fixed_uint& a, const fixed_uint& b) { return a.CompareTo(b) < 0; }
    friend bool operator>=(const fixed_uint& a, const fixed_uint& b) { return a.CompareTo(b) >= 0; }
    friend bool operator<=(const fixed_uint& a, const fixed_uint& b) { return a.CompareTo(b) <= 0; }
    friend bool operator==(const fixed_uint& a, uint64_t b) { return a.EqualsUint64(b); }

    /** 2 x BITS/8 lower-case hex digits, most significant first (the text of the blob with the same bytes). */
    std::string GetHex() const;
    std::string ToString() const { return GetHex(); }

    static constexpr unsigned int size() { return BITS / 8; }

    /** 1 + the index of the highest set bit; 0 for zero. */
    unsigned int bits() const;

    uint64_t GetLow64() const { return pn[0] | uint64_t(pn[1]) << 32; }

    /** The 32-bit word at index i (word 0 least significant). */
    uint32_t GetWord(int i) const { return pn[i]; }
    void SetWord(int i, uint32_t v) { pn[i] = v; }
};

/** 256-bit unsigned integer: proof-of-work targets and accumulated chain work. */
class arith_uint256 : public fixed_uint<256>
{
public:
    constexpr arith_uint256() = default;
    constexpr arith_uint256(const fixed_uint<256>& b) : fixed_uint<256>(b) {}
    constexpr arith_uint256(uint64_t b) : fixed_uint<256>(b) {}
};

extern template class fixed_uint<256>;

#endif // ORRINDEL_ARITH_UINT256_H
