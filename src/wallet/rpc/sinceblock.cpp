#include <wallet/rpc/sinceblock.h>

#include <interfaces/chain.h>
#include <json/json_value.h>
#include <primitives/block.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <uint256.h>
#include <util/check.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

namespace {

using Kind = RPCResult::Kind;
using interfaces::FoundBlock;

//! Detached transactions are listed whatever their depth, conflicted ones included.
constexpr int32_t REMOVED_MIN_DEPTH{-100000000};

} // namespace

RPCHelpMan listsinceblock()
{
    const std::string example_hash{"\"4f0b7e2d9a16c53e8b0d4a7f2c69e1b35d8a0c4e7f2b9d61a3c5e08f7b2d4c96\""};
    return RPCHelpMan{
        "listsinceblock",
        "\nGet all transactions in blocks since block [blockhash], or all transactions if omitted.\n"
        "If \"blockhash\" is no longer a part of the main chain, transactions from the fork point onward are "
        "included.\n"
        "Additionally, if include_removed is set, transactions affecting the wallet which were removed are returned "
        "in the \"removed\" array.\n",
        {
            {"blockhash", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
             "If set, the block hash to list transactions since, otherwise list all transactions."},
            {"target_confirmations", RPCArg::Type::NUM, RPCArg::Default{1},
             "Return the nth block hash from the main chain. e.g. 1 would mean the best block hash. Note: this is "
             "not used as a filter, but only affects [lastblock] in the return value"},
            {"include_watchonly", RPCArg::Type::BOOL,
             RPCArg::DefaultHint{"true for watch-only wallets, otherwise false"},
             "Include transactions to watch-only addresses (see 'importaddress')"},
            {"include_removed", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Show transactions that were removed due to a reorg in the \"removed\" array\n(not guaranteed to work "
             "on pruned nodes)"},
            {"include_change", RPCArg::Type::BOOL, RPCArg::Default{false}, "Also add entries for change outputs.\n"},
            {"label", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
             "Return only incoming transactions paying to addresses with the specified label.\n"},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::Array,
                       "transactions",
                       "",
                       {{Kind::Object, "", "", ListedEntryResultFields(/*label_last=*/true)}}},
                      {Kind::Array,
                       "removed",
                       /*optional=*/true,
                       "<structure is the same as \"transactions\" above, only present if include_removed=true>\n"
                       "Note: transactions that were re-added in the active chain will appear as-is in this array, "
                       "and may thus have a positive confirmation count.",
                       {{Kind::Elision, "", ""}}},
                      {Kind::StringHex, "lastblock",
                       "The hash of the block (target_confirmations-1) from the best block on the main chain, or the "
                       "genesis hash if the referenced block does not exist yet. This is typically used to feed back "
                       "into listsinceblock the next time you call it. So you would generally use a "
                       "target_confirmations of say 6, so you will be continually re-notified of transactions until "
                       "they've reached 6 confirmations plus any new ones"},
                  }},
        RpcExampleCli("listsinceblock", "") + RpcExampleCli("listsinceblock", example_hash + " 6") +
            RpcExampleCurl("listsinceblock", example_hash + ", 6"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // Results cover at least the tip as it was when the request arrived.
            pwallet->WaitUntilChainSynced();
            std::lock_guard lock{wallet.m_wallet_mutex};
            const JsonValue& params{request.params};

            // The named block, then its last ancestor on the wallet's chain: everything above the ancestor is new
            // to the client, and the named block's own branch down to it was detached when the two differ.
            uint256 block_id;
            std::optional<int32_t> height;
            std::optional<int32_t> altheight;
            if (!params[0].IsNull() && !params[0].get_str().empty()) {
                block_id = ParseHash256Param(params[0], "blockhash");
                height = 0;
                altheight = 0;
                if (!wallet.chain().findSharedAncestor(block_id, wallet.GetLastBlockHash(),
                                                       FoundBlock().height(*height), FoundBlock().height(*altheight),
                                                       FoundBlock())) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
                }
            }

            int32_t target_confirms{1};
            if (!params[1].IsNull()) {
                target_confirms = params[1].AsInt<int>();
                if (target_confirms < 1) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid parameter");
                }
            }

            const unsigned int filter{HistoryOwnershipFilter(params[2], wallet)};
            const bool include_removed{params[3].IsNull() ? true : params[3].AsBool()};
            const bool include_change{params[4].IsNull() ? false : params[4].AsBool()};
            std::optional<std::string> label;
            if (!params[5].IsNull()) label = LabelFromParam(params[5]);

            // Depths come from the records' own states, never from the chain per transaction.
            const int32_t depth_limit{height ? wallet.GetLastBlockHeight() + 1 - *height : -1};
            ParentDescriptorTexts descriptor_texts{wallet};
            JsonValue transactions{JsonValue::Array};
            for (const auto& [txid, wtx] : wallet.mapWallet) {
                if (depth_limit == -1 || std::abs(wallet.TxDepthInMainChain(wtx)) < depth_limit) {
                    AppendTransactionEntries(wallet, wtx, /*min_depth=*/0, /*long_form=*/true, transactions, filter,
                                             label, include_change, &descriptor_texts);
                }
            }

            // The detached branch, newest block first, one block read at a time.
            JsonValue removed{JsonValue::Array};
            while (include_removed && altheight && *altheight > *height) {
                CBlock block;
                interfaces::BlockRead read;
                if (!wallet.chain().findBlock(block_id, FoundBlock().data(block).dataRead(read)) || block.IsNull()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InternalError,
                                           read.FailureText("Can't read block from disk"));
                }
                for (const CTransactionRef& tx : block.vtx) {
                    const auto found{wallet.mapWallet.find(tx->GetHash())};
                    if (found == wallet.mapWallet.end()) continue;
                    AppendTransactionEntries(wallet, found->second, REMOVED_MIN_DEPTH, /*long_form=*/true, removed,
                                             filter, label, include_change, &descriptor_texts);
                }
                block_id = block.hashPrevBlock;
                --*altheight;
            }

            // A target past the wallet's height names the genesis block.
            target_confirms = std::min(target_confirms, wallet.GetLastBlockHeight() + 1);
            uint256 lastblock;
            CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(),
                                                               wallet.GetLastBlockHeight() + 1 - target_confirms,
                                                               FoundBlock().hash(lastblock)));

            JsonValue result{JsonValue::Object};
            result.PutMember("transactions", std::move(transactions));
            if (include_removed) result.PutMember("removed", std::move(removed));
            result.PutMember("lastblock", lastblock.GetHex());
            return result;
        },
    };
}

} // namespace wallet
