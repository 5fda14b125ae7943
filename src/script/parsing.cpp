/*
 * Cuts text apart from the front, using the caller's span as the cursor, so calls chain without
 * copying. Expr leaves the comma that ended an argument in place, so the caller must drop it, as
 * with Const, before the next Expr, which would otherwise return an empty view.
 */
#include <script/parsing.h>

#include <algorithm>
#include <limits>

namespace script {

bool Const(std::string_view str, std::span<const char>& sp)
{
    if (str.size() > sp.size() || !std::equal(str.begin(), str.end(), sp.begin())) return false;
    sp = sp.subspan(str.size());
    return true;
}

bool Func(std::string_view str, std::span<const char>& sp)
{
    // The size test comes first: it keeps the index in range and makes "(" and ")" two different
    // characters.
    if (sp.size() < str.size() + 2 || sp[str.size()] != '(' || sp.back() != ')') return false;
    if (!std::equal(str.begin(), str.end(), sp.begin())) return false;
    sp = sp.subspan(str.size() + 1, sp.size() - str.size() - 2);
    return true;
}

std::span<const char> Expr(std::span<const char>& sp)
{
    size_t depth = 0;
    size_t pos = 0;
    for (; pos < sp.size(); ++pos) {
        const char c = sp[pos];
        if (c == '(' || c == '{') {
            ++depth;
        } else if (depth > 0 && (c == ')' || c == '}')) {
            --depth;
        } else if (depth == 0 && (c == ')' || c == '}' || c == ',')) {
            break;
        }
    }
    const std::span<const char> ret = sp.first(pos);
    sp = sp.subspan(pos);
    return ret;
}

int FindNextChar(std::span<const char> sp, char ch)
{
    // Positions are signed 32-bit: a longer view would wrap, so it has no answer at all.
    if (sp.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return -1;
    const int len = static_cast<int>(sp.size());
    for (int i = 0; i < len; ++i) {
        if (sp[i] == ch) return i;
        // Tested after the match, so that a search for ")" itself succeeds.
        if (sp[i] == ')') break;
    }
    return -1;
}

} // namespace script
