/*
 * Follows a difficulty value through its forms: compact bits decode to a 256-bit target, the
 * target divides a kind's scale-one target to give a work scale, and the scale converts back to
 * bits. The later tests feed a scale to the interval retarget, which multiplies it by planned time
 * over elapsed time within a factor of four. Parameters are small (scale-one target 1000, ten
 * blocks per interval) so that expected values can be worked out by hand. Chains are built in
 * memory and handed over as a pointer to their last block, which must stay alive during the call.
 */
#include <consensus/params.h>
#include <consensus/work/retarget.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

arith_uint256 Pow2(unsigned int n) { return arith_uint256{1} << int(n); }
uint256 U(uint64_t v) { return Uint256FromArith(arith_uint256{v}); }

/** Parameters with every kind at scale-one target 1000 and a far easier limit. */
Consensus::Params SmallTargetParams()
{
    Consensus::Params p;
    p.nProofOfWorkLimit = Uint256FromArith(arith_uint256{1} << 200);
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        p.workKindScaleBase[k] = U(1000);
        p.workKindPowLimit[k] = p.nProofOfWorkLimit;
        // The ceiling equals the scale-one target, 1000, while the limit is 2^200, so the tests
        // can tell a target that is merely above scale one from one above the limit.
        p.workKindTargetCeiling[k] = p.workKindScaleBase[k];
    }
    p.nTargetSpacing = 720;
    p.nTargetTimespan = 720 * 10; // an interval of 10 blocks
    return p;
}

/** A minimal block-index entry: what the retarget reads, linked by predecessor only. */
struct FakeIndex {
    int32_t nHeight{0};
    uint32_t nTime{0};
    arith_uint256 m_work_scale{1};
    const FakeIndex* pprev{nullptr};

    const FakeIndex* GetAncestor(int32_t height) const
    {
        // Heights outside 0..nHeight give null. This check also keeps the walk below from running
        // past the first block, whose pprev is null.
        if (height < 0 || height > nHeight) return nullptr;
        const FakeIndex* walk = this;
        while (walk->nHeight > height) walk = walk->pprev;
        return walk;
    }
};

/** A chain of `count` blocks `spacing` seconds apart, every one at `scale`. */
std::deque<FakeIndex> MakeChain(int count, int64_t spacing, const arith_uint256& scale)
{
    // The container must be a deque: push_back leaves earlier elements where they are, so the
    // pprev pointers stay valid. A growing vector would move its elements and leave those pointers
    // dangling. Copying the chain would leave pprev pointing into the source.
    std::deque<FakeIndex> chain;
    for (int h = 0; h < count; ++h) {
        FakeIndex entry;
        entry.nHeight = h;
        entry.nTime = uint32_t(1'000'000 + h * spacing);
        entry.m_work_scale = scale;
        entry.pprev = chain.empty() ? nullptr : &chain.back();
        chain.push_back(entry);
    }
    return chain;
}

} // namespace

TEST(CompactTarget, DecodesSizeMantissaAndFlags)
{
    struct Case {
        uint32_t bits;
        arith_uint256 value;
        bool negative;
        bool overflow;
    };
    // The top byte is a size in bytes, bit 0x800000 the sign, and the low 23 bits the mantissa,
    // shifted by 8 * (size - 3). So 0x1e00ffff is 0xffff << 216, and 0x01123456 shifts right by 16
    // to 0x12. Pow2(8 + 8 * 31) asks for bit 256, which a 256-bit number drops, so that expected
    // value is zero.
    const Case cases[] = {
        {0x1e00ffff, arith_uint256{0xffff} << 216, false, false},
        {0x04800001, arith_uint256{1} << 8, true, false},
        {0x23000001, arith_uint256{}, false, true}, // 1 << 256 is lost past the top
        {0x01803456, arith_uint256{}, false, false}, // sign bit set, but the shifted mantissa is zero
        {0x01123456, arith_uint256{0x12}, false, false},
        {0x207fffff, arith_uint256{0x7fffff} << 232, false, false},
        {0x22000100, Pow2(8 + 8 * 31), false, true}, // mantissa above 0xff at size 34
        {0x00000000, arith_uint256{}, false, false},
    };
    for (const Case& c : cases) {
        // Both flags start as the opposite of the expected result, so a decoder that leaves one
        // unwritten fails the test.
        bool negative = !c.negative, overflow = !c.overflow;
        EXPECT_EQ(SetCompactTarget(c.bits, &negative, &overflow), c.value) << std::hex << c.bits;
        EXPECT_EQ(negative, c.negative) << std::hex << c.bits;
        EXPECT_EQ(overflow, c.overflow) << std::hex << c.bits;
    }
}

TEST(CompactTarget, EncodesRoundingDownAndAvoidingTheSignBit)
{
    // 0x80 as the top mantissa byte would be read as the sign, so the mantissa moves down a byte
    // and the size goes from 1 to 2.
    EXPECT_EQ(GetCompactTarget(arith_uint256{0x80}), 0x02008000U);
    EXPECT_EQ(GetCompactTarget(arith_uint256{}), 0U);
    EXPECT_EQ(GetCompactTarget(arith_uint256{0x12}), 0x01120000U);
    EXPECT_EQ(GetCompactTarget(arith_uint256{0x12}, /*negative=*/true), 0x01920000U);
    EXPECT_EQ(GetCompactTarget(arith_uint256{0xffff} << 216), 0x1e00ffffU);
    // Only the top 23 bits survive.
    EXPECT_EQ(GetCompactTarget(arith_uint256{0x123456789}), 0x05012345U);
    // The same shift at the top of the range: 32 bytes of 0xff become mantissa 0x00ffff with size
    // 33, not 0xffffff with size 32.
    EXPECT_EQ(GetCompactTarget(~arith_uint256{}), 0x2100ffffU);
    // A round trip is exact only for bits already in the encoder's own form. 0x1d00ffff qualifies
    // with its leading zero byte, since 0xffff without it would set the sign bit.
    for (uint32_t bits : {0x1b0961ebU, 0x1e0377aeU, 0x207fffffU, 0x1d00ffffU}) {
        EXPECT_EQ(GetCompactTarget(SetCompactTarget(bits)), bits);
    }
}

TEST(CompactTarget, ArithAndBlobShareOneByteImage)
{
    // The hex text starts at the most significant byte, so its last 16 digits are the low 64 bits.
    const uint256 blob{"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"};
    const arith_uint256 num = ArithFromUint256(blob);
    EXPECT_EQ(num.GetLow64(), 0x191a1b1c1d1e1f20ULL);
    EXPECT_EQ(num.GetHex(), blob.GetHex());
    EXPECT_EQ(Uint256FromArith(num), blob);
}

TEST(WorkScale, FromBitsDividesTheScaleOneTarget)
{
    const Consensus::Params p = SmallTargetParams();
    // The scale is the scale-one target divided by the decoded target, rounded down: 1000 / 10 =
    // 100, and 1000 / 1001 = 0 further down.
    EXPECT_EQ(WorkScaleFromBits(GetCompactTarget(arith_uint256{10}), 0, p), U(100));
    EXPECT_EQ(WorkScaleFromBits(GetCompactTarget(arith_uint256{1000}), 3, p), U(1));
    // Above the scale-one target but below the limit: a scale of zero is none.
    EXPECT_EQ(WorkScaleFromBits(GetCompactTarget(arith_uint256{1001}), 0, p), std::nullopt);
    EXPECT_EQ(WorkScaleFromBits(0x04800001, 0, p), std::nullopt); // negative
    EXPECT_EQ(WorkScaleFromBits(0x01000000, 0, p), std::nullopt); // zero
    EXPECT_EQ(WorkScaleFromBits(0x23000001, 0, p), std::nullopt); // overflow
    EXPECT_EQ(WorkScaleFromBits(GetCompactTarget(Pow2(201)), 0, p), std::nullopt); // above the limit
    // The checked form refuses a kind outside the table, here 4, instead of indexing with it.
    EXPECT_EQ(WorkScaleFromBitsChecked(GetCompactTarget(arith_uint256{10}), 4, p), std::nullopt);
    EXPECT_EQ(WorkScaleFromBitsChecked(GetCompactTarget(arith_uint256{10}), 2, p), U(100));

    Consensus::Params no_base = p;
    // A zero base yields no scale for that kind, though the bits themselves are valid.
    no_base.workKindScaleBase[1] = uint256{};
    EXPECT_EQ(WorkScaleFromBits(GetCompactTarget(arith_uint256{10}), 1, no_base), std::nullopt);
}

TEST(WorkScale, CompactTargetFromScaleClampsBothWays)
{
    Consensus::Params p = SmallTargetParams();
    // Scale zero is treated as one, so there is no division by zero.
    EXPECT_EQ(CompactTargetFromScale(uint256{}, p, 0), CompactTargetFromScale(U(1), p, 0));
    EXPECT_EQ(CompactTargetFromScale(U(1), p, 0), GetCompactTarget(arith_uint256{1000}));
    EXPECT_EQ(CompactTargetFromScale(U(100), p, 1), GetCompactTarget(arith_uint256{10}));
    // 1000 / 5000 rounds down to 0, which is raised to target 1.
    EXPECT_EQ(CompactTargetFromScale(U(5000), p, 2), GetCompactTarget(arith_uint256{1})); // never 0
    p.workKindPowLimit[3] = U(500);
    // Scale 1 asks for target 1000, but this kind's limit of 500 caps it.
    EXPECT_EQ(CompactTargetFromScale(U(1), p, 3), GetCompactTarget(arith_uint256{500}));
}

TEST(WorkScale, RepeatedDerivationsGiveWhatAFreshThreadDerives)
{
    // A thread remembers its last derivation of each kind; a call with other bits, another scale, another kind or
    // changed parameters (also changed in place) must not be answered from it. A fresh thread remembers nothing,
    // so its answer is the plain derivation.
    std::vector<Consensus::Params> variants(4, SmallTargetParams());
    // Variants 1 and 2 differ from variant 0 in a single field of one kind, so a remembered answer
    // that ignores that field shows up as a mismatch.
    variants[1].workKindScaleBase[1] = Uint256FromArith(SetCompactTarget(0x207fffff));
    variants[2].workKindPowLimit[2] = U(500);
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        // Each kind gets its own multiple of the base, so an answer taken from the wrong kind
        // differs too.
        variants[3].workKindScaleBase[k] = Uint256FromArith(SetCompactTarget(0x1e00ffff) * arith_uint256{k + 1});
    }
    const uint32_t bits_pool[] = {GetCompactTarget(arith_uint256{10}), GetCompactTarget(arith_uint256{1000}),
                                  0x1d00ffff, 0x207fffff, 0x04800001, 0x01000000};
    const uint256 scale_pool[] = {uint256{}, U(1), U(100), U(5000), Uint256FromArith(Pow2(40))};
    struct Call {
        size_t variant, kind;
        uint32_t bits;
        uint256 scale;
        bool mutate; // change the variant's scale base of this kind in place before the call
    };
    const unsigned seed = 5;
    // The standard fixes the output of mt19937, and a braced list is evaluated left to right, so
    // the seed reproduces the same calls everywhere. Reordering the fields of Call changes the
    // sequence.
    std::mt19937 rng(seed);
    std::vector<Call> calls;
    for (int i = 0; i < 300; ++i) {
        calls.push_back({rng() % variants.size(), rng() % Consensus::WORK_KIND_COUNT,
                         bits_pool[rng() % std::size(bits_pool)], scale_pool[rng() % std::size(scale_pool)],
                         rng() % 10 == 0});
    }
    using Result = std::pair<std::optional<uint256>, uint32_t>;
    const auto derive = [](const Call& c, const Consensus::Params& p) {
        return Result{WorkScaleFromBits(c.bits, c.kind, p), CompactTargetFromScale(c.scale, p, c.kind)};
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        Consensus::Params& p = variants[c.variant];
        // The change stays in the variant for all later calls. It must come before both
        // derivations, so that they see the same parameters.
        if (c.mutate) p.workKindScaleBase[c.kind] = Uint256FromArith(ArithFromUint256(p.workKindScaleBase[c.kind]) + 7);
        const Result here = derive(c, p);
        Result fresh;
        // Joining at once makes it safe to read fresh and ensures that no other thread uses p when
        // a later call changes it.
        std::thread{[&] { fresh = derive(c, p); }}.join();
        EXPECT_EQ(here, fresh) << "seed " << seed << " call " << i;
    }
}

TEST(WorkScale, ScaleMulDivGuards)
{
    // 2^255 * 2 needs bit 256 and gives no result, while 2^254 * 2 just fits.
    EXPECT_EQ(ScaleMulDiv(Uint256FromArith(Pow2(255)), 2, 1), std::nullopt);
    EXPECT_EQ(ScaleMulDiv(Uint256FromArith(Pow2(254)), 2, 1), Uint256FromArith(Pow2(255)));
    EXPECT_EQ(ScaleMulDiv(U(1), 1, 2), U(1)); // rounded up from 0
    EXPECT_EQ(ScaleMulDiv(U(10), 3, 4), U(7));
    EXPECT_EQ(ScaleMulDiv(uint256{}, 3, 4), std::nullopt);
    // The factor wraps to 2^64 - 5. Its product with 10 fits easily in 256 bits, so the refusal
    // concerns the factor and not overflow.
    EXPECT_EQ(ScaleMulDivChecked(U(10), uint64_t(-5), 4), std::nullopt);
    EXPECT_EQ(ScaleMulDivChecked(U(10), 4, 0), std::nullopt);
    EXPECT_EQ(ScaleMulDivChecked(U(10), 3, 4), U(7));
}

TEST(WorkScale, TargetTimesFactorsDetectsOverflow)
{
    EXPECT_EQ(TargetTimesFactors(arith_uint256{7}, 32, 1), arith_uint256{224});
    EXPECT_EQ(TargetTimesFactors(arith_uint256{7}, 1, 79256), arith_uint256{7 * 79256});
    EXPECT_EQ(TargetTimesFactors(arith_uint256{}, 1, 1), std::nullopt);
    EXPECT_EQ(TargetTimesFactors(arith_uint256{7}, 0, 1), std::nullopt);
    EXPECT_EQ(TargetTimesFactors(arith_uint256{7}, 1, 0), std::nullopt);
    EXPECT_EQ(TargetTimesFactors(Pow2(250), 32, 1), Pow2(255));
    EXPECT_EQ(TargetTimesFactors(Pow2(251), 32, 1), std::nullopt);
    // Each factor alone would fit (2^254 and 2^252), but together they reach 2^256, so the check
    // has to cover the whole product.
    EXPECT_EQ(TargetTimesFactors(Pow2(250), 16, 4), std::nullopt);
}

TEST(WorkScale, WorkFromScaleIsTheScale)
{
    EXPECT_EQ(WorkFromScale(U(12345)), arith_uint256{12345});
    // The statement runs in a child process that must die with this text on its error output.
    EXPECT_DEATH(WorkFromScale(uint256{}), "s != 0");
}

class NextWorkScaleTest : public ::testing::Test
{
protected:
    Consensus::Params params = SmallTargetParams();
    // Divisible by four, so the quartered scale is exact. The fixture is built anew for each test,
    // so a test may change params freely.
    const arith_uint256 scale{1'000'000};

    /** The next scale after an interval of 10 blocks that each took `spacing` seconds. */
    uint256 AfterInterval(int64_t spacing)
    {
        const auto chain = MakeChain(10, spacing, scale);
        return NextWorkScale(&chain.back(), params);
    }
};

TEST_F(NextWorkScaleTest, FasterBlocksRaiseTheScaleAtMostFourfold)
{
    // Nine gaps measured, ten planned: blocks at half the spacing.
    auto chain = MakeChain(10, 360, scale);
    // Ten blocks span only nine gaps, 3240 seconds at this spacing. Setting the last time by hand
    // makes the elapsed time 3600, exactly half of the planned 7200, so the scale doubles.
    chain.back().nTime = chain.front().nTime + 3600;
    EXPECT_EQ(NextWorkScale(&chain.back(), params), Uint256FromArith(scale * 2));
    EXPECT_EQ(AfterInterval(0), Uint256FromArith(scale * 4));
}

TEST_F(NextWorkScaleTest, SlowerBlocksLowerTheScaleAtMostFourfold)
{
    // The elapsed time of 9 * 72000 seconds is capped at four timespans, 28800, which leaves a
    // quarter of the scale.
    EXPECT_EQ(AfterInterval(720 * 100), Uint256FromArith(scale / 4));
}

TEST_F(NextWorkScaleTest, NegativeElapsedTimeCountsAsAQuarterTimespan)
{
    auto chain = MakeChain(10, 720, scale);
    chain.back().nTime = chain.front().nTime - 5000;
    EXPECT_EQ(NextWorkScale(&chain.back(), params), Uint256FromArith(scale * 4));
}

TEST_F(NextWorkScaleTest, OffBoundaryKeepsTheStoredScale)
{
    // With nine blocks the next height is 9, not a multiple of ten, so no retarget happens.
    auto chain = MakeChain(9, 1, scale);
    EXPECT_EQ(NextWorkScale(&chain.back(), params), Uint256FromArith(scale));
    chain.back().m_work_scale = 0;
    EXPECT_EQ(NextWorkScale(&chain.back(), params), uint256::ONE);
    // A bare nullptr has no pointee type from which the index type could be deduced, hence the
    // cast.
    EXPECT_EQ(NextWorkScale(static_cast<const FakeIndex*>(nullptr), params), uint256::ONE);
}

TEST_F(NextWorkScaleTest, NoRetargetingAndOverflowKeepTheScale)
{
    params.fNoRetargeting = true;
    EXPECT_EQ(AfterInterval(0), Uint256FromArith(scale));
    params.fNoRetargeting = false;
    // Zero elapsed time asks for four times 2^255, which doesn't fit, so the old scale stands.
    const auto chain = MakeChain(10, 0, Pow2(255));
    EXPECT_EQ(NextWorkScale(&chain.back(), params), Uint256FromArith(Pow2(255)));
}

TEST_F(NextWorkScaleTest, MissingFirstBlockKeepsTheScale)
{
    WorkChainView view;
    // The next height is 10, a retarget boundary, so the first block's time is needed, and this
    // view has none for any height.
    view.height = 9;
    view.time = 100;
    view.scale = Uint256FromArith(scale);
    view.ancestor_time = [](int32_t) { return std::optional<uint32_t>{}; };
    EXPECT_EQ(NextWorkScale(&view, params), view.scale);
}

TEST_F(NextWorkScaleTest, UnusableParametersStop)
{
    // 7200 / 7201 gives an interval of zero blocks, which stops the process before it can be used
    // as a divisor.
    params.nTargetSpacing = params.nTargetTimespan + 1;
    EXPECT_DEATH(AfterInterval(720), "interval > 0");
}
