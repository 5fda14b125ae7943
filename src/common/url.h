#ifndef ORRINDEL_COMMON_URL_H
#define ORRINDEL_COMMON_URL_H

#include <string>
#include <string_view>

/** Decodes "%XX" escapes of two hex digits; everything else ("+" included) is kept. Pure. */
std::string PercentDecode(std::string_view text);

#endif // ORRINDEL_COMMON_URL_H
