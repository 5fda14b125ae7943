// The wallet's fee rules over the node's real mempool (its relay minimum, rolling minimum and dust rate) and the
// node's fee estimator, fed a synthetic history only where an estimate is needed.

#include <wallet/fees.h>

#include <common/messages.h>
#include <kernel/mempool_options.h>
#include <policy/fees.h>
#include <txmempool.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <fees/fees_test_util.h>
#include <node_init/node_interfaces_fixture.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

using namespace wallet;

namespace {

// Fixture that pairs one wallet with a chain interface over m_node. Tests swap the mempool and the
// estimator inside m_node after the wallet exists, so rates change without rebuilding the wallet
// or the chain.
class WalletFeesTest : public iface_test::NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        // The base must be set up first, because the chain is made over its m_node and the wallet
        // database goes under its m_dir.
        NodeInterfacesTest::SetUp();
        m_chain = interfaces::MakeChain(m_node);
        // A relay minimum of 0 keeps the relay rule out of tests that do not choose their own
        // rate.
        UseMempool(CFeeRate{0});
        // The wallet gets a raw pointer to the chain, so m_chain has to outlive it.
        m_wallet = std::make_unique<CWallet>(m_chain.get(), "fees", wallet_object_test::OpenSQLiteWallet(m_dir / "w"));
    }

    void TearDown() override
    {
        // Teardown runs from user to used: the wallet points at the chain, and the chain was made
        // over m_node, whose estimator and mempool go next. The base is torn down last.
        m_wallet.reset();
        m_chain.reset();
        m_node.fee_estimator.reset();
        m_node.mempool.reset();
        NodeInterfacesTest::TearDown();
    }

    /** A fresh empty mempool with these relay and dust rates. */
    void UseMempool(CFeeRate relay_min, CFeeRate dust = CFeeRate{kernel::DEFAULT_DUST_RELAY_FEE})
    {
        kernel::MemPoolOptions opts;
        // The mempool only borrows the signals object; m_node keeps ownership.
        opts.signals = m_node.validation_signals.get();
        opts.relay_min_feerate = relay_min;
        opts.dust_feerate = dust;
        opts.dust_feerate_floor = dust;
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, error);
        // A fatal assertion returns from this helper only, so the calling test still runs on after
        // a failure here.
        ASSERT_TRUE(error.empty()) << error.untranslated;
    }

    /** An estimator that has seen nothing yet. */
    fees_test::HistoryFeeder& UseEstimator()
    {
        m_node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir / "fee_estimates.dat", false);
        // The feeder works on the estimator just created, so the two are replaced together. A
        // reference returned by an earlier call dangles after this line.
        m_feeder = std::make_unique<fees_test::HistoryFeeder>(*m_node.fee_estimator);
        return *m_feeder;
    }

    /** A fresh mempool with these rates and a fresh estimator, estimating `estimate` or, without one, nothing. */
    void UseNode(CFeeRate relay_min, CFeeRate dust, std::optional<CAmount> estimate)
    {
        UseMempool(relay_min, dust);
        if (estimate) {
            UseSteadyEstimates(*estimate);
        } else {
            // The estimator is replaced even when no estimate is wanted; otherwise the history fed
            // for the previous table row would still answer.
            UseEstimator();
        }
    }

    /** Every horizon estimates `rate`: transactions at that rate confirm in the next block. */
    void UseSteadyEstimates(CAmount rate)
    {
        fees_test::HistoryFeeder& feeder{UseEstimator()};
        // 400 blocks of 10 transactions give 4000 samples at a single rate, so there is no other
        // rate for an estimate to settle on.
        for (int b = 0; b < 400; ++b) {
            feeder.AddMany(10, rate, 1);
            feeder.Mine();
        }
    }

    std::unique_ptr<interfaces::Chain> m_chain;
    std::unique_ptr<fees_test::HistoryFeeder> m_feeder;
    std::unique_ptr<CWallet> m_wallet;
};

// One row of the rule table. Rates are in satoshis per 1000 virtual bytes, and an empty optional
// leaves that input unset.
struct FeeRateCase {
    std::string name;
    CAmount relay_min;
    std::optional<CAmount> estimate; // the node's steady estimate; none: an estimator without data
    std::optional<CAmount> fee_rate; // the coin control's rate
    // When true, fee_rate is used as it stands, even under the relay minimum: the row with rate 1
    // and relay minimum 60 still expects 1.
    bool override_rate;
    CAmount pay_tx_fee;
    // 0 turns the fallback off. With no estimate either, the result is rate 0 with reason
    // FallbackFee, and even a relay minimum of 100 does not lift it.
    CAmount fallback;
    CAmount min_tx_fee;
    // Setting a target makes the wallet skip pay_tx_fee and ask the estimator: with 700 and 5000
    // on offer, target 6 yields 5000.
    std::optional<uint32_t> confirm_target;
    CAmount expected;
    // None is a marker here, not an expected value: it means the estimator supplied the reason,
    // and the test only checks that some reason was recorded.
    FeeReasonCode reason;
};

} // namespace

TEST_F(WalletFeesTest, MinimumFeeRateForFollowsTheRulesInOrder)
{
    using enum FeeReasonCode;
    // Rows differ from a neighbour in few inputs, so each isolates one rule. The floor of 84 lifts
    // estimates, fallbacks and pay_tx_fee (20 becomes 84), but not a coin-control rate: 50 stays
    // 50 with a relay minimum of 10, and becomes 60 when that minimum is 60.
    const FeeRateCase cases[]{
        {"estimate below the floor", 10, 50, {}, false, 0, 84, 0, {}, 84, MinimumRequiredFee},
        {"estimate above every bound", 10, 5000, {}, false, 0, 84, 0, {}, 5000, None},
        {"estimate below -mintxfee", 10, 5000, {}, false, 0, 84, 6000, {}, 6000, MinimumRequiredFee},
        {"coin-control rate kept", 10, {}, 50, false, 0, 84, 0, {}, 50, PayTxFee},
        {"coin-control rate raised to the relay minimum", 60, {}, 50, false, 0, 84, 0, {}, 60, MinimumRequiredFee},
        {"coin-control rate raised to -mintxfee", 10, {}, 50, false, 0, 84, 70, {}, 70, MinimumRequiredFee},
        {"overriding coin-control rate unchecked", 60, {}, 1, true, 0, 84, 0, {}, 1, PayTxFee},
        {"no estimate, no fallback", 100, std::nullopt, {}, false, 0, 0, 0, {}, 0, FallbackFee},
        {"fallback at the floor", 10, std::nullopt, {}, false, 0, 84, 0, {}, 84, FallbackFee},
        {"fallback one below the floor", 10, std::nullopt, {}, false, 0, 83, 0, {}, 84, MinimumRequiredFee},
        {"fallback below the relay minimum", 500, std::nullopt, {}, false, 0, 300, 0, {}, 500, MinimumRequiredFee},
        {"-paytxfee without a target", 10, 5000, {}, false, 700, 84, 0, {}, 700, PayTxFee},
        {"-paytxfee under the floor", 10, 5000, {}, false, 20, 84, 0, {}, 84, MinimumRequiredFee},
        {"a target asks the estimator despite -paytxfee", 10, 5000, {}, false, 700, 84, 0, 6, 5000, None},
    };
    for (const FeeRateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Mempool and estimator are rebuilt for each row, so neither rates nor history carry over.
        UseNode(CFeeRate{c.relay_min}, CFeeRate{kernel::DEFAULT_DUST_RELAY_FEE}, c.estimate);
        m_wallet->m_pay_tx_fee = CFeeRate{c.pay_tx_fee};
        m_wallet->m_fallback_fee = CFeeRate{c.fallback};
        m_wallet->m_min_fee = CFeeRate{c.min_tx_fee};
        CoinControlOptions coin_control;
        if (c.fee_rate) coin_control.m_fee_rate = CFeeRate{*c.fee_rate};
        coin_control.m_override_fee_rate = c.override_rate;
        coin_control.m_confirm_target = c.confirm_target;

        FeeCalculationInfo info;
        EXPECT_EQ(MinimumFeeRateFor(*m_wallet, coin_control, &info), CFeeRate{c.expected});
        // A rate taken from the estimate keeps the estimator's own reason.
        if (c.reason == None) {
            EXPECT_NE(info.reason, None);
        } else {
            EXPECT_EQ(info.reason, c.reason);
        }
        // The record is optional; leaving it out must not change the rate.
        EXPECT_EQ(MinimumFeeRateFor(*m_wallet, coin_control, nullptr), CFeeRate{c.expected}) << "without a record";
    }
}

TEST_F(WalletFeesTest, MempoolMinimumLiftsEstimatedAndFallbackRates)
{
    UseEstimator();
    {
        // The lock is held for the bump alone and released at the closing brace, before the chain
        // is queried.
        std::lock_guard lock{m_node.mempool->cs_mempool};
        m_node.mempool->BumpRollingMinFeeRate(CFeeRate{2000});
    }
    // Checks the premise first: the bumped minimum must be visible through the chain interface, or
    // the results below would prove nothing.
    ASSERT_EQ(m_chain->mempoolMinFeeRate(), CFeeRate{2000});
    m_wallet->m_fallback_fee = CFeeRate{1000};
    FeeCalculationInfo info;
    // With no estimate the fallback of 1000 is chosen, then lifted to the mempool minimum of 2000,
    // which also replaces the recorded reason.
    EXPECT_EQ(MinimumFeeRateFor(*m_wallet, CoinControlOptions{}, &info), CFeeRate{2000});
    EXPECT_EQ(info.reason, FeeReasonCode::MempoolMinFee);

    // An explicit rate is bounded only by the required rate, not by the mempool minimum.
    CoinControlOptions coin_control;
    coin_control.m_fee_rate = CFeeRate{1500};
    EXPECT_EQ(MinimumFeeRateFor(*m_wallet, coin_control, &info), CFeeRate{1500});
    EXPECT_EQ(info.reason, FeeReasonCode::PayTxFee);
}

// The conservative estimate for two blocks is 60000, the economical one 30000.
TEST_F(WalletFeesTest, EstimateModeFollowsCoinControlThenReplaceability)
{
    fees_test::FeedRecentlyFasterHistory(UseEstimator());
    constexpr CAmount CONSERVATIVE{60000};
    constexpr CAmount ECONOMICAL{30000};
    struct Case {
        FeeEstimateMode mode;
        std::optional<bool> signal_replaceable;
        bool wallet_rbf;
        CAmount expected;
    };
    // The first two rows set replaceability against the mode, so they pass only if an explicit
    // mode wins. The next two set the coin control against the wallet. The last two leave the
    // wallet setting to decide. Replaceable gives the economical estimate, otherwise the
    // conservative one.
    const Case cases[]{
        {FeeEstimateMode::Economical, false, false, ECONOMICAL},
        {FeeEstimateMode::Conservative, true, true, CONSERVATIVE},
        {FeeEstimateMode::Unset, true, false, ECONOMICAL},
        {FeeEstimateMode::Unset, false, true, CONSERVATIVE},
        {FeeEstimateMode::Unset, std::nullopt, true, ECONOMICAL},
        {FeeEstimateMode::Unset, std::nullopt, false, CONSERVATIVE},
    };
    for (const Case& c : cases) {
        m_wallet->m_signal_rbf = c.wallet_rbf;
        CoinControlOptions coin_control;
        coin_control.m_confirm_target = 2;
        coin_control.m_fee_mode = c.mode;
        coin_control.m_signal_replaceable = c.signal_replaceable;
        FeeCalculationInfo info;
        EXPECT_EQ(MinimumFeeRateFor(*m_wallet, coin_control, &info), CFeeRate{c.expected})
            << int(c.mode) << " " << c.signal_replaceable.value_or(-1) << " " << c.wallet_rbf;
        // The target comes back as requested, whichever mode was picked.
        EXPECT_EQ(info.requestedTarget, 2);
    }
}

TEST_F(WalletFeesTest, MinimumFeeForSizeNeverBelowTheConsensusMinimum)
{
    UseEstimator();
    m_wallet->m_fallback_fee = CFeeRate{0};
    CoinControlOptions coin_control;
    struct Case {
        CAmount rate;
        uint32_t vsize;
        CAmount expected;
    };
    const Case cases[]{
        {84, 1200, 101},     // 100.8 rounded up beats 1200 / 12
        {1, 1200, 100},      // the consensus minimum
        {1, 11, 1},          // a non-zero rate never prices a size at 0; the consensus minimum is 0 here
        {0, 1200, 100},      // even an overriding rate of 0 pays the consensus minimum
        {0, 0, 0},
        {5000, 250, 1250},
    };
    for (const Case& c : cases) {
        coin_control.m_fee_rate = CFeeRate{c.rate};
        // Without the override, rates of 0 and 1 would be lifted to the required rate and never
        // reach the size calculation.
        coin_control.m_override_fee_rate = true;
        EXPECT_EQ(MinimumFeeForSize(*m_wallet, c.vsize, coin_control, nullptr), c.expected) << c.rate << " " << c.vsize;
    }
    // The wallet's own floor of 84, with the fallback disabled giving no rate at all.
    coin_control = CoinControlOptions{};
    m_wallet->m_fallback_fee = CFeeRate{84};
    // The rate now comes from the fallback: 84 * 1200 / 1000 = 100.8, rounded up to 101.
    EXPECT_EQ(MinimumFeeForSize(*m_wallet, 1200, coin_control, nullptr), 101);
    m_wallet->m_fallback_fee = CFeeRate{0};
    // Rate 0 prices the size at 0, so the consensus minimum of 1200 / 12 = 100 is what remains.
    EXPECT_EQ(MinimumFeeForSize(*m_wallet, 1200, coin_control, nullptr), 100);
}

TEST_F(WalletFeesTest, RequiredFeeIsTheLargerOfRelayAndWalletMinimum)
{
    UseMempool(CFeeRate{300});
    m_wallet->m_min_fee = CFeeRate{200};
    EXPECT_EQ(RequiredFeeRate(*m_wallet), CFeeRate{300});
    // 300 * 1001 / 1000 = 300.3, and the fee rounds up; truncating would give 300 and pay less
    // than the required rate.
    EXPECT_EQ(RequiredFeeForSize(*m_wallet, 1001), 301);
    m_wallet->m_min_fee = CFeeRate{400};
    EXPECT_EQ(RequiredFeeRate(*m_wallet), CFeeRate{400});
    EXPECT_EQ(RequiredFeeForSize(*m_wallet, 1000), 400);
}

TEST_F(WalletFeesTest, DiscardRateBetweenDustRateAndDiscardSetting)
{
    struct Case {
        std::string name;
        std::optional<CAmount> estimate;
        CAmount discard_setting;
        CAmount dust;
        CAmount expected;
    };
    // The expected rate is the smaller of estimate and setting, then raised to the dust rate if
    // below it: min(50000, 100) = 100 becomes 250. A missing estimate leaves the setting alone.
    const Case cases[]{
        {"no estimate: the setting", std::nullopt, 10000, 250, 10000},
        {"estimate below the setting", 3000, 10000, 250, 3000},
        {"estimate above the setting", 50000, 10000, 250, 10000},
        {"setting below the dust rate", 50000, 100, 250, 250},
        {"estimate below the dust rate", 200, 10000, 250, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseNode(CFeeRate{0}, CFeeRate{c.dust}, c.estimate);
        m_wallet->m_discard_rate = CFeeRate{c.discard_setting};
        const CFeeRate rate{DiscardFeeRate(*m_wallet)};
        EXPECT_EQ(rate, CFeeRate{c.expected});
        // The upper bound takes the larger of the two because the dust rate wins when the setting
        // is below it.
        EXPECT_LE(rate, std::max(CFeeRate{c.discard_setting}, CFeeRate{c.dust}));
        EXPECT_GE(rate, CFeeRate{c.dust});
    }
}
