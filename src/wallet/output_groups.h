// The groups coin selection picks from: the wallet's available coins turned into output groups (one per coin, or
// per output script when partial spends are avoided) and sorted, for each eligibility filter of a selection run,
// into the lists of the groups that filter accepts.

#ifndef ORRINDEL_WALLET_OUTPUT_GROUPS_H
#define ORRINDEL_WALLET_OUTPUT_GROUPS_H

#include <wallet/coinselection.h>

#include <cstddef>
#include <map>
#include <vector>

namespace wallet {

class CWallet;
struct AvailableCoinsSet;

/** Groups of coins paid to one script hold at most this many coins; the next coin starts a new group. */
inline constexpr size_t OUTPUT_GROUP_MAX_ENTRIES{100};

/** One step of a selection run: the groups a filter accepts, and whether output types may be combined when no single
 *  type succeeds under it. */
struct FilterAttempt {
    EligibilityFilter filter;
    bool mix_output_types{false};
};

/** The groups each filter accepted; a filter that accepted none has no entry. */
using FilteredGroups = std::map<EligibilityFilter, TypedOutputGroups>;

/**
 * Groups the available coins once for every filter of attempts. Per coin (the chain's mempool is asked once per
 * coin for its ancestors and descendants) unless params.m_group_by_destination: then the coins of one output script
 * and type form groups of at most OUTPUT_GROUP_MAX_ENTRIES, whose last group (when there are several) is used only
 * under filters allowing partial groups, and only coins of a positive effective value reach the positive lists; each
 * coin must then have an effective value. Groups no filter accepted are appended to discarded. Wallet lock held.
 */
FilteredGroups GroupAvailableCoins(const CWallet& wallet, const AvailableCoinsSet& coins,
                                   const SelectionParams& params, const std::vector<FilterAttempt>& attempts,
                                   std::vector<OutputGroup>& discarded);
/** The same, dropping the discarded groups. */
FilteredGroups GroupAvailableCoins(const CWallet& wallet, const AvailableCoinsSet& coins,
                                   const SelectionParams& params, const std::vector<FilterAttempt>& attempts);

} // namespace wallet

#endif // ORRINDEL_WALLET_OUTPUT_GROUPS_H
