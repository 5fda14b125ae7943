// The ZeroMQ publishers: one PUB socket per address, shared by the notifiers that name it, and the seven message
// kinds. Every message is three frames: the topic, the body, and the notifier's own message counter as four
// little-endian bytes.

#ifndef ORRINDEL_ZMQ_ZMQPUBLISHNOTIFIER_H
#define ORRINDEL_ZMQ_ZMQPUBLISHNOTIFIER_H

#include <zmq/zmqabstractnotifier.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CBlockIndex;

/**
 * A notifier with a PUB socket. Notifiers of one address share the socket of the first of them to initialise, and
 * with it one mutex: a libzmq socket must not be used by two threads at once, and wallet events arrive on other
 * threads than the validation events. The mutex is held across reading this notifier's counter, the three-frame
 * send and the increment, so messages never interleave on the socket and each counter runs without gaps.
 *
 * Initialize and Shutdown run on one thread during start-up and shutdown (the table of sockets by address has no
 * lock); PublishMessage may be called from any thread.
 */
class CZMQAbstractPublishNotifier : public CZMQAbstractNotifier
{
public:
    bool Initialize(void* context) override;
    void Shutdown() override;

    /** Sends topic, body and counter; true when all three frames were handed to libzmq. A failed send takes no
     *  number. Needs an initialised socket (asserted). */
    bool PublishMessage(const char* topic, const void* data, size_t size);

protected:
    uint32_t m_message_sequence{0}; //!< the number of this notifier's next message; wraps at 2^32

private:
    std::shared_ptr<std::mutex> m_socket_mutex; //!< shared by every notifier of the socket
};

class CZMQPublishHashBlockNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyBlock(const CBlockIndex* index) override;
};

class CZMQPublishHashTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyTransaction(const CTransaction& tx) override;
};

class CZMQPublishHashWalletTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyWalletTransaction(const CTransaction& tx, const uint256& block_hash) override;
};

class CZMQPublishRawBlockNotifier : public CZMQAbstractPublishNotifier
{
public:
    /** Fills the vector with the stored bytes of the block; false when it cannot be read. */
    using ReadBlockFn = std::function<bool(std::vector<std::byte>& block, const CBlockIndex& index)>;

    explicit CZMQPublishRawBlockNotifier(ReadBlockFn read_block) : m_read_block{std::move(read_block)} {}
    bool NotifyBlock(const CBlockIndex* index) override;

private:
    const ReadBlockFn m_read_block;
};

class CZMQPublishRawTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyTransaction(const CTransaction& tx) override;
};

class CZMQPublishRawWalletTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyWalletTransaction(const CTransaction& tx, const uint256& block_hash) override;
};

class CZMQPublishSequenceNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyBlockConnect(const CBlockIndex* index) override;
    bool NotifyBlockDisconnect(const CBlockIndex* index) override;
    bool NotifyTransactionAcceptance(const CTransaction& tx, uint64_t mempool_sequence) override;
    bool NotifyTransactionRemoval(const CTransaction& tx, uint64_t mempool_sequence) override;
};

/** Whether `address` is "tcp://" with an IPv6 literal host (bracketed or bare); no name is looked up. */
bool IsIpv6TcpAddress(const std::string& address);

#endif // ORRINDEL_ZMQ_ZMQPUBLISHNOTIFIER_H
