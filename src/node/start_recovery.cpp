#include <node/start_recovery.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/abort.h>
#include <node/blocksdir_refusal.h>
#include <node/blockstorage.h>
#include <node/rebuild_mark.h>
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
    if (mark) args.OverrideOption(RebuildOption(mark->kind), "1");
}

std::optional<bilingual_str> RebuildOptionsRefusal(const ArgsManager& args)
{
    if (args.GetIntOption("-prune", 0) != 0 && args.GetBoolOption("-reindex-chainstate", false)) {
        return bilingual_str::FromLiteral(
            _("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."));
    }
    return std::nullopt;
}

std::optional<bilingual_str> NoteResumedRebuild(const fs::path& datadir)
{
    try {
        if (const std::optional<RebuildMark> mark{ReadRebuildMark(datadir)}) {
            // The options were set from the mark before they were checked.
            LogInfo("Resuming an interrupted %s (%s names it): every wipe it makes is done again\n",
                    RebuildOption(mark->kind), REBUILD_MARK_FILENAME);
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

namespace {

//! The failures of a start's write that no rebuild mends: the full disk's, and the mark's that was not written.
std::optional<ChainstateLoadResult> UnmendedWriteFailure(const std::exception_ptr& error, const fs::path& datadir)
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
    if (!text) return std::nullopt;
    return ChainstateLoadResult{ChainstateLoadStatus::FATAL, std::move(*text)};
}

} // namespace

ChainstateLoadResult ChainstateManagerCreationFailure(const std::exception_ptr& error, const fs::path& datadir)
{
    if (std::optional<ChainstateLoadResult> failure{UnmendedWriteFailure(error, datadir)}) return std::move(*failure);
    try {
        std::rethrow_exception(error);
    } catch (const DirectoryCreationError& e) {
        // No rebuild makes the directory: said as it is, with the system's reason.
        return {ChainstateLoadStatus::FATAL, bilingual_str::FromPlainText(e.what())};
    } catch (const dbwrapper_error& e) {
        LogError("%s", e.what());
        return {ChainstateLoadStatus::FAILURE, bilingual_str::FromLiteral(_("Error opening block database"))};
    } catch (const BlocksdirKeyMismatch& e) {
        // The operator's to mend, and a rebuild would not: said as it is.
        return {ChainstateLoadStatus::FATAL, bilingual_str::FromPlainText(e.what())};
    } catch (const std::exception& e) {
        return {ChainstateLoadStatus::FATAL,
                bilingual_str::FromPlainText(textformat::format("Failed to initialize ChainstateManager: %s", e.what()))};
    }
}

ChainstateLoadResult ChainstateLoadExceptionFailure(const std::exception_ptr& error, const fs::path& datadir)
{
    if (std::optional<ChainstateLoadResult> failure{UnmendedWriteFailure(error, datadir)}) return std::move(*failure);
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

} // namespace

FailedLoadWayOut DecideFailedLoadWayOut(ChainstateManager* chainman, const ArgsManager& args)
{
    // Whether the failure can be mended, and how, follows from what the block files hold of the recorded chain.
    const std::optional<RecordedChainHeld> held{LoadedChainHeld(chainman)};
    if (held && held->NoneReadBack()) {
        // Files of another chain, or of none: a rebuild from them would replace the recorded chain for good, and a
        // rebuild of the chain state cannot read it. Only the operator knows which directory is right.
        const BlockManager::Options& blockman_opts{chainman->m_blockman.GetOptions()};
        return {.refusal = RecordedBlocksRefusal(*held, blockman_opts.blocks_dir_given, blockman_opts.blocks_dir,
                                                 blockman_opts.index_db_params.path,
                                                 args.GetDataDirectory(/*network=*/true) / "chainstate"),
                .restart_hint = {}};
    }
    // A chain state rebuild reads every block of the chain: offered only when the files hold them.
    const bool chainstate_rebuild_mends{held && held->Whole() && args.GetIntOption("-prune", 0) == 0};
    return {.refusal = std::nullopt,
            .restart_hint = chainstate_rebuild_mends ? ".\nPlease restart with -reindex or -reindex-chainstate to recover."
                                                     : ".\nPlease restart with -reindex to recover."};
}

bilingual_str RebuildQuestion(const bilingual_str& load_error)
{
    bilingual_str question{load_error};
    question += std::string{".\n\n"};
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
