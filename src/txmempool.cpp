/*
 * Keeps unconfirmed transactions in an indexed container together with side tables that must agree
 * with it: the spender of each input, parent and child links, ancestor and descendant totals,
 * memory and fee sums. A new transaction is first staged outside the pool, measured against the
 * chain limits through a walk of its ancestors, and then committed, after the entries it replaces
 * have left. Removals for a block, a conflict, the size limit, expiry or a reorganisation go
 * through one path, which repairs totals and links before it erases entries. The shared state is
 * guarded by cs_mempool, which has to be recursive because locked methods call others that lock it
 * again. Methods that take no lock themselves rely on their caller for it, and the pointers and
 * iterators they return hold only as long as the entry does.
 */
#include <txmempool.h>

#include <coins.h>
#include <common/messages.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <logging.h>
#include <memusage.h>
#include <policy/fees.h>
#include <random.h>
#include <scheduler.h>
#include <textformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace {

/** Estimated bytes of one node of a std::set or std::map holding value_size bytes: the tree links and colour,
 *  then the value, rounded as one allocation. */
constexpr size_t TreeNodeUsage(size_t value_size)
{
    // With 8-byte pointers a stored reference of 8 bytes gives 4 * 8 + 8 = 40 bytes, which
    // MallocUsage then turns into what the allocator really takes.
    return memusage::MallocUsage(4 * sizeof(void*) + value_size);
}

/** What one parent or child link costs in cachedInnerUsage. */
constexpr size_t LINK_USAGE{TreeNodeUsage(sizeof(CTxMemPoolEntry::CTxMemPoolEntryRef))};

/** Half-life of the rolling minimum fee rate once a block arrived, in seconds, for a pool at least half full. */
constexpr double ROLLING_FEE_HALFLIFE{60 * 60 * 12};

/** Clusters larger than this are not gathered. */
constexpr size_t MAX_CLUSTER_GATHERED{500};

util::ResultError LimitError(std::string text)
{
    return util::ResultError{bilingual_str::FromPlainText(text)};
}

/** The negative of an amount that may be a saturated aggregate. */
CAmount NegateSaturating(CAmount value)
{
    // The smallest 64-bit value has no positive counterpart, so a plain minus would overflow; it
    // becomes the largest value instead, one short of the exact result.
    return value == std::numeric_limits<CAmount>::min() ? std::numeric_limits<CAmount>::max() : -value;
}

// A limit that is too small does not stop construction: error is filled in, the options come back
// as given apart from the clamped check ratio, and whoever builds the pool has to look at error.
// On success error is left untouched.
CTxMemPool::Options NormaliseOptions(CTxMemPool::Options opts, bilingual_str& error)
{
    opts.consistency_check_ratio = std::clamp<int32_t>(opts.consistency_check_ratio, 0, 1'000'000);
    // The pool must hold at least 40 descendant packages of the largest allowed size.
    int64_t least_bytes;
    // A descendant limit lifted to a huge value would overflow the product. It saturates, and then
    // only a size limit of the same largest value passes the test below.
    if (__builtin_mul_overflow(opts.limits.descendant_vsize, int64_t{40}, &least_bytes)) {
        least_bytes = std::numeric_limits<int64_t>::max();
    }
    // The test for a negative limit stands apart because a negative descendant limit would make
    // least_bytes negative too, and the second comparison could then let a negative pool size
    // through.
    if (opts.size_limit_bytes < 0 || opts.size_limit_bytes < least_bytes) {
        // Rounded up so that the figure named is enough when used: a descendant limit of 101,000
        // needs 4,040,000 bytes, which is reported as 5 MB and not as 4.
        error = textformat::FormatBilingual(_("-maxmempool must be at least %d MB"),
                                            int64_t(std::ceil(double(least_bytes) / 1'000'000.0)));
    }
    return opts;
}

} // namespace

// The size check runs in the initialiser of m_opts, so the body already works with normalised
// options. The body then records the dust floor and, given a scheduler, sets up the repeating dust
// update.
CTxMemPool::CTxMemPool(Options opts, bilingual_str& error)
    : m_last_rolling_fee_update{GetTimeSeconds()}, m_opts{NormaliseOptions(std::move(opts), error)}
{
    // The configured dust rate is the floor of the dynamic one; the dynamic update needs a scheduler.
    Assert(m_opts.scheduler || !m_opts.dust_relay_target);
    // Recorded once, before any update can run: UpdateDynamicDustFeerate overwrites dust_feerate
    // later on, and without this copy the configured rate would be lost as its lower bound.
    m_opts.dust_feerate_floor = m_opts.dust_feerate;
    if (m_opts.scheduler) {
        // The scheduled function shares ownership of this small object instead of capturing the
        // pool, because the scheduler may still hold the function after the pool is gone.
        m_task_target = std::make_shared<ScheduledTaskTarget>();
        m_task_target->m_pool = this;
        m_opts.scheduler->scheduleEvery(
            [target = m_task_target] {
                // Held for the whole run and not only for the pointer test, so the destructor
                // cannot finish while the task is using the pool. The task takes cs_mempool inside
                // this lock, so code that holds cs_mempool must not wait for this mutex.
                std::lock_guard lock{target->m_mutex};
                if (target->m_pool) DustDynamicTask(*target->m_pool);
            },
            DUST_DYNAMIC_INTERVAL);
    }
}

CTxMemPool::~CTxMemPool()
{
    if (m_task_target) {
        // Waits for a run in progress; later runs find no pool.
        std::lock_guard lock{m_task_target->m_mutex};
        // The task stays scheduled; with the pointer null its later runs do nothing.
        m_task_target->m_pool = nullptr;
    }
}

// --- Load state, counters and totals ---------------------------------------------------------------------

void CTxMemPool::MarkLoaded(bool loaded)
{
    std::lock_guard lock{cs_mempool};
    m_loaded = loaded;
}

bool CTxMemPool::WasLoaded() const
{
    std::lock_guard lock{cs_mempool};
    return m_loaded;
}

int64_t CTxMemPool::SizeLimitBytes() const
{
    std::lock_guard lock{cs_mempool};
    return m_opts.size_limit_bytes;
}

void CTxMemPool::SetSizeLimitBytes(int64_t bytes)
{
    std::lock_guard lock{cs_mempool};
    m_opts.size_limit_bytes = bytes;
}

unsigned long CTxMemPool::size() const
{
    std::lock_guard lock{cs_mempool};
    return mapTx.size();
}

// Multiplies node counts by fixed node costs and adds the running cachedInnerUsage, so the result
// costs no walk over the entries. TrimToSize depends on that, since it asks again after each
// eviction.
size_t CTxMemPool::MemoryUsage() const
{
    std::lock_guard lock{cs_mempool};
    // An entry node carries the entry and the links of the five indexes (about 15 pointers).
    static constexpr size_t ENTRY_NODE_USAGE{memusage::MallocUsage(sizeof(CTxMemPoolEntry) + 15 * sizeof(void*))};
    static constexpr size_t NEXT_TX_NODE_USAGE{TreeNodeUsage(sizeof(OutpointSpenderMap::value_type))};
    static constexpr size_t DELTA_NODE_USAGE{TreeNodeUsage(sizeof(decltype(m_priority_deltas)::value_type))};
    // The vector is charged by capacity and not by size, as spare room is allocated memory too;
    // removeUnchecked shrinks it for that reason.
    return ENTRY_NODE_USAGE * mapTx.size() + NEXT_TX_NODE_USAGE * mapNextTx.size() +
           DELTA_NODE_USAGE * m_priority_deltas.size() +
           memusage::MallocUsage(txns_randomized.capacity() * sizeof(CTransactionRef)) + cachedInnerUsage;
}

// --- Lookups ---------------------------------------------------------------------------------------------

bool CTxMemPool::exists(const GenTxid& gtxid) const
{
    // Taken again when the caller holds the lock already, as MarkUnbroadcast does.
    std::lock_guard lock{cs_mempool};
    if (gtxid.IsWtxid()) return mapTx.get<by_wtxid>().count(Wtxid::FromUint256(gtxid.GetHash())) != 0;
    return mapTx.count(Txid::FromUint256(gtxid.GetHash())) != 0;
}

CTransactionRef CTxMemPool::get(const Txid& txid) const
{
    std::lock_guard lock{cs_mempool};
    const auto it{mapTx.find(txid)};
    return it == mapTx.end() ? nullptr : it->GetSharedTx();
}

// Takes no lock. The pointer stays good only until the entry is removed, so the caller holds
// cs_mempool for as long as it uses the result.
const CTxMemPoolEntry* CTxMemPool::GetEntry(const Txid& txid) const
{
    const auto it{mapTx.find(txid)};
    return it == mapTx.end() ? nullptr : &*it;
}

std::optional<CTxMemPool::txiter> CTxMemPool::FindIter(const Txid& txid) const
{
    const auto it{mapTx.find(txid)};
    if (it == mapTx.end()) return std::nullopt;
    return it;
}

// All or nothing: a single id that is not in the pool gives an empty list, which looks the same as
// the answer to an empty request. Order follows the request, and an id given twice gives its
// iterator twice.
std::vector<CTxMemPool::txiter> CTxMemPool::FindIterList(const std::vector<Txid>& txids) const
{
    std::vector<txiter> result;
    result.reserve(txids.size());
    for (const Txid& txid : txids) {
        const auto it{mapTx.find(txid)};
        if (it == mapTx.end()) return {};
        result.push_back(it);
    }
    return result;
}

// Unlike FindIterList, ids outside the pool are simply left out. addNewTransaction relies on this,
// because most txids it passes may belong to confirmed parents.
CTxMemPool::setEntries CTxMemPool::FindIterSet(const std::set<Txid>& txids) const
{
    setEntries result;
    for (const Txid& txid : txids) {
        const auto it{mapTx.find(txid)};
        if (it != mapTx.end()) result.insert(it);
    }
    return result;
}

MempoolTxInfo CTxMemPool::MakeTxInfo(const CTxMemPoolEntry& entry)
{
    // The last field is the net fee delta from prioritisation: an entry with a base fee of 1,000
    // and a modified fee of 1,500 reports 500.
    return MempoolTxInfo{entry.GetSharedTx(), entry.GetEntryTime(), entry.GetBaseFee(), entry.GetTxSize(),
                         entry.GetModFee() - entry.GetBaseFee()};
}

MempoolTxInfo CTxMemPool::GetTxInfo(const GenTxid& gtxid) const
{
    // The largest possible bound hides no entry whose sequence number lies below it, so this is
    // the plain lookup.
    return GetTxInfoForRelay(gtxid, std::numeric_limits<uint64_t>::max());
}

// An unknown transaction and one that is too new give the same empty result, so the asker cannot
// tell from the answer that a newer transaction exists.
MempoolTxInfo CTxMemPool::GetTxInfoForRelay(const GenTxid& gtxid, uint64_t sequence_bound) const
{
    std::lock_guard lock{cs_mempool};
    const CTxMemPoolEntry* entry{nullptr};
    if (gtxid.IsWtxid()) {
        const auto it{mapTx.get<by_wtxid>().find(Wtxid::FromUint256(gtxid.GetHash()))};
        if (it != mapTx.get<by_wtxid>().end()) entry = &*it;
    } else {
        entry = GetEntry(Txid::FromUint256(gtxid.GetHash()));
    }
    // An entry made at or after the bound was not yet announced to whoever asks.
    if (entry == nullptr || entry->GetEntrySequence() >= sequence_bound) return {};
    return MakeTxInfo(*entry);
}

// The map is keyed by pointers to outpoints but compares what they point to, so the address of an
// equal outpoint, even a local one, finds the entry. The returned transaction belongs to the pool,
// and the caller must hold cs_mempool while using it.
const CTransaction* CTxMemPool::FindSpender(const COutPoint& outpoint) const
{
    const auto it{mapNextTx.find(&outpoint)};
    return it == mapNextTx.end() ? nullptr : it->second;
}

bool CTxMemPool::IsOutpointSpentInPool(const COutPoint& outpoint) const
{
    std::lock_guard lock{cs_mempool};
    return FindSpender(outpoint) != nullptr;
}

// The lock is taken anew for each input; a caller that needs one answer for a single state of the
// pool holds cs_mempool around the call.
bool CTxMemPool::SpendsNoPoolOutputs(const CTransaction& tx) const
{
    for (const CTxIn& txin : tx.vin) {
        if (exists(GenTxid::Txid(txin.prevout.hash))) return false;
    }
    return true;
}

// Adds to what the caller passes in and leaves it alone when nothing is stored, so both values
// must be initialised beforehand.
void CTxMemPool::AccumulateDeltas(const Txid& txid, double& priority_delta, CAmount& fee_delta) const
{
    const auto it{m_priority_deltas.find(txid)};
    if (it == m_priority_deltas.end()) return;
    priority_delta += it->second.first;
    fee_delta = AddSaturating(fee_delta, it->second.second);
}

// Forgets only the stored record. The modified fee of an entry still in the pool is not taken
// back, so this is for transactions that are leaving or have left.
void CTxMemPool::ClearDeltas(const Txid& txid)
{
    m_priority_deltas.erase(txid);
}

// --- Snapshots -------------------------------------------------------------------------------------------

std::vector<CTxMemPool::txiter> CTxMemPool::SortedByDepthAndScore() const
{
    // The order puts entries with fewer ancestors first, which means a parent comes before its
    // child; check depends on that and asserts that the ancestor count does not fall along the
    // list.
    std::vector<txiter> iters;
    iters.reserve(mapTx.size());
    for (auto it{mapTx.begin()}; it != mapTx.end(); ++it) iters.push_back(it);
    std::sort(iters.begin(), iters.end(), CompareByDepthAndScore{});
    return iters;
}

// Hands out references into the pool without locking, so the caller holds cs_mempool until it is
// done with them. CollectAllTxInfo locks by itself and returns records that share ownership of the
// transactions.
std::vector<std::reference_wrapper<const CTxMemPoolEntry>> CTxMemPool::CollectAllEntries() const
{
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> entries;
    const std::vector<txiter> iters{SortedByDepthAndScore()};
    entries.reserve(iters.size());
    for (const txiter& it : iters) entries.emplace_back(*it);
    return entries;
}

std::vector<MempoolTxInfo> CTxMemPool::CollectAllTxInfo() const
{
    std::lock_guard lock{cs_mempool};
    std::vector<MempoolTxInfo> infos;
    const std::vector<txiter> iters{SortedByDepthAndScore()};
    infos.reserve(iters.size());
    for (const txiter& it : iters) infos.push_back(MakeTxInfo(*it));
    return infos;
}

// --- Graph queries ---------------------------------------------------------------------------------------

void CTxMemPool::CollectDescendants(txiter entry, setEntries& descendants) const
{
    // The result includes the entry itself. A set passed in must already be closed, holding the
    // descendants of each entry in it: a member met on the walk is taken as finished, and if the
    // starting entry is a member nothing is added.
    setEntries stage;
    if (!descendants.contains(entry)) stage.insert(entry);
    // Entries already in the result are never walked again, so overlapping calls cost no repeated work.
    while (!stage.empty()) {
        const txiter it{*stage.begin()};
        descendants.insert(it);
        stage.erase(stage.begin());
        for (const CTxMemPoolEntry& child : it->GetMemPoolChildrenConst()) {
            const txiter child_it{mapTx.iterator_to(child)};
            if (!descendants.contains(child_it)) stage.insert(child_it);
        }
    }
}

// Climbs from the entry to its ancestors without parents and takes the largest descendant count
// among them. If one such root counts 3 and another 5, the answer is 5; an entry without parents
// answers with its own count.
int64_t CTxMemPool::MaxRootDescendantCount(txiter entry) const
{
    std::vector<txiter> stack{entry};
    setEntries visited;
    int64_t result{0};
    while (!stack.empty()) {
        const txiter it{stack.back()};
        stack.pop_back();
        // An ancestor reachable along several paths is pushed once per path; skipping it on the
        // second visit keeps a diamond-shaped graph from being climbed again and again.
        if (!visited.insert(it).second) continue;
        const auto& parents{it->GetMemPoolParentsConst()};
        if (parents.empty()) {
            result = std::max(result, it->GetCountWithDescendants());
        } else {
            for (const CTxMemPoolEntry& parent : parents) stack.push_back(mapTx.iterator_to(parent));
        }
    }
    return result;
}

// The counts include the transaction itself, so a lone entry gives 1 and 1, and an unknown txid
// gives 0 and 0. In that last case the optional size and fee outputs are not written.
void CTxMemPool::GetAncestryCounts(const Txid& txid, size_t& ancestor_count, size_t& descendant_count,
                                   size_t* ancestor_size, CAmount* ancestor_fees) const
{
    std::lock_guard lock{cs_mempool};
    const auto it{mapTx.find(txid)};
    ancestor_count = descendant_count = 0;
    if (it == mapTx.end()) return;
    ancestor_count = size_t(it->GetCountWithAncestors());
    if (ancestor_size) *ancestor_size = size_t(it->GetSizeWithAncestors());
    if (ancestor_fees) *ancestor_fees = it->GetModFeesWithAncestors();
    // Not the entry's own descendant count but the largest one among its root ancestors, which
    // tells how close the package around it is to the limit.
    descendant_count = size_t(MaxRootDescendantCount(it));
}

const CTxMemPoolEntry* CTxMemPool::GetEntryById(const uint256& id, bool wtxid) const
{
    if (!wtxid) return GetEntry(Txid::FromUint256(id));
    const auto it{mapTx.get<by_wtxid>().find(Wtxid::FromUint256(id))};
    return it == mapTx.get<by_wtxid>().end() ? nullptr : &*it;
}

// An id without an entry ranks ahead of one that has an entry, and two such ids are equal. Testing
// b first gives this: with both absent the answer is false in either direction, as a strict
// ordering needs.
bool CTxMemPool::CompareDepthAndScoreById(const uint256& a, const uint256& b, bool wtxid) const
{
    std::lock_guard lock{cs_mempool};
    const CTxMemPoolEntry* entry_b{GetEntryById(b, wtxid)};
    if (entry_b == nullptr) return false;
    const CTxMemPoolEntry* entry_a{GetEntryById(a, wtxid)};
    if (entry_a == nullptr) return true;
    return CompareByDepthAndScore{}(*entry_a, *entry_b);
}

// Splits the ids into absent ones and ranked ones under one lock. Ids still in the heap when
// enough have been counted appear in neither list, so the caller has to keep them for another
// round.
CTxMemPool::RelayRanking CTxMemPool::RankForRelay(const std::vector<uint256>& ids, bool wtxid, size_t wanted,
                                                  const std::function<bool(const MempoolTxInfo&)>& counts) const
{
    RelayRanking result;
    std::lock_guard lock{cs_mempool};
    std::vector<const CTxMemPoolEntry*> heap;
    heap.reserve(ids.size());
    for (const uint256& id : ids) {
        if (const CTxMemPoolEntry* entry{GetEntryById(id, wtxid)}) {
            heap.push_back(entry);
        } else {
            result.absent.push_back(id);
        }
    }
    // A heap built once and popped only as far as needed: a long queue is mostly left for the next round.
    const auto rank_later = [](const CTxMemPoolEntry* a, const CTxMemPoolEntry* b) {
        // The standard heap keeps the largest element on top. With the arguments swapped, largest
        // means first in rank, so each pop yields the next entry to relay.
        return CompareByDepthAndScore{}(*b, *a);
    };
    std::make_heap(heap.begin(), heap.end(), rank_later);
    size_t counted{0};
    // Entries that counts turns down are ranked too but do not use up the quota: with wanted at 2
    // and the first entry turned down, three entries are returned. The callback runs with
    // cs_mempool held.
    while (!heap.empty() && counted < wanted) {
        std::pop_heap(heap.begin(), heap.end(), rank_later);
        result.ranked.push_back(MakeTxInfo(*heap.back()));
        heap.pop_back();
        if (counts(result.ranked.back())) ++counted;
    }
    // Read under the same lock as the ranking, so no entry can come or go between the two.
    result.sequence = GetSequence();
    return result;
}

void CTxMemPool::FindScriptPubKey(const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins) const
{
    std::lock_guard lock{cs_mempool};
    for (const CTxMemPoolEntry& entry : mapTx) {
        const CTransaction& tx{entry.GetTx()};
        for (size_t i{tx.vout.size()}; i-- > 0;) {
            const CTxOut& out{tx.vout[i]};
            if (!scripts.contains(out.scriptPubKey)) continue;
            // A coin that the caller's map already holds for this outpoint is kept and not
            // overwritten. The coins are given the pool's placeholder height and are not marked as
            // coinbase.
            coins.try_emplace(COutPoint{tx.GetHash(), uint32_t(i)}, out, POOL_COIN_HEIGHT, false);
        }
    }
}

// --- Links -----------------------------------------------------------------------------------------------

void CTxMemPool::LinkChild(txiter entry, txiter child, bool add)
{
    UpdateLinkSet(entry->GetMemPoolChildren(), *child, add);
}

// Writes one side of the relation only. Whoever links or unlinks two entries must also call
// LinkChild on the parent, or walks up and walks down would disagree.
void CTxMemPool::LinkParent(txiter entry, txiter parent, bool add)
{
    UpdateLinkSet(entry->GetMemPoolParents(), *parent, add);
}

void CTxMemPool::UpdateLinkSet(CTxMemPoolEntry::Parents& links, const CTxMemPoolEntry& other, bool add)
{
    // Only a real change of the set changes the memory it holds.
    if (add) {
        // A child that spends two outputs of one parent is still one link. Charging it twice would
        // leave cachedInnerUsage too high for good, since removeUnchecked gives back one
        // LINK_USAGE per member of the set.
        if (links.insert(other).second) cachedInnerUsage += LINK_USAGE;
    } else if (links.erase(other)) {
        cachedInnerUsage -= LINK_USAGE;
    }
}

// --- Ancestor and descendant accounting ------------------------------------------------------------------

util::Result<CTxMemPool::setEntries> CTxMemPool::CollectAncestorsWithinLimits(
    int64_t entry_size, size_t entry_count, CTxMemPoolEntry::Parents& staged_ancestors, const Limits& limits) const
{
    // Starts from the size of the transaction or package being tested. The walk empties
    // staged_ancestors as it goes, so the caller's set is used up afterwards; the returned set
    // leaves out the tested transaction itself.
    int64_t total_size_with_ancestors{entry_size};
    setEntries ancestors;
    while (!staged_ancestors.empty()) {
        const txiter stage_it{mapTx.iterator_to(staged_ancestors.begin()->get())};
        ancestors.insert(stage_it);
        staged_ancestors.erase(staged_ancestors.begin());
        total_size_with_ancestors += stage_it->GetTxSize();

        // Each ancestor would gain the newcomer as a descendant, so its own totals are tested with
        // the newcomer added. With a count limit of 25, an ancestor that already counts 25 with
        // itself refuses one more.
        if (stage_it->GetSizeWithDescendants() + entry_size > limits.descendant_vsize) {
            return LimitError(textformat::format("exceeds descendant size limit for tx %s [limit: %u]",
                                                 stage_it->GetTx().GetHash().ToString(), limits.descendant_vsize));
        } else if (uint64_t(stage_it->GetCountWithDescendants()) + entry_count > uint64_t(limits.descendant_count)) {
            return LimitError(textformat::format("too many descendants for tx %s [limit: %u]",
                                                 stage_it->GetTx().GetHash().ToString(), limits.descendant_count));
        } else if (total_size_with_ancestors > limits.ancestor_vsize) {
            return LimitError(textformat::format("exceeds ancestor size limit [limit: %u]", limits.ancestor_vsize));
        }

        for (const CTxMemPoolEntry& parent : stage_it->GetMemPoolParentsConst()) {
            // Staged and finished entries are disjoint sets, so an ancestor reached by two routes
            // is counted once in the sum below. Testing that sum as the set grows ends the walk at
            // the first excess instead of visiting a huge graph.
            if (!ancestors.contains(mapTx.iterator_to(parent))) staged_ancestors.insert(parent);
            if (staged_ancestors.size() + ancestors.size() + entry_count > uint64_t(limits.ancestor_count)) {
                return LimitError(
                    textformat::format("too many unconfirmed ancestors [limit: %u]", limits.ancestor_count));
            }
        }
    }
    return ancestors;
}

// With search_for_parents the parents come from the inputs, which suits an entry whose links are
// not set up yet. Without it the cached links are used, so the entry must be one that is linked in
// the pool. The result does not contain the entry.
util::Result<CTxMemPool::setEntries> CTxMemPool::CalculateMemPoolAncestors(const CTxMemPoolEntry& entry,
                                                                           const Limits& limits,
                                                                           bool search_for_parents) const
{
    CTxMemPoolEntry::Parents staged_ancestors;
    if (search_for_parents) {
        // The entry is not in the pool (yet): its parents are the pool entries its inputs spend.
        for (const CTxIn& txin : entry.GetTx().vin) {
            const auto parent{mapTx.find(txin.prevout.hash)};
            if (parent == mapTx.end()) continue;
            staged_ancestors.insert(*parent);
            // The extra one stands for the entry itself: with a limit of 25, the 25th distinct
            // parent is refused. Several inputs that spend the same parent fill one place in the
            // set.
            if (staged_ancestors.size() + 1 > uint64_t(limits.ancestor_count)) {
                return LimitError(textformat::format("too many unconfirmed parents [limit: %u]", limits.ancestor_count));
            }
        }
    } else {
        staged_ancestors = entry.GetMemPoolParentsConst();
    }
    return CollectAncestorsWithinLimits(entry.GetTxSize(), 1, staged_ancestors, limits);
}

// For callers that pass limits which should not fail. A failure is only logged and the empty set
// looks like that of an entry without ancestors, so the caller's totals would then be updated for
// no ancestor at all.
CTxMemPool::setEntries CTxMemPool::AssumeCalculateMemPoolAncestors(std::string_view calling_fn_name,
                                                                   const CTxMemPoolEntry& entry,
                                                                   const Limits& limits,
                                                                   bool search_for_parents) const
{
    auto result{CalculateMemPoolAncestors(entry, limits, search_for_parents)};
    if (!result) {
        LogPrintLevel(VNLog::MEMPOOL, VNLog::Level::Error,
                      "%s: CalculateMemPoolAncestors failed unexpectedly, continuing with empty ancestor set (%s)\n",
                      calling_fn_name, util::ResultErrorText(result).untranslated);
        return {};
    }
    return std::move(*result);
}

// While a replacement is being tested the transaction it would replace still counts in the totals
// of shared ancestors. The limits make room for it: with 25 and 101,000, a conflict whose
// descendant size is 500 gives 26 and 101,500.
CTxMemPool::Limits CTxMemPool::ReplacementLimits(const Limits& limits, const CTxMemPoolEntry& conflict)
{
    // Limits lifted to the largest value stay there.
    const auto grown{[](int64_t limit, int64_t room) {
        // Compares against the largest value minus room because adding first could overflow; this
        // needs room to be zero or more.
        return limit > std::numeric_limits<int64_t>::max() - room ? std::numeric_limits<int64_t>::max() : limit + room;
    }};
    Limits replacing{limits};
    replacing.descendant_count = grown(limits.descendant_count, 1);
    replacing.descendant_vsize = grown(limits.descendant_vsize, conflict.GetSizeWithDescendants());
    return replacing;
}

util::Result<void> CTxMemPool::CheckChainLimitsOf(const CTransactionRef& tx, int64_t vsize) const
{
    // The pool's spend conflicts, each once; with more than one, or none, the limits stay as they are.
    const CTransaction* conflict{nullptr};
    // Stays true while the inputs meet one and the same spender, even through several inputs. Once
    // a second spender is seen it is not set back, so the widened limits are not used.
    bool single{true};
    for (const CTxIn& txin : tx->vin) {
        const CTransaction* spender{FindSpender(txin.prevout)};
        if (!spender) continue;
        if (conflict && conflict != spender) single = false;
        conflict = spender;
    }
    if (!conflict || !single) return CheckPackageChainLimits({tx}, vsize, m_opts.limits);
    // The lookup needs no test for a missing entry, because a spender recorded in mapNextTx is
    // itself in the pool, an invariant that check asserts.
    return CheckPackageChainLimits({tx}, vsize, ReplacementLimits(m_opts.limits, *mapTx.find(conflict->GetHash())));
}

util::Result<void> CTxMemPool::CheckPackageChainLimits(const std::vector<CTransactionRef>& package,
                                                      int64_t total_vsize) const
{
    return CheckPackageChainLimits(package, total_vsize, m_opts.limits);
}

util::Result<void> CTxMemPool::CheckPackageChainLimits(const std::vector<CTransactionRef>& package,
                                                      int64_t total_vsize, const Limits& limits) const
{
    const size_t count{package.size()};
    // The package alone is tested first, as if it were one chain in which the last member has all
    // the others as ancestors. That is cheap and settles the plain failures before any ancestor is
    // walked.
    if (count > uint64_t(limits.ancestor_count)) {
        return LimitError(textformat::format("package count %u exceeds ancestor count limit [limit: %u]", count,
                                             limits.ancestor_count));
    } else if (count > uint64_t(limits.descendant_count)) {
        return LimitError(textformat::format("package count %u exceeds descendant count limit [limit: %u]", count,
                                             limits.descendant_count));
    } else if (total_vsize > limits.ancestor_vsize) {
        return LimitError(textformat::format("package size %u exceeds ancestor size limit [limit: %u]", total_vsize,
                                             limits.ancestor_vsize));
    } else if (total_vsize > limits.descendant_vsize) {
        return LimitError(textformat::format("package size %u exceeds descendant size limit [limit: %u]",
                                             total_vsize, limits.descendant_vsize));
    }

    CTxMemPoolEntry::Parents staged_ancestors;
    for (const CTransactionRef& tx : package) {
        for (const CTxIn& txin : tx->vin) {
            const auto parent{mapTx.find(txin.prevout.hash)};
            // Parents inside the package are not in the pool and are passed over here; they are
            // already covered by count and total_vsize.
            if (parent == mapTx.end()) continue;
            staged_ancestors.insert(*parent);
            // The whole package takes its places beside the parents: with a limit of 25 and three
            // members, 22 distinct pool parents fit and the 23rd is refused.
            if (staged_ancestors.size() + count > uint64_t(limits.ancestor_count)) {
                return LimitError(textformat::format("too many unconfirmed parents [limit: %u]", limits.ancestor_count));
            }
        }
    }
    // The whole package is treated as one transaction: a conservative bound, hence "possibly".
    const auto ancestors{CollectAncestorsWithinLimits(total_vsize, count, staged_ancestors, limits)};
    if (!ancestors) {
        return LimitError("possibly " + util::ResultErrorText(ancestors).untranslated);
    }
    return {};
}

std::vector<CTxMemPool::txiter> CTxMemPool::CollectCluster(const std::vector<Txid>& txids) const
{
    // An unknown id makes the list empty and ends the call, and a cluster above the size limit
    // also returns empty, so the caller cannot tell the two apart.
    std::vector<txiter> cluster{FindIterList(txids)};
    if (cluster.empty()) return {};
    const Epoch::Guard epoch_guard{m_epoch};
    // The starting entries are marked before the walk; otherwise a neighbour would find them
    // unvisited and append them again.
    for (const txiter& it : cluster) IsVisited(it);
    // The list is its own work queue and grows while it is read, which is why it is walked by
    // index: an iterator would not survive a reallocation.
    for (size_t i{0}; i < cluster.size(); ++i) {
        if (cluster.size() > MAX_CLUSTER_GATHERED) return {};
        // Refers to the entry in the pool and not to the slot in the vector, so it stays good when
        // the pushes below move the vector's storage.
        const CTxMemPoolEntry& entry{*cluster[i]};
        for (const CTxMemPoolEntry& parent : entry.GetMemPoolParentsConst()) {
            if (!IsVisited(parent)) cluster.push_back(mapTx.iterator_to(parent));
        }
        for (const CTxMemPoolEntry& child : entry.GetMemPoolChildrenConst()) {
            if (!IsVisited(child)) cluster.push_back(mapTx.iterator_to(child));
        }
    }
    return cluster;
}

// Returns each connected component once, however many of the ids lie in it. Oversized components
// are left out without notice, and an unknown id makes the whole result empty.
std::vector<std::vector<CTxMemPool::txiter>> CTxMemPool::CollectClusters(const std::vector<Txid>& txids) const
{
    const std::vector<txiter> starts{FindIterList(txids)};
    std::vector<std::vector<txiter>> clusters;
    if (starts.empty()) return clusters;
    const Epoch::Guard epoch_guard{m_epoch};
    // A walk stopped past the limit leaves the rest of its component unvisited; a later walk that meets one of
    // the stopped walk's entries is in that same component.
    std::unordered_set<const CTxMemPoolEntry*> oversized;
    for (const txiter& start : starts) {
        // Reached by an earlier walk already, so its component has either been returned or been
        // found too large.
        if (IsVisited(start)) continue;
        std::vector<txiter> cluster{start};
        bool too_large{false};
        const auto visit{[&](const CTxMemPoolEntry& relative) {
            if (!IsVisited(relative)) {
                cluster.push_back(mapTx.iterator_to(relative));
            } else if (!oversized.empty() && oversized.contains(&relative)) {
                too_large = true;
            }
        }};
        for (size_t i{0}; i < cluster.size() && !too_large; ++i) {
            const CTxMemPoolEntry& entry{*cluster[i]};
            for (const CTxMemPoolEntry& parent : entry.GetMemPoolParentsConst()) visit(parent);
            for (const CTxMemPoolEntry& child : entry.GetMemPoolChildrenConst()) visit(child);
            if (cluster.size() > MAX_CLUSTER_GATHERED) too_large = true;
        }
        if (too_large) {
            // Entries of a walk dropped this way are recorded as well, so that a third walk
            // meeting only these recognises the component.
            for (const txiter& it : cluster) oversized.insert(&*it);
            continue;
        }
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

void CTxMemPool::ApplyAncestorTotals(txiter it, const setEntries& ancestors)
{
    // The set holds the ancestors without the entry, whose own size, fee and count are in its
    // totals from the start; check expects a count of one more than the set's size.
    const int64_t count{int64_t(ancestors.size())};
    int64_t size{0}, sigops{0};
    CAmount fees{0};
    for (const txiter& ancestor : ancestors) {
        size += ancestor->GetTxSize();
        fees = AddSaturating(fees, ancestor->GetModFee());
        sigops += ancestor->GetSigOpCost();
    }
    // Goes through modify because the totals feed the sort order of some indexes; changing them in
    // place would leave the entry at the wrong position.
    mapTx.modify(it, [&](CTxMemPoolEntry& e) { e.ApplyAncestorDelta(size, fees, count, sigops); });
}

// Only the direct parents gain or lose the link, whereas each ancestor has its totals changed.
// Removing an entry of 200 vbytes with a modified fee of 1,000 adds -200, -1,000 and -1 to them.
void CTxMemPool::PropagateToAncestors(bool add, txiter it, const setEntries& ancestors)
{
    for (const CTxMemPoolEntry& parent : it->GetMemPoolParentsConst()) {
        LinkChild(mapTx.iterator_to(parent), it, add);
    }
    const int64_t count{add ? 1 : -1};
    const int64_t size{count * it->GetTxSize()};
    const CAmount fee{add ? it->GetModFee() : NegateSaturating(it->GetModFee())};
    for (const txiter& ancestor : ancestors) {
        mapTx.modify(ancestor, [&](CTxMemPoolEntry& e) { e.ApplyDescendantDelta(size, fee, count); });
    }
}

// Without update_descendants the set must already contain the descendants of its members, since an
// entry left behind would keep the removed ones in its ancestor totals. The entries themselves
// remain in the pool; removeUnchecked erases them afterwards.
void CTxMemPool::UpdateForRemoveFromMempool(const setEntries& entries_to_remove, bool update_descendants)
{
    // This has to come first: finding descendants follows the child links, and the next loop cuts
    // those between the removed entries and their parents.
    if (update_descendants) {
        // Confirmed in a block: the descendants stay and lose the entry from their ancestor totals.
        for (const txiter& remove_it : entries_to_remove) {
            setEntries descendants;
            CollectDescendants(remove_it, descendants);
            descendants.erase(remove_it);
            const int64_t size{-remove_it->GetTxSize()};
            const CAmount fee{NegateSaturating(remove_it->GetModFee())};
            const int64_t sigops{-int64_t(int32_t(remove_it->GetSigOpCost()))};
            for (const txiter& descendant : descendants) {
                mapTx.modify(descendant, [&](CTxMemPoolEntry& e) { e.ApplyAncestorDelta(size, fee, -1, sigops); });
            }
        }
    }
    for (const txiter& remove_it : entries_to_remove) {
        // The cached parent links, not the inputs: they are what the totals were built from, also while a
        // reorganisation has left links incomplete.
        const setEntries ancestors{
            AssumeCalculateMemPoolAncestors("UpdateForRemoveFromMempool", *remove_it, NO_LIMITS, false)};
        PropagateToAncestors(false, remove_it, ancestors);
    }
    // The parent links are cut only after the loop above has finished. If A, B and C form a chain
    // and all leave, dropping A from B's parents any earlier would hide A from the ancestor walk
    // that starts at C.
    for (const txiter& remove_it : entries_to_remove) {
        for (const CTxMemPoolEntry& child : remove_it->GetMemPoolChildrenConst()) {
            LinkParent(mapTx.iterator_to(child), remove_it, false);
        }
    }
}

// --- Change sets and the primitives that add and remove --------------------------------------------------

void CTxMemPool::addNewTransaction(txiter it)
{
    // Searches by inputs, because the entry is in the container but its parent links are not set
    // until the call below.
    const setEntries ancestors{AssumeCalculateMemPoolAncestors("addNewTransaction", *it, NO_LIMITS, true)};
    addNewTransaction(it, ancestors);
}

// Expects the entry to be in mapTx already and ancestors to be its complete set. Parent links must
// be in place before PropagateToAncestors runs, since it reads them to add the matching child
// links.
void CTxMemPool::addNewTransaction(txiter it, const setEntries& ancestors)
{
    const CTxMemPoolEntry& entry{*it};
    const CTransaction& tx{entry.GetTx()};
    cachedInnerUsage += entry.GetUsage();

    std::set<Txid> parent_txids;
    for (const CTxIn& txin : tx.vin) {
        // The key points into the transaction's own input, so it lives as long as the entry keeps
        // that transaction. An existing key is not replaced, which is why a conflicting spender
        // has to be removed before the new entry is added.
        mapNextTx.emplace(&txin.prevout, &tx);
        parent_txids.insert(txin.prevout.hash);
    }
    // Outputs of transactions already in the pool are not checked for spends here: a new entry has no in-pool
    // children (those of transactions back from disconnected blocks are linked afterwards).
    for (const txiter& parent : FindIterSet(parent_txids)) LinkParent(it, parent, true);
    PropagateToAncestors(true, it, ancestors);
    ApplyAncestorTotals(it, ancestors);

    ++m_transactions_updated;
    totalTxSize += uint64_t(entry.GetTxSize());
    m_total_fee += entry.GetBaseFee();

    txns_randomized.push_back(entry.GetSharedTx());
    // Remembers the position in the vector, so that removal can find it without a search.
    entry.m_randomized_index = txns_randomized.size() - 1;

    for (const auto& [key, flags] : entry.GetScriptUses()) {
        if (!(flags & (SCRIPT_USE_PAID | SCRIPT_USE_SPENT))) continue;
        auto& users{m_script_users[key]};
        // A later transaction that uses the same script takes over the slot; removal allows for
        // this by comparing pointers.
        if (flags & SCRIPT_USE_PAID) users.first = &tx;
        if (flags & SCRIPT_USE_SPENT) users.second = &tx;
    }
}

void CTxMemPool::NotifyRemoved(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) const
{
    if (m_opts.signals) m_opts.signals->TransactionRemovedFromMempool(tx, reason, sequence);
}

// Only erases and settles the sums. The totals of relatives and the links they hold to this entry
// must have been repaired beforehand by UpdateForRemoveFromMempool.
void CTxMemPool::removeUnchecked(txiter it, MemPoolRemovalReason reason)
{
    // A number is used up for block removals too, although no signal carries it.
    const uint64_t sequence{m_mempool_sequence++};
    // Transactions confirmed in a block are announced by the block's own signal.
    if (reason != MemPoolRemovalReason::BLOCK) NotifyRemoved(it->GetSharedTx(), reason, sequence);

    const CTransaction& tx{it->GetTx()};
    // Done while the entry still exists, because the keys of the map are addresses inside this
    // transaction's inputs.
    for (const CTxIn& txin : tx.vin) mapNextTx.erase(&txin.prevout);

    RemoveUnbroadcastTx(tx.GetHash(), true);

    // Keep txns_randomized dense: its last transaction moves into the gap.
    if (txns_randomized.size() > 1) {
        // The lookup needs the last transaction's entry to be in mapTx, which holds because this
        // runs before the erase below. Removing B from A, B, C, D moves D into place 1 and gives
        // A, D, C.
        const CTxMemPoolEntry* last{Assert(GetEntry(txns_randomized.back()->GetHash()))};
        last->m_randomized_index = it->m_randomized_index;
        txns_randomized[it->m_randomized_index] = std::move(txns_randomized.back());
        txns_randomized.pop_back();
        // Shrinks only when less than half of the storage is used, so memory comes back without a
        // reallocation at each removal.
        if (txns_randomized.size() * 2 < txns_randomized.capacity()) txns_randomized.shrink_to_fit();
    } else {
        txns_randomized.clear();
    }

    for (const auto& [key, flags] : it->GetScriptUses()) {
        const auto users{m_script_users.find(key)};
        if (users == m_script_users.end()) continue;
        // A slot is cleared only if it still names this transaction, as another user may have
        // replaced it. This keeps the table from holding a pointer to a transaction that has gone.
        if (users->second.first == &tx) users->second.first = nullptr;
        if (users->second.second == &tx) users->second.second = nullptr;
        if (users->second.first == nullptr && users->second.second == nullptr) m_script_users.erase(users);
    }

    totalTxSize -= uint64_t(it->GetTxSize());
    m_total_fee -= it->GetBaseFee();
    cachedInnerUsage -= it->GetUsage();
    // Gives back the charge for the sets this entry holds itself. The charge for the opposite
    // links was given back by UpdateLinkSet when the relatives dropped them.
    cachedInnerUsage -= LINK_USAGE * (it->GetMemPoolParentsConst().size() + it->GetMemPoolChildrenConst().size());
    // Comes last because the iterator, and what is reached through it, must not be used after
    // this.
    mapTx.erase(it);
    ++m_transactions_updated;
}

// Links and totals are repaired for the whole set before the first entry is erased, since those
// walks pass through entries that are about to go. Afterwards the iterators in stage are dead;
// callers may still read its size.
void CTxMemPool::RemoveSet(const setEntries& stage, bool update_descendants, MemPoolRemovalReason reason)
{
    UpdateForRemoveFromMempool(stage, update_descendants);
    for (const txiter& it : stage) removeUnchecked(it, reason);
}

namespace {
/** Construction arguments of an entry container whose hashed indexes use the hashers of like. */
CTxMemPool::indexed_transaction_set::ctor_args_list ArgsLike(const CTxMemPool::indexed_transaction_set& like)
{
    namespace bmi = boost::multi_index;
    // The tuples must follow the order of the container's indexes. For a hashed index they give
    // the least bucket count, the key extractor, the hasher and the equality; for an ordered one,
    // the key extractor and the comparison.
    auto by_txid_args{boost::make_tuple(size_t{0}, MemPoolEntryTxid{}, like.get<by_txid>().hash_function(),
                                        std::equal_to<Txid>{})};
    auto by_wtxid_args{boost::make_tuple(size_t{0}, MemPoolEntryWtxid{}, like.get<by_wtxid>().hash_function(),
                                         std::equal_to<Wtxid>{})};
    auto descendant_args{boost::make_tuple(bmi::identity<CTxMemPoolEntry>{}, CompareByDescendantScore{})};
    auto time_args{boost::make_tuple(bmi::identity<CTxMemPoolEntry>{}, CompareByEntryTime{})};
    auto ancestor_args{boost::make_tuple(bmi::identity<CTxMemPoolEntry>{}, CompareByAncestorScore{})};
    return boost::make_tuple(by_txid_args, by_wtxid_args, descendant_args, time_args, ancestor_args);
}
} // namespace

CTxMemPool::StagedChanges::StagedChanges(CTxMemPool& pool) : m_pool{pool}, m_staged_entries{ArgsLike(pool.mapTx)} {}

// Builds the entry in the staging container, so the pool's own entries, links and totals do not
// change until Commit. The position returned refers to that container.
CTxMemPool::txiter CTxMemPool::StagedChanges::AddEntry(const CTransactionRef& tx, CAmount fee, int64_t time,
                                                       int32_t entry_height, uint64_t entry_sequence,
                                                       const PriorityInputs& priority_inputs,
                                                       bool spends_coinbase, int32_t extra_weight,
                                                       int64_t sigop_cost, const TxLockPoints& lp)
{
    std::lock_guard lock{m_pool.cs_mempool};
    CTxMemPoolEntry entry{tx, fee, time, entry_height, entry_sequence, priority_inputs, spends_coinbase,
                          extra_weight, sigop_cost, lp};
    // A provisional number for use while staged; CommitChanges assigns a fresh one when the entry
    // really joins the pool.
    entry.SetInsertionOrder(++m_pool.m_insertion_counter);
    const auto [it, inserted]{m_staged_entries.insert(std::move(entry))};
    // Staging the same transaction twice in one change set is a programming error and fails here.
    Assert(inserted);

    // A prioritisation stored before the transaction arrived applies from the start; the priority delta is
    // applied by block assembly.
    double priority_delta{0};
    CAmount fee_delta{0};
    m_pool.AccumulateDeltas(tx->GetHash(), priority_delta, fee_delta);
    if (fee_delta != 0) AddModFeeDelta(it, fee_delta);

    m_addition_order.push_back(it);
    return it;
}

void CTxMemPool::StagedChanges::AddModFeeDelta(txiter it, CAmount fee_delta)
{
    m_staged_entries.modify(it, [&](CTxMemPoolEntry& e) { e.AddModFeeDelta(fee_delta); });
}

util::Result<CTxMemPool::setEntries> CTxMemPool::StagedChanges::CachedAncestors(txiter it, const Limits& limits)
{
    // The cache is keyed by the entry alone, so a hit is returned whatever limits are passed this
    // time. Failed results are not stored and are computed anew at the next call.
    if (const auto cached{m_ancestor_cache.find(it)}; cached != m_ancestor_cache.end()) return cached->second;
    std::lock_guard lock{m_pool.cs_mempool};
    auto result{m_pool.CalculateMemPoolAncestors(*it, limits, true)};
    if (result) m_ancestor_cache.try_emplace(it, *result);
    return result;
}

void CTxMemPool::StagedChanges::Commit()
{
    std::lock_guard lock{m_pool.cs_mempool};
    m_pool.CommitChanges(*this);
    // All four containers are emptied under the lock: the iterators among the removals refer to
    // erased entries, and the staged nodes have moved into the pool.
    m_ancestor_cache.clear();
    m_addition_order.clear();
    m_removals.clear();
    m_staged_entries.clear();
}

void CTxMemPool::CommitChanges(StagedChanges& changes)
{
    // The replaced entries leave first (with all their descendants, which acceptance staged too), each with its
    // own signal and sequence number.
    RemoveSet(changes.m_removals, false, MemPoolRemovalReason::REPLACED);

    // Goes in staging order, so a package has to be staged with parents before children:
    // addNewTransaction links an entry only to parents it already finds in the pool.
    for (size_t i{0}; i < changes.m_addition_order.size(); ++i) {
        const txiter staged{changes.m_addition_order[i]};
        // The first entry's ancestors were computed during acceptance; later package members may have earlier
        // members as parents, which only a fresh search of the pool finds.
        std::optional<setEntries> ancestors;
        if (i == 0) {
            // Taken out of the cache rather than copied: the cache is emptied after the commit anyway.
            if (const auto cached{changes.m_ancestor_cache.find(staged)}; cached != changes.m_ancestor_cache.end()) {
                // The moved-from set stays in the cache without meaning until Commit clears it, so
                // nothing may ask for this entry's cached ancestors in between.
                ancestors = std::move(cached->second);
            } else {
                auto computed{changes.CachedAncestors(staged, NO_LIMITS)};
                Assert(computed.has_value());
                ancestors = std::move(*computed);
            }
        }
        // Moves the node itself from one container to the other, so the entry is not copied. While
        // it belongs to neither, its fields can be changed directly without going through modify.
        auto node{changes.m_staged_entries.extract(staged)};
        node.value().SetInsertionOrder(++m_insertion_counter);
        const auto result{mapTx.insert(std::move(node))};
        Assert(result.inserted);
        changes.m_addition_order[i] = result.position;
        if (ancestors) {
            addNewTransaction(result.position, *ancestors);
        } else {
            addNewTransaction(result.position);
        }
    }
}

// --- Package replacement --------------------------------------------------------------------------------

std::optional<std::string> CTxMemPool::CheckReplacementTopology(const setEntries& direct_conflicts) const
{
    // Accepts only conflicts that stand alone or form a pair of one parent and one child.
    // BuildReplacementDiagrams relies on that when it treats each conflict as one or two chunks.
    for (const txiter& it : direct_conflicts) {
        const int64_t ancestors{it->GetCountWithAncestors()};
        const int64_t descendants{it->GetCountWithDescendants()};
        const std::string txid{it->GetTx().GetHash().ToString()};
        // The counts include the transaction itself, so 2 means one relative, and the message
        // reports the count less one.
        if (ancestors > 2) return textformat::format("%s has %u ancestors, max 1 allowed", txid, ancestors - 1);
        if (descendants > 2) return textformat::format("%s has %u descendants, max 1 allowed", txid, descendants - 1);
        if (ancestors == 2 && descendants == 2) {
            return textformat::format("%s has both ancestor and descendant, exceeding cluster limit of 2", txid);
        }
        if (descendants == 2) {
            const CTxMemPoolEntry& child{it->GetMemPoolChildrenConst().begin()->get()};
            // The child counts itself and this parent; a third ancestor means another parent, and
            // the group would then be larger than a pair.
            if (child.GetCountWithAncestors() > 2) {
                return textformat::format("%s is not the only parent of child %s", txid,
                                          child.GetTx().GetHash().ToString());
            }
        } else if (ancestors == 2) {
            const CTxMemPoolEntry& parent{it->GetMemPoolParentsConst().begin()->get()};
            // The same test from the other side: the parent counts itself and this child, so
            // anything above 2 is another descendant.
            if (parent.GetCountWithDescendants() > 2) {
                return textformat::format("%s is not the only child of parent %s", txid,
                                          parent.GetTx().GetHash().ToString());
            }
        }
    }
    return std::nullopt;
}

util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>>
CTxMemPool::StagedChanges::BuildReplacementDiagrams()
{
    std::lock_guard lock{m_pool.cs_mempool};
    FeeFrac replacement;
    for (const txiter& it : m_addition_order) {
        replacement += FeeFrac{it->GetModFee(), FeeFracSizeFromVsize(it->GetTxSize())};
    }
    // Has to pass before the chunks are built, because the code below takes the first parent as
    // the only one.
    if (auto error{m_pool.CheckReplacementTopology(m_removals)}) {
        return util::ResultError{bilingual_str::FromPlainText(*error)};
    }

    const auto descending{[](const FeeFrac& a, const FeeFrac& b) { return a > b; }};
    std::vector<FeeFrac> old_chunks;
    for (const txiter& it : m_removals) {
        // A parent is counted together with its child.
        if (it->GetCountWithDescendants() > 1) continue;
        const FeeFrac individual{it->GetModFee(), FeeFracSizeFromVsize(it->GetTxSize())};
        if (it->GetCountWithAncestors() < 2) {
            old_chunks.push_back(individual);
            continue;
        }
        // Covers the parent as well, even if the parent is not being removed. Its fee then stands
        // in the old diagram as part of the pair and in the new one on its own, so the two compare
        // like with like.
        const FeeFrac package{it->GetModFeesWithAncestors(), FeeFracSizeFromVsize(it->GetSizeWithAncestors())};
        // Take a parent of fee 100 and size 100. With a child of 500 and 100 the pair is one chunk
        // of 600 and 200; with a child of 50 and 100 the chunks are 100 and 100, then 50 and 100.
        if (individual >> package) {
            // The child pays more than the pair: mining would take the pair as one chunk.
            old_chunks.push_back(package);
        } else {
            old_chunks.push_back(package - individual);
            old_chunks.push_back(individual);
        }
    }
    std::sort(old_chunks.begin(), old_chunks.end(), descending);

    std::vector<FeeFrac> new_chunks;
    for (const txiter& it : m_removals) {
        const auto& parents{it->GetMemPoolParentsConst()};
        if (parents.empty()) continue;
        const CTxMemPoolEntry& parent{parents.begin()->get()};
        // Compares addresses, which identify an entry as long as it stays in the pool.
        const bool parent_removed{std::any_of(m_removals.begin(), m_removals.end(),
                                              [&](const txiter& r) { return &*r == &parent; })};
        // A parent that stays in the pool loses its child and stands alone afterwards.
        if (!parent_removed) new_chunks.emplace_back(parent.GetModFee(), FeeFracSizeFromVsize(parent.GetTxSize()));
    }
    // All additions form a single chunk, whatever the rates of the single members.
    new_chunks.push_back(replacement);
    std::sort(new_chunks.begin(), new_chunks.end(), descending);
    return std::make_pair(std::move(old_chunks), std::move(new_chunks));
}

// --- Limiting --------------------------------------------------------------------------------------------

void CTxMemPool::TrimToSize(size_t sizelimit, std::vector<COutPoint>* no_spends_remaining)
{
    // Takes no lock of its own for the loop, so the caller holds cs_mempool. Each round evicts the
    // entry with the worst descendant score and its descendants, until the estimate fits or the
    // pool is empty.
    unsigned removed_count{0};
    CFeeRate max_rate_removed{0};
    while (!mapTx.empty() && MemoryUsage() > sizelimit) {
        const auto it{mapTx.get<by_descendant_score>().begin()};
        // The pool no longer takes anything paying less than the evicted package plus the relay increment.
        CFeeRate removed{it->GetModFeesWithDescendants(), uint32_t(it->GetSizeWithDescendants())};
        // A package that paid 1,000 per thousand vbytes, with an increment of 100, lifts the floor
        // to 1,100, so the same package cannot come straight back.
        removed += m_opts.incremental_feerate;
        BumpRollingMinFeeRate(removed);
        if (removed > max_rate_removed) max_rate_removed = removed;

        setEntries stage;
        // Turns the position in the score index into one in the first index, the kind of iterator
        // the rest of the class uses.
        CollectDescendants(mapTx.project<0>(it), stage);
        removed_count += unsigned(stage.size());

        std::vector<CTransactionRef> txn;
        if (no_spends_remaining) {
            txn.reserve(stage.size());
            // Keeps the transactions alive past the removal, as their inputs are read afterwards.
            for (const txiter& iter : stage) txn.push_back(iter->GetSharedTx());
        }
        RemoveSet(stage, false, MemPoolRemovalReason::SIZELIMIT);
        if (no_spends_remaining) {
            for (const CTransactionRef& tx : txn) {
                for (const CTxIn& txin : tx->vin) {
                    // Asked after the removal, so an output counts as left over when its creator
                    // is not in the pool now. That includes outputs of transactions evicted in the
                    // same round.
                    if (exists(GenTxid::Txid(txin.prevout.hash))) continue;
                    no_spends_remaining->push_back(txin.prevout);
                }
            }
        }
    }
    if (max_rate_removed > CFeeRate{0}) {
        LogDebug(VNLog::MEMPOOL, "Removed %u txn, rolling minimum fee bumped to %s\n", removed_count,
                 max_rate_removed.ToString());
    }
}

// Entries exactly as old as the given time stay. The number returned includes descendants that are
// removed along with an expired ancestor, whatever their own age.
int CTxMemPool::ExpireOlderThan(int64_t time)
{
    setEntries expired;
    const auto& by_time{mapTx.get<by_entry_time>()};
    // The index runs from the oldest entry, so the loop ends at the first one young enough.
    // Positions are collected before anything is removed, because erasing would invalidate the
    // iterator in use.
    for (auto it{by_time.begin()}; it != by_time.end() && it->GetEntryTime() < time; ++it) {
        expired.insert(mapTx.project<0>(it));
    }
    setEntries stage;
    for (const txiter& it : expired) CollectDescendants(it, stage);
    RemoveSet(stage, false, MemPoolRemovalReason::EXPIRY);
    return int(stage.size());
}

void CTxMemPool::BumpRollingMinFeeRate(const CFeeRate& rate)
{
    // The floor is only ever raised here. A raise also freezes it until a block arrives, whereas a
    // lower or equal rate changes neither the floor nor the freeze.
    if (double(rate.GetFeePerK()) > m_rolling_min_fee_rate) {
        m_rolling_min_fee_rate = double(rate.GetFeePerK());
        m_block_since_last_fee_bump = false;
    }
}

void CTxMemPool::NoteBlockConnected()
{
    std::lock_guard lock{cs_mempool};
    // Restarts the clock, so the time that passed before this block does not count towards the
    // decay.
    m_last_rolling_fee_update = GetTimeSeconds();
    m_block_since_last_fee_bump = true;
}

CFeeRate CTxMemPool::GetRollingMinFeeRate(size_t sizelimit) const
{
    std::lock_guard lock{cs_mempool};
    // Frozen until a block arrives after the last bump; then it halves per half-life, faster in an emptier pool.
    if (!m_block_since_last_fee_bump || m_rolling_min_fee_rate == 0) {
        return CFeeRate{std::llround(m_rolling_min_fee_rate)};
    }
    const int64_t now{GetTimeSeconds()};
    // Recomputed only when more than ten seconds have passed since the last update, so frequent
    // callers mostly get the stored rate. Although the method is const, it stores the decayed rate
    // and the time.
    if (now > m_last_rolling_fee_update + 10) {
        double halflife{ROLLING_FEE_HALFLIFE};
        const size_t usage{MemoryUsage()};
        // A pool below a quarter of the limit decays with a half-life of 3 hours, one below half
        // with 6 and a fuller one with 12. At the fastest pace a rate of 8,000 is down to 4,000
        // after 3 hours.
        if (usage < sizelimit / 4) {
            halflife /= 4;
        } else if (usage < sizelimit / 2) {
            halflife /= 2;
        }
        m_rolling_min_fee_rate /= std::pow(2.0, double(now - m_last_rolling_fee_update) / halflife);
        // Moving the time along with the rate lets the decay be applied in pieces: two steps of an
        // hour equal one of two hours as long as the half-life stays the same.
        m_last_rolling_fee_update = now;
        // Ends the decay, which would otherwise approach zero without reaching it. With an
        // increment of 1,000, a decayed rate of 400 becomes 0, while 700 is kept and reported as
        // 1,000 by the last line.
        if (m_rolling_min_fee_rate < double(m_opts.incremental_feerate.GetFeePerK()) / 2) {
            m_rolling_min_fee_rate = 0;
            return CFeeRate{0};
        }
    }
    return std::max(CFeeRate{std::llround(m_rolling_min_fee_rate)}, m_opts.incremental_feerate);
}

// --- Block connection and reorganisation ----------------------------------------------------------------

void CTxMemPool::RemoveConfirmed(const std::vector<CTransactionRef>& vtx, unsigned int block_height)
{
    std::lock_guard lock{cs_mempool};
    std::vector<RemovedMempoolTransactionInfo> txs_removed_for_block;
    // With nothing in the pool and no stored deltas no block transaction can touch it.
    if (!mapTx.empty() || !mapNextTx.empty() || !m_priority_deltas.empty()) {
        txs_removed_for_block.reserve(vtx.size());
        for (const CTransactionRef& tx : vtx) {
            // Runs before this transaction's own entry goes, and credits the pool entries that
            // spend its outputs, since those coins now have a height from which they age.
            AdjustSpenderPriorities(*tx, int32_t(block_height), /*added=*/true);
            if (const auto it{mapTx.find(tx->GetHash())}; it != mapTx.end()) {
                txs_removed_for_block.push_back(RemovedMempoolTransactionInfo{
                    it->GetSharedTx(), it->GetBaseFee(), it->GetTxSize(), uint32_t(it->GetEntryHeight())});
                // The descendants stay in the pool, so the confirmed entry must be taken out of
                // their ancestor totals. The iterator is dead after this call.
                RemoveSet(setEntries{it}, /*update_descendants=*/true, MemPoolRemovalReason::BLOCK);
            }
            // With the transaction's own entry gone, a pool transaction that still spends one of
            // its inputs is a double spend of what the block has confirmed. Stored deltas go next,
            // also for transactions the pool did not hold.
            RemoveSpendConflicts(*tx);
            ClearDeltas(tx->GetHash());
        }
    }
    // Sent for each block when signals are set, even with an empty list, and with cs_mempool held.
    if (m_opts.signals) m_opts.signals->MempoolTransactionsRemovedForBlock(txs_removed_for_block, block_height);
    NoteBlockConnected();
}

void CTxMemPool::RemoveSpendConflicts(const CTransaction& tx)
{
    std::lock_guard lock{cs_mempool};
    for (const CTxIn& txin : tx.vin) {
        const auto it{mapNextTx.find(&txin.prevout)};
        if (it == mapNextTx.end()) continue;
        // Hold the conflicting transaction: its entry, and the spender pointer, go away below.
        const CTransactionRef conflict{Assert(GetEntry(it->second->GetHash()))->GetSharedTx()};
        // The same transaction found as its own spender is no conflict and stays.
        if (conflict->GetHash() == tx.GetHash()) continue;
        ClearDeltas(conflict->GetHash());
        RemoveTxAndDescendants(*conflict, MemPoolRemovalReason::CONFLICT);
    }
}

void CTxMemPool::RemoveTxAndDescendants(const CTransaction& tx, MemPoolRemovalReason reason)
{
    // For a transaction the pool holds, the set starts at its entry. Otherwise it starts at the
    // pool entries that spend its outputs, which can no longer be valid once their parent is
    // unavailable.
    std::lock_guard lock{cs_mempool};
    setEntries roots;
    if (const auto it{mapTx.find(tx.GetHash())}; it != mapTx.end()) {
        roots.insert(it);
    } else {
        // Not in the pool (a transaction of a disconnected block that was not kept): its pool spenders go.
        for (uint32_t i{0}; i < tx.vout.size(); ++i) {
            const COutPoint outpoint{tx.GetHash(), i};
            const auto spend{mapNextTx.find(&outpoint)};
            if (spend == mapNextTx.end()) continue;
            const auto nextit{mapTx.find(spend->second->GetHash())};
            Assert(nextit != mapTx.end());
            roots.insert(nextit);
        }
    }
    setEntries all;
    for (const txiter& root : roots) CollectDescendants(root, all);
    RemoveSet(all, /*update_descendants=*/false, reason);
}

// Expects the re-added txids with parents before children. Adding an entry links it to its parents
// only, so links to children that were in the pool all along, and the totals that follow from
// them, are restored here.
void CTxMemPool::RelinkAfterReorg(const std::vector<Txid>& txids)
{
    std::lock_guard lock{cs_mempool};
    const std::set<Txid> exclude(txids.begin(), txids.end());
    DescendantCache cache;
    std::set<Txid> to_remove;
    // In reverse, so that a re-added transaction's later descendants are cached before it is reached.
    for (auto id{txids.rbegin()}; id != txids.rend(); ++id) {
        const auto it{mapTx.find(*id)};
        if (it == mapTx.end()) continue;
        {
            // A fresh guard for each re-added transaction: the marks suppress repeats within one
            // parent only, and a child of two re-added parents has to be linked to both. The scope
            // ends before the totals are refreshed.
            const Epoch::Guard epoch_guard{m_epoch};
            // Outpoints sort by txid and then by index, so starting at index 0 and stopping at
            // another txid visits exactly the spent outputs of this transaction.
            const COutPoint first_output{*id, 0};
            for (auto iter{mapNextTx.lower_bound(&first_output)};
                 iter != mapNextTx.end() && iter->first->hash == *id; ++iter) {
                const auto childIter{mapTx.find(iter->second->GetHash())};
                Assert(childIter != mapTx.end());
                // A child spending several outputs is linked once; re-added children were linked on addition.
                if (IsVisited(childIter) || exclude.contains(childIter->GetTx().GetHash())) continue;
                LinkChild(it, childIter, true);
                LinkParent(childIter, it, true);
            }
        }
        RefreshDescendantTotals(it, cache, exclude, to_remove);
    }
    for (const Txid& txid : to_remove) {
        // An earlier removal may have taken it already as somebody's descendant.
        if (const CTransactionRef tx{get(txid)}) RemoveTxAndDescendants(*tx, MemPoolRemovalReason::SIZELIMIT);
    }
}

// Adds this entry to the ancestor totals of the descendants that were already in the pool, and
// their sums to its own descendant totals. The child links must be complete by now, both here and
// for re-added entries further down.
void CTxMemPool::RefreshDescendantTotals(txiter it, DescendantCache& cache, const std::set<Txid>& exclude,
                                         std::set<Txid>& to_remove)
{
    setEntries stage;
    for (const CTxMemPoolEntry& child : it->GetMemPoolChildrenConst()) stage.insert(mapTx.iterator_to(child));
    setEntries descendants;
    while (!stage.empty()) {
        const txiter d{*stage.begin()};
        stage.erase(stage.begin());
        descendants.insert(d);
        for (const CTxMemPoolEntry& child : d->GetMemPoolChildrenConst()) {
            const txiter c{mapTx.iterator_to(child)};
            // Only re-added entries have a cached set. The child itself is not inserted, which
            // changes nothing, because the loop below passes over re-added entries anyway.
            if (const auto cached{cache.find(c)}; cached != cache.end()) {
                // Computed for a later re-added transaction already: taken whole, not walked again.
                descendants.insert(cached->second.begin(), cached->second.end());
            } else if (!descendants.contains(c)) {
                stage.insert(c);
            }
        }
    }

    int64_t size_sum{0}, count_sum{0};
    CAmount fee_sum{0};
    const int64_t own_size{it->GetTxSize()}, own_sigops{it->GetSigOpCost()};
    const CAmount own_fee{it->GetModFee()};
    const uint64_t count_limit{uint64_t(m_opts.limits.ancestor_count)};
    for (const txiter& d : descendants) {
        // Re-added entries were counted on both sides when they joined the pool after their
        // parents; counting them here would double them.
        if (exclude.contains(d->GetTx().GetHash())) continue;
        size_sum += d->GetTxSize();
        fee_sum = AddSaturating(fee_sum, d->GetModFee());
        ++count_sum;
        cache[it].insert(d);
        // Adds this one entry and none of its own ancestors. If re-added A has re-added child B,
        // and D below B was in the pool, B's turn adds B to D and A's later turn adds A.
        mapTx.modify(d, [&](CTxMemPoolEntry& e) { e.ApplyAncestorDelta(own_size, own_fee, 1, own_sigops); });
        // Nothing leaves while links are being restored; the caller removes these afterwards.
        if (uint64_t(d->GetCountWithAncestors()) > count_limit ||
            d->GetSizeWithAncestors() > m_opts.limits.ancestor_vsize) {
            to_remove.insert(d->GetTx().GetHash());
        }
    }
    mapTx.modify(it, [&](CTxMemPoolEntry& e) { e.ApplyDescendantDelta(size_sum, fee_sum, count_sum); });
}

void CTxMemPool::DropInvalidAfterReorg(const CHeightChain& chain, const std::function<bool(txiter)>& drop)
{
    std::lock_guard lock{cs_mempool};
    setEntries rejected;
    // All entries are judged before any is removed, so drop sees the pool unchanged by this call
    // and the loop's iterator stays good. The callback runs with cs_mempool held.
    for (auto it{mapTx.begin()}; it != mapTx.end(); ++it) {
        if (drop(it)) rejected.insert(it);
    }
    setEntries all;
    for (const txiter& it : rejected) CollectDescendants(it, all);
    RemoveSet(all, /*update_descendants=*/false, MemPoolRemovalReason::REORG);
    for (auto it{mapTx.begin()}; it != mapTx.end(); ++it) {
        // This obliges drop to leave each entry it accepts with lock points that are valid on the
        // given chain; rejecting the bad ones alone is not enough.
        Assert(TestLockPointValidity(chain, it->GetLockPoints()));
    }
}

// --- Consistency -----------------------------------------------------------------------------------------

void CTxMemPool::check(const CCoinsViewCache& active_coins_tip, int64_t spendheight) const
{
    if (m_opts.consistency_check_ratio == 0) return;
    // With a ratio of n the check runs about once in n calls: 1 means each time, and 0 was turned
    // away above.
    if (FastRandomContext().NextBelow(m_opts.consistency_check_ratio) != 0) return;

    std::lock_guard lock{cs_mempool};
    LogDebug(VNLog::MEMPOOL, "Checking mempool with %u transactions and %u inputs\n", mapTx.size(), mapNextTx.size());

    uint64_t checkTotal{0};
    CAmount check_total_fee{0};
    uint64_t innerUsage{0};
    int64_t prev_ancestor_count{0};

    // Parents are examined before their children (fewer ancestors first), so the duplicate view holds every
    // output an entry spends when its turn comes.
    CCoinsViewCache mempoolDuplicate{const_cast<CCoinsViewCache*>(&active_coins_tip)};
    const auto comp = [](const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) {
        return a.GetTx().GetHash() == b.GetTx().GetHash();
    };

    for (const txiter& it : SortedByDepthAndScore()) {
        checkTotal += uint64_t(it->GetTxSize());

        const double freshPriority{PriorityFromCoinAge(
            CalculatePriorityInputs(it->GetTx(), active_coins_tip, int(spendheight)).coin_age_sum,
            CalculateModifiedSize(it->GetTx(), uint32_t(it->GetTxSize())))};
        const double priDiff{std::fabs(it->PriorityAtHeight(int32_t(spendheight)) - freshPriority)};
        // The cached priority is kept up to date by adding, the fresh one is computed anew, and
        // both are floating point. The tolerance is one part in ten thousand plus 1, the constant
        // serving values near zero.
        Assert(priDiff < .0001 * freshPriority + 1);

        check_total_fee += it->GetBaseFee();
        innerUsage += it->GetUsage() +
                      LINK_USAGE * (it->GetMemPoolParentsConst().size() + it->GetMemPoolChildrenConst().size());

        const CTransaction& tx{it->GetTx()};
        CTxMemPoolEntry::Parents setParentCheck;
        for (const CTxIn& txin : tx.vin) {
            const auto it2{mapTx.find(txin.prevout.hash)};
            if (it2 != mapTx.end()) {
                const CTransaction& tx2{it2->GetTx()};
                Assert(tx2.vout.size() > txin.prevout.n && !tx2.vout[txin.prevout.n].IsNull());
                setParentCheck.insert(*it2);
            }
            // Fails for an input that neither the chain nor an earlier entry provides, and also
            // for one that an earlier entry has spent, since spent coins are marked at the end of
            // each round.
            Assert(mempoolDuplicate.HaveCoin(txin.prevout));
            const auto it3{mapNextTx.find(&txin.prevout)};
            Assert(it3 != mapNextTx.end());
            // Asks for the same address and not just an equal outpoint: a key that pointed into
            // another copy of the transaction could outlive what it points to.
            Assert(it3->first == &txin.prevout);
            Assert(it3->second == &tx);
        }
        // The sizes are compared first because the element-wise comparison takes its length from
        // the first set alone.
        Assert(setParentCheck.size() == it->GetMemPoolParentsConst().size());
        Assert(std::equal(setParentCheck.begin(), setParentCheck.end(), it->GetMemPoolParentsConst().begin(), comp));

        // Searches through the inputs and not the cached links, so the totals below are tested
        // against an independent result.
        const setEntries ancestors{AssumeCalculateMemPoolAncestors("check", *it, NO_LIMITS, true)};
        const int64_t nCountCheck{int64_t(ancestors.size()) + 1};
        int64_t nSizeCheck{it->GetTxSize()};
        int64_t nSigOpCheck{it->GetSigOpCost()};
        CAmount nFeesCheck{it->GetModFee()};
        for (const txiter& ancestor : ancestors) {
            nSizeCheck += ancestor->GetTxSize();
            nSigOpCheck += ancestor->GetSigOpCost();
            nFeesCheck = AddSaturating(nFeesCheck, ancestor->GetModFee());
        }
        Assert(it->GetCountWithAncestors() == nCountCheck);
        Assert(it->GetSizeWithAncestors() == nSizeCheck);
        Assert(it->GetSigOpCostWithAncestors() == nSigOpCheck);
        Assert(it->GetModFeesWithAncestors() == nFeesCheck);
        Assert(prev_ancestor_count <= it->GetCountWithAncestors());
        prev_ancestor_count = it->GetCountWithAncestors();

        CTxMemPoolEntry::Children setChildrenCheck;
        int64_t child_sizes{0};
        const COutPoint first_output{tx.GetHash(), 0};
        for (auto iter{mapNextTx.lower_bound(&first_output)};
             iter != mapNextTx.end() && iter->first->hash == tx.GetHash(); ++iter) {
            const auto childit{mapTx.find(iter->second->GetHash())};
            Assert(childit != mapTx.end());
            if (setChildrenCheck.insert(*childit).second) child_sizes += childit->GetTxSize();
        }
        Assert(setChildrenCheck.size() == it->GetMemPoolChildrenConst().size());
        Assert(std::equal(setChildrenCheck.begin(), setChildrenCheck.end(), it->GetMemPoolChildrenConst().begin(),
                          comp));
        // Only a lower bound, made of the entry and its direct children; descendants further down
        // add to the stored total. The ancestor totals above are compared exactly.
        Assert(it->GetSizeWithDescendants() >= child_sizes + it->GetTxSize());

        TxValidationState dummy_state;
        CAmount txfee{0};
        Assert(!tx.IsCoinBase());
        Assert(CheckTxInputs(tx, dummy_state, mempoolDuplicate, int(spendheight), txfee, CheckTxInputsRules::None));
        // Applies the transaction to the duplicate view: its inputs are spent and its outputs
        // appear, ready for the children that follow in the order.
        for (const CTxIn& txin : tx.vin) mempoolDuplicate.MarkCoinSpent(txin.prevout);
        AddTransactionOutputsToCache(mempoolDuplicate, tx, int(POOL_COIN_HEIGHT), false);
    }

    for (const auto& [outpoint, spender] : mapNextTx) {
        const auto it2{mapTx.find(spender->GetHash())};
        Assert(it2 != mapTx.end());
        // The spender must be the very object that the entry holds, as removal and lookups go
        // through this pointer.
        Assert(&it2->GetTx() == spender);
    }

    Assert(totalTxSize == checkTotal);
    Assert(m_total_fee == check_total_fee);
    Assert(innerUsage == cachedInnerUsage);
}

// --- Coin-age priority and prioritisation ----------------------------------------------------------------

void CTxMemPool::AdjustSpenderPriorities(const CTransaction& tx, int32_t height, bool added)
{
    std::lock_guard lock{cs_mempool};
    for (uint32_t i{0}; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{tx.GetHash(), i};
        const auto spend{mapNextTx.find(&outpoint)};
        if (spend == mapNextTx.end()) continue;
        const auto spender{mapTx.find(spend->second->GetHash())};
        if (spender == mapTx.end()) continue;
        const CAmount value{tx.vout[i].nValue};
        // A transaction being connected adds the value of the output to what ages in its spender;
        // one being disconnected takes it away again. The change goes through modify, as for the
        // other fields of an entry.
        mapTx.modify(spender, [&](CTxMemPoolEntry& e) { e.AdvanceCachedPriority(height, added ? value : -value); });
    }
}

void CTxMemPool::PrioritiseTransaction(const Txid& txid, double priority_delta, CAmount fee_delta)
{
    std::lock_guard lock{cs_mempool};
    // Creates a record if there is none, also for a transaction not yet in the pool; AddEntry
    // applies the fee part when it arrives. Deltas accumulate, so 500 given twice makes 1,000.
    auto& [stored_priority, stored_fee]{m_priority_deltas[txid]};
    stored_priority += priority_delta;
    stored_fee = AddSaturating(stored_fee, fee_delta);
    // Copied because the references die when the record is erased below.
    const double new_priority{stored_priority};
    const CAmount new_fee{stored_fee};

    const auto it{mapTx.find(txid)};
    const bool in_pool{it != mapTx.end()};
    if (in_pool) {
        mapTx.modify(it, [&](CTxMemPoolEntry& e) { e.AddModFeeDelta(fee_delta); });
        for (const txiter& ancestor :
             AssumeCalculateMemPoolAncestors("PrioritiseTransaction", *it, NO_LIMITS, false)) {
            // Only the fee changes, so size and count get a delta of 0. The same fee goes into the
            // ancestor totals of the descendants further down.
            mapTx.modify(ancestor, [&](CTxMemPoolEntry& e) { e.ApplyDescendantDelta(0, fee_delta, 0); });
        }
        setEntries descendants;
        CollectDescendants(it, descendants);
        // The entry is part of its own descendant set and has had the fee applied above; leaving
        // it in would count the delta twice.
        descendants.erase(it);
        for (const txiter& descendant : descendants) {
            mapTx.modify(descendant, [&](CTxMemPoolEntry& e) { e.ApplyAncestorDelta(0, fee_delta, 0, 0); });
        }
        ++m_transactions_updated;
    }
    // Deltas that cancel out, such as +500 followed by -500, leave no record behind, so the table
    // holds only transactions with a delta in force.
    if (new_priority == 0.0 && new_fee == 0) {
        m_priority_deltas.erase(txid);
        LogInfo("PrioritiseTransaction: %s (%sin mempool) delta cleared\n", txid.ToString(), in_pool ? "" : "not ");
    } else {
        LogInfo("PrioritiseTransaction: %s (%sin mempool) priority += %f, fee += %s, new delta=%s\n",
                txid.ToString(), in_pool ? "" : "not ", priority_delta, FormatAmount(fee_delta),
                FormatAmount(new_fee));
    }
}

std::vector<PrioritisationRecord> CTxMemPool::ListPrioritisations() const
{
    std::lock_guard lock{cs_mempool};
    std::vector<PrioritisationRecord> records;
    records.reserve(m_priority_deltas.size());
    for (const auto& [txid, deltas] : m_priority_deltas) {
        const auto it{mapTx.find(txid)};
        const bool in_pool{it != mapTx.end()};
        records.push_back(PrioritisationRecord{in_pool, deltas.second, deltas.first,
                                               in_pool ? std::optional<CAmount>{it->GetModFee()} : std::nullopt,
                                               txid});
    }
    return records;
}

std::map<Txid, std::pair<double, CAmount>> CTxMemPool::CopyDeltas() const
{
    std::lock_guard lock{cs_mempool};
    return m_priority_deltas;
}

// --- Dynamic dust fee rate -------------------------------------------------------------------------------

CFeeRate CTxMemPool::GetDustFeeRate() const
{
    std::lock_guard lock{cs_mempool};
    return m_opts.dust_feerate;
}

// The sign of dust_relay_target picks the source: negative asks the fee estimator for that many
// blocks, positive reads the rate at a depth in the pool, and 0 leaves the estimate at 0, which
// ends at the floor.
void CTxMemPool::UpdateDynamicDustFeerate()
{
    CAmount estimate{0};
    if (m_opts.dust_relay_target < 0 && m_opts.fee_estimator) {
        // Asked without the pool's lock: the estimator's own lock is never taken together with it.
        estimate = m_opts.fee_estimator
                       ->EstimateRawFeeRate(-m_opts.dust_relay_target, 0.8, FeeHorizon::Long, nullptr)
                       .GetFeePerK();
    }
    if (m_opts.dust_relay_target > 0) {
        std::lock_guard lock{cs_mempool};
        // The target counts thousands of vbytes. With a target of 4 and entries of 1,500 each, the
        // budget runs 2,500, 1,000, -500, so the third entry sets the rate. A pool smaller than
        // the budget leaves the estimate at 0.
        int64_t budget{int64_t{m_opts.dust_relay_target} * 1000};
        for (const CTxMemPoolEntry& entry : mapTx.get<by_ancestor_score>()) {
            budget -= entry.GetTxSize();
            if (budget <= 0) {
                // Uses the entry's own base fee and size, so neither prioritisation nor its
                // ancestors influence the rate.
                estimate = CFeeRate{entry.GetBaseFee(), uint32_t(entry.GetTxSize())}.GetFeePerK();
                break;
            }
        }
    }
    CAmount scaled;
    if (__builtin_mul_overflow(estimate, CAmount{m_opts.dust_relay_multiplier}, &scaled)) {
        // Only an absurd fee rate gets here; the product saturates rather than wrapping around.
        scaled = (estimate < 0) != (m_opts.dust_relay_multiplier < 0) ? std::numeric_limits<CAmount>::min()
                                                                      : std::numeric_limits<CAmount>::max();
    }
    // The multiplier is in thousandths: an estimate of 1,000 with a multiplier of 3,000 gives
    // 3,000. Multiplying before dividing keeps the fraction.
    CFeeRate rate{scaled / 1000};
    if (rate < m_opts.dust_feerate_floor) rate = m_opts.dust_feerate_floor;

    std::lock_guard lock{cs_mempool};
    if (rate != m_opts.dust_feerate) {
        LogDebug(VNLog::MEMPOOL, "Updating dust feerate to %s\n", rate.ToString(FeeEstimateMode::PerVbyte));
        m_opts.dust_feerate = rate;
    }
}

void DustDynamicTask(CTxMemPool& pool)
{
    pool.UpdateDynamicDustFeerate();
}

// --- Unbroadcast set and script reuse --------------------------------------------------------------------

void CTxMemPool::MarkUnbroadcast(const Txid& txid)
{
    std::lock_guard lock{cs_mempool};
    // Only transactions in the pool are recorded. As removeUnchecked also drops them from here,
    // the set does not keep ids of transactions that have left.
    if (exists(GenTxid::Txid(txid))) m_unbroadcast_set.insert(txid);
}

// The flag unchecked changes only the log text, and removing an id that is not in the set does
// nothing.
void CTxMemPool::RemoveUnbroadcastTx(const Txid& txid, bool unchecked)
{
    std::lock_guard lock{cs_mempool};
    if (m_unbroadcast_set.erase(txid) != 0) {
        LogDebug(VNLog::MEMPOOL, "Removed %s from set of unbroadcast txns%s\n", txid.GetHex(),
                 unchecked ? " before confirmation that txn was sent out" : "");
    }
}

std::set<Txid> CTxMemPool::CopyUnbroadcastSet() const
{
    std::lock_guard lock{cs_mempool};
    return m_unbroadcast_set;
}

// The first is the user that pays to the script, the second the one that spends from it; either
// may be null. The pointers belong to pool entries, so the caller holds cs_mempool while using
// them.
std::pair<const CTransaction*, const CTransaction*> CTxMemPool::GetScriptUsers(const uint160& key) const
{
    const auto it{m_script_users.find(key)};
    if (it == m_script_users.end()) return {nullptr, nullptr};
    return it->second;
}

// --- Coins view ------------------------------------------------------------------------------------------

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* base_in, const CTxMemPool& mempool_in)
    : CCoinsViewBacked{base_in}, mempool{mempool_in}
{
}

std::optional<Coin> CCoinsViewMemPool::GetCoin(const COutPoint& outpoint) const
{
    // Coins of the package under test come first, then the pool, and the base view last.
    if (const auto it{m_temp_coins.find(outpoint)}; it != m_temp_coins.end()) return it->second;
    // A pool transaction's outputs are unspent as far as the chain knows; the base view cannot hold them.
    if (const CTransactionRef ptx{mempool.get(outpoint.hash)}) {
        // The transaction is known and has no such output, so the base view is not asked. Whether
        // another pool transaction spends the output is not looked at here; IsOutpointSpentInPool
        // answers that.
        if (outpoint.n >= ptx->vout.size()) return std::nullopt;
        m_non_base_outpoints.insert(outpoint);
        return Coin{ptx->vout[outpoint.n], int(POOL_COIN_HEIGHT), false};
    }
    return base->GetCoin(outpoint);
}

// Makes the outputs of a package member visible before it is in the pool, so that later members
// can spend them. Adding the same transaction again changes nothing.
void CCoinsViewMemPool::PackageAddTransaction(const CTransactionRef& tx)
{
    for (uint32_t n{0}; n < tx->vout.size(); ++n) {
        const COutPoint outpoint{tx->GetHash(), n};
        m_temp_coins.try_emplace(outpoint, tx->vout[n], int(POOL_COIN_HEIGHT), false);
        m_non_base_outpoints.insert(outpoint);
    }
}

void CCoinsViewMemPool::Reset()
{
    // Both are cleared together, because the second names the coins that came from somewhere other
    // than the base view, including those of the first.
    m_temp_coins.clear();
    m_non_base_outpoints.clear();
}
