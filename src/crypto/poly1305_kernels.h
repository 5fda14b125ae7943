#ifndef ORRINDEL_CRYPTO_POLY1305_KERNELS_H
#define ORRINDEL_CRYPTO_POLY1305_KERNELS_H

// The Poly1305 kernels and the process-wide pointer through which every new authenticator reaches one.
// Internal to the crypto library (and its tests); callers use crypto/poly1305.h.

#include <crypto/common.h>

#include <cstddef>
#include <cstdint>

namespace poly1305 {

/** Words of state a kernel keeps (multiplier, accumulator, final pad) in its own layout. */
inline constexpr size_t STATE_WORDS = 16;

/** One way of computing Poly1305; every kernel gives the same tags. A state is only ever handled by
 *  the kernel that set it up. None allocates or touches shared mutable data. */
struct Kernel {
    /** Sets up `state` from the 32-byte key (r, clamped, then s). */
    void (*init)(uint64_t* state, const unsigned char* key);
    /** Absorbs `len` bytes, a multiple of 16, as blocks; `final` marks the padded last block, which
     *  already carries its 0x01 byte and so gets no 2^128 bit. */
    void (*blocks)(uint64_t* state, const unsigned char* msg, size_t len, bool final);
    /** Writes the 16-byte tag. The state is wiped by the caller. */
    void (*finish)(uint64_t* state, unsigned char* tag);
};

/** 26-bit limbs with 64-bit products: the portable reference. */
extern const Kernel KERNEL_GENERIC;
#if defined(__SIZEOF_INT128__)
/** 64-bit limbs with 128-bit products. */
extern const Kernel KERNEL_RADIX64;
#endif
#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
/** Eight blocks at once in AVX2 registers for runs of a kilobyte or more; the radix-2^64 kernel's state
 *  layout, setup and final step, and its blocks step built with BMI2 for shorter runs. Needs AVX2 and BMI2. */
extern const Kernel KERNEL_AVX2;
/** Sixteen blocks at once in AVX-512 registers for runs of two kilobytes or more; shorter ones as
 *  KERNEL_AVX2. */
extern const Kernel KERNEL_AVX512;
#endif

#if defined(__SIZEOF_INT128__)
/** The radix-2^64 kernel's accumulator h (h2 holding the bits from 2^128 up, a few at most) and multiplier r, with
 *  s1 = r1 + r1 / 4: the clamp leaves r1 a multiple of 4, so r1 * 2^128 = (r1 / 4) * 2^130, which is 5 * r1 / 4
 *  modulo p. */
struct Radix64Acc {
    uint64_t h0, h1, h2;
    uint64_t r0, r1, s1;
};

inline Radix64Acc Radix64Load(const uint64_t* st) { return {st[2], st[3], st[4], st[0], st[1], st[1] + (st[1] >> 2)}; }
inline void Radix64Store(const Radix64Acc& a, uint64_t* st)
{
    st[2] = a.h0;
    st[3] = a.h1;
    st[4] = a.h2;
}

/** One block into the accumulator: h = (h + m + padbit * 2^128) * r, partly reduced. Inline so that a unit built for
 *  a wider instruction set compiles its own copy (with BMI2, the multiplies take any registers). */
CRYPTO_ALWAYS_INLINE void Radix64Step(Radix64Acc& a, const unsigned char* m, uint64_t padbit)
{
    __extension__ typedef unsigned __int128 Poly1305U128;
    uint64_t h0 = a.h0, h1 = a.h1, h2 = a.h2;
    Poly1305U128 t = Poly1305U128{h0} + ReadLE64(m);
    h0 = static_cast<uint64_t>(t);
    t = Poly1305U128{h1} + ReadLE64(m + 8) + static_cast<uint64_t>(t >> 64);
    h1 = static_cast<uint64_t>(t);
    h2 += padbit + static_cast<uint64_t>(t >> 64);

    const Poly1305U128 d0 = Poly1305U128{h0} * a.r0 + Poly1305U128{h1} * a.s1;
    Poly1305U128 d1 = Poly1305U128{h0} * a.r1 + Poly1305U128{h1} * a.r0 + Poly1305U128{h2} * a.s1;
    const uint64_t d2 = h2 * a.r0;
    h0 = static_cast<uint64_t>(d0);
    d1 += static_cast<uint64_t>(d0 >> 64);
    h1 = static_cast<uint64_t>(d1);
    h2 = d2 + static_cast<uint64_t>(d1 >> 64);

    // Fold the bits from 2^130 up back in, times 5; h2 ends below 5.
    const uint64_t c = (h2 >> 2) + (h2 & ~uint64_t{3});
    h2 &= 3;
    t = Poly1305U128{h0} + c;
    a.h0 = static_cast<uint64_t>(t);
    t = Poly1305U128{h1} + static_cast<uint64_t>(t >> 64);
    a.h1 = static_cast<uint64_t>(t);
    a.h2 = h2 + static_cast<uint64_t>(t >> 64);
}

/** A value modulo p = 2^130 - 5 as v0 + v1 * 2^44 + v2 * 2^88, for products where neither factor is clamped (a
 *  power of r): limbs may run a few bits over their widths of 44, 44 and 42. */
struct Limbs44 {
    uint64_t v0, v1, v2;
};

inline constexpr uint64_t LIMB44_MASK = (uint64_t{1} << 44) - 1;
inline constexpr uint64_t LIMB42_MASK = (uint64_t{1} << 42) - 1;

/** w0 + w1 * 2^64 + w2 * 2^128 (w2 a few bits at most) as limbs. */
inline Limbs44 Limbs44FromWords(uint64_t w0, uint64_t w1, uint64_t w2)
{
    return {w0 & LIMB44_MASK, ((w0 >> 44) | (w1 << 20)) & LIMB44_MASK, (w1 >> 24) | (w2 << 40)};
}

/** a * b modulo p, limbs 0 and 2 within their widths and limb 1 at most 2^17 over: the products and their sums stay
 *  below 2^97 for inputs up to 2^47 a limb, and 2^132 (where limbs 1 and 2 meet) is 20 modulo p. */
inline Limbs44 Mul44(const Limbs44& a, const Limbs44& b)
{
    __extension__ typedef unsigned __int128 Poly1305U128;
    const uint64_t w1 = 20 * b.v1, w2 = 20 * b.v2;
    const Poly1305U128 d0 = Poly1305U128{a.v0} * b.v0 + Poly1305U128{a.v1} * w2 + Poly1305U128{a.v2} * w1;
    Poly1305U128 d1 = Poly1305U128{a.v0} * b.v1 + Poly1305U128{a.v1} * b.v0 + Poly1305U128{a.v2} * w2;
    Poly1305U128 d2 = Poly1305U128{a.v0} * b.v2 + Poly1305U128{a.v1} * b.v1 + Poly1305U128{a.v2} * b.v0;
    uint64_t h0 = static_cast<uint64_t>(d0) & LIMB44_MASK;
    d1 += static_cast<uint64_t>(d0 >> 44);
    uint64_t h1 = static_cast<uint64_t>(d1) & LIMB44_MASK;
    d2 += static_cast<uint64_t>(d1 >> 44);
    const uint64_t h2 = static_cast<uint64_t>(d2) & LIMB42_MASK;
    h0 += static_cast<uint64_t>(d2 >> 42) * 5;
    h1 += h0 >> 44;
    h0 &= LIMB44_MASK;
    return {h0, h1, h2};
}

/** Absorbs n whole blocks at m (each with the 2^128 bit) as two chains side by side, both multiplied by r, so that
 *  each waits on its own multiplies only: the first half from h on, the second from zero, then h = first * r^k +
 *  second, k the second half's length. The power (a few multiplies deep) is ready before the chains are. */
CRYPTO_ALWAYS_INLINE void Radix64TwoChains(Radix64Acc& acc, const unsigned char* m, size_t n)
{
    const size_t half = (n + 1) / 2, k = n - half;
    Radix64Acc x = acc, y = acc;
    y.h0 = y.h1 = y.h2 = 0;
    for (size_t i = 0; i < k; ++i) {
        Radix64Step(x, m + 16 * i, 1);
        Radix64Step(y, m + 16 * (half + i), 1);
    }
    if (half > k) Radix64Step(x, m + 16 * (half - 1), 1);
    // r^k by squaring, from the top bit of k down.
    const Limbs44 r = Limbs44FromWords(acc.r0, acc.r1, 0);
    Limbs44 power = r;
    int top = 63 - __builtin_clzll(k);
    for (int bit = top - 1; bit >= 0; --bit) {
        power = Mul44(power, power);
        if ((k >> bit) & 1) power = Mul44(power, r);
    }
    const Limbs44 xr = Mul44(Limbs44FromWords(x.h0, x.h1, x.h2), power), yl = Limbs44FromWords(y.h0, y.h1, y.h2);
    Limbs44 h{xr.v0 + yl.v0, xr.v1 + yl.v1, xr.v2 + yl.v2};
    // Carried below 2^130 plus a little, so that the word from 2^128 up stays a few bits.
    h.v1 += h.v0 >> 44;
    h.v0 &= LIMB44_MASK;
    h.v2 += h.v1 >> 44;
    h.v1 &= LIMB44_MASK;
    h.v0 += (h.v2 >> 42) * 5;
    h.v2 &= LIMB42_MASK;
    h.v1 += h.v0 >> 44;
    h.v0 &= LIMB44_MASK;
    __extension__ typedef unsigned __int128 Poly1305U128;
    Poly1305U128 t = Poly1305U128{h.v0} + (Poly1305U128{h.v1} << 44);
    acc.h0 = static_cast<uint64_t>(t);
    t = (t >> 64) + (Poly1305U128{h.v2} << 24);
    acc.h1 = static_cast<uint64_t>(t);
    acc.h2 = static_cast<uint64_t>(t >> 64);
}

/** The radix-2^64 kernel's blocks step (state: r in words 0 and 1, h in 2 to 4). */
inline void Radix64BlocksInline(uint64_t* st, const unsigned char* m, size_t len, bool final)
{
    Radix64Acc a = Radix64Load(st);
    const uint64_t padbit = final ? 0 : 1;
    for (; len >= 16; len -= 16, m += 16) Radix64Step(a, m, padbit);
    Radix64Store(a, st);
}
#endif

} // namespace poly1305

// Written only by SelectPoly1305Implementation (before other threads authenticate); read by every new
// authenticator.
extern const poly1305::Kernel* g_poly1305_kernel;

#endif // ORRINDEL_CRYPTO_POLY1305_KERNELS_H
