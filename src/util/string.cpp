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

void ReplaceAllRegexLiteral(std::string& in_out, const std::string& pattern, const std::string& value)
{
    if (pattern.empty()) return;
    const std::regex re{pattern, std::regex::ECMAScript};
    // The standard replacement always reads its substitute as a format, so the matches are
    // walked here and the value copied as it is.
    std::string out;
    auto copied_to = in_out.cbegin();
    for (auto it = std::sregex_iterator(in_out.begin(), in_out.end(), re); it != std::sregex_iterator(); ++it) {
        out.append(copied_to, (*it)[0].first);
        out += value;
        copied_to = (*it)[0].second;
    }
    out.append(copied_to, in_out.cend());
    in_out = std::move(out);
}

#pragma GCC diagnostic pop
