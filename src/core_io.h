#ifndef ORRINDEL_CORE_IO_H
#define ORRINDEL_CORE_IO_H

// The text, hex and JSON forms of scripts, transactions, blocks, headers, amounts and signature-hash types that
// RPC clients send and receive. Every function is a pure function of its arguments and may run on any thread.

#include <consensus/amount.h>
#include <json/json_value.h>
#include <util/result.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

class CBlock;
class CBlockHeader;
class CFeeRate;
class CScript;
class CTransaction;
class CTxUndo;
class SigningProvider;
class uint256;
struct CMutableTransaction;

/** How much of a transaction its JSON form shows. */
enum class TxVerbosity {
    SHOW_ID_ONLY = 0,         //!< only the txid or the hex; the detailed form refuses this level
    SHOW_DETAILS = 1,         //!< every field, without the spent outputs
    SHOW_PREVOUT_DETAILS = 2, //!< as SHOW_DETAILS, with a "prevout" object per input when undo data is given
};

// --- Decoding (core_read.cpp) ---------------------------------------------------------------------------------

/**
 * Reads a transaction from bytes: with try_witness, in the extended (witness-permitting) form; with
 * try_no_witness, in the legacy form. An attempt counts only when it consumes every byte. A legacy transaction
 * without inputs reads differently in the two forms; the first attempt whose scripts look plausible
 * (HasPlausibleScripts) wins, else the extended reading, else the legacy one. False (tx untouched) when no
 * allowed attempt succeeds, and always with both flags false. Counts in the bytes never reserve memory beyond
 * one bounded step past the data.
 */
bool DecodeTxBytes(CMutableTransaction& tx, std::span<const uint8_t> bytes, bool try_no_witness = false,
                   bool try_witness = true);

/** DecodeTxBytes of hex text. False at once (tx untouched) for text that is empty, of odd length or holds
 *  anything but hex digits (no spaces, no "0x"). */
bool DecodeHexTransaction(CMutableTransaction& tx, std::string_view hex, bool try_no_witness = false,
                          bool try_witness = true);

/** Every script valid operation by operation (no opcode above the largest defined one, no push above 520
 *  bytes) and at most 10000 bytes; the input script of a coinbase is not looked at. */
bool HasPlausibleScripts(const CMutableTransaction& tx);

/** A block from hex: the header (80 or 166 bytes), a transaction count and that many extended-form
 *  transactions. Bytes after the last transaction are ignored. On false the block may be partly filled. */
bool DecodeHexBlock(CBlock& block, std::string_view hex);

/** A header from hex: 80 bytes, or 166 when bit 31 of the version word is set. Bytes after it are ignored.
 *  On false the header may be partly filled. */
bool DecodeHexHeader(CBlockHeader& header, std::string_view hex);

/** One of the 13 names ("DEFAULT", "ALL", ..., "SINGLE|ANYONECANPAY|UNIFIED"), exactly; otherwise the error
 *  "'<name>' is not a valid sighash parameter.". */
util::Result<int> SighashFromString(const std::string& name);

/** The 12 named signature-hash type bytes (every name of SighashFromString but "DEFAULT"). Filled before main
 *  runs and never changed. */
extern const std::map<unsigned char, std::string> SighashNames;

// --- Writing (core_write.cpp) ---------------------------------------------------------------------------------

/**
 * The script language: tokens separated by spaces, tabs and line feeds; a decimal number in
 * -0xFFFFFFFF...0xFFFFFFFF (pushed as a small-integer opcode or a script number), "0x" and raw hex bytes
 * (appended as they are), a single-quoted string (pushed) or an opcode name with or without "OP_". Throws
 * std::runtime_error "script parse error: decimal numeric value only allowed in the range
 * -0xFFFFFFFF...0xFFFFFFFF" or "script parse error: unknown opcode". The result is not checked for readability.
 */
CScript ParseScriptText(std::string_view text);

/** A text that ParseScriptText reads back into exactly these bytes, for every script. */
std::string ScriptToRawText(const CScript& script);

/**
 * The asm form shown to clients: opcode names, pushes of up to 4 bytes as script numbers, longer pushes as hex;
 * a truncated push ends the text with "[error]". With attempt_sighash_decode, a push that is a strictly encoded
 * signature in a spendable script shows its hash type by name: "<hex without the last byte>[ALL|UNIFIED]".
 */
std::string ScriptToAsm(const CScript& script, bool attempt_sighash_decode = false);

/** An amount as a JSON number with exactly eight decimals, written from the integer (never a double). */
JsonValue AmountToJSON(CAmount amount);
/** The text of AmountToJSON appended to out. */
void AppendAmountText(CAmount amount, std::string& out);

/** A fee rate as a JSON number of base units per virtual byte with three decimals. */
JsonValue FeeRateSatPerVbToJSON(const CFeeRate& rate);

/** The SighashNames entry of the low eight bits of the type, or the empty string. */
std::string SighashToName(int sighash_type);

/** Lower-case hex of the transaction's serialization, in the witness form when it carries witness data. */
std::string EncodeHexTransaction(const CTransaction& tx);

/**
 * Puts the members of an output-script object into out (an Object; a member already there keeps its place and takes
 * the new value), in this order: "asm" (no sighash decoding); with include_hex "hex"; with include_address
 * "address" when the script has an address form other than a bare public key; "type" (the solved type's name).
 * provider is what descriptor inference may ask about the script's keys and scripts (none: an empty provider).
 */
void ScriptPubKeyToJSON(const CScript& script, JsonValue& out, bool include_hex, bool include_address,
                        const SigningProvider* provider = nullptr);

/**
 * Puts the detailed form of tx into entry (an Object; a member already there keeps its place and takes the new
 * value): "txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout", then with undo data
 * "fee", with a non-null block_hash "blockhash" and with include_hex "hex". undo holds the coins the inputs spent,
 * in input order (callers pass none for a coinbase); at SHOW_PREVOUT_DETAILS every input then shows its "prevout".
 * Failed internal checks (NonFatalCheckError), each before entry is touched: verbosity below SHOW_DETAILS, an undo
 * record with fewer coins than tx has inputs, a fee outside MoneyRange.
 */
void TxToUniv(const CTransaction& tx, const uint256& block_hash, JsonValue& entry, bool include_hex = true,
              const CTxUndo* undo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);

/**
 * The object TxToUniv puts into an empty entry, held as its text (JsonValue::PreRendered): a block or a pool of
 * thousands of transactions is then thousands of texts, never a tree of every member. The same checks as TxToUniv.
 */
JsonValue TxToJSONText(const CTransaction& tx, const uint256& block_hash, bool include_hex, const CTxUndo* undo,
                       TxVerbosity verbosity);

/** The compact JSON text of TxToJSONText appended to out (the checks fail before anything is appended). */
void AppendTxText(const CTransaction& tx, const uint256& block_hash, bool include_hex, const CTxUndo* undo,
                  TxVerbosity verbosity, std::string& out);

#endif // ORRINDEL_CORE_IO_H
