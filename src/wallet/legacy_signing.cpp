// Signing with the legacy key store as the signing provider: transactions, messages (the compact legacy form and the
// BIP 322 forms) and PSBTs.

#include <wallet/legacy_scriptpubkeyman.h>

#include <coins.h>
#include <common/system.h>
#include <psbt.h>
#include <script/sign.h>
#include <wallet/message_signing.h>

namespace wallet {

// Signs by handing the key store itself, as the provider of scripts and keys, to shared signing
// routines. Transactions and messages are forwarded in a single call, while a PSBT is walked input
// by input and then output by output. The transaction and PSBT paths both take the chain signing
// flag from the store. Results go into the caller's objects, and the store stays const.
bool LegacyScriptPubKeyMan::SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                       std::map<int, bilingual_str>& input_errors,
                                       std::optional<CAmount>* spent_total) const
{
    return SignTransactionInputs(tx, *this, coins, sighash, input_errors, spent_total, GetChainSigningFlag());
}

MessageSigningResult LegacyScriptPubKeyMan::SignMessageForDestination(MessageSignatureFormat format,
                                                                      const std::string& message,
                                                                      const CTxDestination& dest,
                                                                      std::string& signature) const
{
    if (format == MessageSignatureFormat::LEGACY) return SignMessageLegacy(*this, message, dest, signature);
    // A destination without an output script has no BIP 322 transactions to sign (and no key here).
    if (ScriptForDestination(dest).empty()) return MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE;
    return SignMessageBip322(*this, format, *this, message, dest, signature);
}

std::optional<PsbtErrorCode> LegacyScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                             const PrecomputedTransactionData& txdata,
                                                             int sighash_type, bool sign, bool bip32derivs,
                                                             int* n_signed, bool finalize,
                                                             std::vector<bilingual_str>*) const
{
    if (n_signed) *n_signed = 0;
    const bool chain_flag{GetChainSigningFlag()};
    const CMutableTransaction& tx{*psbt.tx};
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        const PsbtInput& input{psbt.inputs.at(i)};
        if (input.IsFinalized()) continue;
        if (sign && input.sighash_type) {
            const int stored{*input.sighash_type};
            // Without the chain flag the types must be equal: stored 1 against requested 3 ends
            // the call with SighashMismatch. Inputs handled earlier in the loop keep their
            // changes.
            const bool agree{chain_flag ? SighashTypesAgree(stored, sighash_type) : stored == sighash_type};
            if (!agree) return PsbtErrorCode::SighashMismatch;
        }
        if (input.non_witness_utxo) {
            // The index must fall inside the previous transaction: with two outputs, n = 2 is
            // refused.
            if (tx.vin[i].prevout.n >= input.non_witness_utxo->vout.size()) return PsbtErrorCode::MissingInputs;
        } else if (input.witness_utxo.IsNull()) {
            // With neither UTXO form present, the input is passed over without an error and stays
            // uncounted.
            continue;
        }
        const HidingSigningProvider hiding{this, /*hide_secret=*/!sign, /*hide_origin=*/!bip32derivs};
        SignPsbtInput(hiding, psbt, static_cast<int>(i), &txdata, sighash_type, nullptr, finalize);
        // Signing counts only inputs that end up finalized; otherwise each input that gets this
        // far counts. Of three inputs, one already finalized and one lacking a UTXO, a non-signing
        // call reports 1.
        if (n_signed && (!sign || psbt.inputs.at(i).IsFinalized())) ++*n_signed;
    }

    // Outputs need no signature, so secrets stay hidden even when sign is true.
    const HidingSigningProvider public_only{this, /*hide_secret=*/true, /*hide_origin=*/!bip32derivs};
    for (unsigned int i = 0; i < tx.vout.size(); ++i) UpdatePSBTOutput(public_only, psbt, static_cast<int>(i));
    return std::nullopt;
}

} // namespace wallet
