/*
 * Checks 256-bit unsigned arithmetic against fixed examples and pseudo-random numbers. Most wide
 * values are assembled from eight 32-bit words, so a test can place bits right at a word border,
 * where carries and shifts have to cross. Division gets the closest look: a table of known
 * quotients, a bound on the remainder, and a comparison with a simple bit-by-bit division. The
 * random tests use fixed seeds and print the case number, so a failure can be repeated.
 */
#include <arith_uint256.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

const arith_uint256 ZERO{0};
const arith_uint256 ONE{1};
// All 256 bits set, that is 2^256 - 1, which also stands for -1 in wrapping arithmetic.
const arith_uint256 MAX = ~arith_uint256{0};

// Keep n below 256: a shift by the full width gives zero, not a power of two.
arith_uint256 Pow2(unsigned n) { return ONE << int(n); }

// Index 0 is the least significant word and 7 the most significant; words not listed stay zero.
// {{1, 1}} is therefore 2^32.
arith_uint256 FromWords(std::initializer_list<std::pair<int, uint32_t>> words)
{
    arith_uint256 v;
    for (auto [i, w] : words) v.SetWord(i, w);
    return v;
}

TEST(ArithUint256, WrappingArithmetic)
{
    EXPECT_EQ(Pow2(255) * arith_uint256{2}, ZERO);
    EXPECT_EQ(MAX + ONE, ZERO);
    EXPECT_EQ(ZERO - ONE, MAX);
    EXPECT_EQ(-ZERO, ZERO);
    EXPECT_EQ(-ONE, MAX);

    arith_uint256 v = MAX;
    EXPECT_EQ(v++, MAX);
    EXPECT_EQ(v, ZERO);
    EXPECT_EQ(--v, MAX);
    // Both low words are full, so the increment must carry through them into word 2, giving 2^64;
    // the decrement must borrow all the way back.
    arith_uint256 carry = FromWords({{0, 0xffffffff}, {1, 0xffffffff}});
    ++carry;
    EXPECT_EQ(carry, FromWords({{2, 1}}));
    --carry;
    EXPECT_EQ(carry, arith_uint256{0xffffffffffffffffULL});

    // (2^32 - 1)^2 = 2^64 - 2^33 + 1, so the upper half of a word product must reach word 1.
    EXPECT_EQ(arith_uint256{0xffffffffULL} * arith_uint256{0xffffffffULL}, arith_uint256{0xfffffffe00000001ULL});
    arith_uint256 m{0x123456789ULL};
    m.MultiplyUint32(0x10);
    EXPECT_EQ(m, arith_uint256{0x1234567890ULL});
    EXPECT_EQ(MAX * 2u, MAX - ONE);
}

TEST(ArithUint256, Shifts)
{
    const arith_uint256 x = FromWords({{0, 0x80000001}, {3, 0xdeadbeef}, {7, 0x12345678}});
    // C++ leaves a built-in shift by the full width undefined; this type gives zero for it.
    EXPECT_EQ(x << 256, ZERO);
    EXPECT_EQ(x >> 256, ZERO);
    EXPECT_EQ(x << 0, x);
    EXPECT_EQ(x >> 0, x);
    EXPECT_EQ(Pow2(255).bits(), 256u);
    EXPECT_EQ((Pow2(255) >> 255), ONE);
    EXPECT_EQ((x << 4) >> 4, x & (MAX >> 4)); // the top four bits are lost
    EXPECT_EQ(ONE << 32, FromWords({{1, 1}}));
    // Bit 31 must cross into the next word, and in the line below it must come back.
    EXPECT_EQ(FromWords({{0, 0x80000000}}) << 1, FromWords({{1, 1}}));
    EXPECT_EQ(FromWords({{1, 1}}) >> 1, FromWords({{0, 0x80000000}}));
    // 100 is three whole words and 4 bits: word 5 lands in word 2, and 0xf0000000 becomes
    // 0x0f000000.
    EXPECT_EQ(FromWords({{5, 0xf0000000}}) >> 100, FromWords({{2, 0x0f000000}})); // bits 188-191 to 88-91
    // 7 and 32 share no factor, so the 37 steps reach every bit offset within a word.
    for (unsigned n = 0; n < 256; n += 7) {
        EXPECT_EQ((MAX << int(n)) >> int(n), MAX >> int(n)) << n;
        EXPECT_EQ(Pow2(n).bits(), n + 1) << n;
    }
}

TEST(ArithUint256, DivisionTable)
{
    // About 2^205, so multiplying by 12345 below cannot wrap. Adding 12344, the largest remainder
    // for that divisor, must still give exactly this quotient.
    const arith_uint256 big = FromWords({{6, 0x1234}, {2, 77}});
    struct Case {
        arith_uint256 n, d, q;
    };
    const std::vector<Case> cases{
        {arith_uint256{5}, arith_uint256{7}, ZERO},
        {arith_uint256{7}, arith_uint256{7}, ONE},
        {MAX, ONE, MAX},
        {MAX, MAX, ONE},
        {arith_uint256{1000}, arith_uint256{10}, arith_uint256{100}},
        {Pow2(200), Pow2(100), Pow2(100)},
        {big * arith_uint256{12345} + arith_uint256{12344}, arith_uint256{12345}, big},
    };
    for (const auto& c : cases) EXPECT_EQ(c.n / c.d, c.q) << c.n.GetHex() << " / " << c.d.GetHex();

    // Dividend and divisor are one object here, so writing the quotient early would spoil the
    // divisor.
    arith_uint256 self = big;
    self /= self;
    EXPECT_EQ(self, ONE);

    arith_uint256 x{42};
    try {
        x /= ZERO;
        ADD_FAILURE() << "no throw";
    } catch (const uint_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
    // The dividend does not survive a failed division: x held 42 and is zero after the throw.
    EXPECT_EQ(x, ZERO);
}

TEST(ArithUint256, DivisionAgreesWithMultiplication)
{
    const unsigned seed = 7;
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 200; ++i) {
        arith_uint256 n, d;
        for (int w = 0; w < 8; ++w) n.SetWord(w, uint32_t(rng()));
        // Divisors of one to eight words vary the length of the quotient; the words above stay
        // zero.
        const int dwords = 1 + int(rng() % 8);
        for (int w = 0; w < dwords; ++w) d.SetWord(w, uint32_t(rng()));
        if (d == ZERO) continue;
        const arith_uint256 q = n / d;
        // With n = 25 and d = 10, a quotient of 1 would leave 15, which is not below d. A quotient
        // of 3 would wrap to 2^256 - 5, which fails as well.
        const arith_uint256 r = n - q * d;
        EXPECT_LT(r, d) << "seed " << seed << " case " << i;
    }
}

/** Division one quotient bit at a time: slow, but plainly right; the reference for the word-wise division. */
arith_uint256 BitwiseQuotient(const arith_uint256& n, const arith_uint256& d)
{
    arith_uint256 q;
    arith_uint256 rem = n;
    // A divisor with more bits is larger, so the quotient is zero; returning here also keeps shift
    // from going negative. d must not be zero, which callers rule out first: a zero divisor would
    // pass every comparison below, and a full-width n would then index word 8.
    if (d.bits() > n.bits()) return q;
    int shift = int(n.bits()) - int(d.bits());
    // Lines up the top bits of d and n, so no bit of d is lost. For 100 / 7 the shift is 4 and div
    // runs 112, 56, 28, 14, 7; the middle three are subtracted, which sets bits 3, 2 and 1 and
    // gives 14.
    arith_uint256 div = d << shift;
    for (; shift >= 0; --shift, div = div >> 1) {
        // rem stays below twice div at each step, so one subtraction is enough for each quotient
        // bit.
        if (rem >= div) {
            rem -= div;
            q.SetWord(shift / 32, q.GetWord(shift / 32) | (1U << (shift % 32)));
        }
    }
    return q;
}

TEST(ArithUint256, WordDivisionAgreesWithBitwiseDivision)
{
    // Words near the edges drive the quotient-digit estimate into its corrections (and the rare add-back step);
    // random words and random lengths cover the rest, down to single-word divisors.
    const unsigned seed = 2026;
    std::mt19937_64 rng(seed);
    const uint32_t edges[] = {0, 1, 2, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff};
    const auto word = [&]() -> uint32_t {
        return rng() % 2 ? edges[rng() % std::size(edges)] : uint32_t(rng());
    };
    for (int i = 0; i < 50000; ++i) {
        arith_uint256 n, d;
        const int nwords = 1 + int(rng() % 8);
        const int dwords = 1 + int(rng() % 8);
        for (int w = 0; w < nwords; ++w) n.SetWord(w, word());
        for (int w = 0; w < dwords; ++w) d.SetWord(w, word());
        if (d == ZERO) continue;
        // Stops at the first mismatch, so a broken division does not print thousands of failures.
        ASSERT_EQ(n / d, BitwiseQuotient(n, d)) << "seed " << seed << " case " << i << ": " << n.GetHex() << " / "
                                                << d.GetHex();
    }
    // The compact targets that work scales divide by: a 23-bit mantissa shifted by whole bytes.
    for (uint32_t size = 1; size <= 32; ++size) {
        for (const uint32_t mantissa : {0x000001U, 0x00ffffU, 0x7fffffU, 0x012345U}) {
            // Size 3 leaves the mantissa as it is and smaller sizes drop its low bytes: 0x012345
            // becomes 0x0123 at size 2. At size 1 the mantissa 0x000001 becomes zero and is
            // skipped. Size 32 shifts by 232 bits, so a 23-bit mantissa still fits.
            const arith_uint256 target = size < 3 ? arith_uint256{mantissa >> 8 * (3 - size)}
                                                  : arith_uint256{mantissa} << int(8 * (size - 3));
            if (target == ZERO) continue;
            // The third dividend equals the largest target, for a quotient of exactly one; ONE
            // gives zero for any target above one.
            const std::vector<arith_uint256> dividends{MAX, MAX >> 1, Pow2(232) * arith_uint256{0x7fffff}, ONE};
            for (const arith_uint256& n : dividends) {
                ASSERT_EQ(n / target, BitwiseQuotient(n, target)) << n.GetHex() << " / " << target.GetHex();
            }
        }
    }
}

TEST(ArithUint256, CompareAndEquality)
{
    EXPECT_GT(FromWords({{7, 0x80000000}}), FromWords({{7, 0x7fffffff}}));
    // The top word decides, however large the low word of the other side is.
    EXPECT_EQ(FromWords({{7, 0x80000000}}).CompareTo(FromWords({{7, 0x7fffffff}, {0, 0xffffffff}})), 1);
    EXPECT_EQ(ONE.CompareTo(ONE), 0);
    EXPECT_EQ(ZERO.CompareTo(ONE), -1);
    EXPECT_LE(ONE, ONE);
    EXPECT_GE(MAX, ONE);

    EXPECT_TRUE(arith_uint256{0x1122334455667788ULL}.EqualsUint64(0x1122334455667788ULL));
    EXPECT_TRUE(arith_uint256{0x1122334455667788ULL} == 0x1122334455667788ULL);
    // The low 64 bits equal 5 but bit 128 is set, so equality must look at the upper words, while
    // GetLow64 ignores them.
    const arith_uint256 high = FromWords({{0, 5}, {4, 1}});
    EXPECT_FALSE(high.EqualsUint64(5));
    EXPECT_EQ(high.GetLow64(), 5u);
}

TEST(ArithUint256, BitsAndLogic)
{
    EXPECT_EQ(ZERO.bits(), 0u);
    EXPECT_EQ(ONE.bits(), 1u);
    EXPECT_EQ(arith_uint256{0x80000000ULL}.bits(), 32u);
    EXPECT_EQ(MAX.bits(), 256u);

    arith_uint256 v = FromWords({{3, 0xff}});
    // The 64-bit operand has bits 0 and 32 set, so it must reach words 0 and 1 and leave word 3
    // alone.
    v |= 0x100000001ULL;
    EXPECT_EQ(v, FromWords({{0, 1}, {1, 1}, {3, 0xff}}));
    v ^= 0x1ULL;
    EXPECT_EQ(v, FromWords({{1, 1}, {3, 0xff}}));
    EXPECT_EQ(v & FromWords({{3, 0x0f}}), FromWords({{3, 0x0f}}));
    EXPECT_EQ(v ^ v, ZERO);
}

TEST(ArithUint256, HexMatchesBlobWithTheSameBytes)
{
    EXPECT_EQ(ONE.GetHex(), std::string(63, '0') + "1");
    EXPECT_EQ(ONE.GetHex(), uint256::ONE.GetHex());
    // Digits run from the top word down with zeros kept: the six empty words between give 48
    // zeros.
    const arith_uint256 v = FromWords({{0, 0x04030201}, {7, 0xa0b0c0d0}});
    EXPECT_EQ(v.ToString(), "a0b0c0d0" + std::string(48, '0') + "04030201");
}

TEST(ArithUint256, GetDouble)
{
    EXPECT_EQ(ZERO.getdouble(), 0.0);
    // A double holds 53 significant bits, so 2^64 - 1 rounds up to 2^64, just as MAX rounds to
    // 2^256 below. Powers of two are exact, which allows plain equality.
    EXPECT_EQ(arith_uint256{0xffffffffffffffffULL}.getdouble(), 18446744073709551616.0);
    EXPECT_EQ(Pow2(255).getdouble(), std::ldexp(1.0, 255));
    EXPECT_EQ(MAX.getdouble(), std::ldexp(1.0, 256));
}

} // namespace
