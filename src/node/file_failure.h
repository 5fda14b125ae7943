// What a failure of one of the node's own files (a block or undo file, the block index, the chain state, the blocks
// directory's key file) means at start and before a rebuild, decided here from the kind of the open or the read
// that failed: damage, which a rebuild may mend, or a file that is there and could not be opened, which no rebuild,
// wipe or deletion may touch. The start and every rebuild path ask these functions; none reads a failure's text.
// Nothing here keeps state: every function may be called on any thread.

#ifndef ORRINDEL_NODE_FILE_FAILURE_H
#define ORRINDEL_NODE_FILE_FAILURE_H

#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class dbwrapper_error;

namespace node {

class ReadBackResult;

/** What a failure of one of the node's own files means. */
enum class FileFailure : uint8_t {
    DAMAGE,      //!< missing, cut short, changed, or a database that opened and is corrupt: a rebuild may mend it
    CANNOT_OPEN, //!< there, and the system refused to open it (a permission, an owner, a limit of descriptors, a
                 //!< read-only disk): nothing is rebuilt, wiped or removed, and once the cause is mended the same
                 //!< start goes on
};

/** For the system's error number of a failed open: DAMAGE only for a missing file (IsMissingFileError). */
FileFailure FailureOfOpen(int error);
/** For a read that did not return the block: CANNOT_OPEN only for ReadBackResult::Kind::CANNOT_OPEN. */
FileFailure FailureOfRead(const ReadBackResult& read);
/** For a database's failure: CANNOT_OPEN for the library's I/O error, DAMAGE for every other kind. */
FileFailure FailureOfDatabase(const dbwrapper_error& error);

/** "Cannot open <path>: <the system's reason>", from the path and the reason as one text. */
std::string CannotOpenText(std::string_view path_and_reason);
/** The same from the path and the system's error number of the failed open. */
std::string CannotOpenText(const fs::path& path, int error);
/** "Cannot write in <dir>: <the system's reason>", for a directory in which a file cannot be created or removed. */
std::string CannotWriteInText(const fs::path& dir, int error);

/** "Cannot open <file>: <the system's reason>", the stop over a block or undo file that is there but cannot be
 *  opened (`detail`: a CANNOT_OPEN result's Detail(), "cannot open <file>: <the system's reason>"): the file's bytes
 *  are not in question, no rebuild is named, and once the cause is mended the node goes on. */
bilingual_str CannotOpenMessage(std::string detail);
/** The same of a read that could not open its file (ReadBackResult::Kind::CANNOT_OPEN). */
bilingual_str CannotOpenMessage(const ReadBackResult& read);

/** A file of the node's own that is there and could not be opened; what() is CannotOpenText. */
class FileOpenError : public std::runtime_error
{
public:
    FileOpenError(const fs::path& path, int error) : std::runtime_error{CannotOpenText(path, error)} {}

protected:
    explicit FileOpenError(const std::string& text) : std::runtime_error{text} {}
};

/** A directory of the node's own in which the system refused to create or remove a file (its owner or mode, a
 *  read-only disk); what() is "Cannot write in <dir>: <the system's reason>". Told as a file that cannot be opened
 *  is: nothing in it is damaged. */
class DirectoryWriteError : public FileOpenError
{
public:
    DirectoryWriteError(const fs::path& dir, int error);
};

/**
 * The text that ends a start over the exception `error` when it is a failure to open one of the node's files (a
 * FileOpenError, a database's error of kind CANNOT_OPEN): "Cannot open <path>: <the system's reason>" ("Cannot write
 * in <dir>: ..." for a DirectoryWriteError). Nothing for any other exception, damage included.
 */
std::optional<std::string> CannotOpenFailureText(const std::exception_ptr& error);

/** Lists the directory `dir`: CannotOpenText when it is there and cannot be listed; nothing otherwise, with
 *  `holds_entries` set to whether it holds an entry (false when it is not there). */
std::optional<std::string> ListingFailure(const fs::path& dir, bool& holds_entries);

} // namespace node

#endif // ORRINDEL_NODE_FILE_FAILURE_H
