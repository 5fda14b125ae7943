/*
 * Tests a hash of a set, kept as a fraction of two numbers modulo p = 2^3072 - 1103717, and the
 * 3072-bit arithmetic beneath it. The set tests build the same set by different routes (other
 * order, removal before insertion, combining, serialising) and expect equal digests, with a few
 * fixed digests to anchor them. The arithmetic tests build numbers limb by limb, many of them next
 * to p, and check inverses by multiplying back and against plain exponentiation.
 */
#include <crypto/muhash.h>
#include <uint256.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

std::array<unsigned char, 32> Member(unsigned char first)
{
    std::array<unsigned char, 32> m{};
    m[0] = first;
    return m;
}

// Takes its argument by value, so Finalize works on a copy and the caller can go on inserting into
// its own object.
std::string Hash(MuHash3072 m)
{
    uint256 out;
    m.Finalize(out);
    return out.GetHex();
}

// Expected values computed independently from the definition (images from SHA-256 and ChaCha20,
// arithmetic modulo 2^3072 - 1103717).
const char* EMPTY_HASH = "dd5ad2a105c2d29495f577245c357409002329b9f4d6182c0af3dc2f462555c8";

TEST(MuHash3072, EmptySetAndKnownSets)
{
    EXPECT_EQ(Hash(MuHash3072()), EMPTY_HASH);
    EXPECT_EQ(Hash(MuHash3072(Member(1))), "4b279e66dca6f36f65dd2045fe1083eae023dc75f7b9c9810756615805fccc4b");
    MuHash3072 m;
    m.Insert(Member(1)).Insert(Member(2)).Remove(Member(3));
    EXPECT_EQ(Hash(m), "ee2ad15c3e291eabe4bf42b96928afa925ecde0cb6ace86f305ddfa53d27f68e");
}

TEST(MuHash3072, OrderInsertRemoveAndFinalizeTwice)
{
    MuHash3072 forward, backward, with_removed;
    for (unsigned char i = 0; i < 5; ++i) forward.Insert(Member(i));
    // Visits 4 down to 0. The comparison comes before the decrement because an unsigned counter is
    // at least 0 at any time, so a test of i >= 0 could not end the loop.
    for (unsigned char i = 5; i-- > 0;) backward.Insert(Member(i));
    EXPECT_EQ(Hash(forward), Hash(backward));

    // Removing before inserting cancels as well.
    with_removed.Remove(Member(9));
    for (unsigned char i = 0; i < 5; ++i) with_removed.Insert(Member(i));
    with_removed.Insert(Member(9));
    EXPECT_EQ(Hash(with_removed), Hash(forward));

    uint256 first, second;
    forward.Finalize(first);
    forward.Finalize(second);
    EXPECT_EQ(first, second);
    // Finalising twice must leave forward fit for more input: it gets the same insertion as
    // backward, which was finalised through copies alone.
    forward.Insert(Member(7));
    backward.Insert(Member(7));
    EXPECT_EQ(Hash(forward), Hash(backward));
}

TEST(MuHash3072, CombineSubtractAndSerialisation)
{
    MuHash3072 a, b, both;
    a.Insert(Member(1)).Remove(Member(2));
    b.Insert(Member(3));
    both.Insert(Member(1)).Remove(Member(2)).Insert(Member(3));
    MuHash3072 combined = a;
    combined.Combine(b);
    EXPECT_EQ(Hash(combined), Hash(both));
    combined.Subtract(b);
    // Digests are compared here, since b's factor may stay in both numerator and denominator after
    // the subtraction and cancel only in the quotient.
    EXPECT_EQ(Hash(combined), Hash(a));

    unsigned char bytes[MuHash3072::SERIALIZED_SIZE];
    both.WriteBytes(bytes);
    const MuHash3072 back = MuHash3072::FromBytes(bytes);
    EXPECT_TRUE(back == both);
    EXPECT_EQ(Hash(back), Hash(both));
    // A new object is numerator 1, denominator 1.
    MuHash3072().WriteBytes(bytes);
    // Each half takes 3072 / 8 = 384 bytes with the low byte first, so the two ones are found at
    // offsets 0 and 384.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[384], 1);
}

// Puts low in limb 0 and rest in every other limb, by way of the little-endian byte form. With
// rest = MAX the number lies within 2^64 of 2^3072, which is how the tests reach p and its
// neighbours.
Uint3072 FromLimbs(uint64_t low, uint64_t rest)
{
    std::vector<unsigned char> bytes(Uint3072::BYTE_SIZE);
    for (size_t i = 0; i < Uint3072::LIMBS; ++i) {
        const uint64_t v = i == 0 ? low : rest;
        for (int b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    return Uint3072(bytes);
}

// Compares raw limbs, so p + 1 would not pass for 1: the product must be fully reduced as well as
// correct.
bool IsOne(const Uint3072& x)
{
    if (x.Limbs()[0] != 1) return false;
    for (size_t i = 1; i < Uint3072::LIMBS; ++i) {
        if (x.Limbs()[i] != 0) return false;
    }
    return true;
}

constexpr uint64_t MAX = ~uint64_t{0};
// This is 2^64 - 1103717, written so because 2^64 does not fit the type. The other limbs of p are
// all ones.
constexpr uint64_t P_LOW = MAX - 1103717 + 1; // lowest limb of p

TEST(Uint3072, ReductionAtAndAboveTheModulus)
{
    EXPECT_FALSE(FromLimbs(P_LOW - 1, MAX).ExceedsModulus());
    EXPECT_TRUE(FromLimbs(P_LOW, MAX).ExceedsModulus());
    EXPECT_TRUE(FromLimbs(MAX, MAX).ExceedsModulus());

    // (2^3072 - 1) is p + 1103716; its square is 1103716^2 modulo p.
    Uint3072 x = FromLimbs(MAX, MAX);
    x.Multiply(FromLimbs(MAX, MAX));
    EXPECT_EQ(x.Limbs()[0], uint64_t{1103716} * 1103716);
    for (size_t i = 1; i < Uint3072::LIMBS; ++i) EXPECT_EQ(x.Limbs()[i], 0u);

    // p itself times anything is 0.
    Uint3072 zero = FromLimbs(P_LOW, MAX);
    zero.Multiply(FromLimbs(12345, 0));
    for (size_t i = 0; i < Uint3072::LIMBS; ++i) EXPECT_EQ(zero.Limbs()[i], 0u);
}

TEST(Uint3072, InverseAndDivision)
{
    for (const Uint3072& x : {FromLimbs(1, 0), FromLimbs(2, 0), FromLimbs(P_LOW - 1, MAX), FromLimbs(0x123456789, 77)}) {
        Uint3072 product = x;
        product.Multiply(x.ModularInverse());
        EXPECT_TRUE(IsOne(product));
    }
    Uint3072 value = FromLimbs(42, 0);
    const Uint3072 divisor = FromLimbs(MAX, MAX); // above p: reduced on a copy
    value.DivideBy(divisor);
    EXPECT_EQ(divisor.Limbs()[0], MAX);
    value.Multiply(divisor);
    EXPECT_EQ(value.Limbs()[0], 42u);
}

/** x^(p-2) by square-and-multiply: slow but obviously right, the oracle for the fast inverse. */
Uint3072 InverseByExponentiation(const Uint3072& x)
{
    // The default value has to be 1 here, since it is the start of the product. The exponent gives
    // the inverse by Fermat's theorem, as p is prime.
    Uint3072 result;
    for (size_t limb = Uint3072::LIMBS; limb-- > 0;) {
        const uint64_t bits = limb == 0 ? P_LOW - 2 : MAX;
        for (int bit = 63; bit >= 0; --bit) {
            result.Multiply(result);
            if ((bits >> bit) & 1) result.Multiply(x);
        }
    }
    return result;
}

bool Equal(const Uint3072& a, const Uint3072& b)
{
    return std::equal(a.Limbs(), a.Limbs() + Uint3072::LIMBS, b.Limbs());
}

/** Values below p of every shape: random ones, short ones, ones with long runs of set or clear
 *  limbs (which let the inversion shorten its working length early or late), and values next to p. */
std::vector<Uint3072> InverseInputs()
{
    std::vector<Uint3072> values;
    for (uint64_t small : {1, 2, 3, 1103717, 1103718}) values.push_back(FromLimbs(small, 0));
    values.push_back(FromLimbs(P_LOW - 1, MAX)); // p - 1
    values.push_back(FromLimbs(P_LOW - 2, MAX)); // p - 2
    values.push_back(FromLimbs(MAX, 0x8000000000000000));
    uint64_t state = 0x9e3779b97f4a7c15;
    auto next = [&] {
        state += 0x9e3779b97f4a7c15;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    };
    for (int n = 0; n < 300; ++n) {
        std::vector<unsigned char> bytes(Uint3072::BYTE_SIZE);
        // Every third value keeps only a random number of low limbs; some have their top limbs all set.
        const size_t used = n % 3 == 0 ? 1 + next() % Uint3072::LIMBS : Uint3072::LIMBS;
        // Can have an effect only when n is a multiple of 3 as well, so for n = 0, 21, 42 and so
        // on; at other multiples of 7 every limb is random.
        const bool ones_on_top = n % 7 == 0;
        for (size_t i = 0; i < Uint3072::LIMBS; ++i) {
            const uint64_t v = i < used ? next() : (ones_on_top ? MAX : 0);
            for (int b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<unsigned char>(v >> (8 * b));
        }
        Uint3072 x(bytes);
        // One subtraction is enough: the value is below 2^3072, which is less than 2p.
        if (x.ExceedsModulus()) x.SubtractModulus();
        values.push_back(x);
    }
    return values;
}

TEST(Uint3072, InverseIsReducedAndInvertsManyValues)
{
    for (const Uint3072& x : InverseInputs()) {
        const Uint3072 inv = x.ModularInverse();
        EXPECT_FALSE(inv.ExceedsModulus());
        Uint3072 product = x;
        product.Multiply(inv);
        EXPECT_TRUE(IsOne(product)) << x.Limbs()[0];
    }
}

TEST(Uint3072, InverseMatchesExponentiation)
{
    const auto values = InverseInputs();
    // Zero has no inverse; both methods give 0 for it.
    std::vector<Uint3072> checked = {FromLimbs(0, 0)};
    // Each exponentiation costs 3072 squarings and nearly as many multiplications, so of the 308
    // inputs just the eight at 0, 40 and so on up to 280 are taken.
    for (size_t i = 0; i < values.size(); i += 40) checked.push_back(values[i]);
    for (const Uint3072& x : checked) EXPECT_TRUE(Equal(x.ModularInverse(), InverseByExponentiation(x))) << x.Limbs()[0];
}

} // namespace
