#ifndef ORRINDEL_WALLET_FEEBUMPER_H
#define ORRINDEL_WALLET_FEEBUMPER_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <script/sigchecker.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wallet::feebumper {

/**
 * The signatures a verification accepted, in weight units: a legacy signature counts 4 and weighs 4 per byte, a
 * witness signature counts 1 and weighs 1 per byte. Replacing every counted signature by a largest-size one adds
 * count x 72 - weight to the input's weight. Zero it before use.
 */
struct SignatureWeightTally {
    int32_t m_signature_count{0};
    int64_t m_signature_weight{0};
};

/**
 * Verifies an input's present scripts through the transaction's real checker, which decides every check, and adds
 * each ECDSA signature it accepts to a tally: the weight the input has once re-signed by whoever owns it. Both the
 * wrapped checker and the tally belong to the caller and must outlive this checker; one verification, one thread.
 */
class SignatureWeightChecker : public DeferringSignatureChecker
{
public:
    SignatureWeightChecker(const BaseSignatureChecker& checker, SignatureWeightTally& tally)
        : DeferringSignatureChecker{checker}, m_tally{tally}
    {
    }

    /** The wrapped checker's answer; an accepted signature is counted by its signature version. Throws
     *  NonFatalCheckError for an accepted ECDSA check under a taproot version, which no script can ask for. */
    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                       const CScript& script_code, SigVersion sigversion, bool unified) const override;
    /** The wrapped checker's answer; a 20-byte program with two witness elements also counts the first one when
     *  the wrapped checker accepts it as a witness ECDSA signature under the second. */
    bool CheckModernSpend(std::span<const unsigned char> program, const WitnessElements& witness,
                          uint32_t flags) const override;

private:
    SignatureWeightTally& m_tally;
};

} // namespace wallet::feebumper

namespace wallet {
class CWallet;
class CWalletTx;
class CoinControlOptions;
} // namespace wallet

namespace wallet::feebumper {

/** Why a bump operation stopped; the caller reports the first message of its error list. */
enum class FeeBumpResult {
    Ok = 0,
    InvalidAddressOrKey = 1, //!< the transaction is not a wallet transaction
    InvalidRequest = 2,      //!< kept for the callers' error mapping; never produced here
    InvalidParameter = 3,    //!< conflicting options, bad change index, descendants, no recipient, fee too low
    WalletError = 4,         //!< not replaceable, an input already spent, fee checks, creation, a refused broadcast
    MiscError = 5,           //!< a commit that cannot proceed
};

/** Whether the wallet transaction may be replaced at all: no live spender in the wallet or the mempool, not mined or
 *  block-conflicted, not replaced already, and (with require_own_inputs) every input the wallet's. Appends one
 *  message on refusal. Wallet lock held. */
FeeBumpResult CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_own_inputs,
                                     std::vector<bilingual_str>& errors);

/** A wallet transaction that CheckBumpPreconditions accepts with own inputs required. Takes the wallet lock. */
bool CanBumpTransaction(const CWallet& wallet, const Txid& txid);

/**
 * Builds the unsigned replacement of txid: every old input kept (inputs the wallet cannot sign become external inputs
 * with an estimated signed weight), confirmed wallet inputs added as needed, the old outputs or the given ones, the
 * change rebuilt (original_change_index names the old output to recycle), the old lock time kept when an old input's
 * sequence is below the final one (else the builder's own draw). The fee rate is the caller's explicit one,
 * checked against the mempool minimum, the old fee plus the relay increment, the required fee and -maxtxfee, or else
 * one above the old rate. The replacement built must then pay a rate of its own, at its estimated signed size, above
 * the old transaction's own rate, and meet the node's fee rules for a replacement over what it replaces as the node
 * counts their fees (Chain::checkReplacementFees); each refusal is WalletError with "Unable to create transaction. "
 * and the reason. Empties errors (after the option conflict check, which keeps earlier messages) and appends one on
 * failure. old_fee is written once the preconditions pass, new_fee and mtx only on success. Takes the wallet lock.
 */
FeeBumpResult BuildFeeBumpTransaction(CWallet& wallet, const Txid& txid, const CoinControlOptions& coin_control,
                                      std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                      CMutableTransaction& mtx, bool require_own_inputs,
                                      const std::vector<CTxOut>& outputs,
                                      std::optional<uint32_t> original_change_index);

/** Signs mtx in place: through two partially signed fills on an external-signer wallet, else with the wallet's keys.
 *  False when signing fails or the result is incomplete. Takes the wallet lock. */
bool SignBumpedTransaction(CWallet& wallet, CMutableTransaction& mtx);

/**
 * Stores and broadcasts the signed replacement (consumed) with the old record's annotations plus "replaces_txid",
 * and marks the old record "replaced_by_txid". MiscError without a message when errors is not empty. A replacement
 * the mempool's chain limits refuse (CheckWalletChainLimits), or that the node refuses at the broadcast for any
 * reason but its mempool's minimum fee, a full mempool or a lock time not reached yet (CWallet::CommitReplacement),
 * is WalletError with "Unable to create transaction. " and the node's text, and nothing stays stored or is marked.
 * A broadcast deferred for those reasons, or a failed mark, still answers Ok with its message appended.
 * bumped_txid is written on success. The wallet's commit exceptions pass through. Takes the wallet lock.
 */
FeeBumpResult CommitBumpedTransaction(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx,
                                      std::vector<bilingual_str>& errors, Txid& bumped_txid);

/** The input's weight as it stands: four units per byte of its non-witness form plus its witness stack's size. */
int64_t TransactionInputWeight(const CTxIn& txin);

} // namespace wallet::feebumper

#endif // ORRINDEL_WALLET_FEEBUMPER_H
