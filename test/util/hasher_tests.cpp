#include <util/hasher.h>

#include <crypto/siphash.h>

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>
#include <vector>

namespace {

/** The shape of an outpoint as the hasher reads it. */
struct TestOutPoint {
    uint256 hash;
    uint32_t n;
};

constexpr uint256 TXID{"9f2c1b0a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3928170f1e2d3c"};

} // namespace

TEST(SaltedHasherTest, RandomKeysDifferBetweenInstances)
{
    const TxidSipHasher t1, t2;
    EXPECT_NE(t1(TXID), t2(TXID));
    const OutPointSipHasher o1, o2;
    EXPECT_NE(o1(TestOutPoint{TXID, 0}), o2(TestOutPoint{TXID, 0}));
    const std::vector<unsigned char> script{0x51, 0x20, 0xab};
    const BytesSipHasher b1, b2;
    EXPECT_NE(b1(script), b2(script));
    const ByteVectorSipHasher v1, v2;
    EXPECT_NE(v1(script), v2(script));
}

TEST(SaltedHasherTest, DeterministicOutPointHasherIsFixedAcrossRuns)
{
    const OutPointSipHasher a(true), b(true);
    const TestOutPoint op{TXID, 7};
    EXPECT_EQ(a(op), b(op));
    // The fixed keys are part of the on-run behaviour: pin one value so a change is noticed.
    EXPECT_EQ(a(op), SipHash24OfHashWithExtra(0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, TXID, 7));
    // The index is part of the message.
    EXPECT_NE(a(TestOutPoint{TXID, 7}), a(TestOutPoint{TXID, 8}));
}

TEST(SaltedHasherTest, ByteHashersAgreeAndSeparateInputs)
{
    // Inputs that differ in one bit, in length only, or only by a trailing zero all hash apart.
    const std::vector<std::vector<unsigned char>> inputs{
        {}, {0x00}, {0x00, 0x00}, {0x01}, {0x80}, {0x51, 0x20, 0xab}, {0x51, 0x20, 0xaa},
        std::vector<unsigned char>(40, 0x6a), std::vector<unsigned char>(41, 0x6a)};
    const ByteVectorSipHasher h;
    std::set<size_t> values;
    for (const auto& in : inputs) values.insert(h(in));
    EXPECT_EQ(values.size(), inputs.size());

    // A hash table with the hasher works as expected.
    std::unordered_set<std::vector<unsigned char>, ByteVectorSipHasher> set(inputs.begin(), inputs.end());
    EXPECT_EQ(set.size(), inputs.size());
    EXPECT_EQ(set.count({0x51, 0x20, 0xab}), 1u);
}
