#ifndef ORRINDEL_CRYPTO_MLDSA_POLY_H
#define ORRINDEL_CRYPTO_MLDSA_POLY_H

#include <array>
#include <cstddef>
#include <cstdint>

/** Polynomial arithmetic of the ML-DSA core (FIPS 204): the ring Z_q[X]/(X^256 + 1) with
 *  q = 8380417, its number-theoretic transform and Montgomery products. Internal to the core;
 *  declared here so the tests can check the transform and compare the kernels.
 *
 *  Conventions: coefficients are signed 32-bit values and any representative of their class
 *  mod q is allowed unless a function says otherwise. Ntt keeps bounds small enough that
 *  products of two transformed polynomials (|a|, |b| < 9q) never overflow. PointwiseMontgomery
 *  multiplies by 2^-32, and InvNttToMont multiplies by 2^32, so InvNttToMont of the pointwise
 *  Montgomery product of Ntt(a) and Ntt(b) is the ring product a * b. */
namespace mldsa {

constexpr int32_t Q = 8380417;
constexpr int N = 256;
constexpr uint32_t QINV = 58728449;   // q^-1 mod 2^32
constexpr int32_t INV_NTT_F = 41978;  // 2^64 / 256 mod q: the Montgomery factor and 1/256 at once

struct Poly {
    int32_t c[N];
};

/** FIPS 204 zetas zeta^brv8(k) (zeta = 1753) times 2^32 mod q, centred; entry 0 is unused. */
extern const std::array<int32_t, N> ZETAS_MONT;

/** a * 2^-32 mod q for |a| < 2^31 q; the result lies in (-q, q). */
inline int32_t MontgomeryReduce(int64_t a)
{
    const int32_t t = int32_t(uint32_t(uint64_t(a)) * QINV);
    return int32_t((a - int64_t(t) * Q) >> 32);
}

/** A representative of a mod q in [-6283009, 6283008], for a <= 2^31 - 2^22 - 1. */
inline int32_t Reduce32(int32_t a)
{
    const int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

/** Adds q to a negative value (constant time). */
inline int32_t Caddq(int32_t a) { return a + ((a >> 31) & Q); }

/** The representative in [0, q), for the inputs Reduce32 accepts. */
inline int32_t Freeze(int32_t a) { return Caddq(Reduce32(a)); }

/** Arithmetic kernels; two sets (portable and, where the processor has it, AVX2) that give
 *  identical results. Selected once, at first use. */
struct PolyKernels {
    void (*ntt)(Poly& a);                                                // inputs |a| < q, outputs |a| < 9q
    void (*invntt_tomont)(Poly& a);                                      // outputs |a| < q
    void (*pointwise_acc)(Poly& acc, const Poly& a, const Poly& b);      // acc += a * b * 2^-32
    void (*pointwise)(Poly& r, const Poly& a, const Poly& b);            // r = a * b * 2^-32
    /** RejNTTPoly's acceptance step: the 3-byte little-endian candidates of buf (top bit
     *  dropped) that lie below q fill a from index n on, in order. Returns the new count; stops
     *  at N and reads no byte past buf + len. */
    int (*rej_uniform)(Poly& a, int n, const uint8_t* buf, size_t len);
    const char* name;
};

const PolyKernels& PortableKernels();
/** The AVX2 kernels, or nullptr when the processor or the compiler lacks them. */
const PolyKernels* Avx2Kernels();
/** The kernels the core uses: AVX2 when available, else portable. */
const PolyKernels& ActiveKernels();
/** Makes the core use the AVX2 kernels when allow_simd is set and they are available, else the
 *  portable ones, and returns the choice. Without a call the best set is chosen at first use. For
 *  tests that compare the paths; a switch while another thread computes only changes the speed. */
const PolyKernels& SelectKernels(bool allow_simd);

} // namespace mldsa

#endif // ORRINDEL_CRYPTO_MLDSA_POLY_H
