#include <rpc/blockchain_utxo.h>

#include <chain.h>
#include <common/args.h>
#include <common/utf8.h>
#include <core_io.h>
#include <index/coinstatsindex.h>
#include <index/summary.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <net.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <node/utxo_snapshot_writer.h>
#include <protocol.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_control.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <streams.h>
#include <textformat.h>
#include <txdb.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// ---- Shared pieces: the statistics at a block ---------------------------------------------------------------------

std::optional<CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, CoinStatsHashKind kind,
                                        const std::function<void()>& interruption_point, const CBlockIndex* pindex,
                                        bool index_requested)
{
    // The index keeps MuHash digests only, so it cannot serve the serialized hash.
    if ((kind == CoinStatsHashKind::MuHash || kind == CoinStatsHashKind::None) && g_coin_statistics_index &&
        index_requested) {
        if (pindex) return g_coin_statistics_index->FindStats(*pindex);
        const CBlockIndex* best;
        {
            std::lock_guard lock{cs_main};
            best = blockman.LookupBlockIndex(view->GetBestBlock());
        }
        return g_coin_statistics_index->FindStats(*CHECK_NONFATAL(best));
    }
    // The walk can only describe the view's own best block.
    if (pindex) CHECK_NONFATAL(pindex->GetBlockHash() == view->GetBestBlock());
    const kernel::BlockIndexLookup lookup{[&blockman](const uint256& hash) -> const CBlockIndex* {
        std::lock_guard lock{cs_main};
        return blockman.LookupBlockIndex(hash);
    }};
    return kernel::ComputeUTXOStats(kind, view, lookup, interruption_point);
}

// ---- gettxoutsetinfo ----------------------------------------------------------------------------------------------

RPCHelpMan gettxoutsetinfo()
{
    using Kind = RPCResult::Kind;
    const std::string example_hash{"'\"000000000000000000001c412ca87ed8b5cdb8a24f8b6d13e3fc79ef6aadcc04\"'"};
    const std::string example_hash_curl{"\"000000000000000000001c412ca87ed8b5cdb8a24f8b6d13e3fc79ef6aadcc04\""};
    return RPCHelpMan{
        "gettxoutsetinfo",
        "\nReturns statistics about the unspent transaction output set.\n"
        "Note this call may take some time if you are not using coinstatsindex.\n",
        {
            {"hash_type", RPCArg::Type::STR, RPCArg::Default{"hash_serialized_3"},
             "Which UTXO set hash should be calculated. Options: 'hash_serialized_3' (the legacy algorithm), "
             "'muhash', 'none'."},
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::DefaultHint{"the current best block"},
             "The block hash or height of the target height (only available with coinstatsindex).",
             RPCArgOptions{.skip_type_check = true, .oneline_description = {}, .type_str = {"", "string or numeric"},
                           .hidden = false, .also_positional = false}},
            {"use_index", RPCArg::Type::BOOL, RPCArg::Default{true}, "Use coinstatsindex, if available."},
        },
        RPCResult{
            Kind::Object, "", "",
            {
                {Kind::Number, "height", "The block height (index) of the returned statistics"},
                {Kind::StringHex, "bestblock", "The hash of the block at which these statistics are calculated"},
                {Kind::Number, "txouts", "The number of unspent transaction outputs"},
                {Kind::Number, "bogosize", "Database-independent, meaningless metric indicating the UTXO set size"},
                {Kind::StringHex, "hash_serialized_3", /*optional=*/true,
                 "The serialized hash (only present if 'hash_serialized_3' hash_type is chosen)"},
                {Kind::StringHex, "muhash", /*optional=*/true,
                 "The serialized hash (only present if 'muhash' hash_type is chosen)"},
                {Kind::Number, "transactions", /*optional=*/true,
                 "The number of transactions with unspent outputs (not available when coinstatsindex is used)"},
                {Kind::Number, "disk_size", /*optional=*/true,
                 "The estimated size of the chainstate on disk (not available when coinstatsindex is used)"},
                {Kind::StringAmount, "total_amount", "The total amount of coins in the UTXO set"},
                {Kind::StringAmount, "total_unspendable_amount", /*optional=*/true,
                 "The total amount of coins permanently excluded from the UTXO set (only available if "
                 "coinstatsindex is used)"},
                {Kind::Object, "block_info", /*optional=*/true,
                 "Info on amounts in the block at this block height (only available if coinstatsindex is used)",
                 {
                     {Kind::StringAmount, "prevout_spent", "Total amount of all prevouts spent in this block"},
                     {Kind::StringAmount, "coinbase", "Coinbase subsidy amount of this block"},
                     {Kind::StringAmount, "new_outputs_ex_coinbase", "Total amount of new outputs created by this block"},
                     {Kind::StringAmount, "unspendable", "Total amount of unspendable outputs created in this block"},
                     {Kind::Object, "unspendables", "Detailed view of the unspendable categories",
                      {
                          {Kind::StringAmount, "genesis_block", "The unspendable amount of the Genesis block subsidy"},
                          {Kind::StringAmount, "bip30",
                           "Transactions overridden by duplicates (no longer possible with BIP30)"},
                          {Kind::StringAmount, "scripts",
                           "Amounts sent to scripts that are unspendable (for example OP_RETURN outputs)"},
                          {Kind::StringAmount, "unclaimed_rewards",
                           "Fee rewards that miners did not claim in their coinbase transaction"},
                      }},
                 }},
            }},
        RpcExampleCli("gettxoutsetinfo", "") + RpcExampleCli("gettxoutsetinfo", "\"none\"") +
            RpcExampleCli("gettxoutsetinfo", "\"none\" 1000") +
            RpcExampleCli("gettxoutsetinfo", "\"none\" " + example_hash) +
            RpcExampleCli("-named gettxoutsetinfo", "hash_type='muhash' use_index='false'") +
            RpcExampleCurl("gettxoutsetinfo", "") + RpcExampleCurl("gettxoutsetinfo", "\"none\"") +
            RpcExampleCurl("gettxoutsetinfo", "\"none\", 1000") +
            RpcExampleCurl("gettxoutsetinfo", "\"none\", " + example_hash_curl),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const CoinStatsHashKind kind{ParseCoinStatsHashKind(self.ArgValue<const std::string&>("hash_type"))};
            const bool use_index{self.ArgValue<bool>("use_index")};
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            chainstate.ForceFlushStateToDisk();

            CCoinsView* view;
            node::BlockManager* blockman;
            const CBlockIndex* pindex;
            {
                std::lock_guard lock{cs_main};
                view = &chainstate.CoinsDB();
                blockman = &chainstate.m_blockman;
                pindex = CHECK_NONFATAL(blockman->LookupBlockIndex(view->GetBestBlock()));
            }
            // Statistics of a past block come only from the coin statistics index.
            if (const JsonValue* hash_or_height{self.OptionalArg<const JsonValue*>("hash_or_height")}) {
                if (!g_coin_statistics_index) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Querying specific block heights requires coinstatsindex");
                }
                if (kind == CoinStatsHashKind::SerializedHash) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "hash_serialized_3 hash type cannot be queried for a specific block");
                }
                if (!use_index) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Cannot set use_index to false when querying for a specific block");
                }
                pindex = ParseHashOrHeight(*hash_or_height, chainman);
            }
            // A block at or below the index's height is served while the index still catches up.
            if (use_index && g_coin_statistics_index && !g_coin_statistics_index->BlockUntilSyncedToCurrentChain()) {
                const IndexSummary summary{g_coin_statistics_index->Summary()};
                if (pindex->nHeight > summary.best_block_height) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InternalError,
                                           textformat::format("Unable to get data because coinstatsindex is still "
                                                              "syncing. Current height: %d",
                                                              summary.best_block_height));
                }
            }

            const std::optional<CCoinsStats> stats{
                GetUTXOStats(view, *blockman, kind, node.rpc_interruption_point, pindex, use_index)};
            if (!stats) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Unable to read UTXO set");

            JsonValue result{JsonValue::Object};
            result.AppendMember("height", int64_t{stats->height});
            result.AppendMember("bestblock", stats->hashBlock.GetHex());
            result.AppendMember("txouts", stats->output_count);
            result.AppendMember("bogosize", stats->bogo_size);
            if (kind == CoinStatsHashKind::SerializedHash) {
                result.AppendMember("hash_serialized_3", stats->hash_serialized.GetHex());
            } else if (kind == CoinStatsHashKind::MuHash) {
                result.AppendMember("muhash", stats->hash_serialized.GetHex());
            }
            // Members in the order of the schema: the walk's own counts come before the total.
            if (!stats->from_index) {
                result.AppendMember("transactions", stats->tx_count);
                result.AppendMember("disk_size", stats->disk_size);
            }
            CHECK_NONFATAL(stats->total_amount.has_value());
            result.AppendMember("total_amount", AmountToJSON(*stats->total_amount));
            if (stats->from_index) {
                result.AppendMember("total_unspendable_amount", AmountToJSON(stats->total_unspendable_amount));
                // The block's own amounts: its cumulative ones minus its parent's.
                CCoinsStats prev;
                if (pindex->nHeight > 0) {
                    const std::optional<CCoinsStats> prev_stats{GetUTXOStats(
                        view, *blockman, kind, node.rpc_interruption_point, pindex->pprev, use_index)};
                    if (!prev_stats) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Unable to read UTXO set");
                    prev = *prev_stats;
                }
                JsonValue block_info{JsonValue::Object};
                block_info.AppendMember("prevout_spent", AmountToJSON(stats->total_prevout_spent_amount -
                                                                      prev.total_prevout_spent_amount));
                block_info.AppendMember("coinbase",
                                        AmountToJSON(stats->total_coinbase_amount - prev.total_coinbase_amount));
                block_info.AppendMember("new_outputs_ex_coinbase",
                                        AmountToJSON(stats->total_new_outputs_ex_coinbase_amount -
                                                     prev.total_new_outputs_ex_coinbase_amount));
                block_info.AppendMember("unspendable", AmountToJSON(stats->total_unspendable_amount -
                                                                    prev.total_unspendable_amount));
                JsonValue unspendables{JsonValue::Object};
                unspendables.AppendMember("genesis_block", AmountToJSON(stats->total_unspendables_genesis_block -
                                                                        prev.total_unspendables_genesis_block));
                unspendables.AppendMember("bip30", AmountToJSON(stats->total_unspendables_bip30 -
                                                                prev.total_unspendables_bip30));
                unspendables.AppendMember("scripts", AmountToJSON(stats->total_unspendables_scripts -
                                                                  prev.total_unspendables_scripts));
                unspendables.AppendMember("unclaimed_rewards",
                                          AmountToJSON(stats->total_unspendables_unclaimed_rewards -
                                                       prev.total_unspendables_unclaimed_rewards));
                block_info.AppendMember("unspendables", std::move(unspendables));
                result.AppendMember("block_info", std::move(block_info));
            }
            return result;
        },
    };
}

// ---- dumptxoutset -------------------------------------------------------------------------------------------------

namespace {

/**
 * The rollback of a historical dump, undone when the dump ends however it ends: the invalidated successor of the
 * target is reconsidered. A failed reconsideration has no reply to travel in; it is logged with the remedy.
 */
class DumpRollback
{
public:
    explicit DumpRollback(ChainstateManager& chainman) : m_chainman{chainman} {}
    DumpRollback(const DumpRollback&) = delete;
    DumpRollback& operator=(const DumpRollback&) = delete;

    /** Invalidates the block; it is reconsidered at the end even when the invalidation fails half-way. */
    void Invalidate(const uint256& hash, int height, int target_height)
    {
        // Logged first: a crash before the end leaves the block marked invalid on disk.
        LogInfo("dumptxoutset: invalidating block %s (height %d) to roll the chain back to height %d; should the "
                "node stop before the dump ends, restore the chain with \"reconsiderblock %s\"",
                hash.GetHex(), height, target_height, hash.GetHex());
        m_invalidated = hash;
        InvalidateBlockByHash(m_chainman, hash);
    }

    ~DumpRollback()
    {
        if (!m_invalidated) return;
        const std::string hex{m_invalidated->GetHex()};
        std::string failure;
        try {
            ReconsiderBlockByHash(m_chainman, *m_invalidated);
            LogInfo("dumptxoutset: reconsidered block %s, the chain moves back to its tip", hex);
            return;
        } catch (const JsonValue& error) {
            failure = error["message"].IsString() ? error["message"].get_str() : error.WriteJson();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        LogError("dumptxoutset: could not reconsider block %s after the dump (%s); the chain stays rolled back "
                 "until \"reconsiderblock %s\" succeeds",
                 hex, failure, hex);
    }

private:
    ChainstateManager& m_chainman;
    std::optional<uint256> m_invalidated;
};

/** Network activity switched off for a rollback, and on again when the dump ends (only if this switched it off). */
class DumpNetworkSuspension
{
public:
    DumpNetworkSuspension() = default;
    DumpNetworkSuspension(const DumpNetworkSuspension&) = delete;
    DumpNetworkSuspension& operator=(const DumpNetworkSuspension&) = delete;

    /** No peer may hand the node blocks while its chain is rolled back. */
    void Suspend(CConnman& connman)
    {
        if (!connman.GetNetworkActive()) return;
        connman.SetNetworkActive(false);
        if (connman.GetNetworkActive()) {
            throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Network activity could not be suspended.");
        }
        m_connman = &connman;
    }

    ~DumpNetworkSuspension()
    {
        if (m_connman) m_connman->SetNetworkActive(true);
    }

private:
    CConnman* m_connman{nullptr};
};

/** The result of a finished dump as the command shows it. */
JsonValue SnapshotResultToJSON(const node::UTXOSnapshotResult& result)
{
    JsonValue object{JsonValue::Object};
    object.AppendMember("coins_written", result.coins_written);
    object.AppendMember("base_hash", result.base_hash.GetHex());
    object.AppendMember("base_height", int64_t{result.base_height});
    object.AppendMember("path", result.path.Utf8String());
    object.AppendMember("txoutset_hash", result.txoutset_hash.GetHex());
    object.AppendMember("nchaintx", result.nchaintx);
    return object;
}

/** Below this much free space a failed write of the dump's file counts as the disk being full. */
constexpr uint64_t SNAPSHOT_FULL_DISK_BYTES{1 << 20};

/** Whether a write of the dump's file failed for lack of space: its error says so, or its filesystem is full. */
bool LacksSpace(int write_errno, const fs::path& file)
{
    if (IsLackOfSpace(write_errno)) return true;
    std::error_code ec;
    const std::filesystem::space_info space{std::filesystem::space(file.parent_path(), ec)};
    return !ec && space.available < SNAPSHOT_FULL_DISK_BYTES;
}

/** The command-line example of a dump, without a client timeout. */
std::string DumpTxOutSetExample(const std::string& args, bool named = false)
{
    return std::string{"> vellnor-cli -rpcclienttimeout=0 "} + (named ? "-named " : "") + "dumptxoutset " + args +
           "\n";
}

} // namespace

RPCHelpMan dumptxoutset()
{
    using Kind = RPCResult::Kind;
    using Type = RPCArg::Type;
    std::vector<RPCArg> column_args;
    for (const node::UTXOTextColumn& column : node::utxo_text_columns) {
        column_args.emplace_back(column.first, Type::STR, RPCArg::Optional::OMITTED, "Info to write for a given UTXO");
    }
    return RPCHelpMan{
        "dumptxoutset",
        "Write the UTXO set to a file. This can be used in loadtxoutset afterwards if this snapshot height is "
        "supported in the chainparams as well.\n\n"
        "Unless the \"latest\" type is requested, the node will roll back to the requested height and network "
        "activity will be suspended during this process. Because of this it is discouraged to interact with the node "
        "in any other way during the execution of this call to avoid inconsistent results and race conditions, "
        "particularly RPCs that interact with blockstorage.\n\n"
        "This call may take several minutes. Make sure to use no RPC timeout (vellnor-cli -rpcclienttimeout=0)",
        {
            {"path", Type::STR, RPCArg::Optional::NO,
             "Path to the output file. If relative, will be prefixed by datadir."},
            {"type|format", {Type::STR, Type::ARR}, RPCArg::Default{""},
             "The type of snapshot to create. Can be \"latest\" to create a snapshot of the current UTXO set or "
             "\"rollback\" to temporarily roll back the state of the node to a historical block before creating the "
             "snapshot of a historical UTXO set. This parameter can be omitted if a separate \"rollback\" named "
             "parameter is specified indicating the height or hash of a specific historical block. If \"rollback\" "
             "is specified and separate \"rollback\" named parameter is not specified, this will roll back to the "
             "latest valid snapshot block that can currently be loaded with loadtxoutset.",
             {}},
            {"options|show_header", {Type::OBJ_NAMED_PARAMS, Type::BOOL}, RPCArg::Optional::OMITTED, "",
             {
                 {"format", Type::ARR, RPCArg::DefaultHint{"compact serialized format"},
                  "If no argument is provided, a compact binary serialized format is used; otherwise only requested "
                  "items available below are written in ASCII format (if an empty array is provided, all items are "
                  "written in ASCII).",
                  column_args,
                  RPCArgOptions{.skip_type_check = false, .oneline_description = {}, .type_str = {}, .hidden = false,
                                .also_positional = true}},
                 {"rollback", Type::NUM, RPCArg::Optional::OMITTED,
                  "Height or hash of the block to roll back to before creating the snapshot. Note: The further this "
                  "number is from the tip, the longer this process will take. Consider setting a higher "
                  "-rpcclienttimeout value in this case.",
                  RPCArgOptions{.skip_type_check = true, .oneline_description = {},
                                .type_str = {"", "string or numeric"}, .hidden = false, .also_positional = false}},
                 {"show_header", Type::BOOL, RPCArg::Default{true},
                  "Whether to include the header line in non-serialized (ASCII) mode",
                  RPCArgOptions{.skip_type_check = false, .oneline_description = {}, .type_str = {}, .hidden = false,
                                .also_positional = true}},
                 {"separator", Type::STR, RPCArg::Default{","},
                  "Field separator to use in non-serialized (ASCII) mode",
                  RPCArgOptions{.skip_type_check = false, .oneline_description = {}, .type_str = {}, .hidden = false,
                                .also_positional = true}},
             }},
            {"separator", Type::STR, RPCArg::Optional::OMITTED, "",
             RPCArgOptions{.skip_type_check = false, .oneline_description = {}, .type_str = {}, .hidden = true,
                           .also_positional = false}},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Number, "coins_written", "the number of coins written in the snapshot"},
                      {Kind::StringHex, "base_hash", "the hash of the base of the snapshot"},
                      {Kind::Number, "base_height", "the height of the base of the snapshot"},
                      {Kind::String, "path", "the absolute path that the snapshot was written to"},
                      {Kind::StringHex, "txoutset_hash", "the hash of the UTXO set contents"},
                      {Kind::Number, "nchaintx",
                       "the number of transactions in the chain up to and including the base block"},
                  }},
        DumpTxOutSetExample("utxo.dat latest") + DumpTxOutSetExample("utxo.dat rollback") +
            DumpTxOutSetExample("utxo.dat rollback=853456", /*named=*/true) +
            DumpTxOutSetExample("utxo.dat type=latest format='[]'", /*named=*/true) +
            DumpTxOutSetExample("utxo.dat type=latest format='[\"txid\", \"vout\"]' show_header=false "
                                "separator=':'",
                                /*named=*/true),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            EnsureNotWalletRestricted(request);
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            const CBlockIndex* tip;
            {
                std::lock_guard lock{cs_main};
                tip = chainman.CurrentChainstate().m_chain.Tip();
            }

            const JsonValue& type_arg{request.params[1]};
            const JsonValue& options_arg{request.params[2]};
            const JsonValue& separator_arg{request.params[3]};
            const JsonValue options{options_arg.IsObject() ? options_arg : JsonValue{JsonValue::Object}};

            // The second position is the type, or (without an options "format") the text columns.
            std::string type;
            JsonValue format;
            if (!options["format"].IsNull() || !type_arg.IsArray()) {
                type = self.ArgValue<const std::string&>("type");
                format = options["format"];
            } else {
                type = "latest";
                format = type_arg;
            }
            const bool text_form{!format.IsNull()};

            bool show_header{true};
            if (!options["show_header"].IsNull()) {
                show_header = options["show_header"].AsBool();
            } else if (text_form && options_arg.IsBool()) {
                show_header = options_arg.AsBool();
            } else if (!options_arg.IsNull()) {
                options_arg.AsObject();
            }

            std::string separator{","};
            if (!options["separator"].IsNull()) {
                if (!separator_arg.IsNull()) throw std::runtime_error(self.HelpText());
                separator = options["separator"].get_str();
            } else if (text_form && separator_arg.IsString()) {
                separator = separator_arg.get_str();
            } else if (!separator_arg.IsNull()) {
                throw std::runtime_error(self.HelpText());
            }

            const CBlockIndex* target;
            if (options.HasKey("rollback")) {
                if (!type.empty() && type != "rollback") {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           textformat::format("Invalid snapshot type \"%s\" specified with rollback "
                                                              "option",
                                                              type));
                }
                target = ParseHashOrHeight(options["rollback"], chainman);
            } else if (type == "rollback") {
                const std::vector<int32_t> snapshot_heights{chainman.GetParams().ListAssumeutxoHeights()};
                CHECK_NONFATAL(snapshot_heights.size() > 0);
                const int32_t highest{*std::max_element(snapshot_heights.begin(), snapshot_heights.end())};
                target = ParseHashOrHeight(JsonValue{int64_t{highest}}, chainman);
            } else if (type == "latest") {
                target = tip;
            } else {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       textformat::format("Invalid snapshot type \"%s\" specified. Please specify "
                                                          "\"rollback\" or \"latest\"",
                                                          type));
            }
            // Only a block of the active chain has a successor whose invalidation rolls the chain back to it; any
            // other target is refused before the node is touched.
            if (target != tip) {
                std::lock_guard lock{cs_main};
                if (!chainman.CurrentChainstate().m_chain.Contains(target)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           textformat::format("Block %s is not on the active chain: only a block of "
                                                              "the active chain can be rolled back to",
                                                              target->GetBlockHash().GetHex()));
                }
            }

            std::vector<node::UTXOTextColumn> columns;
            if (text_form) {
                for (const JsonValue& item : format.AsArray().MemberValues()) {
                    const std::string& name{item.get_str()};
                    const auto found{std::find_if(node::utxo_text_columns.begin(), node::utxo_text_columns.end(),
                                                  [&](const node::UTXOTextColumn& column) {
                                                      return column.first == name;
                                                  })};
                    if (found == node::utxo_text_columns.end()) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                               "unable to find item '" + name + "'");
                    }
                    columns.push_back(*found);
                }
                if (columns.empty()) columns = node::utxo_text_columns;
            }

            const ArgsManager& args{EnsureAnyNodeArgs(request.context)};
            const std::string& path_text{self.ArgValue<const std::string&>("path")};
            const fs::path base_dir{args.GetDataDirectory(/*network=*/true)};
            const fs::path path{JoinAbsolutePath(base_dir, common::PathFromUtf8(path_text))};

            std::error_code status_error;
            const std::filesystem::file_status status{std::filesystem::status(path, status_error)};
            if (status_error && status_error != std::errc::no_such_file_or_directory) {
                throw std::filesystem::filesystem_error("cannot query the file type", path, status_error);
            }
            // A named pipe is written directly: its reader takes the bytes as they come, there is nothing to rename.
            const bool is_fifo{!status_error && std::filesystem::is_fifo(status)};
            fs::path temppath{path};
            if (!is_fifo) {
                temppath = JoinAbsolutePath(base_dir, common::PathFromUtf8(path_text + ".incomplete"));
                if (!status_error && std::filesystem::exists(status)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           path.Utf8String() + " already exists. If you are sure this is what you "
                                                               "want, move it out of the way first");
                }
            }

            AutoFile file{fsbridge::fopen(temppath, text_form ? "w" : "wb")};
            if (file.IsNull()) {
                const int error{errno};
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "Couldn't open file " + temppath.Utf8String() + " for writing: " +
                                           FileErrorReason(error));
            }

            // Every failure leaves nothing behind: the temporary file goes with the error. A file that could not be
            // written for lack of space is answered as such, the node running on.
            try {
                // The node's flush of the dump must not fail on a full disk: checked before the rollback, whose
                // undoing needs the disk too, and again before the flush itself.
                const auto ensure_flush_space{[](Chainstate& chainstate) {
                    if (!node::EnoughSpaceForSnapshotFlush(chainstate)) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, node::SNAPSHOT_DISK_SPACE_LOW);
                    }
                }};
                // Undone when the call ends in reverse order: the chain moves back to its tip, then the network
                // resumes.
                DumpNetworkSuspension suspension;
                DumpRollback rollback{chainman};
                if (target != tip) {
                    if (chainman.m_blockman.IsPruneMode()) {
                        std::lock_guard lock{cs_main};
                        const CBlockIndex* current_tip{chainman.CurrentChainstate().m_chain.Tip()};
                        const CBlockIndex* first{chainman.m_blockman.GetFirstBlock(*current_tip, BLOCK_HAVE_MASK)};
                        if (first->nHeight > target->nHeight) {
                            throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                                   "Could not roll back to requested height since necessary block "
                                                   "data is already pruned.");
                        }
                    }
                    {
                        std::lock_guard lock{cs_main};
                        ensure_flush_space(chainman.CurrentChainstate());
                    }
                    if (node.connman) {
                        suspension.Suspend(*node.connman);
                    } else {
                        LogInfo("dumptxoutset: no connection manager, network activity needs no suspension for the "
                                "rollback");
                    }
                    const CBlockIndex* successor;
                    {
                        std::lock_guard lock{cs_main};
                        successor = chainman.CurrentChainstate().m_chain.Successor(target);
                    }
                    if (successor) {
                        rollback.Invalidate(successor->GetBlockHash(), successor->nHeight, target->nHeight);
                    }
                }

                std::optional<node::UTXOSnapshotSource> source;
                Chainstate* chainstate;
                {
                    std::lock_guard lock{cs_main};
                    chainstate = &chainman.CurrentChainstate();
                    if (chainstate->m_chain.Tip() != target) {
                        LogWarning("dumptxoutset failed to roll back to requested height, reverting to tip.");
                        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                               "Could not roll back to requested height.");
                    }
                    ensure_flush_space(*chainstate);
                    util::Result<node::UTXOSnapshotSource> prepared{
                        node::PrepareUTXOSnapshot(*chainstate, node.rpc_interruption_point)};
                    if (!prepared) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InternalError,
                                               util::ResultErrorText(prepared).untranslated);
                    }
                    source = std::move(prepared).value();
                    // A flush that failed (it only logs) leaves the database behind the chain: its coins would
                    // belong to another block than the one the file would name.
                    if (source->base != target) {
                        LogWarning("dumptxoutset: the coins database is at block %s, not at the requested block %s",
                                   source->stats.hashBlock.GetHex(), target->GetBlockHash().GetHex());
                        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                               "Could not roll back to requested height.");
                    }
                }

                node::UTXOSnapshotResult result{node::WriteUTXOSnapshot(
                    text_form, show_header, separator, columns, *chainstate, *source->cursor, source->stats,
                    *source->base, file, path, temppath, node.rpc_interruption_point)};
                source.reset();
                if (!is_fifo) std::filesystem::rename(temppath, path);
                result.path = path;
                return SnapshotResultToJSON(result);
            } catch (...) {
                // Measured before the partial file goes, which frees what it took.
                const bool no_space{LacksSpace(errno, temppath)};
                file.fclose();
                if (!is_fifo) {
                    std::error_code ec;
                    std::filesystem::remove(temppath, ec);
                }
                try {
                    throw;
                } catch (const std::ios_base::failure&) {
                    if (!no_space) throw;
                    throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, node::SNAPSHOT_DISK_SPACE_LOW);
                }
            }
        },
    };
}

// ---- loadtxoutset -------------------------------------------------------------------------------------------------

RPCHelpMan loadtxoutset()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "loadtxoutset",
        "Load the serialized UTXO set from a file.\n"
        "Once this snapshot is loaded, its contents will be deserialized into a second chainstate data structure, "
        "which is then used to sync to the network's tip. Meanwhile, the original chainstate will complete the "
        "initial block download process in the background, eventually validating up to the block that the snapshot "
        "is based upon.\n\n"
        "The result is a usable vellnord instance that is current with the network tip in a matter of minutes rather "
        "than hours. Snapshots mostly come from other sources than the node itself; that is acceptable, because the "
        "node always compares their contents with a hash it knows.\n\n"
        "The design notes on assumeutxo in the node's documentation describe the whole assumeutxo process.",
        {
            {"path", RPCArg::Type::STR, RPCArg::Optional::NO,
             "path to the snapshot file. If relative, will be prefixed by datadir."},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Number, "coins_loaded", "the number of coins loaded from the snapshot"},
                      {Kind::StringHex, "tip_hash", "the hash of the base of the snapshot"},
                      {Kind::Number, "base_height", "the height of the base of the snapshot"},
                      {Kind::String, "path", "the absolute path that the snapshot was loaded from"},
                  }},
        RpcExampleCli("-rpcclienttimeout=0 loadtxoutset", "utxo.dat"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            EnsureNotWalletRestricted(request);
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            const std::string& path_text{self.ArgValue<const std::string&>("path")};
            const fs::path path{AbsolutePathForConfigValue(EnsureNodeArgs(node), common::PathFromUtf8(path_text),
                                                           /*net_specific=*/true)};

            AutoFile file{fsbridge::fopen(path, "rb")};
            if (file.IsNull()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "Couldn't open file " + path.Utf8String() + " for reading.");
            }
            node::SnapshotMetadata metadata{chainman.GetParams().MessageStart()};
            try {
                metadata.ReadFrom(file);
            } catch (const std::ios_base::failure& e) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                                       textformat::format("Unable to parse metadata: %s", e.what()));
            }

            // The connection manager advertises the node's services. Whether there is one is settled before the
            // snapshot becomes active, so a successful load never reaches for a missing one.
            CConnman* const connman{node.connman.get()};
            if (!connman) {
                LogInfo("loadtxoutset: no connection manager, the advertised services stay as they are after the load");
            }
            const util::Result<CBlockIndex*> activation_result{
                chainman.ActivateSnapshot(file, metadata, /*in_memory=*/false)};
            if (!activation_result) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InternalError,
                                       textformat::format("Unable to load UTXO snapshot: %s. (%s)",
                                                          util::ResultErrorText(activation_result).untranslated,
                                                          path.Utf8String()));
            }
            const CBlockIndex& base{*CHECK_NONFATAL(*activation_result)};
            // Blocks below the snapshot are not here yet: the node serves recent blocks only until the background
            // validation completes.
            if (connman) {
                connman->RemoveLocalServices(NODE_NETWORK);
                connman->AddLocalServices(NODE_NETWORK_LIMITED);
            }

            JsonValue result{JsonValue::Object};
            result.AppendMember("coins_loaded", metadata.m_coins_count);
            result.AppendMember("tip_hash", base.GetBlockHash().GetHex());
            result.AppendMember("base_height", int64_t{base.nHeight});
            result.AppendMember("path", path.Utf8String());
            return result;
        },
    };
}
