/*
 * Answers the fee estimation commands from the node's block policy estimator and puts them in the
 * command table. Both estimate commands first wait until the validation queue is drained, then
 * check the target against the longest horizon, ask the estimator, and treat a zero rate as no
 * answer, reported in an errors array and not as a failed call. The smart estimate is raised to
 * what the mempool would accept now, while the raw one is returned per horizon without such
 * floors. The save command shares only the estimator with them and holds its own mutex while it
 * writes.
 */
#include <rpc/fees.h>

#include <common/messages.h>
#include <core_io.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <rpc/errors.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <util/check.h>
#include <validationinterface.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using Kind = RPCResult::Kind;

namespace {

/** What conf_target means to both estimate commands. */
const char* const CONF_TARGET_HELP{"Confirmation target in blocks (1 - 1008)"};

/** The long horizon bounds every target the estimator can answer for. */
unsigned int HighestFeeTarget(const CBlockPolicyEstimator& estimator)
{
    return estimator.MaxTrackedTarget(FeeHorizon::Long);
}

// Syncs with the validation queue, estimates, then lifts the result to two floors. With an
// estimate of 800 per kvB, a rolling pool minimum of 1200 and a relay minimum of 1000 the reply is
// 1200; a zero estimate skips the floors and gives errors instead of feerate.
RPCHelpMan estimatesmartfee()
{
    return RPCHelpMan{
        "estimatesmartfee",
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible and return the number of blocks\n"
        "for which the estimate is valid. Uses virtual transaction size as defined\n"
        "in BIP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Optional::NO, CONF_TARGET_HELP},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"economical"},
             "The fee estimate mode.\n" + common::DescribeFeeModes("default mode will be used")},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Number, "feerate", /*optional=*/true,
                       "estimate fee rate in COIN/kvB (only present if no errors were encountered)"},
                      {Kind::Array, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                       {{Kind::String, "", "error"}}},
                      {Kind::Number, "blocks",
                       "block number where estimate was found\n"
                       "The request target will be clamped between 2 and the highest target\n"
                       "fee estimation is able to return based on how long it has been running.\n"
                       "An error is returned if not enough transactions and blocks\n"
                       "have been observed to make an estimate for any number of blocks."},
                  }},
        RpcExampleCli("estimatesmartfee", "6") + RpcExampleCurl("estimatesmartfee", "6"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            CBlockPolicyEstimator& estimator{EnsureAnyNodeFeeEstimator(request.context)};
            const CTxMemPool& mempool{EnsureNodeMempool(EnsureAnyNodeContext(request.context))};
            // The estimate reflects every block and mempool event the node has already signalled.
            CHECK_NONFATAL(mempool.GetOptions().signals)->SyncWithValidationInterfaceQueue();
            const unsigned int highest{HighestFeeTarget(estimator)};
            // The parser gets the estimator's own maximum, so the accepted range follows what the
            // estimator tracks and not the fixed range in the help text.
            const int target{ParseConfTargetParam(self.ArgValue<const JsonValue&>("conf_target"), highest)};
            FeeEstimateMode mode{FeeEstimateMode::Unset};
            if (!common::ParseFeeEstimateMode(self.ArgValue<const std::string&>("estimate_mode"), mode)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, common::InvalidFeeModeMessage());
            }
            // Any parsed mode other than Conservative is treated as economical here.
            const bool conservative{mode == FeeEstimateMode::Conservative};
            FeeCalculationInfo info;
            CFeeRate rate{estimator.EstimateFeeForTarget(target, &info, conservative)};
            JsonValue reply{JsonValue::Object};
            // A zero rate is the estimator's way to say it has no answer. It must be tested before
            // the floors are applied, since std::max would turn it into a plausible minimum and
            // hide the missing data.
            if (rate != CFeeRate{0}) {
                // Never less than the mempool itself would take now.
                rate = std::max(rate, mempool.GetRollingMinFeeRate(size_t(std::max<int64_t>(mempool.SizeLimitBytes(), 0))));
                // The rolling minimum depends on how full the pool is and may lie below the
                // configured relay rate, so both floors are needed.
                rate = std::max(rate, mempool.GetOptions().relay_min_feerate);
                reply.PutMember("feerate", AmountToJSON(rate.GetFeePerK()));
            } else {
                JsonValue errors{JsonValue::Array};
                errors.AppendElement("Insufficient data or no feerate found");
                reply.PutMember("errors", std::move(errors));
            }
            // Written in both cases: usedTarget is the target the estimator worked with, which can
            // differ from the requested one, as the result text describes.
            reply.PutMember("blocks", int64_t{info.usedTarget});
            return reply;
        },
    };
}

/** A bucket range of a raw estimate: the range ends rounded to whole rates, the counts to two decimals. */
JsonValue FeeBucketToJSON(const BucketRangeStats& bucket)
{
    // Two decimals by scaling: 12.3456 becomes 1234.56, rounds to 1235 and is shown as 12.35. The
    // counts come from decaying averages, so they are fractional.
    const auto cents = [](double x) { return std::round(x * 100) / 100; };
    JsonValue object{JsonValue::Object};
    object.PutMember("startrange", std::round(bucket.startRange));
    object.PutMember("endrange", std::round(bucket.endRange));
    object.PutMember("withintarget", cents(bucket.withinTarget));
    object.PutMember("totalconfirmed", cents(bucket.totalConfirmed));
    object.PutMember("inmempool", cents(bucket.inMempool));
    object.PutMember("leftmempool", cents(bucket.leftMempool));
    return object;
}

// The member list of one horizon. Only the short horizon spells it out in the help; medium and
// long use an elision, so a change here stands for all three. decay and scale are the members the
// handler writes in both of its branches, while the others depend on whether a rate was found.
std::vector<RPCResult> FeeHorizonResultDoc()
{
    return {
        {Kind::Number, "feerate", /*optional=*/true, "estimate fee rate in COIN/kvB"},
        {Kind::Number, "decay", "exponential decay (per block) for historical moving average of confirmation data"},
        {Kind::Number, "scale", "The resolution of confirmation targets at this time horizon"},
        {Kind::Object, "pass", /*optional=*/true,
         "information about the lowest range of feerates to succeed in meeting the threshold",
         {
             {Kind::Number, "startrange", "start of feerate range"},
             {Kind::Number, "endrange", "end of feerate range"},
             {Kind::Number, "withintarget",
              "number of txs over history horizon in the feerate range that were confirmed within target"},
             {Kind::Number, "totalconfirmed",
              "number of txs over history horizon in the feerate range that were confirmed at any point"},
             {Kind::Number, "inmempool",
              "current number of txs in mempool in the feerate range unconfirmed for at least target blocks"},
             {Kind::Number, "leftmempool",
              "number of txs over history horizon in the feerate range that left mempool unconfirmed after target"},
         }},
        {Kind::Object, "fail", /*optional=*/true,
         "information about the highest range of feerates to fail to meet the threshold",
         {{Kind::Elision, "", ""}}},
        {Kind::Array, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
         {{Kind::String, "error", ""}}},
    };
}

// Asks the estimator once per horizon with the caller's own success threshold, and leaves out
// horizons too short for the target. A target of 20 with horizons that track 12, 48 and 1008
// blocks gives medium and long only. Nothing is raised to the mempool or relay minimum, unlike
// estimatesmartfee.
RPCHelpMan estimaterawfee()
{
    return RPCHelpMan{
        "estimaterawfee",
        "\nWARNING: This interface is unstable and may disappear or change!\n"
        "\nWARNING: This call shows the inner workings of fee estimation: its parameters and its results follow\n"
        "that implementation and change whenever it changes.\n"
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible. Uses virtual transaction size as\n"
        "defined in BIP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Optional::NO, CONF_TARGET_HELP},
            {"threshold", RPCArg::Type::NUM, RPCArg::Default{0.95},
             "The proportion of transactions in a given feerate range that must have been\n"
             "confirmed within conf_target in order to consider those feerates as high enough and proceed to check\n"
             "lower buckets."},
        },
        RPCResult{Kind::Object, "", "Results are returned for any horizon which tracks blocks up to the confirmation target",
                  {
                      {Kind::Object, "short", /*optional=*/true, "estimate for short time horizon",
                       FeeHorizonResultDoc()},
                      {Kind::Object, "medium", /*optional=*/true, "estimate for medium time horizon",
                       {{Kind::Elision, "", ""}}},
                      {Kind::Object, "long", /*optional=*/true, "estimate for long time horizon",
                       {{Kind::Elision, "", ""}}},
                  }},
        RpcExampleCli("estimaterawfee", "6 0.9"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            CBlockPolicyEstimator& estimator{EnsureAnyNodeFeeEstimator(request.context)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            const int target{
                ParseConfTargetParam(self.ArgValue<const JsonValue&>("conf_target"), HighestFeeTarget(estimator))};
            // Keep this fallback equal to the default shown in the argument list above: the two
            // are written separately.
            const double threshold{self.OptionalArg<std::optional<double>>("threshold").value_or(0.95)};
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused too.
            if (!(threshold >= 0 && threshold <= 1)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid threshold");
            }
            JsonValue reply{JsonValue::Object};
            for (const FeeHorizon horizon : {FeeHorizon::Short, FeeHorizon::Medium, FeeHorizon::Long}) {
                // The target was checked against the long horizon only, so the shorter ones may
                // not reach it; the cast avoids comparing signed with unsigned.
                if (estimator.MaxTrackedTarget(horizon) < unsigned(target)) continue;
                EstimationResult result;
                const CFeeRate rate{estimator.EstimateRawFeeRate(target, threshold, horizon, &result)};
                JsonValue object{JsonValue::Object};
                if (rate != CFeeRate{0}) {
                    object.PutMember("feerate", AmountToJSON(rate.GetFeePerK()));
                    object.PutMember("decay", result.decay);
                    object.PutMember("scale", uint64_t{result.scale});
                    object.PutMember("pass", FeeBucketToJSON(result.pass));
                    // A start of -1 marks a fail range that was not set, because no bucket fell
                    // short of the threshold; writing it would show a range that does not exist.
                    if (result.fail.startRange != -1) object.PutMember("fail", FeeBucketToJSON(result.fail));
                } else {
                    // Without a rate there is no passing range to show, so pass is left out and
                    // fail is written without the -1 test.
                    object.PutMember("decay", result.decay);
                    object.PutMember("scale", uint64_t{result.scale});
                    object.PutMember("fail", FeeBucketToJSON(result.fail));
                    JsonValue errors{JsonValue::Array};
                    errors.AppendElement("Insufficient data or no feerate found which meets threshold");
                    object.PutMember("errors", std::move(errors));
                }
                reply.PutMember(FeeHorizonText(horizon), std::move(object));
            }
            return reply;
        },
    };
}

// Writes the estimates at once and reports the outcome: null on success, a misc error when the
// estimator reports failure.
RPCHelpMan savefeeestimates()
{
    return RPCHelpMan{
        "savefeeestimates",
        "\nDumps the fee estimates to disk. It will fail until the previous dump is fully loaded.\n",
        {},
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("savefeeestimates", "") + RpcExampleCurl("savefeeestimates", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            // One write from this command at a time; the hourly and the shutdown flush serialise in the estimator.
            static std::mutex s_save_mutex;
            // Held until the handler returns, so a second caller waits for the first write to end
            // and then does its own.
            std::lock_guard lock{s_save_mutex};
            CBlockPolicyEstimator& estimator{EnsureAnyNodeFeeEstimator(request.context)};
            if (!estimator.FlushFeeEstimates()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Unable to dump fee estimates to disk");
            }
            return g_null_json_value;
        },
    };
}

} // namespace

void AddFeeRPCCommands(RPCCommandTable& table)
{
    // Static because the table is given the address of each element, which has to outlive this
    // call.
    static const CRPCCommand commands[]{
        {"util", &estimatesmartfee},
        {"util", &savefeeestimates},
        {"hidden", &estimaterawfee},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
