#ifndef ORRINDEL_COMMON_UTF8_H
#define ORRINDEL_COMMON_UTF8_H

#include <util/fs.h>

#include <string_view>

namespace common {

/** Strict UTF-8: shortest forms only, no surrogate halves, nothing above U+10FFFF. */
bool IsValidUtf8(std::string_view text);

/** The path named by UTF-8 text (a command argument, an option). Text that is not UTF-8 throws
 *  fs::filesystem_error "Cannot convert character sequence". */
fs::path PathFromUtf8(std::string_view text);

} // namespace common

#endif // ORRINDEL_COMMON_UTF8_H
