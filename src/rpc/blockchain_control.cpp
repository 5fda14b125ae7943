/*
 * Resolves the block a command names, asks the current chainstate to mark, clear or prefer it, and
 * turns the resulting validation state into a JSON-RPC error or a null answer. The hash lookups
 * hold cs_main only briefly, because the chain activation that follows must run without it.
 * Invalidation and reconsideration end in the same order: activate the best chain, write the block
 * index, and only then report an activation error. The chain verification and the script-thread
 * switch differ in that they do their whole work under cs_main.
 */
#include <rpc/blockchain_control.h>

#include <chain.h>
#include <checkqueue.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <uint256.h>
#include <validation.h>

#include <mutex>
#include <string>

namespace {

/** The entry of a known block hash; -5 "Block not found" otherwise. Holds cs_main for the lookup only: entries live
 *  as long as the node. */
CBlockIndex* ControlLookupBlock(ChainstateManager& chainman, const uint256& hash)
{
    std::lock_guard lock{cs_main};
    CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
    // Thrown with cs_main still held; the guard releases it while the exception leaves the
    // function.
    if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
    return entry;
}

// Turns a failed validation state into error -20 with the state's own text and returns quietly for
// a valid one. A valid state alone does not prove that the requested work was done, which is why
// InvalidateBlockByHash looks at the returned flag as well.
void ThrowIfControlStateInvalid(const BlockValidationState& state)
{
    if (!state.IsValid()) throw MakeJSONRPCError(JSONRPCErrorCode::DatabaseError, state.ToString());
}

/** The help argument text shared by the three commands that name one block. */
RPCArg ControlBlockHashArg(const std::string& description)
{
    return {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, description};
}

// The same quoted placeholder serves both forms, since a single string argument is written alike
// on the command line and in a JSON parameter list.
std::string ControlHashExamples(const std::string& method)
{
    return RpcExampleCli(method, "\"blockhash\"") + RpcExampleCurl(method, "\"blockhash\"");
}

/** "- " before each check-level line, joined by line breaks. */
std::string VerifyChainLevelList()
{
    std::string text;
    for (const std::string& line : CHECKLEVEL_DOC) {
        // The break goes before every line but the first, so lines "a" and "b" give "- a", a
        // break, "- b", with nothing trailing.
        if (!text.empty()) text += "\n";
        text += "- " + line;
    }
    return text;
}

} // namespace

// Both callers run this after activating the best chain and before they throw an activation error,
// so the marks reach the disk even when the activation fails.
void EnsureChainChangesDurable(ChainstateManager& chainman)
{
    if (!chainman.WriteBlockIndexNow()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::DatabaseError, "Failed to write to block index database.");
    }
}

void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& hash)
{
    // The lookup has released cs_main by the time it returns, as InvalidateBlock below must be
    // entered without it.
    CBlockIndex* const entry{ControlLookupBlock(chainman, hash)};
    // The chainstate refuses the genesis block without a reason; the client is told why nothing happened.
    if (entry->nHeight == 0) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Cannot invalidate the genesis block");
    }
    Chainstate& chainstate{chainman.CurrentChainstate()};
    BlockValidationState state;
    // The outcome comes back in two places, the state and the flag. The state is examined first,
    // so a concrete validation error wins over the general message for an unfinished run.
    const bool done{chainstate.InvalidateBlock(state, entry)};
    ThrowIfControlStateInvalid(state);
    if (!done) {
        // A valid state with no result: the walk stopped before the block left the active chain (a shutdown, or
        // another activation moved the chain meanwhile). The block is not marked; saying so beats a silent null.
        throw MakeJSONRPCError(JSONRPCErrorCode::DatabaseError,
                               "Block invalidation did not complete: the node is shutting down or the chain moved");
    }
    // The state is still valid here and is used again for the activation. The call's return value
    // is not looked at: an error shows in the state, which is tested after the write.
    chainstate.ActivateBestChain(state);
    // The failure marks are written before the answer: "permanently" must hold across a crash.
    EnsureChainChangesDurable(chainman);
    // Tested last on purpose: throwing before the write would leave the failure marks in memory
    // only. If the write fails too, the client sees the database error instead of this one.
    ThrowIfControlStateInvalid(state);
}

void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& hash)
{
    // Declared outside the locked block because the activation needs it after cs_main has been
    // released.
    Chainstate* chainstate;
    {
        // Lookup, clearing and header refresh share one hold of cs_main, so no other holder of the
        // lock sees the marks gone while the best header is still the old one. ControlLookupBlock
        // is not used, as it takes the lock for itself.
        std::lock_guard lock{cs_main};
        CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
        if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
        chainstate = &chainman.CurrentChainstate();
        chainstate->ClearBlockFailure(entry);
        // Has to follow the clearing: the best header is then chosen with the failure marks
        // already lifted.
        chainman.RefreshBestHeader();
    }
    BlockValidationState state;
    chainstate->ActivateBestChain(state);
    EnsureChainChangesDurable(chainman);
    // As with invalidation, an activation error is held back until the cleared marks have been
    // written.
    ThrowIfControlStateInvalid(state);
}

RPCHelpMan invalidateblock()
{
    return RPCHelpMan{
        "invalidateblock",
        "\nPermanently marks a block as invalid, as if it violated a consensus rule.\n",
        {ControlBlockHashArg("the hash of the block to mark as invalid")},
        RPCResult{RPCResult::Kind::None, "", ""},
        ControlHashExamples("invalidateblock"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // The node is resolved before the hash is parsed, so without a node context that error
            // comes first, even for a malformed hash.
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const uint256 hash{ParseHash256Param(self.ArgValue<const JsonValue&>("blockhash"), "blockhash")};
            InvalidateBlockByHash(chainman, hash);
            // A JSON null, the value the empty result description above promises.
            return JsonValue{};
        },
    };
}

RPCHelpMan reconsiderblock()
{
    return RPCHelpMan{
        "reconsiderblock",
        "\nRemoves invalidity status of a block, its ancestors and its descendants, reconsider them for activation.\n"
        "This can be used to undo the effects of invalidateblock.\n",
        {ControlBlockHashArg("the hash of the block to reconsider")},
        RPCResult{RPCResult::Kind::None, "", ""},
        ControlHashExamples("reconsiderblock"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const uint256 hash{ParseHash256Param(self.ArgValue<const JsonValue&>("blockhash"), "blockhash")};
            ReconsiderBlockByHash(chainman, hash);
            return JsonValue{};
        },
    };
}

RPCHelpMan preciousblock()
{
    return RPCHelpMan{
        "preciousblock",
        "\nTreats a block as if it were received before others with the same work.\n\nA later preciousblock call can "
        "override the effect of an earlier one.\n\nThe effects of preciousblock are not retained across restarts.\n",
        {ControlBlockHashArg("the hash of the block to mark as precious")},
        RPCResult{RPCResult::Kind::None, "", ""},
        ControlHashExamples("preciousblock"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // The hash is parsed first: a malformed one is reported even without a node context.
            const uint256 hash{ParseHash256Param(self.ArgValue<const JsonValue&>("blockhash"), "blockhash")};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            CBlockIndex* const entry{ControlLookupBlock(chainman, hash)};
            BlockValidationState state;
            // Runs without cs_main, which the lookup gave back. Nothing is written to disk
            // afterwards, unlike the two commands above, because the preference need not outlive a
            // restart.
            chainman.CurrentChainstate().PreferBlock(state, entry);
            ThrowIfControlStateInvalid(state);
            return JsonValue{};
        },
    };
}

RPCHelpMan verifychain()
{
    return RPCHelpMan{
        "verifychain",
        "\nVerifies blockchain database.\n",
        {
            {"checklevel", RPCArg::Type::NUM,
             RPCArg::DefaultHint{std::to_string(VERIFYCHAIN_DEFAULT_LEVEL) + ", range=0-4"},
             "How thorough the block verification is:\n" + VerifyChainLevelList()},
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultHint{std::to_string(VERIFYCHAIN_DEFAULT_DEPTH) + ", 0=all"},
             "The number of blocks to check."},
        },
        RPCResult{RPCResult::Kind::Bool, "", "Verification finished successfully. If false, check debug log for reason."},
        RpcExampleCli("verifychain", "") + RpcExampleCurl("verifychain", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // The arguments carry only a default hint for the help text, so an omitted one arrives
            // as a null pointer and the default, level 3 or depth 6, is filled in by hand.
            const JsonValue* level_arg{self.OptionalArg<const JsonValue*>("checklevel")};
            const JsonValue* depth_arg{self.OptionalArg<const JsonValue*>("nblocks")};
            const int level{level_arg ? level_arg->AsInt<int>() : VERIFYCHAIN_DEFAULT_LEVEL};
            const int depth{depth_arg ? depth_arg->AsInt<int>() : VERIFYCHAIN_DEFAULT_DEPTH};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Held for the whole verification: it disconnects and reconnects blocks on a copy of the coins tip.
            std::lock_guard lock{cs_main};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            CVerifyDB verify{chainman.GetNotifications()};
            // Only SUCCESS becomes true. Every other outcome, whatever its cause, is folded into
            // false, so the caller has to read the debug log to tell them apart.
            return verify.VerifyDB(chainstate, chainman.GetConsensus(), chainstate.CoinsTip(), level, depth) ==
                   VerifyDBResult::SUCCESS;
        },
    };
}

RPCHelpMan setscriptthreadsenabled()
{
    return RPCHelpMan{
        "setscriptthreadsenabled",
        "\nDisable/enable script verification threads, thereby reducing CPU usage on multicore systems on demand.\n"
        "Disabling script verification threads may result in a significant slow-down during synchronisation.\n"
        "Has no effect on single core machines or if started with -par=<-<numcores>\n",
        {
            {"state", RPCArg::Type::BOOL, RPCArg::Optional::NO,
             "false if script verification threads should be disabled (true for re-enabling)"},
        },
        RPCResult{RPCResult::Kind::None, "", ""},
        RpcExampleCli("setscriptthreadsenabled", "false") + RpcExampleCurl("setscriptthreadsenabled", "false"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            const bool enable{self.ArgValue<bool>("state")};
            // Only enabling is refused when there are no workers. Disabling is accepted and just
            // stores false, so a client can turn the checks off without knowing how the node was
            // started.
            if (enable && chainman.m_check_queue.WorkerCount() == 0) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                       "Script verification threads are disabled (single core machine or "
                                       "-par=<-<numcores>)");
            }
            // Only this flag changes; the worker threads are neither started nor stopped here.
            chainman.m_script_threads_enabled.store(enable);
            return JsonValue{};
        },
    };
}
