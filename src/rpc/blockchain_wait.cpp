/*
 * Three RPC commands block the calling request until the chain tip satisfies a condition, then
 * reply with the hash and height of a tip. Each handler checks its arguments, takes the mining
 * interface and the current tip from WaitStart, waits, and formats the answer with WaitReply. The
 * commands for a given hash and a given height share the loop in WaitUntil and differ in the
 * predicate they pass to it, while the new-block command makes a single wait call. Running out of
 * time is not an error: the reply then carries the last tip seen, so a client must compare it with
 * what it asked for.
 */
#include <rpc/blockchain_wait.h>

#include <interfaces/mining.h>
#include <node/context.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <uint256.h>
#include <util/check.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace {

using WaitClock = std::chrono::steady_clock;

/** The help text every wait command ends with. */
constexpr const char* WAIT_HELP_TAIL{
    "\n\nReturns the current block on timeout or exit.\n\nMake sure to use no RPC timeout (vellnor-cli "
    "-rpcclienttimeout=0)"};

const char* const WAIT_TIMEOUT_HELP{"Time in milliseconds to wait for a response. 0 indicates no timeout."};

// Shared by the three commands, so the documented result must stay in step with the two members
// WaitReply writes.
RPCResult WaitResultDoc()
{
    return RPCResult{RPCResult::Kind::Object, "", "",
                     {
                         {RPCResult::Kind::StringHex, "hash", "The blockhash"},
                         {RPCResult::Kind::Number, "height", "Block height"},
                     }};
}

/** The timeout argument in milliseconds; 0 (also for null) means no limit. -1 "Negative timeout" below 0. */
int WaitTimeoutArg(const JsonValue& value)
{
    // Runs before any waiting starts, so a bad argument fails at once. The range check keeps
    // negative values out of WaitUntil, where a value not above 0 would count as no limit.
    const int timeout{value.IsNull() ? 0 : value.AsInt<int>()};
    if (timeout < 0) throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Negative timeout");
    return timeout;
}

JsonValue WaitReply(const interfaces::BlockRef& block)
{
    JsonValue result{JsonValue::Object};
    result.AppendMember("hash", block.hash.GetHex());
    result.AppendMember("height", block.height);
    return result;
}

/** The mining interface of the request's node and its current tip (which a started node always has). */
std::pair<interfaces::Mining*, interfaces::BlockRef> WaitStart(const JSONRPCRequest& request)
{
    // The interface is returned as a pointer because callers unpack the pair by value; it refers
    // to the node's own object and is not owned here. A missing tip raises an internal-check error
    // and is never dereferenced.
    interfaces::Mining& miner{EnsureNodeMining(EnsureAnyNodeContext(request.context))};
    return {&miner, *CHECK_NONFATAL(miner.getTip())};
}

/**
 * Waits from tip on until done(tip) holds, the timeout (milliseconds, 0 for none) passes, or a shutdown or the
 * request's cancellation ends the wait; the tip seen last. Several blocks may pass between two looks: only the newest tip is seen.
 */
interfaces::BlockRef WaitUntil(interfaces::Mining& miner, interfaces::BlockRef tip, int timeout_ms,
                               const std::function<bool(const interfaces::BlockRef&)>& done,
                               util::Cancellation* cancel)
{
    // Fixed once, so tip changes along the way do not extend the total time. With a timeout of
    // 1000 ms and a new tip after 400 ms that does not satisfy done, the next wait gets about 600
    // ms. The steady clock keeps changes of the system time out of this. With timeout 0 the
    // deadline is computed but not consulted.
    const WaitClock::time_point deadline{WaitClock::now() + std::chrono::milliseconds{timeout_ms}};
    // Tested before the first wait, so a condition that already holds returns at once, and before
    // the deadline check, so a tip that arrives just in time still counts.
    while (!done(tip)) {
        // The largest double stands for no limit; a positive timeout replaces it with the time
        // left.
        double wait_ms{std::numeric_limits<double>::max()};
        if (timeout_ms > 0) {
            const WaitClock::time_point now{WaitClock::now()};
            if (now >= deadline) break;
            wait_ms = std::chrono::duration<double, std::milli>{deadline - now}.count();
        }
        // Waits for a tip other than the one last examined. A result with an unchanged tip does no
        // harm: the loop tests it again and waits for the remaining time.
        const std::optional<interfaces::BlockRef> next{miner.waitForTipChange(tip.hash, wait_ms, cancel)};
        if (!next) break; // shutdown or cancelled: the reply is the tip seen last
        tip = *next;
    }
    return tip;
}

} // namespace

RPCHelpMan waitfornewblock()
{
    return RPCHelpMan{
        "waitfornewblock",
        std::string{"\nWaits for any new block and returns useful info about it."} + WAIT_HELP_TAIL,
        {
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, WAIT_TIMEOUT_HELP},
            {"current_tip", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED,
             "Method waits for the chain tip to differ from this."},
        },
        WaitResultDoc(),
        RpcExampleCli("waitfornewblock", "1000") + RpcExampleCurl("waitfornewblock", "1000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const int timeout{WaitTimeoutArg(request.params[0])};
            // Not const, unlike in the other two commands, because a tip change overwrites the
            // starting tip below.
            auto [miner, tip] = WaitStart(request);
            const JsonValue& current_tip{request.params[1]};
            // Without the argument the reference is the tip just read. A client that passes the
            // hash it last saw does not miss a block that arrived between its calls.
            const uint256 away_from{current_tip.IsNull() ? tip.hash : ParseHash256Param(current_tip, "current_tip")};
            const double wait_ms{timeout > 0 ? double(timeout) : std::numeric_limits<double>::max()};
            // One call is enough here, as any change of tip is the answer. An empty result leaves
            // the starting tip in place, which then becomes the reply.
            if (const std::optional<interfaces::BlockRef> next{miner->waitForTipChange(away_from, wait_ms, request.cancel.get())}) tip = *next;
            return WaitReply(tip);
        },
    };
}

RPCHelpMan waitforblock()
{
    return RPCHelpMan{
        "waitforblock",
        std::string{"\nWaits for a specific new block and returns useful info about it."} + WAIT_HELP_TAIL,
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "Block hash to wait for."},
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, WAIT_TIMEOUT_HELP},
        },
        WaitResultDoc(),
        RpcExampleCli("waitforblock", "\"0000000000432a5fa3e5a6d93b103fbe1a7bed7f1ac7fa074b6835ef44b9f196\" 1000") +
            RpcExampleCurl("waitforblock", "\"0000000000432a5fa3e5a6d93b103fbe1a7bed7f1ac7fa074b6835ef44b9f196\", 1000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const uint256 target{ParseHash256Param(request.params[0], "blockhash")};
            const int timeout{WaitTimeoutArg(request.params[1])};
            const auto [miner, tip] = WaitStart(request);
            // The target must be the tip itself: a block already buried under later ones does not
            // match, and the wait goes on until the timeout or a cancellation.
            return WaitReply(WaitUntil(*miner, tip, timeout,
                                       [&](const interfaces::BlockRef& block) { return block.hash == target; },
                                       request.cancel.get()));
        },
    };
}

RPCHelpMan waitforblockheight()
{
    return RPCHelpMan{
        "waitforblockheight",
        std::string{"\nWaits for (at least) block height and returns the height and hash\nof the current tip."} +
            WAIT_HELP_TAIL,
        {
            {"height", RPCArg::Type::NUM, RPCArg::Optional::NO, "Block height to wait for."},
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, WAIT_TIMEOUT_HELP},
        },
        WaitResultDoc(),
        RpcExampleCli("waitforblockheight", "100 1000") + RpcExampleCurl("waitforblockheight", "100, 1000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const int height{request.params[0].AsInt<int>()};
            const int timeout{WaitTimeoutArg(request.params[1])};
            const auto [miner, tip] = WaitStart(request);
            // At or above counts, so a height the chain has already reached, or a negative one, is
            // answered without waiting.
            return WaitReply(WaitUntil(*miner, tip, timeout,
                                       [&](const interfaces::BlockRef& block) { return block.height >= height; },
                                       request.cancel.get()));
        },
    };
}
