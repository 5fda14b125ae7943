// The groups coin selection picks from: the wallet's available coins turned into output groups (one per coin, or
// per output script when partial spends are avoided) and sorted, for each eligibility filter of a selection run,
// into the lists of the groups that filter accepts.

#ifndef ORRINDEL_WALLET_OUTPUT_GROUPS_H
#define ORRINDEL_WALLET_OUTPUT_GROUPS_H

#include <wallet/coinselection.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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
 * The available coins grouped once for a selection run, before any filter is applied: the groups in one store that
 * every filter's lists share, and for each group its output type, the lists it goes into when a filter accepts it, and
 * whether it is the partial group of its script. Groups share the coins of the available set, which must outlive them.
 */
struct GroupedCoins {
    struct Entry {
        uint32_t position; //!< the group's position in the store
        OutputType type;
        // The group's GroupEligibility, kept here so that filtering reads no group; its fields are laid out among
        // the others so that an entry takes 32 bytes, filtering reading every entry once per filter and list kind.
        int32_t min_depth;
        bool all_mine;
        bool positive; //!< enters the positive lists (its selection amount is above 0)
        bool mixed;    //!< enters the mixed lists
        bool partial;  //!< the last of several groups of one script: only for filters allowing partial groups
        uint64_t ancestor_count;
        uint64_t max_descendant_count;

        GroupEligibility Eligibility() const { return {min_depth, all_mine, ancestor_count, max_descendant_count}; }
    };
    static_assert(sizeof(Entry) <= 32);
    std::shared_ptr<GroupStore> store{std::make_shared<GroupStore>()};
    std::vector<Entry> entries; //!< in the order the groups enter the lists

    const OutputGroup& Group(const Entry& entry) const { return store->Group(entry.position); }
    static bool Accepts(const Entry& entry, const EligibilityFilter& filter)
    {
        return entry.Eligibility().IsEligible(filter) & (!entry.partial | filter.allow_partial_groups);
    }
    /** Adds a group to the store and its entry after the others; a group of no amount enters no positive list. */
    void Add(OutputGroup group, OutputType type, bool positive, bool mixed, bool partial);
    /** Adds the group of the one coin, entering the positive (when of an amount above 0) and mixed lists and whole,
     *  as Add of that group would; made in the store, pricing each input size once per long-term rate. */
    void AddCoin(const SelectionParams& params, const std::shared_ptr<COutput>& coin, uint64_t ancestors,
                 uint64_t descendants, OutputType type);
    /** The fees of input sizes at the long-term rate, kept across the groups added (rate as last asked for). */
    InputFees& LongTermFees(CFeeRate rate);

    /** The groups the filter accepts into the lists of their type (groups.by_type), in order, as
     *  TypedOutputGroups::Add would sort them; false, leaving groups untouched, when it accepts none. The lists share
     *  the store. */
    bool SortByType(const EligibilityFilter& filter, TypedOutputGroups& groups) const;
    /** The same groups into the lists over all types (what TypedOutputGroups::Add puts in `all`). Apart from
     *  SortByType because those lists are needed only when no single type succeeds and types may be mixed. */
    void SortAcrossTypes(const EligibilityFilter& filter, GroupLists& all) const;

private:
    /** Room in empty lists for every group, and the lists sharing the store when they hold no other; tells whether
     *  both share it. */
    bool Prepare(GroupLists& lists, const std::shared_ptr<const GroupStore>& shared) const;
    /** The groups the filter accepts of the entries [first, last) into the lists, sharing the store when they do. */
    static void AddAccepted(GroupLists& lists, bool shares, const std::shared_ptr<const GroupStore>& shared,
                            const Entry* first, const Entry* last, const EligibilityFilter& filter);

    InputFees m_long_term_fees;
};

/**
 * Groups the available coins, asking the chain's mempool once per coin for its ancestors and descendants. Per coin
 * unless params.m_group_by_destination: then the coins of one output script and type form groups of at most
 * OUTPUT_GROUP_MAX_ENTRIES, the last of several being partial, and only coins of a positive effective value reach
 * the positive lists; each coin must then have an effective value. Wallet lock held.
 */
GroupedCoins GroupCoins(const CWallet& wallet, const AvailableCoinsSet& coins, const SelectionParams& params);

/** The groups of GroupCoins sorted under every filter of attempts; groups no filter accepted are appended to
 *  discarded. Wallet lock held. */
FilteredGroups GroupAvailableCoins(const CWallet& wallet, const AvailableCoinsSet& coins,
                                   const SelectionParams& params, const std::vector<FilterAttempt>& attempts,
                                   std::vector<OutputGroup>& discarded);
/** The same, dropping the discarded groups. */
FilteredGroups GroupAvailableCoins(const CWallet& wallet, const AvailableCoinsSet& coins,
                                   const SelectionParams& params, const std::vector<FilterAttempt>& attempts);

} // namespace wallet

#endif // ORRINDEL_WALLET_OUTPUT_GROUPS_H
