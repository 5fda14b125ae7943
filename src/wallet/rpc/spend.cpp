// The spending commands' shared argument readers: each check throws before the coin control or the options copy
// is changed, except where the header says otherwise. Below them, the two send commands, which pay addresses from
// the wallet's own coins and differ only in how they read their arguments.

#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <psbt.h>
#include <random.h>
#include <rpc/errors.h>
#include <rpc/output_script.h>
#include <rpc/parameters.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <textformat.h>
#include <util/strencodings.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>

namespace wallet {
namespace {

// Turns the JSON arguments of sendtoaddress, sendmany and send into a coin control and a list of
// recipients, then creates and signs a transaction from them. The two address-paying commands wait
// for the chain, take the wallet lock, read their arguments and meet in CreateAndCommitPayment.
// send reads its arguments first, funds through FundSyncedTransaction and signs a PSBT in
// FinishSend, which may hand the result back instead of committing it. Bad arguments leave through
// ThrowInvalidParameter, whose [[noreturn]] lets a branch end there without a value. Handlers read
// arguments by index, so a help list's order and the params numbers must change together.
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

// Fills the fee part of the coin control in one of two exclusive ways: an explicit rate, or an
// estimate steered by mode and target. Null stands for an argument that was not given; with all
// three null nothing is changed and the coin control keeps its defaults.
void ApplyFeeArguments(const CWallet& wallet, CoinControlOptions& coin_control, const JsonValue& conf_target,
                       const JsonValue& estimate_mode, const JsonValue& fee_rate, bool override_min_fee)
{
    if (!fee_rate.IsNull()) {
        if (!conf_target.IsNull()) {
            ThrowInvalidParameter("Cannot specify both conf_target and fee_rate. Please provide either a confirmation "
                                  "target in blocks for automatic fee estimation, or an explicit fee rate.");
        }
        // A mode of "unset" is let through beside a rate, because positional callers need
        // something to fill that place: the example ending in null "unset" null 1.1 gets past both
        // checks.
        if (NamesEstimateMode(estimate_mode)) ThrowInvalidParameter("Cannot specify both estimate_mode and fee_rate");
        // Three decimals of token/vB make the integer count per 1000 vbytes, the rate's own unit.
        const CAmount per_kvb{ParseAmountValue(fee_rate, /*decimals=*/3)};
        // A rate of 1.1 parsed with three decimals is the integer 1100, that is 1100 per 1000
        // vbytes, so no fraction is lost on the way into CFeeRate.
        coin_control.m_fee_rate = CFeeRate{per_kvb};
        if (override_min_fee) coin_control.m_override_fee_rate = true;
        // An explicit rate is usually a fee the caller may want to raise later; a caller's own choice stays.
        if (!coin_control.m_signal_replaceable) coin_control.m_signal_replaceable = true;
        // Leaving here keeps the estimate fields untouched, so an explicit rate is not mixed with
        // a mode or a target.
        return;
    }
    if (!estimate_mode.IsNull()) {
        // The mode is stored before the target is parsed, so a target that is refused below throws
        // with m_fee_mode already written. sendtoaddress and sendmany pass a coin control local to
        // the call, which the exception discards.
        if (!common::ParseFeeEstimateMode(estimate_mode.get_str(), coin_control.m_fee_mode)) {
            ThrowInvalidParameter(common::InvalidFeeModeMessage());
        }
    }
    if (!conf_target.IsNull()) {
        // The chain's longest estimate horizon is handed over as the limit for the target, so the
        // accepted range follows the estimator rather than a constant kept here.
        const unsigned int horizon{wallet.chain().maxFeeEstimateHorizon()};
        coin_control.m_confirm_target = static_cast<uint32_t>(ParseConfTargetParam(conf_target, horizon));
    }
}

// Merges the positional fee arguments of a call into its options object, so that later steps look
// in one place. The mode and the target count as a pair: if the options name either one, both
// positional ones must be null. The rate is checked on its own, and it is not compared with the
// pair here.
void ReadFeeInstructions(const JsonValue& conf_target, const JsonValue& estimate_mode, const JsonValue& fee_rate,
                         JsonValue& options)
{
    if (options.HasKey("conf_target") || options.HasKey("estimate_mode")) {
        // This tests for null and not for "unset": a positional "unset" beside options that hold
        // conf_target is refused, although it chooses no mode.
        if (!conf_target.IsNull() || !estimate_mode.IsNull()) {
            ThrowInvalidParameter(
                "Pass conf_target and estimate_mode either as arguments or in the options object, but not both");
        }
    } else {
        // What is copied may be null, so a key can stand in the options without a value; the
        // checks below therefore look at the value and not at HasKey.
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
    // Both tests read the merged options, so they cover either source. A target of 6 with no mode,
    // or with "unset", asks for estimate_mode; "economical" with no target asks for conf_target; a
    // call with neither passes.
    const bool mode_set{NamesEstimateMode(options["estimate_mode"])};
    const bool target_set{!options["conf_target"].IsNull()};
    if (target_set && !mode_set) ThrowInvalidParameter("Specify estimate_mode");
    if (!target_set && mode_set) ThrowInvalidParameter("estimate_mode should be passed with conf_target");
}

// Besides refusing "input_weights" from the caller, this derives that same key from the inputs
// that carry a weight. It must run once per options object: a second run would find the key the
// first one added and throw. Null or empty inputs add no key at all.
void RejectOptionsInputWeights(const JsonValue& inputs, JsonValue& options)
{
    if (options.HasKey("input_weights")) {
        ThrowInvalidParameter("Input weights should be specified in inputs rather than in options.");
    }
    if (inputs.Size() == 0) return;
    JsonValue weights{JsonValue::Array};
    for (const JsonValue& input : inputs.MemberValues()) {
        // The whole input object is copied, so a weight stays together with the txid and vout it
        // belongs to. Inputs without a weight are left out; if none has one, the key is still
        // added, with an empty array.
        if (input.IsObject() && input.HasKey("weight")) weights.AppendElement(input);
    }
    // The options are changed last because the inputs may be a member of the same object, as in
    // send: adding a member earlier could move the array while the loop is still reading it.
    options.PutMember("input_weights", std::move(weights));
}

// Refuses old spellings with a message naming the new one, rather than letting the key go by under
// a name the rest of the code does not read. With several old keys present, the first one in the
// table decides the message.
void RejectCamelCaseOptions(const JsonValue& options)
{
    struct Renamed {
        std::string_view old_key;
        std::string message;
    };
    // The table is built once, on the first call. Its size is part of the type: adding an entry
    // means raising the 6, and a number larger than the list would leave entries with an empty key
    // and message at the end.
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

// Turns a list of addresses or zero-based indices into positions within the destinations. The
// result is meaningful only against outputs in the same order, which is why callers pass the
// member keys of the very object they then parse into outputs. Null gives an empty set, so the
// sender pays the fee.
std::set<int> ReadSubtractFeeOutputs(const JsonValue& subtract_fee_outputs,
                                     const std::vector<std::string>& destinations)
{
    std::set<int> positions;
    if (subtract_fee_outputs.IsNull()) return positions;
    constexpr std::string_view prefix{"Invalid parameter 'subtract fee from output', "};
    for (const JsonValue& element : subtract_fee_outputs.MemberValues()) {
        // Needs no starting value: two branches assign it, and the last one throws through a
        // function marked [[noreturn]].
        int position;
        if (element.IsString()) {
            // The text has to equal a destination exactly, and the first match gives the position.
            // With destinations A, B and C, the element "B" becomes 1.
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
        // Names and numbers share one set, so mixing them cannot charge an output twice: with
        // destinations A and B, the list "B", 1 yields position 1 both times and the second is
        // refused.
        if (positions.contains(position)) {
            ThrowInvalidParameter(textformat::format("%sduplicated position: %d", prefix, position));
        }
        if (position < 0) ThrowInvalidParameter(textformat::format("%snegative position: %d", prefix, position));
        // The sign has to be checked before this cast: -1 as size_t is a huge number and would be
        // reported as too large instead of negative. With two destinations, 0 and 1 pass and 2 is
        // refused.
        if (static_cast<size_t>(position) >= destinations.size()) {
            ThrowInvalidParameter(textformat::format("%sposition too large: %d", prefix, position));
        }
        positions.insert(position);
    }
    return positions;
}

// Joins the parsed outputs with the fee positions by index: outputs A and B with the set holding 1
// give A without and B with the subtract flag. This must happen before the recipients are
// shuffled; afterwards the flag travels with its recipient and the positions no longer mean
// anything.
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

// Returns the error instead of throwing it, so that each catch block holds its own throw. Creating
// a payment and committing one both use it, and a full wallet file gets the same code from either
// step.
JsonValue WalletFileFullAnswer(const WalletFileFullError& error)
{
    return MakeJSONRPCError(JSONRPCErrorCode::WalletError, error.what());
}

//! Commits a transaction a send made; a commit the wallet file had no room for answers -4 with its reason.
void CommitSentTransaction(CWallet& wallet, CTransactionRef tx, std::map<std::string, std::string> map_value,
                           bilingual_str* broadcast_warning)
{
    // WalletFileFullError is the one exception translated here; others pass through unchanged. A
    // null broadcast_warning means the caller does not collect that text, as in
    // CreateAndCommitPayment, while FinishSend passes a string and reports it.
    try {
        wallet.CommitTransaction(std::move(tx), std::move(map_value), /*order_form=*/{}, broadcast_warning);
    } catch (const WalletFileFullError& e) {
        throw WalletFileFullAnswer(e);
    }
}

// The common end of sendtoaddress and sendmany: checks that the wallet can sign, creates the
// signed transaction, commits it and builds the answer. Both callers hold the wallet lock across
// the call, so no other spend can take the selected coins between creation and commit. The
// recipients are reordered in place, so a caller must not rely on their order afterwards.
JsonValue CreateAndCommitPayment(CWallet& wallet, const CoinControlOptions& coin_control,
                                 std::vector<PaymentRecipient>& recipients,
                                 std::map<std::string, std::string> annotations, bool verbose)
{
    RequireUnlockedWallet(wallet);
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error: Private keys are disabled for this wallet");
    }
    // The outputs must not follow the caller's order: that order would tell an observer which output is whose.
    FastRandomContext rng;
    // The subtract flags are already inside the recipients, so shuffling cannot move a fee to
    // another payee.
    ShuffleWithContext(recipients, rng);

    // The lambda is called at once, which lets the result be const and still be produced inside a
    // try block. The catch is needed because creating the transaction can itself run out of room
    // in the wallet file, before any commit.
    const auto created{[&] {
        try {
            return CreateTransactionBestOf(wallet, recipients, /*change_pos=*/std::nullopt, coin_control,
                                           /*sign=*/true);
        } catch (const WalletFileFullError& e) {
            throw WalletFileFullAnswer(e);
        }
    }()};
    if (!created) {
        // Whatever made the creation fail, the code is WalletInsufficientFunds; the real reason is
        // told by the text alone.
        throw MakeJSONRPCError(JSONRPCErrorCode::WalletInsufficientFunds,
                               util::ResultErrorText(created).untranslated);
    }
    // The result is const, so the commit receives another reference to the transaction and
    // created->tx stays valid for the txid below. The annotations are moved away here and must not
    // be read later.
    CommitSentTransaction(wallet, created->tx, std::move(annotations), /*broadcast_warning=*/nullptr);

    const std::string txid{created->tx->GetHash().GetHex()};
    // The answer changes its type with verbose: a bare string without it, an object with it.
    // PaymentResultDoc describes the two shapes and has to follow any change made here.
    if (!verbose) return txid;
    JsonValue result{JsonValue::Object};
    result.PutMember("txid", txid);
    result.PutMember("fee_reason", common::FeeReasonToText(created->fee_calc.reason));
    return result;
}

namespace {

using Kind = RPCResult::Kind;

RPCArg ReplaceableArg()
{
    return {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultHint{"wallet default"},
            "Signal that this transaction can be replaced by a transaction (BIP 125)"};
}

} // namespace

RPCArg ConfTargetArg()
{
    return {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultHint{"wallet -txconfirmtarget"},
            "Confirmation target in blocks"};
}

// The documented default "unset" is the word NamesEstimateMode treats as no choice, so passing the
// default explicitly means the same as leaving the argument out.
RPCArg EstimateModeArg()
{
    return {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
            "The fee estimate mode, must be one of (case insensitive):\n" +
                common::DescribeFeeModes("economical mode is used if the transaction is replaceable;\notherwise, "
                                         "conservative mode is used")};
}

// The unit named here goes with the three decimals ApplyFeeArguments parses: the user writes a
// rate per vbyte, and the code stores it per 1000.
RPCArg FeeRateArg()
{
    return {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"not set, fall back to wallet fee estimation"},
            textformat::format("Specify a fee rate in %s/vB.", CURRENCY_ATOM)};
}

namespace {

RPCArg VerboseArg()
{
    return {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
            "If true, return extra information about the transaction."};
}

RPCResultList PaymentResultDoc(const std::string& txid_text)
{
    return {
        RPCResult{"if verbose is not set or set to false", Kind::StringHex, "txid", txid_text},
        RPCResult{"if verbose is set to true", Kind::Object, "", "",
                  {
                      {Kind::StringHex, "txid", txid_text},
                      {Kind::String, "fee_reason", "The transaction fee reason."},
                  }},
    };
}

/** The value's text when it is present and not empty. */
std::optional<std::string> NonEmptyText(const JsonValue& value)
{
    // An empty string counts as not given, so a positional caller can step over the argument: the
    // sendmany example that passes 1 "" before its address list stores no comment.
    if (value.IsNull() || value.get_str().empty()) return std::nullopt;
    return value.get_str();
}

// Reads a missing argument as false, so it fits flags whose documented default is false, such as
// verbose and subtractfeefromamount. It does not fit replaceable, where a missing value leaves the
// choice to the wallet, or avoid_reuse, whose default is true.
bool OptionalBool(const JsonValue& value) { return !value.IsNull() && value.AsBool(); }

/** A second payable example address beside ExampleAddress: the help never shows a script the chain refuses. */
std::string OtherExampleAddress()
{
    return EncodeAddress(WitnessV0KeyHash{uint160{ParseHexBytes("9a1c78a507689f6f54b847ad1cef1e614ee23f1e")}});
}

} // namespace

// Pays one address, by building a one-entry outputs object and sending it down the path sendmany
// uses. Its argument places differ from that command: avoid_reuse sits at 8, which puts fee_rate
// at 9 and verbose at 10, against 8 and 9 there.
RPCHelpMan sendtoaddress()
{
    const std::string address{"\"" + ExampleAddress() + "\""};
    return RPCHelpMan{
        "sendtoaddress",
        "\nSend an amount to a given address." + PassphraseRequiredHelpNote,
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO, "The vellnor address to send to."},
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::NO,
             textformat::format("The amount in %s to send. eg 0.1", CURRENCY_UNIT)},
            {"comment", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
             "A comment used to store what the transaction is for.\nThis is not part of the transaction, just kept "
             "in your wallet."},
            {"comment_to", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
             "The name of the person or organisation being paid.\nLike the comment, it is kept only in your "
             "wallet, not in the transaction."},
            {"subtractfeefromamount", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Pay the fee out of the amount sent.\nThe recipient then receives less than the amount given."},
            ReplaceableArg(),
            ConfTargetArg(),
            EstimateModeArg(),
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Do not spend from addresses already used in a\n"
             "transaction. If true, this also activates avoidpartialspends, grouping outputs by their addresses."},
            FeeRateArg(),
            VerboseArg(),
        },
        PaymentResultDoc("The transaction id."),
        textformat::format("\nSend 0.1 %s\n", CURRENCY_UNIT) + RpcExampleCli("sendtoaddress", address + " 0.1") +
            "\nSend 0.1 COIN with a confirmation target of 6 blocks in economical fee estimate mode using positional "
            "arguments\n" +
            RpcExampleCli("sendtoaddress", address + " 0.1 \"rent\" \"landlord\" false true 6 economical") +
            textformat::format("\nSend 0.1 COIN with a fee rate of 1.1 %s/vB, subtract fee from amount, BIP125-"
                               "replaceable, using positional arguments\n",
                               CURRENCY_ATOM) +
            RpcExampleCli("sendtoaddress", address + " 0.1 \"lunch\" \"cafe\" true true null \"unset\" null 1.1") +
            "\nSend 0.2 COIN with a confirmation target of 6 blocks in economical fee estimate mode using named "
            "arguments\n" +
            RpcExampleCli("-named sendtoaddress",
                          "address=" + address + " amount=0.2 conf_target=6 estimate_mode=\"economical\"") +
            textformat::format("\nSend 0.5 COIN with a fee rate of 25 %s/vB using named arguments\n",
                               CURRENCY_ATOM) +
            RpcExampleCli("-named sendtoaddress", "address=" + address + " amount=0.5 fee_rate=25") +
            RpcExampleCli("-named sendtoaddress",
                          "address=" + address + " amount=0.5 fee_rate=25 subtractfeefromamount=false "
                          "replaceable=true avoid_reuse=true comment=\"books\" comment_to=\"bookshop\" "
                          "verbose=true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The caller may already know of blocks whose coins it expects the wallet to spend.
            wallet->WaitUntilChainSynced();
            // Taken after the wait and not before it, since catching up needs this lock on another
            // thread. It is then held until the handler returns, covering coin selection and
            // commit together.
            std::lock_guard lock{wallet->m_wallet_mutex};
            const JsonValue& params{request.params};

            std::map<std::string, std::string> annotations;
            if (auto comment{NonEmptyText(params[2])}) annotations["comment"] = std::move(*comment);
            if (auto to{NonEmptyText(params[3])}) annotations["to"] = std::move(*to);

            CoinControlOptions coin_control;
            // Has to come before ApplyFeeArguments, which turns signalling on for an explicit rate
            // when no choice is recorded. A missing argument is left unrecorded rather than set to
            // false.
            if (!params[5].IsNull()) coin_control.m_signal_replaceable = params[5].AsBool();
            coin_control.m_avoid_address_reuse = AvoidReuseParam(*wallet, params[8]);
            // Spending some coins of a used address and keeping the rest would link the address again later.
            coin_control.m_avoid_partial_spends |= coin_control.m_avoid_address_reuse;
            ApplyFeeArguments(*wallet, coin_control, params[6], params[7], params[9], /*override_min_fee=*/false);
            // CreateAndCommitPayment checks this again; checking here as well means a locked
            // wallet is reported before a bad address or amount.
            RequireUnlockedWallet(*wallet);

            JsonValue outputs{JsonValue::Object};
            // Wrapping the pair in an object lets the address and the amount go through the same
            // parser as the outputs of the other commands.
            outputs.PutMember(params[0].get_str(), params[1]);
            std::set<int> subtract_fee_outputs;
            // There is a single output, so its position is 0, and the flag needs no lookup by
            // address.
            if (OptionalBool(params[4])) subtract_fee_outputs.insert(0);
            std::vector<PaymentRecipient> recipients{
                BuildPaymentRecipients(ParseOutputsParam(outputs), subtract_fee_outputs)};
            return CreateAndCommitPayment(*wallet, coin_control, recipients, std::move(annotations),
                                          OptionalBool(params[10]));
        },
    };
}

// Pays several addresses with one transaction. It reads no avoid_reuse argument, and the fee may
// be taken from chosen recipients, named in subtractfeefrom.
RPCHelpMan sendmany()
{
    // The quotes are escaped because the JSON object stands inside a double-quoted shell word in
    // the command line examples; the curl example builds its own text with plain quotes.
    const std::string a1{"\\\"" + ExampleAddress() + "\\\""};
    const std::string a2{"\\\"" + OtherExampleAddress() + "\\\""};
    const std::string amounts{"\"{" + a1 + ":0.01," + a2 + ":0.02}\""};
    const std::string txid_text{"The transaction id for the send. Only 1 transaction is created regardless of\nthe "
                                "number of addresses."};
    return RPCHelpMan{
        "sendmany",
        "Send multiple times. Amounts are double-precision floating point numbers." + PassphraseRequiredHelpNote,
        {
            {"dummy", RPCArg::Type::STR, RPCArg::Default{"\"\""}, "Must be set to \"\" for backwards compatibility.",
             RPCArgOptions{.skip_type_check = false, .oneline_description = "\"\"", .type_str = {}, .hidden = false,
                           .also_positional = false}},
            {"amounts", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Optional::NO, "The addresses and amounts",
             {
                 {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::NO,
                  textformat::format("The vellnor address is the key, the numeric amount (can be string) in %s is "
                                     "the value",
                                     CURRENCY_UNIT)},
             }},
            {"minconf", RPCArg::Type::NUM, RPCArg::Optional::OMITTED, "Ignored dummy value"},
            {"comment", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "A comment"},
            {"subtractfeefrom", RPCArg::Type::ARR, RPCArg::Optional::OMITTED,
             "The addresses whose amounts pay the fee, in equal shares.\nThose recipients receive less than their "
             "amounts.\nWith none listed, the sender pays the fee.",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "Subtract fee from this address"},
             }},
            ReplaceableArg(),
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            VerboseArg(),
        },
        PaymentResultDoc(txid_text),
        "\nSend two amounts to two different addresses:\n" + RpcExampleCli("sendmany", "\"\" " + amounts) +
            "\nSend two amounts to two different addresses setting the confirmation and comment:\n" +
            RpcExampleCli("sendmany", "\"\" " + amounts + " 6 \"testing\"") +
            "\nSend two amounts to two different addresses, subtract fee from amount:\n" +
            RpcExampleCli("sendmany", "\"\" " + amounts + " 1 \"\" \"[" + a1 + "," + a2 + "]\"") +
            "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("sendmany", "\"\", {\"" + ExampleAddress() + "\":0.01,\"" + OtherExampleAddress() +
                                           "\":0.02}, 6, \"testing\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilChainSynced();
            std::lock_guard lock{wallet->m_wallet_mutex};
            const JsonValue& params{request.params};

            // Null and "" both pass; any other text is refused, so that a value meant for another
            // place is not silently dropped.
            if (NonEmptyText(params[0])) ThrowInvalidParameter("Dummy value must be set to \"\"");
            const JsonValue& outputs{params[1].AsObject()};

            std::map<std::string, std::string> annotations;
            if (auto comment{NonEmptyText(params[3])}) annotations["comment"] = std::move(*comment);

            CoinControlOptions coin_control;
            if (!params[5].IsNull()) coin_control.m_signal_replaceable = params[5].AsBool();
            ApplyFeeArguments(*wallet, coin_control, params[6], params[7], params[8], /*override_min_fee=*/false);

            // The keys come from the same object that is parsed into outputs on the next step, so
            // position 1 here is the second recipient there. Reading them from a differently
            // ordered copy would charge the fee to the wrong payee.
            const std::set<int> subtract_fee_outputs{ReadSubtractFeeOutputs(params[4], outputs.MemberKeys())};
            std::vector<PaymentRecipient> recipients{
                BuildPaymentRecipients(ParseOutputsParam(outputs), subtract_fee_outputs)};
            return CreateAndCommitPayment(*wallet, coin_control, recipients, std::move(annotations),
                                          OptionalBool(params[9]));
        },
    };
}


// Two alternative shapes for one element of the outputs array: an address with its amount, or
// "data" with hex. Both are marked optional because an element takes one form or the other.
std::vector<RPCArg> OutputsArgumentDoc()
{
    return {
        {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTED, "",
         {
             {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::NO,
              std::string{"A key-value pair. The key (string) is the vellnor address,\nthe value (float or string) "
                          "is the amount in "} +
                  CURRENCY_UNIT},
         }},
        {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
         {
             {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::NO,
              "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an "
              "OP_RETURN output"},
         }},
    };
}

// Adds the funding options to a list the caller has begun, so they come last in the help. The
// descriptions are moved out of a temporary vector made for this loop. send marks its own fee_rate
// option as also positional, since just two names are matched here.
void AppendSendFundOptionsDoc(std::vector<RPCArg>& options)
{
    for (RPCArg& arg : FundOptionsDoc()) {
        // The fee arguments exist as positional arguments too; either place is read, never both.
        if (arg.m_names == "conf_target" || arg.m_names == "estimate_mode") arg.m_opts.also_positional = true;
        options.push_back(std::move(arg));
    }
}

// Documents options that act after the coins are chosen. FinishSend reads "locktime" and "psbt";
// send looks at "lock_unspents" to know which coins to release if the finish fails.
std::vector<RPCArg> SendFinishOptionsDoc()
{
    return {
        {"locktime", RPCArg::Type::NUM, RPCArg::DefaultHint{"locktime close to block height to prevent fee sniping"},
         "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultHint{"automatic"},
         "Always return a PSBT, implies add_to_wallet=false."},
    };
}

// Describes the object FinishSend builds. Fields marked optional depend on whether signing
// completed and on the "psbt" and "add_to_wallet" options; "complete" is set on every normal
// return.
RPCResult SendResultDoc()
{
    return RPCResult{
        Kind::Object,
        "",
        "",
        {
            {Kind::Bool, "complete", "If the transaction has a complete set of signatures"},
            {Kind::StringHex, "txid", /*optional=*/true,
             "The transaction id for the send. Only 1 transaction is created regardless of the number of addresses."},
            {Kind::StringHex, "hex", /*optional=*/true,
             "If add_to_wallet is false, the hex-encoded raw transaction with signature(s)"},
            {Kind::String, "psbt", /*optional=*/true,
             "If more signatures are needed, or if add_to_wallet is false, the base64-encoded (partially) signed "
             "transaction"},
            {Kind::Array, "warnings", /*optional=*/true, "Warnings detected during processing",
             {
                 {Kind::String, "", "A warning"},
             }},
        },
    };
}

namespace {

// Takes a funded transaction through lock time, signing, limit check and optional commit, and
// builds the answer. The caller must hold the wallet lock. The transaction is changed in place if
// a lock time is set. Errors leave as exceptions, and BuildSendResult relies on that to release
// the coins.
JsonValue FinishSend(const std::shared_ptr<CWallet>& wallet, const JsonValue& options, CMutableTransaction& tx)
{
    // A lock time the caller chose stays; otherwise one near the tip keeps miners from rewriting recent blocks for
    // the fee.
    if (!options.HasKey("locktime")) SetAntiFeeSnipingIfUnset(*wallet, tx);

    // Made after the lock time is settled, because the signatures added below commit to it;
    // changing it later would invalidate them.
    PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(tx)};
    bool complete{false};
    // The first pass gathers what the wallet knows of every input and output (derivation paths included), for a
    // signer elsewhere when this one cannot finish; the second signs without adding derivations again.
    wallet->FillPartiallySignedTx(psbt, complete, SIGHASH_DEFAULT, /*sign=*/false, /*bip32derivs=*/true);
    std::vector<bilingual_str> warnings;
    // An empty return means no error, not that signing finished: a wallet that holds some of the
    // keys comes back without an error and with complete still false.
    if (const auto error{wallet->FillPartiallySignedTx(psbt, complete, SIGHASH_DEFAULT, /*sign=*/true,
                                                       /*bip32derivs=*/false, /*n_signed=*/nullptr,
                                                       /*finalize=*/true, &warnings)}) {
        throw JSONErrorFromPSBTError(*error);
    }
    // A complete fill has just verified every input's final scripts against the same spent outputs: finalising
    // would only verify each of them again. Otherwise finalising may still complete inputs from their partial data.
    CMutableTransaction final_tx;
    if (complete) {
        final_tx = ExtractFinalizedPsbt(psbt);
    } else {
        // Replaces the flag with the outcome of finalising. final_tx is used further down only
        // when it is true.
        complete = FinalizeAndExtractPSBT(psbt, final_tx);
    }

    const bool psbt_asked{options.HasKey("psbt") && options["psbt"].AsBool()};
    // Adding to the wallet is the default, so a missing key counts as true, while a missing "psbt"
    // counts as false.
    const bool add_to_wallet{!options.HasKey("add_to_wallet") || options["add_to_wallet"].AsBool()};
    std::string hex;
    CTransactionRef final_ref;
    // An incomplete transaction skips this whole block: it is not checked against the limits, not
    // committed, and gets neither txid nor hex in the answer.
    if (complete) {
        final_ref = MakeTransactionRef(std::move(final_tx));
        // The funding checked the chain limits without the signatures, which count in the mempool's ancestor and
        // descendant sizes: a signed transaction the mempool refuses is neither stored nor handed out.
        if (const auto limits{CheckWalletChainLimits(wallet->chain(), final_ref, /*signed_vsize=*/0)}; !limits) {
            throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, util::ResultErrorText(limits).untranslated);
        }
        hex = EncodeHexTransaction(*final_ref);
        // "psbt" wins over "add_to_wallet": with both true the transaction is handed back and not
        // committed.
        if (!psbt_asked && add_to_wallet) {
            bilingual_str broadcast_warning;
            CommitSentTransaction(*wallet, final_ref, /*map_value=*/{}, &broadcast_warning);
            // A broadcast warning does not fail the call. The commit has returned by then, so the
            // text joins the signing warnings and the txid is still reported.
            if (!broadcast_warning.empty()) warnings.push_back(std::move(broadcast_warning));
        }
    }

    JsonValue result{JsonValue::Object};
    PushWarningsField(warnings, result);
    // With default options a complete send returns txid and complete, plus any warnings. With
    // add_to_wallet false it returns psbt, txid, hex and complete. An incomplete one returns psbt
    // and complete, which is false, whatever the options say, so that another signer can go on
    // from it.
    if (psbt_asked || !complete || !add_to_wallet) result.PutMember("psbt", EncodePsbtBase64(psbt));
    if (complete) {
        result.PutMember("txid", final_ref->GetHash().GetHex());
        if (!add_to_wallet || psbt_asked) result.PutMember("hex", hex);
    }
    result.PutMember("complete", complete);
    return result;
}

} // namespace

// Wraps FinishSend so that a failure undoes the coin locks this call made. The list must hold just
// the outpoints the call itself locked: any listed coin is unlocked on failure, including one the
// user had locked before. An empty list makes this a plain pass-through of the exception.
JsonValue BuildSendResult(const std::shared_ptr<CWallet>& wallet, const JsonValue& options, CMutableTransaction& tx,
                          const std::vector<COutPoint>& locked)
{
    // send already holds this mutex when it calls, so the same thread locks it twice, which
    // requires a recursive mutex. Taking it here also covers a caller that does not hold it, and
    // keeps it held while the catch block unlocks the coins.
    std::lock_guard lock{wallet->m_wallet_mutex};
    try {
        return FinishSend(wallet, options, tx);
    } catch (...) {
        // A send the finish refused leaves its coins as they were.
        for (const COutPoint& outpoint : locked) wallet->UnlockOutput(outpoint, /*batch=*/nullptr);
        // Rethrows the original exception, so the client sees the finish's own error code and
        // text.
        throw;
    }
}

// Sends with full control over inputs, change and result. The handler merges the fee arguments
// into an options copy, parses inputs and recipients, and then, under the wallet lock, funds the
// transaction and finishes it. Unlike the two simpler commands it can return the transaction
// without committing it, for instance when the wallet cannot sign everything.
RPCHelpMan send()
{
    const std::string address{ExampleAddress()};
    const std::string one_output{"'{\"" + address + "\": 0.1}'"};
    RPCArgOptions outputs_opts;
    // The outputs are documented as an array but a dictionary is accepted too, so the generic type
    // check is switched off and the handler normalises the value itself.
    outputs_opts.skip_type_check = true;
    RPCArgOptions options_opts;
    options_opts.oneline_description = "options";
    RPCArgOptions also_positional;
    also_positional.also_positional = true;

    RPCArg fee_rate_option{FeeRateArg()};
    // Only this copy of the description gets the mark; the positional fee_rate argument below uses
    // a fresh one from FeeRateArg.
    fee_rate_option.m_opts = also_positional;
    std::vector<RPCArg> send_options{
        SharedFundingOptionDoc("add_inputs"),
        SharedFundingOptionDoc("include_unsafe"),
        SharedFundingOptionDoc("minconf"),
        SharedFundingOptionDoc("maxconf"),
        {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
         "When false, returns a serialized transaction which will not be added to the wallet or broadcast"},
        {"change_address", RPCArg::Type::STR, RPCArg::DefaultHint{"automatic"},
         "The vellnor address to receive the change"},
        {"change_position", RPCArg::Type::NUM, RPCArg::DefaultHint{"random"}, "The index of the change output"},
        {"change_type", RPCArg::Type::STR, RPCArg::DefaultHint{"set by -changetype"},
         "The output type to use. Only valid if change_address is not specified. Options are \"legacy\", "
         "\"p2sh-segwit\", \"bech32\" and \"bech32m\"."},
        fee_rate_option,
        {"include_watching", RPCArg::Type::BOOL, RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
         "Also select inputs which are watch only.\nOnly solvable inputs can be used. Watch-only destinations are "
         "solvable if the public key and/or output script was imported,\ne.g. with 'importpubkey' or "
         "'importmulti' with the 'pubkeys' or 'desc' field."},
        {"inputs", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
         "Specify inputs instead of adding them automatically.",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Optional::NO, "The output number"},
                  {"sequence", RPCArg::Type::NUM,
                   RPCArg::DefaultHint{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
                  {"weight", RPCArg::Type::NUM, RPCArg::DefaultHint{"Calculated from wallet and solving data"},
                   "The maximum weight for this input, including the weight of the outpoint and sequence number. "
                   "Note that signature sizes are not guaranteed to be consistent, so the maximum DER signatures "
                   "size of 73 bytes should be used when considering ECDSA signatures. Remember to convert serialized "
                   "sizes to weight units when necessary."},
              }},
         }},
    };
    for (RPCArg& arg : SendFinishOptionsDoc()) send_options.push_back(std::move(arg));
    for (RPCArg& arg : std::vector<RPCArg>{
        {"subtract_fee_from_outputs", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
         "Outputs to subtract the fee from, specified as integer indices.\nThe fee will be equally deducted from "
         "the amount of each specified output.\nThose recipients will receive less vellnors than you enter in their "
         "corresponding amount field.\nIf no outputs are specified here, the sender pays the fee.",
         {
             {"vout_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
              "The zero-based output index, before a change output is added."},
         }},
        SharedFundingOptionDoc("max_tx_weight"),
    }) {
        send_options.push_back(std::move(arg));
    }
    AppendSendFundOptionsDoc(send_options);

    return RPCHelpMan{
        "send",
        "\nEXPERIMENTAL warning: this call may be changed in future releases.\n\nSend a transaction.\n",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Optional::NO,
             "The outputs specified as key-value pairs.\nEach key may only appear once, i.e. there can only be one "
             "'data' output, and no address may be duplicated.\nAt least one output of either type must be "
             "specified.\nFor convenience, a dictionary, which holds the key-value pairs directly, is also accepted.",
             OutputsArgumentDoc(), outputs_opts},
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "", std::move(send_options),
             options_opts},
        },
        SendResultDoc(),
        "\nSend 0.1 COIN with a confirmation target of 6 blocks in economical fee estimate mode\n" +
            RpcExampleCli("send", one_output + " 6 economical") +
            textformat::format("\nSend 0.2 COIN with a fee rate of 1.1 %s/vB using positional arguments\n",
                               CURRENCY_ATOM) +
            RpcExampleCli("send", "'{\"" + address + "\": 0.2}' null \"unset\" 1.1") +
            textformat::format("\nSend 0.2 COIN with a fee rate of 1 %s/vB using the options argument\n",
                               CURRENCY_ATOM) +
            RpcExampleCli("send", "'{\"" + address + "\": 0.2}' null \"unset\" null '{\"fee_rate\": 1}'") +
            textformat::format("\nSend 0.3 COIN with a fee rate of 25 %s/vB using named arguments\n", CURRENCY_ATOM) +
            RpcExampleCli("-named send", "outputs='{\"" + address + "\": 0.3}' fee_rate=25") +
            "\nCreate a transaction that should confirm the next block, with a specific input, and return result "
            "without adding to wallet or broadcasting to the network\n" +
            RpcExampleCli("send", "'{\"" + address + "\": 0.1}' 1 economical '{\"add_to_wallet\": false, \"inputs\": "
                                  "[{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\", "
                                  "\"vout\":1}]}'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const JsonValue& params{request.params};
            // Funding and the finish read the fee choice and the input weights from this copy.
            JsonValue options{params[4].IsNull() ? JsonValue{JsonValue::Object} : params[4]};
            // Runs before the options are used for anything else: it settles which source the fee
            // choice comes from, and from here on the positional fee arguments are not read again.
            ReadFeeInstructions(params[1], params[2], params[3], options);
            RejectCamelCaseOptions(options);
            // A call that does not say takes the wallet's own setting. The value is needed now
            // because the raw transaction's inputs are built with it.
            const bool replaceable{options.HasKey("replaceable") ? options["replaceable"].AsBool()
                                                                 : wallet->m_signal_rbf};

            // Brings the array form and the dictionary form to one object, so that subtract
            // positions count the same way for both: with outputs A and B, index 1 means B in
            // either form.
            const JsonValue outputs{NormalizeOutputsParam(params[0])};
            const std::set<int> subtract_fee_outputs{
                ReadSubtractFeeOutputs(options["subtract_fee_from_outputs"], outputs.MemberKeys())};
            const std::vector<PaymentRecipient> recipients{
                BuildPaymentRecipients(ParseOutputsParam(outputs), subtract_fee_outputs)};
            // Built for its inputs, with their sequence numbers, and its lock time; its outputs
            // are dropped further down. It also runs the raw transaction checks on the arguments
            // before the wallet is locked.
            CMutableTransaction raw{BuildRawTransaction(options["inputs"], params[0], options["locktime"], replaceable)};

            CoinControlOptions coin_control;
            // Given inputs are the whole of what the caller means to spend unless "add_inputs" says otherwise.
            coin_control.m_allow_other_inputs = raw.vin.empty();
            if (options.HasKey("max_tx_weight")) coin_control.m_max_tx_weight = options["max_tx_weight"].AsInt<int32_t>();
            // Comes after the raw transaction has been built from the inputs, and before funding,
            // which reads the weights from the options.
            RejectOptionsInputWeights(options["inputs"], options);
            // The recipients already carry these payments along with their subtract flags. Leaving
            // the outputs here would hand the same payments to the funding a second time.
            raw.vout.clear();

            // The wallet must have seen every block the caller may know of before it picks coins, and no other spend
            // may pick the same coins between this one's selection and its commit: the wait comes first, as it takes
            // the wallet lock on the validation thread, then the lock stays held to the end.
            wallet->WaitUntilChainSynced();
            std::lock_guard lock{wallet->m_wallet_mutex};
            // Has to be recorded before funding, which may lock coins itself; afterwards a lock
            // the user had set could not be told from one this call made.
            std::set<COutPoint> locked_before;
            for (const CTxIn& input : raw.vin) {
                if (wallet->IsOutputLocked(input.prevout)) locked_before.insert(input.prevout);
            }
            const CreatedTransaction funded{
                FundSyncedTransaction(*wallet, raw, recipients, options, coin_control, /*override_min_fee=*/false)};
            // The funding locked the inputs for "lock_unspents"; the ones it locked are unlocked if the finish fails.
            std::vector<COutPoint> locked;
            if (options.HasKey("lock_unspents") && options["lock_unspents"].AsBool()) {
                for (const CTxIn& input : funded.tx->vin) {
                    // If the caller gave A, already locked, and B, and the funding added C, then B
                    // and C are listed and A is not. A failed finish then releases B and C and
                    // leaves the user's lock on A.
                    if (!locked_before.contains(input.prevout)) locked.push_back(input.prevout);
                }
            }
            // The funded transaction is shared and immutable, while the finish may still set a
            // lock time, so it works on a copy.
            CMutableTransaction tx{*funded.tx};
            return BuildSendResult(wallet, options, tx, locked);
        },
    };
}

} // namespace wallet
