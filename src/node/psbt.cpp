/*
 * Works out how far a PSBT has come in two passes over its inputs. The first checks the spent
 * outputs and signs each unfinished input without keys, to learn what it lacks and which role
 * comes next; the second completes the inputs in a copy of the transaction to estimate its size.
 * The passes share the PSBT copy, so an input finalized by the first is found complete by the
 * second. An invalid amount, prevout or script ends the analysis through MarkInvalid, while a gap
 * in knowledge only leaves later results absent.
 */
#include <node/psbt.h>

#include <coins.h>
#include <consensus/tx_verify.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <textformat.h>

#include <algorithm>

namespace node {

void PsbtAnalysis::MarkInvalid(const std::string& message)
{
    estimated_vsize.reset();
    estimated_feerate.reset();
    fee.reset();
    // This destroys the elements, so a reference into inputs, such as the one the loop in
    // AnalyzePsbt holds, must not be used after the call; that loop returns at once.
    inputs.clear();
    next = PSBTRole::CREATOR;
    error = message;
}

PsbtAnalysis AnalyzePsbt(PartiallySignedTransaction psbt)
{
    PsbtAnalysis result;
    const size_t n_inputs = psbt.tx->vin.size();
    result.inputs.resize(n_inputs);
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);

    CAmount in_amount = 0;
    bool calc_fee = true;
    for (size_t i = 0; i < n_inputs; ++i) {
        PsbtInputAnalysis& input = result.inputs[i];
        const PsbtInput& record = psbt.inputs[i];
        input.next = PSBTRole::EXTRACTOR;

        CTxOut utxo;
        if (psbt.InputUtxo(utxo, int(i))) {
            // The value is checked on its own first, so the sum adds two amounts already in range
            // and cannot overflow.
            if (!MoneyRange(utxo.nValue) || !MoneyRange(in_amount + utxo.nValue)) {
                result.MarkInvalid(textformat::format("PSBT is not valid. Input %u has invalid value", unsigned(i)));
                return result;
            }
            in_amount += utxo.nValue;
            input.has_utxo = true;
        } else {
            // A previous transaction that is present but too short is an error, not a gap: with
            // two outputs, prevout.n may be 0 or 1, and 2 is refused. With no such transaction the
            // input merely waits for an updater.
            if (record.non_witness_utxo && psbt.tx->vin[i].prevout.n >= record.non_witness_utxo->vout.size()) {
                result.MarkInvalid(textformat::format("PSBT is not valid. Input %u specifies invalid prevout", unsigned(i)));
                return result;
            }
            input.has_utxo = false;
            input.is_final = false;
            input.next = PSBTRole::UPDATER;
            calc_fee = false;
        }

        if (input.has_utxo && utxo.scriptPubKey.IsUnspendable()) {
            result.MarkInvalid(textformat::format("PSBT is not valid. Input %u spends unspendable output", unsigned(i)));
            return result;
        }

        if (PsbtInputIsSignedAndVerified(psbt, unsigned(i), &txdata)) {
            input.is_final = input.has_utxo;
            continue;
        }
        input.is_final = false;
        // The empty provider completes the input only when the PSBT already holds everything its spend needs; it
        // is then finalized in this copy, for the size estimate below.
        SigningState missing;
        if (SignPsbtInput(g_empty_signing_provider, psbt, int(i), &txdata, SIGHASH_ALL, &missing, /*finalize=*/true)) {
            input.next = PSBTRole::FINALIZER;
            continue;
        }
        input.missing_pubkeys = missing.missing_pubkeys;
        input.missing_sigs = missing.missing_sigs;
        input.missing_redeem_script = missing.missing_redeem_script;
        input.missing_witness_script = missing.missing_witness_script;
        // A signer can help only when signatures are the sole thing lacking. An input that lacks a
        // signature and also its redeem script goes to the updater first, as does one whose
        // signing failed with nothing reported missing.
        const bool only_signatures_lack = input.missing_pubkeys.empty() && input.missing_redeem_script.IsNull() &&
                                          input.missing_witness_script.IsNull() && !input.missing_sigs.empty();
        input.next = only_signatures_lack ? PSBTRole::SIGNER : PSBTRole::UPDATER;
    }

    result.next = PSBTRole::EXTRACTOR;
    // The least advanced input decides for the whole PSBT, which needs PSBTRole to order its
    // values from earlier roles to later ones: one input at SIGNER holds back others at EXTRACTOR.
    // Without inputs the result stays EXTRACTOR.
    for (const PsbtInputAnalysis& input : result.inputs) result.next = std::min(result.next, input.next);

    if (!calc_fee) return result;

    CAmount out_amount = 0;
    for (const CTxOut& out : psbt.tx->vout) {
        if (!MoneyRange(out.nValue) || !MoneyRange(out_amount + out.nValue)) {
            result.MarkInvalid("PSBT is not valid. Output amount invalid");
            return result;
        }
        out_amount += out.nValue;
    }
    // Both sums are within the money range, so the difference cannot overflow, but it is negative
    // when the outputs exceed the inputs. It is stored before the estimate, so that it survives
    // the early returns below.
    const CAmount fee = in_amount - out_amount;
    result.fee = fee;

    // The size estimate: every input completed, with placeholder signatures where real ones are not there yet.
    CMutableTransaction mtx{*psbt.tx};
    // Nothing lies behind the cache, so the sigop and weight calculations below find just the
    // coins inserted in this loop.
    CCoinsView empty_view;
    CCoinsViewCache view{&empty_view};
    for (size_t i = 0; i < n_inputs; ++i) {
        // The check runs first so that an input with real final scripts keeps them. Passing no
        // precomputed data is what asks for placeholder signatures; an input that still cannot be
        // completed, for example for want of a script, ends the analysis with the fee but no
        // estimates.
        if (!PsbtInputIsSignedAndVerified(psbt, unsigned(i), &txdata) &&
            !SignPsbtInput(g_empty_signing_provider, psbt, int(i), nullptr, SIGHASH_ALL, nullptr, /*finalize=*/true)) {
            return result;
        }
        CTxOut utxo;
        if (!psbt.InputUtxo(utxo, int(i))) return result;
        mtx.vin[i].scriptSig = psbt.inputs[i].final_script_sig;
        mtx.vin[i].scriptWitness = psbt.inputs[i].final_script_witness;
        view.InsertCoin(psbt.tx->vin[i].prevout, Coin{utxo, 1, false}, /*possible_overwrite=*/true);
    }
    const CTransaction tx{mtx};
    const int64_t sigop_cost = TransactionSigOpCost(tx, view, STANDARD_SCRIPT_VERIFY_FLAGS);
    // The size follows this node's policy settings as well as the transaction's own weight, so
    // nodes with different settings may give different estimates for one PSBT.
    const int64_t weight = GetTransactionWeight(tx) + DatacarrierExtraWeight(tx, view, g_datacarrier_cost_weight);
    const int64_t vsize = VirtualSizeFromWeight(weight, sigop_cost, g_bytes_per_sigop);
    result.estimated_vsize = uint64_t(vsize);
    result.estimated_feerate = CFeeRate(fee, uint32_t(vsize));
    return result;
}

} // namespace node
