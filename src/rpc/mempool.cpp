/*
 * Serves the mempool commands: it parses the request, takes the locks the work needs, calls the
 * pool, validation or broadcast code, and shapes the outcome as JSON. The handlers are lambdas
 * inside the command factories. Where both locks are taken, cs_main comes before the pool's
 * cs_mempool, and new code has to keep that order to avoid deadlock. Submission decodes and checks
 * every transaction before it touches the node, so malformed input changes nothing. Failures are
 * thrown as JSON-RPC error objects, while a rejected transaction in a package or a test is an
 * ordinary part of the reply.
 */
#include <rpc/mempool.h>

#include <chain.h>
#include <common/messages.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <core_memusage.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <net_processing.h>
#include <node/context.h>
#include <node/file_failure.h>
#include <node/mempool_persist.h>
#include <node/mempool_persist_args.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <primitives/transaction.h>
#include <rpc/errors.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <script/script.h>
#include <textformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/moneystr.h>
#include <validation.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

using Kind = RPCResult::Kind;

namespace {

/** The fee rate cap of the submission commands when the client names none: 0.10 COIN/kvB. */
const CFeeRate MEMPOOL_DEFAULT_MAX_FEE_RATE{10'000'000};
/** What package submission ignores: nothing. */
const std::unordered_set<std::string> MEMPOOL_NO_IGNORED_REJECTS{};

/** A schema default shown and parsed as an amount. */
JsonValue MempoolAmountDefault(const std::string& text) { return JsonValue{JsonValue::Number, text}; }

// True leaves the type of the argument to the handler instead of the schema check. It is set where
// the handler accepts another type than the declared one, as sendrawtransaction does, or judges
// the value itself, as getorphantxs does.
RPCArgOptions ArgTypeCheckOptions(bool skip_type_check)
{
    RPCArgOptions opts;
    opts.skip_type_check = skip_type_check;
    return opts;
}

// The default goes through FormatAmount and is stored as number text, so the help shows it as a
// decimal amount and the handler can parse it like a value from the client. sendrawtransaction
// skips the type check because an array may stand in this position.
RPCArg MaxFeeRateArg(bool skip_type_check)
{
    return {"maxfeerate", RPCArg::Type::AMOUNT,
            RPCArg::Default{MempoolAmountDefault(FormatAmount(MEMPOOL_DEFAULT_MAX_FEE_RATE.GetFeePerK()))},
            "Reject transactions whose fee rate is higher than the specified value, expressed in COIN/kvB.\n"
            "Fee rates larger than 1 COIN/kvB are rejected.\nSet to 0 to accept any fee rate.",
            ArgTypeCheckOptions(skip_type_check)};
}

// With the default of 0, CheckBurnAmount refuses an unspendable output that carries any value and
// still lets a zero-value data output through.
RPCArg MaxBurnAmountArg(bool skip_type_check)
{
    return {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{MempoolAmountDefault(FormatAmount(0))},
            "Reject transactions with provably unspendable outputs (e.g. 'datacarrier' outputs that use the OP_RETURN "
            "opcode) greater than the specified value, expressed in COIN.\n"
            "If burning funds through unspendable outputs is desired, increase this value.\n"
            "This check is based on heuristics and does not guarantee spendability of outputs.\n",
            ArgTypeCheckOptions(skip_type_check)};
}

// The default is an empty array and not an omitted value, so ArgValue has something to hand to
// ParseIgnoreRejects when the client sends nothing.
RPCArg IgnoreRejectsArg()
{
    return {"ignore_rejects", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
            "Rejection conditions to ignore, eg 'txn-mempool-conflict'",
            {{"reject_reason", RPCArg::Type::STR, RPCArg::Optional::OMITTED, ""}}};
}

/** The ignore list of a request: every element must be a string (else the JSON value's type error). */
std::unordered_set<std::string> ParseIgnoreRejects(const JsonValue& value)
{
    std::unordered_set<std::string> reasons;
    // Null comes from sendrawtransaction, which reads the raw parameter and gets no schema
    // default; it means that nothing is ignored.
    if (value.IsNull()) return reasons;
    for (const JsonValue& reason : value.AsArray().MemberValues()) reasons.insert(reason.get_str());
    return reasons;
}

// Two names for one condition: a client that lists either of them turns off the cap that
// testmempoolaccept applies after validation.
bool FeeCapIgnored(const std::unordered_set<std::string>& ignore_rejects)
{
    return ignore_rejects.contains("absurdly-high-fee") || ignore_rejects.contains("max-fee-exceeded");
}

/** The raw transactions of a package command: 1 to MAX_PACKAGE_TRANSACTIONS of them, else -8. */
const std::vector<JsonValue>& PackageHexes(const JsonValue& value)
{
    // A reference into the request's own value, so the result is valid only as long as the
    // request's parameters are.
    const std::vector<JsonValue>& hexes{value.AsArray().MemberValues()};
    // The bound is checked before anything is decoded, so an oversized array costs no parsing of
    // transactions.
    if (hexes.empty() || hexes.size() > MAX_PACKAGE_TRANSACTIONS) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                               "Array must contain between 1 and " + std::to_string(MAX_PACKAGE_TRANSACTIONS) +
                                   " transactions.");
    }
    return hexes;
}

/** A package element in the witness form only; -22 naming the hex. */
CMutableTransaction DecodePackageElement(const JsonValue& value)
{
    const std::string& hex{value.get_str()};
    CMutableTransaction mtx;
    // A zero input count is the same byte as the segwit marker, so a transaction with no inputs
    // cannot be read in this form; that is why the message speaks of inputs.
    if (!DecodeHexTransaction(mtx, hex, /*try_no_witness=*/false, /*try_witness=*/true)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                               "TX decode failed: " + hex + " Make sure the tx has at least one input.");
    }
    return mtx;
}

/**
 * The node a submission that may broadcast needs. Broadcast itself would report a missing chainstate manager or
 * mempool as an internal mempool failure (-25); clients are owed the access errors (-32603, -33) instead.
 */
node::NodeContext& EnsureSubmissionNode(const std::any& context)
{
    node::NodeContext& node{EnsureAnyNodeContext(context)};
    // Chain manager first, then mempool: when both are missing, the first check decides which
    // error the client sees.
    EnsureNodeChainman(node);
    EnsureNodeMempool(node);
    return node;
}

// Needs a result that carries base fees, which the callers ensure by calling it only for accepted
// transactions and, in submitpackage, for entries already in the pool. with_effective must be true
// only for accepted ones: the effective rate and the wtxids it was computed from are read with
// value(), which throws when they are absent.
JsonValue FeesObject(const MempoolAcceptResult& result, bool with_effective)
{
    JsonValue fees{JsonValue::Object};
    fees.PutMember("base", AmountToJSON(*result.m_base_fees));
    if (with_effective) {
        fees.PutMember("effective-feerate", AmountToJSON(result.m_effective_feerate.value().GetFeePerK()));
        JsonValue includes{JsonValue::Array};
        for (const Wtxid& wtxid : result.m_wtxids_fee_calculations.value()) includes.AppendElement(wtxid.GetHex());
        fees.PutMember("effective-includes", std::move(includes));
    }
    return fees;
}

/** The active chain's block count, at which current priorities are told. The caller holds cs_main. */
int32_t PriorityHeight(ChainstateManager& chainman) { return chainman.CurrentChainstate().m_chain.Height() + 1; }

// Documents the object that FeesObject builds. optional is false for testmempoolaccept, which
// writes the effective members whenever it writes fees, and true for submitpackage, which leaves
// them out for a transaction already in the pool.
std::vector<RPCResult> FeesEffectiveDoc(const std::string& feerate_text, const std::string& includes_text,
                                        bool optional)
{
    return {
        {Kind::StringAmount, "base", "transaction fee in COIN"},
        {Kind::StringAmount, "effective-feerate", optional, feerate_text},
        {Kind::Array, "effective-includes", optional, includes_text,
         {{Kind::StringHex, "", "transaction wtxid in hex"}}},
    };
}

// ---- Submission ----------------------------------------------------------------------------------------------

RPCHelpMan sendrawtransaction()
{
    return RPCHelpMan{
        "sendrawtransaction",
        "\nSubmit a raw transaction (serialized, hex-encoded) to local node and network.\n"
        "\nThe transaction will be sent unconditionally to all peers, so using sendrawtransaction\n"
        "for manual rebroadcast may degrade privacy by leaking the transaction's origin, as\n"
        "nodes will normally not rebroadcast non-wallet transactions already in their mempool.\n"
        "\nA specific exception, RPC_TRANSACTION_ALREADY_IN_UTXO_SET, may throw if the transaction cannot be added "
        "to the mempool.\n"
        "\nRelated RPCs: createrawtransaction, signrawtransactionwithkey\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The hex string of the raw transaction"},
            MaxFeeRateArg(/*skip_type_check=*/true),
            MaxBurnAmountArg(/*skip_type_check=*/true),
            IgnoreRejectsArg(),
        },
        RPCResult{Kind::StringHex, "", "The transaction hash in hex"},
        "\nCreate a transaction\n" +
            RpcExampleCli("createrawtransaction",
                          "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
            "Sign the transaction, and get back the hex\n" + RpcExampleCli("signrawtransactionwithwallet", "\"myhex\"") +
            "\nSend the transaction (signed hex)\n" + RpcExampleCli("sendrawtransaction", "\"signedhex\"") +
            "\nAs a JSON-RPC call\n" + RpcExampleCurl("sendrawtransaction", "\"signedhex\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // Read by position from the raw request, not through ArgValue, because the handler has
            // to see which of them the client left out: an absent one is null here and no default
            // is filled in.
            const JsonValue& fee_arg{request.params[1]};
            const JsonValue& burn_arg{request.params[2]};
            const JsonValue& ignore_arg{request.params[3]};
            // The ignore list may stand in position 2 or 3 when the positions after it are left out.
            CFeeRate max_fee_rate{MEMPOOL_DEFAULT_MAX_FEE_RATE};
            CAmount max_burn{0};
            const JsonValue* ignore_list{&ignore_arg};
            // Three call shapes. [hex, [reasons]] takes the list from index 1 and keeps the
            // default cap; [hex, 0.1, [reasons]] parses the rate and takes the list from index 2;
            // [hex, 0.1, 0.5, [reasons]] uses each position for its own value. An array is taken
            // as the list only when the later positions are null; otherwise it goes to the rate or
            // amount parser as it stands.
            if (fee_arg.IsArray() && burn_arg.IsNull() && ignore_arg.IsNull()) {
                ignore_list = &fee_arg;
            } else {
                if (!fee_arg.IsNull()) max_fee_rate = ParseFeeRateParam(fee_arg);
                if (burn_arg.IsArray() && ignore_arg.IsNull()) {
                    ignore_list = &burn_arg;
                } else if (!burn_arg.IsNull()) {
                    max_burn = ParseAmountValue(burn_arg);
                }
            }

            CMutableTransaction mtx;
            if (!DecodeHexTransaction(mtx, self.ArgValue<const std::string&>("hexstring"), /*try_no_witness=*/false,
                                      /*try_witness=*/true)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                                       "TX decode failed. Make sure the tx has at least one input.");
            }
            // Checked on the decoded form before the node is touched, so a refused burn has no
            // effect on the pool. max_burn is 0 unless the client gave an amount.
            CheckBurnAmount(mtx, max_burn);
            // mtx is moved from here, so nothing below may read it.
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            // Parsed after the hex and the burn check, so an error in either of those is reported
            // first.
            const std::unordered_set<std::string> ignore_rejects{ParseIgnoreRejects(*ignore_list)};

            node::NodeContext& node{EnsureSubmissionNode(request.context)};
            std::string error_text;
            const TransactionErrorCode error{node::BroadcastTransaction(node, tx, error_text, max_fee_rate,
                                                                        /*relay=*/true, /*wait_callback=*/true,
                                                                        ignore_rejects)};
            // An empty error_text is fine: JSONErrorFromTransactionError then uses the standard
            // text of the code.
            if (error != TransactionErrorCode::Ok) throw JSONErrorFromTransactionError(error, error_text);
            return tx->GetHash().GetHex();
        },
    };
}

// Runs validation in test mode and reports one entry per transaction in the order given. The
// client's fee cap is judged afterwards on each accepted result, so a transaction can pass the
// node's own rules and still be shown as not allowed.
RPCHelpMan testmempoolaccept()
{
    return RPCHelpMan{
        "testmempoolaccept",
        "\nReturns result of mempool acceptance tests indicating if raw transaction(s) (serialized, hex-encoded) "
        "would be accepted by mempool.\n"
        "\nIf multiple transactions are passed in, parents must come before children and package policies apply: "
        "the transactions cannot conflict with any mempool transactions or each other.\n"
        "\nIf one transaction fails, other transactions may not be fully validated (the 'allowed' key will be "
        "blank).\n"
        "\nThe maximum number of transactions allowed is " +
            std::to_string(MAX_PACKAGE_TRANSACTIONS) +
            ".\n"
            "\nThis checks if transactions violate the consensus or policy rules.\n"
            "\nSee sendrawtransaction call.\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Optional::NO, "An array of hex strings of raw transactions.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, ""}}},
            MaxFeeRateArg(/*skip_type_check=*/false),
            IgnoreRejectsArg(),
        },
        RPCResult{
            Kind::Array, "",
            "The result of the mempool acceptance test for each raw transaction in the input array.\n"
            "Returns results for each transaction in the same order they were passed in.\n"
            "Transactions that cannot be fully validated due to failures in other transactions will not contain an "
            "'allowed' result.\n",
            {{Kind::Object, "", "",
              {
                  {Kind::StringHex, "txid", "The transaction id"},
                  {Kind::StringHex, "wtxid", "The transaction witness hash in hex"},
                  {Kind::String, "package-error", /*optional=*/true,
                   "Package validation error, if any (only possible if rawtxs had more than 1 transaction)."},
                  {Kind::Bool, "allowed", /*optional=*/true,
                   "Whether this tx would be accepted to the mempool and pass client-specified maxfeerate. If not "
                   "present, the tx was not fully validated due to a failure in another tx in the list."},
                  {Kind::Number, "vsize", /*optional=*/true,
                   "Virtual transaction size as defined in BIP 141. This is different from actual serialized size "
                   "for witness transactions as witness data is discounted (only present when 'allowed' is true)"},
                  {Kind::Number, "usage", "Memory usage of transaction for this node"},
                  {Kind::Object, "fees", /*optional=*/true, "Transaction fees (only present if 'allowed' is true)",
                   FeesEffectiveDoc("the effective feerate in COIN per KvB. May differ from the base feerate if, for "
                                    "example, there are modified fees from prioritisetransaction or a package feerate "
                                    "was used.",
                                    "transactions whose fees and vsizes are included in effective-feerate.",
                                    /*optional=*/false)},
                  {Kind::String, "reject-reason", /*optional=*/true,
                   "Rejection reason (only present when 'allowed' is false)"},
                  {Kind::String, "reject-details", /*optional=*/true,
                   "Rejection details (only present when 'allowed' is false and rejection details exist)"},
              }}}},
        "\nCreate a transaction\n" +
            RpcExampleCli("createrawtransaction",
                          "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
            "Sign the transaction, and get back the hex\n" + RpcExampleCli("signrawtransactionwithwallet", "\"myhex\"") +
            "\nTest acceptance of the transaction (signed hex)\n" +
            RpcExampleCli("testmempoolaccept", "'[\"signedhex\"]'") + "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("testmempoolaccept", "[\"signedhex\"]"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // Parsing and decoding come before the node is asked for, so malformed input is
            // reported the same way on any node.
            const std::vector<JsonValue>& hexes{PackageHexes(self.ArgValue<const JsonValue&>("rawtxs"))};
            const CFeeRate max_fee_rate{ParseFeeRateParam(self.ArgValue<const JsonValue&>("maxfeerate"))};
            const std::unordered_set<std::string> ignore_rejects{
                ParseIgnoreRejects(self.ArgValue<const JsonValue&>("ignore_rejects"))};
            Package txns;
            txns.reserve(hexes.size());
            for (const JsonValue& hex : hexes) txns.push_back(MakeTransactionRef(DecodePackageElement(hex)));

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& pool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            // The lambda limits cs_main to validation; the reply is built from the returned
            // results after the lock is released. One transaction takes the plain single path, and
            // its result is wrapped in a PackageAcceptResult keyed by wtxid, so the loop below
            // reads both cases alike.
            const PackageAcceptResult package_result{[&] {
                std::lock_guard lock{cs_main};
                if (txns.size() > 1) {
                    // No client cap is passed down: it is compared in the reply loop, where a
                    // transaction over it becomes a result with a reason and not a package
                    // failure.
                    return SubmitPackageToMempool(chainstate, pool, txns, /*test_accept=*/true,
                                                  /*client_maxfeerate=*/std::nullopt, ignore_rejects);
                }
                return PackageAcceptResult{txns[0]->GetWtxid(),
                                           chainman.SubmitTransaction(txns[0], /*test_accept=*/true, ignore_rejects)};
            }()};

            JsonValue results{JsonValue::Array};
            results.ReserveElements(txns.size());
            // Set once a transaction exceeds the client's cap. Later ones may depend on it, so
            // they are listed with their ids but without a verdict: of three transactions where
            // the first passes and the second is over the cap, the reply shows allowed true,
            // allowed false, and a third entry with no allowed member.
            bool stop_early{false};
            for (const CTransactionRef& tx : txns) {
                JsonValue result{JsonValue::Object};
                result.PutMember("txid", tx->GetHash().GetHex());
                result.PutMember("wtxid", tx->GetWtxid().GetHex());
                // Counted as the pool counts its entries.
                result.PutMember("usage", uint64_t{memusage::RecursiveDynamicUsage(*tx)});
                // A policy failure belongs to the package as a whole, so its text is repeated on
                // every transaction.
                if (package_result.m_package_state.GetResult() == PackageFailure::PACKAGE_FAILURE_POLICY) {
                    result.PutMember("package-error", package_result.m_package_state.ToString());
                }
                const auto found{package_result.m_tx_results.find(tx->GetWtxid())};
                // No result for this wtxid means that validation ended without judging it; the
                // entry then has no allowed member, which the help describes as not fully
                // validated.
                if (stop_early || found == package_result.m_tx_results.end()) {
                    results.AppendElement(std::move(result));
                    continue;
                }
                const MempoolAcceptResult& tx_result{found->second};
                // A test run is not expected to report a transaction as already in the pool. If it
                // does, the call fails with an internal error and the node keeps running, which is
                // what CHECK_NONFATAL is for.
                CHECK_NONFATAL(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
                if (tx_result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
                    result.PutMember("allowed", false);
                    const TxValidationState& state{tx_result.m_state};
                    // Missing inputs get a fixed short reason and no details; for other rejections
                    // the reason is the state's own code and the details are its full text.
                    if (state.GetResult() == TxValidationResult::TX_MISSING_INPUTS) {
                        result.PutMember("reject-reason", "missing-inputs");
                    } else {
                        result.PutMember("reject-reason", state.GetRejectReason());
                        result.PutMember("reject-details", state.ToString());
                    }
                } else {
                    const CAmount fee{tx_result.m_base_fees.value()};
                    const int64_t vsize{tx_result.m_vsize.value()};
                    // The cap is turned from a rate into a fee: 10,000,000 per kvB and a vsize of
                    // 200 give 2,000,000. A zero cap means no limit, and a fee equal to the cap
                    // passes.
                    const CAmount cap{max_fee_rate.FeeForSize(uint32_t(vsize))};
                    if (cap != 0 && fee > cap && !FeeCapIgnored(ignore_rejects)) {
                        result.PutMember("allowed", false);
                        result.PutMember("reject-reason", "max-fee-exceeded");
                        stop_early = true;
                    } else {
                        result.PutMember("allowed", true);
                        result.PutMember("vsize", vsize);
                        result.PutMember("fees", FeesObject(tx_result, /*with_effective=*/true));
                    }
                }
                results.AppendElement(std::move(result));
            }
            return results;
        },
    };
}

// Works in four steps: decode and check burns, check the topology, submit the package under
// cs_main, then broadcast what is in the pool and build the reply. The pool changes in the third
// step and nothing here takes that back when a later one throws, so an error from the broadcast
// loop can follow transactions that were accepted.
RPCHelpMan submitpackage()
{
    return RPCHelpMan{
        "submitpackage",
        "Submit a package of raw transactions (serialized, hex-encoded) to local node.\n"
        "The package will be validated according to consensus and mempool policy rules. If any transaction passes, "
        "it will be accepted to mempool.\n"
        "This RPC is experimental and the interface may be unstable. Refer to doc/policy/packages.md for "
        "documentation on package policies.\n"
        "Warning: successful submission does not mean the transactions will propagate throughout the network.\n",
        {
            {"package", RPCArg::Type::ARR, RPCArg::Optional::NO,
             "An array of raw transactions.\n"
             "The package must solely consist of a child transaction and all of its unconfirmed parents, if any. "
             "None of the parents may depend on each other.\n"
             "The package must be topologically sorted, with the child being the last element in the array.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, ""}}},
            MaxFeeRateArg(/*skip_type_check=*/false),
            MaxBurnAmountArg(/*skip_type_check=*/false),
        },
        RPCResult{
            Kind::Object, "", "",
            {
                {Kind::String, "package_msg",
                 "The transaction package result message. \"success\" indicates all transactions were accepted into "
                 "or are already in the mempool."},
                {Kind::ObjectDynamic, "tx-results", "transaction results keyed by wtxid",
                 {{Kind::Object, "wtxid", "transaction wtxid",
                   {
                       {Kind::StringHex, "txid", "The transaction id"},
                       {Kind::StringHex, "other-wtxid", /*optional=*/true,
                        "The wtxid of a different transaction with the same txid but different witness found in the "
                        "mempool. This means the submitted transaction was ignored."},
                       {Kind::Number, "vsize", /*optional=*/true, "Sigops-adjusted virtual transaction size."},
                       {Kind::Object, "fees", /*optional=*/true, "Transaction fees",
                        FeesEffectiveDoc("if the transaction was not already in the mempool, the effective feerate in "
                                         "COIN per KvB. For example, the package feerate and/or feerate with modified "
                                         "fees from prioritisetransaction.",
                                         "if effective-feerate is provided, the wtxids of the transactions whose fees "
                                         "and vsizes are included in effective-feerate.",
                                         /*optional=*/true)},
                       {Kind::String, "error", /*optional=*/true,
                        "The transaction error string, if it was rejected by the mempool"},
                   }}}},
                {Kind::Array, "replaced-transactions", /*optional=*/true, "List of txids of replaced transactions",
                 {{Kind::StringHex, "", "The transaction id"}}},
            }},
        RpcExampleCurl("submitpackage", "[\"raw-parent-tx-1\", \"raw-parent-tx-2\", \"raw-child-tx\"]") +
            RpcExampleCli("submitpackage", "'[\"raw-tx-without-unconfirmed-parents\"]'"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::vector<JsonValue>& hexes{PackageHexes(self.ArgValue<const JsonValue&>("package"))};
            const CFeeRate max_fee_rate{ParseFeeRateParam(self.ArgValue<const JsonValue&>("maxfeerate"))};
            // Zero means no cap to the client, which SubmitPackageToMempool is told with an empty
            // optional, as in testmempoolaccept.
            const std::optional<CFeeRate> client_maxfeerate{
                max_fee_rate.GetFeePerK() == 0 ? std::nullopt : std::optional<CFeeRate>{max_fee_rate}};
            const CAmount max_burn{ParseAmountValue(self.ArgValue<const JsonValue&>("maxburnamount"))};

            Package txns;
            txns.reserve(hexes.size());
            for (const JsonValue& hex : hexes) {
                CMutableTransaction mtx{DecodePackageElement(hex)};
                // Each transaction is checked before the next is decoded, so the first offending
                // element in array order decides the error.
                CheckBurnAmount(mtx, max_burn);
                txns.push_back(MakeTransactionRef(std::move(mtx)));
            }
            CHECK_NONFATAL(!txns.empty());
            // The shape test is for packages of two or more; a single transaction has no parent in
            // the array and goes on without it.
            if (txns.size() > 1 && !IsChildAndIndependentParents(txns)) {
                throw JSONErrorFromTransactionError(
                    TransactionErrorCode::InvalidPackage,
                    "package topology disallowed. not child-with-parents or parents depend on each other.");
            }

            node::NodeContext& node{EnsureSubmissionNode(request.context)};
            // EnsureSubmissionNode has already checked the mempool and the chain manager, which
            // the two dereferences here rely on.
            CTxMemPool& pool{*node.mempool};
            Chainstate& chainstate{node.chainman->CurrentChainstate()};
            const PackageAcceptResult package_result{[&] {
                // cs_main is held for the submission only. The lock ends with the lambda, so the
                // broadcasts below run without it.
                std::lock_guard lock{cs_main};
                return SubmitPackageToMempool(chainstate, pool, txns, /*test_accept=*/false, client_maxfeerate,
                                              MEMPOOL_NO_IGNORED_REJECTS);
            }()};

            std::string package_msg{"success"};
            switch (package_result.m_package_state.GetResult()) {
            case PackageFailure::PACKAGE_FAILURE_NONE:
                // On full success each transaction must have a result and be in the pool. The
                // lookup is by txid and not by wtxid, because a submitted transaction may have
                // been ignored in favour of one with the same txid and another witness.
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size());
                for (const CTransactionRef& tx : txns) CHECK_NONFATAL(pool.exists(GenTxid::Txid(tx->GetHash())));
                break;
            // A rejected package does not fail the call: the reply carries the state's text and
            // whatever results exist. Either each transaction has a result or none has, the latter
            // when the package was turned down as a whole.
            case PackageFailure::PACKAGE_FAILURE_POLICY:
            case PackageFailure::PACKAGE_FAILURE_TX:
                package_msg = package_result.m_package_state.ToString();
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size() ||
                               package_result.m_tx_results.empty());
                break;
            case PackageFailure::PACKAGE_FAILURE_MEMPOOL:
                // A mempool failure is an internal error and not a verdict on the package, so it
                // is thrown instead of reported in the reply.
                throw JSONErrorFromTransactionError(TransactionErrorCode::MempoolError,
                                                    package_result.m_package_state.GetRejectReason());
            }

            // Serves only the error text, which tells the client how many transactions went out
            // before the failing one.
            size_t broadcast_count{0};
            for (const CTransactionRef& tx : txns) {
                // Rejected transactions are not in the pool and are passed over, so parents that
                // were accepted are still announced when the child failed.
                if (!pool.exists(GenTxid::Txid(tx->GetHash()))) continue;
                std::string error_text;
                // The client's cap was applied by the submission above, hence the zero here.
                const TransactionErrorCode error{node::BroadcastTransaction(node, tx, error_text, CAmount{0},
                                                                            /*relay=*/true, /*wait_callback=*/true,
                                                                            MEMPOOL_NO_IGNORED_REJECTS)};
                if (error != TransactionErrorCode::Ok) {
                    throw JSONErrorFromTransactionError(
                        error, textformat::format("transaction broadcast failed: %s (%d transactions were broadcast "
                                         "successfully)",
                                         error_text, broadcast_count));
                }
                ++broadcast_count;
            }

            JsonValue tx_results{JsonValue::Object};
            // A set because several results may name the same replaced transaction; it also makes
            // the order of the list independent of the order of the package.
            std::set<Txid> replaced;
            for (const CTransactionRef& tx : txns) {
                JsonValue result{JsonValue::Object};
                result.PutMember("txid", tx->GetHash().GetHex());
                const auto found{package_result.m_tx_results.find(tx->GetWtxid())};
                // Happens when the package failed before this transaction was looked at; the
                // client still gets a member for each submitted wtxid.
                if (found == package_result.m_tx_results.end()) {
                    result.PutMember("error", "unevaluated");
                } else {
                    const MempoolAcceptResult& tx_result{found->second};
                    switch (tx_result.m_result_type) {
                    // Neither an acceptance nor an error, so only the wtxid that the pool holds is
                    // told.
                    case MempoolAcceptResult::ResultType::OTHER_WITNESS:
                        result.PutMember("other-wtxid", tx_result.m_other_wtxid.value().GetHex());
                        break;
                    case MempoolAcceptResult::ResultType::REJECTED:
                        result.PutMember("error", tx_result.m_state.ToString());
                        break;
                    case MempoolAcceptResult::ResultType::ACCEPTED:
                    case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY: {
                        // An entry that was already in the pool has no effective rate from this
                        // submission, and FeesObject would throw if asked for one.
                        const bool accepted{tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED};
                        result.PutMember("vsize", tx_result.m_vsize.value());
                        result.PutMember("fees", FeesObject(tx_result, /*with_effective=*/accepted));
                        for (const CTransactionRef& gone : tx_result.m_replaced_transactions) {
                            replaced.insert(gone->GetHash());
                        }
                        break;
                    }
                    }
                }
                tx_results.PutMember(tx->GetWtxid().GetHex(), std::move(result));
            }
            JsonValue replaced_list{JsonValue::Array};
            for (const Txid& txid : replaced) replaced_list.AppendElement(txid.GetHex());

            JsonValue reply{JsonValue::Object};
            reply.PutMember("package_msg", package_msg);
            reply.PutMember("tx-results", std::move(tx_results));
            reply.PutMember("replaced-transactions", std::move(replaced_list));
            return reply;
        },
    };
}

// ---- Listings and relation queries ---------------------------------------------------------------------------

const char* const MEMPOOL_VERBOSE_HELP{"True for a json object, false for array of transaction ids"};

// The three result forms belong to three settings of the two flags: plain ids, objects keyed by
// txid, or ids with the sequence number. The fourth setting, both flags true, is refused in
// MempoolEntriesToJSON.
RPCHelpMan getrawmempool()
{
    return RPCHelpMan{
        "getrawmempool",
        "\nReturns all transaction ids in memory pool as a json array of string transaction ids.\n"
        "\nHint: use getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, MEMPOOL_VERBOSE_HELP},
            {"mempool_sequence", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If verbose=false, returns a json object with transaction list and mempool sequence number attached."},
        },
        {
            RPCResult{"for verbose = false", Kind::Array, "", "",
                      {{Kind::StringHex, "", "The transaction id"}}},
            RPCResult{"for verbose = true", Kind::ObjectDynamic, "", "",
                      {{Kind::Object, "transactionid", "", MempoolEntryResultDoc()}}},
            RPCResult{"for verbose = false and mempool_sequence = true", Kind::Object, "", "",
                      {
                          {Kind::Array, "txids", "", {{Kind::StringHex, "", "The transaction id"}}},
                          {Kind::Number, "mempool_sequence", "The mempool sequence value."},
                      }},
        },
        RpcExampleCli("getrawmempool", "true") + RpcExampleCurl("getrawmempool", "true"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const bool verbose{self.ArgValue<bool>("verbose")};
            const bool include_sequence{self.ArgValue<bool>("mempool_sequence")};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            return MempoolEntriesToJSON(chainman, pool, verbose, include_sequence);
        },
    };
}

// Lists entries by the sequence number they entered with, for a client that polls: it passes the
// sequence of its last answer as the next start and gets what came in since. Only entries still in
// the pool are listed, so a transaction that has left is not reported as gone.
RPCHelpMan listmempooltransactions()
{
    return RPCHelpMan{
        "listmempooltransactions",
        "\nReturns all transactions in the mempool. Can be filtered by mempool_sequence\n"
        "\nAllows for syncing with current mempool entries via polling (not zmq).",
        {
            {"start_sequence", RPCArg::Type::NUM, RPCArg::Default{0},
             "The mempool_sequence to start the results to. Defaults to 0 (zero, all transactions)."},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, MEMPOOL_VERBOSE_HELP},
        },
        {
            RPCResult{"for verbose = false", Kind::Object, "", "",
                      {
                          {Kind::Number, "mempool_sequence", "The current max mempool sequence value."},
                          {Kind::Array, "txs", "",
                           {{Kind::Object, "", "",
                             {
                                 {Kind::Number, "entry_sequence", "The mempool sequence value for this transaction entry."},
                                 {Kind::StringHex, "txid", "The transaction id"},
                             }}}},
                      }},
            RPCResult{"for verbose = true", Kind::Object, "", "",
                      {
                          {Kind::Number, "mempool_sequence", "The current max mempool sequence value."},
                          {Kind::Array, "txs", "",
                           {{Kind::Object, "", "", [] {
                                 std::vector<RPCResult> rows{
                                     {Kind::Number, "entry_sequence",
                                      "The mempool sequence value for this transaction entry."}};
                                 // The transaction's own members are spliced in after
                                 // entry_sequence because TxToUniv writes them into the same
                                 // object and not into a nested one.
                                 for (RPCResult& row : TxResultDoc("The transaction id of the mempool transaction")) {
                                     rows.push_back(std::move(row));
                                 }
                                 return rows;
                             }()}}},
                      }},
        },
        RpcExampleCli("listmempooltransactions", "0 true") + RpcExampleCurl("listmempooltransactions", "0, true"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const uint64_t start{self.ArgValue<uint64_t>("start_sequence")};
            const bool verbose{self.ArgValue<bool>("verbose")};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            return MempoolSequenceListToJSON(pool, verbose, start);
        },
    };
}

/** Runs body on the pool entry of the txid argument, with cs_main and the pool's lock held and the priority height
 *  read under them; -5 "Transaction not in mempool" when the pool lacks it. */
template <typename Body>
JsonValue WithMempoolEntry(const RPCHelpMan& self, const JSONRPCRequest& request, Body body)
{
    // Parsed before a lock is taken, so a malformed txid holds nobody up.
    const uint256 hash{ParseHash256Param(self.ArgValue<const JsonValue&>("txid"), "parameter 1")};
    const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
    ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
    // cs_main goes before the pool's lock. The height is read between the two, and because both
    // stay held while body runs, the entry, its relatives and the height belong to one moment.
    std::lock_guard main_lock{cs_main};
    const int32_t height{PriorityHeight(chainman)};
    std::lock_guard pool_lock{pool.cs_mempool};
    const std::optional<CTxMemPool::txiter> it{pool.FindIter(Txid::FromUint256(hash))};
    if (!it) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Transaction not in mempool");
    // body gets an iterator into the pool, valid only while the lock is held; it must return
    // finished JSON and keep no reference to the entry.
    return body(pool, *it, height);
}

/** The txids of the set, or (verbose) their entry objects keyed by txid, in the set's order. */
JsonValue MempoolRelativesToJSON(const CTxMemPool& pool, const CTxMemPool::setEntries& entries, bool verbose,
                                 int32_t height)
{
    if (!verbose) {
        JsonValue txids{JsonValue::Array};
        for (const CTxMemPool::txiter& relative : entries) txids.AppendElement(relative->GetTx().GetHash().GetHex());
        return txids;
    }
    JsonValue objects{JsonValue::Object};
    for (const CTxMemPool::txiter& relative : entries) {
        JsonValue info{JsonValue::Object};
        MempoolEntryToJSON(pool, info, *relative, height);
        objects.PutMember(relative->GetTx().GetHash().GetHex(), std::move(info));
    }
    return objects;
}

RPCArg MempoolTxidArg()
{
    return {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id (must be in mempool)"};
}

// Shared by the ancestor and the descendant command, whose answers differ only in which set is
// listed.
RPCResultList MempoolRelativesDoc(const std::string& element_text)
{
    return {
        RPCResult{"for verbose = false", Kind::Array, "", "", {{Kind::StringHex, "", element_text}}},
        RPCResult{"for verbose = true", Kind::ObjectDynamic, "", "",
                  {{Kind::Object, "transactionid", "", MempoolEntryResultDoc()}}},
    };
}

RPCHelpMan getmempoolancestors()
{
    return RPCHelpMan{
        "getmempoolancestors",
        "\nIf txid is in the mempool, returns all in-mempool ancestors.\n",
        {MempoolTxidArg(), {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, MEMPOOL_VERBOSE_HELP}},
        MempoolRelativesDoc("The transaction id of an in-mempool ancestor transaction"),
        RpcExampleCli("getmempoolancestors", "\"mytxid\"") + RpcExampleCurl("getmempoolancestors", "\"mytxid\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const bool verbose{self.ArgValue<bool>("verbose")};
            return WithMempoolEntry(self, request, [&](const CTxMemPool& pool, CTxMemPool::txiter it, int32_t height) {
                // The entry is already in the pool, so the walk starts from its own links instead
                // of searching its inputs for parents. It runs without the package limits, which
                // exist for acceptance and would have no place in a report.
                const CTxMemPool::setEntries ancestors{pool.AssumeCalculateMemPoolAncestors(
                    "getmempoolancestors", *it, CTxMemPool::NO_LIMITS, /*search_for_parents=*/false)};
                return MempoolRelativesToJSON(pool, ancestors, verbose, height);
            });
        },
    };
}

RPCHelpMan getmempooldescendants()
{
    return RPCHelpMan{
        "getmempooldescendants",
        "\nIf txid is in the mempool, returns all in-mempool descendants.\n",
        {MempoolTxidArg(), {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, MEMPOOL_VERBOSE_HELP}},
        MempoolRelativesDoc("The transaction id of an in-mempool descendant transaction"),
        RpcExampleCli("getmempooldescendants", "\"mytxid\"") + RpcExampleCurl("getmempooldescendants", "\"mytxid\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const bool verbose{self.ArgValue<bool>("verbose")};
            return WithMempoolEntry(self, request, [&](const CTxMemPool& pool, CTxMemPool::txiter it, int32_t height) {
                CTxMemPool::setEntries descendants;
                pool.CollectDescendants(it, descendants);
                // CollectDescendants puts the starting entry in the set as well; the command
                // reports only the others.
                descendants.erase(it);
                return MempoolRelativesToJSON(pool, descendants, verbose, height);
            });
        },
    };
}

RPCHelpMan getmempoolentry()
{
    return RPCHelpMan{
        "getmempoolentry",
        "\nReturns mempool data for given transaction\n",
        {MempoolTxidArg()},
        RPCResult{Kind::Object, "", "", MempoolEntryResultDoc()},
        RpcExampleCli("getmempoolentry", "\"mytxid\"") + RpcExampleCurl("getmempoolentry", "\"mytxid\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            return WithMempoolEntry(self, request, [](const CTxMemPool& pool, CTxMemPool::txiter it, int32_t height) {
                JsonValue info{JsonValue::Object};
                MempoolEntryToJSON(pool, info, *it, height);
                return info;
            });
        },
    };
}

// ---- Summary, spenders and the size limit --------------------------------------------------------------------

/** The bounds a getmempoolinfo request asks for: true the defaults, false or nothing none, else a non-empty,
 *  non-negative, strictly increasing array (-8 naming the first offence). */
std::optional<FeeHistogramBounds> ParseFeeHistogramBounds(const JsonValue& value)
{
    if (value.IsBool()) return value.IsTrue() ? std::optional{DEFAULT_FEE_HISTOGRAM_BOUNDS} : std::nullopt;
    if (value.IsNull()) return std::nullopt;
    const std::vector<JsonValue>& elements{value.AsArray().MemberValues()};
    // An empty array is refused because it would give a histogram with no groups; a client that
    // wants none sends false.
    if (elements.empty()) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid number of parameters");
    FeeHistogramBounds bounds;
    bounds.reserve(elements.size());
    for (const JsonValue& element : elements) {
        const int64_t bound{element.AsInt<int64_t>()};
        if (bound < 0) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Non-negative values are expected");
        // FeeHistogramToJSON relies on this order when it searches for the highest bound not above
        // a rate, and equal bounds would give two groups the same name. With 1, 5, 5 the third
        // element is refused.
        if (!bounds.empty() && bound <= bounds.back()) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Strictly increasing values are expected");
        }
        bounds.push_back(bound);
    }
    return bounds;
}

// The argument has two accepted names and two types: a client sends its own bounds as an array, or
// true for the default ones. The handler looks it up under the first name.
RPCHelpMan getmempoolinfo()
{
    return RPCHelpMan{
        "getmempoolinfo",
        "Returns details on the active state of the TX memory pool.\n",
        {
            {"fee_histogram|with_fee_histogram", {RPCArg::Type::ARR, RPCArg::Type::BOOL}, RPCArg::Optional::OMITTED,
             "Fee statistics grouped by fee rate ranges",
             {{"fee_rate", RPCArg::Type::NUM, RPCArg::Optional::NO, "Fee rate (in token/vB) to group the fees by"}}},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Bool, "loaded", "True if the initial load attempt of the persisted mempool finished"},
                      {Kind::Number, "size", "Current tx count"},
                      {Kind::Number, "bytes",
                       "Sum of all virtual transaction sizes as defined in BIP 141. Differs from actual serialized "
                       "size because witness data is discounted"},
                      {Kind::Number, "usage", "Total memory usage for the mempool"},
                      {Kind::StringAmount, "total_fee",
                       "Total fees for the mempool in COIN, ignoring modified fees through prioritisetransaction"},
                      {Kind::Number, "maxmempool", "Maximum memory usage for the mempool"},
                      {Kind::StringAmount, "mempoolminfee",
                       "Minimum fee rate in COIN/kvB for tx to be accepted. Is the maximum of minrelaytxfee and "
                       "minimum mempool fee"},
                      {Kind::StringAmount, "minrelaytxfee", "Current minimum relay fee for transactions"},
                      {Kind::Number, "incrementalrelayfee",
                       "minimum fee rate increment for mempool limiting or replacement in COIN/kvB"},
                      {Kind::Number, "dustrelayfee",
                       "Current fee rate used to define dust, the value of an output so small it will cost more to "
                       "spend than its value, in COIN/kvB"},
                      {Kind::Number, "dustrelayfeefloor", "Minimum fee rate used to define dust in COIN/kvB"},
                      {Kind::String, "dustdynamic",
                       "Method for automatic adjustments to dustrelayfee (one of: off, target:<blocks>, or "
                       "mempool:<kB>)"},
                      {Kind::Number, "unbroadcastcount",
                       "Current number of transactions that haven't passed initial broadcast yet"},
                      {Kind::Bool, "fullrbf",
                       "True if the mempool accepts RBF without replaceability signaling inspection"},
                      {Kind::String, "rbf_policy",
                       "Policy used for replacing conflicting transactions by fee (one of: never, optin, always)"},
                      {Kind::String, "truc_policy",
                       "Behaviour for transactions requesting limits (one of: reject, accept, enforce)"},
                      {Kind::ObjectDynamic, "fee_histogram", /*optional=*/true, "",
                       {
                           {Kind::Object, "<fee_rate_group>",
                            "Fee rate group named by its lower bound (in token/vB), identical to the "
                            "\"from_feerate\" field below",
                            {
                                {Kind::Number, "sizes",
                                 "Cumulative size of all transactions in the fee rate group (in vBytes)"},
                                {Kind::Number, "count", "Number of transactions in the fee rate group"},
                                {Kind::Number, "fees",
                                 "Cumulative fees of all transactions in the fee rate group (in token)"},
                                {Kind::Number, "from_feerate",
                                 "Group contains transactions with fee rates equal or greater than this value (in "
                                 "token/vB)"},
                                {Kind::Number, "to_feerate", /*optional=*/true,
                                 "Group contains transactions with fee rates equal or less than this value (in "
                                 "token/vB)"},
                            }},
                           {Kind::Elision, "", ""},
                           {Kind::Number, "total_fees", "Total available fees in mempool (in token)"},
                       },
                       /*skip_shape_check=*/true},
                  }},
        RpcExampleCli("getmempoolinfo", "") +
            RpcExampleCli("getmempoolinfo", R"('[0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20, 25, 30, 40, 50, 60, 70, 80, 100, 120, 140, 170, 200]')") +
            RpcExampleCurl("getmempoolinfo", "") +
            RpcExampleCurl("getmempoolinfo",
                           "[0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20, 25, 30, 40, 50, 60, 70, 80, 100, 120, 140, "
                           "170, 200]"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // The argument is judged before the node is asked: a bad histogram is refused on any node.
            const JsonValue* histogram{self.OptionalArg<const JsonValue*>("fee_histogram")};
            // A missing argument comes as a null pointer and false as a boolean; both end without
            // a histogram in the reply.
            const std::optional<FeeHistogramBounds> bounds{
                histogram ? ParseFeeHistogramBounds(*histogram) : std::nullopt};
            return MempoolSummaryToJSON(EnsureAnyNodeMempool(request.context), bounds);
        },
    };
}

// Parses the whole list first and takes the pool's lock only for the lookups, all under one lock
// so that the answers describe a single state of the pool. The reply has one item per requested
// output in the same order, repeated outputs included.
RPCHelpMan gettxspendingprevout()
{
    return RPCHelpMan{
        "gettxspendingprevout",
        "Scans the mempool to find transactions spending any of the given outputs",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Optional::NO,
             "The transaction outputs that we want to check, and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::NO, "The output number"},
                  }},
             }},
        },
        RPCResult{Kind::Array, "", "",
                  {
                      {Kind::Object, "", "",
                       {
                           {Kind::StringHex, "txid", "the transaction id of the checked output"},
                           {Kind::Number, "vout", "the vout value of the checked output"},
                           {Kind::StringHex, "spendingtxid", /*optional=*/true,
                            "the transaction id of the mempool transaction spending this output (omitted if "
                            "unspent)"},
                       }},
                  }},
        RpcExampleCli("gettxspendingprevout",
                      "\"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\","
                      "\\\"vout\\\":3}]\"") +
            RpcExampleCurl("gettxspendingprevout",
                           "[{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\","
                           "\"vout\":3}]"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::vector<JsonValue>& outputs{self.ArgValue<const JsonValue&>("outputs").AsArray().MemberValues()};
            if (outputs.empty()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, outputs are missing");
            }
            std::vector<COutPoint> prevouts;
            prevouts.reserve(outputs.size());
            for (const JsonValue& output : outputs) {
                const JsonValue& object{output.AsObject()};
                // Strict checking refuses keys other than these two, so a misspelled name is
                // reported as an error instead of being passed over.
                CheckObjectKeys(object,
                                {{"txid", ExpectedKind{false, JsonValue::String}},
                                 {"vout", ExpectedKind{false, JsonValue::Number}}},
                                /*allow_null=*/false, /*strict=*/true);
                const Txid txid{Txid::FromUint256(ParseHash256Member(object, "txid"))};
                const int vout{object["vout"].AsInt<int>()};
                // Without this test the cast below would turn -1 into 4294967295, and the lookup
                // would run for an output nobody asked about.
                if (vout < 0) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid parameter, vout cannot be negative");
                }
                prevouts.emplace_back(txid, uint32_t(vout));
            }

            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            std::lock_guard lock{pool.cs_mempool};
            JsonValue result{JsonValue::Array};
            result.ReserveElements(prevouts.size());
            for (const COutPoint& prevout : prevouts) {
                JsonValue item{JsonValue::Object};
                item.PutMember("txid", prevout.hash.GetHex());
                item.PutMember("vout", uint64_t{prevout.n});
                // A null spender leaves the member out. Only the mempool is searched, so the
                // output may be unspent, already spent in a block, or may not exist at all.
                if (const CTransaction* spender{pool.FindSpender(prevout)}) {
                    item.PutMember("spendingtxid", spender->GetHash().GetHex());
                }
                result.AppendElement(std::move(item));
            }
            return result;
        },
    };
}

// Changes the limit at run time and trims the pool to it at once. The value is in megabytes of
// 1,000,000 bytes, so 150 becomes 150,000,000. Nothing here stores the new limit for the next
// start of the node.
RPCHelpMan maxmempool()
{
    return RPCHelpMan{
        "maxmempool",
        "\nSets the allocated memory for the memory pool.\n",
        {{"megabytes", RPCArg::Type::NUM, RPCArg::Optional::NO, "The memory allocated in MB"}},
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("maxmempool", "150") + RpcExampleCurl("maxmempool", "150"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const int megabytes{self.ArgValue<int>("megabytes")};
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& pool{EnsureNodeMempool(node)};
            // Acceptance runs under cs_main too: nothing enters between the new limit and the trim.
            std::lock_guard main_lock{cs_main};
            std::lock_guard pool_lock{pool.cs_mempool};
            // Widened before multiplying: 5000 megabytes are 5,000,000,000 bytes, more than a
            // 32-bit int can hold.
            const int64_t limit{int64_t{megabytes} * 1'000'000};
            int64_t floor;
            // The pool must have room for 40 times the descendant size limit. With a limit of
            // 101,000 vbytes the floor is 4,040,000 bytes, so 4 megabytes are refused and 5
            // accepted. When the product overflows, the floor becomes the largest 64-bit value,
            // which no int number of megabytes can reach.
            if (__builtin_mul_overflow(pool.GetOptions().limits.descendant_vsize, int64_t{40}, &floor)) {
                floor = std::numeric_limits<int64_t>::max();
            }
            // A negative descendant limit must not yield a negative floor, which a negative
            // request could then pass.
            floor = std::max<int64_t>(floor, 0);
            if (limit < floor) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       textformat::format("MaxMempool size %d is too small", megabytes));
            }
            // Set before the trim, because LimitMempoolSize is given no size of its own and has to
            // find the new limit in the pool.
            pool.SetSizeLimitBytes(limit);
            // Without a chainstate there are no coins to uncache: the limit holds from the next acceptance on.
            if (node.chainman) LimitMempoolSize(pool, node.chainman->CurrentChainstate().CoinsTip());
            return JsonValue{};
        },
    };
}

// ---- Persistence ---------------------------------------------------------------------------------------------

RPCHelpMan savemempool()
{
    return RPCHelpMan{
        "savemempool",
        "\nDumps the mempool to disk. It will fail until the previous dump is fully loaded.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {{Kind::String, "filename", "the directory and file where the mempool was saved"}}},
        RpcExampleCli("savemempool", "") + RpcExampleCurl("savemempool", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const ArgsManager& args{EnsureAnyNodeArgs(request.context)};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            // A dump before the initial load has finished could replace the saved file with a pool
            // that is only partly filled.
            if (!pool.WasLoaded()) throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "The mempool was not loaded yet");
            // The file is the one named by the node's own settings; the request has no say in it,
            // and the reply tells the client where it is.
            const fs::path path{node::MempoolFilePath(args)};
            int error{0};
            // error stays 0 when the failure has no system reason to give; the message then ends
            // without one.
            if (!node::DumpMempool(pool, path, fsbridge::fopen, /*skip_file_commit=*/false, &error)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                       error != 0 ? "Unable to dump mempool to disk: " + FileErrorReason(error)
                                                  : std::string{"Unable to dump mempool to disk"});
            }
            JsonValue reply{JsonValue::Object};
            reply.PutMember("filename", fs::PathToString(path));
            return reply;
        },
    };
}

const char* const IMPORT_METADATA_WARNING{
    "Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior."};

// Loads a dump into the running pool. By default only the transactions are taken: entry times, fee
// deltas and the unbroadcast set from the file are each applied only when their option asks for
// it.
RPCHelpMan importmempool()
{
    return RPCHelpMan{
        "importmempool",
        "Import a mempool.dat file and attempt to add its contents to the mempool.\n"
        "Warning: Importing untrusted files is dangerous, especially if metadata from the file is taken over.",
        {
            {"filepath", RPCArg::Type::STR, RPCArg::Optional::NO, "The mempool file"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "",
             {
                 {"use_current_time", RPCArg::Type::BOOL, RPCArg::Default{true},
                  std::string{"Whether to use the current system time or use the entry time metadata from the "
                              "mempool file.\n"} +
                      IMPORT_METADATA_WARNING},
                 {"apply_fee_delta_priority", RPCArg::Type::BOOL, RPCArg::Default{false},
                  std::string{"Whether to apply the fee delta metadata from the mempool file.\n"
                              "It will be added to any existing fee deltas.\n"
                              "The fee delta can be set by the prioritisetransaction RPC.\n"} +
                      IMPORT_METADATA_WARNING + "\nOnly set this bool if you understand what it does."},
                 {"apply_unbroadcast_set", RPCArg::Type::BOOL, RPCArg::Default{false},
                  std::string{"Whether to apply the unbroadcast set metadata from the mempool file.\n"} +
                      IMPORT_METADATA_WARNING},
             },
             [] {
                 // Shows the object as the plain word options in the one-line usage instead of its
                 // expanded members.
                 RPCArgOptions opts;
                 opts.oneline_description = "options";
                 return opts;
             }()},
        },
        RPCResult{Kind::Object, "", "", std::vector<RPCResult>{}},
        RpcExampleCli("importmempool", "/path/to/mempool.dat") +
            RpcExampleCurl("importmempool", "\"/path/to/mempool.dat\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // Runs first, so a restricted request is refused before the node's state or the file
            // path is looked at.
            EnsureNotWalletRestricted(request);
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& pool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            // While blocks are still being downloaded, the outputs that the file's transactions
            // spend may not be known yet, and valid transactions could be dropped for it; the
            // caller has to wait for the sync.
            if (chainman.InInitialSync()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::ClientInInitialDownload,
                                       "Can only import the mempool after the block download and sync is done.");
            }
            const fs::path path{fs::u8path(self.ArgValue<const std::string&>("filepath"))};
            const JsonValue* options{self.OptionalArg<const JsonValue*>("options")};
            // Absent options, an absent key and an explicit null all give the fallback; anything
            // else is read as a boolean. The fallbacks below must match the defaults in the
            // argument list.
            const auto option = [&](std::string_view key, bool fallback) {
                if (!options || (*options)[key].IsNull()) return fallback;
                return (*options)[key].AsBool();
            };
            // Filled through the pointer in opts while LoadMempool runs, and read afterwards to
            // tell a file that cannot be opened from other failures.
            int open_error{0};
            node::ImportMempoolOptions opts{
                .mockable_fopen_function = fsbridge::fopen,
                .use_current_time = option("use_current_time", true),
                .apply_fee_delta_priority = option("apply_fee_delta_priority", false),
                .apply_unbroadcast_set = option("apply_unbroadcast_set", false),
                // The priority file beside a named file is the node's own business; an import never reads one.
                .load_priority_file = false,
                .unopened_consequence = "nothing is imported, and the file is kept",
                .open_error = &open_error,
            };
            const node::MempoolFileLoad load{node::LoadMempool(pool, path, chainstate, std::move(opts))};
            // A file that is there and cannot be opened is the caller's to mend (its owner, its mode): said with
            // the system's reason, not as the missing or damaged file the log would have to explain.
            if (load == node::MempoolFileLoad::CANNOT_OPEN && open_error != 0) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, node::CannotOpenText(path, open_error));
            }
            // A CANNOT_OPEN result without a system reason also ends up here.
            if (load != node::MempoolFileLoad::LOADED) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                       "Unable to import mempool file, see debug log for details.");
            }
            return JsonValue{JsonValue::Object};
        },
    };
}

// ---- Orphanage -----------------------------------------------------------------------------------------------

RPCHelpMan getorphantxs()
{
    return RPCHelpMan{
        "getorphantxs",
        "\nShows transactions in the tx orphanage.\n\nEXPERIMENTAL warning: this call may be changed in future "
        "releases.\n",
        {
            {"verbosity", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for an array of txids (may contain duplicates), 1 for an array of objects with tx details, and 2 for "
             "details from (1) and tx hex",
             ArgTypeCheckOptions(/*skip_type_check=*/true)},
        },
        {
            RPCResult{"for verbose = 0", Kind::Array, "", "",
                      {{Kind::StringHex, "txid", "The transaction hash in hex"}}},
            RPCResult{"for verbose = 1", Kind::Array, "", "", {{Kind::Object, "", "", OrphanResultDoc()}}},
            RPCResult{"for verbose = 2", Kind::Array, "", "",
                      {{Kind::Object, "", "", [] {
                            std::vector<RPCResult> rows{OrphanResultDoc()};
                            // Verbosity 2 is the level 1 object plus one member, in the help as in
                            // the handler, which adds hex to what OrphanEntryToJSON returns.
                            rows.emplace_back(Kind::StringHex, "hex", "The serialized, hex-encoded transaction data");
                            return rows;
                        }()}}},
        },
        RpcExampleCli("getorphantxs", "2") + RpcExampleCurl("getorphantxs", "2"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            PeerManager& peerman{EnsureNodePeerman(EnsureAnyNodeContext(request.context))};
            // Taken as a vector, so the reply below works on one fixed list while the orphanage
            // goes on changing.
            const std::vector<TxOrphanage::OrphanInfo> orphans{peerman.ListOrphanTransactions()};
            const int verbosity{ParseVerbosityParam(self.ArgValue<const JsonValue&>("verbosity"),
                                                    /*default_verbosity=*/0, /*allow_bool=*/false)};
            if (verbosity < 0 || verbosity > 2) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "Invalid verbosity value " + std::to_string(verbosity));
            }
            JsonValue result{JsonValue::Array};
            result.ReserveElements(orphans.size());
            for (const TxOrphanage::OrphanInfo& orphan : orphans) {
                // One txid can appear twice at level 0, because two orphans may share it with
                // different witnesses; levels 1 and 2 also show the wtxid that tells them apart.
                if (verbosity == 0) {
                    result.AppendElement(orphan.tx->GetHash().GetHex());
                    continue;
                }
                JsonValue object{OrphanEntryToJSON(orphan)};
                if (verbosity == 2) object.PutMember("hex", EncodeHexTransaction(*orphan.tx));
                result.AppendElement(std::move(object));
            }
            return result;
        },
    };
}

} // namespace

// The help schema for the object that MempoolEntryToJSON fills. The two are kept in step by hand:
// a member added or renamed in one has to be changed in the other, and the listing, ancestor,
// descendant and entry commands all show this one.
std::vector<RPCResult> MempoolEntryResultDoc()
{
    return {
        {Kind::Number, "vsize",
         "virtual transaction size as defined in BIP 141. This is different from actual serialized size for witness "
         "transactions as witness data is discounted."},
        {Kind::Number, "weight", "transaction weight as defined in BIP 141."},
        {Kind::NumberTime, "time", "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        {Kind::Number, "height", "block height when transaction entered pool"},
        {Kind::Number, "startingpriority", "Priority when transaction entered pool"},
        {Kind::Number, "currentpriority", "Transaction priority now"},
        {Kind::Number, "descendantcount", "number of in-mempool descendant transactions (including this one)"},
        {Kind::Number, "descendantsize", "virtual transaction size of in-mempool descendants (including this one)"},
        {Kind::Number, "ancestorcount", "number of in-mempool ancestor transactions (including this one)"},
        {Kind::Number, "ancestorsize", "virtual transaction size of in-mempool ancestors (including this one)"},
        {Kind::StringHex, "hash", "hash of entire serialized transaction"},
        {Kind::StringHex, "wtxid", "hash of serialized transaction, including witness data"},
        {Kind::Object, "fees", "",
         {
             {Kind::StringAmount, "base", "transaction fee, denominated in COIN"},
             {Kind::StringAmount, "modified", "transaction fee with fee deltas used for mining priority, denominated in COIN"},
             {Kind::StringAmount, "ancestor",
              "transaction fees of in-mempool ancestors (including this one) with fee deltas used for mining "
              "priority, denominated in COIN"},
             {Kind::StringAmount, "descendant",
              "transaction fees of in-mempool descendants (including this one) with fee deltas used for mining "
              "priority, denominated in COIN"},
         }},
        {Kind::Array, "depends", "unconfirmed transactions used as inputs for this transaction",
         {{Kind::StringHex, "transactionid", "parent transaction id"}}},
        {Kind::Array, "spentby", "unconfirmed transactions spending outputs from this transaction",
         {{Kind::StringHex, "transactionid", "child transaction id"}}},
        {Kind::Bool, "bip125-replaceable",
         "Whether this transaction signals BIP125 replaceability or has an unconfirmed ancestor signaling BIP125 "
         "replaceability.\n"},
        {Kind::Bool, "unbroadcast",
         "Whether this transaction is currently unbroadcast (initial broadcast not yet acknowledged by any peers)"},
    };
}

// Fills info with the state of one entry. The caller must hold the pool's cs_mempool, since the
// entry's links and package totals are read live, and passes the height for which the current
// priority is computed.
void MempoolEntryToJSON(const CTxMemPool& pool, JsonValue& info, const CTxMemPoolEntry& entry, int32_t height)
{
    const CTransaction& tx{entry.GetTx()};
    info.PutMember("vsize", entry.GetTxSize());
    info.PutMember("weight", entry.GetWeight());
    info.PutMember("time", entry.GetEntryTime());
    info.PutMember("height", entry.GetEntryHeight());
    info.PutMember("startingpriority", entry.GetStartingPriority());
    // Computed for the given height, which PriorityHeight puts one above the tip, while
    // startingpriority is the value from the time of entry.
    info.PutMember("currentpriority", entry.PriorityAtHeight(height));
    info.PutMember("descendantcount", uint64_t(entry.GetCountWithDescendants()));
    info.PutMember("descendantsize", entry.GetSizeWithDescendants());
    info.PutMember("ancestorcount", uint64_t(entry.GetCountWithAncestors()));
    info.PutMember("ancestorsize", entry.GetSizeWithAncestors());
    info.PutMember("wtxid", tx.GetWtxid().GetHex());
    // Copies the member written just above, so it must stay after it; both names carry the witness
    // hash.
    info.PutMember("hash", info.MemberByKey("wtxid"));

    JsonValue fees{JsonValue::Object};
    // base is the fee the transaction pays; the other three include the deltas from
    // prioritisation, and the last two cover the entry together with its relatives. A fee of 1000
    // with a delta of 500, counted in the smallest unit, gives 1000 for base and 1500 for
    // modified.
    fees.PutMember("base", AmountToJSON(entry.GetBaseFee()));
    fees.PutMember("modified", AmountToJSON(entry.GetModFee()));
    fees.PutMember("ancestor", AmountToJSON(entry.GetModFeesWithAncestors()));
    fees.PutMember("descendant", AmountToJSON(entry.GetModFeesWithDescendants()));
    info.PutMember("fees", std::move(fees));

    // Parents go through a set of hex strings: a transaction that spends two outputs of the same
    // parent names it once, and the list comes out sorted. Inputs whose parent is confirmed are
    // not found in the pool and are left out.
    std::set<std::string> parents;
    for (const CTxIn& in : tx.vin) {
        if (pool.exists(GenTxid::Txid(in.prevout.hash))) parents.insert(in.prevout.hash.GetHex());
    }
    JsonValue depends{JsonValue::Array};
    for (const std::string& parent : parents) depends.AppendElement(parent);
    info.PutMember("depends", std::move(depends));

    JsonValue spent_by{JsonValue::Array};
    // Children are links the pool already keeps, one per child transaction, so no set is needed
    // here.
    for (const CTxMemPoolEntry& child : entry.GetMemPoolChildrenConst()) {
        spent_by.AppendElement(child.GetTx().GetHash().GetHex());
    }
    info.PutMember("spentby", std::move(spent_by));

    // The pool is passed because an ancestor that signals makes this transaction replaceable too.
    // Unknown is the answer when the pool does not hold the transaction and its ancestors cannot
    // be looked up.
    const ReplaceabilityState rbf{IsRBFOptIn(tx, pool)};
    if (rbf == ReplaceabilityState::Unknown) {
        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Transaction is not in mempool");
    }
    info.PutMember("bip125-replaceable", rbf == ReplaceabilityState::Replaceable);
    info.PutMember("unbroadcast", pool.IsInUnbroadcastSet(tx.GetHash()));
}

// Verbose mode takes cs_main for the height and then the pool's lock, and keeps both until the
// entries are rendered; plain mode takes only the pool's lock and gives it back before the reply
// is assembled.
JsonValue MempoolEntriesToJSON(ChainstateManager& chainman, const CTxMemPool& pool, bool verbose,
                               bool include_sequence)
{
    // The verbose reply is keyed by txid, so a sequence member would stand among the transactions;
    // the pair is refused before a lock is taken.
    if (verbose && include_sequence) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                               "Verbose results cannot contain mempool sequence values.");
    }
    if (verbose) {
        std::lock_guard main_lock{cs_main};
        const int32_t height{PriorityHeight(chainman)};
        std::lock_guard pool_lock{pool.cs_mempool};
        JsonValue entries{JsonValue::Object};
        for (const CTxMemPoolEntry& entry : pool.CollectAllEntries()) {
            JsonValue info{JsonValue::Object};
            MempoolEntryToJSON(pool, info, entry, height);
            // Held as its text once complete: a full pool's answer never holds every entry's tree at once.
            entries.AppendMember(entry.GetTx().GetHash().GetHex(), JsonValue::Compacted(std::move(info)));
        }
        return entries;
    }
    JsonValue txids{JsonValue::Array};
    uint64_t sequence;
    {
        // The sequence is read under the same lock as the ids. Read later, it could already count
        // changes that the list does not show, and a client following the pool by sequence would
        // miss them.
        std::lock_guard pool_lock{pool.cs_mempool};
        const auto entries{pool.CollectAllEntries()};
        txids.ReserveElements(entries.size());
        for (const CTxMemPoolEntry& entry : entries) txids.AppendElement(entry.GetTx().GetHash().GetHex());
        sequence = pool.GetSequence();
    }
    if (!include_sequence) return txids;
    JsonValue reply{JsonValue::Object};
    reply.PutMember("txids", std::move(txids));
    reply.PutMember("mempool_sequence", sequence);
    return reply;
}

JsonValue MempoolSequenceListToJSON(const CTxMemPool& pool, bool verbose, uint64_t start_sequence)
{
    // One lock covers the sequence and the walk, so the entries and the number reported with them
    // describe the same state.
    std::lock_guard pool_lock{pool.cs_mempool};
    JsonValue reply{JsonValue::Object};
    reply.PutMember("mempool_sequence", pool.GetSequence());
    JsonValue txs{JsonValue::Array};
    for (const CTxMemPoolEntry& entry : pool.mapTx) {
        // The start is inclusive: with 10, entries numbered 10 and above are listed, and the
        // default 0 lists all.
        if (entry.GetEntrySequence() < start_sequence) continue;
        JsonValue item{JsonValue::Object};
        item.PutMember("entry_sequence", entry.GetEntrySequence());
        if (verbose) {
            // Writes into item beside entry_sequence. Undo data belongs to a block, and an
            // unconfirmed transaction has none, so null is passed.
            TxToUniv(entry.GetTx(), uint256{}, item, /*include_hex=*/false, /*undo=*/nullptr,
                     TxVerbosity::SHOW_DETAILS);
        } else {
            item.PutMember("txid", entry.GetTx().GetHash().GetHex());
        }
        txs.AppendElement(std::move(item));
    }
    reply.PutMember("txs", std::move(txs));
    return reply;
}

// Lower bounds of the default groups in whole tokens per vB, strictly increasing as
// FeeHistogramToJSON needs. The list starts at 1, so an entry with a rate of 0 falls in no group.
const FeeHistogramBounds DEFAULT_FEE_HISTOGRAM_BOUNDS{
    1,   2,   3,   4,   5,   6,   7,    8,    10,   12,   14,   17,   20,   25,   30,   40,   50,   60,   70,   80,   100,  120,  140,
    170, 200, 250, 300, 400, 500, 600, 700, 800, 1000, 1200, 1400, 1700, 2000, 2500, 3000, 4000, 5000, 6000, 7000, 8000, 10000};

namespace {

/** The rate an entry is grouped by, in whole tokens per vB. */
int64_t HistogramFeeRate(const CTxMemPoolEntry& entry)
{
    const int64_t fee{entry.GetBaseFee()};
    const int64_t vsize{entry.GetTxSize()};
    const int64_t afees{entry.GetModFeesWithAncestors()};
    const int64_t asize{entry.GetSizeWithAncestors()};
    const int64_t dfees{entry.GetModFeesWithDescendants()};
    const int64_t dsize{entry.GetSizeWithDescendants()};
    // Modified fees saturate at the 64-bit limits under prioritisation: the package sums can leave that range.
    constexpr __int128 LOW{std::numeric_limits<int64_t>::min()};
    constexpr __int128 HIGH{std::numeric_limits<int64_t>::max()};
    // The ancestor and descendant totals both include the entry, so its own fee and size are
    // subtracted once. The sums are formed in 128 bits and then clamped, because two values near
    // the 64-bit limits would overflow before a clamp could act.
    const int64_t package_fees{int64_t(std::clamp(__int128{afees} + dfees - fee, LOW, HIGH))};
    const int64_t package_size{int64_t(std::clamp(__int128{asize} + dsize - vsize, LOW, HIGH))};
    // These divisions drop the fraction, so 1999 over 1000 vB counts as a rate of 1. They need
    // sizes other than zero.
    const int64_t own{fee / vsize};
    const int64_t with_ancestors{afees / asize};
    const int64_t with_descendants{dfees / dsize};
    const int64_t package{package_fees / package_size};
    // Takes the better of two views, each limited by its weaker part. Fee 1000 at 200 vB,
    // ancestors 3000 over 1000 and descendants 5000 over 500 give own 5, with ancestors 3, with
    // descendants 10 and package 7000 / 1300 = 5; the result is max(min(10, 5), min(5, 3)) = 5. So
    // a well paying child can lift its parent, and a cheap ancestor can hold its child back.
    return std::max(std::min(with_descendants, package), std::min(own, with_ancestors));
}

/** The histogram object of the bounds over the pool; the caller holds its lock. */
JsonValue FeeHistogramToJSON(const CTxMemPool& pool, const FeeHistogramBounds& bounds)
{
    const size_t n{bounds.size()};
    // Parallel arrays with one slot per bound. The fee sums are signed because amounts are.
    std::vector<uint64_t> sizes(n, 0);
    std::vector<uint64_t> counts(n, 0);
    std::vector<int64_t> fees(n, 0);
    for (const CTxMemPoolEntry& entry : pool.mapTx) {
        const int64_t rate{HistogramFeeRate(entry)};
        // Searches from the highest bound down and stops at the first one not above the rate, so
        // an entry is counted at most once. With bounds 1, 5, 10 a rate of 7 passes over 10 and
        // lands in the group of 5. The decrement in the condition lets i reach 0 without the
        // unsigned index wrapping inside the body.
        for (size_t i = n; i-- > 0;) {
            if (bounds[i] > rate) continue;
            sizes[i] += uint64_t(entry.GetTxSize());
            counts[i] += 1;
            // The base fee is summed, though the group was chosen by a rate that uses modified
            // package fees; fees divided by sizes need not fall inside the group's range.
            fees[i] += entry.GetBaseFee();
            break;
        }
    }
    JsonValue histogram{JsonValue::Object};
    int64_t total{0};
    for (size_t i = 0; i < n; ++i) {
        JsonValue group{JsonValue::Object};
        group.AppendMember("sizes", sizes[i]);
        group.AppendMember("count", counts[i]);
        group.AppendMember("fees", fees[i]);
        group.AppendMember("from_feerate", bounds[i]);
        // The upper end is the next lower bound; the last group is open and shows the largest
        // 64-bit value.
        group.AppendMember("to_feerate", i + 1 < n ? bounds[i + 1] : std::numeric_limits<int64_t>::max());
        histogram.AppendMember(std::to_string(bounds[i]), std::move(group));
        // Adds up the groups only, so the fees of entries below the lowest bound are not part of
        // total_fees.
        total += fees[i];
    }
    histogram.AppendMember("total_fees", total);
    return histogram;
}

} // namespace

// The sign of target selects the mode: negative is a confirmation target in blocks, positive a
// mempool depth in kB, zero off. multiplier is in thousandths. A target of -6 with 3000 gives
// 3*target:6, and 4000 with 2050 gives 2.05*mempool:4000.
std::string DustDynamicText(int32_t target, int32_t multiplier)
{
    if (target == 0) return "off";
    std::string text{std::to_string(uint32_t(multiplier / 1000))};
    if (const int32_t thousandths{multiplier % 1000}; thousandths != 0) {
        std::string digits{std::to_string(std::abs(thousandths))};
        // Padding to three digits keeps the place value: 50 thousandths must become 050 and, with
        // trailing zeros dropped, 05 and not 5. The loop that drops them ends because the value is
        // not zero, so a digit other than 0 remains.
        digits.insert(0, 3 - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    // Widened before negating, since the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const int64_t depth{target < 0 ? -int64_t{target} : int64_t{target}};
    return text + (target < 0 ? "*target:" : "*mempool:") + std::to_string(depth);
}

JsonValue MempoolSummaryToJSON(const CTxMemPool& pool, const std::optional<FeeHistogramBounds>& bounds)
{
    // Held for the whole summary, so that counts, sizes, fees and the histogram fit together.
    // cs_main is not taken, since no height is needed.
    std::lock_guard lock{pool.cs_mempool};
    const kernel::MemPoolOptions& opts{pool.GetOptions()};
    const int64_t size_limit{opts.size_limit_bytes};
    JsonValue info{JsonValue::Object};
    info.AppendMember("loaded", pool.WasLoaded());
    info.AppendMember("size", uint64_t{pool.size()});
    info.AppendMember("bytes", pool.GetTotalTxSize());
    info.AppendMember("usage", uint64_t{pool.MemoryUsage()});
    info.AppendMember("total_fee", AmountToJSON(pool.GetTotalFee()));
    info.AppendMember("maxmempool", size_limit);
    // A transaction has to meet both minimums, so the larger one is told: a rolling minimum of 0
    // and a relay minimum of 1000 show 1000. The size limit is raised to 0 first, because a
    // negative one would become a huge number when cast to size_t.
    info.AppendMember("mempoolminfee",
                      AmountToJSON(std::max(pool.GetRollingMinFeeRate(size_t(std::max<int64_t>(size_limit, 0))),
                                            opts.relay_min_feerate)
                                       .GetFeePerK()));
    info.AppendMember("minrelaytxfee", AmountToJSON(opts.relay_min_feerate.GetFeePerK()));
    info.AppendMember("incrementalrelayfee", AmountToJSON(opts.incremental_feerate.GetFeePerK()));
    info.AppendMember("dustrelayfee", AmountToJSON(opts.dust_feerate.GetFeePerK()));
    info.AppendMember("dustrelayfeefloor", AmountToJSON(opts.dust_feerate_floor.GetFeePerK()));
    info.AppendMember("dustdynamic", DustDynamicText(opts.dust_relay_target, opts.dust_relay_multiplier));
    info.AppendMember("unbroadcastcount", uint64_t{pool.CopyUnbroadcastSet().size()});
    info.AppendMember("fullrbf", opts.rbf_policy == kernel::RbfPolicy::Always);
    info.AppendMember("rbf_policy", kernel::RbfPolicyName(opts.rbf_policy));
    info.AppendMember("truc_policy", kernel::TrucPolicyName(opts.truc_policy));
    // FeeHistogramToJSON walks mapTx and relies on the lock taken at the top.
    if (bounds) info.AppendMember("fee_histogram", FeeHistogramToJSON(pool, *bounds));
    return info;
}

// Help rows for OrphanEntryToJSON, in the order it writes them; getorphantxs appends the hex row
// to its own copy for verbosity 2.
std::vector<RPCResult> OrphanResultDoc()
{
    return {
        {Kind::StringHex, "txid", "The transaction hash in hex"},
        {Kind::StringHex, "wtxid", "The transaction witness hash in hex"},
        {Kind::Number, "bytes", "The serialized transaction size in bytes"},
        {Kind::Number, "vsize",
         "The virtual transaction size as defined in BIP 141. This is different from actual serialized size for "
         "witness transactions as witness data is discounted. CAUTION: Since orphan transactions are missing input "
         "data, this can be incorrect!"},
        {Kind::Number, "weight", "The transaction weight as defined in BIP 141."},
        {Kind::NumberTime, "entry", "The entry time into the orphanage expressed in UNIX epoch time"},
        {Kind::NumberTime, "expiration", "The orphan expiration time expressed in UNIX epoch time"},
        {Kind::Array, "from", "", {{Kind::Number, "peer_id", "Peer ID"}}},
    };
}

JsonValue OrphanEntryToJSON(const TxOrphanage::OrphanInfo& orphan)
{
    const CTransaction& tx{*orphan.tx};
    const int64_t expiry{orphan.expiry.time_since_epoch().count()};
    JsonValue object{JsonValue::Object};
    object.AppendMember("txid", tx.GetHash().GetHex());
    object.AppendMember("wtxid", tx.GetWtxid().GetHex());
    object.AppendMember("bytes", uint64_t{tx.SerializedSizeWithWitness()});
    // Zero sigop cost gives the size by weight alone: the cost depends on the outputs being spent,
    // and an orphan lacks some of them.
    object.AppendMember("vsize", VirtualSizeOfTransaction(tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0));
    object.AppendMember("weight", GetTransactionWeight(tx));
    // The orphan record gives only the expiry, so the arrival time is worked back from it. With a
    // lifetime of 1200 seconds an orphan that expires at 10,000 came in at 8,800. The result is
    // right only while expiry is set with this same constant.
    object.AppendMember("entry", expiry - int64_t{ORPHAN_TX_EXPIRE_TIME.count()});
    object.AppendMember("expiration", expiry);
    JsonValue from{JsonValue::Array};
    // A list because several peers may have announced the same orphan.
    for (const NodeId peer : orphan.announcers) from.AppendElement(int64_t{peer});
    object.AppendMember("from", std::move(from));
    return object;
}

void CheckBurnAmount(const CMutableTransaction& tx, CAmount max_burn)
{
    for (const CTxOut& out : tx.vout) {
        // A script with an invalid operation counts as unspendable too, beside those that
        // IsUnspendable recognises; as the help text says, this is a heuristic.
        const bool unspendable{out.scriptPubKey.IsUnspendable() || !out.scriptPubKey.AllOpsValid()};
        // Each output is compared on its own and equality passes: with a limit of 1000, two burns
        // of 1000 each go through and one of 1001 is refused. Nothing is summed.
        if (unspendable && out.nValue > max_burn) {
            throw JSONErrorFromTransactionError(TransactionErrorCode::MaxBurnExceeded);
        }
    }
}

void AddMempoolRPCCommands(RPCCommandTable& table)
{
    // The table receives the address of each element, so the array must live as long as the table
    // does; static storage gives it that.
    static const CRPCCommand commands[]{
        {"rawtransactions", &sendrawtransaction},
        {"rawtransactions", &testmempoolaccept},
        {"blockchain", &getmempoolancestors},
        {"blockchain", &getmempooldescendants},
        {"blockchain", &getmempoolentry},
        {"blockchain", &gettxspendingprevout},
        {"blockchain", &getmempoolinfo},
        {"blockchain", &getrawmempool},
        {"blockchain", &importmempool},
        {"blockchain", &savemempool},
        {"blockchain", &maxmempool},
        {"hidden", &getorphantxs},
        {"rawtransactions", &submitpackage},
        {"rawtransactions", &listmempooltransactions},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
