// The coin selection driver: turns the inputs a caller selected by hand and the wallet's available coins into one
// selection that covers a target. It resolves the selected inputs, then, when they do not suffice, walks the
// eligibility filters from strict to lenient, running the selection searches per output type and then over all types
// together, and keeps the result of least waste.
//
// Everything runs under the wallet lock held by the caller (transaction creation); the chain interface calls take the
// node's locks themselves. Failures are errors whose empty text means only that the funds did not suffice; a text is
// specific and travels up unchanged.

#ifndef ORRINDEL_WALLET_COIN_SELECTION_DRIVER_H
#define ORRINDEL_WALLET_COIN_SELECTION_DRIVER_H

#include <consensus/amount.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/coinselection.h>
#include <wallet/output_groups.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;
class CoinControlOptions;
struct AvailableCoinsSet;

/** Weight units: the largest transaction the wallet builds unless the caller sets a smaller limit. */
inline constexpr int32_t WALLET_MAX_TX_WEIGHT{2'392'000};
/** Default of "-walletrejectlongchains": no coin is spent whose mempool chain the node would refuse to extend. */
inline constexpr bool DEFAULT_WALLET_REJECT_LONG_CHAINS{true};

/**
 * The mempool's chain limits as the wallet keeps to them: while "-walletrejectlongchains" is on (its default), a
 * transaction whose unconfirmed ancestors, or their descendants, would break the limits fails with the mempool's
 * text; with it off every transaction passes. tx counts at the larger of its own size and signed_vsize, the size it
 * has once signed (0 for a signed one): the signatures weigh on the ancestor and descendant sizes. A transaction
 * replacing one mempool transaction gets the room that one leaves, as in the mempool. The final check of every send
 * and bump, whether its coins were selected or swept; the node's locks are taken inside.
 */
util::Result<void> CheckWalletChainLimits(interfaces::Chain& chain, const CTransactionRef& tx, int64_t signed_vsize);

/** The inputs a caller selected by hand, resolved into candidates. */
struct PresetInputs {
    std::set<std::shared_ptr<COutput>> coins; //!< one per selected outpoint; the order carries no meaning
    CAmount total_amount{0};                  //!< values when fees come from outputs, else effective values

    void Insert(const std::shared_ptr<COutput>& coin, bool fee_from_outputs);
};

/**
 * The filters automatic selection tries, strictest first, for the mempool's ancestor and descendant count limits
 * (each taken as at least 1): confirmed coins only (foreign ones 6 deep, then 1 deep); then, with
 * spend_zero_conf_change, the wallet's own unconfirmed change in ever longer chains, up to the limits; unconfirmed
 * foreign coins only with use_unsafe_inputs; chains of any length only without reject_long_chains.
 */
std::vector<FilterAttempt> SelectionFilterAttempts(unsigned int ancestor_limit, unsigned int descendant_limit,
                                                   bool spend_zero_conf_change, bool use_unsafe_inputs,
                                                   bool reject_long_chains);

/**
 * Resolves the coin control's selected inputs: their outputs from the wallet's transactions or from the coin control
 * (external inputs), their signed sizes from the coin control's weights or estimated, and the bump fees of their
 * unconfirmed ancestors at the target rate (one question to the node). Fails with "Invalid pre-selected input %s",
 * "Not found pre-selected input %s" or "Not solvable pre-selected input %s".
 */
util::Result<PresetInputs> FetchPreselectedInputs(const CWallet& wallet, const CoinControlOptions& coin_control,
                                                  const SelectionParams& params);

/** The refusal of an input the caller names whose unconfirmed ancestors the node cannot price (their cluster is too
 *  large): paying nothing for them would underpay. */
bilingual_str UnpricedInputError(const COutPoint& outpoint);

/** The bump fee of the inputs a caller names (or reuses), shared ancestors counted once; when the node cannot price
 *  them, the refusal of UnpricedInputError for the first one it cannot price. */
util::Result<CAmount> NamedInputsBumpFee(interfaces::Chain& chain, const std::vector<COutPoint>& outpoints,
                                         const CFeeRate& rate);

/**
 * A selection covering target: the preset coins alone (method "manual") when they cover it, else the preset coins
 * merged with an automatic selection from coins when the coin control allows other inputs, within the weight limit.
 * The automatic selection takes only coins whose spend fits the mempool's chain limits with the preset coins at
 * their signed sizes (unless these alone break the limits), and fails with the text of too long chains when none
 * does. coins may be reordered.
 */
util::Result<SelectionResult> SelectCoinsWithPreset(const CWallet& wallet, AvailableCoinsSet& coins,
                                                    const PresetInputs& preset, CAmount target,
                                                    const CoinControlOptions& coin_control,
                                                    const SelectionParams& params);

/**
 * A selection from coins covering target: the coins are grouped once, then each filter of SelectionFilterAttempts is
 * tried in turn and the first success returned; otherwise the first specific failure, or an empty error. Fails early
 * with "Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be rejected by
 * the mempool" when only coins in too long mempool chains would make up the target, and fails with that text at the
 * end when the coins the filters take make it up only in choices whose chains are too long together. coins may be
 * reordered.
 */
util::Result<SelectionResult> SelectCoinsAutomatically(const CWallet& wallet, AvailableCoinsSet& coins, CAmount target,
                                                       const SelectionParams& params);

/**
 * The least wasteful selection of a single output type under one filter (a specific failure of any type ends the
 * search); when no type succeeds alone and mix_output_types allows it, one selection over all types together. The
 * lists are reordered by the searches.
 */
util::Result<SelectionResult> SelectFromTypedGroups(interfaces::Chain& chain, CAmount target,
                                                    TypedOutputGroups& groups, const SelectionParams& params,
                                                    bool mix_output_types);

/** The orders in which GroupsFittingTogether takes groups. */
enum class FittingOrder : uint8_t {
    largest_first,          //!< by selection amount, largest first
    fewest_ancestors_first, //!< by unconfirmed ancestors (none for confirmed coins), then largest first
};

/**
 * Groups of the list taken in the order (ties by the first coin's outpoint, so that no earlier shuffle decides),
 * each only when the mempool takes a signed spend of its coins together with those of the groups taken before and
 * params.m_beside (which must fit alone), until they cover the target with change; none when they do not cover the
 * target. Asks the mempool at most once per group, and only once something taken or beside is unconfirmed. Any part
 * of what is taken fits too: its ancestors are a part of theirs, and its spend is smaller.
 */
std::optional<GroupPool> GroupsFittingTogether(interfaces::Chain& chain, const GroupPool& groups, CAmount target,
                                               CAmount change_target, FittingOrder order,
                                               const SelectionParams& params);

/**
 * Runs the searches on one list pair within the weight left for inputs: branch and bound (unless the fee comes from
 * the outputs), knapsack, the lowest-weight search (only when the target rate is above three times the long-term
 * rate) and the single random draw. Each success is charged the bump fee its unconfirmed coins need together (one
 * question to the node) and its waste computed; the least waste wins, earlier searches on ties. A success whose
 * signed transaction, with params.m_beside, the mempool would not take (its chains add up past the limits) is
 * dropped; when every success was, the knapsack search runs on GroupsFittingTogether of the
 * positive groups largest first, then, when that finds nothing, fewest ancestors first; when neither covers the
 * target the call fails with the text of too long chains.
 */
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target, GroupLists& groups,
                                                     const SelectionParams& params);

/** The result is a failure with a specific (non-empty) text. */
bool HasSelectionErrorText(const util::Result<SelectionResult>& result);

} // namespace wallet

#endif // ORRINDEL_WALLET_COIN_SELECTION_DRIVER_H
