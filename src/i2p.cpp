/*
 * Talks to a local I2P router's SAM bridge over text lines, so that the node can accept and open
 * I2P streams under its own address. One control socket carries SESSION CREATE and keeps the
 * session alive. Listen and Connect create it on demand, then open a further bridge socket for
 * their stream, which becomes the data channel once the bridge agrees. Listen prepares the socket
 * that Accept later waits on. m_mutex guards the control socket, session id, key and address.
 * Failures travel as std::runtime_error up to Listen, Accept or Connect, which log them and drop a
 * dead session.
 */
#include <i2p.h>

#include <common/init.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>
#include <streams.h>
#include <textformat.h>
#include <util/readwritefile.h>
#include <util/side_file.h>
#include <util/strencodings.h>
#include <util/threadinterrupt.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace i2p {

namespace {
//! The fixed part of a destination; the certificate length sits in its last two bytes.
constexpr size_t I2P_DEST_BASE_SIZE{387};
constexpr std::chrono::milliseconds I2P_SEND_TIMEOUT{1000};
// Serves twice in Accept: as the length of one wait, after which the interrupt is looked at again,
// and as the limit for reading the peer's line.
constexpr std::chrono::milliseconds I2P_ACCEPT_WAIT{1000};
// Applies to each reply line in Exchange, so a Connect, which needs several replies, can take
// longer than this in total.
constexpr std::chrono::milliseconds I2P_REPLY_TIMEOUT{std::chrono::minutes{3}};
} // namespace

namespace sam {
namespace {
//! The RESULT value of a reply, empty when it has none.
std::string I2pResultOf(const BridgeReply& reply)
{
    // A RESULT without "=" is stored as a key with no value and also gives "", so callers
    // comparing with "OK" treat both cases as failure.
    const auto it{reply.fields.find("RESULT")};
    return it != reply.fields.end() && it->second ? *it->second : std::string{};
}
} // namespace
} // namespace sam

// Swaps the two characters in which I2P's Base64 alphabet differs from the standard one. The swap
// is its own inverse: "a-b~" becomes "a+b/" and back, so the same function serves decoding and the
// encoding of the key for SESSION CREATE.
std::string ConvertI2PBase64(const std::string& text)
{
    std::string out{text};
    for (char& c : out) {
        switch (c) {
        case '-': c = '+'; break;
        case '~': c = '/'; break;
        case '+': c = '-'; break;
        case '/': c = '~'; break;
        default: break;
        }
    }
    return out;
}

std::vector<uint8_t> I2PBase64Decode(const std::string& text)
{
    std::optional<std::vector<uint8_t>> decoded{DecodeBase64(ConvertI2PBase64(text))};
    if (!decoded) {
        // The text may be a private key ("PRIV", "DESTINATION"), which must never reach a log line.
        throw std::runtime_error(textformat::format("Cannot decode Base64 (%u characters)", text.size()));
    }
    return std::move(*decoded);
}

// The address is the SHA-256 of the whole destination, certificate included. Its 32 bytes give 52
// unpadded Base32 characters, and ".b32.i2p" makes the name 60 characters long.
CNetAddr I2PAddressFromDestination(std::span<const uint8_t> destination)
{
    std::array<unsigned char, CSHA256::OUTPUT_SIZE> hash;
    CSHA256{}.Write(destination.data(), destination.size()).Finalize(hash.data());
    const std::string name{EncodeBase32(hash, /*pad=*/false) + ".b32.i2p"};
    CNetAddr addr;
    if (!addr.SetFromSpecialName(name)) {
        throw std::runtime_error(textformat::format("Cannot parse I2P address: \"%s\"", name));
    }
    return addr;
}

CNetAddr I2PAddressFromText(const std::string& text) { return I2PAddressFromDestination(I2PBase64Decode(text)); }

// A key blob starts with the public destination, followed by the private parts, which are cut off
// here. The result must end exactly after the certificate, since a byte more or less would hash to
// another address.
std::vector<uint8_t> DestinationFromKeyBlob(std::span<const uint8_t> key_blob)
{
    // Must come before the length is read: it guarantees that bytes 385 and 386 exist.
    if (key_blob.size() < I2P_DEST_BASE_SIZE) {
        throw std::runtime_error(textformat::format("The private key is too short (%d < %d)", key_blob.size(),
                                                    I2P_DEST_BASE_SIZE));
    }
    // Big-endian: bytes 0x00 0x04 give a certificate of 4 bytes and a destination of 391. The
    // length is at most 65535, so the sum below cannot overflow.
    const size_t cert_len{(size_t{key_blob[385]} << 8) | key_blob[386]};
    const size_t dest_len{I2P_DEST_BASE_SIZE + cert_len};
    if (key_blob.size() < dest_len) {
        throw std::runtime_error(textformat::format(
            "Certificate length (%d) designates that the private key should be %d bytes, but it is only %d bytes",
            cert_len, dest_len, key_blob.size()));
    }
    return {key_blob.begin(), key_blob.begin() + dest_len};
}

namespace sam {

// Gives the form of a request that may appear in errors. Exchange stores this form in the reply,
// so later messages built from request_text do not show the key either. A new request that carries
// a key needs its own case here.
std::string ShownRequestText(const std::string& request)
{
    // SESSION CREATE carries the private key.
    if (request.starts_with("SESSION CREATE")) return "SESSION CREATE ...";
    return request;
}

// Splits at single spaces, and each part at its first "=". "HELLO REPLY RESULT=OK" gives HELLO and
// REPLY without a value and RESULT with "OK"; "A=b=c" gives A the value "b=c". The last part has
// no space after it and ends the loop.
BridgeReply BridgeReply::Parse(const std::string& line, const std::string& request_text)
{
    BridgeReply reply;
    reply.line = line;
    reply.request_text = request_text;
    size_t start{0};
    for (;;) {
        const size_t space{line.find(' ', start)};
        const std::string part{line.substr(start, space == std::string::npos ? std::string::npos : space - start)};
        const size_t eq{part.find('=')};
        if (eq == std::string::npos) {
            reply.fields.emplace(part, std::nullopt);
        } else {
            reply.fields.emplace(part.substr(0, eq), part.substr(eq + 1));
        }
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return reply;
}

// Throws for a key that is absent and for one that came without "=", so a caller always gets a
// value the bridge sent, though it may be empty.
std::string BridgeReply::Get(const std::string& key) const
{
    const auto it{fields.find(key)};
    if (it == fields.end() || !it->second) {
        throw std::runtime_error(textformat::format("Missing %s= in the reply to \"%s\"", key, request_text));
    }
    return *it->second;
}

bool WritePrivateKeyFile(const fs::path& path, std::span<const uint8_t> key) { return WritePrivateFile(path, key); }

// Does no network or file work: the key file is first read when Listen or Connect needs a session.
// The interrupt is kept as a pointer and must outlive the session.
Session::Session(const fs::path& private_key_file, const Proxy& control_host, CThreadInterrupt* interrupt)
    : m_private_key_file{private_key_file}, m_control_host{control_host}, m_interrupt{interrupt}, m_transient{false}
{
    assert(m_interrupt != nullptr);
}

// Without a key file, the bridge makes a new key for every session created, so the node's address
// changes whenever the session is rebuilt.
Session::Session(const Proxy& control_host, CThreadInterrupt* interrupt)
    : m_control_host{control_host}, m_interrupt{interrupt}, m_transient{true}
{
    assert(m_interrupt != nullptr);
}

Session::~Session()
{
    std::lock_guard lock{m_mutex};
    Disconnect();
}

// On success conn.sock is a stream waiting at the bridge for a peer, to be passed to Accept. The
// mutex is held during the whole dialogue, so a Connect that needs the session waits meanwhile.
bool Session::Listen(Connection& conn)
{
    try {
        std::lock_guard lock{m_mutex};
        CreateIfNotCreatedAlready();
        conn.local = m_my_addr;
        conn.sock = BeginStreamAccept();
        return true;
    } catch (const std::runtime_error& e) {
        LogPrintLevel(VNLog::I2P, VNLog::Level::Error, "Couldn't listen: %s\n", e.what());
        // The lock ended with the try block, so CheckControlSock can take the mutex itself.
        CheckControlSock();
    }
    return false;
}

// Waits without the mutex, so outgoing connections go on meanwhile. The bridge announces a peer by
// one line holding its destination; after that line conn.sock carries the peer's data. One call
// accepts at most one peer, and the next needs a new Listen.
bool Session::Accept(Connection& conn)
{
    std::string errmsg;
    bool disconnect{false};
    while (!m_interrupt->IsInterrupted()) {
        if (!conn.sock) {
            errmsg = "no stream was prepared by Listen";
            break;
        }
        Sock::EventMask ready{0};
        if (!conn.sock->Wait(I2P_ACCEPT_WAIT, Sock::READABLE, &ready)) {
            errmsg = "wait on socket failed";
            break;
        }
        // Nobody connected during this wait; go round again, which also checks the interrupt.
        if (ready == 0) continue;
        std::string peer_dest;
        try {
            peer_dest = conn.sock->RecvUntilTerminator('\n', I2P_ACCEPT_WAIT, *m_interrupt, MAX_MSG_SIZE);
        } catch (const std::runtime_error& e) {
            errmsg = e.what();
            break;
        }
        try {
            conn.peer = CService{I2PAddressFromText(peer_dest), 0};
            return true;
        } catch (const std::runtime_error& e) {
            // The bridge can send an error line where the destination belongs, and it shows up as
            // a failed conversion. I2P_ERROR condemns the session even if its control socket still
            // looks connected, so Disconnect is forced; for other failures CheckControlSock
            // decides.
            if (peer_dest.find("RESULT=I2P_ERROR") != std::string::npos) {
                errmsg = textformat::format("unexpected reply that hints the session is unusable: %s", peer_dest);
                disconnect = true;
            } else {
                errmsg = e.what();
            }
            break;
        }
    }
    if (m_interrupt->IsInterrupted()) {
        LogDebug(VNLog::I2P, "Accept was interrupted\n");
    } else {
        LogDebug(VNLog::I2P, "Error accepting%s: %s\n", disconnect ? " (will close the session)" : "", errmsg);
    }
    if (disconnect) {
        std::lock_guard lock{m_mutex};
        Disconnect();
    } else {
        CheckControlSock();
    }
    return false;
}

// proxy_error tells the caller whom to blame: true for the bridge or session, false for the peer.
// It is set to true up front, so that an exception from any step counts against the bridge unless
// a reply clearly names the peer.
bool Session::Connect(const CService& to, Connection& conn, bool& proxy_error)
{
    // I2P streams carry no port; a peer advertising one is not where it says.
    if (to.GetPort() != 0) {
        LogDebug(VNLog::I2P, "Error connecting to %s, connection refused due to arbitrary port %s\n",
                 to.AddressPortText(), to.GetPort());
        proxy_error = false;
        return false;
    }
    proxy_error = true;
    conn.peer = to;
    try {
        std::unique_ptr<Sock> sock;
        // A copy, because another thread may end or replace the session once the mutex is
        // released. The lookup and connect dialogue below can take minutes and therefore runs
        // unlocked.
        std::string session_id;
        {
            std::lock_guard lock{m_mutex};
            CreateIfNotCreatedAlready();
            session_id = m_session_id;
            conn.local = m_my_addr;
            sock = OpenBridge();
        }
        const BridgeReply lookup{Exchange(*sock, textformat::format("NAMING LOOKUP NAME=%s", to.AddressText()))};
        const std::string peer_dest{lookup.Get("VALUE")};
        // The RESULT is judged below instead of in Exchange, because the different failures need
        // different handling.
        const BridgeReply reply{Exchange(
            *sock, textformat::format("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false", session_id, peer_dest),
            /*check_result_ok=*/false)};
        const std::string result{I2pResultOf(reply)};
        if (result == "OK") {
            conn.sock = std::move(sock);
            return true;
        }
        // The bridge no longer knows the session. Forgetting it here makes the next Listen or
        // Connect create a new one. The inner block releases the mutex before the throw, as the
        // handler calls CheckControlSock, which locks it.
        if (result == "INVALID_ID") {
            {
                std::lock_guard lock{m_mutex};
                Disconnect();
            }
            throw std::runtime_error("Invalid session id");
        }
        if (result == "CANT_REACH_PEER" || result == "TIMEOUT") proxy_error = false;
        throw std::runtime_error(textformat::format("\"%s\"", reply.line));
    } catch (const std::runtime_error& e) {
        LogDebug(VNLog::I2P, "Error connecting to %s: %s\n", to.AddressPortText(), e.what());
        CheckControlSock();
        return false;
    }
}

// Sends one request and reads one reply line. The newline is added here, so requests must not
// contain one. With check_result_ok, a missing RESULT, one without a value and any value but "OK"
// all throw.
BridgeReply Session::Exchange(const Sock& sock, const std::string& request, bool check_result_ok) const
{
    sock.SendCompleteChars(std::string{request + "\n"}, I2P_SEND_TIMEOUT, *m_interrupt);
    const std::string shown{ShownRequestText(request)};
    const std::string line{sock.RecvUntilTerminator('\n', I2P_REPLY_TIMEOUT, *m_interrupt, MAX_MSG_SIZE)};
    BridgeReply reply{BridgeReply::Parse(line, shown)};
    if (check_result_ok) {
        const auto it{reply.fields.find("RESULT")};
        if (it == reply.fields.end() || it->second != "OK") {
            throw std::runtime_error(
                textformat::format("Reply to \"%s\": had a RESULT not equal to OK.", reply.request_text));
        }
    }
    return reply;
}

// The HELLO exchange must be the first on every bridge connection, before any other command. If it
// fails, the exception closes the socket.
std::unique_ptr<Sock> Session::OpenBridge() const
{
    std::unique_ptr<Sock> sock{m_control_host.OpenSocket()};
    if (!sock) throw std::runtime_error(textformat::format("Cannot connect to %s", m_control_host.Text()));
    (void)Exchange(*sock, "HELLO VERSION MIN=3.1 MAX=3.1");
    return sock;
}

void Session::GenerateKey(const Sock& sock)
{
    // This reply carries no RESULT. Signature type 7 is EdDSA-SHA512-Ed25519.
    const BridgeReply reply{Exchange(sock, "DEST GENERATE SIGNATURE_TYPE=7", /*check_result_ok=*/false)};
    m_private_key = I2PBase64Decode(reply.Get("PRIV"));
}

// Saves the key before a session uses it. A failed write aborts the creation, so the node does not
// take an address it could not have again after a restart.
void Session::GenerateAndStoreKey(const Sock& sock)
{
    GenerateKey(sock);
    if (!WritePrivateKeyFile(m_private_key_file, m_private_key)) {
        throw std::runtime_error(textformat::format("Cannot save I2P private key to %s",
                                                    common::QuotePath(fs::PathToString(m_private_key_file))));
    }
}

std::vector<uint8_t> Session::OwnDestination() const { return DestinationFromKeyBlob(m_private_key); }

// The caller holds m_mutex. Returns at once while the control socket is connected; otherwise
// builds a new session under a new id.
void Session::CreateIfNotCreatedAlready()
{
    std::string errmsg;
    if (m_control_sock && m_control_sock->IsConnected(errmsg)) return;

    const std::string kind{m_transient ? "transient" : "persistent"};
    std::array<uint8_t, 32> random;
    GetRandomBytes(random);
    // Ten hex digits, thus 40 random bits, keep the id distinct from other sessions at the bridge.
    const std::string session_id{EncodeHex(random).substr(0, 10)};
    LogDebug(VNLog::I2P, "Creating %s SAM session %s with %s\n", kind, session_id, m_control_host.Text());

    // Nothing is stored until the whole dialogue has worked; on an error the new connection closes,
    // which ends the half-made session at the bridge.
    std::unique_ptr<Sock> sock{OpenBridge()};
    // The branches below overwrite m_private_key before the dialogue is complete. Restoring this
    // copy on an exception keeps the key in step with m_my_addr, which changes only as the last
    // step of the try block.
    std::vector<uint8_t> previous_key{m_private_key};
    try {
        if (m_transient) {
            const BridgeReply reply{Exchange(
                *sock, textformat::format("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT SIGNATURE_TYPE=7 "
                                          "i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1",
                                          session_id))};
            m_private_key = I2PBase64Decode(reply.Get("DESTINATION"));
        } else {
            const auto [read_ok, data]{ReadWholeFile(m_private_key_file)};
            if (read_ok) {
                m_private_key.assign(data.begin(), data.end());
            } else {
                GenerateAndStoreKey(*sock);
            }
            (void)Exchange(*sock, textformat::format("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=%s "
                                                     "i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3",
                                                     session_id, ConvertI2PBase64(EncodeBase64(m_private_key))));
        }
        m_my_addr = CService{I2PAddressFromDestination(OwnDestination()), 0};
    } catch (...) {
        m_private_key = std::move(previous_key);
        throw;
    }
    // From here on the session counts as created. Replacing m_control_sock also closes a former,
    // dead control socket.
    m_session_id = session_id;
    m_control_sock = std::move(sock);
    LogPrintLevel(VNLog::I2P, VNLog::Level::Info, "%s SAM session %s created, my address=%s\n",
                  CapitalizeFirst(kind), m_session_id, m_my_addr.AddressPortText());
}

// Needs an existing session and m_mutex held by the caller. "OK" means only that the bridge is now
// waiting; the peer's destination follows later on the same socket, where Accept reads it.
std::unique_ptr<Sock> Session::BeginStreamAccept()
{
    std::unique_ptr<Sock> sock{OpenBridge()};
    const BridgeReply reply{
        Exchange(*sock, textformat::format("STREAM ACCEPT ID=%s SILENT=false", m_session_id), /*check_result_ok=*/false)};
    if (I2pResultOf(reply) == "OK") return sock;
    if (I2pResultOf(reply) == "INVALID_ID") Disconnect(); // the bridge forgot the session
    throw std::runtime_error(textformat::format("\"%s\"", reply.line));
}

// Takes m_mutex, so call it without holding it. Ends the session only when its control socket is
// gone; a failure of a single stream leaves it in place.
void Session::CheckControlSock()
{
    std::lock_guard lock{m_mutex};
    std::string errmsg;
    if (m_control_sock && !m_control_sock->IsConnected(errmsg)) {
        LogDebug(VNLog::I2P, "Control socket error: %s\n", errmsg);
        Disconnect();
    }
}

// The caller holds m_mutex. Closing the control socket ends the session at the bridge. Calling it
// again changes nothing, and the key and address stay until the next creation replaces them.
void Session::Disconnect()
{
    if (m_control_sock) {
        if (m_session_id.empty()) {
            LogPrintLevel(VNLog::I2P, VNLog::Level::Info, "Destroying incomplete SAM session\n");
        } else {
            LogPrintLevel(VNLog::I2P, VNLog::Level::Info, "Destroying SAM session %s\n", m_session_id);
        }
        m_control_sock.reset();
    }
    m_session_id.clear();
}

} // namespace sam
} // namespace i2p
