// Port mapping: the "mapport" thread that keeps the node's listening port forwarded by the home
// router, through PCP (falling back to NAT-PMP) and UPnP, and announces each external address it
// obtains. Start-up starts it, the node interface may switch protocols at run time, shutdown interrupts
// it early and joins it later. No failure stops the node: problems are logged and retried.

#ifndef ORRINDEL_MAPPORT_H
#define ORRINDEL_MAPPORT_H

#include <netaddress.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr bool DEFAULT_UPNP{false};
inline constexpr bool DEFAULT_NATPMP{true};

/** The user asked for NAT-PMP/PCP ("-natpmp" given true): a first failed mapping is a warning, not a debug line.
 *  Written at start-up before port mapping runs. */
inline bool g_natpmp_explicitly_enabled{false};

/** The bits of the enabled protocols. */
enum class PortMapProtocol : uint32_t {
    Upnp = 1,
    Pcp = 2, //!< PCP with NAT-PMP fallback
};

/** UPnP re-adds its mapping this often; PCP asks for twice this as lifetime. */
inline constexpr std::chrono::minutes PORT_MAPPING_REANNOUNCE_PERIOD{20};
/** The wait after a pass in which no protocol got a mapping. */
inline constexpr std::chrono::minutes PORT_MAPPING_RETRY_PERIOD{5};

/**
 * Sets or clears the two enabled bits, then starts the thread when nothing runs yet, stops it when
 * nothing is enabled any more, or interrupts the running protocol when it was switched off while
 * another stays on (enabling a further protocol leaves the running one alone). A thread that ended
 * by itself stays in place until StopPortMapping. Caller's thread only (start-up, node interface).
 */
void StartPortMapping(bool use_upnp, bool use_pcp);
/** Clears every enabled bit and wakes the thread (sleeps end, PCP exchanges give up). */
void InterruptPortMapping();
/** Joins the thread, if there is one, and resets its interrupt. */
void StopPortMapping();
/** Whether the protocol is enabled. */
bool IsPortMappingEnabled(PortMapProtocol protocol);

/**
 * One UPnP Internet gateway device found on the LAN, behind the UPnP library: only the calls port
 * mapping makes, with the library's result codes (0 for success). Frees the library's records when
 * destroyed.
 */
class UpnpGateway
{
public:
    virtual ~UpnpGateway() = default;
    /** Our address on the LAN as the gateway sees it. */
    virtual std::string LanAddress() const = 0;
    /** The gateway's external address as text (empty when it gave none). */
    virtual int GetExternalIPAddress(std::string& address) = 0;
    /** Maps TCP `external_port` to `internal_client`:`internal_port`, no remote host, no lease limit. */
    virtual int AddPortMapping(const std::string& external_port, const std::string& internal_port,
                               const std::string& internal_client, const std::string& description) = 0;
    /** Removes the TCP mapping of `external_port`. */
    virtual int DeletePortMapping(const std::string& external_port) = 0;
    /** The library's text for a result code; never null. */
    virtual std::string ErrorText(int code) const = 0;
};

/** Discovers UPnP devices (up to 2 seconds) and returns a valid connected gateway, or null. */
std::unique_ptr<UpnpGateway> FindUpnpGateway();

/**
 * What the port-mapping thread takes from the rest of the node. Start-up fills it before the first
 * StartPortMapping; it must not change while the thread runs. An empty member takes the default named.
 */
struct PortMappingHooks {
    /** The port to map: start-up passes the listening port (ListenPortFromArgs). Required. */
    std::function<uint16_t()> listen_port;
    /** Whether local address discovery ("-discover") is on: mapped addresses are announced only then.
     *  Default: off. */
    std::function<bool()> discover;
    /** Announces an external address found by mapping: start-up passes AddLocal with the mapped
     *  score. Called on the mapping thread. Default: nothing. */
    std::function<void(const CService&)> address_found;
    /** Default: QueryDefaultGateway. */
    std::function<std::optional<CNetAddr>(Network)> default_gateway;
    /** Default: ListLocalAddresses. */
    std::function<std::vector<CNetAddr>()> local_addresses;
    /** Default: FindUpnpGateway. */
    std::function<std::unique_ptr<UpnpGateway>()> find_upnp_gateway;
    /** Sleeps on the thread's interrupt for the given time; false when interrupted. Default: the
     *  interrupt's own sleep. Tests replace it to see and shorten the waits. */
    std::function<bool(std::chrono::milliseconds)> sleep;
};

/** Replaces the hooks; only while no port-mapping thread exists. */
void SetPortMappingHooks(PortMappingHooks hooks);

/** The thread's interrupt, for a sleep hook that still wants to be woken like the default one. */
bool PortMappingInterruptibleSleep(std::chrono::milliseconds duration);

#endif // ORRINDEL_MAPPORT_H
