/*
 * Carries node events to whatever user interface handlers are attached, using one signal object
 * per kind of event. An emitting method of NodeUISignals calls its signal in the file-local
 * bundle, which runs the attached handlers before returning; the matching Connect method adds a
 * handler through UISignalsConnect. The message box and the question also bring back a yes or no,
 * and both turn the absence of a handler into false, except in the Try variant. NodeUISignals
 * itself holds no data, so its const methods all work on the one shared bundle.
 */
#include <node/ui_signals.h>

#include <boost/signals2/optional_last_value.hpp>
#include <boost/signals2/signal.hpp>

#include <utility>

namespace {

// The twelve signals, in the order of their declaration (and construction). Each uses the library's
// default combiner: the result of the last handler called, nothing when none ran.
struct NodeUISignalBundle {
    // For a bool signal the combiner returns an optional, empty when no handler ran; a void signal
    // returns nothing. Each signature must agree with the matching function type in the header.
    boost::signals2::signal<bool(const bilingual_str&, const std::string&, unsigned int)> m_message_box;
    boost::signals2::signal<bool(const bilingual_str&, const std::string&, const std::string&, unsigned int)> m_question;
    boost::signals2::signal<void(const std::string&)> m_init_message;
    // Four signals share the signature void(), so the compiler would not notice an emitter or
    // connector wired to the wrong one of them.
    boost::signals2::signal<void()> m_init_wallet;
    boost::signals2::signal<void(int)> m_num_connections_changed;
    boost::signals2::signal<void(bool)> m_network_active_changed;
    boost::signals2::signal<void()> m_local_addresses_changed;
    boost::signals2::signal<void()> m_alert_changed;
    boost::signals2::signal<void(const std::string&, int, bool)> m_show_progress;
    boost::signals2::signal<void(SynchronizationState, const CBlockIndex*)> m_block_tip;
    boost::signals2::signal<void(SynchronizationState, int64_t, int64_t, bool)> m_header_tip;
    boost::signals2::signal<void()> m_banned_list_changed;
};

// Not const, because connecting a handler modifies the signal. The const methods below can still
// do so, since the bundle is a global and not their member.
NodeUISignalBundle g_node_ui_signal_bundle;

//! Attaches `fn` ungrouped at the back, so handlers run in connection order. An empty function
//! becomes an empty handler, which the library skips.
template <typename Signal, typename Fn>
boost::signals2::connection UISignalsConnect(Signal& signal, Fn&& fn)
{
    // Fn is deduced as a plain type when the caller passes an rvalue, so the forward moves the
    // function into the slot instead of copying it.
    return signal.connect(typename Signal::slot_type(std::forward<Fn>(fn)));
}

} // namespace

// A const object at namespace scope would normally be private to its source file; the extern
// declaration in the header gives this one external linkage.
const NodeUISignals g_node_ui_signals{};

std::optional<bool> NodeUISignals::TryThreadSafeMessageBox(const bilingual_str& message, const std::string& caption,
                                                           unsigned int style) const
{
    // Each connected handler runs, but only the last answer counts: true followed by false gives
    // false. The library's optional is then converted to the standard one the interface promises.
    const boost::optional<bool> answer{g_node_ui_signal_bundle.m_message_box(message, caption, style)};
    if (!answer) return std::nullopt;
    return *answer;
}

bool NodeUISignals::ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption,
                                         unsigned int style) const
{
    return TryThreadSafeMessageBox(message, caption, style).value_or(false);
}

bool NodeUISignals::ThreadSafeQuestion(const bilingual_str& message, const std::string& noninteractive_message,
                                       const std::string& caption, unsigned int style) const
{
    // With no handler the result is false, the same as a declined question, so the caller cannot
    // tell the two apart. The two strings after the message have the same type, so their order
    // must be kept.
    return g_node_ui_signal_bundle.m_question(message, noninteractive_message, caption, style).value_or(false);
}

void NodeUISignals::InitMessage(const std::string& message) const { g_node_ui_signal_bundle.m_init_message(message); }
void NodeUISignals::InitWallet() const { g_node_ui_signal_bundle.m_init_wallet(); }
void NodeUISignals::NotifyNumConnectionsChanged(int new_num_connections) const
{
    g_node_ui_signal_bundle.m_num_connections_changed(new_num_connections);
}
void NodeUISignals::NotifyNetworkActiveChanged(bool network_active) const
{
    g_node_ui_signal_bundle.m_network_active_changed(network_active);
}
void NodeUISignals::NotifyLocalAddressesChanged() const { g_node_ui_signal_bundle.m_local_addresses_changed(); }
void NodeUISignals::NotifyAlertChanged() const { g_node_ui_signal_bundle.m_alert_changed(); }
void NodeUISignals::ShowProgress(const std::string& title, int percent, bool resume_possible) const
{
    g_node_ui_signal_bundle.m_show_progress(title, percent, resume_possible);
}
void NodeUISignals::NotifyBlockTip(SynchronizationState state, const CBlockIndex* tip) const
{
    // The pointer reaches the handlers exactly as given, without a null check here.
    g_node_ui_signal_bundle.m_block_tip(state, tip);
}
void NodeUISignals::NotifyHeaderTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) const
{
    // Height and timestamp are both int64_t, so swapping them would compile and hand the handlers
    // wrong values.
    g_node_ui_signal_bundle.m_header_tip(state, height, timestamp, presync);
}
void NodeUISignals::BannedListChanged() const { g_node_ui_signal_bundle.m_banned_list_changed(); }

boost::signals2::connection NodeUISignals::ConnectThreadSafeMessageBox(MessageBoxFn fn) const
{
    // The function arrives by value and is moved on, so the slot owns its own copy and the
    // caller's object need not outlive the call.
    return UISignalsConnect(g_node_ui_signal_bundle.m_message_box, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectThreadSafeQuestion(QuestionFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_question, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectInitMessage(InitMessageFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_init_message, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectInitWallet(InitWalletFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_init_wallet, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_num_connections_changed, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_network_active_changed, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectNotifyLocalAddressesChanged(NotifyLocalAddressesChangedFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_local_addresses_changed, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectNotifyAlertChanged(NotifyAlertChangedFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_alert_changed, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectShowProgress(ShowProgressFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_show_progress, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectNotifyBlockTip(NotifyBlockTipFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_block_tip, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectNotifyHeaderTip(NotifyHeaderTipFn fn) const
{
    return UISignalsConnect(g_node_ui_signal_bundle.m_header_tip, std::move(fn));
}
boost::signals2::connection NodeUISignals::ConnectBannedListChanged(BannedListChangedFn fn) const
{
    // The returned connection is the caller's means of detaching the handler later, as nothing
    // here keeps a record of it.
    return UISignalsConnect(g_node_ui_signal_bundle.m_banned_list_changed, std::move(fn));
}
