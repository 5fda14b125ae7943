#ifndef ORRINDEL_UTIL_SIDE_FILE_H
#define ORRINDEL_UTIL_SIDE_FILE_H

#include <util/fs.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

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
 * the same. Returns the step that failed; after Commit or Close, errno holds the system's error.
 */
SideFileStep FinishSideFile(AutoFile& file, bool skip_commit = false);

/** Renames the side file of path over path and makes the new name durable. None or Rename. */
SideFileStep PlaceSideFile(const fs::path& path);

/**
 * Removes the side files of the given paths when it goes out of scope, unless Keep() was called: a write of
 * several files that fails at any step leaves none of its side files behind. A side file already placed is gone
 * under its side name, so removing it again does nothing.
 */
class SideFileCleanup
{
public:
    explicit SideFileCleanup(std::initializer_list<fs::path> paths);
    ~SideFileCleanup();
    SideFileCleanup(const SideFileCleanup&) = delete;
    SideFileCleanup& operator=(const SideFileCleanup&) = delete;
    void Keep() { m_keep = true; }

private:
    std::vector<fs::path> m_sides;
    bool m_keep{false};
};

/**
 * Writes `bytes` as the whole content of `path` for the node's user alone: through a side file created (or
 * reset) with mode 0600, flushed to disk and renamed over the path, so that a secret is never readable by others
 * nor left half written. False on failure; the file under `path` is then left as it was.
 */
bool WritePrivateFile(const fs::path& path, std::span<const uint8_t> bytes);

#endif // ORRINDEL_UTIL_SIDE_FILE_H
