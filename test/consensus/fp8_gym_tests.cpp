#include "header_bytes.h"

#include <consensus/work/fp8_gym.h>
#include <crypto/blake2b.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

std::vector<uint8_t> Repeat(uint8_t code, size_t n = FP8_GYM_STEP) { return std::vector<uint8_t>(n, code); }

uint32_t Dot(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t acc)
{
    uint32_t result = 0xDEADBEEF;
    EXPECT_TRUE(Fp8GymDotAccumulate(a, b, acc, result));
    return result;
}

} // namespace

TEST(Fp8Gym, DecodeClassesAndFields)
{
    struct Case {
        uint8_t code;
        Fp8Class cls;
        uint8_t sign;
        int32_t exponent;
        uint32_t magnitude;
    };
    const Case cases[] = {
        {0x00, Fp8Class::ZERO, 0, 0, 0},      {0x80, Fp8Class::ZERO, 1, 0, 0},
        {0x7F, Fp8Class::NAN_CODE, 0, 0, 0},  {0xFF, Fp8Class::NAN_CODE, 1, 0, 0},
        {0x01, Fp8Class::FINITE, 0, -6, 1},   {0x87, Fp8Class::FINITE, 1, -6, 7},
        {0x08, Fp8Class::FINITE, 0, -6, 8},   {0x38, Fp8Class::FINITE, 0, 0, 8},
        {0x7E, Fp8Class::FINITE, 0, 8, 14},   {0xF8, Fp8Class::FINITE, 1, 8, 8},
        {0x79, Fp8Class::FINITE, 0, 8, 9},
    };
    for (const Case& c : cases) {
        const Fp8Decoded d = Fp8Decode(c.code);
        EXPECT_EQ(d.cls, c.cls) << int(c.code);
        EXPECT_EQ(d.sign, c.sign) << int(c.code);
        if (c.cls != Fp8Class::FINITE) continue;
        EXPECT_EQ(d.exponent, c.exponent) << int(c.code);
        EXPECT_EQ(d.magnitude, c.magnitude) << int(c.code);
    }
}

TEST(Fp8Gym, Fp32DecodeScalesTheSignificandByFour)
{
    const Fp32Decoded one = Fp32Decode(Bits(1.0f));
    EXPECT_EQ(one.cls, Fp32Class::FINITE);
    EXPECT_EQ(one.exponent, 0);
    EXPECT_EQ(one.significand, uint64_t{1} << 25);
    const Fp32Decoded tiny = Fp32Decode(0x80000003); // -3 * 2^-149
    EXPECT_EQ(tiny.cls, Fp32Class::FINITE);
    EXPECT_EQ(tiny.sign, 1);
    EXPECT_EQ(tiny.exponent, -126);
    EXPECT_EQ(tiny.significand, 12u);
    EXPECT_EQ(Fp32Decode(0x7F800000).cls, Fp32Class::INFINITE);
    EXPECT_EQ(Fp32Decode(0x7F800001).cls, Fp32Class::NAN_VALUE);
    EXPECT_EQ(Fp32Decode(0x80000000).cls, Fp32Class::ZERO);
}

TEST(Fp8Gym, SignedLdexpGivesExactValues)
{
    EXPECT_EQ(SignedLdexp(0x38), Bits(1.0f));
    EXPECT_EQ(SignedLdexp(0x7E), Bits(448.0f));
    EXPECT_EQ(SignedLdexp(0xFE), Bits(-448.0f));
    EXPECT_EQ(SignedLdexp(0x01), Bits(std::ldexp(1.0f, -9)));
    EXPECT_EQ(SignedLdexp(0x0F), Bits(std::ldexp(15.0f, -9))); // smallest-exponent normal, M = 15
    EXPECT_EQ(SignedLdexp(0x00), 0u);
    EXPECT_EQ(SignedLdexp(0x80), 0u); // negative zero code gives +0.0
    EXPECT_FALSE(SignedLdexp(0x7F));
    EXPECT_FALSE(SignedLdexp(0xFF));
}

TEST(Fp8Gym, EveryFiniteCodeSurvivesTheRoundTrip)
{
    for (unsigned code = 0; code < 256; ++code) {
        if ((code & 0x7F) == 0x7F) continue;
        const auto value = SignedLdexp(static_cast<uint8_t>(code));
        ASSERT_TRUE(value);
        const uint8_t expected = code == 0x80 ? 0x00 : static_cast<uint8_t>(code);
        EXPECT_EQ(Fp8FromFp32(*value), expected) << code;
        EXPECT_EQ(Fp8FromFp32ByScan(*value), expected) << code;
    }
}

TEST(Fp8Gym, FromFp32RoundsToNearestEvenAndSaturates)
{
    const struct {
        uint32_t value;
        uint8_t code;
    } cases[] = {
        {Bits(448.0f), 0x7E},
        {Bits(449.0f), 0x7E},
        {Bits(464.0f), 0x7E}, // halfway to the would-be 480: saturates instead of reaching the NaN code
        {Bits(500.0f), 0x7E},
        {Bits(-500.0f), 0xFE},
        {Bits(std::ldexp(1.0f, -10)), 0x00}, // tie between 0 and the smallest subnormal: even wins
        {Bits(-std::ldexp(1.0f, -10)), 0x80},
        {Bits(std::ldexp(1.0f, -10)) + 1, 0x01}, // just above that tie
        {Bits(std::ldexp(3.0f, -10)), 0x02},     // tie between 0x01 and 0x02
        {Bits(1.0625f), 0x38},                   // tie between 1.0 and 1.125
        {Bits(1.1875f), 0x3A},                   // tie between 1.125 and 1.25
        {Bits(std::ldexp(15.5f, -9)), 0x10},     // subnormal-side tie rounding up into the next binade
        {Bits(std::ldexp(1.0f, -100)), 0x00},
        {0x00000001, 0x00}, // smallest binary32 subnormal
        {0x7F800000, 0x7E},
        {0xFF800000, 0xFE},
        {0x7FC00000, 0x7F},
        {0xFFC00000, 0xFF},
        {0x80000000, 0x80},
        {0x00000000, 0x00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Fp8FromFp32(c.value), c.code) << std::hex << c.value;
        EXPECT_EQ(Fp8FromFp32ByScan(c.value), c.code) << std::hex << c.value;
    }
}

TEST(Fp8Gym, FromFp32MatchesTheNearestCodeScan)
{
    // Every midpoint between neighbouring codes and its binary32 neighbours, then random words.
    std::vector<uint32_t> values;
    for (unsigned n = 0; n < 0x7E; ++n) {
        const float lo = std::bit_cast<float>(*SignedLdexp(static_cast<uint8_t>(n)));
        const float hi = std::bit_cast<float>(*SignedLdexp(static_cast<uint8_t>(n + 1)));
        const uint32_t mid = Bits((lo + hi) / 2); // exact: both have few significant bits
        for (uint32_t v : {mid - 1, mid, mid + 1}) {
            values.push_back(v);
            values.push_back(v | 0x80000000u);
        }
    }
    const uint32_t seed = 0xF8F8F8F8;
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; ++i) {
        // Half of the draws in the range the codes cover, where the rounding is decided.
        uint32_t v = rng();
        if (i % 2) v = (v & 0x807FFFFF) | ((0x70 + (rng() % 0x18)) << 23);
        values.push_back(v);
    }
    for (uint32_t v : values) {
        ASSERT_EQ(Fp8FromFp32(v), Fp8FromFp32ByScan(v)) << "value 0x" << std::hex << v << " seed 0x" << seed;
    }
}

TEST(Fp8Gym, NormalizeTruncatesTowardZero)
{
    const struct {
        int64_t sum;
        int32_t exponent;
        uint32_t expected;
    } cases[] = {
        {0, 10, 0x00000000},
        {(int64_t{1} << 25) + 3, 25, 0x4C000000},     // 2^25 + 3 truncates to 2^25 (ulp 4)
        {(int64_t{1} << 25) + 6, 24, 0x4B800001},     // 2^24 + 3 truncates to 2^24 + 2
        {-((int64_t{1} << 25) + 6), 24, 0xCB800001},  // toward zero, not toward minus infinity
        {1, 127 + 25, 0x7F000000},                    // 2^127, the largest binade
        {1, 128 + 25, 0x7F800000},                    // 2^128 overflows to infinity
        {-1, 128 + 25, 0xFF800000},
        {1, -124, 0x00000001},  // 2^-149, the smallest subnormal
        {3, -125, 0x00000001},  // 3 * 2^-150 truncates to 2^-149
        {1, -125, 0x00000000},  // 2^-150 truncates to zero
        {1, -300, 0x00000000},  // a shift of 64 or more
        {-5, -110, Bits(-std::ldexp(5.0f, -135))}, // subnormal with a left shift
        {1, -101, 0x00800000},  // 2^-126, the smallest normal
        {kSumMax, 0, Bits(132.0f)},                   // the largest sum a step can reach
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormalizeRzFp32(c.sum, c.exponent), c.expected) << c.sum << " " << c.exponent;
    }
}

TEST(Fp8Gym, DotStepExamples)
{
    // 32 products of 2^-9 * 2^-9 sum to 2^-13.
    EXPECT_EQ(Dot(Repeat(0x01), Repeat(0x01), 0), 0x39000000u);
    EXPECT_EQ(Dot(Repeat(0x01), Repeat(0x81), 0), 0xB9000000u);
    // No terms at all, even with a negative zero accumulator: +0.0.
    EXPECT_EQ(Dot(Repeat(0x00), Repeat(0x38), 0x80000000), 0u);
    EXPECT_EQ(Dot(Repeat(0x80), Repeat(0x80), 0x80000000), 0u);
    // Products that cancel exactly: +0.0.
    std::vector<uint8_t> mixed = Repeat(0x38);
    for (size_t j = 16; j < 32; ++j) mixed[j] = 0xB8;
    EXPECT_EQ(Dot(Repeat(0x38), mixed, 0), 0u);
    EXPECT_EQ(Dot(Repeat(0xB8), mixed, 0x80000000), 0u);
    // Non-finite accumulators.
    EXPECT_EQ(Dot(Repeat(0x38), Repeat(0x38), 0x7F800000), 0x7F800000u);
    EXPECT_EQ(Dot(Repeat(0x38), Repeat(0x38), 0xFF800000), 0xFF800000u);
    EXPECT_EQ(Dot(Repeat(0x38), Repeat(0x38), 0xFFC00001), 0x7FC00000u);
    // An accumulator alone passes through unchanged.
    EXPECT_EQ(Dot(Repeat(0x00), Repeat(0x00), Bits(-3.75f)), Bits(-3.75f));
    EXPECT_EQ(Dot(Repeat(0x00), Repeat(0x00), 0x00000005), 0x00000005u);
}

TEST(Fp8Gym, DotStepTruncatesEachTermBeforeSumming)
{
    // Accumulator 2^24: the common unit is 2^-1, so each 1 * 1.125 counts as 2 units (1.0), not 2.25.
    EXPECT_EQ(Dot(Repeat(0x38), Repeat(0x39), Bits(16777216.0f)), Bits(16777216.0f + 32.0f));
    // Three products of 1.0: 2^24 + 3 truncates to 2^24 + 2 (round to nearest would give 2^24 + 4).
    std::vector<uint8_t> three = Repeat(0x00);
    three[0] = three[7] = three[31] = 0x38;
    EXPECT_EQ(Dot(three, Repeat(0x38), Bits(16777216.0f)), 0x4B800001u);
    EXPECT_EQ(Dot(three, Repeat(0xB8), Bits(-16777216.0f)), 0xCB800001u);
    // Terms more than 62 binades below the largest add nothing; 62 below they are truncated to 0 as well.
    EXPECT_EQ(Dot(Repeat(0x01), Repeat(0x01), Bits(std::ldexp(1.0f, 100))), Bits(std::ldexp(1.0f, 100)));
    EXPECT_EQ(Dot(Repeat(0x01), Repeat(0x01), Bits(std::ldexp(1.0f, 50))), Bits(std::ldexp(1.0f, 50)));
    // A product far below another: 448 * 448 next to 2^-18 loses the small term completely.
    std::vector<uint8_t> big_small = Repeat(0x01);
    big_small[5] = 0x7E;
    std::vector<uint8_t> other = Repeat(0x01);
    other[5] = 0x7E;
    EXPECT_EQ(Dot(big_small, other, 0), Bits(200704.0f));
}

TEST(Fp8Gym, DotStepRejectsNanCodesAndWrongSizes)
{
    std::vector<uint8_t> with_nan = Repeat(0x38);
    with_nan[31] = 0xFF;
    uint32_t result = 0x12345678;
    EXPECT_FALSE(Fp8GymDotAccumulate(with_nan, Repeat(0x38), 0, result));
    EXPECT_FALSE(Fp8GymDotAccumulate(Repeat(0x38), with_nan, 0x7FC00000, result)); // before the NaN accumulator
    with_nan[31] = 0x7F;
    EXPECT_FALSE(Fp8GymDotAccumulate(Repeat(0x00), with_nan, 0, result));
    EXPECT_FALSE(Fp8GymDotAccumulate(Repeat(0x38, 31), Repeat(0x38), 0, result));
    EXPECT_FALSE(Fp8GymDotAccumulate(Repeat(0x38), Repeat(0x38, 33), 0, result));
    EXPECT_EQ(result, 0x12345678u);
}

namespace {

/** One C element computed step by step through the defined dot-product step. */
uint32_t ReferenceElement(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t row, size_t col)
{
    uint32_t acc = 0;
    std::vector<uint8_t> ra(FP8_GYM_STEP), cb(FP8_GYM_STEP);
    for (size_t k0 = 0; k0 < FP8_GYM_DIM; k0 += FP8_GYM_STEP) {
        for (size_t j = 0; j < FP8_GYM_STEP; ++j) {
            ra[j] = a[row * FP8_GYM_DIM + k0 + j];
            cb[j] = b[(k0 + j) * FP8_GYM_DIM + col];
        }
        EXPECT_TRUE(Fp8GymDotAccumulate(ra, cb, acc, acc));
    }
    return acc;
}

enum class Shape { UNIFORM, SPARSE, EXTREMES, CANCELLING };

/** A NaN-free matrix whose codes follow one of several distributions that stress different rules. */
std::vector<uint8_t> RandomMatrix(std::mt19937& rng, Shape shape)
{
    std::vector<uint8_t> m(FP8_GYM_MATRIX_CODES);
    for (auto& code : m) {
        uint8_t v = static_cast<uint8_t>(rng());
        switch (shape) {
        case Shape::UNIFORM:
            break;
        case Shape::SPARSE: // mostly zero codes of both signs
            if (rng() % 4 != 0) v &= 0x80;
            break;
        case Shape::EXTREMES: // only the largest and the subnormal binade: deep truncation
            v = (v & 0x80) | ((rng() % 2) ? (0x78 | (v & 0x07)) : (v & 0x07));
            break;
        case Shape::CANCELLING: // few magnitudes, random signs: frequent exact cancellation
            v = (v & 0x80) | (0x38 + (rng() % 2));
            break;
        }
        if ((v & 0x7F) == 0x7F) v ^= 0x01;
        code = v;
    }
    return m;
}

std::vector<Fp8MatMulKernel> FastKernels()
{
    std::vector<Fp8MatMulKernel> kernels{Fp8MatMulKernel::PORTABLE};
    if (Fp8MatMulKernelSupported(Fp8MatMulKernel::AVX2)) kernels.push_back(Fp8MatMulKernel::AVX2);
    return kernels;
}

} // namespace

TEST(Fp8Gym, FastKernelsMatchTheReferenceKernel)
{
    const uint32_t seed = 20240611;
    std::mt19937 rng(seed);
    const auto a = RandomMatrix(rng, Shape::UNIFORM);
    const auto b = RandomMatrix(rng, Shape::UNIFORM);
    std::vector<uint32_t> expected;
    ASSERT_TRUE(Fp8GymMatMulWith(Fp8MatMulKernel::REFERENCE, a, b, expected));
    ASSERT_EQ(expected.size(), FP8_GYM_MATRIX_CODES);
    for (Fp8MatMulKernel kernel : FastKernels()) {
        std::vector<uint32_t> c;
        ASSERT_TRUE(Fp8GymMatMulWith(kernel, a, b, c));
        ASSERT_EQ(c, expected) << "kernel " << int(kernel) << " seed " << seed;
    }
}

TEST(Fp8Gym, FastKernelsMatchTheDefinedStepsOnManyMatrices)
{
    // Each matrix pair is multiplied in full by every fast kernel; a sample of its elements is recomputed
    // through the defined steps (the full reference product is too slow to repeat this often).
    const uint32_t seed = 0x5EED0F8;
    std::mt19937 rng(seed);
    const Shape shapes[] = {Shape::UNIFORM, Shape::SPARSE, Shape::EXTREMES, Shape::CANCELLING};
    for (int round = 0; round < 12; ++round) {
        const Shape sa = shapes[round % 4];
        const Shape sb = shapes[(round / 4 + round) % 4];
        const auto a = RandomMatrix(rng, sa);
        const auto b = RandomMatrix(rng, sb);
        std::vector<std::vector<uint32_t>> results;
        for (Fp8MatMulKernel kernel : FastKernels()) {
            results.emplace_back();
            ASSERT_TRUE(Fp8GymMatMulWith(kernel, a, b, results.back()));
        }
        for (size_t i = 1; i < results.size(); ++i) ASSERT_EQ(results[i], results[0]) << "round " << round << " seed " << seed;
        for (int sample = 0; sample < 64; ++sample) {
            const size_t row = rng() % FP8_GYM_DIM;
            const size_t col = rng() % FP8_GYM_DIM;
            ASSERT_EQ(results[0][row * FP8_GYM_DIM + col], ReferenceElement(a, b, row, col))
                << "round " << round << " element (" << row << ", " << col << ") seed " << seed;
        }
    }
}

TEST(Fp8Gym, FastKernelsMatchTheDefinedStepsOnStructuredMatrices)
{
    // Matrices that random codes almost never give: step sums beyond 2^31 of either sign (32 products of
    // the largest magnitude with one sign), exact cancellation of such sums, steps whose largest exponent
    // belongs to the accumulator alone (large codes in the first k block, tiny ones after), and zero codes
    // of both signs next to the largest products.
    struct Case {
        const char* name;
        uint8_t (*a)(size_t row, size_t k);
        uint8_t (*b)(size_t k, size_t col);
    };
    const Case cases[] = {
        {"all largest positive", [](size_t, size_t) -> uint8_t { return 0x7E; }, [](size_t, size_t) -> uint8_t { return 0x7E; }},
        {"all largest, negative products", [](size_t, size_t) -> uint8_t { return 0x7E; }, [](size_t, size_t) -> uint8_t { return 0xFE; }},
        {"signs by row and column", [](size_t r, size_t) -> uint8_t { return r % 2 ? 0xFE : 0x7E; },
         [](size_t, size_t c) -> uint8_t { return c % 3 ? 0x7D : 0xF9; }},
        {"cancelling halves", [](size_t r, size_t k) -> uint8_t { return static_cast<uint8_t>(((k / 16 + r) % 2) ? 0xFE : 0x7E); },
         [](size_t, size_t) -> uint8_t { return 0x7E; }},
        {"accumulator dominates", [](size_t, size_t k) -> uint8_t { return k < 32 ? 0x7E : 0x01; },
         [](size_t k, size_t c) -> uint8_t { return static_cast<uint8_t>(k < 32 ? 0x7E : (c % 2 ? 0x81 : 0x02)); }},
        {"signed zeros beside large codes", [](size_t r, size_t k) -> uint8_t { return static_cast<uint8_t>((r + k) % 3 == 0 ? 0x80 : 0x7E); },
         [](size_t k, size_t c) -> uint8_t { return static_cast<uint8_t>((k * 7 + c) % 5 == 0 ? 0x00 : ((k + c) % 2 ? 0x7E : 0xF0)); }},
        // Accumulators at the largest exponent any element reaches (sums near 2^25) while every fourth k pairs
        // two zero codes, whose exponent sum is the lowest there is: the widest spread of shift counts.
        {"largest sums beside zero pairs", [](size_t r, size_t k) -> uint8_t { return static_cast<uint8_t>(k % 4 == 3 ? 0x80 : (r % 2 ? 0xFE : 0x7E)); },
         [](size_t k, size_t c) -> uint8_t { return static_cast<uint8_t>(k % 4 == 3 ? (c % 2 ? 0x00 : 0x80) : 0x7E); }},
        {"subnormals only", [](size_t r, size_t k) -> uint8_t { return static_cast<uint8_t>(((r * 3 + k) % 8) | (k % 2 ? 0x80 : 0)); },
         [](size_t k, size_t c) -> uint8_t { return static_cast<uint8_t>((k + c) % 8); }},
    };
    std::mt19937 rng(0xED6E);
    for (const Case& test_case : cases) {
        std::vector<uint8_t> a(FP8_GYM_MATRIX_CODES), b(FP8_GYM_MATRIX_CODES);
        for (size_t i = 0; i < FP8_GYM_MATRIX_CODES; ++i) {
            a[i] = test_case.a(i / FP8_GYM_DIM, i % FP8_GYM_DIM);
            b[i] = test_case.b(i / FP8_GYM_DIM, i % FP8_GYM_DIM);
        }
        std::vector<std::vector<uint32_t>> results;
        for (Fp8MatMulKernel kernel : FastKernels()) {
            results.emplace_back();
            ASSERT_TRUE(Fp8GymMatMulWith(kernel, a, b, results.back()));
        }
        for (size_t i = 1; i < results.size(); ++i) ASSERT_EQ(results[i], results[0]) << test_case.name;
        for (int sample = 0; sample < 48; ++sample) {
            const size_t row = rng() % FP8_GYM_DIM;
            const size_t col = rng() % FP8_GYM_DIM;
            ASSERT_EQ(results[0][row * FP8_GYM_DIM + col], ReferenceElement(a, b, row, col))
                << test_case.name << " element (" << row << ", " << col << ")";
        }
    }
}

TEST(Fp8Gym, MatMulRejectsWrongSizesAndNanCodes)
{
    std::mt19937 rng(7);
    auto a = RandomMatrix(rng, Shape::SPARSE);
    const auto b = RandomMatrix(rng, Shape::SPARSE);
    const std::vector<uint8_t> short_matrix(FP8_GYM_MATRIX_CODES - 1, 0x38);
    std::vector<uint32_t> c;
    for (Fp8MatMulKernel kernel : {Fp8MatMulKernel::REFERENCE, Fp8MatMulKernel::PORTABLE}) {
        EXPECT_FALSE(Fp8GymMatMulWith(kernel, short_matrix, b, c));
        EXPECT_FALSE(Fp8GymMatMulWith(kernel, a, short_matrix, c));
    }
    // The reference stops at the first step that meets the NaN (a[0] is in the first one); the fast kernels
    // must reject a NaN wherever it is, including the last code, which only the last step reads.
    a[0] = 0xFF;
    EXPECT_FALSE(Fp8GymMatMulWith(Fp8MatMulKernel::REFERENCE, a, b, c));
    EXPECT_FALSE(Fp8GymMatMulWith(Fp8MatMulKernel::REFERENCE, b, a, c));
    a[0] = 0x00;
    a[FP8_GYM_MATRIX_CODES - 1] = 0x7F;
    for (Fp8MatMulKernel kernel : FastKernels()) {
        EXPECT_FALSE(Fp8GymMatMulWith(kernel, a, b, c));
        EXPECT_FALSE(Fp8GymMatMulWith(kernel, b, a, c));
    }
    EXPECT_FALSE(Fp8GymMatMul(a, b, c));
}

TEST(Fp8Gym, PackConvertsEveryElementAndRejectsWrongSizes)
{
    std::vector<uint32_t> c(FP8_GYM_MATRIX_CODES, Bits(1.0625f));
    c[1] = Bits(-500.0f);
    c[FP8_GYM_MATRIX_CODES - 1] = 0x80000000;
    const auto packed = Fp8PackC(c);
    ASSERT_TRUE(packed);
    ASSERT_EQ(packed->size(), FP8_GYM_MATRIX_CODES);
    EXPECT_EQ((*packed)[0], 0x38);
    EXPECT_EQ((*packed)[1], 0xFE);
    EXPECT_EQ((*packed)[FP8_GYM_MATRIX_CODES - 1], 0x80);
    c.pop_back();
    EXPECT_FALSE(Fp8PackC(c));
}

TEST(Fp8Gym, PackEqualsTheElementConversionOnEveryClassOfWord)
{
    // Random words of every class, in runs so that whole vector groups are alike (zeros and normal-range
    // values only, which take the vector path where there is one) or mixed (NaN, infinities, saturation,
    // subnormal codes and binary32 subnormals next to ordinary values).
    std::mt19937 rng(0xFAC7);
    const uint32_t specials[] = {0x7F800000, 0xFF800000, 0x7FC00000, 0xFFFFFFFF, 0x43E00000, 0x43E00001, 0x43F00000,
                                 0x3C800000, 0x3C7FFFFF, 0x3B000000, 0x00000001, 0x80000000, 0x00000000, 0x43DFFFFF};
    std::vector<uint32_t> c(FP8_GYM_MATRIX_CODES);
    for (size_t i = 0; i < FP8_GYM_MATRIX_CODES; ++i) {
        const uint32_t sign = rng() & 0x80000000;
        const size_t run = (i / 64) % 4;
        if (run == 0) {
            c[i] = sign | (0x3C800000 + rng() % (0x43E00000 - 0x3C800000 + 1)); // normal-range codes
        } else if (run == 1) {
            c[i] = rng() % 5 == 0 ? sign : sign | (0x3C800000 + rng() % 0x07600001);
        } else if (run == 2) {
            c[i] = rng();
        } else {
            c[i] = rng() % 3 == 0 ? specials[rng() % std::size(specials)] : sign | (0x3C800000 + rng() % 0x07600001);
        }
    }
    const auto packed = Fp8PackC(c);
    ASSERT_TRUE(packed);
    for (size_t i = 0; i < FP8_GYM_MATRIX_CODES; ++i) {
        ASSERT_EQ((*packed)[i], Fp8FromFp32(c[i])) << "element " << i << " word " << std::hex << c[i];
    }
}

TEST(Fp8Gym, ExpansionIsTheSeededBlake2bStreamWithoutNanCodes)
{
    std::mt19937 rng(2024);
    const auto header = RandomHeaderBytes(rng, 2);
    std::vector<uint8_t> a, b;
    Fp8ExpandAB(header, a, b);
    ASSERT_EQ(a.size(), FP8_GYM_MATRIX_CODES);
    ASSERT_EQ(b.size(), FP8_GYM_MATRIX_CODES);

    // The seed covers the tag with its NUL, then the header.
    std::vector<uint8_t> seed_msg{'g', 'v', 'x', 'r', '-', 'f', 'p', '8', '-', 'g', 'y', 'm', '-', 'v', '2', 0};
    seed_msg.insert(seed_msg.end(), header.begin(), header.end());
    uint8_t seed[32];
    ASSERT_EQ(blake2b_nokey(seed, 32, seed_msg.data(), seed_msg.size()), 0);
    size_t replaced = 0;
    for (uint64_t i = 0; i < 2048; ++i) {
        uint8_t in[40];
        std::memcpy(in, seed, 32);
        for (size_t k = 0; k < 8; ++k) in[32 + k] = static_cast<uint8_t>(i >> (8 * k));
        uint8_t block[64];
        ASSERT_EQ(blake2b_nokey(block, 64, in, sizeof(in)), 0);
        const uint8_t* got = i < 1024 ? &a[i * 64] : &b[(i - 1024) * 64];
        for (size_t k = 0; k < 64; ++k) {
            uint8_t expected = block[k];
            if (expected == 0x7F) expected = 0x7E;
            if (expected == 0xFF) expected = 0xFE;
            replaced += expected != block[k];
            ASSERT_EQ(got[k], expected) << "block " << i << " byte " << k;
        }
    }
    EXPECT_GT(replaced, 0u); // about 1024 NaN codes are expected in 128 KiB of random bytes
}

TEST(Fp8Gym, FastKernelsGiveThePortableDigestOfManyRandomHeaders)
{
    const uint32_t seed = 0xD16E57;
    std::mt19937 rng(seed);
    for (int round = 0; round < 8; ++round) {
        const auto header = RandomHeaderBytes(rng, 2);
        const std::optional<uint256> portable = Fp8GymDigestWith(Fp8MatMulKernel::PORTABLE, header);
        ASSERT_TRUE(portable);
        for (Fp8MatMulKernel kernel : FastKernels()) {
            EXPECT_EQ(Fp8GymDigestWith(kernel, header), portable) << "kernel " << int(kernel) << " round " << round << " seed " << seed;
        }
    }
}

TEST(Fp8Gym, DigestsOnConcurrentThreadsEqualTheSerialOnes)
{
    // The fast kernels keep per-thread working tables; threads that digest at the same time, each in its
    // own order, must get exactly what one thread gets.
    std::mt19937 rng(0xC0C0);
    std::vector<std::vector<uint8_t>> headers;
    for (int i = 0; i < 6; ++i) headers.push_back(RandomHeaderBytes(rng, 2));
    std::vector<std::optional<uint256>> serial;
    for (const auto& header : headers) serial.push_back(Fp8GymDigest(header));
    constexpr size_t THREADS = 4;
    std::vector<std::vector<std::optional<uint256>>> got(THREADS, std::vector<std::optional<uint256>>(headers.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (size_t n = 0; n < headers.size(); ++n) {
                // A different order on each thread: rotated by t, and backwards on every other one.
                const size_t rotated = (n + t) % headers.size();
                const size_t i = t % 2 ? headers.size() - 1 - rotated : rotated;
                got[t][i] = Fp8GymDigest(headers[i]);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < THREADS; ++t) {
        for (size_t i = 0; i < headers.size(); ++i) {
            ASSERT_TRUE(serial[i]);
            EXPECT_EQ(got[t][i], serial[i]) << "thread " << t << " header " << i;
        }
    }
}

TEST(Fp8Gym, DigestIsTheSameWithEveryKernelAndFollowsTheHeader)
{
    std::mt19937 rng(77);
    auto header = RandomHeaderBytes(rng, 2);
    const std::optional<uint256> reference = Fp8GymDigestWith(Fp8MatMulKernel::REFERENCE, header);
    ASSERT_TRUE(reference);
    for (Fp8MatMulKernel kernel : FastKernels()) EXPECT_EQ(Fp8GymDigestWith(kernel, header), reference);
    EXPECT_EQ(Fp8GymDigest(header), reference);

    // The digest is BLAKE2b-256 of the output tag and the packed product.
    std::vector<uint8_t> a, b;
    Fp8ExpandAB(header, a, b);
    std::vector<uint32_t> c;
    ASSERT_TRUE(Fp8GymMatMul(a, b, c));
    const auto packed = Fp8PackC(c);
    ASSERT_TRUE(packed);
    std::vector<uint8_t> msg{'g', 'v', 'x', 'r', '-', 'f', 'p', '8', '-', 'g', 'y', 'm', '-', 'o', 'u', 't', '-', 'v', '2'};
    msg.insert(msg.end(), packed->begin(), packed->end());
    uint256 expected;
    ASSERT_EQ(blake2b_nokey(expected.begin(), 32, msg.data(), msg.size()), 0);
    EXPECT_EQ(*reference, expected);

    header[header_offsets::NONCE] ^= 1;
    const std::optional<uint256> other = Fp8GymDigest(header);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *reference);
}
