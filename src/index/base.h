// The common machinery of the node's optional indexes: an index's own database with its best-block locator, the
// background thread that catches up with the chain, the validation events that keep it current afterwards, the
// step back over blocks the chain has left, commits, the prune lock and the summary the status command shows.

#ifndef ORRINDEL_INDEX_BASE_H
#define ORRINDEL_INDEX_BASE_H

#include <chain.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <index/summary.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h> // interfaces::BlockRef
#include <kernel/block_info.h>
#include <textformat.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class ArgsManager;
class CBlock;
class CBlockUndo;
class CBlockIndex;
class Chainstate;

/**
 * The base of the optional indexes. A subclass stores what it keeps per block through the Custom* hooks; this class
 * decides which block comes next, when state is committed, how the index steps back when the chain has left its best
 * block and when the node must stop with a fatal error.
 *
 * Life: construct; Initialize (start-up fails when it returns false); StartBackgroundSync, which runs Sync on a
 * thread of its own until the index has caught up; from then on the validation events keep it current.
 * RequestInterrupt from any thread; StopSync at shutdown, before any index is destroyed. A stopped index may be
 * initialised and started again (the snapshot restart does so).
 *
 * Threads: the hooks that write (CustomAppend, CustomRewind, CustomCommit) never run on two threads at once: the
 * sync thread runs them until it latches m_caught_up, and only then does the validation-callback thread. Summary and
 * BlockUntilSyncedToCurrentChain may be called from any thread.
 */
class BaseIndex : public CValidationInterface
{
public:
    /**
     * The key-value database of one index, stored without value obfuscation. Besides the subclass's records it
     * holds the best-block locator under the single byte 'B'.
     */
    class Database : public CDBWrapper
    {
    public:
        /** Opens (and with wipe, first destroys) the database at path; the node's "-forcecompactdb" and
         *  "-dbfilesize" in args apply. */
        Database(const ArgsManager& args, const fs::path& path, size_t cache_size, bool in_memory = false,
                 bool wipe = false, bool obfuscate = false);

        /** The stored locator; empty when it is absent or cannot be decoded. */
        CBlockLocator LoadLocator() const;
        void StoreLocator(CDBBatch& batch, const CBlockLocator& locator);
    };

    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name);
    /** Interrupts and joins a sync thread that still runs. A subclass's members are gone by then, so every subclass
     *  that owns what the hooks use stops the index in its own destructor first; the owner still stops every index
     *  (StopSync) before it destroys any. */
    virtual ~BaseIndex();

    BaseIndex(const BaseIndex&) = delete;
    BaseIndex& operator=(const BaseIndex&) = delete;

    const std::string& GetName() const { return m_index_name; }

    /**
     * Chooses the chainstate to follow, registers with the validation signals, loads the best block from the
     * locator and runs CustomInit under cs_main. Stored state that no kill can leave behind (a locator naming a
     * block the block index does not hold, or state CustomInit refuses) is erased with a log line, and the index
     * is built again from the genesis block. False after an init error when that rebuild cannot start. Call
     * without cs_main and while no sync thread runs.
     */
    bool Initialize();

    /** Starts the sync thread and returns true; throws std::logic_error before a successful Initialize. */
    bool StartBackgroundSync();

    /** Makes the sync thread commit and end at its next block. Any thread. */
    void RequestInterrupt();

    /** Unregisters from the validation signals, which waits for a validation callback still running on another
     *  thread, and joins the sync thread. Call neither from a validation callback nor holding cs_main. */
    void StopSync();

    /**
     * True once the index holds every block of the chain as it stood when this was called, waiting for queued
     * validation events when the index is merely behind on them; false at once while the index is still catching
     * up on its own thread (or follows a chain without a block). Call without cs_main, never from the
     * validation-callback thread.
     */
    bool BlockUntilSyncedToCurrentChain() const;

    /** Name, whether caught up, and the best block (height 0 and the genesis hash while there is none). No lock. */
    IndexSummary Summary() const;

    /** How the user switches this index off ("set -txindex=0"), for the pruned-data message of start-up. */
    virtual bilingual_str DisableOptionHint() const = 0;

protected:
    // Validation events, handled once the index has caught up; those of an assumed-valid chainstate are ignored.
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override;
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) override;

    /** Whether the index may run while the block store prunes; one that may holds a prune lock at its best block. */
    virtual bool AllowPrune() const = 0;
    /** Set-up from the subclass's own stored state; the best block is absent when nothing is indexed. Runs under
     *  cs_main. */
    virtual bool CustomInit(const std::optional<interfaces::BlockRef>& block) { return true; }
    /** Writes what the index keeps for one block; block.data is always present. */
    virtual bool CustomAppend(const interfaces::BlockInfo& block) { return true; }
    /** Adds the subclass's state to the batch that also stores the locator. */
    virtual bool CustomCommit(CDBBatch& batch) { return true; }
    /** Takes back what blocks above new_tip up to current_tip added; new_tip is an ancestor of current_tip. What it
     *  stores goes into batch, which is committed with new_tip as the best block right after. */
    virtual bool CustomRewind(CDBBatch& batch, const interfaces::BlockRef& current_tip,
                              const interfaces::BlockRef& new_tip)
    {
        return true;
    }
    virtual Database& IndexDatabase() const = 0;

    /** Stops the node in order (node::AbortNode) with the formatted message: for failures the index cannot go on
     *  from, such as a locator naming no known block. */
    template <typename... Args>
    void ReportFatal(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args) const
    {
        AbortWith(textformat::format(fmt, args...), /*write_failure=*/false);
    }
    /** The same for a write the index cannot go on without; when the node is short of disk space, the likely
     *  cause, it stops instead as the periodic disk check stops it (node::StopIfLowOnDiskSpace), the message
     *  logged. */
    template <typename... Args>
    void ReportWriteFailure(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args) const
    {
        AbortWith(textformat::format(fmt, args...), /*write_failure=*/true);
    }

    /** Stops the node over a file of the index's own that is there and could not be opened (`failure` of kind
     *  CANNOT_OPEN): "Cannot open <file>: <the system's reason>", as a block file's stop says it, with no word of
     *  an internal error; the failed write that follows it is only logged. */
    void ReportCannotOpen(const FlatFileResult& failure) const;

    /**
     * Reads a block of the chain for the index (node::BlockManager::ReadBlockAtIndex): one that does not read back,
     * or reads back damaged, stops the node with the text that names it and its way out
     * (node::BlockManager::UnreadableBlockMessage; for a block file that cannot be opened, the file and the system's
     * reason), and the answer is false before the index recorded anything of it. `caller` names the step in the log.
     */
    bool ReadBlockOrStop(CBlock& block, const CBlockIndex& index, const char* caller) const;
    /** The same for the block's undo data (node::BlockManager::ReadBlockUndo): undo data that do not read back stop
     *  the node with the damaged-undo text (node::BlockManager::DamagedUndoMessage), an undo file that cannot be
     *  opened with the file and the system's reason; never as a failed write of the index. */
    bool ReadUndoOrStop(CBlockUndo& undo, const CBlockIndex& index, const char* caller) const;

    /** The node's arguments, through the chain interface's node context. */
    const ArgsManager& NodeArgs() const;

    std::unique_ptr<interfaces::Chain> m_node_chain;
    Chainstate* m_chainstate{nullptr}; //!< set by Initialize
    const std::string m_index_name;

private:
    /** Stops the node with the message; only the first call of the index does so, later ones are logged. */
    void AbortWith(const std::string& message, bool write_failure) const;
    /** CustomAppend, with a database or file error that it throws (a full disk, say) logged and taken as false. */
    bool Append(const interfaces::BlockInfo& block);
    /** The sync thread's body: index every block up to the tip, then latch m_caught_up. */
    void Sync();
    /** Steps back from current_tip to its ancestor new_tip and commits new_tip with what the step back stored, in
     *  one batch: the records that blocks above it wrote are taken over by the next blocks, so a locator still
     *  naming current_tip would name records that are gone. */
    bool RollBack(const CBlockIndex* current_tip, const CBlockIndex* new_tip);
    /** Writes the subclass's state and the locator of m_best_block in one batch, after the block index has stored
     *  that block; false after an error line. */
    bool Commit();
    bool Commit(CDBBatch& batch);
    /** Erases every record of the index database, for a rebuild from the genesis block; false after an error
     *  line. */
    bool EraseStoredState();
    /** Sets the prune lock (when pruning is allowed) and then m_best_block. */
    void UpdateBestBlock(const CBlockIndex* block);

    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_caught_up{false};
    mutable std::atomic<bool> m_stop_reported{false}; //!< AbortWith stopped the node
    std::atomic<const CBlockIndex*> m_best_block{nullptr};
    std::thread m_sync_thread;
    CThreadInterrupt m_interrupt;
};

#endif // ORRINDEL_INDEX_BASE_H
