#include <transport.h>

#include <chainparams.h>
#include <consensus/flex_weight.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <memusage.h>
#include <protocol.h>
#include <random.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace {

/** Message types by short id; id 0 introduces the long form, 29 to 32 are reserved and mean the empty type. */
const std::array<std::string, 33> V2_SHORT_ID_TABLE{
    "", NetMsgType::ADDR, NetMsgType::BLOCK, NetMsgType::BLOCKTXN, NetMsgType::CMPCTBLOCK, NetMsgType::FEEFILTER,
    NetMsgType::FILTERADD, NetMsgType::FILTERCLEAR, NetMsgType::FILTERLOAD, NetMsgType::GETBLOCKS,
    NetMsgType::GETBLOCKTXN, NetMsgType::GETDATA, NetMsgType::GETHEADERS, NetMsgType::HEADERS, NetMsgType::INV,
    NetMsgType::MEMPOOL, NetMsgType::MERKLEBLOCK, NetMsgType::NOTFOUND, NetMsgType::PING, NetMsgType::PONG,
    NetMsgType::SENDCMPCT, NetMsgType::TX, NetMsgType::GETCFILTERS, NetMsgType::CFILTER, NetMsgType::GETCFHEADERS,
    NetMsgType::CFHEADERS, NetMsgType::GETCFCHECKPT, NetMsgType::CFCHECKPT, NetMsgType::ADDRV2, "", "", "", ""};

/** The three block messages, the only types above the common payload limit, all have short ids. */
bool IsBlockShortId(uint8_t id)
{
    return id == 2 || id == 3 || id == 4;
}

bool IsBlockMessageType(std::string_view type)
{
    return type == NetMsgType::BLOCK || type == NetMsgType::CMPCTBLOCK || type == NetMsgType::BLOCKTXN;
}

/** The short id of `type`, or 0 when it has none (the empty type keeps its lowest id and is never sent). Looked up
 *  among the few types of the same length, compared in place byte by byte: every message sent asks, and hashing
 *  the name costs more. */
uint8_t V2ShortIdOf(std::string_view type)
{
    static constexpr size_t MAX_TYPE_LEN = MESSAGE_TYPE_SIZE;
    struct ByLength {
        std::array<std::vector<uint8_t>, MAX_TYPE_LEN + 1> ids;
    };
    static const ByLength table = [] {
        ByLength t;
        for (uint8_t id = 1; id < V2_SHORT_ID_TABLE.size(); ++id) {
            const std::string& name = V2_SHORT_ID_TABLE[id];
            if (!name.empty() && name.size() <= MAX_TYPE_LEN) t.ids[name.size()].push_back(id);
            assert(IsBlockShortId(id) == IsBlockMessageType(name));
        }
        return t;
    }();
    if (type.empty() || type.size() > MAX_TYPE_LEN) return 0;
    for (const uint8_t id : table.ids[type.size()]) {
        const char* name = V2_SHORT_ID_TABLE[id].data();
        size_t i = 0;
        while (i < type.size() && name[i] == type[i]) ++i;
        if (i == type.size()) return id;
    }
    return 0;
}

/** Bytes of a long-form message type: a zero byte, then 12 bytes of text padded with zeros. */
constexpr size_t V2_LONG_TYPE_LEN = 1 + MESSAGE_TYPE_SIZE;
/** Largest prefix of a first frame: the long type form and the 8-byte total. */
constexpr size_t V3_MAX_PREFIX_LEN = V2_LONG_TYPE_LEN + 8;
/** The largest garbage plus its terminator. */
constexpr size_t V2_MAX_GARBAGE_AND_TERMINATOR = V2Transport::MAX_GARBAGE_LEN + V2FrameCipher::TERMINATOR_LEN;
/** How far ahead of the bytes actually received a frame's buffer is reserved. */
constexpr size_t V2_RECEIVE_RESERVE_AHEAD = 256 * 1024;

template <typename V>
void ReleaseBuffer(V& v)
{
    V{}.swap(v);
}

/** The largest heap block a transport keeps for its next frame once a frame is done. Freeing and reallocating a
 *  block of a megabyte or more for every block message makes the allocator hand pages back to the system and fault
 *  them in again, which costs more than the cipher; a connection keeps at most this much per direction. */
constexpr size_t V2_KEPT_BUFFER_CAPACITY = 4 << 20;

/** Empties the buffer, keeping its block for the next frame unless the block is larger than the kept capacity. */
template <typename V>
void RecycleBuffer(V& v)
{
    if (v.capacity() <= V2_KEPT_BUFFER_CAPACITY) {
        v.clear();
    } else {
        ReleaseBuffer(v);
    }
}

std::span<const std::byte> AsBytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

std::array<std::byte, 32> FreshEntropy()
{
    std::array<uint8_t, 32> bytes;
    GetRandomBytes(bytes);
    std::array<std::byte, 32> out;
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

std::vector<uint8_t> FreshGarbage()
{
    FastRandomContext rng;
    std::vector<uint8_t> garbage(rng.NextBits(12));
    rng.FillBytes(garbage);
    return garbage;
}

} // namespace

std::string TransportKindAsString(TransportKind kind)
{
    switch (kind) {
    case TransportKind::DETECTING: return "detecting";
    case TransportKind::V1: return "v1";
    case TransportKind::V2: return "v2";
    case TransportKind::V3: return "v3";
    }
    assert(false);
}

uint64_t MaxPayloadForType(std::string_view type)
{
    return IsBlockMessageType(type) ? CurrentMaxBlockWeight() : MAX_PROTOCOL_MESSAGE_LENGTH;
}

std::optional<std::string_view> DecodeV2MessageType(std::span<const std::byte>& contents)
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first = uint8_t(contents[0]);
    if (first != 0) {
        if (first >= V2_SHORT_ID_TABLE.size()) return std::nullopt;
        contents = contents.subspan(1);
        return V2_SHORT_ID_TABLE[first];
    }
    if (contents.size() < V2_LONG_TYPE_LEN) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(contents.data() + 1);
    size_t len = 0;
    for (; len < MESSAGE_TYPE_SIZE; ++len) {
        const uint8_t c = uint8_t(text[len]);
        if (c == 0) break;
        if (c < 0x20 || c > 0x7f) return std::nullopt;
    }
    // Everything after the terminating zero is padding and must be zero too.
    for (size_t i = len; i < MESSAGE_TYPE_SIZE; ++i) {
        if (text[i] != 0) return std::nullopt;
    }
    contents = contents.subspan(V2_LONG_TYPE_LEN);
    return std::string_view{text, len};
}

V2Transport::V2Transport(NodeId nodeid, bool initiating)
    : V2Transport(nodeid, initiating, MakeRandomKey(true), FreshEntropy(), FreshGarbage())
{
}

V2Transport::V2Transport(NodeId nodeid, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                         std::vector<uint8_t> garbage)
    : V2Transport(nodeid, initiating, key, key.CreateEllSwiftPubKey(ent32), std::move(garbage))
{
}

V2Transport::V2Transport(NodeId nodeid, bool initiating, const CKey& key, const EllSwiftKey& our_pubkey,
                         std::vector<uint8_t> garbage)
    : m_cipher{key, our_pubkey},
      m_initiating{initiating},
      m_nodeid{nodeid},
      m_recv_state{initiating ? RecvState::RecvKey : RecvState::RecvPrefixCheck},
      m_send_garbage{std::move(garbage)},
      m_send_state{initiating ? SendState::SendAwaitKey : SendState::SendWaitPrefix}
{
    assert(m_send_garbage.size() <= MAX_GARBAGE_LEN);
    const auto& magic = CurrentChainParams().MessageStart();
    m_v1_prefix.fill(0);
    std::copy(magic.begin(), magic.end(), m_v1_prefix.begin());
    std::memcpy(m_v1_prefix.data() + magic.size(), "version", 7);
    if (initiating) {
        std::lock_guard send_lock{m_send_mutex};
        QueueKeyAndGarbage();
    }
}

void V2Transport::QueueKeyAndGarbage()
{
    const auto key = m_cipher.OurPublicKey();
    m_send_buffer.resize(key.size() + m_send_garbage.size());
    std::memcpy(m_send_buffer.data(), key.data(), key.size());
    if (!m_send_garbage.empty()) std::memcpy(m_send_buffer.data() + key.size(), m_send_garbage.data(), m_send_garbage.size());
}

TransportStatus V2Transport::TransportInfo() const
{
    std::lock_guard recv_lock{m_recv_mutex};
    if (m_recv_state == RecvState::RecvFrames || m_recv_state == RecvState::RecvMessageReady) {
        const auto id = m_cipher.SessionId();
        return {TransportKind::V3, uint256{std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size())}};
    }
    return {TransportKind::DETECTING, std::nullopt};
}

bool V2Transport::HasCompleteMessage() const
{
    // Asked after every read and every message taken: a flag kept beside the state (written under the lock)
    // answers without taking the lock.
    return m_recv_message_ready.load(std::memory_order_acquire);
}

size_t V2Transport::MaxBytesToProcess() const
{
    const size_t s = m_recv_buffer.size();
    switch (m_recv_state) {
    case RecvState::RecvPrefixCheck: return V1_PREFIX_LEN - s;
    case RecvState::RecvKey: return EllSwiftKey::SIZE - s;
    case RecvState::RecvGarbage: return s < V2_MAX_GARBAGE_AND_TERMINATOR ? 1 : 0;
    case RecvState::RecvVersion:
        if (s < V2FrameCipher::LENGTH_LEN) return V2FrameCipher::LENGTH_LEN - s;
        return m_recv_len + V2FrameCipher::EXPANSION - s;
    case RecvState::RecvFrames:
        if (s < V2FrameCipher::V3_LENGTH_LEN) return V2FrameCipher::V3_LENGTH_LEN - s;
        return m_recv_len + V2FrameCipher::V3_EXPANSION - s;
    case RecvState::RecvMessageReady: return 0;
    }
    assert(false);
}

bool V2Transport::FeedReceivedBytes(std::span<const uint8_t>& msg_bytes)
{
    std::lock_guard recv_lock{m_recv_mutex};
    while (!msg_bytes.empty()) {
        if (m_recv_state == RecvState::RecvFrames && m_recv_buffer.empty() &&
            msg_bytes.size() >= V2FrameCipher::V3_LENGTH_LEN) {
            // A frame starts here: its length is read from the input, and a frame that is whole in it is opened
            // where it is rather than after a copy into the receive buffer.
            if (!ReadV3Length(std::as_bytes(msg_bytes.first(V2FrameCipher::V3_LENGTH_LEN)))) return false;
            const auto body = msg_bytes.subspan(V2FrameCipher::V3_LENGTH_LEN);
            const size_t body_len = m_recv_len + V2FrameCipher::V3_EXPANSION - V2FrameCipher::V3_LENGTH_LEN;
            if (body.size() >= body_len) {
                msg_bytes = body.subspan(body_len);
                if (!ProcessV3Frame(std::as_bytes(body.first(body_len)))) return false;
                continue;
            }
            // Only part of it is here: the length bytes stand in the buffer as if they had been received into it
            // (their length is already known), and the rest of the frame is collected as usual.
            m_recv_buffer.assign(msg_bytes.begin(), msg_bytes.begin() + V2FrameCipher::V3_LENGTH_LEN);
            msg_bytes = body;
            continue;
        }
        const size_t max_read = MaxBytesToProcess();
        if (max_read == 0) return true; // a complete message waits; the rest is for after it
        const size_t take = std::min(max_read, msg_bytes.size());
        if (m_recv_buffer.capacity() < m_recv_buffer.size() + take) {
            if (m_recv_state == RecvState::RecvVersion || m_recv_state == RecvState::RecvFrames) {
                // Never more than a little beyond what the peer has actually sent.
                m_recv_buffer.reserve(m_recv_buffer.size() + std::min(max_read, msg_bytes.size() + V2_RECEIVE_RESERVE_AHEAD));
            } else {
                m_recv_buffer.reserve(V2_MAX_GARBAGE_AND_TERMINATOR);
            }
        }
        m_recv_buffer.insert(m_recv_buffer.end(), msg_bytes.begin(), msg_bytes.begin() + take);
        msg_bytes = msg_bytes.subspan(take);

        bool ok = false;
        switch (m_recv_state) {
        case RecvState::RecvPrefixCheck: ok = ProcessReceivedMaybeV1Bytes(); break;
        case RecvState::RecvKey: ok = ProcessReceivedKeyBytes(); break;
        case RecvState::RecvGarbage: ok = ProcessReceivedGarbageBytes(); break;
        case RecvState::RecvVersion: ok = ProcessReceivedPacketBytes(); break;
        case RecvState::RecvFrames: ok = ProcessReceivedV3PacketBytes(); break;
        case RecvState::RecvMessageReady: assert(false);
        }
        if (!ok) return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedMaybeV1Bytes()
{
    const size_t s = m_recv_buffer.size();
    if (!std::equal(m_recv_buffer.begin(), m_recv_buffer.end(), m_v1_prefix.begin())) {
        // Not a v1 header: the peer speaks this protocol, and what it sent is the start of its key.
        m_recv_state = RecvState::RecvKey;
        std::lock_guard send_lock{m_send_mutex};
        assert(m_send_state == SendState::SendWaitPrefix);
        m_send_state = SendState::SendAwaitKey;
        QueueKeyAndGarbage();
        return true;
    }
    if (s == V1_PREFIX_LEN) {
        LogDebug(VNLog::NET, "V1 transport is not offered, peer=%d\n", m_nodeid);
        return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedKeyBytes()
{
    if (!m_initiating && m_recv_buffer.size() >= V1_PREFIX_LEN &&
        std::equal(m_recv_buffer.begin() + 4, m_recv_buffer.begin() + V1_PREFIX_LEN, m_v1_prefix.begin() + 4)) {
        // A v1 version header of another network.
        LogDebug(VNLog::NET, "V2 transport error: V1 peer with wrong MessageStart %s\n",
                 EncodeHex(std::span(m_recv_buffer).first(4)));
        return false;
    }
    if (m_recv_buffer.size() < EllSwiftKey::SIZE) return true;

    m_cipher.Initialize(EllSwiftKey{AsBytes(m_recv_buffer)}, m_initiating);
    m_recv_state = RecvState::RecvGarbage;
    m_recv_buffer.clear();

    std::lock_guard send_lock{m_send_mutex};
    m_send_state = SendState::SendReady;
    const auto terminator = m_cipher.SendTerminator();
    const size_t start = m_send_buffer.size();
    m_send_buffer.resize(start + terminator.size() + 1 + V2FrameCipher::EXPANSION);
    std::memcpy(m_send_buffer.data() + start, terminator.data(), terminator.size());
    const std::byte version{V3_VERSION_BYTE};
    m_cipher.Encrypt(std::span(&version, 1), AsBytes(m_send_garbage), false,
                     std::as_writable_bytes(std::span(m_send_buffer)).subspan(start + terminator.size()));
    ReleaseBuffer(m_send_garbage);
    return true;
}

bool V2Transport::ProcessReceivedGarbageBytes()
{
    const size_t s = m_recv_buffer.size();
    const auto terminator = m_cipher.ReceiveTerminator();
    if (s >= terminator.size() &&
        std::memcmp(m_recv_buffer.data() + s - terminator.size(), terminator.data(), terminator.size()) == 0) {
        m_recv_aad.assign(m_recv_buffer.begin(), m_recv_buffer.end() - terminator.size());
        m_recv_buffer.clear();
        m_recv_state = RecvState::RecvVersion;
    } else if (s == V2_MAX_GARBAGE_AND_TERMINATOR) {
        LogDebug(VNLog::NET, "V2 transport error: missing garbage terminator, peer=%d\n", m_nodeid);
        return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedPacketBytes()
{
    const uint64_t weight = CurrentMaxBlockWeight();
    if (weight > std::numeric_limits<uint64_t>::max() - 13) {
        LogError("math exceeds bounds, block cannot be validated, it may be time to fork\n");
        return false;
    }
    const size_t s = m_recv_buffer.size();
    if (s == V2FrameCipher::LENGTH_LEN) {
        m_recv_len = m_cipher.DecryptLength(AsBytes(m_recv_buffer));
        if (m_recv_len > std::min<uint64_t>(weight + 13, V2FrameCipher::MAX_CONTENTS_LEN)) {
            LogDebug(VNLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n", m_recv_len, m_nodeid);
            return false;
        }
    } else if (s > V2FrameCipher::LENGTH_LEN && s == m_recv_len + V2FrameCipher::EXPANSION) {
        m_recv_decode_buffer.resize(m_recv_len);
        bool ignore{false};
        if (!m_cipher.Decrypt(AsBytes(m_recv_buffer).subspan(V2FrameCipher::LENGTH_LEN), AsBytes(m_recv_aad), ignore,
                              m_recv_decode_buffer)) {
            LogDebug(VNLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n", m_recv_len,
                     m_nodeid);
            return false;
        }
        // Only the first frame after the garbage authenticates it.
        ReleaseBuffer(m_recv_aad);
        AddEventEntropy(ReadLE32(m_recv_buffer.data() + s - 4));
        // The version frame's contents are not examined: later versions may say more there.
        if (!ignore) m_recv_state = RecvState::RecvFrames;
        ReleaseBuffer(m_recv_buffer);
        ReleaseBuffer(m_recv_decode_buffer);
    }
    return true;
}

bool V2Transport::ReadV3Length(std::span<const std::byte> length_bytes)
{
    m_recv_len = m_cipher.DecryptLengthV3(length_bytes);
    // Only the layout bounds a frame: a message's own limit is checked on its first frame, before any of its
    // payload is kept, and a decoy of any size is allowed.
    if (m_recv_len > V2FrameCipher::MAX_AEAD_FRAME) {
        LogDebug(VNLog::NET, "V3 transport error: frame too large (%llu bytes), peer=%d\n", m_recv_len, m_nodeid);
        return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedV3PacketBytes()
{
    const size_t s = m_recv_buffer.size();
    if (s == V2FrameCipher::V3_LENGTH_LEN) return ReadV3Length(AsBytes(m_recv_buffer));
    if (s <= V2FrameCipher::V3_LENGTH_LEN || s != m_recv_len + V2FrameCipher::V3_EXPANSION) return true;
    if (!ProcessV3Frame(AsBytes(m_recv_buffer).subspan(V2FrameCipher::V3_LENGTH_LEN))) return false;
    RecycleBuffer(m_recv_buffer);
    return true;
}

bool V2Transport::ProcessV3Frame(std::span<const std::byte> frame)
{
    // Decrypt straight into the message being assembled, unless the frame cannot belong to it (a decoy
    // may be larger than what is left; a frame that is not one fails below).
    if (m_v3_state == 0) m_v3_assembly.clear();
    const size_t old_size = m_v3_assembly.size();
    const bool into_assembly = m_v3_state == 0 || m_recv_len <= m_v3_total - old_size;
    std::span<std::byte> contents;
    if (into_assembly) {
        m_v3_assembly.resize(old_size + m_recv_len);
        contents = std::span(m_v3_assembly.data() + old_size, m_recv_len);
    } else {
        m_recv_decode_buffer.resize(m_recv_len);
        contents = m_recv_decode_buffer;
    }
    bool ignore{false}, more{false};
    if (!m_cipher.DecryptV3(frame, AsBytes(m_recv_aad), ignore, more, contents)) {
        LogDebug(VNLog::NET, "V3 transport error: packet decryption failure (%llu bytes), peer=%d\n", m_recv_len,
                 m_nodeid);
        return false;
    }
    ReleaseBuffer(m_recv_aad);
    AddEventEntropy(ReadLE32(reinterpret_cast<const unsigned char*>(frame.data() + frame.size() - 4)));
    if (ignore) {
        if (into_assembly) m_v3_assembly.resize(old_size);
    } else {
        if (!into_assembly) m_v3_assembly.write(contents);
        if (m_v3_state == 0 && !AssembleV3FirstFrame()) return false;
        if (!FinishV3Assembly(more)) return false;
    }
    ReleaseBuffer(m_recv_decode_buffer);
    return true;
}

bool V2Transport::AssembleV3FirstFrame()
{
    const size_t contents_size = m_v3_assembly.size();
    std::span<const std::byte> contents(m_v3_assembly.data(), contents_size);
    const auto type = DecodeV2MessageType(contents);
    if (!type || contents.size() < 8) {
        LogDebug(VNLog::NET, "V3 transport error: invalid first frame (%u bytes), peer=%d\n", contents_size, m_nodeid);
        return false;
    }
    m_v3_total = ReadLE64(reinterpret_cast<const unsigned char*>(contents.data()));
    m_v3_type.assign(*type);
    if (m_v3_total > MaxPayloadForType(*type)) {
        LogDebug(VNLog::NET, "V3 transport error: %s total_payload too large (%llu), peer=%d\n",
                 FilterSafeChars(m_v3_type), m_v3_total, m_nodeid);
        return false;
    }
    m_v3_state = 1;
    // The payload starts after the type and the total; the stream's read position skips them.
    m_v3_assembly.ignore(contents_size - (contents.size() - 8));
    return true;
}

bool V2Transport::FinishV3Assembly(bool more)
{
    const uint64_t assembled = m_v3_assembly.size();
    if (assembled > m_v3_total) {
        LogDebug(VNLog::NET, "V3 transport error: assembled past total_payload, peer=%d\n", m_nodeid);
        return false;
    }
    if (more && assembled == m_v3_total) {
        LogDebug(VNLog::NET, "V3 transport error: MORE after complete payload, peer=%d\n", m_nodeid);
        return false;
    }
    if (!more && assembled < m_v3_total) {
        LogDebug(VNLog::NET, "V3 transport error: short assembly, peer=%d\n", m_nodeid);
        return false;
    }
    if (!more) {
        m_recv_state = RecvState::RecvMessageReady;
        m_recv_message_ready.store(true, std::memory_order_release);
    }
    return true;
}

CNetMessage V2Transport::GetReceivedMessage(std::chrono::microseconds time)
{
    std::lock_guard recv_lock{m_recv_mutex};
    assert(m_recv_state == RecvState::RecvMessageReady);
    CNetMessage msg{std::move(m_v3_assembly)};
    m_v3_assembly = DataStream{};
    msg.m_time = time;
    msg.m_message_size = msg.m_recv.size();
    msg.m_raw_message_size = msg.m_message_size + V2FrameCipher::V3_EXPANSION;
    msg.m_type = std::move(m_v3_type);
    m_v3_type.clear();
    ReleaseBuffer(m_recv_decode_buffer);
    m_v3_state = 0;
    m_v3_total = 0;
    m_recv_state = RecvState::RecvFrames;
    m_recv_message_ready.store(false, std::memory_order_release);
    return msg;
}

void V2Transport::AppendV3Frame(std::span<const std::byte> prefix, std::span<const std::byte> payload, bool more)
{
    const size_t start = m_send_buffer.size();
    m_send_buffer.resize(start + prefix.size() + payload.size() + V2FrameCipher::V3_EXPANSION);
    m_cipher.EncryptV3(prefix, payload, {}, false, more, std::as_writable_bytes(std::span(m_send_buffer)).subspan(start));
}

bool V2Transport::QueueMessageToSend(CSerializedNetMsg& msg)
{
    std::lock_guard recv_lock{m_recv_mutex};
    std::lock_guard send_lock{m_send_mutex};
    if (m_send_state != SendState::SendReady || !m_send_buffer.empty()) return false;
    const uint8_t short_id = V2ShortIdOf(msg.m_type);
    if (!IsBlockShortId(short_id) && msg.data.size() > MAX_PROTOCOL_MESSAGE_LENGTH) return false;

    std::array<std::byte, V3_MAX_PREFIX_LEN> prefix_buf{};
    size_t prefix_len;
    if (short_id != 0) {
        prefix_buf[0] = std::byte{short_id};
        prefix_len = 1;
    } else {
        assert(msg.m_type.size() <= MESSAGE_TYPE_SIZE);
        std::memcpy(prefix_buf.data() + 1, msg.m_type.data(), msg.m_type.size());
        prefix_len = V2_LONG_TYPE_LEN;
    }
    WriteLE64(reinterpret_cast<unsigned char*>(prefix_buf.data() + prefix_len), msg.data.size());
    prefix_len += 8;
    const auto prefix = std::span(prefix_buf).first(prefix_len);

    const auto payload = std::as_bytes(std::span(msg.data));
    const size_t first = std::min<size_t>(V2FrameCipher::MAX_AEAD_FRAME - prefix_len, payload.size());
    const size_t rest = payload.size() - first;
    const size_t frames = 1 + (rest + V2FrameCipher::MAX_AEAD_FRAME - 1) / V2FrameCipher::MAX_AEAD_FRAME;
    m_send_buffer.reserve(prefix_len + payload.size() + frames * V2FrameCipher::V3_EXPANSION);
    AppendV3Frame(prefix, payload.first(first), first < payload.size());
    for (size_t pos = first; pos < payload.size();) {
        const size_t n = std::min<size_t>(payload.size() - pos, V2FrameCipher::MAX_AEAD_FRAME);
        AppendV3Frame({}, payload.subspan(pos, n), pos + n < payload.size());
        pos += n;
    }
    m_send_type = msg.m_type;
    ReleaseBuffer(msg.data);
    return true;
}

bool V2Transport::ExceedsSendLimit(const CSerializedNetMsg& msg) const
{
    std::lock_guard send_lock{m_send_mutex};
    return !IsBlockMessageType(msg.m_type) && msg.data.size() > MAX_PROTOCOL_MESSAGE_LENGTH;
}

PendingBytes V2Transport::PendingSendBytes(bool have_next_message) const
{
    std::lock_guard send_lock{m_send_mutex};
    return {std::span(m_send_buffer).subspan(m_send_pos), have_next_message && m_send_state == SendState::SendReady,
            m_send_type};
}

void V2Transport::MarkBytesSent(size_t bytes_sent)
{
    std::lock_guard send_lock{m_send_mutex};
    if (m_send_state == SendState::SendAwaitKey && m_send_pos == 0 && bytes_sent > 0) {
        LogDebug(VNLog::NET, "start sending v2 handshake to peer=%d\n", m_nodeid);
    }
    assert(bytes_sent <= m_send_buffer.size() - m_send_pos);
    m_send_pos += bytes_sent;
    if (m_send_pos == m_send_buffer.size()) {
        m_send_pos = 0;
        RecycleBuffer(m_send_buffer);
    }
}

size_t V2Transport::SendBufferUsage() const
{
    std::lock_guard send_lock{m_send_mutex};
    // A kept, empty block is no backlog: only a buffer with bytes to send counts towards the send bound.
    if (m_send_buffer.empty()) return sizeof(m_send_buffer);
    return sizeof(m_send_buffer) + memusage::MallocUsage(m_send_buffer.capacity());
}
