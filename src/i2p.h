// The client of an I2P router's SAM 3.1 bridge: the node's I2P identity, inbound streams and
// outbound streams to ".b32.i2p" addresses. Each stream is a TCP connection to the bridge that,
// after a short text dialogue, carries the peer-to-peer bytes unchanged.

#ifndef ORRINDEL_I2P_H
#define ORRINDEL_I2P_H

#include <netaddress.h>
#include <netbase.h>
#include <util/fs.h>
#include <util/sock.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

class CThreadInterrupt;

namespace i2p {

/** One I2P stream: the bridge connection that carries it, and both ends (port 0). */
struct Connection {
    std::unique_ptr<Sock> sock;
    CService local;
    CService peer;
};

/** Swaps "+" with "-" and "/" with "~": I2P base64 to standard base64 and back. */
std::string ConvertI2PBase64(const std::string& text);

/** I2P base64 to bytes. Throws std::runtime_error "Cannot decode Base64 (%u characters)": the text
 *  may be a private key, so only its length is shown. */
std::vector<uint8_t> I2PBase64Decode(const std::string& text);

/** The ".b32.i2p" address of a destination (SHA-256 in lower-case unpadded base32). Throws
 *  std::runtime_error when the name is not accepted. */
CNetAddr I2PAddressFromDestination(std::span<const uint8_t> destination);

/** The address of a destination given in I2P base64. Throws std::runtime_error. */
CNetAddr I2PAddressFromText(const std::string& text);

/**
 * The destination part of a key blob: 387 bytes plus the big-endian certificate length at bytes
 * 385 and 386. Throws std::runtime_error when the blob is too short.
 */
std::vector<uint8_t> DestinationFromKeyBlob(std::span<const uint8_t> key_blob);

namespace sam {

/** The longest line read from the bridge. */
inline constexpr size_t MAX_MSG_SIZE{65536};

/** One reply line of the bridge, split into "key=value" fields. */
struct BridgeReply {
    std::string line;         //!< the whole line without its newline
    std::string request_text; //!< the request it answers, as shown in messages (never a key)
    std::unordered_map<std::string, std::optional<std::string>> fields;

    /** Splits at every space; the first "=" separates key and value; the first occurrence of a key
     *  wins. */
    static BridgeReply Parse(const std::string& line, const std::string& request_text);

    /** The value of a key present with a value; throws "Missing %s= in the reply to \"%s\"". */
    std::string Get(const std::string& key) const;
};

/** What messages show of a request: "SESSION CREATE ..." for one that carries the private key. */
std::string ShownRequestText(const std::string& request);

/**
 * A session with the bridge, made lazily on the first Listen or Connect and made again when the
 * bridge dropped it. A persistent session keeps its destination in the key file
 * "i2p_private_key" (raw key blob, readable only by the node's user); a transient one gets a fresh
 * destination each time it is made. Thread-safe; Listen and Connect must not be called with the
 * session's lock held (they take it).
 */
class Session
{
public:
    /** A persistent session keyed by the file at `private_key_file`. Contacts nothing. */
    Session(const fs::path& private_key_file, const Proxy& control_host, CThreadInterrupt* interrupt);
    /** A transient session. Contacts nothing. */
    Session(const Proxy& control_host, CThreadInterrupt* interrupt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /** Makes sure the session exists and prepares `conn` for the next inbound stream. */
    bool Listen(Connection& conn);
    /** Waits for the stream prepared by Listen to be connected and fills its peer. */
    bool Accept(Connection& conn);
    /**
     * Opens a stream to `to` (port 0 only). `proxy_error` tells whether a failure is the bridge's
     * (true) or the peer's (false).
     */
    bool Connect(const CService& to, Connection& conn, bool& proxy_error);

private:
    BridgeReply Exchange(const Sock& sock, const std::string& request, bool check_result_ok = true) const;
    std::unique_ptr<Sock> OpenBridge() const;
    void GenerateKey(const Sock& sock);
    void GenerateAndStoreKey(const Sock& sock);
    std::vector<uint8_t> OwnDestination() const;
    void CreateIfNotCreatedAlready();
    std::unique_ptr<Sock> BeginStreamAccept();
    void CheckControlSock();
    void Disconnect();

    const fs::path m_private_key_file;
    const Proxy m_control_host;
    CThreadInterrupt* const m_interrupt;
    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_private_key;   // guarded by m_mutex
    std::unique_ptr<Sock> m_control_sock; // guarded by m_mutex
    CService m_my_addr;                   // guarded by m_mutex
    std::string m_session_id;             // guarded by m_mutex
    const bool m_transient;
};

/**
 * Writes the key blob as `path` through a side file created with mode 0600, flushed to disk and
 * renamed over it, so that the key is never readable by others nor left half written. False on
 * failure (nothing replaced).
 */
bool WritePrivateKeyFile(const fs::path& path, std::span<const uint8_t> key);

} // namespace sam
} // namespace i2p

#endif // ORRINDEL_I2P_H
