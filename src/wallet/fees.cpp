/*
 * Picks fee rates for wallet transactions from wallet settings, coin control and live answers from
 * the node. MinimumFeeRateFor takes a candidate from one of three sources, then raises it through
 * a chain of lower bounds, each step that changes it replacing the reason in calc. The size-based
 * functions turn a rate into an amount. Nothing is cached, so two calls can differ when the node's
 * answers move.
 */
#include <wallet/fees.h>

#include <common/messages.h>
#include <consensus/flex_weight.h>
#include <interfaces/chain.h>
#include <policy/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <algorithm>

namespace wallet {

CFeeRate RequiredFeeRate(const CWallet& wallet)
{
    return std::max(wallet.chain().relayMinFeeRate(), wallet.m_min_fee);
}

CAmount RequiredFeeForSize(const CWallet& wallet, uint32_t vsize)
{
    return RequiredFeeRate(wallet).FeeForSize(vsize);
}

CFeeRate MinimumFeeRateFor(const CWallet& wallet, const CoinControlOptions& coin_control, FeeCalculationInfo* calc)
{
    interfaces::Chain& chain{wallet.chain()};
    const auto set_reason{[calc](FeeReasonCode reason) {
        if (calc) calc->reason = reason;
    }};

    CFeeRate rate;
    // Only the last branch consults the mempool minimum. An explicit rate or m_pay_tx_fee below
    // that minimum is raised by nothing but the checks after the branches.
    if (coin_control.m_fee_rate) {
        rate = *coin_control.m_fee_rate;
        set_reason(FeeReasonCode::PayTxFee);
        if (coin_control.m_override_fee_rate) return rate;
    } else if (!coin_control.m_confirm_target && wallet.m_pay_tx_fee != CFeeRate{0}) {
        rate = wallet.m_pay_tx_fee;
        set_reason(FeeReasonCode::PayTxFee);
    } else {
        const unsigned int target{coin_control.m_confirm_target.value_or(wallet.m_confirm_target)};
        bool conservative;
        switch (coin_control.m_fee_mode) {
        case FeeEstimateMode::Conservative: conservative = true; break;
        case FeeEstimateMode::Economical: conservative = false; break;
        default:
            // A replaceable transaction can be bumped later, so it may start from the cheaper estimate.
            conservative = !coin_control.m_signal_replaceable.value_or(wallet.m_signal_rbf);
            break;
        }
        rate = chain.estimateFeeRate(static_cast<int32_t>(target), conservative, calc);
        if (rate == CFeeRate{0}) {
            rate = wallet.m_fallback_fee;
            set_reason(FeeReasonCode::FallbackFee);
            // No estimate and no fallback: the caller reports that no fee could be chosen.
            if (rate == CFeeRate{0}) return rate;
        }
        const CFeeRate mempool_min{chain.mempoolMinFeeRate()};
        if (rate < mempool_min) {
            rate = mempool_min;
            set_reason(FeeReasonCode::MempoolMinFee);
        }
    }

    const CFeeRate required{RequiredFeeRate(wallet)};
    if (rate < required) {
        rate = required;
        set_reason(FeeReasonCode::MinimumRequiredFee);
    }
    // With a required rate of 10, an m_pay_tx_fee of 50 ends at 84 here, while an explicit 50
    // stays 50.
    if (!coin_control.m_fee_rate && rate < CFeeRate{WALLET_FEE_RATE_FLOOR}) {
        rate = CFeeRate{WALLET_FEE_RATE_FLOOR};
        set_reason(FeeReasonCode::MinimumRequiredFee);
    }
    return rate;
}

CAmount MinimumFeeForSize(const CWallet& wallet, uint32_t vsize, const CoinControlOptions& coin_control,
                          FeeCalculationInfo* calc)
{
    const CAmount fee{MinimumFeeRateFor(wallet, coin_control, calc).FeeForSize(vsize)};
    // The result can be positive even when the rate is 0, so a missing estimate has to be
    // recognised by the rate or the reason, not by a zero fee.
    return std::max(fee, FlexWeightTwelfth(int64_t{vsize}));
}

CFeeRate DiscardFeeRate(const CWallet& wallet)
{
    interfaces::Chain& chain{wallet.chain()};
    const unsigned int horizon{chain.maxFeeEstimateHorizon()};
    const CFeeRate estimate{chain.estimateFeeRate(static_cast<int32_t>(horizon), /*conservative=*/false)};
    // Zero means no estimate and is tested first, since the minimum would otherwise be 0. With a
    // discard rate of 10000, estimates of 0, 3000 and 20000 give 10000, 3000 and 10000.
    const CFeeRate discard{estimate == CFeeRate{0} ? wallet.m_discard_rate : std::min(estimate, wallet.m_discard_rate)};
    return std::max(discard, chain.relayDustFeeRate());
}

} // namespace wallet
