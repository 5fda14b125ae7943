// The AVX2 matrix-product kernel. Only this unit's functions carry the avx2 target, so the rest of the
// program runs on any x86-64 processor; the kernel is chosen at run time (fp8_gym.cpp).
#if defined(__x86_64__) || defined(__i386__)

#include <consensus/work/fp8_gym_kernels.h>

#include <consensus/work/fp8_gym.h>

#include <immintrin.h>

#include <cstring>

namespace fp8_gym_detail {

namespace {

constexpr size_t LANES = 8;           // 32-bit lanes of one vector
constexpr size_t PANEL = 32;          // columns per panel: one vector of exponent bytes
constexpr size_t PANELS = FP8_GYM_DIM / PANEL;
constexpr size_t SUBGROUPS = PANEL / LANES;

/** Plane bytes of B regrouped into 32-column panels: panel g holds rows 0..255 of columns 32g..32g+31, each
 *  row's 32 bytes contiguous, so one panel (8 KiB per plane) stays in L1 while all rows of A pass over it. */
std::vector<int8_t> ToPanels(const std::vector<int8_t>& plane)
{
    std::vector<int8_t> panels(FP8_GYM_MATRIX_CODES);
    for (size_t g = 0; g < PANELS; ++g) {
        for (size_t k = 0; k < FP8_GYM_DIM; ++k) {
            std::memcpy(&panels[(g * FP8_GYM_DIM + k) * PANEL], &plane[k * FP8_GYM_DIM + g * PANEL], PANEL);
        }
    }
    return panels;
}

__attribute__((target("avx2"))) inline __m256i Load8(const int8_t* p)
{
    __m128i bytes;
    std::memcpy(&bytes, p, 8);
    return _mm256_cvtepi8_epi32(bytes);
}

/** The low (half 0) or high (half 1) four 32-bit lanes, sign-extended to 64 bits. */
__attribute__((target("avx2"))) inline __m256i Widen(__m256i v, size_t half)
{
    return _mm256_cvtepi32_epi64(half == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1));
}

/** Four 64-bit lanes to the low or high four 32-bit lanes (low halves of each). */
__attribute__((target("avx2"))) inline __m128i Narrow(__m256i v)
{
    const __m256i picked = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    return _mm256_castsi256_si128(picked);
}

/**
 * FinishStep for four lanes held as 64-bit values: sum is the exact step sum (accumulator included), x the
 * step's largest biased exponent. Returns the new accumulator exponent and signed magnitude per lane.
 */
__attribute__((target("avx2"))) inline void Normalize4(__m256i sum, __m256i x, __m256i& exponent, __m256i& magnitude)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i negative = _mm256_cmpgt_epi64(zero, sum);
    const __m256i w = _mm256_sub_epi64(_mm256_xor_si256(sum, negative), negative);
    // Highest set bit through the exponent of the exact double w (w < 2^52): or-ing w into the mantissa of
    // 2^52 and subtracting 2^52 leaves exactly w.
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
    const __m256d as_double =
        _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(w, magic)), _mm256_castsi256_pd(magic));
    const __m256i v = _mm256_sub_epi64(_mm256_srli_epi64(_mm256_castpd_si256(as_double), 52), _mm256_set1_epi64x(1023));
    // 24-bit significand, truncated; out-of-range shift counts give 0, so one of the two shifts carries it.
    const __m256i twenty_three = _mm256_set1_epi64x(23);
    const __m256i significand = _mm256_or_si256(_mm256_srlv_epi64(w, _mm256_sub_epi64(v, twenty_three)),
                                                _mm256_sllv_epi64(w, _mm256_sub_epi64(twenty_three, v)));
    const __m256i scaled = _mm256_slli_epi64(significand, 2);
    magnitude = _mm256_sub_epi64(_mm256_xor_si256(scaled, negative), negative);
    const __m256i is_zero = _mm256_cmpeq_epi64(w, zero);
    const __m256i new_exponent = _mm256_add_epi64(_mm256_sub_epi64(x, _mm256_set1_epi64x(25)), v);
    exponent = _mm256_blendv_epi8(new_exponent, _mm256_set1_epi64x(NO_TERM_EXPONENT), is_zero);
}

} // namespace

__attribute__((target("avx2"))) void MatMulAvx2(const uint8_t* a, const uint8_t* b, uint32_t* c)
{
    const DecodedPlanes pa = DecodePlanes(a);
    const DecodedPlanes pb_rows = DecodePlanes(b);
    const std::vector<int8_t> eb_panels = ToPanels(pb_rows.exponent);
    const std::vector<int8_t> mb_panels = ToPanels(pb_rows.magnitude);
    const __m256i nineteen = _mm256_set1_epi32(19);
    const __m256i zero = _mm256_setzero_si256();

    for (size_t g = 0; g < PANELS; ++g) {
        const int8_t* eb_panel = &eb_panels[g * FP8_GYM_DIM * PANEL];
        const int8_t* mb_panel = &mb_panels[g * FP8_GYM_DIM * PANEL];
        for (size_t row = 0; row < FP8_GYM_DIM; ++row) {
            const int8_t* ea_row = &pa.exponent[row * FP8_GYM_DIM];
            const int8_t* ma_row = &pa.magnitude[row * FP8_GYM_DIM];
            // Accumulators of the panel's 32 elements in term form, 8 lanes per subgroup.
            __m256i acc_exponent[SUBGROUPS];
            __m256i acc_magnitude[SUBGROUPS];
            for (size_t q = 0; q < SUBGROUPS; ++q) {
                acc_exponent[q] = _mm256_set1_epi32(NO_TERM_EXPONENT);
                acc_magnitude[q] = zero;
            }
            for (size_t k0 = 0; k0 < FP8_GYM_DIM; k0 += FP8_GYM_STEP) {
                // Pass 1: the largest product exponent of all 32 columns at once in bytes (the biased sums lie
                // in -128..30), then widened and combined with the accumulators' exponents.
                __m256i product_max = _mm256_set1_epi8(-128);
                for (size_t j = 0; j < FP8_GYM_STEP; ++j) {
                    __m256i eb;
                    std::memcpy(&eb, eb_panel + (k0 + j) * PANEL, sizeof(eb));
                    product_max = _mm256_max_epi8(product_max, _mm256_add_epi8(eb, _mm256_set1_epi8(ea_row[k0 + j])));
                }
                alignas(32) int8_t max_bytes[PANEL];
                _mm256_store_si256(reinterpret_cast<__m256i*>(max_bytes), product_max);

                for (size_t q = 0; q < SUBGROUPS; ++q) {
                    const __m256i x = _mm256_max_epi32(acc_exponent[q], Load8(max_bytes + q * LANES));
                    // Pass 2: |Ma Mb| * 2^(19 - downshift), truncated, with the product's sign. Out-of-range
                    // shift counts (also negative ones) give 0 in both variable shifts, so exactly one of them
                    // carries the term; zero codes have magnitude 0 and add nothing.
                    const __m256i left_base = _mm256_sub_epi32(nineteen, x);
                    __m256i sums[2];
                    for (size_t half = 0; half < 2; ++half) {
                        // 16 terms of at most 225 * 2^19 each stay below 2^31.
                        __m256i s = zero;
                        for (size_t j = half * 16; j < half * 16 + 16; ++j) {
                            const int8_t* eb = eb_panel + (k0 + j) * PANEL + q * LANES;
                            const int8_t* mb = mb_panel + (k0 + j) * PANEL + q * LANES;
                            const __m256i left = _mm256_add_epi32(left_base,
                                                                  _mm256_add_epi32(Load8(eb), _mm256_set1_epi32(ea_row[k0 + j])));
                            const __m256i product = _mm256_mullo_epi32(Load8(mb), _mm256_set1_epi32(ma_row[k0 + j]));
                            const __m256i magnitude = _mm256_abs_epi32(product);
                            const __m256i right = _mm256_sub_epi32(zero, left);
                            const __m256i aligned = _mm256_or_si256(_mm256_sllv_epi32(magnitude, left),
                                                                    _mm256_srlv_epi32(magnitude, right));
                            s = _mm256_add_epi32(s, _mm256_sign_epi32(aligned, product));
                        }
                        sums[half] = s;
                    }
                    // The accumulator, aligned to x and truncated (below 2^26, so 32 bits hold it).
                    const __m256i acc_aligned =
                        _mm256_sign_epi32(_mm256_srlv_epi32(_mm256_abs_epi32(acc_magnitude[q]),
                                                            _mm256_sub_epi32(x, acc_exponent[q])),
                                          acc_magnitude[q]);
                    // The exact sum needs up to 34 bits: finish in 64-bit lanes, four at a time.
                    __m128i new_exponent[2];
                    __m128i new_magnitude[2];
                    for (size_t h = 0; h < 2; ++h) {
                        const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(Widen(sums[0], h), Widen(sums[1], h)), Widen(acc_aligned, h));
                        __m256i exponent64, magnitude64;
                        Normalize4(sum, Widen(x, h), exponent64, magnitude64);
                        new_exponent[h] = Narrow(exponent64);
                        new_magnitude[h] = Narrow(magnitude64);
                    }
                    acc_exponent[q] = _mm256_set_m128i(new_exponent[1], new_exponent[0]);
                    acc_magnitude[q] = _mm256_set_m128i(new_magnitude[1], new_magnitude[0]);
                }
            }
            for (size_t q = 0; q < SUBGROUPS; ++q) {
                alignas(32) int32_t exponent[LANES];
                alignas(32) int32_t magnitude[LANES];
                _mm256_store_si256(reinterpret_cast<__m256i*>(exponent), acc_exponent[q]);
                _mm256_store_si256(reinterpret_cast<__m256i*>(magnitude), acc_magnitude[q]);
                for (size_t lane = 0; lane < LANES; ++lane) {
                    c[row * FP8_GYM_DIM + g * PANEL + q * LANES + lane] = AccTermToFp32({exponent[lane], magnitude[lane]});
                }
            }
        }
    }
}

} // namespace fp8_gym_detail

#endif
