// The output script solver: recognises the standard shapes of an output script and hands back the pieces inside
// them (hashes, keys, thresholds, witness and ML-DSA programs). Every function is pure and may be called from any
// thread.

#ifndef ORRINDEL_SCRIPT_SOLVER_H
#define ORRINDEL_SCRIPT_SOLVER_H

#include <script/script.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CPubKey;

/** The kind of an output script. The values are fixed: they are stored and shown by name. */
enum class OutputScriptType : uint8_t {
    NONSTANDARD = 0,
    ANCHOR = 1,                //!< the pay-to-anchor output OP_1 0x02 0x4e 0x73
    PUBKEY = 2,                //!< a bare public key
    PUBKEYHASH = 3,
    SCRIPTHASH = 4,
    MULTISIG = 5,              //!< bare m-of-n multisig
    NULL_DATA = 6,             //!< OP_RETURN followed by pushes only
    WITNESS_V0_SCRIPTHASH = 7, //!< version 0, 32-byte program
    WITNESS_V0_KEYHASH = 8,    //!< version 0, 20-byte program
    WITNESS_V1_TAPROOT = 9,    //!< version 1, 32-byte program
    WITNESS_UNKNOWN = 10,      //!< any other witness program of version 1 to 16
    CHECKMODERNSIG = 11,       //!< ML-DSA single-key output
    CHECKMODERNPOLICY = 12,    //!< ML-DSA m-of-n key-policy output
};

/**
 * Classifies script and fills solutions (cleared first) with its pieces, in order:
 * pubkey: the key; pubkeyhash, scripthash: the 20-byte hash; multisig: m as one byte, the keys, n as one byte;
 * witness_v0_scripthash, witness_v1_taproot: the 32-byte program; witness_v0_keyhash: the 20-byte program;
 * witness_unknown: the version as one byte, the program; checkmodernsig: the program, the version byte, the type
 * byte; checkmodernpolicy: m, each key program, n, the version byte, the type byte. Other kinds have none.
 * Never fails: what it does not recognise is nonstandard.
 */
OutputScriptType SolveScript(const CScript& script, std::vector<std::vector<unsigned char>>& solutions);

/** "nonstandard", "anchor", ..., "checkmodernpolicy"; a value outside the enumeration is a programming error. */
std::string OutputScriptTypeName(OutputScriptType type);

/** A push of the key's bytes (none for an invalid key), then OP_CHECKSIG. */
CScript ScriptForRawPubKey(const CPubKey& key);

/** m, each key pushed (ascending by bytes when sort is set), the key count, OP_CHECKMULTISIG. Imposes no bounds. */
CScript ScriptForMultisig(int32_t m, const std::vector<CPubKey>& keys, bool sort);

/** The tapscript k-of-n form <key> OP_CHECKSIG (<key> OP_CHECKSIGADD)* <k> OP_NUMEQUAL: the threshold and the
 *  32-byte keys as views into script, or nothing. */
std::optional<std::pair<int32_t, std::vector<std::span<const unsigned char>>>> MatchMultiAScript(const CScript& script);

/** A small number written in a script: OP_1..OP_16, or a minimal push of a minimally encoded number of at most 4
 *  bytes; the value when it lies in [min, max], else nothing. OP_0 and OP_1NEGATE give nothing. */
std::optional<int32_t> ScriptNumberFromOp(opcodetype opcode, std::span<const unsigned char> data, int32_t min,
                                          int32_t max);

#endif // ORRINDEL_SCRIPT_SOLVER_H
