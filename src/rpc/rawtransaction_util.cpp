/*
 * Turns the JSON parameters of raw-transaction commands into a CMutableTransaction, and the
 * outcome of signing back into JSON. Building has a fixed order: lock time, then inputs, whose
 * default sequence depends on it, then outputs, which are normalized to one object, parsed into
 * destinations and appended as scripts. For signing, the client's previous outputs are first
 * merged into a coin map and a key store; the signer works from both, and its input errors and
 * spent total become the result object. Nothing is kept here between calls.
 */
#include <rpc/rawtransaction_util.h>

#include <common/system.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/rbf.h>

#include <cstdint>
#include <set>
#include <string>

namespace rawtx_util {
namespace {

// What is thrown is the JsonValue error object itself, so a handler has to catch that type.
[[noreturn]] void Throw(JSONRPCErrorCode code, const std::string& message) { throw MakeJSONRPCError(code, message); }

/** The largest lock time and sequence number: both are unsigned 32-bit fields. */
constexpr int64_t MAX_UINT32_FIELD = 0xffffffffLL;

/** A script built from bytes read out of a parameter. */
CScript ScriptFromBytes(const std::vector<unsigned char>& bytes) { return CScript{std::span{bytes}}; }

/** The scripts a script-hash or version-0 witness script-hash output needs for signing, added to keystore and
 *  checked against the output (the element's "redeemScript" and "witnessScript"). */
void AddPrevoutScripts(const JsonValue& prevout, const CScript& script_pubkey, FlatSigningProvider& keystore)
{
    // Both scripts may be absent as far as this check goes, and other members such as "txid" are
    // let through; it settles that a script that is present is a string.
    CheckObjectKeys(prevout,
                    {{"redeemScript", ExpectedKind{false, JsonValue::String}},
                     {"witnessScript", ExpectedKind{false, JsonValue::String}}},
                    /*allow_null=*/true, /*strict=*/false);
    const JsonValue& redeem_value = prevout["redeemScript"];
    const JsonValue& witness_value = prevout["witnessScript"];
    if (redeem_value.IsNull() && witness_value.IsNull()) {
        Throw(JSONRPCErrorCode::InvalidParameter, "Missing redeemScript/witnessScript");
    }
    // The witness script wins when both are given, because it holds the real spending conditions;
    // the redeem script of such a pair is only its wrapper and is checked further down. A lone
    // redeem script is accepted even for a version-0 witness script-hash output.
    const CScript script = witness_value.IsNull() ? ScriptFromBytes(ParseHexParam(redeem_value, "redeemScript"))
                                                  : ScriptFromBytes(ParseHexParam(witness_value, "witnessScript"));
    // An existing entry stays: the script map is keyed by the script's own hash.
    keystore.scripts.emplace(ScriptId(script), script);
    // A script-hash output may wrap the script's witness form; knowing the wrapper lets that be signed.
    const CScript witness_wrapper = ScriptForDestination(WitnessV0ScriptHashOfScript(script));
    keystore.scripts.emplace(ScriptId(witness_wrapper), witness_wrapper);

    // In a pair, the redeem script must be exactly the version-0 output script of the witness
    // script. The same hex text under both names skips this test, but the match against the output
    // below still applies.
    if (!redeem_value.IsNull() && !witness_value.IsNull() && redeem_value.get_str() != witness_value.get_str()) {
        if (ScriptFromBytes(ParseHexParam(redeem_value, "redeemScript")) != witness_wrapper) {
            Throw(JSONRPCErrorCode::InvalidParameter, "redeemScript does not correspond to witnessScript");
        }
    }
    bool matches = false;
    // A script-hash output can commit to the script directly or to its witness wrapper, so either
    // hash is accepted. The other branch needs one form only, because ParsePrevOutputs calls this
    // for just these two patterns.
    if (script_pubkey.IsP2SHPattern()) {
        matches = script_pubkey == ScriptForDestination(ScriptHashOfScript(script)) ||
                  script_pubkey == ScriptForDestination(ScriptHashOfScript(witness_wrapper));
    } else {
        matches = script_pubkey == ScriptForDestination(WitnessV0ScriptHashOfScript(script));
    }
    // The scripts are already in keystore here, so on a mismatch it is the exception that keeps
    // the call from going on with them.
    if (!matches) Throw(JSONRPCErrorCode::InvalidParameter, "redeemScript/witnessScript does not match scriptPubKey");
}

/** One "errors" entry: the input as it stands after signing, and why it is not complete. */
JsonValue InputErrorEntry(const CTxIn& input, const std::string& error)
{
    // An input without a witness gets an empty array, so the member is present in every entry.
    JsonValue witness{JsonValue::Array};
    for (const auto& item : input.scriptWitness.stack) witness.AppendElement(EncodeHex(item));
    JsonValue entry{JsonValue::Object};
    entry.AppendMember("txid", input.prevout.hash.GetHex());
    entry.AppendMember("vout", uint64_t{input.prevout.n});
    entry.AppendMember("witness", std::move(witness));
    entry.AppendMember("scriptSig", EncodeHex(input.scriptSig));
    // The widening keeps the unsigned value: a final sequence is shown as 4294967295, not as -1.
    entry.AppendMember("sequence", uint64_t{input.nSequence});
    entry.AppendMember("error", error);
    return entry;
}

} // namespace
} // namespace rawtx_util

CMutableTransaction BuildRawTransaction(const JsonValue& inputs, const JsonValue& outputs, const JsonValue& locktime,
                                        std::optional<bool> replaceable)
{
    CMutableTransaction tx;
    if (!locktime.IsNull()) {
        // Reading 64 bits makes the range test possible before the cast: 4294967295 passes, while
        // -1 and 4294967296 are refused instead of wrapping.
        const int64_t value = locktime.AsInt<int64_t>();
        if (value < 0 || value > rawtx_util::MAX_UINT32_FIELD) {
            rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, locktime out of range");
        }
        tx.nLockTime = static_cast<uint32_t>(value);
    }
    // The lock time must be in tx before this call, because the default sequence is chosen from
    // it.
    AddInputsFromParam(tx, inputs, replaceable);
    AddOutputsFromParam(tx, outputs);
    // Only an explicit true is checked. One input given sequence 4294967295 then fails, since a
    // final sequence does not signal, while one signalling input among several is enough. A
    // transaction without inputs cannot signal and is let through.
    if (replaceable.value_or(false) && !tx.vin.empty() && !SignalsReplaceByFee(tx)) {
        rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter,
                          "Invalid parameter combination: Sequence number(s) contradict replaceable option");
    }
    return tx;
}

// Inputs are appended as they are read, so a bad element leaves the earlier ones in tx. An
// outpoint listed twice is appended twice; inputs are not compared with each other.
void AddInputsFromParam(CMutableTransaction& tx, const JsonValue& inputs, std::optional<bool> replaceable)
{
    if (inputs.IsNull()) return;
    uint32_t default_sequence = MAX_BIP125_RBF_SEQUENCE;
    // The comparison is with an optional, so null does not equal false and keeps the replaceable
    // default. A lock time has no effect when all inputs are final, hence the value one lower:
    // lock time 800000 gives 4294967294, lock time 0 gives 4294967295.
    if (replaceable == false) default_sequence = tx.nLockTime != 0 ? CTxIn::SEQUENCE_FINAL - 1 : CTxIn::SEQUENCE_FINAL;
    for (const JsonValue& element : inputs.AsArray().MemberValues()) {
        const JsonValue& input = element.AsObject();
        const Txid txid = Txid::FromUint256(ParseHash256Member(input, "txid"));
        const JsonValue& vout_value = input["vout"];
        if (!vout_value.IsNumber()) rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, missing vout key");
        // Read as a signed int, so the largest index accepted is 2147483647 although the field
        // itself is unsigned.
        const int vout = vout_value.AsInt<int>();
        if (vout < 0) rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, vout cannot be negative");
        uint32_t sequence = default_sequence;
        const JsonValue& sequence_value = input["sequence"];
        if (sequence_value.IsNumber()) {
            const int64_t value = sequence_value.AsInt<int64_t>();
            if (value < 0 || value > rawtx_util::MAX_UINT32_FIELD) {
                rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, sequence number is out of range");
            }
            // An explicit sequence replaces the default even against the replaceable option;
            // BuildRawTransaction finds the conflict with true afterwards.
            sequence = static_cast<uint32_t>(value);
        }
        tx.vin.emplace_back(txid, static_cast<uint32_t>(vout), CScript(), sequence);
    }
}

JsonValue NormalizeOutputsParam(const JsonValue& outputs)
{
    if (outputs.IsNull()) {
        rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, output argument must be non-null");
    }
    // An object is taken as it is, whatever its size; the one-key rule below holds for array
    // elements only.
    if (outputs.IsObject()) return outputs;
    JsonValue merged{JsonValue::Object};
    for (const JsonValue& element : outputs.AsArray().MemberValues()) {
        if (!element.IsObject()) {
            rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, key-value pair not an object as expected");
        }
        if (element.Size() != 1) {
            rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, key-value pair must contain exactly one key");
        }
        // [{"A": 1}, {"data": "00ff"}] becomes {"A": 1, "data": "00ff"}. Repeated keys have to
        // survive the merge, or ParseOutputsParam could not detect them and an output would vanish
        // silently.
        merged.MergeMembers(element);
    }
    return merged;
}

std::vector<std::pair<CTxDestination, CAmount>> ParseOutputsParam(const JsonValue& outputs)
{
    std::vector<std::pair<CTxDestination, CAmount>> parsed;
    std::set<CTxDestination> seen;
    bool has_data = false;
    // Keys and values are parallel lists walked by one index; a lookup by name could not tell
    // apart two members with the same key.
    const std::vector<std::string>& keys = outputs.MemberKeys();
    const std::vector<JsonValue>& values = outputs.MemberValues();
    parsed.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        const JsonValue& value = values[i];
        if (key == "data") {
            if (has_data) rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, duplicate key: data");
            has_data = true;
            // A number stands for its decimal digits read as hex.
            const JsonValue text{value.IsString() || value.IsNumber() ? value.Text() : std::string{}};
            // The number 1234, for example, becomes the text "1234" and then the two bytes 0x12
            // and 0x34.
            const std::vector<unsigned char> data = ParseHexParam(text, "Data");
            CScript script;
            script.AppendOpcode(OP_RETURN);
            script.PushData(data);
            // Wrapped in a CNoDestination, the script travels in the same list as the addresses,
            // and ScriptForDestination hands it back. The amount is zero because an OP_RETURN
            // output can never be spent.
            parsed.emplace_back(CNoDestination{script}, 0);
            continue;
        }
        const CTxDestination dest = DecodeAddress(key);
        // The amount is parsed before the destination is judged, so an entry with both wrong
        // reports the amount.
        const CAmount amount = ParseAmountValue(value);
        if (!IsValidDestination(dest)) rawtx_util::Throw(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid Vellnor address: " + key);
        // The set holds decoded destinations, not key texts, so two spellings of one address count
        // as a duplicate.
        if (!seen.insert(dest).second) {
            rawtx_util::Throw(JSONRPCErrorCode::InvalidParameter, "Invalid parameter, duplicated address: " + key);
        }
        parsed.emplace_back(dest, amount);
    }
    return parsed;
}

void AddOutputsFromParam(CMutableTransaction& tx, const JsonValue& outputs)
{
    // The whole list is parsed before the first output is appended, so a bad entry leaves tx.vout
    // as it was.
    for (const auto& [dest, amount] : ParseOutputsParam(NormalizeOutputsParam(outputs))) {
        tx.vout.emplace_back(amount, ScriptForDestination(dest));
    }
}

void ParsePrevOutputs(const JsonValue& prevtxs, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins)
{
    if (prevtxs.IsNull()) return;
    for (const JsonValue& prevout : prevtxs.AsArray().MemberValues()) {
        if (!prevout.IsObject()) {
            rawtx_util::Throw(JSONRPCErrorCode::DeserializationError,
                              "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        }
        CheckObjectKeys(prevout,
                        {{"scriptPubKey", ExpectedKind{false, JsonValue::String}},
                         {"txid", ExpectedKind{false, JsonValue::String}},
                         {"vout", ExpectedKind{false, JsonValue::Number}}},
                        /*allow_null=*/false, /*strict=*/false);
        const Txid txid = Txid::FromUint256(ParseHash256Member(prevout, "txid"));
        const int vout = prevout["vout"].AsInt<int>();
        if (vout < 0) rawtx_util::Throw(JSONRPCErrorCode::DeserializationError, "vout cannot be negative");
        const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
        const CScript script_pubkey = rawtx_util::ScriptFromBytes(ParseHexMember(prevout, "scriptPubKey"));

        // The script of an unspent coin already in the map outranks the client's. An absent or
        // spent coin gives nothing to compare with, and the client's script is taken. A second
        // element for the same outpoint is compared with the first in this way.
        if (const auto known = coins.find(outpoint); known != coins.end() && !known->second.IsSpent() &&
                                                     known->second.out.scriptPubKey != script_pubkey) {
            rawtx_util::Throw(JSONRPCErrorCode::DeserializationError,
                              "Previous output scriptPubKey mismatch:\n" + ScriptToAsm(known->second.out.scriptPubKey) +
                                  "\nvs:\n" + ScriptToAsm(script_pubkey));
        }
        // An amount the client leaves out is not known: the largest valid one stands for it.
        CAmount amount = MAX_MONEY;
        if (prevout.HasKey("amount")) amount = ParseAmountValue(prevout["amount"]);
        // This replaces a known coin with the same script too, so the amount that counts from here
        // on is the client's, or MAX_MONEY when the element has none.
        coins.insert_or_assign(outpoint, Coin{CTxOut{amount, script_pubkey}, /*height=*/1, /*coinbase=*/false});

        // Without a keystore the element's scripts are ignored, and for other output types they
        // are not looked at either.
        if (keystore && (script_pubkey.IsP2SHPattern() || script_pubkey.IsP2WSHPattern())) {
            rawtx_util::AddPrevoutScripts(prevout, script_pubkey, *keystore);
        }
    }
}

void SignTransactionWithKeys(CMutableTransaction& tx, const SigningProvider& keystore,
                             const std::map<COutPoint, Coin>& coins, const JsonValue& hashtype, JsonValue& result)
{
    // Parsed before signing starts, so a bad name fails the call with tx unchanged.
    const int sighash_type = ParseSighashParam(hashtype);
    std::map<int, bilingual_str> input_errors;
    std::optional<CAmount> spent_total;
    // Signs tx in place. The total is passed on as an optional: if it is still empty afterwards,
    // the result has no fee members.
    const bool complete = SignTransactionInputs(tx, keystore, coins, sighash_type, input_errors, &spent_total,
                                                GetChainSigningFlag() ? SIGNING_MODE_UNIFIED : 0);
    SignResultToJSON(tx, complete, coins, input_errors, result, spent_total);
}

void SignResultToJSON(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                      const std::map<int, bilingual_str>& input_errors, JsonValue& result,
                      const std::optional<CAmount>& spent_total)
{
    JsonValue errors{JsonValue::Array};
    for (const auto& [index, error] : input_errors) {
        const CTxIn& input = tx.vin.at(static_cast<size_t>(index));
        // The untranslated text is compared, so the test does not depend on the language, but this
        // literal must stay equal to the signer's wording. The throw comes before result is
        // touched.
        if (error.untranslated == "Missing amount") {
            // Signing without the amount would commit to a wrong one: the client must give it.
            rawtx_util::Throw(JSONRPCErrorCode::TypeError, "Missing amount for " + coins.at(input.prevout).out.ToString());
        }
        errors.AppendElement(rawtx_util::InputErrorEntry(input, error.untranslated));
    }

    const CTransaction final_tx{tx};
    result.PutMember("hex", EncodeHexTransaction(final_tx));
    result.PutMember("complete", complete);
    if (spent_total) {
        // Outputs of a client's transaction may hold any 64-bit value: a sum that does not fit has no fee to show.
        CAmount fee = *spent_total;
        bool fits = true;
        // Spending 50000 into outputs of 30000 and 19000 leaves a fee of 1000. Outputs worth more
        // than the inputs give a negative fee, which still counts as fitting. After an overflow,
        // fits stays false and the remaining outputs are not subtracted.
        for (const CTxOut& out : final_tx.vout) fits = fits && !__builtin_sub_overflow(fee, out.nValue, &fee);
        if (fits) {
            // A fee of 1000 over 250 virtual bytes is shown as a rate of 4000 per 1000. The size
            // is that of the transaction as signed so far, so missing signatures make the rate
            // look higher.
            const int64_t vsize = VirtualSizeOfTransaction(final_tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0);
            result.PutMember("fee", AmountToJSON(fee));
            result.PutMember("feerate", AmountToJSON(CFeeRate{fee, static_cast<uint32_t>(vsize)}.GetFeePerK()));
        }
    }
    if (errors.Size() > 0) {
        const JsonValue& earlier = result["errors"];
        // earlier refers into result, so its entries must be copied before PutMember replaces that
        // member. Without new errors this block is skipped and an existing array stays.
        if (earlier.IsArray()) errors.AppendElements(earlier.MemberValues());
        result.PutMember("errors", std::move(errors));
    }
}

RPCArg PrevTxsArgDoc(const std::string& script_help)
{
    // The three members marked as required are those ParsePrevOutputs insists on; it decides from
    // the output's type whether a script is needed.
    return {"prevtxs", RPCArg::Type::ARR, RPCArg::Optional::OMITTED, "The previous dependent transaction outputs",
            {
                {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
                 {
                     {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
                     {"vout", RPCArg::Type::NUM, RPCArg::Optional::NO, "The output number"},
                     {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, script_help},
                     {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED,
                      "(required for P2SH) redeem script"},
                     {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED,
                      "(required for P2WSH or P2SH-P2WSH) witness script"},
                     {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::OMITTED,
                      "(required for Segwit inputs) the amount spent"},
                 }},
            }};
}

RPCResult SignResultDoc()
{
    using Kind = RPCResult::Kind;
    // The optional marks follow SignResultToJSON: the fee members need a known total that fits,
    // and "errors" appears only when there is one.
    return RPCResult{Kind::Object, "", "",
                     {
                         {Kind::StringHex, "hex", "The hex-encoded raw transaction with signature(s)"},
                         {Kind::Bool, "complete", "If the transaction has a complete set of signatures"},
                         {Kind::StringAmount, "fee", /*optional=*/true,
                          "The fee (input amounts minus output amounts), if known"},
                         {Kind::StringAmount, "feerate", /*optional=*/true,
                          std::string{"The fee rate (in "} + CURRENCY_UNIT + "/kB), if fee is known"},
                         {Kind::Array, "errors", /*optional=*/true, "Script verification errors (if there are any)",
                          {{Kind::Object, "", "",
                            {
                                {Kind::StringHex, "txid", "The hash of the referenced, previous transaction"},
                                {Kind::Number, "vout", "The index of the output to spent and used as input"},
                                {Kind::Array, "witness", "", {{Kind::StringHex, "witness", ""}}},
                                {Kind::StringHex, "scriptSig", "The hex-encoded signature script"},
                                {Kind::Number, "sequence", "Script sequence number"},
                                {Kind::String, "error", "Verification or signing error related to the input"},
                            }}}},
                     }};
}

std::string SighashNamesHelp()
{
    // Help text only; ParseSighashParam decides which names are accepted, so the two must be
    // changed together.
    return "       \"DEFAULT\"\n"
           "       \"ALL\"\n"
           "       \"NONE\"\n"
           "       \"SINGLE\"\n"
           "       \"ALL|ANYONECANPAY\"\n"
           "       \"NONE|ANYONECANPAY\"\n"
           "       \"SINGLE|ANYONECANPAY\"\n"
           "       Append \"|UNIFIED\" for the unified signature hash";
}

RPCArg IsWitnessArgDoc()
{
    return {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultHint{"depends on heuristic tests"},
            "Whether the transaction hex is a serialized witness transaction.\n"
            "If iswitness is not present, heuristic tests will be used in decoding.\n"
            "If true, only witness deserialization will be tried.\n"
            "If false, only non-witness deserialization will be tried.\n"
            "This boolean should reflect whether the transaction has inputs\n"
            "(e.g. fully valid, or on-chain transactions), if known by the caller."};
}

CMutableTransaction DecodeRawTransactionParam(const JsonValue& hex, const JsonValue& iswitness)
{
    // Null sets both flags, true leaves only the witness form and false only the other, so at
    // least one form is always tried.
    const bool try_witness{iswitness.IsNull() || iswitness.AsBool()};
    const bool try_no_witness{iswitness.IsNull() || !iswitness.AsBool()};
    CMutableTransaction mtx;
    if (!DecodeHexTransaction(mtx, hex.get_str(), try_no_witness, try_witness)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError, "TX decode failed");
    }
    return mtx;
}
