// Message capture: the record format and the per-peer files, and a capture directory that cannot be written, which
// switches capture off with one error line while the messages themselves still flow.

#include <connman/outbound_test_util.h>
#include <net/net_test_util.h>

#include <net.h>
#include <net_capture.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

using namespace connman_test;

namespace {

constexpr int64_t CAPTURE_MOCK_SECONDS{1'700'000'000};

// A file that cannot be opened reads as empty, so a comparison with an expected record fails
// instead of crashing.
std::vector<uint8_t> ReadCaptureFile(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

std::vector<uint8_t> CaptureRecord(int64_t time_us, const std::string& type, const std::vector<uint8_t>& payload)
{
    // Builds the expected bytes independently of the writer: 8 bytes of time, 12 of type padded
    // with zeros, 4 of payload length, then the payload. Both numbers are little-endian whatever
    // the host; a payload of 3 bytes has the length bytes 3, 0, 0, 0.
    std::vector<uint8_t> record;
    for (int i = 0; i < 8; ++i) record.push_back(static_cast<uint8_t>(static_cast<uint64_t>(time_us) >> (8 * i)));
    for (size_t i = 0; i < 12; ++i) record.push_back(i < type.size() ? static_cast<uint8_t>(type[i]) : 0);
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

/** Makes the peer directory impossible to create: a read-only capture directory, or for a process that may write
 *  anywhere (root), a file in the place of the peer's directory. */
void BlockCaptureDirectory(const fs::path& net_dir, const std::string& peer_dir_name)
{
    const fs::path capture{net_dir / "message_capture"};
    fs::create_directories(capture);
    // Mode 0555 still lets the directory be listed and entered, but nothing can be created in it.
    ASSERT_EQ(::chmod(fs::PathToString(capture).c_str(), 0555), 0);
    // Permission bits do not stop root, but a regular file under the peer's name does: no
    // directory can be made there.
    if (::geteuid() == 0) std::ofstream{capture / fs::PathFromString(peer_dir_name)} << "in the way";
}

class Capture : public ThreadedLogCapture
{
protected:
    TempDataDir m_dir;

    /** Starts both managers, `a` capturing into the test's directory, and connects `a` to `b`. */
    NodePair StartCapturing(ManagerSetup& a, ManagerSetup& b)
    {
        const fs::path net_dir{m_dir.NetDir()};
        // The hook is global and is called after this function has returned, so it captures the
        // directory by value.
        CaptureMessageHook = [net_dir](const CAddress& addr, const std::string& type, std::span<const unsigned char> data,
                                       bool incoming) { WriteCapturedMessageIn(net_dir, addr, type, data, incoming); };
        CConnman::Options options{TestOptions(a.m_events)};
        // Set for `a` alone, since the hook would write the messages of both managers into one
        // directory.
        options.m_capture_messages = true;
        EXPECT_TRUE(a.Start(options));
        EXPECT_TRUE(b.Start(TestOptions(b.m_events)));
        return ConnectManagers(a.m_connman, b.m_connman);
    }
    static std::string PeerDirName(const CNode& node)
    {
        // Mirrors the writer's directory naming, in which colons become underscores:
        // "[2001:db8::1]:53333" gives "[2001_db8__1]_53333".
        std::string name{node.m_addr.AddressPortText()};
        std::replace(name.begin(), name.end(), ':', '_');
        return name;
    }

    void SetUp() override
    {
        ThreadedLogCapture::SetUp();
        // The switched-off state belongs to the process, not to the fixture, so a failure provoked
        // by one test would silence capture in the next.
        ResetCaptureFailure();
        SetMockTime(std::chrono::seconds{CAPTURE_MOCK_SECONDS});
    }
    void TearDown() override
    {
        CaptureMessageHook = WriteCapturedMessage;
        ResetCaptureFailure();
        SetMockTime(0);
        std::error_code ec;
        // Gives back the write permission that BlockCaptureDirectory took, so that the temporary
        // directory can be removed. The error code overload lets tests pass that never created the
        // directory.
        fs::permissions(m_dir.NetDir() / "message_capture", fs::perms::owner_all, fs::perm_options::add, ec);
        ThreadedLogCapture::TearDown();
    }
};

TEST_F(Capture, RecordsAppendPerPeerAndDirection)
{
    const CAddress peer{CService{net_test::V6("2001:db8::1"), 53333}, NODE_NONE};
    const fs::path dir{m_dir.NetDir() / "message_capture" / "[2001_db8__1]_53333"};
    WriteCapturedMessageIn(m_dir.NetDir(), peer, "verack", {}, /*is_incoming=*/false);
    const std::vector<uint8_t> payload{1, 2, 3};
    // A type of exactly 12 characters fills its field and leaves no room for a terminating zero.
    WriteCapturedMessageIn(m_dir.NetDir(), peer, "abcdefghijkl", payload, /*is_incoming=*/false);
    WriteCapturedMessageIn(m_dir.NetDir(), peer, "ping", payload, /*is_incoming=*/true);

    const int64_t now_us{CAPTURE_MOCK_SECONDS * 1'000'000};
    std::vector<uint8_t> sent{CaptureRecord(now_us, "verack", {})};
    // A message without payload is the bare header: 8 + 12 + 4 bytes.
    EXPECT_EQ(sent.size(), 24U);
    const std::vector<uint8_t> twelve{CaptureRecord(now_us, "abcdefghijkl", payload)};
    sent.insert(sent.end(), twelve.begin(), twelve.end());
    EXPECT_EQ(ReadCaptureFile(dir / "msgs_sent.dat"), sent);
    // Incoming messages go to a file of their own, so the ping must not show up among the sent
    // records.
    EXPECT_EQ(ReadCaptureFile(dir / "msgs_recv.dat"), CaptureRecord(now_us, "ping", payload));
    EXPECT_FALSE(CaptureSwitchedOff());
}

TEST_F(Capture, UnwritableDirectorySwitchesCaptureOffOnceAndMessagesStillFlow)
{
    ManagerSetup a;
    ManagerSetup b{/*private_processing_mutex=*/true};
    const fs::path net_dir{m_dir.NetDir()};
    const NodePair pair{StartCapturing(a, b)};
    const std::string peer_dir{PeerDirName(*pair.outbound)};
    // Blocked only now because the directory name needs the address of the connected node. It must
    // happen before the first push, which would create the directory.
    BlockCaptureDirectory(net_dir, peer_dir);

    // The first message hits the failure and the next two find capture already off, hence a single
    // error line for three messages.
    for (const char* type : {"ping", "pong", "verack"}) a.m_connman.PushMessage(pair.outbound, PatternMessage(type, 8));
    ASSERT_TRUE(b.m_events.WaitFor([&] { return b.m_events.m_received.size() >= 3; }));
    EXPECT_EQ(b.m_events.Received()[2].type, "verack");
    EXPECT_TRUE(CaptureSwitchedOff());
    EXPECT_EQ(CountLogged("Message capture failed, capture switched off"), 1U);
    EXPECT_FALSE(fs::exists(net_dir / "message_capture" / fs::PathFromString(peer_dir) / "msgs_sent.dat"));
}

TEST_F(Capture, SentVerackOfAManagerAppendsItsRecord)
{
    ManagerSetup a;
    ManagerSetup b{/*private_processing_mutex=*/true};
    const fs::path net_dir{m_dir.NetDir()};
    const NodePair pair{StartCapturing(a, b)};
    CSerializedNetMsg verack;
    verack.m_type = "verack";
    a.m_connman.PushMessage(pair.outbound, std::move(verack));
    const std::string peer_dir{PeerDirName(*pair.outbound)};
    // The file is read without waiting, so the record must be on disk by the time PushMessage
    // returns.
    EXPECT_EQ(ReadCaptureFile(net_dir / "message_capture" / fs::PathFromString(peer_dir) / "msgs_sent.dat"),
              CaptureRecord(CAPTURE_MOCK_SECONDS * 1'000'000, "verack", {}));
}

} // namespace
