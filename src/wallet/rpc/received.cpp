/*
 * Adds up what the wallet's own outputs have received and lists it per address or per label. Both
 * commands share one handler, which waits for the chain, takes the wallet mutex and calls
 * ListReceived. That function walks the wallet's transactions into a map of tallies keyed by
 * destination, then lets the address book drive a ReceivedReport that looks addresses up in the
 * map. The map has to be complete before the first report entry and has to outlive the report,
 * which keeps a reference to it. A destination that was paid but has no address-book entry is
 * tallied and never shown.
 */
#include <wallet/rpc/received.h>

#include <addresstype.h>
#include <core_io.h>
#include <json/json_value.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <rpc/output_script.h>
#include <rpc/request.h>
#include <uint256.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

using Kind = RPCResult::Kind;

//! What one destination, or one label, has received.
struct ReceivedTally {
    CAmount amount{0};
    //! The smallest depth seen; the largest value stands for "no transaction", reported as 0.
    int confirmations{std::numeric_limits<int>::max()};
    std::vector<uint256> txids; //!< in the order counted, duplicates kept (two outputs of one payment)
    bool watch_only{false};
};

//! A destination the walk met, with its ownership asked once: a wallet's outputs pay few destinations many times.
struct SeenDestination {
    bool counted{false}; //!< its ownership passed the filter, so its outputs are in the tally
    ReceivedTally tally;
};

using DestinationTallies = std::map<CTxDestination, SeenDestination>;

int ReportedConfirmations(int confirmations)
{
    // Turning the starting value into 0 keeps the largest int out of the result. A payment still
    // unconfirmed, counted when minconf is 0, also reads 0, so the number alone does not tell it
    // from no payment.
    return confirmations == std::numeric_limits<int>::max() ? 0 : confirmations;
}

//! The two ways a tally becomes a result: per address-book address, or folded per label.
class ReceivedReport
{
public:
    ReceivedReport(const DestinationTallies& by_destination, bool by_label, bool include_empty)
        : m_by_destination{by_destination}, m_by_label{by_label}, m_include_empty{include_empty}
    {
    }

    void Add(const CTxDestination& dest, const std::string& label, bool is_change)
    {
        if (is_change) return;
        static const ReceivedTally empty;
        const auto found{m_by_destination.find(dest)};
        // A destination in the map may still be one the ownership filter rejected, so presence
        // alone is not enough. With include_empty such an address is reported from the empty
        // tally: amount 0, confirmations 0, no txids and no watch-only mark.
        const bool received{found != m_by_destination.end() && found->second.counted};
        if (!received && !m_include_empty) return;
        const ReceivedTally& tally{received ? found->second.tally : empty};
        if (m_by_label) {
            // The first address of a label creates its tally, so a label whose addresses got
            // nothing still gets a row when include_empty lets them through. Folding an empty
            // tally changes nothing: it adds 0, and its depth is the largest int, which cannot
            // lower the minimum.
            ReceivedTally& folded{m_by_label_tally[label]};
            folded.amount += tally.amount;
            folded.confirmations = std::min(folded.confirmations, tally.confirmations);
            // Any watch-only address marks the label, as its amounts add up and its confirmations take the least.
            folded.watch_only |= tally.watch_only;
            return;
        }
        JsonValue entry{JsonValue::Object};
        if (tally.watch_only) entry.PutMember("involvesWatchonly", true);
        entry.PutMember("address", EncodeAddress(dest));
        entry.PutMember("amount", AmountToJSON(tally.amount));
        entry.PutMember("confirmations", ReportedConfirmations(tally.confirmations));
        entry.PutMember("label", label);
        JsonValue txids{JsonValue::Array};
        for (const uint256& txid : tally.txids) txids.AppendElement(txid.GetHex());
        entry.PutMember("txids", std::move(txids));
        m_result.AppendElement(std::move(entry));
    }

    // Consumes the report: the result is moved out, so this is called once, on an rvalue. In the
    // address form the label map is empty and the loop adds nothing; in the label form the rows
    // come out in the map's string order.
    JsonValue Finish() &&
    {
        for (const auto& [label, tally] : m_by_label_tally) {
            JsonValue entry{JsonValue::Object};
            if (tally.watch_only) entry.PutMember("involvesWatchonly", true);
            entry.PutMember("amount", AmountToJSON(tally.amount));
            entry.PutMember("confirmations", ReportedConfirmations(tally.confirmations));
            entry.PutMember("label", label);
            m_result.AppendElement(std::move(entry));
        }
        return std::move(m_result);
    }

private:
    const DestinationTallies& m_by_destination;
    const bool m_by_label;
    const bool m_include_empty;
    std::map<std::string, ReceivedTally> m_by_label_tally;
    JsonValue m_result{JsonValue::Array};
};

RPCArg MinConfArg()
{
    return {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
            "The minimum number of confirmations before payments are included."};
}

RPCArg IncludeWatchOnlyArg()
{
    return {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
            "Whether to include watch-only addresses (see 'importaddress')"};
}

RPCArg ImmatureCoinbaseArg()
{
    return {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
            "Include immature coinbase transactions."};
}

//! Both listings are arrays of one kind of object.
RPCResult ListOfEntries(std::vector<RPCResult> members)
{
    return {Kind::Array, "", "", {{Kind::Object, "", "", std::move(members)}}};
}

RPCResult WatchOnlyResult()
{
    // Optional because the member is written only when it is true; an absent one means false.
    return {Kind::Bool, "involvesWatchonly", /*optional=*/true,
            "Only returns true if imported addresses were involved in transaction"};
}

RPCResult LabelResult()
{
    return {Kind::String, "label", "The label of the receiving address. The default label is \"\""};
}

RPCResult ConfirmationsResult()
{
    return {Kind::Number, "confirmations", "The number of confirmations of the most recent transaction included"};
}

//! Both handlers: the coinbase flag is read before the one hold of the wallet mutex that covers the whole walk.
RPCHelpMan::RPCMethodImpl ListReceivedHandler(bool by_label)
{
    return [by_label](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
        const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
        // The wait comes before the mutex is taken, as the validation thread needs that mutex to
        // hand over the blocks being waited for.
        wallet->WaitUntilChainSynced();
        // The address form has address_filter at index 3, which pushes the coinbase flag to 4; the
        // label form has no filter and keeps the flag at 3.
        const JsonValue& coinbase_arg{request.params[by_label ? 3 : 4]};
        const bool include_immature_coinbase{coinbase_arg.IsNull() ? false : coinbase_arg.AsBool()};
        std::lock_guard lock{wallet->m_wallet_mutex};
        return ListReceived(*wallet, request.params, by_label, include_immature_coinbase);
    };
}

} // namespace

JsonValue ListReceived(const CWallet& wallet, const JsonValue& params, bool by_label, bool include_immature_coinbase)
{
    const int min_depth{params[0].IsNull() ? 1 : params[0].AsInt<int>()};
    const bool include_empty{params[1].IsNull() ? false : params[1].AsBool()};
    const unsigned int filter{HistoryOwnershipFilter(params[2], wallet)};

    std::optional<CTxDestination> filter_dest;
    // The by_label test must come first: in that form params[3] is the coinbase flag, a boolean
    // and not text. An empty filter text counts as no filter, which lets a caller reach the fifth
    // parameter without naming an address.
    if (!by_label && !params[3].IsNull() && !params[3].get_str().empty()) {
        const std::string& text{params[3].get_str()};
        if (!IsValidAddress(text)) {
            throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "address_filter parameter was invalid");
        }
        filter_dest = DecodeAddress(text);
    }

    DestinationTallies by_destination;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth{wallet.TxDepthInMainChain(wtx)};
        // Depth 0 passes only with a minconf of 0 or less; with the default of 1 an unconfirmed
        // payment is skipped.
        if (depth < min_depth) continue;
        if (wtx.tx->IsCoinBase() && depth < 1) continue;
        if (!include_immature_coinbase && wallet.IsImmatureCoinbaseTx(wtx)) continue;
        for (const CTxOut& output : wtx.tx->vout) {
            CTxDestination dest;
            if (!DestinationFromScript(output.scriptPubKey, dest)) continue;
            // Compared before the ownership lookup, so with a filter only that one destination is
            // ever asked about or stored.
            if (filter_dest && *filter_dest != dest) continue;
            // try_emplace leaves an existing record alone, so first is true only for the first
            // output that pays dest. A destination that fails the ownership filter keeps its
            // record too, with counted false, and its later outputs are dropped without a new
            // lookup.
            const auto [seen, first]{by_destination.try_emplace(dest)};
            if (first) {
                const OwnershipType mine{wallet.DestinationOwnership(dest)};
                seen->second.counted = (mine & filter) != 0;
                seen->second.tally.watch_only = (mine & ISMINE_WATCHED) != 0;
            }
            if (!seen->second.counted) continue;
            ReceivedTally& tally{seen->second.tally};
            tally.amount += output.nValue;
            tally.confirmations = std::min(tally.confirmations, depth);
            tally.txids.push_back(txid.ToUint256());
        }
    }

    ReceivedReport report{by_destination, by_label, include_empty};
    if (filter_dest) {
        // A filter address that is not in the address book, or is there as change, gives no entry
        // and so an empty array, even with include_empty.
        const AddressBookEntry* entry{wallet.LookupAddressBookEntry(*filter_dest, /*allow_change=*/false)};
        if (entry) report.Add(*filter_dest, entry->m_label.value_or(""), /*is_change=*/false);
    } else {
        wallet.VisitAddressBook([&report](const CTxDestination& dest, const std::string& label, bool is_change,
                                          const std::optional<AddressPurpose>&) { report.Add(dest, label, is_change); });
    }
    return std::move(report).Finish();
}

// The argument order is a contract with the code that reads it by index: ListReceived takes 0 to 3
// and the handler takes the coinbase flag at 4.
RPCHelpMan listreceivedbyaddress()
{
    return RPCHelpMan{
        "listreceivedbyaddress",
        "\nList balances by receiving address.\n",
        {
            MinConfArg(),
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include addresses that haven't received any payments."},
            IncludeWatchOnlyArg(),
            {"address_filter", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
             "If present and non-empty, only return information on this address."},
            ImmatureCoinbaseArg(),
        },
        ListOfEntries({
            WatchOnlyResult(),
            {Kind::String, "address", "The receiving address"},
            {Kind::StringAmount, "amount",
             std::string{"The total amount in "} + CURRENCY_UNIT + " received by the address"},
            ConfirmationsResult(),
            LabelResult(),
            {Kind::Array,
             "txids",
             "",
             {{Kind::StringHex, "txid", "The ids of transactions received with the address"}}},
        }),
        RpcExampleCli("listreceivedbyaddress", "") + RpcExampleCli("listreceivedbyaddress", "6 true") +
            RpcExampleCli("listreceivedbyaddress", "6 true true \"\" true") +
            RpcExampleCurl("listreceivedbyaddress", "6, true, true") +
            RpcExampleCurl("listreceivedbyaddress", "6, true, true, \"" + ExampleAddress() + "\", true"),
        ListReceivedHandler(/*by_label=*/false),
    };
}

// The label form has no txids member: the fold keeps amount, depth and watch-only mark but drops
// the transaction ids.
RPCHelpMan listreceivedbylabel()
{
    return RPCHelpMan{
        "listreceivedbylabel",
        "\nList received transactions by label.\n",
        {
            MinConfArg(),
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include labels that haven't received any payments."},
            IncludeWatchOnlyArg(),
            ImmatureCoinbaseArg(),
        },
        ListOfEntries({
            WatchOnlyResult(),
            {Kind::StringAmount, "amount", "The total amount received by addresses with this label"},
            ConfirmationsResult(),
            LabelResult(),
        }),
        RpcExampleCli("listreceivedbylabel", "") + RpcExampleCli("listreceivedbylabel", "6 true") +
            RpcExampleCurl("listreceivedbylabel", "6, true, true, true"),
        ListReceivedHandler(/*by_label=*/true),
    };
}

} // namespace wallet
