// The logging options applied from already-parsed values. Start-up reads "-debug",
// "-debugexclude" and "-loglevel" from the argument manager and passes their values here.

#ifndef ORRINDEL_LOGGING_OPTIONS_H
#define ORRINDEL_LOGGING_OPTIONS_H

#include <util/result.h>

#include <string>
#include <vector>

namespace VNLog {
class Logger;

//! Whether network code may write peer addresses into log lines ("-logips"). Written once at
//! start-up before other threads run.
extern bool g_log_ip_addresses;

//! Applies the values of "-debug" (in order; everything up to the last "0" or "none" is ignored),
//! then those of "-debugexclude", so exclusions win. Fails with "Unsupported logging category
//! %s=%s." on the first unknown name; what was applied before stays applied.
util::Result<void> ApplyLogCategories(Logger& logger, const std::vector<std::string>& debug,
                                      const std::vector<std::string>& debug_exclude);

//! Applies the values of "-loglevel": "<level>" sets the default, "<category>:<level>" one
//! category's. Fails on the first bad value; what was applied before stays applied.
util::Result<void> ApplyLogLevels(Logger& logger, const std::vector<std::string>& levels);

//! Help texts of "-debug" and "-loglevel", which list the categories and levels.
std::string DebugOptionHelp(const Logger& logger);
std::string LogLevelOptionHelp(const Logger& logger);

} // namespace VNLog

#endif // ORRINDEL_LOGGING_OPTIONS_H
