#include <common/pcp.h>

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <textformat.h>
#include <mapport.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// --- Wire constants ---------------------------------------------------------------------------

constexpr uint8_t NATPMP_VERSION{0};
constexpr uint8_t NATPMP_OP_GETEXTERNAL{0};
constexpr uint8_t NATPMP_OP_MAP_TCP{2};
constexpr uint8_t NATPMP_ANSWER_BIT{0x80};
constexpr size_t NATPMP_GETEXTERNAL_REQUEST_SIZE{2};
constexpr size_t NATPMP_GETEXTERNAL_ANSWER_SIZE{12};
constexpr size_t NATPMP_MAP_REQUEST_SIZE{12};
constexpr size_t NATPMP_MAP_ANSWER_SIZE{16};
constexpr uint16_t NATPMP_RESULT_SUCCESS{0};
constexpr uint16_t NATPMP_RESULT_NOT_AUTHORIZED{2};
constexpr uint16_t NATPMP_RESULT_NO_RESOURCES{4};

constexpr uint8_t PCP_VERSION{2};
constexpr uint8_t PCP_OP_MAP{1};
constexpr uint8_t PCP_ANSWER_BIT{0x80};
constexpr uint8_t PCP_PROTOCOL_TCP{6};
constexpr size_t PCP_HEADER_SIZE{24};
constexpr size_t PCP_MAP_SIZE{36};
constexpr size_t PCP_MAP_REQUEST_SIZE{PCP_HEADER_SIZE + PCP_MAP_SIZE};
// Offsets of the MAP body, from the start of the datagram.
constexpr size_t PCP_MAP_NONCE_OFS{PCP_HEADER_SIZE};
constexpr size_t PCP_MAP_PROTOCOL_OFS{PCP_HEADER_SIZE + 12};
constexpr size_t PCP_MAP_INTERNAL_PORT_OFS{PCP_HEADER_SIZE + 16};
constexpr size_t PCP_MAP_EXTERNAL_PORT_OFS{PCP_HEADER_SIZE + 18};
constexpr size_t PCP_MAP_EXTERNAL_ADDR_OFS{PCP_HEADER_SIZE + 20};
constexpr uint8_t PCP_RESULT_SUCCESS{0};
constexpr uint8_t PCP_RESULT_NOT_AUTHORIZED{2};
constexpr uint8_t PCP_RESULT_NO_RESOURCES{8};
// A NAT-PMP gateway answers a PCP request with its own 8-byte "unsupported version" answer.
constexpr size_t NATPMP_UNSUPP_VERSION_ANSWER_SIZE{8};
constexpr uint8_t NATPMP_RESULT_UNSUPP_VERSION_LOW_BYTE{1};

// Datagrams up to this size are read; anything longer is cut (and then judged on what came).
constexpr size_t PCP_MAX_ANSWER_SIZE{1100};

// Whether the previous mapping answer of the protocol was NOT_AUTHORIZED (port-mapping thread only).
bool g_pcp_natpmp_refused_before{false};
bool g_pcp_pcp_refused_before{false};

const std::map<uint16_t, std::string> NATPMP_RESULT_NAMES{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"},
    {3, "NETWORK_FAILURE"}, {4, "NO_RESOURCES"}, {5, "UNSUPP_OPCODE"},
};

const std::map<uint8_t, std::string> PCP_RESULT_NAMES{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"}, {3, "MALFORMED_REQUEST"},
    {4, "UNSUPP_OPCODE"}, {5, "UNSUPP_OPTION"}, {6, "MALFORMED_OPTION"}, {7, "NETWORK_FAILURE"},
    {8, "NO_RESOURCES"}, {9, "UNSUPP_PROTOCOL"}, {10, "USER_EX_QUOTA"}, {11, "CANNOT_PROVIDE_EXTERNAL"},
    {12, "ADDRESS_MISMATCH"}, {13, "EXCESSIVE_REMOTE_PEER"},
};

template <typename Code>
std::string PcpCodeText(const std::map<Code, std::string>& names, Code code)
{
    const auto it{names.find(code)};
    return textformat::format("%s (code %d)", it == names.end() ? std::string{"(unknown)"} : it->second, int{code});
}

uint16_t PcpReadBE16(const uint8_t* p) { return uint16_t(uint16_t{p[0]} << 8 | p[1]); }
void PcpWriteBE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

/** The address in a 16-byte PCP field: IPv4 behind the IPv4-mapped prefix, else IPv6 with scope 0. */
CNetAddr PcpUnwrapAddress(std::span<const uint8_t> wrapped)
{
    if (std::equal(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), wrapped.begin())) {
        in_addr v4;
        std::memcpy(&v4, wrapped.data() + IPV4_IN_IPV6_PREFIX.size(), sizeof(v4));
        return CNetAddr{v4};
    }
    in6_addr v6;
    std::memcpy(&v6, wrapped.data(), sizeof(v6));
    return CNetAddr{v6};
}

std::string PcpSockErrorText() { return SocketErrorText(WSAGetLastError()); }

/**
 * The refusal rule for the answer to a mapping request: a NOT_AUTHORIZED repeated without the user
 * having asked for port mapping explicitly is logged at debug level only; anything else clears the
 * memory, and an unsuccessful result is a warning.
 */
void PcpLogMappingResult(bool& refused_before, bool not_authorized, bool success, const std::string& line)
{
    if (not_authorized) {
        if (refused_before && !g_natpmp_explicitly_enabled) {
            LogDebug(VNLog::NET, "%s", line);
        } else {
            refused_before = true;
            LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "%s", line);
        }
        return;
    }
    refused_before = false;
    if (!success) LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "%s", line);
}

/** A NAT-PMP answer long enough and answering the opcode asked; a warning says why not. */
bool NatpmpAnswerFits(std::span<const uint8_t> answer, size_t min_size, uint8_t opcode)
{
    if (answer.size() < min_size) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "natpmp: Response too small\n");
        return false;
    }
    if (answer[0] != NATPMP_VERSION || answer[1] != (NATPMP_ANSWER_BIT | opcode)) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "natpmp: Response to wrong command\n");
        return false;
    }
    return true;
}

/** Sockaddr storage with its length, for the socket calls. */
struct PcpSockAddr {
    sockaddr_storage storage{};
    socklen_t len{sizeof(sockaddr_storage)};
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

std::optional<PcpSockAddr> PcpToSockAddr(const CService& service)
{
    PcpSockAddr out;
    if (!service.ToSockAddr(out.get(), &out.len)) return std::nullopt;
    return out;
}

} // namespace

std::string MappingResult::ToString() const
{
    return textformat::format("%s:%s -> %s (for %ds)", protocol_version == 0 ? "natpmp" : "pcp",
                     external_endpoint.AddressPortText(), internal_endpoint.AddressPortText(), lifetime_seconds);
}

std::string NATPMPResultText(uint16_t code) { return PcpCodeText(NATPMP_RESULT_NAMES, code); }
std::string PCPResultText(uint8_t code) { return PcpCodeText(PCP_RESULT_NAMES, code); }

bool WrapAddressForPCP(std::span<uint8_t, 16> out, const CNetAddr& addr)
{
    if (addr.IsIPv4()) {
        in_addr v4;
        if (!addr.ToInAddr(&v4)) return false;
        std::copy(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), out.begin());
        std::memcpy(out.data() + IPV4_IN_IPV6_PREFIX.size(), &v4, sizeof(v4));
        return true;
    }
    if (addr.IsIPv6()) {
        in6_addr v6;
        if (!addr.ToIn6Addr(&v6)) return false;
        std::memcpy(out.data(), &v6, sizeof(v6));
        return true;
    }
    return false;
}

std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol,
                                                std::span<const uint8_t> request, int num_tries,
                                                std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& accept,
                                                CThreadInterrupt& interrupt)
{
    using namespace std::chrono;
    const auto now_ms{[] { return time_point_cast<milliseconds>(MockSteadyClock::now()); }};
    std::vector<uint8_t> buffer(PCP_MAX_ANSWER_SIZE);
    for (int ntry = 0; ntry < num_tries; ++ntry) {
        if (ntry > 0) LogDebug(VNLog::NET, "%s: Retrying (%d)\n", protocol, ntry);
        const ssize_t sent{sock.Send(request.data(), request.size(), 0)};
        if (sent < 0 || size_t(sent) != request.size()) {
            LogDebug(VNLog::NET, "%s: Could not send request: %s\n", protocol, PcpSockErrorText());
            return std::nullopt;
        }
        const auto deadline{now_ms() + timeout_per_try};
        for (auto now{now_ms()}; now < deadline; now = now_ms()) {
            if (interrupt) return std::nullopt;
            Sock::EventMask ready{0};
            if (!sock.Wait(deadline - now, Sock::READABLE, &ready)) {
                LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "%s: Could not wait on socket: %s\n", protocol,
                              PcpSockErrorText());
                return std::nullopt;
            }
            if (!ready) {
                LogDebug(VNLog::NET, "%s: Timeout\n", protocol);
                break;
            }
            const ssize_t got{sock.Recv(buffer.data(), buffer.size(), 0)};
            if (got < 0) {
                LogDebug(VNLog::NET, "%s: Could not receive response: %s\n", protocol, PcpSockErrorText());
                return std::nullopt;
            }
            const std::span<const uint8_t> answer{buffer.data(), size_t(got)};
            LogDebug(VNLog::NET, "%s: Received response of %d bytes: %s\n", protocol, got, EncodeHex(answer));
            if (accept(answer)) return std::vector<uint8_t>(answer.begin(), answer.end());
        }
    }
    LogDebug(VNLog::NET, "%s: Giving up after %d tries\n", protocol, num_tries);
    return std::nullopt;
}

MappingOutcome NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                    CThreadInterrupt& interrupt, int num_tries,
                                    std::chrono::milliseconds timeout_per_try)
{
    LogDebug(VNLog::NET, "natpmp: Requesting port mapping port %d from gateway %s\n", port, gateway.AddressText());

    const std::optional<PcpSockAddr> dest{PcpToSockAddr(CService{gateway, PCP_SERVER_PORT})};
    if (!dest || dest->storage.ss_family != AF_INET) return MappingError::NetworkFailure;

    const std::unique_ptr<Sock> sock{g_socket_factory(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
    if (!sock) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "natpmp: Could not create UDP socket: %s\n", PcpSockErrorText());
        return MappingError::NetworkFailure;
    }
    PcpSockAddr to{*dest};
    if (sock->Connect(to.get(), to.len) != 0) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "natpmp: Could not connect to gateway: %s\n", PcpSockErrorText());
        return MappingError::NetworkFailure;
    }
    sockaddr_in own{};
    socklen_t own_len{sizeof(own)};
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&own), &own_len) != 0 || own.sin_family != AF_INET) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "natpmp: Could not get sock name: %s\n", PcpSockErrorText());
        return MappingError::NetworkFailure;
    }
    const CNetAddr internal{own.sin_addr};

    // The external address first: the mapping answer carries only the external port.
    const std::array<uint8_t, NATPMP_GETEXTERNAL_REQUEST_SIZE> ext_request{NATPMP_VERSION, NATPMP_OP_GETEXTERNAL};
    const auto ext_answer{PCPSendRecv(*sock, "natpmp", ext_request, num_tries, timeout_per_try,
        [](std::span<const uint8_t> answer) {
            return NatpmpAnswerFits(answer, NATPMP_GETEXTERNAL_ANSWER_SIZE, NATPMP_OP_GETEXTERNAL);
        },
        interrupt)};
    if (!ext_answer) return MappingError::NetworkFailure;
    const uint16_t ext_result{PcpReadBE16(ext_answer->data() + 2)};
    if (ext_result != NATPMP_RESULT_SUCCESS) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "natpmp: Getting external address failed with result %s\n",
                      NATPMPResultText(ext_result));
        return MappingError::ProtocolFailure;
    }
    in_addr external_v4;
    std::memcpy(&external_v4, ext_answer->data() + 8, sizeof(external_v4));
    const CNetAddr external{external_v4};

    std::array<uint8_t, NATPMP_MAP_REQUEST_SIZE> map_request{};
    map_request[0] = NATPMP_VERSION;
    map_request[1] = NATPMP_OP_MAP_TCP;
    PcpWriteBE16(map_request.data() + 4, port);
    PcpWriteBE16(map_request.data() + 6, port);
    WriteBE32(map_request.data() + 8, lifetime);
    const auto map_answer{PCPSendRecv(*sock, "natpmp", map_request, num_tries, timeout_per_try,
        [port](std::span<const uint8_t> answer) {
            if (!NatpmpAnswerFits(answer, NATPMP_MAP_ANSWER_SIZE, NATPMP_OP_MAP_TCP)) return false;
            if (PcpReadBE16(answer.data() + 8) != port) {
                LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "natpmp: Response port doesn't match request\n");
                return false;
            }
            return true;
        },
        interrupt)};
    if (!map_answer) return MappingError::NetworkFailure;

    const uint16_t result{PcpReadBE16(map_answer->data() + 2)};
    PcpLogMappingResult(g_pcp_natpmp_refused_before, result == NATPMP_RESULT_NOT_AUTHORIZED,
                        result == NATPMP_RESULT_SUCCESS,
                        textformat::format("natpmp: Port mapping failed with result %s\n", NATPMPResultText(result)));
    if (result == NATPMP_RESULT_NO_RESOURCES) return MappingError::NoResources;
    if (result != NATPMP_RESULT_SUCCESS) return MappingError::ProtocolFailure;

    const uint16_t external_port{PcpReadBE16(map_answer->data() + 10)};
    const uint32_t granted{ReadBE32(map_answer->data() + 12)};
    return MappingResult{0, CService{internal, port}, CService{external, external_port}, granted};
}

MappingOutcome PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway, const CNetAddr& bind,
                                 uint16_t port, uint32_t lifetime, CThreadInterrupt& interrupt, int num_tries,
                                 std::chrono::milliseconds timeout_per_try)
{
    LogDebug(VNLog::NET, "pcp: Requesting port mapping for addr %s port %d from gateway %s\n", bind.AddressText(), port,
             gateway.AddressText());

    std::optional<PcpSockAddr> dest{PcpToSockAddr(CService{gateway, PCP_SERVER_PORT})};
    std::optional<PcpSockAddr> local{PcpToSockAddr(CService{bind, 0})};
    if (!dest || !local || dest->storage.ss_family != local->storage.ss_family) return MappingError::NetworkFailure;

    const std::unique_ptr<Sock> sock{g_socket_factory(dest->storage.ss_family, SOCK_DGRAM, IPPROTO_UDP)};
    if (!sock) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "pcp: Could not create UDP socket: %s\n", PcpSockErrorText());
        return MappingError::NetworkFailure;
    }
    if (sock->Bind(local->get(), local->len) != 0) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "pcp: Could not bind to address: %s\n", PcpSockErrorText());
        return MappingError::NetworkFailure;
    }
    if (sock->Connect(dest->get(), dest->len) != 0) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "pcp: Could not connect to gateway: %s\n", PcpSockErrorText());
        return MappingError::NetworkFailure;
    }
    PcpSockAddr own;
    if (sock->GetSockName(own.get(), &own.len) != 0) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "pcp: Could not get sock name: %s\n", PcpSockErrorText());
        return MappingError::NetworkFailure;
    }
    CService internal;
    if (!internal.FromSockAddr(own.get(), own.len)) return MappingError::NetworkFailure;
    LogDebug(VNLog::NET, "pcp: Internal address after connect: %s\n", internal.AddressText());

    std::array<uint8_t, PCP_MAP_REQUEST_SIZE> request{};
    request[0] = PCP_VERSION;
    request[1] = PCP_OP_MAP;
    WriteBE32(request.data() + 4, lifetime);
    if (!WrapAddressForPCP(std::span{request}.subspan<8, 16>(), internal)) return MappingError::NetworkFailure;
    std::copy(nonce.begin(), nonce.end(), request.begin() + PCP_MAP_NONCE_OFS);
    request[PCP_MAP_PROTOCOL_OFS] = PCP_PROTOCOL_TCP;
    PcpWriteBE16(request.data() + PCP_MAP_INTERNAL_PORT_OFS, port);
    PcpWriteBE16(request.data() + PCP_MAP_EXTERNAL_PORT_OFS, port);
    if (!WrapAddressForPCP(std::span{request}.subspan<PCP_MAP_EXTERNAL_ADDR_OFS, 16>(), bind)) {
        return MappingError::NetworkFailure;
    }

    const auto is_unsupp_version{[](std::span<const uint8_t> answer) {
        return answer.size() == NATPMP_UNSUPP_VERSION_ANSWER_SIZE && answer[0] == NATPMP_VERSION &&
               answer[3] == NATPMP_RESULT_UNSUPP_VERSION_LOW_BYTE;
    }};
    const auto answer{PCPSendRecv(*sock, "pcp", request, num_tries, timeout_per_try,
        [&](std::span<const uint8_t> a) {
            if (is_unsupp_version(a)) return true;
            if (a.size() < PCP_MAP_REQUEST_SIZE) {
                LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "pcp: Response too small\n");
                return false;
            }
            if (a[0] != PCP_VERSION || a[1] != (PCP_ANSWER_BIT | PCP_OP_MAP)) {
                LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "pcp: Response to wrong command\n");
                return false;
            }
            if (!std::equal(nonce.begin(), nonce.end(), a.begin() + PCP_MAP_NONCE_OFS)) {
                LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "pcp: Mapping nonce mismatch\n");
                return false;
            }
            if (a[PCP_MAP_PROTOCOL_OFS] != PCP_PROTOCOL_TCP || PcpReadBE16(a.data() + PCP_MAP_INTERNAL_PORT_OFS) != port) {
                LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "pcp: Response protocol or port doesn't match request\n");
                return false;
            }
            return true;
        },
        interrupt)};
    if (!answer) return MappingError::NetworkFailure;
    if (is_unsupp_version(*answer)) return MappingError::UnsupportedVersion;

    const uint8_t result{(*answer)[3]};
    PcpLogMappingResult(g_pcp_pcp_refused_before, result == PCP_RESULT_NOT_AUTHORIZED, result == PCP_RESULT_SUCCESS,
                        textformat::format("pcp: Mapping failed with result %s\n", PCPResultText(result)));
    if (result == PCP_RESULT_NO_RESOURCES) return MappingError::NoResources;
    if (result != PCP_RESULT_SUCCESS) return MappingError::ProtocolFailure;

    const uint32_t granted{ReadBE32(answer->data() + 4)};
    const uint16_t external_port{PcpReadBE16(answer->data() + PCP_MAP_EXTERNAL_PORT_OFS)};
    const CNetAddr external{PcpUnwrapAddress(std::span{*answer}.subspan(PCP_MAP_EXTERNAL_ADDR_OFS, 16))};
    return MappingResult{PCP_VERSION, CService{internal, port}, CService{external, external_port}, granted};
}
