#ifndef ORRINDEL_TEXTFORMAT_H
#define ORRINDEL_TEXTFORMAT_H

// printf-style formatting into text. Every log line, error message and user-facing text is
// built here. The conversion letter of a directive only chooses the stream state (base,
// notation, case); the argument's C++ type decides how the value is written, so "%d" with a
// double prints the double and "%s" with an int prints the int.
//
// Patterns are checked against their argument count when the program is built
// (util::ConstevalFormatString); the engine repeats every check at run time and raises
// textformat::format_error for a pattern that does not fit its arguments.
//
// All functions are reentrant and thread-safe: a call renders into its thread's reusable stream, or into a
// stream of its own when it runs inside another call on the same thread.

#include <util/string.h>
#include <util/translation.h>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace textformat {

/** A pattern that does not fit its arguments. what() is one of the engine's fixed messages. */
class format_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

/**
 * One argument as the engine sees it: the caller's value, borrowed for the call, and the two
 * callbacks of its type. All three fields are always set.
 */
struct ArgBinding {
    const void* m_value;
    /** Writes the value under the stream's current state. `fmt_end` points just past the
     *  conversion letter; `ntrunc` < 0 means no truncation. */
    void (*m_formatImpl)(std::ostream& out, const char* fmt_begin, const char* fmt_end, int ntrunc, const void* value);
    /** The value as a width or precision; raises format_error for types without one. */
    int (*m_toIntImpl)(const void* value);
};

/**
 * Renders the NUL-terminated pattern into `out`. `args` may be null when `num_args` is 0.
 * On success the stream's width, precision, flags and fill are as they were at entry. On
 * format_error, text already written stays in the stream and its state is left as the failing
 * directive set it.
 */
void RenderFormat(std::ostream& out, const char* fmt, const ArgBinding* args, int num_args);

/** RenderFormat into a fresh string stream; returns its text. */
std::string RenderToString(const char* fmt, const ArgBinding* args, int num_args);

/** Writes the first `ntrunc` characters of what `put` writes into a fresh default stream. */
void WriteTruncated(std::ostream& out, int ntrunc, void (*put)(std::ostream&, const void*), const void* value);
/** Writes up to `ntrunc` characters of `text`, stopping before its NUL; a null text sets badbit. */
void WriteTruncatedCString(std::ostream& out, int ntrunc, const char* text);
[[noreturn]] void ThrowNotConvertibleToInt();
/** A floating value truncated toward zero; values outside the int range give 0. */
int FloatToInt(double value);

template <typename T>
struct IsAtomic : std::false_type {
};
template <typename T>
struct IsAtomic<std::atomic<T>> : std::true_type {
};

template <typename T>
inline constexpr bool kIsCharType = std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;
template <typename T>
inline constexpr bool kIsCString = std::is_same_v<std::decay_t<T>, char*> || std::is_same_v<std::decay_t<T>, const char*>;

template <typename T>
void InsertPlain(std::ostream& out, const void* value)
{
    out << *static_cast<const T*>(value);
}

template <typename T>
void FormatArg(std::ostream& out, const char* fmt_begin, const char* fmt_end, int ntrunc, const void* value_ptr)
{
    const T& value = *static_cast<const T*>(value_ptr);
    if constexpr (IsAtomic<T>::value) {
        const auto loaded = value.load();
        FormatArg<std::remove_const_t<decltype(loaded)>>(out, fmt_begin, fmt_end, ntrunc, &loaded);
    } else {
        const char letter = fmt_end[-1];
        if constexpr (kIsCharType<T>) {
            // Character types print as numbers only under an integer letter; they never truncate.
            switch (letter) {
            case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
                out << static_cast<int>(value);
                break;
            default:
                out << value;
            }
        } else {
            if constexpr (std::is_convertible_v<T, char>) {
                if (letter == 'c') {
                    if constexpr (std::is_floating_point_v<T>) {
                        out << static_cast<char>(FloatToInt(value));
                    } else {
                        out << static_cast<char>(value);
                    }
                    return;
                }
            }
            if constexpr (std::is_convertible_v<T, const void*>) {
                if (letter == 'p') {
                    out << static_cast<const void*>(value);
                    return;
                }
            }
            if (ntrunc >= 0) {
                if constexpr (kIsCString<T>) {
                    WriteTruncatedCString(out, ntrunc, value);
                } else {
                    WriteTruncated(out, ntrunc, &InsertPlain<T>, value_ptr);
                }
                return;
            }
            out << value;
        }
    }
}

template <typename T>
int ArgToInt(const void* value_ptr)
{
    const T& value = *static_cast<const T*>(value_ptr);
    if constexpr (IsAtomic<T>::value) {
        const auto loaded = value.load();
        return ArgToInt<std::remove_const_t<decltype(loaded)>>(&loaded);
    } else if constexpr (std::is_floating_point_v<T>) {
        return FloatToInt(value);
    } else if constexpr (std::is_convertible_v<T, int>) {
        return static_cast<int>(value);
    } else {
        ThrowNotConvertibleToInt();
    }
}

template <typename T>
ArgBinding Bind(const T& value)
{
    return ArgBinding{&value, &FormatArg<T>, &ArgToInt<T>};
}

/** In a two-language call a message argument contributes one of its texts; others themselves. */
template <typename T>
const T& PickText(const T& value, bool) { return value; }
inline const std::string& PickText(const bilingual_str& value, bool translated)
{
    return translated ? value.translated : value.untranslated;
}

} // namespace detail

/** Formats the arguments by the pattern. Raises format_error; no partial text is returned. */
template <typename... Args>
std::string format(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return detail::RenderToString(fmt.fmt, nullptr, 0);
    } else {
        const detail::ArgBinding bindings[] = {detail::Bind(args)...};
        return detail::RenderToString(fmt.fmt, bindings, static_cast<int>(sizeof...(Args)));
    }
}

/** Formats into a caller's stream; see RenderFormat for the stream's state afterwards. */
template <typename... Args>
void format(std::ostream& out, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        detail::RenderFormat(out, fmt.fmt, nullptr, 0);
    } else {
        const detail::ArgBinding bindings[] = {detail::Bind(args)...};
        detail::RenderFormat(out, fmt.fmt, bindings, static_cast<int>(sizeof...(Args)));
    }
}

} // namespace textformat

namespace util {

/**
 * A translatable pattern for a call with N arguments: the pattern as written (checked when
 * built) and the literal again, which the translation hook receives.
 */
template <unsigned N>
struct BilingualPattern {
    ConstevalFormatString<N> pattern;
    TranslatableLiteral literal;

    consteval BilingualPattern(TranslatableLiteral lit) : pattern{lit.text}, literal{lit} {}
};

} // namespace util

namespace textformat {

/**
 * Formats the untranslated text from the pattern as written and the translated text from the
 * hook's translation of it; a bilingual_str argument contributes the matching text. A
 * translation that does not fit the arguments raises format_error.
 */
template <typename... Args>
bilingual_str FormatBilingual(const util::BilingualPattern<sizeof...(Args)>& fmt, const Args&... args)
{
    std::string untranslated = format(fmt.pattern, detail::PickText(args, false)...);
    const std::string translated_fmt = fmt.literal.Translated();
    std::string translated = format(util::ConstevalFormatString<sizeof...(Args)>::Unchecked(translated_fmt.c_str()),
                                    detail::PickText(args, true)...);
    return bilingual_str{std::move(untranslated), std::move(translated)};
}

} // namespace textformat

/** Decimal text of an integer in the classic locale, whatever the global locale is. */
std::string ToString(long long value);
std::string ToString(unsigned long long value);
template <std::integral T>
std::string ToString(T value)
{
    if constexpr (std::is_signed_v<T>) {
        return ToString(static_cast<long long>(value));
    } else {
        return ToString(static_cast<unsigned long long>(value));
    }
}

#endif // ORRINDEL_TEXTFORMAT_H
