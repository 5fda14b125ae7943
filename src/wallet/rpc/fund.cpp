// Funding a transaction from an options object: the option table every funding command shares (it accepts the
// keys any of them reads, old camel-case names included, so one check serves all), what each option sets in the
// coin control, and "fundrawtransaction", which adds inputs and change to a client-built transaction.
//
// The option readers run before anything in the wallet changes: a failing option leaves the wallet untouched, and
// only the funding step at the end takes the wallet lock.

#include <wallet/rpc/spend.h>

#include <consensus/tx_verify.h>
#include <core_io.h>
#include <hash.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/parameters.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <textformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

/** Every key a funding command may carry in its options, with the JSON kind it must have when not null. */
const std::map<std::string, ExpectedKind>& FundOptionTable()
{
    static const std::map<std::string, ExpectedKind> table{
        {"add_inputs", {false, JsonValue::Bool}},
        {"include_unsafe", {false, JsonValue::Bool}},
        {"add_to_wallet", {false, JsonValue::Bool}},
        {"changeAddress", {false, JsonValue::String}},
        {"change_address", {false, JsonValue::String}},
        {"changePosition", {false, JsonValue::Number}},
        {"change_position", {false, JsonValue::Number}},
        {"change_type", {false, JsonValue::String}},
        {"includeWatching", {false, JsonValue::Bool}},
        {"include_watching", {false, JsonValue::Bool}},
        {"inputs", {false, JsonValue::Array}},
        {"lockUnspents", {false, JsonValue::Bool}},
        {"lock_unspents", {false, JsonValue::Bool}},
        {"locktime", {false, JsonValue::Number}},
        {"fee_rate", {true, JsonValue::Null}},
        {"feeRate", {true, JsonValue::Null}},
        {"psbt", {false, JsonValue::Bool}},
        {"solving_data", {false, JsonValue::Object}},
        {"subtractFeeFromOutputs", {false, JsonValue::Array}},
        {"subtract_fee_from_outputs", {false, JsonValue::Array}},
        {"replaceable", {false, JsonValue::Bool}},
        {"conf_target", {false, JsonValue::Number}},
        {"min_conf", {false, JsonValue::Number}},
        {"estimate_mode", {false, JsonValue::String}},
        {"minconf", {false, JsonValue::Number}},
        {"maxconf", {false, JsonValue::Number}},
        {"input_weights", {false, JsonValue::Array}},
        {"max_tx_weight", {false, JsonValue::Number}},
        {"segwit_inputs_only", {false, JsonValue::Bool}},
    };
    return table;
}

bool Present(const JsonValue& options, std::string_view key) { return !options[key].IsNull(); }

/** The snake-case member when present, else its old camel-case twin (null when neither is). */
const JsonValue& Preferred(const JsonValue& options, std::string_view snake, std::string_view camel)
{
    return Present(options, snake) ? options[snake] : options[camel];
}

/** Public keys (with their P2WPKH scripts), scripts and descriptors that let the wallet size inputs it cannot sign.
 *  What is known already stays as it was. */
void ReadSolvingData(const JsonValue& solving_data, FlatSigningProvider& provider)
{
    if (const JsonValue& pubkeys{solving_data["pubkeys"]}; !pubkeys.IsNull()) {
        for (const JsonValue& element : pubkeys.AsArray().MemberValues()) {
            const CPubKey pubkey{HexToPublicKey(element.get_str())};
            const CKeyID key_id{pubkey.GetID()};
            provider.pubkeys.emplace(key_id, pubkey);
            // Single-key funds of this chain sit behind the key's witness hash; knowing that script makes them
            // solvable.
            const CScript script{ScriptForDestination(WitnessV0KeyHash{uint160{key_id}})};
            provider.scripts.emplace(ScriptId{script}, script);
        }
    }
    if (const JsonValue& scripts{solving_data["scripts"]}; !scripts.IsNull()) {
        for (const JsonValue& element : scripts.AsArray().MemberValues()) {
            const std::string& text{element.get_str()};
            if (!IsHexString(text)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       textformat::format("'%s' is not hex", text));
            }
            const std::vector<uint8_t> bytes{ParseHexBytes(text)};
            const CScript script{std::span<const uint8_t>{bytes}};
            provider.scripts.emplace(ScriptId{script}, script);
        }
    }
    if (const JsonValue& descriptors{solving_data["descriptors"]}; !descriptors.IsNull()) {
        for (const JsonValue& element : descriptors.AsArray().MemberValues()) {
            const std::string& text{element.get_str()};
            FlatSigningProvider parsed;
            std::string error;
            const auto descs{ParseDescriptors(text, parsed, error, /*require_checksum=*/true)};
            if (descs.empty()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       textformat::format("Unable to parse descriptor '%s': %s", text, error));
            }
            FlatSigningProvider expanded;
            for (const auto& desc : descs) {
                std::vector<CScript> unused_scripts;
                desc->ExpandScripts(/*pos=*/0, parsed, unused_scripts, expanded);
            }
            parsed.MergeFrom(std::move(expanded));
            provider.MergeFrom(std::move(parsed));
        }
    }
}

/** Caller-given maximum weights of inputs; each named outpoint becomes a preselected input. */
void ReadInputWeights(const JsonValue& input_weights, CoinControlOptions& coin_control)
{
    for (const JsonValue& element : input_weights.AsArray().MemberValues()) {
        const uint256 txid{ParseHash256Member(element, "txid")};
        const JsonValue& vout_value{element["vout"]};
        if (!vout_value.IsNumber()) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, missing vout key");
        }
        const int32_t vout{vout_value.AsInt<int32_t>()};
        if (vout < 0) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, vout cannot be negative");
        }
        const JsonValue& weight_value{element["weight"]};
        if (!weight_value.IsNumber()) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, missing weight key");
        }
        const int64_t weight{weight_value.AsInt<int64_t>()};

        // The floor is an input with nothing in its script and witness; derived from the encoding so that a change
        // there cannot leave the help text and the check disagreeing silently.
        const int64_t min_input_weight{static_cast<int64_t>(GetSerializedSize(CTxIn{})) * WITNESS_SCALE_FACTOR +
                                       static_cast<int64_t>(GetSerializedSize(CScriptWitness{}.stack))};
        CHECK_NONFATAL(min_input_weight == 165);
        if (weight < min_input_weight) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + "
                                   "sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)");
        }
        if (weight > WALLET_MAX_TX_WEIGHT) {
            throw MakeJSONRPCError(
                JSONRPCErrorCode::InvalidParameter,
                textformat::format(
                    "Invalid parameter, weight cannot be greater than the maximum standard tx weight of %d",
                    WALLET_MAX_TX_WEIGHT));
        }
        coin_control.SetInputWeight(COutPoint{Txid::FromUint256(txid), static_cast<uint32_t>(vout)}, weight);
    }
}

/** The members of an options object, in the order their checks must run. */
void ReadOptionsObject(const CWallet& wallet, const JsonValue& options, size_t recipient_count,
                       CoinControlOptions& coin_control, FundingChoices& choices, bool override_min_fee)
{
    CheckObjectKeys(options, FundOptionTable(), /*allow_null=*/true, /*strict=*/true);

    if (Present(options, "add_inputs")) coin_control.m_allow_other_inputs = options["add_inputs"].AsBool();
    if (Present(options, "segwit_inputs_only")) {
        coin_control.m_segwit_inputs_only = options["segwit_inputs_only"].AsBool();
    }

    const bool change_address_given{Present(options, "changeAddress") || Present(options, "change_address")};
    if (change_address_given) {
        const CTxDestination dest{DecodeAddress(Preferred(options, "change_address", "changeAddress").get_str())};
        if (!IsValidDestination(dest)) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                   "Change address must be a valid vellnor address");
        }
        coin_control.m_change_destination = dest;
    }

    if (Present(options, "changePosition") || Present(options, "change_position")) {
        const int32_t position{Preferred(options, "change_position", "changePosition").AsInt<int32_t>()};
        if (position < 0 || static_cast<size_t>(position) > recipient_count) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "changePosition out of bounds");
        }
        choices.change_pos = static_cast<unsigned int>(position);
    }

    if (Present(options, "change_type")) {
        if (change_address_given) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   "Cannot specify both change address and address type options");
        }
        const std::string& name{options["change_type"].get_str()};
        const std::optional<OutputType> type{ParseOutputTypeName(name)};
        if (!type) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                   textformat::format("Unknown change type '%s'", name));
        }
        coin_control.m_change_type = *type;
    }

    coin_control.m_allow_watch_only =
        IncludeWatchOnlyParam(Preferred(options, "include_watching", "includeWatching"), wallet);

    if (Present(options, "lockUnspents") || Present(options, "lock_unspents")) {
        choices.lock_inputs = Preferred(options, "lock_unspents", "lockUnspents").AsBool();
    }

    if (Present(options, "include_unsafe")) coin_control.m_include_unsafe_inputs = options["include_unsafe"].AsBool();

    if (Present(options, "feeRate")) {
        if (Present(options, "fee_rate")) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   textformat::format("Cannot specify both fee_rate (%s/vB) and feeRate (%s/kvB)",
                                                      CURRENCY_ATOM, CURRENCY_UNIT));
        }
        if (Present(options, "conf_target")) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   "Cannot specify both conf_target and feeRate. Please provide either a confirmation "
                                   "target in blocks for automatic fee estimation, or an explicit fee rate.");
        }
        if (Present(options, "estimate_mode")) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Cannot specify both estimate_mode and feeRate");
        }
        // The old option is a rate per 1000 vbytes in whole coins: its base-unit amount is the rate itself.
        coin_control.m_fee_rate = CFeeRate{ParseAmountValue(options["feeRate"])};
        coin_control.m_override_fee_rate = true;
    }

    if (Present(options, "replaceable")) coin_control.m_signal_replaceable = options["replaceable"].AsBool();

    if (Present(options, "minconf")) {
        coin_control.m_min_depth = options["minconf"].AsInt<int32_t>();
        if (coin_control.m_min_depth < 0) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Negative minconf");
        }
    }
    if (Present(options, "min_conf")) {
        if (Present(options, "minconf")) {
            throw MakeJSONRPCError(
                JSONRPCErrorCode::InvalidParameter,
                "min_conf and minconf options should not both be set. Use minconf (min_conf is deprecated).");
        }
        coin_control.m_min_depth = options["min_conf"].AsInt<int32_t>();
        if (coin_control.m_min_depth < 0) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Negative min_conf");
        }
    }
    if (Present(options, "maxconf")) {
        coin_control.m_max_depth = options["maxconf"].AsInt<int32_t>();
        if (coin_control.m_max_depth < coin_control.m_min_depth) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   textformat::format("maxconf can't be lower than minconf: %d < %d",
                                                      coin_control.m_max_depth, coin_control.m_min_depth));
        }
    }

    ApplyFeeArguments(wallet, coin_control, options["conf_target"], options["estimate_mode"], options["fee_rate"],
                      override_min_fee);
}

} // namespace

FundingChoices ReadFundOptions(const CWallet& wallet, const JsonValue& options, size_t recipient_count,
                               CoinControlOptions& coin_control, bool override_min_fee)
{
    FundingChoices choices;
    if (options.IsNull() || options.IsBool()) {
        // A Bool is the old second argument of fundrawtransaction: "includeWatching" alone.
        coin_control.m_allow_watch_only = IncludeWatchOnlyParam(options, wallet);
        return choices;
    }
    // Any other kind but an object is refused here as a type error.
    const JsonValue& object{options.AsObject()};
    ReadOptionsObject(wallet, object, recipient_count, coin_control, choices, override_min_fee);
    if (const JsonValue& solving_data{object["solving_data"]}; !solving_data.IsNull()) {
        ReadSolvingData(solving_data.AsObject(), coin_control.m_external_provider);
    }
    if (const JsonValue& input_weights{object["input_weights"]}; !input_weights.IsNull()) {
        ReadInputWeights(input_weights, coin_control);
    }
    if (const JsonValue& max_weight{object["max_tx_weight"]}; !max_weight.IsNull()) {
        coin_control.m_max_tx_weight = max_weight.AsInt<int32_t>();
    }
    return choices;
}

CreatedTransaction FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                   const std::vector<PaymentRecipient>& recipients, const JsonValue& options,
                                   CoinControlOptions& coin_control, bool override_min_fee,
                                   const char* full_disk_answer)
{
    CHECK_NONFATAL(tx.vout.empty());
    // The caller may already know of blocks whose coins it expects to be spendable.
    wallet.WaitUntilChainSynced();
    return FundSyncedTransaction(wallet, tx, recipients, options, coin_control, override_min_fee, full_disk_answer);
}

CreatedTransaction FundSyncedTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<PaymentRecipient>& recipients, const JsonValue& options,
                                         CoinControlOptions& coin_control, bool override_min_fee,
                                         const char* full_disk_answer)
{
    CHECK_NONFATAL(tx.vout.empty());
    const FundingChoices choices{ReadFundOptions(wallet, options, recipients.size(), coin_control, override_min_fee)};
    if (recipients.empty()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "TX must have at least one output");
    }

    // The funding step records the transaction's inputs, lock time and version in its coin control; the caller's
    // options stay as the caller set them.
    CoinControlOptions funding_control{coin_control};
    auto funded{[&] {
        try {
            return FundTransactionInputs(wallet, tx, recipients, choices.change_pos, choices.lock_inputs,
                                         funding_control);
        } catch (const WalletFileFullError& e) {
            if (full_disk_answer) throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, full_disk_answer);
            throw WalletFileFullAnswer(e);
        }
    }()};
    if (!funded) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, util::ResultErrorText(funded).untranslated);
    }
    return std::move(*funded);
}

std::vector<RPCArg> FundOptionsDoc()
{
    return {
        ConfTargetArg(),
        EstimateModeArg(),
        {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultHint{"wallet default"},
         "Marks this transaction as BIP125-replaceable.\nAllows this transaction to be replaced by a transaction "
         "with higher fees"},
        {"solving_data", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED,
         "Keys and scripts needed for producing a final transaction with a dummy signature.\nUsed for fee "
         "estimation during coin selection.",
         {
             {"pubkeys", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
              "Public keys involved in this transaction.",
              {
                  {"pubkey", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, "A public key"},
              }},
             {"scripts", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
              "Scripts involved in this transaction.",
              {
                  {"script", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, "A script"},
              }},
             {"descriptors", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
              "Descriptors that provide solving data for this transaction.",
              {
                  {"descriptor", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "A descriptor"},
              }},
         }},
    };
}

RPCArg SharedFundingOptionDoc(std::string_view name)
{
    if (name == "add_inputs") {
        return {"add_inputs", RPCArg::Type::BOOL,
                RPCArg::DefaultHint{"false when \"inputs\" are specified, true otherwise"},
                "Automatically include coins from the wallet to cover the target amount.\n"};
    }
    if (name == "include_unsafe") {
        return {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false},
                "Include outputs that are not safe to spend (unconfirmed transactions from outside keys and "
                "unconfirmed replacement transactions).\nWarning: the resulting transaction may become invalid if "
                "one of the unsafe inputs disappears.\nIf that happens, you will need to fund the transaction with "
                "different inputs and republish it."};
    }
    if (name == "lockUnspents") {
        return {"lockUnspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"};
    }
    if (name == "feeRate") {
        return {"feeRate", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"not set, fall back to wallet fee estimation"},
                textformat::format("Specify a fee rate in %s/kvB.", CURRENCY_UNIT)};
    }
    if (name == "minconf") {
        return {"minconf", RPCArg::Type::NUM, RPCArg::Default{0},
                "If add_inputs is specified, require inputs with at least this many confirmations."};
    }
    if (name == "maxconf") {
        return {"maxconf", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
                "If add_inputs is specified, require inputs with at most this many confirmations."};
    }
    if (name == "changeAddress") {
        return {"changeAddress", RPCArg::Type::STR, RPCArg::DefaultHint{"automatic"},
                "The vellnor address to receive the change"};
    }
    if (name == "changePosition") {
        return {"changePosition", RPCArg::Type::NUM, RPCArg::DefaultHint{"random"}, "The index of the change output"};
    }
    if (name == "max_tx_weight") {
        return {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{WALLET_MAX_TX_WEIGHT},
                "The maximum acceptable transaction weight.\nTransaction building will fail if this can not be "
                "satisfied."};
    }
    CHECK_NONFATAL(name == "change_type");
    return {"change_type", RPCArg::Type::STR, RPCArg::DefaultHint{"set by -changetype"},
            "The output type to use. Only valid if changeAddress is not specified. Options are \"legacy\", "
            "\"p2sh-segwit\", \"bech32\", and \"bech32m\"."};
}

RPCHelpMan fundrawtransaction()
{
    using Kind = RPCResult::Kind;
    std::vector<RPCArg> options{
        {"add_inputs", RPCArg::Type::BOOL, RPCArg::Default{true},
         "For a transaction with existing inputs, automatically include more if they are not enough."},
        {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false},
         "Include inputs that are not safe to spend (unconfirmed transactions from outside keys and unconfirmed "
         "replacement transactions).\nWarning: the resulting transaction may become invalid if one of the unsafe "
         "inputs disappears.\nIf that happens, you will need to fund the transaction with different inputs and "
         "republish it."},
        SharedFundingOptionDoc("minconf"),
        SharedFundingOptionDoc("maxconf"),
        SharedFundingOptionDoc("changeAddress"),
        SharedFundingOptionDoc("changePosition"),
        SharedFundingOptionDoc("change_type"),
        {"includeWatching", RPCArg::Type::BOOL, RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
         "Also select inputs which are watch only.\nOnly solvable inputs can be used. Watch-only destinations are "
         "solvable if the public key and/or output script was imported,\ne.g. with 'importpubkey' or 'importmulti' "
         "with the 'pubkeys' or 'desc' field."},
        SharedFundingOptionDoc("lockUnspents"),
        FeeRateArg(),
        SharedFundingOptionDoc("feeRate"),
        {"subtractFeeFromOutputs", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
         "The integers.\nThe fee will be equally deducted from the amount of each specified output.\nThose "
         "recipients will receive less vellnors than you enter in their corresponding amount field.\nIf no outputs "
         "are specified here, the sender pays the fee.",
         {
             {"vout_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
              "The zero-based output index, before a change output is added."},
         }},
        {"input_weights", RPCArg::Type::ARR, RPCArg::Optional::OMITTED, "Inputs and their corresponding weights",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Optional::NO, "The output index"},
                  {"weight", RPCArg::Type::NUM, RPCArg::Optional::NO,
                   "The maximum weight for this input, including the weight of the outpoint and sequence number. "
                   "Note that serialized signature sizes are not guaranteed to be consistent, so the maximum DER "
                   "signatures size of 73 bytes should be used when considering ECDSA signatures.Remember to "
                   "convert serialized sizes to weight units when necessary."},
              }},
         }},
        SharedFundingOptionDoc("max_tx_weight"),
        {"segwit_inputs_only", RPCArg::Type::BOOL, RPCArg::Default{false},
         "Whether to only use segwit inputs for transaction."},
    };
    for (RPCArg& shared : FundOptionsDoc()) options.push_back(std::move(shared));

    return RPCHelpMan{
        "fundrawtransaction",
        "\nIf the transaction has no inputs, they will be automatically selected to meet its out value.\n"
        "It will add at most one change output to the outputs.\n"
        "No existing outputs will be modified unless \"subtractFeeFromOutputs\" is specified.\n"
        "Note that inputs which were signed may need to be resigned after completion since in/outputs have been "
        "added.\n"
        "The inputs added will not be signed, use signrawtransactionwithkey\n"
        "or signrawtransactionwithwallet for that.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n"
        "Note that all inputs selected must be of standard form and P2SH scripts must be\n"
        "in the wallet using importaddress or addmultisigaddress (to calculate fees).\n"
        "You can see whether this is the case by checking the \"solvable\" field in the listunspent output.\n"
        "Only pay-to-pubkey, multisig, and P2SH versions thereof are currently supported for watch-only\n"
        "Note that if specifying an exact fee rate, the resulting transaction may have a higher fee rate\n"
        "if the transaction has unconfirmed inputs. This is because the wallet will attempt to make the\n"
        "entire package have the given fee rate, not the resulting transaction.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The hex string of the raw transaction"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED,
             "For backward compatibility: passing in a true instead of an object will result in "
             "{\"includeWatching\":true}",
             std::move(options),
             RPCArgOptions{.skip_type_check = true, .oneline_description = "options", .type_str = {},
                           .hidden = false, .also_positional = false}},
            IsWitnessArgDoc(),
        },
        {
            RPCResult{Kind::Object, "", "",
                      {
                          {Kind::StringHex, "hex", "The resulting raw transaction (hex-encoded string)"},
                          {Kind::StringAmount, "fee",
                           textformat::format("Fee in %s the resulting transaction pays", CURRENCY_UNIT)},
                          {Kind::Number, "changepos", "The position of the added change output, or -1"},
                      }},
        },
        "\nCreate a transaction with no inputs\n" +
            RpcExampleCli("createrawtransaction", "\"[]\" \"{\\\"myaddress\\\":0.01}\"") +
            "\nAdd sufficient unsigned inputs to meet the output value\n" +
            RpcExampleCli("fundrawtransaction", "\"rawtransactionhex\"") + "\nSign the transaction\n" +
            RpcExampleCli("signrawtransactionwithwallet", "\"fundedtransactionhex\"") +
            "\nSend the transaction\n" + RpcExampleCli("sendrawtransaction", "\"signedtransactionhex\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return JsonValue{};
            const JsonValue& params{request.params};

            CMutableTransaction tx{DecodeRawTransactionParam(params[0], params[2])};
            const JsonValue options{params[1]};

            std::vector<std::pair<CTxDestination, CAmount>> outputs;
            outputs.reserve(tx.vout.size());
            for (const CTxOut& txout : tx.vout) {
                // A script without an address form becomes a destination that keeps it, so data outputs survive.
                CTxDestination dest;
                DestinationFromScript(txout.scriptPubKey, dest);
                outputs.emplace_back(std::move(dest), txout.nValue);
            }
            // Entries name outputs by position only: the placeholder names never match a real address.
            const JsonValue& subtract{options.IsObject() ? options["subtractFeeFromOutputs"] : g_null_json_value};
            const std::set<int> subtract_fee_outputs{
                ReadSubtractFeeOutputs(subtract, std::vector<std::string>(outputs.size(), "dummy"))};
            const std::vector<PaymentRecipient> recipients{BuildPaymentRecipients(outputs, subtract_fee_outputs)};

            CoinControlOptions coin_control;
            coin_control.m_allow_other_inputs = true;
            tx.vout.clear();
            const CreatedTransaction funded{
                FundTransaction(*wallet, tx, recipients, options, coin_control, /*override_min_fee=*/true)};

            JsonValue result{JsonValue::Object};
            result.PutMember("hex", EncodeHexTransaction(*funded.tx));
            result.PutMember("fee", AmountToJSON(funded.fee));
            result.PutMember("changepos", funded.change_pos ? static_cast<int64_t>(*funded.change_pos) : -1);
            return result;
        },
    };
}

} // namespace wallet
