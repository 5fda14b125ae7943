#include <netgroup.h>

#include <hash.h>
#include <logging.h>
#include <serialize.h>
#include <util/asmap.h>
#include <util/check.h>

#include <array>
#include <cassert>
#include <set>

uint256 NetGroupManager::AsmapChecksum() const
{
    if (m_asmap.empty()) return {};
    HashWriter hasher;
    WriteCompactSize(hasher, m_asmap.size());
    for (const bool bit : m_asmap) hasher << uint8_t{bit};
    return hasher.GetHash();
}

namespace netgroup {
namespace {

/** The AS number of an address whose grouping network is `net`, computed once by the caller. */
uint32_t MappedASOf(const std::vector<bool>& asmap, const CNetAddr& address, Network net)
{
    if (asmap.empty() || (net != NET_IPV4 && net != NET_IPV6)) return 0;
    std::array<bool, 128> ip_bits;
    // Routable addresses group as IPv4 exactly when they carry an IPv4 address.
    if (net == NET_IPV4) {
        for (size_t byte = 0; byte < IPV4_IN_IPV6_PREFIX.size(); ++byte) {
            for (int bit = 0; bit < 8; ++bit) ip_bits[byte * 8 + bit] = (IPV4_IN_IPV6_PREFIX[byte] >> (7 - bit)) & 1;
        }
        const uint32_t ipv4 = address.EmbeddedIPv4();
        for (int bit = 0; bit < 32; ++bit) ip_bits[96 + bit] = (ipv4 >> (31 - bit)) & 1;
    } else {
        Assert(address.IsIPv6());
        const std::span<const uint8_t> bytes = address.Bytes();
        for (size_t byte = 0; byte < ADDR_IPV6_SIZE; ++byte) {
            for (int bit = 0; bit < 8; ++bit) ip_bits[byte * 8 + bit] = (bytes[byte] >> (7 - bit)) & 1;
        }
    }
    return AsmapLookup(asmap, ip_bits);
}

} // namespace
} // namespace netgroup

uint32_t NetGroupManager::MappedAS(const CNetAddr& address) const
{
    return netgroup::MappedASOf(m_asmap, address, address.GroupingNetwork());
}

std::vector<unsigned char> NetGroupManager::NetGroup(const CNetAddr& address) const
{
    // The grouping network decides most rules below: NET_UNROUTABLE for an address that is not
    // publicly routable (nor internal), NET_IPV4 for a routable one that carries an IPv4 address.
    const Network net = address.GroupingNetwork();
    if (const uint32_t asn = netgroup::MappedASOf(m_asmap, address, net); asn != 0) {
        // Both IP networks share one namespace of AS numbers.
        return {static_cast<unsigned char>(NET_IPV6), static_cast<unsigned char>(asn & 0xff),
                static_cast<unsigned char>((asn >> 8) & 0xff), static_cast<unsigned char>((asn >> 16) & 0xff),
                static_cast<unsigned char>((asn >> 24) & 0xff)};
    }

    std::vector<unsigned char> group;
    group.reserve(6);
    group.push_back(static_cast<unsigned char>(net));
    size_t start_byte = 0;
    size_t num_bits = 0;
    if (address.IsLocalHost()) {
        // All local addresses form one group.
    } else if (address.IsInternal()) {
        start_byte = INTERNAL_IN_IPV6_PREFIX.size();
        num_bits = ADDR_INTERNAL_SIZE * 8;
    } else if (net == NET_UNROUTABLE) {
        // All unroutable addresses form one group.
    } else if (net == NET_IPV4) {
        const uint32_t ipv4 = address.EmbeddedIPv4();
        group.push_back(static_cast<unsigned char>((ipv4 >> 24) & 0xff));
        group.push_back(static_cast<unsigned char>((ipv4 >> 16) & 0xff));
        return group;
    } else if (address.IsTor() || address.IsI2P()) {
        num_bits = 4;
    } else if (address.IsCJDNS()) {
        // The first byte is always fc; the next 4 bits tell the owners apart.
        num_bits = 12;
    } else if (address.IsTunnelBrokerRange()) {
        // One provider hands out whole /36 blocks from here to its users.
        num_bits = 36;
    } else {
        num_bits = 32;
    }

    // AddressBytes without its copy: the legacy form for the networks that have one.
    std::array<uint8_t, 16> legacy;
    std::span<const uint8_t> addr_bytes = address.Bytes();
    if (address.FitsLegacyFormat()) {
        legacy = address.ToLegacy16Bytes();
        addr_bytes = legacy;
    }
    const size_t whole_bytes = num_bits / 8;
    Assert(start_byte + whole_bytes <= addr_bytes.size());
    group.insert(group.end(), addr_bytes.begin() + start_byte, addr_bytes.begin() + start_byte + whole_bytes);
    if (num_bits % 8 != 0) {
        const size_t num_bytes = start_byte + whole_bytes;
        assert(num_bytes < addr_bytes.size());
        group.push_back(addr_bytes[num_bytes] | ((1 << (8 - num_bits % 8)) - 1));
    }
    return group;
}

void NetGroupManager::ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const
{
    std::set<uint32_t> distinct;
    int unmapped = 0;
    for (const CNetAddr& addr : clearnet_addrs) {
        const uint32_t asn = MappedAS(addr);
        if (asn == 0) {
            ++unmapped;
        } else {
            distinct.insert(asn);
        }
    }
    LogInfo("ASMap Health Check: %i clearnet peers are mapped to %i ASNs with %i peers being unmapped\n",
            clearnet_addrs.size(), distinct.size(), unmapped);
}
