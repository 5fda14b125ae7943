// The daemon's headless handlers of the three user-facing UI signals (message box, question, init
// message): they write to standard error and the log and answer every box and question with false.
// The redirect variants write to the log only. All handlers run on the emitting thread.

#ifndef ORRINDEL_NOUI_H
#define ORRINDEL_NOUI_H

#include <string>

struct bilingual_str;

/** Prints "<prefix><message>" to standard error and logs it by style (not with STYLE_NO_LOG). False. */
bool noui_ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style);
/** noui_ThreadSafeMessageBox with the non-interactive message; the interactive one is ignored. False. */
bool noui_ThreadSafeQuestion(const bilingual_str& ignored_interactive_message, const std::string& message,
                             const std::string& caption, unsigned int style);
/** Logs "init message: <message>". */
void noui_InitMessage(const std::string& message);

/** Logs "<caption>: <message>" only. False. */
bool noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, const std::string& caption, unsigned int style);
/** Logs "<caption>: <non-interactive message>" only. False. */
bool noui_ThreadSafeQuestionRedirect(const bilingual_str& ignored_interactive_message, const std::string& message,
                                     const std::string& caption, unsigned int style);
/** Logs "init message: <message>". */
void noui_InitMessageRedirect(const std::string& message);

/** Connects the three normal handlers to g_node_ui_signals (the message boxes' prints an error once on standard
 *  error and logs it each time); the connections held before stay connected. */
void ConnectNoUISignals();
/** Disconnects the three held connections and connects the redirect variants instead. */
void RedirectNoUISignals();
/** Disconnects the three held connections and connects the normal handlers again. */
void ReconnectNoUISignals();

#endif // ORRINDEL_NOUI_H
