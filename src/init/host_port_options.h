// The start-up check of the port parts of the address options, before any socket is opened.

#ifndef ORRINDEL_INIT_HOST_PORT_OPTIONS_H
#define ORRINDEL_INIT_HOST_PORT_OPTIONS_H

class ArgsManager;

/**
 * Checks "-port" and "-rpcport" (a number 1-65535), then every value of the address options
 * ("-i2psam", "-onion", "-proxy", "-bind", "-rpcbind", "-torcontrol", "-whitebind" and the ZeroMQ
 * publishers) for a usable port part. A ZeroMQ value that begins with "ipc://" or "unix:" (exactly so,
 * as the publishers match it) names a local socket and is not examined. Only the text is examined:
 * nothing is resolved or opened.
 * Reports the first bad value with ReportInitError ("Invalid port specified in %s: '%s'", the
 * value as the user wrote it) and returns false; true when every value is acceptable.
 */
bool CheckHostPortOptions(const ArgsManager& args);

#endif // ORRINDEL_INIT_HOST_PORT_OPTIONS_H
