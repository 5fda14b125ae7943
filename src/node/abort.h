#ifndef ORRINDEL_NODE_ABORT_H
#define ORRINDEL_NODE_ABORT_H

#include <util/translation.h>

#include <atomic>
#include <cstdint>
#include <functional>

class ArgsManager;

namespace node {

class Warnings;

/** The fatal error of a write that the disk has no room for, and the refusal of a block for lack of room. */
inline constexpr const char* DISK_SPACE_TOO_LOW{"Disk space is too low!"};

/**
 * The stop of a node short of disk space, as the periodic disk check and a failed index write make it: when the
 * data directory or the blocks directory of `args` has less than MIN_DISK_SPACE_RUNNING_MARGIN (plus the reserve) free,
 * logs "Shutting down due to lack of disk space!", stores exit status 1, shows "Disk space is too low!" as an
 * error, calls `shutdown_request` and returns true; otherwise does nothing and returns false. Any thread.
 */
bool StopIfLowOnDiskSpace(const ArgsManager& args, const std::function<bool()>& shutdown_request,
                          std::atomic<int>& exit_status);

/**
 * The node's reaction to a flush or fatal error: raises the message as the internal-error warning (when `warnings`
 * is given; an existing one stays), shows "A fatal internal error occurred, see <debug log> for details: <message>"
 * as an initialisation error (DISK_SPACE_TOO_LOW is shown as it is), stores exit status 1 and calls `shutdown_request` when it is not empty, logging
 * "Failed to send shutdown signal" when the request fails. May be called from any thread.
 */
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings);

/** AbortNode for a stop whose cause the operator mends (a full disk): the message is shown as it is, with no word
 *  of an internal error. */
void StopNodeForOperator(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
                         const bilingual_str& message, Warnings* warnings);

} // namespace node

#endif // ORRINDEL_NODE_ABORT_H
