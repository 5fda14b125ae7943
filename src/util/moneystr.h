#ifndef ORRINDEL_UTIL_MONEYSTR_H
#define ORRINDEL_UTIL_MONEYSTR_H

// Coin amounts as decimal text. Pure and thread-safe.

#include <consensus/amount.h>

#include <optional>
#include <string>
#include <string_view>

/**
 * Decimal coin text to an amount: whitespace-trimmed, at most 10 whole-number digits and 8
 * fraction digits, no sign or exponent, within MoneyRange. Absent otherwise.
 */
std::optional<CAmount> ParseAmount(std::string_view str);

/** An amount as coins with at least two and at most eight fraction digits, e.g. "1.50". */
std::string FormatAmount(CAmount n);

#endif // ORRINDEL_UTIL_MONEYSTR_H
