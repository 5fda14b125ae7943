// The encrypted transport: handshake (prefix check, key, garbage, version frame), V3 framing on both sides,
// every refusal with its log line, and a damaged stream.

#include <consensus/flex_weight.h>
#include <transport.h>

#include "transport_test_util.h"
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace transport_test;

/** The main network's v1 prefix: magic, "version", five zero bytes. */
const std::vector<uint8_t> MAIN_V1_PREFIX{0xfc, 0xe1, 0x1e, 0xc1, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0};

class TransportTest : public GlobalLogger
{
protected:
    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::NET);
    }

    /** A transport with known garbage. */
    static V2Transport Make(bool initiating, std::vector<uint8_t> garbage, NodeId id = 7)
    {
        const std::array<std::byte, 32> entropy{std::byte{initiating ? uint8_t{1} : uint8_t{2}}};
        return V2Transport(id, initiating, MakeRandomKey(true), entropy, std::move(garbage));
    }
};

TEST_F(TransportTest, OutboundQueuesKeyAndGarbageAtOnceInboundWaitsForADifferingByte)
{
    const std::vector<uint8_t> garbage{1, 2, 3, 4, 5};
    V2Transport outbound = Make(true, garbage);
    const auto pending = outbound.PendingSendBytes(false);
    ASSERT_EQ(pending.bytes.size(), 64 + garbage.size());
    EXPECT_TRUE(std::equal(garbage.begin(), garbage.end(), pending.bytes.begin() + 64));
    EXPECT_FALSE(pending.more);

    V2Transport inbound = Make(false, garbage);
    EXPECT_TRUE(inbound.PendingSendBytes(true).bytes.empty());
    // Fifteen bytes of the prefix: still nothing; then a byte that differs.
    std::span<const uint8_t> prefix15 = std::span(MAIN_V1_PREFIX).first(15);
    ASSERT_TRUE(inbound.FeedReceivedBytes(prefix15));
    EXPECT_TRUE(inbound.PendingSendBytes(false).bytes.empty());
    const uint8_t other = 'x';
    std::span<const uint8_t> one(&other, 1);
    ASSERT_TRUE(inbound.FeedReceivedBytes(one));
    EXPECT_EQ(inbound.PendingSendBytes(false).bytes.size(), 64 + garbage.size());
    EXPECT_EQ(inbound.TransportInfo().kind, TransportKind::DETECTING);
}

TEST_F(TransportTest, PlaintextPeersAreRefused)
{
    {
        V2Transport inbound = Make(false, {}, 11);
        std::span<const uint8_t> bytes(MAIN_V1_PREFIX);
        EXPECT_FALSE(inbound.FeedReceivedBytes(bytes));
        EXPECT_TRUE(Logged("V1 transport is not offered, peer=11"));
        EXPECT_TRUE(inbound.PendingSendBytes(false).bytes.empty());
    }
    {
        // A v1 header of another network: its first byte already differs, so it passes as the start of a key.
        std::vector<uint8_t> header = MAIN_V1_PREFIX;
        header[0] = 0x0b, header[1] = 0x11, header[2] = 0x09, header[3] = 0x07;
        header.resize(24, 0);
        V2Transport inbound = Make(false, {}, 12);
        // Byte by byte: refused at the sixteenth.
        for (size_t i = 0; i < 15; ++i) {
            std::span<const uint8_t> one = std::span(header).subspan(i, 1);
            ASSERT_TRUE(inbound.FeedReceivedBytes(one)) << i;
        }
        std::span<const uint8_t> sixteenth = std::span(header).subspan(15, 1);
        EXPECT_FALSE(inbound.FeedReceivedBytes(sixteenth));
        EXPECT_TRUE(Logged("V2 transport error: V1 peer with wrong MessageStart 0b110907"));
    }
}

TEST_F(TransportTest, GarbageOfAnyAllowedLengthIsAcceptedAndMoreNever)
{
    for (const size_t len : {size_t{0}, size_t{1}, size_t{4095}}) {
        SCOPED_TRACE(len);
        const std::vector<uint8_t> garbage(len, 0xab);
        V2Transport outbound = Make(true, {});
        ScriptedPeer peer{garbage};
        EXPECT_TRUE(peer.Handshake(outbound, true, {}));
        EXPECT_EQ(outbound.TransportInfo().kind, TransportKind::V3);
    }
    // 4096 garbage bytes: the terminator can never be found, and the transport fails after 4111.
    V2Transport outbound = Make(true, {}, 13);
    V2Transport responder = Make(false, {});
    auto from_outbound = TakePending(outbound);
    std::vector<CNetMessage> none;
    ASSERT_TRUE(FeedAll(responder, from_outbound, none));
    auto stream = TakePending(responder);
    stream.resize(64);
    stream.resize(64 + 4096 + 100, 0x11);
    std::span<const uint8_t> bytes(stream);
    EXPECT_FALSE(outbound.FeedReceivedBytes(bytes));
    EXPECT_EQ(stream.size() - bytes.size(), 64u + 4111u);
    EXPECT_TRUE(Logged("V2 transport error: missing garbage terminator, peer=13"));
}

TEST_F(TransportTest, DecoysBeforeTheVersionFrameAreSkipped)
{
    for (const bool initiating : {true, false}) {
        V2Transport t = Make(initiating, {9, 9});
        ScriptedPeer peer{{4, 5, 6}};
        ASSERT_TRUE(peer.Handshake(t, initiating, {9, 9}, 3));
        EXPECT_EQ(t.TransportInfo().kind, TransportKind::V3);
    }
}

TEST_F(TransportTest, TwoTransportsAgreeOnTheSessionAndCarryMessagesBothWays)
{
    V2Transport a(1, true), b(2, false);
    EXPECT_EQ(a.TransportInfo().kind, TransportKind::DETECTING);
    EXPECT_EQ(b.TransportInfo().kind, TransportKind::DETECTING);
    std::vector<CNetMessage> at_a, at_b;
    ASSERT_TRUE(Exchange(a, b, at_a, at_b));
    const auto ia = a.TransportInfo(), ib = b.TransportInfo();
    ASSERT_EQ(ia.kind, TransportKind::V3);
    ASSERT_EQ(ib.kind, TransportKind::V3);
    ASSERT_TRUE(ia.session_id && ib.session_id);
    EXPECT_EQ(*ia.session_id, *ib.session_id);

    std::mt19937_64 rng(5);
    const std::vector<std::pair<std::string, size_t>> sent{{"version", 110}, {"verack", 0}, {"ping", 8},
                                                           {"sendtxrcncl", 16}, {"tx", 250}, {"headers", 81 * 30}};
    std::vector<std::vector<unsigned char>> payloads;
    for (const auto& [type, size] : sent) {
        payloads.push_back(RandomPayload(rng, size));
        auto msg = MakeMessage(type, payloads.back());
        ASSERT_TRUE(a.QueueMessageToSend(msg)) << type;
        EXPECT_TRUE(msg.data.empty());
        EXPECT_EQ(a.PendingSendBytes(true).type, type);
        ASSERT_TRUE(Exchange(a, b, at_a, at_b));
    }
    ASSERT_EQ(at_b.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(at_b[i].m_type, sent[i].first);
        EXPECT_EQ(at_b[i].m_message_size, sent[i].second);
        EXPECT_EQ(at_b[i].m_raw_message_size, sent[i].second + 25);
        EXPECT_EQ(at_b[i].m_recv.str(), std::string(payloads[i].begin(), payloads[i].end()));
    }
}

using Frames = std::vector<std::pair<std::vector<std::byte>, bool>>;

/** Sends frames of (contents, more flag) from the peer, with a large decoy after each when asked; false
 *  when the transport refused them. */
bool SendFrames(ScriptedPeer& peer, Transport& t, const Frames& frames, std::vector<CNetMessage>& received,
                bool decoy_between = false)
{
    std::vector<uint8_t> bytes;
    for (const auto& [contents, more] : frames) {
        const auto frame = peer.V3Frame(contents, false, more);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        if (decoy_between) {
            const auto decoy = peer.V3Frame(std::vector<std::byte>(5000), true, true);
            bytes.insert(bytes.end(), decoy.begin(), decoy.end());
        }
    }
    return FeedAll(t, bytes, received);
}

/** First-frame contents: the type's encoding, a declared total, then payload bytes. */
std::vector<std::byte> First(std::vector<uint8_t> type_encoding, uint64_t total, size_t payload)
{
    std::vector<std::byte> out;
    for (uint8_t b : type_encoding) out.push_back(std::byte{b});
    for (int i = 0; i < 8; ++i) out.push_back(std::byte(total >> (8 * i)));
    out.resize(out.size() + payload, std::byte{0x42});
    return out;
}

std::vector<uint8_t> LongType(const std::string& text)
{
    std::vector<uint8_t> out{0};
    out.insert(out.end(), text.begin(), text.end());
    out.resize(13, 0);
    return out;
}

TEST_F(TransportTest, FramesOfOneMessageAssembleAcrossDecoys)
{
    V2Transport t = Make(true, {});
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Handshake(t, true, {}));
    std::vector<CNetMessage> received;
    ASSERT_TRUE(SendFrames(peer, t, {{First({18}, 8, 3), true}, {std::vector<std::byte>(5, std::byte{7}), false}},
                           received, true));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].m_type, "ping");
    EXPECT_EQ(received[0].m_recv.str(), std::string("BBB") + std::string(5, '\x07'));
    // Short ids 29 to 32 name the empty type.
    for (uint8_t id = 29; id <= 32; ++id) ASSERT_TRUE(SendFrames(peer, t, {{First({id}, 1, 1), false}}, received));
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[4].m_type, "");
    // A long-form type using all twelve bytes, and an empty payload.
    ASSERT_TRUE(SendFrames(peer, t, {{First(LongType("getcfheaders"), 0, 0), false}}, received));
    EXPECT_EQ(received.back().m_type, "getcfheaders");
    EXPECT_EQ(received.back().m_message_size, 0u);
}

TEST_F(TransportTest, MalformedMessagesAreRefusedWithTheirLines)
{
    struct Case {
        const char* name;
        Frames frames;
        std::string line;
    };
    auto bad_long = LongType("ping");
    bad_long[3] = 0x80;
    auto trailing = LongType("ping");
    trailing[8] = 'x';
    const std::vector<Case> cases{
        {"past total", {{First({18}, 10, 11), false}}, "V3 transport error: assembled past total_payload, peer=21"},
        {"past total in a later frame", {{First({18}, 10, 4), true}, {std::vector<std::byte>(7), false}},
         "V3 transport error: assembled past total_payload, peer=21"},
        {"short", {{First({18}, 20, 10), false}}, "V3 transport error: short assembly, peer=21"},
        {"more after complete", {{First({18}, 10, 10), true}}, "V3 transport error: MORE after complete payload, peer=21"},
        {"byte 0x80 in a long type", {{First(bad_long, 0, 0), false}},
         "V3 transport error: invalid first frame (21 bytes), peer=21"},
        {"text after the zero", {{First(trailing, 0, 0), false}},
         "V3 transport error: invalid first frame (21 bytes), peer=21"},
        {"control byte in a long type", {{First(LongType("a\x01"), 0, 0), false}},
         "V3 transport error: invalid first frame (21 bytes), peer=21"},
        {"short id 40", {{First({40}, 0, 0), false}}, "V3 transport error: invalid first frame (9 bytes), peer=21"},
        {"no total", {{std::vector<std::byte>{std::byte{18}, std::byte{0}}, false}},
         "V3 transport error: invalid first frame (2 bytes), peer=21"},
        {"tx too large", {{First({21}, 4'000'001, 0), true}},
         "V3 transport error: tx total_payload too large (4000001), peer=21"},
        {"block too large", {{First({2}, CurrentMaxBlockWeight() + 1, 0), true}},
         "V3 transport error: block total_payload too large (" + std::to_string(CurrentMaxBlockWeight() + 1) + "), peer=21"},
        // The type is logged without the characters outside the safe set.
        {"unsafe type", {{First(LongType("a<b>\"c"), 4'000'001, 0), true}},
         "V3 transport error: abc total_payload too large (4000001), peer=21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_lines.clear();
        V2Transport t = Make(true, {}, 21);
        ScriptedPeer peer;
        ASSERT_TRUE(peer.Handshake(t, true, {}));
        std::vector<CNetMessage> received;
        EXPECT_FALSE(SendFrames(peer, t, c.frames, received));
        EXPECT_TRUE(received.empty());
        EXPECT_TRUE(Logged(c.line));
    }
}

TEST_F(TransportTest, AFrameIsRefusedAtItsLengthFieldOnlyPastTheLayoutsLimit)
{
    // A frame may be longer than any message's first part (a decoy, a block spread over frames): only the layout's
    // 24-bit bound is checked here, each message's own limit at its first frame.
    const uint64_t largest = V2FrameCipher::MAX_AEAD_FRAME;
    ASSERT_GT(largest, 21 + std::max<uint64_t>(4'000'000, CurrentMaxBlockWeight()));
    for (const uint64_t len : {largest, largest + 1}) {
        m_lines.clear();
        V2Transport t = Make(true, {}, 22);
        ScriptedPeer peer;
        ASSERT_TRUE(peer.Handshake(t, true, {}));
        if (len == largest) {
            // Accepted as a decoy of that size, and the connection goes on with the next message.
            const auto frame = peer.V3Frame(std::vector<std::byte>(len), true, false);
            std::span<const uint8_t> length_field = std::span(frame).first(8);
            EXPECT_TRUE(t.FeedReceivedBytes(length_field));
            std::span<const uint8_t> rest = std::span(frame).subspan(8);
            EXPECT_TRUE(t.FeedReceivedBytes(rest));
            EXPECT_TRUE(rest.empty());
            EXPECT_FALSE(t.HasCompleteMessage());
        } else {
            // Only the length field is needed to refuse it. The cipher cannot build such a frame, but the field is
            // a stream cipher's output: that of an empty frame turned into this length.
            auto length_field = peer.V3Frame({}, true, false);
            length_field.resize(8);
            for (size_t i = 0; i < 8; ++i) length_field[i] ^= uint8_t(len >> (8 * i));
            std::span<const uint8_t> field(length_field);
            EXPECT_FALSE(t.FeedReceivedBytes(field));
            EXPECT_TRUE(Logged("V3 transport error: frame too large (" + std::to_string(len) + " bytes), peer=22"));
        }
    }
}

TEST_F(TransportTest, ABlockKeptAfterALargeMessageIsNoBacklog)
{
    V2Transport t = Make(true, {});
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Handshake(t, true, {}));
    auto block = MakeMessage("block", std::vector<unsigned char>(1 << 20, 7));
    ASSERT_TRUE(t.QueueMessageToSend(block));
    EXPECT_GT(t.SendBufferUsage(), size_t{1} << 20);
    const auto bytes = TakePending(t);
    EXPECT_EQ(bytes.size(), (size_t{1} << 20) + 9 + 25);
    // The connection keeps the block for its next message, but only unsent bytes count towards the send bound.
    EXPECT_EQ(t.SendBufferUsage(), 24u);
    auto ping = MakeMessage("ping", std::vector<unsigned char>(8, 1));
    ASSERT_TRUE(t.QueueMessageToSend(ping));
    EXPECT_EQ(TakePending(t).size(), 42u);
}

TEST_F(TransportTest, SendingSplitsAtTheFrameLimitAndRefusesOversizedMessages)
{
    V2Transport t = Make(true, {});
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Handshake(t, true, {}));
    EXPECT_TRUE(t.PendingSendBytes(false).bytes.empty());
    EXPECT_EQ(t.SendBufferUsage(), 24u);

    // "verack": one 46-byte frame holding the long type and a zero total.
    auto verack = MakeMessage("verack", {});
    ASSERT_TRUE(t.QueueMessageToSend(verack));
    auto bytes = TakePending(t);
    ASSERT_EQ(bytes.size(), 46u);
    std::vector<std::vector<std::byte>> contents;
    std::vector<bool> mores;
    ASSERT_TRUE(peer.ReadV3Frames(bytes, contents, mores));
    EXPECT_EQ(ToHex(contents.at(0)), "00" + EncodeHex(std::string_view("verack")) + std::string(12 + 16, '0'));
    EXPECT_EQ(t.SendBufferUsage(), 24u);

    // A "ping": short id, 42 bytes.
    auto ping = MakeMessage("ping", std::vector<unsigned char>(8, 1));
    ASSERT_TRUE(t.QueueMessageToSend(ping));
    bytes = TakePending(t);
    EXPECT_EQ(bytes.size(), 42u);
    ASSERT_TRUE(peer.ReadV3Frames(bytes, contents, mores));
    EXPECT_EQ(ToHex(contents.at(1)), "120800000000000000" + std::string("0101010101010101"));

    // With a short id, 16777206 payload bytes fit the first frame; one more adds a frame of 1 byte.
    for (const size_t size : {size_t{16'777'206}, size_t{16'777'207}}) {
        SCOPED_TRACE(size);
        auto block = MakeMessage("block", std::vector<unsigned char>(size, 0x5c));
        ASSERT_TRUE(t.QueueMessageToSend(block));
        bytes = TakePending(t);
        contents.clear();
        mores.clear();
        ASSERT_TRUE(peer.ReadV3Frames(bytes, contents, mores));
        if (size == 16'777'206) {
            ASSERT_EQ(contents.size(), 1u);
            EXPECT_EQ(contents[0].size(), V2FrameCipher::MAX_AEAD_FRAME);
            EXPECT_FALSE(mores[0]);
        } else {
            ASSERT_EQ(contents.size(), 2u);
            EXPECT_EQ(contents[0].size(), V2FrameCipher::MAX_AEAD_FRAME);
            EXPECT_EQ(contents[1].size(), 1u);
            EXPECT_TRUE(mores[0]);
            EXPECT_FALSE(mores[1]);
        }
    }

    // A 4,000,000-byte "tx" is taken; one byte more never is, and the record stays as it was.
    auto tx = MakeMessage("tx", std::vector<unsigned char>(4'000'000, 3));
    EXPECT_FALSE(t.ExceedsSendLimit(tx));
    ASSERT_TRUE(t.QueueMessageToSend(tx));
    // While it is partly unsent, nothing more is taken.
    const auto pending = t.PendingSendBytes(true);
    EXPECT_TRUE(pending.more);
    EXPECT_EQ(pending.type, "tx");
    t.MarkBytesSent(100);
    auto waiting = MakeMessage("ping", std::vector<unsigned char>(8, 2));
    EXPECT_FALSE(t.QueueMessageToSend(waiting));
    EXPECT_EQ(waiting.data.size(), 8u);
    t.MarkBytesSent(t.PendingSendBytes(false).bytes.size());
    EXPECT_TRUE(t.QueueMessageToSend(waiting));
    TakePending(t);

    auto big_tx = MakeMessage("tx", std::vector<unsigned char>(4'000'001, 3));
    EXPECT_TRUE(t.ExceedsSendLimit(big_tx));
    EXPECT_FALSE(t.QueueMessageToSend(big_tx));
    EXPECT_EQ(big_tx.data.size(), 4'000'001u);
    // The three block messages are taken above it.
    for (const char* type : {"block", "cmpctblock", "blocktxn"}) {
        auto big_block = MakeMessage(type, std::vector<unsigned char>(4'000'001, 3));
        EXPECT_FALSE(t.ExceedsSendLimit(big_block)) << type;
        ASSERT_TRUE(t.QueueMessageToSend(big_block)) << type;
        EXPECT_EQ(t.PendingSendBytes(false).type, type);
        TakePending(t);
    }
}

/** Feeds `bytes` to `to` in two pieces, cut at `at` (or in pieces of `at` bytes each when `repeat`). */
bool FeedCut(Transport& to, std::span<const uint8_t> bytes, size_t at, bool repeat, std::vector<CNetMessage>& got)
{
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min(bytes.size() - done, repeat || done == 0 ? at : bytes.size());
        if (!FeedAll(to, bytes.subspan(done, n), got)) return false;
        done += n;
    }
    return true;
}

TEST_F(TransportTest, AStreamCutAnywhereDeliversTheSameMessages)
{
    // A frame that arrives whole in one read is opened where it lies; one cut inside its length field or its body is
    // collected first. Every cut must give the same messages: small and empty messages from a transport, then a
    // decoy and a message of two frames from a scripted peer, each stream fed in two pieces cut at every offset and
    // in pieces of fixed sizes around the length field's.
    std::mt19937_64 rng(17);
    const std::vector<std::pair<std::string, std::vector<unsigned char>>> sent{
        {"tx", RandomPayload(rng, 300)}, {"verack", {}}, {"inv", RandomPayload(rng, 37)}};
    std::vector<std::pair<size_t, bool>> cuts;
    for (size_t size : {1, 7, 8, 9, 25, 26, 100}) cuts.emplace_back(size, true);
    for (size_t round = 0; round < 400; ++round) {
        const size_t at = round < cuts.size() ? cuts[round].first : round - cuts.size() + 1;
        const bool repeat = round < cuts.size();
        SCOPED_TRACE(testing::Message() << "cut " << at << (repeat ? " repeated" : ""));
        V2Transport a(1, true), b(2, false);
        std::vector<CNetMessage> at_a, at_b;
        ASSERT_TRUE(Exchange(a, b, at_a, at_b));
        std::vector<uint8_t> stream;
        for (const auto& [type, payload] : sent) {
            auto msg = MakeMessage(type, payload);
            ASSERT_TRUE(a.QueueMessageToSend(msg));
            const auto bytes = TakePending(a);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        if (!repeat && at >= stream.size()) break;
        ASSERT_TRUE(FeedCut(b, stream, at, repeat, at_b));
        ASSERT_EQ(at_b.size(), sent.size());
        for (size_t m = 0; m < sent.size(); ++m) {
            EXPECT_EQ(at_b[m].m_type, sent[m].first);
            EXPECT_EQ(at_b[m].m_recv.str(), std::string(sent[m].second.begin(), sent[m].second.end()));
        }

        ScriptedPeer peer;
        V2Transport t = Make(true, {});
        ASSERT_TRUE(peer.Handshake(t, true, {}));
        std::vector<uint8_t> frames;
        for (const auto& frame : {peer.V3Frame(std::vector<std::byte>(40, std::byte{9}), true, false),
                                  peer.V3Frame(First({18}, 8, 3), false, true),
                                  peer.V3Frame(std::vector<std::byte>(5, std::byte{7}), false, false)}) {
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        std::vector<CNetMessage> got;
        ASSERT_TRUE(FeedCut(t, frames, std::min(at, frames.size()), repeat, got));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].m_type, "ping");
        EXPECT_EQ(got[0].m_recv.str(), std::string("BBB") + std::string(5, '\x07'));
    }
}

TEST_F(TransportTest, ADamagedStreamFailsOrWaitsButNeverDeliversAlteredMessages)
{
    std::mt19937_64 rng(99);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        V2Transport a(1, true), b(2, false);
        // The whole stream of a: handshake, then a few messages of random sizes.
        std::vector<CNetMessage> at_a, at_b;
        ASSERT_TRUE(FeedAll(b, TakePending(a), at_b));
        ASSERT_TRUE(FeedAll(a, TakePending(b), at_a));
        std::vector<uint8_t> stream = TakePending(a);
        std::vector<std::vector<unsigned char>> sent;
        for (int i = 0; i < 4; ++i) {
            sent.push_back(RandomPayload(rng, rng() % 3000));
            auto msg = MakeMessage(i % 2 ? "tx" : "inv", sent.back());
            ASSERT_TRUE(a.QueueMessageToSend(msg));
            const auto bytes = TakePending(a);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        stream[rng() % stream.size()] ^= uint8_t(1 + rng() % 255);
        // Fed in random pieces.
        std::span<const uint8_t> rest(stream);
        bool ok = true;
        while (ok && !rest.empty()) {
            std::span<const uint8_t> piece = rest.first(std::min<size_t>(rest.size(), 1 + rng() % 700));
            rest = rest.subspan(piece.size());
            std::vector<CNetMessage> got;
            ok = FeedAll(b, piece, got);
            for (auto& m : got) at_b.push_back(std::move(m));
        }
        // Whatever arrived is a prefix of what was sent, unchanged.
        ASSERT_LE(at_b.size(), sent.size());
        for (size_t i = 0; i < at_b.size(); ++i) {
            EXPECT_EQ(at_b[i].m_recv.str(), std::string(sent[i].begin(), sent[i].end()));
        }
        if (ok) {
            EXPECT_LT(at_b.size(), sent.size()); // the damaged frame is still awaited
        }
    }
}

} // namespace
