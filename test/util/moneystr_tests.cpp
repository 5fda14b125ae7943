/*
 * Checks the conversion between decimal coin texts and integer amounts, where one coin is
 * 100000000 units, in each direction and then as a round trip.
 */
#include <util/moneystr.h>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

TEST(ParseAmount, AcceptedTexts)
{
    const std::pair<const char*, CAmount> cases[] = {
        {"1", 100000000}, {"1.", 100000000}, {".", 0}, {" 12.5 ", 1250000000}, {"0.00000001", 1},
        {"21000000", 2100000000000000}, {"0", 0}, {"\t0.1\n", 10000000}, {"0000000001.00000000", 100000000},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseAmount(text), expected) << "'" << text << "'";
}

TEST(ParseAmount, RejectedTexts)
{
    // Among these are nine decimals, one unit above the accepted 21000000, and signs or exponents.
    for (const char* bad : {"0.000000001", "21000000.00000001", "12345678901", "1 2", "-1", "+1", "1e8", "0x10",
                            "1.2.3", "", " ", "1,5", "9999999999"}) {
        EXPECT_EQ(ParseAmount(bad), std::nullopt) << "'" << bad << "'";
    }
    // The explicit length keeps the NUL; without it the string would be "1", which is accepted.
    EXPECT_EQ(ParseAmount(std::string("1\0", 2)), std::nullopt) << "an embedded NUL";
    // The literal is split because "\01" would be read as a single octal escape.
    EXPECT_EQ(ParseAmount(std::string("\0" "1", 2)), std::nullopt);
}

TEST(FormatAmount, KeepsTwoToEightDecimals)
{
    // Trailing zeros go only down to two decimals: 10 units are 0.00000010, shown as "0.0000001".
    // The minimum has no positive counterpart in CAmount, so it cannot simply be negated.
    const std::pair<CAmount, const char*> cases[] = {
        {0, "0.00"}, {1, "0.00000001"}, {10, "0.0000001"}, {100000000, "1.00"}, {150000000, "1.50"},
        {123456789, "1.23456789"}, {-150000000, "-1.50"}, {-1, "-0.00000001"}, {2100000000000000, "21000000.00"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
        {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
    };
    for (const auto& [amount, text] : cases) EXPECT_EQ(FormatAmount(amount), text) << amount;
}

TEST(FormatAmount, RoundTripsThroughParseAmount)
{
    // No negative amounts here, since ParseAmount rejects a sign.
    for (const CAmount amount : {CAmount{0}, CAmount{1}, CAmount{99999999}, COIN, 12345 * COIN + 6789, MAX_MONEY}) {
        EXPECT_EQ(ParseAmount(FormatAmount(amount)), amount);
    }
}
