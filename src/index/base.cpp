#include <index/base.h>

#include <chain.h>
#include <common/args.h>
#include <init/report.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/file_failure.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <util/thread.h>
#include <validation.h>
#include <validationinterface.h>

#include <cassert>
#include <chrono>
#include <ios>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

//! The key of the best-block locator in every index database.
constexpr uint8_t DB_BEST_BLOCK{'B'};

//! How often the sync thread commits and logs its progress while it catches up.
constexpr auto SYNC_COMMIT_INTERVAL{std::chrono::seconds{30}};

DBParams IndexDBParams(const ArgsManager& args, const fs::path& path, size_t cache_size, bool in_memory, bool wipe,
                       bool obfuscate)
{
    DBParams params{.path = path, .cache_size = cache_size, .in_memory = in_memory, .wipe_existing = wipe,
                    .obfuscate_values = obfuscate};
    params.options = DatabaseOptions{.force_compact_on_open = false, .target_file_size = size_t{64} << 20};
    ReadDatabaseOptions(args, params.options);
    return params;
}

CBlockLocator BuildLocator(interfaces::Chain& chain, const uint256& block_hash)
{
    CBlockLocator locator;
    const bool found{chain.findBlock(block_hash, interfaces::FoundBlock().locator(locator))};
    assert(found);
    assert(!locator.IsNull());
    return locator;
}

interfaces::BlockRef RefOf(const CBlockIndex& block) { return {block.GetBlockHash(), block.nHeight}; }

/**
 * Runs a write of an index: a hook or a batch write. The database throws where a write fails (a full disk, an I/O
 * error), as the file streams of the filter files do: such an error is logged and the write counts as failed, so
 * that the caller's failure path (a retried commit, a fatal stop) runs on whichever thread the write was.
 */
template <typename Fn>
bool CatchWriteErrors(const char* operation, const std::string& index_name, Fn&& write)
{
    try {
        return write();
    } catch (const dbwrapper_error& e) {
        LogError("%s: %s database error: %s\n", operation, index_name, e.what());
    } catch (const std::ios_base::failure& e) {
        LogError("%s: %s file error: %s\n", operation, index_name, e.what());
    }
    return false;
}

//! Bytes of deletions gathered before they are written, when a rebuild erases a large index.
constexpr size_t ERASE_BATCH_BYTES{size_t{16} << 20};

/**
 * Whether the block index database holds the entry, writing the block index first when it may not: a locator must
 * name a block that the next start finds, and the block manager writes new entries only at its own flushes, which
 * for blocks from peers come an hour apart. An entry is listed dirty from the moment it is made or changed until
 * the block index has been written with it, so an entry not listed is stored as it is now.
 */
bool EnsureStoredInBlockIndex(node::BlockManager& blockman, const CBlockIndex& block)
{
    std::lock_guard lock{cs_main};
    return !block.m_listed_dirty || blockman.FlushBlockIndex();
}

/** The block the index takes next after prev on chain; null when prev is the tip (or the chain is empty). Caller
 *  holds cs_main. */
const CBlockIndex* NextBlockToIndex(const CBlockIndex* prev, const CHeightChain& chain)
{
    if (!prev) return chain.Genesis();
    if (chain.Contains(prev)) return chain.AtHeight(prev->nHeight + 1);
    // prev lies on a branch the chain has left: go on above the fork point.
    const CBlockIndex* fork{chain.FindForkWith(prev)};
    return fork ? chain.AtHeight(fork->nHeight + 1) : nullptr;
}

} // namespace

BaseIndex::Database::Database(const ArgsManager& args, const fs::path& path, size_t cache_size, bool in_memory,
                              bool wipe, bool obfuscate)
    : CDBWrapper{IndexDBParams(args, path, cache_size, in_memory, wipe, obfuscate)}
{
}

CBlockLocator BaseIndex::Database::LoadLocator() const
{
    CBlockLocator locator;
    if (!Fetch(DB_BEST_BLOCK, locator)) locator.SetNull();
    return locator;
}

void BaseIndex::Database::StoreLocator(CDBBatch& batch, const CBlockLocator& locator)
{
    batch.Put(DB_BEST_BLOCK, locator);
}

BaseIndex::BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name)
    : m_node_chain{std::move(chain)}, m_index_name{std::move(name)}
{
}

const ArgsManager& BaseIndex::NodeArgs() const
{
    const node::NodeContext* node{m_node_chain->context()};
    assert(node && node->args);
    return *node->args;
}

BaseIndex::~BaseIndex()
{
    RequestInterrupt();
    StopSync();
}

bool BaseIndex::Initialize()
{
    m_interrupt.Reset();
    // A restarted index may still carry the latch of its previous run: events queued before the registration below
    // must not be taken until this run has decided whether it has caught up.
    m_caught_up = false;
    node::NodeContext* node{m_node_chain->context()};
    assert(node && node->chainman);
    {
        std::lock_guard lock{cs_main};
        m_chainstate = &node->chainman->ChainstateForIndexes();
    }
    // Registered before the locator is read and long before m_caught_up can be latched: no event is lost.
    if (node->validation_signals) node->validation_signals->RegisterValidationInterface(this);

    const CBlockLocator locator{IndexDatabase().LoadLocator()};

    std::lock_guard lock{cs_main};
    const CBlockIndex* best{nullptr};
    bool reconciled;
    if (locator.IsNull()) {
        reconciled = CustomInit(std::nullopt);
    } else {
        // A best block on a branch the chain has left is fine: Sync steps back from it.
        best = m_chainstate->m_blockman.LookupBlockIndex(locator.vHave.front());
        reconciled = best && CustomInit(RefOf(*best));
    }
    if (!reconciled) {
        // Commits store only blocks the block index holds, with the state that goes with them in the same batch:
        // no kill leaves this behind. Damage that does (a failing disk, a data directory put together from parts)
        // is built over again rather than stopping every start.
        LogWarning("%s: stored state cannot be reconciled with the block index; rebuilding", GetName());
        best = nullptr;
        if (!EraseStoredState() || !CustomInit(std::nullopt)) {
            return ReportInitError(bilingual_str::FromPlainText(textformat::format(
                "%s: the index cannot be rebuilt. Please restart with -reindex.", GetName())));
        }
    }
    UpdateBestBlock(best);

    m_caught_up = best == m_chainstate->m_chain.Tip();
    m_initialized = true;
    return true;
}

bool BaseIndex::StartBackgroundSync()
{
    if (!m_initialized) throw std::logic_error("Error: Cannot start a non-initialized index");
    m_sync_thread = std::thread(&util::TraceThread, GetName(), [this] { Sync(); });
    return true;
}

void BaseIndex::RequestInterrupt() { m_interrupt.Interrupt(); }

void BaseIndex::StopSync()
{
    node::NodeContext* node{m_node_chain ? m_node_chain->context() : nullptr};
    if (node && node->validation_signals) node->validation_signals->UnregisterInterface(this);
    if (m_sync_thread.joinable()) m_sync_thread.join();
}

void BaseIndex::Sync()
{
    const CBlockIndex* block{m_best_block.load()};
    if (!m_caught_up) {
        // The epoch start makes the first block after the thread starts log and commit at once.
        std::chrono::steady_clock::time_point last_write{};
        while (true) {
            if (m_interrupt) {
                LogInfo("%s: m_interrupt set; exiting ThreadSync\n", GetName());
                UpdateBestBlock(block);
                Commit();
                return;
            }
            const CBlockIndex* next;
            const CBlockIndex* fork{nullptr};
            {
                std::lock_guard lock{cs_main};
                next = NextBlockToIndex(block, m_chainstate->m_chain);
                // Nothing above the fork point, yet the best block lies off the chain above its tip: invalidated,
                // or committed ahead of the coins the node started from and not connected again. The index steps
                // back to the tip and follows the chain from there.
                if (!next && block && !m_chainstate->m_chain.Contains(block)) {
                    fork = m_chainstate->m_chain.FindForkWith(block);
                }
            }
            if (fork) {
                if (!RollBack(block, fork)) {
                    ReportWriteFailure("%s: Failed to rewind index %s to a previous chain tip", "Sync", GetName());
                    return;
                }
                block = fork;
                continue;
            }
            if (!next) {
                UpdateBestBlock(block);
                Commit();
                // Holding cs_main from the last look to the latch: no block can be connected in between, so every
                // block after this one reaches the index as an event.
                std::unique_lock lock{cs_main};
                next = NextBlockToIndex(block, m_chainstate->m_chain);
                if (!next) {
                    m_caught_up = true;
                    break;
                }
            }
            if (next->pprev != block) {
                if (!RollBack(block, next->pprev)) {
                    ReportWriteFailure("%s: Failed to rewind index %s to a previous chain tip", "Sync", GetName());
                    return;
                }
            }

            CBlock data;
            interfaces::BlockInfo info{kernel::BuildBlockInfo(next, nullptr)};
            if (!ReadBlockOrStop(data, *next, "Sync")) return;
            info.data = &data;
            if (!Append(info)) {
                ReportWriteFailure("%s: Failed to write block %s to index database", "Sync",
                                   next->GetBlockHash().ToString());
                return;
            }

            const auto now{std::chrono::steady_clock::now()};
            if (last_write + SYNC_COMMIT_INTERVAL < now) {
                LogInfo("Syncing %s with block chain from height %d\n", GetName(), next->nHeight);
                UpdateBestBlock(next);
                Commit();
                last_write = now;
            }
            block = next;
        }
    }
    if (block) {
        LogInfo("%s is enabled at height %d\n", GetName(), block->nHeight);
    } else {
        LogInfo("%s is enabled\n", GetName());
    }
}

bool BaseIndex::RollBack(const CBlockIndex* current_tip, const CBlockIndex* new_tip)
{
    assert(current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    CDBBatch batch{IndexDatabase()};
    if (!CatchWriteErrors("RollBack", GetName(),
                          [&] { return CustomRewind(batch, RefOf(*current_tip), RefOf(*new_tip)); })) {
        return false;
    }
    UpdateBestBlock(new_tip);
    // Committed before any block of the new branch is appended: its records take the heights of the blocks that
    // left, and a kill must find a best block whose records are still there.
    return Commit(batch);
}

bool BaseIndex::Commit()
{
    CDBBatch batch{IndexDatabase()};
    return Commit(batch);
}

bool BaseIndex::Commit(CDBBatch& batch)
{
    bool ok{false};
    if (const CBlockIndex* best{m_best_block.load()}) {
        Database& db{IndexDatabase()};
        // A write that throws fails the commit like one that returns false: the next commit writes the state then.
        ok = CatchWriteErrors("Commit", GetName(), [&] {
            if (!EnsureStoredInBlockIndex(m_chainstate->m_blockman, *best) || !CustomCommit(batch)) return false;
            db.StoreLocator(batch, BuildLocator(*m_node_chain, best->GetBlockHash()));
            return db.WriteBatch(batch, /*sync=*/false);
        });
    }
    if (!ok) LogError("%s: Failed to commit latest %s state\n", "Commit", GetName());
    return ok;
}

bool BaseIndex::EraseStoredState()
{
    Database& db{IndexDatabase()};
    const bool erased{CatchWriteErrors("EraseStoredState", GetName(), [&] {
        CDBBatch batch{db};
        const std::unique_ptr<CDBIterator> it{db.NewIterator()};
        for (it->SeekToStart(); it->IsValid(); it->Advance()) {
            batch.DeleteSerialized(it->ReadKey());
            if (batch.EstimatedSize() >= ERASE_BATCH_BYTES) {
                if (!db.WriteBatch(batch)) break;
                batch.Reset();
            }
        }
        // The last deletions go with a synced write: the rebuild must not find the old state back after a crash.
        return db.WriteBatch(batch, /*sync=*/true) && db.HasNoRecords();
    })};
    if (!erased) {
        LogError("%s: Failed to erase the stored %s state\n", "EraseStoredState", GetName());
        return false;
    }
    return true;
}

void BaseIndex::UpdateBestBlock(const CBlockIndex* block)
{
    assert(!m_chainstate->m_blockman.IsPruneMode() || AllowPrune());
    if (AllowPrune() && block) {
        const node::PruneLockInfo lock_info{.desc = "",
                                            .height_first = uint64_t(block->nHeight),
                                            .height_last = std::numeric_limits<uint64_t>::max(),
                                            .temporary = true};
        std::lock_guard lock{cs_main};
        m_chainstate->m_blockman.UpdatePruneLock(GetName(), lock_info, /*store_now=*/false);
    }
    // Last: a thread that sees the new best block also sees the prune lock and every entry written for it.
    m_best_block.store(block);
}

void BaseIndex::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                               const CBlockIndex* index)
{
    if (role == ChainstateRole::ASSUMEDVALID || !m_caught_up) return;
    const CBlockIndex* best{m_best_block.load()};
    if (!best) {
        if (index->nHeight != 0) {
            ReportFatal("%s: First block connected is not the genesis block (height=%d)", "BlockConnected",
                        index->nHeight);
            return;
        }
    } else {
        // A block the index holds already: the chain stepped back over it (invalidateblock, which the index does
        // not follow) and takes it back now.
        if (best->GetAncestor(index->nHeight) == index) return;
        // A block of a branch still queued when the sync thread caught up on another one, or one that leaves a gap.
        if (!index->pprev || best->GetAncestor(index->nHeight - 1) != index->pprev) {
            LogInfo("%s: WARNING: Block %s does not connect to an ancestor of known best chain (tip=%s); not "
                    "updating index\n",
                    "BlockConnected", index->GetBlockHash().ToString(), best->GetBlockHash().ToString());
            return;
        }
        if (best != index->pprev && !RollBack(best, index->pprev)) {
            ReportWriteFailure("%s: Failed to rewind index %s to a previous chain tip", "BlockConnected", GetName());
            return;
        }
    }
    const interfaces::BlockInfo info{kernel::BuildBlockInfo(index, block.get())};
    if (!Append(info)) {
        ReportWriteFailure("%s: Failed to write block %s to index", "BlockConnected",
                           index->GetBlockHash().ToString());
        return;
    }
    UpdateBestBlock(index);
}

void BaseIndex::ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator)
{
    if (role == ChainstateRole::ASSUMEDVALID || !m_caught_up) return;
    // Caught up on a chain without a block, the index has nothing to commit yet.
    const CBlockIndex* best{m_best_block.load()};
    if (!best || locator.IsNull()) return;
    const uint256& locator_tip_hash{locator.vHave.front()};
    const CBlockIndex* locator_tip;
    {
        std::lock_guard lock{cs_main};
        locator_tip = m_chainstate->m_blockman.LookupBlockIndex(locator_tip_hash);
    }
    if (!locator_tip) {
        ReportFatal("%s: First block (hash=%s) in locator was not found", "ChainStateFlushed",
                    locator_tip_hash.ToString());
        return;
    }
    if (best->GetAncestor(locator_tip->nHeight) != locator_tip) {
        LogInfo("%s: WARNING: Locator contains block (hash=%s) not on known best chain (tip=%s); not writing index "
                "locator\n",
                "ChainStateFlushed", locator_tip_hash.ToString(), best->GetBlockHash().ToString());
        return;
    }
    // The index stores its own best block: the flushed one or a descendant of it.
    Commit();
}

bool BaseIndex::BlockUntilSyncedToCurrentChain() const
{
    if (!m_caught_up) return false;
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip{m_chainstate->m_chain.Tip()};
        // Caught up on a chain without a block: there is nothing the index could be synced to.
        if (!tip) return false;
        const CBlockIndex* best{m_best_block.load()};
        if (best && best->GetAncestor(tip->nHeight) == tip) return true;
    }
    LogInfo("%s: %s is catching up on block notifications\n", "BlockUntilSyncedToCurrentChain", GetName());
    node::NodeContext* node{m_node_chain->context()};
    if (node && node->validation_signals) node->validation_signals->SyncWithValidationInterfaceQueue();
    return true;
}

IndexSummary BaseIndex::Summary() const
{
    IndexSummary summary;
    summary.name = GetName();
    summary.synced = m_caught_up;
    if (const CBlockIndex* best{m_best_block.load()}) {
        summary.best_block_height = best->nHeight;
        summary.best_block_hash = best->GetBlockHash();
    } else {
        summary.best_block_height = 0;
        if (m_node_chain->tipHeight()) summary.best_block_hash = m_node_chain->getBlockHash(0);
    }
    return summary;
}

bool BaseIndex::Append(const interfaces::BlockInfo& block)
{
    return CatchWriteErrors("CustomAppend", GetName(), [&] { return CustomAppend(block); });
}

void BaseIndex::ReportCannotOpen(const FlatFileResult& failure) const
{
    assert(failure.GetKind() == FlatFileResult::Kind::CANNOT_OPEN);
    AbortWith(node::CannotOpenMessage(failure.Detail()).untranslated, /*write_failure=*/false);
}

bool BaseIndex::ReadBlockOrStop(CBlock& block, const CBlockIndex& index, const char* caller) const
{
    const node::ReadBackResult read{m_chainstate->m_blockman.ReadBlockAtIndex(block, index)};
    if (read.IsOk()) return true;
    LogError("%s: Failed to read block %s from disk\n", caller, index.GetBlockHash().ToString());
    // A block of the chain that does not read back, or not as the block its header names: the block file's
    // damage, for the operator. An index built over a damaged copy would answer for a block the chain does not hold.
    // A block file that cannot be opened is named with the system's reason instead.
    AbortWith(m_chainstate->m_blockman.UnreadableBlockMessage(index, read).untranslated, /*write_failure=*/false);
    return false;
}

bool BaseIndex::ReadUndoOrStop(CBlockUndo& undo, const CBlockIndex& index, const char* caller) const
{
    node::ReadBackResult read;
    if (m_chainstate->m_blockman.ReadBlockUndo(undo, index, &read)) return true;
    LogError("%s: Failed to read the undo data of block %s from disk\n", caller, index.GetBlockHash().ToString());
    // Undo data of a block of the chain that do not read back are the undo file's damage, which a rebuild of the
    // block index mends; the index's database is not at fault, and no free space would help.
    AbortWith(m_chainstate->m_blockman.DamagedUndoMessage(index, read).untranslated, /*write_failure=*/false);
    return false;
}

void BaseIndex::AbortWith(const std::string& message, bool write_failure) const
{
    node::NodeContext* node{m_node_chain->context()};
    assert(node);
    if (m_stop_reported.exchange(true)) {
        // A failure on top of the one that stops the node (a rewind that ended at a block that did not read
        // back): its text was shown, with its way out.
        LogError("%s\n", message);
        return;
    }
    if (write_failure && node->args) {
        // Short of room, the node stops the way the periodic disk check stops it: for the operator to free space,
        // after which the next start resumes every index from its last commit.
        LogError("%s\n", message);
        if (node::StopIfLowOnDiskSpace(*node->args, node->shutdown_request, node->exit_status,
                                       /*write_failed=*/true)) {
            return;
        }
    }
    node::AbortNode(node->shutdown_request, node->exit_status, bilingual_str::FromPlainText(message),
                    node->warnings.get(), node->args);
}
