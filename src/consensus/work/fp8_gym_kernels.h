#ifndef ORRINDEL_CONSENSUS_WORK_FP8_GYM_KERNELS_H
#define ORRINDEL_CONSENSUS_WORK_FP8_GYM_KERNELS_H

// Internal to the fp8gym unit: the fast matrix-product kernels and the decoded operand planes they share.

#include <cstdint>
#include <vector>

namespace fp8_gym_detail {

/** Exponent plane value of a zero code: far below every real term, so it never becomes the largest
 *  exponent, and every shift it causes pushes its (zero) magnitude out entirely. */
inline constexpr int8_t ZERO_CODE_EXPONENT = -64;
/** Biased exponent of an accumulator that holds no term (+0.0). */
inline constexpr int32_t NO_TERM_EXPONENT = -1000;
/** Exponents in the kernels are biased by this much: a code's plane exponent is E + 7, so a product's
 *  is Ea + Eb + 14, and an accumulator term's exponent is stored the same way. */
inline constexpr int32_t PRODUCT_EXPONENT_BIAS = 14;

/**
 * A matrix decoded into two planes of 65536 signed bytes, row-major like the codes: the exponent E + 7
 * (ZERO_CODE_EXPONENT for zero codes) and the signed magnitude +-M (0 for zero codes). A finite code's
 * value is M * 2^(E - 3). The matrix must be NaN-free.
 */
struct DecodedPlanes {
    std::vector<int8_t> exponent;
    std::vector<int8_t> magnitude;
};

DecodedPlanes DecodePlanes(const uint8_t* codes);

/**
 * The running value of one C element between steps, in term form: zero when exponent is NO_TERM_EXPONENT,
 * otherwise value = signed_magnitude * 2^(exponent - PRODUCT_EXPONENT_BIAS - 25), with |signed_magnitude| a
 * normalised 24-bit significand times 4 -- exactly the term that decoding the binary32 result would give.
 */
struct AccTerm {
    int32_t exponent;
    int32_t signed_magnitude;
};

/** Finishes one step for one element: adds the accumulator, aligned to the step's largest biased exponent,
 *  to the exact sum of the aligned products, and rounds toward zero as NormalizeRzFp32 does. */
AccTerm FinishStep(AccTerm acc, int32_t max_exponent, int64_t product_sum);

/** The binary32 word of an accumulator term. */
uint32_t AccTermToFp32(AccTerm acc);

bool Avx2Available();

/** C = A x B for NaN-free 256 x 256 operands; c receives 65536 words. */
void MatMulPortable(const uint8_t* a, const uint8_t* b, uint32_t* c);
void MatMulAvx2(const uint8_t* a, const uint8_t* b, uint32_t* c);

/** Fp8PackC's conversion of 65536 words, element for element equal to Fp8FromFp32. */
void PackAvx2(const uint32_t* c, uint8_t* out);

} // namespace fp8_gym_detail

#endif // ORRINDEL_CONSENSUS_WORK_FP8_GYM_KERNELS_H
