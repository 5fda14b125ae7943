/*
 * Runs the PCP and NAT-PMP port-mapping clients against a scripted UDP gateway on a loopback
 * address. A test supplies the handler that forms the answers, makes the request through the
 * fixture's helpers, then checks the outcome, the datagrams the gateway recorded and the captured
 * log lines. The socket factory, the explicit-enable flag and the clients' memory of earlier
 * refusals outlive a single call, so tests that touch them put them back or bring them to a known
 * state first. The plain text tests need no gateway.
 */
#include <common/pcp.h>
#include <mapport.h>
#include <net/net_test_util.h>
#include <net/pcp_responder.h>
#include <util/logging_test_util.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

using namespace std::chrono_literals;
using namespace pcp_test;

namespace {

// Fixed, so that a test can look for these 12 bytes at offset 24 of a recorded request.
const PCPMappingNonce PCP_TEST_NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// In network byte order this is 0x48 0x0c, the form it takes in the raw NAT-PMP request checked
// below.
constexpr uint16_t PCP_TEST_PORT{18444};

// Holds what the request helpers share. GoogleTest builds a new fixture for each test, so an
// interrupt raised in one test does not carry over to the next.
class PcpTest : public GlobalLogger
{
protected:
    CThreadInterrupt m_interrupt;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        // Timeouts, retries and received bytes are logged at debug level under this category;
        // tests that look for "[net]" lines depend on it.
        m_logger.EnableCategoryFlags(VNLog::NET);
        // The flag is a global and changes the level at which refusals are logged, so it is
        // cleared both before and after a test.
        g_natpmp_explicitly_enabled = false;
    }
    void TearDown() override
    {
        g_natpmp_explicitly_enabled = false;
        GlobalLogger::TearDown();
    }

    MappingOutcome Pcp(const PcpResponder& gw, std::chrono::milliseconds timeout = 1000ms, int tries = 3)
    {
        return PCPRequestPortMap(PCP_TEST_NONCE, gw.Address(), net_test::V4("0.0.0.0"), PCP_TEST_PORT, 2400,
                                 m_interrupt, tries, timeout);
    }
    MappingOutcome Natpmp(const PcpResponder& gw, std::chrono::milliseconds timeout = 1000ms, int tries = 3)
    {
        return NATPMPRequestPortMap(gw.Address(), PCP_TEST_PORT, 2400, m_interrupt, tries, timeout);
    }
    // Counts lines, not occurrences: a line holding the text twice counts once. Used where the
    // number of tries or skipped answers matters and a plain Logged() would not tell.
    size_t CountLogged(const std::string& text) const
    {
        return std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

// A granted mapping is recorded as a test failure, and NetworkFailure is returned so that std::get
// does not throw. A caller expecting NetworkFailure still fails, through the EXPECT_TRUE.
MappingError PcpErrorOf(const MappingOutcome& r)
{
    EXPECT_TRUE(std::holds_alternative<MappingError>(r));
    return std::holds_alternative<MappingError>(r) ? std::get<MappingError>(r) : MappingError::NetworkFailure;
}

} // namespace

// The two protocols number their results differently: NO_RESOURCES is 4 in NAT-PMP but 8 in PCP.
// Codes outside the table keep their number in the text, so a log line still shows what the
// gateway sent.
TEST(PcpTextTest, ResultCodeNames)
{
    EXPECT_EQ(NATPMPResultText(0), "SUCCESS (code 0)");
    EXPECT_EQ(NATPMPResultText(4), "NO_RESOURCES (code 4)");
    EXPECT_EQ(NATPMPResultText(5), "UNSUPP_OPCODE (code 5)");
    EXPECT_EQ(NATPMPResultText(6), "(unknown) (code 6)");
    EXPECT_EQ(NATPMPResultText(65535), "(unknown) (code 65535)");
    EXPECT_EQ(PCPResultText(3), "MALFORMED_REQUEST (code 3)");
    EXPECT_EQ(PCPResultText(8), "NO_RESOURCES (code 8)");
    EXPECT_EQ(PCPResultText(13), "EXCESSIVE_REMOTE_PEER (code 13)");
    EXPECT_EQ(PCPResultText(99), "(unknown) (code 99)");
}

// The protocol version picks the prefix: 2 prints as pcp, 0 as natpmp. The external endpoint comes
// first, and only an IPv6 address gets brackets.
TEST(PcpTextTest, MappingResultText)
{
    const CService internal{net_test::V4("192.168.1.5"), 8333};
    EXPECT_EQ((MappingResult{2, internal, CService{net_test::V6("2001:db8::7"), 9000}, 2400}.ToString()),
              "pcp:[2001:db8::7]:9000 -> 192.168.1.5:8333 (for 2400s)");
    EXPECT_EQ((MappingResult{0, internal, CService{net_test::V4("203.0.113.7"), 8333}, 60}.ToString()),
              "natpmp:203.0.113.7:8333 -> 192.168.1.5:8333 (for 60s)");
}

// PCP address fields are 16 bytes wide, so IPv4 goes in as ::ffff:a.b.c.d. Onion and I2P addresses
// have no such form and are refused.
TEST(PcpTextTest, WrapAddress)
{
    std::array<uint8_t, 16> out{};
    ASSERT_TRUE(WrapAddressForPCP(out, net_test::V4("203.0.113.7")));
    EXPECT_EQ(out, Wrapped("::ffff:203.0.113.7"));
    ASSERT_TRUE(WrapAddressForPCP(out, net_test::V6("2001:db8::1:2")));
    EXPECT_EQ(out, Wrapped("2001:db8::1:2"));
    EXPECT_FALSE(WrapAddressForPCP(out, net_test::Named(net_test::ONION_NAME)));
    EXPECT_FALSE(WrapAddressForPCP(out, net_test::Named(net_test::I2P_NAME)));
}

TEST_F(PcpTest, PcpMapRequestAndGrantedMapping)
{
    PcpResponder gw{[](const Bytes& req) { return PcpGateway(req, 0, 2400); }};
    const MappingOutcome r{Pcp(gw)};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(r));
    const MappingResult& m{std::get<MappingResult>(r)};
    EXPECT_EQ(m.protocol_version, 2);
    EXPECT_EQ(m.lifetime_seconds, 2400u);
    // The IPv4-mapped external address is read as IPv4.
    EXPECT_TRUE(m.external_endpoint.IsIPv4());
    EXPECT_EQ(m.external_endpoint.AddressPortText(), "203.0.113.7:18444");
    EXPECT_EQ(m.internal_endpoint.GetPort(), PCP_TEST_PORT);
    EXPECT_TRUE(m.internal_endpoint.IsLocalHost()) << m.internal_endpoint.AddressText();

    const std::vector<Bytes> reqs{gw.Requests()};
    // The first answer fits, so no second try may have been sent.
    ASSERT_EQ(reqs.size(), 1u);
    const Bytes& q{reqs[0]};
    ASSERT_EQ(q.size(), 60u);
    EXPECT_EQ(q[0], 2);
    EXPECT_EQ(q[1], 1);
    EXPECT_EQ(GetBE16(q, 2), 0);
    EXPECT_EQ(GetBE32(q, 4), 2400u);
    // The client address at bytes 8 to 23 must equal the internal endpoint of the result, meaning
    // it is read after the socket is connected. The wildcard from the bind call would not match.
    std::array<uint8_t, 16> client{};
    ASSERT_TRUE(WrapAddressForPCP(client, m.internal_endpoint));
    EXPECT_TRUE(std::equal(client.begin(), client.end(), q.begin() + 8));
    EXPECT_TRUE(std::equal(PCP_TEST_NONCE.begin(), PCP_TEST_NONCE.end(), q.begin() + 24));
    // Protocol 6 is TCP; the three bytes after it are reserved and must be zero.
    EXPECT_EQ(q[36], 6);
    EXPECT_EQ(q[37] | q[38] | q[39], 0);
    EXPECT_EQ(GetBE16(q, 40), PCP_TEST_PORT);
    // The wanted external port is the same as the internal one. It is only a suggestion, and the
    // gateway may grant another.
    EXPECT_EQ(GetBE16(q, 42), PCP_TEST_PORT);
    // The suggested external address is "any", but in IPv4-mapped form, which asks for an IPv4
    // address; plain :: would not match here.
    const auto any4{Wrapped("::ffff:0.0.0.0")};
    EXPECT_TRUE(std::equal(any4.begin(), any4.end(), q.begin() + 44));
    EXPECT_TRUE(Logged("pcp: Requesting port mapping for addr 0.0.0.0 port 18444 from gateway " + gw.Address().AddressText()));
    EXPECT_TRUE(Logged("pcp: Internal address after connect: "));
    // The log shows the answer in hex: version 02, then 81, which is the response bit 0x80 plus
    // opcode 1 (MAP), then the reserved 00.
    EXPECT_TRUE(Logged("pcp: Received response of 60 bytes: 028100"));
}

TEST_F(PcpTest, PcpExternalIPv6AddressStaysIPv6)
{
    // The answer differs from the request in address family, port and lifetime (600 against 2400
    // seconds). The result has to take all three from the answer.
    PcpResponder gw{[](const Bytes& req) {
        return std::vector<Bytes>{PcpMapAnswer(req, 0, 600, Wrapped("2001:db8::7"), 4000)};
    }};
    const MappingOutcome r{Pcp(gw)};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(r));
    EXPECT_EQ(std::get<MappingResult>(r).external_endpoint.AddressPortText(), "[2001:db8::7]:4000");
    EXPECT_EQ(std::get<MappingResult>(r).lifetime_seconds, 600u);
}

TEST_F(PcpTest, NatpmpOnlyGatewayGivesUnsupportedVersionThenMapsByNatpmp)
{
    // This gateway tells the protocols apart by request size: 60 bytes of PCP get the 8-byte
    // version refusal, while the 2-byte and 12-byte NAT-PMP requests are granted.
    PcpResponder gw{[](const Bytes& req) { return NatpmpGateway(req); }};
    EXPECT_EQ(PcpErrorOf(Pcp(gw)), MappingError::UnsupportedVersion);

    const MappingOutcome r{Natpmp(gw)};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(r));
    const MappingResult& m{std::get<MappingResult>(r)};
    EXPECT_EQ(m.protocol_version, 0);
    EXPECT_EQ(m.external_endpoint.AddressPortText(), "203.0.113.7:18444");
    EXPECT_EQ(m.internal_endpoint.GetPort(), PCP_TEST_PORT);
    EXPECT_EQ(m.lifetime_seconds, 2400u);
    EXPECT_EQ(m.ToString().substr(0, 7), "natpmp:");

    const std::vector<Bytes> reqs{gw.Requests()};
    // One PCP request, then two for NAT-PMP: the external address is asked for first, since a
    // NAT-PMP mapping answer carries only ports and a lifetime.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1], (Bytes{0, 0}));
    // Version 0, opcode 2 (map TCP), two reserved bytes, internal and suggested external port
    // 0x480c = 18444, and lifetime 0x0960 = 2400 seconds.
    const Bytes map_req{0, 2, 0, 0, 0x48, 0x0c, 0x48, 0x0c, 0, 0, 0x09, 0x60};
    EXPECT_EQ(reqs[2], map_req);
    EXPECT_TRUE(Logged("natpmp: Requesting port mapping port 18444 from gateway " + gw.Address().AddressText()));
}

TEST_F(PcpTest, WrongNonceIsSkippedAndALaterAnswerInTheSameTryTaken)
{
    // PcpGateway copies the nonce from the request it is given, so flipping byte 24 in a copy
    // yields an answer that is wrong in the nonce alone. Both datagrams go out for one request,
    // the wrong one first.
    PcpResponder gw{[](const Bytes& req) {
        Bytes other{req};
        other[24] ^= 0xff;
        return std::vector<Bytes>{PcpGateway(other)[0], PcpGateway(req)[0]};
    }};
    const MappingOutcome r{Pcp(gw)};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(r));
    EXPECT_TRUE(Logged("[net:warning] pcp: Mapping nonce mismatch"));
    EXPECT_EQ(gw.Requests().size(), 1u); // no second send
}

TEST_F(PcpTest, UnfitAnswersAreSkipped)
{
    // Each answer is refused with its own warning; the last, fitting one is taken.
    PcpResponder gw{[](const Bytes& req) {
        // Each variant spoils one property of a good answer: 59 bytes instead of 60, opcode 2
        // instead of 1, protocol 17 (UDP) instead of 6, and internal port 1 instead of 18444.
        Bytes short_answer{PcpGateway(req)[0]};
        short_answer.resize(59);
        Bytes wrong_op{PcpGateway(req)[0]};
        wrong_op[1] = 0x82;
        Bytes udp{PcpGateway(req)[0]};
        udp[36] = 17;
        Bytes other_port{PcpGateway(req)[0]};
        PutBE16(other_port, 40, 1);
        return std::vector<Bytes>{short_answer, wrong_op, udp, other_port, PcpGateway(req)[0]};
    }};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(Pcp(gw)));
    EXPECT_TRUE(Logged("[net:warning] pcp: Response too small"));
    EXPECT_TRUE(Logged("[net:warning] pcp: Response to wrong command"));
    // The UDP answer and the one for another port share one warning, hence two lines.
    EXPECT_EQ(CountLogged("[net:warning] pcp: Response protocol or port doesn't match request"), 2u);

    PcpResponder nat{[](const Bytes& req) {
        std::vector<Bytes> out{NatpmpGateway(req)};
        // Only the mapping request gets the unfit answers; the external address request before it
        // is answered normally, or the exchange would not reach this step.
        if (req.size() == 12) {
            Bytes other_port{out[0]};
            PutBE16(other_port, 8, 1);
            Bytes wrong_op{out[0]};
            // 128 is the reply opcode for the external address; a TCP mapping reply has 128 + 2 =
            // 130.
            wrong_op[1] = 128;
            // The unfit answers are put in front of the good one. The first is 15 bytes long, one
            // short of a mapping reply.
            out.insert(out.begin(), {Bytes(15, 0), wrong_op, other_port});
        }
        return out;
    }};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(Natpmp(nat)));
    EXPECT_TRUE(Logged("[net:warning] natpmp: Response too small"));
    EXPECT_TRUE(Logged("[net:warning] natpmp: Response to wrong command"));
    EXPECT_TRUE(Logged("[net:warning] natpmp: Response port doesn't match request"));
}

TEST_F(PcpTest, SilentGatewayGivesUpAfterThreeTries)
{
    PcpResponder gw{[](const Bytes&) { return std::vector<Bytes>{}; }};
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(PcpErrorOf(Pcp(gw, 300ms)), MappingError::NetworkFailure);
    // Three tries of 300 ms each have to be waited out in full, so the call takes at least 900 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    // Checked before the NAT-PMP call below, which adds its own requests to the same gateway's
    // record.
    EXPECT_EQ(gw.Requests().size(), 3u);
    EXPECT_EQ(CountLogged("[net] pcp: Timeout"), 3u);
    EXPECT_TRUE(Logged("[net] pcp: Retrying (1)"));
    EXPECT_TRUE(Logged("[net] pcp: Retrying (2)"));
    // The number counts retries and not tries: three tries make retries 1 and 2, and the last
    // timeout leads to giving up.
    EXPECT_FALSE(Logged("pcp: Retrying (3)"));
    EXPECT_TRUE(Logged("[net] pcp: Giving up after 3 tries"));

    EXPECT_EQ(PcpErrorOf(Natpmp(gw, 100ms)), MappingError::NetworkFailure);
    EXPECT_TRUE(Logged("[net] natpmp: Giving up after 3 tries"));
}

TEST_F(PcpTest, ResultCodes)
{
    struct Row {
        bool pcp;
        // Wide enough for NAT-PMP's 16-bit result. PCP's result is one byte, so codes in the pcp
        // rows must stay below 256 to survive the cast.
        uint16_t code;
        MappingError expected;
        std::string warning;
    };
    // Code 4 appears for both protocols with different outcomes: no resources in NAT-PMP, an
    // unsupported opcode in PCP. Running out of resources has its own error; the other codes here,
    // known or not, end as ProtocolFailure.
    const std::vector<Row> rows{
        {true, 8, MappingError::NoResources, "pcp: Mapping failed with result NO_RESOURCES (code 8)"},
        {true, 4, MappingError::ProtocolFailure, "pcp: Mapping failed with result UNSUPP_OPCODE (code 4)"},
        {true, 99, MappingError::ProtocolFailure, "pcp: Mapping failed with result (unknown) (code 99)"},
        {false, 4, MappingError::NoResources, "natpmp: Port mapping failed with result NO_RESOURCES (code 4)"},
        {false, 3, MappingError::ProtocolFailure, "natpmp: Port mapping failed with result NETWORK_FAILURE (code 3)"},
    };
    for (const Row& row : rows) {
        // Drops the lines of the row before, so a warning found below belongs to this row.
        m_lines.clear();
        PcpResponder gw{[&](const Bytes& req) {
            return row.pcp ? PcpGateway(req, uint8_t(row.code)) : NatpmpGateway(req, row.code);
        }};
        EXPECT_EQ(PcpErrorOf(row.pcp ? Pcp(gw) : Natpmp(gw)), row.expected) << row.warning;
        EXPECT_TRUE(Logged("[net:warning] " + row.warning)) << row.warning;
    }
}

TEST_F(PcpTest, NatpmpExternalAddressRefused)
{
    // Refuses the first step only. A mapping request would still be granted, so the recorded count
    // shows whether the client went on after the refusal.
    PcpResponder gw{[](const Bytes& req) {
        return req.size() == 2 ? std::vector<Bytes>{NatpmpExternalAnswer(3, {0, 0, 0, 0})} : NatpmpGateway(req);
    }};
    EXPECT_EQ(PcpErrorOf(Natpmp(gw)), MappingError::ProtocolFailure);
    EXPECT_TRUE(Logged("[net:warning] natpmp: Getting external address failed with result NETWORK_FAILURE (code 3)"));
    EXPECT_EQ(gw.Requests().size(), 1u); // no mapping request after that
}

TEST_F(PcpTest, RepeatedRefusalIsAWarningOnceUnlessAskedForExplicitly)
{
    // The handler holds this by reference, so the gateway's answer can be changed between calls
    // without starting another responder. Change it only while no request is under way.
    uint8_t code{0};
    PcpResponder gw{[&](const Bytes& req) { return PcpGateway(req, code); }};
    const std::string line{"pcp: Mapping failed with result NOT_AUTHORIZED (code 2)"};
    // Makes one refused request and tells at which level it was logged. The lines are cleared
    // first, since otherwise a warning from an earlier call would be found again.
    const auto refusal_level{[&]() -> std::string {
        m_lines.clear();
        code = 2;
        EXPECT_EQ(PcpErrorOf(Pcp(gw)), MappingError::ProtocolFailure);
        if (Logged("[net:warning] " + line)) return "warning";
        if (Logged("[net] " + line)) return "debug";
        return "none";
    }};
    code = 0;
    // The memory of refusals belongs to the client code and not to the fixture, so an earlier test
    // may have left one behind. A granted mapping clears it.
    ASSERT_TRUE(std::holds_alternative<MappingResult>(Pcp(gw))); // forget earlier refusals
    EXPECT_EQ(refusal_level(), "warning");
    EXPECT_EQ(refusal_level(), "debug");
    EXPECT_EQ(refusal_level(), "debug");
    code = 0;
    ASSERT_TRUE(std::holds_alternative<MappingResult>(Pcp(gw)));
    // The success just before reset the memory, so the same refusal is news again and returns to
    // warning level.
    EXPECT_EQ(refusal_level(), "warning");
    g_natpmp_explicitly_enabled = true;
    EXPECT_EQ(refusal_level(), "warning");
    // With the flag set, a repeat is not lowered to debug: the second refusal in a row is still a
    // warning.
    EXPECT_EQ(refusal_level(), "warning");

    // NAT-PMP keeps its own memory.
    g_natpmp_explicitly_enabled = false;
    uint16_t nat_code{0};
    PcpResponder nat{[&](const Bytes& req) { return NatpmpGateway(req, nat_code); }};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(Natpmp(nat)));
    nat_code = 2;
    m_lines.clear();
    // PCP was refused with the same code just before, yet this first NAT-PMP refusal is still a
    // warning; only the second one below drops to debug.
    EXPECT_EQ(PcpErrorOf(Natpmp(nat)), MappingError::ProtocolFailure);
    EXPECT_TRUE(Logged("[net:warning] natpmp: Port mapping failed with result NOT_AUTHORIZED (code 2)"));
    m_lines.clear();
    EXPECT_EQ(PcpErrorOf(Natpmp(nat)), MappingError::ProtocolFailure);
    EXPECT_TRUE(Logged("[net] natpmp: Port mapping failed with result NOT_AUTHORIZED (code 2)"));
}

TEST_F(PcpTest, AddressFamilyMismatchesSendNothing)
{
    int sockets{0};
    const auto saved{g_socket_factory};
    // Counts the sockets asked for and still creates real ones, so a client that got past the
    // family check would show up in the count.
    g_socket_factory = [&](int domain, int type, int protocol) {
        ++sockets;
        return CreateSockOS(domain, type, protocol);
    };
    // NAT-PMP is IPv4 only; PCP needs the bind address of the gateway's family.
    EXPECT_EQ(PcpErrorOf(NATPMPRequestPortMap(net_test::V6("::1"), PCP_TEST_PORT, 2400, m_interrupt, 3, 100ms)),
              MappingError::NetworkFailure);
    EXPECT_EQ(PcpErrorOf(PCPRequestPortMap(PCP_TEST_NONCE, net_test::V4("127.0.0.1"), net_test::V6("::"), PCP_TEST_PORT,
                                        2400, m_interrupt, 3, 100ms)),
              MappingError::NetworkFailure);
    EXPECT_EQ(PcpErrorOf(PCPRequestPortMap(PCP_TEST_NONCE, net_test::Named(net_test::ONION_NAME), net_test::V4("0.0.0.0"),
                                        PCP_TEST_PORT, 2400, m_interrupt, 3, 100ms)),
              MappingError::NetworkFailure);
    // The replacement refers to the local counter and must be gone before the test returns. The
    // checks above are EXPECTs, which do not return early, so this line is reached even when one
    // fails.
    g_socket_factory = saved;
    EXPECT_EQ(sockets, 0);
}

TEST_F(PcpTest, SocketFailuresEndTheRequest)
{
    const auto saved{g_socket_factory};
    // An empty pointer stands for a failed socket creation. The responder opens its socket with
    // ::socket directly and is not affected by the replacement.
    g_socket_factory = [](int, int, int) { return std::unique_ptr<Sock>{}; };
    PcpResponder gw{[](const Bytes& req) { return PcpGateway(req); }};
    EXPECT_EQ(PcpErrorOf(Pcp(gw)), MappingError::NetworkFailure);
    EXPECT_TRUE(Logged("[net:warning] pcp: Could not create UDP socket: "));
    EXPECT_EQ(PcpErrorOf(Natpmp(gw)), MappingError::NetworkFailure);
    EXPECT_TRUE(Logged("[net:warning] natpmp: Could not create UDP socket: "));
    // The bind check below needs a real socket, so the factory is put back first.
    g_socket_factory = saved;

    // A bind address that is not ours cannot be bound.
    EXPECT_EQ(PcpErrorOf(PCPRequestPortMap(PCP_TEST_NONCE, gw.Address(), net_test::V4("192.0.2.1"), PCP_TEST_PORT, 2400,
                                        m_interrupt, 3, 100ms)),
              MappingError::NetworkFailure);
    EXPECT_TRUE(Logged("[net:warning] pcp: Could not bind to address: "));
    // None of the three failed calls got as far as sending.
    EXPECT_TRUE(gw.Requests().empty());
}

TEST_F(PcpTest, NoListenerEndsWithoutFurtherTries)
{
    // Nothing listens on port 5351 of this address: the kernel's port-unreachable answer fails the
    // receive, which ends the exchange at once.
    std::optional<CNetAddr> closed;
    {
        // Used only to find an address: the responder binds port 5351 on it, and its destructor at
        // the end of this block closes the socket again. The address is copied out because it is
        // needed after that.
        PcpResponder gw{[](const Bytes&) { return std::vector<Bytes>{}; }};
        closed = gw.Address();
    }
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(PcpErrorOf(PCPRequestPortMap(PCP_TEST_NONCE, *closed, net_test::V4("0.0.0.0"), PCP_TEST_PORT, 2400,
                                        m_interrupt, 3, 2000ms)),
              MappingError::NetworkFailure);
    // Below the 2000 ms of a single try, so the call cannot have waited for even one timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(Logged("[net] pcp: Could not receive response: "));
    EXPECT_FALSE(Logged("pcp: Retrying"));
}

TEST_F(PcpTest, InterruptEndsTheExchange)
{
    PcpResponder gw{[](const Bytes&) { return std::vector<Bytes>{}; }};
    // Raised before the call, so the exchange has to notice an interrupt that is already set. The
    // silent gateway makes sure that no answer ends it first.
    m_interrupt.Interrupt();
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(PcpErrorOf(Pcp(gw, 2000ms)), MappingError::NetworkFailure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    // An interrupt is not the same as running out of tries, so the closing line of the retry loop
    // must be absent.
    EXPECT_FALSE(Logged("pcp: Giving up"));
}

TEST_F(PcpTest, RandomAnswersNeverCrash)
{
    // Random datagrams up to the receive buffer and beyond it, and well-formed answers with random
    // bytes changed: every request ends with some outcome.
    std::mt19937 rng{20261217};
    std::mutex rng_mutex;
    PcpResponder gw{[&](const Bytes& req) {
        std::lock_guard lock{rng_mutex};
        std::vector<Bytes> out;
        for (int i = 0; i < 3; ++i) {
            Bytes a;
            // The cases decide only the length, because the loop after them overwrites every byte:
            // 0 to 1100 bytes, the length of a fitting answer, or 1101 to 1600 bytes.
            switch (rng() % 3) {
            case 0:
                a.resize(rng() % 1101);
                break;
            case 1:
                // PcpGateway returns nothing for a request that is not 60 bytes long, so the size
                // is checked before taking element 0.
                a = req.size() == 60 ? PcpGateway(req)[0] : NatpmpGateway(req)[0];
                break;
            default:
                a.resize(1101 + rng() % 500);
            }
            for (auto& b : a) b = uint8_t(rng());
            // About half of the non-empty datagrams are replaced by a nearly valid answer, which
            // gets further into the parsing than random bytes would.
            if (rng() % 2 && !a.empty() && (req.size() == 60 || req.size() == 2 || req.size() == 12)) {
                // A fitting answer with a few bytes changed.
                a = req.size() == 60 ? PcpGateway(req)[0] : NatpmpGateway(req)[0];
                // Positions can repeat and a byte can be given its old value, so between zero and
                // three bytes differ and some of these answers are still accepted.
                for (int k = 0; k < 3; ++k) a[rng() % a.size()] = uint8_t(rng());
            }
            out.push_back(a);
        }
        return out;
    }};
    m_logger.DisableCategoryFlags(VNLog::NET);
    int mapped{0};
    for (int i = 0; i < 60; ++i) {
        // A single try of 20 ms keeps the loop short when no answer fits. Either outcome is fine,
        // so the number of mappings is not checked.
        if (std::holds_alternative<MappingResult>(Pcp(gw, 20ms, 1))) ++mapped;
        if (std::holds_alternative<MappingResult>(Natpmp(gw, 20ms, 1))) ++mapped;
    }
    // Guards against a loop that tests nothing: the 120 calls must have brought more than 60
    // requests to the gateway.
    EXPECT_GT(gw.Requests().size(), 60u);
    (void)mapped;
}
