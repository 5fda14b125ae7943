// The AVX2 matrix-product kernel. Only this unit's functions carry the avx2 target, so the rest of the
// program runs on any x86-64 processor; the kernel is chosen at run time (fp8_gym.cpp).
#if defined(__x86_64__) || defined(__i386__)

#include <consensus/work/fp8_gym_kernels.h>

#include <consensus/work/fp8_gym.h>

#include <immintrin.h>

#include <cstring>

namespace fp8_gym_detail {

namespace {

constexpr size_t LANES = 8;
constexpr size_t GROUPS = FP8_GYM_DIM / LANES;

/** Plane bytes of B regrouped by 8-column panels: panel g holds rows 0..255 of columns 8g..8g+7, each row's
 *  8 bytes contiguous, so one panel (2 KiB per plane) stays in L1 while all rows of A pass over it. */
std::vector<int8_t> ToPanels(const std::vector<int8_t>& plane)
{
    std::vector<int8_t> panels(FP8_GYM_MATRIX_CODES);
    for (size_t g = 0; g < GROUPS; ++g) {
        for (size_t k = 0; k < FP8_GYM_DIM; ++k) {
            std::memcpy(&panels[(g * FP8_GYM_DIM + k) * LANES], &plane[k * FP8_GYM_DIM + g * LANES], LANES);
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

} // namespace

__attribute__((target("avx2"))) void MatMulAvx2(const uint8_t* a, const uint8_t* b, uint32_t* c)
{
    const DecodedPlanes pa = DecodePlanes(a);
    const DecodedPlanes pb_rows = DecodePlanes(b);
    const std::vector<int8_t> eb_panels = ToPanels(pb_rows.exponent);
    const std::vector<int8_t> mb_panels = ToPanels(pb_rows.magnitude);
    const __m256i nineteen = _mm256_set1_epi32(19);
    const __m256i zero = _mm256_setzero_si256();

    alignas(32) int32_t max_lanes[LANES];
    alignas(32) int32_t sum_lo[LANES];
    alignas(32) int32_t sum_hi[LANES];
    for (size_t g = 0; g < GROUPS; ++g) {
        const int8_t* eb_panel = &eb_panels[g * FP8_GYM_DIM * LANES];
        const int8_t* mb_panel = &mb_panels[g * FP8_GYM_DIM * LANES];
        for (size_t row = 0; row < FP8_GYM_DIM; ++row) {
            const int8_t* ea_row = &pa.exponent[row * FP8_GYM_DIM];
            const int8_t* ma_row = &pa.magnitude[row * FP8_GYM_DIM];
            AccTerm acc[LANES];
            for (auto& t : acc) t = {NO_TERM_EXPONENT, 0};
            for (size_t k0 = 0; k0 < FP8_GYM_DIM; k0 += FP8_GYM_STEP) {
                // Pass 1: largest biased exponent per lane, starting from the accumulator's.
                __m256i x = _mm256_setr_epi32(acc[0].exponent, acc[1].exponent, acc[2].exponent, acc[3].exponent,
                                              acc[4].exponent, acc[5].exponent, acc[6].exponent, acc[7].exponent);
                for (size_t j = 0; j < FP8_GYM_STEP; ++j) {
                    const __m256i e = _mm256_add_epi32(Load8(eb_panel + (k0 + j) * LANES),
                                                       _mm256_set1_epi32(ea_row[k0 + j]));
                    x = _mm256_max_epi32(x, e);
                }
                // Pass 2: |Ma Mb| * 2^(19 - downshift), truncated, with the product's sign. Out-of-range shift
                // counts (including negative ones) give 0 in both variable shifts, so exactly one of them
                // carries the term; zero codes have magnitude 0 and add nothing.
                const __m256i left_base = _mm256_sub_epi32(nineteen, x);
                __m256i sums[2] = {zero, zero};
                for (size_t half = 0; half < 2; ++half) {
                    // 16 terms of at most 225 * 2^19 each stay below 2^31.
                    __m256i s = zero;
                    for (size_t j = half * 16; j < half * 16 + 16; ++j) {
                        const __m256i e = _mm256_add_epi32(Load8(eb_panel + (k0 + j) * LANES),
                                                           _mm256_set1_epi32(ea_row[k0 + j]));
                        const __m256i product =
                            _mm256_mullo_epi32(Load8(mb_panel + (k0 + j) * LANES), _mm256_set1_epi32(ma_row[k0 + j]));
                        const __m256i magnitude = _mm256_abs_epi32(product);
                        const __m256i left = _mm256_add_epi32(left_base, e); // 19 - downshift
                        const __m256i right = _mm256_sub_epi32(zero, left);   // downshift - 19
                        const __m256i aligned =
                            _mm256_or_si256(_mm256_sllv_epi32(magnitude, left), _mm256_srlv_epi32(magnitude, right));
                        s = _mm256_add_epi32(s, _mm256_sign_epi32(aligned, product));
                    }
                    sums[half] = s;
                }
                _mm256_store_si256(reinterpret_cast<__m256i*>(max_lanes), x);
                _mm256_store_si256(reinterpret_cast<__m256i*>(sum_lo), sums[0]);
                _mm256_store_si256(reinterpret_cast<__m256i*>(sum_hi), sums[1]);
                for (size_t lane = 0; lane < LANES; ++lane) {
                    acc[lane] = FinishStep(acc[lane], max_lanes[lane], int64_t{sum_lo[lane]} + sum_hi[lane]);
                }
            }
            for (size_t lane = 0; lane < LANES; ++lane) c[row * FP8_GYM_DIM + g * LANES + lane] = AccTermToFp32(acc[lane]);
        }
    }
}

} // namespace fp8_gym_detail

#endif
