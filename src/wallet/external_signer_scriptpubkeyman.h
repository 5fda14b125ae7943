// The key manager of a wallet whose private keys stay on an external signing device: a descriptor key manager over
// the public descriptor the device gave, which signs by handing the PSBT to the "-signer" program.

#ifndef ORRINDEL_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
#define ORRINDEL_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H

#include <addresstype.h>
#include <external_signer.h>
#include <script/descriptor.h>
#include <util/result.h>
#include <wallet/descriptor_scriptpubkeyman.h>

#include <memory>
#include <optional>
#include <vector>

namespace wallet {

/**
 * A descriptor key manager whose keys are on a device: it derives scripts and addresses as its base does and
 * differs only in FillPSBT, which asks the device to sign. The wallet makes every descriptor manager of a wallet
 * with WALLET_FLAG_EXTERNAL_SIGNER of this class.
 *
 * Threads: FindSigner, SelectSigner, ShowAddressOnDevice and a signing FillPSBT each run the "-signer" program once
 * and block the calling thread until it exits, with no time limit (the device may wait for its user). They hold no
 * lock of this class while the program runs, so the manager stays usable from other threads meanwhile; callers
 * must not call them on the HTTP event-loop thread, and should hold no wallet lock across them either. Everything
 * else behaves, and locks, as in DescriptorScriptPubKeyMan.
 */
class ExternalSignerScriptPubKeyMan : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;

    /**
     * Installs a descriptor the device gave: stores it with range [0, 0) and next index 0 through batch, then tops
     * up and clears the wallet's blank flag through the same batch. Returns true. Throws std::runtime_error
     * "SetupDescriptor: writing descriptor failed" when the descriptor record is not written, before the top-up
     * (the descriptor stays in memory). The wallet must have WALLET_FLAG_DESCRIPTORS and WALLET_FLAG_EXTERNAL_SIGNER
     * (asserted). Holds m_desc_mutex throughout; runs no program.
     */
    bool SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc);

    /**
     * The one device the "-signer" program lists for the selected network. Errors (untranslated): "restart
     * orrindeld with -signer=<cmd>" when the option is unset, "No external signers found", "More than one external
     * signer found. Please connect only one at a time.". The listing's exceptions pass unchanged.
     */
    static util::Result<ExternalSigner> FindSigner();
    /** FindSigner's device; its error's text is thrown as std::runtime_error. */
    static ExternalSigner SelectSigner();

    /**
     * Asks signer to show dest, which must be one of this manager's, and checks its echo byte for byte. Errors:
     * "Signer returned error: %s", "Signer did not echo address", "Signer echoed unexpected address %s". The
     * program's exceptions pass unchanged.
     */
    util::Result<void> ShowAddressOnDevice(const CTxDestination& dest, const ExternalSigner& signer) const;

    /** Without sign: the base's FillPSBT. With sign: SignWithDevice for this manager alone. n_signed is not
     *  written. */
    std::optional<PsbtErrorCode> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                          int sighash_type = SIGHASH_DEFAULT, bool sign = true,
                                          bool bip32derivs = false, int* n_signed = nullptr, bool finalize = true,
                                          std::vector<bilingual_str>* warnings = nullptr) const override;

    /**
     * Has the device sign for the managers (those of one wallet), running it at most once. Success, the device not
     * run, when none of them owns an input of psbt that is left to sign: each then fills in its public data as its
     * base does without signing (key origins as bip32derivs says). Otherwise warns (log and warnings) that
     * the device cannot make an opt-in signature, finds the device, fills in every manager's public data with key
     * origins (the device finds its inputs by them) and has the device sign, then finalizes when asked.
     * ExternalSignerNotFound when there is no single device, ExternalSignerFailed when it refuses (both logged,
     * psbt unchanged); the program's exceptions (a non-zero exit, say) pass unchanged.
     */
    static std::optional<PsbtErrorCode> SignWithDevice(const std::vector<const ExternalSignerScriptPubKeyMan*>& managers,
                                                       PartiallySignedTransaction& psbt,
                                                       const PrecomputedTransactionData& txdata, int sighash_type,
                                                       bool bip32derivs, bool finalize,
                                                       std::vector<bilingual_str>* warnings);

private:
    /** Some input of psbt not finalized yet spends a script of this manager (its UTXO known). */
    bool OwnsAnInputToSign(const PartiallySignedTransaction& psbt) const;
};

} // namespace wallet

#endif // ORRINDEL_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
