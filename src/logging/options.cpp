/*
 * Turns raw option values into calls on the logger, which itself judges the names, so this code
 * keeps no list of categories or levels. The logger also supplies the names shown in the error
 * messages and help texts.
 */
#include <logging/options.h>

#include <logging.h>
#include <textformat.h>
#include <util/translation.h>

#include <algorithm>

namespace VNLog {

bool g_log_ip_addresses{false};

util::Result<void> ApplyLogCategories(Logger& logger, const std::vector<std::string>& debug,
                                      const std::vector<std::string>& debug_exclude)
{
    // The reverse search finds the last "0" or "none", and base() points just past it. For {"net",
    // "0", "rpc"} that is "rpc", so NET is skipped; with no match base() is begin() and the whole
    // list applies.
    const auto last_none{std::find_if(debug.rbegin(), debug.rend(),
                                      [](const std::string& v) { return v == "0" || v == "none"; })};
    // Skipped values are not looked up, so an unknown name before the last "0" or "none" raises no
    // error.
    for (auto it{last_none.base()}; it != debug.end(); ++it) {
        if (!logger.EnableCategoryByName(*it)) {
            return util::ResultError{textformat::FormatBilingual(_("Unsupported logging category %s=%s."), "-debug", *it)};
        }
    }
    for (const std::string& value : debug_exclude) {
        if (!logger.DisableCategoryByName(value)) {
            return util::ResultError{
                textformat::FormatBilingual(_("Unsupported logging category %s=%s."), "-debugexclude", value)};
        }
    }
    return {};
}

util::Result<void> ApplyLogLevels(Logger& logger, const std::vector<std::string>& levels)
{
    for (const std::string& value : levels) {
        // A category name has at least three characters, so a colon before the fourth one cannot
        // separate a category from a level.
        if (value.size() <= 3 || value.find(':', 3) == std::string::npos) {
            // A value such as "a:b" lands here too and is refused as a global level.
            if (!logger.SetDefaultLevelByName(value)) {
                return util::ResultError{textformat::FormatBilingual(
                    _("Unsupported global logging level %s=%s. Valid values: %s."), "-loglevel", value,
                    logger.ListLevelNames())};
            }
            continue;
        }
        // Starting with one empty part gives one part more than there are colons: "net:trace"
        // yields two, while "net:trace:x" yields three and is refused before the logger is asked.
        std::vector<std::string> parts{""};
        for (const char c : value) {
            if (c == ':') {
                parts.emplace_back();
            } else {
                parts.back().push_back(c);
            }
        }
        if (parts.size() != 2 || !logger.SetCategoryLevelByName(parts[0], parts[1])) {
            return util::ResultError{textformat::FormatBilingual(
                _("Unsupported category-specific logging level %1$s=%2$s. Expected %1$s=<category>:<loglevel>. "
                  "Valid categories: %3$s. Valid loglevels: %4$s."),
                "-loglevel", value, logger.ListCategoryNames(), logger.ListLevelNames())};
        }
    }
    return {};
}

std::string DebugOptionHelp(const Logger& logger)
{
    return "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If <category> is "
           "not supplied or if <category> is 1 or \"all\", output all debug logging. If <category> is 0 or \"none\", "
           "any other categories are ignored. Other valid values for <category> are: " +
           logger.ListCategoryNames() + ". This option can be specified multiple times to output multiple categories.";
}

std::string LogLevelOptionHelp(const Logger& logger)
{
    // The default shown is the fixed Debug level, not the logger's current setting.
    return textformat::format(
        "Set the global or per-category severity level for logging categories enabled with the -debug "
        "configuration option or the logging RPC. Possible values are %s (default=%s). The following levels are "
        "always logged: error, warning, info. If <category>:<level> is supplied, the setting will override the "
        "global one and may be specified multiple times to set multiple category-specific levels. <category> can "
        "be: %s.",
        logger.ListLevelNames(), LevelName(Level::Debug), logger.ListCategoryNames());
}

} // namespace VNLog
