#ifndef ORRINDEL_CRYPTO_POLY1305_KERNELS_H
#define ORRINDEL_CRYPTO_POLY1305_KERNELS_H

// The Poly1305 kernels and the process-wide pointer through which every new authenticator reaches one.
// Internal to the crypto library (and its tests); callers use crypto/poly1305.h.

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
 *  layout, setup, shorter runs and final step. */
extern const Kernel KERNEL_AVX2;
/** Sixteen blocks at once in AVX-512 registers for runs of two kilobytes or more; shorter ones as
 *  KERNEL_AVX2. */
extern const Kernel KERNEL_AVX512;
#endif

} // namespace poly1305

// Written only by SelectPoly1305Implementation (before other threads authenticate); read by every new
// authenticator.
extern const poly1305::Kernel* g_poly1305_kernel;

#endif // ORRINDEL_CRYPTO_POLY1305_KERNELS_H
