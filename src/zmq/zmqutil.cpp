#include <zmq/zmqutil.h>

#include <logging.h>

#include <zmq.h>

#include <cerrno>

std::string zmqError(const std::string& text)
{
    // The number is read before the logger runs: formatting the line may change errno.
    const int error{errno};
    LogDebug(VNLog::ZMQ, "Error: %s, msg: %s\n", text, zmq_strerror(error));
    return text + ": " + zmq_strerror(error);
}
