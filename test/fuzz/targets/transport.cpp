// The encrypted peer transport. The input picks one of four runs:
//  - a raw byte stream into a fresh inbound or outbound transport (the v1 prefix check, the key, the garbage and its
//    terminator, the first frames), in fuzzed chunk sizes;
//  - a fuzzed byte stream into a transport after a real handshake with a second transport (the frame lengths, the
//    authentication, the contents layouts);
//  - fuzzed messages sent by one transport of a completed pair and received by the other, the bytes moved in fuzzed
//    amounts: every message the sender takes arrives with its type and payload, in order; with one byte of the
//    stream changed the receiver refuses the stream instead, or delivers what it authenticated;
//  - V3 frames of fuzzed contents (type prefixes, lengths, continuation flags, decoys) sent by a scripted peer over a
//    real handshake, which no honest transport would send: the contents layouts behind the authentication.

#include <fuzz.h>
#include <fuzz_input.h>

#include <key.h>
#include <protocol.h>
#include <transport.h>
#include <transport/transport_exchange.h>

#include <array>
#include <cassert>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace {

CKey TransportFuzzKey(uint8_t fill)
{
    std::array<unsigned char, 32> secret;
    secret.fill(fill);
    CKey key;
    key.SetSecretBytes(secret, /*compressed=*/true);
    return key;
}

/** A transport with a fixed key and entropy, so that every run of an input sends the same bytes. */
V2Transport MakeFuzzTransport(NodeId id, bool initiating, std::vector<uint8_t> garbage)
{
    std::array<std::byte, 32> entropy;
    entropy.fill(std::byte(initiating ? 0x11 : 0x22));
    return V2Transport{id, initiating, TransportFuzzKey(initiating ? 0x01 : 0x02), entropy, std::move(garbage)};
}

/** Feeds bytes in chunks the input chooses; false once the transport refused the stream. */
bool FeedInChunks(Transport& to, std::span<const uint8_t> bytes, fuzz::FuzzInput& input, std::vector<CNetMessage>& got)
{
    while (!bytes.empty()) {
        const size_t n = std::min<size_t>(bytes.size(), 1 + input.Integral<uint8_t>() * 16);
        if (!transport_test::FeedAll(to, bytes.first(n), got)) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

/** Garbage of a length the input chooses. Its bytes are made up here rather than taken from the input: garbage that
 *  holds its own terminator (which the fuzzer's comparison tracing finds at once) is a sender's fault no honest
 *  sender commits, as random garbage holds it with probability 2^-128. */
std::vector<uint8_t> PairGarbage(fuzz::FuzzInput& input)
{
    std::vector<uint8_t> garbage(input.IntegralInRange<size_t>(0, 64));
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
    return garbage;
}

CSerializedNetMsg FuzzMessage(fuzz::FuzzInput& input)
{
    CSerializedNetMsg msg;
    const auto& types = AllMessageTypes();
    const size_t choice = input.Index(types.size() + 1);
    if (choice < types.size()) {
        msg.m_type = types[choice];
    } else {
        // A type no table names, of the characters a type may hold: the sender's contract (the node sends only
        // its own types), which the receiver enforces.
        msg.m_type = input.String(MESSAGE_TYPE_SIZE);
        for (char& c : msg.m_type) c = char(0x20 + uint8_t(c) % 0x60);
    }
    msg.data = input.Bytes(input.Bool() ? 70'000 : 300);
    return msg;
}

} // namespace

FUZZ_TARGET(transport)
{
    fuzz::FuzzInput input{buffer};
    const uint8_t mode = input.Integral<uint8_t>() % 4;
    const bool a_first = input.Bool();
    std::vector<CNetMessage> got;

    if (mode == 0) {
        V2Transport fresh = MakeFuzzTransport(1, a_first, input.Bytes(V2Transport::MAX_GARBAGE_LEN));
        (void)transport_test::TakePending(fresh);
        const auto stream = input.Bytes(8000);
        (void)FeedInChunks(fresh, stream, input, got);
        (void)transport_test::TakePending(fresh);
        return;
    }

    if (mode == 3) {
        const std::vector<uint8_t> garbage = PairGarbage(input);
        V2Transport t = MakeFuzzTransport(2, /*initiating=*/a_first, garbage);
        transport_test::ScriptedPeer peer{TransportFuzzKey(0x03), PairGarbage(input)};
        assert(peer.Handshake(t, a_first, garbage, /*decoys=*/input.IntegralInRange<int>(0, 2)));
        while (!input.Empty()) {
            const auto contents = input.Bytes(input.Bool() ? 5000 : 40);
            const bool ignore = input.Bool();
            const bool more = input.Bool();
            const auto frame = peer.V3Frame(std::as_bytes(std::span{contents}), ignore, more);
            if (!FeedInChunks(t, frame, input, got)) break;
        }
        for (const CNetMessage& msg : got) assert(msg.m_message_size == msg.m_recv.size());
        return;
    }

    V2Transport a = MakeFuzzTransport(1, /*initiating=*/true, PairGarbage(input));
    V2Transport b = MakeFuzzTransport(2, /*initiating=*/false, PairGarbage(input));
    std::vector<CNetMessage> at_a, at_b;
    assert(transport_test::Exchange(a, b, at_a, at_b));
    assert(at_a.empty() && at_b.empty());
    Transport& sender = a_first ? static_cast<Transport&>(a) : b;
    Transport& receiver = a_first ? static_cast<Transport&>(b) : a;

    if (mode == 1) {
        const auto stream = input.Bytes(8000);
        (void)FeedInChunks(receiver, stream, input, got);
        return;
    }

    // Messages one way; the stream is corrupted at one position when the input asks for it.
    const bool corrupt = input.Bool();
    const uint16_t corrupt_at = input.Integral<uint16_t>();
    const uint8_t corrupt_xor = input.Integral<uint8_t>() | 1;
    std::deque<CSerializedNetMsg> expected;
    size_t stream_pos = 0;
    bool refused = false;
    const auto move_bytes = [&](size_t limit) {
        const auto pending = sender.PendingSendBytes(/*have_next_message=*/false);
        std::vector<uint8_t> bytes(pending.bytes.begin(), pending.bytes.begin() + std::min(limit, pending.bytes.size()));
        sender.MarkBytesSent(bytes.size());
        if (corrupt && corrupt_at >= stream_pos && corrupt_at < stream_pos + bytes.size()) {
            bytes[corrupt_at - stream_pos] ^= corrupt_xor;
        }
        stream_pos += bytes.size();
        if (!refused && !FeedInChunks(receiver, bytes, input, got)) refused = true;
        return !bytes.empty();
    };
    const size_t n_messages = input.IntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < n_messages && !input.Empty(); ++i) {
        CSerializedNetMsg msg = FuzzMessage(input);
        const bool too_big = sender.ExceedsSendLimit(msg);
        CSerializedNetMsg copy;
        copy.m_type = msg.m_type;
        copy.data = msg.data;
        bool queued = sender.QueueMessageToSend(msg);
        while (!queued && !too_big && move_bytes(SIZE_MAX)) queued = sender.QueueMessageToSend(msg);
        assert(queued != too_big);
        if (queued) expected.push_back(std::move(copy));
        // Part of the queued bytes go now, the rest with the next message.
        (void)move_bytes(input.Integral<uint16_t>());
    }
    while (move_bytes(SIZE_MAX)) {
    }
    if (corrupt && corrupt_at < stream_pos) {
        // Nothing the receiver delivers after the change can be trusted to match; it never delivers more.
        assert(got.size() <= expected.size());
        return;
    }
    assert(!refused);
    assert(got.size() == expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        assert(got[i].m_type == expected[i].m_type);
        assert(got[i].m_message_size == expected[i].data.size());
        const auto payload = std::span{got[i].m_recv};
        assert(std::equal(payload.begin(), payload.end(), std::as_bytes(std::span{expected[i].data}).begin(),
                          std::as_bytes(std::span{expected[i].data}).end()));
    }
}
