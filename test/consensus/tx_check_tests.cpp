/*
 * Runs CheckTransactionBasics over a table of small transactions and compares the verdict and the
 * reject reason with the expected ones. The helpers build transactions from prevouts and output
 * values, and several cases break two rules at once to pin which reason is reported first. A
 * separate test shows that a very large transaction still passes.
 */
#include <consensus/amount.h>
#include <consensus/tx_check.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Txid TxidOf(uint8_t fill)
{
    uint256 h;
    for (auto& b : h) b = fill;
    return Txid::FromUint256(h);
}

// Keeps prevouts and values in the order given, because some cases depend on which one comes
// first. Either list may be empty and duplicates are kept, so invalid transactions can be built
// too.
CMutableTransaction SpendOf(std::vector<COutPoint> prevouts, std::vector<CAmount> values)
{
    CMutableTransaction mtx;
    for (const auto& p : prevouts) mtx.vin.emplace_back(p);
    for (CAmount v : values) mtx.vout.emplace_back(v, CScript{});
    return mtx;
}

CMutableTransaction CoinbaseWithScriptSig(size_t len)
{
    // A single null prevout makes this a coinbase, so the script length rule applies. The cases
    // place it at 2 to 48 bytes, both ends included.
    CMutableTransaction mtx = SpendOf({COutPoint{}}, {50});
    mtx.vin[0].scriptSig.assign(len, 0x51);
    return mtx;
}

// One row of the table, with its expected reason compared as exact text.
struct RejectCase {
    const char* name;
    CMutableTransaction tx;
    std::string reason; // empty: the transaction passes
};

std::vector<RejectCase> RejectCases()
{
    const COutPoint a{TxidOf(1), 0}, b{TxidOf(2), 7};
    // Shares the zero hash with a null outpoint but not its index, so a check that looked at the
    // hash alone would wrongly reject it.
    const COutPoint zero_hash_not_null{Txid{}, 0};
    return {
        {"no inputs, no outputs: input reason first", CMutableTransaction{}, "bad-txns-vin-empty"},
        {"no outputs", SpendOf({a}, {}), "bad-txns-vout-empty"},
        {"zero-value output", SpendOf({a}, {0}), ""},
        {"negative output", SpendOf({a}, {1, -1}), "bad-txns-vout-negative"},
        {"max and zero", SpendOf({a}, {MAX_AMOUNT, 0}), ""},
        {"max and one: total too large", SpendOf({a}, {MAX_AMOUNT, 1}), "bad-txns-txouttotal-toolarge"},
        {"first failing output decides", SpendOf({a}, {MAX_AMOUNT + 1, -1}), "bad-txns-vout-toolarge"},
        {"duplicate inputs", SpendOf({a, b, a}, {1}), "bad-txns-inputs-duplicate"},
        {"output values are checked before duplicate inputs", SpendOf({a, a}, {-5}), "bad-txns-vout-negative"},
        {"two null prevouts are duplicates", SpendOf({COutPoint{}, COutPoint{}}, {1}), "bad-txns-inputs-duplicate"},
        {"coinbase scriptSig 1 byte", CoinbaseWithScriptSig(1), "bad-cb-length"},
        {"coinbase scriptSig 2 bytes", CoinbaseWithScriptSig(2), ""},
        {"coinbase scriptSig 48 bytes", CoinbaseWithScriptSig(48), ""},
        {"coinbase scriptSig 49 bytes", CoinbaseWithScriptSig(49), "bad-cb-length"},
        {"null prevout in a two-input spend", SpendOf({a, COutPoint{}}, {1}), "bad-txns-prevout-null"},
        {"zero hash with index 0 is not null", SpendOf({zero_hash_not_null}, {1}), ""},
    };
}

TEST(CheckTransactionBasics, RejectReasonsInOrder)
{
    for (const RejectCase& c : RejectCases()) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh state, or a rejection recorded by an earlier row would still be
        // there for the next.
        TxValidationState state;
        const bool ok = CheckTransactionBasics(CTransaction{c.tx}, state);
        if (c.reason.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(state.IsValid());
            EXPECT_EQ(state.GetRejectReason(), "");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(state.IsInvalid());
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
            EXPECT_EQ(state.GetRejectReason(), c.reason);
            EXPECT_EQ(state.GetDebugMessage(), "");
        }
    }
}

TEST(CheckTransactionBasics, LargeTransactionHasNoSizeLimit)
{
    CMutableTransaction mtx;
    // The txid stays the same and only the index changes, which is enough to make 20,000 distinct
    // prevouts and avoid the duplicate rule. At 41 bytes each the inputs take 820,000 bytes, and
    // the script below adds 2,000,000 more.
    for (uint32_t i = 0; i < 20000; ++i) mtx.vin.emplace_back(COutPoint{TxidOf(3), i}, CScript{});
    mtx.vout.emplace_back(1, CScript{});
    mtx.vout[0].scriptPubKey.assign(2'000'000, 0x6a);
    TxValidationState state;
    EXPECT_TRUE(CheckTransactionBasics(CTransaction{mtx}, state));
}

} // namespace
