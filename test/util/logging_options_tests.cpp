/*
 * Checks how lists of debug, exclusion and log-level option values become logger settings or error
 * texts. The tests build their own Logger objects, hand them to ApplyLogCategories and
 * ApplyLogLevels, then read the category mask and default level back, or the message out of the
 * failed result. A category list is worked through in order and stops at its first bad value, so
 * what was set before the failure is checked too.
 */
#include <logging/options.h>

#include <logging.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace VNLog;

namespace {
std::string ErrorText(const util::Result<void>& result)
{
    return util::ResultErrorText(result).untranslated;
}
} // namespace

TEST(LogOptions, DebugValuesAfterTheLastNoneCount)
{
    struct Case {
        std::vector<std::string> debug;
        std::vector<std::string> exclude;
        uint64_t enabled;
    };
    // The last "none" or "0" discards what came before it: net, none, tor leaves TOR alone.
    // Exclusions are taken off afterwards, so net and tor minus tor gives NET.
    const std::vector<Case> table{
        {{"net", "none", "tor"}, {}, TOR},
        {{"net", "none"}, {}, 0},
        {{"0", "net"}, {}, NET},
        {{""}, {}, ALL},
        {{"1"}, {}, ALL},
        {{"all"}, {"net"}, ALL & ~uint64_t{NET}},
        {{"net", "tor"}, {"tor"}, NET},
    };
    for (const auto& c : table) {
        // A fresh logger per row, so bits set by one row cannot show up in the next.
        Logger logger;
        EXPECT_TRUE(ApplyLogCategories(logger, c.debug, c.exclude));
        EXPECT_EQ(logger.m_enabled_categories.load(), c.enabled);
    }
}

TEST(LogOptions, UnknownCategoriesFailAfterApplyingEarlierOnes)
{
    Logger logger;
    const auto bad_debug{ApplyLogCategories(logger, {"net", "nope", "tor"}, {})};
    ASSERT_FALSE(bad_debug);
    EXPECT_EQ(ErrorText(bad_debug), "Unsupported logging category -debug=nope.");
    // The list stopped at "nope": net had been applied already, tor was not reached.
    EXPECT_EQ(logger.m_enabled_categories.load(), uint64_t{NET});

    const auto bad_exclude{ApplyLogCategories(logger, {}, {"none"})};
    ASSERT_FALSE(bad_exclude);
    EXPECT_EQ(ErrorText(bad_exclude), "Unsupported logging category -debugexclude=none.")
        << "none is special for -debug only";
}

TEST(LogOptions, LevelValues)
{
    Logger logger;
    ASSERT_TRUE(ApplyLogLevels(logger, {"info", "net:trace"}));
    EXPECT_EQ(logger.m_default_level.load(), Level::Info);
    // A level entry does not switch its category on, so NET has to be enabled before a trace line
    // can pass.
    logger.EnableCategoryFlags(NET);
    EXPECT_TRUE(logger.IsCategoryLevelEnabled(NET, Level::Trace));

    const std::string global_error{
        "Unsupported global logging level -loglevel=%s. Valid values: info, debug, trace."};
    const std::string category_error{
        "Unsupported category-specific logging level -loglevel=%s. Expected -loglevel=<category>:<loglevel>. Valid "
        "categories: " + logger.ListCategoryNames() + ". Valid loglevels: info, debug, trace."};
    const std::vector<std::pair<std::string, std::string>> bad{
        {"warning", global_error},
        {"qt:debug", global_error}, // the colon is the third character: read as a global level
        {"net:", category_error},
        {"a:b:c", category_error},
        {"net:error", category_error},
        {"nett:debug", category_error},
    };
    for (const auto& [value, pattern] : bad) {
        const auto result{ApplyLogLevels(logger, {value})};
        ASSERT_FALSE(result) << value;
        std::string expected{pattern};
        // Puts the tried value in place of the two characters "%s", as the messages quote it back.
        expected.replace(expected.find("%s"), 2, value);
        EXPECT_EQ(ErrorText(result), expected);
    }
    EXPECT_EQ(logger.m_default_level.load(), Level::Info) << "failed values change nothing";
}

TEST(LogOptions, HelpTextsListCategoriesAndLevels)
{
    Logger logger;
    const std::string debug_help{DebugOptionHelp(logger)};
    EXPECT_NE(debug_help.find("Other valid values for <category> are: addrman, bench, blockstorage,"), std::string::npos);
    const std::string end{"zmq. This option can be specified multiple times to output multiple categories."};
    // The category list is sorted and zmq comes last, so comparing the tail also shows that
    // nothing follows the closing sentence.
    EXPECT_EQ(debug_help.substr(debug_help.size() - end.size()), end);
    EXPECT_NE(LogLevelOptionHelp(logger).find("Possible values are info, debug, trace (default=debug)."),
              std::string::npos);
}
