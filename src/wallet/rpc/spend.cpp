// The spending commands' shared argument readers: each check throws before the coin control or the options copy
// is changed, except where the header says otherwise.

#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <textformat.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace wallet {
namespace {

[[noreturn]] void ThrowInvalidParameter(const std::string& message)
{
    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, message);
}

/** An estimate mode that chooses something: present and not "unset" in any letter case. */
bool NamesEstimateMode(const JsonValue& estimate_mode)
{
    return !estimate_mode.IsNull() && ToLowerAscii(estimate_mode.get_str()) != "unset";
}

} // namespace

void ApplyFeeArguments(const CWallet& wallet, CoinControlOptions& coin_control, const JsonValue& conf_target,
                       const JsonValue& estimate_mode, const JsonValue& fee_rate, bool override_min_fee)
{
    if (!fee_rate.IsNull()) {
        if (!conf_target.IsNull()) {
            ThrowInvalidParameter("Cannot specify both conf_target and fee_rate. Please provide either a confirmation "
                                  "target in blocks for automatic fee estimation, or an explicit fee rate.");
        }
        if (NamesEstimateMode(estimate_mode)) ThrowInvalidParameter("Cannot specify both estimate_mode and fee_rate");
        // Three decimals of token/vB make the integer count per 1000 vbytes, the rate's own unit.
        const CAmount per_kvb{ParseAmountValue(fee_rate, /*decimals=*/3)};
        coin_control.m_fee_rate = CFeeRate{per_kvb};
        if (override_min_fee) coin_control.m_override_fee_rate = true;
        // An explicit rate is usually a fee the caller may want to raise later; a caller's own choice stays.
        if (!coin_control.m_signal_replaceable) coin_control.m_signal_replaceable = true;
        return;
    }
    if (!estimate_mode.IsNull()) {
        if (!common::ParseFeeEstimateMode(estimate_mode.get_str(), coin_control.m_fee_mode)) {
            ThrowInvalidParameter(common::InvalidFeeModeMessage());
        }
    }
    if (!conf_target.IsNull()) {
        const unsigned int horizon{wallet.chain().maxFeeEstimateHorizon()};
        coin_control.m_confirm_target = static_cast<uint32_t>(ParseConfTargetParam(conf_target, horizon));
    }
}

void ReadFeeInstructions(const JsonValue& conf_target, const JsonValue& estimate_mode, const JsonValue& fee_rate,
                         JsonValue& options)
{
    if (options.HasKey("conf_target") || options.HasKey("estimate_mode")) {
        if (!conf_target.IsNull() || !estimate_mode.IsNull()) {
            ThrowInvalidParameter(
                "Pass conf_target and estimate_mode either as arguments or in the options object, but not both");
        }
    } else {
        options.PutMember("conf_target", conf_target);
        options.PutMember("estimate_mode", estimate_mode);
    }
    if (options.HasKey("fee_rate")) {
        if (!fee_rate.IsNull()) {
            ThrowInvalidParameter("Pass the fee_rate either as an argument, or in the options object, but not both");
        }
    } else {
        options.PutMember("fee_rate", fee_rate);
    }
    const bool mode_set{NamesEstimateMode(options["estimate_mode"])};
    const bool target_set{!options["conf_target"].IsNull()};
    if (target_set && !mode_set) ThrowInvalidParameter("Specify estimate_mode");
    if (!target_set && mode_set) ThrowInvalidParameter("estimate_mode should be passed with conf_target");
}

void RejectOptionsInputWeights(const JsonValue& inputs, JsonValue& options)
{
    if (options.HasKey("input_weights")) {
        ThrowInvalidParameter("Input weights should be specified in inputs rather than in options.");
    }
    if (inputs.Size() == 0) return;
    JsonValue weights{JsonValue::Array};
    for (const JsonValue& input : inputs.MemberValues()) {
        if (input.IsObject() && input.HasKey("weight")) weights.AppendElement(input);
    }
    options.PutMember("input_weights", std::move(weights));
}

void RejectCamelCaseOptions(const JsonValue& options)
{
    struct Renamed {
        std::string_view old_key;
        std::string message;
    };
    static const std::array<Renamed, 6> renamed{{
        {"feeRate", textformat::format("Use fee_rate (%s/vB) instead of feeRate", CURRENCY_ATOM)},
        {"changeAddress", "Use change_address instead of changeAddress"},
        {"changePosition", "Use change_position instead of changePosition"},
        {"includeWatching", "Use include_watching instead of includeWatching"},
        {"lockUnspents", "Use lock_unspents instead of lockUnspents"},
        {"subtractFeeFromOutputs", "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
    }};
    for (const Renamed& entry : renamed) {
        if (options.HasKey(entry.old_key)) ThrowInvalidParameter(entry.message);
    }
}

std::set<int> ReadSubtractFeeOutputs(const JsonValue& subtract_fee_outputs,
                                     const std::vector<std::string>& destinations)
{
    std::set<int> positions;
    if (subtract_fee_outputs.IsNull()) return positions;
    constexpr std::string_view prefix{"Invalid parameter 'subtract fee from output', "};
    for (const JsonValue& element : subtract_fee_outputs.MemberValues()) {
        int position;
        if (element.IsString()) {
            const auto it{std::find(destinations.begin(), destinations.end(), element.get_str())};
            if (it == destinations.end()) {
                ThrowInvalidParameter(textformat::format("%sdestination %s not found in tx outputs", prefix,
                                                         element.get_str()));
            }
            position = static_cast<int>(it - destinations.begin());
        } else if (element.IsNumber()) {
            position = element.AsInt<int>();
        } else {
            ThrowInvalidParameter(textformat::format("%sinvalid value type: %s", prefix,
                                                     JsonValueKindName(element.GetKind())));
        }
        if (positions.contains(position)) {
            ThrowInvalidParameter(textformat::format("%sduplicated position: %d", prefix, position));
        }
        if (position < 0) ThrowInvalidParameter(textformat::format("%snegative position: %d", prefix, position));
        if (static_cast<size_t>(position) >= destinations.size()) {
            ThrowInvalidParameter(textformat::format("%sposition too large: %d", prefix, position));
        }
        positions.insert(position);
    }
    return positions;
}

std::vector<PaymentRecipient> BuildPaymentRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                                     const std::set<int>& subtract_fee_outputs)
{
    std::vector<PaymentRecipient> recipients;
    recipients.reserve(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        recipients.push_back({outputs[i].first, outputs[i].second, subtract_fee_outputs.contains(static_cast<int>(i))});
    }
    return recipients;
}

} // namespace wallet
