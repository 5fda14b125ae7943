#include <wallet/coinselection.h>

#include <logging.h>
#include <textformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/translation.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {

/** A segwit input's weight is four times its virtual size. */
constexpr int64_t WITNESS_SCALE_FACTOR{4};
/** Step limit of the two exhaustive searches: bounds their time whatever the pool. */
constexpr uint64_t TOTAL_TRIES{100'000};
/** Repetitions of the knapsack approximation. */
constexpr int KNAPSACK_ITERATIONS{1000};
/** The most bits one draw of the random context hands out while keeping the rest of its word for later draws. */
constexpr size_t RANDOM_BITS_PER_DRAW{63};

util::Result<SelectionResult> NoSolution() { return util::ResultError{bilingual_str{}}; }

/** What a group costs now beyond what spending it at the long-term rate would. */
CAmount GroupWaste(const OutputGroup& group) { return group.total_fee - group.total_long_term_fee; }

using Slot = GroupStore::Slot;

Slot SlotOf(const OutputGroup& group, uint32_t position)
{
    return {group.GetSelectionAmount(), group.total_fee, GroupWaste(group), group.total_weight, position};
}

bool SlotByAmountThenWaste(const Slot& a, const Slot& b)
{
    if (a.amount != b.amount) return a.amount > b.amount;
    return a.waste < b.waste;
}

bool SlotByAmountThenWeight(const Slot& a, const Slot& b)
{
    if (a.amount != b.amount) return a.amount > b.amount;
    return a.weight < b.weight;
}

/** Adds the groups at the list positions to the result. */
void AddPoolGroups(SelectionResult& result, const GroupPool& pool, const std::vector<size_t>& selection)
{
    std::vector<const OutputGroup*> groups;
    groups.reserve(selection.size());
    for (const size_t i : selection) groups.push_back(&pool[i]);
    result.AddGroups(groups);
}

/** Distance in slots at which the single random draw asks for the slot it will read: its reads jump around the whole
 *  pool, and on a large one each would otherwise wait for memory. */
constexpr size_t DRAW_PREFETCH_DISTANCE{16};

} // namespace

COutput::COutput(const COutPoint& prevout_in, const CTxOut& output_in, int32_t depth_in, int32_t input_vsize_in,
                 bool spendable_in, bool solvable_in, bool safe_in, int64_t time_in, bool from_me_in,
                 std::optional<CFeeRate> feerate)
    : prevout{prevout_in}, output{output_in}, depth{depth_in}, input_vsize{input_vsize_in}, spendable{spendable_in},
      solvable{solvable_in}, safe{safe_in}, time{time_in}, from_me{from_me_in}
{
    if (feerate) {
        fee = input_vsize < 0 ? 0 : feerate->FeeForSize(static_cast<uint32_t>(input_vsize));
        effective_value = output.nValue - *fee;
    }
}

void COutput::AddBumpFee(CAmount bump_fee)
{
    Assert(bump_fee >= 0);
    Assert(fee);
    this->bump_fee = bump_fee;
    *fee += bump_fee;
    effective_value = output.nValue - *fee;
}

CAmount COutput::GetFee() const
{
    Assert(fee.has_value());
    return *fee;
}

CAmount COutput::GetEffectiveValue() const
{
    Assert(effective_value.has_value());
    return *effective_value;
}

std::string COutput::ToString() const
{
    return textformat::format("COutput(%s, %d, %d) [%s]", prevout.hash.ToString(), prevout.n, depth,
                              FormatAmount(output.nValue));
}

void OutputGroup::Add(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t descendants)
{
    AddPriced(coin, ancestors, descendants, InputFees::FeeAt(long_term_rate, coin->input_vsize));
}

void OutputGroup::Add(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t descendants,
                      InputFees& long_term_fees)
{
    Assert(long_term_fees.Rate() == long_term_rate);
    AddPriced(coin, ancestors, descendants, long_term_fees.Fee(coin->input_vsize));
}

void OutputGroup::AddPriced(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t descendants,
                            CAmount long_term_fee)
{
    coins.push_back(coin);
    total_fee += coin->GetFee();
    coin->long_term_fee = long_term_fee;
    total_long_term_fee += coin->long_term_fee;
    total_effective_value += coin->GetEffectiveValue();
    all_mine = all_mine && coin->from_me;
    total_value += coin->output.nValue;
    min_depth = std::min(min_depth, coin->depth);
    ancestor_count += ancestors;
    max_descendant_count = std::max(max_descendant_count, descendants);
    if (coin->input_vsize > 0) total_weight += static_cast<int32_t>(WITNESS_SCALE_FACTOR * coin->input_vsize);
}

uint32_t GroupStore::Add(OutputGroup group)
{
    const auto position{static_cast<uint32_t>(m_groups.size())};
    m_slots.push_back(SlotOf(group, position));
    m_groups.push_back(std::move(group));
    return position;
}

uint32_t GroupStore::AddCoin(const SelectionParams& params, const std::shared_ptr<COutput>& coin, uint64_t ancestors,
                             uint64_t descendants, InputFees& long_term_fees)
{
    const auto position{static_cast<uint32_t>(m_groups.size())};
    OutputGroup& group{m_groups.emplace_back(params)};
    group.Add(coin, ancestors, descendants, long_term_fees);
    m_slots.push_back(SlotOf(group, position));
    return position;
}

void GroupStore::Reserve(size_t groups)
{
    m_groups.reserve(groups);
    m_slots.reserve(groups);
}

GroupPool::GroupPool(const std::vector<OutputGroup>& groups)
{
    auto store{std::make_shared<GroupStore>()};
    store->Reserve(groups.size());
    m_positions.reserve(groups.size());
    for (const OutputGroup& group : groups) m_positions.push_back(store->Add(group));
    m_own_store = store;
    m_store = std::move(store);
}

GroupStore& GroupPool::OwnStore()
{
    // A store that another list (or the grouping) holds too is never appended to: its groups would move under them.
    // This list's groups are copied into a store of its own instead, which happens only to lists both copied and
    // added to.
    if (!m_own_store || m_own_store.use_count() > 2) {
        auto store{std::make_shared<GroupStore>()};
        store->Reserve(m_positions.size() + 1);
        for (uint32_t& position : m_positions) position = store->Add(m_store->Group(position));
        m_own_store = store;
        m_store = std::move(store);
    }
    return *m_own_store;
}

void GroupPool::Add(const OutputGroup& group)
{
    m_positions.push_back(OwnStore().Add(group));
    Changed();
}

bool GroupPool::UseStore(const std::shared_ptr<const GroupStore>& store)
{
    if (m_positions.empty() && m_store != store) {
        m_store = store;
        m_own_store.reset();
    }
    return m_store == store;
}

void GroupPool::AddFromOtherStore(const std::shared_ptr<const GroupStore>& store, uint32_t position)
{
    if (UseStore(store)) return AddFromStore(position);
    Add(store->Group(position));
}

uint32_t* GroupPool::BeginAppend(size_t most)
{
    const size_t size{m_positions.size()};
    m_positions.resize(size + most);
    return m_positions.data() + size;
}

void GroupPool::EndAppend(size_t most, size_t written)
{
    Assert(written <= most && most <= m_positions.size());
    m_positions.resize(m_positions.size() - (most - written));
    if (written > 0) Changed();
}

std::vector<OutputGroup> GroupPool::Groups() const { return {begin(), end()}; }

const std::vector<GroupPool::Slot>& GroupPool::Slots() const
{
    if (!m_slots_valid) {
        m_slots.resize(m_positions.size());
        CAmount total{0};
        CAmount smallest{std::numeric_limits<CAmount>::max()};
        for (size_t i = 0; i < m_positions.size(); ++i) {
            const Slot& slot{m_store->GetSlot(m_positions[i])};
            m_slots[i] = slot;
            total += slot.amount;
            smallest = std::min(smallest, slot.amount);
        }
        m_total_amount = total;
        m_min_amount = smallest;
        m_slots_valid = true;
    }
    return m_slots;
}

CAmount GroupPool::TotalAmount() const
{
    Slots();
    return m_total_amount;
}

CAmount GroupPool::MinAmount() const
{
    Assert(!empty());
    Slots();
    return m_min_amount;
}

void GroupPool::PositionsFromSlots()
{
    for (size_t i = 0; i < m_slots.size(); ++i) m_positions[i] = m_slots[i].group;
}

void GroupPool::SortBy(Order order)
{
    Assert(order != Order::none);
    Slots();
    if (m_sorted_by == order) return;
    // A list in order already stays exactly as it is: sorting would move groups that compare equal.
    const auto sort{[&](auto less) {
        if (std::is_sorted(m_slots.begin(), m_slots.end(), less)) return;
        std::sort(m_slots.begin(), m_slots.end(), less);
        PositionsFromSlots();
        m_tails_valid = false;
    }};
    if (order == Order::amount_then_waste) {
        sort([](const Slot& a, const Slot& b) { return SlotByAmountThenWaste(a, b); });
    } else {
        sort([](const Slot& a, const Slot& b) { return SlotByAmountThenWeight(a, b); });
    }
    m_sorted_by = order;
}

void GroupPool::Shuffle(FastRandomContext& rng)
{
    Slots();
    ShuffleWithContext(m_slots, rng);
    PositionsFromSlots();
    m_tails_valid = false;
    m_sorted_by = Order::none;
}

const std::vector<GroupPool::Tail>& GroupPool::Tails() const
{
    Assert(m_sorted_by == Order::amount_then_weight);
    if (!m_tails_valid) {
        const std::vector<Slot>& slots{Slots()};
        m_tails.resize(slots.size());
        CAmount total{0};
        int32_t lightest{std::numeric_limits<int32_t>::max()};
        for (size_t i = slots.size(); i-- > 0;) {
            const bool same_next{i + 1 < slots.size() && slots[i + 1].amount == slots[i].amount};
            m_tails[i] = {total, lightest,
                          same_next ? m_tails[i + 1].next_other_amount : static_cast<uint32_t>(i + 1)};
            total += slots[i].amount;
            lightest = std::min(lightest, slots[i].weight);
        }
        m_tails_valid = true;
    }
    return m_tails;
}

void GroupLists::Add(const OutputGroup& group, bool add_positive, bool add_mixed)
{
    if (add_positive && group.GetSelectionAmount() > 0) positive.Add(group);
    if (add_mixed) mixed.Add(group);
}

void GroupLists::Add(const std::shared_ptr<const GroupStore>& store, uint32_t position, bool add_positive,
                     bool add_mixed)
{
    if (add_positive && store->GetSlot(position).amount > 0) positive.Add(store, position);
    if (add_mixed) mixed.Add(store, position);
}

void TypedOutputGroups::Add(const OutputGroup& group, OutputType type, bool add_positive, bool add_mixed)
{
    if (group.coins.empty()) return;
    by_type[type].Add(group, add_positive, add_mixed);
    all.Add(group, add_positive, add_mixed);
}

void TypedOutputGroups::Add(const std::shared_ptr<const GroupStore>& store, uint32_t position, OutputType type,
                            bool add_positive, bool add_mixed)
{
    if (store->Group(position).coins.empty()) return;
    by_type[type].Add(store, position, add_positive, add_mixed);
    all.Add(store, position, add_positive, add_mixed);
}

std::string SelectionMethodName(SelectionMethod method)
{
    switch (method) {
    case SelectionMethod::bnb: return "bnb";
    case SelectionMethod::knapsack: return "knapsack";
    case SelectionMethod::srd: return "srd";
    case SelectionMethod::cg: return "cg";
    case SelectionMethod::manual: return "manual";
    }
    AssertionFail(__FILE__, __LINE__, __func__, "known selection method");
}

template <typename Coins>
void SelectionResult::InsertInputs(const Coins& coins)
{
    const size_t expected{m_selected_inputs.size() + coins.size()};
    m_selected_inputs.insert(coins.begin(), coins.end());
    if (m_selected_inputs.size() != expected) {
        throw std::runtime_error(FormatInternalBugMessage("Shared UTXOs among selection results", __FILE__, __LINE__,
                                                          __func__));
    }
}

void SelectionResult::AddGroup(const OutputGroup& group)
{
    InsertInputs(group.coins);
    m_use_effective_values = !group.fee_from_recipients;
    m_input_weight += group.total_weight;
}

void SelectionResult::AddGroups(const std::vector<const OutputGroup*>& groups)
{
    // Each coin with its address, sorted by it: the sort then reads no coin, and the insertions walk the coins in
    // memory order.
    std::vector<std::pair<const COutput*, const std::shared_ptr<COutput>*>> coins;
    coins.reserve(groups.size());
    for (const OutputGroup* group : groups) {
        for (const std::shared_ptr<COutput>& coin : group->coins) coins.emplace_back(coin.get(), &coin);
        m_use_effective_values = !group->fee_from_recipients;
        m_input_weight += group->total_weight;
    }
    const auto by_address{[](const auto& a, const auto& b) { return std::less{}(a.first, b.first); }};
    if (!std::is_sorted(coins.begin(), coins.end(), by_address)) std::sort(coins.begin(), coins.end(), by_address);
    const size_t expected{m_selected_inputs.size() + coins.size()};
    // In order, each coin goes in right before the end: no search of the tree.
    for (const auto& coin : coins) m_selected_inputs.emplace_hint(m_selected_inputs.end(), *coin.second);
    if (m_selected_inputs.size() != expected) {
        throw std::runtime_error(FormatInternalBugMessage("Shared UTXOs among selection results", __FILE__, __LINE__,
                                                          __func__));
    }
}

void SelectionResult::AddInputSet(const std::set<std::shared_ptr<COutput>>& inputs, bool fee_from_recipients)
{
    InsertInputs(inputs);
    m_use_effective_values = !fee_from_recipients;
    int64_t weight{0};
    for (const auto& coin : inputs) weight += WITNESS_SCALE_FACTOR * std::max(coin->input_vsize, 0);
    m_input_weight += static_cast<int32_t>(weight);
}

void SelectionResult::Combine(const SelectionResult& other)
{
    InsertInputs(other.m_selected_inputs);
    m_target += other.m_target;
    m_use_effective_values = m_use_effective_values || other.m_use_effective_values;
    if (m_method == SelectionMethod::manual) m_method = other.m_method;
    m_input_weight += other.m_input_weight;
}

void SelectionResult::Reset()
{
    m_selected_inputs.clear();
    m_waste.reset();
    m_input_weight = 0;
}

CAmount SelectionResult::GetInputValue() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs) sum += coin->output.nValue;
    return sum;
}

CAmount SelectionResult::GetInputEffectiveValue() const
{
    CAmount sum{m_bump_discount};
    for (const auto& coin : m_selected_inputs) sum += coin->GetEffectiveValue();
    return sum;
}

CAmount SelectionResult::GetNetBumpFees() const
{
    CAmount sum{-m_bump_discount};
    for (const auto& coin : m_selected_inputs) sum += coin->bump_fee;
    return sum;
}

CAmount SelectionResult::GetChangeAmount(CAmount min_change, CAmount change_fee) const
{
    // With the fee taken from the recipients the change output's fee is theirs too.
    const CAmount change{m_use_effective_values ? GetInputEffectiveValue() - m_target - change_fee
                                                : GetInputValue() - m_target};
    return change < min_change ? 0 : change;
}

void SelectionResult::ComputeWaste(CAmount min_change, CAmount change_cost, CAmount change_fee)
{
    Assert(!m_selected_inputs.empty());
    CAmount waste{-m_bump_discount};
    for (const auto& coin : m_selected_inputs) waste += coin->GetFee() - coin->long_term_fee;
    if (GetChangeAmount(min_change, change_fee) != 0) {
        waste += change_cost;
    } else {
        // Without change the excess goes to the fee.
        const CAmount selected{m_use_effective_values ? GetInputEffectiveValue() : GetInputValue()};
        Assert(selected >= m_target);
        waste += selected - m_target;
    }
    m_waste = waste;
}

CAmount SelectionResult::GetWaste() const { return *Assert(m_waste); }

std::vector<std::shared_ptr<COutput>> SelectionResult::GetInputsInRandomOrder() const
{
    std::vector<std::shared_ptr<COutput>> inputs(m_selected_inputs.begin(), m_selected_inputs.end());
    FastRandomContext rng;
    ShuffleWithContext(inputs, rng);
    return inputs;
}

bool operator<(const SelectionResult& a, const SelectionResult& b)
{
    const CAmount waste_a{*Assert(a.m_waste)};
    const CAmount waste_b{*Assert(b.m_waste)};
    if (waste_a != waste_b) return waste_a < waste_b;
    return a.m_selected_inputs.size() > b.m_selected_inputs.size();
}

bool ByAmountThenWaste::operator()(const OutputGroup& a, const OutputGroup& b) const
{
    const CAmount amount_a{a.GetSelectionAmount()};
    const CAmount amount_b{b.GetSelectionAmount()};
    if (amount_a != amount_b) return amount_a > amount_b;
    return GroupWaste(a) < GroupWaste(b);
}

bool ByAmountThenWeight::operator()(const OutputGroup& a, const OutputGroup& b) const
{
    const CAmount amount_a{a.GetSelectionAmount()};
    const CAmount amount_b{b.GetSelectionAmount()};
    if (amount_a != amount_b) return amount_a > amount_b;
    return a.total_weight < b.total_weight;
}

util::Result<SelectionResult> MaxWeightError()
{
    return util::ResultError{_("The inputs size exceeds the maximum weight. Please try sending a smaller amount or "
                               "manually consolidating your wallet's UTXOs")};
}

util::Result<SelectionResult> SelectCoinsBranchAndBound(GroupPool& pool, CAmount target, CAmount cost_of_change,
                                                        int32_t max_weight)
{
    if (pool.empty()) return NoSolution();
    const CAmount min_amount{pool.MinAmount()};
    Assert(min_amount > 0);
    CAmount available{pool.TotalAmount()};
    if (available < target) return NoSolution();
    pool.SortBy(GroupPool::Order::amount_then_waste);
    const std::vector<Slot>& positions{pool.Slots()};

    CAmount curr_value{0};
    CAmount curr_waste{0};
    int64_t curr_weight{0};
    std::vector<size_t> curr_selection; // pool indices, ascending
    std::vector<size_t> best_selection;
    CAmount best_waste{MAX_MONEY};
    size_t index{0};
    bool weight_exceeded{false};
    // Above the long-term rate every further input adds waste, so a selection already more wasteful than the best
    // cannot improve by growing.
    const bool feerate_high{positions[0].waste > 0};

    for (uint64_t step = 0; step < TOTAL_TRIES; ++step) {
        bool backtrack{false};
        if (curr_value + available < target || curr_value > target + cost_of_change ||
            (curr_waste > best_waste && feerate_high)) {
            backtrack = true;
        } else if (curr_weight > max_weight) {
            weight_exceeded = true;
            backtrack = true;
        } else if (curr_value >= target) {
            const CAmount excess{curr_value - target};
            if (curr_waste + excess <= best_waste) {
                best_selection = curr_selection;
                best_waste = curr_waste + excess;
            }
            backtrack = true;
        }

        if (backtrack) {
            if (curr_selection.empty()) break; // the whole tree was searched
            --index;
            while (index > curr_selection.back()) {
                available += positions[index].amount;
                --index;
            }
            Assert(index == curr_selection.back());
            const Slot& omitted{positions[index]};
            curr_value -= omitted.amount;
            curr_waste -= omitted.waste;
            curr_weight -= omitted.weight;
            curr_selection.pop_back();
            ++index; // the omission branch goes on with the next group
        } else {
            const Slot& group{positions[index]};
            available -= group.amount;
            // Including a group equal to an omitted predecessor would only repeat that predecessor's branch.
            const bool clone_of_omitted{!curr_selection.empty() && curr_selection.back() != index - 1 &&
                                        positions[index - 1].amount == group.amount &&
                                        positions[index - 1].fee == group.fee};
            if (!clone_of_omitted) {
                curr_selection.push_back(index);
                curr_value += group.amount;
                curr_waste += group.waste;
                curr_weight += group.weight;
            }
            ++index;
        }
    }

    if (best_selection.empty()) return weight_exceeded ? MaxWeightError() : NoSolution();

    SelectionResult result(target, SelectionMethod::bnb);
    AddPoolGroups(result, pool, best_selection);
    result.ComputeWaste(cost_of_change, cost_of_change, 0);
    Assert(result.GetWaste() == best_waste);
    return result;
}

util::Result<SelectionResult> SelectCoinsLowestWeight(GroupPool& pool, CAmount target, CAmount change_target,
                                                      int32_t max_weight)
{
    const size_t n{pool.size()};
    pool.SortBy(GroupPool::Order::amount_then_weight);
    const std::vector<Slot>& positions{pool.Slots()};
    const std::vector<GroupPool::Tail>& tails{pool.Tails()};
    const CAmount total{pool.TotalAmount()};

    const CAmount total_target{target + change_target};
    if (n == 0 || total < total_target) return NoSolution();

    CAmount curr_amount{0};
    int64_t curr_weight{0};
    std::vector<size_t> curr_selection; // pool positions, ascending
    std::vector<size_t> best_selection;
    CAmount best_amount{MAX_MONEY};
    int64_t best_weight{max_weight}; // a selection of exactly max_weight is acceptable
    bool weight_exceeded{false};
    size_t next{0};
    uint64_t tries{0};
    SelectionResult result(target, SelectionMethod::cg);

    const auto deselect_last = [&] {
        const Slot& group{positions[curr_selection.back()]};
        curr_amount -= group.amount;
        curr_weight -= group.weight;
        curr_selection.pop_back();
    };

    while (true) {
        const size_t tail{next};
        const Slot& tail_group{positions[tail]};
        const GroupPool::Tail& tail_rest{tails[tail]};
        curr_amount += tail_group.amount;
        curr_weight += tail_group.weight;
        curr_selection.push_back(tail);
        ++tries;

        // CUT drops the tail and then omits its predecessor; SHIFT omits the tail and tries the group after it.
        bool cut{false};
        bool shift{false};
        // No group after the tail is lighter: omitting the tail for one of them cannot help either.
        const bool no_lighter_tail{tail_group.weight <= tail_rest.min_tail_weight};
        if (curr_amount + tail_rest.lookahead < total_target) {
            cut = true;
        } else if (curr_weight > best_weight) {
            if (curr_weight > max_weight) weight_exceeded = true;
            (no_lighter_tail ? cut : shift) = true;
        } else if (curr_amount >= total_target) {
            shift = true;
            // The first covering selection within the limit is taken whatever its amount: one weighing exactly
            // max_weight ties with the initial best weight, and its amount may reach or pass MAX_MONEY.
            if (best_selection.empty() || curr_weight < best_weight ||
                (curr_weight == best_weight && curr_amount < best_amount)) {
                best_selection = curr_selection;
                best_weight = curr_weight;
                best_amount = curr_amount;
            }
        } else if (!best_selection.empty()) {
            // At least this many more groups are needed, none larger than the tail and none lighter than the
            // lightest after it. The first test passed, so the count is at most the groups after the tail and the
            // product stays far inside 64 bits.
            const CAmount missing{total_target - curr_amount};
            const int64_t groups_needed{(missing + tail_group.amount - 1) / tail_group.amount};
            if (curr_weight + int64_t{tail_rest.min_tail_weight} * groups_needed > best_weight) {
                (no_lighter_tail ? cut : shift) = true;
            }
        }

        if (tries >= TOTAL_TRIES) {
            result.SetSearchCompleted(false);
            break;
        }

        ++next;
        if (next == n) cut = true; // nothing is left to add or to omit
        if (cut) {
            deselect_last();
            shift = true;
        }
        if (!shift) continue;

        bool exhausted{false};
        while (true) {
            if (curr_selection.empty()) {
                exhausted = true;
                break;
            }
            next = curr_selection.back() + 1;
            deselect_last();
            // A group of the omitted one's amount weighs at least as much: selecting it repeats or worsens a
            // selection already evaluated.
            // The first group of another amount; when the omitted one's amount runs to the end, shift again.
            const uint32_t other_amount{tails[next - 1].next_other_amount};
            if (other_amount == n) continue;
            next = other_amount;
            break;
        }
        if (exhausted) {
            result.SetSearchCompleted(true);
            break;
        }
    }

    result.SetSelectionsTried(tries);
    if (best_selection.empty()) return weight_exceeded ? MaxWeightError() : NoSolution();
    AddPoolGroups(result, pool, best_selection);
    return result;
}

namespace {

/**
 * The groups of a heap of picked groups (each with its store position), in the order the store holds them: reading
 * them so walks the store instead of jumping around it. The order the heap would hand them out in matters only to a
 * selection of groups that differ in who pays the fee, where the last group added decides; such groups are given in
 * that order.
 */
template <typename Picked, typename Order>
std::vector<const OutputGroup*> PickedGroups(const GroupPool& pool, std::vector<Picked>& picked, Order order)
{
    std::vector<uint64_t> marks((pool.StoreSize() + 63) / 64);
    for (const Picked& entry : picked) marks[entry.group / 64] |= uint64_t{1} << (entry.group % 64);
    std::vector<const OutputGroup*> groups;
    groups.reserve(picked.size());
    bool same_fee_payer{true};
    for (size_t word = 0; word < marks.size(); ++word) {
        for (uint64_t bits{marks[word]}; bits != 0; bits &= bits - 1) {
            groups.push_back(&pool.StoreGroup(word * 64 + static_cast<size_t>(std::countr_zero(bits))));
            const bool payer{groups.back()->fee_from_recipients};
            same_fee_payer = same_fee_payer && payer == groups.front()->fee_from_recipients;
        }
    }
    if (same_fee_payer) return groups;
    groups.clear();
    while (!picked.empty()) {
        groups.push_back(&pool.StoreGroup(picked.front().group));
        std::pop_heap(picked.begin(), picked.end(), order);
        picked.pop_back();
    }
    return groups;
}

} // namespace

util::Result<SelectionResult> SelectCoinsSingleRandomDraw(const GroupPool& pool, CAmount target, CAmount change_fee,
                                                          FastRandomContext& rng, int32_t max_weight)
{
    // Always leave room for a change output of at least the floor.
    const CAmount required{target + change_fee + CHANGE_TARGET_FLOOR};
    const std::vector<Slot>& slots{pool.Slots()};

    std::vector<uint32_t> positions(slots.size());
    std::iota(positions.begin(), positions.end(), uint32_t{0});
    ShuffleWithContext(positions, rng);

    // The picked groups, the smallest amount on top for removal when the weight limit is passed: a heap over a
    // vector, ordered by amount alone as a priority queue of them would keep it.
    struct Picked {
        CAmount amount;
        uint32_t group; // the position in the list's store
        int32_t weight;
    };
    const auto larger_amount = [](const Picked& a, const Picked& b) { return a.amount > b.amount; };
    std::vector<Picked> picked;
    CAmount picked_amount{0};
    int64_t picked_weight{0};
    bool weight_exceeded{false};

    for (size_t k = 0; k < positions.size(); ++k) {
        if (k + DRAW_PREFETCH_DISTANCE < positions.size()) {
            __builtin_prefetch(&slots[positions[k + DRAW_PREFETCH_DISTANCE]]);
        }
        const Slot& slot{slots[positions[k]]};
        picked.push_back({slot.amount, slot.group, slot.weight});
        std::push_heap(picked.begin(), picked.end(), larger_amount);
        picked_amount += slot.amount;
        picked_weight += slot.weight;

        if (picked_weight > max_weight) {
            weight_exceeded = true;
            do {
                picked_amount -= picked.front().amount;
                picked_weight -= picked.front().weight;
                std::pop_heap(picked.begin(), picked.end(), larger_amount);
                picked.pop_back();
            } while (!picked.empty() && picked_weight > max_weight);
        }

        if (picked_amount >= required) {
            SelectionResult result(target, SelectionMethod::srd);
            result.AddGroups(PickedGroups(pool, picked, larger_amount));
            return result;
        }
    }
    return weight_exceeded ? MaxWeightError() : NoSolution();
}

namespace {

/** The amounts and weights a subset search reads of each group, packed: every trial walks all groups, and the
 *  groups themselves are far larger. */
struct PackedGroups {
    std::vector<CAmount> amounts;
    std::vector<int64_t> weights;

    void Push(const OutputGroup& group)
    {
        amounts.push_back(group.GetSelectionAmount());
        weights.push_back(group.total_weight);
    }
};

void BestSubsetOfPacked(FastRandomContext& rng, const PackedGroups& packed, CAmount total_lower, CAmount target,
                        std::vector<char>& best_flags, CAmount& best_total, int32_t max_weight)
{
    const std::vector<CAmount>& amounts{packed.amounts};
    const std::vector<int64_t>& weights{packed.weights};
    const size_t n{amounts.size()};
    best_total = total_lower;
    // Sorted largest first (as the knapsack sorts them), the groups a trial draws after its total can be read off the
    // amounts instead of walked one by one; see below.
    const bool largest_first{std::is_sorted(amounts.begin(), amounts.end(), std::greater<CAmount>{})};
    const int64_t heaviest{n == 0 ? 0 : *std::max_element(weights.begin(), weights.end())};

    // The drawn, the included and the best groups as bits, RANDOM_BITS_PER_DRAW to a word: a trial then clears,
    // copies and walks words, not a flag per group.
    const size_t words{(n + RANDOM_BITS_PER_DRAW - 1) / RANDOM_BITS_PER_DRAW};
    const auto bit = [](size_t i) { return uint64_t{1} << (i % RANDOM_BITS_PER_DRAW); };
    std::vector<uint64_t> draws(words);
    std::vector<uint64_t> included(words);
    std::vector<uint64_t> best_bits;
    bool best_is_all{true}; // best_bits not yet written: every group
    CAmount total{0};
    int64_t weight{0};
    bool reached{false};
    // Takes group i, whose bit is mask in word `word`.
    const auto take = [&](size_t i, size_t word, uint64_t mask) {
        total += amounts[i];
        weight += weights[i];
        if (total >= target && weight <= max_weight) {
            reached = true;
            if (total < best_total) {
                best_total = total;
                best_bits = included;
                best_bits[word] |= mask;
                best_is_all = false;
            }
            // Leave it out again and look for a closer total with the groups that follow.
            total -= amounts[i];
            weight -= weights[i];
            return;
        }
        included[word] |= mask;
    };
    // Takes every group of the bits of word `word`, in order.
    const auto take_all = [&](size_t word, uint64_t bits) {
        for (; bits != 0; bits &= bits - 1) {
            take(word * RANDOM_BITS_PER_DRAW + static_cast<size_t>(std::countr_zero(bits)), word, bits & (0 - bits));
        }
    };
    // The first drawn position at or after pos; n when there is none.
    const auto next_drawn = [&](size_t pos) -> size_t {
        size_t word{pos / RANDOM_BITS_PER_DRAW};
        if (word >= draws.size()) return n;
        uint64_t bits{draws[word] & (~uint64_t{0} << (pos % RANDOM_BITS_PER_DRAW))};
        while (bits == 0) {
            if (++word == draws.size()) return n;
            bits = draws[word];
        }
        return word * RANDOM_BITS_PER_DRAW + static_cast<size_t>(std::countr_zero(bits));
    };
    // The last drawn position in [from, to); to when there is none.
    const auto last_drawn = [&](size_t from, size_t to) -> size_t {
        if (from >= to) return to;
        size_t word{(to - 1) / RANDOM_BITS_PER_DRAW};
        uint64_t bits{draws[word] & ((uint64_t{2} << ((to - 1) % RANDOM_BITS_PER_DRAW)) - 1)};
        while (bits == 0) {
            if (word == 0 || word * RANDOM_BITS_PER_DRAW <= from) return to;
            bits = draws[--word];
        }
        const size_t last{word * RANDOM_BITS_PER_DRAW + 63 - static_cast<size_t>(std::countl_zero(bits))};
        return last >= from ? last : to;
    };

    for (int rep = 0; rep < KNAPSACK_ITERATIONS && best_total != target; ++rep) {
        std::fill(included.begin(), included.end(), uint64_t{0});
        total = 0;
        weight = 0;
        reached = false;
        // The first pass takes each group with probability one half, one random bit per group in group order. The
        // bits come in words of up to 63, which hand out the same bits of the stream as single draws would.
        for (size_t word = 0; word < words; ++word) {
            const size_t start{word * RANDOM_BITS_PER_DRAW};
            draws[word] = rng.NextBits(static_cast<int>(std::min(RANDOM_BITS_PER_DRAW, n - start)));
        }
        if (!largest_first || heaviest > max_weight) {
            for (size_t word = 0; word < words; ++word) take_all(word, draws[word]);
        } else {
            // The drawn groups not yet visited: those of `bits` in word `word`, then those of the later words.
            size_t word{0};
            uint64_t bits{words > 0 ? draws[0] : 0};
            while (true) {
                while (bits == 0 && ++word < words) bits = draws[word];
                if (bits == 0) break;
                const size_t pos{word * RANDOM_BITS_PER_DRAW + static_cast<size_t>(std::countr_zero(bits))};
                const uint64_t mask{bits & (0 - bits)};
                // A drawn group short of the gap to the target only adds to the trial, whichever way is taken below.
                if (weight + heaviest > max_weight || total + amounts[pos] < target) {
                    bits ^= mask;
                    take(pos, word, mask);
                    continue;
                }
                // No group from here on passes the weight limit and the amounts only fall: every drawn group before
                // the first one smaller than the gap to the target reaches it and is taken out again, leaving the
                // trial as it was. Of these only the smallest amount can be a new best, and among equal amounts the
                // first drawn.
                const CAmount gap{target - total};
                const size_t short_from{static_cast<size_t>(
                    std::partition_point(amounts.begin() + pos, amounts.end(), [&](CAmount a) { return a >= gap; }) -
                    amounts.begin())};
                const size_t last_reaching{last_drawn(pos, short_from)};
                if (last_reaching != short_from) {
                    reached = true;
                    const CAmount smallest{amounts[last_reaching]};
                    if (total + smallest < best_total) {
                        const size_t equal_from{static_cast<size_t>(
                            std::partition_point(amounts.begin() + pos, amounts.begin() + last_reaching,
                                                 [&](CAmount a) { return a > smallest; }) -
                            amounts.begin())};
                        best_total = total + smallest;
                        best_bits = included;
                        const size_t first_equal{next_drawn(equal_from)};
                        best_bits[first_equal / RANDOM_BITS_PER_DRAW] |= bit(first_equal);
                        best_is_all = false;
                    }
                }
                // The first drawn group short of the gap stays in.
                const size_t kept{next_drawn(short_from)};
                if (kept >= n) break;
                take(kept, kept / RANDOM_BITS_PER_DRAW, bit(kept));
                word = (kept + 1) / RANDOM_BITS_PER_DRAW;
                bits = word < words ? draws[word] & (~uint64_t{0} << ((kept + 1) % RANDOM_BITS_PER_DRAW)) : 0;
            }
        }
        // Only when the first pass never reached the target, the groups it left out are added in order.
        if (!reached) {
            for (size_t word = 0; word < words; ++word) {
                const size_t width{std::min(RANDOM_BITS_PER_DRAW, n - word * RANDOM_BITS_PER_DRAW)};
                const uint64_t all{(uint64_t{1} << width) - 1};
                take_all(word, ~included[word] & all);
            }
        }
    }

    best_flags.assign(n, true);
    if (best_is_all) return;
    for (size_t i = 0; i < n; ++i) best_flags[i] = (best_bits[i / RANDOM_BITS_PER_DRAW] & bit(i)) != 0;
}

} // namespace

void StochasticBestSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                          CAmount target, std::vector<char>& best_flags, CAmount& best_total, int32_t max_weight)
{
    PackedGroups packed;
    for (const OutputGroup& group : groups) packed.Push(group);
    BestSubsetOfPacked(rng, packed, total_lower, target, best_flags, best_total, max_weight);
}

util::Result<SelectionResult> KnapsackSolver(GroupPool& groups, CAmount target, CAmount change_target,
                                             FastRandomContext& rng, int32_t max_weight)
{
    SelectionResult result(target, SelectionMethod::knapsack);
    // The candidates are copies of the slots, sorted as the groups would be; the groups stay in the list.
    std::optional<Slot> lowest_larger;
    std::vector<Slot> applicable;
    CAmount total_lower{0};
    bool weight_exceeded{false};

    groups.Shuffle(rng);
    for (const Slot& slot : groups.Slots()) {
        if (slot.weight > max_weight) {
            weight_exceeded = true;
            continue;
        }
        if (slot.amount == target) {
            result.AddGroup(groups.GroupOf(slot));
            return result;
        }
        if (slot.amount < target + change_target) {
            applicable.push_back(slot);
            total_lower += slot.amount;
        } else if (!lowest_larger || slot.amount < lowest_larger->amount) {
            lowest_larger = slot;
        }
    }
    const auto add_all = [&](const std::vector<Slot>& slots, const std::vector<char>* flags) {
        std::vector<const OutputGroup*> chosen;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (!flags || (*flags)[i]) chosen.push_back(&groups.GroupOf(slots[i]));
        }
        result.AddGroups(chosen);
    };

    if (total_lower == target) {
        add_all(applicable, nullptr);
        if (result.GetInputWeight() <= max_weight) return result;
        result.Reset();
    }

    if (total_lower < target) {
        if (!lowest_larger) return weight_exceeded ? MaxWeightError() : NoSolution();
        result.AddGroup(groups.GroupOf(*lowest_larger));
        return result;
    }

    std::sort(applicable.begin(), applicable.end(), SlotByAmountThenWaste);
    PackedGroups packed;
    packed.amounts.reserve(applicable.size());
    packed.weights.reserve(applicable.size());
    for (const Slot& slot : applicable) {
        packed.amounts.push_back(slot.amount);
        packed.weights.push_back(slot.weight);
    }
    std::vector<char> best_flags;
    CAmount best_total;
    BestSubsetOfPacked(rng, packed, total_lower, target, best_flags, best_total, max_weight);
    if (best_total != target && total_lower >= target + change_target) {
        BestSubsetOfPacked(rng, packed, total_lower, target + change_target, best_flags, best_total, max_weight);
    }

    // A single larger group beats a subset that leaves too little change, or one that is no smaller.
    if (lowest_larger && ((best_total != target && best_total < target + change_target) ||
                          lowest_larger->amount <= best_total)) {
        result.AddGroup(groups.GroupOf(*lowest_larger));
        return result;
    }

    add_all(applicable, &best_flags);
    if (result.GetInputWeight() > max_weight) {
        if (!lowest_larger) return MaxWeightError();
        result.Reset();
        result.AddGroup(groups.GroupOf(*lowest_larger));
    }

    if (GetGlobalLogger().IsCategoryLevelEnabled(VNLog::SELECTCOINS, VNLog::Level::Debug)) {
        std::string subset{"Coin selection best subset: "};
        for (size_t i = 0; i < applicable.size(); ++i) {
            if (!best_flags[i]) continue;
            subset += textformat::format("%s ", FormatAmount(groups.GroupOf(applicable[i]).total_value));
        }
        LogDebug(VNLog::SELECTCOINS, "%stotal %s\n", subset, FormatAmount(best_total));
    }
    return result;
}

namespace {

/** Runs a search on a list of copies of the groups, whose order is then copied back. */
template <typename Search>
util::Result<SelectionResult> SearchVector(std::vector<OutputGroup>& groups, Search search)
{
    GroupPool list{groups};
    util::Result<SelectionResult> result{search(list)};
    groups = list.Groups();
    return result;
}

} // namespace

util::Result<SelectionResult> SelectCoinsBranchAndBound(std::vector<OutputGroup>& pool, CAmount target,
                                                        CAmount cost_of_change, int32_t max_weight)
{
    return SearchVector(pool, [&](GroupPool& list) {
        return SelectCoinsBranchAndBound(list, target, cost_of_change, max_weight);
    });
}

util::Result<SelectionResult> SelectCoinsLowestWeight(std::vector<OutputGroup>& pool, CAmount target,
                                                      CAmount change_target, int32_t max_weight)
{
    return SearchVector(pool, [&](GroupPool& list) {
        return SelectCoinsLowestWeight(list, target, change_target, max_weight);
    });
}

util::Result<SelectionResult> SelectCoinsSingleRandomDraw(const std::vector<OutputGroup>& pool, CAmount target,
                                                          CAmount change_fee, FastRandomContext& rng,
                                                          int32_t max_weight)
{
    return SelectCoinsSingleRandomDraw(GroupPool{pool}, target, change_fee, rng, max_weight);
}

util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, CAmount target, CAmount change_target,
                                             FastRandomContext& rng, int32_t max_weight)
{
    return SearchVector(groups, [&](GroupPool& list) {
        return KnapsackSolver(list, target, change_target, rng, max_weight);
    });
}

CAmount DrawChangeTarget(CAmount payment, CAmount change_fee, FastRandomContext& rng)
{
    if (payment <= CHANGE_TARGET_FLOOR / 2) return change_fee + CHANGE_TARGET_FLOOR;
    const CAmount upper{payment >= CHANGE_TARGET_CEILING / 2 ? CHANGE_TARGET_CEILING : 2 * payment};
    const CAmount range{upper - CHANGE_TARGET_FLOOR};
    return change_fee + CHANGE_TARGET_FLOOR + rng.NextBelow(range);
}

} // namespace wallet
