// The node's UI signals: the one channel through which start-up code and running components tell a
// user interface about messages, questions, progress and changes of state, without knowing whether
// an interface is attached. Handlers run synchronously on the emitting thread, in connection order;
// emitters call them only after releasing their own locks. Connecting and disconnecting are safe
// against concurrent emission (each signal has its own mutex); this unit takes no lock of its own.

#ifndef ORRINDEL_NODE_UI_SIGNALS_H
#define ORRINDEL_NODE_UI_SIGNALS_H

#include <kernel/notifications_interface.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class CBlockIndex;

/** The style word of a message box or question: a set of these bits. */
enum MessageBoxStyle : uint32_t {
    STYLE_WARNING_ICON = 0x1,
    STYLE_ERROR_ICON = 0x2,            //!< with neither icon bit the message is informational
    STYLE_OK_BUTTON = 0x400,
    STYLE_DECLINE_BUTTON = 0x40000,    //!< the second, declining button of a question
    STYLE_MODAL = 0x10000000,
    STYLE_NO_LOG = 0x40000000,         //!< never written to a log; handlers strip it first
    STYLE_WARNING = STYLE_WARNING_ICON | STYLE_OK_BUTTON | STYLE_MODAL, //!< 0x10000401, init warnings
    STYLE_ERROR = STYLE_ERROR_ICON | STYLE_OK_BUTTON | STYLE_MODAL,     //!< 0x10000402, init errors
};

/**
 * The public face of the node's twelve UI signals; stateless (the signals live in this unit).
 * Every emitter and connector goes through g_node_ui_signals. Each emit operation is named as its
 * signal; each connect operation attaches the function at the back of the signal's handler list
 * and returns the connection: dropping the connection leaves the handler attached, only
 * disconnect() removes it. An exception thrown by a handler reaches the emitter.
 */
class NodeUISignals
{
public:
    using MessageBoxFn = std::function<bool(const bilingual_str& message, const std::string& caption, unsigned int style)>;
    using QuestionFn = std::function<bool(const bilingual_str& message, const std::string& noninteractive_message,
                                          const std::string& caption, unsigned int style)>;
    using InitMessageFn = std::function<void(const std::string& message)>;
    using InitWalletFn = std::function<void()>;
    using NotifyNumConnectionsChangedFn = std::function<void(int new_num_connections)>;
    using NotifyNetworkActiveChangedFn = std::function<void(bool network_active)>;
    using NotifyLocalAddressesChangedFn = std::function<void()>;
    using NotifyAlertChangedFn = std::function<void()>;
    using ShowProgressFn = std::function<void(const std::string& title, int percent, bool resume_possible)>;
    using NotifyBlockTipFn = std::function<void(SynchronizationState state, const CBlockIndex* tip)>;
    using NotifyHeaderTipFn = std::function<void(SynchronizationState state, int64_t height, int64_t timestamp,
                                                 bool presync)>;
    using BannedListChangedFn = std::function<void()>;

    /** The last handler's answer; false when no handler is connected. */
    bool ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style) const;
    /** As ThreadSafeMessageBox, but nothing when no handler is connected (so the caller can keep the message). */
    std::optional<bool> TryThreadSafeMessageBox(const bilingual_str& message, const std::string& caption,
                                                unsigned int style) const;
    /** The last handler's answer (true: accepted); false when no handler is connected. */
    bool ThreadSafeQuestion(const bilingual_str& message, const std::string& noninteractive_message,
                            const std::string& caption, unsigned int style) const;
    void InitMessage(const std::string& message) const;
    void InitWallet() const;
    void NotifyNumConnectionsChanged(int new_num_connections) const;
    void NotifyNetworkActiveChanged(bool network_active) const;
    void NotifyLocalAddressesChanged() const;
    void NotifyAlertChanged() const;
    void ShowProgress(const std::string& title, int percent, bool resume_possible) const;
    void NotifyBlockTip(SynchronizationState state, const CBlockIndex* tip) const;
    void NotifyHeaderTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) const;
    void BannedListChanged() const;

    boost::signals2::connection ConnectThreadSafeMessageBox(MessageBoxFn fn) const;
    boost::signals2::connection ConnectThreadSafeQuestion(QuestionFn fn) const;
    boost::signals2::connection ConnectInitMessage(InitMessageFn fn) const;
    boost::signals2::connection ConnectInitWallet(InitWalletFn fn) const;
    boost::signals2::connection ConnectNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) const;
    boost::signals2::connection ConnectNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) const;
    boost::signals2::connection ConnectNotifyLocalAddressesChanged(NotifyLocalAddressesChangedFn fn) const;
    boost::signals2::connection ConnectNotifyAlertChanged(NotifyAlertChangedFn fn) const;
    boost::signals2::connection ConnectShowProgress(ShowProgressFn fn) const;
    boost::signals2::connection ConnectNotifyBlockTip(NotifyBlockTipFn fn) const;
    boost::signals2::connection ConnectNotifyHeaderTip(NotifyHeaderTipFn fn) const;
    boost::signals2::connection ConnectBannedListChanged(BannedListChangedFn fn) const;
};

/** The process-wide UI signals, valid from static initialisation to process exit. */
extern const NodeUISignals g_node_ui_signals;

#endif // ORRINDEL_NODE_UI_SIGNALS_H
