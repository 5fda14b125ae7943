#include <validation.h>

#include <coins.h>
#include <consensus/validation.h>
#include <script/interpreter.h>
#include <script/script_flags.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/validation_cache.h>
#include <textformat.h>
#include <util/check.h>

std::optional<ScriptFailure> CScriptCheck::operator()() const
{
    const CTxIn& input{m_tx->vin.at(m_input_index)};
    std::string debug{textformat::format("input %i of %s (wtxid %s), spending %s:%i", m_input_index,
                                         m_tx->GetHash().ToString(), m_tx->GetWtxid().ToString(),
                                         input.prevout.hash.ToString(), input.prevout.n)};
    if (!m_txdata) return ScriptFailure{SCRIPT_ERR_UNKNOWN_ERROR, std::move(debug)};

    ScriptError error{SCRIPT_ERR_UNKNOWN_ERROR};
    bool ok;
    if (m_signature_cache) {
        const CachingTransactionSignatureChecker checker{m_tx, m_input_index, m_spent_output.nValue, m_cache_store,
                                                         *m_signature_cache, *m_txdata};
        ok = VerifyScriptPair(input.scriptSig, m_spent_output.scriptPubKey, &input.scriptWitness, m_flags, checker,
                              &error);
    } else {
        const TransactionSignatureChecker checker{m_tx, m_input_index, m_spent_output.nValue, *m_txdata,
                                                  MissingDataBehavior::Abort};
        ok = VerifyScriptPair(input.scriptSig, m_spent_output.scriptPubKey, &input.scriptWitness, m_flags, checker,
                              &error);
    }
    if (ok) return std::nullopt;
    return ScriptFailure{error, std::move(debug)};
}

bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view, uint32_t flags,
                       bool cache_sig_store, bool cache_full_script_store, PrecomputedTransactionData& txdata,
                       ValidationCache& validation_cache, std::vector<CScriptCheck>* checks_out)
{
    if (tx.IsCoinBase()) return true;
    if (checks_out) checks_out->reserve(checks_out->size() + tx.vin.size());

    // A transaction whose scripts all passed under these flags before passes again without running them. A block
    // connected for real consumes the entry (its slot becomes reusable); mempool acceptance keeps it.
    const uint256 cache_key{validation_cache.ScriptExecutionKey(tx.GetWtxid().ToUint256(), flags)};
    if (validation_cache.m_script_exec_cache.Contains(cache_key, !cache_full_script_store)) return true;

    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const CTxIn& input : tx.vin) {
            const Coin& coin{view.PeekCoin(input.prevout)};
            Assert(!coin.IsSpent());
            spent_outputs.push_back(coin.out);
        }
        // The unified signature hash of the ML-DSA spends needs every midstate.
        txdata.Prepare(tx, std::move(spent_outputs), (flags & SCRIPT_VERIFY_HARDFORK) != 0);
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CScriptCheck check{txdata.m_spent_outputs[i], tx, i, flags, cache_sig_store, &txdata,
                           &validation_cache.m_signature_cache};
        if (checks_out) {
            checks_out->push_back(std::move(check));
            continue;
        }
        std::optional<ScriptFailure> failure{check()};
        if (!failure) continue;
        if ((flags & STANDARD_NOT_MANDATORY_VERIFY_FLAGS) != 0) {
            // Which rules did the input break? Without the policy-only flags a policy failure disappears.
            const CScriptCheck mandatory{txdata.m_spent_outputs[i], tx, i, flags & ~STANDARD_NOT_MANDATORY_VERIFY_FLAGS,
                                         cache_sig_store, &txdata, &validation_cache.m_signature_cache};
            std::optional<ScriptFailure> mandatory_failure{mandatory()};
            if (!mandatory_failure) {
                return state.MarkInvalid(TxValidationResult::TX_NOT_STANDARD,
                                         textformat::format("mempool-script-verify-flag-failed (%s)",
                                                            ScriptErrorText(failure->first)),
                                         std::move(failure->second));
            }
            failure = std::move(mandatory_failure);
        }
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS,
                                 textformat::format("mandatory-script-verify-flag-failed (%s)",
                                                    ScriptErrorText(failure->first)),
                                 std::move(failure->second));
    }

    if (cache_full_script_store && !checks_out) validation_cache.m_script_exec_cache.Insert(cache_key);
    return true;
}
