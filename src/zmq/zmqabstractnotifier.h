// ZeroMQ notifiers: the interface every publisher offers the notification interface, and their defaults, as the
// option table shows them.

#ifndef ORRINDEL_ZMQ_ZMQABSTRACTNOTIFIER_H
#define ORRINDEL_ZMQ_ZMQABSTRACTNOTIFIER_H

#include <primitives/transaction.h>

#include <cstdint>
#include <memory>
#include <string>

class CBlockIndex;
class uint256;

/** Outbound messages queued per publisher before ZeroMQ drops ("-zmqpub*hwm"). */
inline constexpr int DEFAULT_ZMQ_SNDHWM{1000};

/**
 * One notifier: a type name ("pubhashtx"), the address it publishes on and its send high-water mark, and one slot
 * per event kind. A slot that a publisher does not override returns true without sending anything, so the
 * notification interface hands every event to every notifier.
 *
 * The owner (the notification interface) calls Initialize once, then the slots, then Shutdown once before the
 * destructor (asserted). The slots of one notifier may be called from several threads; publishers serialise their
 * sends themselves. The setters run before Initialize only.
 */
class CZMQAbstractNotifier
{
public:
    CZMQAbstractNotifier() = default;
    CZMQAbstractNotifier(const CZMQAbstractNotifier&) = delete;
    CZMQAbstractNotifier& operator=(const CZMQAbstractNotifier&) = delete;
    virtual ~CZMQAbstractNotifier();

    /** A new notifier of class T with every default (no socket, empty type and address, mark 1000). */
    template <typename T>
    static std::unique_ptr<CZMQAbstractNotifier> MakeDefault()
    {
        return std::make_unique<T>();
    }

    const std::string& GetType() const { return m_type_name; }
    void SetType(const std::string& type) { m_type_name = type; }
    const std::string& GetAddress() const { return m_bind_address; }
    void SetAddress(const std::string& address) { m_bind_address = address; }
    int GetOutboundMessageHighWaterMark() const { return m_high_water_mark; }
    /** A negative mark is ignored: the notifier keeps the one it has. */
    void SetOutboundMessageHighWaterMark(int mark)
    {
        if (mark >= 0) m_high_water_mark = mark;
    }

    /** Opens (or shares) the socket in `context`; false, after one error line, when it cannot (StartError says
     *  why). */
    virtual bool Initialize(void* context) = 0;
    /** Why the last Initialize failed ("Failed to bind address: Invalid argument"); empty while none has. */
    const std::string& StartError() const { return m_start_error; }
    /** Releases the socket; the last notifier of an address closes it. Safe after a failed Initialize. */
    virtual void Shutdown() = 0;

    /** The active tip moved to `index`. */
    virtual bool NotifyBlock(const CBlockIndex* index);
    virtual bool NotifyBlockConnect(const CBlockIndex* index);
    virtual bool NotifyBlockDisconnect(const CBlockIndex* index);
    /** `mempool_sequence` is the mempool's counter of the acceptance. */
    virtual bool NotifyTransactionAcceptance(const CTransaction& tx, uint64_t mempool_sequence);
    virtual bool NotifyTransactionRemoval(const CTransaction& tx, uint64_t mempool_sequence);
    /** A transaction entered the mempool, or belongs to a connected or disconnected block. */
    virtual bool NotifyTransaction(const CTransaction& tx);
    /** A wallet added or updated `tx`; `block_hash` is all zero while it is unconfirmed. */
    virtual bool NotifyWalletTransaction(const CTransaction& tx, const uint256& block_hash);

protected:
    void* psocket{nullptr};                    //!< libzmq socket; null before Initialize and after Shutdown
    std::string m_type_name;                   //!< the option's type, "pubrawtx"
    std::string m_bind_address;                //!< "tcp://..." or "ipc://..."
    int m_high_water_mark{DEFAULT_ZMQ_SNDHWM}; //!< ZMQ_SNDHWM of a socket this notifier creates
    std::string m_start_error;                 //!< set by a failing Initialize
};

#endif // ORRINDEL_ZMQ_ZMQABSTRACTNOTIFIER_H
