#include <consensus/tx_verify.h>

#include <consensus/params.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/modern_sig_script.h>
#include <script/script.h>

#include <algorithm>
#include <vector>

namespace {

/** The largest output script a ModernSig policy of twelve keys takes. */
constexpr size_t MAX_MODERN_SIG_OUTPUT_SCRIPT_SIZE = 401;

constexpr unsigned char WITNESS_COMMITMENT_PREFIX[]{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};

bool Reject(TxValidationState& state, const char* reason)
{
    return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, reason, "");
}

} // namespace

bool IsTxFinal(const CTransaction& tx, int32_t height, int64_t time)
{
    if (tx.nLockTime == 0) return true;
    const int64_t limit = tx.nLockTime < LOCKTIME_THRESHOLD ? int64_t{height} : time;
    if (int64_t{tx.nLockTime} < limit) return true;
    return std::all_of(tx.vin.begin(), tx.vin.end(),
                       [](const CTxIn& in) { return in.nSequence == CTxIn::SEQUENCE_FINAL; });
}

uint32_t LegacySigOpCount(const CTransaction& tx)
{
    uint32_t count = 0;
    for (const CTxIn& in : tx.vin) count += in.scriptSig.CountSigOps(false);
    for (const CTxOut& out : tx.vout) count += out.scriptPubKey.CountSigOps(false);
    return count;
}

bool IsWitnessCommitmentScript(const CScript& script)
{
    return script.size() == 38 && std::equal(std::begin(WITNESS_COMMITMENT_PREFIX), std::end(WITNESS_COMMITMENT_PREFIX),
                                             script.begin());
}

bool IsNullWitnessReservedValue(std::span<const unsigned char> value)
{
    return value.size() == 32 && std::all_of(value.begin(), value.end(), [](unsigned char b) { return b == 0; });
}

bool CheckTxTaprootOutputsAllowed(const Consensus::Params& params, const CTransaction& tx, TxValidationState& state)
{
    if (params.Deployment(Consensus::DeploymentIndex::Taproot).nStartTime !=
        Consensus::VersionBitsDeployment::NEVER_ACTIVE) {
        return true;
    }
    int version = 0;
    std::vector<unsigned char> program;
    for (const CTxOut& out : tx.vout) {
        if (out.scriptPubKey.MatchWitnessProgram(version, program) && version > 0) {
            return Reject(state, "bad-txns-vout-taproot-disabled");
        }
    }
    return true;
}

bool CheckTxOutputScripts(const CTransaction& tx, TxValidationState& state)
{
    int version = 0;
    std::vector<unsigned char> program;
    for (const CTxOut& out : tx.vout) {
        const CScript& script = out.scriptPubKey;
        if (IsWitnessCommitmentScript(script)) {
            if (tx.IsCoinBase()) continue;
            return Reject(state, "bad-txns-vout-script");
        }
        if (script.size() <= MAX_MODERN_SIG_OUTPUT_SCRIPT_SIZE && IsKnownModernSigScript(script)) continue;
        if (script.MatchWitnessProgram(version, program) && version == 0 && program.size() == 20) continue;
        return Reject(state, "bad-txns-vout-script");
    }
    return true;
}
