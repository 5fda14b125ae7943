// The AVX2 matrix-product kernel. Only this unit's functions carry the avx2 target, so the rest of the
// program runs on any x86-64 processor; the kernel is chosen at run time (fp8_gym.cpp).
//
// How one product term costs four vector instructions (a multiply-add, a byte shuffle that widens its shift
// count, the shift and the sum). For a product of codes a and b with sign s = +-1,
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
 *  in the high half. Zero codes have magnitude 0 but keep their sign, which the negative-lane count relies
 *  on. */
struct CodeTable {
    int32_t word[256];
    CodeTable()
    {
        for (unsigned code = 0; code < 256; ++code) {
            const Fp8Decoded d = Fp8Decode(static_cast<uint8_t>(code));
            const int magnitude = d.cls == Fp8Class::FINITE ? static_cast<int>(d.magnitude) : 0;
            const int16_t low = static_cast<int16_t>((d.sign ? -magnitude : magnitude) * (1 << MAGNITUDE_SCALE_BITS));
            const int16_t high = d.sign ? -1 : 1;
            word[code] = static_cast<int32_t>((uint32_t{static_cast<uint16_t>(high)} << 16) | static_cast<uint16_t>(low));
        }
    }
};

const CodeTable& Codes()
{
    static const CodeTable table;
    return table;
}

/**
 * Everything the kernel reads of B for one 32-column panel, laid out in the order it is read. The exponent
 * bytes are kept in "lane order": dword lane i of quad q (column 8q + i) sits at byte 4q + i of the low
 * 128-bit half when i < 4 and at byte 16 + 4q + (i - 4) of the high half otherwise. That is the order in
 * which packing four vectors of 32-bit lanes into bytes leaves them, and from it one in-lane byte shuffle
 * widens a quad's eight bytes into its eight 32-bit lanes, so the shift counts of a whole step row are
 * computed once in bytes for all 32 columns.
 */
struct PanelB {
    alignas(32) int8_t exponent_bytes[FP8_GYM_DIM][AVX_PANEL]; // lane order
    alignas(32) int32_t word[FP8_GYM_DIM][AVX_PANEL];          // multiply-add operands, column order
    alignas(32) uint32_t sign_mask[AVX_STEPS][AVX_PANEL];      // bit j: sign of B[k0 + j][col]
};

/** Column order (32 bytes) to lane order: the dwords 0, 2, 4, 6 go to the low half, 1, 3, 5, 7 to the high. */
__attribute__((target("avx2"))) inline __m256i ToLaneOrder(__m256i column_order)
{
    return _mm256_permutevar8x32_epi32(column_order, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

/** Four quads of 32-bit lanes, each within -128..127 after saturation, as 32 bytes in lane order. */
__attribute__((target("avx2"))) inline __m256i PackToLaneOrder(const __m256i* quads)
{
    return _mm256_packs_epi16(_mm256_packs_epi32(quads[0], quads[1]), _mm256_packs_epi32(quads[2], quads[3]));
}

/** Byte shuffles that widen quad q's bytes of a lane-order vector into its 32-bit lanes: zero-extended into
 *  the low byte (shift counts), or into the high byte, for a sign-extending shift after it (exponents). */
struct LaneShuffles {
    __m256i low[AVX_QUADS];
    __m256i high[AVX_QUADS];
};

__attribute__((target("avx2"))) inline LaneShuffles MakeLaneShuffles()
{
    LaneShuffles s;
    for (size_t q = 0; q < AVX_QUADS; ++q) {
        alignas(32) int8_t low[32], high[32];
        for (size_t byte = 0; byte < 32; ++byte) {
            const int8_t source = static_cast<int8_t>(4 * q + (byte % 16) / 4);
            low[byte] = byte % 4 == 0 ? source : int8_t(-128);
            high[byte] = byte % 4 == 3 ? source : int8_t(-128);
        }
        s.low[q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
        s.high[q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
    }
    return s;
}

/** The exponent plane bytes of 32 codes, as the code table has them: E + 7 (1 for the subnormal codes),
 *  ZERO_CODE_EXPONENT for the zero codes. */
__attribute__((target("avx2"))) inline __m256i ExponentBytes(__m256i codes)
{
    const __m256i field = _mm256_and_si256(_mm256_srli_epi16(codes, 3), _mm256_set1_epi8(0x0F));
    const __m256i is_zero = _mm256_cmpeq_epi8(_mm256_and_si256(codes, _mm256_set1_epi8(0x7F)), _mm256_setzero_si256());
    return _mm256_blendv_epi8(_mm256_max_epu8(field, _mm256_set1_epi8(1)), _mm256_set1_epi8(ZERO_CODE_EXPONENT), is_zero);
}

/** The operand words of eight codes held in 32-bit lanes, as the code table has them. */
__attribute__((target("avx2"))) inline __m256i OperandWords(__m256i codes)
{
    const __m256i field = _mm256_and_si256(_mm256_srli_epi32(codes, 3), _mm256_set1_epi32(0x0F));
    const __m256i normal = _mm256_cmpgt_epi32(field, _mm256_setzero_si256());
    const __m256i magnitude = _mm256_or_si256(_mm256_and_si256(codes, _mm256_set1_epi32(7)), _mm256_and_si256(normal, _mm256_set1_epi32(8)));
    const __m256i negative = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_srli_epi32(codes, 7)); // 0 or -1
    const __m256i scaled = _mm256_slli_epi32(magnitude, MAGNITUDE_SCALE_BITS);
    const __m256i low = _mm256_sub_epi32(_mm256_xor_si256(scaled, negative), negative);
    const __m256i high = _mm256_or_si256(negative, _mm256_set1_epi32(1)); // +1 or -1
    return _mm256_or_si256(_mm256_slli_epi32(high, 16), _mm256_and_si256(low, _mm256_set1_epi32(0xFFFF)));
}

/** A's side: the exponent plane bytes and the sign masks of every row (the operand words come straight
 *  from the code table, one broadcast per code). */
struct RowsA {
    int8_t exponent_bytes[FP8_GYM_DIM][FP8_GYM_DIM];
    uint32_t sign_mask[FP8_GYM_DIM][AVX_STEPS]; // bit j: sign of A[row][k0 + j]
};

__attribute__((target("avx2"))) void FillRowsA(const uint8_t* a, RowsA& rows)
{
    for (size_t r = 0; r < FP8_GYM_DIM; ++r) {
        for (size_t s = 0; s < AVX_STEPS; ++s) {
            const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + r * FP8_GYM_DIM + s * FP8_GYM_STEP));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&rows.exponent_bytes[r][s * FP8_GYM_STEP]), ExponentBytes(codes));
            rows.sign_mask[r][s] = static_cast<uint32_t>(_mm256_movemask_epi8(codes));
        }
    }
}

__attribute__((target("avx2"))) void FillPanelB(const uint8_t* b, size_t panel, PanelB& out)
{
    for (size_t k = 0; k < FP8_GYM_DIM; ++k) {
        const uint8_t* codes = b + k * FP8_GYM_DIM + panel * AVX_PANEL;
        const __m256i exponents = ExponentBytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out.exponent_bytes[k]), ToLaneOrder(exponents));
        for (size_t q = 0; q < AVX_QUADS; ++q) {
            __m128i eight_codes;
            std::memcpy(&eight_codes, codes + q * AVX_LANES, 8);
            _mm256_store_si256(reinterpret_cast<__m256i*>(&out.word[k][q * AVX_LANES]), OperandWords(_mm256_cvtepu8_epi32(eight_codes)));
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

/** Index of the highest set bit of each lane of w (1 <= w < 2^32; anything for w = 0). A binary32
 *  conversion is exact below 2^24, so the bit is read from the exponent of w >> 8 or, when that is zero,
 *  of the low byte; either way no rounding can move it. */
__attribute__((target("avx2"))) inline __m256i HighestBit32(__m256i w)
{
    const __m256i high = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_srli_epi32(w, 8))), 23);
    const __m256i low = _mm256_srli_epi32(
        _mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_and_si256(w, _mm256_set1_epi32(0xFF)))), 23);
    // A zero high part reads as biased exponent 0, below every nonzero low byte's.
    return _mm256_sub_epi32(_mm256_max_epi32(_mm256_add_epi32(high, _mm256_set1_epi32(8)), low), _mm256_set1_epi32(127));
}

/**
 * FinishStep for eight lanes: the exact step sum is first + second (each within 32 bits, the total within
 * 33), x the step's largest biased exponent. Sets the new accumulator exponent and signed magnitude.
 */
__attribute__((target("avx2"))) inline void FinishStep8(__m256i first, __m256i second, __m256i x, __m256i& exponent,
                                                        __m256i& magnitude)
{
    const __m256i total = _mm256_add_epi32(first, second); // modulo 2^32
    // The true sign: the wrapped sign, flipped when the addition overflowed (both operands of one sign and
    // the result of the other).
    const __m256i overflow = _mm256_and_si256(_mm256_xor_si256(first, total), _mm256_xor_si256(second, total));
    const __m256i negative = _mm256_srai_epi32(_mm256_xor_si256(total, overflow), 31);
    // |sum| < 2^32, so it is the negated wrapped value, read unsigned.
    const __m256i w = _mm256_sub_epi32(_mm256_xor_si256(total, negative), negative);
    const __m256i v = HighestBit32(w);
    // 24-bit significand, truncated; out-of-range shift counts give 0, so one of the two shifts carries it.
    const __m256i twenty_three = _mm256_set1_epi32(23);
    const __m256i significand = _mm256_or_si256(_mm256_srlv_epi32(w, _mm256_sub_epi32(v, twenty_three)),
                                                _mm256_sllv_epi32(w, _mm256_sub_epi32(twenty_three, v)));
    const __m256i scaled = _mm256_slli_epi32(significand, 2);
    magnitude = _mm256_sub_epi32(_mm256_xor_si256(scaled, negative), negative);
    const __m256i is_zero = _mm256_cmpeq_epi32(w, _mm256_setzero_si256());
    const __m256i new_exponent = _mm256_add_epi32(_mm256_sub_epi32(x, _mm256_set1_epi32(25)), v);
    exponent = _mm256_blendv_epi8(new_exponent, _mm256_set1_epi32(NO_TERM_EXPONENT), is_zero);
}

/** One C element group's running accumulators between steps: 32 columns of one row of one panel. */
struct RowAccumulators {
    __m256i exponent[AVX_QUADS];
    __m256i magnitude[AVX_QUADS];
};

/** Eight aligned terms of one row of B (columns 8q..8q+7), each one low if negative (see the top); counts
 *  holds the step row's shift counts in lane order. */
__attribute__((target("avx2"), always_inline)) inline __m256i Term(const int32_t* word_b_row, size_t q, __m256i word_a,
                                                                 __m256i counts, const LaneShuffles& shuffles)
{
    const __m256i word_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(word_b_row + q * AVX_LANES));
    return _mm256_srav_epi32(_mm256_madd_epi16(word_b, word_a), _mm256_shuffle_epi8(counts, shuffles.low[q]));
}

/**
 * One dot-product step of one row over the 32 columns of a panel. The biased exponent sums are formed in
 * bytes, 32 columns per vector: the step's largest exponent x comes from them and the accumulators, and
 * then every term's shift count x + COUNT_OFFSET - (ea + eb) in bytes too; the sums lie in -128..30 and x
 * in -128..40, so a count lies in 3..171 and, read unsigned, one byte holds it.
 */
__attribute__((target("avx2"))) inline void RowStep(const PanelB& pb, size_t step, const uint8_t* a_row, const int8_t* ea_bytes,
                                                    uint32_t mask_a, const LaneShuffles& shuffles, RowAccumulators& acc)
{
    const CodeTable& table = Codes();
    const size_t k0 = step * FP8_GYM_STEP;
    alignas(32) int8_t exponent_sums[FP8_GYM_STEP][AVX_PANEL];
    __m256i even_max = _mm256_set1_epi8(-128), odd_max = even_max; // two independent chains
#pragma GCC unroll 16
    for (size_t j = 0; j < FP8_GYM_STEP; j += 2) {
        const __m256i p0 = _mm256_add_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(pb.exponent_bytes[k0 + j])),
                                           _mm256_set1_epi8(ea_bytes[k0 + j]));
        const __m256i p1 = _mm256_add_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(pb.exponent_bytes[k0 + j + 1])),
                                           _mm256_set1_epi8(ea_bytes[k0 + j + 1]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(exponent_sums[j]), p0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(exponent_sums[j + 1]), p1);
        even_max = _mm256_max_epi8(even_max, p0);
        odd_max = _mm256_max_epi8(odd_max, p1);
    }
    // An accumulator without a term (NO_TERM_EXPONENT) saturates to -128, which never exceeds the products'.
    const __m256i x_bytes = _mm256_max_epi8(_mm256_max_epi8(even_max, odd_max), PackToLaneOrder(acc.exponent));
    const __m256i count_base = _mm256_add_epi8(x_bytes, _mm256_set1_epi8(COUNT_OFFSET));

    // The terms, in two halves of 16 (16 terms below 2^27 each stay below 2^31), fully unrolled so that the
    // four accumulators stay in registers.
    __m256i sums[2][AVX_QUADS];
#pragma GCC unroll 2
    for (size_t half = 0; half < 2; ++half) {
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
#pragma GCC unroll 16
        for (size_t j = half * 16; j < half * 16 + 16; ++j) {
            const size_t k = k0 + j;
            const __m256i word_a = _mm256_set1_epi32(table.word[a_row[k]]);
            const __m256i counts = _mm256_sub_epi8(count_base, _mm256_load_si256(reinterpret_cast<const __m256i*>(exponent_sums[j])));
            s0 = _mm256_add_epi32(s0, Term(pb.word[k], 0, word_a, counts, shuffles));
            s1 = _mm256_add_epi32(s1, Term(pb.word[k], 1, word_a, counts, shuffles));
            s2 = _mm256_add_epi32(s2, Term(pb.word[k], 2, word_a, counts, shuffles));
            s3 = _mm256_add_epi32(s3, Term(pb.word[k], 3, word_a, counts, shuffles));
            // Keeps the compiler from regrouping the sums into a tree, whose many live terms would not
            // fit the sixteen registers.
            asm("" : "+x"(s0), "+x"(s1), "+x"(s2), "+x"(s3));
        }
        sums[half][0] = s0;
        sums[half][1] = s1;
        sums[half][2] = s2;
        sums[half][3] = s3;
    }
    const __m256i mask_a_vec = _mm256_set1_epi32(static_cast<int32_t>(mask_a));
#pragma GCC unroll 4
    for (size_t q = 0; q < AVX_QUADS; ++q) {
        const __m256i x = _mm256_srai_epi32(_mm256_shuffle_epi8(x_bytes, shuffles.high[q]), 24);
        // Each negative lane of the terms came out one too low.
        const __m256i mask_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(&pb.sign_mask[step][q * AVX_LANES]));
        const __m256i negative_lanes = PopCount32(_mm256_xor_si256(mask_a_vec, mask_b));
        // The accumulator, aligned to x and truncated (below 2^26, so 32 bits hold it).
        const __m256i acc_aligned = _mm256_sign_epi32(
            _mm256_srlv_epi32(_mm256_abs_epi32(acc.magnitude[q]), _mm256_sub_epi32(x, acc.exponent[q])), acc.magnitude[q]);
        // |first half + small| < 16 * 225 * 2^19 + 2^26 + 32 < 2^31.
        const __m256i first = _mm256_add_epi32(sums[0][q], _mm256_add_epi32(acc_aligned, negative_lanes));
        FinishStep8(first, sums[1][q], x, acc.exponent[q], acc.magnitude[q]);
    }
}

/** Rows per block: one panel's step of B (5 KiB) is read from L1 by every row of a block before the next
 *  step, and the block's accumulators (256 bytes a row) stay beside it. */
constexpr size_t ROW_BLOCK = 16;

} // namespace

__attribute__((target("avx2"))) void MatMulAvx2(const uint8_t* a, const uint8_t* b, uint32_t* c)
{
    // About 0.4 MiB of working tables per thread, kept between calls (every entry is rewritten).
    thread_local std::unique_ptr<RowsA> rows_a = std::make_unique_for_overwrite<RowsA>();
    thread_local std::unique_ptr<PanelB[]> panels_b = std::make_unique_for_overwrite<PanelB[]>(AVX_PANELS);
    FillRowsA(a, *rows_a);
    for (size_t g = 0; g < AVX_PANELS; ++g) FillPanelB(b, g, panels_b[g]);
    const LaneShuffles shuffles = MakeLaneShuffles();
    RowAccumulators acc[ROW_BLOCK];
    for (size_t g = 0; g < AVX_PANELS; ++g) {
        const PanelB& pb = panels_b[g];
        for (size_t first_row = 0; first_row < FP8_GYM_DIM; first_row += ROW_BLOCK) {
            for (RowAccumulators& row_acc : acc) {
                for (size_t q = 0; q < AVX_QUADS; ++q) {
                    row_acc.exponent[q] = _mm256_set1_epi32(NO_TERM_EXPONENT);
                    row_acc.magnitude[q] = _mm256_setzero_si256();
                }
            }
            for (size_t step = 0; step < AVX_STEPS; ++step) {
                for (size_t r = 0; r < ROW_BLOCK; ++r) {
                    const size_t row = first_row + r;
                    RowStep(pb, step, a + row * FP8_GYM_DIM, rows_a->exponent_bytes[row], rows_a->sign_mask[row][step],
                            shuffles, acc[r]);
                }
            }
            for (size_t r = 0; r < ROW_BLOCK; ++r) {
                uint32_t* c_row = &c[(first_row + r) * FP8_GYM_DIM + g * AVX_PANEL];
                for (size_t q = 0; q < AVX_QUADS; ++q) {
                    alignas(32) int32_t exponent[AVX_LANES];
                    alignas(32) int32_t magnitude[AVX_LANES];
                    _mm256_store_si256(reinterpret_cast<__m256i*>(exponent), acc[r].exponent[q]);
                    _mm256_store_si256(reinterpret_cast<__m256i*>(magnitude), acc[r].magnitude[q]);
                    for (size_t lane = 0; lane < AVX_LANES; ++lane) {
                        c_row[q * AVX_LANES + lane] = AccTermToFp32({exponent[lane], magnitude[lane]});
                    }
                }
            }
        }
    }
}

__attribute__((target("avx2"))) void PackAvx2(const uint32_t* c, uint8_t* out)
{
    // Lanes at or above 2^-6 and at most 448 take Fp8FromFp32's normal rounding, larger ones and
    // infinities saturate to 0x7E, NaN gives 0x7F, zeros give their sign; a group of 32 with a lane below
    // 2^-6 (the subnormal codes) goes through Fp8FromFp32 one by one.
    constexpr size_t GROUP = 32;
    const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i below_normal = _mm256_set1_epi32(0x3C800000);
    const __m256i largest = _mm256_set1_epi32(0x43E00000);
    const __m256i infinity = _mm256_set1_epi32(0x7F800000);
    for (size_t first = 0; first < FP8_GYM_MATRIX_CODES; first += GROUP) {
        __m256i codes[GROUP / AVX_LANES];
        __m256i bad = _mm256_setzero_si256();
        for (size_t v = 0; v < GROUP / AVX_LANES; ++v) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + first + v * AVX_LANES));
            const __m256i abs_bits = _mm256_and_si256(x, abs_mask);
            const __m256i is_zero = _mm256_cmpeq_epi32(abs_bits, _mm256_setzero_si256());
            bad = _mm256_or_si256(bad, _mm256_andnot_si256(is_zero, _mm256_cmpgt_epi32(below_normal, abs_bits)));
            // Round the 23-bit fraction to 3 bits, ties to even; a carry moves into the exponent.
            const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(abs_bits, 20), _mm256_set1_epi32(1));
            const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(abs_bits, _mm256_add_epi32(_mm256_set1_epi32(0x7FFFF), odd)), 20);
            __m256i magnitude = _mm256_sub_epi32(rounded, _mm256_set1_epi32((127 - 7) << 3));
            magnitude = _mm256_blendv_epi8(magnitude, _mm256_set1_epi32(0x7E), _mm256_cmpgt_epi32(abs_bits, largest));
            magnitude = _mm256_blendv_epi8(magnitude, _mm256_set1_epi32(0x7F), _mm256_cmpgt_epi32(abs_bits, infinity));
            magnitude = _mm256_andnot_si256(is_zero, magnitude);
            codes[v] = _mm256_or_si256(magnitude, _mm256_and_si256(_mm256_srli_epi32(x, 24), _mm256_set1_epi32(0x80)));
        }
        if (!_mm256_testz_si256(bad, bad)) {
            for (size_t i = first; i < first + GROUP; ++i) out[i] = Fp8FromFp32(c[i]);
            continue;
        }
        // 32 words to 32 bytes: the packs work within 128-bit halves, the permutation restores the order.
        const __m256i words = _mm256_packus_epi16(_mm256_packus_epi32(codes[0], codes[1]), _mm256_packus_epi32(codes[2], codes[3]));
        const __m256i ordered = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + first), ordered);
    }
}

} // namespace fp8_gym_detail

#endif
