// The fee-bump commands: one builder makes both, so that their help, schema and handler differ only where the PSBT
// form must. The handler reads every argument before it waits for the chain and takes the wallet lock, and holds
// that lock from the replaceability check through the commit, so that nothing can spend or replace the original
// between the checks and the replacement.

#include <wallet/rpc/bumpfee.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <policy/feerate.h>
#include <psbt.h>
#include <rpc/errors.h>
#include <rpc/parameters.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <script/script_flags.h>
#include <textformat.h>
#include <util/check.h>
#include <util/rbf.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;
using feebumper::FeeBumpResult;

constexpr const char* PSBT_BUMP_METHOD{"psbtbumpfee"};

/** The smallest raise of the fee rate over the old one that the help promises: the node's default relay
 *  increment, one token per virtual byte. */
const CFeeRate HELP_INCREMENTAL_FEE{1000};

/** Every option key of the fee-bump commands, with the JSON kind it must have when not null. "confTarget" is the
 *  old name of "conf_target", still accepted but no longer shown in help. */
const std::map<std::string, ExpectedKind>& BumpOptionTable()
{
    static const std::map<std::string, ExpectedKind> table{
        {"confTarget", {false, JsonValue::Number}},
        {"conf_target", {false, JsonValue::Number}},
        {"fee_rate", {true, JsonValue::Null}},
        {"replaceable", {false, JsonValue::Bool}},
        {"require_replacable", {false, JsonValue::Bool}},
        {"estimate_mode", {false, JsonValue::String}},
        {"outputs", {true, JsonValue::Null}},
        {"original_change_index", {false, JsonValue::Number}},
    };
    return table;
}

/** The JSON-RPC code of a failed build; anything unnamed is a miscellaneous error. */
JSONRPCErrorCode BumpErrorCode(FeeBumpResult result)
{
    switch (result) {
    case FeeBumpResult::InvalidAddressOrKey: return JSONRPCErrorCode::InvalidAddressOrKey;
    case FeeBumpResult::InvalidRequest: return JSONRPCErrorCode::InvalidRequest;
    case FeeBumpResult::InvalidParameter: return JSONRPCErrorCode::InvalidParameter;
    case FeeBumpResult::WalletError: return JSONRPCErrorCode::WalletError;
    case FeeBumpResult::Ok:
    case FeeBumpResult::MiscError: break;
    }
    return JSONRPCErrorCode::MiscError;
}

/** The bumper always explains a failure with at least one message; the first one is the reason. */
[[noreturn]] void ThrowFirstError(JSONRPCErrorCode code, const std::vector<bilingual_str>& errors)
{
    CHECK_NONFATAL(!errors.empty());
    throw MakeJSONRPCError(code, errors.front().untranslated);
}

/** Whether an "outputs" value holds no output at all: an empty array, or the empty object its merged form is. */
bool NamesNoOutput(const JsonValue& outputs)
{
    return (outputs.IsArray() || outputs.IsObject()) && outputs.Size() == 0;
}

std::vector<RPCArg> BumpOptionsDoc()
{
    RPCArgOptions outputs_opts;
    outputs_opts.skip_type_check = true;
    RPCArg conf_target{ConfTargetArg()};
    conf_target.m_description += "\n";
    return {
        std::move(conf_target),
        {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"not set, fall back to wallet fee estimation"},
         textformat::format("\nSpecify a fee rate in %s/vB instead of relying on the built-in fee estimator.\nMust "
                            "be at least %s higher than the current transaction fee rate.\nWARNING: in older "
                            "versions, fee_rate was in %s/kvB. Now fee_rate is in %s/vB.\n",
                            CURRENCY_ATOM, HELP_INCREMENTAL_FEE.ToString(FeeEstimateMode::PerVbyte), CURRENCY_UNIT,
                            CURRENCY_ATOM)},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Whether the new transaction should be\nmarked bip-125 replaceable. If true, the sequence numbers in the "
         "transaction will\nbe set to 0xfffffffd. If false, any input sequence numbers in the\ntransaction will be "
         "set to 0xfffffffe\nso the new transaction will not be explicitly bip-125 replaceable (though it may\nstill "
         "be replaceable in practice, for example if it has unconfirmed ancestors which\nare replaceable).\n"},
        {"require_replacable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Fail (with an exception) if the target txid is not considered replacable (eg, BIP 125)."},
        EstimateModeArg(),
        {"outputs", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
         "The outputs specified as key-value pairs.\nEach key may only appear once, i.e. there can only be one "
         "'data' output, and no address may be duplicated.\nAt least one output of either type must be "
         "specified.\nCannot be provided if 'original_change_index' is specified.",
         OutputsArgumentDoc(), outputs_opts},
        {"original_change_index", RPCArg::Type::NUM, RPCArg::DefaultHint{"not set, detect change automatically"},
         "The 0-based index of the change output on the original transaction. The indicated output will be "
         "recycled into the new change output on the bumped transaction. The remainder after paying the recipients "
         "and fees will be sent to the output script of the original change output. The change output\u2019s "
         "amount can increase if bumping the transaction adds new inputs, otherwise it will decrease. Cannot be "
         "used in combination with the 'outputs' option."},
    };
}

std::string BumpDescription(bool psbt_mode)
{
    std::string text{"Bumps the fee of a transaction T, replacing it with a new transaction B.\n"};
    if (psbt_mode) text += "Returns a PSBT instead of creating and signing a new transaction.\n";
    text += textformat::format(
        "The transaction with the given txid must be in the wallet.\n"
        "The command will pay the additional fee by reducing change outputs or adding inputs when necessary.\n"
        "It may add a new change output if one does not already exist.\n"
        "All inputs in the original transaction will be included in the replacement transaction.\n"
        "The command will fail if the wallet or mempool contains a transaction that spends one of T's outputs.\n"
        "By default, the new fee will be calculated automatically using the estimatesmartfee RPC.\n"
        "The user can specify a confirmation target for estimatesmartfee.\n"
        "Alternatively, the user can specify a fee rate in %s/vB for the new transaction.\n"
        "At a minimum, the new fee rate must be high enough to pay an additional new relay fee (incrementalfee\n"
        "returned by getnetworkinfo) to enter the node's mempool.\n"
        "* WARNING: in older versions, fee_rate was in %s/kvB. Now fee_rate is in %s/vB. *\n",
        CURRENCY_ATOM, CURRENCY_UNIT, CURRENCY_ATOM);
    return text;
}

RPCResult BumpResultDoc(bool psbt_mode)
{
    RPCResult first{psbt_mode
                        ? RPCResult{Kind::String, "psbt", "The base64-encoded unsigned PSBT of the new transaction."}
                        : RPCResult{Kind::StringHex, "txid", "The id of the new transaction."}};
    return RPCResult{Kind::Object, "", "",
                     {
                         std::move(first),
                         {Kind::StringAmount, "origfee", "The fee of the replaced transaction."},
                         {Kind::StringAmount, "fee", "The fee of the new transaction."},
                         {Kind::Array, "errors", "Errors encountered during processing (may be empty).",
                          {
                              {Kind::String, "", ""},
                          }},
                     }};
}

/** The replacement as a PSBT with everything the wallet knows of its inputs and outputs, unsigned. Wallet lock
 *  held. */
std::string UnsignedReplacementPsbt(const CWallet& wallet, const CMutableTransaction& mtx)
{
    PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(mtx)};
    bool complete{false};
    const auto err{wallet.FillPartiallySignedTx(psbt, complete, SIGHASH_DEFAULT, /*sign=*/false,
                                                /*bip32derivs=*/true, /*n_signed=*/nullptr, /*finalize=*/true)};
    CHECK_NONFATAL(!err);
    // Without signing nothing can be complete: a complete one would mean the wallet spends unsigned inputs.
    CHECK_NONFATAL(!complete);
    return EncodePsbtBase64(psbt);
}

} // namespace

BumpFeeChoices ReadBumpFeeOptions(const CWallet& wallet, const JsonValue& options, CoinControlOptions& coin_control)
{
    BumpFeeChoices choices;
    if (options.IsNull()) return choices;
    CheckObjectKeys(options, BumpOptionTable(), /*allow_null=*/true, /*strict=*/true);

    if (options.HasKey("confTarget") && options.HasKey("conf_target")) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                               "confTarget and conf_target options should not both be set. Use conf_target "
                               "(confTarget is deprecated).");
    }
    const JsonValue& conf_target{options.HasKey("confTarget") ? options["confTarget"] : options["conf_target"]};
    // A member given as null still counts as given: it fails its conversion instead of reading as the default.
    if (options.HasKey("replaceable")) coin_control.m_signal_replaceable = options["replaceable"].AsBool();
    ApplyFeeArguments(wallet, coin_control, conf_target, options["estimate_mode"], options["fee_rate"],
                      /*override_min_fee=*/false);

    if (const JsonValue& outputs{options["outputs"]}; !outputs.IsNull()) {
        // Without a single output the bumper would silently keep the old ones: the caller asked for the opposite.
        if (NamesNoOutput(outputs)) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   "Invalid parameter, output argument cannot be an empty array");
        }
        CMutableTransaction holder;
        AddOutputsFromParam(holder, outputs);
        choices.outputs = std::move(holder.vout);
    }
    if (options.HasKey("original_change_index")) {
        choices.original_change_index = options["original_change_index"].AsInt<uint32_t>();
    }
    if (options.HasKey("require_replacable")) choices.require_replaceable = options["require_replacable"].AsBool();
    return choices;
}

RPCHelpMan bumpfee_helper(const std::string& method_name)
{
    const bool psbt_mode{method_name == PSBT_BUMP_METHOD};
    RPCArgOptions options_opts;
    options_opts.oneline_description = "options";

    return RPCHelpMan{
        method_name,
        BumpDescription(psbt_mode),
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The txid to be bumped"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "", BumpOptionsDoc(),
             options_opts},
        },
        BumpResultDoc(psbt_mode),
        "\nBump the fee, get the new transaction's " + std::string{psbt_mode ? "psbt" : "txid"} + "\n" +
            RpcExampleCli(method_name, "<txid>"),
        [psbt_mode](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return JsonValue{};
            const bool private_keys_disabled{wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
            const bool external_signer{wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)};
            // Refused before any argument is read: no argument could make such a wallet sign.
            if (private_keys_disabled && !external_signer && !psbt_mode) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "bumpfee is not available with wallets that have private keys disabled. Use "
                                       "psbtbumpfee instead.");
            }
            const JsonValue& params{request.params};
            const Txid txid{Txid::FromUint256(ParseHash256Param(params[0], "txid"))};

            CoinControlOptions coin_control;
            coin_control.m_allow_watch_only = private_keys_disabled;
            coin_control.m_signal_replaceable = true;
            const BumpFeeChoices choices{ReadBumpFeeOptions(*wallet, params[1], coin_control)};

            // The wait takes the wallet lock on the validation thread; under our own lock it could never end.
            wallet->WaitUntilChainSynced();
            std::lock_guard lock{wallet->m_wallet_mutex};

            // An unknown txid is left to the bumper, which names it.
            if (choices.require_replaceable) {
                if (const CWalletTx* wtx{wallet->GetWalletTx(txid)}; wtx && !SignalsReplaceByFee(*wtx->tx)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Transaction is not BIP 125 replaceable");
                }
            }
            RequireUnlockedWallet(*wallet);

            std::vector<bilingual_str> errors;
            CAmount old_fee{0};
            CAmount new_fee{0};
            CMutableTransaction mtx;
            const FeeBumpResult built{feebumper::BuildFeeBumpTransaction(
                *wallet, txid, coin_control, errors, old_fee, new_fee, mtx, /*require_own_inputs=*/!psbt_mode,
                choices.outputs, choices.original_change_index)};
            if (built != FeeBumpResult::Ok) ThrowFirstError(BumpErrorCode(built), errors);

            JsonValue result{JsonValue::Object};
            if (psbt_mode) {
                result.PutMember("psbt", UnsignedReplacementPsbt(*wallet, mtx));
            } else {
                if (!feebumper::SignBumpedTransaction(*wallet, mtx)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                           external_signer ? "Transaction incomplete. Try psbtbumpfee instead."
                                                           : "Can't sign transaction.");
                }
                Txid bumped_txid;
                if (feebumper::CommitBumpedTransaction(*wallet, txid, std::move(mtx), errors, bumped_txid) !=
                    FeeBumpResult::Ok) {
                    ThrowFirstError(JSONRPCErrorCode::WalletError, errors);
                }
                result.PutMember("txid", bumped_txid.GetHex());
            }
            result.PutMember("origfee", AmountToJSON(old_fee));
            result.PutMember("fee", AmountToJSON(new_fee));
            JsonValue error_texts{JsonValue::Array};
            for (const bilingual_str& error : errors) error_texts.AppendElement(error.untranslated);
            result.PutMember("errors", std::move(error_texts));
            return result;
        },
    };
}

RPCHelpMan bumpfee() { return bumpfee_helper("bumpfee"); }

RPCHelpMan psbtbumpfee() { return bumpfee_helper(PSBT_BUMP_METHOD); }

} // namespace wallet
