// Building a new wallet transaction: from a list of recipients and the coin-control options, the change script and
// type, the coin-selection parameters, the selection itself, the layout of outputs and inputs, the fee settlement
// (surplus into change, or the fee taken out of chosen outputs), sequences, lock time and, when asked, signatures.
// Nothing is stored or broadcast here: committing belongs to the wallet core.
//
// CreateTransactionBestOf is the entry point of every sending path: it validates the recipients and, when partial
// spends were not avoided, tries again while avoiding them and keeps that version when it costs at most
// "-maxapsfee" more. FundTransactionInputs completes a transaction built by a client.

#ifndef ORRINDEL_WALLET_CREATE_TRANSACTION_H
#define ORRINDEL_WALLET_CREATE_TRANSACTION_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <util/result.h>
#include <wallet/payment_recipient.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace wallet {

class CWallet;
class CoinControlOptions;

/** Weight units: the smallest transaction weight limit a caller may ask coin selection to keep to. */
inline constexpr int32_t MIN_SELECTION_TX_WEIGHT{260};

/** A successfully created transaction. */
struct CreatedTransaction {
    CTransactionRef tx;                     //!< signed when signing was asked for
    CAmount fee{0};                         //!< value of the selected inputs minus the sum of all outputs
    FeeCalculationInfo fee_calc;            //!< how the fee rate was chosen
    std::optional<unsigned int> change_pos; //!< index of the change output in tx; empty without change output
    int64_t vsize{-1};                      //!< the virtual size its fee was set for: the estimated signed size
};

/** Serialized size of the output paying the recipient's amount to its destination's script. */
int64_t RecipientOutputSize(const PaymentRecipient& recipient);

/** The recipient's output is dust at the given rate. */
bool IsDustRecipient(const PaymentRecipient& recipient, const CFeeRate& dust_feerate);

/** Every transaction pays the chain at least one token per 12 virtual bytes (rounded down): fee below that for a
 *  transaction of vsize fails with the text that names the total it must pay. Shared by every sending path. */
util::Result<void> CheckChainMinimumFee(CAmount fee, int64_t vsize);

/**
 * Builds one transaction paying the recipients (at least one, none negative: the caller checks) under the coin
 * control. change_pos empty places the change at random. Unsigned unless sign; the weight check then uses the
 * estimated signed weight. Commits the change reservation only on success. A transaction that needs change whose
 * address the wallet file had no room for throws WalletFileFullError with SEND_NOT_STORED_ERROR, as its commit
 * would; so do the two functions below, which create through it. Wallet lock held.
 */
util::Result<CreatedTransaction> CreateTransactionInternal(CWallet& wallet,
                                                           const std::vector<PaymentRecipient>& recipients,
                                                           std::optional<unsigned int> change_pos,
                                                           const CoinControlOptions& coin_control, bool sign);

/**
 * Checks the recipients, then creates the transaction; when partial spends were not avoided and the fee was above 0,
 * a second attempt avoiding them (paying change to the first attempt's change address) is kept when its fee is at
 * most the first plus the wallet's "-maxapsfee" (negative: no second attempt). Takes the wallet lock.
 */
util::Result<CreatedTransaction> CreateTransactionBestOf(CWallet& wallet,
                                                         const std::vector<PaymentRecipient>& recipients,
                                                         std::optional<unsigned int> change_pos,
                                                         const CoinControlOptions& coin_control, bool sign);

/**
 * Completes the client-built tx (which must have no outputs; recipients are its outputs) without signing: its inputs
 * become the coin control's pre-selected inputs, first and in order with their sequences and scripts, its lock time
 * and version are kept, and the wallet adds inputs and change. With lock_inputs every input of the result is locked
 * in memory. Takes the wallet lock.
 */
util::Result<CreatedTransaction> FundTransactionInputs(CWallet& wallet, const CMutableTransaction& tx,
                                                       const std::vector<PaymentRecipient>& recipients,
                                                       std::optional<unsigned int> change_pos, bool lock_inputs,
                                                       CoinControlOptions& coin_control);

/**
 * Gives a client-built transaction the anti-fee-sniping lock time when every input signals either the replaceable
 * or the non-final sequence; a transaction without inputs keeps its lock time. Takes the wallet lock.
 */
void SetAntiFeeSnipingIfUnset(const CWallet& wallet, CMutableTransaction& tx);

} // namespace wallet

#endif // ORRINDEL_WALLET_CREATE_TRANSACTION_H
