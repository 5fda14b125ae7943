#ifndef ORRINDEL_SCRIPT_PARSING_H
#define ORRINDEL_SCRIPT_PARSING_H

#include <cstdint>
#include <span>
#include <string_view>

/**
 * The tokenising primitives of the descriptor and miniscript text parsers. Each works on a character view that it
 * narrows in place on success and leaves unchanged on failure; none allocates or throws. The views borrow the
 * caller's text, which must outlive them.
 */
namespace script {

/** When sp begins with str, drops str from its front and returns true (an empty str always matches). */
bool Const(std::string_view str, std::span<const char>& sp);

/**
 * When sp has the form str "(" ... ")", narrows it to the characters between that "(" and the final ")" and returns
 * true. Only the first "(" and the last character are tested: the parentheses in between need not balance.
 */
bool Func(std::string_view str, std::span<const char>& sp);

/**
 * Splits off the next argument: the characters up to the first ",", ")" or "}" at nesting depth 0 ("(" and "{"
 * nest, ")" and "}" close, without matching kinds), or up to the end. sp keeps the rest, starting at the
 * character that ended the scan.
 */
std::span<const char> Expr(std::span<const char>& sp);

/**
 * The position of the first ch in sp before any ")" (a ")" is found itself when ch is ")"), or -1. A view of
 * 2^31 characters or more has no position that fits and gives -1.
 */
int FindNextChar(std::span<const char> sp, char ch);

} // namespace script

#endif // ORRINDEL_SCRIPT_PARSING_H
