// How start-up shows its errors and warnings to the user: through the message-box UI signal
// (node/ui_signals.h), whose connected handlers decide how to show and whether to log it (the
// daemon's headless handlers print to standard error and log). These functions never log while a
// handler is connected; with none connected the message goes to the log, so that no init error is
// ever lost.

#ifndef ORRINDEL_INIT_REPORT_H
#define ORRINDEL_INIT_REPORT_H

#include <util/translation.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

/** Error texts, each kept once in the order first added. A stop that several of the node's threads meet at once
 *  (each write that a full disk fails) reports the same error from each: the console, and the parent of a
 *  detached start that prints what its child met, say each error once through one of these. Thread-safe. */
class DistinctErrors
{
public:
    //! Keeps text unless it was added before; true when it is new.
    bool Add(const std::string& text);
    //! The texts kept, in the order first added.
    std::vector<std::string> Texts() const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_seen;     // guarded by m_mutex
    std::vector<std::string> m_texts; // guarded by m_mutex
};

//! Shows one start-up message; `is_error` tells an error (start-up stops) from a warning.
using InitMessageHandler = std::function<void(const bilingual_str& message, bool is_error)>;

//! Connects `handler` to the message-box and the question signals in place of the one set before (an
//! empty one just disconnects it), and returns the previous one. A question reaches it as its
//! non-interactive text. A convenience for code and tests that only tell errors from warnings; the
//! handlers of the UI signals stay connected alongside. Thread-safe; the handler is called without
//! any lock of this unit held.
InitMessageHandler SetInitMessageHandler(InitMessageHandler handler);

//! Shows the message as an error. Always returns false, so a caller can `return ReportInitError(...)`.
bool ReportInitError(const bilingual_str& message);

//! Shows the message as a warning; start-up goes on.
void ReportInitWarning(const bilingual_str& message);

//! ReportInitError with the details appended as a list: ":\n- first\n- second" (untranslated),
//! after both texts of the message. No details: the message unchanged. Always returns false.
bool ReportInitErrorWithDetails(const bilingual_str& message, const std::vector<std::string>& details);

#endif // ORRINDEL_INIT_REPORT_H
