// Which output scripts a transaction may pay to under consensus: the rule of CheckTxOutputScripts, shared with the
// commands that create outputs so that nothing they are told to pay can be refused by the chain.

#ifndef ORRINDEL_CONSENSUS_PAYABLE_OUTPUT_H
#define ORRINDEL_CONSENSUS_PAYABLE_OUTPUT_H

#include <cstddef>

class CScript;

/** Longest ML-DSA output script (a 12-key policy). */
inline constexpr size_t MAX_MODERN_SIG_OUTPUT_SCRIPT_SIZE = 401;

/** A known ML-DSA script (version 1, type 1 or 2) of at most MAX_MODERN_SIG_OUTPUT_SCRIPT_SIZE bytes: the ML-DSA
 *  outputs a transaction may create, and the ones that have address text. */
bool IsPayableModernSigScript(const CScript& script);

/** A version-0 20-byte witness program, or a known ML-DSA script (version 1, type 1 or 2) of at most
 *  MAX_MODERN_SIG_OUTPUT_SCRIPT_SIZE bytes. The coinbase witness commitment is a separate exception. */
bool IsPayableOutputScript(const CScript& script);

#endif // ORRINDEL_CONSENSUS_PAYABLE_OUTPUT_H
