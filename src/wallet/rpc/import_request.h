// One request of "importmulti": a legacy wallet's output to watch, given as an output script or address with the
// scripts and keys that solve it, or as a descriptor. The request is checked, matched against the data it brings,
// written through the legacy import services of the wallet and answered with its own result object; a failing
// request never ends the command.

#ifndef ORRINDEL_WALLET_RPC_IMPORT_REQUEST_H
#define ORRINDEL_WALLET_RPC_IMPORT_REQUEST_H

#include <json/json_value.h>
#include <key.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class CWallet;

/**
 * Processes one request into the legacy wallet, whose mutex the caller holds; timestamp is the request's creation
 * time, at least 1. Answers {"success"[, "error"][, "warnings"]} and throws nothing: a JSON-RPC error object raised
 * while processing becomes "error", any other exception -1 "Missing required fields". Writes made before a later
 * step fails stay.
 */
JsonValue ProcessImportRequest(CWallet& wallet, const JsonValue& request, int64_t timestamp);

/** Where the matching of an output script stands: the request's own output script, a redeem script inside a P2SH
 *  output, or a witness script inside a P2WSH output (native or nested in P2SH). */
enum class ScriptContext {
    TOP = 0,
    INSIDE_P2SH = 1,
    INSIDE_P2WSH = 2,
};

/** What one request brings to solve its output, as the matching consumes it. */
struct ImportPlan {
    /** The request's redeem script, until the matching takes it at a P2SH output. */
    std::optional<CScript> redeem_script;
    /** The request's witness script, until the matching takes it at a P2WSH output. */
    std::optional<CScript> witness_script;
    /** Redeem and witness scripts, native witness output scripts and expanded descriptor scripts to store. */
    std::set<CScript> scripts_to_import;
    /** The keys the output uses: true when only the key's hash occurs (its public key is needed to solve), false
     *  when the key itself is in the script. */
    std::map<CKeyID, bool> relevant_keys;
    /** Key origins from descriptor expansion. */
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origins;
};

/** The keys and scripts one request ends up writing; private keys stay in CKey, wiped when dropped. */
struct ImportKeyData {
    std::set<CScript> output_scripts;
    std::map<CKeyID, CPubKey> public_keys;
    std::map<CKeyID, CKey> private_keys;
    /** The request supplied data that makes its output solvable. */
    bool has_solving_data{false};
    /** Public keys in the order they were met, with whether they go to the internal pool; entries may repeat. */
    std::vector<std::pair<CKeyID, bool>> pubkeys_in_order;
};

/**
 * Matches script, through P2SH and P2WSH nesting, against the plan's redeem and witness scripts, recording the scripts
 * to store and the keys used. Returns why the output cannot be solved ("missing redeemscript", "unrecognized
 * script", ...), empty when it matched; forbidden nestings throw -5 error objects.
 */
std::string RecurseImportData(const CScript& script, ImportPlan& plan, ScriptContext script_ctx);

/** The "scriptPubKey" form of a request: fills plan and data, returns the request's warnings; throws error objects. */
JsonValue ProcessImportScriptPubKey(ImportPlan& plan, ImportKeyData& data, const JsonValue& request);

/** The "desc" form of a request: fills plan and data, returns the request's warnings; throws error objects. */
JsonValue ProcessImportDescriptor(ImportPlan& plan, ImportKeyData& data, const JsonValue& request);

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_IMPORT_REQUEST_H
