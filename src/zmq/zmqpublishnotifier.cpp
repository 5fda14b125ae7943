/*
 * Publishes block and transaction events on ZMQ PUB sockets. Initialize either joins the socket
 * already bound for the same address or creates, configures and binds a new one; a table keyed by
 * address records who uses which. Each Notify override picks a topic and a body and ends in
 * PublishMessage, which adds the notifier's counter and sends the three frames under the socket's
 * mutex. Shutdown removes the notifier from the table, and the last user of an address closes the
 * socket.
 */
#include <zmq/zmqpublishnotifier.h>

#include <chain.h>
#include <crypto/common.h>
#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <zmq/zmqutil.h>

#include <zmq.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// Topics go out as the first frame, without a terminating zero, and a ZMQ subscriber filters on
// them by prefix.
constexpr const char* MSG_HASHBLOCK{"hashblock"};
constexpr const char* MSG_HASHTX{"hashtx"};
constexpr const char* MSG_RAWBLOCK{"rawblock"};
constexpr const char* MSG_RAWTX{"rawtx"};
constexpr const char* MSG_SEQUENCE{"sequence"};

constexpr char LABEL_BLOCK_CONNECT{'C'};
constexpr char LABEL_BLOCK_DISCONNECT{'D'};
constexpr char LABEL_TX_ACCEPTANCE{'A'};
constexpr char LABEL_TX_REMOVAL{'R'};

//! Every initialised publisher by its address; equal addresses keep their order, and the first one's socket serves
//! them all. Touched only by Initialize and Shutdown, on the start-up and shutdown thread.
std::multimap<std::string, CZMQAbstractPublishNotifier*> g_publishers_by_address;

using Frame = std::pair<const void*, size_t>;

//! Sends the frames as one multipart message; 0, or -1 after an error line.
int SendMultipartMessage(void* sock, std::initializer_list<Frame> frames)
{
    size_t left{frames.size()};
    for (const auto& [data, size] : frames) {
        // Three frames count down 2, 1, 0, so ZMQ_SNDMORE is set on the first two and the last one
        // completes the message.
        --left;
        zmq_msg_t msg;
        if (zmq_msg_init_size(&msg, size) != 0) {
            zmqError("Unable to initialize ZMQ msg");
            return -1;
        }
        // An empty body may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size > 0) std::memcpy(zmq_msg_data(&msg), data, size);
        if (zmq_msg_send(&msg, sock, left > 0 ? ZMQ_SNDMORE : 0) == -1) {
            // The error text is taken before the close, which could change errno. A message that
            // libzmq did not accept still belongs to the caller and has to be closed.
            zmqError("Unable to send ZMQ msg");
            zmq_msg_close(&msg);
            return -1;
        }
        zmq_msg_close(&msg);
    }
    return 0;
}

//! The 32 stored bytes in reverse, the order of the hash's hex text.
std::array<uint8_t, 32> Reversed(const uint256& hash)
{
    std::array<uint8_t, 32> out;
    std::reverse_copy(hash.begin(), hash.end(), out.begin());
    return out;
}

bool PublishHash(CZMQAbstractPublishNotifier& notifier, const char* topic, const uint256& hash)
{
    const std::array<uint8_t, 32> body{Reversed(hash)};
    return notifier.PublishMessage(topic, body.data(), body.size());
}

bool PublishTransaction(CZMQAbstractPublishNotifier& notifier, const char* topic, const CTransaction& tx)
{
    DataStream stream;
    stream << TX_PARAMS_WITNESS(tx);
    return notifier.PublishMessage(topic, stream.data(), stream.size());
}

//! Hash reversed, the label, and for mempool events the mempool sequence: 41 bytes with it, 33 without.
bool PublishSequenceEvent(CZMQAbstractPublishNotifier& notifier, const uint256& hash, char label,
                          std::optional<uint64_t> mempool_sequence = std::nullopt)
{
    // 32 bytes of hash, 1 of label and 8 of sequence make 41. Without a sequence the last 8 bytes
    // stay unset, and the length of 33 keeps them off the wire.
    std::array<uint8_t, 41> body;
    std::reverse_copy(hash.begin(), hash.end(), body.begin());
    body[32] = uint8_t(label);
    if (mempool_sequence) WriteLE64(body.data() + 33, *mempool_sequence);
    return notifier.PublishMessage(MSG_SEQUENCE, body.data(), mempool_sequence ? 41 : 33);
}

// A null block hash stands for a transaction that is not in a block. The two topics share a
// beginning, so subscribing to "rawwallettx" receives both kinds.
const char* WalletTopic(const uint256& block_hash, const char* mempool_topic, const char* block_topic)
{
    return block_hash.IsNull() ? mempool_topic : block_topic;
}

//! Sets a four-byte integer option; true on success.
bool SetIntOption(void* sock, int option, int value)
{
    return zmq_setsockopt(sock, option, &value, sizeof(value)) == 0;
}

} // namespace

bool IsIpv6TcpAddress(const std::string& address)
{
    constexpr std::string_view TCP_PREFIX{"tcp://"};
    constexpr size_t PREFIX_COLON{3};
    if (address.rfind(TCP_PREFIX) != 0) return false;
    // Without a port the last ':' is the prefix's own, and the host runs to the end.
    const size_t colon{address.rfind(':')};
    const size_t host_end{colon == PREFIX_COLON ? address.size() : colon};
    const std::string host{address.substr(TCP_PREFIX.size(), host_end - TCP_PREFIX.size())};
    const std::optional<CNetAddr> resolved{ResolveHost(host, /*allow_lookup=*/false, g_name_lookup)};
    return resolved && resolved->IsIPv6();
}

bool CZMQAbstractPublishNotifier::Initialize(void* context)
{
    assert(!psocket);

    // Joining takes over the first notifier's socket and mutex as they are, since a second bind to
    // the same address would fail. This notifier's own mark is only logged, and the one set by the
    // first stays in force. Addresses are compared as plain text.
    if (const auto shared{g_publishers_by_address.find(m_bind_address)}; shared != g_publishers_by_address.end()) {
        LogDebug(VNLog::ZMQ, "Reusing socket for address %s\n", m_bind_address);
        LogDebug(VNLog::ZMQ, "Outbound message high water mark for %s at %s is %d\n", m_type_name, m_bind_address,
                 m_high_water_mark);
        psocket = shared->second->psocket;
        m_socket_mutex = shared->second->m_socket_mutex;
        g_publishers_by_address.emplace(m_bind_address, this);
        return true;
    }

    psocket = zmq_socket(context, ZMQ_PUB);
    if (!psocket) {
        m_start_error = zmqError("Failed to create socket");
        return false;
    }
    LogDebug(VNLog::ZMQ, "Outbound message high water mark for %s at %s is %d\n", m_type_name, m_bind_address,
             m_high_water_mark);

    // The reason is read before zmq_close can change errno. psocket keeps the closed socket's
    // pointer until Shutdown clears it.
    const auto fail = [this](const char* text) {
        m_start_error = zmqError(text);
        zmq_close(psocket);
        return false;
    };
    // Options apply to binds made after them, so all are set before zmq_bind. At its mark a PUB
    // socket drops messages for the slow subscriber rather than block the node.
    if (!SetIntOption(psocket, ZMQ_SNDHWM, m_high_water_mark)) {
        return fail("Failed to set outbound message high water mark");
    }
    if (!SetIntOption(psocket, ZMQ_TCP_KEEPALIVE, 1)) return fail("Failed to set SO_KEEPALIVE");
    if (!SetIntOption(psocket, ZMQ_IPV6, IsIpv6TcpAddress(m_bind_address) ? 1 : 0)) {
        return fail("Failed to set ZMQ_IPV6");
    }
    if (zmq_bind(psocket, m_bind_address.c_str()) != 0) return fail("Failed to bind address");

    // Entered in the table only once bound, so no later notifier can join a socket whose set-up
    // failed.
    m_socket_mutex = std::make_shared<std::mutex>();
    g_publishers_by_address.emplace(m_bind_address, this);
    return true;
}

void CZMQAbstractPublishNotifier::Shutdown()
{
    if (!psocket) return;
    // A send still running on another thread (a wallet's) finishes before the socket goes.
    std::unique_lock<std::mutex> lock;
    if (m_socket_mutex) lock = std::unique_lock{*m_socket_mutex};
    const auto [first, last] = g_publishers_by_address.equal_range(m_bind_address);
    // Counted before this notifier's entry is erased: 2 means another user keeps the socket open,
    // 1 means this is the last. After a failed Initialize the notifier is not in the table, the
    // count is 0, and the already closed socket is not closed twice.
    const auto users{std::distance(first, last)};
    if (const auto mine{std::find_if(first, last, [this](const auto& entry) { return entry.second == this; })};
        mine != last) {
        g_publishers_by_address.erase(mine);
    }
    if (users == 1) {
        LogDebug(VNLog::ZMQ, "Close socket at address %s\n", m_bind_address);
        // Unsent messages are dropped; without this, zmq_ctx_term could wait for a slow
        // subscriber.
        SetIntOption(psocket, ZMQ_LINGER, 0);
        zmq_close(psocket);
    }
    psocket = nullptr;
    // Unlocked before the reset, because the last owner's reset destroys the mutex and a locked
    // mutex must not be destroyed.
    if (lock.owns_lock()) lock.unlock();
    m_socket_mutex.reset();
}

bool CZMQAbstractPublishNotifier::PublishMessage(const char* topic, const void* data, size_t size)
{
    assert(psocket);
    assert(m_socket_mutex);
    std::lock_guard lock{*m_socket_mutex};
    unsigned char sequence[4];
    WriteLE32(sequence, m_message_sequence);
    if (SendMultipartMessage(psocket, {{topic, std::strlen(topic)}, {data, size}, {sequence, sizeof(sequence)}}) == -1) {
        return false;
    }
    ++m_message_sequence;
    return true;
}

bool CZMQPublishHashBlockNotifier::NotifyBlock(const CBlockIndex* index)
{
    const uint256& hash{index->GetBlockHash()};
    LogDebug(VNLog::ZMQ, "Publish hashblock %s to %s\n", hash.GetHex(), GetAddress());
    return PublishHash(*this, MSG_HASHBLOCK, hash);
}

bool CZMQPublishHashTransactionNotifier::NotifyTransaction(const CTransaction& tx)
{
    const uint256& hash{tx.GetHash().ToUint256()};
    LogDebug(VNLog::ZMQ, "Publish hashtx %s to %s\n", hash.GetHex(), GetAddress());
    return PublishHash(*this, MSG_HASHTX, hash);
}

bool CZMQPublishHashWalletTransactionNotifier::NotifyWalletTransaction(const CTransaction& tx,
                                                                       const uint256& block_hash)
{
    const uint256& hash{tx.GetHash().ToUint256()};
    LogDebug(VNLog::ZMQ, "Publish hashwallettx %s to %s\n", hash.GetHex(), GetAddress());
    return PublishHash(*this, WalletTopic(block_hash, "hashwallettx-mempool", "hashwallettx-block"), hash);
}

bool CZMQPublishRawBlockNotifier::NotifyBlock(const CBlockIndex* index)
{
    const uint256& hash{index->GetBlockHash()};
    LogDebug(VNLog::ZMQ, "Publish rawblock %s to %s\n", hash.GetHex(), GetAddress());
    std::vector<std::byte> block;
    // The stored bytes are published as they come, without decoding. A failed read sends nothing
    // and leaves the counter alone, so subscribers see no gap.
    if (!m_read_block(block, *index)) {
        LogDebug(VNLog::ZMQ, "Error: Can't read block %s from disk\n", hash.GetHex());
        return false;
    }
    return PublishMessage(MSG_RAWBLOCK, block.data(), block.size());
}

bool CZMQPublishRawTransactionNotifier::NotifyTransaction(const CTransaction& tx)
{
    LogDebug(VNLog::ZMQ, "Publish rawtx %s to %s\n", tx.GetHash().GetHex(), GetAddress());
    return PublishTransaction(*this, MSG_RAWTX, tx);
}

bool CZMQPublishRawWalletTransactionNotifier::NotifyWalletTransaction(const CTransaction& tx,
                                                                      const uint256& block_hash)
{
    LogDebug(VNLog::ZMQ, "Publish rawwallettx %s to %s\n", tx.GetHash().GetHex(), GetAddress());
    return PublishTransaction(*this, WalletTopic(block_hash, "rawwallettx-mempool", "rawwallettx-block"), tx);
}

// Block events carry no mempool sequence, so their body is 33 bytes: the reversed hash, then 'C'.
bool CZMQPublishSequenceNotifier::NotifyBlockConnect(const CBlockIndex* index)
{
    const uint256& hash{index->GetBlockHash()};
    LogDebug(VNLog::ZMQ, "Publish sequence block connect %s to %s\n", hash.GetHex(), GetAddress());
    return PublishSequenceEvent(*this, hash, LABEL_BLOCK_CONNECT);
}

bool CZMQPublishSequenceNotifier::NotifyBlockDisconnect(const CBlockIndex* index)
{
    const uint256& hash{index->GetBlockHash()};
    LogDebug(VNLog::ZMQ, "Publish sequence block disconnect %s to %s\n", hash.GetHex(), GetAddress());
    return PublishSequenceEvent(*this, hash, LABEL_BLOCK_DISCONNECT);
}

// The body has 'A' at offset 32, then the mempool sequence as 8 little-endian bytes from offset
// 33, which lets subscribers order additions and removals against each other.
bool CZMQPublishSequenceNotifier::NotifyTransactionAcceptance(const CTransaction& tx, uint64_t mempool_sequence)
{
    const uint256& hash{tx.GetHash().ToUint256()};
    LogDebug(VNLog::ZMQ, "Publish hashtx mempool acceptance %s to %s\n", hash.GetHex(), GetAddress());
    return PublishSequenceEvent(*this, hash, LABEL_TX_ACCEPTANCE, mempool_sequence);
}

bool CZMQPublishSequenceNotifier::NotifyTransactionRemoval(const CTransaction& tx, uint64_t mempool_sequence)
{
    const uint256& hash{tx.GetHash().ToUint256()};
    LogDebug(VNLog::ZMQ, "Publish hashtx mempool removal %s to %s\n", hash.GetHex(), GetAddress());
    return PublishSequenceEvent(*this, hash, LABEL_TX_REMOVAL, mempool_sequence);
}
