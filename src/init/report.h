// How start-up shows its errors and warnings to the user. The node's user interface installs a
// handler (the daemon's, for example, prints to standard error); without one the message goes to
// the log, so that no init error is ever lost.

#ifndef ORRINDEL_INIT_REPORT_H
#define ORRINDEL_INIT_REPORT_H

#include <util/translation.h>

#include <functional>

//! Shows one start-up message; `is_error` tells an error (start-up stops) from a warning.
using InitMessageHandler = std::function<void(const bilingual_str& message, bool is_error)>;

//! Replaces the handler (an empty one restores the default, logging). Returns the previous one.
//! Thread-safe; the handler is called without any lock held.
InitMessageHandler SetInitMessageHandler(InitMessageHandler handler);

//! Shows the message as an error. Always returns false, so a caller can `return ReportInitError(...)`.
bool ReportInitError(const bilingual_str& message);

//! Shows the message as a warning; start-up goes on.
void ReportInitWarning(const bilingual_str& message);

#endif // ORRINDEL_INIT_REPORT_H
