// The I2P SAM client against a scripted SAM 3.1 bridge on 127.0.0.1.

#include <net/i2p_test_bridge.h>
#include <net/loopback_server.h>

#include <i2p.h>
#include <netbase.h>
#include <random.h>
#include <util/fs.h>
#include <util/logging_test_util.h>
#include <util/strencodings.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

// A named namespace keeps the literals and helpers of this file to it when files are compiled together.
namespace i2p_tests {
using namespace std::chrono_literals;

namespace {
using net_test::I2pTestBridge;
using net_test::I2pTestDestText;
using net_test::I2pTestEncode;
using net_test::I2pTestKeyBlob;
using net_test::LoopbackConn;
using net_test::LoopbackServer;

class I2pTest : public GlobalLogger
{
protected:
    fs::path m_dir;
    fs::path m_key_file;
    CThreadInterrupt m_interrupt;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::I2P);
        m_logger.EnableCategoryFlags(VNLog::NET);
        std::string templ = (fs::temp_directory_path() / "orrindel_i2p_XXXXXX").Utf8String();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = fs::PathFromString(templ);
        m_key_file = m_dir / "i2p_private_key";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        GlobalLogger::TearDown();
    }
    std::string KeyFileBytes() const
    {
        std::ifstream in{m_key_file, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    /** No captured line shows any part of the key blob's text. */
    void ExpectKeyNeverLogged(const std::vector<uint8_t>& blob) const
    {
        const std::string text{I2pTestEncode(blob)};
        const std::string private_part{text.substr(text.size() - 40)};
        for (const std::string& line : m_lines) {
            EXPECT_EQ(line.find(private_part), std::string::npos) << line;
        }
    }
    static CNetAddr AddressOf(const std::vector<uint8_t>& blob)
    {
        return i2p::I2PAddressFromDestination(i2p::DestinationFromKeyBlob(blob));
    }
};

} // namespace

TEST_F(I2pTest, PersistentSessionKeepsItsKey)
{
    I2pTestBridge bridge;
    CService first_addr;
    {
        i2p::sam::Session session{m_key_file, bridge.Bridge(), &m_interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        first_addr = conn.local;
        EXPECT_EQ(conn.local.GetPort(), 0);
        EXPECT_TRUE(conn.local.IsI2P());
    }
    ASSERT_EQ(bridge.m_made_blobs.size(), 1u);
    const std::vector<uint8_t>& blob{bridge.m_made_blobs[0]};
    EXPECT_EQ(CNetAddr{first_addr}, AddressOf(blob));
    // The raw blob, readable only by the node's user, with no side file left.
    EXPECT_EQ(KeyFileBytes(), std::string(blob.begin(), blob.end()));
    struct stat st{};
    ASSERT_EQ(::stat(m_key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(m_dir / "i2p_private_key.new"));
    EXPECT_TRUE(Logged("Persistent SAM session "));
    EXPECT_TRUE(Logged("created, my address=" + first_addr.AddressPortText()));

    {
        i2p::sam::Session session{m_key_file, bridge.Bridge(), &m_interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        EXPECT_EQ(conn.local, first_addr);
        ASSERT_TRUE(session.Accept(conn));
        EXPECT_EQ(CNetAddr{conn.peer}, AddressOf(bridge.m_peer_blob));
    }
    EXPECT_EQ(bridge.Count("DEST GENERATE"), 1u); // the second session read the file
    ExpectKeyNeverLogged(blob);
}

TEST_F(I2pTest, DamagedKeyFileIsKept)
{
    // 387 bytes whose certificate length says 390.
    std::vector<uint8_t> blob(387, 0x22);
    blob[385] = 0;
    blob[386] = 3;
    ASSERT_TRUE(i2p::sam::WritePrivateKeyFile(m_key_file, blob));
    I2pTestBridge bridge;
    for (int attempt = 0; attempt < 2; ++attempt) {
        i2p::sam::Session session{m_key_file, bridge.Bridge(), &m_interrupt};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
    }
    EXPECT_TRUE(Logged("Couldn't listen: Certificate length (3) designates that the private key should be 390 bytes, "
                       "but it is only 387 bytes"));
    EXPECT_EQ(bridge.Count("DEST GENERATE"), 0u);
    EXPECT_EQ(KeyFileBytes(), std::string(blob.begin(), blob.end()));
}

TEST_F(I2pTest, TransientSessionsChangeAddress)
{
    I2pTestBridge bridge;
    std::vector<CService> addrs;
    for (int i = 0; i < 2; ++i) {
        i2p::sam::Session session{bridge.Bridge(), &m_interrupt};
        i2p::Connection conn;
        bool proxy_error{false};
        ASSERT_TRUE(session.Connect(CService{AddressOf(bridge.m_peer_blob), 0}, conn, proxy_error));
        // The socket now carries the peer's stream.
        CThreadInterrupt interrupt;
        EXPECT_EQ(conn.sock->RecvUntilTerminator('o', 1000ms, interrupt, 100), "hell");
        addrs.push_back(conn.local);
    }
    EXPECT_NE(addrs[0], addrs[1]);
    EXPECT_FALSE(fs::exists(m_key_file));
    for (const std::string& request : bridge.Requests()) {
        if (request.starts_with("SESSION CREATE")) {
            EXPECT_NE(request.find("DESTINATION=TRANSIENT SIGNATURE_TYPE=7"), std::string::npos) << request;
        }
    }
}

TEST_F(I2pTest, ConnectResults)
{
    I2pTestBridge bridge;
    const CService peer{AddressOf(bridge.m_peer_blob), 0};
    {
        // A port other than 0 is refused without asking the bridge.
        i2p::sam::Session session{bridge.Bridge(), &m_interrupt};
        i2p::Connection conn;
        bool proxy_error{true};
        EXPECT_FALSE(session.Connect(CService{AddressOf(bridge.m_peer_blob), 1}, conn, proxy_error));
        EXPECT_FALSE(proxy_error);
        EXPECT_EQ(bridge.m_server.Connections(), 0);
        EXPECT_TRUE(Logged("connection refused due to arbitrary port 1"));
    }
    struct Row {
        std::string result;
        bool proxy_error;
    };
    for (const Row& row : {Row{"CANT_REACH_PEER", false}, Row{"TIMEOUT", false}, Row{"I2P_ERROR", true}}) {
        bridge.m_override_reply = [&](const std::string& request) {
            return request.starts_with("STREAM CONNECT") ? "STREAM STATUS RESULT=" + row.result : std::string{};
        };
        i2p::sam::Session session{bridge.Bridge(), &m_interrupt};
        i2p::Connection conn;
        bool proxy_error{!row.proxy_error};
        EXPECT_FALSE(session.Connect(peer, conn, proxy_error));
        EXPECT_EQ(proxy_error, row.proxy_error) << row.result;
        EXPECT_TRUE(Logged("\"STREAM STATUS RESULT=" + row.result + "\"")) << row.result;
    }
}

TEST_F(I2pTest, ResultChecks)
{
    struct Row {
        std::string hello_reply;
        bool ok;
    };
    for (const Row& row : {Row{"HELLO REPLY RESULT=ok VERSION=3.1", false}, Row{"HELLO REPLY VERSION=3.1", false},
                           Row{"HELLO REPLY RESULT=OK\r", false}, Row{"HELLO REPLY RESULT=OK RESULT=I2P_ERROR", true},
                           Row{"HELLO REPLY RESULT=I2P_ERROR RESULT=OK", false}}) {
        m_lines.clear();
        I2pTestBridge bridge;
        bridge.m_override_reply = [&](const std::string& request) {
            return request.starts_with("HELLO") ? row.hello_reply : std::string{};
        };
        i2p::sam::Session session{bridge.Bridge(), &m_interrupt};
        i2p::Connection conn;
        EXPECT_EQ(session.Listen(conn), row.ok) << row.hello_reply;
        if (!row.ok) {
            EXPECT_TRUE(Logged("Couldn't listen: Reply to \"HELLO VERSION MIN=3.1 MAX=3.1\": had a RESULT not equal to OK."));
        }
    }
}

TEST_F(I2pTest, SecretsStayOutOfMessages)
{
    // A session the bridge refuses: the request is shown without its key.
    {
        I2pTestBridge bridge;
        bridge.m_override_reply = [](const std::string& request) {
            return request.starts_with("SESSION CREATE") ? std::string{"SESSION STATUS RESULT=DUPLICATED_DEST"}
                                                         : std::string{};
        };
        i2p::sam::Session session{m_key_file, bridge.Bridge(), &m_interrupt};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
        EXPECT_TRUE(Logged("Couldn't listen: Reply to \"SESSION CREATE ...\": had a RESULT not equal to OK."));
        ASSERT_EQ(bridge.m_made_blobs.size(), 1u);
        ExpectKeyNeverLogged(bridge.m_made_blobs[0]);
    }
    // Undecodable key text: only its length is told.
    for (const char* key : {"PRIV", "DESTINATION"}) {
        m_lines.clear();
        I2pTestBridge bridge;
        const std::string bad{"secret!!key" + std::string(40, 'A')};
        bridge.m_override_reply = [&](const std::string& request) -> std::string {
            if (std::string{key} == "PRIV" && request.starts_with("DEST GENERATE")) return "DEST REPLY PRIV=" + bad;
            if (std::string{key} == "DESTINATION" && request.starts_with("SESSION CREATE")) {
                return "SESSION STATUS RESULT=OK DESTINATION=" + bad;
            }
            return {};
        };
        const bool persistent{std::string{key} == "PRIV"};
        const fs::path key_file{m_dir / "fresh_key"}; // the refused session above stored its key
        const auto session{persistent ? std::make_unique<i2p::sam::Session>(key_file, bridge.Bridge(), &m_interrupt)
                                      : std::make_unique<i2p::sam::Session>(bridge.Bridge(), &m_interrupt)};
        i2p::Connection conn;
        EXPECT_FALSE(session->Listen(conn));
        EXPECT_TRUE(Logged("Couldn't listen: Cannot decode Base64 (51 characters)")) << key;
        for (const std::string& line : m_lines) EXPECT_EQ(line.find("secret!!key"), std::string::npos) << line;
        EXPECT_FALSE(fs::exists(key_file));
    }
}

TEST_F(I2pTest, ErrorInsteadOfAPeerClosesTheSession)
{
    I2pTestBridge bridge;
    bridge.m_on_accept = [](const LoopbackConn& conn) { conn.Write("STREAM STATUS RESULT=I2P_ERROR MESSAGE=x\n"); };
    i2p::sam::Session session{m_key_file, bridge.Bridge(), &m_interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    EXPECT_FALSE(session.Accept(conn));
    EXPECT_TRUE(Logged("Error accepting (will close the session): unexpected reply that hints the session is unusable: "
                       "STREAM STATUS RESULT=I2P_ERROR MESSAGE=x"));
    EXPECT_TRUE(Logged("Destroying SAM session "));
    bridge.m_on_accept = nullptr;
    ASSERT_TRUE(session.Listen(conn)); // made again
    EXPECT_EQ(bridge.Count("SESSION CREATE"), 2u);
    EXPECT_TRUE(session.Accept(conn));

    // An undecodable line without that hint keeps the session.
    bridge.m_on_accept = [](const LoopbackConn& conn) { conn.Write("not base64 at all\n"); };
    ASSERT_TRUE(session.Listen(conn));
    EXPECT_FALSE(session.Accept(conn));
    ASSERT_TRUE(session.Listen(conn));
    EXPECT_EQ(bridge.Count("SESSION CREATE"), 2u);
}

TEST_F(I2pTest, InterruptEndsAccept)
{
    I2pTestBridge bridge;
    bridge.m_on_accept = [](const LoopbackConn& conn) { conn.WaitForClose(); }; // no peer ever comes
    i2p::sam::Session session{bridge.Bridge(), &m_interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    std::thread interrupter{[this] {
        std::this_thread::sleep_for(200ms);
        m_interrupt.Interrupt();
    }};
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(session.Accept(conn));
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(Logged("Accept was interrupted"));
    conn.sock.reset(); // lets the bridge's stream end
}

TEST_F(I2pTest, OversizedReplyFailsCleanly)
{
    I2pTestBridge bridge;
    bridge.m_override_reply = [](const std::string& request) {
        return request.starts_with("HELLO") ? std::string(70000, 'x') : std::string{};
    };
    i2p::sam::Session session{bridge.Bridge(), &m_interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_TRUE(Logged("Couldn't listen: Received too many bytes without a terminator (65536)"));
}

TEST_F(I2pTest, UnreachableBridge)
{
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const CService closed{loopback, net_test::ClosedLoopbackPort()};
    i2p::sam::Session session{Proxy{closed}, &m_interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_TRUE(Logged("Couldn't listen: Cannot connect to " + closed.AddressPortText()));
}

TEST(I2pKeyBlob, DestinationLength)
{
    std::vector<uint8_t> blob(387, 0x11);
    blob[385] = 0;
    blob[386] = 0;
    EXPECT_EQ(i2p::DestinationFromKeyBlob(blob).size(), 387u);
    blob[386] = 3;
    try {
        (void)i2p::DestinationFromKeyBlob(blob);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Certificate length (3) designates that the private key should be 390 bytes, but it is only 387 bytes");
    }
    blob.resize(386);
    try {
        (void)i2p::DestinationFromKeyBlob(blob);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The private key is too short (386 < 387)");
    }
}

TEST(I2pBridgeReply, Fields)
{
    const auto reply{i2p::sam::BridgeReply::Parse("A RESULT=OK  NOVALUE K=v=w= RESULT=I2P_ERROR", "REQ")};
    EXPECT_EQ(reply.Get("RESULT"), "OK"); // the first occurrence wins
    EXPECT_EQ(reply.Get("K"), "v=w=");    // only the first "=" separates
    ASSERT_TRUE(reply.fields.contains(""));  // two spaces give an empty key
    EXPECT_FALSE(reply.fields.at("").has_value());
    ASSERT_TRUE(reply.fields.contains("NOVALUE"));
    for (const char* key : {"NOVALUE", "MISSING"}) {
        try {
            (void)reply.Get(key);
            ADD_FAILURE() << key;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, std::string{"Missing "} + key + "= in the reply to \"REQ\"");
        }
    }
    EXPECT_EQ(i2p::sam::ShownRequestText("SESSION CREATE STYLE=STREAM ID=1 DESTINATION=abc"), "SESSION CREATE ...");
    EXPECT_EQ(i2p::sam::ShownRequestText("HELLO VERSION"), "HELLO VERSION");
}

TEST(I2pBase64, ConversionBothWays)
{
    EXPECT_EQ(i2p::ConvertI2PBase64("a+b/c-d~e="), "a-b~c+d/e=");
    EXPECT_EQ(i2p::ConvertI2PBase64(i2p::ConvertI2PBase64("+/-~")), "+/-~");
    EXPECT_EQ(i2p::I2PBase64Decode("-~~~"), (std::vector<uint8_t>{0xfb, 0xff, 0xff}));
}

} // namespace i2p_tests
