// Signing by the wallet: whole transactions spending its outputs (a descriptor wallet signs them in one pass with
// the merged signing data of all its descriptor managers), partially signed transactions, messages, and showing an
// address on an external signer.

#include <wallet/wallet.h>

#include <coins.h>
#include <common/system.h>
#include <external_signer.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/external_signer_scriptpubkeyman.h>

namespace wallet {

bool CWallet::SignWalletTransaction(CMutableTransaction& tx) const
{
    std::lock_guard lock{m_wallet_mutex};
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& input : tx.vin) {
        const auto parent{mapWallet.find(input.prevout.hash)};
        if (parent == mapWallet.end() || input.prevout.n >= parent->second.tx->vout.size()) return false;
        const CWalletTx& wtx{parent->second};
        const auto* confirmed{std::get_if<TxStateConfirmed>(&wtx.m_state)};
        coins[input.prevout] = Coin{wtx.tx->vout[input.prevout.n], confirmed ? confirmed->confirmed_block_height : 0,
                                    wtx.IsCoinBase()};
    }
    std::map<int, bilingual_str> input_errors;
    return SignTransactionWithCoins(tx, coins, SIGHASH_DEFAULT, input_errors, nullptr);
}

bool CWallet::SignTransactionWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                       std::map<int, bilingual_str>& input_errors,
                                       std::optional<CAmount>* spent_total) const
{
    std::lock_guard lock{m_wallet_mutex};
    // One provider for all descriptor managers: an input whose script needs data of two managers, and a
    // transaction spending coins of several, is signed in a single pass.
    FlatSigningProvider merged;
    bool any_descriptor{false};
    std::vector<CScript> scripts;
    scripts.reserve(coins.size());
    for (const auto& [outpoint, coin] : coins) scripts.push_back(coin.out.scriptPubKey);
    for (ScriptPubKeyMan* manager : AllScriptPubKeyMans()) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        if (!desc_spkm) continue;
        any_descriptor = true;
        if (auto provider{desc_spkm->SigningProviderForScripts(scripts, /*include_private=*/true)}) {
            merged.MergeFrom(std::move(*provider));
        }
    }
    if (any_descriptor) {
        return SignTransactionInputs(tx, merged, coins, sighash, input_errors, spent_total, GetChainSigningFlag());
    }
    for (ScriptPubKeyMan* manager : AllScriptPubKeyMans()) {
        if (manager->SignInputs(tx, coins, sighash, input_errors, spent_total)) return true;
    }
    return false;
}

std::optional<PsbtErrorCode> CWallet::FillPartiallySignedTx(PartiallySignedTransaction& psbt, bool& complete,
                                                            int sighash_type, bool sign, bool bip32derivs,
                                                            int* n_signed, bool finalize,
                                                            std::vector<bilingual_str>* warnings) const
{
    if (n_signed) *n_signed = 0;
    std::lock_guard lock{m_wallet_mutex};
    const CMutableTransaction& tx{*psbt.tx};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        PsbtInput& input{psbt.inputs.at(i)};
        if (input.IsFinalized()) continue;
        if (input.non_witness_utxo) continue;
        const auto parent{mapWallet.find(tx.vin[i].prevout.hash)};
        if (parent != mapWallet.end()) input.non_witness_utxo = parent->second.tx;
    }

    std::vector<CTxOut> spent(tx.vin.size());
    std::vector<bool> have(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) have[i] = psbt.InputUtxo(spent[i], static_cast<int>(i));

    if (sign && HaveChain()) {
        std::map<COutPoint, Coin> missing;
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            if (!have[i]) missing.emplace(tx.vin[i].prevout, Coin{});
        }
        if (!missing.empty()) {
            chain().lookupCoins(missing);
            for (size_t i = 0; i < tx.vin.size(); ++i) {
                if (have[i]) continue;
                const auto found{missing.find(tx.vin[i].prevout)};
                if (found == missing.end() || found->second.IsSpent()) continue;
                spent[i] = found->second.out;
                psbt.inputs[i].witness_utxo = found->second.out;
                have[i] = true;
            }
        }
    }

    PrecomputedTransactionData txdata;
    if (std::find(have.begin(), have.end(), false) != have.end()) {
        if (sign) return PsbtErrorCode::MissingInputs;
    } else {
        txdata.Prepare(tx, std::move(spent), /*force=*/true);
    }

    // The signer managers of a wallet share one device: it signs once for all of them, after the others.
    std::vector<const ExternalSignerScriptPubKeyMan*> signer_managers;
    for (ScriptPubKeyMan* manager : AllScriptPubKeyMans()) {
        if (sign) {
            if (const auto* signer_spkm{dynamic_cast<const ExternalSignerScriptPubKeyMan*>(manager)}) {
                signer_managers.push_back(signer_spkm);
                continue;
            }
        }
        int manager_signed{0};
        if (const auto error{manager->FillPSBT(psbt, txdata, sighash_type, sign, bip32derivs, &manager_signed,
                                               finalize, warnings)}) {
            return error;
        }
        if (n_signed) *n_signed += manager_signed;
    }
    if (!signer_managers.empty()) {
        if (const auto error{ExternalSignerScriptPubKeyMan::SignWithDevice(signer_managers, psbt, txdata,
                                                                            sighash_type, bip32derivs, finalize,
                                                                            warnings)}) {
            return error;
        }
    }

    DropUnneededNonWitnessUtxos(psbt, sighash_type);

    complete = true;
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        complete &= psbt.inputs[i].IsFinalized() &&
                    PsbtInputIsSignedAndVerified(psbt, static_cast<unsigned int>(i), &txdata);
    }
    return std::nullopt;
}

MessageSigningResult CWallet::SignMessageWithKey(MessageSignatureFormat format, const std::string& message,
                                                 const CTxDestination& dest, std::string& signature) const
{
    const CScript script{ScriptForDestination(dest)};
    std::lock_guard lock{m_wallet_mutex};
    SigningState state;
    for (const auto& [id, manager] : m_spk_managers) {
        if (manager->CanProvideFor(script, state)) {
            return manager->SignMessageForDestination(format, message, dest, signature);
        }
    }
    return MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE;
}

util::Result<void> CWallet::ShowAddressOnSigner(const CTxDestination& dest) const
{
    // Only the choice of the manager needs the wallet lock. The program runs without it: the device may wait for
    // its user for minutes, or hang, and every other command on this wallet must still be answered meanwhile.
    // Managers live as long as the wallet, so the pointer stays good once the lock is released.
    const ExternalSignerScriptPubKeyMan* signer_spkm{nullptr};
    {
        std::lock_guard lock{m_wallet_mutex};
        for (ScriptPubKeyMan* manager : ScriptPubKeyMansForScript(ScriptForDestination(dest))) {
            signer_spkm = dynamic_cast<const ExternalSignerScriptPubKeyMan*>(manager);
            if (signer_spkm) break;
        }
    }
    if (!signer_spkm) return util::ResultError{_("There is no ScriptPubKeyManager for this address")};
    const ExternalSigner signer{ExternalSignerScriptPubKeyMan::SelectSigner()};
    return signer_spkm->ShowAddressOnDevice(dest, signer);
}

bool CWallet::CanGrindSignatures() const
{
    return !IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER);
}

} // namespace wallet
