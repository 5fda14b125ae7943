// How validation reports to whoever embeds it: tips, headers, progress, warnings and errors it cannot recover
// from.

#ifndef ORRINDEL_KERNEL_NOTIFICATIONS_INTERFACE_H
#define ORRINDEL_KERNEL_NOTIFICATIONS_INTERFACE_H

#include <consensus/validation.h>
#include <util/translation.h>

#include <cstdint>
#include <variant>

class CBlockIndex;

/** Where the node is in its synchronisation, passed with tip notifications. */
enum class SynchronizationState : int32_t {
    INIT_REINDEX = 0,  //!< a reindex is rebuilding the block index
    INIT_DOWNLOAD = 1, //!< initial block download
    POST_INIT = 2,     //!< after initial block download
};

/** The state for an initial-download flag and whether the block files are indexed (the block manager's
 *  m_files_indexed). */
constexpr SynchronizationState GetSynchronizationState(bool initial_download, bool files_indexed)
{
    if (!initial_download) return SynchronizationState::POST_INIT;
    return files_indexed ? SynchronizationState::INIT_DOWNLOAD : SynchronizationState::INIT_REINDEX;
}

/** The kinds of warning validation raises and clears; the node keys its warnings store by them. */
enum class KernelWarningKind : int32_t {
    UNKNOWN_RULES_ACTIVE = 0,    //!< an unknown version bit has become active
    INVALID_CHAIN_AHEAD = 1,     //!< an invalid chain with more work than ours is known
    UNKNOWN_RULES_SIGNALLED = 2, //!< miners signal unknown version bits
    UNKNOWN_BLOCK_VERSION = 3,   //!< blocks with unrecognised versions are being mined
    SOFTWARE_EXPIRY = 4,         //!< the software expires soon or has expired (raised by the node's expiry jobs)
    DISK_SPACE_LOW = 5,          //!< the data or blocks directory has less than twice the disk-space reserve free
};

namespace kernel {

using WarningKind = KernelWarningKind;

/** The interrupted alternative of InterruptResult. */
struct Interrupted {
};

/** What blockTip answers: no interruption (the default) or interrupted, which stops the work in progress. */
using InterruptResult = std::variant<std::monostate, Interrupted>;

inline bool IsInterrupted(const InterruptResult& result) { return std::holds_alternative<Interrupted>(result); }

/**
 * The receiver of validation's notifications. Every operation has an empty default (blockTip answers no
 * interruption), so a receiver that overrides nothing makes each notification a no-op.
 *
 * Notifications run on the thread of the validation code that raises them; blockTip from activation and
 * invalidation runs with cs_main held, so an implementation must not wait there for work that needs cs_main.
 */
class Notifications
{
public:
    virtual ~Notifications() = default;

    /** The tip of the active chain moved to `index`. */
    virtual InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index) { return {}; }
    /** The best header moved, or header pre-synchronisation progressed (`presync`). */
    virtual void HeaderTipChanged(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) {}
    /** Progress of long start-up work (verification, replay). */
    virtual void ReportProgress(const bilingual_str& title, int32_t progress_percent, bool resume_possible) {}
    /** Raises a warning; with `replace` a warning of that kind already set takes the new text, otherwise it stays. */
    virtual void SetWarning(KernelWarningKind kind, const bilingual_str& message, bool replace) {}
    virtual void ClearWarning(KernelWarningKind kind) {}
    /** Writing block or undo files to disk failed. */
    virtual void ReportFlushError(const bilingual_str& message) {}
    /** Validation met a system error it cannot recover from; the caller then fails its own operation. */
    virtual void ReportFatalError(const bilingual_str& message) {}
};

} // namespace kernel

/**
 * Reports a system failure inside validation (unreadable block, failed disk or database write): raises the
 * fatal-error notification, then puts `state` in the error mode (the message's untranslated text becomes the
 * reject reason only if the state was still valid). Answers false, so a check can end with it.
 */
inline bool ReportFatalAndFail(kernel::Notifications& notifications, BlockValidationState& state,
                               const bilingual_str& message)
{
    notifications.ReportFatalError(message);
    return state.MarkError(message.untranslated);
}

#endif // ORRINDEL_KERNEL_NOTIFICATIONS_INTERFACE_H
