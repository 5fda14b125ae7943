// "sendall" sizes and fills its transaction itself instead of going through coin selection: every input is known up
// front, so the fee follows from one size estimate and the outputs share what is left.

#include <wallet/rpc/sendall.h>

#include <addresstype.h>
#include <common/messages.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <rpc/output_script.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <textformat.h>
#include <util/rbf.h>
#include <util/strencodings.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/fees.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/tx_size.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wallet {
namespace {

[[noreturn]] void ThrowSweepError(JSONRPCErrorCode code, const std::string& message)
{
    throw MakeJSONRPCError(code, message);
}

/** The address text of an output, empty for a script without one (a data output). */
std::string OutputAddressText(const CTxOut& output)
{
    CTxDestination dest;
    if (!DestinationFromScript(output.scriptPubKey, dest)) return {};
    return EncodeAddress(dest);
}

} // namespace

// Turns the placeholders into real amounts once inputs and fee are known. The refusals about the
// fee, the totals and the weight come before the first output is written; dust is judged while
// writing, so after a throw tx may be half settled and has to be dropped. without_amount must not
// be empty, because the remainder is divided by its number of addresses.
void SettleSweepOutputs(CMutableTransaction& tx, const std::set<std::string>& without_amount, const SweepFunds& funds,
                        const CFeeRate& dust_rate)
{
    // What the outputs may carry together: inputs of 100000 with a fee of 1000 and a bump fee of
    // 500 leave 98500. The shares are sized to use this up exactly, so nothing beyond the two fees
    // is lost.
    const CAmount effective_value{funds.total_input - funds.fee - funds.bump_fee};
    // A rate the wallet accepts (0 among them) may still pay less than the chain takes: such a transaction would be
    // committed, its coins spent, and never relayed.
    if (const auto paid{CheckChainMinimumFee(funds.fee + funds.bump_fee, funds.vsize)}; !paid) {
        ThrowSweepError(JSONRPCErrorCode::WalletError, util::ResultErrorText(paid).untranslated);
    }
    if (funds.fee > funds.max_tx_fee) {
        ThrowSweepError(JSONRPCErrorCode::WalletError,
                        common::TransactionErrorText(TransactionErrorCode::MaxFeeExceeded).untranslated);
    }
    // Exactly 0 is refused as well, since nothing would be left to send. The hint about send_max
    // is given only when the caller has not used it already.
    if (effective_value <= 0) {
        ThrowSweepError(JSONRPCErrorCode::WalletInsufficientFunds,
                        funds.send_max ? "Total value of UTXO pool too low to pay for transaction, try using lower "
                                         "feerate."
                                       : "Total value of UTXO pool too low to pay for transaction. Try using lower "
                                         "feerate or excluding uneconomic UTXOs with 'send_max' option.");
    }
    // The sweep is one transaction: too many inputs are refused, not trimmed or split.
    if (funds.weight > WALLET_MAX_TX_WEIGHT) ThrowSweepError(JSONRPCErrorCode::WalletError, "Transaction too large.");

    // A client may list thousands of outputs of the whole money supply each: the sum stops as soon as it passes the
    // inputs, long before it could overflow.
    CAmount claimed{0};
    for (const CTxOut& output : tx.vout) {
        claimed += output.nValue;
        if (claimed > funds.total_input) {
            ThrowSweepError(JSONRPCErrorCode::WalletInsufficientFunds,
                            "Assigned more value to outputs than available funds.");
        }
    }
    // The loop above compares with the inputs before fees, this with what the fees leave. With
    // inputs of 100000 and 98500 after fees, a claim of 99000 passes the loop and fails here at
    // -500, which tells the caller that it is the fee that does not fit.
    const CAmount remainder{effective_value - claimed};
    if (remainder < 0) {
        ThrowSweepError(JSONRPCErrorCode::WalletInsufficientFunds,
                        "Insufficient funds for fees after creating specified outputs.");
    }

    // A client may spell a bech32 address in capitals: the shares go by the address an output pays, or that output
    // would keep its zero placeholder and its share would go to the fee where dust is allowed.
    std::set<std::string> share_addresses;
    for (const std::string& text : without_amount) {
        const CTxDestination dest{DecodeAddress(text)};
        // Decoding and encoding again gives the spelling that OutputAddressText produces, which
        // the comparison below depends on.
        share_addresses.insert(IsValidDestination(dest) ? EncodeAddress(dest) : text);
    }
    const auto shares{static_cast<CAmount>(share_addresses.size())};
    // Integer division rounds down: 98501 over 2 addresses is 49250 each with 1 left over, so the
    // first one in transaction order gets 49251. A remainder of 0 gives shares of 0, which are
    // left for the dust test.
    const CAmount share{remainder / shares};
    bool odd_units_given{false};
    for (CTxOut& output : tx.vout) {
        const std::string address{OutputAddressText(output)};
        if (share_addresses.contains(address)) {
            output.nValue = share;
            // The division's leftover goes to the first share so that the outputs add up to the remainder exactly.
            if (!odd_units_given) {
                output.nValue += remainder % shares;
                odd_units_given = true;
            }
            // Tested after the leftover is added, on the final value. The client named no amount
            // here, so the error is a lack of funds; in the branch below the client's own number
            // is too small and the error is an invalid parameter.
            if (IsDustOutput(output, dust_rate)) {
                ThrowSweepError(JSONRPCErrorCode::WalletInsufficientFunds,
                                "Dynamically assigned remainder results in dust output.");
            }
        } else if (IsDustOutput(output, dust_rate)) {
            ThrowSweepError(JSONRPCErrorCode::InvalidParameter,
                            textformat::format("Specified output amount to %s is below dust threshold.", address));
        }
    }
}

// Runs in a fixed order: options are read and checked, the fee rate is settled and the transaction
// is built with placeholder amounts; then, under the wallet mutex, the inputs are gathered, sized
// and priced, the outputs settled and the result built. The wait for the chain belongs to the
// caller, before this takes the mutex.
JsonValue SweepSyncedWallet(const std::shared_ptr<CWallet>& wallet, const JsonValue& params)
{
    JsonValue options{params[4].IsNull() ? JsonValue{JsonValue::Object} : params[4]};
    // The positional fee arguments are not read again below; conf_target, estimate_mode and
    // fee_rate are taken from options, so this has to run before they are used.
    ReadFeeInstructions(params[1], params[2], params[3], options);
    RejectCamelCaseOptions(options);

    JsonValue recipients{JsonValue::Array};
    std::set<std::string> without_amount;
    for (const JsonValue& recipient : params[0].AsArray().MemberValues()) {
        if (recipient.IsString()) {
            // A placeholder of value 0 keeps the output's place; its share is written once the fee is known.
            JsonValue placeholder{JsonValue::Object};
            placeholder.AppendMember(recipient.get_str(), JsonValue{0});
            recipients.AppendElement(std::move(placeholder));
            without_amount.insert(recipient.get_str());
        } else {
            recipients.AppendElement(recipient);
        }
    }
    // Without such an address nothing could take up the remainder, and SettleSweepOutputs would
    // divide by 0.
    if (without_amount.empty()) {
        ThrowSweepError(JSONRPCErrorCode::InvalidParameter,
                        "Must provide at least one address without a specified amount");
    }

    CoinControlOptions coin_control;
    ApplyFeeArguments(*wallet, coin_control, options["conf_target"], options["estimate_mode"],
                      options["fee_rate"], /*override_min_fee=*/false);
    coin_control.m_allow_watch_only = IncludeWatchOnlyParam(options["include_watching"], *wallet);
    if (options.HasKey("minconf")) {
        const auto minconf{options["minconf"].AsInt<int32_t>()};
        if (minconf < 0) {
            ThrowSweepError(JSONRPCErrorCode::InvalidParameter,
                            textformat::format("Invalid minconf (minconf cannot be negative): %d", minconf));
        }
        coin_control.m_min_depth = minconf;
    }
    if (options.HasKey("maxconf")) {
        coin_control.m_max_depth = options["maxconf"].AsInt<int32_t>();
        // Compared with the minimum set just above, so minconf must be read first. Equal bounds
        // pass: 6 and 6 is accepted, minconf 6 with maxconf 5 is refused. A negative maxconf has
        // no test of its own but falls below a given minconf, which is at least 0.
        if (coin_control.m_max_depth < coin_control.m_min_depth) {
            ThrowSweepError(JSONRPCErrorCode::InvalidParameter,
                            textformat::format("maxconf can't be lower than minconf: %d < %d",
                                               coin_control.m_max_depth, coin_control.m_min_depth));
        }
    }
    // Used twice: BuildRawTransaction gets it along with the named inputs, and the gathering loop
    // sets the sequence of the inputs it adds itself.
    const bool replaceable{options.HasKey("replaceable") ? options["replaceable"].AsBool()
                                                         : wallet->m_signal_rbf};

    FeeCalculationInfo fee_calc;
    const CFeeRate fee_rate{MinimumFeeRateFor(*wallet, coin_control, &fee_calc)};
    // MinimumFeeRateFor may return more than was asked for. With a request of 1 per vbyte and a
    // minimum of 3 the call fails rather than quietly charging triple.
    if (coin_control.m_fee_rate && fee_rate > *coin_control.m_fee_rate) {
        ThrowSweepError(JSONRPCErrorCode::InvalidParameter,
                        textformat::format("Fee rate (%s) is lower than the minimum fee rate setting (%s)",
                                           coin_control.m_fee_rate->ToString(FeeEstimateMode::PerVbyte),
                                           fee_rate.ToString(FeeEstimateMode::PerVbyte)));
    }
    // fee_calc tells how the rate came about; a fallback rate the user has not allowed stops the
    // call before any coin is gathered.
    if (fee_calc.reason == FeeReasonCode::FallbackFee && !wallet->m_allow_fallback_fee) {
        ThrowSweepError(JSONRPCErrorCode::WalletError, "Fee estimation failed. Fallbackfee is disabled. Wait "
                                                       "a few blocks or enable -fallbackfee.");
    }

    // Named inputs are in tx.vin from here on; without them the gathering loop below fills it. The
    // size estimate needs both inputs and outputs in place.
    CMutableTransaction tx{BuildRawTransaction(options["inputs"], recipients, options["locktime"], replaceable)};

    // From here to the commit no other spend may gather the same coins.
    std::lock_guard lock{wallet->m_wallet_mutex};
    const bool send_max{options.HasKey("send_max") && options["send_max"].AsBool()};
    // An empty inputs array counts as given too: no coin is gathered, the total stays 0 and the
    // sweep cannot get past the test for a positive effective value.
    const bool inputs_given{options.HasKey("inputs")};
    // Presence alone decides, so send_max set to false is also refused beside inputs. minconf and
    // maxconf are treated the same way below.
    if (inputs_given && options.HasKey("send_max")) {
        ThrowSweepError(JSONRPCErrorCode::InvalidParameter, "Cannot combine send_max with specific inputs.");
    }
    if (inputs_given && (options.HasKey("minconf") || options.HasKey("maxconf"))) {
        ThrowSweepError(JSONRPCErrorCode::InvalidParameter,
                        "Cannot combine minconf or maxconf with specific inputs.");
    }

    SweepFunds funds;
    funds.send_max = send_max;
    if (inputs_given) {
        for (const CTxIn& input : tx.vin) {
            const COutPoint& prevout{input.prevout};
            // A named input bypasses ListAvailableCoins, so whether it is unspent and owned is
            // tested here one by one.
            if (wallet->IsOutputSpent(prevout)) {
                ThrowSweepError(JSONRPCErrorCode::InvalidParameter,
                                textformat::format("Input not available. UTXO (%s:%d) was already spent.",
                                                   prevout.hash.GetHex(), prevout.n));
            }
            const CWalletTx* wtx{wallet->GetWalletTx(prevout.hash)};
            const unsigned int accepted{coin_control.m_allow_watch_only ? unsigned{ISMINE_ALL}
                                                                         : unsigned{ISMINE_SPENDABLE}};
            // The tests depend on their order: wtx may be null for a transaction the wallet does
            // not know, and the index must be below the number of outputs before vout is read.
            // With 2 outputs, index 2 is refused.
            if (!wtx || prevout.n >= wtx->tx->vout.size() ||
                (wallet->OutputOwnership(wtx->tx->vout[prevout.n]) & accepted) == 0) {
                ThrowSweepError(JSONRPCErrorCode::InvalidParameter,
                                textformat::format("Input not found. UTXO (%s:%d) is not part of wallet.",
                                                   prevout.hash.GetHex(), prevout.n));
            }
            funds.total_input += wtx->tx->vout[prevout.n].nValue;
        }
    } else {
        CoinFilter filter;
        // A lower limit of 0 keeps small coins in the list; leaving out those that cost more than
        // they bring is decided per coin below, and only with send_max.
        filter.m_min_amount = 0;
        const AvailableCoinsSet available{ListAvailableCoins(*wallet, &coin_control, fee_rate, filter)};
        // Without send_max no coin is to be left behind, so one the node cannot price refuses the sweep.
        if (!send_max && !available.m_unpriced.empty()) {
            ThrowSweepError(JSONRPCErrorCode::WalletError, UnpricedInputError(available.m_unpriced.front()).untranslated);
        }
        for (const std::shared_ptr<COutput>& coin : available.Flatten()) {
            // An output whose size is unknown cannot be judged here; the size estimate below refuses it.
            const CAmount own_fee{coin->input_vsize < 0
                                      ? 0
                                      : fee_rate.FeeForSize(static_cast<uint32_t>(coin->input_vsize))};
            // Strictly more: at 10 units per vbyte an input of 68 vbytes costs 680, so a coin of
            // 600 is skipped while one of 680 stays, paying for itself and adding nothing. Without
            // send_max even coins that lower the amount sent are spent, because none may stay
            // behind.
            if (send_max && own_fee > coin->output.nValue) continue;
            // These inputs are added after BuildRawTransaction has run, so the replaceability
            // signal has to be set here as well.
            tx.vin.emplace_back(coin->prevout, CScript{}, replaceable ? MAX_BIP125_RBF_SEQUENCE : CTxIn::SEQUENCE_FINAL);
            funds.total_input += coin->output.nValue;
        }
    }

    std::vector<COutPoint> outpoints;
    outpoints.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) outpoints.push_back(input.prevout);

    // The shares are still placeholders here. That does not matter, since an output's value takes
    // eight bytes whatever it is, so writing the amounts later leaves the size and the fee valid.
    const TxSizeEstimate size{EstimateSignedTxSize(tx, *wallet, /*coin_control=*/nullptr)};
    // Must come before the cast below: -1 as a uint32_t would be 4294967295 and yield an absurd
    // fee.
    if (size.vsize == -1) {
        ThrowSweepError(JSONRPCErrorCode::WalletError, "Unable to determine the size of the transaction, the "
                                                       "wallet contains unsolvable descriptors");
    }
    funds.fee = fee_rate.FeeForSize(static_cast<uint32_t>(size.vsize));
    const util::Result<CAmount> bump_fee{NamedInputsBumpFee(wallet->chain(), outpoints, fee_rate)};
    // A bump fee that cannot be worked out ends the call; counting it as 0 could make the sweep
    // pay too little.
    if (!bump_fee) ThrowSweepError(JSONRPCErrorCode::WalletError, util::ResultErrorText(bump_fee).untranslated);
    funds.bump_fee = *bump_fee;
    funds.weight = size.weight;
    funds.vsize = size.vsize;
    funds.max_tx_fee = wallet->m_default_max_tx_fee;
    SettleSweepOutputs(tx, without_amount, funds, wallet->chain().relayDustFeeRate());
    // The sweep spends every coin it took: one the mempool would refuse is refused here, also when it is not signed
    // below, rather than stored as spending coins while it waits for a broadcast that cannot succeed.
    if (const auto limits{CheckWalletChainLimits(wallet->chain(), MakeTransactionRef(tx), size.vsize)}; !limits) {
        ThrowSweepError(JSONRPCErrorCode::WalletError, util::ResultErrorText(limits).untranslated);
    }

    // Locks are taken only after the checks above, so a sweep they refuse leaves none behind. A
    // coin that was locked before is left out of the list, which thus names just the locks this
    // call added and keeps them apart from earlier ones.
    std::vector<COutPoint> locked;
    if (options.HasKey("lock_unspents") && options["lock_unspents"].AsBool()) {
        for (const COutPoint& outpoint : outpoints) {
            if (wallet->IsOutputLocked(outpoint)) continue;
            wallet->LockOutput(outpoint, /*batch=*/nullptr);
            locked.push_back(outpoint);
        }
    }
    return BuildSendResult(wallet, options, tx, locked);
}

RPCHelpMan sendall()
{
    const std::string address{ExampleAddress()};
    // The examples need a second, different address, since an address may appear only once among
    // the recipients.
    const std::string other{EncodeAddress(
        WitnessV0KeyHash{uint160{ParseHexBytes("4e3c1f0b2a69d87f5c1e3a2b9d0c8f7e6a5b4c3d")}})};

    RPCArgOptions options_opts;
    options_opts.oneline_description = "options";
    // fee_rate is accepted both as the fourth positional argument and inside options. Only the
    // copy placed among the options is marked also_positional; the positional entry below uses a
    // fresh FeeRateArg().
    RPCArg fee_rate_option{FeeRateArg()};
    fee_rate_option.m_opts.also_positional = true;
    std::vector<RPCArg> sendall_options{
        {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
         "When false, returns the serialized transaction without broadcasting or adding it to the wallet"},
        fee_rate_option,
        {"include_watching", RPCArg::Type::BOOL, RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
         "Also select inputs which are watch-only.\nOnly solvable inputs can be used. Watch-only destinations are "
         "solvable if the public key and/or output script was imported,\ne.g. with 'importpubkey' or "
         "'importmulti' with the 'pubkeys' or 'desc' field."},
        {"inputs", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
         "Use exactly the specified inputs to build the transaction. Specifying inputs is incompatible with the "
         "send_max, minconf, and maxconf options.",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Optional::NO, "The output number"},
                  {"sequence", RPCArg::Type::NUM,
                   RPCArg::DefaultHint{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
              }},
         }},
    };
    for (RPCArg& arg : SendFinishOptionsDoc()) sendall_options.push_back(std::move(arg));
    // An explicit vector, not a bare brace list: the elements of an initializer list are const and
    // could not be moved from.
    for (RPCArg& arg : std::vector<RPCArg>{
        {"send_max", RPCArg::Type::BOOL, RPCArg::Default{false},
         "When true, only use UTXOs that can pay for their own fees to maximize the output amount. When 'false' "
         "(default), no UTXO is left behind. send_max is incompatible with providing specific inputs."},
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{0}, "Require inputs with at least this many confirmations."},
        {"maxconf", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
         "Require inputs with at most this many confirmations."},
    }) {
        sendall_options.push_back(std::move(arg));
    }
    AppendSendFundOptionsDoc(sendall_options);

    // The positions of these arguments are fixed by SweepSyncedWallet, which reads recipients at
    // 0, the three fee arguments at 1 to 3 and options at 4.
    return RPCHelpMan{
        "sendall",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nSpend the value of all (or specific) confirmed UTXOs and unconfirmed change in the wallet to one or more "
        "recipients.\nUnconfirmed inbound UTXOs and locked UTXOs will not be spent. Sendall will respect the "
        "avoid_reuse wallet flag.\nIf your wallet contains many small inputs, either because it received tiny "
        "payments or as a result of accumulating change, consider using `send_max` to exclude inputs that are worth "
        "less than the fees needed to spend them.\n",
        {
            {"recipients", RPCArg::Type::ARR, RPCArg::Optional::NO,
             "The sendall destinations. Each address may only appear once.\nOptionally some recipients can be "
             "specified with an amount to perform payments, but at least one address must appear without a "
             "specified amount.\n",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Optional::NO,
                  "A vellnor address which receives an equal share of the unspecified amount."},
                 {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTED, "",
                  {
                      {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::NO,
                       std::string{"A key-value pair. The key (string) is the vellnor address, the value (float or "
                                   "string) is the amount in "} +
                           CURRENCY_UNIT},
                  }},
             }},
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "", std::move(sendall_options),
             options_opts},
        },
        SendResultDoc(),
        textformat::format("\nSpend all UTXOs from the wallet with a fee rate of 1 %s/vB using named arguments\n",
                           CURRENCY_ATOM) +
            RpcExampleCli("-named sendall", "recipients='[\"" + address + "\"]' fee_rate=1") +
            textformat::format("\nSpend all UTXOs with a fee rate of 1.1 %s/vB using positional arguments\n",
                               CURRENCY_ATOM) +
            RpcExampleCli("sendall", "'[\"" + address + "\"]' null \"unset\" 1.1") +
            textformat::format("\nSpend all UTXOs split into equal amounts to two addresses with a fee rate of 1.5 "
                               "%s/vB using the options argument\n",
                               CURRENCY_ATOM) +
            RpcExampleCli("sendall", "'[\"" + address + "\", \"" + other + "\"]' null \"unset\" null "
                                     "'{\"fee_rate\": 1.5}'") +
            textformat::format("\nLeave dust UTXOs in wallet, spend only UTXOs with positive effective value with a "
                               "fee rate of 10 %s/vB using the options argument\n",
                               CURRENCY_ATOM) +
            RpcExampleCli("sendall", "'[\"" + address + "\"]' null \"unset\" null '{\"fee_rate\": 10, "
                                     "\"send_max\": true}'") +
            textformat::format("\nSpend all UTXOs with a fee rate of 1.3 %s/vB using named arguments and sending a "
                               "0.25 %s to another recipient\n",
                               CURRENCY_ATOM, CURRENCY_UNIT) +
            RpcExampleCli("-named sendall", "recipients='[{\"" + other + "\": 0.25}, \"" + address +
                                                "\"]' fee_rate=1.3"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Without a wallet the call ends here with a null result, before the pointer is used.
            if (!wallet) return JsonValue{};
            // The sweep must see every block the caller may know of; the wait takes the wallet lock on the
            // validation thread, so it comes before the sweep takes that lock.
            wallet->WaitUntilChainSynced();
            return SweepSyncedWallet(wallet, request.params);
        },
    };
}

} // namespace wallet
