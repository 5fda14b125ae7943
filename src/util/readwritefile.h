#ifndef ORRINDEL_UTIL_READWRITEFILE_H
#define ORRINDEL_UTIL_READWRITEFILE_H

#include <util/fs.h>

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

/**
 * Reads a whole small file. Returns {true, bytes} on success, where a file longer than maxsize
 * yields its first maxsize bytes (the caller checks the length it needs); {false, ""} when the
 * file cannot be opened or a read fails.
 */
std::pair<bool, std::string> ReadWholeFile(const fs::path& filename, size_t maxsize = std::numeric_limits<size_t>::max());

/** Writes `data` as the whole content of the file (mode "wb"). True when every byte was written and the file closed cleanly. */
bool WriteWholeFile(const fs::path& filename, const std::string& data);

#endif // ORRINDEL_UTIL_READWRITEFILE_H
