// A scripted PCP/NAT-PMP gateway for the port-mapping tests: a UDP socket on port 5351 of a loopback
// address chosen per run (127.x.y.z), answering every request datagram with what the test's handler
// returns, on a thread of its own. Requests are recorded, so that tests can check what was sent and
// how often. Also builders of well-formed answers to a given request.

#ifndef ORRINDEL_TEST_NET_PCP_RESPONDER_H
#define ORRINDEL_TEST_NET_PCP_RESPONDER_H

#include <common/pcp.h>
#include <netaddress.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pcp_test {

using Bytes = std::vector<uint8_t>;

class PcpResponder
{
public:
    /** The datagrams to send back for one request, in order; none for silence. */
    using Handler = std::function<std::vector<Bytes>(const Bytes& request)>;

    explicit PcpResponder(Handler handler) : m_handler{std::move(handler)}
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(m_fd, 0);
        std::random_device rd;
        for (int attempt = 0; attempt < 20; ++attempt) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(PCP_SERVER_PORT);
            const uint32_t host{(127u << 24) | ((rd() % 256) << 16) | ((rd() % 256) << 8) | (1 + rd() % 254)};
            sa.sin_addr.s_addr = htonl(host);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
                m_address = CNetAddr{sa.sin_addr};
                break;
            }
        }
        EXPECT_TRUE(m_address.IsIPv4()) << "no free loopback address for the responder";
        m_thread = std::thread{[this] { Run(); }};
    }
    PcpResponder(const PcpResponder&) = delete;
    PcpResponder& operator=(const PcpResponder&) = delete;
    ~PcpResponder()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    /** The gateway address to ask. */
    const CNetAddr& Address() const { return m_address; }

    std::vector<Bytes> Requests() const
    {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }

private:
    void Run()
    {
        std::vector<uint8_t> buf(65536);
        while (!m_stop) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t from_len{sizeof(from)};
            const ssize_t got{::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len)};
            if (got < 0) continue;
            const Bytes request(buf.begin(), buf.begin() + got);
            {
                std::lock_guard lock{m_mutex};
                m_requests.push_back(request);
            }
            for (const Bytes& answer : m_handler(request)) {
                (void)::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        }
    }

    Handler m_handler;
    int m_fd{-1};
    CNetAddr m_address;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_requests;
    std::thread m_thread;
};

inline void PutBE16(Bytes& b, size_t ofs, uint16_t v)
{
    b[ofs] = uint8_t(v >> 8);
    b[ofs + 1] = uint8_t(v);
}
inline void PutBE32(Bytes& b, size_t ofs, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[ofs + i] = uint8_t(v >> (24 - 8 * i));
}
inline uint16_t GetBE16(const Bytes& b, size_t ofs) { return uint16_t(b[ofs] << 8 | b[ofs + 1]); }
inline uint32_t GetBE32(const Bytes& b, size_t ofs)
{
    return uint32_t(b[ofs]) << 24 | uint32_t(b[ofs + 1]) << 16 | uint32_t(b[ofs + 2]) << 8 | b[ofs + 3];
}

/** The 16 bytes of an IPv4-mapped or IPv6 literal. */
inline std::array<uint8_t, 16> Wrapped(const std::string& v6_text)
{
    std::array<uint8_t, 16> out{};
    EXPECT_EQ(inet_pton(AF_INET6, v6_text.c_str(), out.data()), 1) << v6_text;
    return out;
}

/** A PCP MAP answer to `request` (echoing its nonce, protocol and internal port). */
inline Bytes PcpMapAnswer(const Bytes& request, uint8_t result, uint32_t lifetime,
                          const std::array<uint8_t, 16>& external, uint16_t external_port)
{
    Bytes a(60, 0);
    a[0] = 2;
    a[1] = 0x81;
    a[3] = result;
    PutBE32(a, 4, lifetime);
    PutBE32(a, 8, 12345); // epoch
    std::copy(request.begin() + 24, request.begin() + 40, a.begin() + 24); // nonce, protocol, reserved
    PutBE16(a, 40, GetBE16(request, 40));
    PutBE16(a, 42, external_port);
    std::copy(external.begin(), external.end(), a.begin() + 44);
    return a;
}

/** The 8 bytes a NAT-PMP-only gateway answers a PCP request with. */
inline Bytes NatpmpUnsupportedVersion() { return {0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07}; }

inline Bytes NatpmpExternalAnswer(uint16_t result, const std::array<uint8_t, 4>& ipv4)
{
    Bytes a(12, 0);
    a[1] = 128;
    PutBE16(a, 2, result);
    PutBE32(a, 4, 777);
    std::copy(ipv4.begin(), ipv4.end(), a.begin() + 8);
    return a;
}

inline Bytes NatpmpMapAnswer(const Bytes& request, uint16_t result, uint16_t external_port, uint32_t lifetime)
{
    Bytes a(16, 0);
    a[1] = 130;
    PutBE16(a, 2, result);
    PutBE32(a, 4, 778);
    PutBE16(a, 8, GetBE16(request, 4));
    PutBE16(a, 10, external_port);
    PutBE32(a, 12, lifetime);
    return a;
}

/** A NAT-PMP gateway granting every mapping on the same external port, from 203.0.113.7. */
inline std::vector<Bytes> NatpmpGateway(const Bytes& request, uint16_t map_result = 0, uint32_t lifetime = 2400)
{
    if (request.size() == 2) return {NatpmpExternalAnswer(0, {203, 0, 113, 7})};
    if (request.size() == 12) return {NatpmpMapAnswer(request, map_result, GetBE16(request, 4), lifetime)};
    return {NatpmpUnsupportedVersion()};
}

/** A PCP gateway granting every mapping on the same external port, from ::ffff:203.0.113.7. */
inline std::vector<Bytes> PcpGateway(const Bytes& request, uint8_t result = 0, uint32_t lifetime = 2400)
{
    if (request.size() != 60) return {};
    return {PcpMapAnswer(request, result, lifetime, Wrapped("::ffff:203.0.113.7"), GetBE16(request, 40))};
}

} // namespace pcp_test

#endif // ORRINDEL_TEST_NET_PCP_RESPONDER_H
