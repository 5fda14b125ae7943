#ifndef ORRINDEL_INTERFACES_HANDLER_H
#define ORRINDEL_INTERFACES_HANDLER_H

#include <functional>
#include <memory>

namespace boost {
namespace signals2 {
class connection;
} // namespace signals2
} // namespace boost

namespace interfaces {

/**
 * An owning handle of a registration (a notification callback, a signal connection): destroying
 * it or calling disconnect() undoes the registration. Not for concurrent disconnects.
 */
class Handler
{
public:
    virtual ~Handler() = default;

    /** Undoes the registration; a second call does nothing. */
    virtual void disconnect() = 0;
};

/** A handle that runs `cleanup` exactly once: at the first disconnect or at destruction. */
std::unique_ptr<Handler> WrapCleanup(std::function<void()> cleanup);

/** A handle that owns the signal connection and disconnects it. */
std::unique_ptr<Handler> WrapSignalConnection(boost::signals2::connection connection);

} // namespace interfaces

#endif // ORRINDEL_INTERFACES_HANDLER_H
