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

struct alignas(32) Poly { // aligned so that no vector load or store of the kernels splits a cache line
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

/** FIPS 204 Decompose of a in [0, q) for gamma2 = G2: returns r1 and sets r0 with
 *  a = r1 * 2 G2 + r0 (mod q), r0 in (-G2, G2], except that the top class wraps to r1 = 0 with r0
 *  reduced by one. Constant time: the division by a constant compiles to a multiplication. */
template <int32_t G2>
inline uint32_t Decompose(int32_t a, int32_t& r0)
{
    constexpr int32_t TWO_G2 = 2 * G2;
    constexpr uint32_t TOP = uint32_t((Q - 1) / TWO_G2);
    uint32_t r1 = (uint32_t(a) + uint32_t(G2) - 1) / uint32_t(TWO_G2);
    r0 = a - int32_t(r1) * TWO_G2;
    const uint32_t is_top = ((r1 ^ TOP) - 1) >> 31;
    r1 &= is_top - 1;
    r0 -= int32_t(is_top);
    return r1;
}

/** UseHint for a in [0, q): the high part moved one class towards the sign of the low part. */
template <int32_t G2>
inline uint32_t UseHint(int32_t a, bool hint)
{
    constexpr uint32_t M = uint32_t((Q - 1) / (2 * G2));
    int32_t r0;
    const uint32_t r1 = Decompose<G2>(a, r0);
    if (!hint) return r1;
    return r0 > 0 ? (r1 + 1) % M : (r1 + M - 1) % M;
}

/** A polynomial with small coefficients (the secret vectors s1 and s2), laid out for products
 *  with the sparse challenge: e[j] = -s[j] and e[N + j] = s[j], so that the coefficients of
 *  X^p s are the N entries from e + N - p on. */
struct SmallPoly {
    int8_t e[2 * N];
};

/** s as a SmallPoly, for coefficients in [-128, 127]. */
void ToSmallPoly(SmallPoly& r, const Poly& s);

/** The challenge c of SampleInBall as the list of its non-zero coefficients: count positions in
 *  increasing order, each with its sign (+1 or -1). */
struct SparseChallenge {
    uint8_t pos[N];
    int8_t sign[N];
    int count;
};

/** The sparse form of c (coefficients in {-1, 0, 1}). Constant time in the coefficients' values:
 *  every coefficient is looked at and written to the list at the running count. */
void ToSparseChallenge(SparseChallenge& r, const Poly& c);

/** Arithmetic kernels; two sets (portable and, where the processor has it, AVX2) that give
 *  identical results. Selected once, at first use. */
struct PolyKernels {
    void (*ntt)(Poly& a);                                                // inputs |a| < q, outputs |a| < 9q
    void (*invntt_tomont)(Poly& a);                                      // inputs |a| < 9q, outputs |a| < q
    /** r = (a[0] b[0] + ... + a[len - 1] b[len - 1]) 2^-32, the sum formed exactly and reduced
     *  once (outputs |r| < q): a row of a matrix-vector product. For len <= 8, |a| < q and
     *  |b| < 9q, which keeps the sum inside MontgomeryReduce's range. */
    void (*dot)(Poly& r, const Poly* a, const Poly* b, int len);
    void (*pointwise)(Poly& r, const Poly& a, const Poly& b);            // r = a * b * 2^-32
    /** r = c s in Z[X]/(X^256 + 1), exactly (no reduction mod q), for at most 63 non-zero
     *  coefficients of c and s in [-2, 2]: every coefficient of r then lies in [-126, 126] (the
     *  portable kernel is exact for any s). Signing's c s1 and c s2 without transforms. The
     *  addresses read depend on c's positions. */
    void (*sparse_product)(Poly& r, const SparseChallenge& c, const SmallPoly& s);
    /** RejNTTPoly's acceptance step: the 3-byte little-endian candidates of buf (top bit
     *  dropped) that lie below q fill a from index n on, in order. Returns the new count; stops
     *  at N and reads no byte past buf + len. */
    int (*rej_uniform)(Poly& a, int n, const uint8_t* buf, size_t len);
    /** r1 = UseHint(Freeze(a), hint) coefficient by coefficient, for |a| < q and hint bytes 0 or
     *  1, with gamma2 = (q - 1) / 88 and (q - 1) / 32 respectively. */
    void (*use_hint_88)(Poly& r1, const Poly& a, const uint8_t* hint);
    void (*use_hint_32)(Poly& r1, const Poly& a, const uint8_t* hint);
    /** Signing's Decompose: w = Freeze(w), then w1 and w0 its high and low parts (FIPS 204
     *  Decompose), for |w| < q, with gamma2 = (q - 1) / 88 and (q - 1) / 32 respectively. */
    void (*decompose_88)(Poly& w1, Poly& w0, Poly& w);
    void (*decompose_32)(Poly& w1, Poly& w0, Poly& w);
    /** Signing's MakeHint: with v = Freeze(w - cs2) and r = Freeze(v + ct0), bit n % 32 of
     *  bits[n / 32] is set where the high parts of r and v differ, for w in [0, q) and
     *  |cs2|, |ct0| < q / 4. Same gamma2 choices. */
    void (*make_hint_88)(uint32_t bits[N / 32], const Poly& w, const Poly& cs2, const Poly& ct0);
    void (*make_hint_32)(uint32_t bits[N / 32], const Poly& w, const Poly& cs2, const Poly& ct0);
    /** w1Encode of one polynomial with entries below 2^6 (gamma2 = (q - 1) / 88: 192 bytes) and
     *  2^4 ((q - 1) / 32: 128 bytes), as little-endian bit strings. */
    void (*pack_w1_88)(uint8_t* out, const Poly& w1);
    void (*pack_w1_32)(uint8_t* out, const Poly& w1);
    /** r = gamma1 - v for the 256 values v of 18 bits (gamma1 = 2^17: 576 bytes) and 20 bits
     *  (2^19: 640 bytes) of the little-endian bit string in; reads no byte past it. */
    void (*unpack_gamma1_17)(Poly& r, const uint8_t* in);
    void (*unpack_gamma1_19)(Poly& r, const uint8_t* in);
    /** Their inverses, the signature's z: gamma1 - z as 18- or 20-bit values, for z in
     *  (-gamma1, gamma1]. Write exactly the encoding's 576 or 640 bytes. */
    void (*pack_gamma1_17)(uint8_t* out, const Poly& z);
    void (*pack_gamma1_19)(uint8_t* out, const Poly& z);
    /** The secret key's polynomials: r = 2 - v for 256 values v of 3 bits (96 bytes), and
     *  r = 2^12 - v for values of 13 bits (416 bytes). Read no byte past the encoding. */
    void (*unpack_eta2)(Poly& r, const uint8_t* in);
    void (*unpack_t0)(Poly& r, const uint8_t* in);
    /** RejBoundedPoly's acceptance step for eta = 2: each byte of buf gives two nibble candidates
     *  (low first); one below 15 is kept as 2 - (nibble mod 5) at index n on. Returns the new
     *  count; stops at N and reads no byte past buf + len. */
    int (*rej_eta2)(Poly& a, int n, const uint8_t* buf, size_t len);
    /** The secret key's encodings, the inverses of unpack_eta2 and unpack_t0: 2 - s as 3-bit values
     *  (96 bytes) for coefficients in [-2, 2], and 2^12 - t0 as 13-bit values (416 bytes) for t0 in
     *  (-2^12, 2^12]. Write exactly the encoding's bytes. */
    void (*pack_eta2)(uint8_t* out, const Poly& s);
    void (*pack_t0)(uint8_t* out, const Poly& t0);
    /** Power2Round with d = 13 of Freeze(a), for |a| < 2^31 - 2^22: t1 the high bits, t0 the low
     *  part in (-2^12, 2^12]. */
    void (*power2round)(Poly& t1, Poly& t0, const Poly& a);
    /** The public key's t1 (10-bit values, 320 bytes): packing, and unpacking straight to t1 2^13,
     *  the form verification transforms. Neither touches a byte outside the encoding. */
    void (*pack_t1)(uint8_t* out, const Poly& t1);
    void (*unpack_t1_shifted)(Poly& r, const uint8_t* in);
    /** The infinity-norm check: true when some |a[i]| >= bound, for |a[i]| < 2^31 and bound >= 1.
     *  Constant time: it looks at every coefficient whatever it finds. */
    bool (*exceeds_bound)(const Poly& a, int32_t bound);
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
