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

#if defined(__x86_64__)
/** h (h0, h1, h2) times r, partly reduced: the low words of the product in a (word 0) and h0 (word 1), the bits
 *  from 2^128 up in h2; b to e are scratch. The multiplication of Radix64StepBmi2 and Radix64MulAddBmi2. */
#define ORRINDEL_POLY1305_RADIX64_MULTIPLY \
    "mov %[h0], %%rdx\n\t"                  \
    "mulx %[r0], %[a], %[b]\n\t"            \
    "mulx %[r1], %[h0], %[c]\n\t"           \
    "mov %[h1], %%rdx\n\t"                  \
    "mulx %[s1], %[d], %[e]\n\t"            \
    "add %[d], %[a]\n\t"                    \
    "adc %[e], %[b]\n\t"                    \
    "mulx %[r0], %[d], %[e]\n\t"            \
    "add %[d], %[h0]\n\t"                   \
    "adc %[e], %[c]\n\t"                    \
    "mov %[h2], %[d]\n\t"                   \
    "imul %[s1], %[d]\n\t"                  \
    "imul %[r0], %[h2]\n\t"                 \
    "add %[d], %[h0]\n\t"                   \
    "adc $0, %[c]\n\t"                      \
    "add %[b], %[h0]\n\t"                   \
    "adc %[c], %[h2]\n\t"

/** Radix64Step for processors with BMI2 (the caller checks), written out: built from 128-bit sums, the compiler sent
 *  parts of them through the stack, which put store-to-load delays on the chain from one block to the next (17 cycles
 *  a block, 14 written out). Same arithmetic, same bounds; every block gets the 2^128 bit. */
CRYPTO_ALWAYS_INLINE void Radix64StepBmi2(Radix64Acc& acc, const unsigned char* m)
{
    uint64_t h0 = acc.h0, h1 = acc.h1, h2 = acc.h2;
    uint64_t a, b, c, d, e;
    __asm__("add 0(%[m]), %[h0]\n\t"
            "adc 8(%[m]), %[h1]\n\t"
            "adc $1, %[h2]\n\t"
            // d0 = h0 r0 + h1 s1, d1 = h0 r1 + h1 r0 + h2 s1, d2 = h2 r0; then d1 += d0 >> 64, h2 = d2 + (d1 >> 64).
            ORRINDEL_POLY1305_RADIX64_MULTIPLY
            "mov %[h0], %[h1]\n\t"
            "mov %[a], %[h0]\n\t"
            // Fold the bits from 2^130 up back in, times 5: (h2 & ~3) + (h2 >> 2).
            "mov %[h2], %[d]\n\t"
            "and $-4, %[d]\n\t"
            "mov %[h2], %[e]\n\t" // h2 >> 2 equals (h2 & ~3) >> 2, and does not wait for the and
            "shr $2, %[e]\n\t"
            "add %[e], %[d]\n\t"
            "and $3, %[h2]\n\t"
            "add %[d], %[h0]\n\t"
            "adc $0, %[h1]\n\t"
            "adc $0, %[h2]"
            : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d),
              [e] "=&r"(e)
            : [m] "r"(m), [r0] "r"(acc.r0), [r1] "r"(acc.r1), [s1] "r"(acc.s1)
            : "rdx", "cc", "memory");
    acc.h0 = h0;
    acc.h1 = h1;
    acc.h2 = h2;
}

/** The first block of a run of Radix64MulAddBmi2 steps: h += m with the 2^128 bit, not yet multiplied. */
CRYPTO_ALWAYS_INLINE void Radix64AddBlock(Radix64Acc& acc, const unsigned char* m)
{
    __asm__("add 0(%[m]), %[h0]\n\t"
            "adc 8(%[m]), %[h1]\n\t"
            "adc $1, %[h2]"
            : [h0] "+r"(acc.h0), [h1] "+r"(acc.h1), [h2] "+r"(acc.h2)
            : [m] "r"(m)
            : "cc", "memory");
}

/** Radix64StepBmi2 turned about: the accumulator already holds h + m, which is multiplied by r, and then the next
 *  block (with `pad` as its 2^128 bit) is added, into the low words while the bits from 2^130 up are still being
 *  folded. The chain from one block to the next loses the three dependent additions of the message. h2 stays
 *  below 7 (h2 s1 fits a word); after a last step with a zero block and no pad bit it is below 5, as after
 *  Radix64StepBmi2. */
CRYPTO_ALWAYS_INLINE void Radix64MulAddBmi2(Radix64Acc& acc, const unsigned char* next, uint64_t pad)
{
    uint64_t h0 = acc.h0, h1 = acc.h1, h2 = acc.h2;
    uint64_t a, b, c, d, e;
    __asm__(ORRINDEL_POLY1305_RADIX64_MULTIPLY
            // The next block into the low words, its carry and pad bit kept apart (e).
            "mov %[h0], %[h1]\n\t"
            "mov %[a], %[h0]\n\t"
            "add 0(%[m]), %[h0]\n\t"
            "adc 8(%[m]), %[h1]\n\t"
            "mov %[pad], %[e]\n\t"
            "adc $0, %[e]\n\t"
            // Fold the bits from 2^130 up back in, times 5: (h2 & ~3) + (h2 >> 2).
            "mov %[h2], %[d]\n\t"
            "and $-4, %[d]\n\t"
            "mov %[h2], %[b]\n\t"
            "shr $2, %[b]\n\t"
            "add %[b], %[d]\n\t"
            "and $3, %[h2]\n\t"
            "add %[e], %[h2]\n\t"
            "add %[d], %[h0]\n\t"
            "adc $0, %[h1]\n\t"
            "adc $0, %[h2]"
            : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d),
              [e] "=&r"(e)
            : [m] "r"(next), [pad] "rm"(pad), [r0] "r"(acc.r0), [r1] "r"(acc.r1), [s1] "r"(acc.s1)
            : "rdx", "cc", "memory");
    acc.h0 = h0;
    acc.h1 = h1;
    acc.h2 = h2;
}

/** `blocks` whole blocks at m, each with the 2^128 bit, by Radix64MulAddBmi2 steps: the same accumulator as as many
 *  Radix64StepBmi2 steps. */
CRYPTO_ALWAYS_INLINE void Radix64RunBmi2(Radix64Acc& acc, const unsigned char* m, size_t blocks)
{
    if (blocks == 0) return;
    static constexpr unsigned char ZERO_BLOCK[16] = {};
    Radix64AddBlock(acc, m);
    for (size_t i = 1; i < blocks; ++i) Radix64MulAddBmi2(acc, m + 16 * i, 1);
    // The last multiplication, with nothing to add after it.
    Radix64MulAddBmi2(acc, ZERO_BLOCK, 0);
}
#undef ORRINDEL_POLY1305_RADIX64_MULTIPLY
#endif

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
