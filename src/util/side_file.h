#ifndef ORRINDEL_UTIL_SIDE_FILE_H
#define ORRINDEL_UTIL_SIDE_FILE_H

#include <util/fs.h>

class AutoFile;

/**
 * Files replaced as a whole are written under a side name first, so that a crash or a full disk never leaves a
 * half-written file under the real name: the side file is written, flushed to disk and closed, and only then
 * renamed over the real name, after which the directory is made durable. Callers that replace several files
 * choose the order of the renames.
 */

/** The side name of path: the same path with ".new" appended. */
fs::path SideFilePath(const fs::path& path);

/** Which step of finishing or placing a side file failed. */
enum class SideFileStep {
    None,   //!< every step succeeded
    Commit, //!< flushing the file to disk
    Close,  //!< closing the file (errno tells why)
    Rename, //!< renaming it over the real name
};

/**
 * Flushes the open side file to disk (unless skip_commit) and closes it. On a failed flush the file is closed all
 * the same. Returns the step that failed; after Close, errno holds the system's error.
 */
SideFileStep FinishSideFile(AutoFile& file, bool skip_commit = false);

/** Renames the side file of path over path and makes the new name durable. None or Rename. */
SideFileStep PlaceSideFile(const fs::path& path);

#endif // ORRINDEL_UTIL_SIDE_FILE_H
