#include <node/start_recovery.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/abort.h>
#include <node/block_takein.h>
#include <node/blocksdir_refusal.h>
#include <node/blockstorage.h>
#include <node/file_failure.h>
#include <node/rebuild_mark.h>
#include <node/utxo_snapshot.h>
#include <textformat.h>
#include <util/fs_helpers.h>
#include <validation.h>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace node {

void ApplyRebuildMarkToOptions(ArgsManager& args)
{
    const fs::path datadir{args.GetDataDirectory(/*network=*/true)};
    if (datadir.empty()) return;
    std::optional<RebuildMark> mark;
    try {
        mark = ReadRebuildMark(datadir);
    } catch (const std::runtime_error&) {
        return;
    }
    if (!mark) return;
    // A reindex does every wipe of a chain state rebuild, and its mark takes them in (PlanRebuild): asked for over
    // that rebuild's mark, it runs as itself, and the chain state rebuild's refusals (-prune) are not its own.
    if (mark->kind == RebuildMark::Kind::REINDEX_CHAINSTATE && args.GetBoolOption("-reindex", false)) return;
    args.OverrideOption(RebuildOption(mark->kind), "1");
}

std::optional<bilingual_str> RebuildOptionsRefusal(const ArgsManager& args)
{
    if (args.GetIntOption("-prune", 0) != 0 && args.GetBoolOption("-reindex-chainstate", false)) {
        return bilingual_str::FromLiteral(
            _("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."));
    }
    return std::nullopt;
}

std::optional<bilingual_str> NoteResumedRebuild(const fs::path& datadir, bool do_reindex)
{
    try {
        if (const std::optional<RebuildMark> mark{ReadRebuildMark(datadir)}) {
            // The options were set from the mark before they were checked.
            const bool within_reindex{mark->kind != RebuildMark::Kind::REINDEX && do_reindex};
            LogInfo("Resuming an interrupted %s (%s names it)%s: every wipe it makes is done again\n",
                    RebuildOption(mark->kind), REBUILD_MARK_FILENAME, within_reindex ? " within this -reindex" : "");
        }
    } catch (const std::runtime_error& e) {
        return bilingual_str::FromPlainText(textformat::format("%s. Remove it and restart with -reindex.", e.what()));
    }
    return std::nullopt;
}

PlannedRebuild PlanRebuild(const fs::path& datadir, bool do_reindex, bool prune, std::vector<std::string> index_names)
{
    PlannedRebuild planned{
        .left = ReadRebuildMark(datadir),
        .mark = RebuildMark::Of(do_reindex ? RebuildMark::Kind::REINDEX : RebuildMark::Kind::REINDEX_CHAINSTATE,
                                prune),
    };
    if (do_reindex) {
        for (std::string& name : index_names) planned.mark.indexes.insert(std::move(name));
    }
    if (planned.left) planned.mark.Merge(*planned.left);
    return planned;
}

RebuildScope DescribeRebuild(bool do_reindex, bool do_reindex_chainstate, const BlockManager::Options& blockman_opts,
                             const fs::path& chainstate_dir, std::span<const IndexStorage> indexes,
                             std::span<const IndexStorage> indexes_not_kept)
{
    RebuildScope scope;
    if (!do_reindex && !do_reindex_chainstate) return scope;
    scope.blocks_dir = blockman_opts.blocks_dir;
    // The index's entries are written anew by a reindex, and flagged by either rebuild.
    (do_reindex ? scope.wiped_databases : scope.kept_databases).push_back(blockman_opts.index_db_params.path);
    scope.wiped_databases.push_back(chainstate_dir);
    // A snapshot's chain state, which either rebuild removes.
    if (auto snapshot{FindSnapshotChainstateDir(chainstate_dir.parent_path())}) {
        scope.wiped_databases.push_back(std::move(*snapshot));
    }
    // The indexes are opened after the rebuild's wipes: a reindex wipes them and writes their files anew, a chain
    // state rebuild writes on them from where they are (each commit of an index flushes its last flat file).
    for (const IndexStorage& index : indexes) {
        (do_reindex ? scope.wiped_databases : scope.kept_databases).push_back(index.database);
        if (index.flat_files) scope.flat_files.push_back(*index.flat_files);
    }
    // An interrupted rebuild's mark may name an index this start does not keep: its wipe is done all the same.
    for (const IndexStorage& index : indexes_not_kept) scope.wiped_databases.push_back(index.database);
    return scope;
}

std::optional<bilingual_str> BlocksDirectoryRefusal(const BlockManager::Options& blockman_opts,
                                                    const fs::path& chainstate_dir)
{
    // A blocks directory that cannot be listed holds its files still: no text may call them gone.
    bool holds_entries;
    if (auto failure{ListingFailure(blockman_opts.blocks_dir, holds_entries)}) {
        return bilingual_str::FromPlainText(*failure);
    }
    const RecordedBlockFiles recorded{
        RecordedBlockFilesBeforeOpen(blockman_opts.index_db_params, blockman_opts.index_wipe_resumed)};
    // An index that is there and cannot be opened is no damage for the refusals below to judge. One that did not
    // open for want of room (the data directory, where the chain state lies, is full) goes on as unreadable: the
    // next write, the rebuild's mark or the index's own open, says so before anything is wiped.
    if (recorded.open_error && !LackOfRoomFailure(recorded.open_error, chainstate_dir.parent_path())) {
        if (auto text{CannotOpenFailureText(recorded.open_error)}) return bilingual_str::FromPlainText(*text);
    }
    const std::optional<std::string> refusal{BlocksdirRefusal(
        recorded, blockman_opts.blocks_dir_given, blockman_opts.blocks_dir, blockman_opts.index_db_params.path,
        chainstate_dir)};
    if (!refusal) return std::nullopt;
    return bilingual_str::FromPlainText(*refusal);
}

namespace {

//! The failures of a start that no rebuild mends: the full disk's, the mark's that was not written, and a file or
//! database of the node's that is there and could not be opened (FileFailure::CANNOT_OPEN).
std::optional<ChainstateLoadResult> UnmendedFailure(const std::exception_ptr& error, const fs::path& datadir)
{
    std::optional<bilingual_str> text{LackOfRoomFailure(error, datadir)};
    try {
        std::rethrow_exception(error);
    } catch (const RebuildMarkWriteError& e) {
        LogError("%s\n", e.what());
        // Nothing was wiped: said as it is, with the system's reason, when the disk has room.
        if (!text) text = bilingual_str::FromPlainText(e.what());
    } catch (...) {
    }
    if (!text) {
        if (std::optional<std::string> cannot_open{CannotOpenFailureText(error)}) {
            text = bilingual_str::FromPlainText(std::move(*cannot_open));
        }
    }
    if (!text) return std::nullopt;
    return ChainstateLoadResult{ChainstateLoadStatus::FATAL, std::move(*text)};
}

} // namespace

ChainstateLoadResult ChainstateManagerCreationFailure(const std::exception_ptr& error, const fs::path& datadir)
{
    if (std::optional<ChainstateLoadResult> failure{UnmendedFailure(error, datadir)}) return std::move(*failure);
    try {
        std::rethrow_exception(error);
    } catch (const DirectoryCreationError& e) {
        // No rebuild makes the directory: said as it is, with the system's reason.
        return {ChainstateLoadStatus::FATAL, bilingual_str::FromPlainText(e.what())};
    } catch (const dbwrapper_error& e) {
        LogError("%s", e.what());
        return {ChainstateLoadStatus::FAILURE, bilingual_str::FromLiteral(_("Error opening block database"))};
    } catch (const BlocksdirKeyRefusal& e) {
        // The operator's to mend, and a rebuild would not: said as it is.
        return {ChainstateLoadStatus::FATAL, bilingual_str::FromPlainText(e.what())};
    } catch (const std::exception& e) {
        return {ChainstateLoadStatus::FATAL,
                bilingual_str::FromPlainText(textformat::format("Failed to initialize ChainstateManager: %s", e.what()))};
    }
}

ChainstateLoadResult ChainstateLoadExceptionFailure(const std::exception_ptr& error, const fs::path& datadir)
{
    if (std::optional<ChainstateLoadResult> failure{UnmendedFailure(error, datadir)}) return std::move(*failure);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        LogError("%s\n", e.what());
    } catch (...) {
    }
    return {ChainstateLoadStatus::FAILURE, bilingual_str::FromLiteral(_("Error loading databases"))};
}

namespace {

/**
 * What the block files hold of the chain recorded by the block index that a failed load read; nothing when it did
 * not read it (the chain state manager was not made, or the index load broke off).
 */
std::optional<RecordedChainHeld> LoadedChainHeld(ChainstateManager* chainman)
{
    if (!chainman) return std::nullopt;
    const CBlockIndex* tip{nullptr};
    {
        std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
        if (!BlockIndexRead(chainman->m_blockman)) return std::nullopt;
        if (!chainman->GetAll().empty()) tip = chainman->ActiveChain().Tip();
    }
    // No tip from the coins: the chain a rebuild of them would connect.
    if (!tip) tip = BestBlockWithData(chainman->m_blockman);
    return CheckRecordedChain(chainman->m_blockman, tip);
}

/**
 * Whether the failed load read a block index that records no block while a chain state names the block its coins
 * are at: the index was removed (a new, empty one is read in its place), and the block files hold the chain.
 */
bool LoadedBlockIndexMissing(ChainstateManager* chainman)
{
    if (!chainman) return false;
    std::lock_guard<std::recursive_mutex> cs_lock(cs_main);
    if (!BlockIndexRead(chainman->m_blockman) || !chainman->m_blockman.m_block_index.empty()) return false;
    for (Chainstate* chainstate : chainman->GetAll()) {
        // Coins are read once their cache is made; a load that failed before has not looked at them.
        if (chainstate->CanFlushToDisk() && !chainstate->CoinsTip().GetBestBlock().IsNull()) return true;
    }
    return false;
}

} // namespace

FailedLoadWayOut DecideFailedLoadWayOut(ChainstateManager* chainman, const ArgsManager& args)
{
    if (LoadedBlockIndexMissing(chainman)) {
        const std::string index{fs::PathToString(chainman->m_blockman.GetOptions().index_db_params.path)};
        // A node that pruned (its flag went with the index) lacks the first block files: no rebuild takes the
        // chain in from those left, and a chain state rebuild is refused under -prune. The reindex downloads it.
        // The first file counts as gone when it holds nothing: a failed start may leave it created empty. One that
        // is there and cannot be opened is neither: the start names it, and no way out is offered over it.
        const BlockManager& blockman{chainman->m_blockman};
        const StoredBytesEnd first_file{
            EndOfStoredBytes(blockman.BlockFilePath(FlatFilePos{0, 0}), 0, blockman.GetOptions().open_file)};
        if (!first_file.opened.IsOk()) {
            return {.refusal = CannotOpenMessage(first_file.opened.Detail()).untranslated,
                    .failure = std::nullopt,
                    .restart_hint = {}};
        }
        if (args.GetIntOption("-prune", 0) != 0 || first_file.end == 0) {
            return {.refusal = std::nullopt,
                    .failure = bilingual_str::FromPlainText(textformat::format(
                        "The block index in %s is missing. Restart with -reindex to download the chain again.", index)),
                    .restart_hint = {}};
        }
        // Either rebuild takes the chain in from the block files: the chain state rebuild's import reads the
        // blocks that the empty index does not record, the reindex every block.
        return {.refusal = std::nullopt,
                .failure = bilingual_str::FromPlainText(textformat::format(
                    "The block index in %s is missing. Restart with -reindex-chainstate or -reindex to rebuild it "
                    "from the block files.",
                    index)),
                .restart_hint = {}};
    }
    // Whether the failure can be mended, and how, follows from what the block files hold of the recorded chain.
    const std::optional<RecordedChainHeld> held{LoadedChainHeld(chainman)};
    // A file of the chain that cannot be opened is not lost: no rebuild is offered, and the start names it.
    if (held && held->not_opened) {
        return {.refusal = CannotOpenMessage(*held->not_opened).untranslated,
                .failure = std::nullopt,
                .restart_hint = {}};
    }
    if (held && held->NoneReadBack()) {
        // Files of another chain, or of none: a rebuild from them would replace the recorded chain for good, and a
        // rebuild of the chain state cannot read it. Only the operator knows which directory is right.
        const BlockManager::Options& blockman_opts{chainman->m_blockman.GetOptions()};
        return {.refusal = RecordedBlocksRefusal(*held, blockman_opts.blocks_dir_given, blockman_opts.blocks_dir,
                                                 blockman_opts.index_db_params.path,
                                                 args.GetDataDirectory(/*network=*/true) / "chainstate"),
                .failure = std::nullopt,
                .restart_hint = {}};
    }
    // A chain state rebuild reads every block of the chain: offered only when the files hold them.
    const bool chainstate_rebuild_mends{held && held->Whole() && args.GetIntOption("-prune", 0) == 0};
    return {.refusal = std::nullopt,
            .failure = std::nullopt,
            .restart_hint = chainstate_rebuild_mends ? ".\nPlease restart with -reindex or -reindex-chainstate to recover."
                                                     : ".\nPlease restart with -reindex to recover."};
}

bilingual_str RebuildQuestion(const bilingual_str& load_error)
{
    bilingual_str question{load_error};
    // A failure told in sentences ends with its own full stop.
    question += std::string{load_error.untranslated.ends_with('.') ? "\n\n" : ".\n\n"};
    question += bilingual_str::FromLiteral(_("Do you want to rebuild the databases now?"));
    return question;
}

std::optional<bilingual_str> DiskSpaceRefusal(const ArgsManager& args)
{
    const auto dir{DirectoryShortOfSpace(args, MIN_DISK_SPACE_RUNNING_MARGIN, FileEntryReserve(args))};
    if (!dir) return std::nullopt;
    return textformat::FormatBilingual(_("Disk space is low for %s"), "\"" + fs::PathToString(*dir) + "\"");
}

} // namespace node
