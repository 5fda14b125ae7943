/*
 * Turns the wallet's transaction records into the amounts that the balance and received-amount
 * commands report. The two received-amount commands share one handler, which resolves the address
 * or label to a set of owned scripts and then walks the wallet's transactions, adding up the
 * outputs that pay one of them. The balance commands leave the walk to the wallet's own balance
 * functions and only choose their arguments and shape the result. Each handler finds its wallet,
 * waits for the chain sync before locking, and then holds the wallet mutex until the result is
 * built, which the two exported helpers rely on because they take no lock themselves.
 */
#include <wallet/rpc/coins.h>

#include <addresstype.h>
#include <core_io.h>
#include <json/json_value.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <rpc/output_script.h>
#include <rpc/request.h>
#include <script/script.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {

namespace {

using Kind = RPCResult::Kind;

//! Scripts by length, then bytes: the order the tally looks its outputs up in.
struct ShorterScriptFirst {
    bool operator()(const CScript& a, const CScript& b) const
    {
        // Length decides first, so a 22-byte script sorts before a 25-byte one whatever their
        // bytes are, and the bytes are read only when the lengths match. Equal scripts compare
        // false both ways, which the set needs in order to recognise duplicates.
        if (a.size() != b.size()) return a.size() < b.size();
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

using ScriptSet = std::set<CScript, ShorterScriptFirst>;

//! Exactly one input spending the null outpoint; the tally checks the shape itself rather than trust the record.
bool HasCoinbaseShape(const CTransaction& tx)
{
    return tx.vin.size() == 1 && tx.vin[0].prevout.IsNull();
}

// Resolves params[0] to the scripts to look for, with the wallet mutex held by the caller. The
// result is never empty: each way of finding nothing throws instead, so a total of zero means that
// nothing counted was received, not that the address or label was unknown.
ScriptSet OwnedScriptsOf(const CWallet& wallet, const JsonValue& params, bool by_label)
{
    std::vector<CTxDestination> destinations;
    if (by_label) {
        const std::string label{LabelFromParam(params[0])};
        // Change entries are left out, so change the wallet paid to itself does not count as
        // received under the label.
        destinations = wallet.ListAddrBookAddresses(CWallet::AddrBookFilter{label, /*skip_change=*/true});
        if (destinations.empty()) throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Label not found in wallet");
    } else {
        const CTxDestination dest{DecodeAddress(params[0].get_str())};
        if (!IsValidDestination(dest)) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid Vellnor address");
        }
        destinations.push_back(dest);
    }
    ScriptSet scripts;
    for (const CTxDestination& dest : destinations) {
        CScript script{ScriptForDestination(dest)};
        // An address-book entry can name somebody else's address, so each script is checked for
        // ownership. A label with three entries, one of them foreign, leaves two scripts. Watched
        // scripts pass too, since anything but ISMINE_NO is accepted.
        if (wallet.ScriptOwnership(script) != ISMINE_NO) scripts.insert(std::move(script));
    }
    // For a label this is reached when entries exist but none of them is the wallet's. An unused
    // label has already failed above with its own message.
    if (scripts.empty()) throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Address not found in wallet");
    return scripts;
}

// Shared by both received-amount commands. It has to stay the second argument, and the coinbase
// switch the third, because TallyReceived reads them by position as params[1] and params[2].
RPCArg MinConfArg()
{
    return {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
            "Only include transactions confirmed at least this many times."};
}

RPCArg ImmatureCoinbaseArg()
{
    return {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
            "Include immature coinbase transactions."};
}

// The leading line break lets captioned examples be joined with plain string addition in the help
// texts below.
std::string Captioned(const std::string& caption, const std::string& example)
{
    return "\n" + caption + "\n" + example;
}

//! The shared handler of both received-amount commands: one hold of the wallet mutex for lookup and walk.
RPCHelpMan::RPCMethodImpl ReceivedHandler(bool by_label)
{
    // by_label is captured by value because the handler is stored in the command description and
    // runs long after this function has returned.
    return [by_label](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
        const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
        wallet->WaitUntilChainSynced();
        std::lock_guard lock{wallet->m_wallet_mutex};
        return AmountToJSON(TallyReceived(*wallet, request.params, by_label));
    };
}

// The three members that "mine" and "watchonly" have in common. The names must match the ones
// WalletBalancesJSON appends, and "used" is added by getbalances for "mine" alone.
std::vector<RPCResult> BalanceMembersDoc()
{
    return {
        {Kind::StringAmount, "trusted", "trusted balance (outputs created by the wallet or confirmed outputs)"},
        {Kind::StringAmount, "untrusted_pending",
         "untrusted pending balance (outputs created by others that are in the mempool)"},
        {Kind::StringAmount, "immature", "balance from immature coinbase outputs"},
    };
}

} // namespace

CAmount TallyReceived(const CWallet& wallet, const JsonValue& params, bool by_label)
{
    // The scripts are resolved before the other parameters are read, so a bad address or label is
    // reported ahead of a malformed minconf. The set also merges destinations that lead to the
    // same script.
    const ScriptSet scripts{OwnedScriptsOf(wallet, params, by_label)};
    // A null and an absent parameter both select the default. The value is not range-checked here,
    // so 0 lets in transactions that are not yet in a block.
    const int min_depth{params[1].IsNull() ? 1 : params[1].AsInt<int>()};
    const bool include_immature_coinbase{params[2].IsNull() ? false : params[2].AsBool()};

    CAmount total{0};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth{wallet.TxDepthInMainChain(wtx)};
        if (depth < min_depth) continue;
        // This matters once minconf is 0 or lower: an ordinary payment at depth 0 still counts,
        // but a coinbase at that depth belongs to no block of the main chain and so pays nobody.
        if (depth <= 0 && HasCoinbaseShape(*wtx.tx)) continue;
        if (!include_immature_coinbase && wallet.IsImmatureCoinbaseTx(wtx)) continue;
        for (const CTxOut& output : wtx.tx->vout) {
            // Each matching output counts, even several in one transaction: outputs of 2 and 3 to
            // the same address add 5. Nothing is subtracted when they are spent later, so this is
            // a sum of receipts and not a balance.
            if (scripts.contains(output.scriptPubKey)) total += output.nValue;
        }
    }
    return total;
}

JsonValue WalletBalancesJSON(const CWallet& wallet)
{
    // Computed with reuse avoidance on, so on a wallet with that flag the coins at reused
    // addresses are missing from these amounts and show up under "used" instead.
    const WalletBalance balance{ComputeWalletBalance(wallet, 0, true)};
    JsonValue result{JsonValue::Object};
    JsonValue mine_json{JsonValue::Object};
    mine_json.AppendMember("trusted", AmountToJSON(balance.m_trusted));
    mine_json.AppendMember("untrusted_pending", AmountToJSON(balance.m_untrusted_pending));
    mine_json.AppendMember("immature", AmountToJSON(balance.m_immature));
    if (wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
        // A second walk without reuse avoidance gives the full amounts, and the difference is what
        // was held back. With 5 trusted and 1 pending in full against 3 and 1 here, "used" is 6 -
        // 4 = 2. Immature amounts take no part in it.
        const WalletBalance full{ComputeWalletBalance(wallet, 0, false)};
        mine_json.AppendMember("used", AmountToJSON((full.m_trusted + full.m_untrusted_pending) -
                                                    (balance.m_trusted + balance.m_untrusted_pending)));
    }
    result.AppendMember("mine", std::move(mine_json));

    const LegacyScriptPubKeyMan* legacy{wallet.FindLegacyScriptPubKeyMan()};
    // The member is omitted, not reported as zeros, when there is no legacy manager or it watches
    // nothing. The amounts come from the first walk, so no further one is needed.
    if (legacy && legacy->HasWatchOnlyScripts()) {
        JsonValue watchonly{JsonValue::Object};
        watchonly.AppendMember("trusted", AmountToJSON(balance.m_watch_only_trusted));
        watchonly.AppendMember("untrusted_pending", AmountToJSON(balance.m_watch_only_untrusted_pending));
        watchonly.AppendMember("immature", AmountToJSON(balance.m_watch_only_immature));
        result.AppendMember("watchonly", std::move(watchonly));
    }
    AddLastProcessedBlockInfo(result, wallet);
    return result;
}

RPCHelpMan getreceivedbyaddress()
{
    // The quotes are part of the string because the examples paste it in as a JSON string. The
    // command-line examples separate arguments with a space, the JSON-RPC one with a comma.
    const std::string address{"\"" + ExampleAddress() + "\""};
    return RPCHelpMan{
        "getreceivedbyaddress",
        "\nReturns the total amount received by the given address in transactions with at least minconf "
        "confirmations.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO, "The vellnor address for transactions."},
            MinConfArg(),
            ImmatureCoinbaseArg(),
        },
        RPCResult{Kind::StringAmount, "amount",
                  std::string{"The total amount in "} + CURRENCY_UNIT + " received at this address."},
        Captioned("The amount from transactions with at least 1 confirmation",
                  RpcExampleCli("getreceivedbyaddress", address)) +
            Captioned("The amount including unconfirmed transactions, zero confirmations",
                      RpcExampleCli("getreceivedbyaddress", address + " 0")) +
            Captioned("The amount with at least 6 confirmations",
                      RpcExampleCli("getreceivedbyaddress", address + " 6")) +
            Captioned("The amount with at least 6 confirmations including immature coinbase outputs",
                      RpcExampleCli("getreceivedbyaddress", address + " 6 true")) +
            Captioned("As a JSON-RPC call", RpcExampleCurl("getreceivedbyaddress", address + ", 6")),
        ReceivedHandler(/*by_label=*/false),
    };
}

RPCHelpMan getreceivedbylabel()
{
    return RPCHelpMan{
        "getreceivedbylabel",
        "\nReturns the total amount received by addresses with <label> in transactions with at least [minconf] "
        "confirmations.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The selected label, may be the default label using \"\"."},
            MinConfArg(),
            ImmatureCoinbaseArg(),
        },
        RPCResult{Kind::StringAmount, "amount",
                  std::string{"The total amount in "} + CURRENCY_UNIT + " received for this label."},
        Captioned("Amount received by the default label with at least 1 confirmation",
                  RpcExampleCli("getreceivedbylabel", "\"\"")) +
            Captioned("Amount received at the tabby label including unconfirmed amounts with zero confirmations",
                      RpcExampleCli("getreceivedbylabel", "\"tabby\" 0")) +
            Captioned("The amount with at least 6 confirmations", RpcExampleCli("getreceivedbylabel", "\"tabby\" 6")) +
            Captioned("The amount with at least 6 confirmations including immature coinbase outputs",
                      RpcExampleCli("getreceivedbylabel", "\"tabby\" 6 true")) +
            Captioned("As a JSON-RPC call", RpcExampleCurl("getreceivedbylabel", "\"tabby\", 6, true")),
        ReceivedHandler(/*by_label=*/true),
    };
}

// Two different computations sit behind this command: with "*" a ledger sum over transactions of
// at least minconf confirmations, and without it the trusted part of the wallet balance. The
// checks in the handler refuse options that the chosen computation would otherwise silently
// ignore.
RPCHelpMan getbalance()
{
    return RPCHelpMan{
        "getbalance",
        "\nReturns the total available balance.\n"
        "The available balance is what the wallet considers currently spendable, and is\n"
        "thus affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy|account", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
             "Set to null to only account for trusted transactions, or \"*\" to account for all transactions."},
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
             "Only include incoming transactions confirmed at least this many times. (Requires dummy=\"*\")"},
            {"include_watchonly", RPCArg::Type::BOOL,
             RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
             "Also include balance in watch-only addresses (see 'importaddress')"},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty outputs; addresses "
             "are considered dirty if they have previously been used in a transaction."},
        },
        RPCResult{Kind::StringAmount, "amount",
                  std::string{"The total amount in "} + CURRENCY_UNIT + " received for this wallet."},
        Captioned("The total amount in the wallet with 0 or more confirmations", RpcExampleCli("getbalance", "")) +
            Captioned("The total amount in the wallet with at least 6 confirmations",
                      RpcExampleCli("getbalance", "\"*\" 6")) +
            Captioned("As a JSON-RPC call", RpcExampleCurl("getbalance", "\"*\", 6")),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilChainSynced();
            std::lock_guard lock{wallet->m_wallet_mutex};

            // Null when the argument was left out or given as null, which selects the trusted
            // balance. The empty string is a value and is refused like any other text but "*".
            const std::string* dummy{self.OptionalArg<const std::string*>("dummy")};
            if (dummy && *dummy != "*") {
                throw MakeJSONRPCError(JSONRPCErrorCode::MethodDeprecated,
                                       "dummy first argument must be excluded or set to \"*\".");
            }
            const int min_depth{dummy ? self.ArgValue<int>("minconf") : 1};
            const bool include_watchonly{IncludeWatchOnlyParam(request.params[2], *wallet)};
            const bool avoid_reuse{AvoidReuseParam(*wallet, request.params[3])};

            if (dummy) {
                // ComputeLedgerBalance has no parameter for reuse, so a request for it is turned
                // down instead of returning a sum that still contains the reused coins.
                if (avoid_reuse) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "getbalance avoid_reuse flag is not supported if dummy is set to \"*\"");
                }
                const unsigned int filter{ISMINE_SPENDABLE | (include_watchonly ? ISMINE_WATCHED : ISMINE_NO)};
                return AmountToJSON(ComputeLedgerBalance(*wallet, filter, min_depth));
            }
            // Tests the raw parameter, because the default of 1 would hide whether the caller
            // passed a minconf. An explicit null counts as not passed.
            if (!request.params[1].IsNull()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "getbalance minconf option is only currently supported if dummy is set to \"*\"");
            }
            // Zero is passed as the minimum depth, so trust alone decides what is counted;
            // min_depth belongs to the "*" branch.
            const WalletBalance balance{ComputeWalletBalance(*wallet, 0, avoid_reuse)};
            return AmountToJSON(balance.m_trusted + (include_watchonly ? balance.m_watch_only_trusted : 0));
        },
    };
}

RPCHelpMan getunconfirmedbalance()
{
    return RPCHelpMan{
        "getunconfirmedbalance",
        "DEPRECATED\nIdentical to getbalances().mine.untrusted_pending\n",
        {},
        RPCResult{Kind::Number, "", "The balance"},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilChainSynced();
            std::lock_guard lock{wallet->m_wallet_mutex};
            // Uses the same arguments as WalletBalancesJSON, which keeps this number equal to
            // "untrusted_pending" under "mine" in getbalances.
            return AmountToJSON(ComputeWalletBalance(*wallet, 0, true).m_untrusted_pending);
        },
    };
}

RPCHelpMan getbalances()
{
    // Works on its own copy of the shared members, so that adding "used" here does not also
    // document it for "watchonly".
    std::vector<RPCResult> mine{BalanceMembersDoc()};
    mine.emplace_back(Kind::StringAmount, "used", /*optional=*/true,
                      "(only present if avoid_reuse is set) balance from coins sent to addresses that were previously "
                      "spent from (potentially privacy violating)");
    return RPCHelpMan{
        "getbalances",
        std::string{"Returns an object with all balances in "} + CURRENCY_UNIT + ".\n",
        {},
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::Object, "mine", "balances from outputs that the wallet can sign", mine},
                      {Kind::Object, "watchonly", /*optional=*/true,
                       "watchonly balances (not present if wallet does not watch anything)", BalanceMembersDoc()},
                      LastProcessedBlockResultDoc(),
                  }},
        RpcExampleCli("getbalances", "") + RpcExampleCurl("getbalances", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilChainSynced();
            // One hold for both walks, so that "used" and the rest describe the same transactions.
            std::lock_guard lock{wallet->m_wallet_mutex};
            return WalletBalancesJSON(*wallet);
        },
    };
}

} // namespace wallet
