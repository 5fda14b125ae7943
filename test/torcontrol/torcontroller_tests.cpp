// The controller against a scripted control port: retry delays, the three authentication methods, the onion
// service with its key file, and the onion proxy from Tor's SOCKS listener.

#include <torcontrol/tor_test_util.h>

#include <netbase.h>
#include <torcontrol.h>
#include <util/readwritefile.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tor_controller_tests {
namespace {

using tor_test::FakeTorControl;

// Gives each test a fake control port and looks after two process-wide settings the controller
// changes: the onion proxy and the set of reachable networks.
class TorControllerTest : public tor_test::TorTest
{
protected:
    FakeTorControl m_fake;
    const CService m_target{DefaultOnionTarget(25445)};
    Proxy m_saved_onion_proxy;
    bool m_had_onion_proxy{false};

    void SetUp() override
    {
        tor_test::TorTest::SetUp();
        // Reports whether an onion proxy was set and, if so, stores it for TearDown.
        m_had_onion_proxy = GetNetworkProxy(NET_ONION, m_saved_onion_proxy);
    }
    void TearDown() override
    {
        if (m_had_onion_proxy) SetNetworkProxy(NET_ONION, m_saved_onion_proxy);
        // One test takes NET_ONION out of this global set; later tests in the process expect it
        // there.
        g_reachable_networks.Add(NET_ONION);
        tor_test::TorTest::TearDown();
    }

    std::unique_ptr<TorController> Start(const std::string& center)
    {
        // Construction already starts the first attempt, so a center that cannot be looked up is
        // logged before the loop has run. The controller goes on reading m_args afterwards:
        // options overridden later still take effect.
        return std::make_unique<TorController>(m_base.Get(), center, m_target, "", m_args);
    }
    std::string AddOnionCommand(const std::string& key, bool pow) const
    {
        return "ADD_ONION " + key + (pow ? " PoWDefensesEnabled=1" : "") + " Port=25444,127.0.0.1:25445";
    }
    /** Runs the controller until the fake received `line`. */
    bool RunUntilReceived(const std::string& line) { return m_base.RunUntil([&] { return m_fake.Received(line); }); }
    // Text logged before the call counts too. To wait for a second occurrence, clear m_lines
    // first.
    bool RunUntilLogged(const std::string& text) { return m_base.RunUntil([&] { return Logged(text); }); }
    /** Gives the controller time to send what it would send, for checks that it sent nothing. */
    void Settle() { m_base.RunUntil([] { return false; }, std::chrono::milliseconds{300}); }
};

TEST_F(TorControllerTest, RetryDelaysGrowByHalfUpToTenMinutes)
{
    auto controller{Start("127.0.0.1:" + std::to_string(net_test::ClosedLoopbackPort()))};
    // This first failure is a real one; the later ones are made by hand below.
    ASSERT_TRUE(RunUntilLogged("retrying in 1.00 s"));
    // Each further disconnection handling arms the timer with the next delay.
    TorControlConnection unused{m_base.Get()};
    // The loop does not run here, so no timer fires between the calls. They produce 1.5, 2.25,
    // 3.375 and so on: the 15th gives 1.5^15 = 437.89 s, and the 16th would give 656.84 s and is
    // cut to 600.
    for (int i = 0; i < 20; ++i) controller->disconnected_cb(unused);
    for (const char* delay : {"retrying in 1.00 s", "retrying in 1.50 s", "retrying in 2.25 s", "retrying in 3.38 s",
                              "retrying in 5.06 s", "retrying in 600.00 s"}) {
        EXPECT_TRUE(Logged(delay)) << delay;
    }
    EXPECT_EQ(controller->ReconnectDelay(), TOR_RECONNECT_DELAY_MAX);
    // Calls 16 to 20 hit the limit, which makes five.
    EXPECT_EQ(Count("retrying in 600.00 s"), 5u);
}

TEST_F(TorControllerTest, SuccessfulConnectionResetsTheDelay)
{
    // `CLOSE` makes the fake drop the connection; an empty string leaves the answer to the fake
    // itself.
    m_fake.m_script = [](const std::string& line) { return line == "PROTOCOLINFO 1" ? std::string{"CLOSE"} : std::string{}; };
    auto controller{Start(m_fake.Center())};
    ASSERT_TRUE(RunUntilLogged("retrying in 1.00 s"));
    // Drops the first delay from the log, so that the next one found belongs to the second
    // connection.
    m_lines.clear();
    ASSERT_TRUE(m_base.RunUntil([&] { return m_fake.Connections() == 2 && Logged("retrying in"); }));
    // Without the reset this second delay would read 1.50 s.
    EXPECT_TRUE(Logged("retrying in 1.00 s"));
}

TEST_F(TorControllerTest, UnresolvableControlCenterEndsTheAttempts)
{
    auto controller{Start("no such host")};
    // No loop has run yet: the lookup fails inside the constructor.
    EXPECT_TRUE(Logged("tor: Failed to look up control center no such host"));
    EXPECT_TRUE(Logged("tor: Initiating connection to Tor control port no such host failed"));
    // Nothing is left for the loop to wait for: the control thread's loop would end here.
    EXPECT_EQ(event_base_loop(m_base.Get(), EVLOOP_NONBLOCK), 1);
    EXPECT_EQ(event_base_get_num_events(m_base.Get(), EVENT_BASE_COUNT_ADDED | EVENT_BASE_COUNT_ACTIVE), 0);
}

TEST_F(TorControllerTest, NullAuthenticationThenOnionServiceAndProxy)
{
    auto controller{Start(m_fake.Center())};
    // The service ID comes with the reply to the last of the four commands, so the earlier ones
    // have arrived by now.
    ASSERT_TRUE(RunUntilLogged("Got tor service ID"));
    const std::vector<std::string> lines{m_fake.Lines()};
    // Has to stop the test on failure, since the next lines index up to 3.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "PROTOCOLINFO 1");
    EXPECT_EQ(lines[1], "AUTHENTICATE");
    EXPECT_EQ(lines[2], "GETINFO net/listeners/socks");
    // No key file exists yet, so Tor is asked for a new key, with the PoW defenses on the first
    // try.
    EXPECT_EQ(lines[3], AddOnionCommand("NEW:ED25519-V3", true));
    EXPECT_TRUE(Logged("Connected to Tor version 0.4.8.10"));
    EXPECT_TRUE(Logged("Got tor service ID " + m_fake.m_service_id + ", advertising service " + m_fake.m_service_id +
                       ".onion:25444"));
    EXPECT_TRUE(controller->OnionService().IsTor());
    EXPECT_EQ(controller->OnionService().GetPort(), 25444);

    const fs::path key_file{NetDir() / "onion_v3_private_key"};
    struct stat st{};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the service's private key, so nobody but
    // its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An exact match: the file holds the key as the port sent it, without a line end.
    EXPECT_EQ(ReadWholeFile(key_file).second, m_fake.m_private_key);
    // The private key must not reach the log, in whatever message it might be embedded.
    for (const std::string& line : m_lines) EXPECT_EQ(line.find(m_fake.m_private_key), std::string::npos) << line;

    Proxy onion;
    ASSERT_TRUE(GetNetworkProxy(NET_ONION, onion));
    EXPECT_EQ(onion.address.AddressPortText(), "127.0.0.1:9050");
    EXPECT_TRUE(onion.randomize_credentials);

    // The next controller sends the cached key.
    controller.reset();
    // Lets the fake see the old connection close before the next controller connects.
    m_base.Flush();
    auto second{Start(m_fake.Center())};
    // Found without running the loop, so the key file is read during construction.
    EXPECT_TRUE(Logged("Reading cached private key from " + fs::PathToString(key_file)));
    // Sending the stored key in place of `NEW:` keeps the onion address the same across restarts,
    // because a v3 address is derived from its key.
    ASSERT_TRUE(RunUntilReceived(AddOnionCommand(m_fake.m_private_key, true)));
}

TEST_F(TorControllerTest, LostConnectionWithdrawsTheOnionAddress)
{
    m_fake.m_close_after_add_onion = true;
    auto controller{Start(m_fake.Center())};
    // The retry message follows the handling of the disconnect, so the address must be gone by the
    // time it is logged.
    ASSERT_TRUE(RunUntilLogged("retrying in 1.00 s"));
    EXPECT_TRUE(Logged("Got tor service ID"));
    EXPECT_FALSE(controller->OnionService().HasUsableBytes());
    // The next connection advertises it again.
    m_fake.m_close_after_add_onion = false;
    // The first connection logged a service ID as well; without clearing, the wait below would end
    // at once.
    m_lines.clear();
    ASSERT_TRUE(RunUntilLogged("Got tor service ID"));
    EXPECT_TRUE(controller->OnionService().IsTor());
}

TEST_F(TorControllerTest, PowRefusalIsRetriedOnceWithout)
{
    // One refusal for the attempt with PoW and one for the attempt without it.
    m_fake.m_add_onion_statuses = {512, 512};
    auto controller{Start(m_fake.Center())};
    // Logged after the second refusal, so both commands have reached the fake when they are looked
    // up below.
    ASSERT_TRUE(RunUntilLogged("tor: Add onion failed; error code 512"));
    EXPECT_TRUE(m_fake.Received(AddOnionCommand("NEW:ED25519-V3", true)));
    EXPECT_TRUE(m_fake.Received(AddOnionCommand("NEW:ED25519-V3", false)));
    EXPECT_TRUE(Logged("ADD_ONION failed with PoW defenses, retrying without"));
    EXPECT_FALSE(controller->OnionService().HasUsableBytes());
}

TEST_F(TorControllerTest, OtherAddOnionStatuses)
{
    m_fake.m_add_onion_statuses = {510};
    auto controller{Start(m_fake.Center())};
    ASSERT_TRUE(RunUntilLogged("tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)"));
    // A retry would be sent after the message just seen, so the loop gets time to send it before
    // the commands are counted.
    Settle();
    const std::vector<std::string> lines{m_fake.Lines()};
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ADD_ONION "); }),
              1); // no retry
}

TEST_F(TorControllerTest, ReplyWithoutServiceIdIsLoggedWithTheKeyRedacted)
{
    m_fake.m_script = [](const std::string& line) {
        // Neither line has a ServiceID. The key appears once bare, ending at the space, and once
        // quoted with a space inside, so redaction has to find the end of both forms.
        return line.starts_with("ADD_ONION ")
                   ? std::string{"250-PrivateKey=ED25519-V3:c2VjcmV0a2V5 Flags=x\r\n250-PrivateKey=\"in quotes\" Flags=y\r\n250 OK\r\n"}
                   : std::string{};
    };
    auto controller{Start(m_fake.Center())};
    ASSERT_TRUE(RunUntilLogged("tor: Error parsing ADD_ONION parameters:"));
    // The rest of the line is logged without its equals sign: `Flags=x` shows up as `Flagsx`.
    EXPECT_TRUE(Logged("    PrivateKey=<redacted> Flagsx"));
    EXPECT_TRUE(Logged("    PrivateKey=<redacted> Flagsy"));
    for (const std::string& line : m_lines) {
        EXPECT_EQ(line.find("c2VjcmV0a2V5"), std::string::npos) << line;
        EXPECT_EQ(line.find("in quotes"), std::string::npos) << line;
    }
    // A private key in a reply without a service ID is not stored.
    EXPECT_FALSE(fs::exists(NetDir() / "onion_v3_private_key"));
}

struct AuthCase {
    const char* name;
    std::string methods;
    std::string password;      //!< -torpassword
    std::string expected_line; //!< the second line the port receives; empty when nothing follows PROTOCOLINFO
    std::string warning;       //!< a warning the controller logs; empty for none
};

TEST_F(TorControllerTest, AuthenticationMethodChoice)
{
    const AuthCase cases[] = {
        {"NULL", "NULL", "", "AUTHENTICATE", ""},
        {"password with quote and backslash", "HASHEDPASSWORD", "a\"b\\", "AUTHENTICATE \"a\\\"b\\\\\"", ""},
        {"password with LF", "HASHEDPASSWORD", "a\nAUTHENTICATE", "", "tor: -torpassword must not contain control characters"},
        {"password with CR", "HASHEDPASSWORD", "a\rb", "", "tor: -torpassword must not contain control characters"},
        {"COOKIE alone", "COOKIE", "", "", "tor: No supported authentication method"},
        {"password without HASHEDPASSWORD", "NULL,SAFECOOKIE", "secret", "",
         "tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available"},
        {"HASHEDPASSWORD without password", "HASHEDPASSWORD,COOKIE", "", "",
         "tor: The only supported authentication mechanism left is password, but no password provided with -torpassword"},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_lines.clear();
        // A fresh fake for each row, so that its list of received lines starts empty.
        FakeTorControl fake;
        fake.m_methods = c.methods;
        if (!c.password.empty()) {
            m_args.OverrideOption("-torpassword", c.password);
        } else {
            // m_args lasts across the rows, so a row without a password has to undo the one an
            // earlier row set.
            m_args.OverrideOption("-torpassword", "");
        }
        auto controller{std::make_unique<TorController>(m_base.Get(), fake.Center(), m_target, "", m_args)};
        ASSERT_TRUE(m_base.RunUntil([&] { return fake.Received("PROTOCOLINFO 1"); }));
        if (!c.expected_line.empty()) {
            ASSERT_TRUE(m_base.RunUntil([&] { return fake.Lines().size() >= 2; }));
            EXPECT_EQ(fake.Lines()[1], c.expected_line);
        } else {
            ASSERT_TRUE(m_base.RunUntil([&] { return Logged(c.warning); }));
            Settle();
            // The whole list is compared after the pause, which shows that nothing at all followed
            // PROTOCOLINFO.
            EXPECT_EQ(fake.Lines(), std::vector<std::string>{"PROTOCOLINFO 1"});
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(Logged(c.warning));
        }
        // The controller goes before the fake it talks to, and the flush lets the fake see the
        // close.
        controller.reset();
        m_base.Flush();
    }
}

class TorSafeCookieTest : public TorControllerTest
{
protected:
    // Gives the file and the fake the same bytes, since both ends compute their hashes from the
    // cookie. COOKIE is offered as well, so the controller has to pick SAFECOOKIE from the two.
    void WriteCookie(const std::string& bytes)
    {
        const fs::path path{m_dir / "control_auth_cookie"};
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a controller opens it.
        std::ofstream{path, std::ios::binary} << bytes;
        m_fake.m_cookie = bytes;
        m_fake.m_cookie_file = fs::PathToString(path);
        m_fake.m_methods = "COOKIE,SAFECOOKIE";
    }
};

TEST_F(TorSafeCookieTest, CompletesAndThePortAcceptsTheClientHash)
{
    WriteCookie(tor_test::TorTestBytes(32));
    auto controller{Start(m_fake.Center())};
    ASSERT_TRUE(RunUntilLogged("Got tor service ID"));
    const std::vector<std::string> lines{m_fake.Lines()};
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("AUTHCHALLENGE SAFECOOKIE "));
    // `AUTHCHALLENGE SAFECOOKIE ` has 13 + 1 + 10 + 1 = 25 characters, and the 32-byte client
    // nonce takes 64 hex digits.
    EXPECT_EQ(lines[1].size(), 25u + 64u);
    EXPECT_TRUE(lines[2].starts_with("AUTHENTICATE "));
    EXPECT_TRUE(Logged("SAFECOOKIE authentication challenge successful"));
    EXPECT_TRUE(Logged("Authentication successful"));
}

TEST_F(TorSafeCookieTest, CookieOfTheWrongSizeIsRefused)
{
    // One byte short of the required 32 and one byte over.
    for (const size_t size : {31u, 33u}) {
        m_lines.clear();
        FakeTorControl fake;
        const fs::path path{m_dir / ("cookie" + std::to_string(size))};
        std::ofstream{path, std::ios::binary} << tor_test::TorTestBytes(size);
        fake.m_cookie_file = fs::PathToString(path);
        fake.m_methods = "SAFECOOKIE";
        auto controller{std::make_unique<TorController>(m_base.Get(), fake.Center(), m_target, "", m_args)};
        ASSERT_TRUE(m_base.RunUntil([&] { return Logged("is not exactly 32 bytes"); }));
        EXPECT_TRUE(Logged("tor: Authentication cookie " + fs::PathToString(path) +
                           " is not exactly 32 bytes, as the Tor control protocol requires"));
        Settle();
        // The size is checked before the challenge, so no AUTHCHALLENGE goes out for such a
        // cookie.
        EXPECT_EQ(fake.Lines(), std::vector<std::string>{"PROTOCOLINFO 1"});
        controller.reset();
        m_base.Flush();
    }
}

TEST_F(TorSafeCookieTest, MissingCookieFileIsReported)
{
    m_fake.m_methods = "SAFECOOKIE";
    // Nothing exists at this path. The warning has to name it, so that the user can tell which
    // file to look at.
    m_fake.m_cookie_file = fs::PathToString(m_dir / "nosuch");
    auto controller{Start(m_fake.Center())};
    ASSERT_TRUE(RunUntilLogged("tor: Authentication cookie " + m_fake.m_cookie_file +
                               " could not be opened (check permissions)"));
}

TEST_F(TorSafeCookieTest, WrongServerHashStopsTheExchange)
{
    WriteCookie(tor_test::TorTestBytes(32));
    // The server's hash proves that the port knows the cookie. If it is wrong, the client's own
    // hash must not be sent.
    m_fake.m_wrong_server_hash = true;
    auto controller{Start(m_fake.Center())};
    ASSERT_TRUE(RunUntilLogged("does not match expected ServerHash"));
    // One log line has to carry both parts, the hash received and the one expected.
    EXPECT_TRUE(std::any_of(m_lines.begin(), m_lines.end(), [](const std::string& line) {
        return line.find("tor: ServerHash ") != std::string::npos && line.find(" does not match expected ServerHash ") != std::string::npos;
    }));
    Settle();
    EXPECT_EQ(m_fake.Lines().size(), 2u); // PROTOCOLINFO and AUTHCHALLENGE only
}

TEST_F(TorSafeCookieTest, ServerNonceThatIsNotHexIsRefused)
{
    WriteCookie(tor_test::TorTestBytes(32));
    m_fake.m_script = [](const std::string& line) {
        // `zz` has no hex digits, so it cannot yield the 32 bytes of a nonce.
        return line.starts_with("AUTHCHALLENGE") ? std::string{"250 AUTHCHALLENGE SERVERHASH=00 SERVERNONCE=zz\r\n"}
                                                 : std::string{};
    };
    auto controller{Start(m_fake.Center())};
    ASSERT_TRUE(RunUntilLogged("tor: ServerNonce is not 32 bytes, as the Tor control protocol requires"));
}

// --- The SOCKS listener reply -----------------------------------------------------------------------------------

struct SocksCase {
    const char* name;
    int status;
    std::vector<std::string> lines;
    const char* proxy;
};

TEST_F(TorControllerTest, SocksListenerReplies)
{
    const SocksCase cases[] = {
        {"last quoted listener wins", 250, {"net/listeners/socks=\"[::1]:9050\" \"[::1]:9051\"", "OK"}, "[::1]:9051"},
        {"127.0.0.1 stops the scan", 250, {"net/listeners/socks=\"127.0.0.1:9050\" \"[::1]:9051\"", "OK"}, "127.0.0.1:9050"},
        {"later lines still count", 250, {"net/listeners/socks=127.0.0.1:9000", "net/listeners/socks='[::1]:9100'"}, "[::1]:9100"},
        {"empty pieces are skipped", 250, {"net/listeners/socks=  '' 10.0.0.1:9150  "}, "10.0.0.1:9150"},
        {"nothing listed", 250, {"OK"}, "127.0.0.1:9050"},
        {"refused", 552, {"Unrecognized key"}, "127.0.0.1:9050"},
        {"unusable listener", 250, {"net/listeners/socks=unix:/run/tor/socks"}, "127.0.0.1:9050"},
    };
    auto controller{Start("127.0.0.1:" + std::to_string(net_test::ClosedLoopbackPort()))};
    TorControlConnection unused{m_base.Get()};
    for (const SocksCase& c : cases) {
        SCOPED_TRACE(c.name);
        TorControlReply reply;
        reply.status = c.status;
        reply.lines = c.lines;
        // Replies are handed straight to the callback and the loop never runs, so the failing
        // connection attempt plays no part.
        controller->get_socks_cb(unused, reply);
        Proxy onion;
        ASSERT_TRUE(GetNetworkProxy(NET_ONION, onion));
        EXPECT_EQ(onion.address.AddressPortText(), c.proxy);
    }
    // m_lines is not cleared between the rows, so the messages of all of them can be checked here.
    EXPECT_TRUE(Logged("tor: Get SOCKS port command returned nothing"));
    EXPECT_TRUE(Logged("tor: Get SOCKS port command failed; error code 552"));
}

TEST_F(TorControllerTest, OnionBecomesReachableUnlessOnlynetExcludesIt)
{
    auto controller{Start("127.0.0.1:" + std::to_string(net_test::ClosedLoopbackPort()))};
    TorControlConnection unused{m_base.Get()};
    TorControlReply reply;
    reply.status = 250;
    reply.lines = {"net/listeners/socks=\"127.0.0.1:9050\""};

    m_args.OverrideOption("-onlynet", "ipv4");
    // Starting from unreachable, the check after the callback shows what the callback itself did.
    g_reachable_networks.Remove(NET_ONION);
    controller->get_socks_cb(unused, reply);
    EXPECT_FALSE(g_reachable_networks.Contains(NET_ONION));
    Proxy onion;
    EXPECT_TRUE(GetNetworkProxy(NET_ONION, onion)); // the proxy is set all the same

    m_args.OverrideOption("-onlynet", "onion");
    // The same reply again: what differs is the option, which the callback reads at the time of
    // the call.
    controller->get_socks_cb(unused, reply);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_ONION));
}

TEST_F(TorControllerTest, OnionOptionSkipsTheListenerQuery)
{
    m_args.OverrideOption("-onion", "127.0.0.1:9999");
    auto controller{Start(m_fake.Center())};
    ASSERT_TRUE(RunUntilLogged("Got tor service ID"));
    // The listener query normally goes out before ADD_ONION, so by the time a service ID is logged
    // it would already have been received.
    EXPECT_FALSE(m_fake.Received("GETINFO net/listeners/socks"));
}

} // namespace
} // namespace tor_controller_tests
