// The wallet's spending commands and the argument readers they share: how a fee is chosen (a confirmation target
// with an estimate mode, or an explicit fee rate), where fee arguments may be given, which old option names are
// refused, how per-input weights reach funding, which outputs pay the fee and how outputs become recipients; and
// the funding of a client-built transaction from an options object (its table and fundrawtransaction are in
// fund.cpp).
//
// The readers keep no state; they run inside a command handler on an RPC worker thread and fail by throwing a
// JSON-RPC error object (kind errors of the JSON values themselves pass through unchanged).

#ifndef ORRINDEL_WALLET_RPC_SPEND_H
#define ORRINDEL_WALLET_RPC_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <json/json_value.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <wallet/create_transaction.h>
#include <wallet/payment_recipient.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet {

class CWallet;
class CoinControlOptions;
class WalletFileFullError;

/**
 * Writes the fee choice into coin_control. An explicit fee_rate (token/vB, three decimals, whose integer is the
 * rate per kvB) excludes conf_target and any estimate_mode but "unset"; it sets m_override_fee_rate when override
 * is true and m_signal_replaceable to true when still unset. Without one, estimate_mode then conf_target (1 to the
 * chain's highest estimate horizon) are stored. -8 for the conflicts and bad mode or target, -3 for a bad rate.
 * The wallet must have a chain.
 */
void ApplyFeeArguments(const CWallet& wallet, CoinControlOptions& coin_control, const JsonValue& conf_target,
                       const JsonValue& estimate_mode, const JsonValue& fee_rate, bool override_min_fee);

/**
 * Moves the positional fee arguments into options (which must be an object) unless options already carry them,
 * refusing them in both places, then insists that a target travels with a mode other than "unset" and the reverse.
 */
void ReadFeeInstructions(const JsonValue& conf_target, const JsonValue& estimate_mode, const JsonValue& fee_rate,
                         JsonValue& options);

/** Refuses "input_weights" in options; otherwise, for non-empty inputs, puts "input_weights" with a copy of every
 *  input object that has a "weight". */
void RejectOptionsInputWeights(const JsonValue& inputs, JsonValue& options);

/** Refuses the first camel-case option name present (presence counts, even with a null value). */
void RejectCamelCaseOptions(const JsonValue& options);

/**
 * The output positions that pay the fee: each element is a position or a destination text (its first occurrence
 * in destinations). A null value is the empty set. Checks run duplicate, negative, too large, in that order.
 */
std::set<int> ReadSubtractFeeOutputs(const JsonValue& subtract_fee_outputs,
                                     const std::vector<std::string>& destinations);

/** One recipient per output, in order, the fee subtracted from those whose position is in subtract_fee_outputs. */
std::vector<PaymentRecipient> BuildPaymentRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                                     const std::set<int>& subtract_fee_outputs);

/** The RPC error (-4 with its text) that answers a send whose transaction or change address the wallet file had no
 *  room for. */
JsonValue WalletFileFullAnswer(const WalletFileFullError& error);

/**
 * The common tail of the send commands: -13 for a locked encrypted wallet, -4 for one without private keys, then
 * the recipients in a fresh random order, a signed transaction from CreateTransactionBestOf (-6 with its error text,
 * -4 when the wallet file had no room for its change address) committed with the annotations. The txid, or
 * {"txid", "fee_reason"} when verbose. Wallet lock held.
 */
JsonValue CreateAndCommitPayment(CWallet& wallet, const CoinControlOptions& coin_control,
                                 std::vector<PaymentRecipient>& recipients,
                                 std::map<std::string, std::string> annotations, bool verbose);

/** Help entries of the fee arguments every spending command shares. */
RPCArg ConfTargetArg();
RPCArg EstimateModeArg();
RPCArg FeeRateArg();

/** What the funding options ask of the funding step itself, beside the coin control they fill. */
struct FundingChoices {
    std::optional<unsigned int> change_pos; //!< empty: the wallet picks the change position
    bool lock_inputs{false};                //!< lock every spent output in memory afterwards
};

/**
 * Reads a funding command's options (null, a Bool meaning "includeWatching", or an object checked strictly against
 * the funding option table, nulls allowed) into coin_control, including "solving_data", "input_weights" and
 * "max_tx_weight"; recipient_count bounds the change position. Throws JSON-RPC errors; coin_control keeps what was
 * set before the failing check. No lock needed, nothing in the wallet changes.
 */
FundingChoices ReadFundOptions(const CWallet& wallet, const JsonValue& options, size_t recipient_count,
                               CoinControlOptions& coin_control, bool override_min_fee);

/**
 * Funds tx (which must have no outputs: recipients become them) after the wallet caught up with the node: the
 * options through ReadFundOptions, -8 "TX must have at least one output" without recipients, then
 * FundTransactionInputs on a copy of coin_control (-4 with its message). override_min_fee makes an explicit
 * "fee_rate" forced. A change address that the wallet file had no room for answers -4 full_disk_answer, or the
 * sending commands' SEND_NOT_STORED_ERROR when that is null. Takes the wallet lock only inside the funding step.
 */
CreatedTransaction FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                   const std::vector<PaymentRecipient>& recipients, const JsonValue& options,
                                   CoinControlOptions& coin_control, bool override_min_fee,
                                   const char* full_disk_answer = nullptr);

/**
 * FundTransaction without its wait for the chain, for a caller that waited first and then holds the wallet lock
 * from coin selection through the commit: a wait under that lock would stall the very validation callbacks it
 * waits for whenever a block arrived after the caller's own wait.
 */
CreatedTransaction FundSyncedTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<PaymentRecipient>& recipients, const JsonValue& options,
                                         CoinControlOptions& coin_control, bool override_min_fee,
                                         const char* full_disk_answer = nullptr);

/** The help entries that every funding command lists after its own options: "conf_target", "estimate_mode",
 *  "replaceable" and "solving_data". */
std::vector<RPCArg> FundOptionsDoc();

/** The help entry of a funding option that several funding commands describe alike: "add_inputs" (the form of
 *  the commands that create the transaction), "include_unsafe", "minconf", "maxconf", "changeAddress",
 *  "changePosition", "change_type", "lockUnspents", "feeRate" or "max_tx_weight" (any other name fails the internal
 *  check). */
RPCArg SharedFundingOptionDoc(std::string_view name);

/** Adds inputs and change to a client-built transaction, unsigned. */
RPCHelpMan fundrawtransaction();

/** Pays one address from the wallet's own coins. */
RPCHelpMan sendtoaddress();
/** Pays several addresses in one transaction. */
RPCHelpMan sendmany();

/** The two forms of one member of an "outputs" argument: an address with its amount, or "data" with hex bytes. */
std::vector<RPCArg> OutputsArgumentDoc();

/**
 * Finishes a funded transaction: the anti-fee-sniping lock time unless options hold "locktime", the wallet's
 * PSBT fill (first without signing, then signing, collecting its warnings), finalisation, and the commit of a
 * complete transaction unless "psbt" is true or "add_to_wallet" false. The result holds "warnings" when there are
 * any, "psbt" when not committed (or asked for), "txid" and, for one not committed, "hex" when complete, and
 * "complete". tx may receive a lock time. Throws the JSON error of a signing failure, -4 with the mempool's text
 * when the complete transaction breaks its chain limits (CheckWalletChainLimits) and std::runtime_error when the
 * commit cannot be written.
 *
 * locked: the coins the caller locked for "lock_unspents" (in memory) that were not locked before; they are unlocked
 * again when the finish throws, so that a refused send leaves its coins as they were.
 *
 * Takes the wallet lock for the whole finish; a caller that selected the coins itself holds it already from the
 * selection on, so that no other spend can pick the same coins before this one is committed.
 */
JsonValue BuildSendResult(const std::shared_ptr<CWallet>& wallet, const JsonValue& options, CMutableTransaction& tx,
                          const std::vector<COutPoint>& locked = {});

/** Appends FundOptionsDoc, its "conf_target" and "estimate_mode" marked as also given positionally, as "send" and
 *  "sendall" take them. */
void AppendSendFundOptionsDoc(std::vector<RPCArg>& options);

/** The options "locktime", "lock_unspents" and "psbt" that "send" and "sendall" list in this order. */
std::vector<RPCArg> SendFinishOptionsDoc();

/** The result shared by "send" and "sendall": the keys BuildSendResult may return. */
RPCResult SendResultDoc();

/** Pays outputs from the wallet's coins or given inputs; signs, commits or hands back a PSBT. */
RPCHelpMan send();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_SPEND_H
