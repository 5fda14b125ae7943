/*
 * Keeps the node's listening port mapped on the local gateway from one background thread.
 * StartPortMapping writes the wanted protocols into a mask, and DispatchPortMapping compares it
 * with the protocol now running to start, stop or interrupt the thread. The loop prefers PCP and
 * falls back to UPnP; a pass renews its mapping until a renewal fails or a sleep is interrupted.
 * Hooks must be set before the thread starts, and shutting down takes InterruptPortMapping
 * followed by StopPortMapping.
 */
#include <mapport.h>

#include <clientversion.h>
#include <common/netif.h>
#include <common/pcp.h>
#include <logging.h>
#include <netbase.h>
#include <random.h>
#include <textformat.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <thread>

#include <netinet/in.h>

namespace {

// PCP asks for twice the renewal period, so that one missed renewal does not lose the mapping.
constexpr uint32_t PORT_MAPPING_PCP_LIFETIME{2 * 20 * 60};
// Both sides are 2400 seconds; changing the period in the header without the lifetime here stops
// the build.
static_assert(std::chrono::seconds{PORT_MAPPING_PCP_LIFETIME} == 2 * PORT_MAPPING_REANNOUNCE_PERIOD);
constexpr int PORT_MAPPING_PCP_TRIES{3};
constexpr std::chrono::milliseconds PORT_MAPPING_PCP_TIMEOUT{1000};
// A shorter lifetime would have the thread renew more often than the gateway can be asked sensibly.
constexpr uint32_t PORT_MAPPING_MIN_LIFETIME{30};

// Mask of the wanted protocols, written by the control functions and read again by the thread on
// each round of its loop.
std::atomic<uint32_t> g_mapport_enabled{0};
// Bit of the protocol whose pass is running, written by the thread alone; 0 while it waits to
// retry or has ended.
std::atomic<int> g_mapport_active{0};
// Stays joinable after its function returns, until StopPortMapping joins it. No lock guards it, so
// the control functions must not run concurrently.
std::thread g_mapport_thread;
CThreadInterrupt g_mapport_interrupt;
// Read by the thread without a lock. listen_port is required; the other functions may be left
// unset.
PortMappingHooks g_mapport_hooks;

constexpr uint32_t MapportBit(PortMapProtocol p) { return static_cast<uint32_t>(p); }

bool MapportSleep(std::chrono::milliseconds duration)
{
    return g_mapport_hooks.sleep ? g_mapport_hooks.sleep(duration) : PortMappingInterruptibleSleep(duration);
}

// Asks the discover hook on each call, so a changed setting takes effect at the next PCP renewal.
void MapportAddressFound(const CService& service)
{
    if (g_mapport_hooks.discover && g_mapport_hooks.discover() && g_mapport_hooks.address_found) {
        g_mapport_hooks.address_found(service);
    }
}

std::optional<CNetAddr> MapportGateway(Network net)
{
    return g_mapport_hooks.default_gateway ? g_mapport_hooks.default_gateway(net) : QueryDefaultGateway(net);
}

/** The sleep before renewing a mapping granted for `lifetime` seconds: a random point in the first
 *  half to five eighths of it, so that renewals come well before the mapping runs out. */
std::chrono::milliseconds MapportRenewalDelay(uint32_t lifetime)
{
    // For 2400 seconds, half is 1200 and the spread is (1500 - 1200) * 1000 = 300000 ms, so the
    // sleep lies between 20 and 25 minutes.
    const int64_t half{lifetime / 2};
    const int64_t spread_ms{((int64_t{lifetime} * 5) / 8 - half) * 1000};
    FastRandomContext rng;
    return std::chrono::seconds{half} + std::chrono::milliseconds{spread_ms > 0 ? rng.NextBelow(spread_ms) : 0};
}

// Returns true when the last round got a mapping and its sleep was interrupted, which sends the
// loop straight back to reading the mask; false lets it try UPnP. Mappings are not withdrawn on
// return and lapse with their lifetime.
bool ProcessPCP()
{
    // One nonce serves the whole pass: PCP matches a renewal to its existing mapping by the nonce,
    // so it must not change between rounds.
    PCPMappingNonce nonce;
    GetRandomBytes(nonce);
    const uint16_t port{g_mapport_hooks.listen_port()};
    bool success{false};
    do {
        // Starts each round at the requested value and shrinks to the shortest grant, so the
        // earliest expiry sets the pace: grants of 2400 and 600 seconds give a sleep of 300 to 375
        // seconds.
        uint32_t lifetime{PORT_MAPPING_PCP_LIFETIME};
        bool no_resources{false};
        success = false;
        const auto handle{[&](const MappingOutcome& outcome) {
            if (const auto* mapping{std::get_if<MappingResult>(&outcome)}) {
                LogPrintLevel(VNLog::NET, VNLog::Level::Info, "portmap: Added mapping %s\n", mapping->ToString());
                MapportAddressFound(mapping->external_endpoint);
                success = true;
                lifetime = std::min(lifetime, mapping->lifetime_seconds);
            } else if (std::get<MappingError>(outcome) == MappingError::NoResources) {
                no_resources = true;
            }
        }};

        if (const std::optional<CNetAddr> gateway4{MapportGateway(NET_IPV4)}) {
            LogDebug(VNLog::NET, "portmap: gateway [IPv4]: %s\n", gateway4->AddressText());
            in_addr any{};
            any.s_addr = htonl(INADDR_ANY);
            MappingOutcome outcome{PCPRequestPortMap(nonce, *gateway4, CNetAddr{any}, port, PORT_MAPPING_PCP_LIFETIME,
                                                     g_mapport_interrupt, PORT_MAPPING_PCP_TRIES,
                                                     PORT_MAPPING_PCP_TIMEOUT)};
            // Points into outcome, so it must not be used once the NAT-PMP result has been
            // assigned there.
            const auto* error{std::get_if<MappingError>(&outcome)};
            if (error && *error == MappingError::UnsupportedVersion) {
                LogDebug(VNLog::NET, "portmap: Got unsupported PCP version response, falling back to NAT-PMP\n");
                outcome = NATPMPRequestPortMap(*gateway4, port, PORT_MAPPING_PCP_LIFETIME, g_mapport_interrupt,
                                               PORT_MAPPING_PCP_TRIES, PORT_MAPPING_PCP_TIMEOUT);
            }
            handle(outcome);
        } else {
            LogDebug(VNLog::NET, "portmap: Could not determine IPv4 default gateway\n");
        }

        if (const std::optional<CNetAddr> gateway6{MapportGateway(NET_IPV6)}) {
            LogDebug(VNLog::NET, "portmap: gateway [IPv6]: %s\n", gateway6->AddressText());
            const std::vector<CNetAddr> locals{g_mapport_hooks.local_addresses ? g_mapport_hooks.local_addresses()
                                                                               : ListLocalAddresses()};
            for (const CNetAddr& addr : locals) {
                if (!addr.IsPubliclyRoutable() || !addr.IsIPv6()) continue;
                // IPv6 has no NAT-PMP: each routable address asks for its own pinhole.
                handle(PCPRequestPortMap(nonce, *gateway6, addr, port, PORT_MAPPING_PCP_LIFETIME, g_mapport_interrupt,
                                         PORT_MAPPING_PCP_TRIES, PORT_MAPPING_PCP_TIMEOUT));
            }
        } else {
            LogDebug(VNLog::NET, "portmap: Could not determine IPv6 default gateway\n");
        }

        // Reported even when another address got its mapping.
        if (no_resources) {
            LogPrintLevel(VNLog::NET, VNLog::Level::Warning,
                          "portmap: At least one mapping failed because of a NO_RESOURCES error. This usually indicates "
                          "that the port is already used on the router. If this is the only instance of vellnor running "
                          "on the network, this will resolve itself automatically. Otherwise, you might want to choose a "
                          "different P2P port to prevent this conflict.\n");
        }
        // Without a grant, lifetime is still 2400, so this catches a granted value such as 20. It
        // returns false although a mapping was made.
        if (lifetime < PORT_MAPPING_MIN_LIFETIME) {
            LogPrintLevel(VNLog::NET, VNLog::Level::Warning,
                          "portmap: Got impossibly short mapping lifetime of %d seconds\n", lifetime);
            return false;
        }
        if (!success) break;
        if (!MapportSleep(MapportRenewalDelay(lifetime))) break;
    } while (true);
    return success;
}

bool ProcessUpnp()
{
    const uint16_t port{g_mapport_hooks.listen_port()};
    const std::string port_text{textformat::format("%u", port)};
    std::unique_ptr<UpnpGateway> gateway{g_mapport_hooks.find_upnp_gateway ? g_mapport_hooks.find_upnp_gateway()
                                                                           : FindUpnpGateway()};
    if (!gateway) {
        LogInfo("No valid UPnP IGDs found\n");
        return false;
    }

    // A failure in this block costs the address announcement; the port mapping below is tried all
    // the same.
    if (g_mapport_hooks.discover && g_mapport_hooks.discover()) {
        std::string external;
        const int r{gateway->GetExternalIPAddress(external)};
        if (r != 0) {
            LogInfo("UPnP: GetExternalIPAddress() returned %d\n", r);
        } else if (external.empty()) {
            LogInfo("UPnP: GetExternalIPAddress failed.\n");
        } else if (const std::optional<CNetAddr> addr{ResolveHost(external, false, g_name_lookup)}) {
            LogInfo("UPnP: ExternalIPAddress = %s\n", addr->AddressText());
            MapportAddressFound(CService{*addr, port});
        }
    }

    const std::string description{"Orrindel " + FullVersionString()};
    bool mapped{false};
    do {
        // A refused renewal clears mapped, so the pass counts as failed even if earlier rounds
        // succeeded.
        const int r{gateway->AddPortMapping(port_text, port_text, gateway->LanAddress(), description)};
        if (r != 0) {
            LogInfo("AddPortMapping(%s, %s, %s) failed with code %d (%s)\n", port_text, port_text,
                    gateway->LanAddress(), r, gateway->ErrorText(r));
            mapped = false;
            break;
        }
        LogInfo("UPnP Port Mapping successful.\n");
        mapped = true;
    } while (MapportSleep(PORT_MAPPING_REANNOUNCE_PERIOD));
    // The interrupt may have come to switch protocols: the next pass must run normally.
    g_mapport_interrupt.Reset();

    // Reached after a refusal as well as an interrupt. The mapping was requested without an
    // expiry, so it could otherwise outlive the node.
    const int r{gateway->DeletePortMapping(port_text)};
    LogInfo("UPNP_DeletePortMapping() returned: %d\n", r);
    return mapped;
}

void PortMappingLoop()
{
    while (true) {
        if (g_mapport_enabled & MapportBit(PortMapProtocol::Pcp)) {
            g_mapport_active = int(MapportBit(PortMapProtocol::Pcp));
            if (ProcessPCP()) continue;
        }
        if (g_mapport_enabled & MapportBit(PortMapProtocol::Upnp)) {
            g_mapport_active = int(MapportBit(PortMapProtocol::Upnp));
            if (ProcessUpnp()) continue;
        }
        g_mapport_active = 0;
        // The emptied mask ends the thread even after ProcessUpnp has reset the interrupt.
        if (g_mapport_enabled == 0) return;
        if (!MapportSleep(PORT_MAPPING_RETRY_PERIOD)) return;
    }
}

void PortMappingThreadStart()
{
    // The active value is also 0 while a running thread waits to retry. Assigning a new thread
    // over a joinable one would terminate the process.
    if (g_mapport_thread.joinable()) return;
    // An interrupt left set would cut short the new thread's first sleep.
    assert(!g_mapport_interrupt);
    assert(g_mapport_hooks.listen_port);
    g_mapport_thread = std::thread{[] { util::TraceThread("mapport", PortMappingLoop); }};
}

void DispatchPortMapping()
{
    // Both values are read once, so the cases below judge one snapshot while the thread may be
    // changing the active protocol.
    const uint32_t enabled{g_mapport_enabled};
    const int active{g_mapport_active};
    if (active == 0 && enabled == 0) return;
    if (active == 0) {
        PortMappingThreadStart();
        return;
    }
    if (enabled == 0) {
        InterruptPortMapping();
        StopPortMapping();
        return;
    }
    // Adding a second protocol does not disturb the running pass; the thread considers it when
    // that pass ends.
    if (enabled & uint32_t(active)) return;
    // The running protocol was switched off while another stays on: end its pass.
    assert(g_mapport_thread.joinable());
    g_mapport_interrupt.Interrupt();
}

/** The UPnP library's records of one gateway. */
class MiniupnpcGateway final : public UpnpGateway
{
public:
    // Takes ownership of the device list and of the strings inside urls. The struct copy shares
    // those strings, so the caller must not free them.
    MiniupnpcGateway(UPNPDev* devices, const UPNPUrls& urls, const IGDdatas& data, std::string lan_address)
        : m_devices{devices}, m_urls{urls}, m_data{data}, m_lan_address{std::move(lan_address)}
    {
    }
    ~MiniupnpcGateway() override
    {
        freeUPNPDevlist(m_devices);
        FreeUPNPUrls(&m_urls);
    }
    // A copy would free the same list and strings a second time.
    MiniupnpcGateway(const MiniupnpcGateway&) = delete;
    MiniupnpcGateway& operator=(const MiniupnpcGateway&) = delete;

    std::string LanAddress() const override { return m_lan_address; }
    int GetExternalIPAddress(std::string& address) override
    {
        // The zeroed buffer yields an empty address when the library writes nothing, a case
        // ProcessUpnp reports separately.
        char text[40]{};
        const int r{UPNP_GetExternalIPAddress(m_urls.controlURL, m_data.first.servicetype, text)};
        text[sizeof(text) - 1] = '\0';
        address = text;
        return r;
    }
    int AddPortMapping(const std::string& external_port, const std::string& internal_port,
                       const std::string& internal_client, const std::string& description) override
    {
        // The null remote host admits any sender, and the final "0" is the lease duration, meaning
        // no expiry.
        return UPNP_AddPortMapping(m_urls.controlURL, m_data.first.servicetype, external_port.c_str(),
                                   internal_port.c_str(), internal_client.c_str(), description.c_str(), "TCP",
                                   nullptr, "0");
    }
    int DeletePortMapping(const std::string& external_port) override
    {
        return UPNP_DeletePortMapping(m_urls.controlURL, m_data.first.servicetype, external_port.c_str(), "TCP",
                                      nullptr);
    }
    std::string ErrorText(int code) const override
    {
        // The library has no text for codes it does not know and returns null for them.
        const char* text{strupnperror(code)};
        return text ? text : "UnknownError";
    }

private:
    UPNPDev* m_devices;
    UPNPUrls m_urls;
    IGDdatas m_data;
    std::string m_lan_address;
};

} // namespace

bool PortMappingInterruptibleSleep(std::chrono::milliseconds duration)
{
    return g_mapport_interrupt.SleepFor(duration);
}

void SetPortMappingHooks(PortMappingHooks hooks)
{
    assert(!g_mapport_thread.joinable());
    g_mapport_hooks = std::move(hooks);
}

std::unique_ptr<UpnpGateway> FindUpnpGateway()
{
    int error{0};
    UPNPDev* devices{upnpDiscover(2000, nullptr, nullptr, 0, 0, 2, &error)};
    UPNPUrls urls{};
    IGDdatas data{};
    char lan_address[64]{};
    const int r{UPNP_GetValidIGD(devices, &urls, &data, lan_address, sizeof(lan_address))};
    // Only 1, a connected gateway, is accepted. Other nonzero results have filled urls, which must
    // then be freed along with the list.
    if (r != 1) {
        freeUPNPDevlist(devices);
        if (r != 0) FreeUPNPUrls(&urls);
        return nullptr;
    }
    lan_address[sizeof(lan_address) - 1] = '\0';
    return std::make_unique<MiniupnpcGateway>(devices, urls, data, lan_address);
}

void StartPortMapping(bool use_upnp, bool use_pcp)
{
    const auto set{[](PortMapProtocol p, bool on) {
        if (on) {
            g_mapport_enabled |= MapportBit(p);
        } else {
            g_mapport_enabled &= ~MapportBit(p);
        }
    }};
    set(PortMapProtocol::Upnp, use_upnp);
    set(PortMapProtocol::Pcp, use_pcp);
    // Called after both bits are written, so a switch between protocols is not taken for a stop.
    DispatchPortMapping();
}

void InterruptPortMapping()
{
    // Cleared before the wake-up, so that the woken thread finds an empty mask and does not begin
    // another pass.
    g_mapport_enabled = 0;
    // Without a thread the interrupt stays unset, as PortMappingThreadStart asserts.
    if (g_mapport_thread.joinable()) g_mapport_interrupt.Interrupt();
}

void StopPortMapping()
{
    if (!g_mapport_thread.joinable()) return;
    // Waits for the loop to return, so InterruptPortMapping must come first or this can block
    // through further passes.
    g_mapport_thread.join();
    g_mapport_interrupt.Reset();
}

bool IsPortMappingEnabled(PortMapProtocol protocol)
{
    // Tells what is wanted, not whether a mapping currently exists.
    return (g_mapport_enabled & MapportBit(protocol)) != 0;
}
