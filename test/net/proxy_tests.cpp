// Outbound connections, the proxy table and the SOCKS5 client, against scripted servers on 127.0.0.1.

#include <net/loopback_server.h>

#include <netbase.h>
#include <util/logging_test_util.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A named namespace keeps the literals and helpers of this file to it when files are compiled together.
namespace proxy_tests {
using namespace std::chrono_literals;

namespace {
using net_test::LoopbackConn;
using net_test::LoopbackServer;

// Builds the string byte by byte so that zero bytes count: {0x05, 0x00} gives length 2, whereas a
// plain literal converted to std::string would end at the first zero. The cast also allows values
// above 0x7f.
std::string ProxyTestBytes(std::initializer_list<int> bytes)
{
    std::string out;
    for (const int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

/** What a scripted proxy received, in order, until the client closed or the script ended. */
struct ProxyTestRecord {
    // Guards the bytes because the server script appends to them while the test's own thread runs
    // the client.
    std::mutex mutex;
    std::string received;
    void Add(const std::optional<std::string>& bytes)
    {
        // An empty optional adds nothing, so scripts can hand over the result of a Read() without
        // checking it first.
        if (!bytes) return;
        std::lock_guard lock{mutex};
        received += *bytes;
    }
    std::string Get()
    {
        std::lock_guard lock{mutex};
        return received;
    }
};

// Fixture that captures log lines and shortens the SOCKS5 timeout. The timeouts and the interrupt
// are process-wide, so they are put back in TearDown(), which GoogleTest also runs after a fatal
// failure in the test body.
class ProxyTest : public GlobalLogger
{
protected:
    // Copied when the fixture is constructed, which is before SetUp() changes the global.
    std::chrono::milliseconds m_saved_socks5_timeout{g_socks5_timeout};
    int m_saved_connect_timeout{g_connect_timeout};

    void SetUp() override
    {
        GlobalLogger::SetUp();
        // Many tests look for messages of these two categories through Logged(), so both have to
        // be switched on.
        m_logger.EnableCategoryFlags(VNLog::NET);
        m_logger.EnableCategoryFlags(VNLog::PROXY);
        // Scripts that stall must not make a test wait the full 20 seconds.
        g_socks5_timeout = 2s;
    }
    void TearDown() override
    {
        g_socks5_timeout = m_saved_socks5_timeout;
        g_connect_timeout = m_saved_connect_timeout;
        // One test triggers this interrupt. Left set, it would cut short the handshakes of later
        // tests.
        g_proxy_interrupt.Reset();
        GlobalLogger::TearDown();
    }

    /** Runs the handshake against the server; false also when the proxy cannot be reached. */
    static bool Handshake(const LoopbackServer& server, const std::string& dest, const ProxyCredentials* auth)
    {
        const auto sock{ConnectDirectly(server.Service(), true)};
        EXPECT_NE(sock, nullptr);
        // A null socket has already been recorded as a failure, and the && keeps it from being
        // dereferenced. Port 8333 is 0x208d, which is why recorded requests end in 20 8d.
        return sock && Socks5(dest, 8333, auth, *sock);
    }
};

// The method selection of a proxy that wants no authentication (unless greeting_size is 0: after an
// authentication), then the CONNECT request and the reply.
void ProxyTestServeConnect(const LoopbackConn& conn, ProxyTestRecord& record, size_t greeting_size,
                           const std::string& reply)
{
    // The greeting is a version, a count and one byte per method: 3 bytes without credentials, 4
    // when two methods are offered.
    if (greeting_size > 0) {
        record.Add(conn.Read(greeting_size));
        conn.Write(ProxyTestBytes({0x05, 0x00}));
    }
    // These five bytes are version, command, reserved byte, address type and name length. The last
    // one tells how much is still to come.
    const std::optional<std::string> head{conn.Read(5)};
    record.Add(head);
    if (!head) return;
    // Without the cast to uint8_t, a length of 255 would turn negative where char is signed and
    // become a huge size.
    const size_t name_len{static_cast<uint8_t>((*head)[4])};
    // The name is followed by a port of two bytes.
    record.Add(conn.Read(name_len + 2));
    // Then the proxy closes: a short reply leaves the client reading an ended stream.
    conn.Write(reply);
}

} // namespace

TEST_F(ProxyTest, ConnectReplies)
{
    const std::string ok_v4{ProxyTestBytes({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0x20, 0x8d})};
    struct Row {
        std::string reply;
        bool ok;
        std::string logged;
    };
    // The successful rows cover each address form: four bytes for type 1, sixteen for type 4, and
    // a length byte plus name for type 3, including length zero. Two port bytes follow, and "pp"
    // will do because their value is not used. The failing rows change one thing at a time: the
    // status, the reserved byte, the address type, the version, or the point where the reply
    // stops.
    const std::vector<Row> rows{
        {ok_v4, true, "SOCKS5 connected example.org"},
        {ProxyTestBytes({0x05, 0x00, 0x00, 0x04}) + std::string(16, '\0') + "pp", true, "SOCKS5 connected"},
        {ProxyTestBytes({0x05, 0x00, 0x00, 0x03, 0x00, 0x20, 0x8d}), true, "SOCKS5 connected"},
        {ProxyTestBytes({0x05, 0x00, 0x00, 0x03, 0x03}) + "abc" + "pp", true, "SOCKS5 connected"},
        {ProxyTestBytes({0x05, 0x5B, 0x00, 0x01}), false, "failed: unknown (0x5b)"},
        {ProxyTestBytes({0x05, 0xF2, 0x00, 0x01}), false, "failed: onion service introduction failed"},
        {ProxyTestBytes({0x05, 0x05, 0x00, 0x01}), false, "failed: connection refused"},
        {ProxyTestBytes({0x05, 0x00, 0x01, 0x01}), false, "Error: malformed proxy response"},
        {ProxyTestBytes({0x05, 0x00, 0x00, 0x07}), false, "Error: malformed proxy response"},
        {ProxyTestBytes({0x04, 0x00, 0x00, 0x01}), false, "Proxy failed to accept request"},
        // Short reads: the bound address or port stops before its end and the proxy closes.
        {ProxyTestBytes({0x05, 0x00, 0x00, 0x01, 1, 2}), false, "Error reading from proxy"},
        {ProxyTestBytes({0x05, 0x00, 0x00, 0x03, 0xff}) + "abc", false, "Error reading from proxy"},
        {ProxyTestBytes({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0x20}), false, "Error reading from proxy"},
        {ProxyTestBytes({0x05, 0x00}), false, "Error while reading proxy response"},
    };
    for (const Row& row : rows) {
        // Otherwise a line logged for an earlier row could satisfy the check for this one.
        m_lines.clear();
        // Declared outside the server's block, so the record outlives the script that refers to it
        // and is read only after the server has been destroyed.
        ProxyTestRecord record;
        {
            LoopbackServer server{[&](const LoopbackConn& conn) {
                ProxyTestServeConnect(conn, record, 3, row.reply);
            }};
            EXPECT_EQ(Handshake(server, "example.org", nullptr), row.ok) << row.logged;
        }
        EXPECT_TRUE(Logged(row.logged)) << row.logged;
        // The request is the same in every row, since the client has sent all of it before the
        // reply arrives. The 11 is the length of "example.org".
        EXPECT_EQ(record.Get(), ProxyTestBytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 11}) + "example.org" +
                                    ProxyTestBytes({0x20, 0x8d}));
    }
}

TEST_F(ProxyTest, MethodSelection)
{
    const ProxyCredentials creds{"user", "pass"};
    {
        // 05 00 although credentials were offered: on without authentication.
        ProxyTestRecord record;
        {
            LoopbackServer server{[&](const LoopbackConn& conn) {
                ProxyTestServeConnect(conn, record, 4, ProxyTestBytes({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 1}));
            }};
            EXPECT_TRUE(Handshake(server, "a.b", &creds));
        }
        // The greeting 05 02 00 02 offers two methods, none and user name with password. The next
        // byte is already the 05 of the CONNECT request, so no authentication was sent in between.
        EXPECT_TRUE(record.Get().starts_with(ProxyTestBytes({0x05, 0x02, 0x00, 0x02, 0x05, 0x01, 0x00, 0x03, 3})));
    }
    struct Row {
        std::string method_reply;
        bool with_creds;
        std::string logged;
    };
    // Method 02 is refused when it was not offered, and ff means that the proxy accepts none of
    // the offers. The last two rows end after one byte and before any byte.
    for (const Row& row : std::vector<Row>{
             {ProxyTestBytes({0x05, 0x02}), false, "Proxy requested wrong authentication method 02"},
             {ProxyTestBytes({0x05, 0xff}), true, "Proxy requested wrong authentication method ff"},
             {ProxyTestBytes({0x04, 0x00}), false, "Proxy failed to initialize"},
             {ProxyTestBytes({0x05}), false, "InterruptibleRecv() timeout or other failure"},
             {"", false, "Socks5() connect to a.b:8333 failed: InterruptibleRecv() timeout or other failure"},
         }) {
        m_lines.clear();
        ProxyTestRecord record;
        {
            LoopbackServer server{[&](const LoopbackConn& conn) {
                // The read must match the greeting exactly: waiting for a fourth byte that the
                // client does not send would stall both sides.
                record.Add(conn.Read(row.with_creds ? 4 : 3));
                conn.Write(row.method_reply);
                // Then the proxy closes: a client that went on would find nothing.
            }};
            EXPECT_FALSE(Handshake(server, "a.b", row.with_creds ? &creds : nullptr));
        }
        EXPECT_TRUE(Logged(row.logged)) << row.logged;
    }
}

TEST_F(ProxyTest, Authentication)
{
    const ProxyCredentials creds{"user", "secret"};
    struct Row {
        std::string auth_reply;
        bool ok;
    };
    // A second byte of 0 means success and 1 a refusal, while the third row stops before that
    // byte.
    for (const Row& row : {Row{ProxyTestBytes({0x01, 0x00}), true}, Row{ProxyTestBytes({0x01, 0x01}), false},
                           Row{ProxyTestBytes({0x01}), false}}) {
        m_lines.clear();
        ProxyTestRecord record;
        {
            LoopbackServer server{[&](const LoopbackConn& conn) {
                record.Add(conn.Read(4));
                conn.Write(ProxyTestBytes({0x05, 0x02}));
                // Version, length 4, "user", length 6 and "secret" make 13 bytes.
                record.Add(conn.Read(1 + 1 + 4 + 1 + 6));
                conn.Write(row.auth_reply);
                // Returning closes the connection, so the client waits for the second status byte
                // and finds the end of the stream.
                if (row.auth_reply.size() < 2) return;
                // The greeting size is 0 because the method was already selected above. After a
                // refusal the client closes, the first read in the helper yields nothing, and the
                // script ends there.
                ProxyTestServeConnect(conn, record, 0, ProxyTestBytes({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 1}));
            }};
            EXPECT_EQ(Handshake(server, "a.b", &creds), row.ok);
        }
        // The authentication request starts with its own version 01, not with the 05 of the
        // messages around it.
        EXPECT_TRUE(record.Get().starts_with(ProxyTestBytes({0x05, 0x02, 0x00, 0x02, 0x01, 4}) + "user" +
                                             ProxyTestBytes({6}) + "secret"));
        if (row.auth_reply == ProxyTestBytes({0x01, 0x01})) {
            EXPECT_TRUE(Logged("Proxy authentication unsuccessful"));
        }
        if (row.auth_reply.size() == 1) {
            EXPECT_TRUE(Logged("Error reading proxy authentication response"));
        }
    }
}

TEST_F(ProxyTest, LengthLimits)
{
    {
        // 255 bytes go out; 256 fail before anything is sent.
        ProxyTestRecord record;
        {
            LoopbackServer server{[&](const LoopbackConn& conn) {
                ProxyTestServeConnect(conn, record, 3, ProxyTestBytes({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 1}));
            }};
            EXPECT_TRUE(Handshake(server, std::string(255, 'a'), nullptr));
        }
        // 3 bytes of greeting, 5 of request head, 255 of name and 2 of port make 265. A name of
        // 255 is the longest that the single length byte can express.
        EXPECT_EQ(record.Get().size(), 3u + 5 + 255 + 2);
    }
    ProxyTestRecord record;
    {
        LoopbackServer server{[&](const LoopbackConn& conn) {
            record.Add(conn.Read(1)); // nothing comes: the client closes
        }};
        EXPECT_FALSE(Handshake(server, std::string(256, 'a'), nullptr));
    }
    // Not even the greeting was sent, so the length is tested before the first write.
    EXPECT_EQ(record.Get(), "");
    EXPECT_TRUE(Logged("Hostname too long"));

    // Credentials of 256 bytes fail after the method selection, before the authentication request.
    ProxyTestRecord auth_record;
    {
        LoopbackServer server{[&](const LoopbackConn& conn) {
            auth_record.Add(conn.Read(4));
            conn.Write(ProxyTestBytes({0x05, 0x02}));
            // Gives the client a chance to begin the authentication request: had it sent even one
            // byte, the record would be longer than the greeting.
            auth_record.Add(conn.Read(1));
        }};
        // Only the user name is over the limit, and that alone must be enough to fail.
        const ProxyCredentials long_creds{std::string(256, 'u'), "p"};
        EXPECT_FALSE(Handshake(server, "a.b", &long_creds));
    }
    EXPECT_EQ(auth_record.Get(), ProxyTestBytes({0x05, 0x02, 0x00, 0x02}));
    EXPECT_TRUE(Logged("Proxy username or password too long"));
}

TEST_F(ProxyTest, InterruptEndsAStalledHandshake)
{
    LoopbackServer server{[&](const LoopbackConn& conn) {
        (void)conn.Read(3);
        conn.WaitForClose(); // never answers
    }};
    // Replaces the 2 seconds from SetUp(), so that a return within 1500 ms can only come from the
    // interrupt and not from the timeout.
    g_socks5_timeout = 20s;
    const auto sock{ConnectDirectly(server.Service(), true)};
    // Checked before the thread starts: returning from the test with a joinable thread would call
    // std::terminate().
    ASSERT_NE(sock, nullptr);
    std::thread interrupter{[] {
        std::this_thread::sleep_for(200ms);
        g_proxy_interrupt.Interrupt();
    }};
    // The clock starts after the thread does, so the measured time may be a little below 200 ms.
    // That is why only an upper bound is tested.
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(Socks5("a.b", 1, nullptr, *sock));
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(ProxyTest, StalledProxyTimesOut)
{
    LoopbackServer server{[&](const LoopbackConn& conn) {
        (void)conn.Read(3);
        conn.Write(ProxyTestBytes({0x05, 0x00}));
        (void)conn.Read(5 + 3 + 2);
        conn.WaitForClose(); // the destination never answers
    }};
    // The script answers the greeting and reads the full request, so the wait that runs out is the
    // one for the connect reply.
    g_socks5_timeout = 300ms;
    EXPECT_FALSE(Handshake(server, "a.b", nullptr));
    // A timed-out connect reply is the usual sign of a slow destination: no error line.
    EXPECT_FALSE(Logged("Error while reading proxy response"));
}

TEST_F(ProxyTest, IsolatedConnectionsGetTheirOwnCredentials)
{
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> credentials;
    ProxyTestRecord record;
    LoopbackServer server{[&](const LoopbackConn& conn) {
        (void)conn.Read(4);
        conn.Write(ProxyTestBytes({0x05, 0x02}));
        // The version and the length of the user name. The password has its own length byte, which
        // can only be read after the name.
        const std::optional<std::string> head{conn.Read(2)};
        if (!head) return;
        const std::optional<std::string> user{conn.Read(static_cast<uint8_t>((*head)[1]))};
        const std::optional<std::string> pass_len{conn.Read(1)};
        if (!user || !pass_len) return;
        const std::optional<std::string> pass{conn.Read(static_cast<uint8_t>((*pass_len)[0]))};
        {
            // The pair is stored before the success reply goes out. ConnectViaProxy() cannot
            // return until that reply has arrived, so the entries are complete and in the order of
            // the loop when the test reads them.
            std::lock_guard lock{mutex};
            credentials.emplace_back(*user, pass.value_or(""));
        }
        conn.Write(ProxyTestBytes({0x01, 0x00}));
        ProxyTestServeConnect(conn, record, 0, ProxyTestBytes({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 1}));
    }};
    const Proxy proxy{server.Service(), /*randomize=*/true};
    // One Proxy object serves all three connections, so any difference in credentials comes from
    // connecting, not from constructing it.
    for (int i = 0; i < 3; ++i) {
        bool failed{false};
        EXPECT_NE(ConnectViaProxy(proxy, "a.b", 8333, failed), nullptr);
        EXPECT_FALSE(failed);
    }
    // Declared after the server, so on return the lock is released before the server is destroyed.
    std::lock_guard lock{mutex};
    ASSERT_EQ(credentials.size(), 3u);
    const std::string prefix{credentials[0].first.substr(0, 17)};
    ASSERT_EQ(prefix.size(), 17u);
    // The prefix is 16 lower-case hex digits and a dash, so the first character that is not a
    // digit of that kind is at index 16.
    EXPECT_EQ(prefix.find_first_not_of("0123456789abcdef"), 16u);
    EXPECT_EQ(prefix[16], '-');
    // The counter is process-wide: a fresh process starts at 0; repeated runs go on from there.
    const uint64_t first{std::stoull(credentials[0].first.substr(17))};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(credentials[i].first, prefix + std::to_string(first + i));
        EXPECT_EQ(credentials[i].second, credentials[i].first); // user name and password equal
    }
}

TEST_F(ProxyTest, FailureFlagTellsADeadProxyFromARefusedDestination)
{
    {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        // Nothing listens on this port, so the connection to the proxy itself fails and the flag
        // must be set.
        const Proxy dead{CService{loopback, net_test::ClosedLoopbackPort()}};
        bool failed{false};
        EXPECT_EQ(ConnectViaProxy(dead, "a.b", 1, failed), nullptr);
        EXPECT_TRUE(failed);
        // Cleared again, so that the check below shows that the call with a default-constructed
        // proxy sets the flag itself.
        failed = false;
        EXPECT_EQ(ConnectViaProxy(Proxy{}, "a.b", 1, failed), nullptr);
        EXPECT_TRUE(failed);
    }
    ProxyTestRecord record;
    LoopbackServer server{[&](const LoopbackConn& conn) {
        // Status 05 is "connection refused" for the destination. The proxy did answer, so the
        // connection fails but the flag stays false.
        ProxyTestServeConnect(conn, record, 3, ProxyTestBytes({0x05, 0x05, 0x00, 0x01}));
    }};
    bool failed{false};
    EXPECT_EQ(ConnectViaProxy(Proxy{server.Service()}, "a.b", 1, failed), nullptr);
    EXPECT_FALSE(failed);
}

TEST_F(ProxyTest, InterruptibleRecvOfNothingIsComplete)
{
    // A socket whose Recv() fails the test, which shows that a request for zero bytes completes
    // without touching the socket. It holds INVALID_SOCKET, so there is no real descriptor behind
    // it.
    struct NeverRead : Sock {
        NeverRead() : Sock{INVALID_SOCKET} {}
        ssize_t Recv(void*, size_t, int) const override
        {
            ADD_FAILURE() << "read";
            return -1;
        }
    };
    uint8_t buf[1];
    EXPECT_EQ(InterruptibleRecv(buf, 0, 1000ms, NeverRead{}), InterruptibleRecvResult::Complete);
}

TEST_F(ProxyTest, ConnectFailures)
{
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const CService closed{loopback, net_test::ClosedLoopbackPort()};
    EXPECT_EQ(ConnectDirectly(closed, /*manual_connection=*/false), nullptr);
    // 111 is the Linux value of ECONNREFUSED. The refusal shows up only after the wait, because
    // the connect does not block.
    EXPECT_TRUE(Logged("connect() to " + closed.AddressPortText() + " failed after wait: Connection refused (111)"));

    // A connection that never completes: the wait reports nothing ready.
    struct NeverReady : Sock {
        NeverReady() : Sock{INVALID_SOCKET} {}
        int Connect(const sockaddr*, socklen_t) const override
        {
            // What a non-blocking connect reports while it is still under way, so the caller goes
            // on to Wait() instead of giving up.
            errno = EINPROGRESS;
            return -1;
        }
        bool Wait(std::chrono::milliseconds, EventMask, EventMask* ready) const override
        {
            // Returning true with no ready events means that the wait itself worked but the time
            // ran out, which is different from a failed wait.
            if (ready) *ready = 0;
            return true;
        }
    };
    // The factory is process-wide. It is put back right after the one call that needs the fake
    // socket, before any further check.
    const auto saved{g_socket_factory};
    g_socket_factory = [](int, int, int) { return std::make_unique<NeverReady>(); };
    const CService never{loopback, 9};
    EXPECT_EQ(ConnectDirectly(never, true), nullptr);
    g_socket_factory = saved;
    EXPECT_TRUE(Logged("connection attempt to 127.0.0.1:9 timed out"));

    // A network without a socket form gets no socket at all.
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    EXPECT_EQ(ConnectDirectly(CService{onion, 1}, true), nullptr);
    EXPECT_TRUE(Logged("Cannot create a socket for connecting to"));
}

TEST(ProxyTable, SetGetAndConfiguredAddresses)
{
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    Proxy got;
    // Only this test sets the entry of internal addresses (other tests of this process set the rest),
    // and nothing sets the unroutable one.
    EXPECT_TRUE(IsConfiguredProxyAddress(CService{})); // the default entries are "::"

    Proxy before;
    // The table outlives the test, so a repeated run finds the entry already set. The earlier
    // state is remembered instead of being assumed empty.
    const bool had{GetNetworkProxy(NET_INTERNAL, before)};
    EXPECT_FALSE(SetNetworkProxy(NET_INTERNAL, Proxy{CService{}}));
    // A rejected proxy must neither create an entry nor clear or replace an existing one.
    EXPECT_EQ(GetNetworkProxy(NET_INTERNAL, got), had); // unchanged
    if (had) {
        EXPECT_EQ(got.Text(), before.Text());
    }
    EXPECT_TRUE(SetNetworkProxy(NET_INTERNAL, Proxy{CService{loopback, 0}})); // the port is not tested
    ASSERT_TRUE(GetNetworkProxy(NET_INTERNAL, got));
    EXPECT_EQ(got.Text(), "127.0.0.1:0");
    // Only the address is compared: the entry was stored with port 0 and still matches port 1234.
    EXPECT_TRUE(IsConfiguredProxyAddress(CService{loopback, 1234})); // any port

    EXPECT_FALSE(SetNameProxyInfo(Proxy{std::string{"/run/socks"}})); // no local-socket proxies here
    EXPECT_FALSE(SetNameProxyInfo(Proxy{CService{}}));
    EXPECT_TRUE(SetNameProxyInfo(Proxy{CService{loopback, 9050}, true}));
    ASSERT_TRUE(NameProxyInfo(got));
    EXPECT_TRUE(got.randomize_credentials);
    EXPECT_TRUE(NameProxyConfigured());
    // A proxy given as a path can be constructed, but opening a socket for it yields null.
    EXPECT_EQ(Proxy{std::string{"/run/socks"}}.OpenSocket(), nullptr);
}

TEST(ProxyTable, NetworkOutsideTheTableAborts)
{
    Proxy got;
    // NET_MAX is the first value past the end of the table, so the range assertion stops the
    // process before the table is indexed.
    EXPECT_DEATH(GetNetworkProxy(NET_MAX, got), "net >= 0 && net < NET_MAX");
}

TEST(Socks5ErrorText, Codes)
{
    // Codes 01 to 08 are the standard replies and F0 to F7 the extended ones for onion services.
    // 00 and F8 lie just outside those ranges and give "unknown" with two lower-case hex digits.
    EXPECT_EQ(Socks5ErrorText(0x01), "general failure");
    EXPECT_EQ(Socks5ErrorText(0x08), "address type not supported");
    EXPECT_EQ(Socks5ErrorText(0xF0), "onion service descriptor can not be found");
    EXPECT_EQ(Socks5ErrorText(0xF7), "onion service introduction timed out");
    EXPECT_EQ(Socks5ErrorText(0x00), "unknown (0x00)");
    EXPECT_EQ(Socks5ErrorText(0xF8), "unknown (0xf8)");
}

} // namespace proxy_tests
