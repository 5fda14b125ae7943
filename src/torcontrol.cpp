#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <random.h>
#include <textformat.h>
#include <util/fs_helpers.h>
#include <util/procrun.h>
#include <util/readwritefile.h>
#include <util/side_file.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/thread.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

CThreadInterrupt g_tor_interrupt;

namespace {

/** The status of a reply line: its first three characters as a decimal number (an optional leading '-', then
 *  digits only), or 0 when they are anything else. */
int TorReplyStatus(std::string_view line)
{
    const std::string_view code{line.substr(0, 3)};
    const bool negative{code.front() == '-'};
    size_t pos{negative ? 1u : 0u};
    if (pos == code.size()) return 0;
    int value{0};
    for (; pos < code.size(); ++pos) {
        if (!IsDigit(code[pos])) return 0;
        value = value * 10 + (code[pos] - '0');
    }
    return negative ? -value : value;
}

bool TorIsOctalDigit(char c) { return c >= '0' && c <= '7'; }

/** The C-style escapes of a quoted reply value resolved. */
std::string TorUnescapeValue(std::string_view raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const char c{raw[i + 1]};
        if (c == 'n') {
            out += '\n';
            ++i;
        } else if (c == 't') {
            out += '\t';
            ++i;
        } else if (c == 'r') {
            out += '\r';
            ++i;
        } else if (TorIsOctalDigit(c)) {
            size_t digits{1};
            if (i + 2 < raw.size() && TorIsOctalDigit(raw[i + 2])) {
                digits = 2;
                if (i + 3 < raw.size() && TorIsOctalDigit(raw[i + 3]) && c <= '3') digits = 3;
            }
            unsigned value{0};
            for (size_t k = 0; k < digits; ++k) value = value * 8 + unsigned(raw[i + 1 + k] - '0');
            out += static_cast<char>(value % 256);
            i += digits;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

/** The password as the text of a quoted control-port string: backslash and double quote escaped. */
std::string TorQuotePassword(const std::string& password)
{
    std::string out;
    for (const char c : password) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

/**
 * A reply line made safe to log: characters outside the default safe set dropped, and the value of every
 * "PrivateKey=" field (the onion service's secret key) shown as "<redacted>".
 */
std::string TorLoggableReplyLine(std::string_view line)
{
    static constexpr std::string_view key_field{"PrivateKey="};
    std::string out;
    size_t pos{0};
    while (pos < line.size()) {
        const size_t found{line.find(key_field, pos)};
        if (found == std::string_view::npos) {
            out += FilterSafeChars(line.substr(pos));
            break;
        }
        out += FilterSafeChars(line.substr(pos, found - pos));
        out += "PrivateKey=<redacted>";
        pos = found + key_field.size();
        if (pos < line.size() && line[pos] == '"') {
            // A quoted value ends at its closing quote, spaces included.
            bool escaped{false};
            for (++pos; pos < line.size(); ++pos) {
                if (!escaped && line[pos] == '"') {
                    ++pos;
                    break;
                }
                escaped = !escaped && line[pos] == '\\';
            }
        } else {
            while (pos < line.size() && line[pos] != ' ') ++pos;
        }
    }
    return out;
}

/** The one place the controller reaches the node's local-address table: our onion service is advertised at the
 *  manual score while it exists. */
void TorUpdateLocalAddress(const CService& service, bool advertise)
{
    if (advertise) {
        AddLocal(service, LOCAL_MANUAL_SCORE);
    } else {
        RemoveLocal(service);
    }
}

/** Creates `dir` for the node's user alone (mode 0700), with its missing parents; an existing directory, or a
 *  symbolic link to one, is left as it is. Throws fs::filesystem_error. */
void TorCreatePrivateDirectory(const fs::path& dir)
{
    if (fs::is_directory(dir)) return;
    CreateDirectoriesIfMissing(dir.parent_path());
    if (::mkdir(dir.c_str(), S_IRWXU) != 0) {
        const int err{errno};
        if (err == EEXIST && fs::is_directory(dir)) return;
        throw fs::filesystem_error("cannot create directory", dir, std::error_code(err, std::generic_category()));
    }
    // The umask may have taken owner bits away.
    ::chmod(dir.c_str(), S_IRWXU);
}

} // namespace

// --- TorControlConnection --------------------------------------------------------------------

TorControlConnection::TorControlConnection(event_base* base) : m_base{base} {}

TorControlConnection::~TorControlConnection()
{
    if (m_buffer_event) bufferevent_free(m_buffer_event);
}

bool TorControlConnection::Connect(const std::string& tor_control_center, const ConnectionCB& connected,
                                   const ConnectionCB& disconnected)
{
    if (m_buffer_event) Disconnect();

    const std::optional<CService> control_service{
        ResolveServices(tor_control_center, DEFAULT_TOR_CONTROL_PORT, g_allow_name_lookup, g_name_lookup)};
    if (!control_service) {
        LogWarning("tor: Failed to look up control center %s", tor_control_center);
        return false;
    }
    sockaddr_storage connect_to{};
    socklen_t connect_to_len{sizeof(connect_to)};
    if (!control_service->ToSockAddr(reinterpret_cast<sockaddr*>(&connect_to), &connect_to_len)) {
        LogWarning("tor: Error parsing socket address %s", tor_control_center);
        return false;
    }

    m_buffer_event = bufferevent_socket_new(m_base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!m_buffer_event) return false;
    bufferevent_setcb(m_buffer_event, readcb, nullptr, eventcb, this);
    bufferevent_enable(m_buffer_event, EV_READ | EV_WRITE);
    m_on_connected = connected;
    m_on_disconnected = disconnected;

    if (bufferevent_socket_connect(m_buffer_event, reinterpret_cast<sockaddr*>(&connect_to), int(connect_to_len)) < 0) {
        LogWarning("tor: Error connecting to address %s", tor_control_center);
        // Nothing can arrive on a socket that never started connecting.
        Disconnect();
        return false;
    }
    return true;
}

void TorControlConnection::Disconnect()
{
    if (m_buffer_event) bufferevent_free(m_buffer_event);
    m_buffer_event = nullptr;
}

bool TorControlConnection::SendCommand(const std::string& cmd, const ReplyCB& reply_handler)
{
    if (!m_buffer_event) return false;
    if (cmd.find_first_of("\r\n") != std::string::npos) {
        LogWarning("tor: Not sending a command that holds CR or LF");
        return false;
    }
    evbuffer* output{bufferevent_get_output(m_buffer_event)};
    if (!output) return false;
    evbuffer_add(output, cmd.data(), cmd.size());
    evbuffer_add(output, "\r\n", 2);
    m_pending_handlers.push_back(reply_handler);
    return true;
}

void TorControlConnection::CloseAndNotify()
{
    Disconnect();
    // A copy: the callback may start a new connection, which replaces the stored one while it runs.
    const ConnectionCB on_disconnected{m_on_disconnected};
    if (on_disconnected) on_disconnected(*this);
}

void TorControlConnection::readcb(bufferevent* bev, void* ctx)
{
    TorControlConnection* self{static_cast<TorControlConnection*>(ctx)};
    evbuffer* input{bufferevent_get_input(bev)};
    assert(input);
    size_t n_read_out{0};
    while (char* raw_line = evbuffer_readln(input, &n_read_out, EVBUFFER_EOL_CRLF)) {
        const std::string line(raw_line, n_read_out);
        std::free(raw_line);
        if (line.size() > TOR_MAX_LINE_LENGTH) {
            LogWarning("tor: Disconnecting because MAX_LINE_LENGTH exceeded");
            self->CloseAndNotify();
            return;
        }
        if (self->m_reply.lines.size() >= TOR_MAX_REPLY_LINES) {
            LogWarning("Control port reply exceeded %d lines, disconnecting", int(TOR_MAX_REPLY_LINES));
            self->CloseAndNotify();
            return;
        }
        if (line.size() < 4) continue;
        self->m_reply.status = TorReplyStatus(line);
        self->m_reply.lines.push_back(line.substr(4));
        if (line[3] != ' ') continue;

        // The final line: a complete reply.
        if (self->m_reply.status >= 600) {
            // An asynchronous notice answers no command.
        } else if (self->m_pending_handlers.empty()) {
            LogDebug(VNLog::TOR, "Received unexpected sync reply %i\n", self->m_reply.status);
        } else {
            self->m_pending_handlers.front()(*self, self->m_reply);
            self->m_pending_handlers.pop_front();
        }
        self->m_reply.Clear();
        // A handler that closed or replaced the connection ends this read: the buffer went with it.
        if (self->m_buffer_event != bev) return;
    }
    if (evbuffer_get_length(input) + 1 > TOR_MAX_LINE_LENGTH) {
        LogWarning("tor: Disconnecting because MAX_LINE_LENGTH exceeded");
        self->CloseAndNotify();
    }
}

void TorControlConnection::eventcb(bufferevent*, short what, void* ctx)
{
    TorControlConnection* self{static_cast<TorControlConnection*>(ctx)};
    if (what & BEV_EVENT_CONNECTED) {
        LogDebug(VNLog::TOR, "Successfully connected!\n");
        const ConnectionCB on_connected{self->m_on_connected};
        if (on_connected) on_connected(*self);
    } else if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        if (what & BEV_EVENT_ERROR) {
            LogDebug(VNLog::TOR, "Error connecting to Tor control socket\n");
        } else {
            LogDebug(VNLog::TOR, "End of stream\n");
        }
        self->CloseAndNotify();
    }
}

// --- Reply parsing -----------------------------------------------------------------------------

std::pair<std::string, std::string> SplitReplyLine(std::string_view line)
{
    const size_t space{line.find(' ')};
    if (space == std::string_view::npos) return {std::string{line}, std::string{}};
    return {std::string{line.substr(0, space)}, std::string{line.substr(space + 1)}};
}

std::map<std::string, std::string> ParseReplyPairs(std::string_view text)
{
    std::map<std::string, std::string> pairs;
    size_t pos{0};
    while (pos < text.size()) {
        std::string key;
        while (pos < text.size() && text[pos] != '=' && text[pos] != ' ') key += text[pos++];
        if (pos == text.size()) return {};
        if (text[pos] == ' ') break; // optional arguments follow
        ++pos;                       // the '='
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            std::string raw;
            bool escape_next{false};
            while (pos < text.size() && (escape_next || text[pos] != '"')) {
                escape_next = text[pos] == '\\' && !escape_next;
                raw += text[pos++];
            }
            if (pos == text.size()) return {}; // no closing quote
            ++pos;
            value = TorUnescapeValue(raw);
        } else {
            while (pos < text.size() && text[pos] != ' ') value += text[pos++];
        }
        if (pos < text.size() && text[pos] == ' ') ++pos;
        pairs[key] = std::move(value);
    }
    return pairs;
}

std::vector<uint8_t> ComputeSafeCookieHash(std::string_view key, const std::vector<uint8_t>& cookie,
                                           const std::vector<uint8_t>& client_nonce,
                                           const std::vector<uint8_t>& server_nonce)
{
    HmacSha256 hmac{reinterpret_cast<const unsigned char*>(key.data()), key.size()};
    std::vector<uint8_t> hash(HmacSha256::OUTPUT_SIZE);
    hmac.Write(cookie.data(), cookie.size());
    hmac.Write(client_nonce.data(), client_nonce.size());
    hmac.Write(server_nonce.data(), server_nonce.size());
    hmac.Finalize(hash.data());
    return hash;
}

// --- TorController -----------------------------------------------------------------------------

TorController::TorController(event_base* base, const std::string& tor_control_center, const CService& target,
                             const std::string& tor_command, const ArgsManager& args)
    : m_base{base}, m_args{args}, m_configured_control_center{tor_control_center}, m_conn{base},
      m_tor_command{tor_command}, m_target{target}
{
    m_reconnect_ev = event_new(m_base, -1, 0, reconnect_cb, this);
    if (!m_reconnect_ev) LogWarning("tor: Failed to create event for reconnection: out of memory?");
    m_control_center = m_configured_control_center;
    if (!StartConnection()) LogWarning("tor: Initiating connection to Tor control port %s failed", m_control_center);
    LoadCachedPrivateKey();
}

TorController::~TorController()
{
    if (m_reconnect_ev) {
        event_free(m_reconnect_ev);
        m_reconnect_ev = nullptr;
    }
    WithdrawOnionService();
    if (m_tor_process) {
        m_conn.SendCommand("SIGNAL SHUTDOWN", [](TorControlConnection&, const TorControlReply&) {});
        // The loop that would write that command has stopped: end the process here, so that no Tor outlives
        // the node and none is left unreaped.
        try {
            EndTorProcess();
        } catch (const std::exception& e) {
            LogWarning("tor: Failed to end the Tor process: %s", e.what());
        }
    }
}

fs::path TorController::PrivateKeyPath() const { return m_args.GetDataDirectory(/*network=*/true) / "onion_v3_private_key"; }

void TorController::LoadCachedPrivateKey()
{
    const fs::path path{PrivateKeyPath()};
    const auto [read_ok, key]{ReadWholeFile(path)};
    if (!read_ok) return;
    LogDebug(VNLog::TOR, "Reading cached private key from %s\n", fs::PathToString(path));
    m_private_key = key;
}

bool TorController::StartConnection()
{
    return m_conn.Connect(
        m_control_center, [this](TorControlConnection& conn) { connected_cb(conn); },
        [this](TorControlConnection& conn) { disconnected_cb(conn); });
}

void TorController::Reconnect()
{
    if (!StartConnection()) LogWarning("tor: Re-initiating connection to Tor control port %s failed", m_control_center);
}

void TorController::reconnect_cb(int, short, void* arg) { static_cast<TorController*>(arg)->Reconnect(); }

void TorController::connected_cb(TorControlConnection& conn)
{
    m_may_launch = false;
    m_reconnect_delay = TOR_RECONNECT_DELAY_INITIAL;
    if (!conn.SendCommand("PROTOCOLINFO 1", [this](TorControlConnection& c, const TorControlReply& r) {
            protocolinfo_cb(c, r);
        })) {
        LogWarning("tor: Error sending initial protocolinfo command");
    }
}

void TorController::WithdrawOnionService()
{
    if (m_service.HasUsableBytes()) TorUpdateLocalAddress(m_service, /*advertise=*/false);
    m_service = CService{};
}

void TorController::disconnected_cb(TorControlConnection&)
{
    WithdrawOnionService();
    if (m_may_launch && !m_tor_command.empty()) {
        LogDebug(VNLog::TOR, "tor: Not connected to Tor control port %s, trying to launch via %s\n", m_control_center,
                 m_tor_command);
        try {
            m_control_center = LaunchTor();
            Reconnect();
            return;
        } catch (const std::exception&) {
            // Every way the launch fails was logged by it; the timed reconnection follows.
        }
    }
    LogDebug(VNLog::TOR, "Not connected to Tor control port %s, retrying in %.2f s\n", m_control_center,
             m_reconnect_delay);
    m_control_center = m_configured_control_center;
    m_may_launch = true;
    if (m_reconnect_ev) {
        const timeval tv{MillisecondsToTimeval(static_cast<int64_t>(double(m_reconnect_delay) * 1000.0))};
        event_add(m_reconnect_ev, &tv);
    }
    m_reconnect_delay = std::min(m_reconnect_delay * TOR_RECONNECT_DELAY_FACTOR, TOR_RECONNECT_DELAY_MAX);
}

void TorController::protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.status != 250) {
        LogWarning("tor: Requesting protocol info failed");
        return;
    }
    std::set<std::string> methods;
    std::string cookiefile;
    for (const std::string& line : reply.lines) {
        const auto [word, rest]{SplitReplyLine(line)};
        if (word == "AUTH") {
            const std::map<std::string, std::string> pairs{ParseReplyPairs(rest)};
            if (const auto it{pairs.find("METHODS")}; it != pairs.end()) {
                const std::vector<std::string> listed{util::SplitString(it->second, ",")};
                methods = std::set<std::string>(listed.begin(), listed.end());
            }
            if (const auto it{pairs.find("COOKIEFILE")}; it != pairs.end()) cookiefile = it->second;
        } else if (word == "VERSION") {
            const std::map<std::string, std::string> pairs{ParseReplyPairs(rest)};
            if (const auto it{pairs.find("Tor")}; it != pairs.end()) {
                LogDebug(VNLog::TOR, "Connected to Tor version %s\n", it->second);
            }
        }
    }
    for (const std::string& method : methods) LogDebug(VNLog::TOR, "Supported authentication method: %s\n", method);

    const auto auth_handler{[this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); }};
    const std::string password{m_args.GetStringOption("-torpassword", "")};
    if (!password.empty()) {
        if (!methods.contains("HASHEDPASSWORD")) {
            LogWarning("tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available");
            return;
        }
        // CR or LF would end the command early and let the rest run as further commands; NUL ends a C string.
        if (password.find_first_of(std::string_view{"\r\n\0", 3}) != std::string::npos) {
            LogWarning("tor: -torpassword must not contain control characters");
            return;
        }
        LogDebug(VNLog::TOR, "Using HASHEDPASSWORD authentication\n");
        conn.SendCommand("AUTHENTICATE \"" + TorQuotePassword(password) + "\"", auth_handler);
    } else if (methods.contains("NULL")) {
        LogDebug(VNLog::TOR, "Using NULL authentication\n");
        conn.SendCommand("AUTHENTICATE", auth_handler);
    } else if (methods.contains("SAFECOOKIE")) {
        LogDebug(VNLog::TOR, "Using SAFECOOKIE authentication, reading cookie authentication from %s\n", cookiefile);
        const auto [read_ok, cookie]{ReadWholeFile(fs::PathFromString(cookiefile), TOR_COOKIE_SIZE + 1)};
        if (!read_ok) {
            LogWarning("tor: Authentication cookie %s could not be opened (check permissions)", cookiefile);
            return;
        }
        if (cookie.size() != TOR_COOKIE_SIZE) {
            LogWarning("tor: Authentication cookie %s is not exactly %i bytes, as the Tor control protocol requires", cookiefile,
                       int(TOR_COOKIE_SIZE));
            return;
        }
        m_cookie.assign(cookie.begin(), cookie.end());
        m_client_nonce.assign(TOR_NONCE_SIZE, 0);
        GetRandomBytes(m_client_nonce);
        conn.SendCommand("AUTHCHALLENGE SAFECOOKIE " + EncodeHex(m_client_nonce),
                         [this](TorControlConnection& c, const TorControlReply& r) { authchallenge_cb(c, r); });
    } else if (methods.contains("HASHEDPASSWORD")) {
        LogWarning("tor: The only supported authentication mechanism left is password, but no password provided with "
                   "-torpassword");
    } else {
        LogWarning("tor: No supported authentication method");
    }
}

void TorController::authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.status != 250) {
        LogWarning("tor: SAFECOOKIE authentication challenge failed");
        return;
    }
    LogDebug(VNLog::TOR, "SAFECOOKIE authentication challenge successful\n");
    if (reply.lines.empty()) {
        LogWarning("tor: AUTHCHALLENGE reply was empty");
        return;
    }
    const auto [word, rest]{SplitReplyLine(reply.lines[0])};
    if (word != "AUTHCHALLENGE") {
        LogWarning("tor: Invalid reply to AUTHCHALLENGE");
        return;
    }
    const std::map<std::string, std::string> pairs{ParseReplyPairs(rest)};
    if (pairs.empty()) {
        LogWarning("tor: Error parsing AUTHCHALLENGE parameters: %s", FilterSafeChars(rest));
        return;
    }
    const auto hex_value{[&pairs](const char* key) {
        const auto it{pairs.find(key)};
        return it == pairs.end() ? std::vector<uint8_t>{} : ParseHexBytes(it->second);
    }};
    const std::vector<uint8_t> server_hash{hex_value("SERVERHASH")};
    const std::vector<uint8_t> server_nonce{hex_value("SERVERNONCE")};
    LogDebug(VNLog::TOR, "AUTHCHALLENGE ServerHash %s ServerNonce %s\n", EncodeHex(server_hash), EncodeHex(server_nonce));
    if (server_nonce.size() != TOR_NONCE_SIZE) {
        LogWarning("tor: ServerNonce is not 32 bytes, as the Tor control protocol requires");
        return;
    }
    const std::vector<uint8_t> expected{ComputeSafeCookieHash(TOR_SAFE_SERVERKEY, m_cookie, m_client_nonce, server_nonce)};
    if (expected != server_hash) {
        LogWarning("tor: ServerHash %s does not match expected ServerHash %s", EncodeHex(server_hash), EncodeHex(expected));
        return;
    }
    const std::vector<uint8_t> client_hash{ComputeSafeCookieHash(TOR_SAFE_CLIENTKEY, m_cookie, m_client_nonce, server_nonce)};
    conn.SendCommand("AUTHENTICATE " + EncodeHex(client_hash),
                     [this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); });
}

void TorController::auth_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.status != 250) {
        LogWarning("tor: Authentication failed");
        return;
    }
    LogDebug(VNLog::TOR, "Authentication successful\n");
    // A Tor this node started ends with this control connection.
    if (m_tor_process) conn.SendCommand("TAKEOWNERSHIP", [](TorControlConnection&, const TorControlReply&) {});
    if (m_args.GetStringOption("-onion", "").empty() && !m_tor_process) {
        conn.SendCommand("GETINFO net/listeners/socks",
                         [this](TorControlConnection& c, const TorControlReply& r) { get_socks_cb(c, r); });
    }
    if (m_private_key.empty()) m_private_key = "NEW:ED25519-V3";
    SendAddOnion(conn, /*pow_requested=*/true);
}

void TorController::SendAddOnion(TorControlConnection& conn, bool pow_requested)
{
    conn.SendCommand(textformat::format("ADD_ONION %s%s Port=%i,%s", m_private_key,
                                        pow_requested ? " PoWDefensesEnabled=1" : "",
                                        int(CurrentChainParams().DefaultPort()), m_target.AddressPortText()),
                     [this, pow_requested](TorControlConnection& c, const TorControlReply& r) {
                         add_onion_cb(c, r, pow_requested);
                     });
}

void TorController::add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_requested)
{
    if (reply.status == 250) {
        LogDebug(VNLog::TOR, "ADD_ONION successful (PoW defenses %s)", pow_requested ? "enabled" : "disabled");
        for (const std::string& line : reply.lines) {
            const std::map<std::string, std::string> pairs{ParseReplyPairs(line)};
            if (const auto it{pairs.find("ServiceID")}; it != pairs.end()) m_service_id = it->second;
            if (const auto it{pairs.find("PrivateKey")}; it != pairs.end()) m_private_key = it->second;
        }
        if (m_service_id.empty()) {
            LogWarning("tor: Error parsing ADD_ONION parameters:");
            for (const std::string& line : reply.lines) LogWarning("    %s", TorLoggableReplyLine(line));
            return;
        }
        m_service = ResolveService(m_service_id + ".onion", CurrentChainParams().DefaultPort(), g_name_lookup);
        LogInfo("Got tor service ID %s, advertising service %s\n", m_service_id, m_service.AddressPortText());
        const fs::path key_path{PrivateKeyPath()};
        if (WritePrivateFile(key_path, std::span{reinterpret_cast<const uint8_t*>(m_private_key.data()), m_private_key.size()})) {
            LogDebug(VNLog::TOR, "Cached service private key to %s\n", fs::PathToString(key_path));
        } else {
            LogWarning("tor: Error writing service private key to %s", fs::PathToString(key_path));
        }
        TorUpdateLocalAddress(m_service, /*advertise=*/true);
    } else if (reply.status == 510) {
        LogWarning("tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)");
    } else if (reply.status == 512 && pow_requested) {
        LogDebug(VNLog::TOR, "ADD_ONION failed with PoW defenses, retrying without");
        SendAddOnion(conn, /*pow_requested=*/false);
    } else {
        LogWarning("tor: Add onion failed; error code %d", reply.status);
    }
}

void TorController::get_socks_cb(TorControlConnection&, const TorControlReply& reply)
{
    static constexpr std::string_view listeners_prefix{"net/listeners/socks="};
    std::string socks_location;
    if (reply.status == 250) {
        for (const std::string& line : reply.lines) {
            if (!line.starts_with(listeners_prefix)) continue;
            for (std::string piece : util::SplitString(std::string_view{line}.substr(listeners_prefix.size()), " ")) {
                if (piece.empty()) continue;
                if (piece.size() >= 2 && (piece.front() == '"' || piece.front() == '\'') && piece.back() == piece.front()) {
                    piece = piece.substr(1, piece.size() - 2);
                    if (piece.empty()) continue;
                }
                socks_location = piece;
                if (piece.starts_with("127.0.0.1:")) break; // the preferred listener
            }
        }
        if (!socks_location.empty()) {
            LogDebug(VNLog::TOR, "Get SOCKS port command yielded %s\n", socks_location);
        } else {
            LogWarning("tor: Get SOCKS port command returned nothing");
        }
    } else if (reply.status == 510) {
        LogWarning("tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)");
    } else {
        LogWarning("tor: Get SOCKS port command failed; error code %d", reply.status);
    }

    CService proxy_service;
    if (!socks_location.empty()) proxy_service = ResolveService(socks_location, TOR_DEFAULT_SOCKS_PORT, g_name_lookup);
    if (!proxy_service.HasUsableBytes()) proxy_service = ResolveService("127.0.0.1", TOR_DEFAULT_SOCKS_PORT, g_name_lookup);
    LogDebug(VNLog::TOR, "Configuring onion proxy for %s\n", proxy_service.AddressPortText());
    SetNetworkProxy(NET_ONION, Proxy{proxy_service, /*randomize=*/true});

    const std::vector<std::string> onlynets{m_args.GetStringList("-onlynet")};
    const bool onion_allowed{onlynets.empty() || std::any_of(onlynets.begin(), onlynets.end(), [](const std::string& n) {
                                 return ParseNetwork(n) == NET_ONION;
                             })};
    if (onion_allowed) g_reachable_networks.Add(NET_ONION);
}

// --- Tor launch --------------------------------------------------------------------------------

void TorController::EndTorProcess()
{
    m_tor_process->Terminate();
    m_tor_process.reset();
}

std::string TorController::LaunchTor()
{
    const fs::path tor_dir{m_args.GetDataDirectory(/*network=*/true) / "tor"};
    const fs::path port_file{tor_dir / "controlport.env"};
    const fs::path config_file{tor_dir / "generated_config"};

    fs::remove(port_file);
    // Tor's data directory holds its keys and the authentication cookie.
    TorCreatePrivateDirectory(tor_dir);
    {
        std::ofstream config{config_file, std::ios::out | std::ios::trunc};
        config << "# This config file is autogenerated at startup, DO NOT MODIFY!\n"
               << "SOCKSPort 0\n"
               << "DataDirectory " << fs::PathToString(tor_dir) << "\n"
               << "ControlPort auto\n"
               << "ControlPortWriteToFile " << fs::PathToString(port_file) << "\n"
               << "CookieAuthentication 1\n";
    }

    if (m_tor_process) {
        try {
            m_tor_process->Terminate();
        } catch (const std::exception&) {
        }
        m_tor_process.reset();
    }
    if (g_tor_interrupt) {
        LogDebug(VNLog::TOR, "tor: Tor launch interrupted\n");
        throw std::runtime_error("tor launch interrupted");
    }

    std::vector<std::string> argv{util::SplitString(m_tor_command, " \t")};
    argv.emplace_back("-f");
    argv.push_back(fs::PathToString(config_file));
    try {
        m_tor_process = std::make_unique<procrun::Popen>(argv);
    } catch (const std::exception&) {
        LogDebug(VNLog::TOR, "tor: Failed to execute Tor process\n");
        throw;
    }

    const auto deadline{std::chrono::steady_clock::now() + m_launch_timeout};
    for (;;) {
        if (fs::exists(port_file)) {
            std::ifstream in{port_file};
            std::string word;
            in >> word;
            if (word.starts_with("PORT=")) return word.substr(5);
            LogDebug(VNLog::TOR, "tor: Unrecognized control port line in file\n");
            EndTorProcess();
            throw std::runtime_error("port line unrecognized");
        }
        if (m_tor_process->HasEnded()) {
            LogDebug(VNLog::TOR, "tor: Tor process died before making control port file\n");
            throw std::runtime_error("tor process died");
        }
        if (g_tor_interrupt) {
            LogDebug(VNLog::TOR, "tor: Tor launch interrupted, ending the Tor process\n");
            EndTorProcess();
            throw std::runtime_error("tor launch interrupted");
        }
        const auto now{std::chrono::steady_clock::now()};
        if (now >= deadline) {
            LogDebug(VNLog::TOR, "tor: Tor wrote no control port file within %d s, ending it\n",
                     int(std::chrono::duration_cast<std::chrono::seconds>(m_launch_timeout).count()));
            EndTorProcess();
            throw std::runtime_error("tor launch timed out");
        }
        g_tor_interrupt.SleepFor(std::min<std::chrono::steady_clock::duration>(std::chrono::seconds{1}, deadline - now));
    }
}

// --- The control thread ------------------------------------------------------------------------

CService DefaultOnionTarget(uint16_t port)
{
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    return CService{loopback, port};
}

CService OnionTargetForBind(const CService& bind)
{
    if (!bind.IsUnspecified()) return bind;
    return bind.IsIPv4() ? DefaultOnionTarget(bind.GetPort()) : CService{in6addr_loopback, bind.GetPort()};
}

namespace {

event_base* g_tor_base{nullptr};
std::thread g_tor_control_thread;
std::once_flag g_tor_evthread_once;

void TorControlLoop(CService onion_service_target, const ArgsManager& args)
{
    std::string tor_command{args.GetStringOption("-torexecute", DEFAULT_TOR_EXECUTE)};
    if (tor_command == "1") tor_command = DEFAULT_TOR_EXECUTE;
    if (tor_command == "0") tor_command.clear();
    TorController controller{g_tor_base, args.GetStringOption("-torcontrol", DEFAULT_TOR_CONTROL), onion_service_target,
                             tor_command, args};
    event_base_dispatch(g_tor_base);
}

void TorBreakLoop(evutil_socket_t, short, void* arg) { event_base_loopbreak(static_cast<event_base*>(arg)); }

} // namespace

void StartTorControl(CService onion_service_target, const ArgsManager& args)
{
    assert(!g_tor_base);
    // The interrupt arrives from another thread: the base must be made with libevent's locking on.
    std::call_once(g_tor_evthread_once, [] { evthread_use_pthreads(); });
    g_tor_interrupt.Reset();
    g_tor_base = event_base_new();
    if (!g_tor_base) {
        LogWarning("tor: Unable to create event_base");
        return;
    }
    g_tor_control_thread = std::thread(&util::TraceThread, "torcontrol",
                                       [onion_service_target, &args] { TorControlLoop(onion_service_target, args); });
}

void InterruptTorControl()
{
    if (!g_tor_base) return;
    LogInfo("tor: Thread interrupt\n");
    g_tor_interrupt.Interrupt();
    event_base_once(g_tor_base, -1, EV_TIMEOUT, &TorBreakLoop, g_tor_base, nullptr);
}

void StopTorControl()
{
    if (!g_tor_base) return;
    if (g_tor_control_thread.joinable()) g_tor_control_thread.join();
    event_base_free(g_tor_base);
    g_tor_base = nullptr;
}
