#ifndef ORRINDEL_NODE_ABORT_H
#define ORRINDEL_NODE_ABORT_H

#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

class ArgsManager;

namespace node {

class Warnings;

/** The fatal error of a write that the disk has no room for, and the refusal of a block for lack of room. */
inline constexpr const char* DISK_SPACE_TOO_LOW{"Disk space is too low!"};

/** What the stop of a node whose chain holds a block that no longer reads back says in its middle
 *  (BlockManager::UnreadableBlockMessage): AbortNode tells it by this. */
inline constexpr const char* BLOCK_FILE_DAMAGED{": the block file is damaged or was changed. Restart with -reindex "};

/** The start of the text of a stop over a block file that the node cannot open (BlockManager::UnreadableBlockMessage
 *  with a read that could not open the file): "Cannot open <file>: <the system's reason>". */
inline constexpr const char* BLOCK_FILE_CANNOT_OPEN_START{"Cannot open "};

/** The same of a stop over undo data of the chain that no longer reads back (BlockManager::DamagedUndoMessage), whose
 *  text starts with UNDO_DATA_DAMAGED_START. */
inline constexpr const char* UNDO_DATA_DAMAGED{" is damaged. Restart with -reindex "};
inline constexpr const char* UNDO_DATA_DAMAGED_START{"The undo data of block "};

/**
 * The directories the node writes its own files and databases in, whose room the disk checks watch: the network's
 * data directory, the blocks directory and, once it exists, the indexes' directory, which may be a filesystem of its
 * own. The data directory comes first: on a shared filesystem it is the one named.
 */
std::vector<fs::path> NodeDiskDirectories(const ArgsManager& args);

/** The first of the node's directories with less than `additional` bytes free beyond the reserve, or, where its file
 *  system counts them, fewer than `file_entries` free file entries; or nothing. */
std::optional<fs::path> DirectoryShortOfSpace(const ArgsManager& args, uint64_t additional,
                                              uint64_t file_entries = MIN_FREE_FILE_ENTRIES);

/** DISK_SPACE_TOO_LOW followed by the line "No space left in <dir>". */
bilingual_str DiskSpaceTooLowIn(const fs::path& dir);

/**
 * DiskSpaceTooLowIn(dir) when the failure `error` of an open or a write of the node's own files in `dir` came of a
 * lack of room: a database's failure (dbwrapper_error, whose status carries no reason) while `dir` lacks room now
 * (bytes below the reserve, or fewer than MIN_FREE_FILE_ENTRIES free file entries where its file system counts
 * them), or a failure with the system's error number (std::system_error) that says so or that met such a
 * directory. Nothing otherwise, and for a failure that names its path itself (fs::filesystem_error).
 */
std::optional<bilingual_str> LackOfRoomFailure(const std::exception_ptr& error, const fs::path& dir);

/**
 * The stop of a node short of disk space, as the periodic disk check and a failed index write make it: when one of
 * the node's directories (NodeDiskDirectories) has less than MIN_DISK_SPACE_RUNNING_MARGIN (plus the reserve) free,
 * or fewer free file entries than FileEntryReserve,
 * logs "Shutting down due to lack of disk space!", stores exit status 1, shows "Disk space is too low!" as an
 * error (after a failed write, `write_failed`, with the line naming the directory), calls `shutdown_request` and
 * returns true; otherwise does nothing and returns false. Any thread.
 */
bool StopIfLowOnDiskSpace(const ArgsManager& args, const std::function<bool()>& shutdown_request,
                          std::atomic<int>& exit_status, bool write_failed = false);

/**
 * The node's reaction to a flush or fatal error: raises the message as the internal-error warning (when `warnings`
 * is given; an existing one stays), shows "A fatal internal error occurred, see <debug log> for details: <message>"
 * as an initialisation error, stores exit status 1 and calls `shutdown_request` when it is not empty, logging
 * "Failed to send shutdown signal" when the request fails. May be called from any thread.
 * A stop for lack of room is the operator's to mend and is shown as such (DiskSpaceTooLowIn): DISK_SPACE_TOO_LOW,
 * and, when `args` is given, any stop while one of the node's directories is below the disk reserve or has fewer
 * than MIN_FREE_FILE_ENTRIES free file entries, where every write of the node's fails or is refused.
 * So is the stop for a block or undo data that no longer reads back (BLOCK_FILE_DAMAGED, UNDO_DATA_DAMAGED) and for a
 * block file that cannot be opened (BLOCK_FILE_CANNOT_OPEN_START): shown as it is, and a failure reported on top of
 * it (a message that quotes it) only stops the node, shown and logged no second time.
 */
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings, const ArgsManager* args = nullptr);

/** AbortNode for a stop whose cause the operator mends (a full disk): the message is shown as it is, with no word
 *  of an internal error. */
void StopNodeForOperator(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
                         const bilingual_str& message, Warnings* warnings);

} // namespace node

#endif // ORRINDEL_NODE_ABORT_H
