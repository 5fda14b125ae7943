// settxfee and setfeerate. Both write the wallet's pay rate (0 unsets it, so that estimation is used again), which
// lives in the loaded wallet only: a reload starts again from "-paytxfee". The bounds are read at each call.

#include <wallet/rpc/fee_rate.h>

#include <common/messages.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <policy/feerate.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <textformat.h>
#include <util/check.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <mutex>
#include <string>

namespace wallet {
namespace {

/** Every wallet fee rate takes the maximum absolute fee as its ceiling, spread over 1000 virtual bytes. */
CFeeRate MaxFeeRate(const CWallet& wallet) { return CFeeRate{wallet.m_default_max_tx_fee, 1000}; }

} // namespace

RPCHelpMan settxfee()
{
    return RPCHelpMan{
        "settxfee",
        textformat::format("\nSet the transaction fee rate in %s/kvB for this wallet. Overrides the global -paytxfee "
                           "command line parameter.\nCan be deactivated by passing 0 as the fee. In that case "
                           "automatic fee selection will be used by default.\n",
                           CURRENCY_UNIT),
        {
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::NO,
             textformat::format("The transaction fee rate in %s/kvB", CURRENCY_UNIT)},
        },
        RPCResult{RPCResult::Kind::Bool, "", "Returns true if successful"},
        RpcExampleCli("settxfee", "0.00001") + RpcExampleCurl("settxfee", "0.00001"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};

            const CFeeRate rate{ParseAmountValue(request.params[0], 8), 1000};
            if (rate != CFeeRate{0}) {
                const CFeeRate relay_min{wallet->chain().relayMinFeeRate()};
                const CFeeRate max_rate{MaxFeeRate(*wallet)};
                if (rate < relay_min) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           textformat::format("txfee cannot be less than min relay tx fee (%s)",
                                                              relay_min.ToString()));
                }
                if (rate < wallet->m_min_fee) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           textformat::format("txfee cannot be less than wallet min fee (%s)",
                                                              wallet->m_min_fee.ToString()));
                }
                if (rate > max_rate) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           textformat::format("txfee cannot be more than wallet max tx fee (%s)",
                                                              max_rate.ToString()));
                }
            }
            wallet->m_pay_tx_fee = rate;
            return true;
        },
    };
}

RPCHelpMan setfeerate()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "setfeerate",
        textformat::format("\nSet the transaction fee rate in %s/vB for this wallet.\nOverrides the global -paytxfee "
                           "configuration option.\nLike -paytxfee, it is not persisted after orrindeld "
                           "shutdown/restart.\nCan be deactivated by passing 0 as the fee. In that case automatic "
                           "fee selection will be used by default.\n",
                           CURRENCY_ATOM),
        {
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::NO,
             textformat::format("The transaction fee rate in %s/vB to set (0 to unset)", CURRENCY_ATOM)},
        },
        RPCResult{
            Kind::Object,
            "",
            "",
            {
                {Kind::String, "wallet_name", "Name of the wallet the fee rate setting applies to"},
                {Kind::Number, "fee_rate",
                 textformat::format("Fee rate in %s/vB for the wallet after this operation", CURRENCY_ATOM)},
                {Kind::String, "result", /*optional=*/true, "Description of result, if successful"},
                {Kind::String, "error", /*optional=*/true, "Description of error, if any"},
            },
        },
        textformat::format("\nSet a fee rate of 1 %s/vB\n", CURRENCY_ATOM) + RpcExampleCli("setfeerate", "1") +
            textformat::format("\nSet a fee rate of 3.141 %s/vB\n", CURRENCY_ATOM) +
            RpcExampleCli("setfeerate", "3.141") +
            textformat::format("\nSet a fee rate of 7.75 %s/vB with named arguments\n", CURRENCY_ATOM) +
            RpcExampleCli("-named setfeerate", "amount=\"7.75\"") +
            textformat::format("\nSet a fee rate of 25 %s/vB with the RPC\n", CURRENCY_ATOM) +
            RpcExampleCurl("setfeerate", "25"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};

            const CAmount amount{ParseAmountValue(request.params[0], 8)};
            // token/vB taken as atoms per vbyte: the per-kvB integer keeps three decimals and truncates the rest.
            const CFeeRate rate{amount, 100000000};
            const CFeeRate relay_min{wallet->chain().relayMinFeeRate()};
            const CFeeRate max_rate{MaxFeeRate(*wallet)};

            const std::string requested{rate.ToString(FeeEstimateMode::PerVbyte)};
            const std::string current{wallet->m_pay_tx_fee == CFeeRate{0}
                                          ? std::string{"0 (unset)"}
                                          : wallet->m_pay_tx_fee.ToString(FeeEstimateMode::PerVbyte)};
            const std::string unchanged{
                textformat::format("The current setting of %s for this wallet remains unchanged.", current)};

            std::string result;
            std::string error;
            // Decided on the parsed amount, so "0", "0.000" and 0 all unset, whatever the argument's JSON kind.
            if (amount == 0) {
                wallet->m_pay_tx_fee = CFeeRate{0};
                result = "Fee rate for transactions with this wallet successfully unset. By default, automatic fee "
                         "selection will be used.";
            } else if (rate == CFeeRate{0}) {
                // A positive amount below 0.001 token/vB would silently become "unset".
                throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, "Invalid amount");
            } else if (rate < relay_min) {
                error = textformat::format(
                    "The requested fee rate of %s cannot be less than the minimum relay fee rate of %s. %s", requested,
                    relay_min.ToString(FeeEstimateMode::PerVbyte), unchanged);
            } else if (rate < wallet->m_min_fee) {
                error = textformat::format(
                    "The requested fee rate of %s cannot be less than the wallet min fee rate of %s. %s", requested,
                    wallet->m_min_fee.ToString(FeeEstimateMode::PerVbyte), unchanged);
            } else if (rate > max_rate) {
                error = textformat::format(
                    "The requested fee rate of %s cannot be greater than the wallet max fee rate of %s. %s",
                    requested, max_rate.ToString(FeeEstimateMode::PerVbyte), unchanged);
            } else {
                wallet->m_pay_tx_fee = rate;
                result = "Fee rate for transactions with this wallet successfully set to " + requested;
            }
            CHECK_NONFATAL(result.empty() != error.empty());

            JsonValue reply{JsonValue::Object};
            reply.PutMember("wallet_name", wallet->GetName());
            reply.PutMember("fee_rate", FeeRateSatPerVbToJSON(wallet->m_pay_tx_fee));
            if (!error.empty()) {
                reply.PutMember("error", std::move(error));
            } else {
                reply.PutMember("result", std::move(result));
            }
            return reply;
        },
    };
}

} // namespace wallet
