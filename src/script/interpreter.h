#ifndef ORRINDEL_SCRIPT_INTERPRETER_H
#define ORRINDEL_SCRIPT_INTERPRETER_H

#include <script/script.h>
#include <script/script_error.h>
#include <script/script_flags.h>
#include <script/sigchecker.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/** One stack element: a byte string. The main stack is a vector of them, top last (the witness stack's type). */
using valtype = std::vector<unsigned char>;
using ScriptStack = std::vector<valtype>;

/** Bytes of the taproot control block: the leaf-version/parity byte and the internal key, then 32-byte nodes. */
inline constexpr size_t TAPROOT_CONTROL_BASE_SIZE = 33;
inline constexpr size_t TAPROOT_CONTROL_NODE_SIZE = 32;
inline constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT = 128;
inline constexpr size_t TAPROOT_CONTROL_MAX_SIZE =
    TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT;
/** The reduced-data rule allows at most 7 merkle nodes. */
inline constexpr size_t TAPROOT_CONTROL_MAX_SIZE_REDUCED = TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * 7;
inline constexpr uint8_t TAPROOT_LEAF_MASK = 0xfe;
inline constexpr uint8_t TAPROOT_LEAF_TAPSCRIPT = 0xc0;
/** First byte of a taproot annex. */
inline constexpr uint8_t ANNEX_TAG = 0x50;
/** Added to the witness size to form the tapscript signature budget. */
inline constexpr int64_t VALIDATION_WEIGHT_OFFSET = 50;

/** Removes the top element; throws std::runtime_error "popstack(): stack empty" on an empty stack. */
void popstack(ScriptStack& stack);

/** False for the empty element, all-zero bytes, and all-zero bytes ending in 0x80 (negative zero); else true. */
bool StackValueIsTrue(std::span<const unsigned char> value);

/**
 * Runs one script against the stack, which it reads and changes in place (the caller inspects it afterwards, and
 * owns execdata across the runs of one input). sigversion is BASE, WITNESS_V0 or TAPSCRIPT (TAPROOT is a
 * programming error). True with *serror = SCRIPT_ERR_OK when the whole script ran; false with the failure's code
 * otherwise, the stack then holding whatever it held at the failing operation. Reentrant; any thread.
 */
bool EvaluateScriptCore(ScriptStack& stack, const CScript& script, uint32_t flags,
                        const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecData& execdata,
                        ScriptError* serror = nullptr);

/** EvaluateScriptCore with fresh execution data: policy probes and signing code. There is no tapscript budget, so
 *  a TAPSCRIPT run that reaches a non-empty signature is a programming error (assertion); use EvaluateScriptCore. */
bool EvaluateScript(ScriptStack& stack, const CScript& script, uint32_t flags, const BaseSignatureChecker& checker,
                    SigVersion sigversion, ScriptError* serror = nullptr);

/**
 * The OP_CHECKSIG step of BASE and WITNESS_V0 scripts: the script code is [code_begin, code_end) of the running
 * script; in BASE the signature's own push is removed from it first (an error under CONST_SCRIPTCODE). Applies the
 * encoding rules, asks the checker, and turns a failed non-empty signature into SIG_NULLFAIL under NULLFAIL.
 * Returns false to stop the script (*serror set), true to go on with *success telling whether the signature held.
 */
bool EvalLegacyChecksig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                        CScript::const_iterator code_begin, CScript::const_iterator code_end, uint32_t flags,
                        const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror,
                        bool& success);

/**
 * Whether one input may spend an output: the unlocking script and the witness (nullptr counts as empty) against
 * the locking script under flags, for the input the checker is bound to. ModernSig locking scripts run as
 * WITNESS_V0 against the witness; other scripts run as BASE, then P2SH redeem scripts, then witness programs
 * (version 0 decided by the checker, version 1 taproot). True with *serror = SCRIPT_ERR_OK, or false with the code.
 * Flag preconditions (CLEANSTACK needs P2SH and WITNESS, WITNESS needs P2SH) are asserted. Reentrant; any thread.
 */
bool VerifyScriptPair(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                      uint32_t flags, const BaseSignatureChecker& checker, ScriptError* serror = nullptr);

/** One witness program (version, program) with the input's witness; used by VerifyScriptPair. */
bool VerifyWitnessProgramAt(const CScriptWitness& witness, int witversion, std::span<const unsigned char> program,
                            uint32_t flags, const BaseSignatureChecker& checker, ScriptError* serror, bool is_p2sh);

/**
 * The witness share of the signature-operation cost: 1 for a version-0 program of 20 bytes, bare or wrapped in
 * P2SH with a push-only unlocking script; 0 otherwise and when WITNESS is not set (WITNESS needs P2SH: asserted).
 */
size_t WitnessSigOpCount(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                         uint32_t flags);

/** "TapLeaf" tagged hash of the leaf version byte and the script with its CompactSize length. */
uint256 ComputeTapleafHash(uint8_t leaf_version, std::span<const unsigned char> script);
/** "TapBranch" tagged hash of the two values, the bytewise smaller first. */
uint256 ComputeTapBranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b);
/** The merkle root a control block proves for a leaf hash. The control block size must be valid (asserted). */
uint256 ComputeTaprootRootFromControl(std::span<const unsigned char> control, const uint256& tapleaf_hash);

#endif // ORRINDEL_SCRIPT_INTERPRETER_H
