#include <node/blockimport.h>

#include <chain.h>
#include <consensus/validation.h>
#include <flatfile.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <node/block_takein.h>
#include <node/blockstorage.h>
#include <node/file_failure.h>
#include <node/start_import.h>
#include <streams.h>
#include <textformat.h>
#include <uint256.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/syserror.h>
#include <util/translation.h>
#include <validation.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace node {

namespace {

//! Marks the block manager as importing for as long as it lives. The start raised the flag already, before the
//! import's thread started; an import run by itself raises it here.
class ImportingFlag
{
public:
    explicit ImportingFlag(std::atomic<bool>& flag) : m_flag{flag} { m_flag = true; }
    ~ImportingFlag()
    {
        const bool was_importing = m_flag.exchange(false);
        assert(was_importing); // m_importing == true
    }
    ImportingFlag(const ImportingFlag&) = delete;
    ImportingFlag& operator=(const ImportingFlag&) = delete;

private:
    std::atomic<bool>& m_flag;
};

void CloseFile(AutoFile& file)
{
    if (file.fclose() != 0) LogError("Failed to close file: %s", SystemErrorString(errno));
}

//! True, after logging it, when a shutdown was requested.
bool InterruptRequested(const ChainstateManager& chainman)
{
    if (!chainman.m_interrupt.IsSet()) return false;
    LogInfo("Interrupt requested. Exit %s\n", "ImportBlocks");
    return true;
}

//! Marks the start's import ended however it ends, waking the blocks mined meanwhile.
class StartImportEnd
{
public:
    explicit StartImportEnd(StartImport& state) : m_state{state} {}
    ~StartImportEnd() { m_state.End(); }
    StartImportEnd(const StartImportEnd&) = delete;
    StartImportEnd& operator=(const StartImportEnd&) = delete;

private:
    StartImport& m_state;
};

//! Lets block writes through once the start's take-in is done, at the latest when the import ends, unless the import
//! stopped with block files left unread (Keep).
class BlockWritesRelease
{
public:
    explicit BlockWritesRelease(BlockManager& blockman) : m_blockman{blockman} {}
    ~BlockWritesRelease()
    {
        if (!m_kept) Now();
    }
    BlockWritesRelease(const BlockWritesRelease&) = delete;
    BlockWritesRelease& operator=(const BlockWritesRelease&) = delete;
    void Now() const { m_blockman.ReleaseBlockWrites(); }
    //! The writes stay held to the end of the run: a block written now could land where unread records lie.
    void Keep() { m_kept = true; }

private:
    BlockManager& m_blockman;
    bool m_kept{false};
};

//! Ends the import over a block file that is there and could not be opened (`detail`: "cannot open <file>: <the
//! system's reason>"): a fatal error that names it, and no block written before a start has read it.
void StopOverUnopenedFile(ChainstateManager& chainman, BlockWritesRelease& release, std::string detail)
{
    release.Keep();
    chainman.GetNotifications().ReportFatalError(CannotOpenMessage(std::move(detail)));
}

//! "-test=pause_reindex_last_file": waits until a shutdown is asked for, so that a test stops or kills the reindex
//! before it opens block file `file`.
void PauseReindexForTest(const ChainstateManager& chainman, int32_t file)
{
    LogInfo("Test: the reindex pauses before blk%05u.dat until the node stops or the process is killed\n",
            uint32_t(file));
    while (!chainman.m_interrupt.IsSet()) std::this_thread::sleep_for(std::chrono::milliseconds{10});
}

void ReportActivationFailure(ChainstateManager& chainman, const BlockValidationState& state)
{
    chainman.GetNotifications().ReportFatalError(
        textformat::FormatBilingual(_("Failed to connect best block (%s)."), state.ToString()));
}

/**
 * Makes the genesis block the tip of an empty active chain when the block index holds it with its data: a start
 * whose chain state was never written (a kill before its first write, a -reindex-chainstate) loads no tip, and a
 * block accepted onto an empty chain breaks the block index consistency check, which allows no entry but genesis
 * then. A reindex gets there when it reads the genesis block; a take-in or a "-loadblock" file need not meet it.
 * False after reporting a failed activation.
 */
bool ActivateGenesisOnEmptyChain(ChainstateManager& chainman)
{
    {
        std::lock_guard lock{cs_main};
        if (chainman.ActiveTip() != nullptr) return true;
        const CBlockIndex* genesis{chainman.m_blockman.LookupBlockIndex(chainman.GetConsensus().hashGenesisBlock)};
        if (!genesis || !(genesis->nStatus & BLOCK_HAVE_DATA)) return true;
    }
    BlockValidationState state;
    if (!chainman.CurrentChainstate().ActivateBestChain(state, nullptr)) {
        ReportActivationFailure(chainman, state);
        return false;
    }
    return true;
}

} // namespace

void ImportBlocks(ChainstateManager& chainman, const std::vector<fs::path>& import_paths, ReindexPause pause)
{
    // Last to go: the blocks mined meanwhile are made once the writes are let through and the chain activated.
    const StartImportEnd ended{chainman.m_start_import};
    BlockManager& blockman = chainman.m_blockman;
    const ImportingFlag importing{blockman.m_importing};
    // However this ends, the blocks that waited for the take-in are written afterwards, unless block files were
    // left unread.
    BlockWritesRelease release{blockman};

    // Before any block is accepted: the take-in's, the reindex's, or a peer's once the writes are let through.
    if (!ActivateGenesisOnEmptyChain(chainman)) return;

    // One map for the whole reindex and take-in: a child read from an early file waits for its parent in a later
    // one.
    std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
    const bool reindexing{!blockman.m_blockfiles_indexed};
    int32_t reindexed_files{0}; // the reindex read files 0 to this one less, whole
    if (reindexing) {
        std::optional<int32_t> pause_before;
        if (pause == ReindexPause::BEFORE_LAST_FILE) {
            int listing_error{0};
            const std::vector<int32_t> present{PresentBlockFiles(blockman.GetOptions().blocks_dir, listing_error)};
            if (!present.empty()) pause_before = present.back();
        }
        for (int32_t n = 0;; ++n) {
            reindexed_files = n;
            FlatFilePos pos{n, 0};
            // Only a file that is not there ends the block files; one whose presence cannot be told is opened, and
            // its open says why (the opening of a file that is gone would log an error).
            std::error_code ec;
            if (!fs::exists(blockman.BlockFilePath(pos), ec) && !ec) break;
            if (pause_before == n) {
                PauseReindexForTest(chainman, n);
                if (InterruptRequested(chainman)) return; // the reindexing marker stays: the next start resumes
            }
            ReadBackResult failure;
            AutoFile file{blockman.OpenBlockFileForRead(pos, failure)};
            if (file.IsNull()) {
                // The opening logged why. A file that is there but cannot be opened (a permission, no descriptor
                // left) is not the end of the block files: finishing here would lose every block from it on. The
                // reindex stops with the file and the reason instead, its marker kept, and the next start with the
                // file readable does it again.
                if (FailureOfRead(failure) == FileFailure::CANNOT_OPEN) {
                    StopOverUnopenedFile(chainman, release, failure.Detail());
                    return;
                }
                break;
            }
            LogInfo("Reindexing block file blk%05u.dat...\n", uint32_t(n));
            chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
            if (InterruptRequested(chainman)) return; // the reindexing marker stays: the next start resumes
            CloseFile(file);
        }
    }
    // The block files past a gap the reindex stopped at, or past what the loaded index records: taken in before
    // any block is written, so that none is written over them.
    std::optional<TakeInPlan> plan;
    {
        std::lock_guard lock{cs_main};
        plan.swap(blockman.m_takein_plan);
    }
    if (reindexing) plan = PlanTakeIn(blockman, reindexed_files);
    if (plan) {
        if (!plan->opened.IsOk()) {
            StopOverUnopenedFile(chainman, release, plan->opened.Detail());
            return;
        }
        if (!TakeInStoredBlocks(chainman, *plan, blocks_with_unknown_parent)) {
            // Stopped, or over a file it could no longer open (reported): the rest is read at the next start.
            release.Keep();
            (void)InterruptRequested(chainman);
            return;
        }
        if (InterruptRequested(chainman)) return;
    }
    if (reindexing || plan) {
        // No genesis block among those read (its record unreadable, or a damaged copy of which only the header was
        // taken): the node's own is stored, and the blocks that waited for it as their parent are taken now
        // instead of being lost.
        const uint256& genesis_hash{chainman.GetConsensus().hashGenesisBlock};
        bool genesis_read;
        {
            std::lock_guard lock{cs_main};
            const CBlockIndex* genesis{blockman.LookupBlockIndex(genesis_hash)};
            genesis_read = genesis && (genesis->nStatus & BLOCK_HAVE_DATA);
        }
        if (!genesis_read && blocks_with_unknown_parent.contains(genesis_hash) &&
            chainman.CurrentChainstate().LoadGenesisBlock(/*store_missing_data=*/reindexing)) {
            BlockValidationState state;
            if (!chainman.CurrentChainstate().ActivateBestChain(state, nullptr)) {
                ReportActivationFailure(chainman, state);
                return;
            }
            const int accepted{chainman.AcceptWaitingDescendants(genesis_hash, blocks_with_unknown_parent)};
            LogInfo("Loaded %i blocks that waited for the genesis block\n", accepted);
        }
    }
    if (reindexing) {
        {
            std::lock_guard lock{cs_main};
            if (!blockman.m_index_db->SetReindexing(false)) {
                LogError("Failed to clear the reindexing flag; the next start will reindex again\n");
            }
        }
        blockman.m_blockfiles_indexed = true;
        LogInfo("Reindexing finished\n");
    }
    // A reindex without block files, or a take-in that found no genesis block, still needs it; a failure shows at
    // activation.
    if (reindexing || plan) (void)chainman.CurrentChainstate().LoadGenesisBlock(/*store_missing_data=*/reindexing);
    release.Now();

    // A reindex of no block files stored the genesis block only now.
    if (!import_paths.empty() && !ActivateGenesisOnEmptyChain(chainman)) return;

    for (const fs::path& path : import_paths) {
        // The import seeks back within what it read, which a pipe or a directory cannot do; a pipe nobody writes to
        // would also hold the start at its opening.
        std::error_code ec;
        if (fs::exists(path, ec) && !fs::is_regular_file(path, ec)) {
            LogWarning("Skipping blocks file %s: not a regular file", fs::PathToString(path));
            continue;
        }
        AutoFile file{fsbridge::fopen(path, "rb")};
        if (file.IsNull()) {
            LogWarning("Could not open blocks file %s", fs::PathToString(path));
            continue;
        }
        LogInfo("Importing blocks file %s...\n", fs::PathToString(path));
        chainman.LoadExternalBlockFile(file);
        if (InterruptRequested(chainman)) return;
        CloseFile(file);
    }

    std::vector<Chainstate*> chainstates;
    {
        std::lock_guard lock{cs_main};
        chainstates = chainman.GetAll();
    }
    for (Chainstate* chainstate : chainstates) {
        BlockValidationState state;
        if (!chainstate->ActivateBestChain(state, nullptr)) {
            ReportActivationFailure(chainman, state);
            return;
        }
    }
    blockman.m_start_activation_done = true;
}

} // namespace node
