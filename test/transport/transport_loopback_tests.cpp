// Two transports over a real TCP connection on 127.0.0.1, each driven by its own thread the way the
// connection manager drives one: write what is pending, read what arrives in pieces of random size.

#include <consensus/flex_weight.h>
#include <transport.h>

#include "transport_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace transport_test;

/** A connected pair of non-blocking TCP sockets on 127.0.0.1. */
struct TcpPair {
    int client{-1}, server{-1};

    // Port 0 from the zeroed address lets the kernel pick a free port, and getsockname writes it
    // back into `addr` for the connect below. The kernel completes a loopback connect from the
    // listen backlog, so one thread can connect first and accept afterwards.
    TcpPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            if (listener >= 0) ::close(listener);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ADD_FAILURE() << "cannot connect";
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        // Non-blocking only from here on: the connect and accept above rely on blocking until they
        // finish.
        for (const int fd : {client, server}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~TcpPair()
    {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

// One end's work and results. Its thread alone touches it until joined; `error` stays empty on
// success.
struct Side {
    std::deque<CSerializedNetMsg> to_send;
    size_t expected{0};
    std::vector<CNetMessage> received;
    std::string error;
};

/** Runs one end until everything is sent and everything expected has arrived, or 120 seconds pass. */
void RunSide(int fd, Transport& t, Side& side, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
    while (std::chrono::steady_clock::now() < deadline) {
        // At most one message is queued per pass. A refused one stays at the front and is offered
        // again on the next pass.
        if (!side.to_send.empty() && t.QueueMessageToSend(side.to_send.front())) side.to_send.pop_front();
        const auto pending = t.PendingSendBytes(!side.to_send.empty());
        // The pending check matters because the last message leaves `to_send` once the transport
        // takes it, before its bytes reach the socket.
        if (side.to_send.empty() && pending.bytes.empty() && side.received.size() >= side.expected) return;
        // POLLOUT is requested only with bytes to write; otherwise an idle writable socket would
        // wake poll at once and spin the loop.
        pollfd p{fd, short(POLLIN | (pending.bytes.empty() ? 0 : POLLOUT)), 0};
        // The one-second timeout brings a quiet connection back to the deadline check.
        if (::poll(&p, 1, 1000) < 0) break;
        if ((p.revents & POLLOUT) && !pending.bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that ends the process. After a short write only `n` bytes are marked, and the rest
            // is pending again next pass.
            const ssize_t n = ::send(fd, pending.bytes.data(), pending.bytes.size(), MSG_NOSIGNAL);
            if (n > 0) t.MarkBytesSent(size_t(n));
        }
        if (p.revents & (POLLIN | POLLHUP)) {
            // Asks for 1 to 65536 bytes. A zero-length request would return 0 and look like a
            // closed peer.
            const ssize_t n = ::recv(fd, buf.data(), 1 + rng() % buf.size(), 0);
            // A side that finishes early leaves its socket open until TcpPair is destroyed, so end
            // of stream is an error here.
            if (n == 0) {
                side.error = "peer closed";
                return;
            }
            if (n > 0 && !FeedAll(t, std::span(buf).first(size_t(n)), side.received)) {
                side.error = "stream refused";
                return;
            }
        }
    }
    side.error = "timed out";
}

std::deque<CSerializedNetMsg> Traffic(std::vector<unsigned char> block)
{
    std::deque<CSerializedNetMsg> out;
    out.push_back(MakeMessage("block", std::move(block)));
    for (uint64_t i = 0; i < 1000; ++i) {
        std::vector<unsigned char> nonce(8);
        // Little-endian: ping 258 carries 2, 1, then six zeros.
        for (int b = 0; b < 8; ++b) nonce[b] = static_cast<unsigned char>(i >> (8 * b));
        out.push_back(MakeMessage("ping", std::move(nonce)));
    }
    return out;
}

TEST(TransportLoopback, ALargestBlockAndAThousandPingsCrossBothWaysIntactAndInOrder)
{
    TcpPair tcp;
    ASSERT_GE(tcp.client, 0);
    ASSERT_GE(tcp.server, 0);
    std::mt19937_64 rng(3);
    const size_t block_size = CurrentMaxBlockWeight();
    const auto block_a = RandomPayload(rng, block_size), block_b = RandomPayload(rng, block_size);

    V2Transport outbound(1, true), inbound(2, false);
    Side a, b;
    a.to_send = Traffic(block_a);
    b.to_send = Traffic(block_b);
    // One block plus 1000 pings.
    a.expected = b.expected = 1001;
    std::thread ta([&] { RunSide(tcp.client, outbound, a, 10); });
    std::thread tb([&] { RunSide(tcp.server, inbound, b, 11); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");

    // Pairs each receiver with the block the other end sent.
    for (const auto& [side, block] : {std::pair{&a, &block_b}, std::pair{&b, &block_a}}) {
        ASSERT_EQ(side->received.size(), 1001u);
        EXPECT_EQ(side->received[0].m_type, "block");
        // Compared as a bool, so a mismatch does not print two block-sized strings.
        EXPECT_TRUE(side->received[0].m_recv.str() == std::string(block->begin(), block->end()));
        for (uint64_t i = 0; i < 1000; ++i) {
            const CNetMessage& ping = side->received[1 + i];
            ASSERT_EQ(ping.m_type, "ping");
            ASSERT_EQ(ping.m_message_size, 8u);
            uint64_t got = 0;
            // Reverses the byte order used in Traffic, so `got` equals `i` only if no ping was
            // lost, repeated or reordered.
            for (int k = 0; k < 8; ++k) got |= uint64_t(uint8_t(ping.m_recv[k])) << (8 * k);
            ASSERT_EQ(got, i);
        }
    }
    EXPECT_EQ(*outbound.TransportInfo().session_id, *inbound.TransportInfo().session_id);
}

} // namespace
