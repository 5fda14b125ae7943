#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <common/system.h>
#include <json/json_value.h>
#include <key_io.h>
#include <logging.h>
#include <psbt.h>
#include <script/signingprovider.h>
#include <textformat.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <string>
#include <utility>

namespace wallet {

bool ExternalSignerScriptPubKeyMan::SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc)
{
    std::lock_guard lock{m_desc_mutex};
    assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    assert(m_storage.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));

    m_wallet_descriptor = WalletDescriptor{std::shared_ptr<Descriptor>{std::move(desc)}, GetTimeSeconds(),
                                           /*range_start=*/0, /*range_end=*/0, /*next_index=*/0};
    if (!batch.StoreDescriptor(ManagerId(), m_wallet_descriptor)) {
        throw WalletWriteError("SetupDescriptor: writing descriptor failed");
    }
    TopUpWithDB(batch, 0);
    m_storage.ClearBlankFlag(batch);
    return true;
}

util::Result<ExternalSigner> ExternalSignerScriptPubKeyMan::FindSigner()
{
    // Read at each use, as "enumeratesigners" does: the option names the program, the selected chain its network.
    const std::string command{g_args_manager.GetStringOption("-signer", "")};
    if (command.empty()) {
        return util::ResultError{bilingual_str::FromPlainText("restart orrindeld with -signer=<cmd>")};
    }
    std::vector<ExternalSigner> signers;
    ExternalSigner::EnumerateSigners(command, signers, ChainTypeName(CurrentChainParams().GetNetworkType()));
    if (signers.empty()) return util::ResultError{bilingual_str::FromPlainText("No external signers found")};
    if (signers.size() > 1) {
        return util::ResultError{bilingual_str::FromPlainText(
            "More than one external signer found. Please connect only one at a time.")};
    }
    return std::move(signers.front());
}

ExternalSigner ExternalSignerScriptPubKeyMan::SelectSigner()
{
    auto signer{FindSigner()};
    if (!signer) throw std::runtime_error(util::ResultErrorText(signer).untranslated);
    return std::move(*signer);
}

util::Result<void> ExternalSignerScriptPubKeyMan::ShowAddressOnDevice(const CTxDestination& dest,
                                                                      const ExternalSigner& signer) const
{
    // Everything the device needs is copied out under the manager's lock (inside SolvingProviderFor) before the
    // program runs: the user may take minutes to look at the device.
    const CScript script{ScriptForDestination(dest)};
    const std::unique_ptr<SigningProvider> provider{SolvingProviderFor(script)};
    const FlatSigningProvider nothing_known;
    const std::string descriptor{
        InferDescriptorFromScript(script, provider ? *provider : static_cast<const SigningProvider&>(nothing_known))
            ->ToText()};

    const JsonValue reply{signer.ShowAddress(descriptor)};
    if (const JsonValue& error{reply.LookupKey("error")}; error.IsString()) {
        return util::ResultError{textformat::FormatBilingual(_("Signer returned error: %s"), error.get_str())};
    }
    const JsonValue& echoed{reply.LookupKey("address")};
    if (!echoed.IsString()) return util::ResultError{_("Signer did not echo address")};
    // Byte for byte: a device that shows another spelling of the address has not shown what the wallet hands out.
    if (echoed.get_str() != EncodeAddress(dest)) {
        return util::ResultError{textformat::FormatBilingual(_("Signer echoed unexpected address %s"), echoed.get_str())};
    }
    return {};
}

namespace {

/** Longest part of a signer's failure text that reaches the log. */
constexpr size_t MAX_LOGGED_SIGNER_FAILURE{200};

/** The first line of a signer failure, cut to MAX_LOGGED_SIGNER_FAILURE characters ("..." marks a cut). */
std::string LoggedSignerFailure(const std::string& failure)
{
    std::string line{failure.substr(0, failure.find('\n'))};
    if (line.size() > MAX_LOGGED_SIGNER_FAILURE) line = line.substr(0, MAX_LOGGED_SIGNER_FAILURE) + "...";
    return line;
}

} // namespace

std::optional<PsbtErrorCode> ExternalSignerScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                                     const PrecomputedTransactionData& txdata,
                                                                     int sighash_type, bool sign, bool bip32derivs,
                                                                     int* n_signed, bool finalize,
                                                                     std::vector<bilingual_str>* warnings) const
{
    if (!sign) {
        return DescriptorScriptPubKeyMan::FillPSBT(psbt, txdata, sighash_type, /*sign=*/false, bip32derivs, n_signed,
                                                   finalize, /*warnings=*/nullptr);
    }
    return SignWithDevice({this}, psbt, txdata, sighash_type, bip32derivs, finalize, warnings);
}

bool ExternalSignerScriptPubKeyMan::OwnsAnInputToSign(const PartiallySignedTransaction& psbt) const
{
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        if (psbt.inputs[i].IsFinalized()) continue;
        CTxOut utxo;
        if (psbt.InputUtxo(utxo, static_cast<int>(i)) && IsMine(utxo.scriptPubKey) != ISMINE_NO) return true;
    }
    return false;
}

std::optional<PsbtErrorCode> ExternalSignerScriptPubKeyMan::SignWithDevice(
    const std::vector<const ExternalSignerScriptPubKeyMan*>& managers, PartiallySignedTransaction& psbt,
    const PrecomputedTransactionData& txdata, int sighash_type, bool bip32derivs, bool finalize,
    std::vector<bilingual_str>* warnings)
{
    // Nothing of these managers is left to sign: the device is not bothered, and it is no failure (a PSBT may well
    // spend coins of other wallets). The managers fill in their public data as without signing.
    if (std::none_of(managers.begin(), managers.end(),
                     [&](const ExternalSignerScriptPubKeyMan* manager) { return manager->OwnsAnInputToSign(psbt); })) {
        for (const ExternalSignerScriptPubKeyMan* manager : managers) {
            if (const auto error{manager->DescriptorScriptPubKeyMan::FillPSBT(
                    psbt, txdata, sighash_type, /*sign=*/false, bip32derivs, /*n_signed=*/nullptr, finalize,
                    /*warnings=*/nullptr)}) {
                return error;
            }
        }
        return std::nullopt;
    }

    // The signing path reads nothing of the managers: no lock of them is taken while the program runs.
    if (GetChainSigningFlag()) {
        const bilingual_str warning{bilingual_str::FromLiteral(
            _("External signer cannot produce an opt-in signature. Signing under the legacy rules, so this "
              "transaction carries no replay protection."))};
        LogWarning("%s\n", warning.untranslated);
        if (warnings) warnings->push_back(warning);
    }

    const auto signer{FindSigner()};
    if (!signer) {
        LogWarning("%s", util::ResultErrorText(signer).untranslated);
        return PsbtErrorCode::ExternalSignerNotFound;
    }
    // The device finds its inputs by their key origins, which a PSBT made elsewhere (its inputs carrying only their
    // UTXOs) lacks: every manager's public data goes into one request, so that the device, run once, sees each
    // input of the wallet whichever branch it pays. The request gets the origins whatever the caller chose, since
    // the device's reply replaces the whole PSBT; a refusal leaves the caller's PSBT as it was.
    PartiallySignedTransaction request{psbt};
    for (const ExternalSignerScriptPubKeyMan* manager : managers) {
        if (const auto error{manager->DescriptorScriptPubKeyMan::FillPSBT(
                request, txdata, sighash_type, /*sign=*/false, /*bip32derivs=*/true, /*n_signed=*/nullptr,
                /*finalize=*/false, /*warnings=*/nullptr)}) {
            return error;
        }
    }
    std::string failure;
    if (!signer->SignPsbt(request, failure)) {
        // The failure may carry the device's own reply or the whole PSBT: the log keeps one short line of it.
        LogWarning("Failed to sign: %s\n", LoggedSignerFailure(failure));
        return PsbtErrorCode::ExternalSignerFailed;
    }
    psbt = std::move(request);
    // An input the device left unsigned simply stays unfinalized; the caller sees that in the PSBT.
    if (finalize) FinalizePsbt(psbt);
    return std::nullopt;
}

} // namespace wallet
