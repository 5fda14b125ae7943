/*
 * Builds mempool entries and coin-age inputs directly, without a pool, and checks the numbers they
 * report. An entry is constructed from a transaction with its fee, entry height, PriorityInputs,
 * extra weight and sigop cost; its sizes, fee totals and priority are then read back, in some
 * tests after a delta or a move of the cached height. The priority tests work in stages:
 * CalculatePriorityInputs reads coins from a MapCoinsView, its result goes into the entry, and
 * PriorityAtHeight extrapolates from there. Lock points and script keys are checked through free
 * functions that need no entry.
 */
#include <mempool/mempool_test_util.h>

#include <chain.h>
#include <coins.h>
#include <kernel/mempool_entry.h>
#include <policy/coin_age_priority.h>
#include <policy/policy.h>
#include <util/expect_failure.h>
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <limits>

using namespace mempool_test;

namespace {

// OP_1 is a single byte, so n is also the exact length of the script in bytes.
CScript Repeated(size_t n)
{
    CScript script;
    script.insert(script.end(), n, OP_1);
    return script;
}

constexpr const char* SIZE_OVERFLOW{"math exceeds bounds, block cannot be validated, it may be time to fork"};

TEST(MempoolEntry, ThrowAwayEntryCoversOnlyItself)
{
    const CTransactionRef tx{MakeTx({COutPoint{FakeTxid(1), 0}}, {5000})};
    const CTxMemPoolEntry entry{MakeEntry(tx, 0)};
    const int64_t vsize{VirtualSizeOfTransaction(*tx, 0, 20)};
    EXPECT_EQ(entry.GetTxSize(), vsize);
    EXPECT_EQ(entry.GetCountWithAncestors(), 1);
    EXPECT_EQ(entry.GetCountWithDescendants(), 1);
    EXPECT_EQ(entry.GetSizeWithAncestors(), vsize);
    EXPECT_EQ(entry.GetSizeWithDescendants(), vsize);
    EXPECT_EQ(entry.GetModFeesWithAncestors(), 0);
    EXPECT_EQ(entry.GetModFeesWithDescendants(), 0);
    EXPECT_EQ(entry.GetCachedHeight(), 1);
    EXPECT_EQ(entry.GetStartingPriority(), 0.0);
    // Exactly four times, because the transaction carries no witness data and nothing is rounded.
    EXPECT_EQ(entry.GetWeight(), 4 * vsize);
    EXPECT_GT(entry.GetUsage(), 0u);
}

TEST(MempoolEntry, ExtraWeightAndSigopsRaiseTheVirtualSize)
{
    const CTransactionRef tx{MakeTx({COutPoint{FakeTxid(1), 0}}, {5000})};
    const int64_t plain{VirtualSizeOfTransaction(*tx, 0, 20)};
    const CTxMemPoolEntry with_data{tx, 0, 0, 0, 0, {}, false, 400, 0, {}};
    // Four weight units make one virtual byte, so an extra weight of 400 adds exactly 100.
    EXPECT_EQ(with_data.GetTxSize(), plain + 100);
    EXPECT_EQ(with_data.GetWeight(), 4 * plain) << "the weight itself leaves the extra weight out";

    // Enough sigops that their charge passes the weight: 20 virtual bytes each.
    const CTxMemPoolEntry sigop_heavy{tx, 0, 0, 0, 0, {}, false, 0, 100, {}};
    // The larger of weight and sigop charge decides: 100 * 20 = 2000 weight units, and 2000 / 4 =
    // 500 virtual bytes.
    EXPECT_EQ(sigop_heavy.GetTxSize(), 100 * 20 / 4);
    EXPECT_EQ(sigop_heavy.GetSigOpCostWithAncestors(), 100);

    // A negative extra weight would make sizes nonsense; it is refused whenever the size is taken.
    ExpectFailure([&] { CTxMemPoolEntry bad{tx, 0, 0, 0, 0, {}, false, -1, 0, {}}; }, SIZE_OVERFLOW);
}

TEST(MempoolEntry, ModifiedFeeDeltasSaturate)
{
    constexpr CAmount max{std::numeric_limits<CAmount>::max()}, min{std::numeric_limits<CAmount>::min()};
    const CTransactionRef tx{MakeTx({COutPoint{FakeTxid(1), 0}}, {5000})};
    CTxMemPoolEntry entry{MakeEntry(tx, 1000)};
    // 1000 + max does not fit a CAmount, so the sum has to stop at max. The delta reaches the
    // entry's own modified fee and both package totals, while the base fee stays as it was.
    entry.AddModFeeDelta(max);
    EXPECT_EQ(entry.GetModFee(), max);
    EXPECT_EQ(entry.GetModFeesWithAncestors(), max);
    EXPECT_EQ(entry.GetModFeesWithDescendants(), max);
    EXPECT_EQ(entry.GetBaseFee(), 1000);

    CTxMemPoolEntry negative{MakeEntry(tx, -1000)};
    negative.AddModFeeDelta(min);
    EXPECT_EQ(negative.GetModFee(), min);
    // The ancestor total already sits at min, so adding min once more must leave it there.
    negative.ApplyAncestorDelta(10, min, 1, 0);
    EXPECT_EQ(negative.GetModFeesWithAncestors(), min);
}

TEST(MempoolEntry, LockPointsHoldWhileTheirBlockIsOnTheChain)
{
    // The vector gets its full size up front, because pprev and the lock points hold addresses of
    // its elements.
    std::vector<CBlockIndex> blocks(3);
    for (int h = 0; h < 3; ++h) {
        blocks[h].nHeight = h;
        blocks[h].pprev = h ? &blocks[h - 1] : nullptr;
    }
    // Shares its height and its parent with blocks[2], so only comparing the block itself, not the
    // height, can tell that it is off the chain.
    CBlockIndex fork;
    fork.nHeight = 2;
    fork.pprev = &blocks[1];

    CHeightChain chain;
    chain.ResetToTip(&blocks[2]);
    EXPECT_TRUE(TestLockPointValidity(chain, TxLockPoints{}));
    EXPECT_TRUE(TestLockPointValidity(chain, TxLockPoints{5, 100, &blocks[1]}));
    EXPECT_TRUE(TestLockPointValidity(chain, TxLockPoints{5, 100, &blocks[2]}));
    EXPECT_FALSE(TestLockPointValidity(chain, TxLockPoints{5, 100, &fork})) << "a disconnected block";
    // With the tip moved back to height 1, blocks[2] is no longer part of the chain although its
    // object still exists.
    chain.ResetToTip(&blocks[1]);
    EXPECT_FALSE(TestLockPointValidity(chain, TxLockPoints{5, 100, &blocks[2]})) << "above the tip";
}

TEST(MempoolEntry, ScriptUseKeyIsTheRipemd160OfTheScript)
{
    // RIPEMD-160 of the empty string and of "abc", from the algorithm's authors.
    const uint160 empty{ScriptUseKey(CScript{})};
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>{empty.data(), 20}), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
    const uint8_t abc_bytes[]{'a', 'b', 'c'};
    const CScript abc_script{std::span<const uint8_t>{abc_bytes}};
    // The digest covers the bare script bytes with no length prefix, so these three bytes hash to
    // the digest of "abc" itself.
    const uint160 abc{ScriptUseKey(abc_script)};
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>{abc.data(), 20}), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

// --- Coin-age priority ----------------------------------------------------------------------------------

TEST(CoinAgePriority, ModifiedSizeLeavesOutTheInputAllowances)
{
    // An input's allowance is 41 bytes plus its scriptSig, the latter counted up to 110. The size
    // is passed in rather than measured from the transaction, which lets the rows hit the boundary
    // exactly: with a 20-byte scriptSig the allowance is 61, so 61 stays 61 while 62 becomes 1.
    const struct {
        size_t script_sig;
        uint32_t size;
        uint32_t expected;
    } cases[] = {
        {200, 1000, 1000 - 151}, // 41 + 110: the scriptSig allowance is capped
        {20, 1000, 1000 - 61},
        {0, 1000, 1000 - 41},
        {20, 61, 61},            // not strictly greater than the allowance: unchanged
        {20, 62, 1},
        {20, 1, 1},
    };
    for (const auto& c : cases) {
        const CTransactionRef tx{MakeTx({COutPoint{FakeTxid(1), 0}}, {1}, 0, Repeated(c.script_sig))};
        EXPECT_EQ(CalculateModifiedSize(*tx, c.size), c.expected) << c.script_sig << " " << c.size;
    }
    // Each input has its own allowance.
    const CTransactionRef two{MakeTx({COutPoint{FakeTxid(1), 0}, COutPoint{FakeTxid(2), 0}}, {1})};
    // Neither input has a scriptSig, so 500 - 2 * 41 = 418 remains.
    EXPECT_EQ(CalculateModifiedSize(*two, 500), 500u - 82);
}

/** A coins view holding the coins it was given. */
class MapCoinsView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> m_coins;
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        const auto it{m_coins.find(outpoint)};
        // A spent coin still in the map counts as absent, like one never added.
        if (it == m_coins.end() || it->second.IsSpent()) return std::nullopt;
        return it->second;
    }
    bool HaveCoin(const COutPoint& outpoint) const override { return GetCoin(outpoint).has_value(); }
};

TEST(CoinAgePriority, OneCoinAgedADayOverTwoHundredFiftyBytesIsTheFreeThreshold)
{
    const COutPoint coin{FakeTxid(7), 3};
    MapCoinsView view;
    view.m_coins[coin] = Coin{CTxOut{100'000'000, TrueScript()}, 1000, false};

    // One input with a 100-byte scriptSig and one output padded to a size whose modified size is 250.
    CTransactionRef tx;
    // The padding grows until the virtual size reaches 250 + 41 + 100 = 391, the last two being
    // the input's allowance. If no padding fits, tx stays null and the assertion after the loop
    // ends the test.
    for (size_t pad = 0; pad < 400 && !tx; ++pad) {
        CTransactionRef candidate{MakeTx({coin}, {99'000'000}, pad, Repeated(100))};
        const uint32_t vsize{uint32_t(VirtualSizeOfTransaction(*candidate, 0, 20))};
        if (CalculateModifiedSize(*candidate, vsize) == 250) tx = candidate;
    }
    ASSERT_TRUE(tx);

    // The coin was confirmed 144 blocks below the height of the next block.
    const PriorityInputs inputs{CalculatePriorityInputs(*tx, view, 1144)};
    EXPECT_EQ(inputs.in_chain_value, 100'000'000);
    // The age is 1144 - 1000 = 144 blocks. The sum of 14,400,000,000 over 250 priority bytes gives
    // the 57,600,000 expected below.
    EXPECT_EQ(inputs.coin_age_sum, 144.0 * 100'000'000);

    // The entry height is 1143 but the inputs were computed for 1144. The starting priority
    // belongs to the block after the entry height, so PriorityAtHeight(1144) returns it unchanged.
    const CTxMemPoolEntry entry{tx, 1'000'000, 0, 1143, 0, inputs, false, 0, 0, {}};
    EXPECT_EQ(entry.GetPrioritySize(), 250u);
    EXPECT_EQ(entry.GetStartingPriority(), 57'600'000.0);
    EXPECT_EQ(entry.GetStartingPriority(), FREE_PRIORITY_THRESHOLD);
    EXPECT_EQ(entry.PriorityAtHeight(1144), 57'600'000.0);

    // One block later it has grown by the confirmed value per priority byte; before the cached height it
    // shrinks, never below 0.
    EXPECT_EQ(entry.PriorityAtHeight(1145), 57'600'000.0 + 100'000'000.0 / 250);
    EXPECT_EQ(entry.PriorityAtHeight(1143), 57'600'000.0 - 100'000'000.0 / 250);
    // Each block is worth 400,000 here, so going back 1144 blocks would give 57,600,000 -
    // 457,600,000; the result is cut off at 0.
    EXPECT_EQ(entry.PriorityAtHeight(0), 0.0);
}

TEST(CoinAgePriority, CoinbasesAndUnconfirmedInputsEarnNothing)
{
    MapCoinsView view;
    const COutPoint pool_coin{FakeTxid(8), 0};
    view.m_coins[pool_coin] = Coin{CTxOut{50'000, TrueScript()}, int(POOL_COIN_HEIGHT), false};
    // The first input is in the view at the height that marks pool coins, the second is not in the
    // view at all; neither may add value or age.
    const CTransactionRef spends_pool{MakeTx({pool_coin, COutPoint{FakeTxid(9), 0}}, {1000})};
    const PriorityInputs none{CalculatePriorityInputs(*spends_pool, view, 500)};
    EXPECT_EQ(none.coin_age_sum, 0.0);
    EXPECT_EQ(none.in_chain_value, 0);

    CMutableTransaction coinbase;
    // The null prevout of the single input is what makes this transaction a coinbase.
    coinbase.vin.emplace_back(COutPoint{}, TrueScript());
    coinbase.vout.emplace_back(50 * COIN, TrueScript());
    const PriorityInputs from_coinbase{CalculatePriorityInputs(CTransaction{coinbase}, view, 500)};
    EXPECT_EQ(from_coinbase.coin_age_sum, 0.0);
    EXPECT_EQ(from_coinbase.in_chain_value, 0);

    EXPECT_EQ(PriorityFromCoinAge(1e9, 0), 0.0);
}

TEST(CoinAgePriority, CarryingTheCacheForwardKeepsTheExtrapolation)
{
    // Inputs of 30000 (confirmed 10 blocks) and 20000 (unconfirmed) units.
    const CTransactionRef tx{MakeTx({COutPoint{FakeTxid(1), 0}, COutPoint{FakeTxid(2), 0}}, {49'000})};
    CTxMemPoolEntry entry{tx, 1000, 0, 99, 0, PriorityInputs{10 * 30'000.0, 30'000}, false, 0, 0, {}};
    // The inputs are cached for height 100, one above the entry height, so by 120 the confirmed
    // input has aged 10 + 20 blocks: 900,000 over the priority size.
    const double before_120{entry.PriorityAtHeight(120)};

    // A block at 105 confirms the other parent (20000 units): from then on it ages too.
    entry.AdvanceCachedPriority(105, 20'000);
    EXPECT_EQ(entry.GetInChainInputValue(), 50'000);
    // At 105 the first input has aged 15 blocks, 450,000 over the priority size. The newly
    // confirmed 20000 adds nothing at 105 itself and counts from 106 on, when a block is worth
    // 50,000.
    EXPECT_DOUBLE_EQ(entry.PriorityAtHeight(105), before_120 - 15 * 30'000.0 / entry.GetPrioritySize());
    EXPECT_DOUBLE_EQ(entry.PriorityAtHeight(106), entry.PriorityAtHeight(105) + 50'000.0 / entry.GetPrioritySize());

    // Disconnecting it again gives the old values back.
    entry.AdvanceCachedPriority(105, -20'000);
    // The cache stays at height 105 with its 450,000, and 15 more blocks of 30,000 lead back to
    // 900,000. Intermediate results are rounded doubles, hence the tolerance.
    EXPECT_NEAR(entry.PriorityAtHeight(120), before_120, 1e-6);
}

} // namespace
