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
    // Long division on 32-bit digits (Knuth's algorithm D): each quotient digit is estimated from the top two
    // digits of the remainder and the top digit of the divisor, corrected at most twice, then the product is
    // subtracted. Work scales and block proofs divide by compact targets on every header, so this runs per word,
    // not per bit.
    uint32_t u[WIDTH];
    uint32_t v[WIDTH];
    std::memcpy(u, pn, sizeof(u));
    std::memcpy(v, b.pn, sizeof(v)); // copied first: b may be *this
    *this = 0;                       // the quotient
    int n = WIDTH;
    while (n > 0 && v[n - 1] == 0) --n;
    if (n == 0) throw uint_error("Division by zero");
    int m = WIDTH;
    while (m > 0 && u[m - 1] == 0) --m;
    if (m < n) return *this;

    if (n == 1) {
        const uint64_t d = v[0];
        uint64_t rem = 0;
        for (int j = m - 1; j >= 0; --j) {
            const uint64_t cur = rem << 32 | u[j];
            pn[j] = uint32_t(cur / d);
            rem = cur % d;
        }
        return *this;
    }

    // Normalise so that the divisor's top digit has its high bit set; the dividend gains a digit.
    const int s = std::countl_zero(v[n - 1]);
    uint32_t vn[WIDTH];
    uint32_t un[WIDTH + 1];
    for (int i = n - 1; i > 0; --i) vn[i] = uint32_t(v[i] << s | uint64_t(v[i - 1]) >> (32 - s));
    vn[0] = v[0] << s;
    un[m] = uint32_t(uint64_t(u[m - 1]) >> (32 - s));
    for (int i = m - 1; i > 0; --i) un[i] = uint32_t(u[i] << s | uint64_t(u[i - 1]) >> (32 - s));
    un[0] = u[0] << s;

    constexpr uint64_t BASE = uint64_t{1} << 32;
    for (int j = m - n; j >= 0; --j) {
        const uint64_t top = uint64_t(un[j + n]) << 32 | un[j + n - 1];
        uint64_t qhat = top / vn[n - 1];
        uint64_t rhat = top % vn[n - 1];
        while (qhat >= BASE || qhat * vn[n - 2] > (rhat << 32 | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= BASE) break;
        }
        // un[j..j+n] -= qhat * vn, with the borrow carried as a signed 64-bit value.
        int64_t borrow = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t p = qhat * vn[i];
            const int64_t t = int64_t(un[i + j]) - borrow - int64_t(p & 0xffffffff);
            un[i + j] = uint32_t(t);
            borrow = int64_t(p >> 32) - (t >> 32);
        }
        const int64_t t = int64_t(un[j + n]) - borrow;
        un[j + n] = uint32_t(t);
        if (t < 0) {
            // The estimate was one too large: add the divisor back.
            --qhat;
            uint64_t carry = 0;
            for (int i = 0; i < n; ++i) {
                const uint64_t sum = uint64_t(un[i + j]) + vn[i] + carry;
                un[i + j] = uint32_t(sum);
                carry = sum >> 32;
            }
            un[j + n] = uint32_t(un[j + n] + carry);
        }
        pn[j] = uint32_t(qhat);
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
