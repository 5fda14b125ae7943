/*
 * Turns a base64 partially signed transaction into one JSON object and describes that object's
 * layout for the help text. The first half builds schema nodes from small shared helpers. The
 * second half converts the records, with DecodePsbtToJSON driving it in a fixed order:
 * transaction, global records, inputs, outputs, fee. One FeeTally is handed through all inputs and
 * then fed the output values, so the fee can be read only after both loops. Schema and converters
 * name the same members independently, so a member added to one half belongs in the other too.
 */
#include <rpc/psbt_decode.h>

#include <base58.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <textformat.h>
#include <util/bip32.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using Kind = RPCResult::Kind;

namespace {

// ---- The result schema ----------------------------------------------------------------------------------------

std::string ScriptTypeText() { return "The type (one of: " + AllOutputScriptTypeNames() + ")"; }

// One shape for the global, input and output maps, holding the four members that ProprietaryJSON
// writes. The caller passes optional as false for the global map, which is written even when
// empty, and as true for inputs and outputs, where an empty map is left out.
RPCResult ProprietaryDoc(const std::string& key, const std::string& description, bool optional)
{
    return {Kind::Array, key, optional, description,
            {{Kind::Object, "", "",
              {
                  {Kind::StringHex, "identifier", "The hex string for the proprietary identifier"},
                  {Kind::Number, "subtype", "The number for the subtype"},
                  {Kind::StringHex, "key", "The hex for the key"},
                  {Kind::StringHex, "value", "The hex for the value"},
              }}}};
}

// A dynamic object, because the member names are the record keys in hex and cannot be listed in
// advance. The optional flag follows the same split as in ProprietaryDoc.
RPCResult UnknownDoc(const std::string& description, bool optional)
{
    return {Kind::ObjectDynamic, "unknown", optional, description,
            {{Kind::StringHex, "key", "(key-value pair) An unknown key-value pair"}}};
}

/** "redeem_script" or "witness_script": the script without its address fields. */
RPCResult ScriptDoc(const std::string& key, const std::string& which)
{
    // Optional because InputJSON and OutputJSON take an empty script as not set and then leave the
    // member out.
    return {Kind::Object, key, /*optional=*/true, "",
            {
                {Kind::String, "asm", "Disassembly of the " + which + " script"},
                {Kind::StringHex, "hex", "The raw " + which + " script bytes, hex-encoded"},
                {Kind::String, "type", ScriptTypeText()},
            }};
}

// The text for the key is a parameter because inputs and outputs describe it in different words;
// the rest of the node is shared. The member holds an array with one object per key, as
// DerivationsJSON writes it.
RPCResult DerivationsDoc(const std::string& pubkey_text)
{
    return {Kind::Array, "bip32_derivs", /*optional=*/true, "",
            {{Kind::Object, "", "",
              {
                  {Kind::String, "pubkey", pubkey_text},
                  {Kind::String, "master_fingerprint", "The fingerprint of the master key"},
                  {Kind::String, "path", "The path"},
              }}}};
}

// Differs from DerivationsDoc in the x-only key and in leaf_hashes. That list is not optional: a
// key that appears in no leaf gets an empty array.
RPCResult TaprootDerivationsDoc()
{
    return {Kind::Array, "taproot_bip32_derivs", /*optional=*/true, "",
            {{Kind::Object, "", "",
              {
                  {Kind::String, "pubkey", "The x-only public key this path corresponds to"},
                  {Kind::String, "master_fingerprint", "The fingerprint of the master key"},
                  {Kind::String, "path", "The path"},
                  {Kind::Array, "leaf_hashes", "The hashes of the leaves this pubkey appears in",
                   {{Kind::StringHex, "hash", "The hash of a leaf this pubkey appears in"}}},
              }}}};
}

// The four hash kinds share this node. It is dynamic because the hash in hex is the member's name
// and the preimage in hex its value.
RPCResult PreimagesDoc(const std::string& key)
{
    return {Kind::ObjectDynamic, key, /*optional=*/true, "",
            {{Kind::String, "hash", "The hash and preimage that corresponds to it."}}};
}

// The optional members match the presence tests in InputJSON. The order here is not the order of
// writing: InputJSON puts witness_utxo before non_witness_utxo, and proprietary before unknown.
// The previous transaction is elided because it has the full transaction layout that
// TransactionJSON produces.
RPCResult BuildInputsDoc()
{
    return {Kind::Array, "inputs", "",
            {{Kind::Object, "", "",
              {
                  {Kind::Object, "non_witness_utxo", /*optional=*/true,
                   "Decoded network transaction for non-witness UTXOs", {{Kind::Elision, "", ""}}},
                  {Kind::Object, "witness_utxo", /*optional=*/true, "Transaction output for witness UTXOs",
                   {
                       {Kind::Number, "amount", std::string{"The value in "} + CURRENCY_UNIT},
                       {Kind::Object, "scriptPubKey", "",
                        {
                            {Kind::String, "asm", "Disassembly of the output script"},
                            {Kind::String, "desc", "Inferred descriptor for the script"},
                            {Kind::StringHex, "hex", "The raw output script bytes, hex-encoded"},
                            {Kind::String, "address", /*optional=*/true,
                             "The Vellnor address (only if a well-defined address exists)"},
                            {Kind::String, "type", ScriptTypeText()},
                        }},
                   }},
                  {Kind::ObjectDynamic, "partial_signatures", /*optional=*/true, "",
                   {{Kind::String, "pubkey", "The public key and signature that corresponds to it."}}},
                  {Kind::String, "sighash", /*optional=*/true, "The sighash type to be used"},
                  ScriptDoc("redeem_script", "redeem"),
                  ScriptDoc("witness_script", "witness"),
                  DerivationsDoc("The public key with the derivation path as the value."),
                  {Kind::Object, "final_scriptSig", /*optional=*/true, "",
                   {
                       {Kind::String, "asm", "Disassembly of the final signature script"},
                       {Kind::StringHex, "hex", "The raw final signature script bytes, hex-encoded"},
                   }},
                  {Kind::Array, "final_scriptwitness", /*optional=*/true, "",
                   {{Kind::StringHex, "", "hex-encoded witness data (if any)"}}},
                  PreimagesDoc("ripemd160_preimages"),
                  PreimagesDoc("sha256_preimages"),
                  PreimagesDoc("hash160_preimages"),
                  PreimagesDoc("hash256_preimages"),
                  {Kind::StringHex, "taproot_key_path_sig", /*optional=*/true,
                   "hex-encoded signature for the Taproot key path spend"},
                  {Kind::Array, "taproot_script_path_sigs", /*optional=*/true, "",
                   {{Kind::Object, "signature", /*optional=*/true,
                     "The signature for the pubkey and leaf hash combination",
                     {
                         {Kind::String, "pubkey", "The x-only pubkey for this signature"},
                         {Kind::String, "leaf_hash", "The leaf hash for this signature"},
                         {Kind::String, "sig", "The signature itself"},
                     }}}},
                  {Kind::Array, "taproot_scripts", /*optional=*/true, "",
                   {{Kind::Object, "", "",
                     {
                         {Kind::StringHex, "script", "A leaf script"},
                         {Kind::Number, "leaf_ver", "The version number for the leaf script"},
                         {Kind::Array, "control_blocks", "The control blocks for this script",
                          {{Kind::StringHex, "control_block", "A hex-encoded control block for this script"}}},
                     }}}},
                  TaprootDerivationsDoc(),
                  {Kind::StringHex, "taproot_internal_key", /*optional=*/true,
                   "The hex-encoded Taproot x-only internal key"},
                  {Kind::StringHex, "taproot_merkle_root", /*optional=*/true, "The hex-encoded Taproot merkle root"},
                  UnknownDoc("The unknown input fields", /*optional=*/true),
                  ProprietaryDoc("proprietary", "The input proprietary map", /*optional=*/true),
              }}}};
}

// Describes what OutputJSON writes. An output without records becomes an empty object rather than
// being skipped, so position n in this array is still output n of the transaction.
RPCResult BuildOutputsDoc()
{
    return {Kind::Array, "outputs", "",
            {{Kind::Object, "", "",
              {
                  ScriptDoc("redeem_script", "redeem"),
                  ScriptDoc("witness_script", "witness"),
                  DerivationsDoc("The public key this path corresponds to"),
                  {Kind::StringHex, "taproot_internal_key", /*optional=*/true,
                   "The hex-encoded Taproot x-only internal key"},
                  {Kind::Array, "taproot_tree", /*optional=*/true,
                   "The tuples that make up the Taproot tree, in depth first search order",
                   {{Kind::Object, "tuple", /*optional=*/true, "A single leaf script in the taproot tree",
                     {
                         {Kind::Number, "depth", "The depth of this element in the tree"},
                         {Kind::Number, "leaf_ver", "The version of this leaf"},
                         {Kind::String, "script", "The hex-encoded script itself"},
                     }}}},
                  TaprootDerivationsDoc(),
                  UnknownDoc("The unknown output fields", /*optional=*/true),
                  ProprietaryDoc("proprietary", "The output proprietary map", /*optional=*/true),
              }}}};
}

// ---- The decoded form -----------------------------------------------------------------------------------------

std::string FingerprintHex(const KeyOriginInfo& origin) { return EncodeHex(origin.fingerprint); }
// The xpubs, the key derivations and the Taproot derivations all format their paths here, so
// hardened steps look the same throughout the result, written without apostrophes.
std::string PathText(const KeyOriginInfo& origin) { return FormatKeyPathWithRoot(origin.path, /*apostrophe=*/false); }

// For redeem and witness scripts only. These are the inner scripts behind an output, so an address
// inferred from them would not be the one that was paid; therefore none is asked for. The output
// script of a witness UTXO does not come through here, since InputJSON wants its address.
JsonValue ScriptJSON(const CScript& script)
{
    JsonValue out{JsonValue::Object};
    ScriptPubKeyToJSON(script, out, /*include_hex=*/true, /*include_address=*/false);
    return out;
}

// Shared by the unsigned transaction and the previous transactions of the inputs, so both have the
// same layout. The null hash says that there is no block to report, and the raw hex is left out.
JsonValue TransactionJSON(const CTransaction& tx)
{
    JsonValue out{JsonValue::Object};
    TxToUniv(tx, uint256{}, out, /*include_hex=*/false);
    return out;
}

// Gives an array because no single part of a record has to be unique: two records may share
// identifier and subtype and differ only in the key. The entries come in the order of the set,
// which need not be the order in the serialized input. An empty set gives an empty array.
JsonValue ProprietaryJSON(const std::set<PsbtProprietary>& records)
{
    JsonValue out{JsonValue::Array};
    for (const PsbtProprietary& record : records) {
        JsonValue entry{JsonValue::Object};
        entry.PutMember("identifier", EncodeHex(record.identifier));
        entry.PutMember("subtype", record.subtype);
        entry.PutMember("key", EncodeHex(record.key));
        entry.PutMember("value", EncodeHex(record.value));
        out.AppendElement(std::move(entry));
    }
    return out;
}

// Hex is a one-to-one encoding, so two different keys cannot become the same member name. A key of
// the bytes 0x0f 0xa0, for example, is the member "0fa0".
JsonValue UnknownJSON(const PsbtUnknownMap& records)
{
    JsonValue out{JsonValue::Object};
    for (const auto& [key, value] : records) out.PutMember(EncodeHex(key), EncodeHex(value));
    return out;
}

// Entries follow the map's key order, so the same set of keys is listed the same way however the
// input arranged them. Inputs and outputs share this function.
JsonValue DerivationsJSON(const std::map<CPubKey, KeyOriginInfo>& paths)
{
    JsonValue out{JsonValue::Array};
    for (const auto& [pubkey, origin] : paths) {
        JsonValue entry{JsonValue::Object};
        entry.PutMember("pubkey", EncodeHex(PubKeyBytes(pubkey)));
        entry.PutMember("master_fingerprint", FingerprintHex(origin));
        entry.PutMember("path", PathText(origin));
        out.AppendElement(std::move(entry));
    }
    return out;
}

// Each map value is a pair of leaf hashes and key origin. A key used in two leaves gives one entry
// with two hashes, not two entries; a key used only as the internal key has no leaf to list.
JsonValue TaprootDerivationsJSON(const PsbtTaprootDerivations& paths)
{
    JsonValue out{JsonValue::Array};
    for (const auto& [xonly, leaves_and_origin] : paths) {
        const auto& [leaf_hashes, origin] = leaves_and_origin;
        JsonValue entry{JsonValue::Object};
        entry.PutMember("pubkey", EncodeHex(xonly));
        entry.PutMember("master_fingerprint", FingerprintHex(origin));
        entry.PutMember("path", PathText(origin));
        JsonValue hashes{JsonValue::Array};
        for (const uint256& leaf_hash : leaf_hashes) hashes.AppendElement(EncodeHex(leaf_hash));
        entry.PutMember("leaf_hashes", std::move(hashes));
        out.AppendElement(std::move(entry));
    }
    return out;
}

// A template because the four preimage maps may differ in key type: RIPEMD160 and HASH160 give 20
// bytes, SHA256 and HASH256 give 32. It needs only a map whose keys and values can both be
// hex-encoded.
template <typename Map>
JsonValue PreimagesJSON(const Map& preimages)
{
    JsonValue out{JsonValue::Object};
    for (const auto& [hash, preimage] : preimages) out.PutMember(EncodeHex(hash), EncodeHex(preimage));
    return out;
}

/** The running sums of the fee: an amount that is unknown or out of range, or a sum that leaves the range, makes
 *  the fee unknown for good. */
class FeeTally
{
public:
    // An empty amount means the input carries no UTXO record. It has to be reported like any
    // other, because that call is what makes the fee unknown.
    void Spent(const std::optional<CAmount>& amount) { Add(m_in, amount); }
    // Output values are part of the unsigned transaction and so cannot be absent, but they pass
    // through the same range checks.
    void Paid(CAmount amount) { Add(m_out, amount); }
    std::optional<CAmount> Fee() const
    {
        // Gives no partial figure: a sum over only some of the inputs would look like a real but
        // too small fee.
        if (!m_known) return std::nullopt;
        // Both sums lie in the money range, so the subtraction cannot overflow. The result is
        // negative when the outputs are worth more than the inputs.
        return m_in - m_out;
    }

private:
    // The conditions are evaluated left to right, so the sum is formed only once the amount is
    // known to be in range. With an upper limit M, a total of M - 10 and an amount of 20, the last
    // test fails: total stays at M - 10 and the fee becomes unknown. total therefore stays in
    // range whatever is passed.
    void Add(CAmount& total, const std::optional<CAmount>& amount)
    {
        // Both operands lie within the range here, so the sum cannot overflow.
        if (amount && MoneyRange(*amount) && MoneyRange(total + *amount)) {
            total += *amount;
        } else {
            // Nothing sets this back to true. Later amounts may still be added to the sums, but
            // Fee no longer reads them.
            m_known = false;
        }
    }
    // Both sums start at zero, which is in range, so the argument about overflow in Add holds from
    // the first call on.
    CAmount m_in{0};
    CAmount m_out{0};
    // One flag covers both sums: a bad amount on either side spoils the difference.
    bool m_known{true};
};

// Converts one input and reports its value to the tally exactly once. txin must be the
// transaction's input at the same index, because its prevout.n selects the spent output inside the
// previous transaction. Records that are not set add no member, so an untouched input gives an
// empty object.
JsonValue InputJSON(const PsbtInput& input, const CTxIn& txin, FeeTally& fee)
{
    JsonValue in{JsonValue::Object};
    // Stays empty when neither UTXO record is present.
    std::optional<CAmount> spent;
    if (!input.witness_utxo.IsNull()) {
        JsonValue utxo{JsonValue::Object};
        utxo.PutMember("amount", AmountToJSON(input.witness_utxo.nValue));
        JsonValue script{JsonValue::Object};
        ScriptPubKeyToJSON(input.witness_utxo.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
        utxo.PutMember("scriptPubKey", std::move(script));
        in.PutMember("witness_utxo", std::move(utxo));
        spent = input.witness_utxo.nValue;
    }
    // Both UTXO members are shown when both are present, but only one value is counted. If the
    // witness UTXO says 5000 and the spent output of the previous transaction says 4000, this
    // later assignment leaves 4000 for the tally.
    if (input.non_witness_utxo) {
        in.PutMember("non_witness_utxo", TransactionJSON(*input.non_witness_utxo));
        // The decoder made sure the previous transaction has the spent output; it wins over the witness UTXO.
        spent = input.non_witness_utxo->vout.at(txin.prevout.n).nValue;
    }
    // Called outside both branches on purpose of the missing case: skipping it for an input
    // without a UTXO would leave the fee marked as known while one input's value is absent from
    // the sum.
    fee.Spent(spent);

    if (!input.partial_signatures.empty()) {
        JsonValue sigs{JsonValue::Object};
        // The map is keyed by key id, which is not shown; the full public key names the member
        // instead.
        for (const auto& [id, key_and_sig] : input.partial_signatures) {
            sigs.PutMember(EncodeHex(PubKeyBytes(key_and_sig.first)), EncodeHex(key_and_sig.second));
        }
        in.PutMember("partial_signatures", std::move(sigs));
    }
    // Tests whether a type was given, not its value, so an explicit type of 0 is still shown.
    if (input.sighash_type) in.PutMember("sighash", SighashToName(*input.sighash_type));
    if (!input.redeem_script.empty()) in.PutMember("redeem_script", ScriptJSON(input.redeem_script));
    if (!input.witness_script.empty()) in.PutMember("witness_script", ScriptJSON(input.witness_script));
    if (!input.bip32_derivs.empty()) in.PutMember("bip32_derivs", DerivationsJSON(input.bip32_derivs));
    if (!input.final_script_sig.empty()) {
        JsonValue script_sig{JsonValue::Object};
        // The flag lets signature pushes show their hash type by name in the disassembly. The hex
        // member next to it keeps the exact bytes.
        script_sig.PutMember("asm", ScriptToAsm(input.final_script_sig, /*attempt_sighash_decode=*/true));
        script_sig.PutMember("hex", EncodeHex(input.final_script_sig));
        in.PutMember("final_scriptSig", std::move(script_sig));
    }
    if (!input.final_script_witness.stack.empty()) {
        JsonValue stack{JsonValue::Array};
        // An empty item is kept as an empty string. Witness items are read by position, as with
        // the empty first item of a multisig spend, so dropping one would shift the others.
        for (const std::vector<unsigned char>& item : input.final_script_witness.stack) {
            stack.AppendElement(EncodeHex(item));
        }
        in.PutMember("final_scriptwitness", std::move(stack));
    }
    if (!input.ripemd160_preimages.empty()) in.PutMember("ripemd160_preimages", PreimagesJSON(input.ripemd160_preimages));
    if (!input.sha256_preimages.empty()) in.PutMember("sha256_preimages", PreimagesJSON(input.sha256_preimages));
    if (!input.hash160_preimages.empty()) in.PutMember("hash160_preimages", PreimagesJSON(input.hash160_preimages));
    if (!input.hash256_preimages.empty()) in.PutMember("hash256_preimages", PreimagesJSON(input.hash256_preimages));
    if (!input.taproot_key_path_sig.empty()) in.PutMember("taproot_key_path_sig", EncodeHex(input.taproot_key_path_sig));
    if (!input.taproot_script_path_sigs.empty()) {
        JsonValue sigs{JsonValue::Array};
        // The key is a pair of x-only key and leaf hash, because one key can sign for several
        // leaves. The same pubkey may thus appear in several entries that differ in leaf_hash.
        for (const auto& [key_and_leaf, sig] : input.taproot_script_path_sigs) {
            JsonValue entry{JsonValue::Object};
            entry.PutMember("pubkey", EncodeHex(key_and_leaf.first));
            entry.PutMember("leaf_hash", EncodeHex(key_and_leaf.second));
            entry.PutMember("sig", EncodeHex(sig));
            sigs.AppendElement(std::move(entry));
        }
        in.PutMember("taproot_script_path_sigs", std::move(sigs));
    }
    if (!input.taproot_scripts.empty()) {
        JsonValue scripts{JsonValue::Array};
        // Records are grouped by script and leaf version. A leaf that can be reached by several
        // control blocks appears once, with all of them listed under it.
        for (const auto& [script_and_version, control_blocks] : input.taproot_scripts) {
            JsonValue entry{JsonValue::Object};
            entry.PutMember("script", EncodeHex(script_and_version.first));
            entry.PutMember("leaf_ver", script_and_version.second);
            JsonValue blocks{JsonValue::Array};
            for (const auto& block : control_blocks) blocks.AppendElement(EncodeHex(block));
            entry.PutMember("control_blocks", std::move(blocks));
            scripts.AppendElement(std::move(entry));
        }
        in.PutMember("taproot_scripts", std::move(scripts));
    }
    if (!input.taproot_bip32_derivs.empty()) {
        in.PutMember("taproot_bip32_derivs", TaprootDerivationsJSON(input.taproot_bip32_derivs));
    }
    if (!input.taproot_internal_key.IsNull()) in.PutMember("taproot_internal_key", EncodeHex(input.taproot_internal_key));
    if (!input.taproot_merkle_root.IsNull()) in.PutMember("taproot_merkle_root", EncodeHex(input.taproot_merkle_root));
    if (!input.proprietary.empty()) in.PutMember("proprietary", ProprietaryJSON(input.proprietary));
    if (!input.unknown.empty()) in.PutMember("unknown", UnknownJSON(input.unknown));
    return in;
}

// The counterpart of InputJSON, but without a tally: the amount paid is in the transaction and not
// in this record, so DecodePsbtToJSON adds it.
JsonValue OutputJSON(const PsbtOutput& output)
{
    JsonValue out{JsonValue::Object};
    if (!output.redeem_script.empty()) out.PutMember("redeem_script", ScriptJSON(output.redeem_script));
    if (!output.witness_script.empty()) out.PutMember("witness_script", ScriptJSON(output.witness_script));
    if (!output.bip32_derivs.empty()) out.PutMember("bip32_derivs", DerivationsJSON(output.bip32_derivs));
    if (!output.taproot_internal_key.IsNull()) {
        out.PutMember("taproot_internal_key", EncodeHex(output.taproot_internal_key));
    }
    if (!output.taproot_tree.empty()) {
        JsonValue tree{JsonValue::Array};
        // The order must be kept, since depths in depth-first order are all that describes the
        // tree's shape. Depths 1, 2, 2 mean one leaf directly under the root and two sibling
        // leaves under the root's other child.
        for (const auto& [depth, leaf_version, script] : output.taproot_tree) {
            JsonValue leaf{JsonValue::Object};
            leaf.PutMember("depth", depth);
            leaf.PutMember("leaf_ver", leaf_version);
            leaf.PutMember("script", EncodeHex(script));
            tree.AppendElement(std::move(leaf));
        }
        out.PutMember("taproot_tree", std::move(tree));
    }
    if (!output.taproot_bip32_derivs.empty()) {
        out.PutMember("taproot_bip32_derivs", TaprootDerivationsJSON(output.taproot_bip32_derivs));
    }
    if (!output.proprietary.empty()) out.PutMember("proprietary", ProprietaryJSON(output.proprietary));
    if (!output.unknown.empty()) out.PutMember("unknown", UnknownJSON(output.unknown));
    return out;
}

// Relies on a successfully decoded psbt: tx must be set, and there must be as many input and
// output records as the transaction has inputs and outputs, because the loops below index both
// with one counter and do not compare the counts.
JsonValue DecodePsbtToJSON(const PartiallySignedTransaction& psbt)
{
    JsonValue result{JsonValue::Object};
    // Built once, then used for the "tx" member, for the outpoints the inputs need and for the
    // output values.
    const CTransaction tx{*psbt.tx};
    result.PutMember("tx", TransactionJSON(tx));

    JsonValue xpubs{JsonValue::Array};
    // Keys are stored by origin and are flattened here: an origin with two keys gives two entries
    // that repeat the same fingerprint and path.
    for (const auto& [origin, keys] : psbt.global_xpubs) {
        for (const ExtPubKey& key : keys) {
            unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE];
            key.EncodeBip32Versioned(code);
            JsonValue entry{JsonValue::Object};
            entry.PutMember("xpub", Base58CheckEncode(code));
            entry.PutMember("master_fingerprint", FingerprintHex(origin));
            entry.PutMember("path", PathText(origin));
            xpubs.AppendElement(std::move(entry));
        }
    }
    // This member and the two global maps below are written even when empty, since the schema does
    // not mark them optional. Inputs and outputs omit such members.
    result.PutMember("global_xpubs", std::move(xpubs));
    result.PutMember("psbt_version", psbt.VersionOrZero());
    result.PutMember("proprietary", ProprietaryJSON(psbt.proprietary));
    result.PutMember("unknown", UnknownJSON(psbt.unknown));

    // Local to the call, so each decoded transaction starts with zero sums.
    FeeTally fee;
    JsonValue inputs{JsonValue::Array};
    inputs.ReserveElements(psbt.inputs.size());
    // InputJSON does two things here: it returns the object and adds the input's value to fee. An
    // input must therefore be converted exactly once.
    for (size_t i = 0; i < psbt.inputs.size(); ++i) inputs.AppendElement(InputJSON(psbt.inputs[i], tx.vin[i], fee));
    result.PutMember("inputs", std::move(inputs));

    JsonValue outputs{JsonValue::Array};
    outputs.ReserveElements(psbt.outputs.size());
    for (size_t i = 0; i < psbt.outputs.size(); ++i) {
        outputs.AppendElement(OutputJSON(psbt.outputs[i]));
        fee.Paid(tx.vout[i].nValue);
    }
    result.PutMember("outputs", std::move(outputs));

    // Comes last because both loops feed the tally. Inputs of 6000 and 4000 with outputs of 9500
    // give a fee of 500; if the second input had no UTXO record, the member would be missing
    // rather than zero.
    if (const std::optional<CAmount> total{fee.Fee()}) result.PutMember("fee", AmountToJSON(*total));
    return result;
}

} // namespace

// The static is built on the first call, which C++ makes thread-safe, and lives until the program
// ends, so callers may keep the reference.
const RPCResult& PsbtInputsResultDoc()
{
    static const RPCResult doc{BuildInputsDoc()};
    return doc;
}

// A static of its own, so asking for the inputs does not build the outputs and the other way
// round.
const RPCResult& PsbtOutputsResultDoc()
{
    static const RPCResult doc{BuildOutputsDoc()};
    return doc;
}

// Returns a new value each time, with the two large subtrees taken from their statics. At the top
// level only "fee" is optional, in line with what DecodePsbtToJSON writes unconditionally.
RPCResult DecodePsbtResultDoc()
{
    return RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Object, "tx", "The decoded network-serialized unsigned transaction.",
                       {{Kind::Elision, "", "The layout is the same as the output of decoderawtransaction."}}},
                      {Kind::Array, "global_xpubs", "",
                       {{Kind::Object, "", "",
                         {
                             {Kind::String, "xpub", "The extended public key this path corresponds to"},
                             {Kind::StringHex, "master_fingerprint", "The fingerprint of the master key"},
                             {Kind::String, "path", "The path"},
                         }}}},
                      {Kind::Number, "psbt_version",
                       "The PSBT version number. Not to be confused with the unsigned transaction version"},
                      ProprietaryDoc("proprietary", "The global proprietary map", /*optional=*/false),
                      UnknownDoc("The unknown global fields", /*optional=*/false),
                      PsbtInputsResultDoc(),
                      PsbtOutputsResultDoc(),
                      {Kind::StringAmount, "fee", /*optional=*/true,
                       "The transaction fee paid if all UTXOs slots in the PSBT have been filled."},
                  }};
}

RPCHelpMan decodepsbt()
{
    return RPCHelpMan{
        "decodepsbt",
        "Return a JSON object representing the serialized, base64-encoded partially signed Vellnor transaction.",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::NO, "The PSBT base64 string"},
        },
        DecodePsbtResultDoc(),
        RpcExampleCli("decodepsbt", "\"psbt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            PartiallySignedTransaction psbt;
            std::string error;
            // This is the only place where bad input is turned away. The conversion after it
            // assumes a consistent psbt and reports no errors of its own; the decoder's reason
            // goes into the message.
            if (!DecodePsbtBase64(psbt, request.params[0].get_str(), error)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                                       textformat::format("TX decode failed %s", error));
            }
            return DecodePsbtToJSON(psbt);
        },
    };
}
