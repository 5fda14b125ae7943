#include <util/moneystr.h>

#include <textformat.h>
#include <util/strencodings.h>
#include <util/string.h>

std::optional<CAmount> ParseAmount(std::string_view str)
{
    // A NUL would end the text for a C reader but not for this one; refuse it outright.
    if (str.find('\0') != std::string_view::npos) return std::nullopt;
    str = TrimStringView(str);
    if (str.empty()) return std::nullopt;

    size_t pos = 0;
    while (pos < str.size() && IsDigit(str[pos])) ++pos;
    const std::string_view whole = str.substr(0, pos);
    CAmount units = 0;
    if (pos < str.size() && str[pos] == '.') {
        ++pos;
        for (CAmount weight = COIN / 10; weight > 0 && pos < str.size() && IsDigit(str[pos]); weight /= 10, ++pos) {
            units += weight * (str[pos] - '0');
        }
    }
    if (pos != str.size()) return std::nullopt; // a sign, an exponent, a ninth decimal, inner space...
    if (whole.size() > 10) return std::nullopt; // keeps whole * COIN far from overflow
    const CAmount amount = ParseTrimmedInteger<int64_t>(whole) * COIN + units;
    if (!MoneyRange(amount)) return std::nullopt;
    return amount;
}

std::string FormatAmount(CAmount n)
{
    // Truncating division and remainder; negating both is exact even for the 64-bit minimum.
    const bool negative = n < 0;
    int64_t quotient = n / COIN;
    int64_t remainder = n % COIN;
    if (negative) {
        quotient = -quotient;
        remainder = -remainder;
    }
    std::string str = textformat::format("%d.%08d", quotient, remainder);
    // Drop trailing zeros of the fraction, but keep at least two digits.
    while (str.size() >= 3 && str.back() == '0' && IsDigit(str[str.size() - 3])) str.pop_back();
    if (negative) str.insert(str.begin(), '-');
    return str;
}
