// Delayed RPC work: the abstract one-shot timer and the factory that makes timers. The RPC server
// keeps named timers (a wallet relock after its passphrase timeout, for example) and makes them
// through whichever factory is installed; the HTTP server supplies the factory that runs the work
// on its event loop.

#ifndef ORRINDEL_RPC_TIMER_INTERFACE_H
#define ORRINDEL_RPC_TIMER_INTERFACE_H

#include <cstdint>
#include <functional>
#include <memory>

/**
 * A one-shot timer. Destroying a timer that has not fired yet cancels it: its function never runs.
 * Owned by whoever asked the factory for it.
 */
class RPCTimerBase
{
public:
    virtual ~RPCTimerBase() = default;
};

/** Makes timers. Implementations say on which thread the functions run. */
class RPCTimerInterface
{
public:
    virtual ~RPCTimerInterface() = default;
    /** The implementation's name, for log lines; a constant text. */
    virtual const char* Name() = 0;
    /** A new timer that runs `func` once, `millis` milliseconds from now. */
    virtual std::unique_ptr<RPCTimerBase> NewTimer(std::function<void()> func, int64_t millis) = 0;
};

#endif // ORRINDEL_RPC_TIMER_INTERFACE_H
