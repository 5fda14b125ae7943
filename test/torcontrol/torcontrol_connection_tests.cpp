// The control connection against a scripted server: reply assembly, handler order, and the limits that close it.

#include <torcontrol/tor_test_util.h>

#include <torcontrol.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tor_connection_tests {
namespace {

using net_test::LoopbackConn;
using net_test::LoopbackServer;

/** A server that waits for one command line and then writes `script` (bytes as given), then waits for the close. */
class ScriptedReplies
{
public:
    explicit ScriptedReplies(std::string script) : m_script{std::move(script)} {}
    uint16_t Port() const { return m_server.Port(); }
    std::string Center() const { return "127.0.0.1:" + std::to_string(Port()); }

private:
    // Declared before m_server, so the script exists before the server that reads it is built and
    // is destroyed after it.
    std::string m_script;
    // The handler keeps `this`, so the object has to stay where it was built.
    LoopbackServer m_server{[this](const LoopbackConn& conn) {
        if (!conn.ReadLine()) return;
        // Big scripts go out in pieces, as a real peer's bytes would arrive.
        for (size_t pos = 0; pos < m_script.size(); pos += 65536) conn.Write(m_script.substr(pos, 65536));
        // Holding this end open means that a disconnect seen by a test comes from the client's own
        // decision and not from the end of the stream.
        conn.WaitForClose();
    }};
};

// A copy of the two reply fields the tests compare, kept because the handler gets the reply by
// reference.
struct Received {
    int status;
    std::vector<std::string> lines;
};

class TorConnectionTest : public tor_test::TorTest
{
protected:
    TorControlConnection m_conn{m_base.Get()};
    bool m_connected{false};
    // Counted rather than flagged, so that one test can wait for the first disconnection and then
    // for the second.
    int m_disconnects{0};
    std::vector<std::pair<int, Received>> m_replies; // handler number and reply

    /** Closes the connection for good, so that the server's end sees it before the server goes. */
    void Close()
    {
        // Call this while the ScriptedReplies object is still in scope: m_conn belongs to the
        // fixture and would otherwise outlive the server, which waits for the close.
        m_conn.Disconnect();
        m_base.Flush();
    }

    /** Connects to the server and sends one command per handler number, each recording what it receives. */
    void ConnectAndSend(const std::string& center, const std::vector<int>& handlers)
    {
        // ASSERT macros return without a value, so this helper has to be void. A failure ends the
        // helper, not the test body that called it.
        ASSERT_TRUE(m_conn.Connect(
            center, [this](TorControlConnection&) { m_connected = true; },
            [this](TorControlConnection&) { ++m_disconnects; }));
        // A true result from Connect means that the attempt has started. The connected callback
        // runs from the event loop, so the commands wait for it.
        ASSERT_TRUE(m_base.RunUntil([this] { return m_connected; }));
        // The commands go out back to back without waiting for replies, so several handlers are
        // pending at once and the order in which they are served can be checked. `n` is captured
        // by value because the loop is over by the time a reply comes.
        for (const int n : handlers) {
            ASSERT_TRUE(m_conn.SendCommand("CMD" + std::to_string(n), [this, n](TorControlConnection&, const TorControlReply& r) {
                m_replies.push_back({n, {r.status, r.lines}});
            }));
        }
    }
};

TEST_F(TorConnectionTest, RepliesReachHandlersInOrderAndNoticesConsumeNone)
{
    // Traced: the two 650 replies go to no handler, A, B and OK form one reply for handler 1, `2x0
    // OK` goes to handler 2 and 551 to handler 3. The bare `250` must not use up handler 3, and
    // the last reply finds the queue empty.
    ScriptedReplies server{"650 STATUS_CLIENT NOTICE X\r\n"
                           "250-A\r\n250-B\r\n250 OK\r\n"
                           "650-EVENT\r\n650 OK\r\n"
                           "2x0 OK\r\n"
                           "250\r\n"          // three characters: ignored, completes nothing
                           "551 Refused\r\n"
                           "250 OK\r\n"};    // nobody waits for this one
    ConnectAndSend(server.Center(), {1, 2, 3});
    // The surplus reply is the last of the script, so once it is logged everything before it has
    // been handled.
    ASSERT_TRUE(m_base.RunUntil([this] { return Logged("Received unexpected sync reply 250"); }));
    ASSERT_EQ(m_replies.size(), 3u);
    EXPECT_EQ(m_replies[0].first, 1);
    EXPECT_EQ(m_replies[0].second.status, 250);
    EXPECT_EQ(m_replies[0].second.lines, (std::vector<std::string>{"A", "B", "OK"}));
    EXPECT_EQ(m_replies[1].first, 2);
    // A status that is not a number is read as 0, and the reply still completes its handler.
    EXPECT_EQ(m_replies[1].second.status, 0);
    EXPECT_EQ(m_replies[1].second.lines, (std::vector<std::string>{"OK"}));
    EXPECT_EQ(m_replies[2].first, 3);
    EXPECT_EQ(m_replies[2].second.status, 551);
    EXPECT_EQ(m_replies[2].second.lines, (std::vector<std::string>{"Refused"}));
    EXPECT_EQ(m_disconnects, 0);
    EXPECT_TRUE(m_conn.IsConnected());
    Close();
}

TEST_F(TorConnectionTest, HandlerMaySendTheNextCommand)
{
    // Both replies are written after the first command, so the second may already be buffered
    // while the first handler runs. TWO's handler has to be queued by then, or `250 second` would
    // count as an unexpected reply.
    ScriptedReplies server{"250 first\r\n250 second\r\n"};
    ASSERT_TRUE(m_conn.Connect(
        server.Center(), [this](TorControlConnection&) { m_connected = true; }, [](TorControlConnection&) {}));
    ASSERT_TRUE(m_base.RunUntil([this] { return m_connected; }));
    std::vector<std::string> seen;
    ASSERT_TRUE(m_conn.SendCommand("ONE", [&seen](TorControlConnection& c, const TorControlReply& r) {
        seen.push_back(r.lines[0]);
        EXPECT_TRUE(c.SendCommand("TWO", [&seen](TorControlConnection&, const TorControlReply& r2) { seen.push_back(r2.lines[0]); }));
    }));
    ASSERT_TRUE(m_base.RunUntil([&seen] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
    Close();
}

// `closes` tells which half of the checks applies; `warning` is looked up just for the rows that
// close.
struct LimitCase {
    const char* name;
    std::string script;
    bool closes;
    const char* warning;
};

TEST_F(TorConnectionTest, LimitsCloseTheConnection)
{
    std::string thousand_lines;
    // One line is 7 bytes with its CRLF. Dropping the last 7 bytes and adding a final `250 x`
    // gives 999 + 1 = 1,000 lines, while adding `250 OK` to the full text gives 1,001.
    for (int i = 0; i < 1000; ++i) thousand_lines += "250-x\r\n";
    // The prefix `250 ` counts towards the limit: 4 + 99,995 = 99,999 characters pass and 4 +
    // 99,996 = 100,000 do not.
    const LimitCase cases[] = {
        {"a line of 99,999 characters", "250 " + std::string(99995, 'a') + "\r\n", false, ""},
        {"a line of 100,000 characters", "250 " + std::string(99996, 'a') + "\r\n", true,
         "tor: Disconnecting because MAX_LINE_LENGTH exceeded"},
        {"99,999 bytes of a line without its end", "250 " + std::string(99995, 'a'), true,
         "tor: Disconnecting because MAX_LINE_LENGTH exceeded"},
        {"1,000 lines", thousand_lines.substr(0, thousand_lines.size() - 7) + "250 x\r\n", false, ""},
        {"the 1,001st line", thousand_lines + "250 OK\r\n", true, "Control port reply exceeded 1000 lines, disconnecting"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture and one m_conn, so what the last row recorded is cleared
        // first. Connecting again also shows that a connection closed by a limit can be reused.
        m_lines.clear();
        m_replies.clear();
        m_connected = false;
        m_disconnects = 0;
        ScriptedReplies server{c.script};
        // The passing scripts hold one reply for two commands, so one handler stays pending. In
        // the closing rows both are pending, and neither may be called.
        ConnectAndSend(server.Center(), {1, 2});
        if (c.closes) {
            ASSERT_TRUE(m_base.RunUntil([this] { return m_disconnects == 1; }));
            EXPECT_TRUE(Logged(c.warning));
            EXPECT_FALSE(m_conn.IsConnected());
            EXPECT_TRUE(m_replies.empty());
            // Nothing can be sent on the closed connection, and no handler is registered for it.
            EXPECT_FALSE(m_conn.SendCommand("X", [](TorControlConnection&, const TorControlReply&) {}));
        } else {
            ASSERT_TRUE(m_base.RunUntil([this] { return m_replies.size() == 1; }));
            EXPECT_EQ(m_disconnects, 0);
            EXPECT_TRUE(m_conn.IsConnected());
        }
        Close();
    }
}

TEST_F(TorConnectionTest, TenMegabytesWithoutLineEndAreNotHeld)
{
    // Sent as 153 pieces of at most 65,536 bytes; the second one already takes the total past
    // 100,000, so the connection has to give up early in the script.
    ScriptedReplies server{std::string(10'000'000, 'a')};
    ConnectAndSend(server.Center(), {1});
    ASSERT_TRUE(m_base.RunUntil([this] { return m_disconnects == 1; }));
    EXPECT_TRUE(Logged("tor: Disconnecting because MAX_LINE_LENGTH exceeded"));
}

TEST_F(TorConnectionTest, CommandsWithLineBreaksAreRefused)
{
    ScriptedReplies server{"250 OK\r\n"};
    // Connects without sending, so the server is still waiting for its one command line when the
    // refusals are tried.
    ConnectAndSend(server.Center(), {});
    int calls{0};
    const auto handler{[&calls](TorControlConnection&, const TorControlReply&) { ++calls; }};
    // Sent as it stands, this text would reach the port as two commands. CRLF, a lone LF and a
    // lone CR are each tried.
    EXPECT_FALSE(m_conn.SendCommand("AUTHENTICATE \"x\"\r\nSIGNAL HALT", handler));
    EXPECT_FALSE(m_conn.SendCommand("A\nB", handler));
    EXPECT_FALSE(m_conn.SendCommand("A\rB", handler));
    EXPECT_TRUE(Logged("tor: Not sending a command that holds CR or LF"));
    // The refused commands registered nothing: the one reply goes to the one command sent.
    EXPECT_TRUE(m_conn.SendCommand("PING", handler));
    ASSERT_TRUE(m_base.RunUntil([&calls] { return calls == 1; }));
    EXPECT_FALSE(Logged("Received unexpected sync reply"));
    Close();
}

TEST_F(TorConnectionTest, EndOfStreamAndFailedConnectsCallTheDisconnectedCallback)
{
    {
        // The handler returns at once, which ends the connection from the server's side.
        LoopbackServer closing{[](const LoopbackConn&) {}};
        ASSERT_TRUE(m_conn.Connect(
            "127.0.0.1:" + std::to_string(closing.Port()), [this](TorControlConnection&) { m_connected = true; },
            [this](TorControlConnection&) { ++m_disconnects; }));
        ASSERT_TRUE(m_base.RunUntil([this] { return m_disconnects == 1; }));
        EXPECT_TRUE(m_connected);
        EXPECT_TRUE(Logged("End of stream"));
    }
    // Reset so that the refused attempt can show that it never reports a connection; m_disconnects
    // keeps its 1, hence the wait for 2 below.
    m_connected = false;
    // Connect still returns true with nobody listening: the refusal arrives later, through the
    // disconnected callback.
    ASSERT_TRUE(m_conn.Connect(
        "127.0.0.1:" + std::to_string(net_test::ClosedLoopbackPort()), [this](TorControlConnection&) { m_connected = true; },
        [this](TorControlConnection&) { ++m_disconnects; }));
    ASSERT_TRUE(m_base.RunUntil([this] { return m_disconnects == 2; }));
    EXPECT_FALSE(m_connected);
    EXPECT_TRUE(Logged("Error connecting to Tor control socket"));
}

TEST_F(TorConnectionTest, UnresolvableCenterFailsAtOnce)
{
    int calls{0};
    // Serves as both callbacks, so a call of either one would show in the count.
    const auto count{[&calls](TorControlConnection&) { ++calls; }};
    EXPECT_FALSE(m_conn.Connect("not a host", count, count));
    EXPECT_TRUE(Logged("tor: Failed to look up control center not a host"));
    // The top-level name `invalid` is reserved and never resolves.
    EXPECT_FALSE(m_conn.Connect("tor.example.onion.invalid", count, count));
    // The condition is never met, so the loop runs for the full 100 ms and a late callback would
    // have time to arrive.
    m_base.RunUntil([] { return false; }, std::chrono::milliseconds{100});
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(m_conn.IsConnected());
}

} // namespace
} // namespace tor_connection_tests
