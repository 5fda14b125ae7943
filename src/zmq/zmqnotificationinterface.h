// The ZeroMQ notification interface: the notifiers the "-zmqpub" options ask for, fed with the validation, mempool
// and wallet-transaction events.

#ifndef ORRINDEL_ZMQ_ZMQNOTIFICATIONINTERFACE_H
#define ORRINDEL_ZMQ_ZMQNOTIFICATIONINTERFACE_H

#include <primitives/transaction.h>
#include <validationinterface.h>

#include <boost/signals2/connection.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

class CBlock;
class CBlockIndex;
class CZMQAbstractNotifier;
class uint256;

/**
 * Owns the libzmq context and the notifiers, in creation order, and hands every event to every notifier. The list
 * does not change between Create and destruction, so ListNotifiers may be read from any thread without a lock.
 *
 * The validation slots run on the validation-callback thread; TransactionAddedToWallet runs on whatever thread a
 * wallet changes on, possibly at the same time. The owner unregisters the interface from the validation signals
 * before destroying it; the destructor shuts everything down.
 */
class CZMQNotificationInterface final : public CValidationInterface
{
public:
    /** Fills the vector with the stored bytes of the block; false when it cannot be read. */
    using ReadBlockFn = std::function<bool(std::vector<std::byte>& block, const CBlockIndex& index)>;

    ~CZMQNotificationInterface();
    CZMQNotificationInterface(const CZMQNotificationInterface&) = delete;
    CZMQNotificationInterface& operator=(const CZMQNotificationInterface&) = delete;

    /**
     * The interface of the "-zmqpub<type>" options of the process's arguments, initialised, with every socket
     * bound. Null when no option names an address (then nothing else happens) and when any part of the set-up
     * fails (then whatever was opened is closed again, after debug lines saying why and the warning "ZMQ notifier
     * for -zmqpub<type>=<value> could not start: <reason>; no ZMQ notifications" naming the notifier that failed).
     */
    static std::unique_ptr<CZMQNotificationInterface> Create(ReadBlockFn read_block);

    /** The notifiers in list order, for listing. */
    std::list<const CZMQAbstractNotifier*> ListNotifiers() const;

    /** The handler of g_wallet_transaction_signal. */
    void TransactionAddedToWallet(const CTransactionRef& tx, const uint256& block_hash);

protected:
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override;
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override;
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override;

private:
    CZMQNotificationInterface() = default;

    bool Initialize();
    void Shutdown();
    //! Calls fn on every notifier in list order.
    template <typename Fn>
    void ForEachNotifier(Fn&& fn);

    void* pcontext{nullptr}; //!< libzmq context; set by Initialize, null again after Shutdown
    std::list<std::unique_ptr<CZMQAbstractNotifier>> m_notifier_list;
    boost::signals2::connection m_wallet_tx_connection; //!< to g_wallet_transaction_signal, from Initialize on
    std::string m_context_error;                        //!< why Initialize could not make the context
};

/** The process's interface; null when no notifier is configured or the set-up failed. */
extern std::unique_ptr<CZMQNotificationInterface> g_zmq_interface;

#endif // ORRINDEL_ZMQ_ZMQNOTIFICATIONINTERFACE_H
