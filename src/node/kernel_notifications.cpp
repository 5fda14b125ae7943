/*
 * Passes validation's events on to the rest of the node. Tip, header and progress events go out
 * through g_node_ui_signals, and warnings go to the shared store and from there to the alert
 * commands. Errors end in AbortNode. ReadKernelNotificationOptions has to run before events
 * arrive, since they read its fields without a lock.
 */
#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <logging.h>
#include <node/abort.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <common/run_command.h>
#include <util/string.h>
#include <util/strencodings.h>

#include <string_view>
#include <thread>

namespace node {

kernel::InterruptResult KernelNotifications::blockTip(SynchronizationState state, const CBlockIndex& index)
{
    {
        std::lock_guard<std::mutex> lock{m_tip_block_mutex};
        // Written under the mutex before the notification, so a woken waiter reads the new hash.
        m_tip_block = index.GetBlockHash();
        m_tip_block_cv.notify_all();
    }
    // Sent after the mutex is released, so a listener may lock it to read the tip.
    g_node_ui_signals.NotifyBlockTip(state, &index);
    // Any non-zero stop height counts: the node stops at that height and at every tip processed after it.
    if (m_stop_at_height != 0 && index.nHeight >= m_stop_at_height) {
        // An unset request function counts as a failed request; validation is interrupted either
        // way.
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
    g_node_ui_signals.NotifyHeaderTip(state, height, timestamp, presync);
}

void KernelNotifications::ReportProgress(const bilingual_str& title, int32_t progress_percent, bool resume_possible)
{
    g_node_ui_signals.ShowProgress(title.translated, progress_percent, resume_possible);
}

void KernelNotifications::SetWarning(KernelWarningKind kind, const bilingual_str& message, bool replace)
{
    if (!m_warnings.Set(kind, message, replace)) return;
    for (const std::string& command : AlertNotifyCommandLines(m_alert_commands, message.untranslated)) {
        // Detached, so validation does not wait for the command. The thread holds its own copy of
        // the string, which outlives this loop.
        std::thread(&runCommand, command).detach();
    }
}

std::vector<std::string> AlertNotifyCommandLines(const std::vector<std::string>& commands, const std::string& message)
{
    // Only harmless characters reach the shell, and the quotes keep the text one argument.
    std::string safe;
    for (const char c : message) {
        const bool alnum{(c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')};
        // Drops quotes, backslashes, dollar signs and backquotes, among others: a"$(b) becomes
        // a(b).
        if (alnum || std::string_view{" .,;-_/:?@()"}.find(c) != std::string_view::npos) safe += c;
    }
    const std::string quoted{"\"" + safe + "\""};
    std::vector<std::string> lines;
    lines.reserve(commands.size());
    for (const std::string& command : commands) {
        std::string line{command};
        // A literal replacement: nothing in the alert text is read as a replacement pattern.
        ReplaceAllRegexLiteral(line, "%s", quoted);
        lines.push_back(std::move(line));
    }
    return lines;
}

void KernelNotifications::ClearWarning(KernelWarningKind kind)
{
    m_warnings.Unset(kind);
}

void KernelNotifications::ReportFlushError(const bilingual_str& message)
{
    AbortNode(m_shutdown_request, m_exit_status, message, &m_warnings, m_args);
}

void KernelNotifications::ReportFatalError(const bilingual_str& message)
{
    // With the flag off, an empty function is passed, so AbortNode has no shutdown to request but
    // still gets the message and exit status.
    AbortNode(m_shutdown_on_fatal_error ? m_shutdown_request : std::function<bool()>{}, m_exit_status, message,
              &m_warnings, m_args);
}

void ReadKernelNotificationOptions(const ArgsManager& args, KernelNotifications& notifications)
{
    // Without the option, the height keeps its current value.
    if (const auto value{args.GetOptionalInt("-stopatheight")}) notifications.m_stop_at_height = int32_t(*value);
    notifications.m_alert_commands = args.GetStringList("-alertnotify");
    notifications.m_args = &args;
}

} // namespace node
