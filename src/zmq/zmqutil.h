// The one error line of the ZeroMQ notifications.

#ifndef ORRINDEL_ZMQ_ZMQUTIL_H
#define ORRINDEL_ZMQ_ZMQUTIL_H

#include <string>

/** Logs "Error: <text>, msg: <libzmq's text of the current error number>" as a zmq debug line. Call it right after
 *  the failing libzmq call, before anything else may change the error number. */
void zmqError(const std::string& text);

#endif // ORRINDEL_ZMQ_ZMQUTIL_H
