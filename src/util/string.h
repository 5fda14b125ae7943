#ifndef ORRINDEL_UTIL_STRING_H
#define ORRINDEL_UTIL_STRING_H

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {
namespace detail {

/** Reads a run of decimal digits at `it` (advancing it) as a compile-time pattern number. */
consteval int ReadPatternNumber(const char*& it)
{
    int value = 0;
    while (*it >= '0' && *it <= '9') {
        value = value * 10 + (*it - '0');
        ++it;
    }
    return value;
}

/** Steps over a width or precision; a '*' uses an argument of its own. */
consteval void ReadPatternWidth(const char*& it, bool positional, unsigned& sequential, unsigned& max_position)
{
    if (*it >= '0' && *it <= '9') {
        ReadPatternNumber(it);
    } else if (*it == '*') {
        ++it;
        if (positional) {
            const int number = ReadPatternNumber(it);
            if (*it != '$') throw "format pattern: non-positional argument used after a positional one";
            if (number < 1) throw "format pattern: positional argument out of range";
            if (static_cast<unsigned>(number) > max_position) max_position = static_cast<unsigned>(number);
            ++it;
        } else {
            ++sequential;
        }
    }
}

/**
 * Walks a printf-style pattern with the grammar of the format engine (textformat.h) and fails
 * to compile unless the pattern is well formed and uses exactly `num_args` arguments (or, once
 * positional specifications appear, no argument beyond the last). Throwing inside a consteval
 * function turns a mismatch into a build error at the call site.
 */
consteval void CheckPatternArguments(const char* fmt, unsigned num_args)
{
    unsigned sequential = 0; // arguments used by non-positional specifications and '*'
    unsigned max_position = 0;
    bool positional = false;
    for (const char* it = fmt; *it != '\0'; ++it) {
        if (*it != '%') continue;
        ++it;
        if (*it == '%') continue;
        bool width_done = false;
        if (*it >= '0' && *it <= '9') {
            const int number = ReadPatternNumber(it);
            if (*it == '$') {
                if (number < 1) throw "format pattern: positional argument out of range";
                if (static_cast<unsigned>(number) > max_position) max_position = static_cast<unsigned>(number);
                positional = true;
                ++it;
            } else if (positional) {
                throw "format pattern: non-positional argument used after a positional one";
            } else {
                width_done = number != 0; // a non-zero width ends the flags and the width
            }
        } else if (positional) {
            throw "format pattern: non-positional argument used after a positional one";
        }
        if (!width_done) {
            while (*it == '#' || *it == '0' || *it == '-' || *it == ' ' || *it == '+') ++it;
            ReadPatternWidth(it, positional, sequential, max_position);
        }
        if (*it == '.') {
            ++it;
            ReadPatternWidth(it, positional, sequential, max_position);
        }
        while (*it == 'h' || *it == 'l' || *it == 'L' || *it == 'j' || *it == 'z' || *it == 't') ++it;
        if (*it == '\0') throw "format pattern: conversion spec incorrectly terminated by end of string";
        if (*it == 'n') throw "format pattern: %n conversion spec not supported";
        if (!positional) ++sequential;
    }
    if (positional ? (sequential > num_args || max_position > num_args) : sequential != num_args) {
        throw "format pattern: number of conversion specifiers does not match the number of arguments";
    }
}

} // namespace detail

/**
 * A printf-style pattern for a call with N arguments. Built from a string literal at compile
 * time, where the pattern is checked against N, so a mismatched call site does not build.
 * Holds only a pointer to the caller's constant text, which must outlive every use.
 */
template <unsigned N>
struct ConstevalFormatString {
    const char* const fmt;

    consteval ConstevalFormatString(const char* str) : fmt{str} { detail::CheckPatternArguments(str, N); }

    /**
     * A pattern known only at run time (a translation, a test of the engine's own errors). It is
     * checked only when formatting: a mismatch raises textformat::format_error then.
     * The text must outlive every use of the returned value.
     */
    static constexpr ConstevalFormatString Unchecked(const char* str) { return ConstevalFormatString{str, UncheckedTag{}}; }

private:
    struct UncheckedTag {
    };
    constexpr ConstevalFormatString(const char* str, UncheckedTag) : fmt{str} {}
};

namespace detail {
/**
 * The pieces of `text` between the characters of `separators`, as T(first, length). Always one
 * piece more than there are separator characters in the text: nothing is trimmed and empty
 * pieces are kept.
 */
template <typename T>
std::vector<T> SplitInto(std::string_view text, std::string_view separators)
{
    std::vector<T> pieces;
    size_t start = 0;
    for (size_t pos = 0; pos < text.size(); ++pos) {
        if (separators.find(text[pos]) != std::string_view::npos) {
            pieces.emplace_back(text.data() + start, pos - start);
            start = pos + 1;
        }
    }
    pieces.emplace_back(text.data() + start, text.size() - start);
    return pieces;
}
} // namespace detail

/**
 * Splits `text` at every character that occurs in `separators` (a set: order and repeats do not
 * matter; an empty set splits nothing). "a//b" on "/" gives "a", "", "b"; an empty text gives one
 * empty piece. The pieces are copies.
 */
inline std::vector<std::string> SplitString(std::string_view text, std::string_view separators)
{
    return detail::SplitInto<std::string>(text, separators);
}

/** SplitString with a single separator character. */
inline std::vector<std::string> SplitOnCharacter(std::string_view text, char separator)
{
    return SplitString(text, std::string_view{&separator, 1});
}

/**
 * SplitString without copies: the pieces point into `text` and are valid only while it is. T is
 * std::string_view or std::span<const char>.
 */
template <typename T = std::string_view>
std::vector<T> SplitStringView(std::string_view text, std::string_view separators)
{
    return detail::SplitInto<T>(text, separators);
}

/**
 * The value mapped to `key`, or null when the map holds no equal key (keys compare byte-wise; a
 * prefix of a key does not match it). The pointer is valid while the entry exists.
 */
template <typename V>
const V* FindMapValue(const std::map<std::string, V>& map, const char* key)
{
    const auto it = map.find(std::string{key});
    return it == map.end() ? nullptr : &it->second;
}

} // namespace util

/** Stores `value` at `out` in network byte order: the high byte first, then the low byte. */
constexpr void WriteBigEndian16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value & 0xff);
}

/** The text without leading and trailing whitespace (space and 0x09 to 0x0D). */
constexpr std::string_view TrimStringView(std::string_view str)
{
    constexpr std::string_view whitespace{" \f\n\r\t\v"};
    const size_t front = str.find_first_not_of(whitespace);
    if (front == std::string_view::npos) return {};
    const size_t back = str.find_last_not_of(whitespace);
    return str.substr(front, back - front + 1);
}

/**
 * Replaces every match of the ECMAScript regular expression `pattern` in `in_out` by
 * `substitute`, read as an ECMAScript replacement format ("$&" is the match, "$1" a group, "$$" a
 * dollar sign). An empty pattern changes nothing; a pattern that does not compile raises
 * std::regex_error. Use only with substitutes written into the program: for a value that came from
 * outside (a block hash, a warning text, a wallet name) use ReplaceAllRegexLiteral.
 */
void ReplaceAllRegex(std::string& in_out, const std::string& pattern, const std::string& substitute);

/**
 * As ReplaceAllRegex, but `value` is inserted exactly as given: "$&", "$1" and every other "$"
 * sequence in it stay as they are. The placeholder substitution of the notify commands uses this,
 * so that text from peers or users cannot pull other parts of the command line into itself.
 */
void ReplaceAllRegexLiteral(std::string& in_out, const std::string& pattern, const std::string& value);

/** Empties the container and frees its storage at once (a plain clear keeps the capacity). */
template <typename V>
void ClearAndRelease(V& v) noexcept
{
    V{}.swap(v);
}

#endif // ORRINDEL_UTIL_STRING_H
