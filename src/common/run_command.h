#ifndef ORRINDEL_COMMON_RUN_COMMAND_H
#define ORRINDEL_COMMON_RUN_COMMAND_H

#include <json/json_value.h>

#include <optional>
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

/** runCommand without its log lines: the command's result (0 for an empty command, which does nothing), or nothing
 *  for text that is not UTF-8, which is not run. For a caller that must decide whether it may still log. */
std::optional<int> RunShellCommand(const std::string& command);

/** The log line runCommand writes for a result of RunShellCommand; nothing for 0. */
void LogRunCommandResult(const std::string& command, std::optional<int> result);

/**
 * Runs one command of an external program (the "-signer" program) and returns its answer: the first line of its
 * standard output parsed as JSON. No shell: the command text is cut into words at every space and tab (two
 * separators in a row give an empty word; there is no quoting), the first word names the program (looked up in
 * PATH when it holds no '/'). The child inherits no descriptor but its three standard streams, which are pipes:
 * `input`, when not empty, is written to its standard input, which is then closed; both outputs are read to their
 * end; then its exit is awaited, without a time limit. An empty command returns null and starts nothing.
 *
 * Throws std::runtime_error:
 * - "RunCommandParseJSON error: process(<command>) returned <code>: <first line of standard error>
" for a
 *   non-zero exit code (128 plus the signal number for a child ended by a signal);
 * - "RunCommandParseJSON error: process(<command>) did not read its input: <error>
" when writing the input
 *   failed (the child exited, or closed its standard input, before reading all of it);
 * - "Unable to parse JSON: <first line>" when the first line of standard output is no JSON (also when empty);
 * - the process layer's errors (procrun::OSError, std::invalid_argument for a NUL in the command) when the child
 *   cannot be started or waited for.
 * Blocks the calling thread for as long as the program runs; concurrent calls are independent.
 */
JsonValue RunCommandParseJSON(const std::string& command, const std::string& input = {});

/** The text as one single-quoted shell word that the shell reads back unchanged. */
std::string ShellQuote(const std::string& text);

#endif // ORRINDEL_COMMON_RUN_COMMAND_H
