// The spending commands' shared argument readers.

#include <wallet/rpc/spend.h>

#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

namespace wallet {

void ApplyFeeArguments(const CWallet&, CoinControlOptions&, const JsonValue&, const JsonValue&, const JsonValue&, bool)
{
}

void ReadFeeInstructions(const JsonValue&, const JsonValue&, const JsonValue&, JsonValue&) {}

void RejectOptionsInputWeights(const JsonValue&, JsonValue&) {}

void RejectCamelCaseOptions(const JsonValue&) {}

std::set<int> ReadSubtractFeeOutputs(const JsonValue&, const std::vector<std::string>&) { return {}; }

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
