// Tor control: the node's client of a Tor daemon's control port. One text connection carries commands
// and their replies; the controller on top authenticates, creates the node's onion service (its key kept
// in "onion_v3_private_key"), points the onion proxy at Tor's SOCKS listener, reconnects with a growing
// delay, and can start a Tor process of its own when no control port answers.
//
// Everything but StartTorControl, InterruptTorControl and StopTorControl runs on the "torcontrol" thread,
// inside the libevent event base the controller was given; none of it takes a lock of its own.

#ifndef ORRINDEL_TORCONTROL_H
#define ORRINDEL_TORCONTROL_H

#include <netaddress.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ArgsManager;
struct bufferevent;
struct event;
struct event_base;
namespace procrun {
class Popen;
} // namespace procrun

inline constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
/** The control address used without "-torcontrol": the local host on the default control port. */
inline const std::string DEFAULT_TOR_CONTROL{"127.0.0.1:" + std::to_string(DEFAULT_TOR_CONTROL_PORT)};
/** An onion service is created automatically ("-listenonion"). */
inline constexpr bool DEFAULT_LISTEN_ONION{true};
/** The command that starts Tor when it is not running ("-torexecute"). */
inline constexpr const char* DEFAULT_TOR_EXECUTE{"tor"};

/** The longest line of a control-port reply, without its end of line. */
inline constexpr size_t TOR_MAX_LINE_LENGTH{99999};
/** The most lines one reply may hold. */
inline constexpr size_t TOR_MAX_REPLY_LINES{1000};
/** Reconnection delays: the first, the growth per failed attempt and the longest, in seconds. */
inline constexpr float TOR_RECONNECT_DELAY_INITIAL{1.0f};
inline constexpr float TOR_RECONNECT_DELAY_FACTOR{1.5f};
inline constexpr float TOR_RECONNECT_DELAY_MAX{600.0f};
/** The SAFECOOKIE method's cookie and nonces. */
inline constexpr size_t TOR_COOKIE_SIZE{32};
inline constexpr size_t TOR_NONCE_SIZE{32};
inline constexpr std::string_view TOR_SAFE_SERVERKEY{"Tor safe cookie authentication server-to-controller hash"};
inline constexpr std::string_view TOR_SAFE_CLIENTKEY{"Tor safe cookie authentication controller-to-server hash"};
/** A launched Tor that has written no control port file by then is ended. */
inline constexpr std::chrono::milliseconds TOR_LAUNCH_TIMEOUT{60000};
/** Tor's SOCKS port when its listener reply names none, and the onion proxy's fallback. */
inline constexpr uint16_t TOR_DEFAULT_SOCKS_PORT{9050};

/** One reply of the control port: the status of its last line and the text of every line after the 4-character prefix. */
struct TorControlReply {
    int status{0};
    std::vector<std::string> lines;

    void Clear()
    {
        status = 0;
        lines.clear();
    }
};

/**
 * One control-port connection over a libevent buffered socket: commands are written as single lines, replies
 * are assembled line by line and each complete synchronous reply goes to the handler registered with its
 * command, strictly in the order the commands were sent. Asynchronous notices (status 600 and above) are dropped.
 * A line over TOR_MAX_LINE_LENGTH characters, a reply over TOR_MAX_REPLY_LINES lines, or as many bytes of an
 * incomplete line waiting close the connection and call the disconnected callback.
 *
 * Owns its buffered socket; the event base must outlive it. Not copyable; used on the event base's thread only.
 * A reply handler may send further commands.
 */
class TorControlConnection
{
public:
    using ConnectionCB = std::function<void(TorControlConnection&)>;
    using ReplyCB = std::function<void(TorControlConnection&, const TorControlReply&)>;

    explicit TorControlConnection(event_base* base);
    /** Closes the socket; calls neither callback. */
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    /**
     * Starts a non-blocking connection to `tor_control_center` ("host", "host:port" or "[v6]:port"; port 9051
     * when none is given; names looked up as "-dns" allows), closing an earlier one first. True when the attempt
     * is under way: `connected` or `disconnected` runs later. False after a warning when it failed at once
     * (lookup, address form, connect), in which case neither callback runs for this attempt.
     */
    bool Connect(const std::string& tor_control_center, const ConnectionCB& connected, const ConnectionCB& disconnected);

    /** Closes the socket, if any. Calls no callback; the partial reply and the waiting handlers stay. */
    void Disconnect();

    /**
     * Queues `cmd` followed by CR LF and registers `reply_handler` for its reply. False, with nothing queued,
     * when there is no connection or the command holds a CR or an LF (which would let its text run into further
     * commands). True does not mean the bytes were sent yet.
     */
    bool SendCommand(const std::string& cmd, const ReplyCB& reply_handler);

    /** Whether a buffered socket exists (connecting or connected). */
    bool IsConnected() const { return m_buffer_event != nullptr; }

private:
    static void readcb(bufferevent* bev, void* ctx);
    static void eventcb(bufferevent* bev, short what, void* ctx);
    /** Closes the socket (end of stream, socket error, a broken limit) and tells the owner. */
    void CloseAndNotify();

    ConnectionCB m_on_connected;
    ConnectionCB m_on_disconnected;
    event_base* m_base;
    bufferevent* m_buffer_event{nullptr};
    TorControlReply m_reply;                    //!< the reply being assembled
    std::deque<ReplyCB> m_pending_handlers;     //!< one per command sent and not yet answered, oldest first
};

/** The first word of a reply line (up to the first space) and the rest after that one space. */
std::pair<std::string, std::string> SplitReplyLine(std::string_view line);

/**
 * Space-separated KEY=VALUE pairs; a VALUE may be double-quoted with C-style escapes ("\n", "\t", "\r", octal
 * "\101", any other escaped character stands for itself). Parsing stops at a word without "=" (optional
 * arguments); a later key replaces an earlier one. Malformed text (a key running to the end, an unterminated
 * quote) gives an empty map.
 */
std::map<std::string, std::string> ParseReplyPairs(std::string_view text);

/** HMAC-SHA-256 under `key` of cookie, client nonce and server nonce: the hashes of the SAFECOOKIE method. */
std::vector<uint8_t> ComputeSafeCookieHash(std::string_view key, const std::vector<uint8_t>& cookie,
                                           const std::vector<uint8_t>& client_nonce,
                                           const std::vector<uint8_t>& server_nonce);

/**
 * Keeps the node attached to a Tor daemon through its control port: connects (at once on construction),
 * authenticates with NULL, HASHEDPASSWORD ("-torpassword") or SAFECOOKIE, creates the onion service that forwards
 * the network's default P2P port to `target`, advertises its address while the connection lasts, configures the
 * onion proxy from Tor's SOCKS listener unless "-onion" is given, and reconnects after 1 s, 1.5 s, 2.25 s ... up
 * to 600 s. With a non-empty `tor_command`, a disconnection first tries to start Tor (LaunchTor).
 *
 * Options are read from `args`, which must outlive the controller, like `base`. Lives on the event base's thread;
 * its handlers are bound to it and die with its connection, so none outlives it. Destruction ends a Tor process
 * it started.
 */
class TorController
{
public:
    TorController(event_base* base, const std::string& tor_control_center, const CService& target,
                  const std::string& tor_command, const ArgsManager& args);
    ~TorController();
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

    /** The path of the onion key file: "onion_v3_private_key" in the network's data directory. */
    fs::path PrivateKeyPath() const;

    /** A new connection attempt to the current control port. */
    void Reconnect();

    // The connection's callbacks and the reply handlers of the exchange, in the order they run.
    void connected_cb(TorControlConnection& conn);
    void disconnected_cb(TorControlConnection& conn);
    void protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply);
    void authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply);
    void auth_cb(TorControlConnection& conn, const TorControlReply& reply);
    void add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_requested);
    void get_socks_cb(TorControlConnection& conn, const TorControlReply& reply);

    /**
     * Starts `tor_command` with a generated configuration in the "tor" directory (mode 0700) and waits, looking
     * once a second, for the control address Tor writes to "controlport.env"; returns it ("127.0.0.1:N").
     * Throws on every failure: the start's error, "port line unrecognized", "tor process died", and, after
     * ending the process, "tor launch timed out" (no port file within the launch deadline) or "tor launch
     * interrupted" (g_tor_interrupt raised).
     */
    std::string LaunchTor();

    /** The onion address now advertised; invalid while there is none. */
    const CService& OnionService() const { return m_service; }
    /** The control port the next attempt uses. */
    const std::string& ControlCenter() const { return m_control_center; }
    /** The delay of the next timed reconnection, in seconds. */
    float ReconnectDelay() const { return m_reconnect_delay; }
    /** Whether a Tor process started here is held (running or not). */
    bool HasTorProcess() const { return m_tor_process != nullptr; }
    /** Shortens the launch deadline (TOR_LAUNCH_TIMEOUT), for tests. */
    void SetLaunchTimeout(std::chrono::milliseconds timeout) { m_launch_timeout = timeout; }

private:
    static void reconnect_cb(int fd, short what, void* arg);
    /** Connect to m_control_center with this controller's callbacks. */
    bool StartConnection();
    /** The onion key from its file, when there is one. */
    void LoadCachedPrivateKey();
    /** Sends ADD_ONION with the current key and the proof-of-work flag or not. */
    void SendAddOnion(TorControlConnection& conn, bool pow_requested);
    /** Withdraws the advertised onion address, if any. */
    void WithdrawOnionService();
    /** Ends the launched Tor and forgets it; OS errors are passed on. */
    void EndTorProcess();

    event_base* m_base;
    const ArgsManager& m_args;
    const std::string m_configured_control_center;
    std::string m_control_center;
    TorControlConnection m_conn;
    std::string m_private_key;
    std::string m_service_id;
    bool m_may_launch{true};
    event* m_reconnect_ev{nullptr};
    float m_reconnect_delay{TOR_RECONNECT_DELAY_INITIAL};
    const std::string m_tor_command;
    std::unique_ptr<procrun::Popen> m_tor_process;
    CService m_service;                       //!< invalid (no usable bytes) while nothing is advertised
    const CService m_target;
    std::vector<uint8_t> m_cookie;            //!< the cookie while a SAFECOOKIE challenge runs
    std::vector<uint8_t> m_client_nonce;
    std::chrono::milliseconds m_launch_timeout{TOR_LAUNCH_TIMEOUT};
};

/** 127.0.0.1 with `port`: where the onion service delivers when no onion "-bind" is given. */
CService DefaultOnionTarget(uint16_t port);
/** Where the onion service delivers for a listening address: the address itself, but for an any-address, which Tor
 *  cannot deliver to, the loopback address of its family with the same port. */
CService OnionTargetForBind(const CService& bind);

/**
 * Raised by InterruptTorControl and cleared by StartTorControl: ends a Tor launch that is waiting for its control
 * port file.
 */
extern CThreadInterrupt g_tor_interrupt;

/**
 * Creates the event base and starts the "torcontrol" thread, which runs a TorController for `onion_service_target`
 * with "-torcontrol", "-torexecute" and "-torpassword" of `args` (which must outlive StopTorControl) until
 * interrupted. A second start without StopTorControl is a programming error. Logs "tor: Unable to create
 * event_base" and starts nothing when libevent fails.
 */
void StartTorControl(CService onion_service_target, const ArgsManager& args);
/** Breaks the control thread's event loop and ends a launch in progress. Safe from any thread; nothing when not started. */
void InterruptTorControl();
/** Waits for the control thread and frees the event base; nothing when not started. Does not interrupt. */
void StopTorControl();

#endif // ORRINDEL_TORCONTROL_H
