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
/** The radix-2^64 kernel's blocks step (state: r in words 0 and 1, h in 2 to 4, the top one holding the bits from
 *  2^128 up, a few at most), inline so that a unit built for a wider instruction set can compile its own copy. */
inline void Radix64BlocksInline(uint64_t* st, const unsigned char* m, size_t len, bool final)
{
    __extension__ typedef unsigned __int128 Poly1305U128;
    const uint64_t r0 = st[0], r1 = st[1];
    // The clamp leaves r1 a multiple of 4, so r1 * 2^128 = (r1 / 4) * 2^130, which is 5 * r1 / 4 modulo p.
    const uint64_t s1 = r1 + (r1 >> 2);
    const uint64_t padbit = final ? 0 : 1;
    uint64_t h0 = st[2], h1 = st[3], h2 = st[4];
    for (; len >= 16; len -= 16, m += 16) {
        Poly1305U128 t = Poly1305U128{h0} + ReadLE64(m);
        h0 = static_cast<uint64_t>(t);
        t = Poly1305U128{h1} + ReadLE64(m + 8) + static_cast<uint64_t>(t >> 64);
        h1 = static_cast<uint64_t>(t);
        h2 += padbit + static_cast<uint64_t>(t >> 64);

        const Poly1305U128 d0 = Poly1305U128{h0} * r0 + Poly1305U128{h1} * s1;
        Poly1305U128 d1 = Poly1305U128{h0} * r1 + Poly1305U128{h1} * r0 + Poly1305U128{h2} * s1;
        const uint64_t d2 = h2 * r0;
        h0 = static_cast<uint64_t>(d0);
        d1 += static_cast<uint64_t>(d0 >> 64);
        h1 = static_cast<uint64_t>(d1);
        h2 = d2 + static_cast<uint64_t>(d1 >> 64);

        // Fold the bits from 2^130 up back in, times 5; h2 ends below 5.
        const uint64_t c = (h2 >> 2) + (h2 & ~uint64_t{3});
        h2 &= 3;
        t = Poly1305U128{h0} + c;
        h0 = static_cast<uint64_t>(t);
        t = Poly1305U128{h1} + static_cast<uint64_t>(t >> 64);
        h1 = static_cast<uint64_t>(t);
        h2 += static_cast<uint64_t>(t >> 64);
    }
    st[2] = h0;
    st[3] = h1;
    st[4] = h2;
}
#endif

} // namespace poly1305

// Written only by SelectPoly1305Implementation (before other threads authenticate); read by every new
// authenticator.
extern const poly1305::Kernel* g_poly1305_kernel;

#endif // ORRINDEL_CRYPTO_POLY1305_KERNELS_H
