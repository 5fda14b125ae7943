// Network groups: the unit by which the node spreads its peers and stored addresses, so that one
// operator or provider cannot surround it. From the AS map when one is loaded, else from fixed
// address prefixes.

#ifndef ORRINDEL_NETGROUP_H
#define ORRINDEL_NETGROUP_H

#include <netaddress.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

/**
 * Computes network groups and AS numbers over an AS map fixed at construction (possibly empty).
 * One per node, shared by reference; every method is const and safe from any thread.
 */
class NetGroupManager
{
    const std::vector<bool> m_asmap; // the validated AS map program; empty for none

public:
    /** `asmap` must have passed ValidateAsmap for 128 input bits, or be empty. */
    explicit NetGroupManager(std::vector<bool> asmap) : m_asmap{std::move(asmap)} {}
    NetGroupManager(const NetGroupManager&) = delete;
    NetGroupManager& operator=(const NetGroupManager&) = delete;

    bool HasAsmap() const { return !m_asmap.empty(); }

    /** The map's version: double SHA-256 of the CompactSize bit count and one byte per bit; all
     *  zero for no map. */
    uint256 AsmapChecksum() const;

    /** The AS number of an IPv4 or IPv6 address (one carrying IPv4 maps as that IPv4 address);
     *  0 for none, for other networks, and without a map. */
    uint32_t MappedAS(const CNetAddr& address) const;

    /** [2, AS number little-endian] when the map gives one; else the grouping network and the
     *  address's prefix: a /16 for IPv4, /32 for IPv6 (/36 in the tunnel-broker range), 4 bits
     *  for onion and I2P, 12 for CJDNS, the name bytes for internal, nothing when unroutable. */
    std::vector<unsigned char> NetGroup(const CNetAddr& address) const;

    /** Logs how many of the addresses map to how many distinct AS numbers, and how many to none. */
    void ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const;
};

#endif // ORRINDEL_NETGROUP_H
