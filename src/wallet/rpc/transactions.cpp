// The wallet-transaction record shared by the history commands, and "gettransaction" and "listtransactions".
// Depths come from the wallet's own view of the chain; the node is asked only for a confirmed record's block time
// and an unconfirmed record's replaceability. Also the commands that change history: "rescanblockchain",
// "abortrescan" and "abandontransaction".

#include <wallet/rpc/transactions.h>

#include <core_io.h>
#include <init/option_constants.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <util/check.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace wallet {

namespace {

using Kind = RPCResult::Kind;
using interfaces::FoundBlock;

const std::string EXAMPLE_TXID{"\"6e2c9a0f4b7d13e58c0a6f2d9b4e71c3a5f08d6e2b9c4a17f3e5d0b8c6a2e49\""};

JsonValue TxidArray(const std::set<Txid>& txids)
{
    JsonValue array{JsonValue::Array};
    array.ReserveElements(txids.size());
    for (const Txid& txid : txids) array.AppendElement(txid.GetHex());
    return array;
}

std::string ReplaceabilityText(const CWallet& wallet, const CWalletTx& wtx, int depth)
{
    // A mined transaction cannot be replaced any more, whatever it signalled.
    if (depth >= 1) return "no";
    switch (wallet.chain().signalsReplaceability(*wtx.tx)) {
    case ReplaceabilityState::Unknown:
        return "unknown";
    case ReplaceabilityState::Replaceable:
        return "yes";
    case ReplaceabilityState::Final:
        break;
    }
    return "no";
}

//! The label of the destination's address-book entry; change entries have none.
std::optional<std::string> EntryLabel(const CWallet& wallet, const CTxDestination& dest)
{
    const AddressBookEntry* entry{wallet.LookupAddressBookEntry(dest)};
    if (!entry) return std::nullopt;
    return entry->m_label.value_or("");
}

bool InvolvesWatchOnly(const CWallet& wallet, bool tx_from_watch_only, const CTxDestination& dest)
{
    return tx_from_watch_only || (wallet.DestinationOwnership(dest) & ISMINE_WATCHED);
}

/** The entries of one record, each handed to append as a finished object. */
template <typename Append>
void ForEachTransactionEntry(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form,
                             unsigned int filter, const std::optional<std::string>& label_filter, bool include_change,
                             ParentDescriptorTexts* descriptor_texts, Append&& append)
{
    std::vector<OutputEntry> received;
    std::vector<OutputEntry> sent;
    CAmount fee{0};
    wtx.GetAmounts(wallet, received, sent, fee, filter, include_change);
    const bool from_watch_only{CachedTxIsFromWallet(wallet, wtx, ISMINE_WATCHED)};

    // A label names incoming payments only: what the wallet sent has no label of its own to match.
    if (!label_filter) {
        for (const OutputEntry& output : sent) {
            JsonValue entry{JsonValue::Object};
            if (InvolvesWatchOnly(wallet, from_watch_only, output.destination)) {
                entry.AppendMember("involvesWatchonly", true);
            }
            AddAddressIfEncodable(entry, output.destination);
            entry.AppendMember("category", "send");
            entry.AppendMember("amount", AmountToJSON(-output.amount));
            if (auto label{EntryLabel(wallet, output.destination)}) entry.AppendMember("label", std::move(*label));
            entry.AppendMember("vout", output.vout);
            entry.AppendMember("fee", AmountToJSON(-fee));
            if (long_form) WalletTxToJSON(wallet, wtx, entry);
            entry.AppendMember("abandoned", wtx.isAbandoned());
            append(std::move(entry));
        }
    }

    if (received.empty()) return;
    const int depth{wallet.TxDepthInMainChain(wtx)};
    if (depth < min_depth) return;
    std::optional<ParentDescriptorTexts> own_texts;
    if (!descriptor_texts) descriptor_texts = &own_texts.emplace(wallet);
    for (const OutputEntry& output : received) {
        const std::optional<std::string> label{EntryLabel(wallet, output.destination)};
        if (label_filter && (!label || *label != *label_filter)) continue;
        JsonValue entry{JsonValue::Object};
        if (InvolvesWatchOnly(wallet, from_watch_only, output.destination)) {
            entry.AppendMember("involvesWatchonly", true);
        }
        AddAddressIfEncodable(entry, output.destination);
        descriptor_texts->Add(wtx.tx->vout.at(output.vout).scriptPubKey, entry);
        const char* category{"receive"};
        if (wtx.IsCoinBase()) {
            if (depth < 1) {
                category = "orphan";
            } else if (wallet.IsImmatureCoinbaseTx(wtx)) {
                category = "immature";
            } else {
                category = "generate";
            }
        }
        entry.AppendMember("category", category);
        entry.AppendMember("amount", AmountToJSON(output.amount));
        if (label) entry.AppendMember("label", *label);
        entry.AppendMember("vout", output.vout);
        entry.AppendMember("abandoned", wtx.isAbandoned());
        if (long_form) WalletTxToJSON(wallet, wtx, entry);
        append(std::move(entry));
    }
}

RPCResult EntryCategoryDoc()
{
    return {Kind::String, "category",
            "The transaction category.\n"
            "\"send\"                  Transactions sent.\n"
            "\"receive\"               Non-coinbase transactions received.\n"
            "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
            "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
            "\"orphan\"                Orphaned coinbase transactions received."};
}

RPCResult SendFeeDoc(const std::string& description)
{
    return {Kind::StringAmount, "fee", /*optional=*/true, description};
}

RPCResult AbandonedDoc()
{
    return {Kind::Bool, "abandoned", "'true' if the transaction has been abandoned (inputs are respendable)."};
}

RPCResult InvolvesWatchonlyDoc()
{
    return {Kind::Bool, "involvesWatchonly", /*optional=*/true,
            "Only returns true if imported addresses were involved in transaction."};
}

RPCResult ParentDescsDoc()
{
    return {Kind::Array, "parent_descs", /*optional=*/true,
            "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
            {{Kind::String, "desc", "The descriptor string."}}};
}

} // namespace

unsigned int HistoryOwnershipFilter(const JsonValue& include_watchonly, const CWallet& wallet)
{
    unsigned int filter{ISMINE_SPENDABLE};
    if (IncludeWatchOnlyParam(include_watchonly, wallet)) filter |= ISMINE_WATCHED;
    return filter;
}

void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, JsonValue& entry)
{
    interfaces::Chain& chain{wallet.chain()};
    const int depth{wallet.TxDepthInMainChain(wtx)};
    if (depth >= 1 && wallet.IsConfirmationAssumed(wtx)) {
        entry.PutMember("confirmations", 0);
        entry.PutMember("confirmations_assumed", depth);
    } else {
        entry.PutMember("confirmations", depth);
    }
    if (wtx.IsCoinBase()) entry.PutMember("generated", true);
    if (const auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)}) {
        entry.PutMember("blockhash", conf->confirmed_block_hash.GetHex());
        entry.PutMember("blockheight", conf->confirmed_block_height);
        entry.PutMember("blockindex", conf->index_in_block);
        int64_t block_time{0};
        CHECK_NONFATAL(chain.findBlock(conf->confirmed_block_hash, FoundBlock().time(block_time)));
        entry.PutMember("blocktime", block_time);
    } else {
        entry.PutMember("trusted", IsTrustedWalletTx(wallet, wtx));
        entry.PutMember("in_mempool", wtx.InMempool());
    }
    entry.PutMember("txid", wtx.GetHash().GetHex());
    entry.PutMember("wtxid", wtx.GetWitnessHash().GetHex());
    entry.PutMember("walletconflicts", TxidArray(wallet.CollectTxConflicts(wtx)));
    entry.PutMember("mempoolconflicts", TxidArray(wtx.m_mempool_conflicts));
    entry.PutMember("time", wtx.EffectiveTime());
    entry.PutMember("timereceived", int64_t{wtx.m_time_received});
    entry.PutMember("bip125-replaceable", ReplaceabilityText(wallet, wtx, depth));
    for (const auto& [key, value] : wtx.mapValue) entry.PutMember(key, value);
}

void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form,
                              std::vector<JsonValue>& entries, unsigned int filter,
                              const std::optional<std::string>& label_filter, bool include_change,
                              ParentDescriptorTexts* descriptor_texts)
{
    ForEachTransactionEntry(wallet, wtx, min_depth, long_form, filter, label_filter, include_change,
                            descriptor_texts, [&](JsonValue&& entry) {
                                // Held as its text once complete: listing a large wallet holds one entry's tree at
                                // a time.
                                entries.push_back(JsonValue::Compacted(std::move(entry)));
                            });
}

void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form,
                              JsonValue& entries, unsigned int filter, const std::optional<std::string>& label_filter,
                              bool include_change, ParentDescriptorTexts* descriptor_texts)
{
    ForEachTransactionEntry(wallet, wtx, min_depth, long_form, filter, label_filter, include_change,
                            descriptor_texts, [&](JsonValue&& entry) { entries.AppendElement(std::move(entry)); });
}

std::vector<RPCResult> WalletTxResultFields()
{
    const std::string epoch{server_options::UNIX_EPOCH_TIME};
    return {
        {Kind::Number, "confirmations",
         "The number of confirmations for the transaction. Negative confirmations means the\ntransaction "
         "conflicted that many blocks ago."},
        {Kind::Number, "confirmations_assumed", /*optional=*/true,
         "The number of unverified confirmations for the transaction (eg, in an assumed-valid UTXO set)."},
        {Kind::Bool, "generated", /*optional=*/true, "Only present if the transaction's only input is a coinbase one."},
        {Kind::Bool, "trusted", /*optional=*/true,
         "Whether we consider the transaction to be trusted and safe to spend from.\nOnly present when the "
         "transaction has 0 confirmations (or negative confirmations, if conflicted)."},
        {Kind::Bool, "in_mempool", /*optional=*/true,
         "True if the transaction is in this node's memory pool. Only present on unconfirmed transactions."},
        {Kind::StringHex, "blockhash", /*optional=*/true, "The block hash containing the transaction."},
        {Kind::Number, "blockheight", /*optional=*/true, "The block height containing the transaction."},
        {Kind::Number, "blockindex", /*optional=*/true,
         "The index of the transaction in the block that includes it."},
        {Kind::NumberTime, "blocktime", /*optional=*/true, "The block time expressed in " + epoch + "."},
        {Kind::StringHex, "txid", "The transaction id."},
        {Kind::StringHex, "wtxid", "The hash of serialized transaction, including witness data."},
        {Kind::Array, "walletconflicts",
         "Confirmed transactions that have been detected by the wallet to conflict with this transaction.",
         {{Kind::StringHex, "txid", "The transaction id."}}},
        {Kind::StringHex, "replaced_by_txid", /*optional=*/true,
         "Only if 'category' is 'send'. The txid if this tx was replaced."},
        {Kind::StringHex, "replaces_txid", /*optional=*/true,
         "Only if 'category' is 'send'. The txid if this tx replaces another."},
        {Kind::Array, "mempoolconflicts",
         "Transactions in the mempool that directly conflict with either this transaction or an ancestor "
         "transaction",
         {{Kind::StringHex, "txid", "The transaction id."}}},
        {Kind::String, "to", /*optional=*/true, "If a comment to is associated with the transaction."},
        {Kind::NumberTime, "time", "The transaction time expressed in " + epoch + "."},
        {Kind::NumberTime, "timereceived", "The time received expressed in " + epoch + "."},
        {Kind::String, "comment", /*optional=*/true,
         "If a comment is associated with the transaction, only present if not empty."},
        {Kind::String, "bip125-replaceable",
         "(\"yes|no|unknown\") Whether this transaction signals BIP125 replaceability or has an unconfirmed "
         "ancestor signaling BIP125 replaceability.\nMay be unknown for unconfirmed transactions not in the "
         "mempool because their unconfirmed ancestors are unknown."},
        ParentDescsDoc(),
    };
}

std::vector<RPCResult> ListedEntryResultFields(bool label_last)
{
    const RPCResult label{Kind::String, "label", /*optional=*/true, "A comment for the address/transaction, if any"};
    std::vector<RPCResult> fields{
        InvolvesWatchonlyDoc(),
        {Kind::String, "address", /*optional=*/true,
         "The vellnor address of the transaction (not returned if the output does not have an address, e.g. "
         "OP_RETURN null data)."},
        EntryCategoryDoc(),
        {Kind::StringAmount, "amount",
         std::string{"The amount in "} + CURRENCY_UNIT +
             ". This is negative for the 'send' category, and is positive\nfor all other categories"},
    };
    if (!label_last) fields.push_back(label);
    fields.push_back({Kind::Number, "vout", "the vout value"});
    fields.push_back(SendFeeDoc(std::string{"The amount of the fee in "} + CURRENCY_UNIT +
                                ". This is negative and only available for the\n'send' category of transactions."));
    for (RPCResult& field : WalletTxResultFields()) fields.push_back(std::move(field));
    fields.push_back(AbandonedDoc());
    if (label_last) fields.push_back(label);
    return fields;
}

void AddAddressIfEncodable(JsonValue& entry, const CTxDestination& dest)
{
    if (IsValidDestination(dest)) entry.PutMember("address", EncodeAddress(dest));
}

RPCHelpMan gettransaction()
{
    const std::string fee_head{std::string{"The amount of the fee in "} + CURRENCY_UNIT};
    std::vector<RPCResult> members{
        {Kind::StringAmount, "amount", std::string{"The amount in "} + CURRENCY_UNIT},
        SendFeeDoc(fee_head + ". This is negative and only available for the\n'send' category of transactions."),
    };
    for (RPCResult& field : WalletTxResultFields()) members.push_back(std::move(field));
    members.push_back(
        {Kind::Array, "details", "",
         {
             {Kind::Object, "", "",
              {
                  InvolvesWatchonlyDoc(),
                  {Kind::String, "address", /*optional=*/true, "The vellnor address involved in the transaction."},
                  EntryCategoryDoc(),
                  {Kind::StringAmount, "amount", std::string{"The amount in "} + CURRENCY_UNIT},
                  {Kind::String, "label", /*optional=*/true, "A comment for the address/transaction, if any"},
                  {Kind::Number, "vout", "the vout value"},
                  SendFeeDoc(fee_head +
                             ". This is negative and only available for the \n'send' category of transactions."),
                  AbandonedDoc(),
                  ParentDescsDoc(),
              }},
         }});
    members.push_back({Kind::StringHex, "hex", "Raw data for transaction"});
    members.push_back({Kind::Object, "decoded", /*optional=*/true,
                       "The decoded transaction (only present when `verbose` is passed)",
                       {{Kind::Elision, "",
                         "Equivalent to the RPC decoderawtransaction method, or the RPC getrawtransaction method "
                         "when `verbose` is passed."}}});
    members.push_back(LastProcessedBlockResultDoc());

    return RPCHelpMan{
        "gettransaction",
        "\nGet detailed information about in-wallet transaction <txid>\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Optional::NO, "The transaction id"},
            {"include_watchonly", RPCArg::Type::BOOL,
             RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
             "Whether to include watch-only addresses in balance calculation and details[]"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include a `decoded` field containing the decoded transaction (equivalent to RPC "
             "decoderawtransaction)"},
        },
        RPCResult{Kind::Object, "", "", std::move(members)},
        RpcExampleCli("gettransaction", EXAMPLE_TXID) + RpcExampleCli("gettransaction", EXAMPLE_TXID + " true") +
            RpcExampleCli("gettransaction", EXAMPLE_TXID + " false true") +
            RpcExampleCurl("gettransaction", EXAMPLE_TXID),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The caller may know of a block that confirms the transaction.
            wallet->WaitUntilChainSynced();
            std::lock_guard lock{wallet->m_wallet_mutex};
            const JsonValue& params{request.params};

            const Txid txid{Txid::FromUint256(ParseHash256Param(params[0], "txid"))};
            const unsigned int filter{HistoryOwnershipFilter(params[1], *wallet)};
            const bool verbose{params[2].IsNull() ? false : params[2].AsBool()};

            const CWalletTx* wtx{wallet->GetWalletTx(txid)};
            if (!wtx) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid or non-wallet transaction id");
            }

            const CAmount credit{CachedTxCredit(*wallet, *wtx, filter)};
            const CAmount debit{CachedTxDebit(*wallet, *wtx, filter)};
            const bool from_wallet{CachedTxIsFromWallet(*wallet, *wtx, filter)};
            // Outputs the wallet paid for but does not own left it; what it paid beyond the outputs is the fee.
            const CAmount value_out{from_wallet ? wtx->tx->GetValueOut() : 0};
            const CAmount fee{from_wallet ? value_out - debit : 0};
            const CAmount amount{from_wallet ? credit - value_out : credit - debit};

            JsonValue result{JsonValue::Object};
            result.PutMember("amount", AmountToJSON(amount));
            if (from_wallet) result.PutMember("fee", AmountToJSON(fee));
            WalletTxToJSON(*wallet, *wtx, result);

            JsonValue details{JsonValue::Array};
            AppendTransactionEntries(*wallet, *wtx, /*min_depth=*/0, /*long_form=*/false, details, filter,
                                     /*label_filter=*/std::nullopt, /*include_change=*/false);
            result.PutMember("details", std::move(details));
            result.PutMember("hex", EncodeHexTransaction(*wtx->tx));
            if (verbose) {
                JsonValue decoded{JsonValue::Object};
                TxToUniv(*wtx->tx, uint256{}, decoded, /*include_hex=*/false, /*undo=*/nullptr,
                         TxVerbosity::SHOW_DETAILS);
                result.PutMember("decoded", std::move(decoded));
            }
            AddLastProcessedBlockInfo(result, *wallet);
            return result;
        },
    };
}

RPCHelpMan listtransactions()
{
    return RPCHelpMan{
        "listtransactions",
        "\nIf a label name is provided, this will return only incoming transactions paying to addresses with the "
        "specified label.\n\nReturns up to 'count' most recent transactions skipping the first 'from' "
        "transactions.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
             "If set, should be a valid label name to return only incoming transactions\nwith the specified label, "
             "or \"*\" to disable filtering and return all transactions."},
            {"count", RPCArg::Type::NUM, RPCArg::Default{10}, "The number of transactions to return"},
            {"skip", RPCArg::Type::NUM, RPCArg::Default{0}, "The number of transactions to skip"},
            {"include_watchonly", RPCArg::Type::BOOL,
             RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
             "Include transactions to watch-only addresses (see 'importaddress')"},
        },
        RPCResult{Kind::Array, "", "", {{Kind::Object, "", "", ListedEntryResultFields(/*label_last=*/false)}}},
        "\nList the most recent 10 transactions in the systems\n" + RpcExampleCli("listtransactions", "") +
            "\nList transactions 100 to 120\n" + RpcExampleCli("listtransactions", "\"*\" 20 100") +
            "\nAs a JSON-RPC call\n" + RpcExampleCurl("listtransactions", "\"*\", 20, 100"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilChainSynced();
            const JsonValue& params{request.params};

            std::optional<std::string> label_filter;
            if (!params[0].IsNull() && params[0].get_str() != "*") {
                label_filter = LabelFromParam(params[0]);
                if (label_filter->empty()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Label argument must be a valid label name or \"*\".");
                }
            }
            const int count{params[1].IsNull() ? 10 : params[1].AsInt<int>()};
            const int skip{params[2].IsNull() ? 0 : params[2].AsInt<int>()};
            const unsigned int filter{HistoryOwnershipFilter(params[3], *wallet)};
            if (count < 0) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Negative count");
            if (skip < 0) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Negative from");

            // Both are at most INT_MAX: their sum is kept in 64 bits.
            const int64_t wanted{int64_t{count} + skip};
            std::vector<JsonValue> entries;
            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                ParentDescriptorTexts descriptor_texts{*wallet};
                for (auto it{wallet->m_tx_ordered.rbegin()}; it != wallet->m_tx_ordered.rend(); ++it) {
                    AppendTransactionEntries(*wallet, *it->second, /*min_depth=*/0, /*long_form=*/true, entries,
                                             filter, label_filter, /*include_change=*/false, &descriptor_texts);
                    if (int64_t(entries.size()) >= wanted) break;
                }
            }

            const size_t n{entries.size()};
            const size_t from{std::min<size_t>(size_t(skip), n)};
            const size_t take{std::min<size_t>(size_t(count), n - from)};
            JsonValue result{JsonValue::Array};
            result.ReserveElements(take);
            for (size_t i = from + take; i > from; --i) result.AppendElement(std::move(entries[i - 1]));
            return result;
        },
    };
}

namespace {

const std::string SCANNING_PROGRESS_NOTE{"Note: Use \"getwalletinfo\" to query the scanning progress.\n"};

/** Why the node cannot hand over every block of the range, in the order a user can act on it. */
std::string MissingBlocksMessage(interfaces::Chain& chain, int32_t start_height)
{
    if (chain.hasPrunedBlocks()) {
        const std::optional<int32_t> prune_height{chain.pruneHeight()};
        if (prune_height && *prune_height >= start_height) {
            return "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.";
        }
    }
    if (chain.hasAssumedValidChain()) {
        return "Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background sync. Check "
               "logs or getchainstates RPC for assumeutxo background sync progress and try again later.";
    }
    return "Failed to rescan unavailable blocks, potentially caused by data corruption. If the issue persists you "
           "may want to reindex (see -reindex option).";
}

} // namespace

RPCHelpMan rescanblockchain()
{
    return RPCHelpMan{
        "rescanblockchain",
        "\nRescan the local blockchain for wallet related transactions.\n" + SCANNING_PROGRESS_NOTE +
            "The rescan is significantly faster when used on a descriptor wallet\n"
            "and block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
             "the last block height that should be scanned. If none is provided it will rescan up to the tip at "
             "return time of this call."},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::Number, "start_height",
                       "The block height where the rescan started (the requested height or 0)"},
                      {Kind::Number, "stop_height",
                       "The height of the last rescanned block. May be null in rare cases if there was a reorg and "
                       "the call didn't scan any blocks because they were already scanned in the background."},
                  }},
        RpcExampleCli("rescanblockchain", "100000 120000") + RpcExampleCurl("rescanblockchain", "100000, 120000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilChainSynced();

            // Reserved before any lock, so that a second rescan is refused at once instead of queuing behind this
            // one. The passphrase flag refuses walletlock and passphrase changes until the scan is over.
            WalletRescanReserver reserver{*wallet};
            if (!reserver.TryReserve(/*with_passphrase=*/true)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Held through the scan: a relock that falls due meanwhile leaves the HTTP event loop at once and locks
            // the wallet only when this command lets go, so the scan never loses the keys it may need halfway.
            std::lock_guard relock{wallet->m_relock_mutex};

            const JsonValue& params{request.params};
            int32_t start_height{0};
            std::optional<int32_t> stop_height;
            uint256 start_block;
            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                RequireUnlockedWallet(*wallet);
                const int32_t tip_height{wallet->GetLastBlockHeight()};

                if (!params[0].IsNull()) start_height = params[0].AsInt<int32_t>();
                if (start_height < 0 || start_height > tip_height) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid start_height");
                }
                if (!params[1].IsNull()) {
                    stop_height = params[1].AsInt<int32_t>();
                    if (*stop_height < 0 || *stop_height > tip_height) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid stop_height");
                    }
                    if (*stop_height < start_height) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                               "stop_height must be greater than start_height");
                    }
                }

                interfaces::Chain& chain{wallet->chain()};
                if (!chain.hasBlockRange(wallet->GetLastBlockHash(), start_height, stop_height)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, MissingBlocksMessage(chain, start_height));
                }
                CHECK_NONFATAL(chain.findAncestorByHeight(wallet->GetLastBlockHash(), start_height,
                                                          FoundBlock().hash(start_block)));
            }

            // As an import's scan, the scan holds the stored best block below its first block until it has
            // finished, so that a kill, the shutdown or a full disk leaves the next load to scan the rest; the hold
            // is in the file before the first block is read, or nothing is scanned. A node that has pruned could
            // not serve that load the blocks: there the stored best block stays where it is, and the caller is told
            // where to scan again.
            const bool keeps_hold{!wallet->chain().hasPrunedBlocks()};
            using Resume = CWallet::ScanResult::Resume;
            const Resume resume{keeps_hold ? Resume::NEXT_LOAD : Resume::RESCAN_AGAIN};
            if (keeps_hold) {
                wallet->HoldBestBlockForScanAt(start_height, reserver);
                WalletBatch batch{wallet->GetWalletDatabase()};
                if (!wallet->StoreScanHold(batch)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                           "Error: the wallet file could not be written (is the disk full?); nothing "
                                           "was scanned.");
                }
            }

            // Without the wallet lock: the scan takes it block by block, so other requests and chain notifications
            // go on meanwhile.
            const CWallet::ScanResult result{wallet->ScanForWalletTransactions(
                start_block, start_height, stop_height, reserver, /*update_existing=*/true, keeps_hold)};
            if (result.stopped_by_shutdown) {
                // The scan kept its hold for the rest of the run, in the file already: moved up to where it got, or
                // where it stood when that write failed.
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, result.ShutdownMessage(resume));
            }
            switch (result.status) {
            case CWallet::ScanResult::SUCCESS:
                break;
            case CWallet::ScanResult::FAILURE:
                // A write the disk had no room for is the wallet's failure, not the chain's.
                throw MakeJSONRPCError(result.failure == CWallet::ScanResult::Failure::NOT_WRITTEN
                                           ? JSONRPCErrorCode::WalletError
                                           : JSONRPCErrorCode::MiscError,
                                       result.FailureMessage(resume));
            case CWallet::ScanResult::USER_ABORT:
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Rescan aborted.");
            }

            JsonValue response{JsonValue::Object};
            response.PutMember("start_height", start_height);
            response.PutMember("stop_height", result.last_scanned_block_height
                                                  ? JsonValue{*result.last_scanned_block_height}
                                                  : JsonValue{});
            return response;
        },
    };
}

RPCHelpMan abortrescan()
{
    return RPCHelpMan{
        "abortrescan",
        "\nStops current wallet rescan triggered by an RPC call, e.g. by an importprivkey call.\n" +
            SCANNING_PROGRESS_NOTE,
        {},
        RPCResult{Kind::Bool, "", "Whether the abort was successful"},
        "\nImport a private key\n" + RpcExampleCli("importprivkey", "\"mykey\"") +
            "\nAbort the running wallet rescan\n" + RpcExampleCli("abortrescan", "") + "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("abortrescan", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // No wallet lock and no wait: the scan runs on another worker thread and reads the request block by
            // block. Only the first of two racing aborts reports that it stopped the scan.
            return wallet->RequestRescanAbort();
        },
    };
}

RPCHelpMan abandontransaction()
{
    return RPCHelpMan{
        "abandontransaction",
        "\nMark in-wallet transaction <txid> as abandoned\n"
        "This will mark this transaction and all its in-wallet descendants as abandoned which will allow\n"
        "for their inputs to be respent.  It can be used to replace \"stuck\" or evicted transactions.\n"
        "It only works on transactions which are not included in a block and are not currently in the mempool.\n"
        "It has no effect on transactions which are already abandoned.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("abandontransaction", EXAMPLE_TXID) + RpcExampleCurl("abandontransaction", EXAMPLE_TXID),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The caller may know of a block or mempool entry that makes the transaction ineligible.
            wallet->WaitUntilChainSynced();
            std::lock_guard lock{wallet->m_wallet_mutex};
            const Txid txid{Txid::FromUint256(ParseHash256Param(request.params[0], "txid"))};
            // Checked here: the wallet core treats an unknown id as a broken invariant.
            if (!wallet->mapWallet.contains(txid)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid or non-wallet transaction id");
            }
            if (!wallet->AbandonTransactionById(txid)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       "Transaction not eligible for abandonment");
            }
            return JsonValue{};
        },
    };
}

} // namespace wallet
