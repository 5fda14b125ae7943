// How a peer connection turns received bytes into messages and messages into bytes to write: the
// transport interface the connection manager drives, the records of a message to send and of a received
// one, and the encrypted transport, the only implementation: the v2 handshake (key exchange, garbage,
// version frame; plaintext v1 peers are refused) followed by every message in V3 frames.

#ifndef ORRINDEL_TRANSPORT_H
#define ORRINDEL_TRANSPORT_H

#include <bip324.h>
#include <key.h>
#include <node/connection_types.h>
#include <pubkey.h>
#include <streams.h>
#include <support/allocators/default_init.h>
#include <uint256.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CBlock;

/** A message to send: its payload and type. Moved along the send path; the transport takes the payload
 *  when it accepts the message. */
struct CSerializedNetMsg {
    CSerializedNetMsg() = default;
    CSerializedNetMsg(CSerializedNetMsg&&) = default;
    CSerializedNetMsg& operator=(CSerializedNetMsg&&) = default;
    CSerializedNetMsg(const CSerializedNetMsg&) = delete;
    CSerializedNetMsg& operator=(const CSerializedNetMsg&) = delete;

    std::vector<unsigned char> data; // the serialized payload
    std::string m_type;              // the message type
};

/** A received message. */
class CNetMessage
{
public:
    DataStream m_recv;                      // the payload, read position at its start
    std::chrono::microseconds m_time{0};    // when it was taken from the transport
    uint64_t m_message_size{0};             // payload bytes
    uint64_t m_raw_message_size{0};         // bytes it counts as on the wire: payload + 25
    std::string m_type;                     // the message type
    // A "block" message read on the network thread as it was queued, and the payload bytes the block took;
    // empty for every other type and when that read failed (the handler then reads the payload itself).
    std::shared_ptr<const CBlock> m_block;
    uint64_t m_block_bytes{0};

    explicit CNetMessage(DataStream&& recv) : m_recv{std::move(recv)} {}
    CNetMessage(CNetMessage&&) = default;
    CNetMessage& operator=(CNetMessage&&) = default;
    CNetMessage(const CNetMessage&) = delete;
    CNetMessage& operator=(const CNetMessage&) = delete;
};

/** The kind of a connection's transport. This build only reports DETECTING (handshake not confirmed yet)
 *  and V3. */
enum class TransportKind : uint8_t {
    DETECTING = 0,
    V1 = 1,
    V2 = 2,
    V3 = 3,
};

/** "detecting", "v1", "v2" or "v3". */
std::string TransportKindAsString(TransportKind kind);

struct TransportStatus {
    TransportKind kind;
    std::optional<uint256> session_id; // only with V3
};

/** What a transport has to write next. */
struct PendingBytes {
    std::span<const uint8_t> bytes; // unsent bytes; valid until the transport's next send-side call
    bool more;                      // further bytes will follow these (the caller should keep trying)
    const std::string& type;        // type of the message these bytes belong to
};

/**
 * The byte stream of one peer connection. The receive-side operations (TransportInfo, HasCompleteMessage,
 * FeedReceivedBytes, GetReceivedMessage) are serialised by one lock, the send-side ones (ExceedsSendLimit,
 * PendingSendBytes, MarkBytesSent, SendBufferUsage) by another; both sides may run concurrently.
 * QueueMessageToSend takes the receive lock, then the send lock; so does FeedReceivedBytes while the
 * handshake answers. Anyone needing both takes them in that order.
 */
class Transport
{
public:
    virtual ~Transport() = default;

    virtual TransportStatus TransportInfo() const = 0;
    /** A complete received message waits to be taken. */
    virtual bool HasCompleteMessage() const = 0;
    /** Consumes bytes from the front of `msg_bytes`, advancing it. False: a protocol violation, the
     *  connection must be closed. True with bytes left: a complete message waits and must be taken first. */
    virtual bool FeedReceivedBytes(std::span<const uint8_t>& msg_bytes) = 0;
    /** Only while HasCompleteMessage: the message, received at `time`; makes room for the next one. */
    virtual CNetMessage GetReceivedMessage(std::chrono::microseconds time) = 0;
    /** On true the payload is taken (msg.data left empty) and its bytes follow in PendingSendBytes; on
     *  false `msg` is untouched (not ready yet, or ExceedsSendLimit). */
    virtual bool QueueMessageToSend(CSerializedNetMsg& msg) = 0;
    /** The message is above its type's payload limit: QueueMessageToSend will never take it. */
    virtual bool ExceedsSendLimit(const CSerializedNetMsg& msg) const = 0;
    /** The bytes to write now; `have_next_message` says whether the caller's queue holds another message. */
    virtual PendingBytes PendingSendBytes(bool have_next_message) const = 0;
    /** `bytes_sent` bytes from the front of the last PendingSendBytes span were written. */
    virtual void MarkBytesSent(size_t bytes_sent) = 0;
    /** Memory held by the send side for bytes not yet written (an emptied buffer kept for reuse is no backlog). */
    virtual size_t SendBufferUsage() const = 0;
};

/** Payloads of every type but the three block messages stay at or below this size. */
inline constexpr uint64_t MAX_PROTOCOL_MESSAGE_LENGTH{4'000'000};

/** The largest payload a message of `type` may have: CurrentMaxBlockWeight for "block", "cmpctblock" and
 *  "blocktxn", MAX_PROTOCOL_MESSAGE_LENGTH for every other type. */
uint64_t MaxPayloadForType(std::string_view type);

/** The message type at the start of a first frame's contents, advancing `contents` past it: a short id
 *  (1 to 28 name a type, 29 to 32 the empty type) or a zero byte and 12 bytes of ASCII padded with zeros.
 *  Nothing for an empty span, an unknown id or a malformed long form. The text is viewed where it is (the id
 *  table, or the contents for the long form), so it is copied once, into the message. */
std::optional<std::string_view> DecodeV2MessageType(std::span<const std::byte>& contents);

/** The encrypted transport (see Transport for its locks; HasCompleteMessage reads a flag instead of the lock). */
class V2Transport final : public Transport
{
public:
    static constexpr size_t V1_PREFIX_LEN = 16;
    static constexpr size_t MAX_GARBAGE_LEN = 4095;
    /** The version frame's contents. */
    static constexpr uint8_t V3_VERSION_BYTE = 0x03;

    /** A fresh key, entropy and 0 to 4095 random garbage bytes; the initiator queues key and garbage at once. */
    V2Transport(NodeId nodeid, bool initiating);
    V2Transport(NodeId nodeid, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                std::vector<uint8_t> garbage);
    /** With an encoding of our public key made elsewhere (fixed test vectors). */
    V2Transport(NodeId nodeid, bool initiating, const CKey& key, const EllSwiftKey& our_pubkey,
                std::vector<uint8_t> garbage);

    TransportStatus TransportInfo() const override;
    bool HasCompleteMessage() const override;
    bool FeedReceivedBytes(std::span<const uint8_t>& msg_bytes) override;
    CNetMessage GetReceivedMessage(std::chrono::microseconds time) override;
    bool QueueMessageToSend(CSerializedNetMsg& msg) override;
    bool ExceedsSendLimit(const CSerializedNetMsg& msg) const override;
    PendingBytes PendingSendBytes(bool have_next_message) const override;
    void MarkBytesSent(size_t bytes_sent) override;
    size_t SendBufferUsage() const override;

private:
    enum class RecvState : uint8_t {
        RecvPrefixCheck,  // inbound start: could the first 16 bytes be a v1 version header?
        RecvKey,          // collecting the peer's 64-byte key
        RecvGarbage,      // scanning for the garbage terminator
        RecvVersion,      // standard frames until the first one that is not a decoy
        RecvFrames,       // V3 frames
        RecvMessageReady, // a complete message waits
    };
    enum class SendState : uint8_t {
        SendWaitPrefix, // inbound start: nothing is sent before the peer is known to speak this protocol
        SendAwaitKey,   // our key and garbage are queued
        SendReady,      // keys derived; messages may be queued
    };

    /** Bytes the current receive step may take. */
    size_t MaxBytesToProcess() const;
    bool ProcessReceivedMaybeV1Bytes();
    bool ProcessReceivedKeyBytes();
    bool ProcessReceivedGarbageBytes();
    bool ProcessReceivedPacketBytes();
    bool ProcessReceivedV3PacketBytes();
    /** Decrypts a V3 frame's length field into m_recv_len; false when it exceeds the layout's bound. */
    bool ReadV3Length(std::span<const std::byte> length_bytes);
    /** One whole V3 frame after its length field (m_recv_len contents bytes and the expansion), wherever it is. */
    bool ProcessV3Frame(std::span<const std::byte> frame);
    /** Type and declared total from a first frame decrypted into m_v3_assembly. */
    bool AssembleV3FirstFrame();
    /** Compares the assembled size with the declared total after a frame with the given more flag. */
    bool FinishV3Assembly(bool more);
    /** Our key and garbage into the send buffer (send lock held). */
    void QueueKeyAndGarbage();
    /** One V3 frame of prefix followed by payload into the send buffer (send lock held). */
    void AppendV3Frame(std::span<const std::byte> prefix, std::span<const std::byte> payload, bool more);

    V2FrameCipher m_cipher;
    const bool m_initiating;
    const NodeId m_nodeid;
    /** The start of a v1 version message of our network: magic, "version", five zero bytes. */
    std::array<uint8_t, V1_PREFIX_LEN> m_v1_prefix;

    mutable std::mutex m_recv_mutex; // guards every m_recv_* and m_v3_* member
    uint64_t m_recv_len{0};                 // contents length of the frame being received, once its length field is in
    std::vector<uint8_t> m_recv_buffer;     // bytes of the current handshake step or frame
    std::vector<uint8_t> m_recv_aad;        // the peer's garbage, authenticated by the first frame after it
    std::vector<std::byte> m_recv_decode_buffer; // decrypted contents of the last standard frame
    DataStream m_v3_assembly;               // the message being assembled: payload bytes after the prefix
    uint64_t m_v3_total{0};                 // its declared payload size
    std::string m_v3_type;                  // its type
    uint8_t m_v3_state{0};                  // 0: no message open, 1: assembling
    RecvState m_recv_state;
    std::atomic<bool> m_recv_message_ready{false}; // m_recv_state is RecvMessageReady (written under the lock)

    mutable std::mutex m_send_mutex; // guards every m_send_* member
    // Bytes queued for the socket; every frame is written over whole, so growing it clears nothing.
    std::vector<uint8_t, DefaultInitAllocator<uint8_t>> m_send_buffer;
    size_t m_send_pos{0};                   // bytes of m_send_buffer already written
    std::vector<uint8_t> m_send_garbage;    // our garbage, until the version frame that authenticates it is queued
    std::string m_send_type;                // type of the message whose bytes are in m_send_buffer
    SendState m_send_state;
};

#endif // ORRINDEL_TRANSPORT_H
