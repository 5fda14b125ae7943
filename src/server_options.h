// The daemon's option table: every option orrindeld understands, with its help text and flags.

#ifndef ORRINDEL_SERVER_OPTIONS_H
#define ORRINDEL_SERVER_OPTIONS_H

class ArgsManager;

/**
 * Registers the whole option table into `args`, once, before the command line and the
 * configuration files are parsed; the neighbour registrations (help, logging, chain selection,
 * mempool statistics) are made from here too. Help texts are finished strings: their defaults are
 * filled in now. `can_listen_ipc` adds "-ipcbind" (never in this daemon). Reads nothing.
 */
void RegisterServerOptions(ArgsManager& args, bool can_listen_ipc = false);

#endif // ORRINDEL_SERVER_OPTIONS_H
