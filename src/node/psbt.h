// The analysis of a partially signed transaction: for each input whether its spent output is known, whether it is
// final and which role must handle it next (with what it lacks), and for the whole PSBT the next role, its fee
// and, once every input can be completed, its estimated virtual size and fee rate.
#ifndef ORRINDEL_NODE_PSBT_H
#define ORRINDEL_NODE_PSBT_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <psbt.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace node {

/** Where one input stands. The missing fields are filled only for an input whose trial signing did not complete. */
struct PsbtInputAnalysis {
    bool has_utxo{false}; //!< the spent output is known
    bool is_final{false}; //!< final scripts are present and verify against the spent output
    PSBTRole next{PSBTRole::CREATOR};
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_sigs;
    uint160 missing_redeem_script;  //!< all zero when none is lacking
    uint256 missing_witness_script; //!< all zero when none is lacking
};

/**
 * Where a PSBT stands. With error set, inputs is empty, next is CREATOR and the optional fields are absent.
 * Otherwise next is never CREATOR, fee is present exactly when every spent output is known, and the estimates
 * are present together and only with fee.
 */
struct PsbtAnalysis {
    std::optional<uint64_t> estimated_vsize;  //!< virtual bytes of the finished transaction
    std::optional<CFeeRate> estimated_feerate;
    std::optional<CAmount> fee;               //!< spent values minus output values; may be negative
    std::vector<PsbtInputAnalysis> inputs;
    PSBTRole next{PSBTRole::CREATOR};
    std::string error;

    /** Records why the PSBT is not valid and drops every other result. */
    void MarkInvalid(const std::string& message);
};

/**
 * Analyses a decoded PSBT (tx present, one record per input) on its own copy: the caller's PSBT is not changed.
 * What an input lacks is found by signing it trially without keys; the size estimate completes each input with
 * placeholder signatures where real ones are not there yet. An invalid PSBT is reported in error. Any thread.
 */
PsbtAnalysis AnalyzePsbt(PartiallySignedTransaction psbt);

} // namespace node

#endif // ORRINDEL_NODE_PSBT_H
