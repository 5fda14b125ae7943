// Port mapping requests to the local gateway: the Port Control Protocol (RFC 6887, version 2, MAP
// opcode) and its predecessor NAT-PMP (RFC 6886, version 0), over UDP to port 5351 of the gateway.
// Each request is one synchronous call that sends a datagram, waits for the matching answer with
// retries and returns the granted mapping or why there is none. The only state kept between calls is
// whether the previous mapping answer of each protocol was NOT_AUTHORIZED, so that a router that keeps
// refusing is reported as a warning once and then at debug level. Calls run on one thread (the
// port-mapping thread); they never throw.

#ifndef ORRINDEL_COMMON_PCP_H
#define ORRINDEL_COMMON_PCP_H

#include <netaddress.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

class CThreadInterrupt;
class Sock;

/** The UDP port gateways answer PCP and NAT-PMP requests on. */
inline constexpr uint16_t PCP_SERVER_PORT{5351};

/** Chosen by the caller and echoed by a PCP gateway; one nonce serves every request of one mapping
 *  loop, so that the gateway renews the mapping instead of refusing a second one. */
using PCPMappingNonce = std::array<uint8_t, 12>;

/** Why a request got no mapping. */
enum class MappingError {
    NetworkFailure = 0,     //!< no socket, bad address, a failed socket operation or no acceptable answer
    ProtocolFailure = 1,    //!< the gateway answered with an unsuccessful result
    UnsupportedVersion = 2, //!< a PCP request was answered by a NAT-PMP gateway refusing the version
    NoResources = 3,        //!< the gateway has no resources left (usually: the port is mapped for another host)
};

/** A mapping the gateway granted. */
struct MappingResult {
    MappingResult(uint8_t version, const CService& internal, const CService& external, uint32_t lifetime)
        : protocol_version{version}, internal_endpoint{internal}, external_endpoint{external}, lifetime_seconds{lifetime}
    {
    }
    uint8_t protocol_version;   //!< 0 for NAT-PMP, 2 for PCP
    CService internal_endpoint; //!< the local address and port that are forwarded to
    CService external_endpoint; //!< the gateway's public address and the external port it assigned
    uint32_t lifetime_seconds;  //!< as granted

    /** "pcp:<external> -> <internal> (for <lifetime>s)", "natpmp:" for version 0. */
    std::string ToString() const;
};

using MappingOutcome = std::variant<MappingResult, MappingError>;

/** "<name> (code <code>)", the name "(unknown)" for a code without one. */
std::string NATPMPResultText(uint16_t code);
std::string PCPResultText(uint8_t code);

/** The 16-byte PCP form of an IPv4 (IPv4-mapped) or IPv6 address; false for any other network. */
bool WrapAddressForPCP(std::span<uint8_t, 16> out, const CNetAddr& addr);

/**
 * Asks a NAT-PMP gateway (IPv4 only) for its external address, then to map TCP `port` to the same
 * external port for `lifetime` seconds. An IPv6 gateway gives NetworkFailure and nothing is sent.
 */
MappingOutcome NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                    CThreadInterrupt& interrupt, int num_tries = 3,
                                    std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{1000});

/**
 * Asks a PCP gateway to map TCP `port` of `bind` (0.0.0.0: whatever local address leads to the
 * gateway) for `lifetime` seconds. A NAT-PMP-only gateway gives UnsupportedVersion, after which the
 * caller may fall back to NATPMPRequestPortMap.
 */
MappingOutcome PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway, const CNetAddr& bind,
                                 uint16_t port, uint32_t lifetime, CThreadInterrupt& interrupt, int num_tries = 3,
                                 std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{1000});

/**
 * Sends `request` on the connected datagram socket up to `num_tries` times and returns the first
 * answer `accept` takes. Unacceptable answers are skipped and the wait goes on within the same try.
 * Nothing on a send, wait or receive error (no further tries), on the interrupt, or when every try
 * timed out. `protocol` starts every log line.
 */
std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol,
                                                std::span<const uint8_t> request, int num_tries,
                                                std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& accept,
                                                CThreadInterrupt& interrupt);

#endif // ORRINDEL_COMMON_PCP_H
