#include <util/string.h>

// g++ 12 reports a false "may be used uninitialized" inside its own <regex> at -O2 (in the
// std::function of the compiled state machine); it is not about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

void ReplaceAllRegex(std::string& in_out, const std::string& pattern, const std::string& substitute)
{
    if (pattern.empty()) return;
    const std::regex re{pattern, std::regex::ECMAScript};
    in_out = std::regex_replace(in_out, re, substitute);
}

#pragma GCC diagnostic pop
