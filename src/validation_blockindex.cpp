/*
 * Keeps the block index, the sets of tip candidates and the coins in agreement at start-up, when a
 * block is declared invalid or preferred, and when blocks are read from files.
 * LoadIndexAndCandidates fills the candidate sets from the stored index, and LoadChainTip then
 * points the chain at the block the coins stand at, so the index must be loaded first. Later
 * changes travel as status marks on index entries: a marked block leaves setBlockIndexCandidates,
 * is queued in m_dirty_index_entries, and passes its failure to its descendants through
 * InvalidChainFound. cs_main guards this shared state; InvalidateBlock takes the activation mutex
 * before it. CheckBlockIndex and VerifyDB test the outcome.
 */
#include <validation.h>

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

// =====================================================================================================================
// Block index loading, invalidation, verification, replay and import
// =====================================================================================================================

#include <flatfile.h>
#include <kernel/cs_main.h>
#include <kernel/disconnected_transactions.h>
#include <node/blockindex_order.h>
#include <node/blockstorage.h>
#include <random.h>
#include <streams.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

namespace {

//! Bytes before each block in a block file: the network's message start and the 64-bit length.
constexpr uint64_t BLOCK_RECORD_HEADER_BYTES{4 + 8};

/**
 * The import reader's ring: twice the largest block the floor cap allows, plus the record header. Blocks are read
 * straight through the ring, so a larger block (after the cap has grown) is still imported; only the header and
 * the bytes after a record's start need to stay behind the reader for the rescan.
 */
constexpr uint64_t IMPORT_RING_BYTES{2 * (kFlexCapFloor + BLOCK_RECORD_HEADER_BYTES)};
// Half of the ring, so the reader can step back over one record of floor-cap size while the other
// half is still free for reading ahead.
constexpr uint64_t IMPORT_REWIND_BYTES{kFlexCapFloor + BLOCK_RECORD_HEADER_BYTES};

//! The base block of a chainstate built from a snapshot, looked up by its hash; null for any other chainstate.
const CBlockIndex* SnapshotBaseEntry(const Chainstate& chainstate)
{
    // Tested on its own because a chainstate without a snapshot has no hash to look up. Callers
    // treat null as "no snapshot base", except GetPruneRange, which asserts that the base is in
    // the index.
    if (!chainstate.m_from_snapshot_blockhash) return nullptr;
    return chainstate.m_blockman.LookupBlockIndex(*chainstate.m_from_snapshot_blockhash);
}

// Change of base, so the log lines show chain work as a power of two: work of 2^80 prints as 80.
double Log2Work(const CBlockIndex& index) { return std::log(index.nChainWork.getdouble()) / std::log(2.0); }

// True for a block that failed itself and for one that failed through an ancestor. Code that must
// tell the two apart tests BLOCK_FAILED_VALID directly.
bool IsFailed(const CBlockIndex& index) { return (index.nStatus & BLOCK_FAILED_MASK) != 0; }

//! A usable tip candidate: valid up to its transactions, no failure mark, and all its ancestors' data known.
bool IsCandidateShape(const CBlockIndex& index)
{
    return index.HasValidity(BLOCK_VALID_TRANSACTIONS) && index.HaveNumChainTxs();
}

void ReportProgressPercent(kernel::Notifications& notifications, const util::TranslatableLiteral& title, int percent)
{
    notifications.ReportProgress(bilingual_str::FromLiteral(title), percent, /*resume_possible=*/false);
}

} // namespace

// Rebuilds from the stored index what is kept only in memory: the candidates of each chainstate,
// the best invalid block and the best header. False means that loading failed or that an
// interruption came; the caller tells them apart by the interrupt flag.
bool ChainstateManager::LoadIndexAndCandidates(node::ReadBackResult* not_opened)
{
    // A reindex rebuilds the index from the block files; there is nothing to load.
    if (!m_blockman.m_blockfiles_indexed) return true;

    const std::optional<uint256> snapshot_hash = CurrentChainstate().m_from_snapshot_blockhash;
    if (!m_blockman.LoadBlockIndexDB(snapshot_hash, not_opened)) return false;
    m_blockman.UnlinkEmptiedFiles();

    std::vector<CBlockIndex*> entries = m_blockman.AllBlockIndexEntries();
    // Goes through the entries by height rather than in the order of the hash-keyed index, so the
    // result does not depend on how the index happens to be laid out.
    std::sort(entries.begin(), entries.end(), node::BlockIndexHeightOrder{});

    const CBlockIndex* snapshot_base = SnapshotBaseEntry(CurrentChainstate());
    const std::vector<Chainstate*> chainstates = GetAll();
    for (CBlockIndex* entry : entries) {
        if (m_interrupt.IsSet()) return false;
        // The snapshot base qualifies without any further test, since the data of its ancestors
        // may be absent. A block without a chain transaction count qualifies only when it has no
        // parent, which is the genesis block.
        if (entry == snapshot_base ||
            (entry->HasValidity(BLOCK_VALID_TRANSACTIONS) && (entry->HaveNumChainTxs() || !entry->pprev))) {
            for (Chainstate* chainstate : chainstates) chainstate->TryAddBlockIndexCandidate(entry);
        }
        if (IsFailed(*entry)) {
            // Strictly greater, so among invalid blocks of equal work the first one met is kept.
            // InvalidChainFound uses the same comparison at run time.
            if (!m_best_invalid_block || entry->nChainWork > m_best_invalid_block->nChainWork) {
                m_best_invalid_block = entry;
            }
        } else if (entry->HasValidity(BLOCK_VALID_TREE) &&
                   (!m_best_header || node::BlockIndexWorkOrder{}(m_best_header, entry))) {
            // Only entries that carry no failure mark and are valid to tree level get here; the
            // work order is true when the current best ranks below the new entry.
            m_best_header = entry;
        }
    }
    return true;
}

// Sets the chain from the best block recorded with the coins, because the chain must describe
// exactly the state the coins are in. Needs a loaded index and a coins view that already has a
// best block. Returns false, with the chain untouched, when the index does not know that block.
bool Chainstate::LoadChainTip()
{
    const CCoinsViewCache& coins_cache = CoinsTip();
    assert(!coins_cache.GetBestBlock().IsNull());

    // A repeated call finds the tip already in place. The candidates were set up the first time,
    // so only the flex cap is published again.
    if (m_chain.Tip() && m_chain.Tip()->GetBlockHash() == coins_cache.GetBestBlock()) {
        PublishNextFlexCap();
        return true;
    }

    CBlockIndex* tip = m_blockman.LookupBlockIndex(coins_cache.GetBestBlock());
    if (!tip) return false;
    m_chain.ResetToTip(tip);
    m_chainman.UpdateIBDStatus();

    // The loaded chain ranks first among equal work: a side branch read from disk must not displace it.
    for (CBlockIndex* entry = tip; entry; entry = entry->pprev) {
        // The set is ordered by a key that includes nSequenceId, so an entry has to leave it
        // before the number changes; altering it in place would break the set's order and later
        // lookups. Only entries that were in the set go back.
        const bool was_candidate = setBlockIndexCandidates.erase(entry) > 0;
        entry->nSequenceId = 0;
        if (was_candidate) setBlockIndexCandidates.insert(entry);
    }

    // Finds the nearest block at or below the tip that has no failure mark. With a tip at height
    // 100 and marks on 100 and 99, the walk ends at 98. It also ends at genesis, which has no
    // parent to move to.
    CBlockIndex* target = tip;
    while (target->pprev && IsFailed(*target)) target = target->pprev;
    if (target == tip) {
        // A valid tip is the yardstick for the candidates, so those that rank below it can go.
        PruneTipCandidates();
    } else {
        LogWarning("Loaded chain tip %s (height %d) is marked invalid; the chain will be rewound to %s (height %d)\n",
                   tip->GetBlockHash().ToString(), tip->nHeight, target->GetBlockHash().ToString(), target->nHeight);
        // The set starts with its lowest-ranked entry, so erasing from the front removes what
        // ranks below the target and stops at the first entry that does not. The comparison is
        // with the target, not the loaded tip, because the chain has to come back to the target or
        // something better.
        while (!setBlockIndexCandidates.empty() &&
               node::BlockIndexWorkOrder{}(*setBlockIndexCandidates.begin(), target)) {
            setBlockIndexCandidates.erase(setBlockIndexCandidates.begin());
        }
        // The target itself or a better block must be left, or there would be nothing to rewind
        // to.
        assert(!setBlockIndexCandidates.empty());
    }

    LogInfo("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f\n", tip->GetBlockHash().ToString(),
            m_chain.Height(), FormatUtcDateTime(tip->BlockTime()), m_chainman.GuessVerificationProgress(tip));

    // A background chainstate moves behind the active one, so its tip is not announced as the
    // node's tip.
    if (Role() != ChainstateRole::BACKGROUND) {
        (void)m_chainman.GetNotifications().blockTip(
            GetSynchronizationState(/*initial_download=*/true, m_blockman.m_blockfiles_indexed), *tip);
    }
    PublishNextFlexCap();
    return true;
}

// Decides by chance whether this call runs the full check. A setting of 1 checks each time, since
// the only number below 1 is 0; a setting of 100 checks about one call in a hundred; zero or less
// turns it off.
bool ChainstateManager::ShouldCheckBlockIndex() const
{
    assert(m_options.check_block_index.has_value()); // m_options.check_block_index, ShouldCheckBlockIndex
    const int32_t every = *m_options.check_block_index;
    if (every <= 0) return false;
    FastRandomContext rng;
    return rng.NextBelow(uint32_t(every)) == 0;
}

// Walks the whole block tree depth first from genesis and asserts the rules that tie the index,
// the candidate sets and the unlinked blocks together. The chance test comes before cs_main is
// taken, so a skipped call costs no lock. It changes nothing; a broken rule ends the program
// through an assertion.
void ChainstateManager::CheckBlockIndex()
{
    if (!ShouldCheckBlockIndex()) return;
    std::lock_guard lock{cs_main};

    // A reindex stores the genesis block before the first activation.
    if (ActiveChain().Height() < 0) {
        assert(m_blockman.m_block_index.size() <= 1);
        return;
    }

    assert(m_best_header);
    CHeightChain best_hdr_chain;
    best_hdr_chain.ResetToTip(m_best_header);

    // Only the entries off the best-header chain go into the map; that chain is walked by height.
    std::multimap<CBlockIndex*, CBlockIndex*> forward;
    for (auto& [hash, block_index] : m_blockman.m_block_index) {
        if (best_hdr_chain.Contains(&block_index)) continue;
        // Genesis lies on the best-header chain, so an entry off that chain must have a parent.
        // The map is keyed by that parent, and siblings therefore sit side by side under one key.
        assert(block_index.pprev);
        forward.emplace(block_index.pprev, &block_index);
    }
    // The two groups together must cover the index. With a best header at height 100 and 3 fork
    // entries, the index holds 3 + 100 + 1 = 104 entries; the 1 is genesis.
    assert(forward.size() + best_hdr_chain.Height() + 1 == m_blockman.m_block_index.size());

    const std::vector<Chainstate*> chainstates = GetAll();
    const Chainstate* active = &CurrentChainstate();
    const CBlockIndex* snap_base = SnapshotBaseEntry(CurrentChainstate());
    const node::BlockIndexWorkOrder work_order;

    CBlockIndex* pindex = best_hdr_chain[0];
    assert(pindex);
    int nHeight = 0;
    size_t nNodes = 0;
    // The first entry on the path from genesis that has each property; null when none has it.
    CBlockIndex* pindexFirstInvalid = nullptr;
    // Missing and never processed differ under pruning: a pruned block has lost its data but keeps
    // its transaction count, so it sets this tracker and not the next one.
    CBlockIndex* pindexFirstMissing = nullptr;
    CBlockIndex* pindexFirstNeverProcessed = nullptr;
    CBlockIndex* pindexFirstNotTreeValid = nullptr;
    CBlockIndex* pindexFirstNotTransactionsValid = nullptr;
    CBlockIndex* pindexFirstNotChainValid = nullptr;
    CBlockIndex* pindexFirstNotScriptsValid = nullptr;
    // Below a snapshot base the blocks are taken as complete: its descendants start with these trackers null.
    std::array<CBlockIndex*, 5> saved_trackers{};
    // Called once when the walk goes below the snapshot base and again when it climbs back out.
    // Swapping instead of clearing brings the earlier values back for the base's siblings. The
    // invalid and tree-valid trackers are not swapped, because those rules hold across the base
    // too.
    auto exchange_snapshot_trackers = [&] {
        std::swap(pindexFirstMissing, saved_trackers[0]);
        std::swap(pindexFirstNeverProcessed, saved_trackers[1]);
        std::swap(pindexFirstNotTransactionsValid, saved_trackers[2]);
        std::swap(pindexFirstNotChainValid, saved_trackers[3]);
        std::swap(pindexFirstNotScriptsValid, saved_trackers[4]);
    };

    while (pindex != nullptr) {
        ++nNodes;
        const uint32_t level = pindex->nStatus & BLOCK_VALID_MASK;
        // Looks for the block's own failure mark only. An inherited mark has to be explained by
        // such a block at or above it on the path, which is asserted further down.
        if (!pindexFirstInvalid && (pindex->nStatus & BLOCK_FAILED_VALID)) pindexFirstInvalid = pindex;
        if (!pindexFirstMissing && !(pindex->nStatus & BLOCK_HAVE_DATA)) pindexFirstMissing = pindex;
        if (!pindexFirstNeverProcessed && pindex->nTx == 0) pindexFirstNeverProcessed = pindex;
        // Genesis is left out of the validity-level trackers, so its own level can never count
        // against its descendants.
        if (pindex->pprev) {
            if (!pindexFirstNotTreeValid && level < BLOCK_VALID_TREE) pindexFirstNotTreeValid = pindex;
            if (!pindexFirstNotTransactionsValid && level < BLOCK_VALID_TRANSACTIONS) pindexFirstNotTransactionsValid = pindex;
            if (!pindexFirstNotChainValid && level < BLOCK_VALID_CHAIN) pindexFirstNotChainValid = pindex;
            if (!pindexFirstNotScriptsValid && level < BLOCK_VALID_SCRIPTS) pindexFirstNotScriptsValid = pindex;
        }

        if (!pindex->pprev) {
            assert(pindex->GetBlockHash() == GetConsensus().hashGenesisBlock);
            // A chainstate that has no chain yet has no genesis to compare and is passed over.
            for (const Chainstate* c : chainstates) {
                if (c->m_chain.Genesis()) assert(pindex == c->m_chain.Genesis());
            }
        }
        // An entry whose ancestors are not all known cannot have been given an arrival number, so
        // it holds at most the value set on loading. The negative numbers handed out by
        // PreferBlock satisfy this as well.
        if (!pindex->HaveNumChainTxs()) assert(pindex->nSequenceId <= SEQ_ID_INIT_FROM_DISK);
        if (!m_blockman.m_have_pruned) {
            // Without pruning, having data and having a transaction count go together. Once blocks
            // have been pruned the count outlives the data, so only one direction can still be
            // asserted.
            assert(!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0));
            assert(pindexFirstMissing == pindexFirstNeverProcessed);
        } else if (pindex->nStatus & BLOCK_HAVE_DATA) {
            assert(pindex->nTx > 0);
        }
        // Undo data is of use only together with its block, so it must never be recorded alone.
        if (pindex->nStatus & BLOCK_HAVE_UNDO) assert(pindex->nStatus & BLOCK_HAVE_DATA);
        // GetAncestor at the entry's own height returns the entry exactly when it lies on the path
        // to the snapshot base, the base included.
        if (snap_base && snap_base->GetAncestor(pindex->nHeight) == pindex) {
            assert((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE);
        }
        assert(((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
        // A chain transaction count exists exactly when this block and all its ancestors have been
        // processed. The snapshot base is the one exception: its count is set although blocks
        // below it may still be unprocessed.
        assert((pindexFirstNeverProcessed == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        assert((pindexFirstNotTransactionsValid == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        assert(pindex->nHeight == nHeight);
        assert(pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork);
        // The skip pointer lets GetAncestor jump over many blocks. From height 2 it must exist and
        // lead strictly downwards, or such a jump would not end.
        assert(nHeight < 2 || (pindex->pskip && (pindex->pskip->nHeight < nHeight)));
        assert(pindexFirstNotTreeValid == nullptr);
        // Chain and script validity build on the parent, so a block may claim one of these levels
        // only if its ancestors after genesis have reached it too.
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_CHAIN) assert(pindexFirstNotChainValid == nullptr);
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) assert(pindexFirstNotScriptsValid == nullptr);
        // With no block on the path that failed itself, neither kind of failure mark may appear
        // here.
        if (pindexFirstInvalid == nullptr) assert((pindex->nStatus & BLOCK_FAILED_MASK) == 0);
        if (!pindex->pprev) {
            assert(pindex->m_chain_tx_count == pindex->nTx);
        } else if (pindex->pprev->HaveNumChainTxs() && pindex->nTx > 0) {
            // The count is a running total: a block with 25 transactions on a parent with a total
            // of 1000 must hold 1025.
            assert(pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count);
        } else {
            // Where the sum cannot be formed the count stays zero, except at the snapshot base,
            // whose total is set without its parent's.
            assert((pindex->m_chain_tx_count != 0) == (pindex == snap_base));
        }

        // The active chainstate may follow any branch. Another one works towards the snapshot
        // base, so only the base and its ancestors have to be among its candidates.
        const auto on_snapshot_branch = [&](const Chainstate* c) {
            return c == active || (snap_base && snap_base->GetAncestor(pindex->nHeight) == pindex);
        };
        for (const Chainstate* c : chainstates) {
            if (!c->m_chain.Tip()) continue;
            // A block that does not rank below the tip, with its ancestors processed, is expected
            // among the candidates. If it has a failed ancestor, lacks data or lies off the
            // chainstate's branch, nothing is asserted either way.
            if (!work_order(pindex, c->m_chain.Tip()) && (pindexFirstNeverProcessed == nullptr || pindex == snap_base)) {
                if (pindexFirstInvalid == nullptr &&
                    (pindexFirstMissing == nullptr || pindex == c->m_chain.Tip() || pindex == SnapshotBaseEntry(*c)) &&
                    on_snapshot_branch(c)) {
                    assert(c->setBlockIndexCandidates.count(pindex));
                }
            } else {
                // A block that ranks below the tip, or that has an unprocessed ancestor, must not
                // be a candidate: choosing it would lose work or need blocks that are not there.
                assert(c->setBlockIndexCandidates.count(pindex) == 0);
            }
        }

        bool foundInUnlinked = false;
        const auto unlinked = m_blockman.m_unlinked_blocks.equal_range(pindex->pprev);
        for (auto it = unlinked.first; it != unlinked.second; ++it) {
            assert(it->first == pindex->pprev);
            if (it->second == pindex) {
                // The multimap would accept the same pair twice, so a duplicate has to be caught
                // here.
                assert(!foundInUnlinked);
                foundInUnlinked = true;
            }
        }
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) && pindexFirstNeverProcessed != nullptr &&
            pindexFirstInvalid == nullptr) {
            // The data is here but an ancestor's has never arrived. The block must be listed under
            // its parent, or nothing would take it up again when the ancestor comes in.
            assert(foundInUnlinked);
        }
        if (!(pindex->nStatus & BLOCK_HAVE_DATA)) assert(!foundInUnlinked);
        if (pindexFirstMissing == nullptr) assert(!foundInUnlinked);
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) && pindexFirstNeverProcessed == nullptr &&
            pindexFirstMissing != nullptr) {
            // Everything on the path was processed once, yet some data is gone; that can only be
            // the result of pruning.
            assert(m_blockman.m_have_pruned);
            for (const Chainstate* c : chainstates) {
                if (!c->m_chain.Tip()) continue;
                if (!work_order(pindex, c->m_chain.Tip()) && c->setBlockIndexCandidates.count(pindex) == 0 &&
                    pindexFirstInvalid == nullptr && on_snapshot_branch(c)) {
                    // Such a block would be worth switching to but is not a candidate, so it must
                    // be waiting in the unlinked list for the pruned data to be fetched again.
                    assert(foundInUnlinked);
                }
            }
        }

        // Done after the base's own checks, so the base is judged with the values from above it
        // and its descendants with the fresh ones.
        if (pindex == snap_base) exchange_snapshot_trackers();

        // Forks first, then the best-header chain.
        const auto children = forward.equal_range(pindex);
        if (children.first != children.second) {
            // Goes down to the first child; its siblings are reached later, when the walk climbs
            // back up.
            pindex = children.first->second;
            ++nHeight;
            continue;
        }
        if (best_hdr_chain.Contains(pindex)) {
            ++nHeight;
            // Past the best header this yields null, which ends the outer loop.
            pindex = best_hdr_chain[nHeight];
            continue;
        }
        // A leaf off the best-header chain: climb until a next sibling or the best-header chain is found.
        while (pindex) {
            if (pindex == snap_base) exchange_snapshot_trackers();
            // A tracker is cleared when the walk leaves the block that set it, so the next sibling
            // starts with what holds for the parent's path alone.
            if (pindex == pindexFirstInvalid) pindexFirstInvalid = nullptr;
            if (pindex == pindexFirstMissing) pindexFirstMissing = nullptr;
            if (pindex == pindexFirstNeverProcessed) pindexFirstNeverProcessed = nullptr;
            if (pindex == pindexFirstNotTreeValid) pindexFirstNotTreeValid = nullptr;
            if (pindex == pindexFirstNotTransactionsValid) pindexFirstNotTransactionsValid = nullptr;
            if (pindex == pindexFirstNotChainValid) pindexFirstNotChainValid = nullptr;
            if (pindex == pindexFirstNotScriptsValid) pindexFirstNotScriptsValid = nullptr;
            CBlockIndex* pindexPar = pindex->pprev;
            auto rangePar = forward.equal_range(pindexPar);
            while (true) {
                // The entry has to be among its parent's children. Running out of them would mean
                // that the map and the pprev pointers disagree.
                assert(rangePar.first != rangePar.second);
                if (rangePar.first->second == pindex) break;
                ++rangePar.first;
            }
            ++rangePar.first;
            if (rangePar.first != rangePar.second) {
                // A sibling has the same height, so nHeight stays as it is.
                pindex = rangePar.first->second;
                break;
            }
            // The forks of this parent are finished, so the walk returns to the main line at the
            // same height. The block found there is null only when the parent is the best header
            // itself.
            if (pindexPar == best_hdr_chain[nHeight - 1]) {
                pindex = best_hdr_chain[nHeight];
                assert((pindex == nullptr) == (pindexPar == best_hdr_chain.Tip()));
                break;
            }
            pindex = pindexPar;
            --nHeight;
        }
    }
    // Each entry must have been visited once. A smaller number would point to entries that cannot
    // be reached from genesis.
    assert(nNodes == forward.size() + best_hdr_chain.Height() + 1);
}

// Offers each complete, unfailed entry of the index to this chainstate. It only adds, so blocks
// that no longer qualify must be erased by the caller. It scans the whole index, which is
// acceptable for a rare event such as an invalidation. The caller holds cs_main.
void Chainstate::RestoreTipCandidates()
{
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (IsCandidateShape(entry)) TryAddBlockIndexCandidate(&entry);
    }
}

// Takes back a failure in two passes. The first covers the block and its descendants, which a scan
// has to find because entries point only to their parents; the second follows pprev to clear the
// ancestors, since a block cannot be valid on top of a failed one. Changed entries are queued for
// writing.
void Chainstate::ClearBlockFailure(CBlockIndex* pindex)
{
    const int height = pindex->nHeight;
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        CBlockIndex* index = &entry;
        // An entry with a failure mark does not pass HasValidity, so those that do pass need no
        // clearing. GetAncestor at the block's height then keeps the block itself and whatever is
        // built on it.
        if (index->HasValidity(BLOCK_VALID_TRANSACTIONS) || index->GetAncestor(height) != pindex) continue;
        index->nStatus &= ~uint32_t{BLOCK_FAILED_MASK};
        m_blockman.m_dirty_index_entries.insert(index);
        // Tested after the mark is gone, because a marked entry never has the shape of a
        // candidate. Only blocks that rank above the current tip are worth adding.
        if (IsCandidateShape(*index) && (!m_chain.Tip() || node::BlockIndexWorkOrder{}(m_chain.Tip(), index))) {
            setBlockIndexCandidates.insert(index);
        }
        // The pointer must not go on naming a block that is no longer invalid. InvalidChainFound
        // sets it again at the next failure.
        if (index == m_chainman.m_best_invalid_block) m_chainman.m_best_invalid_block = nullptr;
        m_chainman.m_invalid_block_set.erase(index);
    }
    for (CBlockIndex* index = pindex; index; index = index->pprev) {
        if (!IsFailed(*index)) continue;
        index->nStatus &= ~uint32_t{BLOCK_FAILED_MASK};
        m_blockman.m_dirty_index_entries.insert(index);
        m_chainman.m_invalid_block_set.erase(index);
    }
}

// Walks down from the tip and stops at the first block that was stored without its witness being
// checked. With segwit active from height 100 and a tip at 120, the blocks 120 to 100 are looked
// at. An empty chain, or one below that height, gives false.
bool Chainstate::WitnessDataMissing()
{
    const int segwit_height = m_chainman.GetConsensus().nSegwitHeight;
    for (const CBlockIndex* index = m_chain.Tip(); index && index->nHeight >= segwit_height; index = index->pprev) {
        if (!(index->nStatus & BLOCK_WITNESS_CHECKED)) return true;
    }
    return false;
}

void Chainstate::ClearTipCandidates() { setBlockIndexCandidates.clear(); }

// Returns the first and last height, both included, that may be pruned. The last one never comes
// closer to the tip than MIN_BLOCKS_TO_KEEP, which a reorganization may still need. When the last
// height is below the first there is nothing to prune.
std::pair<int, int> ChainstateManager::GetPruneRange(const Chainstate& chainstate, int last_height_can_prune)
{
    const int height = chainstate.m_chain.Height();
    if (height <= 0) return {0, 0};
    int first = 0;
    // Matters only while two chainstates exist side by side. With a base at height 800 the
    // snapshot chainstate starts at 801.
    if (GetAll().size() == 2 && &chainstate == m_snapshot_chainstate.get()) {
        // A snapshot chainstate prunes only above its base: the blocks below belong to the background chainstate.
        const CBlockIndex* base = SnapshotBaseEntry(CurrentChainstate());
        assert(base); // GetSnapshotBaseHeight(), GetPruneRange
        first = base->nHeight + 1;
    }
    // The inner maximum keeps a short chain from giving a negative height: with fewer blocks than
    // MIN_BLOCKS_TO_KEEP the last height is 0.
    const int last = std::min(last_height_can_prune, std::max(0, height - MIN_BLOCKS_TO_KEEP));
    return {first, last};
}

// Spreads a failure from pindexNew to its descendants and updates what depends on it. The caller
// holds cs_main, has already marked pindexNew itself, and has a chain with a tip, which the log
// lines need.
void Chainstate::InvalidChainFound(CBlockIndex* pindexNew)
{
    CBlockIndex*& best_invalid = m_chainman.m_best_invalid_block;
    if (!best_invalid || pindexNew->nChainWork > best_invalid->nChainWork) best_invalid = pindexNew;

    const int height = pindexNew->nHeight;
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        // Entries that have already failed keep the mark they have. This is also what stops
        // pindexNew from receiving an ancestor mark on top of its own.
        if (IsFailed(entry) || entry.GetAncestor(height) != pindexNew) continue;
        entry.nStatus |= BLOCK_FAILED_ANCESTOR;
        m_blockman.m_dirty_index_entries.insert(&entry);
    }
    // A best header that descends from the failed block can no longer be the goal. The new one is
    // chosen after the marks above are set, so the failed branch is already recognizable.
    if (m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(height) == pindexNew) {
        m_chainman.RefreshBestHeader();
    }

    LogInfo("%s: invalid block=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
            pindexNew->GetBlockHash().ToString(), pindexNew->nHeight, Log2Work(*pindexNew),
            FormatUtcDateTime(pindexNew->BlockTime()));
    const CBlockIndex* tip = m_chain.Tip();
    assert(tip);
    LogInfo("%s:  current best=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
            tip->GetBlockHash().ToString(), m_chain.Height(), Log2Work(*tip), FormatUtcDateTime(tip->BlockTime()));
    CheckForkWarningConditions();
}

void Chainstate::RecordInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state)
{
    // A mutated block says nothing about the block its header names.
    if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) return;
    // The block's own mark comes before InvalidChainFound, which skips failed entries; in the
    // other order the block would look as if an ancestor had failed.
    pindex->nStatus |= BLOCK_FAILED_VALID;
    m_chainman.m_invalid_block_set.insert(pindex);
    m_blockman.m_dirty_index_entries.insert(pindex);
    setBlockIndexCandidates.erase(pindex);
    InvalidChainFound(pindex);
}

// Rewinds the active chain to below pindex, one block per turn of the loop, and marks what was
// removed as failed. cs_main is released between the turns, so a deep rewind does not block the
// node throughout. A block off the active chain is just marked. Returns false for genesis, for a
// failed disconnection, or when the block to be marked is still in the chain.
bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    assert(pindex);
    if (pindex->nHeight == 0) return false;

    // Held over the whole rewind, although cs_main is not, so the steps belong together for other
    // holders of this mutex.
    std::lock_guard activation_lock{m_activation_mutex};
    ValidationSignals* const signals = m_chainman.m_options.signals;
    const node::BlockIndexWorkOrder work_order;

    // Blocks off the active chain that may become candidates again as the chain is rewound, by chain work.
    std::multimap<arith_uint256, CBlockIndex*> candidates_by_work;
    {
        std::lock_guard lock{cs_main};
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            CBlockIndex* candidate = &entry;
            // The parent of pindex is the lowest tip the rewind can reach, so a block ranking
            // below it can never become a candidate here. Collecting the others once saves a scan
            // of the index for each disconnected block.
            if (!m_chain.Contains(candidate) && !work_order(candidate, pindex->pprev) && IsCandidateShape(*candidate)) {
                candidates_by_work.emplace(candidate->nChainWork, candidate);
            }
        }
    }

    // Starts as the requested block, which is right when nothing has to be disconnected. In the
    // loop it moves down to the block removed last.
    CBlockIndex* to_mark_failed = pindex;
    int disconnected = 0;
    while (true) {
        if (m_chainman.m_interrupt.IsSet()) break;
        if (signals && signals->QueuedCallbackCount() > MAX_QUEUED_VALIDATION_CALLBACKS) {
            // Each disconnection queues callbacks that hold on to block data, so a long rewind
            // waits here for them to drain. The wait is outside cs_main, which the callbacks may
            // need themselves.
            signals->SyncWithValidationInterfaceQueue();
        }
        std::lock_guard lock{cs_main};
        std::unique_lock<std::recursive_mutex> mempool_lock;
        // Taken after cs_main and kept until the turn ends, so nobody sees a mempool that does not
        // match the chain.
        if (m_mempool) mempool_lock = std::unique_lock{m_mempool->cs_mempool};
        // The normal end of the loop: pindex has been disconnected, or was never on the active
        // chain.
        if (!m_chain.Contains(pindex)) break;

        // Remembered before DisconnectTip moves the tip to its parent.
        CBlockIndex* invalid_walk_tip = m_chain.Tip();
        DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
        // Without a mempool nothing would take the transactions back out of the pool.
        const bool disconnected_ok = DisconnectTip(state, m_mempool ? &disconnectpool : nullptr);
        ++disconnected;
        // Deep rewinds drop the transactions instead of re-adding them: re-adding is slow and mostly useless.
        MaybeUpdateMempoolForReorg(disconnectpool, disconnected_ok && disconnected <= 10);
        // Returns only after the mempool update above, which is told of the failure and so gets to
        // deal with the pool in this case too.
        if (!disconnected_ok) return false;

        assert(invalid_walk_tip->pprev == m_chain.Tip());
        // Marked under the same lock that saw it disconnected, so whoever takes cs_main between
        // two turns does not find a valid block with more work and connect it again.
        invalid_walk_tip->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_index_entries.insert(invalid_walk_tip);
        setBlockIndexCandidates.erase(invalid_walk_tip);
        // The parent is the tip now, and the tip itself must be among the candidates, as
        // CheckBlockIndex asserts.
        setBlockIndexCandidates.insert(invalid_walk_tip->pprev);
        // Only the lowest disconnected block keeps its own failure mark; those above fail through it.
        if (invalid_walk_tip == to_mark_failed->pprev && (to_mark_failed->nStatus & BLOCK_FAILED_VALID)) {
            // Invalidating block 9 of a chain that ends at 10 first removes 10 and marks it as
            // failed itself. When 9 follows, the mark on 10 becomes an ancestor mark and 9 carries
            // the failure.
            to_mark_failed->nStatus = (to_mark_failed->nStatus & ~uint32_t{BLOCK_FAILED_VALID}) | BLOCK_FAILED_ANCESTOR;
            m_blockman.m_dirty_index_entries.insert(to_mark_failed);
        }

        // Starts at the first block with at least the new tip's work. At equal work the full order
        // still decides, so a block that loses the tie stays in the map for a later, lower tip.
        // One that is taken leaves the map and is not looked at again.
        for (auto it = candidates_by_work.lower_bound(invalid_walk_tip->pprev->nChainWork);
             it != candidates_by_work.end();) {
            if (!work_order(it->second, invalid_walk_tip->pprev)) {
                setBlockIndexCandidates.insert(it->second);
                it = candidates_by_work.erase(it);
            } else {
                ++it;
            }
        }
        to_mark_failed = invalid_walk_tip;
    }

    {
        std::lock_guard lock{cs_main};
        // Something else moved the chain meanwhile (or the walk was interrupted before reaching the block).
        if (m_chain.Contains(to_mark_failed)) return false;
        // Repeats the mark for a block the loop removed and sets it for the first time on a block
        // that was never on the active chain.
        to_mark_failed->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_index_entries.insert(to_mark_failed);
        setBlockIndexCandidates.erase(to_mark_failed);
        m_chainman.m_invalid_block_set.insert(to_mark_failed);
        // Blocks may have arrived while cs_main was free between the turns, and the map collected
        // at the start does not hold them. This scan brings them in.
        RestoreTipCandidates();
        InvalidChainFound(to_mark_failed);
    }
    m_chainman.CheckBlockIndex();

    // With nothing disconnected the tip has not moved, and there is no change to announce.
    if (disconnected > 0) {
        const bool ibd = m_chainman.InInitialSync();
        (void)m_chainman.GetNotifications().blockTip(GetSynchronizationState(ibd, m_blockman.m_blockfiles_indexed),
                                                     *to_mark_failed->pprev);
        if (signals) {
            const CBlockIndex* tip;
            {
                std::lock_guard lock{cs_main};
                tip = m_chain.Tip();
            }
            assert(tip); // m_chain.Tip(), InvalidateBlock
            signals->ActiveTipChange(*tip, ibd);
            // Queued behind the disconnections' block and mempool events; the invalidation brings no tip update, so
            // a subscriber that acts on the chain's new end (a wallet sending what the departed blocks left unsent)
            // hears of it here.
            signals->BlocksInvalidated(*tip);
        }
    }
    return true;
}

// Lets a block win against others of equal work as if it had arrived first, by giving it a lower
// sequence number than theirs. The numbers count down from -1, so of two blocks preferred at the
// same tip work the later one gets -2 and ranks first. A block with less work than the tip cannot
// win, and the call then succeeds without any change.
bool Chainstate::PreferBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip = m_chain.Tip();
        const arith_uint256 tip_work = tip ? tip->nChainWork : arith_uint256{0};
        if (pindex->nChainWork < tip_work) return true;

        // Preferences made at an earlier, lower tip no longer compete with new ones.
        if (tip_work > m_chainman.m_last_precious_chain_work) m_chainman.m_next_precious_sequence_id = -1;
        m_chainman.m_last_precious_chain_work = tip_work;

        // Taken out before nSequenceId changes, because the set is sorted by it.
        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = m_chainman.m_next_precious_sequence_id;
        // At the lowest value the counter stays put instead of overflowing. From then on,
        // preferred blocks share one number.
        if (m_chainman.m_next_precious_sequence_id > std::numeric_limits<int32_t>::min()) {
            --m_chainman.m_next_precious_sequence_id;
        }
        if (IsCandidateShape(*pindex)) {
            setBlockIndexCandidates.insert(pindex);
            PruneTipCandidates();
        }
    }
    // Called after the cs_main scope above has closed. The new ranking takes effect only here,
    // when the best chain is chosen again.
    return ActivateBestChain(state, nullptr);
}

// Marks the listed entries as failed, rewinds the chain where it contains them, then activates the
// best remaining chain and writes it out. Returns true when there is nothing to correct and when
// interrupted; false comes with a text in error.
bool Chainstate::CorrectRdtsInvalidBlocks(bilingual_str& error)
{
    const util::TranslatableLiteral failed =
        _("Failed to correct an inherited block that is invalid under the BLAKE2b hardfork");
    std::vector<CBlockIndex*> inherited;
    bool tip_failed;
    {
        std::lock_guard lock{cs_main};
        if (!m_chain.Tip()) return true;
        // A failed tip is work left over from an earlier run: the marks were stored but the coins
        // still stand at the old block. It calls for a new activation even when no entry is left
        // to mark.
        tip_failed = IsFailed(*m_chain.Tip());
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (!IsFailed(entry) && !entry.is_v2) inherited.push_back(&entry);
        }
    }
    // With the lowest block first, one invalidation deals with a whole branch. If 50, 51 and 52
    // follow each other, invalidating 50 marks the other two through InvalidChainFound, and the
    // loop below then skips them.
    std::sort(inherited.begin(), inherited.end(), node::BlockIndexHeightOrder{});
    if (inherited.empty() && !tip_failed) return true;

    kernel::Notifications& notifications = m_chainman.GetNotifications();
    ReportProgressPercent(notifications, _("Correcting inherited chain state…"), 0);
    if (tip_failed) {
        LogInfo("RDTS: the active chain tip is marked invalid (a previous correction was interrupted before the coins "
                "database was written); rewinding to the last valid block\n");
    }
    bool corrected = false;
    if (!inherited.empty()) {
        LogInfo("RDTS: %d block(s) inherited from a client that was not enforcing the BLAKE2b hardfork are invalid "
                "under it; correcting\n",
                inherited.size());
    }
    for (CBlockIndex* block : inherited) {
        // An interruption is not an error, so no text is set; the marks made so far remain.
        if (m_chainman.m_interrupt.IsSet()) return true;
        int depth = 0;
        {
            std::lock_guard lock{cs_main};
            if (IsFailed(*block)) continue;
            if (m_chain.Contains(block)) {
                // Counts the block itself: with a tip at 105 and the block at 103, the blocks 103,
                // 104 and 105 go, which is 105 + 1 - 103 = 3.
                depth = m_chain.Height() + 1 - block->nHeight;
                // Disconnecting needs the data of each block from the tip down to this one.
                // Looking for pruned data first avoids a rewind that would stop halfway.
                for (const CBlockIndex* walk = m_chain.Tip(); walk && walk->nHeight >= block->nHeight; walk = walk->pprev) {
                    if (m_blockman.IsBlockDataPruned(*walk)) {
                        LogError("RDTS: cannot correct inherited invalid block %s at height %d: required block data "
                                 "has been pruned\n",
                                 block->GetBlockHash().ToString(), block->nHeight);
                        error = bilingual_str::FromLiteral(
                            _("A block inherited from a client that was not enforcing the BLAKE2b hardfork is invalid "
                              "under it, and correcting it needs block data that has been pruned"));
                        return false;
                    }
                }
            }
        }
        LogInfo("RDTS: block %s at height %d is invalid under the BLAKE2b hardfork and was inherited from a "
                "non-enforcing client; marking it invalid%s\n",
                block->GetBlockHash().ToString(), block->nHeight,
                depth > 0 ? textformat::format(" and rewinding the active chain by %d block(s)", depth) : std::string{});
        BlockValidationState state;
        // Runs without cs_main, since InvalidateBlock takes the activation mutex first. The state
        // is checked as well as the result, so an error recorded there is not lost.
        if (!InvalidateBlock(state, block) || !state.IsValid()) {
            LogError("RDTS: failed to invalidate %s: %s\n", block->GetBlockHash().ToString(), state.ToString());
            error = bilingual_str::FromLiteral(failed);
            return false;
        }
        corrected = true;
    }

    if (corrected || tip_failed) {
        BlockValidationState state;
        if (!ActivateBestChain(state, nullptr) || !state.IsValid()) {
            LogError("RDTS: failed to activate best chain after correction: %s\n", state.ToString());
            error = bilingual_str::FromLiteral(failed);
            return false;
        }
        // Writes at once, so that the coins on disk match the marks. Otherwise the next start
        // could find its tip marked as failed and have to rewind again.
        if (!FlushStateToDisk(state, FlushStateMode::ALWAYS)) {
            LogError("RDTS: failed to flush the corrected chain state: %s\n", state.ToString());
            error = bilingual_str::FromLiteral(failed);
            return false;
        }
    }
    notifications.ReportProgress({}, 100, /*resume_possible=*/false);
    return true;
}

namespace {

/** Reads a block back for the verification, at every level: a copy that does not match its header's commitments
 *  fails as one that does not read back. Each failure is logged, at each verification: a damaged copy and a file
 *  that cannot be opened with their texts, which name the file (the damaged copy's own line comes once a run). */
node::ReadBackResult ReadBackForVerify(const node::BlockManager& blockman, const CBlockIndex& index, CBlock& block)
{
    node::ReadBackResult read{blockman.ReadBlockAtIndex(block, index)};
    if (read.IsOk()) return read;
    const std::string detail{read.Detail()};
    LogError("Verification error: ReadBlock failed at %d, hash=%s%s", index.nHeight, index.GetBlockHash().ToString(),
             detail.empty() ? "" : ": " + detail);
    return read;
}

} // namespace

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    ReportProgressPercent(m_notifications, _("Verifying blocks…"), 0);
}

// Ends the progress display on each way out of the verification, be it success, failure or
// interruption.
CVerifyDB::~CVerifyDB() { m_notifications.ReportProgress({}, 100, /*resume_possible=*/false); }

// Checks the newest nCheckDepth blocks from the tip down. Level 0 reads each block back, 1 adds
// CheckBlock, 2 reads the undo data, 3 disconnects the blocks in a private coins cache, and 4
// connects them there again. When a read fails, the m_unreadable or m_damaged_undo members tell
// the caller which block it was and why.
VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                                   CCoinsView& coinsview, int nCheckLevel, int nCheckDepth)
{
    // Cleared first, so a second run does not report a finding of the one before.
    m_unreadable = nullptr;
    m_unreadable_read = {};
    m_damaged_undo = nullptr;
    m_damaged_undo_read = {};
    CHeightChain& chain = chainstate.m_chain;
    if (chain.Tip() == nullptr || chain.Tip()->pprev == nullptr) return VerifyDBResult::SUCCESS;

    const int height = chain.Height();
    // Zero, a negative depth or one beyond the chain means the whole chain. The level is brought
    // into range likewise, so 7 becomes 4.
    if (nCheckDepth <= 0 || nCheckDepth > height) nCheckDepth = height;
    nCheckLevel = std::clamp(nCheckLevel, 0, 4);
    LogInfo("Verifying last %i blocks at level %i\n", nCheckDepth, nCheckLevel);
    // A private cache: nothing here ever reaches the chainstate's coins.
    CCoinsViewCache coins{&coinsview};
    LogInfo("Verification progress: 0%%\n");

    const util::SignalInterrupt& interrupt = chainstate.m_chainman.m_interrupt;
    node::BlockManager& blockman = chainstate.m_blockman;
    int last_tenth = 0;
    const auto report = [&](int percent) {
        // 0 and 100 are reported by the constructor and destructor, so the values between stay
        // within 1 and 99. A log line appears only when a new tenth is reached: after 23 the next
        // comes at 30 or above.
        percent = std::clamp(percent, 1, 99);
        if (percent / 10 > last_tenth) {
            last_tenth = percent / 10;
            LogInfo("Verification progress: %d%%\n", percent);
        }
        ReportProgressPercent(m_notifications, _("Verifying blocks…"), percent);
    };

    CBlockIndex* pindex = chain.Tip();
    const CBlockIndex* pindex_failure = nullptr;
    size_t good_transactions = 0;
    bool skipped_level3 = false;
    bool missing_data = false;
    BlockValidationState state;
    for (; pindex && pindex->pprev; pindex = pindex->pprev) {
        // At level 4 the way down fills the first half of the scale and reconnecting fills the
        // second. With height 1000 and depth 100, block 950 reports 25 at level 4 and 50 at lower
        // levels.
        report(int(double(height - pindex->nHeight) / double(nCheckDepth) * (nCheckLevel >= 4 ? 50 : 100)));
        // With height 1000 and depth 100 this stops at 900, after the hundred blocks from 1000 to
        // 901. The block where it stops is left undisconnected and serves as the base for level 4.
        if (pindex->nHeight <= height - nCheckDepth) break;
        // Missing data is expected only with pruning or a snapshot. In any other case the read
        // below is attempted and its failure counts as corruption.
        if ((blockman.IsPruneMode() || chainstate.m_from_snapshot_blockhash) && !(pindex->nStatus & BLOCK_HAVE_DATA)) {
            LogInfo("VerifyDB(): block verification stopping at height %d (no data). This could be due to pruning or "
                    "use of an assumeutxo snapshot.\n",
                    pindex->nHeight);
            missing_data = true;
            break;
        }
        CBlock block;
        if (node::ReadBackResult read{ReadBackForVerify(blockman, *pindex, block)}; !read.IsOk()) {
            m_unreadable = pindex;
            m_unreadable_read = std::move(read);
            return VerifyDBResult::CORRUPTED_BLOCK_DB;
        }
        if (nCheckLevel >= 1 && !CheckBlock(block, state, consensus_params)) {
            LogError("Verification error: found bad block at %d, hash=%s (%s)", pindex->nHeight,
                     pindex->GetBlockHash().ToString(), state.ToString());
            return VerifyDBResult::CORRUPTED_BLOCK_DB;
        }
        if (nCheckLevel >= 2 && (pindex->nStatus & BLOCK_HAVE_UNDO) && pindex->nFileNumber != -1) {
            CBlockUndo undo;
            if (node::ReadBackResult read; !blockman.ReadBlockUndo(undo, *pindex, &read)) {
                const std::string detail{read.Detail()};
                LogError("Verification error: found bad undo data at %d, hash=%s%s", pindex->nHeight,
                         pindex->GetBlockHash().ToString(), detail.empty() ? "" : ": " + detail);
                m_damaged_undo = pindex;
                m_damaged_undo_read = std::move(read);
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
        }
        if (nCheckLevel >= 3) {
            // The private cache grows with each disconnected block, so both caches together are
            // held to the budget of the tip cache. Beyond it the lower levels go on without this
            // one.
            if (coins.MemoryUsage() + chainstate.CoinsTip().MemoryUsage() <= chainstate.m_tip_cache_bytes) {
                // Blocks can be disconnected only in an unbroken row from the tip; a block left
                // out in between would leave the cache at the wrong place.
                CHECK_NONFATAL(coins.GetBestBlock() == pindex->GetBlockHash());
                switch (chainstate.DisconnectBlock(block, pindex, coins)) {
                case DisconnectResult::FAILED:
                    LogError("Verification error: irrecoverable inconsistency in block data at %d, hash=%s",
                             pindex->nHeight, pindex->GetBlockHash().ToString());
                    return VerifyDBResult::CORRUPTED_BLOCK_DB;
                case DisconnectResult::UNCLEAN:
                    // An unclean result does not end the scan. The failure moves down to the
                    // lowest block concerned and the count starts over, so in the end it covers
                    // only the good blocks below that one.
                    good_transactions = 0;
                    pindex_failure = pindex;
                    break;
                case DisconnectResult::OK:
                    good_transactions += block.vtx.size();
                    break;
                }
            } else {
                skipped_level3 = true;
            }
        }
        if (interrupt.IsSet()) return VerifyDBResult::INTERRUPTED;
    }
    if (pindex_failure) {
        LogError("Verification error: coin database inconsistencies found (last %i blocks, %i good transactions before "
                 "that)",
                 height - pindex_failure->nHeight + 1, good_transactions);
        return VerifyDBResult::CORRUPTED_BLOCK_DB;
    }
    if (skipped_level3) {
        LogWarning("Skipped verification of level >=3 (insufficient database cache size). Consider increasing "
                   "-dbcache.");
    }

    // pindex is the first block that was not checked, so height 1000 with a stop at 900 gives 100.
    // It is not null, because the loop never steps past a block without a parent.
    const int block_count = height - pindex->nHeight;
    // Connecting needs the coins as they were at pindex. If level 3 was skipped for even one
    // block, the cache does not stand there.
    if (nCheckLevel >= 4 && !skipped_level3) {
        while (pindex != chain.Tip()) {
            // Continues where the way down ended: with height 1000 and depth 100, block 900 gives
            // 50 and block 950 gives 75.
            report(100 - int(double(height - pindex->nHeight) / double(nCheckDepth) * 50));
            pindex = chain.Successor(pindex);
            CBlock block;
            if (node::ReadBackResult read{ReadBackForVerify(blockman, *pindex, block)}; !read.IsOk()) {
                m_unreadable = pindex;
                m_unreadable_read = std::move(read);
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
            if (!chainstate.ConnectBlock(block, state, pindex, coins)) {
                LogError("Verification error: found unconnectable block at %d, hash=%s (%s)", pindex->nHeight,
                         pindex->GetBlockHash().ToString(), state.ToString());
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
            if (interrupt.IsSet()) return VerifyDBResult::INTERRUPTED;
        }
    }

    LogInfo("Verification: No coin database inconsistencies in last %i blocks (%i transactions)\n", block_count,
            good_transactions);
    // When both apply, the skipped level 3 is reported ahead of the missing data.
    if (skipped_level3) return VerifyDBResult::SKIPPED_L3_CHECKS;
    if (missing_data) return VerifyDBResult::SKIPPED_MISSING_DATA;
    return VerifyDBResult::SUCCESS;
}

// Applies a block's effects to the coins without validating it, in a way that may be repeated over
// a partly written state. Returns the outcome of reading the block, the one step that is reported
// as a failure.
node::ReadBackResult Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    CBlock block;
    // A damaged copy would add outputs the block does not have.
    if (node::ReadBackResult read{m_blockman.ReadBlockAtIndex(block, *pindex)}; !read.IsOk()) {
        // A damaged copy gets a log line of its own elsewhere, so only the other kinds are logged
        // here.
        if (read.GetKind() != node::ReadBackResult::Kind::DAMAGED) {
            LogError("ReplayBlock(): ReadBlock failed at %d, hash=%s\n", pindex->nHeight,
                     pindex->GetBlockHash().ToString());
        }
        return read;
    }
    // Block order matters: an output created and spent within the same block must first be added
    // and then removed, or it would remain as unspent.
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            // The coin may be gone already: the interrupted write may have spent it.
            for (const CTxIn& txin : tx->vin) inputs.MarkCoinSpent(txin.prevout);
        }
        // Every output may have been written before the interruption.
        AddTransactionOutputsToCache(inputs, *tx, pindex->nHeight, /*check_for_overwrite=*/true);
    }
    return {};
}

// Completes a coins write that was cut off. The database then names two heads, the block it was
// moving to and the one it came from; the old branch is rolled back to the fork and the new one
// applied. The changes gather in a cache and are written at the end, so a failure before that
// leaves the heads in place for another attempt.
bool Chainstate::ReplayBlocks(const CBlockIndex** unreadable, node::ReadBackResult* unreadable_read)
{
    std::lock_guard lock{cs_main};
    CHECK_NONFATAL(m_coins_views); // CoinsDB
    CCoinsViewDB& db = m_coins_views->m_db_view;
    CCoinsViewCache cache{&db};

    const std::vector<uint256> heads = db.GetHeadBlocks();
    // No heads means that the last write was completed and there is nothing to replay.
    if (heads.empty()) return true;
    if (heads.size() != 2) {
        LogError("ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }

    kernel::Notifications& notifications = m_chainman.GetNotifications();
    const util::TranslatableLiteral title = _("Replaying blocks…");
    ReportProgressPercent(notifications, title, 0);
    LogInfo("Replaying blocks\n");

    const CBlockIndex* pindexNew = m_blockman.LookupBlockIndex(heads[0]);
    if (!pindexNew) {
        LogError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    const CBlockIndex* pindexOld = nullptr;
    const CBlockIndex* pindexFork = nullptr;
    // A null second head means the write began from no earlier block. There is then nothing to
    // roll back, and the forward pass starts at height 1.
    if (!heads[1].IsNull()) {
        pindexOld = m_blockman.LookupBlockIndex(heads[1]);
        if (!pindexOld) {
            LogError("ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        pindexFork = LowestCommonAncestor(pindexOld, pindexNew);
        assert(pindexFork != nullptr);
    }

    // Writing and deleting coins are idempotent, so an unclean disconnection still undoes the block's effects.
    for (const CBlockIndex* walk = pindexOld; walk && walk != pindexFork; walk = walk->pprev) {
        // Genesis is passed over here, as it is in the forward pass, which starts at height 1 at
        // the earliest.
        if (walk->nHeight == 0) continue;
        CBlock block;
        if (node::ReadBackResult read{m_blockman.ReadBlockAtIndex(block, *walk)}; !read.IsOk()) {
            if (read.GetKind() != node::ReadBackResult::Kind::DAMAGED) {
                LogError("RollbackBlock(): ReadBlock() failed at %d, hash=%s\n", walk->nHeight,
                         walk->GetBlockHash().ToString());
            }
            if (unreadable) *unreadable = walk;
            if (unreadable_read) *unreadable_read = std::move(read);
            return false;
        }
        LogInfo("Rolling back %s (%i)\n", walk->GetBlockHash().ToString(), walk->nHeight);
        // DisconnectBlock undoes the block the view stands at, so the cache is told that it stands
        // at this one, whatever the interrupted write left there.
        cache.SetBestBlockHash(walk->GetBlockHash());
        if (DisconnectBlock(block, walk, cache) == DisconnectResult::FAILED) {
            LogError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", walk->nHeight,
                     walk->GetBlockHash().ToString());
            return false;
        }
    }

    const int fork_height = pindexFork ? pindexFork->nHeight : 0;
    // With the fork at 100 and the new head at 103, the blocks 101, 102 and 103 are applied and
    // progress shows 33, 66 and 100. If the new head is the fork itself the loop does not run, so
    // the division never meets a zero.
    for (int nHeight = fork_height + 1; nHeight <= pindexNew->nHeight; ++nHeight) {
        const CBlockIndex* pindex = CHECK_NONFATAL(pindexNew->GetAncestor(nHeight));
        LogInfo("Rolling forward %s (%i)\n", pindex->GetBlockHash().ToString(), nHeight);
        ReportProgressPercent(notifications, title,
                              int(double(nHeight - fork_height) * 100 / double(pindexNew->nHeight - fork_height)));
        if (node::ReadBackResult read{RollforwardBlock(pindex, cache)}; !read.IsOk()) {
            // Its only failure: the block does not read back, reads back damaged or cannot be opened.
            if (unreadable) *unreadable = pindex;
            if (unreadable_read) *unreadable_read = std::move(read);
            return false;
        }
    }

    // The best block goes into the same write as the coins, so the two agree once it is complete.
    cache.SetBestBlockHash(pindexNew->GetBlockHash());
    cache.WriteBackAndClear();
    notifications.ReportProgress({}, 100, /*resume_possible=*/false);
    return true;
}

namespace {

//! Moves the reader to pos: back within its ring, or forward by reading through.
void RepositionReader(BufferedFile& reader, uint64_t pos)
{
    if (pos > reader.GetPos()) {
        reader.SkipTo(pos);
    } else {
        reader.SetPos(pos);
    }
}

} // namespace

// Takes up the blocks that were waiting for parent, then those waiting for them, level by level.
// If B waits for A and C for B, a call with A accepts both and returns 2. A queue instead of
// recursion keeps a long chain of waiting blocks from using up the stack.
int ChainstateManager::AcceptWaitingDescendants(const uint256& parent,
                                                std::multimap<uint256, FlatFilePos>& blocks_with_unknown_parent)
{
    int accepted{0};
    std::deque<uint256> queue{parent};
    while (!queue.empty()) {
        const uint256 head = queue.front();
        queue.pop_front();
        auto range = blocks_with_unknown_parent.equal_range(head);
        while (range.first != range.second) {
            // Moved on before the erase below, which invalidates only the iterator of the erased
            // element.
            const auto it = range.first++;
            auto child = std::make_shared<CBlock>();
            if (m_blockman.ReadBlockSkippingCommitments(*child, it->second)) {
                const uint256 child_hash = GetBlockIdentity(*child);
                LogDebug(VNLog::REINDEX, "%s: Processing out of order child %s of %s\n", "LoadExternalBlockFile",
                         child_hash.ToString(), head.ToString());
                std::lock_guard lock{cs_main};
                BlockValidationState dummy;
                // The known position is passed along, because the block already lies in the node's
                // own files.
                if (AcceptBlock(child, dummy, nullptr, /*fRequested=*/true, &it->second, nullptr,
                                /*min_pow_checked=*/true)) {
                    ++accepted;
                    // Only an accepted block is queued; the children of a rejected one stay in the
                    // map under its hash.
                    queue.push_back(child_hash);
                }
            }
            // Removed whether or not the block could be read and accepted, so it is not tried
            // again.
            blocks_with_unknown_parent.erase(it);
            ReportHeaderTip();
        }
    }
    return accepted;
}

// Searches a file for block records and offers each block to AcceptBlock. With dbp and the map it
// reads the node's own files, where a block is recorded at its place and one with an unknown
// parent is remembered. Without them the file is foreign and such a block is dropped. If a file
// holds C, B, A in that order, C and B wait until A brings them in.
void ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent,
                                              const std::function<void()>& after_record)
{
    // Both or neither: a waiting block can be read again later only if its position is known.
    assert(!dbp == !blocks_with_unknown_parent);
    const auto start = SteadyClock::now();
    const CChainParams& params = GetParams();
    const uint256& genesis_hash = GetConsensus().hashGenesisBlock;
    const MessageStartChars& magic = params.MessageStart();
    int loaded = 0;
    file_in.SetIoPriorityHint();

    try {
        const int64_t start_pos = file_in.tell();
        file_in.seek(0, SEEK_END);
        const uint64_t file_size = uint64_t(std::max<int64_t>(0, file_in.tell()));
        file_in.seek(start_pos, SEEK_SET);

        // A small file fits the reader whole; a large one is read through a fixed ring, so that a multi-gigabyte
        // "-loadblock" file costs no more memory than a block file does.
        uint64_t buffer_size = 21;
        // The rewind distance stays below the buffer size in each case. An empty file gets 20 and
        // 21, a file of 1000 bytes gets 1008 and 2000, and one of 5 bytes gets 13 and 14.
        uint64_t rewind = 20;
        if (file_size > 0) {
            buffer_size = std::max(2 * file_size, file_size + 9);
            rewind = file_size + 8;
        }
        if (buffer_size > IMPORT_RING_BYTES) {
            buffer_size = IMPORT_RING_BYTES;
            rewind = IMPORT_REWIND_BYTES;
        }
        BufferedFile blkdat{file_in, buffer_size, rewind};
        // Where the next search begins. A false start moves it on by one byte, a plausible record
        // by its whole length.
        uint64_t resume = blkdat.GetPos();
        bool stop = false;
        while (!stop && !blkdat.eof()) {
            if (m_interrupt.IsSet()) return;

            uint64_t length = 0;
            try {
                // The limit of the record before must be lifted first, or the search could not get
                // past that record's end.
                blkdat.SetLimit();
                RepositionReader(blkdat, resume);
                blkdat.FindByte(std::byte{magic[0]});
                // Set before the rest is checked: if the first byte matched at 500 by chance, the
                // search goes on at 501 and does not miss a real start close behind.
                resume = blkdat.GetPos() + 1;
                MessageStartChars found;
                blkdat >> found;
                if (found != magic) continue;
                blkdat >> length;
            } catch (const std::exception&) {
                break; // the end of the file
            }

            if (length < BLOCK_HEADER_V2_SERIALIZED_SIZE) continue;
            const uint64_t block_start = uint64_t(start_pos) + blkdat.GetPos();
            // The start is compared first, so the subtraction cannot wrap around. In a file of
            // 1000 bytes with the block at 900, a length of 200 is more than the 100 bytes left
            // and the record is passed over.
            if (block_start > file_size || length > file_size - block_start) continue;

            const uint64_t block_pos = blkdat.GetPos();
            // The reader counts from where the file was opened; the block's place is its offset in the file.
            if (dbp) dbp->nPos = uint64_t(start_pos) + block_pos;
            // Keeps the block from being read beyond its own record. The comparison is false only
            // if the sum overflows, in which case no limit is set.
            if (block_pos + length >= block_pos) blkdat.SetLimit(block_pos + length);

            try {
                CBlockHeader header;
                blkdat >> header;
                const int32_t committed_height = header.is_v2 ? header.committed_height : 0;
                // The size allowed depends on the height the header commits to, since the cap can
                // grow over time. A header without such a height is held to the limit for height
                // 0.
                const FlexLimits limits =
                    FlexLimits::FromCap(MaxFlexCapAfterWindows(committed_height, GetConsensus().nHalvingInterval));
                if (length > limits.max_block_serialized_size) continue;

                const uint256 hash = GetBlockIdentity(header);
                // From here on the record counts as real. Whatever happens to this block, even an
                // exception while it is read, the search continues behind it.
                resume = block_pos + length;

                std::shared_ptr<CBlock> pblock;
                {
                    std::lock_guard lock{cs_main};
                    const CBlockIndex* parent{hash == genesis_hash ? nullptr
                                                                   : m_blockman.LookupBlockIndex(header.hashPrevBlock)};
                    // A genesis block whose copy did not check out has an entry without data, and no chain can start
                    // below it: its children wait as for an unknown parent until the block is stored.
                    if (hash != genesis_hash && (!parent || (!parent->pprev && !(parent->nStatus & BLOCK_HAVE_DATA)))) {
                        LogDebug(VNLog::REINDEX, "%s: Out of order block %s, parent %s not known\n",
                                 "LoadExternalBlockFile", hash.ToString(), header.hashPrevBlock.ToString());
                        // Stores a copy of the position, because dbp is overwritten by the next
                        // record.
                        if (dbp && blocks_with_unknown_parent) blocks_with_unknown_parent->emplace(header.hashPrevBlock, *dbp);
                        continue;
                    }
                    CBlockIndex* pindex = m_blockman.LookupBlockIndex(hash);
                    // A block the index records where its data no longer read back (the block files changed
                    // under it) is recorded where it lies in the node's own files now.
                    CBlock recorded;
                    const bool lost{
                        dbp && pindex && (pindex->nStatus & BLOCK_HAVE_DATA) &&
                        !m_blockman.ReadBlockSkippingCommitments(recorded, pindex->DataPosition(), hash)};
                    if (lost) {
                        // The header has been consumed already, so the reader goes back to read
                        // the block as a whole.
                        blkdat.SetPos(block_pos);
                        CBlock found;
                        blkdat >> TX_PARAMS_WITNESS(found);
                        resume = blkdat.GetPos();
                        BlockValidationState check;
                        // The copy in the file has to be the very block the entry names and pass
                        // the context-free checks before the entry is pointed at it.
                        if (GetBlockIdentity(found) == hash && CheckBlock(found, check, GetConsensus())) {
                            m_blockman.RecordBlockFoundAt(*pindex, found, *dbp);
                            ++loaded;
                        }
                    } else if (!pindex || !(pindex->nStatus & BLOCK_HAVE_DATA)) {
                        // Read straight on from the header: the block need not fit in the ring.
                        blkdat.SetPos(block_pos);
                        pblock = std::make_shared<CBlock>();
                        blkdat >> TX_PARAMS_WITNESS(*pblock);
                        resume = blkdat.GetPos();
                        BlockValidationState state;
                        // For the node's own files dbp says where the block already lies; for a
                        // foreign file it is null and the block still has to be stored.
                        if (AcceptBlock(pblock, state, nullptr, /*fRequested=*/true, dbp, nullptr,
                                        /*min_pow_checked=*/true)) {
                            ++loaded;
                        }
                        // A rejected block is passed over, but an error of the node itself ends
                        // the import, since later blocks would meet it as well.
                        if (state.IsError()) break;
                    } else if (hash != genesis_hash && pindex->nHeight % 1000 == 0) {
                        LogDebug(VNLog::REINDEX, "Block Import: already had block %s at height %d\n",
                                 hash.ToString(), pindex->nHeight);
                    }
                }

                if (hash == genesis_hash) {
                    bool chain_empty;
                    {
                        std::lock_guard lock{cs_main};
                        chain_empty = ActiveChain().Tip() == nullptr;
                    }
                    // Without a tip no later block can be connected, so genesis is activated as
                    // soon as it is met, including when the index already had it. cs_main is
                    // released before the activation.
                    if (chain_empty) {
                        BlockValidationState state;
                        if (!CurrentChainstate().ActivateBestChain(state, nullptr)) break;
                    }
                }

                // A pruning node imports foreign files block by block, so that it can prune as it goes; blocks
                // read where they lie (a reindex, a take-in) are connected once all are read.
                if (m_blockman.IsPruneMode() && m_blockman.m_blockfiles_indexed && !dbp && pblock) {
                    for (Chainstate* chainstate : GetAll()) {
                        BlockValidationState state;
                        if (!chainstate->ActivateBestChain(state, pblock)) {
                            LogDebug(VNLog::REINDEX, "failed to activate chain (%s)\n", state.ToString());
                            // The inner break leaves only the loop over the chainstates; the flag
                            // carries the stop to the loop over the records.
                            stop = true;
                            break;
                        }
                    }
                    if (stop) break;
                }

                ReportHeaderTip();
                // Runs without cs_main held, and not for records skipped above, such as those with
                // an unknown parent.
                if (after_record) after_record();

                if (!blocks_with_unknown_parent) continue;
                // Also runs when the block was already known, since children read earlier may
                // still be waiting for it.
                loaded += AcceptWaitingDescendants(hash, *blocks_with_unknown_parent);
            } catch (const std::exception& e) {
                // One unreadable record does not end the import; the loop goes on at resume.
                LogDebug(VNLog::REINDEX, "%s: unexpected data at file offset 0x%x - %s. continuing\n",
                         "LoadExternalBlockFile", resume - 1, e.what());
            }
        }
    } catch (const std::runtime_error& e) {
        // Reached by failures outside a single record, for example when seeking in the file fails.
        // These concern the file as a whole, so they are reported as fatal.
        GetNotifications().ReportFatalError(
            textformat::FormatBilingual(_("System error while loading external block file: %s"), e.what()));
    }
    LogInfo("Loaded %i blocks from external file in %dms\n", loaded,
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}
