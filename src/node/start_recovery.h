// What a start decides about the stored chain before and after it loads it: how the mark of a rebuild that a kill
// cut short sets this start's options and which refusals then run, what the mark of this start's own rebuild
// names, how a failure to build the chainstate manager is told, and, when the load fails, which way out the start
// names (a rebuild it offers with its hint, or a refusal that offers none). The order of the start, and the loads
// and wipes themselves, stay with start-up (init.cpp) and the loader (node/chainstate.h).

#ifndef ORRINDEL_NODE_START_RECOVERY_H
#define ORRINDEL_NODE_START_RECOVERY_H

#include <node/blockstorage.h>
#include <node/chainstate.h>
#include <node/rebuild_mark.h>
#include <node/rebuild_proof.h>
#include <util/fs.h>
#include <util/translation.h>

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

class ArgsManager;
class ChainstateManager;

namespace node {

/**
 * A rebuild that a kill stopped before its wipes were all done goes on whatever this start's options: the option
 * of the rebuild its mark names is set, before the options are checked, so that its refusals run. A start that
 * gives -reindex over the mark of a chain state rebuild runs as that reindex, which does every wipe the mark names
 * as well: nothing is set, and only the reindex's refusals run. Nothing changes when there is no mark or it does
 * not read (NoteResumedRebuild then refuses the start).
 */
void ApplyRebuildMarkToOptions(ArgsManager& args);

/** The refusal of the rebuild options among this start's options, or nothing. */
std::optional<bilingual_str> RebuildOptionsRefusal(const ArgsManager& args);

/** Logs that this start resumes the rebuild that the data directory's mark names (within the reindex it runs,
 *  `do_reindex`); the refusal of the start when the mark does not read, else nothing. */
std::optional<bilingual_str> NoteResumedRebuild(const fs::path& datadir, bool do_reindex);

/** The mark this start's rebuild writes before its first wipe, and the one a killed rebuild left. */
struct PlannedRebuild {
    std::optional<RebuildMark> left; //!< the mark found in the data directory, if any
    RebuildMark mark;                //!< this rebuild's wipes, merged with those of the mark left

    /** The rebuild does again a wipe of the block index that a kill may have cut short: the index may not open,
     *  and is wiped anyway, so nothing reads it before its wipe. */
    bool ResumesBlockIndexWipe() const { return left && left->block_index; }
};

/**
 * The rebuild `do_reindex` or a chain state rebuild plans, wiping the indexes named (`index_names`, for -reindex).
 * Throws std::runtime_error when a mark is found that does not read.
 */
PlannedRebuild PlanRebuild(const fs::path& datadir, bool do_reindex, bool prune, std::vector<std::string> index_names);

/** An optional index the start keeps, as a rebuild touches it: its database, and the directory of the flat files it
 *  writes, when it has some. */
struct IndexStorage {
    fs::path database;
    std::optional<RebuildScope::FlatFiles> flat_files;
};

/**
 * What the rebuild of this start touches: for a reindex (`do_reindex`), the block index, the chain state
 * (`chainstate_dir`) and a snapshot's beside it, and the databases of the optional indexes the start keeps
 * (`indexes`), all wiped; for a chain state rebuild (`do_reindex_chainstate`), the chain state and a snapshot's,
 * wiped, and the block index and the indexes' databases, written on; for either, the blocks directory's block and
 * undo files and the indexes' flat files, written on, and the databases of the indexes that a mark left names and
 * this start does not keep (`indexes_not_kept`), wiped. Nothing for a start that rebuilds nothing.
 * The wipes of the start ask it (RebuildScope::Wipes), and RebuildProofFailure proves it before the rebuild's mark.
 */
RebuildScope DescribeRebuild(bool do_reindex, bool do_reindex_chainstate, const BlockManager::Options& blockman_opts,
                             const fs::path& chainstate_dir, std::span<const IndexStorage> indexes,
                             std::span<const IndexStorage> indexes_not_kept = {});

/**
 * The refusal of a start whose blocks directory holds none of the block files that its block index records (a wrong
 * -blocksdir, the operator's to mend), checked before the block manager may wipe anything; nothing otherwise. A
 * rebuild that resumes the block index's wipe (`blockman_opts.index_wipe_resumed`) does not open the index, which a
 * kill may have left half-wiped: the directory must then hold a block file. A blocks directory that cannot be listed,
 * and a block index that is there and cannot be opened, are refused with "Cannot open <path>: <the system's reason>".
 */
std::optional<bilingual_str> BlocksDirectoryRefusal(const BlockManager::Options& blockman_opts,
                                                    const fs::path& chainstate_dir);

/**
 * What an exception from building the chainstate manager (the block manager's directories, the block index's
 * database, the blocks directory's key, the rebuild's mark) means for the start: FAILURE when a rebuild may cure it,
 * else FATAL with a text that says it as it is. No rebuild is offered over a data directory (`datadir`, where the
 * block index, the chain state and the mark lie) that lacks the room a write needs (LackOfRoomFailure): the start
 * ends with "Disk space is too low!" and "No space left in <datadir>", nothing wiped; nor for a mark that could not
 * be written, whose text says why; nor for a file or database that is there and cannot be opened
 * (CannotOpenFailureText: "Cannot open <path>: <the system's reason>").
 */
ChainstateLoadResult ChainstateManagerCreationFailure(const std::exception_ptr& error, const fs::path& datadir);

/** The same for an exception thrown by the load of the chain state (a database's failure, the rebuild's mark):
 *  "Error loading databases", which a rebuild may cure, when it is neither. */
ChainstateLoadResult ChainstateLoadExceptionFailure(const std::exception_ptr& error, const fs::path& datadir);

/** The way out that a start whose load failed names. */
struct FailedLoadWayOut {
    //! Ends the start with this text and offers no rebuild: the blocks directory does not hold the recorded chain.
    std::optional<std::string> refusal;
    //! Told in place of the load's error, with the rebuild offered: a failure whose text names its ways out itself.
    std::optional<bilingual_str> failure;
    //! Appended to the load's error when the rebuild offered is declined.
    std::string restart_hint;
};

/**
 * Decides, from what the block files hold of the chain the failed load read (`chainman`, null when it was not
 * made), whether a rebuild is offered and with which hint. A block index that records no block beside a chain
 * state that names its best block was removed: either rebuild takes it in again from the block files, and the
 * failure says so; under -prune, or when the first block file is gone or empty (the node pruned), only the reindex, which
 * downloads the chain again. A first block file that is there and cannot be opened is refused with "Cannot open
 * <file>: <the system's reason>".
 */
FailedLoadWayOut DecideFailedLoadWayOut(ChainstateManager* chainman, const ArgsManager& args);

/** The question that offers the rebuild of a failed load. */
bilingual_str RebuildQuestion(const bilingual_str& load_error);

/** The refusal of a start whose node directories lack the free space, or the free file entries (FileEntryReserve),
 *  below which the periodic check stops the node, naming the first such directory; nothing when every one has it. */
std::optional<bilingual_str> DiskSpaceRefusal(const ArgsManager& args);

} // namespace node

#endif // ORRINDEL_NODE_START_RECOVERY_H
