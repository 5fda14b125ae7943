#ifndef ORRINDEL_COMMON_RUN_COMMAND_H
#define ORRINDEL_COMMON_RUN_COMMAND_H

#include <string>

/**
 * Runs a command line through /bin/sh -c and waits for it. The notify options are shell commands
 * by design, so the text is the shell's to interpret: callers that place outside values into it
 * (a wallet name, a transaction id) must pass each through ShellQuote first. An empty command
 * does nothing; text that is not UTF-8 is not run and is logged. A failure to start the shell or
 * a non-zero result is logged as "runCommand error: system(%s) returned %d". Blocks the calling
 * thread; callers give each command a thread of its own.
 */
void runCommand(const std::string& command);

/** The text as one single-quoted shell word that the shell reads back unchanged. */
std::string ShellQuote(const std::string& text);

#endif // ORRINDEL_COMMON_RUN_COMMAND_H
