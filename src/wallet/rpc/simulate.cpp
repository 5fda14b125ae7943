// simulaterawtransaction: the wallet balance change of raw transactions applied in order, none of them signed or
// sent. Later transactions may spend outputs of earlier ones; nothing in the wallet or the node changes.

#include <wallet/rpc/simulate.h>

#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

const std::string OUTPUT_VALUE_OUT_OF_RANGE{"Transaction output value out of range"};

/** change + delta, refused rather than wrapped: the values come from untrusted hex. */
CAmount AddChecked(CAmount change, CAmount delta)
{
    CAmount sum;
    if (__builtin_add_overflow(change, delta, &sum)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, OUTPUT_VALUE_OUT_OF_RANGE);
    }
    return sum;
}

/** Each output value, and their total, within the money range. */
void CheckOutputValues(const CMutableTransaction& mtx)
{
    CAmount total{0};
    for (const CTxOut& out : mtx.vout) {
        if (!MoneyRange(out.nValue)) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, OUTPUT_VALUE_OUT_OF_RANGE);
        }
        total += out.nValue; // two values of the range cannot overflow
        if (!MoneyRange(total)) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, OUTPUT_VALUE_OUT_OF_RANGE);
    }
}

} // namespace

RPCHelpMan simulaterawtransaction()
{
    return RPCHelpMan{
        "simulaterawtransaction",
        "\nCalculate the balance change resulting in the signing and broadcasting of the given transaction(s).\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Optional::OMITTED, "An array of hex strings of raw transactions.\n",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, ""}}},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "",
             {{"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
               "Whether to include watch-only addresses (see RPC importaddress)"}}},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {{Kind::StringAmount, "balance_change", "The wallet balance change (negative means decrease)."}}},
        RpcExampleCli("simulaterawtransaction", "[\"myhex\"]") +
            RpcExampleCurl("simulaterawtransaction", "[\"myhex\"]"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            std::lock_guard lock{wallet.m_wallet_mutex};

            JsonValue include_watchonly;
            const JsonValue* options{self.OptionalArg<const JsonValue*>("options")};
            if (options && options->IsObject()) {
                CheckObjectKeys(*options, {{"include_watchonly", {false, JsonValue::Bool}}}, /*allow_null=*/true,
                                /*strict=*/true);
                include_watchonly = options->LookupKey("include_watchonly");
            }
            unsigned int filter{ISMINE_SPENDABLE};
            if (IncludeWatchOnlyParam(include_watchonly, wallet)) filter |= ISMINE_WATCHED;

            // Left out, the list is null and reading it as an array fails with its kind error.
            const JsonValue null_arg;
            const JsonValue* txs_arg{self.OptionalArg<const JsonValue*>("rawtxs")};
            const JsonValue& txs{(txs_arg ? *txs_arg : null_arg).AsArray()};
            CAmount changes{0};
            std::map<COutPoint, CAmount> new_utxos; // outputs of earlier transactions not spent yet, as counted
            std::set<COutPoint> spent;

            for (size_t i = 0; i < txs.Size(); ++i) {
                CMutableTransaction mtx;
                if (!DecodeHexTransaction(mtx, txs[i].get_str(), /*try_no_witness=*/true, /*try_witness=*/true)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                                           "Transaction hex string decoding failure.");
                }
                CheckOutputValues(mtx);

                std::map<COutPoint, Coin> coins;
                for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
                wallet.chain().lookupCoins(coins);

                for (const CTxIn& txin : mtx.vin) {
                    const COutPoint& outpoint{txin.prevout};
                    if (spent.contains(outpoint)) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                               "Transaction(s) are spending the same output more than once");
                    }
                    if (const auto it{new_utxos.find(outpoint)}; it != new_utxos.end()) {
                        changes = AddChecked(changes, -it->second);
                        new_utxos.erase(it);
                    } else {
                        if (coins.at(outpoint).IsSpent()) {
                            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                                   "One or more transaction inputs are missing or have been spent "
                                                   "already");
                        }
                        changes = AddChecked(changes, -wallet.GetInputDebit(txin, filter));
                    }
                    spent.insert(outpoint);
                }

                const Txid txid{mtx.ComputeTxid()};
                for (uint32_t n = 0; n < mtx.vout.size(); ++n) {
                    const CTxOut& out{mtx.vout[n]};
                    const CAmount credit{(wallet.OutputOwnership(out) & filter) ? out.nValue : 0};
                    new_utxos[COutPoint{txid, n}] = credit;
                    changes = AddChecked(changes, credit);
                }
            }

            JsonValue result{JsonValue::Object};
            result.AppendMember("balance_change", AmountToJSON(changes));
            return result;
        },
    };
}

} // namespace wallet
