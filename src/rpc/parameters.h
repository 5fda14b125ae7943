#ifndef ORRINDEL_RPC_PARAMETERS_H
#define ORRINDEL_RPC_PARAMETERS_H

// The parsers that turn command parameters (JSON values) into typed values. Each returns its value or throws the
// JSON-RPC error object of MakeJSONRPCError with a fixed code and message; kind errors of the JSON value itself
// (JsonValue::type_error, an out-of-range integer) pass through unchanged. No parser keeps state.

#include <addresstype.h>
#include <consensus/amount.h>
#include <json/json_value.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class FlatSigningProvider;
class SigningProvider;

/**
 * An amount from a string or a number with the given count of decimals (8 for coin amounts): -3 "Amount is not a
 * number or string", "Invalid amount" (not a fixed-point number at that precision) or "Amount out of range"
 * (outside MoneyRange; negative amounts too).
 */
CAmount ParseAmountValue(const JsonValue& value, int decimals = 8);

/** A fee rate per kvB as an amount; 1 COIN/kvB or more is -8 "Fee rates larger than or equal to 1 COIN/kvB are
 *  not accepted". */
CFeeRate ParseFeeRateParam(const JsonValue& value);

/** A 32-bit confirmation target in 1...max_target: -8 "Invalid conf_target, must be between 1 and <max>". */
int ParseConfTargetParam(const JsonValue& value, unsigned int max_target);

/** Null gives default_verbosity; a bool gives 1 or 0 when allowed, else -3 "Verbosity was boolean but only integer
 *  allowed"; anything else is read as a 32-bit integer. */
int ParseVerbosityParam(const JsonValue& value, int default_verbosity, bool allow_bool);

/** A string of 64 hex digits, most significant first: -8 "<name> must be of length 64 (not <n>, for '<text>')"
 *  or "<name> must be hexadecimal string (not '<text>')". */
uint256 ParseHash256Param(const JsonValue& value, std::string_view name);
/** ParseHash256Param of the member key of the object (null when missing), named after the key. */
uint256 ParseHash256Member(const JsonValue& object, std::string_view key);

/** The bytes of a non-empty even-length hex string: -8 "<name> must be hexadecimal string (not '<text>')", the
 *  text empty for a value that is no string. */
std::vector<unsigned char> ParseHexParam(const JsonValue& value, std::string_view name);
/** ParseHexParam of the member key of the object (null when missing), named after the key. */
std::vector<unsigned char> ParseHexMember(const JsonValue& object, std::string_view key);

/** A hash in a URL path: exactly 64 hex digits, most significant first; nothing otherwise. Never throws. */
std::optional<uint256> ParseHash256Text(std::string_view text);

/** A public key of 33 or 65 bytes in hex that lies on the curve; every failure is -5 "Pubkey \"<hex>\" must ...". */
CPubKey HexToPublicKey(const std::string& hex);

/**
 * The full public key behind an address of the selected network, looked up in keystore: -5 "Invalid address: <addr>",
 * "'<addr>' does not refer to a key" (no key hash behind it), "no full public key for address <addr>"; -32603
 * "Wallet contains an invalid public key" for a stored key that is not on the curve.
 */
CPubKey AddressToPublicKey(const SigningProvider& keystore, const std::string& address);

/**
 * The bare multisig script of required-of-keys (keys sorted by their bytes with sort) into script_out, and the
 * destination that wraps it for type (legacy whenever a key is uncompressed), which records the script (and its
 * witness wrapper for the witness types) in keystore. All checks come before keystore is touched: -8 for fewer than
 * one required key, fewer keys than required, more than 20 keys, or a legacy script above 520 bytes. A type that
 * cannot wrap a script throws std::invalid_argument (after the script was added).
 */
CTxDestination BuildMultisigRedeemScript(int required, const std::vector<CPubKey>& keys, OutputType type,
                                         FlatSigningProvider& keystore, CScript& script_out, bool sort);

/** A descriptor range: a number n gives (0, n), an array [begin, end] gives (begin, end); both ends inclusive, at
 *  most 1,000,000 positions, end below 2^31. Failures are -8 with the range messages. */
std::pair<int64_t, int64_t> ParseDescriptorRangeParam(const JsonValue& value);

/**
 * The output scripts of a descriptor scan object: a descriptor text (positions 0 to 1000) or {"desc": text, "range":
 * range}; an unranged descriptor gives its position 0 only. Scripts come position by position, each position in
 * the descriptors' parse order; key data is read from and written into provider, and with expand_private_keys the
 * private keys of every position too. -8 "Descriptor needs to be provided in scan object", "Scan object needs to be
 * either a string or an object", the range messages; -5 with the parser's message, "Cannot derive script without
 * private keys: '<text>'". Key data of earlier positions may already be in provider when a later one fails.
 */
std::vector<CScript> EvalDescriptorParam(const JsonValue& scan_object, FlatSigningProvider& provider,
                                         bool expand_private_keys = false);

/** An array of transaction hex strings, each read in the extended form: -22 "TX decode failed: <hex> Make sure the
 *  prev tx has at least one input." for one that does not decode. */
std::vector<CTransactionRef> DecodePrevTxsParam(const JsonValue& value);

/** Null gives 0 (the default type); a string is a sighash name: -8 "'<name>' is not a valid sighash parameter.". */
int ParseSighashParam(const JsonValue& value);

#endif // ORRINDEL_RPC_PARAMETERS_H
