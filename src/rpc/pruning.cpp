/*
 * Implements two RPC commands that control which old block files a pruning node may delete. One
 * reduces its argument, a height or a time, to a height no closer to the tip than the kept blocks
 * allow, then prunes and reports the resulting state. The other creates, changes or deletes named
 * locks over height ranges in the block manager. Each function returns a help object holding the
 * command's description and its handler, and both handlers work on the block manager under
 * cs_main.
 */
#include <rpc/pruning.h>

#include <chain.h>
#include <init/option_constants.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

/** A pruneblockchain argument above this is a UNIX time, not a height. */
constexpr int PRUNE_TIME_ARGUMENT_FLOOR{1'000'000'000};
/** Pruning by time keeps the blocks whose time lies within this many seconds before the given time. */
constexpr int64_t PRUNE_TIME_MARGIN_SECONDS{2 * 60 * 60};

} // namespace

RPCHelpMan pruneblockchain()
{
    return RPCHelpMan{
        "pruneblockchain",
        "Attempts to delete block and undo data up to a specified height or timestamp, if eligible for pruning.\n"
        "Requires `-prune` to be enabled at startup. While pruned data may be re-fetched in some cases (e.g., via "
        "`getblockfrompeer`), local deletion is irreversible.\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Optional::NO,
             std::string{"The block height to prune up to. May be set to a discrete height, or to a "} +
                 server_options::UNIX_EPOCH_TIME +
                 "\n                  to prune blocks whose block time is at least 2 hours older than the provided "
                 "timestamp."},
        },
        RPCResult{RPCResult::Kind::Number, "", "Height of the last block pruned"},
        RpcExampleCli("pruneblockchain", "1000") + RpcExampleCurl("pruneblockchain", "1000"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // Fetched from the request's context on every call, so the handler captures nothing.
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Held through the flush and the file deletion, so that the reply describes what this call left.
            std::lock_guard lock{cs_main};
            // Comes before the argument is read: outside prune mode even a height of 0 is an
            // error.
            if (!chainman.m_blockman.IsPruneMode()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                       "Cannot prune blocks because node is not in prune mode.");
            }
            Chainstate& active_chainstate{chainman.CurrentChainstate()};
            const CHeightChain& active_chain{active_chainstate.m_chain};
            // As an int this tops out at 2,147,483,647, which bounds the times that can be passed
            // as well as the heights.
            int height{self.ArgValue<int>("height")};
            if (height < 0) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Negative block height.");
            // Returns ahead of the chain-length tests, so 0 succeeds even on a chain too short for
            // pruning.
            if (height == 0) return 0; // nothing to prune, nothing flushed

            if (height > PRUNE_TIME_ARGUMENT_FLOOR) {
                // For 1,700,000,000 the search runs from 1,699,992,800, two hours earlier, and the
                // height of the block it finds replaces the argument. Widening to int64_t keeps
                // the subtraction in 64 bits. From here on height is a block height in either
                // case, so the tests below serve both forms.
                const CBlockIndex* found{active_chain.FindFirstBlockAfter(int64_t{height} - PRUNE_TIME_MARGIN_SECONDS, 0)};
                if (!found) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Could not find block with at least the specified timestamp.");
                }
                height = found->nHeight;
            }

            const int chain_height{active_chain.Height()};
            // The negative test has to come first: a height of -1, cast to unsigned, would look
            // like an enormous chain and pass.
            if (int64_t{chain_height} < 0 || uint64_t(chain_height) < chainman.GetParams().PruneAfterHeight()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Blockchain is too short for pruning.");
            }
            // A height beyond the tip is an error, while one merely too close to the tip is
            // lowered further down.
            if (height > chain_height) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "Blockchain is shorter than the attempted prune height.");
            }
            // Signed: on a chain shorter than the kept blocks nothing may go, and 0 prunes nothing.
            const int highest_prunable{std::max(chain_height - MIN_BLOCKS_TO_KEEP, 0)};
            // If 288 blocks were kept and the tip stood at 1000, highest_prunable would be 712: a
            // request for 900 becomes 712 and one for 500 stays as it is. The caller gets no error
            // for the lowered height, only a debug log line.
            if (height > highest_prunable) {
                LogDebug(VNLog::RPC, "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.\n");
                height = highest_prunable;
            }

            PruneBlockFilesManual(active_chainstate, height);
            // The reply is read back from the block manager after pruning and does not echo the
            // requested height, so the two can differ. -1 means there is no pruned height to
            // report.
            return GetPruneHeight(chainman.m_blockman, active_chain).value_or(-1);
        },
    };
}

// The "height" member alone selects the action: with no bounds the named lock is deleted, with a
// start it is created or updated. The result is an object with a success flag; malformed input
// throws instead.
RPCHelpMan setprunelock()
{
    using Kind = RPCResult::Kind;
    const std::string example_lock{R"('{"desc": "Just a test", "height": [0,100]}')"};
    return RPCHelpMan{
        "setprunelock",
        "\nManipulate pruning locks.\n",
        {
            {"id", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The unique id of the manipulated prune lock (or \"*\" if deleting all)"},
            {"lock_info", RPCArg::Type::OBJ, RPCArg::Optional::NO, "An object describing the desired lock",
             {
                 {"desc", RPCArg::Type::STR, RPCArg::Optional::NO, "Description of the lock"},
                 {"height", RPCArg::Type::RANGE, RPCArg::DefaultHint{"deletes the lock"},
                  "The range of block heights to prevent pruning"},
                 {"sync", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, success indicates the lock change was stored to disk (if non-temporary). If false, it is "
                  "possible for a subsequent node crash to lose the lock."},
                 {"temporary", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, the lock will not persist across node restart."},
             }},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Bool, "success", "Whether the change was successful"},
                  }},
        RpcExampleCli("setprunelock", "\"test\" " + example_lock) +
            RpcExampleCli("setprunelock", R"("test-2" '{"desc": "Second RPC-created prunelock test", "height": [100]}')") +
            RpcExampleCurl("setprunelock", R"("test", {"desc": "Just a test", "height": [0,100]})"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            const JsonValue& lock_info{request.params[1]};
            // "height" is exempt from the kind check because both a number and an array are
            // accepted; its elements are tested one by one below. Nulls are allowed here, so every
            // optional member needs its own null test before it is read.
            CheckObjectKeys(lock_info,
                            {
                                {"desc", {.any_kind = false, .kind = JsonValue::String}},
                                {"height", {.any_kind = true, .kind = JsonValue::Null}},
                                {"sync", {.any_kind = false, .kind = JsonValue::Bool}},
                                {"temporary", {.any_kind = false, .kind = JsonValue::Bool}},
                            },
                            /*allow_null=*/true, /*strict=*/true);
            const std::string& id{request.params[0].get_str()};

            // A plain number is a range without an upper end.
            JsonValue range{lock_info["height"]};
            // After this step range is an array in every case: 100 becomes [100], and a missing
            // height becomes [null], which leads to deletion.
            if (!range.IsArray()) {
                JsonValue wrapped{JsonValue::Array};
                wrapped.AppendElement(std::move(range));
                range = std::move(wrapped);
            }
            // These references point into range, so they may only be taken once the wrapping above
            // is finished. For [100] the second one is null, which stands for an open end.
            const JsonValue& first{range[0]};
            const JsonValue& last{range[1]};

            bool success;
            // An empty array ends up here too, since both bounds are then null. The description is
            // not used for a deletion.
            if (first.IsNull() && last.IsNull()) {
                std::lock_guard lock{cs_main};
                node::BlockManager& blockman{chainman.CurrentChainstate().m_blockman};
                if (id == "*") {
                    // The ids are copied out first because deleting a lock changes the map, which
                    // must not happen while it is being iterated.
                    std::vector<std::string> ids;
                    ids.reserve(blockman.m_prune_locks.size());
                    for (const auto& [lock_id, info] : blockman.m_prune_locks) ids.push_back(lock_id);
                    for (const std::string& lock_id : ids) blockman.DeletePruneLock(lock_id);
                    // Holds even when there were no locks to delete.
                    success = true;
                } else {
                    // The lookup runs first, so an unknown id gives false without a delete being
                    // attempted.
                    success = blockman.FindPruneLock(id) && blockman.DeletePruneLock(id);
                }
            } else {
                // "*" is reserved as the wildcard for deletion; a lock stored under that name
                // could not be deleted on its own.
                if (id == "*") {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "id \"*\" only makes sense when deleting");
                }
                node::PruneLockInfo info;
                // Also rejects [null, 5], where an end is given without a start.
                if (!first.IsNumber()) throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, "Invalid start height");
                info.height_first = first.AsInt<uint64_t>();
                // Without an end, height_last keeps the initial value that PruneLockInfo gives it.
                if (!last.IsNull()) {
                    if (!last.IsNumber()) throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, "Invalid end height");
                    info.height_last = last.AsInt<uint64_t>();
                }
                info.desc = lock_info["desc"].get_str();
                const JsonValue& temporary{lock_info["temporary"]};
                // A missing flag reads as null and counts as false, matching the default in the
                // help text.
                info.temporary = !temporary.IsNull() && temporary.AsBool();
                const JsonValue& sync{lock_info["sync"]};
                const bool store_now{!sync.IsNull() && sync.AsBool()};
                // Taken only after all members have been parsed, so a bad one throws before any
                // lock is touched, and cs_main is held just for the update.
                std::lock_guard lock{cs_main};
                success = chainman.CurrentChainstate().m_blockman.UpdatePruneLock(id, info, store_now);
            }
            JsonValue result{JsonValue::Object};
            // A refused change is reported as false in a normal reply, not as an RPC error, so
            // callers have to look at this member.
            result.AppendMember("success", success);
            return result;
        },
    };
}
