#ifndef ORRINDEL_RPC_RAWTRANSACTION_UTIL_H
#define ORRINDEL_RPC_RAWTRANSACTION_UTIL_H

// What the raw-transaction commands share: an unsigned transaction built from the inputs, outputs, lock-time and
// replaceable parameters; the client's previous outputs merged into a coin map; signing with a key store and the
// signing result object. Every function throws the JSON-RPC error objects of MakeJSONRPCError with fixed codes and
// messages; kind errors of the JSON values (JsonValue::type_error, an out-of-range integer) pass through unchanged.
// Pure functions of their arguments: callers discard what a failed call left half filled.

#include <addresstype.h>
#include <coins.h>
#include <consensus/amount.h>
#include <json/json_value.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <util/translation.h>

#include <map>
#include <string>
#include <optional>
#include <utility>
#include <vector>

class FlatSigningProvider;
class SigningProvider;

/**
 * A version-2 transaction with the lock time (null: 0; outside 0...4294967295: -8 "Invalid parameter, locktime out
 * of range", before any input is read), the inputs and the outputs. With replaceable true and at least one input,
 * some input must signal replaceability, else -8 "Invalid parameter combination: Sequence number(s) contradict
 * replaceable option".
 */
CMutableTransaction BuildRawTransaction(const JsonValue& inputs, const JsonValue& outputs, const JsonValue& locktime,
                                        std::optional<bool> replaceable);

/**
 * Appends one input per element of inputs (null: none; otherwise an array of objects with "txid", a numeric
 * "vout" and an optional numeric "sequence"). The default sequence is 4294967293 unless replaceable is false; then
 * 4294967294 under a non-zero lock time of tx and 4294967295 under lock time 0. A "sequence" that is no number is
 * ignored.
 */
void AddInputsFromParam(CMutableTransaction& tx, const JsonValue& inputs, std::optional<bool> replaceable);

/** The outputs as one object, members in order: an object is copied, an array of one-member objects is merged in
 *  array order keeping repeated keys. -8 for null and for malformed array elements. */
JsonValue NormalizeOutputsParam(const JsonValue& outputs);

/**
 * The outputs of a normalized object in member order: an address of the selected network with an amount, or "data"
 * with hex bytes (once; a CNoDestination holding OP_RETURN and one push of the bytes, amount 0). -5 "Invalid Vellnor
 * address: <key>" for an address that is not valid here, -8 "Invalid parameter, duplicated address: <key>" for a
 * destination given twice.
 */
std::vector<std::pair<CTxDestination, CAmount>> ParseOutputsParam(const JsonValue& outputs);

/** Appends the outputs of the outputs parameter (normalized and parsed as above) to tx. */
void AddOutputsFromParam(CMutableTransaction& tx, const JsonValue& outputs);

/**
 * Merges the "prevtxs" parameter (null, or an array of objects with "txid", "vout", "scriptPubKey" and optionally
 * "amount", "redeemScript", "witnessScript") into coins: each element replaces the coin of its outpoint (height 1,
 * not coinbase, amount 21000000 COIN when none is given); a known unspent coin with another script is -22
 * "Previous output scriptPubKey mismatch:..." With a keystore, the redeem or witness script of a script-hash or
 * version-0 witness script-hash output is added to it (with its witness wrapper) and checked against the output.
 * Coins and scripts of elements before a failing one stay added.
 */
void ParsePrevOutputs(const JsonValue& prevtxs, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins);

/** Signs every input of tx that keystore can sign against coins, with the sighash name of hashtype (null: the
 *  default) and the selected network's signing mode, and fills result as SignResultToJSON does. */
void SignTransactionWithKeys(CMutableTransaction& tx, const SigningProvider& keystore,
                             const std::map<COutPoint, Coin>& coins, const JsonValue& hashtype, JsonValue& result);

/**
 * Puts "hex" and "complete" into result, then, when spent_total is given, "fee" and "feerate" (per 1000 virtual
 * bytes), then "errors": one entry per input error in input order, followed by the entries result already had.
 * A "Missing amount" error fails the call instead: -3 "Missing amount for <the spent output>".
 */
void SignResultToJSON(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                      const std::map<int, bilingual_str>& input_errors, JsonValue& result,
                      const std::optional<CAmount>& spent_total = std::nullopt);

/** The "prevtxs" argument of the raw-transaction signers; script_help describes its "scriptPubKey". */
RPCArg PrevTxsArgDoc(const std::string& script_help);

/** The result of the commands that sign a raw transaction: "hex", "complete", "fee", "feerate" and "errors". */
RPCResult SignResultDoc();

/** The accepted signature-hash names, one indented line each, for the help of the signing commands. */
std::string SighashNamesHelp();

/** The "iswitness" argument of the commands that decode a raw transaction. */
RPCArg IsWitnessArgDoc();

/** The transaction in hex, decoded in the forms "iswitness" permits (null: both, by the decoder's tests); -22
 *  "TX decode failed" when none accepts it. */
CMutableTransaction DecodeRawTransactionParam(const JsonValue& hex, const JsonValue& iswitness);

#endif // ORRINDEL_RPC_RAWTRANSACTION_UTIL_H
