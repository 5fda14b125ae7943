// The "-walletnotify" command lines: each runs through the shell on one of a few worker threads, so that no
// command, however long it runs, holds up the wallet, its unloading or the node's shutdown, and a burst of them
// never starts more than a few processes at once.

#ifndef ORRINDEL_WALLET_NOTIFY_COMMANDS_H
#define ORRINDEL_WALLET_NOTIFY_COMMANDS_H

#include <string>

namespace wallet {

/**
 * Hands the command line to the process-wide notification queue and returns at once: at most 16 commands run
 * through the shell (RunShellCommand) at a time, the others wait in the order they came, up to 10,000 waiting;
 * beyond that the command is dropped (drops are logged in one line a minute). The wallet neither waits for the
 * command nor looks at its result: a wallet unloaded or a process exiting leaves its commands running. A failure is
 * logged as runCommand logs it, unless the process has begun to exit: a worker may outlive main, and logs nothing
 * once the objects that logging reads may be going. Any thread may call it; it never waits on a command.
 */
void StartNotifyCommand(std::string command_line);

/**
 * Waits until no command started by StartNotifyCommand in this process runs or waits (those started meanwhile
 * included). For tests and tools that look at what the commands did; nothing in the node waits for them.
 */
void WaitForNotifyCommands();

/** At shutdown, once the wallets are unloaded: the waiting commands never start, and their number is logged (when
 *  a command was ever queued). Commands running go on to their end; nothing waits for them. */
void StopNotifyCommands();

} // namespace wallet

#endif // ORRINDEL_WALLET_NOTIFY_COMMANDS_H
