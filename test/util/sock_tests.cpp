/*
 * Exercises the socket wrapper mostly against real kernel sockets: connected local pairs for
 * reading, sending and waiting, and a loopback TCP connection for accepting. Two substitutes
 * override virtual methods where a real socket would not give a repeatable result or cannot be
 * made to refuse a wait. Failures surface as runtime errors whose text is compared, including the
 * byte counts in it. Tests that close the raw end of a pair by hand set it to -1, so that the
 * pair's destructor does not close it again.
 */
#include <util/sock.h>

#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// A named namespace keeps the literals and helpers of this file to it when files are compiled together.
namespace sock_tests {
using namespace std::chrono_literals;

namespace {

/** Two connected stream sockets: the first wrapped in a Sock, the second a raw descriptor. */
struct SockTestPair {
    // Some tests move this out. Unread() must not be called after that, while PeerWrite() still
    // works because it needs only the raw end.
    std::unique_ptr<Sock> sock;
    // -1 means already closed. A stale number here would make the destructor close whatever
    // descriptor had been given the same number since.
    int peer{-1};
    SockTestPair()
    {
        int fds[2];
        // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        sock = std::make_unique<Sock>(fds[0]);
        // Only the wrapped end becomes non-blocking; the raw end keeps the default mode.
        EXPECT_TRUE(sock->SetNonBlocking());
        peer = fds[1];
    }
    ~SockTestPair()
    {
        if (peer != -1) ::close(peer);
    }
    // Sends everything in one call, so it suits short texts that fit the socket buffer. A failed
    // assertion here leaves only this helper, not the calling test.
    void PeerWrite(const std::string& bytes) const
    {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    /** What is left unread on the Sock's side. */
    std::string Unread() const
    {
        char buf[4096];
        // One read of at most 4096 bytes. No data, a closed peer and an error all come back as an
        // empty string.
        const ssize_t n{sock->Recv(buf, sizeof(buf), MSG_DONTWAIT)};
        return n > 0 ? std::string(buf, n) : std::string{};
    }
};

// Turns the outcome into text: the message of a runtime error, or a marker if the call succeeded,
// so that a missing error shows up as a plain string mismatch. Other exception types pass through.
std::string SockTestErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

/** A substitute socket that records how much every read asks for and serves a fixed text. */
class SockTestScriptedRecv : public Sock
{
public:
    // There is no descriptor behind this object; the overrides below supply all data and
    // readiness.
    explicit SockTestScriptedRecv(std::string data) : Sock{INVALID_SOCKET}, m_data{std::move(data)} {}
    mutable std::vector<size_t> m_read_lengths;
    // Peeking copies bytes without advancing or recording. Only consuming reads are logged, with
    // the number of bytes handed out, which near the end of the text can be less than the length
    // asked for.
    ssize_t Recv(void* buf, size_t len, int flags) const override
    {
        const size_t n{std::min(len, m_data.size() - m_pos)};
        // Zero is what a real stream socket returns once the peer has closed.
        if (n == 0) return 0;
        std::memcpy(buf, m_data.data() + m_pos, n);
        if (!(flags & MSG_PEEK)) {
            m_read_lengths.push_back(n);
            m_pos += n;
        }
        return static_cast<ssize_t>(n);
    }
    bool Wait(std::chrono::milliseconds, EventMask, EventMask* ready) const override
    {
        if (ready) *ready = READABLE; // always more to read
        return true;
    }

private:
    std::string m_data;
    // Never passes the end of the text, which keeps the unsigned subtraction in Recv from
    // wrapping.
    mutable size_t m_pos{0};
};

class SockTestNotSelectable : public Sock
{
public:
    SockTestNotSelectable() : Sock{INVALID_SOCKET} {}
    bool IsSelectable() const override { return false; }
};

} // namespace

TEST(Sock, RecvUntilTerminatorConsumesOnlyUpToTheTerminator)
{
    CThreadInterrupt interrupt;
    struct Row {
        std::string available;
        std::string expected;
        std::string left;
    };
    // The terminator is consumed but not returned, and what follows it must stay in the socket for
    // the next reader. The rows put it first, in the middle and last.
    for (const Row& row : std::vector<Row>{
             {"\nrest", "", "rest"},
             {"0123456789\n01234", "0123456789", "01234"},
             {"abc\n", "abc", ""},
         }) {
        SockTestPair pair;
        pair.PeerWrite(row.available);
        EXPECT_EQ(pair.sock->RecvUntilTerminator('\n', 1000ms, interrupt, 1000), row.expected);
        EXPECT_EQ(pair.Unread(), row.left) << row.available;
    }
}

TEST(Sock, RecvUntilTerminatorFailures)
{
    CThreadInterrupt interrupt;
    {
        SockTestPair pair;
        // Ten bytes with a limit of ten: reaching the limit without a terminator is already an
        // error.
        pair.PeerWrite("0123456789");
        EXPECT_EQ(SockTestErrorOf([&] { (void)pair.sock->RecvUntilTerminator('\n', 1000ms, interrupt, 10); }),
                  "Received too many bytes without a terminator (10)");
    }
    {
        SockTestPair pair;
        pair.PeerWrite("abc");
        ::close(pair.peer);
        pair.peer = -1;
        EXPECT_EQ(SockTestErrorOf([&] { (void)pair.sock->RecvUntilTerminator('\n', 1000ms, interrupt, 100); }),
                  "Connection unexpectedly closed by peer");
    }
    {
        SockTestPair pair;
        // The two bytes that did arrive are counted in the timeout message, so the 50ms wait must
        // end after they were taken in.
        pair.PeerWrite("ab");
        EXPECT_EQ(SockTestErrorOf([&] { (void)pair.sock->RecvUntilTerminator('\n', 50ms, interrupt, 100); }),
                  "Receive timeout (received 2 bytes without terminator before that)");
    }
    {
        SockTestPair pair;
        // Set before the call, so the read should give up at once and not use its 5 seconds. The
        // interrupt object is shared by all the blocks, which is why this one comes last.
        interrupt.Interrupt();
        EXPECT_EQ(SockTestErrorOf([&] { (void)pair.sock->RecvUntilTerminator('\n', 5000ms, interrupt, 100); }),
                  "Receive interrupted (received 0 bytes without terminator before that)");
    }
}

TEST(Sock, RecvUntilTerminatorReadsInSteps)
{
    CThreadInterrupt interrupt;
    const std::string line(4000, 'x');
    SockTestScriptedRecv sock{line + "\nnext"};
    EXPECT_EQ(sock.RecvUntilTerminator('\n', 1000ms, interrupt, 65536), line);
    // 4,001 bytes in steps of at most 512, never byte by byte.
    EXPECT_EQ(sock.m_read_lengths.size(), 8u);
    for (const size_t n : sock.m_read_lengths) EXPECT_LE(n, 512u);
}

TEST(Sock, SendCompleteInterruptedWhilePeerDoesNotRead)
{
    SockTestPair pair;
    CThreadInterrupt interrupt;
    // 8 MiB is meant to exceed what the socket buffers take in, so with nobody reading, the send
    // has to wait part way through.
    const std::vector<unsigned char> data(8 << 20, 'x');
    const auto start{std::chrono::steady_clock::now()};
    std::thread interrupter{[&] {
        std::this_thread::sleep_for(200ms);
        interrupt.Interrupt();
    }};
    // The helper catches the runtime error, so the join below is reached. Destroying a thread that
    // is still joinable would end the process.
    const std::string error{SockTestErrorOf([&] { pair.sock->SendComplete(data, 60s, interrupt); })};
    interrupter.join();
    // Far below the 60s limit, which shows that the interrupt ended the send and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(error.starts_with("Send interrupted (sent only ")) << error;
    EXPECT_TRUE(error.ends_with(" of 8388608 bytes before that)")) << error;
}

TEST(Sock, SendToClosedPeerFailsWithoutSignal)
{
    SockTestPair pair;
    ::close(pair.peer);
    pair.peer = -1;
    CThreadInterrupt interrupt;
    // Without MSG_NOSIGNAL the process would end here on SIGPIPE.
    const std::string error{SockTestErrorOf([&] { pair.sock->SendCompleteChars("hello", 1000ms, interrupt); })};
    // Only the prefix is compared, since the rest depends on the system's error text.
    EXPECT_TRUE(error.starts_with("send(): ")) << error;
}

TEST(Sock, IsConnectedKeepsPendingData)
{
    SockTestPair pair;
    std::string error;
    pair.PeerWrite("z");
    EXPECT_TRUE(pair.sock->IsConnected(error));
    // The connection check must look without consuming, or this byte would be lost to the real
    // reader.
    EXPECT_EQ(pair.Unread(), "z");
    EXPECT_TRUE(pair.sock->IsConnected(error)); // nothing pending, still there
    ::close(pair.peer);
    pair.peer = -1;
    // With nothing left unread, the peer's close is now visible and is reported as "closed". After
    // our own Close() the answer differs: there is no descriptor to ask about.
    EXPECT_FALSE(pair.sock->IsConnected(error));
    EXPECT_EQ(error, "closed");
    pair.sock->Close();
    pair.sock->Close(); // the second close does nothing
    EXPECT_FALSE(pair.sock->IsConnected(error));
    EXPECT_EQ(error, "not connected");
}

TEST(Sock, MoveLeavesTheSourceClosed)
{
    SockTestPair pair;
    // The descriptor changes owner. The source object still exists inside the pair and must hold
    // the invalid value, or both destructors would close the same number.
    Sock moved{std::move(*pair.sock)};
    EXPECT_TRUE(*pair.sock == INVALID_SOCKET);
    EXPECT_FALSE(moved == INVALID_SOCKET);
    std::string error;
    EXPECT_TRUE(moved.IsConnected(error));
}

TEST(Sock, WaitManyWatchesEveryEntry)
{
    // 2,000 pairs need 4,000 descriptors, most of them above select's limit of 1,024.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit can be raised without privileges, but only up to the hard limit. The 200
    // above the 4,000 leave room for descriptors the process already has open.
    if (limit.rlim_cur < 4200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4200);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 4200) GTEST_SKIP() << "descriptor limit too low";

    // Held by pointer because a pair can be neither copied nor moved: its unique_ptr rules out
    // copying and its declared destructor suppresses the implicit move.
    std::vector<std::unique_ptr<SockTestPair>> pairs;
    for (int i = 0; i < 2000; ++i) pairs.push_back(std::make_unique<SockTestPair>());
    Sock::EventsPerSock events;
    std::vector<std::shared_ptr<const Sock>> socks;
    for (auto& pair : pairs) {
        // The wrapped ends become shared pointers, which serve as the keys of the event map. The
        // pairs keep only their raw ends, which must stay open or every entry would look closed.
        socks.emplace_back(std::move(pair->sock));
        events.emplace(socks.back(), Sock::EventRequest{Sock::READABLE});
    }
    // The last pairs carry the highest descriptors.
    for (size_t i : {size_t{5}, size_t{1500}, size_t{1999}}) pairs[i]->PeerWrite("x");
    ::close(pairs[1998]->peer);
    pairs[1998]->peer = -1;
    const auto& any{*socks.front()};
    ASSERT_TRUE(any.WaitMany(1000ms, events));
    for (size_t i = 0; i < socks.size(); ++i) {
        const Sock::EventMask ready{events.at(socks[i]).ready};
        if (i == 5 || i == 1500 || i == 1999) {
            EXPECT_EQ(ready, Sock::READABLE) << i;
        } else if (i == 1998) {
            // Only the one bit is tested, because a hang-up may set others along with it.
            EXPECT_TRUE(ready & Sock::READABLE) << i; // the peer closed
        } else {
            EXPECT_EQ(ready, 0) << i;
        }
    }
}

TEST(Sock, WaitManyEdgeCases)
{
    SockTestPair idle, wants_nothing;
    wants_nothing.PeerWrite("data");
    auto idle_sock{std::shared_ptr<const Sock>{std::move(idle.sock)}};
    auto nothing_sock{std::shared_ptr<const Sock>{std::move(wants_nothing.sock)}};
    Sock::EventsPerSock events;
    // An idle connection has room to send but nothing to read, so of the two requested events only
    // WRITABLE comes back.
    events.emplace(idle_sock, Sock::EventRequest{Sock::READABLE | Sock::WRITABLE});
    events.emplace(nothing_sock, Sock::EventRequest{0});
    // A stale value that a successful wait has to overwrite with 0. Data is pending on this
    // socket, but no event was requested for it.
    events.at(nothing_sock).ready = 7;
    const auto start{std::chrono::steady_clock::now()};
    ASSERT_TRUE(idle_sock->WaitMany(0ms, events)); // a poll that returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(events.at(idle_sock).ready, Sock::WRITABLE);
    EXPECT_EQ(events.at(nothing_sock).ready, 0);

    // One substitute that cannot be waited on makes the whole wait fail, leaving every entry.
    auto odd{std::make_shared<const SockTestNotSelectable>()};
    events.emplace(odd, Sock::EventRequest{Sock::READABLE});
    // A marker that no successful wait would leave: if it is still there afterwards, the failed
    // call did not touch the results.
    events.at(idle_sock).ready = 9;
    EXPECT_FALSE(idle_sock->WaitMany(0ms, events));
    EXPECT_EQ(events.at(idle_sock).ready, 9);
    Sock::EventMask ready{0};
    EXPECT_FALSE(odd->Wait(0ms, Sock::READABLE, &ready));
}

TEST(Sock, CreateSockOSPreparesTheSocket)
{
    EXPECT_EQ(CreateSockOS(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP), nullptr);
    struct Row {
        int type;
        int protocol;
        int nodelay;
    };
    // The no-delay option exists only for TCP, so the UDP row skips that check and covers just the
    // descriptor flags.
    for (const Row& row : {Row{SOCK_STREAM, IPPROTO_TCP, 1}, Row{SOCK_DGRAM, IPPROTO_UDP, 0}}) {
        const auto sock{CreateSockOS(AF_INET, row.type, row.protocol)};
        ASSERT_NE(sock, nullptr);
        int value{-1};
        socklen_t len{sizeof(value)};
        if (row.protocol == IPPROTO_TCP) {
            ASSERT_EQ(sock->GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
            EXPECT_EQ(value != 0, row.nodelay != 0);
        }
        // A subclass that takes the socket over can read the descriptor.
        struct Peek : Sock {
            explicit Peek(Sock&& s) : Sock{std::move(s)} {}
            int Fd() const { return m_socket; }
        };
        // From here on this object owns the descriptor and closes it at the end of each round, so
        // the number is only borrowed.
        const Peek peek{std::move(*sock)};
        const int fd{peek.Fd()};
        // Two separate flag sets: non-blocking mode is a file status flag read with F_GETFL,
        // close-on-exec a descriptor flag read with F_GETFD.
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
}

TEST(Sock, AcceptedSocketsAreNonBlocking)
{
    const auto listener{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    ASSERT_NE(listener, nullptr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one. GetSockName below
    // writes the chosen port back into the same structure, which the client then connects to.
    ASSERT_EQ(listener->Bind(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listener->Listen(1), 0);
    socklen_t len{sizeof(addr)};
    ASSERT_EQ(listener->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // This blocking connect returns before anything is accepted, because the kernel completes the
    // handshake and queues the connection on the listener.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    Sock::EventMask ready{0};
    ASSERT_TRUE(listener->Wait(1000ms, Sock::READABLE, &ready));
    sockaddr_storage peer{};
    socklen_t peer_len{sizeof(peer)};
    const auto accepted{listener->Accept(reinterpret_cast<sockaddr*>(&peer), &peer_len)};
    ASSERT_NE(accepted, nullptr);
    // A blocking accepted socket would stall the thread reading it: nothing to read gives EAGAIN.
    char c;
    // No flags are passed, so only the socket's own mode can keep this call from waiting.
    EXPECT_EQ(accepted->Recv(&c, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(client);
}

} // namespace sock_tests
