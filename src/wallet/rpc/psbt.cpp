// The PSBT commands and the raw-transaction signer of the wallet. They share the funding and raw-transaction
// readers of spend.h and rawtransaction_util.h; what is theirs is the argument layout, when the wallet must be
// unlocked and how the result is put together.

#include <wallet/rpc/psbt.h>

#include <coins.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/errors.h>
#include <rpc/output_script.h>
#include <rpc/parameters.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <script/interpreter.h>
#include <textformat.h>
#include <util/translation.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

RPCArgOptions SharesPositionalName()
{
    RPCArgOptions opts;
    opts.also_positional = true;
    return opts;
}

RPCArgOptions HiddenFromHelp()
{
    RPCArgOptions opts;
    opts.hidden = true;
    return opts;
}

/** The sighash help the signing commands give, after their own lead-in. */
std::string SighashChoiceHelp(const std::string& lead_in)
{
    return lead_in + "\n" + SighashNamesHelp();
}

} // namespace

RPCHelpMan walletcreatefundedpsbt()
{
    const std::string address{ExampleAddress()};
    RPCArgOptions outputs_opts;
    outputs_opts.skip_type_check = true;
    RPCArgOptions options_opts;
    options_opts.oneline_description = "options";

    std::vector<RPCArg> options{
        SharedFundingOptionDoc("add_inputs"),
        SharedFundingOptionDoc("include_unsafe"),
        SharedFundingOptionDoc("minconf"),
        SharedFundingOptionDoc("maxconf"),
        SharedFundingOptionDoc("changeAddress"),
        SharedFundingOptionDoc("changePosition"),
        SharedFundingOptionDoc("change_type"),
        {"includeWatching", RPCArg::Type::BOOL, RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
         "Also select inputs which are watch only"},
        SharedFundingOptionDoc("lockUnspents"),
        {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"not set, fall back to wallet fee estimation"},
         textformat::format("Specify a fee rate in %s/vB.", CURRENCY_ATOM)},
        SharedFundingOptionDoc("feeRate"),
        {"subtractFeeFromOutputs", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
         "The outputs to subtract the fee from.\nThe fee will be equally deducted from the amount of each specified "
         "output.\nThose recipients will receive less vellnors than you enter in their corresponding amount "
         "field.\nIf no outputs are specified here, the sender pays the fee.",
         {
             {"vout_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
              "The zero-based output index, before a change output is added."},
         }},
        SharedFundingOptionDoc("max_tx_weight"),
    };
    for (RPCArg& arg : FundOptionsDoc()) options.push_back(std::move(arg));

    return RPCHelpMan{
        "walletcreatefundedpsbt",
        "\nCreates and funds a transaction in the Partially Signed Transaction format.\nImplements the Creator and "
        "Updater roles.\nAll existing inputs must either have their previous output transaction be in the wallet\nor "
        "be in the UTXO set. Solving data must be provided for non-wallet inputs.\n",
        {
            {"inputs", RPCArg::Type::ARR, RPCArg::Optional::OMITTED,
             "Leave empty to add inputs automatically. See add_inputs option.",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::NO, "The output number"},
                      {"sequence", RPCArg::Type::NUM,
                       RPCArg::DefaultHint{"depends on the value of the 'locktime' and 'options.replaceable' "
                                           "arguments"},
                       "The sequence number"},
                      {"weight", RPCArg::Type::NUM, RPCArg::DefaultHint{"Calculated from wallet and solving data"},
                       "The maximum weight for this input, including the weight of the outpoint and sequence "
                       "number. Note that signature sizes are not guaranteed to be consistent, so the maximum DER "
                       "signatures size of 73 bytes should be used when considering ECDSA signatures. Remember to "
                       "convert serialized sizes to weight units when necessary."},
                  }},
             }},
            {"outputs", RPCArg::Type::ARR, RPCArg::Optional::NO,
             "The outputs specified as key-value pairs.\nEach key may only appear once, i.e. there can only be one "
             "'data' output, and no address may be duplicated.\nAt least one output of either type must be "
             "specified.\nFor compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
             "accepted as second parameter.",
             OutputsArgumentDoc(), outputs_opts},
            {"locktime", RPCArg::Type::NUM, RPCArg::DefaultHint{"locktime close to block height to prevent fee sniping"},
             "Raw locktime. Non-0 value also locktime-activates inputs"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "", std::move(options),
             options_opts},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include BIP 32 derivation paths for public keys if we know them"},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::String, "psbt", "The resulting raw transaction (base64-encoded string)"},
                      {Kind::StringAmount, "fee", std::string{"Fee in "} + CURRENCY_UNIT + " the resulting transaction pays"},
                      {Kind::Number, "changepos", "The position of the added change output, or -1"},
                  }},
        textformat::format("\nCreate a PSBT with automatically picked inputs that sends 0.5 COIN to an address and "
                           "has a fee rate of 2 %s/vB:\n",
                           CURRENCY_ATOM) +
            RpcExampleCli("walletcreatefundedpsbt",
                          "\"[]\" \"[{\\\"" + address + "\\\":0.5}]\" 0 \"{\\\"add_inputs\\\":true,\\\"fee_rate\\\":2}\"") +
            "\nCreate the same PSBT as the above one instead using named arguments:\n" +
            RpcExampleCli("-named walletcreatefundedpsbt",
                          "outputs=\"[{\\\"" + address + "\\\":0.5}]\" add_inputs=true fee_rate=2"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return JsonValue{};
            wallet->WaitUntilChainSynced();
            const JsonValue& params{request.params};

            // Funding reads the fee choice and the input weights from this copy.
            JsonValue options{params[3].IsNull() ? JsonValue{JsonValue::Object} : params[3]};
            const bool replaceable{options.HasKey("replaceable") && !options["replaceable"].IsNull()
                                       ? options["replaceable"].AsBool()
                                       : wallet->m_signal_rbf};
            CMutableTransaction raw{BuildRawTransaction(params[0], params[1], params[2], replaceable)};

            const JsonValue outputs{NormalizeOutputsParam(params[1])};
            const std::set<int> subtract_fee_outputs{
                ReadSubtractFeeOutputs(options["subtractFeeFromOutputs"], outputs.MemberKeys())};
            const std::vector<PaymentRecipient> recipients{
                BuildPaymentRecipients(ParseOutputsParam(outputs), subtract_fee_outputs)};

            CoinControlOptions coin_control;
            // Given inputs are the whole of what the caller means to spend unless "add_inputs" says otherwise.
            coin_control.m_allow_other_inputs = raw.vin.empty();
            RejectOptionsInputWeights(params[0], options);
            raw.vout.clear();
            const CreatedTransaction funded{FundTransaction(*wallet, raw, recipients, options, coin_control,
                                                            /*override_min_fee=*/true, PSBT_NOT_STORED_ERROR)};
            CMutableTransaction tx{*funded.tx};
            // An explicit lock time, 0 included, is the caller's; otherwise one near the tip keeps miners from
            // rewriting recent blocks for the fee.
            if (params[2].IsNull()) SetAntiFeeSnipingIfUnset(*wallet, tx);

            PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(tx)};
            const bool bip32derivs{params[4].IsNull() || params[4].AsBool()};
            bool complete{true};
            if (const auto error{wallet->FillPartiallySignedTx(psbt, complete, SIGHASH_ALL, /*sign=*/false,
                                                               bip32derivs, /*n_signed=*/nullptr,
                                                               /*finalize=*/true)}) {
                throw JSONErrorFromPSBTError(*error);
            }

            JsonValue result{JsonValue::Object};
            result.PutMember("psbt", EncodePsbtBase64(psbt));
            result.PutMember("fee", AmountToJSON(funded.fee));
            result.PutMember("changepos", funded.change_pos ? static_cast<int64_t>(*funded.change_pos) : -1);
            return result;
        },
    };
}

RPCHelpMan walletprocesspsbt()
{
    RPCArgOptions options_opts;
    options_opts.oneline_description = "options";
    return RPCHelpMan{
        "walletprocesspsbt",
        "\nUpdate a PSBT with input information from our wallet and then sign inputs\nthat we can sign for." +
            PassphraseRequiredHelpNote,
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::NO, "The transaction base64 string"},
            {"options|sign",
             {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::BOOL},
             RPCArg::Optional::OMITTED,
             "",
             {
                 {"sign", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Also sign the transaction when updating (requires wallet to be unlocked)", SharesPositionalName()},
                 {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
                  SighashChoiceHelp("The signature hash type to sign with if not specified by the PSBT. Must be one "
                                    "of"),
                  SharesPositionalName()},
                 {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Include BIP 32 derivation paths for public keys if we know them", SharesPositionalName()},
                 {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible",
                  SharesPositionalName()},
             },
             options_opts},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT"}, "for backwards compatibility",
             HiddenFromHelp()},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility",
             HiddenFromHelp()},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility", HiddenFromHelp()},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::String, "psbt", "The base64-encoded partially signed transaction"},
                      {Kind::Bool, "complete", "If the transaction has a complete set of signatures"},
                      {Kind::Array, "warnings", /*optional=*/true, "Warnings detected during processing",
                       {
                           {Kind::String, "", ""},
                       }},
                      {Kind::StringHex, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
                  }},
        RpcExampleCli("walletprocesspsbt", "\"psbt\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return JsonValue{};
            // The fill takes the wallet lock itself; waiting here lets it see every block the caller may know of.
            wallet->WaitUntilChainSynced();
            const JsonValue& params{request.params};

            PartiallySignedTransaction psbt;
            std::string error;
            if (!DecodePsbtBase64(psbt, params[0].get_str(), error)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError, "TX decode failed " + error);
            }

            int sighash_type{ParseSighashParam(JsonValue{})};
            bool sign{true};
            bool bip32derivs{true};
            bool finalize{true};
            const JsonValue& second{params[1]};
            if (!second.IsNull() && !second.IsBool()) {
                CheckObjectKeys(second,
                                {
                                    {"sign", ExpectedKind{.any_kind = false, .kind = JsonValue::Bool}},
                                    {"bip32derivs", ExpectedKind{.any_kind = false, .kind = JsonValue::Bool}},
                                    {"finalize", ExpectedKind{.any_kind = false, .kind = JsonValue::Bool}},
                                    {"sighashtype", ExpectedKind{.any_kind = false, .kind = JsonValue::String}},
                                },
                                /*allow_null=*/true, /*strict=*/true);
                if (second.HasKey("sign")) sign = second["sign"].AsBool();
                if (second.HasKey("bip32derivs")) bip32derivs = second["bip32derivs"].AsBool();
                if (second.HasKey("finalize")) finalize = second["finalize"].AsBool();
                if (second.HasKey("sighashtype")) sighash_type = ParseSighashParam(second["sighashtype"]);
                // The options object carries what the older positions did: both forms at once are a usage error.
                if (params.Size() > 2) throw std::runtime_error(self.HelpText());
            } else {
                if (!second.IsNull()) sign = second.AsBool();
                sighash_type = ParseSighashParam(params[2]);
                if (!params[3].IsNull()) bip32derivs = params[3].AsBool();
                if (!params[4].IsNull()) finalize = params[4].AsBool();
            }

            bool complete{true};
            // Without signing no key is touched, so a locked wallet may still add what it knows.
            if (sign) RequireUnlockedWallet(*wallet);
            std::vector<bilingual_str> warnings;
            if (const auto fill_error{wallet->FillPartiallySignedTx(psbt, complete, sighash_type, sign, bip32derivs,
                                                                    /*n_signed=*/nullptr, finalize, &warnings)}) {
                throw JSONErrorFromPSBTError(*fill_error);
            }

            JsonValue result{JsonValue::Object};
            result.PutMember("psbt", EncodePsbtBase64(psbt));
            // The fill judged every input against the previous outputs it read before signing; the extraction reads
            // them again, and a client's PSBT may give an input two that disagree. Only what extracts is complete.
            CMutableTransaction mtx;
            if (complete && !FinalizeAndExtractPSBT(psbt, mtx)) complete = false;
            result.PutMember("complete", complete);
            PushWarningsField(warnings, result);
            if (complete) result.PutMember("hex", EncodeHexTransaction(CTransaction{mtx}));
            return result;
        },
    };
}

RPCHelpMan signrawtransactionwithwallet()
{
    return RPCHelpMan{
        "signrawtransactionwithwallet",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\nThe second optional argument (may be null) is "
        "an array of previous transaction outputs that\nthis transaction depends on but may not yet be in the block "
        "chain." +
            PassphraseRequiredHelpNote,
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Optional::NO, "The transaction hex string"},
            PrevTxsArgDoc("The output script"),
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             SighashChoiceHelp("The signature hash type. Must be one of")},
        },
        SignResultDoc(),
        RpcExampleCli("signrawtransactionwithwallet", "\"myhex\"") +
            RpcExampleCurl("signrawtransactionwithwallet", "\"myhex\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return JsonValue{};
            const JsonValue& params{request.params};

            CMutableTransaction mtx;
            if (!DecodeHexTransaction(mtx, params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                                       "TX decode failed. Make sure the tx has at least one input.");
            }

            std::lock_guard lock{wallet->m_wallet_mutex};
            // Refused before any lookup: a locked wallet could sign nothing anyway.
            RequireUnlockedWallet(*wallet);

            std::map<COutPoint, Coin> coins;
            for (const CTxIn& txin : mtx.vin) coins.emplace(txin.prevout, Coin{});
            wallet->chain().lookupCoins(coins);
            // The wallet's own scripts serve for signing: the client's outputs add coins, no key store.
            ParsePrevOutputs(params[1], /*keystore=*/nullptr, coins);
            const int sighash_type{ParseSighashParam(params[2])};

            std::map<int, bilingual_str> input_errors;
            std::optional<CAmount> spent_total;
            const bool complete{wallet->SignTransactionWithCoins(mtx, coins, sighash_type, input_errors, &spent_total)};
            JsonValue result{JsonValue::Object};
            SignResultToJSON(mtx, complete, coins, input_errors, result, spent_total);
            return result;
        },
    };
}

} // namespace wallet
