/*
 * Turns the JSON parameters of RPC commands into checked C++ values, one free function per kind of
 * parameter. Each function tests the shape first, then the content, and leaves through one local
 * throwing helper as soon as a test fails, so a returned value has passed every test in its
 * function. Some parsers build on others: fee rates on amounts, object members on the plain hash
 * and hex parsers, scan objects on descriptor ranges. The multisig and descriptor functions also
 * write into a signing provider owned by the caller, which is the only state that outlives a call
 * besides the result.
 */
#include <rpc/parameters.h>

#include <core_io.h>
#include <key_io.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <textformat.h>
#include <util/result.h>
#include <util/strencodings.h>

#include <iterator>
#include <memory>


namespace rpc_parameters {
namespace {

/** Commands that take descriptor ranges refuse to derive more than this many positions at once. */
constexpr int64_t MAX_RANGE_POSITIONS = 1000000;

// Being noreturn, this lets callers use a value right after its check, as ParseHash256Param does
// when it dereferences its optional without an else branch.
[[noreturn]] void Throw(JSONRPCErrorCode code, const std::string& message) { throw MakeJSONRPCError(code, message); }

} // namespace
} // namespace rpc_parameters

// Works on the value's text, so a JSON number and a string with the same digits take the same
// path. With 8 decimals, "0.001" becomes 100000.
CAmount ParseAmountValue(const JsonValue& value, int decimals)
{
    if (!value.IsNumber() && !value.IsString()) {
        rpc_parameters::Throw(JSONRPCErrorCode::TypeError, "Amount is not a number or string");
    }
    // Left unset until the parse below succeeds; the failing path throws before anything reads it.
    CAmount amount;
    if (!ParseFixedPointNumber(value.Text(), decimals, &amount)) {
        rpc_parameters::Throw(JSONRPCErrorCode::TypeError, "Invalid amount");
    }
    if (!MoneyRange(amount)) rpc_parameters::Throw(JSONRPCErrorCode::TypeError, "Amount out of range");
    return amount;
}

CFeeRate ParseFeeRateParam(const JsonValue& value)
{
    const CAmount per_kvb = ParseAmountValue(value, 8);
    // With 8 decimals an input of 1 parses to exactly COIN and is refused, while 0.99999999 still
    // passes. Negative rates never get here, because the amount parser has already thrown.
    if (per_kvb >= COIN) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter, textformat::format("Fee rates larger than or equal to 1 %s/kvB are not accepted", CURRENCY_UNIT));
    }
    return CFeeRate{per_kvb};
}

int ParseConfTargetParam(const JsonValue& value, unsigned int max_target)
{
    const int target = value.AsInt<int>();
    // The signed test comes first, so the cast only ever sees positive numbers and the comparison
    // with the unsigned maximum is exact.
    if (target < 1 || static_cast<unsigned int>(target) > max_target) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter,
                              textformat::format("Invalid conf_target, must be between %u and %u", 1u, max_target));
    }
    return target;
}

// Integers are not range-checked here: a negative or very large level reaches the caller as given.
int ParseVerbosityParam(const JsonValue& value, int default_verbosity, bool allow_bool)
{
    if (value.IsNull()) return default_verbosity;
    if (value.IsBool()) {
        if (!allow_bool) rpc_parameters::Throw(JSONRPCErrorCode::TypeError, "Verbosity was boolean but only integer allowed");
        return value.AsBool() ? 1 : 0;
    }
    return value.AsInt<int>();
}

uint256 ParseHash256Param(const JsonValue& value, std::string_view name)
{
    const std::string& text = value.get_str();
    // Length is tested before the digits, so a short text that is also not hex gets the length
    // message. Once 64 characters are certain, a failed conversion below can only mean a bad
    // digit.
    if (text.size() != 64) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter,
                              textformat::format("%s must be of length %d (not %d, for '%s')", name, 64, text.size(), text));
    }
    const std::optional<uint256> hash = uint256::FromHex(text);
    if (!hash) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter,
                              textformat::format("%s must be hexadecimal string (not '%s')", name, text));
    }
    return *hash;
}

// The key doubles as the name in the error text, so the message points at the member that was
// wrong.
uint256 ParseHash256Member(const JsonValue& object, std::string_view key) { return ParseHash256Param(object[key], key); }

std::vector<unsigned char> ParseHexParam(const JsonValue& value, std::string_view name)
{
    // A value of another kind is turned into empty text instead of failing in get_str, so it ends
    // in the named hex message below. ParseHash256Param differs: there a wrong kind raises the
    // JSON type error.
    const std::string text = value.IsString() ? value.get_str() : std::string{};
    if (!IsHexString(text)) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter,
                              textformat::format("%s must be hexadecimal string (not '%s')", name, text));
    }
    return ParseHexBytes(text);
}

std::vector<unsigned char> ParseHexMember(const JsonValue& object, std::string_view key)
{
    return ParseHexParam(object[key], key);
}

std::optional<uint256> ParseHash256Text(std::string_view text) { return uint256::FromHex(text); }

CPubKey HexToPublicKey(const std::string& hex)
{
    // Control does not come back from this lambda, since Throw never returns; the checks below
    // rely on that and need no return of their own.
    const auto fail = [&hex](const char* tail) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidAddressOrKey, "Pubkey \"" + hex + tail);
    };
    if (!IsHexString(hex)) fail("\" must be a hex string");
    // Two hex digits per byte: 66 digits for a compressed key, 130 for an uncompressed one.
    if (hex.size() != 2 * CPubKey::COMPRESSED_SIZE && hex.size() != 2 * CPubKey::SIZE) {
        fail("\" must have a length of either 33 or 65 bytes");
    }
    const CPubKey key{ParseHexBytes(hex)};
    // Comes last because the right length alone does not make a point on the curve.
    if (!key.ParsesOnCurve()) fail("\" must be cryptographically valid.");
    return key;
}

CPubKey AddressToPublicKey(const SigningProvider& keystore, const std::string& address)
{
    const CTxDestination dest = DecodeAddress(address);
    if (!IsValidDestination(dest)) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid address: " + address);
    }
    const CKeyID key_id = GetKeyIdForDestination(keystore, dest);
    if (key_id.IsNull()) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidAddressOrKey, textformat::format("'%s' does not refer to a key", address));
    }
    CPubKey key;
    // A key ID is only a hash, so the key cannot be computed from it and has to be known to the
    // keystore.
    if (!keystore.GetPubKeyById(key_id, key)) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidAddressOrKey, textformat::format("no full public key for address %s", address));
    }
    // Reported as an internal error, not a bad address: the caller's input was fine and the stored
    // data is at fault.
    if (!key.ParsesOnCurve()) rpc_parameters::Throw(JSONRPCErrorCode::InternalError, "Wallet contains an invalid public key");
    return key;
}

CTxDestination BuildMultisigRedeemScript(int required, const std::vector<CPubKey>& keys, OutputType type,
                                         FlatSigningProvider& keystore, CScript& script_out, bool sort)
{
    // Must precede the size comparison below, where a negative count cast to size_t would become a
    // huge number and give a misleading message.
    if (required < 1) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter,
                              "a multisignature address must require at least one key to redeem");
    }
    if (keys.size() < static_cast<size_t>(required)) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter,
                              textformat::format("not enough keys supplied (got %u keys, but need at least %d to redeem)",
                                                 keys.size(), required));
    }
    if (keys.size() > static_cast<size_t>(MAX_PUBKEYS_PER_MULTISIG)) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter,
                              textformat::format("Number of keys involved in the multisignature address creation > %d\n"
                                                 "Reduce the number",
                                                 MAX_PUBKEYS_PER_MULTISIG));
    }
    const CScript script = ScriptForMultisig(required, keys, sort);
    // Uncompressed keys have no witness form: such a script can only be wrapped the legacy way.
    for (const CPubKey& key : keys) {
        // A single uncompressed key switches the whole script to legacy, whatever type the caller
        // asked for.
        if (!key.IsCompressed()) type = OutputType::LEGACY;
    }
    // Tested after the loop above, because that loop may just have changed the type to legacy. A
    // script of n compressed keys takes 3 + 34n bytes up to n = 16, so 15 keys give 513 and fit in
    // 520, while 16 give 547 and do not.
    if (type == OutputType::LEGACY && script.size() > MAX_PUSH_BYTES) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter,
                              textformat::format("redeemScript exceeds size limit: %d > %d", script.size(), MAX_PUSH_BYTES));
    }
    const CTxDestination dest = AddAndGetDestinationForScript(keystore, script, type);
    // Assigned after the destination is built, so script_out keeps its old value if that step
    // throws.
    script_out = script;
    return dest;
}

std::pair<int64_t, int64_t> ParseDescriptorRangeParam(const JsonValue& value)
{
    int64_t begin = 0;
    int64_t end = 0;
    if (value.IsNumber()) {
        // A lone number leaves begin at 0. Its sign is not tested here; a negative one is caught
        // by the shift test below, as -1 >> 31 is -1 and not 0.
        end = value.AsInt<int64_t>();
    } else if (value.IsArray() && value.Size() == 2) {
        begin = value[0].AsInt<int64_t>();
        end = value[1].AsInt<int64_t>();
        // Once this and the next test pass, 0 <= begin <= end holds for the array form.
        if (begin > end) {
            rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter,
                                  "Range specified as [begin,end] must not have begin after end");
        }
        if (begin < 0) rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter, "Range should be greater or equal than 0");
    } else {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter, "Range must be specified as end or as [begin,end]");
    }
    // Positions are 31-bit derivation indexes; a negative end has bits above 30 set as well.
    if ((end >> 31) != 0) rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter, "End of range is too high");
    // Both ends count, so [0, 999999] is exactly 1,000,000 positions and passes, while [0,
    // 1000000] is refused. The sum cannot overflow: begin is below 2^31 by now.
    if (end >= begin + rpc_parameters::MAX_RANGE_POSITIONS) {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter, "Range is too large");
    }
    return {begin, end};
}

std::vector<CScript> EvalDescriptorParam(const JsonValue& scan_object, FlatSigningProvider& provider,
                                         bool expand_private_keys)
{
    std::string text;
    // Used when no range is given; with both ends included that is 1001 positions.
    std::pair<int64_t, int64_t> range{0, 1000};
    if (scan_object.IsString()) {
        text = scan_object.get_str();
    } else if (scan_object.IsObject()) {
        // A null "desc" counts as missing, just as a null "range" below keeps the default.
        if (!scan_object.HasKey("desc") || scan_object["desc"].IsNull()) {
            rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter, "Descriptor needs to be provided in scan object");
        }
        text = scan_object["desc"].get_str();
        if (scan_object.HasKey("range") && !scan_object["range"].IsNull()) {
            range = ParseDescriptorRangeParam(scan_object["range"]);
        }
    } else {
        rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter, "Scan object needs to be either a string or an object");
    }

    std::string error;
    // One text can yield several descriptors. Parsing also puts the keys it finds into provider,
    // which the expansion below reads.
    const std::vector<std::unique_ptr<Descriptor>> descriptors{ParseDescriptors(text, provider, error)};
    if (descriptors.empty()) rpc_parameters::Throw(JSONRPCErrorCode::InvalidAddressOrKey, error);
    // The first descriptor decides for all of them. A range given for an unranged descriptor is
    // still validated above, then replaced by the single position 0.
    if (!descriptors.front()->IsRange()) range = {0, 0};

    std::vector<CScript> scripts;
    // The 64-bit counter stays below 2^31 within the loop, so the casts to uint32_t lose nothing.
    for (int64_t pos = range.first; pos <= range.second; ++pos) {
        for (const std::unique_ptr<Descriptor>& descriptor : descriptors) {
            std::vector<CScript> produced;
            // provider is both the source of keys and the place where the expanded key data goes,
            // so it grows with each position.
            if (!descriptor->ExpandScripts(static_cast<uint32_t>(pos), provider, produced, provider)) {
                rpc_parameters::Throw(JSONRPCErrorCode::InvalidAddressOrKey,
                                      textformat::format("Cannot derive script without private keys: '%s'", text));
            }
            if (expand_private_keys) descriptor->ExpandPrivateKeys(static_cast<uint32_t>(pos), provider, provider);
            std::move(produced.begin(), produced.end(), std::back_inserter(scripts));
        }
    }
    return scripts;
}

std::vector<CTransactionRef> DecodePrevTxsParam(const JsonValue& value)
{
    std::vector<CTransactionRef> txs;
    for (const JsonValue& element : value.AsArray().MemberValues()) {
        const std::string& hex = element.get_str();
        CMutableTransaction tx;
        // Only the witness-aware reading is tried, so there is no fallback to the plain form. The
        // first element that fails ends the call, and the transactions already decoded are
        // dropped.
        if (!DecodeHexTransaction(tx, hex, /*try_no_witness=*/false, /*try_witness=*/true)) {
            rpc_parameters::Throw(JSONRPCErrorCode::DeserializationError,
                                  "TX decode failed: " + hex + " Make sure the prev tx has at least one input.");
        }
        txs.push_back(MakeTransactionRef(std::move(tx)));
    }
    return txs;
}

int ParseSighashParam(const JsonValue& value)
{
    // Null is handled before get_str, which expects a string.
    if (value.IsNull()) return 0;
    const util::Result<int> type = SighashFromString(value.get_str());
    if (!type) rpc_parameters::Throw(JSONRPCErrorCode::InvalidParameter, util::ResultErrorText(type).untranslated);
    return *type;
}
