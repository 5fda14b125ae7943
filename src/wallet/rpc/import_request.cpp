// One "importmulti" request into a legacy wallet. The request's data is gathered into a working set that lives only
// for the request (private keys in CKey, wiped when the set goes), the output script is matched against what the
// request brings so that only the scripts and keys that solve it are written, and whatever is not needed is dropped
// with a warning. Nothing here logs: the legacy import services name public keys and scripts only, and no error
// text quotes a private key.

#include <wallet/rpc/import_request.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/strencodings.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

[[noreturn]] void ThrowRequestError(JSONRPCErrorCode code, const std::string& message)
{
    throw MakeJSONRPCError(code, message);
}

/** The member's bool, or false when absent; another kind raises the JSON layer's type error. */
bool BoolMember(const JsonValue& request, std::string_view key)
{
    return request.HasKey(key) && request[key].AsBool();
}

/** The member's text, or empty when absent; another kind raises the JSON layer's type error. */
std::string StringMember(const JsonValue& request, std::string_view key)
{
    return request.HasKey(key) ? request[key].get_str() : std::string{};
}

CScript ScriptFromHex(const std::string& hex)
{
    const std::vector<uint8_t> bytes{ParseHexBytes(hex)};
    return CScript{std::span<const uint8_t>{bytes}};
}

/** A script that is supplied as hex text and may be left out (empty text); bad hex is the caller's -5 error. */
std::optional<CScript> OptionalScriptMember(const std::string& text, const std::string& what)
{
    if (text.empty()) return std::nullopt;
    if (!IsHexString(text)) {
        ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey,
                          "Invalid " + what + " script \"" + text + "\": must be hex string");
    }
    return ScriptFromHex(text);
}

/** The private key of one "keys" element. The text is never quoted back: it is the secret. */
CKey DecodeRequestKey(const JsonValue& element)
{
    CKey key{DecodeWifSecret(element.get_str())};
    if (!key.IsValid()) ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid private key encoding");
    return key;
}

const char* const MISSING_KEYS_WARNING{"Some private keys are missing, outputs will be considered watchonly. If "
                                       "this is intentional, specify the watchonly flag."};
const char* const ALL_KEYS_WARNING{"All private keys are provided, outputs will be considered spendable. If this "
                                   "is intentional, do not specify the watchonly flag."};

void PushWatchOnlyWarning(JsonValue& warnings, bool watch_only, bool spendable)
{
    if (!watch_only && !spendable) warnings.AppendElement(MISSING_KEYS_WARNING);
    if (watch_only && spendable) warnings.AppendElement(ALL_KEYS_WARNING);
}

/** The output script of the "scriptPubKey" member, hex script text or an object with an "address" text (the
 *  caller has checked which). */
CScript OutputScriptOf(const JsonValue& spk, bool internal)
{
    if (spk.IsString()) {
        const std::string& text{spk.get_str()};
        if (!IsHexString(text)) {
            ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid scriptPubKey \"" + text + "\"");
        }
        CScript script{ScriptFromHex(text)};
        CTxDestination dest;
        // Payments to a script without an address cannot be told from change, so only change may be one.
        if (!DestinationFromScript(script, dest) && !internal) {
            ThrowRequestError(JSONRPCErrorCode::InvalidParameter,
                              "Internal must be set to true for nonstandard scriptPubKey imports.");
        }
        return script;
    }
    const std::string& text{spk["address"].get_str()};
    const CTxDestination dest{DecodeAddress(text)};
    if (!IsValidDestination(dest)) {
        ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid address \"" + text + "\"");
    }
    // A legacy key store cannot solve taproot outputs.
    if (OutputTypeOfDestination(dest) == OutputType::BECH32M) {
        ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey,
                          "Bech32m addresses cannot be imported into legacy wallets");
    }
    return ScriptForDestination(dest);
}

/** Hash160 of the script, the id a P2SH output commits to. */
uint160 RedeemScriptId(const CScript& script) { return uint160{ScriptId{script}}; }

/** RIPEMD-160 of the script's SHA-256: a P2WSH program's hash reduced to the 20-byte id the key store uses. */
uint160 WitnessScriptId(const CScript& script)
{
    uint256 sha;
    CSHA256().Write(script.data(), script.size()).Finalize(sha.begin());
    uint160 id;
    CRIPEMD160().Write(sha.begin(), sha.size()).Finalize(id.begin());
    return id;
}

void RecordKeyInScript(ImportPlan& plan, std::span<const unsigned char> bytes)
{
    const CPubKey pubkey{bytes};
    // An earlier "by hash" mark stays: then the public key is still needed.
    plan.relevant_keys.emplace(pubkey.GetID(), false);
}

} // namespace

std::string RecurseImportData(const CScript& script, ImportPlan& plan, ScriptContext script_ctx)
{
    std::vector<std::vector<unsigned char>> solutions;
    switch (SolveScript(script, solutions)) {
    case OutputScriptType::PUBKEY:
        RecordKeyInScript(plan, solutions[0]);
        return {};
    case OutputScriptType::PUBKEYHASH:
        plan.relevant_keys[CKeyID{uint160{solutions[0]}}] = true;
        return {};
    case OutputScriptType::MULTISIG:
        // The required count leads and the key count trails; the keys lie between.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) RecordKeyInScript(plan, solutions[i]);
        return {};
    case OutputScriptType::SCRIPTHASH: {
        if (script_ctx == ScriptContext::INSIDE_P2SH) {
            ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey, "Trying to nest P2SH inside another P2SH");
        }
        if (script_ctx == ScriptContext::INSIDE_P2WSH) {
            ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey, "Trying to nest P2SH inside a P2WSH");
        }
        const uint160 hash{solutions[0]};
        const std::optional<CScript> redeem_script{std::exchange(plan.redeem_script, std::nullopt)};
        if (!redeem_script) return "missing redeemscript";
        if (RedeemScriptId(*redeem_script) != hash) return "redeemScript does not match the scriptPubKey";
        plan.scripts_to_import.insert(*redeem_script);
        return RecurseImportData(*redeem_script, plan, ScriptContext::INSIDE_P2SH);
    }
    case OutputScriptType::WITNESS_V0_SCRIPTHASH: {
        if (script_ctx == ScriptContext::INSIDE_P2WSH) {
            ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey, "Trying to nest P2WSH inside another P2WSH");
        }
        uint160 program_id;
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(program_id.begin());
        const std::optional<CScript> witness_script{std::exchange(plan.witness_script, std::nullopt)};
        if (!witness_script) return "missing witnessscript";
        if (WitnessScriptId(*witness_script) != program_id) {
            return "witnessScript does not match the scriptPubKey or redeemScript";
        }
        // Nested in P2SH, this output script is already there as the redeem script.
        if (script_ctx == ScriptContext::TOP) plan.scripts_to_import.insert(script);
        plan.scripts_to_import.insert(*witness_script);
        return RecurseImportData(*witness_script, plan, ScriptContext::INSIDE_P2WSH);
    }
    case OutputScriptType::WITNESS_V0_KEYHASH:
        if (script_ctx == ScriptContext::INSIDE_P2WSH) {
            ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey, "Trying to nest P2WPKH inside P2WSH");
        }
        plan.relevant_keys[CKeyID{uint160{solutions[0]}}] = true;
        // The key store solves a native witness output only through the stored script.
        if (script_ctx == ScriptContext::TOP) plan.scripts_to_import.insert(script);
        return {};
    case OutputScriptType::NULL_DATA:
        return "unspendable script";
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::ANCHOR:
    case OutputScriptType::WITNESS_V1_TAPROOT:
    case OutputScriptType::WITNESS_UNKNOWN:
    case OutputScriptType::CHECKMODERNSIG:
    case OutputScriptType::CHECKMODERNPOLICY:
        // The legacy key store holds no ML-DSA keys: such an output can only be watched.
        return "unrecognized script";
    }
    return "unrecognized script";
}

JsonValue ProcessImportScriptPubKey(ImportPlan& plan, ImportKeyData& data, const JsonValue& request)
{
    JsonValue warnings{JsonValue::Array};

    const JsonValue& spk{request["scriptPubKey"]};
    if (!spk.IsString() && !(spk.IsObject() && spk["address"].IsString())) {
        ThrowRequestError(JSONRPCErrorCode::InvalidParameter,
                          "scriptPubKey must be string with script or JSON with address string");
    }
    const std::string redeem_text{StringMember(request, "redeemscript")};
    const std::string witness_text{StringMember(request, "witnessscript")};
    static const JsonValue EMPTY_ARRAY{JsonValue::Array};
    const JsonValue& pubkeys{request.HasKey("pubkeys") ? request["pubkeys"].AsArray() : EMPTY_ARRAY};
    const JsonValue& keys{request.HasKey("keys") ? request["keys"].AsArray() : EMPTY_ARRAY};
    const bool internal{BoolMember(request, "internal")};
    const bool watch_only{BoolMember(request, "watchonly")};

    if (request.HasKey("range")) {
        ThrowRequestError(JSONRPCErrorCode::InvalidParameter,
                          "Range should not be specified for a non-descriptor import");
    }

    const CScript script{OutputScriptOf(spk, internal)};
    data.output_scripts.insert(script);

    plan.redeem_script = OptionalScriptMember(redeem_text, "redeem");
    plan.witness_script = OptionalScriptMember(witness_text, "witness");

    for (const JsonValue& element : pubkeys.MemberValues()) {
        const CPubKey pubkey{HexToPublicKey(element.get_str())};
        const CKeyID id{pubkey.GetID()};
        data.public_keys.emplace(id, pubkey);
        data.pubkeys_in_order.emplace_back(id, internal);
    }
    for (const JsonValue& element : keys.MemberValues()) {
        CKey key{DecodeRequestKey(element)};
        const CKeyID id{key.ComputePubKey().GetID()};
        // The private key makes the public key redundant; the key import writes both.
        data.public_keys.erase(id);
        data.private_keys.emplace(id, std::move(key));
    }

    data.has_solving_data = plan.redeem_script || plan.witness_script || !data.public_keys.empty() ||
                            !data.private_keys.empty();
    // Only the output is watched; nothing to match, nothing to warn about.
    if (!data.has_solving_data) return warnings;

    std::string error{RecurseImportData(script, plan, ScriptContext::TOP)};

    const bool spendable{std::all_of(plan.relevant_keys.begin(), plan.relevant_keys.end(), [&](const auto& entry) {
        return data.private_keys.contains(entry.first);
    })};
    PushWatchOnlyWarning(warnings, watch_only, spendable);

    if (error.empty()) {
        for (const auto& [id, required] : plan.relevant_keys) {
            if (required && !data.public_keys.contains(id) && !data.private_keys.contains(id)) {
                error = "some required keys are missing";
            }
        }
    }

    if (!error.empty()) {
        warnings.AppendElement("Importing as non-solvable: " + error +
                               ". If this is intentional, don't provide any keys, pubkeys, witnessscript, or "
                               "redeemscript.");
        plan = ImportPlan{};
        data.public_keys.clear();
        data.private_keys.clear();
        data.has_solving_data = false;
        return warnings;
    }

    if (plan.redeem_script) warnings.AppendElement("Ignoring redeemscript as this is not a P2SH script.");
    if (plan.witness_script) warnings.AppendElement("Ignoring witnessscript as this is not a (P2SH-)P2WSH script.");
    for (auto it = data.private_keys.begin(); it != data.private_keys.end();) {
        if (plan.relevant_keys.contains(it->first)) {
            ++it;
            continue;
        }
        warnings.AppendElement("Ignoring irrelevant private key.");
        it = data.private_keys.erase(it);
    }
    for (auto it = data.public_keys.begin(); it != data.public_keys.end();) {
        const auto relevant{plan.relevant_keys.find(it->first)};
        if (relevant != plan.relevant_keys.end() && relevant->second) {
            ++it;
            continue;
        }
        warnings.AppendElement("Ignoring public key \"" + EncodeHex(it->first) +
                               "\" as it doesn't appear inside P2PKH or P2WPKH.");
        it = data.public_keys.erase(it);
    }
    return warnings;
}

JsonValue ProcessImportDescriptor(ImportPlan& plan, ImportKeyData& data, const JsonValue& request)
{
    JsonValue warnings{JsonValue::Array};

    const std::string& text{request["desc"].get_str()};
    FlatSigningProvider provider;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> descriptors{
        ParseDescriptors(text, provider, error, /*require_checksum=*/true)};
    if (descriptors.empty()) ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey, error);
    const Descriptor& first{*descriptors[0]};

    if (first.ProducedOutputType() == OutputType::BECH32M) {
        ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey,
                          "Bech32m descriptors cannot be imported into legacy wallets");
    }

    std::optional<bool> internal;
    if (request.HasKey("internal")) {
        if (descriptors.size() > 1) {
            ThrowRequestError(JSONRPCErrorCode::InvalidAddressOrKey,
                              "Cannot have multipath descriptor while also specifying 'internal'");
        }
        internal = request["internal"].AsBool();
    }

    data.has_solving_data = first.IsSolvable();
    const bool watch_only{BoolMember(request, "watchonly")};

    int64_t range_begin{0};
    int64_t range_end{0};
    if (!first.IsRange() && request.HasKey("range")) {
        ThrowRequestError(JSONRPCErrorCode::InvalidParameter,
                          "Range should not be specified for an un-ranged descriptor");
    }
    if (first.IsRange()) {
        if (!request.HasKey("range")) {
            ThrowRequestError(JSONRPCErrorCode::InvalidParameter, "Descriptor is ranged, please specify the range");
        }
        std::tie(range_begin, range_end) = ParseDescriptorRangeParam(request["range"]);
    }

    static const JsonValue EMPTY_ARRAY{JsonValue::Array};
    const JsonValue& keys{request.HasKey("keys") ? request["keys"].AsArray() : EMPTY_ARRAY};

    for (size_t j = 0; j < descriptors.size(); ++j) {
        bool desc_internal{internal.value_or(false)};
        // A two-branch multipath descriptor is a receive branch and a change branch.
        if (descriptors.size() == 2) desc_internal = j == 1;
        const Descriptor& descriptor{*descriptors[j]};
        for (int32_t i = static_cast<int32_t>(range_begin); i <= static_cast<int32_t>(range_end); ++i) {
            FlatSigningProvider out;
            std::vector<CScript> scripts;
            // Without this the request would answer success and watch nothing.
            if (!descriptor.ExpandScripts(static_cast<uint32_t>(i), provider, scripts, out)) {
                ThrowRequestError(JSONRPCErrorCode::WalletError,
                                  "Cannot expand descriptor. Probably because of hardened derivations without "
                                  "private keys provided");
            }
            data.output_scripts.insert(scripts.begin(), scripts.end());
            for (const auto& [id, pubkey] : out.pubkeys) data.pubkeys_in_order.emplace_back(id, desc_internal);
            for (const auto& [id, script] : out.scripts) plan.scripts_to_import.insert(script);
            descriptor.ExpandPrivateKeys(static_cast<uint32_t>(i), provider, out);
            data.public_keys.insert(out.pubkeys.begin(), out.pubkeys.end());
            data.private_keys.insert(out.keys.begin(), out.keys.end());
            plan.origins.insert(out.origins.begin(), out.origins.end());
            if (i == static_cast<int32_t>(range_end)) break; // the counter must not pass the last position
        }
    }

    for (const JsonValue& element : keys.MemberValues()) {
        CKey key{DecodeRequestKey(element)};
        const CKeyID id{key.ComputePubKey().GetID()};
        if (!data.public_keys.contains(id)) {
            warnings.AppendElement("Ignoring irrelevant private key.");
            continue;
        }
        data.private_keys.emplace(id, std::move(key));
    }

    // A threshold multisig given part of its keys cannot be spent: every key must be there.
    const bool spendable{
        std::all_of(data.public_keys.begin(), data.public_keys.end(),
                    [&](const auto& entry) { return data.private_keys.contains(entry.first); }) &&
        std::all_of(plan.origins.begin(), plan.origins.end(),
                    [&](const auto& entry) { return data.private_keys.contains(entry.first); })};
    PushWatchOnlyWarning(warnings, watch_only, spendable);
    return warnings;
}

namespace {

/** Steps of one request up to its success; a refusal is thrown. warnings receive the form's warnings. */
void ImportRequest(CWallet& wallet, const JsonValue& request, int64_t timestamp, JsonValue& warnings)
{
    const bool internal{BoolMember(request, "internal")};
    if (internal && request.HasKey("label")) {
        ThrowRequestError(JSONRPCErrorCode::InvalidParameter, "Internal addresses should not have a label");
    }
    const std::string label{LabelFromParam(request["label"])};
    const bool add_keypool{BoolMember(request, "keypool")};
    const bool private_keys_disabled{wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    // A wallet with keys of its own draws new addresses from its seed, never from imported keys.
    if (add_keypool && !private_keys_disabled) {
        ThrowRequestError(JSONRPCErrorCode::InvalidParameter,
                          "Keys can only be imported to the keypool when private keys are disabled");
    }

    ImportPlan plan;
    ImportKeyData data;
    const bool has_spk{request.HasKey("scriptPubKey")};
    const bool has_desc{request.HasKey("desc")};
    if (has_spk && has_desc) {
        ThrowRequestError(JSONRPCErrorCode::InvalidParameter,
                          "Both a descriptor and a scriptPubKey should not be provided.");
    }
    if (has_spk) {
        warnings = ProcessImportScriptPubKey(plan, data, request);
    } else if (has_desc) {
        warnings = ProcessImportDescriptor(plan, data, request);
    } else {
        ThrowRequestError(JSONRPCErrorCode::InvalidParameter, "Either a descriptor or scriptPubKey must be provided.");
    }

    if (private_keys_disabled && !data.private_keys.empty()) {
        ThrowRequestError(JSONRPCErrorCode::WalletError,
                          "Cannot import private keys to a wallet with private keys disabled");
    }
    for (const CScript& script : data.output_scripts) {
        if (wallet.ScriptOwnership(script) & ISMINE_SPENDABLE) {
            ThrowRequestError(JSONRPCErrorCode::WalletError,
                              "The wallet already contains the private key for this address or script (\"" +
                                  EncodeHex(script) + "\")");
        }
    }

    wallet.ResetAllCachedAmounts();
    if (!wallet.ImportLegacyScripts(plan.scripts_to_import, timestamp)) {
        ThrowRequestError(JSONRPCErrorCode::WalletError, "Error adding script to wallet");
    }
    // A locked wallet refuses the keys here rather than storing them unencrypted.
    if (!wallet.ImportLegacyPrivKeys(data.private_keys, timestamp)) {
        ThrowRequestError(JSONRPCErrorCode::WalletError, "Error adding key to wallet");
    }
    if (!wallet.ImportLegacyPubKeys(data.pubkeys_in_order, data.public_keys, plan.origins, add_keypool, timestamp)) {
        ThrowRequestError(JSONRPCErrorCode::WalletError, "Error adding address to wallet");
    }
    if (!wallet.ImportLegacyScriptPubKeys(label, data.output_scripts, data.has_solving_data,
                                          /*apply_label=*/false, timestamp)) {
        ThrowRequestError(JSONRPCErrorCode::WalletError, "Error adding address to wallet");
    }
    // The scripts stay imported; the label the file refused is not kept in memory either.
    if (!internal && !wallet.LabelImportedScripts(label, data.output_scripts)) {
        ThrowRequestError(JSONRPCErrorCode::WalletError, CWallet::ADDRESS_BOOK_WRITE_ERROR);
    }
}

} // namespace

JsonValue ProcessImportRequest(CWallet& wallet, const JsonValue& request, int64_t timestamp)
{
    JsonValue result{JsonValue::Object};
    JsonValue warnings{JsonValue::Array};
    try {
        ImportRequest(wallet, request, timestamp, warnings);
        result.AppendMember("success", true);
    } catch (const JsonValue& error) {
        result.AppendMember("success", false);
        result.AppendMember("error", error);
    } catch (...) {
        // A member of the wrong kind or a failed internal check: the request, not the command, fails.
        result.AppendMember("success", false);
        result.AppendMember("error", MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Missing required fields"));
    }
    PushWarningsField(warnings, result);
    return result;
}

} // namespace wallet
