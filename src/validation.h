// Chain validation: the input script checks that block connection and mempool acceptance run.

#ifndef ORRINDEL_VALIDATION_H
#define ORRINDEL_VALIDATION_H

#include <primitives/transaction.h>
#include <script/script_error.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CCoinsViewCache;
class SignatureCache;
class TxValidationState;
class ValidationCache;
struct PrecomputedTransactionData;

/** The flags that policy adds on top of every consensus rule set; a failure that disappears without them is a
 *  policy failure, one that stays is a consensus failure. */
inline constexpr uint32_t STANDARD_NOT_MANDATORY_VERIFY_FLAGS{0x3DF1CA};

/** Why one input's scripts failed: the interpreter's code and the text that names the input. */
using ScriptFailure = std::pair<ScriptError_t, std::string>;

/**
 * One input's script check, self-contained so that it can run on any thread (the check queue's workers). Reads the
 * transaction, the precomputed data and the signature cache, none of which it owns: they must outlive the check.
 */
class CScriptCheck
{
public:
    CScriptCheck(const CTxOut& spent_output, const CTransaction& tx, unsigned int input_index, uint32_t flags,
                 bool cache_store, PrecomputedTransactionData* txdata, SignatureCache* signature_cache)
        : m_spent_output{spent_output}, m_tx{&tx}, m_input_index{input_index}, m_flags{flags},
          m_cache_store{cache_store}, m_txdata{txdata}, m_signature_cache{signature_cache}
    {
    }

    /** Runs the interpreter on the input: nothing on success, otherwise the error and
     *  "input <i> of <txid> (wtxid <wtxid>), spending <txid>:<n>". */
    std::optional<ScriptFailure> operator()() const;

private:
    CTxOut m_spent_output;
    const CTransaction* m_tx;
    unsigned int m_input_index;
    uint32_t m_flags;
    bool m_cache_store;
    PrecomputedTransactionData* m_txdata;
    SignatureCache* m_signature_cache;
};

/**
 * Checks every input script of `tx` under `flags` against the coins it spends (all present in `view`), using and,
 * as asked, filling the caches of `validation_cache`. With `checks_out` the checks are appended there for parallel
 * execution instead of being run, and the script-execution cache is not filled. The caller holds cs_main.
 *
 * An inline failure is classified by running the failing input again without the policy-only flags: a script that
 * then passes failed on policy (TX_NOT_STANDARD, "mempool-script-verify-flag-failed (<error>)"); one that still fails
 * breaks consensus (TX_CONSENSUS, "mandatory-script-verify-flag-failed (<error>)"), so a peer relaying a forged
 * signature is treated as sending an invalid transaction.
 */
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view, uint32_t flags,
                       bool cache_sig_store, bool cache_full_script_store, PrecomputedTransactionData& txdata,
                       ValidationCache& validation_cache, std::vector<CScriptCheck>* checks_out = nullptr);

#endif // ORRINDEL_VALIDATION_H
