#ifndef ORRINDEL_CONSENSUS_TX_VERIFY_H
#define ORRINDEL_CONSENSUS_TX_VERIFY_H

#include <consensus/amount.h>

#include <cstdint>

class CCoinsViewCache;
class CTransaction;
class TxValidationState;

/** Which further rules CheckTxInputs applies beside the input checks. */
enum class CheckTxInputsRules : uint32_t {
    None = 0,
};

namespace Consensus {

/**
 * The input checks against a coins view: every input spends an unspent coin of inputs, coinbase outputs are at
 * least 100 blocks deep at spend_height, values and their sum stay in the money range and cover the outputs. On
 * success writes the fee (inputs minus outputs) to txfee and returns true; otherwise records the first failure in
 * state and returns false, leaving txfee alone. The caller keeps the view unchanged meanwhile.
 */
bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, int spend_height,
                   CAmount& txfee, CheckTxInputsRules rules);

} // namespace Consensus

#endif // ORRINDEL_CONSENSUS_TX_VERIFY_H
