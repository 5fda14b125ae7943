/*
 * Checks fee rate arithmetic, the text forms of a rate, and the sizes and weights that fees are
 * charged on. Most tests walk a table of inputs with hand-computed results, and stream those
 * inputs into the failure message so that a broken row can be found. The transaction tests share
 * one builder whose scripts and witness items have fixed lengths, so expected sizes can be added
 * up byte by byte. Values at the 64-bit limits appear throughout, because saturation and rounding
 * there are part of the tested behaviour.
 */
#include <common/messages.h>
#include <policy/feerate.h>
#include <policy/policy.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <limits>

namespace {

// The rate is fee * 1000 / size with the fraction dropped: 1 over 3 bytes gives 333, and -1 over 3
// gives -333 rather than -334. A size of zero yields a zero rate for either sign of fee instead of
// a division by zero.
TEST(FeeRate, RateFromFeeAndSizeTruncatesTowardZero)
{
    struct Case {
        CAmount fee;
        uint32_t size;
        CAmount per_kvb;
    };
    const Case cases[] = {
        {1000, 250, 4000}, {1, 3, 333}, {-1, 3, -333}, {12345, 0, 0}, {-5, 0, 0}, {0, 100, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CFeeRate(c.fee, c.size).GetFeePerK(), c.per_kvb) << c.fee << " / " << c.size;
    }
}

TEST(FeeRate, RateFromSaturatedFeeDoesNotWrap)
{
    // Aggregated fees saturate at the 64-bit limit; fee * 1000 must not wrap into a negative rate.
    EXPECT_EQ(CFeeRate(std::numeric_limits<CAmount>::max(), 1).GetFeePerK(), std::numeric_limits<CAmount>::max());
    EXPECT_EQ(CFeeRate(std::numeric_limits<CAmount>::min(), 1).GetFeePerK(), std::numeric_limits<CAmount>::min());
    // Over 2000 bytes the true quotient is about half the maximum and fits again, so only the sign
    // is checked here, not an exact value.
    EXPECT_GT(CFeeRate(std::numeric_limits<CAmount>::max(), 2000).GetFeePerK(), 0);
}

// The fee is rate * size / 1000 rounded towards positive infinity: 250 at 294 bytes is 73.5 and
// becomes 74, while -1500 at 3 bytes is -4.5 and becomes -4. A nonzero rate at a nonzero size must
// not come out as zero, so -1 at 100 bytes, which would round up to 0, gives -1. Size zero costs
// nothing at any rate in the table.
TEST(FeeRate, FeeForSizeRoundsUpAndNeverPricesAtZero)
{
    struct Case {
        CAmount per_kvb;
        uint32_t size;
        CAmount fee;
    };
    const Case cases[] = {
        {1000, 1, 1}, {1000, 250, 250}, {1000, 0, 0}, {100, 1, 1},  {1, 100, 1},   {-1, 100, -1},
        {0, 1, 0},    {0, 100000, 0},   {250, 294, 74}, {1500, 3, 5}, {-1500, 3, -4}, {-1000, 0, 0},
        {123456, 4000000, 493824000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CFeeRate(c.per_kvb).FeeForSize(c.size), c.fee) << c.per_kvb << " per kvB at " << c.size;
    }
}

// Rate times size needs more than 64 bits here, and the quotient is still out of range, so the fee
// clamps to the limit on the side of the rate's sign.
TEST(FeeRate, FeeForSizeAtExtremeRatesStaysDefined)
{
    const CFeeRate top(std::numeric_limits<CAmount>::max());
    EXPECT_EQ(top.FeeForSize(std::numeric_limits<uint32_t>::max()), std::numeric_limits<CAmount>::max());
    const CFeeRate bottom(std::numeric_limits<CAmount>::min());
    EXPECT_EQ(bottom.FeeForSize(std::numeric_limits<uint32_t>::max()), std::numeric_limits<CAmount>::min());
}

TEST(FeeRate, TextForms)
{
    struct Case {
        CAmount per_kvb;
        const char* per_vbyte;
        const char* per_kvb_text;
        const char* number;
    };
    // Per vB the stored number is split at three decimals, per kvB at eight. The last row matters
    // because the magnitude of the 64-bit minimum does not fit in the signed type.
    const Case cases[] = {
        {3000, "3.000 token/vB", "0.00003000 COIN/kvB", "3.000"},
        {1500, "1.500 token/vB", "0.00001500 COIN/kvB", "1.500"},
        {0, "0.000 token/vB", "0.00000000 COIN/kvB", "0.000"},
        {123456789012, "123456789.012 token/vB", "1234.56789012 COIN/kvB", "123456789.012"},
        // A negative rate carries its sign once, not on both parts.
        {-1500, "-1.500 token/vB", "-0.00001500 COIN/kvB", "-1.500"},
        {-7, "-0.007 token/vB", "-0.00000007 COIN/kvB", "-0.007"},
        {std::numeric_limits<CAmount>::min(), "-9223372036854775.808 token/vB", "-92233720368.54775808 COIN/kvB",
         "-9223372036854775.808"},
    };
    for (const Case& c : cases) {
        const CFeeRate rate(c.per_kvb);
        EXPECT_EQ(rate.ToString(FeeEstimateMode::PerVbyte), c.per_vbyte);
        EXPECT_EQ(rate.ToString(FeeEstimateMode::PerKvb), c.per_kvb_text);
        // An estimate mode that names no unit falls back to the per-kvB text, which is also what
        // the default argument gives.
        EXPECT_EQ(rate.ToString(FeeEstimateMode::Conservative), c.per_kvb_text);
        EXPECT_EQ(rate.ToString(), c.per_kvb_text);
        EXPECT_EQ(rate.ToPerVbyteText(), c.number);
    }
}

TEST(FeeRate, OrdersByRate)
{
    EXPECT_EQ(CFeeRate(), CFeeRate(0));
    EXPECT_LT(CFeeRate(-1), CFeeRate(0));
    EXPECT_GT(CFeeRate(1001), CFeeRate(1000));
    EXPECT_EQ(CFeeRate(1000, 250), CFeeRate(4000));
    CFeeRate sum(1000);
    sum += CFeeRate(234);
    EXPECT_EQ(sum, CFeeRate(1234));
}

// The virtual size is the larger of weight and sigop_cost * bytes_per_sigop, divided by 4 and
// rounded up. With weight 400 and 30 sigops at 20 bytes, 600 wins and gives 150; with 20 sigops
// both terms are 400 and the result is 100. The largest weight must round up to 2^61 without
// overflowing on the way.
TEST(VirtualSize, FromWeight)
{
    struct Case {
        int64_t weight;
        int64_t sigop_cost;
        uint32_t bytes_per_sigop;
        int64_t vsize;
    };
    const Case cases[] = {
        {400, 0, 20, 100}, {401, 0, 20, 101}, {400, 30, 20, 150}, {400, 20, 20, 100}, {0, 0, 20, 0},
        {1, 0, 0, 1},      {400, 1000, 0, 100}, {std::numeric_limits<int64_t>::max(), 0, 20, 2305843009213693952},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VirtualSizeFromWeight(c.weight, c.sigop_cost, c.bytes_per_sigop), c.vsize)
            << c.weight << " " << c.sigop_cost << " " << c.bytes_per_sigop;
    }
}

TEST(VirtualSize, OutOfRangeThrowsSizeOverflow)
{
    EXPECT_THROW(VirtualSizeFromWeight(-1, 0, 20), std::ios_base::failure);
    EXPECT_THROW(VirtualSizeFromWeight(400, -1, 20), std::ios_base::failure);
    // The sigop product overflowing 64 bits, and a product so close to the top that rounding up would wrap.
    EXPECT_THROW(VirtualSizeFromWeight(0, std::numeric_limits<int64_t>::max(), 4), std::ios_base::failure);
    // Twice the signed maximum is 2^64 - 2, which still fits in an unsigned 64-bit value, but
    // adding 3 to round up would wrap. The factor 4 above already overflows in the product.
    EXPECT_THROW(VirtualSizeFromWeight(0, std::numeric_limits<int64_t>::max(), 2), std::ios_base::failure);
    try {
        VirtualSizeFromWeight(-5, 0, 20);
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "math exceeds bounds, block cannot be validated, it may be time to fork");
    }
}

// Builds the transaction whose bytes the tests below count by hand, so changing any script or item
// length here breaks their sums. Both inputs name the same txid and differ only in the output
// index. The witness items, 72 and 33 bytes, are short enough for one-byte length prefixes.
CMutableTransaction TwoInTwoOut(bool with_witness)
{
    CMutableTransaction mtx;
    for (uint32_t i = 0; i < 2; ++i) {
        CTxIn in(Txid::FromUint256(uint256::ONE), i, BuildScriptFrom(OP_1), 0xfffffffd);
        if (with_witness) in.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
        mtx.vin.push_back(in);
    }
    mtx.vout.emplace_back(5000, BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xab)));
    mtx.vout.emplace_back(7000, BuildScriptFrom(OP_0, std::vector<unsigned char>(32, 0xcd)));
    return mtx;
}

TEST(TransactionSize, WithoutWitnessWeighsFourTimesItsSize)
{
    const CTransaction tx(TwoInTwoOut(false));
    // version 4, 1 + 2 * (36 + 1 + 1 + 4) inputs, 1 + (8 + 1 + 22) + (8 + 1 + 34) outputs, lock time 4.
    const uint64_t size = 4 + 1 + 2 * 42 + 1 + 31 + 43 + 4;
    EXPECT_EQ(SerializedTransactionSize(tx, false), size);
    EXPECT_EQ(SerializedTransactionSize(tx, true), size);
    EXPECT_EQ(TransactionWeight(tx), int64_t(4 * size));
    // The size is 168 and the weight 672; the sigop term is only 4 * 20 = 80, so it does not raise
    // the result.
    EXPECT_EQ(VirtualSizeOfTransaction(tx, 4, 20), int64_t(size));
}

TEST(TransactionSize, WitnessBytesWeighOneUnit)
{
    const CTransaction tx(TwoInTwoOut(true));
    const uint64_t base = SerializedTransactionSize(tx, false);
    // marker and flag, then per input: item count 1, (1 + 72) and (1 + 33).
    const uint64_t witness = 2 + 2 * (1 + 73 + 34);
    EXPECT_EQ(SerializedTransactionSize(tx, true), base + witness);
    EXPECT_EQ(TransactionWeight(tx), int64_t(4 * base + witness));
    // With base 168 and witness 218 the weight is 890, and (890 + 3) / 4 gives 223.
    EXPECT_EQ(VirtualSizeOfTransaction(tx, 0, 20), int64_t((4 * base + witness + 3) / 4));
    // Enough sigops make the sigop term the larger one.
    EXPECT_EQ(VirtualSizeOfTransaction(tx, 1000, 20), 5000);
}

TEST(TransactionSize, InputWeight)
{
    const CMutableTransaction mtx = TwoInTwoOut(true);
    // 42 bytes without witness at full weight, 108 witness bytes at one unit: 276 weight, 69 virtual bytes.
    EXPECT_EQ(VirtualSizeOfInput(mtx.vin[0], 0, 20), 69);
    // 15 sigops at 20 bytes make 300, which exceeds the weight of 276, and 300 / 4 is 75.
    EXPECT_EQ(VirtualSizeOfInput(mtx.vin[0], 15, 20), 75);
    CTxIn bare = mtx.vin[0];
    bare.scriptWitness.SetNull();
    // An empty witness stack still serializes its zero item count.
    EXPECT_EQ(VirtualSizeOfInput(bare, 0, 20), (42 * 4 + 1 + 3) / 4);
}

} // namespace
