// The one error line of the ZeroMQ notifications.

#ifndef ORRINDEL_ZMQ_ZMQUTIL_H
#define ORRINDEL_ZMQ_ZMQUTIL_H

#include <string>

/** Logs "Error: <text>, msg: <libzmq's text of the current error number>" as a zmq debug line, and returns the
 *  reason for a user's eyes: "<text>: <libzmq's text>". Call it right after the failing libzmq call, before anything
 *  else may change the error number. */
std::string zmqError(const std::string& text);

#endif // ORRINDEL_ZMQ_ZMQUTIL_H
