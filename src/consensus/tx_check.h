#ifndef ORRINDEL_CONSENSUS_TX_CHECK_H
#define ORRINDEL_CONSENSUS_TX_CHECK_H

class CTransaction;
class TxValidationState;

/**
 * The consensus checks that need nothing but the transaction: non-empty inputs and outputs, output values and
 * their total within the money range, no input spent twice, the coinbase scriptSig length, and no null prevout
 * outside a coinbase. Returns true and leaves state untouched when all pass; otherwise records the first failure
 * as TX_CONSENSUS with its reject reason and an empty debug message, and returns false. Pure; any thread.
 */
bool CheckTransactionBasics(const CTransaction& tx, TxValidationState& state);

#endif // ORRINDEL_CONSENSUS_TX_CHECK_H
