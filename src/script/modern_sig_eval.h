#ifndef ORRINDEL_SCRIPT_MODERN_SIG_EVAL_H
#define ORRINDEL_SCRIPT_MODERN_SIG_EVAL_H

#include <script/script.h>
#include <script/script_error.h>
#include <script/sigchecker.h>

#include <vector>

/**
 * Performs OP_CHECKMODERNSIG (single ML-DSA key) or OP_CHECKMODERNPOLICY (m-of-n ML-DSA keys) on the interpreter's
 * main stack, which it pops and pushes itself. Operands are script numbers of at most 4 bytes (minimally encoded
 * when require_minimal); the message is the checker's ModernSighash. A failed check pushes the empty element and
 * still fails: a script can never branch on a failed ML-DSA check. Returns true to go on, false with *serror (when
 * given) set. The interpreter calls it for WITNESS_V0 scripts only. Reentrant; any thread.
 */
bool EvalModernSigOpcode(opcodetype opcode, std::vector<std::vector<unsigned char>>& stack,
                         const BaseSignatureChecker& checker, bool require_minimal, ScriptError* serror);

#endif // ORRINDEL_SCRIPT_MODERN_SIG_EVAL_H
