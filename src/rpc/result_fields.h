#ifndef ORRINDEL_RPC_RESULT_FIELDS_H
#define ORRINDEL_RPC_RESULT_FIELDS_H

// Members that several command families put into their results: the "warnings" list, the proof-of-work target and
// the description of a destination.

#include <addresstype.h>
#include <arith_uint256.h>
#include <json/json_value.h>
#include <rpc/util.h>
#include <util/translation.h>

#include <vector>

class CBlockIndex;
class uint256;

/** The untranslated texts as a JSON array; an empty list fails the internal check "!bilingual_strings.empty()". */
JsonValue BilingualStringsToJsonValue(const std::vector<bilingual_str>& bilingual_strings);

/** The "warnings" member of the status commands' results: one string in the deprecated form, else an array. */
RPCResult WarningsResultDoc(bool deprecated);

/** Puts "warnings" (a copy of the array, replacing an earlier member) into result; an empty array adds nothing. */
void PushWarningsField(const JsonValue& warnings, JsonValue& result);
/** Puts "warnings" (the untranslated texts in list order) into result; an empty list adds nothing. */
void PushWarningsField(const std::vector<bilingual_str>& warnings, JsonValue& result);

/** The target of the block's compact bits within pow_limit. Bits that give none (negative, zero, overflowing or
 *  above the limit) fail the internal check "DeriveTarget(blockindex.nBits, pow_limit)" (NonFatalCheckError). */
arith_uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit);

/**
 * The address-validation members of a destination: "isscript" and "iswitness" (bools), and for witness programs
 * "witness_version" and "witness_program" (lower-case hex); an unknown witness program has no "isscript", an anchor
 * or ML-DSA destination neither version nor program, a destination without an address form no member at all.
 */
JsonValue DescribeDestination(const CTxDestination& dest);

#endif // ORRINDEL_RPC_RESULT_FIELDS_H
