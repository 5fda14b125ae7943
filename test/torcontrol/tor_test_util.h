// A scripted Tor control port on 127.0.0.1 for the control connection and controller tests, an event base that a
// test runs on its own thread until a condition holds, and the options and data directory a controller reads.

#ifndef ORRINDEL_TEST_TORCONTROL_TOR_TEST_UTIL_H
#define ORRINDEL_TEST_TORCONTROL_TOR_TEST_UTIL_H

#include <net/loopback_server.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <netaddress.h>
#include <netbase.h>
#include <random.h>
#include <torcontrol.h>
#include <util/fs.h>
#include <util/logging_test_util.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <event2/event.h>

namespace tor_test {

/** The HMAC-SHA-256 of the SAFECOOKIE method, computed here from the primitive. */
inline std::string TorTestCookieHash(std::string_view key, const std::string& message)
{
    HmacSha256 hmac{reinterpret_cast<const unsigned char*>(key.data()), key.size()};
    unsigned char out[HmacSha256::OUTPUT_SIZE];
    hmac.Write(reinterpret_cast<const unsigned char*>(message.data()), message.size());
    hmac.Finalize(out);
    return EncodeHex(std::span<const uint8_t>{out, sizeof(out)});
}

inline std::string TorTestBytes(size_t n)
{
    std::string bytes(n, '\0');
    for (size_t pos = 0; pos < n; pos += 32) {
        GetRandomBytes(std::span{reinterpret_cast<uint8_t*>(bytes.data()) + pos, std::min<size_t>(32, n - pos)});
    }
    return bytes;
}

/**
 * A control port answering as Tor does. Every received line is recorded. `m_script` may answer a line instead
 * (return the raw reply with its CR LF line ends; an empty text keeps the default answer); a reply of "CLOSE"
 * closes the connection instead.
 */
class FakeTorControl
{
public:
    std::string m_methods{"NULL"};
    std::string m_cookie_file;             //!< given as COOKIEFILE when not empty
    std::string m_cookie{TorTestBytes(32)}; //!< the cookie the SAFECOOKIE exchange is computed from
    std::string m_password;                //!< accepted by AUTHENTICATE "..." (the quoted form as sent)
    bool m_wrong_server_hash{false};
    std::deque<int> m_add_onion_statuses;  //!< statuses for successive ADD_ONION commands; 250 when empty
    std::string m_service_id;
    std::string m_private_key{"ED25519-V3:" + EncodeBase64(std::vector<uint8_t>(64, 7))};
    std::function<std::string(const std::string&)> m_script;
    bool m_close_after_add_onion{false}; //!< the port goes away once it answered ADD_ONION

    FakeTorControl()
    {
        std::array<uint8_t, 32> key;
        GetRandomBytes(key);
        m_service_id = OnionAddressText(key);
        m_service_id.resize(m_service_id.size() - 6); // without ".onion"
    }

    std::string Center() const { return "127.0.0.1:" + std::to_string(m_server.Port()); }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock{m_mutex};
        return m_lines;
    }
    bool Received(const std::string& line)
    {
        std::lock_guard lock{m_mutex};
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    int Connections() const { return m_server.Connections(); }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines; // guarded by m_mutex
    std::string m_client_nonce, m_server_nonce;
    net_test::LoopbackServer m_server{[this](const net_test::LoopbackConn& conn) { Serve(conn); }};

    void Serve(const net_test::LoopbackConn& conn)
    {
        for (;;) {
            std::optional<std::string> line{conn.ReadLine()};
            if (!line) return;
            if (!line->empty() && line->back() == '\r') line->pop_back();
            {
                std::lock_guard lock{m_mutex};
                m_lines.push_back(*line);
            }
            std::string reply{m_script ? m_script(*line) : std::string{}};
            if (reply.empty()) reply = DefaultReply(*line);
            if (reply == "CLOSE") return;
            conn.Write(reply);
            if (m_close_after_add_onion && line->starts_with("ADD_ONION ")) return;
        }
    }

    std::string DefaultReply(const std::string& line)
    {
        if (line == "PROTOCOLINFO 1") {
            std::string auth{"250-AUTH METHODS=" + m_methods};
            if (!m_cookie_file.empty()) auth += " COOKIEFILE=\"" + m_cookie_file + "\"";
            return "250-PROTOCOLINFO 1\r\n" + auth + "\r\n250-VERSION Tor=\"0.4.8.10\"\r\n250 OK\r\n";
        }
        if (line.starts_with("AUTHCHALLENGE SAFECOOKIE ")) {
            const auto nonce{TryParseHexBytes(line.substr(25))};
            m_client_nonce = nonce ? std::string(nonce->begin(), nonce->end()) : std::string{};
            m_server_nonce = TorTestBytes(32);
            std::string hash{TorTestCookieHash(TOR_SAFE_SERVERKEY, m_cookie + m_client_nonce + m_server_nonce)};
            if (m_wrong_server_hash) hash[0] = hash[0] == '0' ? '1' : '0';
            return "250 AUTHCHALLENGE SERVERHASH=" + hash + " SERVERNONCE=" + EncodeHex(m_server_nonce) + "\r\n";
        }
        if (line.starts_with("AUTHENTICATE")) {
            const std::string given{line.size() > 13 ? line.substr(13) : std::string{}};
            bool ok{m_methods.find("NULL") != std::string::npos && line == "AUTHENTICATE"};
            ok = ok || (!m_password.empty() && given == m_password);
            ok = ok || (!m_server_nonce.empty() &&
                        given == TorTestCookieHash(TOR_SAFE_CLIENTKEY, m_cookie + m_client_nonce + m_server_nonce));
            return ok ? "250 OK\r\n" : "515 Authentication failed: Password did not match\r\n";
        }
        if (line.starts_with("ADD_ONION ")) {
            int status{250};
            if (!m_add_onion_statuses.empty()) {
                status = m_add_onion_statuses.front();
                m_add_onion_statuses.pop_front();
            }
            if (status != 250) return std::to_string(status) + " Failure\r\n";
            return "250-ServiceID=" + m_service_id + "\r\n250-PrivateKey=" + m_private_key + "\r\n250 OK\r\n";
        }
        if (line == "GETINFO net/listeners/socks") return "250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250 OK\r\n";
        return "250 OK\r\n";
    }
};

/** An event base that the test runs on its own thread. */
class TorTestBase
{
public:
    TorTestBase() : m_base{event_base_new()} {}
    ~TorTestBase() { event_base_free(m_base); }
    TorTestBase(const TorTestBase&) = delete;
    TorTestBase& operator=(const TorTestBase&) = delete;

    event_base* Get() const { return m_base; }

    /** Runs the loop until `done` holds (true) or `timeout` passed (false). */
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds{10})
    {
        const auto deadline{std::chrono::steady_clock::now() + timeout};
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            const timeval slice{0, 20000};
            event_base_loopexit(m_base, &slice);
            event_base_dispatch(m_base);
        }
        return true;
    }

    /** Runs what is due now: libevent closes the sockets of freed connections from inside the loop. */
    void Flush() { event_base_loop(m_base, EVLOOP_NONBLOCK); }

private:
    event_base* m_base;
};

/**
 * The logger capture plus what a controller reads: an argument manager over a fresh data directory on regtest,
 * the "tor" debug category on, and numeric name resolution only. The proxy for onion and the reachable networks
 * are restored afterwards.
 */
class TorTest : public GlobalLogger
{
protected:
    ArgsManager m_args;
    fs::path m_dir;
    NameLookupFunction m_saved_lookup{g_name_lookup};
    TorTestBase m_base;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::TOR);
        std::string templ = (fs::temp_directory_path() / "orrindel_tor_XXXXXX").Utf8String();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = fs::PathFromString(templ);
        SelectChainParams(NetworkType::Regtest);
        m_args.OverrideOption("-datadir", fs::PathToString(m_dir));
        fs::create_directories(NetDir());
        g_name_lookup = [](const std::string& host, bool) { return SystemNameLookup(host, false); };
        g_tor_interrupt.Reset();
    }
    void TearDown() override
    {
        m_base.Flush();
        g_name_lookup = m_saved_lookup;
        g_tor_interrupt.Reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        GlobalLogger::TearDown();
    }
    fs::path NetDir() const { return m_args.GetDataDirectory(/*network=*/true); }
    /** The number of captured lines that contain the text. */
    size_t Count(const std::string& text) const
    {
        return std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

} // namespace tor_test

#endif // ORRINDEL_TEST_TORCONTROL_TOR_TEST_UTIL_H
