/*
 * Pins the exact wording of messages shown to users, and the parsing of fee estimate mode names.
 */
#include <common/messages.h>

#include <gtest/gtest.h>

using namespace common;

TEST(CommonMessages, FeeModesAndReasons)
{
    EXPECT_EQ(FeeReasonToText(FeeReasonCode::HalfTarget60), "Half Target 60% Threshold");
    // A value outside the enumeration's named codes falls back to "Unknown".
    EXPECT_EQ(FeeReasonToText(static_cast<FeeReasonCode>(9)), "Unknown");
    // Starts at a value that neither successful parse yields, so each of them must visibly change
    // it.
    FeeEstimateMode mode = FeeEstimateMode::Conservative;
    EXPECT_TRUE(ParseFeeEstimateMode("Unset", mode));
    EXPECT_EQ(mode, FeeEstimateMode::Unset);
    EXPECT_TRUE(ParseFeeEstimateMode("ECONOMICAL", mode));
    EXPECT_EQ(mode, FeeEstimateMode::Economical);
    // Letter case is ignored, but blanks are not trimmed and empty text is no mode. A failed parse
    // leaves the variable as it was.
    EXPECT_FALSE(ParseFeeEstimateMode("", mode));
    EXPECT_FALSE(ParseFeeEstimateMode(" economical", mode));
    EXPECT_EQ(mode, FeeEstimateMode::Economical);
    EXPECT_TRUE(DescribeFeeModes("economical").starts_with("unset, economical, conservative \nunset means no mode set (economical). \n"));
    EXPECT_EQ(InvalidFeeModeMessage(), "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
}

TEST(CommonMessages, OptionAndErrorTexts)
{
    EXPECT_EQ(InvalidPortMessage("port", "x").untranslated, "Invalid port specified in port: 'x'");
    EXPECT_EQ(InvalidAmountMessage("maxtxfee", "x").untranslated, "Invalid amount for -maxtxfee=<amount>: 'x'");
    EXPECT_EQ(UnresolvableAddressMessage("bind", "h").translated, "Cannot resolve -bind address: 'h'");
    // The option name is passed with its dash here, while InvalidAmountMessage and
    // UnresolvableAddressMessage add the dash themselves.
    EXPECT_EQ(OptionTooHighWarning("-dbcache").untranslated, "-dbcache is set very high!");
    EXPECT_EQ(TransactionErrorText(TransactionErrorCode::MaxBurnExceeded).untranslated,
              "Unspendable output exceeds maximum configured by user (maxburnamount)");
    EXPECT_EQ(PsbtErrorText(PsbtErrorCode::UnsupportedPsbt).translated, "Signer does not support PSBT");
}
