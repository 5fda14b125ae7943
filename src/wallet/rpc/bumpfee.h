// "bumpfee" and "psbtbumpfee": replace an unconfirmed wallet transaction by one that spends the same inputs and pays
// a higher fee. "bumpfee" signs and commits the replacement (the wallet then records which replaced which);
// "psbtbumpfee" hands it back as an unsigned PSBT and changes nothing. The replacement itself is built by the fee
// bumper (wallet/feebumper.h); these commands read the arguments, refuse what must not be replaced and map the
// bumper's outcome to JSON-RPC errors.

#ifndef ORRINDEL_WALLET_RPC_BUMPFEE_H
#define ORRINDEL_WALLET_RPC_BUMPFEE_H

#include <json/json_value.h>
#include <primitives/transaction.h>
#include <rpc/util.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CWallet;
class CoinControlOptions;

/** What the options object asks of a fee bump beyond the coin control it fills. */
struct BumpFeeChoices {
    std::vector<CTxOut> outputs;                   //!< empty: keep the old transaction's outputs
    std::optional<uint32_t> original_change_index; //!< empty: the bumper detects the change itself
    bool require_replaceable{true};                //!< refuse an original that does not signal replaceability
};

/**
 * Reads the options of a fee bump (null or an object checked strictly against the command's table, nulls allowed)
 * into coin_control: "confTarget" or "conf_target" (never both), "estimate_mode", "fee_rate", "replaceable"; and
 * into the choices: "outputs" (never an empty set), "original_change_index", "require_replacable". Throws JSON-RPC
 * errors (and the JSON kind errors of a null member that must have a value); touches no wallet state.
 */
BumpFeeChoices ReadBumpFeeOptions(const CWallet& wallet, const JsonValue& options, CoinControlOptions& coin_control);

/** The whole command under method_name: exactly "psbtbumpfee" returns an unsigned PSBT, any other name signs and
 *  commits the replacement. */
RPCHelpMan bumpfee_helper(const std::string& method_name);

/** Replaces a wallet transaction by a signed one with a higher fee and commits it. */
RPCHelpMan bumpfee();
/** The replacement of bumpfee as an unsigned PSBT; nothing is committed. */
RPCHelpMan psbtbumpfee();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_BUMPFEE_H
