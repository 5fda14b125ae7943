#include <validation.h>
#include <validation_internal.h>

#include <clientversion.h>
#include <coins.h>
#include <consensus/flex_weight.h>
#include <consensus/merkle.h>
#include <consensus/mldsa_key_id_batch.h>
#include <consensus/params.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <deploymentinfo.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/mempool_removal_reason.h>
#include <kernel/notifications_interface.h>
#include <kernel/software_expiry.h>
#include <logging.h>
#include <logging/timer.h>
#include <policy/coin_age_priority.h>
#include <policy/ephemeral_policy.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/settings.h>
#include <policy/truc_policy.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/validation_cache.h>
#include <serialize.h>
#include <signet.h>
#include <stats/mempool_stats.h>
#include <textformat.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/fs_helpers.h>
#include <util/hasher.h>
#include <util/mempressure.h>
#include <util/rbf.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <sstream>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

using validation_internal::CheckBlockHeaderOf;
using validation_internal::ContextualCheckHeaderOn;
using validation_internal::HeaderCheckOutcome;
using validation_internal::HeaderParent;

// =====================================================================================================================
// Header and block intake
// =====================================================================================================================

namespace {

/** The synchronisation state for notifications: initial download from the latch, reindexing from the block files. */
SynchronizationState SyncState(const ChainstateManager& chainman)
{
    return GetSynchronizationState(chainman.InInitialSync(), chainman.m_blockman.m_blockfiles_indexed.load());
}

/** Per mille of the chain estimated done at a header of this height and time, in whole-second arithmetic. */
int64_t HeaderSyncPerMille(int64_t height, int64_t block_time, const Consensus::Params& params)
{
    if (height <= 0) return 0;
    const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
    const int64_t spacing{std::max<int64_t>(params.nTargetSpacing, 1)};
    const int64_t blocks_left{std::max<int64_t>(0, (now - block_time) / spacing)};
    return height * 1000 / (height + blocks_left);
}

/**
 * Copies the header fields of a block that passed the block checks into its index entry. A header whose identity
 * leaves out the extension (kind 1) may have reached the index with an altered extension, for example a changed
 * transaction count; the block's own transactions prove the real values.
 */
bool RefreshUncommittedHeaderFields(CBlockIndex& entry, const CBlockHeader& header)
{
    const CBlockIndex fresh{header};
    if (entry.txcount == fresh.txcount && entry.committed_height == fresh.committed_height &&
        entry.nonce2 == fresh.nonce2 && entry.nonce3 == fresh.nonce3 && entry.extranonce == fresh.extranonce &&
        entry.header_flags == fresh.header_flags && entry.time_offset == fresh.time_offset &&
        entry.xor_key_mask_clear_bits == fresh.xor_key_mask_clear_bits && entry.xor_key == fresh.xor_key &&
        entry.mm_rhs == fresh.mm_rhs) {
        return false;
    }
    entry.txcount = fresh.txcount;
    entry.committed_height = fresh.committed_height;
    entry.nonce2 = fresh.nonce2;
    entry.nonce3 = fresh.nonce3;
    entry.extranonce = fresh.extranonce;
    entry.header_flags = fresh.header_flags;
    entry.time_offset = fresh.time_offset;
    entry.xor_key_mask_clear_bits = fresh.xor_key_mask_clear_bits;
    entry.xor_key = fresh.xor_key;
    entry.mm_rhs = fresh.mm_rhs;
    return true;
}

void LogNewHeader(const CBlockIndex& entry, bool initial_download)
{
    if (!initial_download) {
        LogInfo("Saw new header hash=%s height=%d\n", entry.GetBlockHash().ToString(), entry.nHeight);
    } else {
        LogDebug(VNLog::VALIDATION, "Saw new header hash=%s height=%d\n", entry.GetBlockHash().ToString(), entry.nHeight);
    }
}

void WarnUnexpectedChainTxCount(const CBlockIndex& entry, uint64_t expected)
{
    LogWarning("Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). "
               "Please report this issue here: %s\n",
               entry.nHeight, entry.m_chain_tx_count, expected, PACKAGE_NAME, FullVersionString(), PACKAGE_BUGREPORT);
}

} // namespace

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex,
                                          bool min_pow_checked, bool check_pow)
{
    return AcceptBlockHeader(block, GetBlockIdentity(block), state, ppindex, min_pow_checked, check_pow);
}

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, const uint256& identity,
                                          BlockValidationState& state, CBlockIndex** ppindex, bool min_pow_checked,
                                          bool check_pow, CBlockIndex* prev_hint, const CBlockIndex* scale_parent,
                                          const uint256* next_scale, std::optional<NodeClock::time_point> now,
                                          MedianPastTimeWindow* past_times, bool prev_hint_is_new,
                                          bool* indexed_now, bool log_new)
{
    // Validation checks every header's proof of work itself. check_pow only tells that the caller checked it too
    // (the peer manager checks a whole message in parallel); min_pow_checked only that the anti-DoS minimum-work
    // test was done. Neither may let a header without its work into the index.
    (void)check_pow;
    const Consensus::Params& consensus{GetConsensus()};
    const uint256& hash{identity};
    CBlockIndex* pindex{nullptr};
    CBlockIndex* pindexPrev{nullptr}; // looked up below for every header but the genesis block

    if (indexed_now) *indexed_now = false;
    if (hash != consensus.hashGenesisBlock) {
        // Every entry's parent is in the index from the moment the entry is (loading creates the parents it names),
        // so no entry can name one that was only just indexed: a child of such a parent is not known yet.
        const bool parent_just_indexed{prev_hint_is_new && prev_hint &&
                                       prev_hint->GetBlockHash() == block.hashPrevBlock};
        if (CBlockIndex* known{parent_just_indexed ? nullptr : m_blockman.LookupBlockIndex(hash)}) {
            if (ppindex) *ppindex = known;
            if (known->nStatus & BLOCK_FAILED_MASK) {
                LogDebug(VNLog::VALIDATION, "%s: block %s is marked invalid\n", "AcceptBlockHeader", hash.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_CACHED_INVALID, "duplicate-invalid");
            }
            return true;
        }

        // The identity is the work digest of some kinds: the work test reuses it instead of hashing again.
        if (!CheckBlockHeaderOf(block, &hash, state, consensus, /*check_pow=*/true)) {
            LogDebug(VNLog::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", "AcceptBlockHeader",
                     hash.ToString(), state.ToString());
            return false;
        }

        pindexPrev = prev_hint && prev_hint->GetBlockHash() == block.hashPrevBlock
                         ? prev_hint
                         : m_blockman.LookupBlockIndex(block.hashPrevBlock);
        if (!pindexPrev) {
            LogDebug(VNLog::VALIDATION, "header %s has prev block not found: %s\n", hash.ToString(),
                     block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_MISSING_PREV, "prev-blk-not-found");
        }
        if (pindexPrev->nStatus & BLOCK_FAILED_MASK) {
            LogDebug(VNLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(),
                     block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_INVALID_PREV, "bad-prevblk");
        }
        // A scale worked out on another chain than this header's says nothing about it.
        if (pindexPrev != scale_parent) next_scale = nullptr;
        std::optional<int64_t> median_past_time;
        if (past_times) median_past_time = past_times->MedianOf(*pindexPrev);
        if (!ContextualCheckBlockHeader(block, state, CheckContext(), pindexPrev,
                                        HeaderCheckShortcuts{next_scale, now, median_past_time,
                                                             /*bits_follow_work_rule=*/next_scale != nullptr})) {
            LogDebug(VNLog::VALIDATION, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n", "AcceptBlockHeader",
                     hash.ToString(), state.ToString());
            return false;
        }

        // A parent that is not fully validated may descend from a block found invalid since start whose failure
        // has not reached it yet.
        if (!pindexPrev->HasValidity(BLOCK_VALID_SCRIPTS)) {
            for (CBlockIndex* failed : m_invalid_block_set) {
                if (failed->nHeight > pindexPrev->nHeight) continue;
                if (pindexPrev->GetAncestor(failed->nHeight) != failed) continue;
                Assert(failed->nStatus & BLOCK_FAILED_VALID);
                for (CBlockIndex* walk{pindexPrev}; walk != failed; walk = walk->pprev) {
                    walk->nStatus |= BLOCK_FAILED_ANCESTOR;
                    m_blockman.m_dirty_index_entries.insert(walk);
                }
                LogDebug(VNLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(),
                         block.hashPrevBlock.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_INVALID_PREV, "bad-prevblk");
            }
        }
    }

    if (!min_pow_checked) {
        LogDebug(VNLog::VALIDATION, "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n",
                 "AcceptBlockHeader", hash.ToString());
        return state.Invalid(BlockValidationResult::BLOCK_HEADER_LOW_WORK, "too-little-chainwork");
    }

    pindex = pindexPrev ? m_blockman.IndexNewHeader(block, hash, pindexPrev, m_best_header, next_scale)
                        : m_blockman.IndexNewHeader(block, hash, m_best_header);
    if (ppindex) *ppindex = pindex;
    if (indexed_now) *indexed_now = true;
    if (log_new) LogNewHeader(*pindex, InInitialSync());
    return true;
}

namespace {
/** A thread's list of the entries its last batch indexed, with its memory, for its next batch (memory the process has
 *  not used yet costs a page fault each 4 KB). */
thread_local std::vector<CBlockIndex*> t_spare_indexed;
} // namespace

ChainstateManager::HeadersAcceptance::HeadersAcceptance(ChainstateManager& chainman, bool min_pow_checked,
                                                      const CBlockIndex* scales_parent, size_t expected)
    : m_chainman{chainman}, m_min_pow_checked{min_pow_checked}, m_scales_parent{scales_parent},
      m_now{NodeClock::now()}, m_best_header_before{chainman.m_best_header}
{
    // One rehash at most for the whole batch instead of several as the map grows; the table doubles when it grows,
    // so many small batches still rehash rarely.
    m_chainman.m_blockman.m_block_index.reserve(m_chainman.m_blockman.m_block_index.size() + expected);
    m_indexed = std::move(t_spare_indexed);
    m_indexed.clear();
    m_indexed.reserve(expected);
}

ChainstateManager::HeadersAcceptance::~HeadersAcceptance()
{
    if (!m_settled) TakeBack();
    t_spare_indexed = std::move(m_indexed);
}

bool ChainstateManager::HeadersAcceptance::Accept(const CBlockHeader& header, const uint256& identity,
                                                  const uint256* next_scale, BlockValidationState& state)
{
    Assert(!m_settled && !m_refused);
    // Header i's scale was worked out on the chain through header i - 1, which is the entry accepted last once that
    // header has been accepted here. Each header of a batch names the one before it: that entry is handed on as the
    // likely parent instead of being looked up again.
    const CBlockIndex* scale_parent{m_accepted == 0 ? m_scales_parent : m_previous};
    CBlockIndex* pindex{nullptr};
    bool indexed_now{false};
    const bool accepted{m_chainman.AcceptBlockHeader(header, identity, state, &pindex, m_min_pow_checked,
                                                     /*check_pow=*/true, m_previous, scale_parent, next_scale, m_now,
                                                     &m_past_times, m_previous_is_new, &indexed_now,
                                                     /*log_new=*/false)};
    if (indexed_now) m_indexed.push_back(pindex);
    m_chainman.CheckBlockIndex();
    if (!accepted) {
        m_refused = true;
        return false;
    }
    m_previous = pindex;
    m_previous_is_new = indexed_now;
    ++m_accepted;
    return true;
}

bool ChainstateManager::HeadersAcceptance::AcceptAllBuilt(HeadersBuiltBeside& built,
                                                          std::span<const uint256> identities)
{
    Assert(!m_settled && !m_refused && m_accepted == 0);
    const size_t count{built.m_headers.size()};
    if (!built.IsOpen()) return false;
    bool all_built{m_min_pow_checked && identities.size() == count && count != 0};
    for (uint8_t verdict : built.m_verdicts) all_built = all_built && verdict == HeadersBuiltBeside::BUILT;
    if (!all_built) {
        built.ForgetIndexed();
        return false;
    }
    for (size_t i = 0; i < count; ++i) m_indexed.push_back(node::BlockManager::BuiltEntry(built.m_nodes[i]));
    m_chainman.m_blockman.CountBuiltEntries(m_indexed);
    built.m_indexed = true;
    // Chain work grows along the batch: the last entry is the one that would have moved the best header last.
    CBlockIndex*& best{m_chainman.m_best_header};
    if (best == nullptr || best->nChainWork < m_indexed.back()->nChainWork) best = m_indexed.back();
    m_previous = m_indexed.back();
    m_previous_is_new = true;
    m_accepted = count;
    m_chainman.CheckBlockIndex();
    return true;
}

void ChainstateManager::HeadersAcceptance::Keep()
{
    Assert(!m_settled);
    m_settled = true;
    const bool initial_download{m_chainman.InInitialSync()};
    for (const CBlockIndex* entry : m_indexed) LogNewHeader(*entry, initial_download);
}

void ChainstateManager::HeadersAcceptance::TakeBack()
{
    Assert(!m_settled);
    m_settled = true;
    m_chainman.m_blockman.ForgetNewEntries(m_indexed);
    m_chainman.m_best_header = m_best_header_before;
    m_indexed.clear();
    m_previous = nullptr;
    m_accepted = 0;
    m_chainman.CheckBlockIndex();
}

namespace {
/** The vectors of a thread's last batch built beside its pass, with their memory, for its next one (memory the
 *  process has not used yet costs a page fault each 4 KB). */
struct BuiltBesideVectors {
    std::vector<void*> nodes;
    std::vector<uint32_t> max_times;
    std::vector<uint8_t> verdicts;
};
thread_local BuiltBesideVectors t_spare_built;
} // namespace

ChainstateManager::HeadersBuiltBeside::HeadersBuiltBeside(ChainstateManager& chainman,
                                                          std::span<const CBlockHeader> headers)
    : m_chainman{chainman}, m_headers{headers}, m_nodes{std::move(t_spare_built.nodes)},
      m_max_times{std::move(t_spare_built.max_times)}, m_verdicts{std::move(t_spare_built.verdicts)}
{
    m_nodes.clear();
}

void ChainstateManager::HeadersBuiltBeside::ForgetIndexed()
{
    std::vector<CBlockIndex*> indexed;
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        if (m_verdicts[i] != BUILT) continue;
        indexed.push_back(node::BlockManager::BuiltEntry(m_nodes[i]));
        m_verdicts[i] = FORGOTTEN;
    }
    // Counted first, as if they had been listed one by one: forgetting them counts them out again.
    m_chainman.m_blockman.CountBuiltEntries(indexed);
    m_chainman.m_blockman.ForgetNewEntries(indexed);
}

ChainstateManager::HeadersBuiltBeside::~HeadersBuiltBeside()
{
    if (!m_nodes.empty() && !m_indexed) {
        std::lock_guard lock{cs_main};
        ForgetIndexed();
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            // The others were built, indexed by their builders and taken out again, which destroyed them.
            if (m_verdicts[i] == NOT_BUILT || m_verdicts[i] == REFUSED) m_chainman.m_blockman.FreeBuiltNode(m_nodes[i]);
        }
    }
    m_nodes.clear();
    t_spare_built = {std::move(m_nodes), std::move(m_max_times), std::move(m_verdicts)};
}

void ChainstateManager::HeadersBuiltBeside::Close() noexcept
{
    int pending{PENDING};
    m_state.compare_exchange_strong(pending, CLOSED);
}

bool ChainstateManager::HeadersBuiltBeside::Open(CBlockIndex* parent, std::span<const uint256> next_scales)
{
    Assert(m_state.load() == PENDING && parent != nullptr);
    const size_t count{m_headers.size()};
    // A parent that failed, or that may descend from a failed block, is AcceptBlockHeader's to judge.
    if (count == 0 || next_scales.size() != count || (parent->nStatus & BLOCK_FAILED_MASK) ||
        (!parent->HasValidity(BLOCK_VALID_SCRIPTS) && !m_chainman.m_invalid_block_set.empty())) {
        Close();
        return false;
    }
    const Consensus::Params& consensus{m_chainman.GetConsensus()};
    // Each entry's work follows from the scales before it: worked out here in runs of equal scale (a scale is a
    // function of the header's kind and bits and its parent's next scale, which mostly repeat), so that a builder
    // needs one multiplication instead of the sum of all before it.
    m_runs.clear();
    arith_uint256 chain_work{parent->nChainWork};
    uint32_t max_time{parent->nMaxTimeSoFar};
    m_max_times.resize(count);
    std::optional<uint8_t> last_kind;
    for (size_t i = 0; i < count; ++i) {
        const CBlockHeader& header{m_headers[i]};
        const std::optional<uint8_t> kind{WorkKindOfHeader(header, consensus.nVersionReservedUnlockHeight)};
        if (i == 0 || kind != last_kind || header.nBits != m_headers[i - 1].nBits ||
            next_scales[i] != next_scales[i - 1]) {
            if (!m_runs.empty()) chain_work += m_runs.back().scale * uint32_t(i - m_runs.back().first);
            const arith_uint256 scale{ArithFromUint256(m_chainman.m_blockman.NewEntryScale(header, next_scales[i]))};
            if (scale == 0) {
                Close();
                return false;
            }
            m_runs.push_back(ScaleRun{i, scale, chain_work});
            last_kind = kind;
        }
        max_time = std::max(max_time, header.nTime);
        m_max_times[i] = max_time;
    }
    m_parent_times.clear();
    for (const CBlockIndex* walk{parent}; walk && m_parent_times.size() < MEDIAN_PAST_TIME_SPAN; walk = walk->pprev) {
        m_parent_times.push_back(walk->BlockTime());
    }
    std::reverse(m_parent_times.begin(), m_parent_times.end());
    m_verdicts.assign(count, NOT_BUILT);
    m_nodes.resize(count);
    try {
        m_chainman.m_blockman.AllocateBuiltNodes(m_nodes);
    } catch (...) {
        m_nodes.clear();
        Close();
        throw;
    }
    m_context.emplace(m_chainman.CheckContext());
    // Asked once here: the builders do not hold cs_main, and the answer cannot change while the batch holds it.
    m_last_checkpoint =
        m_context->use_checkpoints && m_context->last_checkpoint ? m_context->last_checkpoint() : nullptr;
    m_context->last_checkpoint = [this] { return m_last_checkpoint; };
    m_now = NodeClock::now();
    m_next_scales = next_scales;
    m_parent = parent;
    m_state.store(OPEN, std::memory_order_release);
    return true;
}

bool ChainstateManager::HeadersBuiltBeside::Check(size_t i, const uint256& identity) const
{
    const CBlockHeader& header{m_headers[i]};
    const Consensus::Params& consensus{m_context->consensus};
    // The other kinds' work would be hashed again here; their batch is accepted after the pass.
    if (!WorkDigestIsIdentity(header, consensus)) return false;
    // The index is only read while the batch is open. A header it holds is accepted as found, not built.
    if (m_chainman.m_blockman.FindBuiltEntry(identity)) return false;
    BlockValidationState state;
    if (!CheckBlockHeaderOf(header, &identity, state, consensus, /*check_pow=*/true)) return false;
    // The median past time of the entry before this one: its time and up to ten before it, from the headers of the
    // batch and then the parent's chain.
    std::array<int64_t, MEDIAN_PAST_TIME_SPAN> times;
    size_t n{0};
    for (size_t back = 0; back < times.size(); ++back) {
        if (back < i) {
            times[n++] = m_headers[i - 1 - back].GetBlockTime();
        } else if (back - i < m_parent_times.size()) {
            times[n++] = m_parent_times[m_parent_times.size() - 1 - (back - i)];
        } else {
            break;
        }
    }
    const int64_t median_past_time{MedianOfPastTimes(std::span{times}.first(n))};
    const HeaderParent header_parent{i == 0 ? HeaderParent{m_parent->nHeight, m_parent->BlockTime(), m_parent}
                                            : HeaderParent{m_parent->nHeight + int32_t(i),
                                                           m_headers[i - 1].GetBlockTime(), nullptr}};
    const HeaderCheckShortcuts known{&m_next_scales[i], m_now, median_past_time, /*bits_follow_work_rule=*/true};
    return ContextualCheckHeaderOn(header, &identity, state, *m_context, header_parent, known) ==
           HeaderCheckOutcome::PASSED;
}

void ChainstateManager::HeadersBuiltBeside::Build(size_t i, const uint256& identity) noexcept
{
    int state{m_state.load(std::memory_order_acquire)};
    while (state == PENDING) {
        std::this_thread::yield();
        state = m_state.load(std::memory_order_acquire);
    }
    if (state != OPEN || m_given_up.load(std::memory_order_relaxed)) return;
    Assert(i < m_nodes.size());
    if (!Check(i, identity)) {
        m_verdicts[i] = REFUSED;
        m_given_up.store(true, std::memory_order_relaxed);
        return;
    }
    // The entries of the batch stand at the heights above the parent's, in order; below, the parent's ancestors,
    // which nobody changes while the batch holds cs_main (and their links never change).
    const int parent_height{m_parent->nHeight};
    const int height{parent_height + 1 + int(i)};
    CBlockIndex* prev{i == 0 ? m_parent : node::BlockManager::BuiltEntry(m_nodes[i - 1])};
    const int skip_height{CBlockIndex::SkipHeight(height)};
    CBlockIndex* skip{skip_height > parent_height
                          ? node::BlockManager::BuiltEntry(m_nodes[size_t(skip_height - parent_height - 1)])
                          : m_parent->GetAncestorMutable(skip_height)};
    const auto run{std::prev(std::upper_bound(m_runs.begin(), m_runs.end(), i,
                                              [](size_t at, const ScaleRun& r) { return at < r.first; }))};
    const arith_uint256 chain_work{run->work_before + run->scale * uint32_t(i - run->first + 1)};
    node::BlockManager::BuildNewEntry(m_nodes[i], m_headers[i], identity, prev, height, skip, run->scale, chain_work,
                                      m_max_times[i]);
    m_chainman.m_blockman.IndexBuiltEntryConcurrently(m_nodes[i], identity);
    m_verdicts[i] = BUILT;
}

bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked,
                                               BlockValidationState& state, const CBlockIndex** ppindex,
                                               bool check_pow, std::span<const uint256> identities,
                                               const CBlockIndex* scales_parent, std::span<const uint256> next_scales)
{
    (void)check_pow; // every header's proof of work is checked here whatever the caller did
    Assert(identities.empty() || identities.size() == headers.size());
    Assert(next_scales.empty() || next_scales.size() == headers.size());
    const CBlockIndex* last{nullptr};
    bool accepted_all{true};
    {
        std::lock_guard lock{cs_main};
        HeadersAcceptance batch{*this, min_pow_checked, scales_parent, headers.size()};
        uint256 computed;
        for (size_t i = 0; i < headers.size() && accepted_all; ++i) {
            const uint256& identity{identities.empty() ? (computed = GetBlockIdentity(headers[i])) : identities[i]};
            accepted_all = batch.Accept(headers[i], identity, next_scales.empty() ? nullptr : &next_scales[i], state);
        }
        // The headers accepted before a refused one stay, as they would have one call each.
        batch.Keep();
        last = batch.Last();
    }
    if (ppindex && last) *ppindex = last;
    if (!accepted_all) return false;
    ReportHeadersAccepted(last);
    return true;
}

void ChainstateManager::ReportHeadersAccepted(const CBlockIndex* last)
{
    if (ReportHeaderTip() && last && InInitialSync()) {
        const int64_t per_mille{HeaderSyncPerMille(last->nHeight, last->BlockTime(), GetConsensus())};
        LogInfo("Synchronizing blockheaders, height: %d (~%d.%d%%)\n", last->nHeight, per_mille / 10,
                per_mille % 10);
    }
}

void ChainstateManager::ReportHeadersPresync(const arith_uint256& work, int64_t height, int64_t timestamp)
{
    (void)work; // the claimed work does not decide anything here
    SynchronizationState sync_state;
    {
        std::lock_guard lock{cs_main};
        if (m_best_header && m_best_header->nChainWork >= ArithFromUint256(GetConsensus().nMinimumChainWork)) return;
        const auto now{std::chrono::steady_clock::now()};
        if (now < m_last_presync_report + HEADERS_PRESYNC_REPORT_INTERVAL) return;
        m_last_presync_report = now;
        sync_state = SyncState(*this);
    }
    GetNotifications().HeaderTipChanged(sync_state, height, timestamp, /*presync=*/true);
    if (InInitialSync()) {
        const int64_t per_mille{HeaderSyncPerMille(height, timestamp, GetConsensus())};
        LogInfo("Pre-synchronizing blockheaders, height: %d (~%d.%d%%)\n", height, per_mille / 10, per_mille % 10);
    }
}

arith_uint256 SumClaimedHeadersWork(std::span<const CBlockHeader> headers, const Consensus::Params& params)
{
    arith_uint256 total{0};
    // A header's claim depends on its kind and bits alone, and a run of headers mostly repeats both: the last claim
    // is taken again instead of being derived again.
    std::optional<std::pair<std::optional<uint8_t>, uint32_t>> last_key;
    arith_uint256 last_work;
    for (const CBlockHeader& header : headers) {
        const std::pair<std::optional<uint8_t>, uint32_t> key{
            WorkKindOfHeader(header, params.nVersionReservedUnlockHeight), header.nBits};
        if (key != last_key) {
            last_work = HeaderWorkFromBits(header, params);
            last_key = key;
        }
        total += last_work;
    }
    return total;
}

bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state,
                                    CBlockIndex** ppindex, bool fRequested, const FlatFilePos* dbp, bool* fNewBlock,
                                    bool min_pow_checked, std::span<const std::byte> wire)
{
    const CBlock& block{*pblock};
    if (fNewBlock) *fNewBlock = false;

    CBlockIndex* local{nullptr};
    CBlockIndex*& pindex{ppindex ? *ppindex : local};

    const bool accepted_header{AcceptBlockHeader(block, state, &pindex, min_pow_checked, /*check_pow=*/true)};
    CheckBlockIndex();
    if (!accepted_header) return false;

    const CBlockIndex* tip{ActiveTip()};
    const bool already_have{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
    const bool has_more_work{!tip || pindex->nChainWork >= tip->nChainWork};
    const bool too_far_ahead{pindex->nHeight > ActiveHeight() + MIN_BLOCKS_TO_KEEP_AHEAD};

    if (already_have) return true;
    if (!fRequested) {
        if (pindex->nTx != 0) return true;      // a pruned block seen again
        if (!has_more_work) return true;        // not on the way to a better chain
        if (too_far_ahead) return true;         // would fill the disk ahead of the chain
        if (pindex->nChainWork < MinimumChainWork()) return true;
    }

    if (!CheckBlock(block, state, GetConsensus()) || !ContextualCheckBlock(block, state, CheckContext(), pindex->pprev)) {
        // A copy whose failure lies in fields its identity does not commit to says nothing about the real block.
        if (state.IsInvalid() && state.GetResult() != BlockValidationResult::BLOCK_MUTATED) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_index_entries.insert(pindex);
        }
        LogError("%s: %s\n", "AcceptBlock", state.ToString());
        return false;
    }

    // Below the reserve no new block is stored, so that what was accepted can still be written. A block that
    // passed its checks is then neither marked, nor announced, nor held against its sender; it is fetched or
    // submitted again once space returns.
    if (!dbp && !CheckSpaceForBlock(GetSerializedSize(TX_PARAMS_WITNESS(block)) + node::RECORD_HEADER_BYTES)) {
        return state.MarkError(BLOCK_DISK_SPACE_LOW);
    }

    // The block's transactions prove the header fields a kind-1 identity leaves out.
    if (RefreshUncommittedHeaderFields(*pindex, block)) m_blockman.m_dirty_index_entries.insert(pindex);

    if (!InInitialSync() && ActiveTip() == pindex->pprev && m_options.signals) {
        m_options.signals->NewPoWValidBlock(pindex, pblock);
    }

    if (fNewBlock) *fNewBlock = true;
    try {
        FlatFilePos pos;
        if (dbp) {
            pos = *dbp;
            m_blockman.RegisterBlockAtPos(pos, GetSerializedSize(TX_PARAMS_WITNESS(block)), pindex->nHeight,
                                          uint64_t{block.nTime});
        } else {
            pos = m_blockman.WriteBlock(block, pindex->nHeight, wire);
            if (pos.IsNull()) {
                return state.MarkError(
                    textformat::format("%s: Failed to find position to write new block to disk", "AcceptBlock"));
            }
            m_stored_blocks_unwritten.store(true);
        }
        ReceivedBlockTransactions(block, pindex, pos);
    } catch (const std::runtime_error& e) {
        return ReportFatalAndFail(GetNotifications(), state,
                                  textformat::FormatBilingual(_("System error while saving block to disk: %s"),
                                                              std::string{e.what()}));
    }

    BlockValidationState flush_state;
    CurrentChainstate().FlushStateToDisk(flush_state, FlushStateMode::NONE);
    CheckBlockIndex();
    return true;
}

namespace {
/**
 * Whether the index holds this block's header byte for byte as a valid entry: header acceptance checked the proof of
 * work of every such entry, so the block's own check would only repeat it (for the expensive work kinds that is most
 * of the cost of a downloaded block). Only the whole wire form counts: an identity may cover just the first 80
 * bytes, and a relay may have changed the rest. Signet's solution lies in the coinbase, outside the header, so it is
 * never taken as known. The caller holds cs_main.
 */
bool HeaderWorkKnownValid(node::BlockManager& blockman, const CBlock& block, const Consensus::Params& params)
{
    if (params.fSignetBlocks) return false;
    const CBlockIndex* index{blockman.LookupBlockIndex(GetBlockIdentity(block))};
    if (!index || (index->nStatus & BLOCK_FAILED_MASK) || !index->HasValidity(BLOCK_VALID_TREE)) return false;
    std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> known{}, received{};
    const size_t known_len{index->RebuildHeader().WriteWire(known)};
    const size_t received_len{static_cast<const CBlockHeader&>(block).WriteWire(received)};
    return known_len == received_len && known == received;
}
} // namespace

bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing,
                                        bool min_pow_checked, bool* new_block, std::span<const std::byte> wire)
{
    if (new_block) *new_block = false;
    // Until the start has taken in the blocks its block files hold past the index's records, a new block could
    // be written over one of them: it waits (holding no lock), and is dropped when the node stops meanwhile.
    if (!m_blockman.AwaitBlockWrites()) return false;
    {
        std::lock_guard lock{cs_main};
        BlockValidationState state;
        CBlockIndex* pindex{nullptr};
        // A block that fails on its own is never marked invalid in the index: its header may be shared with the
        // real block.
        const bool work_known{!block->fChecked && HeaderWorkKnownValid(m_blockman, *block, GetConsensus())};
        bool ok{CheckBlock(*block, state, GetConsensus(), /*check_pow=*/!work_known)};
        // Every check passed, the proof of work included: later checks of this block object are skipped as usual.
        if (ok && work_known) block->fChecked = true;
        if (ok) ok = AcceptBlock(block, state, &pindex, force_processing, nullptr, new_block, min_pow_checked, wire);
        if (!ok) {
            if (m_options.signals) m_options.signals->BlockChecked(*block, state);
            LogError("%s: AcceptBlock FAILED (%s)\n", "ProcessNewBlock", state.ToString());
            return false;
        }
    }

    ReportHeaderTip();

    BlockValidationState state;
    if (!CurrentChainstate().ActivateBestChain(state, block)) {
        // A system error was logged where it was met, with the stop it caused (a damaged block says so once).
        if (!state.IsError()) LogError("%s: ActivateBestChain failed (%s)\n", "ProcessNewBlock", state.ToString());
        return false;
    }

    Chainstate* background{nullptr};
    {
        std::lock_guard lock{cs_main};
        if (m_snapshot_chainstate && IsUsable(m_snapshot_chainstate.get()) && IsUsable(m_ibd_chainstate.get())) {
            background = m_ibd_chainstate.get();
        }
    }
    if (background) {
        BlockValidationState bg_state;
        if (!background->ActivateBestChain(bg_state, block)) {
            LogError("%s: [background] ActivateBestChain failed (%s)\n", "ProcessNewBlock", bg_state.ToString());
            return false;
        }
    }
    return true;
}

void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
{
    pindexNew->nTx = uint32_t(block.vtx.size());
    const uint64_t parent_count{pindexNew->pprev ? pindexNew->pprev->m_chain_tx_count : 0};
    // A count set ahead of time (snapshot base) must agree once the block arrives.
    if (pindexNew->m_chain_tx_count != 0 && pindexNew->m_chain_tx_count != pindexNew->nTx + parent_count) {
        const Chainstate* snapshot{m_snapshot_chainstate.get()};
        const bool is_base{snapshot && snapshot->m_from_snapshot_blockhash &&
                           *snapshot->m_from_snapshot_blockhash == pindexNew->GetBlockHash()};
        if (!is_base) {
            WarnUnexpectedChainTxCount(*pindexNew, pindexNew->nTx + parent_count);
            pindexNew->m_chain_tx_count = 0;
        }
    }
    pindexNew->nFileNumber = pos.nFile;
    pindexNew->nBlockDataPos = pos.nPos;
    pindexNew->nBlockUndoPos = 0;
    pindexNew->nStatus |= BLOCK_HAVE_DATA;
    if (pindexNew->nHeight >= GetConsensus().nSegwitHeight) pindexNew->nStatus |= BLOCK_WITNESS_CHECKED;
    pindexNew->PromoteValidity(BLOCK_VALID_TRANSACTIONS);
    m_blockman.m_dirty_index_entries.insert(pindexNew);

    if (pindexNew->pprev == nullptr || pindexNew->pprev->HaveNumChainTxs()) {
        // The block and every waiting descendant whose ancestors now all have data.
        std::deque<CBlockIndex*> queue{pindexNew};
        while (!queue.empty()) {
            CBlockIndex* pindex{queue.front()};
            queue.pop_front();
            const uint64_t expected{pindex->nTx + (pindex->pprev ? pindex->pprev->m_chain_tx_count : 0)};
            if (pindex->m_chain_tx_count != 0 && pindex->m_chain_tx_count != expected) {
                WarnUnexpectedChainTxCount(*pindex, expected);
            }
            pindex->m_chain_tx_count = expected;
            pindex->nSequenceId = m_next_sequence_id++;
            for (Chainstate* chainstate : GetAll()) chainstate->TryAddBlockIndexCandidate(pindex);
            auto range{m_blockman.m_unlinked_blocks.equal_range(pindex)};
            for (auto it{range.first}; it != range.second; ++it) queue.push_back(it->second);
            m_blockman.m_unlinked_blocks.erase(range.first, range.second);
        }
    } else if (!(pindexNew->pprev->nStatus & BLOCK_FAILED_MASK) && pindexNew->pprev->HasValidity(BLOCK_VALID_TREE)) {
        m_blockman.m_unlinked_blocks.emplace(pindexNew->pprev, pindexNew);
    }
}

double ChainstateManager::GuessVerificationProgress(const CBlockIndex* pindex) const
{
    if (!pindex) return 0.0;
    if (!pindex->HaveNumChainTxs()) {
        LogDebug(VNLog::VALIDATION,
                 "Block %d has unset m_chain_tx_count. Unable to estimate verification progress.\n", pindex->nHeight);
        return 0.0;
    }
    const ChainTxEstimate& data{GetParams().GetChainTxEstimate()};
    const int64_t now{int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count())};
    double total;
    if (pindex->m_chain_tx_count <= uint64_t(std::max<int64_t>(data.tx_count, 0))) {
        total = double(data.tx_count) + double(now - data.time) * data.tx_rate;
    } else {
        total = double(pindex->m_chain_tx_count) + double(now - pindex->BlockTime()) * data.tx_rate;
    }
    if (total <= 0) return 1.0;
    return std::min<double>(double(pindex->m_chain_tx_count) / total, 1.0);
}

bool Chainstate::LoadGenesisBlock(bool store_missing_data)
{
    std::lock_guard lock{cs_main};
    const CChainParams& params{m_chainman.GetParams()};
    const CBlock& genesis{params.GenesisBlock()};
    // Trusted by its hash: the genesis header need not meet its own target.
    CBlockIndex* pindex{m_blockman.LookupBlockIndex(GetBlockIdentity(genesis))};
    if (pindex && (!store_missing_data || (pindex->nStatus & BLOCK_HAVE_DATA))) return true;
    try {
        const FlatFilePos pos{m_blockman.WriteBlock(genesis, 0)};
        if (pos.IsNull()) {
            LogError("%s: writing genesis block to disk failed\n", "LoadGenesisBlock");
            return false;
        }
        if (pindex) {
            LogInfo("The genesis block's copy in the block files did not check out; stored it anew at %s\n",
                    pos.Describe());
        } else {
            pindex = m_blockman.IndexNewHeader(genesis, m_chainman.m_best_header);
        }
        m_chainman.ReceivedBlockTransactions(genesis, pindex, pos);
    } catch (const std::runtime_error& e) {
        LogError("%s: failed to write genesis block: %s\n", "LoadGenesisBlock", e.what());
        return false;
    }
    return true;
}

bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams, Chainstate& chainstate,
                       const CBlock& block, CBlockIndex* pindexPrev, bool fCheckPOW, bool fCheckMerkleRoot)
{
    ChainstateManager& chainman{chainstate.m_chainman};
    Assert(pindexPrev && pindexPrev == chainstate.m_chain.Tip());
    CCoinsViewCache view{&chainstate.CoinsTip()};
    const uint256 hash{GetBlockIdentity(block)};
    CBlockIndex entry{block};
    entry.pprev = pindexPrev;
    entry.nHeight = pindexPrev->nHeight + 1;
    entry.phashBlock = &hash;

    if (!ContextualCheckBlockHeader(block, state, chainman.CheckContext(), pindexPrev)) {
        LogError("%s: Consensus::ContextualCheckBlockHeader: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!CheckBlock(block, state, chainparams.GetConsensus(), fCheckPOW, fCheckMerkleRoot)) {
        LogError("%s: Consensus::CheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!ContextualCheckBlock(block, state, chainman.CheckContext(), pindexPrev)) {
        LogError("%s: Consensus::ContextualCheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    return chainstate.ConnectBlock(block, state, &entry, view, /*fJustCheck=*/true);
}
