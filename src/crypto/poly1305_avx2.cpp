// Poly1305 on eight blocks at once: two AVX2 registers hold eight accumulators, one per 64-bit lane, each in
// five 26-bit limbs. Runs of at least 256 bytes are taken eight blocks at a time with r^8; the accumulators
// are then combined with r^8 down to r. The state is the radix-2^64 kernel's, which takes shorter runs and
// whatever is left. The target pragma covers only this unit's own code, which runs only after the
// selection has seen AVX2.

#if defined(__x86_64__) && defined(__SIZEOF_INT128__)

#include <crypto/common.h>
#include <crypto/poly1305_kernels.h>

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2,bmi2")

#include <immintrin.h>

namespace poly1305 {
namespace {

constexpr uint32_t LIMB_MASK = 0x3ffffff;

/** Carries five 64-bit limb sums so that every limb but the second is below 2^26 (the top carry wraps times 5). */
void CarryLimbs(uint64_t* d)
{
    for (int i = 0; i < 4; ++i) {
        d[i + 1] += d[i] >> 26;
        d[i] &= LIMB_MASK;
    }
    d[0] += (d[4] >> 26) * 5;
    d[4] &= LIMB_MASK;
    d[1] += d[0] >> 26;
    d[0] &= LIMB_MASK;
}

/** a * b modulo 2^130 - 5 in 26-bit limbs (inputs below 2^27 per limb), carried so that every limb but the
 *  second is below 2^26. */
void MulLimbs(const uint32_t* a, const uint32_t* b, uint32_t* out)
{
    const uint64_t s1 = b[1] * 5ull, s2 = b[2] * 5ull, s3 = b[3] * 5ull, s4 = b[4] * 5ull;
    uint64_t d[5];
    d[0] = a[0] * uint64_t{b[0]} + a[1] * s4 + a[2] * s3 + a[3] * s2 + a[4] * s1;
    d[1] = a[0] * uint64_t{b[1]} + a[1] * uint64_t{b[0]} + a[2] * s4 + a[3] * s3 + a[4] * s2;
    d[2] = a[0] * uint64_t{b[2]} + a[1] * uint64_t{b[1]} + a[2] * uint64_t{b[0]} + a[3] * s4 + a[4] * s3;
    d[3] = a[0] * uint64_t{b[3]} + a[1] * uint64_t{b[2]} + a[2] * uint64_t{b[1]} + a[3] * uint64_t{b[0]} + a[4] * s4;
    d[4] = a[0] * uint64_t{b[4]} + a[1] * uint64_t{b[3]} + a[2] * uint64_t{b[2]} + a[3] * uint64_t{b[1]} + a[4] * uint64_t{b[0]};
    CarryLimbs(d);
    for (int i = 0; i < 5; ++i) out[i] = static_cast<uint32_t>(d[i]);
}

/** Five limbs of four lanes, and the same multiplier limbs times 5 for the wrap of 2^130. */
struct Limbs4 {
    __m256i v[5];
};

/** The four blocks at m as limbs with the 2^128 bit; lanes hold blocks 0, 2, 1, 3. */
inline Limbs4 LoadBlocks(const unsigned char* m)
{
    const __m256i mask = _mm256_set1_epi64x(LIMB_MASK);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    const __m256i lo = _mm256_unpacklo_epi64(a, b), hi = _mm256_unpackhi_epi64(a, b);
    Limbs4 out;
    out.v[0] = _mm256_and_si256(lo, mask);
    out.v[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    out.v[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask);
    out.v[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    out.v[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
    return out;
}

inline __m256i Mul32x32(__m256i x, __m256i y) { return _mm256_mul_epu32(x, y); }
inline __m256i Add64(__m256i x, __m256i y) { return _mm256_add_epi64(x, y); }

/** a * r lane by lane, carried as MulLimbs does; r5 holds r's limbs 1 to 4 times 5 (index 0 unused). */
inline Limbs4 MulLanes(const Limbs4& a, const Limbs4& r, const Limbs4& r5)
{
    const __m256i mask = _mm256_set1_epi64x(LIMB_MASK);
    const __m256i* x = a.v;
    __m256i d0 = Add64(Add64(Add64(Add64(Mul32x32(x[0], r.v[0]), Mul32x32(x[1], r5.v[4])), Mul32x32(x[2], r5.v[3])), Mul32x32(x[3], r5.v[2])), Mul32x32(x[4], r5.v[1]));
    __m256i d1 = Add64(Add64(Add64(Add64(Mul32x32(x[0], r.v[1]), Mul32x32(x[1], r.v[0])), Mul32x32(x[2], r5.v[4])), Mul32x32(x[3], r5.v[3])), Mul32x32(x[4], r5.v[2]));
    __m256i d2 = Add64(Add64(Add64(Add64(Mul32x32(x[0], r.v[2]), Mul32x32(x[1], r.v[1])), Mul32x32(x[2], r.v[0])), Mul32x32(x[3], r5.v[4])), Mul32x32(x[4], r5.v[3]));
    __m256i d3 = Add64(Add64(Add64(Add64(Mul32x32(x[0], r.v[3]), Mul32x32(x[1], r.v[2])), Mul32x32(x[2], r.v[1])), Mul32x32(x[3], r.v[0])), Mul32x32(x[4], r5.v[4]));
    __m256i d4 = Add64(Add64(Add64(Add64(Mul32x32(x[0], r.v[4]), Mul32x32(x[1], r.v[3])), Mul32x32(x[2], r.v[2])), Mul32x32(x[3], r.v[1])), Mul32x32(x[4], r.v[0]));
    // Two carry chains side by side (0 to 1 with 3 to 4, then 1 to 2 with 4 to 0, then 2 to 3 with 0 to 1,
    // then 3 to 4): every limb ends below 2^27.
    __m256i c0 = _mm256_srli_epi64(d0, 26), c3 = _mm256_srli_epi64(d3, 26);
    d0 = _mm256_and_si256(d0, mask);
    d3 = _mm256_and_si256(d3, mask);
    d1 = Add64(d1, c0);
    d4 = Add64(d4, c3);
    const __m256i c1 = _mm256_srli_epi64(d1, 26), c4 = _mm256_srli_epi64(d4, 26);
    d1 = _mm256_and_si256(d1, mask);
    d4 = _mm256_and_si256(d4, mask);
    d2 = Add64(d2, c1);
    d0 = Add64(d0, Add64(c4, _mm256_slli_epi64(c4, 2))); // c4 * 5
    const __m256i c2 = _mm256_srli_epi64(d2, 26);
    c0 = _mm256_srli_epi64(d0, 26);
    d2 = _mm256_and_si256(d2, mask);
    d0 = _mm256_and_si256(d0, mask);
    d3 = Add64(d3, c2);
    d1 = Add64(d1, c0);
    c3 = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = Add64(d4, c3);
    return Limbs4{{d0, d1, d2, d3, d4}};
}

/** Multiplier limbs per lane (lane k gets powers[k]), and the same times 5. */
inline void SetMultiplier(const uint32_t* const powers[4], Limbs4& r, Limbs4& r5)
{
    for (int i = 0; i < 5; ++i) {
        r.v[i] = _mm256_set_epi64x(powers[3][i], powers[2][i], powers[1][i], powers[0][i]);
        r5.v[i] = _mm256_set_epi64x(powers[3][i] * 5ull, powers[2][i] * 5ull, powers[1][i] * 5ull, powers[0][i] * 5ull);
    }
}

/** The radix-2^64 kernel's value (two or three words) as five 26-bit limbs. */
void ToLimbs(uint64_t w0, uint64_t w1, uint64_t w2, uint32_t* out)
{
    out[0] = static_cast<uint32_t>(w0) & LIMB_MASK;
    out[1] = static_cast<uint32_t>(w0 >> 26) & LIMB_MASK;
    out[2] = static_cast<uint32_t>((w0 >> 52) | (w1 << 12)) & LIMB_MASK;
    out[3] = static_cast<uint32_t>(w1 >> 14) & LIMB_MASK;
    out[4] = static_cast<uint32_t>((w1 >> 40) | (w2 << 24));
}

/** Lane sums of the accumulator limbs, carried, into h of the radix-2^64 state (words 2 to 4). */
void StoreAccumulator(uint64_t* d, uint64_t* st)
{
    CarryLimbs(d);
    // h = d0 + d1 2^26 + d2 2^52 + d3 2^78 + d4 2^104.
    __extension__ typedef unsigned __int128 Poly1305Avx2U128;
    const Poly1305Avx2U128 t0 = Poly1305Avx2U128{d[0]} + (Poly1305Avx2U128{d[1]} << 26) + (Poly1305Avx2U128{d[2]} << 52);
    const Poly1305Avx2U128 t1 = (t0 >> 64) + (Poly1305Avx2U128{d[3]} << 14) + (Poly1305Avx2U128{d[4]} << 40);
    st[2] = static_cast<uint64_t>(t0);
    st[3] = static_cast<uint64_t>(t1);
    st[4] = static_cast<uint64_t>(t1 >> 64);
}

/** The radix-2^64 blocks step built for processors with AVX2, which all have BMI2: its multiplies (mulx) take
 *  any registers and leave the flags alone. The AEAD at 256 bytes ran 0 to 14 % faster with it in six
 *  alternated pairs of runs on a shared host. The blocks before the padded last one take the written-out steps, as a
 *  run in which each block is added while the one before is still being folded (Radix64RunBmi2). */
void Radix64BlocksBmi2(uint64_t* st, const unsigned char* m, size_t len, bool final)
{
    if (final) {
        Radix64BlocksInline(st, m, len, final);
        return;
    }
    Radix64Acc acc = Radix64Load(st);
    Radix64RunBmi2(acc, m, len / 16);
    Radix64Store(acc, st);
}

void Avx2Blocks(uint64_t* st, const unsigned char* m, size_t len, bool final)
{
    // Below about a kilobyte the powers of r cost more than the vectors save.
    if (final || len < 1024) {
        Radix64BlocksBmi2(st, m, len, final);
        return;
    }
    // Powers r^1 to r^8, and h, from the radix-2^64 state (r in words 0 and 1, h in 2 to 4).
    uint32_t pw[9][5], h[5];
    ToLimbs(st[0], st[1], 0, pw[1]);
    ToLimbs(st[2], st[3], st[4], h);
    MulLimbs(pw[1], pw[1], pw[2]);
    for (int k = 3; k <= 8; ++k) MulLimbs(pw[k - 1], pw[1], pw[k]);

    // Eight accumulators in two registers: accumulator k gathers the blocks 8i + k and is multiplied by r^8
    // per step; the first one starts from h. The two registers are independent, so their steps overlap.
    Limbs4 lo = LoadBlocks(m), hi = LoadBlocks(m + 64);
    for (int i = 0; i < 5; ++i) lo.v[i] = _mm256_add_epi64(lo.v[i], _mm256_set_epi64x(0, 0, 0, h[i]));
    const uint32_t* const step[4] = {pw[8], pw[8], pw[8], pw[8]};
    Limbs4 rv, r5v;
    SetMultiplier(step, rv, r5v);
    const size_t groups = len / 128;
    for (size_t g = 1; g < groups; ++g) {
        lo = MulLanes(lo, rv, r5v);
        hi = MulLanes(hi, rv, r5v);
        const Limbs4 mlo = LoadBlocks(m + 128 * g), mhi = LoadBlocks(m + 128 * g + 64);
        for (int i = 0; i < 5; ++i) {
            lo.v[i] = _mm256_add_epi64(lo.v[i], mlo.v[i]);
            hi.v[i] = _mm256_add_epi64(hi.v[i], mhi.v[i]);
        }
    }
    // Lanes hold the accumulators of blocks 0, 2, 1, 3 and 4, 6, 5, 7 of each group of eight.
    const uint32_t* const last_lo[4] = {pw[8], pw[6], pw[7], pw[5]};
    const uint32_t* const last_hi[4] = {pw[4], pw[2], pw[3], pw[1]};
    SetMultiplier(last_lo, rv, r5v);
    lo = MulLanes(lo, rv, r5v);
    SetMultiplier(last_hi, rv, r5v);
    hi = MulLanes(hi, rv, r5v);

    uint64_t d[5];
    for (int i = 0; i < 5; ++i) {
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(lo.v[i], hi.v[i]));
        d[i] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    StoreAccumulator(d, st);

    const size_t done = groups * 128;
    Radix64BlocksBmi2(st, m + done, len - done, false);
}

} // namespace

const Kernel KERNEL_AVX2{KERNEL_RADIX64.init, Avx2Blocks, KERNEL_RADIX64.finish};

#pragma GCC pop_options

// The same on sixteen blocks at once in two AVX-512 registers of eight lanes, for runs of two kilobytes or
// more; shorter runs go to the AVX2 code above.
#pragma GCC push_options
#pragma GCC target("avx512f,bmi2")

namespace {

/** Shifts written as vector expressions: the shift intrinsics, like the product's, start from an undefined
 *  register. */
template <int N>
inline __m512i Srl64x8(__m512i x)
{
    return (__m512i)((__v8du)x >> N);
}
template <int N>
inline __m512i Sll64x8(__m512i x)
{
    return (__m512i)((__v8du)x << N);
}

struct Limbs8 {
    __m512i v[5];
};

/** The eight blocks at m as limbs with the 2^128 bit; lanes hold blocks 0, 4, 1, 5, 2, 6, 3, 7. */
inline Limbs8 LoadBlocks8(const unsigned char* m)
{
    const __m512i mask = _mm512_set1_epi64(LIMB_MASK);
    const __m512i a = _mm512_loadu_si512(m), b = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_unpacklo_epi64(a, b), hi = _mm512_unpackhi_epi64(a, b);
    Limbs8 out;
    out.v[0] = _mm512_and_si512(lo, mask);
    out.v[1] = _mm512_and_si512(Srl64x8<26>(lo), mask);
    out.v[2] = _mm512_and_si512(_mm512_or_si512(Srl64x8<52>(lo), Sll64x8<12>(hi)), mask);
    out.v[3] = _mm512_and_si512(Srl64x8<14>(hi), mask);
    out.v[4] = _mm512_or_si512(Srl64x8<40>(hi), _mm512_set1_epi64(1 << 24));
    return out;
}

/** The product with every lane selected: the unmasked intrinsic starts from an undefined register, which the
 *  compiler reports as uninitialised. */
inline __m512i Mul32x32x8(__m512i x, __m512i y) { return _mm512_mask_mul_epu32(x, 0xFF, x, y); }
inline __m512i Add64x8(__m512i x, __m512i y) { return _mm512_add_epi64(x, y); }

/** MulLanes on eight lanes. */
inline Limbs8 MulLanes8(const Limbs8& a, const Limbs8& r, const Limbs8& r5)
{
    const __m512i mask = _mm512_set1_epi64(LIMB_MASK);
    const __m512i* x = a.v;
    __m512i d0 = Add64x8(Add64x8(Add64x8(Add64x8(Mul32x32x8(x[0], r.v[0]), Mul32x32x8(x[1], r5.v[4])), Mul32x32x8(x[2], r5.v[3])), Mul32x32x8(x[3], r5.v[2])), Mul32x32x8(x[4], r5.v[1]));
    __m512i d1 = Add64x8(Add64x8(Add64x8(Add64x8(Mul32x32x8(x[0], r.v[1]), Mul32x32x8(x[1], r.v[0])), Mul32x32x8(x[2], r5.v[4])), Mul32x32x8(x[3], r5.v[3])), Mul32x32x8(x[4], r5.v[2]));
    __m512i d2 = Add64x8(Add64x8(Add64x8(Add64x8(Mul32x32x8(x[0], r.v[2]), Mul32x32x8(x[1], r.v[1])), Mul32x32x8(x[2], r.v[0])), Mul32x32x8(x[3], r5.v[4])), Mul32x32x8(x[4], r5.v[3]));
    __m512i d3 = Add64x8(Add64x8(Add64x8(Add64x8(Mul32x32x8(x[0], r.v[3]), Mul32x32x8(x[1], r.v[2])), Mul32x32x8(x[2], r.v[1])), Mul32x32x8(x[3], r.v[0])), Mul32x32x8(x[4], r5.v[4]));
    __m512i d4 = Add64x8(Add64x8(Add64x8(Add64x8(Mul32x32x8(x[0], r.v[4]), Mul32x32x8(x[1], r.v[3])), Mul32x32x8(x[2], r.v[2])), Mul32x32x8(x[3], r.v[1])), Mul32x32x8(x[4], r.v[0]));
    __m512i c0 = Srl64x8<26>(d0), c3 = Srl64x8<26>(d3);
    d0 = _mm512_and_si512(d0, mask);
    d3 = _mm512_and_si512(d3, mask);
    d1 = Add64x8(d1, c0);
    d4 = Add64x8(d4, c3);
    const __m512i c1 = Srl64x8<26>(d1), c4 = Srl64x8<26>(d4);
    d1 = _mm512_and_si512(d1, mask);
    d4 = _mm512_and_si512(d4, mask);
    d2 = Add64x8(d2, c1);
    d0 = Add64x8(d0, Add64x8(c4, Sll64x8<2>(c4)));
    const __m512i c2 = Srl64x8<26>(d2);
    c0 = Srl64x8<26>(d0);
    d2 = _mm512_and_si512(d2, mask);
    d0 = _mm512_and_si512(d0, mask);
    d3 = Add64x8(d3, c2);
    d1 = Add64x8(d1, c0);
    c3 = Srl64x8<26>(d3);
    d3 = _mm512_and_si512(d3, mask);
    d4 = Add64x8(d4, c3);
    return Limbs8{{d0, d1, d2, d3, d4}};
}

inline void SetMultiplier8(const uint32_t* const powers[8], Limbs8& r, Limbs8& r5)
{
    for (int i = 0; i < 5; ++i) {
        alignas(64) uint64_t lanes[8], lanes5[8];
        for (int k = 0; k < 8; ++k) {
            lanes[k] = powers[k][i];
            lanes5[k] = powers[k][i] * 5ull;
        }
        r.v[i] = _mm512_load_si512(lanes);
        r5.v[i] = _mm512_load_si512(lanes5);
    }
}

void Avx512Blocks(uint64_t* st, const unsigned char* m, size_t len, bool final)
{
    if (final || len < 2048) {
        Avx2Blocks(st, m, len, final);
        return;
    }
    uint32_t pw[17][5], h[5];
    ToLimbs(st[0], st[1], 0, pw[1]);
    ToLimbs(st[2], st[3], st[4], h);
    for (int k = 2; k <= 16; ++k) MulLimbs(pw[k - 1], pw[1], pw[k]);

    // Sixteen accumulators in two registers, each multiplied by r^16 per step; the first starts from h.
    Limbs8 lo = LoadBlocks8(m), hi = LoadBlocks8(m + 128);
    for (int i = 0; i < 5; ++i) lo.v[i] = _mm512_add_epi64(lo.v[i], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, h[i]));
    const uint32_t* const step[8] = {pw[16], pw[16], pw[16], pw[16], pw[16], pw[16], pw[16], pw[16]};
    Limbs8 rv, r5v;
    SetMultiplier8(step, rv, r5v);
    const size_t groups = len / 256;
    for (size_t g = 1; g < groups; ++g) {
        lo = MulLanes8(lo, rv, r5v);
        hi = MulLanes8(hi, rv, r5v);
        const Limbs8 mlo = LoadBlocks8(m + 256 * g), mhi = LoadBlocks8(m + 256 * g + 128);
        for (int i = 0; i < 5; ++i) {
            lo.v[i] = _mm512_add_epi64(lo.v[i], mlo.v[i]);
            hi.v[i] = _mm512_add_epi64(hi.v[i], mhi.v[i]);
        }
    }
    // Lanes hold the accumulators of blocks 0, 4, 1, 5, 2, 6, 3, 7 and 8, 12, 9, 13, 10, 14, 11, 15 of each
    // group of sixteen; block b is multiplied by r^(16 - b).
    const uint32_t* const last_lo[8] = {pw[16], pw[12], pw[15], pw[11], pw[14], pw[10], pw[13], pw[9]};
    const uint32_t* const last_hi[8] = {pw[8], pw[4], pw[7], pw[3], pw[6], pw[2], pw[5], pw[1]};
    SetMultiplier8(last_lo, rv, r5v);
    lo = MulLanes8(lo, rv, r5v);
    SetMultiplier8(last_hi, rv, r5v);
    hi = MulLanes8(hi, rv, r5v);

    uint64_t d[5];
    for (int i = 0; i < 5; ++i) d[i] = _mm512_reduce_add_epi64(_mm512_add_epi64(lo.v[i], hi.v[i]));
    StoreAccumulator(d, st);

    const size_t done = groups * 256;
    Avx2Blocks(st, m + done, len - done, false);
}

} // namespace

const Kernel KERNEL_AVX512{KERNEL_RADIX64.init, Avx512Blocks, KERNEL_RADIX64.finish};

#pragma GCC pop_options

} // namespace poly1305

#endif
