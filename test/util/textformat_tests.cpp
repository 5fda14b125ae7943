/*
 * Checks the formatting engine from single directives up to bilingual messages. Patterns that are
 * wrong on purpose go through helpers that skip the compile-time check, so that the engine's own
 * error can be compared as text. The later tests look for state leaking between calls: stream
 * flags, the global locale, a nested call on the same thread and a call that failed. Tests that
 * change the global locale put it back before they end.
 */
#include <textformat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// Formats with a pattern that is checked only by the engine, as a translated pattern is.
template <typename... Args>
std::string RuntimeFormat(const char* pattern, const Args&... args)
{
    // Unchecked wraps the pattern without counting its specifiers, so a mismatch with the
    // arguments shows up only while rendering.
    return textformat::format(util::ConstevalFormatString<sizeof...(Args)>::Unchecked(pattern), args...);
}

// Turns the outcome into text: a call that wrongly succeeds returns "(no error)" and so fails the
// comparison. Exceptions of other types pass through and fail the test.
template <typename... Args>
std::string FormatErrorOf(const char* pattern, const Args&... args)
{
    try {
        RuntimeFormat(pattern, args...);
    } catch (const textformat::format_error& e) {
        return e.what();
    }
    return "(no error)";
}

enum UnscopedSmall : int { kSmallSeven = 7 };
// The value is 2^32 + 5, too wide for an int, so printing it in full and using it as a width give
// different numbers.
enum UnscopedWide : unsigned long long { kWideBig = 0x1'0000'0005ULL };

} // namespace

TEST(FormatEngine, LiteralTextAndPercentPairs)
{
    EXPECT_EQ(textformat::format(""), "");
    EXPECT_EQ(textformat::format("100%%"), "100%");
    // Each pair of percent signs yields one, so two pairs give "%%" and the last pair one more.
    EXPECT_EQ(textformat::format("%%%%x%%"), "%%x%");
    EXPECT_EQ(textformat::format("a%sb%dc", "X", 5), "aXb5c");
}

TEST(FormatEngine, ArgumentCountErrors)
{
    // An argument without a specifier is an error as well, not only a specifier without an
    // argument.
    EXPECT_EQ(FormatErrorOf("", 1), "textformat: Not enough conversion specifiers in format string");
    EXPECT_EQ(FormatErrorOf("%s", 1, 2), "textformat: Not enough conversion specifiers in format string");
    EXPECT_EQ(FormatErrorOf("%s %s", "a"), "textformat: Too many conversion specifiers in format string");
    EXPECT_EQ(FormatErrorOf("%s"), "textformat: Too many conversion specifiers in format string");
    // The end-of-string and %n checks come before the argument count.
    EXPECT_EQ(FormatErrorOf("abc%"), "textformat: Conversion spec incorrectly terminated by end of string");
    EXPECT_EQ(FormatErrorOf("%n"), "textformat: %n conversion spec not supported");
}

TEST(FormatEngine, FailedCallKeepsTextWrittenBeforeTheError)
{
    std::ostringstream out;
    const std::string a = "a";
    const textformat::detail::ArgBinding bindings[] = {textformat::detail::Bind(a)};
    // RenderFormat writes straight into the stream, so "a" and the space are already out when the
    // second "%s" finds no argument. A caller that catches the error has partial text.
    EXPECT_THROW(textformat::detail::RenderFormat(out, "%s %s", bindings, 1), textformat::format_error);
    EXPECT_EQ(out.str(), "a ");
}

TEST(FormatEngine, PositionalArguments)
{
    EXPECT_EQ(textformat::format("%2$s %1$s", "a", "b"), "b a");
    EXPECT_EQ(textformat::format("%s %1$s", "a", "b"), "a a"); // unused arguments are fine once positional
    EXPECT_EQ(textformat::format("%1$s%1$s%1$s", "x"), "xxx");
    // The value comes from argument 1 and the width from argument 2: 42 in a field of 5.
    EXPECT_EQ(textformat::format("%1$*2$d|", 42, 5), "   42|");
    // The order matters. "%s %1$s" above is accepted, but once a positional argument has been used
    // a plain one is refused.
    EXPECT_EQ(FormatErrorOf("%1$s %s", "a", "b"), "textformat: Non-positional argument used after a positional one");
    EXPECT_EQ(FormatErrorOf("%0$s", "a", "b"), "textformat: Positional argument out of range");
    EXPECT_EQ(FormatErrorOf("%3$s", "a", "b"), "textformat: Positional argument out of range");
    // The star is followed by "$" with no number, which counts as an index out of range. In the
    // next pattern the star has no "$" at all, so it is a plain argument after a positional one.
    EXPECT_EQ(FormatErrorOf("%1$*$d", 1, 2), "textformat: Positional argument out of range");
    EXPECT_EQ(FormatErrorOf("%1$*2d", 1, 2), "textformat: Non-positional argument used after a positional one");
}

TEST(FormatEngine, WidthsAndPrecisionsFromArguments)
{
    EXPECT_EQ(textformat::format("%*d", 5, 42), "   42");
    // A negative width means left alignment in its absolute size. A negative precision, further
    // down, counts as no precision, so the whole text is printed.
    EXPECT_EQ(textformat::format("%*d", -5, 42), "42   ");
    EXPECT_EQ(textformat::format("%-*d", 5, 42), "42   ");
    EXPECT_EQ(textformat::format("%.*s", 3, "abcdef"), "abc");
    EXPECT_EQ(textformat::format("%.*s", -1, "abcdef"), "abcdef");
    EXPECT_EQ(textformat::format("%*.*f", 8, 2, 3.14159), "    3.14");
    // A floating-point width is cut to an integer: 4.9 gives a field of 4.
    EXPECT_EQ(textformat::format("%*d", 4.9, 7), "   7");
    // The two failures differ. Here the star itself finds no argument; in the next call the star
    // takes the 5 and the conversion is left without a value.
    EXPECT_EQ(FormatErrorOf("%*d"), "textformat: Not enough arguments to read variable width or precision");
    EXPECT_EQ(FormatErrorOf("%*d", 5), "textformat: Too many conversion specifiers in format string");
    EXPECT_EQ(FormatErrorOf("%*d", std::string{"5"}, 42),
              "textformat: Cannot convert from argument type to integer for use as variable width or precision");
}

TEST(FormatEngine, IntegerPrecisionIsMinimumDigits)
{
    EXPECT_EQ(textformat::format("%.3d", 7), "007");
    EXPECT_EQ(textformat::format("%+.3d", 7), "+007");
    // With a width given, the precision adds no zeros, unlike in C, where this prints "  007".
    // Zero with precision 0 also differs: C prints nothing and this prints "0".
    EXPECT_EQ(textformat::format("%5.3d", 7), "    7");
    EXPECT_EQ(textformat::format("%.0d", 0), "0");
    EXPECT_EQ(textformat::format("%.3x", 10), "00a");
}

TEST(FormatEngine, Flags)
{
    EXPECT_EQ(textformat::format("%05d", -42), "-0042");
    // Left alignment wins over zero padding, whichever of the two flags comes first.
    EXPECT_EQ(textformat::format("%-05d", -42), "-42  ");
    EXPECT_EQ(textformat::format("%0-5d", -42), "-42  ");
    EXPECT_EQ(textformat::format("%5s|%-5s|", "abc", "abc"), "  abc|abc  |");
    EXPECT_EQ(textformat::format("%00s|", "x"), "x|"); // a width of zero digits is no width
    EXPECT_EQ(textformat::format("% d", 42), " 42");
    EXPECT_EQ(textformat::format("% +d", 42), "+42");
    EXPECT_EQ(textformat::format("%+ d", 42), "+42");
    EXPECT_EQ(textformat::format("% d", -42), "-42");
    // The space flag turns plus signs in the finished text into spaces, so it reaches into strings
    // too.
    EXPECT_EQ(textformat::format("% s", "a+b"), "a b");
    // The field is filled as "  +42" and the plus then becomes a space, so the width stays 5.
    EXPECT_EQ(textformat::format("% 5d|", 42), "   42|");
    EXPECT_EQ(textformat::format("%x %X %#x", 255, 255, 255), "ff FF 0xff");
    EXPECT_EQ(textformat::format("%o %#o", 8, 8), "10 010");
    EXPECT_EQ(textformat::format("%#.3g", 1.0), "1.00");
}

TEST(FormatEngine, LengthModifiersAndUnknownLetters)
{
    // Length modifiers are read and dropped, because the argument's own type decides how it is
    // printed. That is why "%hhu" prints 200 and "%jd" takes a plain int.
    EXPECT_EQ(textformat::format("%lld %hhu %zu %jd %td %Lf", -1LL, 200u, size_t{3}, 4, 5, 1.5),
              "-1 200 3 4 5 1.500000");
    EXPECT_EQ(textformat::format("%I64d", 12), "1264d"); // 'I' is taken as the letter
    EXPECT_EQ(textformat::format("%y|", 3.5), "3.5|");
    EXPECT_EQ(FormatErrorOf("%5"), "textformat: Conversion spec incorrectly terminated by end of string");
    EXPECT_EQ(FormatErrorOf("%-"), "textformat: Conversion spec incorrectly terminated by end of string");
    EXPECT_EQ(FormatErrorOf("%.", 1), "textformat: Conversion spec incorrectly terminated by end of string");
    EXPECT_EQ(FormatErrorOf("%ll", 1), "textformat: Conversion spec incorrectly terminated by end of string");
}

TEST(FormatEngine, FloatingNotations)
{
    EXPECT_EQ(textformat::format("%f", 1.5), "1.500000");
    // 2.345 has no exact double and the nearest one lies slightly above it, so it rounds up.
    EXPECT_EQ(textformat::format("%.2f", 2.345), "2.35");
    EXPECT_EQ(textformat::format("%e", 1234.5), "1.234500e+03");
    EXPECT_EQ(textformat::format("%E", 1234.5), "1.234500E+03");
    EXPECT_EQ(textformat::format("%g %G", 0.0001, 1e-10), "0.0001 1E-10");
    EXPECT_EQ(textformat::format("%a", 1.0), "0x1p+0");
    EXPECT_EQ(textformat::format("%+.1e", 1.0), "+1.0e+00");
    EXPECT_EQ(textformat::format("% .1e", 1.0), " 1.0e 00"); // every '+' becomes a space
}

TEST(FormatEngine, CallerStreamStateIsRestored)
{
    std::ostringstream out;
    // The stream starts with hex, a star as fill and precision 3. None of these may reach the
    // text: %d still prints 10 and the padding is spaces.
    out << std::hex << std::setfill('*');
    out.precision(3);
    textformat::format(out, "%5.2f|%d|%-4s|", 3.14159, 10, "x");
    EXPECT_EQ(out.str(), " 3.14|10|x   |");
    EXPECT_TRUE(out.flags() & std::ios::hex);
    EXPECT_EQ(out.fill(), '*');
    EXPECT_EQ(out.precision(), 3);
    // Clearing the text keeps the flags, so 255 printing as "ff" proves that hex is back in force.
    out.str("");
    out << 255;
    EXPECT_EQ(out.str(), "ff");
}

TEST(FormatArguments, TypeDecidesTheOutput)
{
    // A bool prints as a word only under a plain "%s"; with "%d", or with a precision, it prints
    // as 1.
    EXPECT_EQ(textformat::format("%s %d %.2s", true, true, true), "true 1 1");
    // The letter does not convert the value, so a double under "%d" keeps its fraction.
    EXPECT_EQ(textformat::format("%d", 2.5), "2.5");
    EXPECT_EQ(textformat::format("%s", 42), "42");
    EXPECT_EQ(textformat::format("%u %d", 4000000000u, -7LL), "4000000000 -7");
    EXPECT_EQ(textformat::format("%x", -1), "ffffffff");
    EXPECT_EQ(textformat::format("%d", static_cast<unsigned long long>(ULLONG_MAX)), "18446744073709551615");
}

TEST(FormatArguments, Characters)
{
    const char a = 'A';
    // A char prints as a number under the integer letters and as a character under "%c" and "%s".
    EXPECT_EQ(textformat::format("%d %c %s %x", a, a, a, a), "65 A A 41");
    // -1 depends on plain char being signed on the platform; the unsigned char below gives 255
    // everywhere.
    EXPECT_EQ(textformat::format("%d", static_cast<char>(0xFF)), "-1");
    EXPECT_EQ(textformat::format("%d", static_cast<unsigned char>(0xFF)), "255");
    EXPECT_EQ(textformat::format("%.0s|", 'z'), "z|"); // characters ignore truncation
    EXPECT_EQ(textformat::format("%c", 66), "B");
    // The number is cut to 66 before it becomes a character.
    EXPECT_EQ(textformat::format("%c", 66.9), "B");
    EXPECT_EQ(textformat::format("%3c|", 'q'), "  q|");
}

TEST(FormatArguments, StringsAndTruncation)
{
    EXPECT_EQ(textformat::format("%5.3s|", "abcdef"), "abc|"); // truncated text is never padded
    EXPECT_EQ(textformat::format("%.3s", std::string{"abcdef"}), "abc");
    EXPECT_EQ(textformat::format("%.3s", std::string_view{"abcdef"}), "abc");
    EXPECT_EQ(textformat::format("%.10s", "ab"), "ab");
    // The precision cuts the printed form of any such value, so the number 12345 is shortened to
    // its first two digits.
    EXPECT_EQ(textformat::format("%.2s", 12345), "12");
    EXPECT_EQ(textformat::format("%6s|", std::string_view{"ab"}), "    ab|");
    // The text ends at the zero byte in position 2, although the precision of 4 would allow more.
    const char embedded[] = {'a', 'b', '\0', 'c', '\0'};
    EXPECT_EQ(textformat::format("%.4s", embedded), "ab");
}

TEST(FormatArguments, NullCharPointerStopsOutputWithoutError)
{
    const char* null_text = nullptr;
    // Output ends at the null: the "b" behind it is lost as well, and no exception reports it.
    EXPECT_EQ(textformat::format("a%sb", null_text), "a");
    // With a precision the text would be read; a null one must not be.
    EXPECT_EQ(textformat::format("a%.3sb", null_text), "a");
}

TEST(FormatArguments, PointersPrintAddresses)
{
    const char* text = "hello";
    int value = 0;
    const int* ptr = &value;
    std::ostringstream expected_text;
    // The form of a printed address is up to the library, so the expected text is made by a stream
    // and not written by hand. The cast is needed for text, which a stream would otherwise print
    // as characters.
    expected_text << static_cast<const void*>(text);
    std::ostringstream expected_ptr;
    expected_ptr << static_cast<const void*>(ptr);
    EXPECT_EQ(textformat::format("%p", text), expected_text.str());
    EXPECT_EQ(textformat::format("%s", ptr), expected_ptr.str());
    EXPECT_EQ(textformat::format("%p", ptr), expected_ptr.str());
}

TEST(FormatArguments, QuotedText)
{
    const std::string text = "say \"hi\" & go";
    // The escape character is "&", so it stands before each inner quote and before itself.
    EXPECT_EQ(textformat::format("%s", std::quoted(text, '"', '&')), "\"say &\"hi&\" && go\"");
    // The precision counts characters of the quoted form, so the opening quote uses one of the
    // four.
    EXPECT_EQ(textformat::format("%.4s", std::quoted(text, '"', '&')), "\"say");
}

TEST(FormatArguments, AtomicsAndEnumerations)
{
    const std::atomic<int> ai{-3};
    const std::atomic<unsigned long long> au{ULLONG_MAX};
    EXPECT_EQ(textformat::format("%d %u", ai, au), "-3 18446744073709551615");
    // The atomic is read for its value, and a width of -3 means left alignment in three columns.
    EXPECT_EQ(textformat::format("%*d|", ai, 1), "1  |");
    EXPECT_EQ(textformat::format("%d %d", kSmallSeven, kWideBig), "7 4294967301");
    EXPECT_EQ(textformat::format("%*d|", kWideBig, 1), "    1|"); // low 32 bits: 5
}

TEST(FormatArguments, TranslatableLiteralPrintsItsTranslation)
{
    const TranslationHook hook = [](const char* text) { return std::string{"T:"} + text; };
    const util::TranslatableLiteral translated{"msg", &hook};
    const util::TranslatableLiteral plain{"msg", nullptr};
    // Width and precision apply to the text after translation: "T:msg" is cut to "T:m". A null
    // hook leaves the message as it is.
    EXPECT_EQ(textformat::format("%s|%6s|%.3s", translated, plain, translated), "T:msg|   msg|T:m");
    EXPECT_EQ(textformat::format("%s", _("marked")), "marked");
}

TEST(FormatBilingual, EqualTextsWithoutHook)
{
    // The pattern is rendered once for each language. With no hook installed the two results are
    // the same.
    const bilingual_str out = textformat::FormatBilingual(_("Cannot open %s (%d)"), std::string{"x.dat"}, 5);
    EXPECT_EQ(out.untranslated, "Cannot open x.dat (5)");
    EXPECT_EQ(out.translated, "Cannot open x.dat (5)");
}

TEST(FormatBilingual, MessageArgumentsContributeTheMatchingText)
{
    // A pattern is built at compile time, so its hook must have static storage.
    static const TranslationHook hook = [](const char* text) { return std::string{"<"} + text + ">"; };
    // The hook turns the pattern into "<%s: %d>". Each rendering takes the argument's text of the
    // same kind, while the plain 3 is used in both.
    const util::BilingualPattern<2> pattern{util::TranslatableLiteral{"%s: %d", &hook}};
    const bilingual_str reason{"disk full", "disque plein"};
    const bilingual_str out = textformat::FormatBilingual(pattern, reason, 3);
    EXPECT_EQ(out.untranslated, "disk full: 3");
    EXPECT_EQ(out.translated, "<disque plein: 3>");
}

TEST(FormatBilingual, BadTranslationRaisesAfterTheUntranslatedText)
{
    static int calls = 0;
    static const TranslationHook hook = [](const char*) {
        ++calls;
        return std::string{"%s %s"};
    };
    // The count of 1 matches the source text "%s". The hook's "%s %s" becomes known only at run
    // time, so its extra specifier is found when the translation is rendered.
    const util::BilingualPattern<1> pattern{util::TranslatableLiteral{"%s", &hook}};
    try {
        textformat::FormatBilingual(pattern, 1);
        FAIL() << "no error";
    } catch (const textformat::format_error& e) {
        EXPECT_STREQ(e.what(), "textformat: Too many conversion specifiers in format string");
    }
    // The hook was asked for the translation exactly once, even though the call failed.
    EXPECT_EQ(calls, 1);
}

TEST(ToStringTest, IgnoresTheGlobalLocale)
{
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        // Grouping sizes are character values, so "\3" means groups of three and is not the digit
        // 3.
        std::string do_grouping() const override { return "\3"; }
    };
    // The new locale takes ownership of the facet, so nothing here deletes it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    std::ostringstream grouped; // a stream made now takes the grouping locale
    // This is the control: it shows that the grouping locale is in force, without which the checks
    // below would prove nothing.
    grouped << 1000000;
    EXPECT_EQ(grouped.str(), "1,000,000");
    EXPECT_EQ(ToString(-5), "-5");
    EXPECT_EQ(ToString(1000000), "1000000");
    EXPECT_EQ(ToString(4000000000u), "4000000000");
    EXPECT_EQ(ToString(static_cast<long long>(LLONG_MIN)), "-9223372036854775808");
    // Later tests in the process would otherwise get grouped numbers. The checks above use EXPECT,
    // so a failure among them still reaches this line.
    std::locale::global(previous);
}

namespace {
//! Writes itself through textformat: a call made while the thread's own call is rendering.
struct SelfFormatting {
    int value;
};
std::ostream& operator<<(std::ostream& out, const SelfFormatting& item)
{
    // The inner call finishes its own text before the outer stream receives it as one string.
    return out << textformat::format("<%05d|%x>", item.value, item.value);
}
} // namespace

TEST(FormatEngine, ACallInsideAnotherOnTheSameThreadRendersApart)
{
    // If the inner call shared the outer one's buffer or flags, "a=" could be lost or repeated, or
    // the hex setting could carry over to what follows.
    EXPECT_EQ(textformat::format("a=%s b=%s end", SelfFormatting{42}, SelfFormatting{255}),
              "a=<00042|2a> b=<00255|ff> end");
    EXPECT_EQ(textformat::format("%d", 7), "7");
}

TEST(FormatEngine, AFailedCallLeavesNothingForTheNextOne)
{
    // The failing directive set hex, a width and a fill before the error; the next call starts from defaults.
    EXPECT_EQ(FormatErrorOf("%#08x %s", 10), "textformat: Too many conversion specifiers in format string");
    // Leftover hex would show here as "a" in place of 10.
    EXPECT_EQ(RuntimeFormat("%s|%d|%5.1f", "x", 10, 2.5), "x|10|  2.5");
}

TEST(FormatEngine, TheGlobalLocaleDoesNotReachTheText)
{
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    // Both levels are covered: the outer %d and the nested call each print 1000000 without commas.
    EXPECT_EQ(textformat::format("%d %s", 1000000, SelfFormatting{1000000}), "1000000 <1000000|f4240>");
    std::locale::global(previous);
}
