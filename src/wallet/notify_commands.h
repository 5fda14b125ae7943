// The "-walletnotify" command lines: each runs through the shell on a detached thread of its own, so that no
// command, however long it runs, holds up the wallet, its unloading or the node's shutdown.

#ifndef ORRINDEL_WALLET_NOTIFY_COMMANDS_H
#define ORRINDEL_WALLET_NOTIFY_COMMANDS_H

#include <string>

namespace wallet {

/**
 * Starts the command line through the shell (RunShellCommand) on a new detached thread and returns at once; the
 * wallet neither waits for the command nor looks at its result, and nothing joins the thread: a wallet unloaded or a
 * process exiting leaves its commands running. A failure is logged as runCommand logs it, unless the process has
 * begun to exit: the thread may outlive main, and logs nothing once the objects that logging reads may be going.
 * A thread that cannot be started is logged and its command not run. Any thread may call it.
 */
void StartNotifyCommand(std::string command_line);

/**
 * Waits until no command started by StartNotifyCommand in this process is still running (those started meanwhile
 * included). For tests and tools that look at what the commands did; nothing in the node waits for them.
 */
void WaitForNotifyCommands();

} // namespace wallet

#endif // ORRINDEL_WALLET_NOTIFY_COMMANDS_H
