// The node's receiver of validation's notifications.

#ifndef ORRINDEL_NODE_KERNEL_NOTIFICATIONS_H
#define ORRINDEL_NODE_KERNEL_NOTIFICATIONS_H

#include <kernel/notifications_interface.h>
#include <uint256.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace node {

class Warnings;

/**
 * Turns validation's notifications into node behaviour: remembers the tip and wakes its waiters, stops at the
 * height given by "-stopatheight", keeps the kernel warnings in the node's warnings store, and turns flush and
 * fatal errors into an orderly shutdown through AbortNode.
 *
 * Owned by the node context; the three references point into that context and must outlive this object.
 * Thread safety: m_tip_block_mutex guards the tip hash; everything else is written once at start-up.
 */
class KernelNotifications : public kernel::Notifications
{
public:
    KernelNotifications(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
                        Warnings& warnings)
        : m_shutdown_request{shutdown_request}, m_exit_status{exit_status}, m_warnings{warnings}
    {
    }

    /** Records the tip and wakes the tip waiters; at or past the stop height requests a shutdown and answers
     *  interrupted. */
    kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index) override;
    void HeaderTipChanged(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override;
    void ReportProgress(const bilingual_str& title, int32_t progress_percent, bool resume_possible) override;
    void SetWarning(KernelWarningKind kind, const bilingual_str& message, bool replace) override;
    void ClearWarning(KernelWarningKind kind) override;
    /** Always requests a shutdown. */
    void ReportFlushError(const bilingual_str& message) override;
    /** Requests a shutdown only while m_shutdown_on_fatal_error is set. */
    void ReportFatalError(const bilingual_str& message) override;

    /** The hash of the last tip passed to blockTip, if any. The caller holds m_tip_block_mutex. */
    std::optional<uint256> tipBlockHash() const { return m_tip_block; }

    int32_t m_stop_at_height{0}; //!< 0: no stop height; set at start-up from "-stopatheight"
    //! The "-alertnotify" commands, run (each on a detached thread) whenever a kernel warning is newly stored.
    std::vector<std::string> m_alert_commands;
    bool m_shutdown_on_fatal_error{true};
    //! The node's arguments, set at start-up: a stop names the directory that is out of room (AbortNode).
    const ArgsManager* m_args{nullptr};

    /** Waiters lock this, read tipBlockHash and wait on m_tip_block_cv, which is notified on every tip. */
    std::mutex m_tip_block_mutex;
    std::condition_variable m_tip_block_cv;

private:
    const std::function<bool()>& m_shutdown_request;
    std::atomic<int>& m_exit_status;
    Warnings& m_warnings;
    std::optional<uint256> m_tip_block; // guarded by m_tip_block_mutex
};

/**
 * The command lines "-alertnotify" runs for a warning: every "%s" of each command becomes the warning's text,
 * reduced to letters, digits and " .,;-_/:?@()" and put in double quotes.
 */
std::vector<std::string> AlertNotifyCommandLines(const std::vector<std::string>& commands, const std::string& message);

/** Reads "-stopatheight" into the stop height (without a value it stays 0) and the "-alertnotify" commands, and
 *  keeps `args` (which must outlive the notifications) for the stops that name a directory out of room. */
void ReadKernelNotificationOptions(const ArgsManager& args, KernelNotifications& notifications);

} // namespace node

/** No stop height ("-stopatheight"). */
inline constexpr int32_t DEFAULT_STOPATHEIGHT{0};

#endif // ORRINDEL_NODE_KERNEL_NOTIFICATIONS_H
