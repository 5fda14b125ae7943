/*
 * Multiplies two matrices of 8-bit float codes into binary32 words with integer arithmetic alone,
 * so no floating-point rounding mode can alter a result. Both operands are first decoded through a
 * shared lookup table into exponent and magnitude planes. Each element of C then carries an
 * AccTerm from step to step: a step finds its largest exponent, sums the products aligned to it,
 * and FinishStep folds in the accumulator and truncates. AccTermToFp32 encodes what is left after
 * the last step. Outside x86 the AVX2 entry points are stubs and Avx2Available returns false.
 */
#include <consensus/work/fp8_gym_kernels.h>

#include <consensus/work/fp8_gym.h>

#include <algorithm>
#include <bit>
#include <cassert>

namespace fp8_gym_detail {

namespace {

/** The plane bytes of every code, decoded once. */
struct PlaneTable {
    int8_t exponent[256];
    int8_t magnitude[256];
    PlaneTable()
    {
        // The counter is wider than a code: a uint8_t would wrap from 255 to 0 and the loop would
        // never end.
        for (unsigned code = 0; code < 256; ++code) {
            const Fp8Decoded d = Fp8Decode(static_cast<uint8_t>(code));
            if (d.cls != Fp8Class::FINITE) {
                // Zero codes; NaN codes never reach the kernels (the caller rejects them first).
                exponent[code] = ZERO_CODE_EXPONENT;
                magnitude[code] = 0;
            } else {
                // A code with E = 0 and M = 8, worth 8 * 2^-3 = 1.0, gets the plane values 7 and
                // 8.
                exponent[code] = static_cast<int8_t>(d.exponent + 7);
                const int m = static_cast<int>(d.magnitude);
                magnitude[code] = static_cast<int8_t>(d.sign ? -m : m);
            }
        }
    }
};

const PlaneTable& Table()
{
    // Built on first use; the language runs this initialisation once even when several threads
    // arrive together.
    static const PlaneTable table;
    return table;
}

} // namespace

DecodedPlanes DecodePlanes(const uint8_t* codes)
{
    DecodedPlanes planes;
    planes.exponent.resize(FP8_GYM_MATRIX_CODES);
    planes.magnitude.resize(FP8_GYM_MATRIX_CODES);
    const PlaneTable& table = Table();
    for (size_t i = 0; i < FP8_GYM_MATRIX_CODES; ++i) {
        planes.exponent[i] = table.exponent[codes[i]];
        planes.magnitude[i] = table.magnitude[codes[i]];
    }
    return planes;
}

// Example: 1.0 * 1.0 alone in a step has max_exponent 14 and product_sum 64 << 19 = 2^25, so v =
// 25, u = 0 and the term is {14, 2^25}.
AccTerm FinishStep(AccTerm acc, int32_t max_exponent, int64_t product_sum)
{
    int64_t sum = product_sum;
    if (acc.exponent != NO_TERM_EXPONENT) {
        // Never negative, because max_exponent was seeded with the accumulator's own exponent.
        const int32_t downshift = max_exponent - acc.exponent;
        if (downshift <= 62) {
            const uint64_t magnitude = acc.signed_magnitude < 0 ? uint64_t(-int64_t{acc.signed_magnitude})
                                                                : uint64_t(acc.signed_magnitude);
            // The magnitude is shifted, not the signed value, to round toward zero: -(5 >> 1) is
            // -2, while -5 >> 1 is -3.
            const int64_t aligned = static_cast<int64_t>(magnitude >> downshift);
            sum += acc.signed_magnitude < 0 ? -aligned : aligned;
        }
    }
    // Exact cancellation also ends here, so a zero result is always +0.0; bit_width below needs a
    // nonzero value.
    if (sum == 0) return {NO_TERM_EXPONENT, 0};
    const uint64_t w = sum < 0 ? uint64_t(-sum) : uint64_t(sum);
    const int32_t v = std::bit_width(w) - 1;
    // Unbiased result exponent. Every product is at least 2^-18 and at most 448^2, and a C element sums at
    // most 256 of them, so every result is a normal binary32 number: at least 2^(-12 - 25) (one unit at
    // the smallest possible largest exponent) and far below 2^127.
    const int32_t u = max_exponent - PRODUCT_EXPONENT_BIAS - 25 + v;
    assert(u >= -126 && u <= 127);
    const uint64_t significand = v >= 23 ? w >> (v - 23) : w << (23 - v);
    const int32_t magnitude = static_cast<int32_t>(significand << 2);
    return {u + PRODUCT_EXPONENT_BIAS, sum < 0 ? -magnitude : magnitude};
}

uint32_t AccTermToFp32(AccTerm acc)
{
    if (acc.exponent == NO_TERM_EXPONENT) return 0;
    const int32_t u = acc.exponent - PRODUCT_EXPONENT_BIAS;
    const uint32_t sign = acc.signed_magnitude < 0 ? 0x80000000u : 0u;
    const uint32_t magnitude = static_cast<uint32_t>(acc.signed_magnitude < 0 ? -acc.signed_magnitude
                                                                               : acc.signed_magnitude);
    // The mask drops the implicit leading bit: {14, 2^25} becomes 127 << 23 = 0x3F800000, which is
    // 1.0.
    return sign | (static_cast<uint32_t>(u + 127) << 23) | ((magnitude >> 2) & 0x7FFFFF);
}

void MatMulPortable(const uint8_t* a, const uint8_t* b, uint32_t* c)
{
    const DecodedPlanes pa = DecodePlanes(a);
    const DecodedPlanes pb = DecodePlanes(b);
    AccTerm acc[FP8_GYM_DIM];
    int32_t max_exponent[FP8_GYM_DIM];
    int64_t sum[FP8_GYM_DIM];
    for (size_t row = 0; row < FP8_GYM_DIM; ++row) {
        std::fill(std::begin(acc), std::end(acc), AccTerm{NO_TERM_EXPONENT, 0});
        // Every step ends in a rounding, so the step length and the ascending order are part of
        // the result.
        for (size_t k0 = 0; k0 < FP8_GYM_DIM; k0 += FP8_GYM_STEP) {
            // Pass 1: the largest exponent of each element's step, over the accumulator and the products.
            for (size_t col = 0; col < FP8_GYM_DIM; ++col) max_exponent[col] = acc[col].exponent;
            for (size_t j = 0; j < FP8_GYM_STEP; ++j) {
                const int32_t ea = pa.exponent[row * FP8_GYM_DIM + k0 + j];
                const int8_t* eb = &pb.exponent[(k0 + j) * FP8_GYM_DIM];
                for (size_t col = 0; col < FP8_GYM_DIM; ++col) {
                    max_exponent[col] = std::max(max_exponent[col], ea + eb[col]);
                }
            }
            // Pass 2: each product truncated toward zero at that exponent, summed exactly.
            std::fill(std::begin(sum), std::end(sum), 0);
            for (size_t j = 0; j < FP8_GYM_STEP; ++j) {
                const int32_t ea = pa.exponent[row * FP8_GYM_DIM + k0 + j];
                const int32_t ma = pa.magnitude[row * FP8_GYM_DIM + k0 + j];
                if (ma == 0) continue;
                const int8_t* eb = &pb.exponent[(k0 + j) * FP8_GYM_DIM];
                const int8_t* mb = &pb.magnitude[(k0 + j) * FP8_GYM_DIM];
                for (size_t col = 0; col < FP8_GYM_DIM; ++col) {
                    const int32_t product = ma * mb[col];
                    if (product == 0) continue;
                    const int32_t downshift = max_exponent[col] - (ea + eb[col]);
                    const uint32_t magnitude = static_cast<uint32_t>(product < 0 ? -product : product);
                    uint32_t aligned;
                    if (downshift <= 19) {
                        // One product unit is 2^19 sum units. A product of two 4-bit magnitudes is
                        // at most 225, so the shifted value stays below 2^27.
                        aligned = magnitude << (19 - downshift);
                    } else {
                        // Shifting a 32-bit value by 32 or more is undefined, hence the explicit
                        // zero.
                        aligned = downshift - 19 >= 32 ? 0 : magnitude >> (downshift - 19);
                    }
                    sum[col] += product < 0 ? -int64_t{aligned} : int64_t{aligned};
                }
            }
            for (size_t col = 0; col < FP8_GYM_DIM; ++col) acc[col] = FinishStep(acc[col], max_exponent[col], sum[col]);
        }
        for (size_t col = 0; col < FP8_GYM_DIM; ++col) c[row * FP8_GYM_DIM + col] = AccTermToFp32(acc[col]);
    }
}

bool Avx2Available()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

#if !defined(__x86_64__) && !defined(__i386__)
// Callers must test Avx2Available first: this stub computes nothing and leaves c unwritten.
void MatMulAvx2(const uint8_t* a, const uint8_t* b, uint32_t* c)
{
    assert(!"AVX2 kernel on a processor without it");
}
void PackAvx2(const uint32_t* c, uint8_t* out)
{
    assert(!"AVX2 kernel on a processor without it");
}
#endif

} // namespace fp8_gym_detail
