/*
 * Checks address, service and subnet values from literal text to printed form, socket structure
 * and back. Most tests walk a table: a helper builds the value, one loop runs the same
 * expectations on each row, and SCOPED_TRACE names the row that failed. The tests share no mutable
 * state, so they can run in any order. The early ones cover a bare address, later ones wrap it in
 * a port or a mask, and the last one feeds seeded random bytes through all three layers and checks
 * that the results agree with one another.
 */
#include <net/net_test_util.h>

#include <crypto/hex_base.h>
#include <netaddress.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using net_test::Cjdns;
using net_test::I2P_NAME;
using net_test::Named;
using net_test::ONION_NAME;
using net_test::V4;
using net_test::V6;

// The longest run of two or more zero groups becomes "::", and the first run wins a tie. In
// 2001:db8:0:0:1:0:0:1 both runs are two groups long, so the left one is shortened and the right
// one stays as "0:0". An IPv4-mapped address prints as plain dotted IPv4, and a scope is appended
// after "%".
TEST(NetAddressText, EveryNetworkAndTheIPv6Compression)
{
    // The stored bytes are derived from the name, so the expected text further down is computed
    // from Bytes() instead of being written out.
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("seed.example"));
    const struct {
        CNetAddr addr;
        std::string text;
    } cases[]{
        {CNetAddr{}, "::"},
        {V6("::1"), "::1"},
        {V6("1::"), "1::"},
        {V6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"}, // a tie: the first run is compressed
        {V6("0:0:1:0:0:0:1:0"), "0:0:1::1:0"},             // the longer run wins over the earlier one
        {V6("1:0:1:0:1:0:1:0"), "1:0:1:0:1:0:1:0"},        // single zero groups stay
        {V6("2001:0db8:00a0::0001"), "2001:db8:a0::1"},
        {V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {V6("::ffff:1.2.3.4"), "1.2.3.4"},
        {V6("::ffff:0:102:304"), "::ffff:0:102:304"}, // no dotted tail
        {V6("fe80::1", 3), "fe80::1%3"},
        {V4("0.0.0.0"), "0.0.0.0"},
        {V4("255.1.22.103"), "255.1.22.103"},
        {Cjdns("fc00::1"), "fc00::1"},
        {Named(ONION_NAME), ONION_NAME},
        {Named(I2P_NAME), I2P_NAME},
        {internal, EncodeBase32(internal.Bytes()) + ".internal"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.addr.AddressText(), c.text);
    // Sixteen base32 characters at 5 bits each hold 80 bits, which is ten bytes with no padding,
    // and ".internal" adds nine more. This pins the length, which the table row cannot do because
    // it encodes whatever Bytes() returns.
    EXPECT_EQ(internal.AddressText().size(), 16u + 9u);
}

TEST(NetAddressClass, UsableRoutableLocalAndDerivedNetworks)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("seed.example"));
    const struct {
        CNetAddr addr;
        bool usable, routable, local, unspecified;
        // The two networks differ just for IPv6 forms that carry an IPv4 address. 2002:c000:22d::1
        // is reached over IPv6 but grouped as IPv4, since it stands for 192.0.2.45. An internal
        // address keeps its own network in both columns although it is not routable.
        Network reachable, grouping;
    } cases[]{
        {CNetAddr{}, false, false, false, true, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("0.0.0.0"), false, false, true, true, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("255.255.255.255"), false, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("127.0.0.1"), true, false, true, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("0.1.2.3"), true, false, true, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("10.0.0.1"), true, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("100.64.0.1"), true, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("198.19.255.1"), true, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("169.254.1.1"), true, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("203.0.113.9"), true, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V4("8.8.8.8"), true, true, false, false, NET_IPV4, NET_IPV4},
        {V6("::1"), true, false, true, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V6("fc00::1"), true, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE}, // unique local
        {V6("fe80::1"), true, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V6("2001:10::1"), true, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V6("2001:20::1"), true, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V6("2001:db8::1"), false, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {V6("2001:470::1"), true, true, false, false, NET_IPV6, NET_IPV6},
        {V6("2002:c000:22d::1"), true, true, false, false, NET_IPV6, NET_IPV4},
        {V6("64:ff9b::102:304"), true, true, false, false, NET_IPV6, NET_IPV4},
        {V6("2001:0:4136:e378:8000:63bf:3fff:fdd2"), true, true, false, false, NET_IPV6, NET_IPV4},
        {Cjdns("fc00::1"), true, true, false, false, NET_CJDNS, NET_CJDNS},
        {Named(ONION_NAME), true, true, false, false, NET_ONION, NET_ONION},
        {Named(I2P_NAME), true, true, false, false, NET_I2P, NET_I2P},
        {internal, false, false, false, false, NET_INTERNAL, NET_INTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr.AddressText());
        EXPECT_EQ(c.addr.HasUsableBytes(), c.usable);
        EXPECT_EQ(c.addr.IsPubliclyRoutable(), c.routable);
        EXPECT_EQ(c.addr.IsLocalHost(), c.local);
        EXPECT_EQ(c.addr.IsUnspecified(), c.unspecified);
        EXPECT_EQ(c.addr.ReachableNetwork(), c.reachable);
        EXPECT_EQ(c.addr.GroupingNetwork(), c.grouping);
    }

    // CJDNS outside fc00::/8 is unusable; its bytes never count as an IPv6 range.
    CNetAddr fd = V6("fd00::1");
    // The first byte has to be 0xfc. fd00::1 lies in the same unique local block but starts with
    // 0xfd, so the conversion is refused.
    EXPECT_FALSE(fd.ReclassifyIPv6AsCJDNS());
    // As plain IPv6 these same bytes are unique local and unroutable, so the range test has to
    // look at the network as well as the bytes. Otherwise a CJDNS address would lose its
    // routability.
    EXPECT_FALSE(Cjdns("fc00::1").IsUniqueLocalRange());
    EXPECT_FALSE(V4("1.2.3.4").ReclassifyIPv6AsCJDNS());
}

TEST(NetAddressClass, SpecialRangeBoundaries)
{
    using Test = bool (CNetAddr::*)() const;
    const struct {
        // A pointer to a const member function lets one loop drive every predicate, so covering
        // another range takes one more row.
        Test test;
        CNetAddr inside, outside;
    } cases[]{
        {&CNetAddr::IsPrivateIPv4Range, V4("172.31.255.255"), V4("172.32.0.0")},
        {&CNetAddr::IsPrivateIPv4Range, V4("192.168.0.1"), V4("192.169.0.1")},
        {&CNetAddr::IsBenchmarkRange, V4("198.18.0.0"), V4("198.20.0.0")},
        {&CNetAddr::IsIPv4LinkLocalRange, V4("169.254.0.1"), V4("169.253.0.1")},
        {&CNetAddr::IsSharedAddressRange, V4("100.127.0.1"), V4("100.128.0.1")},
        {&CNetAddr::IsIPv4DocumentationRange, V4("198.51.100.1"), V4("198.51.101.1")},
        {&CNetAddr::IsIPv6DocumentationRange, V6("2001:db8:ffff::"), V6("2001:db9::")},
        {&CNetAddr::Is6to4Range, V6("2002::1"), V6("2003::1")},
        {&CNetAddr::IsNat64Range, V6("64:ff9b::1"), V6("64:ff9b:1::1")},
        {&CNetAddr::IsTeredoRange, V6("2001::1"), V6("2001:1::1")},
        {&CNetAddr::IsIPv6LinkLocalRange, V6("fe80::ffff"), V6("fe80:1::1")},
        {&CNetAddr::IsUniqueLocalRange, V6("fdff::1"), V6("fe00::1")},
        {&CNetAddr::IsIPv4TranslatedRange, V6("::ffff:0:1.2.3.4"), V6("::fffe:0:1.2.3.4")},
        {&CNetAddr::IsOrchidRange, V6("2001:1f::1"), V6("2001:20::1")},
        {&CNetAddr::IsOrchidV2Range, V6("2001:2f::1"), V6("2001:30::1")},
        {&CNetAddr::IsTunnelBrokerRange, V6("2001:470:ffff::1"), V6("2001:471::1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside.AddressText() + " / " + c.outside.AddressText());
        // The inner parentheses are required: a call binds more tightly than ".*", so without them
        // the expression would not compile.
        EXPECT_TRUE((c.inside.*c.test)());
        EXPECT_FALSE((c.outside.*c.test)());
    }
}

// Reads the IPv4 address back out of the forms that carry one. Teredo keeps it inverted in the
// last four bytes: 3fff:fdd2 with every bit flipped is c000:022d, or 192.0.2.45. The 6to4 row
// holds the same address uninverted right after its 2002 prefix, so both rows expect the same
// number.
TEST(NetAddressClass, CarriedIPv4Addresses)
{
    const struct {
        CNetAddr addr;
        uint32_t ipv4;
    } cases[]{
        {V4("1.2.3.4"), 0x01020304},
        {V6("2001:0:4136:e378:8000:63bf:3fff:fdd2"), 0xc000022d}, // Teredo: inverted, 192.0.2.45
        {V6("2002:c000:22d::1"), 0xc000022d},                     // 6to4: bytes 2-5
        {V6("64:ff9b::102:304"), 0x01020304},                     // NAT64
        {V6("::ffff:0:1.2.3.4"), 0x01020304},                     // IPv4-translated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr.AddressText());
        // ASSERT stops here on failure, because EmbeddedIPv4() has a meaning only once
        // EmbedsIPv4() has returned true.
        ASSERT_TRUE(c.addr.EmbedsIPv4());
        EXPECT_EQ(c.addr.EmbeddedIPv4(), c.ipv4);
    }
    EXPECT_FALSE(V4("10.0.0.1").EmbedsIPv4()); // not routable
    // This one is routable IPv6, yet its prefix is none of the translation or tunnel forms, so
    // there is no IPv4 address to extract.
    EXPECT_FALSE(V6("2001:470::1").EmbedsIPv4());
    EXPECT_FALSE(Named(ONION_NAME).EmbedsIPv4());
}

// The score rates one of our addresses as seen from a partner, higher being better, and it is not
// symmetric: ipv4 seen from ipv6 scores 4, but ipv6 seen from ipv4 scores 1. Tunnels lower the
// result, so ipv6 to ipv6 is 5, the 6to4 address to ipv6 is 3 and Teredo to ipv6 is 2. Two ends on
// the same privacy network or on CJDNS reach 6.
TEST(NetAddressClass, ReachabilityScores)
{
    // `other` is a private address and so has no routable network. As our own address it scores 0
    // from any partner in the table; as the partner it still lets ipv4 score 4 and onion score 6,
    // while i2p falls to 1.
    const CNetAddr ipv4 = V4("8.8.8.8"), ipv6 = V6("2a01::1"), tunnelled = V6("2002:c000:22d::1"),
                   teredo = V6("2001:0:4136:e378:8000:63bf:3fff:fdd2"), onion = Named(ONION_NAME),
                   i2p = Named(I2P_NAME), cjdns = Cjdns("fc00::1"), other = V4("10.0.0.1");
    const struct {
        CNetAddr ours, partner;
        int score;
    } cases[]{
        {ipv4, ipv4, 4}, {ipv4, ipv6, 4},     {ipv4, onion, 4},     {ipv4, teredo, 4},  {ipv4, other, 4},
        {ipv4, i2p, 1},  {ipv4, cjdns, 1},    {ipv6, ipv6, 5},      {tunnelled, ipv6, 3}, {ipv6, teredo, 3},
        {ipv6, other, 3}, {ipv6, ipv4, 1},    {teredo, ipv6, 2},    {teredo, teredo, 2}, {teredo, ipv4, 1},
        {onion, onion, 6}, {onion, other, 6}, {onion, ipv4, 1},     {i2p, i2p, 6},      {i2p, other, 1},
        {cjdns, cjdns, 6}, {cjdns, ipv6, 1},  {other, ipv4, 0},     {other, other, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ours.AddressText() + " -> " + c.partner.AddressText());
        EXPECT_EQ(c.ours.ReachabilityScoreFrom(c.partner), c.score);
    }
}

namespace {

/** The onion name of the test key with its 35 decoded bytes changed by `edit`. */
template <typename Edit>
std::string EditedOnionName(Edit edit)
{
    // The 56 characters before ".onion" carry 280 bits, which is 35 bytes: a 32-byte key, two
    // checksum bytes at 32 and 33, and the version at 34. The callers below edit these offsets.
    auto bytes = DecodeBase32(ONION_NAME.substr(0, 56));
    // ASSERT_TRUE cannot be used here: it returns without a value, and this function has to return
    // a string.
    EXPECT_TRUE(bytes && bytes->size() == 35);
    edit(*bytes);
    // 35 bytes encode to exactly 56 characters, so the edited name keeps a valid length and is
    // refused for its content alone.
    return EncodeBase32(*bytes, false) + ".onion";
}

} // namespace

// Accepted names must give the same address in any letter case of the base32 part. Refused names
// must leave the target as it was, whichever setter is called.
TEST(NetAddressNames, OnionAndI2PNamesAcceptedAndRefused)
{
    const CNetAddr onion = Named(ONION_NAME);
    EXPECT_TRUE(onion.IsTor());
    // Of the 35 decoded bytes just the key is stored. Checksum and version are checked on input
    // and produced again when the name is printed.
    EXPECT_EQ(onion.Bytes().size(), ADDR_TORV3_SIZE);
    EXPECT_EQ(Named(ToUpperAscii(ONION_NAME.substr(0, 56)) + ".onion"), onion); // base32 in either case

    const CNetAddr i2p = Named(I2P_NAME);
    EXPECT_TRUE(i2p.IsI2P());
    EXPECT_EQ(Named(I2P_NAME.substr(0, 52) + ".B32.I2P"), i2p); // the suffix in either case

    // The suffix rules differ: ".ONION" is refused here although ".B32.I2P" was accepted above.
    // Names with an embedded or trailing NUL are built as std::string with their full length, so
    // the setters see the NUL and cannot stop at it as a C string would.
    const std::string refused[]{
        "",
        ".onion",
        ONION_NAME.substr(0, 56) + ".ONION",
        ONION_NAME.substr(0, 56) + ".onion.",
        ONION_NAME.substr(1),
        "a" + ONION_NAME,
        EditedOnionName([](std::vector<uint8_t>& b) { b[34] = 2; }),  // version 2
        EditedOnionName([](std::vector<uint8_t>& b) { b[32] ^= 1; }), // checksum
        EditedOnionName([](std::vector<uint8_t>& b) { b[0] ^= 1; }),  // key no longer matches
        "facebookcorewwwi.onion",                                     // a version 2 name
        I2P_NAME.substr(1),                                           // 59 characters
        "a" + I2P_NAME,
        I2P_NAME.substr(0, 51) + "1.b32.i2p", // not base32
        I2P_NAME.substr(0, 52) + ".b33.i2p",
        std::string{ONION_NAME}.insert(5, 1, '\0'),
        ONION_NAME + std::string(1, '\0'),
        std::string(10000, 'a') + ".onion",
        std::string(10000, 'a') + ".b32.i2p",
        "1.2.3.4",
    };
    for (const std::string& name : refused) {
        // Two of the names run to more than 10000 characters, so the trace is cut to keep a
        // failure message readable.
        SCOPED_TRACE(name.substr(0, 80));
        // Starting from an address with a non-zero scope makes a partial write visible: a setter
        // that cleared the object before checking the name would lose the bytes or the 7.
        CNetAddr addr = V6("fe80::1", 7);
        const CNetAddr before = addr;
        EXPECT_FALSE(addr.SetFromSpecialName(name));
        EXPECT_FALSE(addr.SetOnionName(name));
        EXPECT_FALSE(addr.SetI2PName(name));
        EXPECT_EQ(addr, before);
        EXPECT_EQ(addr.AddressText(), "fe80::1%7"); // the scope too
    }
}

TEST(NetAddressNames, InternalNamesAndCopyingKeepTheScope)
{
    CNetAddr a, b;
    // An empty name is refused and the object stays at its default value, which the next
    // comparison confirms.
    EXPECT_FALSE(a.SetInternalName(""));
    EXPECT_EQ(a, CNetAddr{});
    ASSERT_TRUE(a.SetInternalName("seed.example"));
    ASSERT_TRUE(b.SetInternalName("seed.example"));
    // The mapping from name to address is deterministic, so two objects set from one name compare
    // equal, while another name gives another address.
    EXPECT_EQ(a, b);
    ASSERT_TRUE(b.SetInternalName("other.example"));
    EXPECT_NE(a, b);

    // The copy takes the address but leaves the target's scope alone. The source has scope 9 and
    // the target 5, and the result prints as fe80::2%5.
    CNetAddr scoped = V6("fe80::1", 5);
    scoped.CopyAddressFrom(V6("fe80::2", 9));
    EXPECT_EQ(scoped.AddressText(), "fe80::2%5");
    scoped.CopyAddressFrom(Named(ONION_NAME));
    EXPECT_EQ(scoped, Named(ONION_NAME));
}

// The 16-byte form puts IPv4 behind ten zero bytes and ffff, as in ::ffff:1.2.3.4. Onion and I2P
// addresses do not fit in 16 bytes and give their full 32.
TEST(NetAddressBytes, AddressBytesAndSocketForms)
{
    EXPECT_EQ(EncodeHex(V4("1.2.3.4").AddressBytes()), "00000000000000000000ffff01020304");
    EXPECT_EQ(EncodeHex(V6("2001:470::1").AddressBytes()), "20010470000000000000000000000001");
    EXPECT_EQ(EncodeHex(Cjdns("fc00::1").AddressBytes()), "fc000000000000000000000000000001");
    EXPECT_EQ(Named(ONION_NAME).AddressBytes().size(), 32u);
    EXPECT_EQ(Named(I2P_NAME).AddressBytes().size(), 32u);

    in_addr v4;
    in6_addr v6;
    EXPECT_TRUE(V4("1.2.3.4").ToInAddr(&v4));
    // Comparing raw memory checks for network byte order and gives the same answer on
    // little-endian and big-endian hosts.
    EXPECT_EQ(std::memcmp(&v4, "\x01\x02\x03\x04", 4), 0);
    EXPECT_FALSE(V6("::1").ToInAddr(&v4));
    EXPECT_TRUE(Cjdns("fc00::1").ToIn6Addr(&v6));
    // IPv4 is refused here even though AddressBytes() can express it in mapped form, whereas CJDNS
    // is accepted because it has a native 16-byte address.
    EXPECT_FALSE(V4("1.2.3.4").ToIn6Addr(&v6));
    EXPECT_FALSE(Named(ONION_NAME).ToIn6Addr(&v6));
}

// The key is the address bytes followed by the port, high byte first: 8333 is 0x208d, so the IPv4
// key has 16 + 2 bytes and the onion key 32 + 2. In the text, addresses written with colons get
// brackets, so that the last colon can only start the port, and a scope stays inside the brackets.
TEST(Service, KeyBytesAndText)
{
    EXPECT_EQ(EncodeHex(CService{V4("1.2.3.4"), 8333}.KeyBytes()), "00000000000000000000ffff01020304208d");
    EXPECT_EQ((CService{Named(ONION_NAME), 1}.KeyBytes().size()), 34u);

    const struct {
        CService service;
        std::string text;
    } cases[]{
        {CService{V4("1.2.3.4"), 8333}, "1.2.3.4:8333"},
        {CService{V6("2001:db8::1"), 8333}, "[2001:db8::1]:8333"},
        {CService{V6("fe80::1", 3), 8333}, "[fe80::1%3]:8333"},
        {CService{Cjdns("fc00::1"), 8333}, "[fc00::1]:8333"},
        {CService{Named(ONION_NAME), 8333}, ONION_NAME + ":8333"},
        {CService{Named(I2P_NAME), 0}, I2P_NAME + ":0"},
        {CService{}, "[::]:0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.service.AddressPortText(), c.text);
}

TEST(Service, SocketStructures)
{
    // A 20-byte buffer has room for IPv4 only.
    sockaddr_storage storage;
    // The length works both ways: on entry it is the room available, on success the size written.
    // 20 lies between the sizes of sockaddr_in (16) and sockaddr_in6 (28 on Linux), so it tells
    // the two families apart.
    socklen_t len = 20;
    const CService v4{V4("1.2.3.4"), 8333};
    ASSERT_TRUE(v4.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in));
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(in->sin_port, htons(8333));
    CService back;
    ASSERT_TRUE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), len));
    EXPECT_EQ(back, v4);

    len = 20;
    EXPECT_FALSE((CService{V6("::1"), 1}).ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    // A refused conversion must not touch the length, or a caller could take it for the size of a
    // filled structure.
    EXPECT_EQ(len, 20u);
    len = sizeof(storage);
    // There is plenty of room this time, so the refusal comes from the network: an onion address
    // has no socket structure.
    EXPECT_FALSE((CService{Named(ONION_NAME), 1}).ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));

    const CService v6{V6("fe80::1", 3), 8333};
    len = sizeof(storage);
    ASSERT_TRUE(v6.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(in6->sin6_scope_id, 3u);
    ASSERT_TRUE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), len));
    // The text is compared because it shows the scope, so a scope lost on the way through
    // sin6_scope_id would be noticed.
    EXPECT_EQ(back.AddressPortText(), "[fe80::1%3]:8333");

    // The right family with the other family's length changes nothing.
    const CService kept = back;
    // The buffer still holds the IPv6 structure from above; the length alone is wrong. The next
    // attempt turns this round, with a length that fits IPv6 but an unsupported family.
    EXPECT_FALSE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in)));
    storage.ss_family = AF_UNIX;
    EXPECT_FALSE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6)));
    EXPECT_EQ(back.AddressPortText(), kept.AddressPortText());

    EXPECT_EQ(v4.AddressFamily(), AF_INET);
    EXPECT_EQ(CService(Cjdns("fc00::1"), 1).AddressFamily(), AF_INET6);
    // I2P has no socket family, so callers get AF_UNSPEC; CJDNS shares the IPv6 family.
    EXPECT_EQ(CService(Named(I2P_NAME), 1).AddressFamily(), AF_UNSPEC);
}

TEST(SubNet, ConstructionTextAndContainment)
{
    const CSubNet slash24{V4("1.2.3.4"), uint8_t{24}};
    EXPECT_TRUE(slash24.IsValid());
    EXPECT_EQ(slash24.ToString(), "1.2.3.0/24");
    EXPECT_TRUE(slash24.Contains(V4("1.2.3.200")));
    EXPECT_FALSE(slash24.Contains(V4("1.2.4.1")));

    const struct {
        CSubNet subnet;
        bool valid;
        std::string text;
    } cases[]{
        {CSubNet{V4("1.2.3.4"), uint8_t{33}}, false, "::/0"},
        {CSubNet{V6("::1"), uint8_t{129}}, false, "::/0"},
        {CSubNet{V6("2001:db8::1"), uint8_t{32}}, true, "2001:db8::/32"},
        {CSubNet{V4("1.2.3.4"), uint8_t{0}}, true, "0.0.0.0/0"},
        {CSubNet{V4("1.2.3.4"), V4("255.255.0.0")}, true, "1.2.0.0/16"},
        {CSubNet{V4("1.2.3.4"), V4("255.255.240.0")}, true, "1.2.0.0/20"},
        {CSubNet{V4("1.2.3.4"), V4("255.0.255.0")}, false, "::/0"},
        {CSubNet{V4("1.2.3.4"), V4("255.255.255.1")}, false, "::/0"},
        {CSubNet{V4("1.2.3.4"), V6("ffff::")}, false, "::/0"},
        {CSubNet{V4("1.2.3.4")}, true, "1.2.3.4/32"},
        {CSubNet{V6("::1")}, true, "::1/128"},
        {CSubNet{Named(ONION_NAME)}, true, ONION_NAME},
        {CSubNet{Cjdns("fc00::1")}, true, "fc00::1"},
        {CSubNet{Cjdns("fc00::1"), uint8_t{8}}, false, "::/0"},
        {CSubNet{}, false, "::/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.subnet.IsValid(), c.valid);
        EXPECT_EQ(c.subnet.ToString(), c.text);
        // The printed "::/0" looks like a subnet that matches everything, so it is checked that an
        // invalid one matches nothing.
        if (!c.valid) {
            EXPECT_FALSE(c.subnet.Contains(V4("1.2.3.4")));
        }
    }

    const CSubNet any_v4{V4("1.2.3.4"), uint8_t{0}};
    EXPECT_TRUE(any_v4.Contains(V4("8.8.8.8")));
    EXPECT_FALSE(any_v4.Contains(V6("2001:470::1")));

    // Unusable addresses are in no subnet, not even their own.
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("seed.example"));
    EXPECT_FALSE(CSubNet{internal}.IsValid());
    for (const CNetAddr& unusable : {V4("0.0.0.0"), CNetAddr{}, internal}) {
        EXPECT_FALSE(CSubNet{unusable}.Contains(unusable));
        EXPECT_FALSE((CSubNet{V4("1.2.3.4"), uint8_t{0}}).Contains(unusable));
        EXPECT_FALSE((CSubNet{V6("::1"), uint8_t{0}}).Contains(unusable));
    }

    const CSubNet onion{Named(ONION_NAME)};
    EXPECT_TRUE(onion.Contains(Named(ONION_NAME)));
    EXPECT_FALSE(onion.Contains(Named(I2P_NAME)));
}

// Equality takes validity into account but the order does not. The two subnets are unequal, yet
// neither is less than the other, so a container sorted with this order would treat them as the
// same key.
TEST(SubNet, OrderIgnoresValidity)
{
    const CSubNet invalid;                    // "::" with an empty mask
    const CSubNet valid{CNetAddr{}, uint8_t{0}}; // the same network and mask
    EXPECT_TRUE(valid.IsValid());
    EXPECT_FALSE(invalid == valid);
    EXPECT_FALSE(invalid < valid);
    EXPECT_FALSE(valid < invalid);

    EXPECT_TRUE((CSubNet{V4("1.2.3.0"), uint8_t{16}}) < (CSubNet{V4("1.2.3.0"), uint8_t{24}}));
    EXPECT_TRUE((CSubNet{V4("1.2.0.0"), uint8_t{24}}) < (CSubNet{V4("1.2.3.0"), uint8_t{24}}));
}

TEST(NetAddressHostile, RandomBytesGiveConsistentValues)
{
    // The fixed seed makes each run produce the same bytes, so a failure can be repeated.
    std::mt19937_64 rng{987654321};
    for (int i = 0; i < 5000; ++i) {
        uint8_t legacy[16];
        for (uint8_t& b : legacy) b = static_cast<uint8_t>(rng());
        // Bias towards the special prefixes, where most of the rules are.
        if (i % 4 == 1) std::memcpy(legacy, "\x20\x01\x00\x00", 4);
        // This is the IPv4-mapped prefix, leaving four random bytes as the IPv4 address. The
        // length is explicit because the prefix contains zero bytes. Rounds where i % 4 is 0 stay
        // fully random.
        if (i % 4 == 2) std::memcpy(legacy, "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff", 12);
        if (i % 4 == 3) std::memcpy(legacy, "\xfd\x6b\x88\xc0\x87\x24", 6);
        CNetAddr addr;
        addr.SetFromLegacyIPv6(legacy);
        SCOPED_TRACE(EncodeHex(legacy));
        const std::string text = addr.AddressText();
        EXPECT_FALSE(text.empty());
        if (addr.IsIPv4() || addr.IsIPv6()) {
            // Printing and parsing must be inverse. Dotted IPv4 text is not IPv6 syntax, so it
            // gets the mapped prefix first, and the parser turns that back into an IPv4 address.
            EXPECT_EQ(V6(addr.IsIPv4() ? "::ffff:" + text : text), addr);
        }
        if (addr.EmbedsIPv4()) addr.EmbeddedIPv4();
        EXPECT_LE(addr.ReachabilityScoreFrom(V4("8.8.8.8")), 6);
        const CService service{addr, static_cast<uint16_t>(rng())};
        sockaddr_storage storage;
        socklen_t len = sizeof(storage);
        // Addresses without a socket form skip the round trip; the others must come back with the
        // same address and port.
        if (service.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
            CService back;
            ASSERT_TRUE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), len));
            EXPECT_EQ(back, service);
        }
        // The prefix length is anything from 0 to 255, so many subnets are invalid, above 32 for
        // IPv4 and above 128 for IPv6. A valid one must contain the address it was made from,
        // unless that address is unusable.
        const CSubNet subnet{addr, static_cast<uint8_t>(rng())};
        if (subnet.IsValid()) {
            subnet.ToString();
            EXPECT_EQ(subnet.Contains(addr), addr.HasUsableBytes());
        }
        EXPECT_EQ(CSubNet(addr).Contains(addr), addr.HasUsableBytes() && !addr.IsInternal());

        // Random socket structures of any family and length.
        unsigned char raw[sizeof(sockaddr_storage)];
        for (unsigned char& b : raw) b = static_cast<unsigned char>(rng());
        // Families 0 to 11 include AF_INET and, on Linux, AF_INET6, and lengths 0 to 39 include
        // both structure sizes, so some rounds pass the checks. The claimed length stays well
        // below the size of the buffer.
        reinterpret_cast<sockaddr*>(raw)->sa_family = static_cast<sa_family_t>(rng() % 12);
        CService from;
        from.FromSockAddr(reinterpret_cast<sockaddr*>(raw), static_cast<socklen_t>(rng() % 40));
        // The result of FromSockAddr() is ignored on purpose: accepted or refused, the service
        // must still be printable.
        from.AddressPortText();
    }
}
