/*
 * Implements the PSBT commands of the RPC interface on top of the PSBT library code. A command
 * decodes its base64 arguments or builds a transaction from its parameters, works on the result in
 * memory, and returns base64 text, network hex or a JSON report; nothing is kept between calls.
 * Text that does not decode raises an RPC error before any work is done on it. utxoupdatepsbt and
 * descriptorprocesspsbt share one path, UpdateAndSignPsbt, which first fills in the spent outputs,
 * then signs, then updates the outputs. They differ in the signing provider they hand it, and that
 * provider decides whether signatures can be made.
 */
#include <rpc/rawtransaction_psbt.h>

#include <coins.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <index/txindex.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/psbt.h>
#include <policy/feerate.h>
#include <random.h>
#include <rpc/parameters.h>
#include <rpc/rawtransaction.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <script/interpreter.h>
#include <script/script_flags.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <textformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

using Kind = RPCResult::Kind;

namespace {

// ---- The base64 form ------------------------------------------------------------------------------------------

PartiallySignedTransaction DecodePsbtText(const std::string& text)
{
    // The decoder fills psbt in place and reports failure through its return value and error. The
    // throw below keeps a half-filled object from reaching a caller, so callers need no check of
    // their own.
    PartiallySignedTransaction psbt;
    std::string error;
    if (!DecodePsbtBase64(psbt, text, error)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                               textformat::format("TX decode failed %s", error));
    }
    return psbt;
}

std::string EncodePsbtText(const PartiallySignedTransaction& psbt) { return EncodePsbtBase64(psbt); }

// EncodeHexTransaction takes the immutable form, so a CTransaction is built from mtx for the
// length of the call. The caller's mtx is left as it was.
std::string TransactionHex(const CMutableTransaction& mtx) { return EncodeHexTransaction(CTransaction{mtx}); }

// ---- Shared argument and result rows -------------------------------------------------------------------------

const std::string PSBT_TEXT{"A base64 string of a PSBT"};
// This string and PSBT_TEXT are namespace-scope objects built during static initialization. The
// command functions copy them into their help, so they must not be called from another source
// file's static initializer, where the strings may not exist yet.
const std::string PSBT_RESULT_TEXT{"The base64-encoded partially signed transaction"};

// The fallback is a parameter because the commands differ: utxoupdatepsbt passes OMITTED, so
// descriptors may be left out, while descriptorprocesspsbt passes NO and requires them. It is
// taken by value and moved into the row.
RPCArg DescriptorsArg(RPCArg::Fallback fallback)
{
    return {"descriptors", RPCArg::Type::ARR, std::move(fallback), "An array of either strings or objects",
            {
                {"", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "An output descriptor"},
                {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED,
                 "An object with an output descriptor and extra information",
                 {
                     {"desc", RPCArg::Type::STR, RPCArg::Optional::NO, "An output descriptor"},
                     {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
                      "Up to what index HD chains should be explored (either end or [begin,end])"},
                 }},
            }};
}

// The row serves in two places: as the third position of utxoupdatepsbt and as a key inside the
// options object of descriptorprocesspsbt. A change to its name has to be matched by the key list
// and the lookup in the latter.
RPCArg PrevTxsArg()
{
    return {"prevtxs", RPCArg::Type::ARR, RPCArg::Optional::OMITTED,
            "An array of dependant serialized transactions as hex",
            {{"", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, "A serialized previous transaction in hex"}}};
}

// Marks an option whose name is also taken by a top-level argument. In descriptorprocesspsbt,
// "finalize" is both a key of the options object and the fifth position, and without the mark the
// two rows would clash.
RPCArgOptions AlsoPositional()
{
    return {.skip_type_check = false, .oneline_description = {}, .type_str = {}, .hidden = false,
            .also_positional = true};
}

// For the older positions of descriptorprocesspsbt, which are still read when the third argument
// is not an object but are kept out of the help text.
RPCArgOptions Hidden()
{
    return {.skip_type_check = false, .oneline_description = {}, .type_str = {}, .hidden = true,
            .also_positional = false};
}

/** Every descriptor of the parameter (null: none) expanded into one provider. */
FlatSigningProvider ProviderFromDescriptors(const JsonValue& descriptors, bool expand_private_keys)
{
    // One provider collects the keys and scripts of all descriptors, so an input can be solved
    // with data that came from several of them. With null or an empty array it stays empty, and an
    // update can then still attach spent outputs but has no keys or scripts of its own to add.
    FlatSigningProvider provider;
    if (descriptors.IsNull()) return provider;
    for (const JsonValue& descriptor : descriptors.AsArray().MemberValues()) {
        // With expand_private_keys false the private keys in a descriptor are not expanded into
        // the provider. utxoupdatepsbt relies on this and also wraps the provider to hide secrets.
        EvalDescriptorParam(descriptor, provider, expand_private_keys);
    }
    return provider;
}

/** A uniform Fisher-Yates permutation of 0...count-1 from a fresh, non-deterministic generator. */
std::vector<size_t> ShuffledPositions(size_t count)
{
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    FastRandomContext rng;
    // Each round fixes the last open place with a draw below i. For count 3, i=3 swaps place 2
    // with one of 0..2, then i=2 swaps place 1 with one of 0..1, and place 0 is what remains. The
    // draw must be able to return i-1, leaving an element where it is, or some orders could not
    // occur. Counts 0 and 1 skip the loop.
    for (size_t i = count; i > 1; --i) std::swap(order[i - 1], order[rng.NextBelow<size_t>(i)]);
    return order;
}

// ---- The update step ------------------------------------------------------------------------------------------

/** The previous transaction prevout spends from tx, or the refusal when tx lacks that output: a PSBT holding it
 *  would be refused by every reader. */
const CTransactionRef& CheckSpentOutputExists(const CTransactionRef& tx, const COutPoint& prevout)
{
    // Output indexes start at 0, so a transaction with 2 outputs accepts prevout.n 0 and 1 and
    // refuses 2. The returned reference is the tx argument itself, so the caller has to keep that
    // pointer alive until it has copied it.
    if (prevout.n >= tx->vout.size()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                               textformat::format("Previous tx has too few outputs for PSBT input %s",
                                                  tx->GetHash().GetHex()));
    }
    return tx;
}

/** With a transaction index running: the previous transaction from the index, else from the mempool. Without
 *  one, null: the coin lookup then gives the output of a confirmed or mempool witness spend on its own. */
CTransactionRef FindPreviousTransaction(const CTxMemPool& mempool, const Txid& txid)
{
    if (!g_transaction_index) return nullptr;
    uint256 block_hash;
    CTransactionRef tx;
    // The index is asked first, and the mempool only for what it lacks, such as an unconfirmed
    // parent. block_hash is filled because the call demands it and is not used. If the mempool has
    // no such transaction either, the result is null and the caller falls back to the coin lookup.
    if (g_transaction_index->FindTx(txid, block_hash, tx)) return tx;
    return mempool.get(txid);
}

} // namespace

// Does the Updater and Signer work for both descriptor commands. The provider sets how far it
// goes: one that hides its secrets yields scripts and key paths only, one that shows them yields
// signatures too. The order of the steps matters, since signing reads the previous outputs that
// the first loops put into the PSBT. Inputs that could not be filled or signed raise no error
// here; malformed text, duplicate previous transactions and missing outputs do.
PartiallySignedTransaction UpdateAndSignPsbt(const std::string& psbt_text, const std::any& request_context,
                                             const SigningProvider& provider, int sighash_type,
                                             const std::optional<std::vector<CTransactionRef>>& prev_txs,
                                             bool finalize)
{
    PartiallySignedTransaction psbt{DecodePsbtText(psbt_text)};
    // A transaction of the block just connected must be found.
    if (g_transaction_index) g_transaction_index->BlockUntilSyncedToCurrentChain();
    // The Ensure calls throw an RPC error when the node lacks the part asked for, so the code
    // below can use references without null tests.
    const node::NodeContext& node{EnsureAnyNodeContext(request_context)};
    // The coin lookup reads through both and takes them for granted.
    const CTxMemPool& mempool{EnsureNodeMempool(node)};
    // Called only for its check; the chain state is reached later through node, inside
    // LookUpCoins.
    EnsureNodeChainman(node);

    std::map<Txid, CTransactionRef> supplied;
    if (prev_txs) {
        for (const CTransactionRef& tx : *prev_txs) {
            // emplace leaves the map unchanged and returns false when the txid is already there. A
            // transaction passed twice is therefore refused rather than silently dropped. One that
            // no input spends is accepted and simply never looked up.
            if (!supplied.emplace(tx->GetHash(), tx).second) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                                       textformat::format("Duplicate txids in prev_txs %s", tx->GetHash().GetHex()));
            }
        }
    }

    // A reference into psbt, not a copy, so psbt.tx must not be replaced while the loops below
    // run. Its inputs and psbt.inputs run in parallel: index i means the same input in both.
    const CMutableTransaction& mtx{*psbt.tx};
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < mtx.vin.size(); ++i) {
        PsbtInput& input{psbt.inputs.at(i)};
        // A previous transaction already in the PSBT is kept, even if the client supplied one with
        // the same txid. An input that has only witness_utxo goes on, so that the full transaction
        // can be added to it.
        if (input.non_witness_utxo) continue;
        const COutPoint& prevout{mtx.vin[i].prevout};
        const auto it{supplied.find(prevout.hash)};
        // What the client supplied wins over index and mempool, so those are not searched for that
        // txid. The result is held in a local pointer because CheckSpentOutputExists returns a
        // reference to its argument.
        const CTransactionRef found{it != supplied.end() ? it->second : FindPreviousTransaction(mempool, prevout.hash)};
        if (found) {
            input.non_witness_utxo = CheckSpentOutputExists(found, prevout);
        } else {
            // operator[] inserts an empty Coin under this outpoint. The keys of the map are the
            // list of what LookUpCoins has to find, and the values are where it puts the answers.
            coins[prevout];
        }
    }

    // Runs only if some input got no full previous transaction. All outpoints are looked up in one
    // call, then a second pass hands the results to the inputs.
    if (!coins.empty()) {
        node::LookUpCoins(node, coins);
        for (size_t i = 0; i < mtx.vin.size(); ++i) {
            PsbtInput& input{psbt.inputs[i]};
            if (input.non_witness_utxo) continue;
            // at() cannot miss: an input without non_witness_utxo at this point is one for which
            // the first loop inserted its prevout as a key.
            const Coin& coin{coins.at(mtx.vin[i].prevout)};
            // A lone output is enough only for a witness spend, whose signature hash commits to
            // the amount. A legacy input needs the whole previous transaction and stays unfilled
            // here. The provider takes part in the test because a P2SH output shows its witness
            // program only through the redeem script. A coin that was not found still counts as
            // spent and is skipped.
            if (!coin.IsSpent() && IsSegwitOutputForProvider(provider, coin.out.scriptPubKey)) {
                input.witness_utxo = coin.out;
            }
        }
    }

    // Has to come after the loops above and before signing: a Taproot signature hash can commit to
    // the amounts and scripts of all spent outputs, so the shared data must be computed once the
    // PSBT holds what could be found.
    const PrecomputedTransactionData txdata{PrecomputePsbtData(psbt)};
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        // A finalized input already carries its final scripts, so it is passed over whatever keys
        // the provider has.
        if (psbt.inputs[i].IsFinalized()) continue;
        // An input that cannot be signed stays as it is; the caller sees it in "complete".
        SignPsbtInput(provider, psbt, int(i), &txdata, sighash_type, /*out_state=*/nullptr, finalize);
    }
    // An output's update is a would-be spend whose signatures are thrown away: without the secrets it gathers the
    // same scripts and key paths and makes no signature per output.
    const HidingSigningProvider public_only{&provider, /*hide_secret=*/true, /*hide_origin=*/false};
    // The wrapper asks the provider it was given, so when descriptorprocesspsbt passes one that
    // hides key origins, they stay hidden here although hide_origin is false.
    for (size_t i = 0; i < psbt.outputs.size(); ++i) UpdatePSBTOutput(public_only, psbt, int(i));
    // Kept for last, because the steps before it may still read the full previous transactions
    // that it removes from the PSBT.
    DropUnneededNonWitnessUtxos(psbt, SIGHASH_ALL);
    return psbt;
}

// Decodes the whole list before merging, so one malformed entry fails the call. The copies must
// describe the same unsigned transaction, each adding its own signatures and data; joinpsbts is
// the command for different transactions.
RPCHelpMan combinepsbt()
{
    return RPCHelpMan{
        "combinepsbt",
        "\nCombine multiple partially signed Vellnor transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Optional::NO, "The base64 strings of partially signed transactions",
             {{"psbt", RPCArg::Type::STR, RPCArg::Optional::OMITTED, PSBT_TEXT}}},
        },
        RPCResult{Kind::String, "", "The base64-encoded partially signed transaction"},
        RpcExampleCli("combinepsbt", "'[\"mybase64_1\", \"mybase64_2\", \"mybase64_3\"]'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::vector<JsonValue>& texts{request.params[0].AsArray().MemberValues()};
            if (texts.empty()) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Parameter 'txs' cannot be empty");
            std::vector<PartiallySignedTransaction> psbts;
            psbts.reserve(texts.size());
            for (const JsonValue& text : texts) psbts.push_back(DecodePsbtText(text.get_str()));
            PartiallySignedTransaction merged;
            // A false return means that the PSBTs do not share one transaction. merged is then
            // dropped and the client gets an error instead of a partial merge.
            if (!CombinePsbts(merged, psbts)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "PSBTs not compatible (different transactions)");
            }
            return EncodePsbtText(merged);
        },
    };
}

// Works on a decoded copy of the client's text. Finalizing is tried even when some inputs lack
// signatures, so the returned PSBT can have final fields on part of its inputs while "complete" is
// false.
RPCHelpMan finalizepsbt()
{
    return RPCHelpMan{
        "finalizepsbt",
        "Finalize the inputs of a PSBT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. Otherwise a PSBT will be\n"
        "created which has the final_scriptSig and final_scriptwitness fields filled for inputs that are complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::NO, PSBT_TEXT},
            {"extract", RPCArg::Type::BOOL, RPCArg::Default{true},
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal network "
             "serialization instead of the PSBT."},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::String, "psbt", /*optional=*/true,
                       "The base64-encoded partially signed transaction if not extracted"},
                      {Kind::StringHex, "hex", /*optional=*/true, "The hex-encoded network transaction if extracted"},
                      {Kind::Bool, "complete", "If the transaction has a complete set of signatures"},
                  }},
        RpcExampleCli("finalizepsbt", "\"psbt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            PartiallySignedTransaction psbt{DecodePsbtText(request.params[0].get_str())};
            const bool extract{request.params[1].IsNull() || request.params[1].AsBool()};
            CMutableTransaction mtx;
            // Changes psbt as well as filling mtx: inputs that can be completed get their final
            // fields. mtx is meaningful only when the call returns true, which is why the hex
            // branch tests complete.
            const bool complete{FinalizeAndExtractPSBT(psbt, mtx)};
            JsonValue result{JsonValue::Object};
            // Exactly one of "hex" and "psbt" is returned. A complete transaction with extract
            // false still comes back as a PSBT, with "complete" true; an incomplete one comes back
            // as a PSBT whatever extract says.
            if (complete && extract) {
                result.PutMember("hex", TransactionHex(mtx));
            } else {
                result.PutMember("psbt", EncodePsbtText(psbt));
            }
            result.PutMember("complete", complete);
            return result;
        },
    };
}

// Takes the same arguments as the raw transaction command and builds the transaction through the
// same function, then wraps it. No spent outputs, scripts or keys are looked up here; adding them
// is left to the update commands.
RPCHelpMan createpsbt()
{
    return RPCHelpMan{
        "createpsbt",
        "\nCreates a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator role.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        TxCreationArgsDoc(),
        RPCResult{Kind::String, "", "The resulting raw transaction (base64-encoded string)"},
        RpcExampleCli("createpsbt", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                    "\"[{\\\"address\\\":0.01}]\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            // Three states are passed on: true, false and not given. An omitted argument leaves
            // the optional empty, so BuildRawTransaction can tell it from an explicit false.
            std::optional<bool> replaceable;
            if (!request.params[3].IsNull()) replaceable = request.params[3].AsBool();
            const CMutableTransaction mtx{
                BuildRawTransaction(request.params[0], request.params[1], request.params[2], replaceable)};
            return EncodePsbtText(PartiallySignedTransaction::FromTransaction(mtx));
        },
    };
}

// The unsigned transaction inside a PSBT must have empty scriptSigs and witnesses, so an input
// that carries either is refused or stripped before the conversion. The third argument tells the
// decoder whether the hex is in witness form.
RPCHelpMan converttopsbt()
{
    return RPCHelpMan{
        "converttopsbt",
        "\nConverts a network serialized transaction to a PSBT. This should be used only with createrawtransaction "
        "and fundrawtransaction\n"
        "createpsbt and walletcreatefundedpsbt should be used for new applications.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The hex string of a raw transaction"},
            {"permitsigdata", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, any signatures in the input will be discarded and conversion\n"
             "                              will continue. If false, RPC will fail if any signatures are present."},
            IsWitnessArgDoc(),
        },
        RPCResult{Kind::String, "", "The resulting raw transaction (base64-encoded string)"},
        "\nCreate a transaction\n" +
            RpcExampleCli("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                                  "\"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
            "\nConvert the transaction to a PSBT\n" + RpcExampleCli("converttopsbt", "\"rawtransaction\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const bool permitsigdata{!request.params[1].IsNull() && request.params[1].AsBool()};
            CMutableTransaction mtx{DecodeRawTransactionParam(request.params[0], request.params[2])};
            for (CTxIn& input : mtx.vin) {
                // Both fields are tested because a signature can sit in either: a legacy spend
                // uses scriptSig, a native witness spend only the witness, and a P2SH-wrapped one
                // both.
                if (input.scriptSig.empty() && input.scriptWitness.stack.empty()) continue;
                if (!permitsigdata) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                                           "Inputs must not have scriptSigs and scriptWitnesses");
                }
                // Reached only with permitsigdata true. Signatures are discarded for good, not
                // moved into the PSBT's own fields, so the inputs have to be signed again.
                input.scriptSig.clear();
                input.scriptWitness.SetNull();
            }
            return EncodePsbtText(PartiallySignedTransaction::FromTransaction(mtx));
        },
    };
}

// Runs the shared update path without secrets: private keys are not expanded from the descriptors,
// and the provider is wrapped to hide any it holds. The signing step then only collects scripts
// and key paths. Descriptors and previous transactions may both be omitted, and the spent outputs
// are then taken from the index, the mempool or the UTXO set.
RPCHelpMan utxoupdatepsbt()
{
    return RPCHelpMan{
        "utxoupdatepsbt",
        "\nUpdates all segwit inputs and outputs in a PSBT with data from output descriptors, provided dependant "
        "transactions, the UTXO set, txindex, or the mempool.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::NO, PSBT_TEXT},
            DescriptorsArg(RPCArg::Optional::OMITTED),
            PrevTxsArg(),
        },
        RPCResult{Kind::String, "", "The base64-encoded partially signed transaction with inputs updated"},
        RpcExampleCli("utxoupdatepsbt", "\"psbt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const FlatSigningProvider provider{
                ProviderFromDescriptors(request.params[1], /*expand_private_keys=*/false)};
            std::vector<CTransactionRef> prev_txs;
            if (!request.params[2].IsNull()) prev_txs = DecodePrevTxsParam(request.params[2]);
            const HidingSigningProvider public_only{&provider, /*hide_secret=*/true, /*hide_origin=*/false};
            // An empty prev_txs behaves like none, since no txid is entered for lookup. With
            // finalize false, inputs whose signatures came with the PSBT are not turned into final
            // ones here.
            return EncodePsbtText(UpdateAndSignPsbt(request.params[0].get_str(), request.context, public_only,
                                                    SIGHASH_ALL, prev_txs, /*finalize=*/false));
        },
    };
}

// The third argument has two forms. An object holds all options by name; a string or null is the
// signature hash type, with bip32derivs and finalize then read from the fourth and fifth
// positions. prevtxs can be given only in the object form.
RPCHelpMan descriptorprocesspsbt()
{
    return RPCHelpMan{
        "descriptorprocesspsbt",
        "\nUpdate all segwit inputs in a PSBT with information from output descriptors, the UTXO set or the mempool. "
        "\nThen, sign the inputs we are able to with information from the output descriptors. ",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::NO, "The transaction base64 string"},
            DescriptorsArg(RPCArg::Optional::NO),
            {"options|sighashtype",
             {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::STR},
             RPCArg::Optional::OMITTED,
             "",
             {
                 {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
                  "The signature hash type to sign with if not specified by the PSBT. Must be one of\n" +
                      SighashNamesHelp(),
                  AlsoPositional()},
                 {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Include BIP 32 derivation paths for public keys if we know them", AlsoPositional()},
                 {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible",
                  AlsoPositional()},
                 PrevTxsArg(),
             },
             RPCArgOptions{.skip_type_check = false, .oneline_description = "options", .type_str = {},
                           .hidden = false, .also_positional = false}},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility", Hidden()},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility", Hidden()},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::String, "psbt", PSBT_RESULT_TEXT},
                      {Kind::Bool, "complete", "If the transaction has a complete set of signatures"},
                      {Kind::StringHex, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
                  }},
        RpcExampleCli("descriptorprocesspsbt", "\"psbt\" \"[\\\"descriptor1\\\", \\\"descriptor2\\\"]\"") +
            RpcExampleCli("descriptorprocesspsbt",
                          "\"psbt\" \"[{\\\"desc\\\":\\\"mydescriptor\\\", \\\"range\\\":21}]\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // Private keys are expanded here, unlike in utxoupdatepsbt, because this provider has
            // to sign. It is a local object that lasts for this call, and signer below only points
            // to it, so it must outlive signer.
            const FlatSigningProvider provider{
                ProviderFromDescriptors(request.params[1], /*expand_private_keys=*/true)};
            // Parsing a null value gives the default hash type, the same one the positional form
            // gets when the argument is left out. An options object without "sighashtype"
            // therefore signs in the same way.
            int sighash_type{ParseSighashParam(JsonValue{})};
            bool bip32derivs{true};
            bool finalize{true};
            std::vector<CTransactionRef> prev_txs;

            const JsonValue& third{request.params[2]};
            if (third.IsObject()) {
                CheckObjectKeys(third,
                                {
                                    {"bip32derivs", ExpectedKind{.any_kind = false, .kind = JsonValue::Bool}},
                                    {"finalize", ExpectedKind{.any_kind = false, .kind = JsonValue::Bool}},
                                    {"prevtxs", ExpectedKind{.any_kind = false, .kind = JsonValue::Array}},
                                    {"sighashtype", ExpectedKind{.any_kind = false, .kind = JsonValue::String}},
                                },
                                /*allow_null=*/true, /*strict=*/true);
                if (third.HasKey("bip32derivs")) bip32derivs = third["bip32derivs"].AsBool();
                if (third.HasKey("finalize")) finalize = third["finalize"].AsBool();
                if (third.HasKey("prevtxs")) prev_txs = DecodePrevTxsParam(third["prevtxs"]);
                if (third.HasKey("sighashtype")) sighash_type = ParseSighashParam(third["sighashtype"]);
                // The options object carries what the older positions did: both forms at once are a usage error.
                if (request.params.Size() > 3) throw std::runtime_error(self.HelpText());
            } else {
                sighash_type = ParseSighashParam(third);
                if (!request.params[3].IsNull()) bip32derivs = request.params[3].AsBool();
                if (!request.params[4].IsNull()) finalize = request.params[4].AsBool();
            }

            // The secrets stay visible so that signatures can be made. Only the key origins depend
            // on the option: with bip32derivs false the derivation paths are kept out of the
            // resulting PSBT.
            const HidingSigningProvider signer{&provider, /*hide_secret=*/false, /*hide_origin=*/!bip32derivs};
            const PartiallySignedTransaction psbt{UpdateAndSignPsbt(request.params[0].get_str(), request.context,
                                                                    signer, sighash_type, prev_txs, finalize)};
            // Complete means extractable, as finalizepsbt judges the same PSBT: an input may carry final fields that
            // do not verify (a client can send any), and those make no transaction.
            PartiallySignedTransaction extracted{psbt};
            CMutableTransaction mtx;
            // Runs on the copy because extraction finalizes the inputs it can. With finalize
            // false, a fully signed PSBT is thus returned without newly added final fields, while
            // "complete" is true and "hex" holds the finished transaction.
            const bool complete{FinalizeAndExtractPSBT(extracted, mtx)};

            JsonValue result{JsonValue::Object};
            result.PutMember("psbt", EncodePsbtText(psbt));
            result.PutMember("complete", complete);
            if (complete) result.PutMember("hex", TransactionHex(mtx));
            return result;
        },
    };
}

// Builds one larger transaction out of different ones, in two passes: first everything is gathered
// in argument order, which is where a shared input is detected, then inputs and outputs are copied
// into a second PSBT in random order. Signatures that commit to all inputs and outputs do not
// carry over to the joined transaction, so joining belongs before signing.
RPCHelpMan joinpsbts()
{
    return RPCHelpMan{
        "joinpsbts",
        "\nJoins multiple distinct PSBTs with different inputs and outputs into one PSBT with inputs and outputs from "
        "all of the PSBTs\n"
        "No input in any of the PSBTs can be in more than one of the PSBTs.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Optional::NO, "The base64 strings of partially signed transactions",
             {{"psbt", RPCArg::Type::STR, RPCArg::Optional::NO, PSBT_TEXT}}},
        },
        RPCResult{Kind::String, "", "The base64-encoded partially signed transaction"},
        RpcExampleCli("joinpsbts", "\"psbt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::vector<JsonValue>& texts{request.params[0].AsArray().MemberValues()};
            if (texts.size() < 2) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "At least two PSBTs are required to join PSBTs.");
            }
            std::vector<PartiallySignedTransaction> psbts;
            psbts.reserve(texts.size());
            // The starting values are the neutral ones for max and min. PSBTs with versions 1 and
            // 2 and lock times 800000 and 0 give version 2 and lock time 0: the highest version
            // and the lowest lock time win.
            uint32_t best_version{1};
            uint32_t best_locktime{0xffffffff};
            for (const JsonValue& text : texts) {
                const PartiallySignedTransaction& psbt{psbts.emplace_back(DecodePsbtText(text.get_str()))};
                best_version = std::max(best_version, psbt.tx->version);
                best_locktime = std::min(best_locktime, psbt.tx->nLockTime);
            }

            PartiallySignedTransaction joined;
            // The optional transaction of a new PSBT is empty and has to be created before its
            // fields are set or inputs are added. The same holds for shuffled below.
            joined.tx.emplace();
            joined.tx->version = best_version;
            joined.tx->nLockTime = best_locktime;
            for (PartiallySignedTransaction& psbt : psbts) {
                for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
                    const CTxIn& txin{psbt.tx->vin[i]};
                    // A transaction can spend an outpoint only once, so a false return stops the
                    // join, and the error names the outpoint as txid and output index.
                    if (!joined.AddInput(txin, psbt.inputs[i])) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                               textformat::format("Input %s:%d exists in multiple PSBTs",
                                                                  txin.prevout.hash.GetHex(), txin.prevout.n));
                    }
                }
                // Paying the same script twice is valid, so outputs need no duplicate test: equal
                // outputs in two PSBTs become two outputs in the result.
                for (size_t i = 0; i < psbt.tx->vout.size(); ++i) joined.AddOutput(psbt.tx->vout[i], psbt.outputs[i]);
                // Keys listed under the same origin in several PSBTs are merged into one entry
                // instead of replacing each other.
                for (const auto& [origin, keys] : psbt.global_xpubs) joined.global_xpubs[origin].insert(keys.begin(), keys.end());
                joined.unknown.insert(psbt.unknown.begin(), psbt.unknown.end());
            }

            // The order would tell which inputs and outputs came from whom.
            const std::vector<size_t> input_order{ShuffledPositions(joined.tx->vin.size())};
            const std::vector<size_t> output_order{ShuffledPositions(joined.tx->vout.size())};
            PartiallySignedTransaction shuffled;
            shuffled.tx.emplace();
            shuffled.tx->version = joined.tx->version;
            shuffled.tx->nLockTime = joined.tx->nLockTime;
            // The transaction input and its PSBT data are taken with the same index i, so they
            // stay paired after the shuffle. The return value needs no test, since duplicates were
            // already refused in the first pass.
            for (size_t i : input_order) shuffled.AddInput(joined.tx->vin[i], joined.inputs[i]);
            for (size_t i : output_order) shuffled.AddOutput(joined.tx->vout[i], joined.outputs[i]);
            // The global fields have no order to hide, so they are moved over whole. joined must
            // not be read for them afterwards.
            shuffled.global_xpubs = std::move(joined.global_xpubs);
            shuffled.unknown = std::move(joined.unknown);
            return EncodePsbtText(shuffled);
        },
    };
}

// Reports only: the decoded PSBT is handed to the analysis and no updated PSBT is returned. The
// work here is to turn the result into JSON, leaving out whatever the analysis could not
// determine, so a client has to test for the optional keys.
RPCHelpMan analyzepsbt()
{
    return RPCHelpMan{
        "analyzepsbt",
        "\nAnalyzes and provides information about the current status of a PSBT and its inputs\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::NO, PSBT_TEXT},
        },
        RPCResult{
            Kind::Object, "", "",
            {
                {Kind::Array, "inputs", /*optional=*/true, "",
                 {{Kind::Object, "", "",
                   {
                       {Kind::Bool, "has_utxo", "Whether a UTXO is provided"},
                       {Kind::Bool, "is_final", "Whether the input is finalized"},
                       {Kind::Object, "missing", /*optional=*/true,
                        "Things that are missing that are required to complete this input",
                        {
                            {Kind::Array, "pubkeys", /*optional=*/true, "",
                             {{Kind::StringHex, "keyid",
                               "Public key ID, hash160 of the public key, of a public key whose BIP 32 derivation "
                               "path is missing"}}},
                            {Kind::Array, "signatures", /*optional=*/true, "",
                             {{Kind::StringHex, "keyid",
                               "Public key ID, hash160 of the public key, of a public key whose signature is "
                               "missing"}}},
                            {Kind::StringHex, "redeemscript", /*optional=*/true,
                             "Hash160 of the redeem script that is missing"},
                            {Kind::StringHex, "witnessscript", /*optional=*/true,
                             "SHA256 of the witness script that is missing"},
                        }},
                       {Kind::String, "next", /*optional=*/true,
                        "Role of the next person that this input needs to go to"},
                   }}}},
                {Kind::Number, "estimated_vsize", /*optional=*/true, "Estimated vsize of the final signed transaction"},
                {Kind::StringAmount, "estimated_feerate", /*optional=*/true,
                 std::string{"Estimated feerate of the final signed transaction in "} + CURRENCY_UNIT +
                     "/kvB. Shown only if all UTXO slots in the PSBT have been filled"},
                {Kind::StringAmount, "fee", /*optional=*/true,
                 "The transaction fee paid. Shown only if all UTXO slots in the PSBT have been filled"},
                {Kind::String, "next", "Role of the next person that this psbt needs to go to"},
                {Kind::String, "error", /*optional=*/true, "Error message (if there is one)"},
            }},
        RpcExampleCli("analyzepsbt", "\"psbt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const node::PsbtAnalysis analysis{node::AnalyzePsbt(DecodePsbtText(request.params[0].get_str()))};
            JsonValue result{JsonValue::Object};
            // For a PSBT without inputs the "inputs" key is left out rather than returned as an
            // empty array.
            if (!analysis.inputs.empty()) {
                JsonValue inputs{JsonValue::Array};
                for (const node::PsbtInputAnalysis& input : analysis.inputs) {
                    JsonValue entry{JsonValue::Object};
                    entry.PutMember("has_utxo", input.has_utxo);
                    entry.PutMember("is_final", input.is_final);
                    entry.PutMember("next", PsbtRoleName(input.next));
                    JsonValue missing{JsonValue::Object};
                    const auto key_ids = [](const std::vector<CKeyID>& ids) {
                        JsonValue out{JsonValue::Array};
                        for (const CKeyID& id : ids) out.AppendElement(EncodeHex(id));
                        return out;
                    };
                    if (!input.missing_pubkeys.empty()) missing.PutMember("pubkeys", key_ids(input.missing_pubkeys));
                    // A null hash means that no script is missing. Otherwise the hash is what the
                    // client needs to find the script: Hash160 for a redeem script, SHA256 for a
                    // witness script.
                    if (!input.missing_redeem_script.IsNull()) {
                        missing.PutMember("redeemscript", EncodeHex(input.missing_redeem_script));
                    }
                    if (!input.missing_witness_script.IsNull()) {
                        missing.PutMember("witnessscript", EncodeHex(input.missing_witness_script));
                    }
                    if (!input.missing_sigs.empty()) missing.PutMember("signatures", key_ids(input.missing_sigs));
                    // "missing" appears only if at least one of its four lists or hashes was
                    // added, so its absence means the analysis named nothing that this input
                    // lacks.
                    if (missing.Size() > 0) entry.PutMember("missing", std::move(missing));
                    inputs.AppendElement(std::move(entry));
                }
                result.PutMember("inputs", std::move(inputs));
            }
            if (analysis.estimated_vsize) result.PutMember("estimated_vsize", *analysis.estimated_vsize);
            if (analysis.estimated_feerate) {
                // The rate is reported per 1000 virtual bytes: a fee of 500 base units for 250
                // vbytes is 2000 per kvB, which AmountToJSON then writes as a coin amount.
                result.PutMember("estimated_feerate", AmountToJSON(analysis.estimated_feerate->GetFeePerK()));
            }
            if (analysis.fee) result.PutMember("fee", AmountToJSON(*analysis.fee));
            // The overall role is given even when the analysis ended in an error, and "error" is
            // then added beside it. Problems found by the analysis are thus part of the result,
            // while text that does not decode fails the call.
            result.PutMember("next", PsbtRoleName(analysis.next));
            if (!analysis.error.empty()) result.PutMember("error", analysis.error);
            return result;
        },
    };
}
