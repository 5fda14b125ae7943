// Output types: the user's choice of address kind ("-addresstype", "-changetype", the address type of RPC
// commands) and the kind of a destination. Every network allows only bech32 and the two ML-DSA types.

#ifndef ORRINDEL_OUTPUTTYPE_H
#define ORRINDEL_OUTPUTTYPE_H

#include <addresstype.h>
#include <pubkey.h>
#include <script/script.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class FlatSigningProvider;

/** The values are fixed: they are stored and switched on. */
enum class OutputType {
    LEGACY = 0,
    P2SH_SEGWIT = 1,
    BECH32 = 2,
    BECH32M = 3,
    MLDSA87 = 4,
    MLDSA44 = 5,
    UNKNOWN = 6,
};

/** "legacy", "p2sh-segwit", "bech32", "bech32m", "mldsa87", "mldsa44" or "unknown". */
const std::string& OutputTypeName(OutputType type);
/** "bech32" (also "segwit"), "mldsa87" and "mldsa44", exactly; nothing for any other text. */
std::optional<OutputType> ParseOutputTypeName(std::string_view text);
/** The type may be used on the selected network: bech32, mldsa87 and mldsa44 only. */
bool OutputTypeValidOnChain(OutputType type);
bool OutputTypeIsModernSig(OutputType type);

/** The output type of dest; nothing for destinations without one (a WitnessV0ScriptHash included). */
std::optional<OutputType> OutputTypeOfDestination(const CTxDestination& dest);
bool DestinationHasOutputType(const CTxDestination& dest, OutputType type);

/** The destination of key for type; ML-DSA types have none (CNoDestination). */
CTxDestination DestinationForPubKey(const CPubKey& key, OutputType type);
/** The one destination a key is watched under: WitnessV0KeyHash when compressed, else PKHash. */
std::vector<CTxDestination> AllDestinationsForPubKey(const CPubKey& key);

/** Adds script (and its witness script for p2sh-segwit and bech32) to provider and returns the destination that
 *  wraps it; throws std::invalid_argument for a type that cannot wrap a script (after adding the script). */
CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& provider, const CScript& script, OutputType type);

#endif // ORRINDEL_OUTPUTTYPE_H
