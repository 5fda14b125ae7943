// The AVX2 matrix-product kernel. Only this unit's functions carry the avx2 target, so the rest of the
// program runs on any x86-64 processor; the kernel is chosen at run time (fp8_gym.cpp).
//
// How one product term costs four vector instructions. For a product of codes a and b with sign s = +-1,
// magnitude U = |Ma| |Mb| 2^22 and downshift d from the step's largest exponent, the aligned term is
// s * floor(U / 2^(d + 3)). A single 16-bit multiply-add gives v = s (U + 1) from the operand words
// (Ma 2^11, sa) and (Mb 2^11, sb): v = Ma Mb 2^22 + sa sb. Shifting v arithmetically right by c = d + 3
// then gives floor(U / 2^c) for s = +1 (U is a multiple of 2^22 and c < 32, so the added 1 never carries
// into the kept bits) and the ones' complement ~floor(U / 2^c) = -floor(U / 2^c) - 1 for s = -1 (v is ~U).
// Counts of 32 and more give 0 and -1 alike. So each term is exact but for -1 on every negative lane,
// and the number of negative lanes of a step is the population count of the two sign masks' XOR, added
// back once per element and step.
#if defined(__x86_64__) || defined(__i386__)

#include <consensus/work/fp8_gym_kernels.h>

#include <consensus/work/fp8_gym.h>

#include <immintrin.h>

#include <cstring>
#include <memory>

namespace fp8_gym_detail {

namespace {

constexpr size_t AVX_LANES = 8;             // 32-bit lanes of one vector
constexpr size_t AVX_PANEL = 32;            // columns per panel: one vector of exponent bytes
constexpr size_t AVX_PANELS = FP8_GYM_DIM / AVX_PANEL;
constexpr size_t AVX_QUADS = AVX_PANEL / AVX_LANES; // 32-bit vectors per panel row
constexpr size_t AVX_STEPS = FP8_GYM_DIM / FP8_GYM_STEP;
/** Magnitudes enter the multiply-add scaled by 2^11 each (15 * 2^11 fits a signed 16-bit lane). */
constexpr int MAGNITUDE_SCALE_BITS = 11;
/** The term's shift count is the downshift plus this: U = |Ma Mb| 2^22 and a term is |Ma Mb| 2^19. */
constexpr int32_t COUNT_OFFSET = 2 * MAGNITUDE_SCALE_BITS - 19;

/** Per code: the multiply-add operand word, (signed magnitude * 2^11) in the low half and the sign (+-1)
 *  in the high half, and the biased exponent plane value. Zero codes have magnitude 0 but keep their
 *  sign, which the negative-lane count relies on. */
struct CodeTable {
    int32_t word[256];
    int8_t exponent[256];
    CodeTable()
    {
        for (unsigned code = 0; code < 256; ++code) {
            const Fp8Decoded d = Fp8Decode(static_cast<uint8_t>(code));
            const int magnitude = d.cls == Fp8Class::FINITE ? static_cast<int>(d.magnitude) : 0;
            const int16_t low = static_cast<int16_t>((d.sign ? -magnitude : magnitude) * (1 << MAGNITUDE_SCALE_BITS));
            const int16_t high = d.sign ? -1 : 1;
            word[code] = static_cast<int32_t>((uint32_t{static_cast<uint16_t>(high)} << 16) | static_cast<uint16_t>(low));
            exponent[code] = d.cls == Fp8Class::FINITE ? static_cast<int8_t>(d.exponent + 7) : ZERO_CODE_EXPONENT;
        }
    }
};

const CodeTable& Codes()
{
    static const CodeTable table;
    return table;
}

/** Everything the kernel reads of B for one 32-column panel, laid out in the order it is read. */
struct PanelB {
    alignas(32) int8_t exponent_bytes[FP8_GYM_DIM][AVX_PANEL]; // pass 1: 32 columns per vector
    alignas(32) int32_t exponent[FP8_GYM_DIM][AVX_PANEL];      // pass 2: shift counts
    alignas(32) int32_t word[FP8_GYM_DIM][AVX_PANEL];          // pass 2: multiply-add operands
    alignas(32) uint32_t sign_mask[AVX_STEPS][AVX_PANEL];      // bit j: sign of B[k0 + j][col]
};

/** A's side, for all rows: the same operand words, exponents and sign masks. */
struct RowsA {
    int32_t word[FP8_GYM_DIM][FP8_GYM_DIM];
    int32_t exponent[FP8_GYM_DIM][FP8_GYM_DIM];
    int8_t exponent_bytes[FP8_GYM_DIM][FP8_GYM_DIM];
    uint32_t sign_mask[FP8_GYM_DIM][AVX_STEPS]; // bit j: sign of A[row][k0 + j]
};

__attribute__((target("avx2"))) void FillRowsA(const uint8_t* a, RowsA& rows)
{
    const CodeTable& table = Codes();
    for (size_t r = 0; r < FP8_GYM_DIM; ++r) {
        for (size_t k = 0; k < FP8_GYM_DIM; ++k) {
            const uint8_t code = a[r * FP8_GYM_DIM + k];
            rows.word[r][k] = table.word[code];
            rows.exponent[r][k] = rows.exponent_bytes[r][k] = table.exponent[code];
        }
        for (size_t s = 0; s < AVX_STEPS; ++s) {
            const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + r * FP8_GYM_DIM + s * FP8_GYM_STEP));
            rows.sign_mask[r][s] = static_cast<uint32_t>(_mm256_movemask_epi8(codes));
        }
    }
}

__attribute__((target("avx2"))) void FillPanelB(const uint8_t* b, size_t panel, PanelB& out)
{
    const CodeTable& table = Codes();
    for (size_t k = 0; k < FP8_GYM_DIM; ++k) {
        for (size_t col = 0; col < AVX_PANEL; ++col) {
            const uint8_t code = b[k * FP8_GYM_DIM + panel * AVX_PANEL + col];
            out.word[k][col] = table.word[code];
            out.exponent[k][col] = out.exponent_bytes[k][col] = table.exponent[code];
        }
    }
    // Column sign masks: bit j of column c gathers the sign bit of row k0 + j.
    for (size_t s = 0; s < AVX_STEPS; ++s) {
        __m256i masks[AVX_QUADS];
        for (size_t q = 0; q < AVX_QUADS; ++q) masks[q] = _mm256_setzero_si256();
        for (size_t j = 0; j < FP8_GYM_STEP; ++j) {
            const uint8_t* row = b + (s * FP8_GYM_STEP + j) * FP8_GYM_DIM + panel * AVX_PANEL;
            for (size_t q = 0; q < AVX_QUADS; ++q) {
                __m128i bytes;
                std::memcpy(&bytes, row + q * AVX_LANES, 8);
                const __m256i sign = _mm256_srli_epi32(_mm256_cvtepi8_epi32(bytes), 31);
                masks[q] = _mm256_or_si256(masks[q], _mm256_slli_epi32(sign, static_cast<int>(j)));
            }
        }
        for (size_t q = 0; q < AVX_QUADS; ++q) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(&out.sign_mask[s][q * AVX_LANES]), masks[q]);
        }
    }
}

/** The low (half 0) or high (half 1) four 32-bit lanes, sign-extended to 64 bits. */
__attribute__((target("avx2"))) inline __m256i Widen(__m256i v, size_t half)
{
    return _mm256_cvtepi32_epi64(half == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1));
}

/** Four 64-bit lanes to four 32-bit lanes (low halves of each). */
__attribute__((target("avx2"))) inline __m128i Narrow(__m256i v)
{
    const __m256i picked = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    return _mm256_castsi256_si128(picked);
}

/** Population count of each 32-bit lane. */
__attribute__((target("avx2"))) inline __m256i PopCount32(__m256i x)
{
    const __m256i nibble_counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                                   0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, _mm256_and_si256(x, low_nibbles)),
                                          _mm256_shuffle_epi8(nibble_counts, _mm256_and_si256(_mm256_srli_epi32(x, 4), low_nibbles)));
    return _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, _mm256_set1_epi8(1)), _mm256_set1_epi16(1));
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

/** One row of one panel: the eight steps of 32 elements, written to c_row (the panel's 32 words). */
__attribute__((target("avx2"))) inline void PanelRow(const PanelB& pb, const int32_t* wa, const int32_t* ea,
                                                     const int8_t* ea_bytes, const uint32_t* mask_a, uint32_t* c_row)
{
    __m256i acc_exponent[AVX_QUADS];
    __m256i acc_magnitude[AVX_QUADS];
    #pragma GCC unroll 4
    for (size_t q = 0; q < AVX_QUADS; ++q) {
        acc_exponent[q] = _mm256_set1_epi32(NO_TERM_EXPONENT);
        acc_magnitude[q] = _mm256_setzero_si256();
    }
    for (size_t step = 0; step < AVX_STEPS; ++step) {
        const size_t k0 = step * FP8_GYM_STEP;
        // Pass 1: the largest product exponent of all 32 columns at once in bytes (the biased sums lie in
        // -128..30), then widened and combined with the accumulators' exponents.
        __m256i product_max = _mm256_set1_epi8(-128);
        for (size_t j = 0; j < FP8_GYM_STEP; ++j) {
            const __m256i eb = _mm256_load_si256(reinterpret_cast<const __m256i*>(pb.exponent_bytes[k0 + j]));
            product_max = _mm256_max_epi8(product_max, _mm256_add_epi8(eb, _mm256_set1_epi8(ea_bytes[k0 + j])));
        }
        __m256i count_base[AVX_QUADS]; // largest exponent + COUNT_OFFSET
        __m256i x[AVX_QUADS];
        {
            alignas(32) int8_t max_bytes[AVX_PANEL];
            _mm256_store_si256(reinterpret_cast<__m256i*>(max_bytes), product_max);
            #pragma GCC unroll 4
            for (size_t q = 0; q < AVX_QUADS; ++q) {
                __m128i bytes;
                std::memcpy(&bytes, max_bytes + q * AVX_LANES, 8);
                x[q] = _mm256_max_epi32(acc_exponent[q], _mm256_cvtepi8_epi32(bytes));
                count_base[q] = _mm256_add_epi32(x[q], _mm256_set1_epi32(COUNT_OFFSET));
            }
        }
        // Pass 2, in two halves of 16 terms (16 terms below 2^27 each stay below 2^31).
        __m256i sums[2][AVX_QUADS];
#pragma GCC unroll 2
        for (size_t half = 0; half < 2; ++half) {
            __m256i s[AVX_QUADS];
            #pragma GCC unroll 4
            for (size_t q = 0; q < AVX_QUADS; ++q) s[q] = _mm256_setzero_si256();
            for (size_t j = half * 16; j < half * 16 + 16; ++j) {
                const size_t k = k0 + j;
                const __m256i word_a = _mm256_set1_epi32(wa[k]);
                const __m256i exponent_a = _mm256_set1_epi32(ea[k]);
                #pragma GCC unroll 4
                for (size_t q = 0; q < AVX_QUADS; ++q) {
                    const __m256i word_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(&pb.word[k][q * AVX_LANES]));
                    const __m256i exponent_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(&pb.exponent[k][q * AVX_LANES]));
                    const __m256i v = _mm256_madd_epi16(word_b, word_a);
                    const __m256i count = _mm256_sub_epi32(count_base[q], _mm256_add_epi32(exponent_b, exponent_a));
                    s[q] = _mm256_add_epi32(s[q], _mm256_srav_epi32(v, count));
                }
            }
            #pragma GCC unroll 4
            for (size_t q = 0; q < AVX_QUADS; ++q) sums[half][q] = s[q];
        }
        const __m256i mask_a_vec = _mm256_set1_epi32(static_cast<int32_t>(mask_a[step]));
        #pragma GCC unroll 4
        for (size_t q = 0; q < AVX_QUADS; ++q) {
            const __m256i mask_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(&pb.sign_mask[step][q * AVX_LANES]));
            // Each negative lane came out one too low.
            const __m256i negative_lanes = PopCount32(_mm256_xor_si256(mask_a_vec, mask_b));
            // The accumulator, aligned to x and truncated (below 2^26, so 32 bits hold it).
            const __m256i acc_aligned =
                _mm256_sign_epi32(_mm256_srlv_epi32(_mm256_abs_epi32(acc_magnitude[q]), _mm256_sub_epi32(x[q], acc_exponent[q])),
                                  acc_magnitude[q]);
            const __m256i small = _mm256_add_epi32(acc_aligned, negative_lanes); // |small| < 2^27
            // The exact sum needs up to 34 bits: finish in 64-bit lanes, four at a time.
            __m128i new_exponent[2];
            __m128i new_magnitude[2];
            for (size_t h = 0; h < 2; ++h) {
                const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(Widen(sums[0][q], h), Widen(sums[1][q], h)), Widen(small, h));
                __m256i exponent64, magnitude64;
                Normalize4(sum, Widen(x[q], h), exponent64, magnitude64);
                new_exponent[h] = Narrow(exponent64);
                new_magnitude[h] = Narrow(magnitude64);
            }
            acc_exponent[q] = _mm256_set_m128i(new_exponent[1], new_exponent[0]);
            acc_magnitude[q] = _mm256_set_m128i(new_magnitude[1], new_magnitude[0]);
        }
    }
    #pragma GCC unroll 4
    for (size_t q = 0; q < AVX_QUADS; ++q) {
        alignas(32) int32_t exponent[AVX_LANES];
        alignas(32) int32_t magnitude[AVX_LANES];
        _mm256_store_si256(reinterpret_cast<__m256i*>(exponent), acc_exponent[q]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(magnitude), acc_magnitude[q]);
        for (size_t lane = 0; lane < AVX_LANES; ++lane) {
            c_row[q * AVX_LANES + lane] = AccTermToFp32({exponent[lane], magnitude[lane]});
        }
    }
}

} // namespace

__attribute__((target("avx2"))) void MatMulAvx2(const uint8_t* a, const uint8_t* b, uint32_t* c)
{
    // About 0.8 MiB of working tables per thread, kept between calls (every entry is rewritten).
    thread_local std::unique_ptr<RowsA> rows_a = std::make_unique<RowsA>();
    thread_local std::unique_ptr<PanelB[]> panels_b = std::make_unique<PanelB[]>(AVX_PANELS);
    FillRowsA(a, *rows_a);
    for (size_t g = 0; g < AVX_PANELS; ++g) FillPanelB(b, g, panels_b[g]);
    for (size_t g = 0; g < AVX_PANELS; ++g) {
        for (size_t row = 0; row < FP8_GYM_DIM; ++row) {
            PanelRow(panels_b[g], rows_a->word[row], rows_a->exponent[row], rows_a->exponent_bytes[row],
                     rows_a->sign_mask[row], &c[row * FP8_GYM_DIM + g * AVX_PANEL]);
        }
    }
}

} // namespace fp8_gym_detail

#endif
