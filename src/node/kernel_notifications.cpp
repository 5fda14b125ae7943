#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <logging.h>
#include <node/abort.h>
#include <node/warnings.h>

namespace node {

kernel::InterruptResult KernelNotifications::blockTip(SynchronizationState state, const CBlockIndex& index)
{
    {
        std::lock_guard<std::mutex> lock{m_tip_block_mutex};
        m_tip_block = index.GetBlockHash();
        m_tip_block_cv.notify_all();
    }
    // Any non-zero stop height counts: the node stops at that height and at every tip processed after it.
    if (m_stop_at_height != 0 && index.nHeight >= m_stop_at_height) {
        if (!m_shutdown_request || !m_shutdown_request()) {
            LogError("Failed to send shutdown signal after reaching stop height\n");
        }
        return kernel::Interrupted{};
    }
    return {};
}

void KernelNotifications::HeaderTipChanged(SynchronizationState state, int64_t height, int64_t timestamp,
                                           bool presync)
{
    // Presented by the user interface, which this node does not have.
}

void KernelNotifications::ReportProgress(const bilingual_str& title, int32_t progress_percent, bool resume_possible)
{
    // Presented by the user interface, which this node does not have.
}

void KernelNotifications::SetWarning(KernelWarningKind kind, const bilingual_str& message, bool replace)
{
    m_warnings.Set(kind, message, replace);
}

void KernelNotifications::ClearWarning(KernelWarningKind kind)
{
    m_warnings.Unset(kind);
}

void KernelNotifications::ReportFlushError(const bilingual_str& message)
{
    AbortNode(m_shutdown_request, m_exit_status, message, &m_warnings);
}

void KernelNotifications::ReportFatalError(const bilingual_str& message)
{
    AbortNode(m_shutdown_on_fatal_error ? m_shutdown_request : std::function<bool()>{}, m_exit_status, message,
              &m_warnings);
}

void ReadKernelNotificationOptions(const ArgsManager& args, KernelNotifications& notifications)
{
    if (const auto value{args.GetOptionalInt("-stopatheight")}) notifications.m_stop_at_height = int32_t(*value);
}

} // namespace node
