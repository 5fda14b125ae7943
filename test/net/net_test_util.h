// Address literals for the network tests.

#ifndef ORRINDEL_TEST_NET_NET_TEST_UTIL_H
#define ORRINDEL_TEST_NET_NET_TEST_UTIL_H

#include <netaddress.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace net_test {

inline CNetAddr V4(const std::string& text)
{
    in_addr addr{};
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &addr), 1) << text;
    return CNetAddr{addr};
}

/** An IPv6 literal decoded as the socket layer would (IPv4-mapped becomes IPv4). */
inline CNetAddr V6(const std::string& text, uint32_t scope = 0)
{
    in6_addr addr{};
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &addr), 1) << text;
    return CNetAddr{addr, scope};
}

/** The same bytes as an IPv6 literal, but on the CJDNS network. */
inline CNetAddr Cjdns(const std::string& text)
{
    CNetAddr addr = V6(text);
    EXPECT_TRUE(addr.ReclassifyIPv6AsCJDNS()) << text;
    return addr;
}

inline CNetAddr Named(const std::string& name)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetFromSpecialName(name)) << name;
    return addr;
}

// Valid version 3 onion and I2P names.
inline const std::string ONION_NAME{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};
inline const std::string I2P_NAME{"ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p"};

} // namespace net_test

#endif // ORRINDEL_TEST_NET_NET_TEST_UTIL_H
