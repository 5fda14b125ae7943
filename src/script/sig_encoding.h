#ifndef ORRINDEL_SCRIPT_SIG_ENCODING_H
#define ORRINDEL_SCRIPT_SIG_ENCODING_H

#include <script/script.h>
#include <script/script_error.h>
#include <script/script_flags.h>
#include <script/sigchecker.h>

#include <cstdint>
#include <span>

/** The strict DER rule (BIP 66) over a signature including its trailing hash-type byte. */
bool IsValidDerSignatureShape(std::span<const unsigned char> sig);

/**
 * The encoding rules a signature element (DER plus hash type) must meet under flags: strict DER under DERSIG,
 * LOW_S or STRICTENC; low S under LOW_S; a defined hash type under STRICTENC (bit 0x20 only with HARDFORK). The
 * empty signature always passes. On false *serror (when given) holds the code.
 */
bool CheckSignatureEncodingRules(std::span<const unsigned char> sig, uint32_t flags, ScriptError* serror);

/** Key encoding rules: compressed or uncompressed under STRICTENC; compressed in WITNESS_V0 under
 *  WITNESS_PUBKEYTYPE. On false *serror (when given) holds the code. */
bool CheckPubKeyEncodingRules(std::span<const unsigned char> pubkey, uint32_t flags, SigVersion sigversion,
                              ScriptError* serror);

/**
 * The tapscript signature step of OP_CHECKSIG, OP_CHECKSIGVERIFY and OP_CHECKSIGADD. A non-empty signature costs
 * VALIDATION_WEIGHT_PER_SIGNATURE of execdata's budget (which must be set) before the key is looked at; a 32-byte
 * key goes to the checker; a key of another non-zero size is an unknown key type that passes unchecked unless
 * UPGRADABLE_PUBKEYTYPE is set. Returns false to stop the script (*serror set), true to go on with *success telling
 * whether the signature counts as valid.
 */
bool EvalTapscriptChecksig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                           ScriptExecData& execdata, uint32_t flags, const BaseSignatureChecker& checker,
                           ScriptError* serror, bool& success);

/**
 * Removes every occurrence of pattern that starts at an operation boundary (or right after a removed match) and
 * returns the number removed; the script is rewritten only when that is above zero. An empty pattern removes
 * nothing.
 */
int DeleteScriptPattern(CScript& script, const CScript& pattern);

#endif // ORRINDEL_SCRIPT_SIG_ENCODING_H
