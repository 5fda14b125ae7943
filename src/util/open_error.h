#ifndef ORRINDEL_UTIL_OPEN_ERROR_H
#define ORRINDEL_UTIL_OPEN_ERROR_H

#include <cerrno>

/**
 * Whether the error number of a failed open says that the file is not there (ENOENT): the one failure that the
 * file's absence explains, after which creating it, or counting its contents as lost, is right. Any other (a
 * permission, an owner, a lack of descriptors, a read-only filesystem) says nothing of the file, which is there as
 * it was once the cause is mended.
 */
inline bool IsMissingFileError(int error) { return error == ENOENT; }

#endif // ORRINDEL_UTIL_OPEN_ERROR_H
