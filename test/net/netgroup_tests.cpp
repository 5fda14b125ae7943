/*
 * Checks how NetGroupManager turns an address into a group of bytes, with and without a map from
 * prefixes to AS numbers. Without a map the group comes from the network class and the leading
 * address bits; with one, an address under a mapped prefix takes its group from the AS number
 * instead. The maps are built from prefix lists through MapPrefix and handed to the constructor.
 * The last tests cover the map's checksum and the health-check log line.
 */
#include <net/asmap_test_util.h>
#include <net/net_test_util.h>

#include <crypto/sha256.h>
#include <netgroup.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using net_test::Cjdns;
using net_test::I2P_NAME;
using net_test::Named;
using net_test::ONION_NAME;
using net_test::V4;
using net_test::V6;

using Group = std::vector<unsigned char>;

namespace {

/** The 16-byte form the map reads: IPv4 as ::ffff:a.b.c.d. */
asmap_test::Bits MapPrefix(const CNetAddr& addr, size_t length)
{
    // Lengths count from the start of the 16 bytes, so an IPv4 /24 is passed as 96 + 24 = 120: the
    // fixed ::ffff: part takes 96 bits.
    const std::vector<uint8_t> bytes = addr.AddressBytes();
    uint8_t raw[16];
    std::copy(bytes.begin(), bytes.begin() + 16, raw);
    return asmap_test::PrefixOf(raw, length);
}

} // namespace

TEST(NetGroup, PrefixGroupsWithoutAMap)
{
    const NetGroupManager groups{{}};
    EXPECT_FALSE(groups.HasAsmap());
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("seed.example"));
    Group internal_group{6};
    internal_group.insert(internal_group.end(), internal.Bytes().begin(), internal.Bytes().end());
    const CNetAddr onion = Named(ONION_NAME), i2p = Named(I2P_NAME);

    // The first group byte is the network class, then come the leading address bits, with unused
    // bits of the last byte set to one. 2001:470:abcd:: keeps 36 bits, so its last byte is 0xab |
    // 0x0f = 0xaf. Teredo stores the IPv4 address inverted: 3fff:fdd2 becomes c000:022d, or
    // 192.0.2.45.
    const struct {
        CNetAddr addr;
        Group group;
    } cases[]{
        {V4("1.2.3.4"), {1, 1, 2}},
        {V6("::ffff:1.2.3.4"), {1, 1, 2}},
        {V6("2002:102:304::1"), {1, 1, 2}}, // 6to4 carrying 1.2.3.4
        {V6("2001:0:4136:e378:8000:63bf:3fff:fdd2"), {1, 192, 0}}, // Teredo carrying 192.0.2.45
        {V6("2a01:4f8:1234:5678::1"), {2, 0x2a, 0x01, 0x04, 0xf8}},
        {V6("2001:470:abcd:1234::1"), {2, 0x20, 0x01, 0x04, 0x70, 0xaf}},
        {V6("2001:db8::1"), {0}},
        {V4("127.0.0.1"), {0}},
        {V4("10.0.0.1"), {0}},
        {V6("::1"), {0}},
        {Cjdns("fc12:3456::1"), {5, 0xfc, 0x1f}},
        {onion, {3, static_cast<unsigned char>(onion.Bytes()[0] | 0x0f)}},
        {i2p, {4, static_cast<unsigned char>(i2p.Bytes()[0] | 0x0f)}},
        {internal, internal_group},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr.AddressText());
        EXPECT_EQ(groups.NetGroup(c.addr), c.group);
        EXPECT_EQ(groups.MappedAS(c.addr), 0u);
    }
    EXPECT_EQ(groups.AsmapChecksum(), uint256{});
}

TEST(NetGroup, AsGroupsFromAMap)
{
    const NetGroupManager groups{asmap_test::BuildAsmap({
        {MapPrefix(V4("1.2.3.0"), 96 + 24), 13335},
        {MapPrefix(V6("2a01::"), 16), 13335},
        {MapPrefix(V6("2606:4700::"), 32), 64512},
    })};
    ASSERT_TRUE(groups.HasAsmap());
    // 13335 is 0x3417, stored low byte first after a leading 2. IPv4 addresses get that 2 as well,
    // so both families of one AS share a group.
    const Group as13335{2, 0x17, 0x34, 0x00, 0x00};
    EXPECT_EQ(groups.NetGroup(V4("1.2.3.4")), as13335);
    EXPECT_EQ(groups.NetGroup(V6("2002:102:304::1")), as13335); // mapped as the IPv4 it carries
    EXPECT_EQ(groups.NetGroup(V6("2a01:4f8::1")), as13335);
    EXPECT_EQ(groups.MappedAS(V6("2606:4700::1111")), 64512u);
    // Outside the map's prefixes, and for networks it does not cover, the prefix rules hold.
    EXPECT_EQ(groups.NetGroup(V4("8.8.8.8")), (Group{1, 8, 8}));
    EXPECT_EQ(groups.MappedAS(V4("10.1.2.3")), 0u);
    EXPECT_EQ(groups.MappedAS(Named(ONION_NAME)), 0u);
    EXPECT_EQ(groups.MappedAS(Cjdns("fc00::1")), 0u);
    EXPECT_EQ(groups.NetGroup(V4("127.0.0.1")), (Group{0}));
}

TEST(NetGroup, ChecksumOfAOneBitMap)
{
    // Not a valid program; the checksum does not care.
    const NetGroupManager groups{{true}};
    const unsigned char preimage[2]{0x01, 0x01}; // a CompactSize count of 1, then the bit
    // The checksum is SHA-256 applied twice to the serialized map.
    unsigned char once[32], twice[32];
    CSHA256().Write(preimage, 2).Finalize(once);
    CSHA256().Write(once, 32).Finalize(twice);
    EXPECT_EQ(std::memcmp(groups.AsmapChecksum().data(), twice, 32), 0);
}

class NetGroupLog : public GlobalLogger
{
};

TEST_F(NetGroupLog, HealthCheckCountsMappedAndUnmapped)
{
    const NetGroupManager groups{asmap_test::BuildAsmap({
        {MapPrefix(V4("1.2.0.0"), 96 + 16), 100},
        {MapPrefix(V4("5.6.0.0"), 96 + 16), 200},
    })};
    groups.ASMapHealthCheck({V4("1.2.3.4"), V4("1.2.9.9"), V4("5.6.7.8"), V4("9.9.9.9")});
    EXPECT_TRUE(Logged("ASMap Health Check: 4 clearnet peers are mapped to 2 ASNs with 1 peers being unmapped"));
}
