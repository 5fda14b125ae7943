#include <netaddress.h>

#include <crypto/sha256.h>
#include <textformat.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include <netinet/in.h>

bool HasAddressPrefix(std::span<const uint8_t> addr, const std::array<uint8_t, 6>& prefix)
{
    return addr.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), addr.begin());
}

CNetAddr::CNetAddr(const in_addr& ipv4) : m_addr(ADDR_IPV4_SIZE, 0), m_net{NET_IPV4}
{
    std::memcpy(m_addr.data(), &ipv4, ADDR_IPV4_SIZE);
}

CNetAddr::CNetAddr(const in6_addr& ipv6, uint32_t scope)
{
    SetFromLegacyIPv6(std::span{reinterpret_cast<const uint8_t*>(&ipv6), ADDR_IPV6_SIZE});
    m_scope_id = scope;
}

void CNetAddr::SetFromLegacyIPv6(std::span<const uint8_t> ipv6)
{
    assert(ipv6.size() == ADDR_IPV6_SIZE);
    if (std::equal(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), ipv6.begin())) {
        m_net = NET_IPV4;
        m_addr.assign(ipv6.begin() + IPV4_IN_IPV6_PREFIX.size(), ipv6.end());
    } else if (HasAddressPrefix(ipv6, ONION_IN_IPV6_PREFIX)) {
        m_net = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0);
    } else if (HasAddressPrefix(ipv6, INTERNAL_IN_IPV6_PREFIX)) {
        m_net = NET_INTERNAL;
        m_addr.assign(ipv6.begin() + INTERNAL_IN_IPV6_PREFIX.size(), ipv6.end());
    } else {
        m_net = NET_IPV6;
        m_addr.assign(ipv6.begin(), ipv6.end());
    }
}

bool CNetAddr::SetInternalName(const std::string& name)
{
    if (name.empty()) return false;
    uint8_t digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const uint8_t*>(name.data()), name.size()).Finalize(digest);
    m_net = NET_INTERNAL;
    m_addr.assign(digest, digest + ADDR_INTERNAL_SIZE);
    return true;
}

bool CNetAddr::IsIPv6DocumentationRange() const
{
    return IsIPv6() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x0d && m_addr[3] == 0xb8;
}

bool CNetAddr::HasUsableBytes() const
{
    if (IsIPv6() && std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; })) return false;
    if (IsCJDNS() && m_addr[0] != 0xfc) return false;
    if (IsIPv6DocumentationRange()) return false;
    if (IsInternal()) return false;
    if (IsIPv4()) {
        const uint32_t value = (uint32_t{m_addr[0]} << 24) | (uint32_t{m_addr[1]} << 16) | (uint32_t{m_addr[2]} << 8) | m_addr[3];
        if (value == 0 || value == 0xffffffff) return false;
    }
    return true;
}

bool CNetAddr::FitsLegacyFormat() const { return IsIPv4() || IsIPv6() || IsInternal(); }

uint8_t CNetAddr::Bip155NetworkId() const
{
    switch (m_net) {
    case NET_IPV4: return 1;
    case NET_IPV6: return 2;
    case NET_ONION: return 4;
    case NET_I2P: return 5;
    case NET_CJDNS: return 6;
    default: Assert(false);
    }
    return 0; // not reached
}

std::array<uint8_t, 16> CNetAddr::ToLegacy16Bytes() const
{
    std::array<uint8_t, 16> out{};
    switch (m_net) {
    case NET_IPV4:
        std::copy(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), out.begin());
        std::copy(m_addr.begin(), m_addr.end(), out.begin() + IPV4_IN_IPV6_PREFIX.size());
        break;
    case NET_IPV6:
        Assert(m_addr.size() == sizeof(out));
        std::copy(m_addr.begin(), m_addr.end(), out.begin());
        break;
    case NET_INTERNAL:
        std::copy(INTERNAL_IN_IPV6_PREFIX.begin(), INTERNAL_IN_IPV6_PREFIX.end(), out.begin());
        std::copy(m_addr.begin(), m_addr.end(), out.begin() + INTERNAL_IN_IPV6_PREFIX.size());
        break;
    default:
        break; // onion, I2P and CJDNS have no legacy form
    }
    return out;
}

bool operator<(const CNetAddr& a, const CNetAddr& b)
{
    if (a.m_net != b.m_net) return a.m_net < b.m_net;
    if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() < b.m_addr.size();
    return std::lexicographical_compare(a.m_addr.begin(), a.m_addr.end(), b.m_addr.begin(), b.m_addr.end());
}

void CNetAddr::CheckBip155Length(uint64_t length)
{
    if (length > MAX_BIP155_ADDRESS_LENGTH) {
        throw SerializationFailure(textformat::format("Address too long: %u > %u", length, MAX_BIP155_ADDRESS_LENGTH));
    }
}

bool CNetAddr::SetNetworkFromBip155Id(uint8_t bip155_id, uint64_t length)
{
    struct Known {
        uint8_t id;
        Network net;
        size_t size;
        const char* name;
    };
    static constexpr Known KNOWN[]{
        {1, NET_IPV4, ADDR_IPV4_SIZE, "IPv4"},   {2, NET_IPV6, ADDR_IPV6_SIZE, "IPv6"},
        {4, NET_ONION, ADDR_TORV3_SIZE, "TORv3"}, {5, NET_I2P, ADDR_I2P_SIZE, "I2P"},
        {6, NET_CJDNS, ADDR_CJDNS_SIZE, "CJDNS"},
    };
    for (const Known& known : KNOWN) {
        if (known.id != bip155_id) continue;
        if (length != known.size) {
            throw SerializationFailure(textformat::format("BIP155 %s address with length %u (should be %u)", known.name,
                                                          length, known.size));
        }
        m_net = known.net;
        return true;
    }
    return false; // 0, the retired Tor version 2 id 3, and 7 to 255
}

bool CNetAddr::IsUnacceptedV2Form()
{
    if (!IsIPv6()) return false;
    if (HasAddressPrefix(Bytes(), INTERNAL_IN_IPV6_PREFIX)) {
        m_net = NET_INTERNAL;
        m_addr.erase(m_addr.begin(), m_addr.begin() + INTERNAL_IN_IPV6_PREFIX.size());
        return false;
    }
    // These forms exist only for the legacy encoding.
    return std::equal(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), m_addr.begin()) ||
           HasAddressPrefix(Bytes(), ONION_IN_IPV6_PREFIX);
}

CNetAddr::Encoding CAddress::DiskEncoding(uint32_t version, Encoding wanted)
{
    const uint32_t high = version & ~DISK_VERSION_IGNORE_MASK;
    if (high == 0) return Encoding::V1;
    if (high == DISK_VERSION_ADDRV2 && wanted == Encoding::V2) return Encoding::V2;
    ThrowSerializeError("Unsupported CAddress disk format version");
}
