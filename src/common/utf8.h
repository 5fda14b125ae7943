#ifndef ORRINDEL_COMMON_UTF8_H
#define ORRINDEL_COMMON_UTF8_H

#include <string_view>

namespace common {

/** Strict UTF-8: shortest forms only, no surrogate halves, nothing above U+10FFFF. */
bool IsValidUtf8(std::string_view text);

} // namespace common

#endif // ORRINDEL_COMMON_UTF8_H
