// Coin selection: the candidate coins, the groups they are selected in, the eligibility of a group, the lists of
// groups handed to the searches, the searches themselves (branch-and-bound, lowest weight, single random draw,
// knapsack) and the result they return with its waste, change and ordering.
//
// All types are plain values without internal locking: a transaction is built on one thread, which owns every
// group, list and result it makes. Coins are shared (reference counted) between the groups and results that hold
// them and are never copied; adding a coin to a group writes into the shared coin, so one coin must not be added to
// groups on two threads at once.

#ifndef ORRINDEL_WALLET_COINSELECTION_H
#define ORRINDEL_WALLET_COINSELECTION_H

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <support/allocators/default_init.h>
#include <util/result.h>
#include <wallet/coin_list.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {

/** The smallest change a transaction aims to leave, in base units. */
inline constexpr CAmount CHANGE_TARGET_FLOOR{50'000};
/** The largest drawn change target, in base units. */
inline constexpr CAmount CHANGE_TARGET_CEILING{1'000'000};

/**
 * The parameters of one coin-selection run, filled by transaction creation. It refers to the run's generator, so it
 * lives no longer than the run.
 */
/** Inputs a transaction spends beside those a selection run chooses. */
struct SpentBeside {
    std::vector<COutPoint> outpoints; //!< each once
    int64_t vsize{0};                 //!< their virtual size as signed inputs
    bool unconfirmed{false};          //!< some of them are outputs of mempool transactions
};

struct SelectionParams {
    FastRandomContext& m_rng;
    int32_t m_change_output_bytes{0};   // serialized size of the change output
    int32_t m_change_input_vbytes{0};   // virtual size of spending the change later
    CAmount m_change_target{0};         // the drawn change target (DrawChangeTarget)
    CAmount m_min_change_value{0};      // the smallest change kept as an output
    CAmount m_change_output_fee{0};     // fee of the change output at the target rate
    CAmount m_change_cost{0};           // change output fee plus the fee of spending it later at the discard rate
    CFeeRate m_target_feerate{};
    CFeeRate m_long_term_feerate{};
    CFeeRate m_discard_feerate{};
    int32_t m_base_tx_bytes{0};         // size of the transaction without inputs
    bool m_fee_from_outputs{false};     // some recipient pays the fee
    bool m_group_by_destination{false}; // partial spends are avoided
    bool m_use_unsafe_inputs{false};
    std::optional<int32_t> m_max_weight{}; // the transaction weight limit
    //! The inputs the caller named, which the transaction spends beside whatever the run selects: every check of
    //! the selection's mempool chains counts them too.
    SpentBeside m_beside{};
};

/**
 * One spendable output as coin selection sees it. Created once by the coin listing and then shared: copying is
 * refused so that groups and results can only share it.
 */
class COutput
{
    std::optional<CAmount> effective_value; // value minus fee; absent when no fee rate was known
    std::optional<CAmount> fee;             // fee of spending it at the target rate, bump fee included

public:
    COutPoint prevout;
    CTxOut output;
    int32_t depth;       // confirmations; 0 or less is unconfirmed
    int32_t input_vsize; // virtual size of this output spent as a signed input; -1 when unknown
    bool spendable;
    bool solvable;
    bool safe;
    int64_t time;
    bool from_me;              // the containing transaction was sent by this wallet
    CAmount long_term_fee{0};  // fee at the long-term rate; written when the coin joins a group
    CAmount bump_fee{0};       // fee raising the unconfirmed ancestors to the target rate

    /** Without a fee rate the fee and effective value stay absent; with one, a coin of unknown size is free. */
    COutput(const COutPoint& prevout, const CTxOut& output, int32_t depth, int32_t input_vsize, bool spendable,
            bool solvable, bool safe, int64_t time, bool from_me, std::optional<CFeeRate> feerate = std::nullopt);

    COutput(const COutput&) = delete;
    COutput& operator=(const COutput&) = delete;
    COutput(COutput&&) = default;
    COutput& operator=(COutput&&) = default;

    /** Records bump_fee (at least 0), adds it to the fee and lowers the effective value by it; the fee must be
     *  known. */
    void AddBumpFee(CAmount bump_fee);

    /** The fee; ends the process when none is known. */
    CAmount GetFee() const;
    /** The effective value; ends the process when none is known. */
    CAmount GetEffectiveValue() const;
    bool HasEffectiveValue() const { return effective_value.has_value(); }

    /** "COutput(<txid>, <index>, <depth>) [<value>]", for diagnostics. */
    std::string ToString() const;
};

/** The conditions under which a group may take part in one selection attempt; ordered field by field. */
struct EligibilityFilter {
    int32_t min_conf_mine{0};   // minimum depth of a group whose coins all come from this wallet
    int32_t min_conf_theirs{0}; // minimum depth of any other group
    uint64_t max_ancestors{0};  // maximum summed unconfirmed ancestors
    uint64_t max_descendants{0};
    bool allow_partial_groups{false}; // read by the grouping, not by OutputGroup::IsEligible

    friend auto operator<=>(const EligibilityFilter&, const EligibilityFilter&) = default;
};

/** What the eligibility of a group depends on, apart from the group. */
struct GroupEligibility {
    int32_t min_depth;
    bool all_mine;
    uint64_t ancestor_count;
    uint64_t max_descendant_count;

    /** Evaluates every condition, without branches: filtering a run's groups tests this for each of them. */
    bool IsEligible(const EligibilityFilter& filter) const
    {
        return (min_depth >= (all_mine ? filter.min_conf_mine : filter.min_conf_theirs)) &
               (ancestor_count <= filter.max_ancestors) & (max_descendant_count <= filter.max_descendants);
    }
};

/**
 * The fees of inputs at one rate by their virtual size, each size priced once: a wallet's coins come in few input
 * sizes, and grouping them prices every coin again.
 *
 * Plain value; no internal locking.
 */
class InputFees
{
public:
    explicit InputFees(CFeeRate rate = {}) : m_rate{rate} {}

    /** The fee of an input of vsize at rate, as CFeeRate::FeeForSize gives it; 0 for an unknown size (below 0). */
    static CAmount FeeAt(CFeeRate rate, int32_t vsize)
    {
        return vsize < 0 ? 0 : rate.FeeForSize(static_cast<uint32_t>(vsize));
    }

    CFeeRate Rate() const { return m_rate; }
    /** FeeAt this rate. */
    CAmount Fee(int32_t vsize)
    {
        if (vsize < 0) return 0;
        Priced& priced{m_priced[static_cast<uint32_t>(vsize) % m_priced.size()]};
        if (priced.vsize != vsize) priced = {vsize, FeeAt(m_rate, vsize)};
        return priced.fee;
    }

private:
    struct Priced {
        int32_t vsize{-1}; // the size priced last in this place; -1 for none
        CAmount fee{0};
    };
    CFeeRate m_rate;
    std::array<Priced, 256> m_priced{}; // by size modulo their number
};

/**
 * Coins that are selected or left out together. Copied by value into every list that holds it; copies share their
 * coins.
 */
struct OutputGroup {
    CoinList coins; // in insertion order
    bool all_mine{true};
    int32_t min_depth{999};
    CAmount total_value{0};
    uint64_t ancestor_count{0};       // summed over the coins (shared ancestors count more than once)
    uint64_t max_descendant_count{0}; // the largest of the coins
    CAmount total_effective_value{0};
    CAmount total_fee{0};
    CAmount total_long_term_fee{0};
    CFeeRate long_term_rate;
    bool fee_from_recipients{false};
    int32_t total_weight{0}; // weight of the coins as inputs

    explicit OutputGroup(const SelectionParams& params)
        : long_term_rate{params.m_long_term_feerate}, fee_from_recipients{params.m_fee_from_outputs} {}

    /** Adds a coin, which must have a fee and an effective value; writes the coin's long-term fee. */
    void Add(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t descendants);
    /** The same, pricing the long-term fee with long_term_fees, which must be at the group's long-term rate. */
    void Add(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t descendants,
             InputFees& long_term_fees);
    bool IsEligible(const EligibilityFilter& filter) const { return Eligibility().IsEligible(filter); }
    GroupEligibility Eligibility() const { return {min_depth, all_mine, ancestor_count, max_descendant_count}; }
    /** What the searches compare and sum: the plain value when the recipients pay the fee, else the effective one. */
    CAmount GetSelectionAmount() const { return fee_from_recipients ? total_value : total_effective_value; }

private:
    void AddPriced(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t descendants,
                   CAmount long_term_fee);
};

/**
 * Groups made once and shared by every list built from them: a list holds positions in a store, not copies of the
 * groups. Beside each group the store keeps what the searches read of it (GroupStore::Slot), so that a list's
 * searchable form is gathered from flat records instead of from the groups.
 */
class GroupStore
{
public:
    /** What a search reads of one group. */
    struct Slot {
        CAmount amount; // the selection amount
        CAmount fee;    // the fee of spending the group at the target rate
        CAmount waste;  // that fee minus the fee at the long-term rate
        int32_t weight; // the coins' weight as inputs
        uint32_t group; // the group's position in the store
    };

    /** Appends a group; returns its position. */
    uint32_t Add(OutputGroup group);
    /** Appends the group of the one coin (OutputGroup::Add with long_term_fees), made in place; returns its
     *  position. */
    uint32_t AddCoin(const SelectionParams& params, const std::shared_ptr<COutput>& coin, uint64_t ancestors,
                     uint64_t descendants, InputFees& long_term_fees);
    size_t Size() const { return m_groups.size(); }
    const OutputGroup& Group(size_t position) const { return m_groups[position]; }
    const Slot& GetSlot(size_t position) const { return m_slots[position]; }
    void Reserve(size_t groups);

private:
    std::vector<OutputGroup> m_groups;
    std::vector<Slot> m_slots;
};

/**
 * An ordered list of groups as the searches take it. Copies share the groups of their store; a list adds groups of
 * one store only (a group of another store, or added by value, is copied into a store of the list's own). The
 * searches reorder a list in place and read its slots, gathered from the store on first use and kept in list order
 * with what each order's search derives from them, until the list changes.
 */
class GroupPool
{
public:
    using Slot = GroupStore::Slot;

    /** The orders the searches sort a list in; see ByAmountThenWaste and ByAmountThenWeight. */
    enum class Order : uint8_t { none, amount_then_waste, amount_then_weight };

    GroupPool() = default;
    /** A list of copies of the groups, in their order. */
    explicit GroupPool(const std::vector<OutputGroup>& groups);

    /** Appends a copy of the group. */
    void Add(const OutputGroup& group);
    /** Appends the store's group at position, sharing the store when the list holds groups of no other. */
    void Add(const std::shared_ptr<const GroupStore>& store, uint32_t position)
    {
        if (m_store == store) return AddFromStore(position);
        AddFromOtherStore(store, position);
    }
    /** Makes the list share the store when it holds no group yet; tells whether it shares it. */
    bool UseStore(const std::shared_ptr<const GroupStore>& store);
    /** Appends the group at position of the store the list shares (UseStore). */
    void AddFromStore(uint32_t position)
    {
        m_positions.push_back(position);
        Changed();
    }
    void Reserve(size_t groups) { m_positions.reserve(groups); }
    /** Room for up to most positions of the store the list shares (UseStore), written from the place returned on;
     *  EndAppend closes the append. Cheaper than AddFromStore for many groups. */
    uint32_t* BeginAppend(size_t most);
    /** Keeps the first `written` positions of the room BeginAppend(most) gave and drops the rest. */
    void EndAppend(size_t most, size_t written);

    size_t size() const { return m_positions.size(); }
    bool empty() const { return m_positions.empty(); }
    const OutputGroup& operator[](size_t i) const { return m_store->Group(m_positions[i]); }
    const OutputGroup& front() const { return (*this)[0]; }
    const OutputGroup& back() const { return (*this)[size() - 1]; }
    /** The group a slot of this list stands for. */
    const OutputGroup& GroupOf(const Slot& slot) const { return m_store->Group(slot.group); }
    /** The group at a position of the list's store (Slot::group), and the size of that store. */
    const OutputGroup& StoreGroup(size_t position) const { return m_store->Group(position); }
    size_t StoreSize() const { return m_store ? m_store->Size() : 0; }
    /** Copies of the groups in list order. */
    std::vector<OutputGroup> Groups() const;

    class const_iterator
    {
        const GroupStore* m_store{nullptr};
        const uint32_t* m_position{nullptr};

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = OutputGroup;
        using difference_type = std::ptrdiff_t;
        using pointer = const OutputGroup*;
        using reference = const OutputGroup&;

        const_iterator() = default;
        const_iterator(const GroupStore* store, const uint32_t* position) : m_store{store}, m_position{position} {}
        reference operator*() const { return m_store->Group(*m_position); }
        pointer operator->() const { return &**this; }
        const_iterator& operator++()
        {
            ++m_position;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before{*this};
            ++m_position;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b)
        {
            return a.m_position == b.m_position;
        }
    };
    const_iterator begin() const { return {m_store.get(), m_positions.data()}; }
    const_iterator end() const { return {m_store.get(), m_positions.data() + m_positions.size()}; }

    // What the searches use.

    /** The slots in list order. */
    const std::vector<Slot>& Slots() const;
    /** The sum of the slots' amounts. */
    CAmount TotalAmount() const;
    /** The smallest amount of a slot; the list must not be empty. */
    CAmount MinAmount() const;
    /** Sorts the list in the order unless it is in that order already (then it stays exactly as it is). */
    void SortBy(Order order);
    /** Whether the list is known to be in the order since it was last sorted or checked. */
    bool IsSortedBy(Order order) const { return m_sorted_by == order; }
    /** Reorders the list as ShuffleWithContext reorders a vector of the same size. */
    void Shuffle(FastRandomContext& rng);

    /** What the lowest-weight search derives of the slots in its order, kept while the list stays in it. */
    struct Tail {
        CAmount lookahead;       // the amount of every group after this one
        int32_t min_tail_weight; // the lightest group after this one
        uint32_t next_other_amount; // the first position after this one holding another amount (or the size)
    };
    /** The tails of the slots; the list must be in amount_then_weight order. */
    const std::vector<Tail>& Tails() const;

private:
    std::shared_ptr<const GroupStore> m_store;
    std::shared_ptr<GroupStore> m_own_store; // the store when this list alone writes it
    std::vector<uint32_t, DefaultInitAllocator<uint32_t>> m_positions; // store positions in list order

    // Derived from the positions; cleared whenever they change.
    mutable std::vector<Slot> m_slots;
    mutable bool m_slots_valid{false};
    mutable CAmount m_total_amount{0};
    mutable CAmount m_min_amount{0};
    mutable std::vector<Tail> m_tails;
    mutable bool m_tails_valid{false};
    Order m_sorted_by{Order::none};

    void Changed()
    {
        m_slots_valid = false;
        m_tails_valid = false;
        m_sorted_by = Order::none;
    }
    void AddFromOtherStore(const std::shared_ptr<const GroupStore>& store, uint32_t position);
    /** Writes the positions back from the slots after they were reordered. */
    void PositionsFromSlots();
    GroupStore& OwnStore();
};

/** The groups of one output type (or of all): `positive` holds only groups of a selection amount above 0. */
struct GroupLists {
    GroupPool positive;
    GroupPool mixed;

    /** Copies a group into positive (when add_positive is set and its amount is above 0) and into mixed (when
     *  add_mixed is set). */
    void Add(const OutputGroup& group, bool add_positive, bool add_mixed);
    /** The same for the store's group at position, shared instead of copied. */
    void Add(const std::shared_ptr<const GroupStore>& store, uint32_t position, bool add_positive, bool add_mixed);
};

/** The groups eligible under one filter, by output type and over all types. */
struct TypedOutputGroups {
    std::map<OutputType, GroupLists> by_type;
    GroupLists all;

    /** Copies a non-empty group into the type's and the common positive lists (when add_positive is set and its
     *  amount is above 0) and mixed lists (when add_mixed is set). The type's entry exists afterwards. */
    void Add(const OutputGroup& group, OutputType type, bool add_positive, bool add_mixed);
    /** The same for the store's group at position, shared instead of copied. */
    void Add(const std::shared_ptr<const GroupStore>& store, uint32_t position, OutputType type, bool add_positive,
             bool add_mixed);
};

/** The search that produced a result. */
enum class SelectionMethod : uint8_t {
    bnb = 0,
    knapsack = 1,
    srd = 2,
    cg = 3,
    manual = 4,
};

/** "bnb", "knapsack", "srd", "cg" or "manual"; any other value ends the process. */
std::string SelectionMethodName(SelectionMethod method);

/** The inputs a search chose, with the target they cover and, once computed, their waste. */
class SelectionResult
{
    std::set<std::shared_ptr<COutput>> m_selected_inputs; // unique by object, not by outpoint
    CAmount m_target;
    SelectionMethod m_method;
    bool m_use_effective_values{false};
    std::optional<CAmount> m_waste; // computed from the current inputs, when present
    bool m_search_completed{true};
    uint64_t m_selections_tried{0};
    int32_t m_input_weight{0};
    CAmount m_bump_discount{0}; // how much the coins' own bump fees overstate the bump fee of the whole selection

    /** Inserts every coin; throws the internal-error runtime error "Shared UTXOs among selection results" when one
     *  was present already (the result is not to be used afterwards). */
    template <typename Coins>
    void InsertInputs(const Coins& coins);

public:
    SelectionResult(CAmount target, SelectionMethod method) : m_target{target}, m_method{method} {}

    void AddGroup(const OutputGroup& group);
    /** Adds the groups as AddGroup one by one would; their coins go in in address order, which costs far less than
     *  insertions at random places of a large set. */
    void AddGroups(const std::vector<const OutputGroup*>& groups);
    void AddInputSet(const std::set<std::shared_ptr<COutput>>& inputs, bool fee_from_recipients);
    /** Adds the other result's inputs, target and weight; waste, discount, completion and tries stay this one's. */
    void Combine(const SelectionResult& other);
    /** Drops inputs, waste and weight; target, method, flags and discount stay. */
    void Reset();

    const std::set<std::shared_ptr<COutput>>& GetInputs() const { return m_selected_inputs; }
    CAmount GetTarget() const { return m_target; }
    SelectionMethod GetMethod() const { return m_method; }
    int32_t GetInputWeight() const { return m_input_weight; }
    CAmount GetInputValue() const;
    /** The inputs' effective values plus the bump discount. */
    CAmount GetInputEffectiveValue() const;
    CAmount GetNetBumpFees() const;
    void SetBumpDiscount(CAmount discount) { m_bump_discount = discount; }

    /** The change left after the target (and, with effective values, the change fee); 0 below min_change. */
    CAmount GetChangeAmount(CAmount min_change, CAmount change_fee) const;
    /** Computes and stores the waste: the inputs' fee above the long-term fee, plus the change cost when change is
     *  made, else the excess given to fees. The result must have inputs. */
    void ComputeWaste(CAmount min_change, CAmount change_cost, CAmount change_fee);
    /** The waste; ends the process when none was computed. */
    CAmount GetWaste() const;

    void SetSearchCompleted(bool completed) { m_search_completed = completed; }
    bool IsSearchCompleted() const { return m_search_completed; }
    void SetSelectionsTried(uint64_t tries) { m_selections_tried = tries; }
    uint64_t GetSelectionsTried() const { return m_selections_tried; }

    /** The inputs in a uniformly random order from a fresh, non-deterministic generator. */
    std::vector<std::shared_ptr<COutput>> GetInputsInRandomOrder() const;

    /** Less waste first; at equal waste more inputs first. Both wastes must have been computed. */
    friend bool operator<(const SelectionResult& a, const SelectionResult& b);
};

/** Pool order: larger selection amount first, then lower (fee - long-term fee). */
struct ByAmountThenWaste {
    bool operator()(const OutputGroup& a, const OutputGroup& b) const;
};

/** Pool order: larger selection amount first, then lower weight. */
struct ByAmountThenWeight {
    bool operator()(const OutputGroup& a, const OutputGroup& b) const;
};

/** The failure of a search whose only obstacle was the weight limit. */
util::Result<SelectionResult> MaxWeightError();

// The searches. A failure with an empty message means no solution (insufficient funds or nothing within the
// limits); the weight limit as the only obstacle gives MaxWeightError. pool and groups are reordered in place. Each
// also takes a vector of groups, which it reorders as it would reorder a list of the same groups.

/**
 * The groups (a `positive` list) whose summed amount lies in [target, target + cost_of_change], so that no change is
 * needed, with the least waste found within 100 000 steps. The result's waste is computed.
 */
util::Result<SelectionResult> SelectCoinsBranchAndBound(GroupPool& pool, CAmount target, CAmount cost_of_change,
                                                        int32_t max_weight);
util::Result<SelectionResult> SelectCoinsBranchAndBound(std::vector<OutputGroup>& pool, CAmount target,
                                                        CAmount cost_of_change, int32_t max_weight);

/**
 * The lightest selection of groups (a `positive` list) covering target + change_target, the smaller amount among
 * equal weights, within 100 000 tries; the result tells the tries made and whether the search space was exhausted.
 */
util::Result<SelectionResult> SelectCoinsLowestWeight(GroupPool& pool, CAmount target, CAmount change_target,
                                                      int32_t max_weight);
util::Result<SelectionResult> SelectCoinsLowestWeight(std::vector<OutputGroup>& pool, CAmount target,
                                                      CAmount change_target, int32_t max_weight);

/**
 * Groups (a `positive` list) drawn in random order until they cover target + change_fee + CHANGE_TARGET_FLOOR,
 * dropping the smallest drawn groups whenever the weight limit is passed.
 */
util::Result<SelectionResult> SelectCoinsSingleRandomDraw(const GroupPool& pool, CAmount target, CAmount change_fee,
                                                          FastRandomContext& rng, int32_t max_weight);
util::Result<SelectionResult> SelectCoinsSingleRandomDraw(const std::vector<OutputGroup>& pool, CAmount target,
                                                          CAmount change_fee, FastRandomContext& rng,
                                                          int32_t max_weight);

/**
 * An exact match, else a random subset of the groups below target + change_target (any amount, a `mixed` list) that
 * reaches the target, or target + change_target, with the least excess found, else the smallest larger group.
 */
util::Result<SelectionResult> KnapsackSolver(GroupPool& groups, CAmount target, CAmount change_target,
                                             FastRandomContext& rng, int32_t max_weight);
util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, CAmount target, CAmount change_target,
                                             FastRandomContext& rng, int32_t max_weight);

/**
 * Up to 1000 random trials for the subset of groups with the least total at or above target within max_weight.
 * best_flags (one per group) and best_total start as all groups and total_lower; a trial stops early at an exact
 * target.
 */
void StochasticBestSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                          CAmount target, std::vector<char>& best_flags, CAmount& best_total, int32_t max_weight);

/**
 * The change to aim for above a typical payment: change_fee + CHANGE_TARGET_FLOOR up to a payment of half the floor,
 * else change_fee + a uniform draw from [CHANGE_TARGET_FLOOR, min(2 × payment, CHANGE_TARGET_CEILING)).
 */
CAmount DrawChangeTarget(CAmount payment, CAmount change_fee, FastRandomContext& rng);

} // namespace wallet

#endif // ORRINDEL_WALLET_COINSELECTION_H
