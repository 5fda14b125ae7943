// The take-in: block records stored in the block files past what the block index records (a crash's blocks, a
// blocks directory that holds more than the index knows) are read and accepted at start-up, before any block is
// written, so that no new block is ever written over one of them.

#ifndef ORRINDEL_NODE_BLOCK_TAKEIN_H
#define ORRINDEL_NODE_BLOCK_TAKEIN_H

#include <flatfile.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstdint>
#include <map>
#include <vector>

class ChainstateManager;

namespace node {

class BlockManager;

/** A stretch of a block file that holds bytes the block index does not record: from `offset` to the file's end. */
struct TakeInSpan {
    int32_t file{0};
    uint64_t offset{0}; // the file's recorded end: where reading starts
    uint64_t end{0};    // one past the last byte of the file that is not zero (pre-allocated space is zeros)

    friend bool operator==(const TakeInSpan&, const TakeInSpan&) = default;
};

/** Where a start's take-in must read again, by block file, whatever the file records say: the byte at which a
 *  take-in that a stop cut short stopped reading that file, or the record of a block that still waited for its
 *  parent. Kept with the file records in the block tree database, written in their batch. */
using TakeInResumePositions = std::map<int32_t, uint64_t>;

/** What a start must read before it writes a block. */
struct TakeInPlan {
    std::vector<TakeInSpan> spans; // by file number; only stretches that hold a byte other than zero
    int32_t highest_present{-1};   // the highest number of a block file in the blocks directory, -1 for none
    //! CANNOT_OPEN when a block file the plan must look at, or the blocks directory, is there and could not be
    //! opened: what it holds is not known, a block written now could land on records never read, and the plan (its
    //! spans empty) may not run. The start ends with CannotOpenMessage(opened.Detail()).
    FlatFileResult opened;
};

/** The numbers of the block files ("blk%05u.dat": regular files, and entries whose type cannot be told) in the
 *  directory, ascending; none for a directory that is not there. `listing_error`: 0, or the system's error number
 *  when the directory is there and could not be listed whole (the numbers then say nothing of what it holds). */
std::vector<int32_t> PresentBlockFiles(const fs::path& blocks_dir, int& listing_error);

/** Where the stored bytes of a file end, from a point on (EndOfStoredBytes). */
struct StoredBytesEnd {
    uint64_t end{0};       //!< one past the last byte other than zero at or after the point, or the point itself
    FlatFileResult opened; //!< CANNOT_OPEN: the file is there and could not be opened, and may hold bytes past the
                           //!< point (`end` is the point); OK otherwise, also for a file that is not there
};

/** Where the stored bytes of the file at `path` end, at or after `from`; opened with `open` (the block manager's
 *  opener, for the node's block files). Reads from the end backwards, so a pre-allocated tail costs one read of
 *  itself. */
StoredBytesEnd EndOfStoredBytes(const fs::path& path, uint64_t from, fsbridge::FopenFn open = fsbridge::fopen);

/**
 * The stretches that may hold block records the index does not record: the rest of each write cursor's file from
 * its recorded end, and every block file present whose record counts no block, from its recorded end (0 for a file
 * never read), whatever its number; on a node that has pruned, of the latter only those above the highest file
 * that holds recorded blocks (the others were pruned). Files in which blocks are recorded are not read again, except
 * from a resume position an earlier take-in stored; no file numbered below `first_unread` is (those a reindex has
 * just read whole). Resume positions with nothing left to read past them are forgotten. A file of those, or the
 * blocks directory, that is there and cannot be opened (TakeInPlan::opened) leaves the plan without spans and the
 * resume positions as they were. Takes cs_main and cs_LastBlockFile.
 */
TakeInPlan PlanTakeIn(BlockManager& blockman, int32_t first_unread = 0);

/**
 * Reads each stretch of the plan in place as a reindex reads a block file (records checked, blocks accepted where
 * they lie, children kept in `waiting` until their parent comes), wiping nothing and removing no file. While it
 * reads, the block manager's resume positions say what a start after a stop or a kill must read again: each stretch
 * not yet read whole, from its start or, once a stop cut its reading short, from where the reading stopped, and the
 * record of each block still waiting for its parent. Cut short by a stop, it moves no cursor and logs the files it
 * read with "interrupted". Run to its end, it forgets the resume positions; a write cursor whose file still holds
 * stored bytes past its recorded end (a torn record, a block whose parent is not known, bytes that are no block)
 * moves to a new file of its own past every block file present, so that no new block lands on them; each file read
 * whole whose blocks wait for no parent is recorded as read up to its last stored byte, so the next start does not
 * read it again. Logs what it took in, and the blocks of files with nothing taken in that still wait for a parent
 * the block files do not hold (read again at each start). A file of the plan that is there and can no longer be opened
 * (a lack of descriptors, a changed mode) stops the take-in as a stop does, with a fatal error that names it and the
 * system's reason (CannotOpenMessage); one that is gone is skipped. True when it ran to its end. Called without
 * cs_main, before any block is written: while it has not run to its end, none may be.
 */
bool TakeInStoredBlocks(ChainstateManager& chainman, const TakeInPlan& plan,
                            std::multimap<uint256, FlatFilePos>& waiting);

} // namespace node

#endif // ORRINDEL_NODE_BLOCK_TAKEIN_H
