// The logging part of the node's start-up: the logging options, their transfer into the logger
// and the first lines of every run. Start-up calls, in this order: RegisterLoggingOptions (before
// the command line is parsed); ApplyLoggingOptions and LogPackageVersion (after the configuration
// files are read); ApplyLogCategories and then ApplyLogLevels; StartLogging (right after the
// process-id file is written); SetUpLogRateLimiting (once the scheduler thread runs).
//
// Everything here runs on the start-up thread, before other threads log.

#ifndef ORRINDEL_INIT_COMMON_H
#define ORRINDEL_INIT_COMMON_H

#include <logging.h>
#include <util/result.h>

class ArgsManager;
class CScheduler;

namespace init {

//! Registers the thirteen logging options, their flags, groups and help texts.
void RegisterLoggingOptions(ArgsManager& args);

//! Copies the output switches and the debug log path into the logger and sets
//! VNLog::g_log_ip_addresses. A relative "-debuglogfile" lands under the network's data directory;
//! a negated one switches file output off and leaves the path empty. Plain stores, no lock.
void ApplyLoggingOptions(const ArgsManager& args, VNLog::Logger& logger = GetGlobalLogger());

//! Logs the version line.
void LogPackageVersion();

//! Applies "-debug" then "-debugexclude". Fails with the text of the first unknown category;
//! categories applied before it stay applied.
util::Result<void> ApplyLogCategories(const ArgsManager& args, VNLog::Logger& logger = GetGlobalLogger());

//! Applies "-loglevel". Fails with the text of the first bad value; earlier values stay applied.
util::Result<void> ApplyLogLevels(const ArgsManager& args, VNLog::Logger& logger = GetGlobalLogger());

//! Shrinks (unless "-noshrinkdebugfile") and opens the debug log file of the global logger, then
//! logs the start-up time, the data directories, the configuration files and every argument.
//! Returns false after reporting an init error when the file cannot be opened; the logger then
//! stays in its buffering state. Needs the configuration files read and the network selected.
bool StartLogging(const ArgsManager& args);

//! With "-logratelimit" (the default) installs a limiter of 1 MiB per source location and hour
//! in the global logger, its reset task running on `scheduler`; otherwise logs that rate limiting
//! is disabled. `scheduler` must outlive its tasks (the task itself holds only a weak reference).
void SetUpLogRateLimiting(const ArgsManager& args, CScheduler& scheduler);

} // namespace init

#endif // ORRINDEL_INIT_COMMON_H
