#include <arith_uint256.h>

#include <crypto/hex_base.h>

#include <algorithm>
#include <bit>
#include <cstring>

template <unsigned int BITS>
fixed_uint<BITS>& fixed_uint<BITS>::operator<<=(unsigned int shift)
{
    fixed_uint a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    const unsigned int k = shift / 32;
    const unsigned int s = shift % 32;
    for (int i = 0; i < WIDTH; i++) {
        if (i + k + 1 < unsigned(WIDTH) && s != 0) pn[i + k + 1] |= (a.pn[i] >> (32 - s));
        if (i + k < unsigned(WIDTH)) pn[i + k] |= (a.pn[i] << s);
    }
    return *this;
}

template <unsigned int BITS>
fixed_uint<BITS>& fixed_uint<BITS>::operator>>=(unsigned int shift)
{
    fixed_uint a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    const unsigned int k = shift / 32;
    const unsigned int s = shift % 32;
    for (int i = 0; i < WIDTH; i++) {
        if (i >= int(k) + 1 && s != 0 && k < unsigned(WIDTH)) pn[i - k - 1] |= (a.pn[i] << (32 - s));
        if (i >= int(k) && k < unsigned(WIDTH)) pn[i - k] |= (a.pn[i] >> s);
    }
    return *this;
}

template <unsigned int BITS>
fixed_uint<BITS>& fixed_uint<BITS>::operator*=(uint32_t b32)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; i++) {
        const uint64_t n = carry + uint64_t(b32) * pn[i];
        pn[i] = uint32_t(n);
        carry = n >> 32;
    }
    return *this;
}

template <unsigned int BITS>
fixed_uint<BITS>& fixed_uint<BITS>::operator*=(const fixed_uint& b)
{
    fixed_uint a;
    for (int j = 0; j < WIDTH; j++) {
        uint64_t carry = 0;
        for (int i = 0; i + j < WIDTH; i++) {
            const uint64_t n = carry + a.pn[i + j] + uint64_t(pn[j]) * b.pn[i];
            a.pn[i + j] = uint32_t(n);
            carry = n >> 32;
        }
    }
    *this = a;
    return *this;
}

template <unsigned int BITS>
fixed_uint<BITS>& fixed_uint<BITS>::operator/=(const fixed_uint& b)
{
    fixed_uint div = b;     // copied first: b may be *this
    fixed_uint num = *this; // the dividend, reduced to the remainder
    *this = 0;              // the quotient
    const int num_bits = int(num.bits());
    const int div_bits = int(div.bits());
    if (div_bits == 0) throw uint_error("Division by zero");
    if (div_bits > num_bits) return *this;
    int shift = num_bits - div_bits;
    div <<= unsigned(shift);
    while (shift >= 0) {
        if (num >= div) {
            num -= div;
            pn[shift / 32] |= (1U << (shift & 31));
        }
        div >>= 1;
        shift--;
    }
    return *this;
}

template <unsigned int BITS>
int fixed_uint<BITS>::CompareTo(const fixed_uint& b) const
{
    for (int i = WIDTH - 1; i >= 0; i--) {
        if (pn[i] < b.pn[i]) return -1;
        if (pn[i] > b.pn[i]) return 1;
    }
    return 0;
}

template <unsigned int BITS>
bool fixed_uint<BITS>::EqualsUint64(uint64_t b) const
{
    for (int i = WIDTH - 1; i >= 2; i--) {
        if (pn[i]) return false;
    }
    return pn[1] == (b >> 32) && pn[0] == (b & 0xfffffffful);
}

template <unsigned int BITS>
double fixed_uint<BITS>::getdouble() const
{
    // Word by word in this order; not a correctly rounded conversion, and callers rely on these exact roundings.
    double ret = 0.0;
    double fact = 1.0;
    for (int i = 0; i < WIDTH; i++) {
        ret += fact * pn[i];
        fact *= 4294967296.0;
    }
    return ret;
}

template <unsigned int BITS>
std::string fixed_uint<BITS>::GetHex() const
{
    uint8_t bytes[BITS / 8];
    for (int i = 0; i < WIDTH; i++) {
        for (int j = 0; j < 4; j++) bytes[BITS / 8 - 1 - (4 * i + j)] = uint8_t(pn[i] >> (8 * j));
    }
    return EncodeHex(std::span<const uint8_t>(bytes, sizeof(bytes)));
}

template <unsigned int BITS>
unsigned int fixed_uint<BITS>::bits() const
{
    for (int pos = WIDTH - 1; pos >= 0; pos--) {
        if (pn[pos]) return 32 * pos + (32 - unsigned(std::countl_zero(pn[pos])));
    }
    return 0;
}

template class fixed_uint<256>;
