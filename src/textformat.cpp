#include <textformat.h>

#include <cassert>
#include <charconv>
#include <climits>
#include <cstring>
#include <locale>
#include <sstream>

namespace textformat::detail {
namespace {

bool IsPatternDigit(char c) { return c >= '0' && c <= '9'; }

/**
 * Reads a run of decimal digits at `c` and advances past it. Patterns are program constants,
 * so a run too long for an int is a programming slip; it saturates instead of overflowing.
 */
int ReadNumber(const char*& c)
{
    int value = 0;
    for (; IsPatternDigit(*c); ++c) {
        const int digit = *c - '0';
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    return value;
}

int BindingToInt(const ArgBinding& arg)
{
    assert(arg.m_value != nullptr);
    assert(arg.m_toIntImpl != nullptr);
    return arg.m_toIntImpl(arg.m_value);
}

/** Writes literal text up to the next conversion directive; "%%" writes one '%'. Returns the '%' or the end. */
const char* WriteLiteral(std::ostream& out, const char* fmt)
{
    const char* c = fmt;
    for (;; ++c) {
        if (*c == '\0') {
            out.write(fmt, c - fmt);
            return c;
        }
        if (*c == '%') {
            out.write(fmt, c - fmt);
            if (c[1] != '%') return c;
            // The second '%' starts the next run of literal text.
            fmt = ++c;
        }
    }
}

} // namespace

bool ReadWidthOrPrecision(int& n, const char*& c, bool positional_mode, const ArgBinding* args, int& arg_index, int num_args)
{
    if (IsPatternDigit(*c)) {
        n = ReadNumber(c);
        return true;
    }
    if (*c != '*') return false;
    ++c;
    n = 0;
    if (positional_mode) {
        const int pos = ReadNumber(c) - 1;
        if (*c != '$') throw format_error("textformat: Non-positional argument used after a positional one");
        if (pos < 0 || pos >= num_args) throw format_error("textformat: Positional argument out of range");
        n = BindingToInt(args[pos]);
        ++c;
    } else {
        if (arg_index >= num_args) throw format_error("textformat: Not enough arguments to read variable width or precision");
        n = BindingToInt(args[arg_index++]);
    }
    return true;
}

const char* ApplyConversionSpec(std::ostream& out, bool& positional_mode, bool& space_pad_positive, int& ntrunc,
                                const char* fmt_start, const ArgBinding* args, int& arg_index, int num_args)
{
    const char* c = fmt_start + 1;

    out.width(0);
    out.precision(6);
    out.fill(' ');
    out.unsetf(std::ios::adjustfield | std::ios::basefield | std::ios::floatfield | std::ios::showbase |
               std::ios::boolalpha | std::ios::showpoint | std::ios::showpos | std::ios::uppercase);

    bool precision_set = false;
    bool width_set = false;
    int width_extra = 0;

    if (IsPatternDigit(*c)) {
        const char first_digit = *c;
        const int value = ReadNumber(c);
        if (*c == '$') {
            if (value < 1 || value > num_args) throw format_error("textformat: Positional argument out of range");
            arg_index = value - 1;
            positional_mode = true;
            ++c;
        } else if (positional_mode) {
            throw format_error("textformat: Non-positional argument used after a positional one");
        } else {
            if (first_digit == '0') {
                out.fill('0');
                out.setf(std::ios::internal, std::ios::adjustfield);
            }
            if (value != 0) {
                // A plain width: no flags and no second width may follow.
                out.width(value);
                width_set = true;
            }
        }
    } else if (positional_mode) {
        throw format_error("textformat: Non-positional argument used after a positional one");
    }

    if (!width_set) {
        for (bool more = true; more; ) {
            switch (*c) {
            case '#':
                out.setf(std::ios::showpoint | std::ios::showbase);
                ++c;
                break;
            case '0':
                // A '-' seen earlier wins over '0'.
                if (!(out.flags() & std::ios::left)) {
                    out.fill('0');
                    out.setf(std::ios::internal, std::ios::adjustfield);
                }
                ++c;
                break;
            case '-':
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
                ++c;
                break;
            case ' ':
                // A '+' seen earlier wins over ' '.
                if (!(out.flags() & std::ios::showpos)) space_pad_positive = true;
                ++c;
                break;
            case '+':
                out.setf(std::ios::showpos);
                space_pad_positive = false;
                width_extra = 1;
                ++c;
                break;
            default:
                more = false;
            }
        }
        int width = 0;
        if (ReadWidthOrPrecision(width, c, positional_mode, args, arg_index, num_args)) {
            if (width < 0) {
                // A negative width from an argument means left alignment, as in printf.
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
                width = width == INT_MIN ? INT_MAX : -width;
            }
            out.width(width);
            width_set = true;
        }
    }

    if (*c == '.') {
        ++c;
        int precision = 0;
        ReadWidthOrPrecision(precision, c, positional_mode, args, arg_index, num_args);
        // A negative precision from an argument counts as none given.
        if (precision >= 0) {
            out.precision(precision);
            precision_set = true;
        }
    }

    // C99 length modifiers carry nothing here: the argument's type is known.
    while (*c == 'l' || *c == 'h' || *c == 'L' || *c == 'j' || *c == 'z' || *c == 't') ++c;

    bool int_conversion = false;
    switch (*c) {
    case 'u':
    case 'd':
    case 'i':
        out.setf(std::ios::dec, std::ios::basefield);
        int_conversion = true;
        break;
    case 'o':
        out.setf(std::ios::oct, std::ios::basefield);
        int_conversion = true;
        break;
    case 'X':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'x':
    case 'p':
        out.setf(std::ios::hex, std::ios::basefield);
        int_conversion = true;
        break;
    case 'E':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'e':
        out.setf(std::ios::scientific, std::ios::floatfield);
        out.setf(std::ios::dec, std::ios::basefield);
        break;
    case 'F':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'f':
        out.setf(std::ios::fixed, std::ios::floatfield);
        break;
    case 'G':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'g':
        out.unsetf(std::ios::floatfield);
        out.setf(std::ios::dec, std::ios::basefield);
        break;
    case 'A':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'a':
        out.setf(std::ios::fixed | std::ios::scientific, std::ios::floatfield);
        break;
    case 's':
        if (precision_set) ntrunc = static_cast<int>(out.precision());
        out.setf(std::ios::boolalpha);
        break;
    case 'n':
        throw format_error("textformat: %n conversion spec not supported");
    case '\0':
        throw format_error("textformat: Conversion spec incorrectly terminated by end of string");
    default:
        break; // 'c' and unknown letters leave the state as it is
    }

    if (int_conversion && precision_set && !width_set) {
        // printf's minimum digit count: zero-pad to the precision, plus one for a forced sign.
        out.width(out.precision() + width_extra);
        out.setf(std::ios::internal, std::ios::adjustfield);
        out.fill('0');
    }
    return c + 1;
}

void RenderFormat(std::ostream& out, const char* fmt, const ArgBinding* args, int num_args)
{
    const std::streamsize orig_width = out.width();
    const std::streamsize orig_precision = out.precision();
    const std::ios::fmtflags orig_flags = out.flags();
    const char orig_fill = out.fill();

    bool positional_mode = false;
    int arg_index = 0;
    while (true) {
        fmt = WriteLiteral(out, fmt);
        if (*fmt == '\0') {
            if (!positional_mode && arg_index < num_args) {
                throw format_error("textformat: Not enough conversion specifiers in format string");
            }
            break;
        }
        bool space_pad_positive = false;
        int ntrunc = -1;
        const char* fmt_end = ApplyConversionSpec(out, positional_mode, space_pad_positive, ntrunc, fmt, args, arg_index, num_args);
        if (arg_index >= num_args) throw format_error("textformat: Too many conversion specifiers in format string");
        const ArgBinding& arg = args[arg_index];
        assert(arg.m_value != nullptr);
        assert(arg.m_formatImpl != nullptr);
        if (!space_pad_positive) {
            arg.m_formatImpl(out, fmt, fmt_end, ntrunc, arg.m_value);
        } else {
            // The stream has no "space for positive" flag: format with a forced '+' and turn
            // every '+' into a space, then insert the text under the stream's own width again.
            std::ostringstream tmp;
            tmp.flags(out.flags());
            tmp.width(out.width());
            tmp.precision(out.precision());
            tmp.fill(out.fill());
            tmp.imbue(out.getloc());
            tmp.setf(std::ios::showpos);
            arg.m_formatImpl(tmp, fmt, fmt_end, ntrunc, arg.m_value);
            std::string result = tmp.str();
            std::replace(result.begin(), result.end(), '+', ' ');
            out << result;
        }
        if (!positional_mode) ++arg_index;
        fmt = fmt_end;
    }

    out.width(orig_width);
    out.precision(orig_precision);
    out.flags(orig_flags);
    out.fill(orig_fill);
}

std::string RenderToString(const char* fmt, const ArgBinding* args, int num_args)
{
    // A new string stream sets up its locale, which costs more than rendering a short line: each thread keeps one
    // for its calls. A call made while the thread's stream is in use (an argument whose output formats text of its
    // own) renders into a fresh one.
    // Both write in the classic locale, whatever the global one was when the thread's stream was made.
    thread_local std::ostringstream t_out{[] {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        return out;
    }()};
    thread_local bool t_in_use{false};
    if (t_in_use) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        RenderFormat(out, fmt, args, num_args);
        return std::move(out).str();
    }
    t_in_use = true;
    struct Release {
        ~Release() { t_in_use = false; }
    } release;
    // A failed render leaves the stream's state as its directive set it, and any stream may have gone bad.
    t_out.str(std::string{});
    t_out.clear();
    t_out.flags(std::ios::skipws | std::ios::dec);
    t_out.width(0);
    t_out.precision(6);
    t_out.fill(' ');
    RenderFormat(t_out, fmt, args, num_args);
    return t_out.str();
}

void WriteTruncated(std::ostream& out, int ntrunc, void (*put)(std::ostream&, const void*), const void* value)
{
    std::ostringstream tmp;
    put(tmp, value);
    const std::string text = std::move(tmp).str();
    out.write(text.data(), std::min<std::streamsize>(ntrunc, static_cast<std::streamsize>(text.size())));
}

void WriteTruncatedCString(std::ostream& out, int ntrunc, const char* text)
{
    if (text == nullptr) {
        // Same outcome as a null text without a precision: the stream goes bad, nothing is read.
        out.setstate(std::ios::badbit);
        return;
    }
    std::streamsize len = 0;
    while (len < ntrunc && text[len] != '\0') ++len;
    out.write(text, len);
}

void ThrowNotConvertibleToInt()
{
    throw format_error("textformat: Cannot convert from argument type to integer for use as variable width or precision");
}

int FloatToInt(double value)
{
    // The cast is only defined inside the int range; NaN fails both tests.
    if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0)) return 0;
    return static_cast<int>(value);
}

} // namespace textformat::detail

namespace {
/** std::to_chars writes the classic locale's digits whatever the global locale is, without a stream: script texts
 *  write a number for every small push, and a stream costs a locale and its facets each time. */
template <typename T>
std::string DecimalText(T value)
{
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof(buf), value).ptr);
}
} // namespace

std::string ToString(long long value) { return DecimalText(value); }

std::string ToString(unsigned long long value) { return DecimalText(value); }
