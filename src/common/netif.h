// The host's own network position: the addresses it is known by, and the router its default
// route goes through (where PCP and NAT-PMP requests are sent). Free functions without state.

#ifndef ORRINDEL_COMMON_NETIF_H
#define ORRINDEL_COMMON_NETIF_H

#include <netaddress.h>

#include <optional>
#include <string_view>
#include <vector>

/** The addresses that name resolution gives for the host's own name, in the resolver's order;
 *  empty when the name cannot be had or resolved. Not a walk over the interfaces. */
std::vector<CNetAddr> ListLocalAddresses();

/** The next hop of the default route for NET_IPV4 or NET_IPV6 (an IPv6 gateway carries the
 *  route's interface as its scope); nothing for other networks, when there is no default route or
 *  when it has no gateway. Reads /proc/net/route or /proc/net/ipv6_route. */
std::optional<CNetAddr> QueryDefaultGateway(Network network);

/** The default IPv4 gateway in the text of /proc/net/route: the first up route to 0.0.0.0/0 with a
 *  non-zero gateway. */
std::optional<CNetAddr> ParseIPv4DefaultGateway(std::string_view route_text);

/** The same for /proc/net/ipv6_route (a route to ::/0); the interface name gives the scope through
 *  `if_index`, normally if_nametoindex. */
std::optional<CNetAddr> ParseIPv6DefaultGateway(std::string_view route_text,
                                                unsigned (*if_index)(const char* name));

#endif // ORRINDEL_COMMON_NETIF_H
