/*
 * Pins down the exact bytes of network addresses, services and address records in the legacy (V1)
 * and BIP155 (V2) forms, and the errors for malformed input. Written turns an object into hex
 * under given parameters and ReadHex does the reverse, so expected values are hex strings split at
 * field borders. The later tests cover records on disk, where a version word selects the encoding,
 * and then properties that involve no stream, such as usability, ordering and proxies. The final
 * one checks that an unknown record format aborts.
 */
#include <addrman.h>
#include <netaddress.h>
#include <netbase.h>

#include <crypto/hex_base.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/expect_failure.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

// A bad literal is reported but does not stop the test: the address then stays 0.0.0.0.
CNetAddr IPv4(const char* text)
{
    in_addr addr{};
    EXPECT_EQ(inet_pton(AF_INET, text, &addr), 1) << text;
    return CNetAddr{addr};
}

CNetAddr IPv6(const char* text)
{
    in6_addr addr{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &addr), 1) << text;
    return CNetAddr{addr};
}

// Calling the parameters with an object ties the two together for the stream, so the same object
// can be written in any form without changing it.
template <typename T, typename Params>
std::string Written(const T& obj, const Params& params)
{
    DataStream s;
    s << params(obj);
    return EncodeHex(s);
}

// Also expects the stream to be empty afterwards, so a reader that leaves bytes behind fails even
// when the value is right. T must be default constructible.
template <typename T, typename Params>
T ReadHex(const std::string& hex, const Params& params)
{
    DataStream s{ParseHexBytes(hex)};
    T obj;
    s >> params(obj);
    EXPECT_TRUE(s.empty()) << hex;
    return obj;
}

} // namespace

TEST(NetAddressEncoding, EachNetworkInBothForms)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("seed.example"));
    const std::string internal_tail = EncodeHex(internal.Bytes());
    // 20 hex digits are 10 bytes, which together with the 6-byte prefix fd6b88c08724 fill the 16
    // bytes of an IPv6 address.
    ASSERT_EQ(internal_tail.size(), 20u);

    // V1 is always 16 bytes, with IPv4 placed behind ten zero bytes and ffff. V2 is a network id,
    // a length and the address: 01 04 01020304 is id 1 with 4 bytes. An internal address has no id
    // of its own and is written as IPv6, 02 10, with its prefix.
    struct Case {
        CNetAddr addr;
        std::string v1, v2;
    } cases[]{
        {IPv4("1.2.3.4"), "00000000000000000000ffff01020304", "010401020304"},
        {IPv6("2001:470::1"), "20010470000000000000000000000001", "021020010470000000000000000000000001"},
        {internal, "fd6b88c08724" + internal_tail, "0210fd6b88c08724" + internal_tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v2);
        EXPECT_EQ(Written(c.addr, CNetAddr::V1), c.v1);
        EXPECT_EQ(Written(c.addr, CNetAddr::V2), c.v2);
        EXPECT_EQ(ReadHex<CNetAddr>(c.v1, CNetAddr::V1), c.addr);
        EXPECT_EQ(ReadHex<CNetAddr>(c.v2, CNetAddr::V2), c.addr);
    }

    // Onion, I2P and CJDNS: read in BIP155, written back unchanged; the legacy form has none.
    const std::string key(64, 'a');
    for (const std::string& v2 : {"0420" + key, "0520" + key, "0610fc" + std::string(30, '1')}) {
        SCOPED_TRACE(v2);
        const CNetAddr addr = ReadHex<CNetAddr>(v2, CNetAddr::V2);
        EXPECT_FALSE(addr.FitsLegacyFormat());
        EXPECT_EQ(Written(addr, CNetAddr::V2), v2);
        EXPECT_EQ(Written(addr, CNetAddr::V1), std::string(32, '0'));
    }
}

TEST(NetAddressEncoding, Bip155ReaderDropsRecordsItDoesNotAccept)
{
    const CNetAddr unspecified;
    // None of these is an error: the reader consumes the record and yields the default address.
    // ReadHex's check for an empty stream proves that the payload was consumed too.
    const std::string unaccepted[]{
        "030a" + std::string(20, '1'),        // Tor version 2, retired
        "0700",                               // unknown id, empty
        "0001ab",                             // unknown id 0
        "021000000000000000000000ffff01020304", // IPv4-mapped IPv6: a legacy form only
        "0210fd87d87eeb43" + std::string(20, '1'), // the retired onion-in-IPv6 form
        "ff" "fd0002" + std::string(1024, '0'), // length 512 with an unknown id is skipped
    };
    for (const std::string& hex : unaccepted) {
        // Cut short because the last record is more than a thousand digits long.
        SCOPED_TRACE(hex.substr(0, 40));
        const CNetAddr addr = ReadHex<CNetAddr>(hex, CNetAddr::V2);
        EXPECT_EQ(addr, unspecified);
        EXPECT_FALSE(addr.HasUsableBytes());
    }

    // The stream stays at the next record: a skipped record followed by a real one.
    DataStream s{ParseHexBytes("0700" "010401020304")};
    CNetAddr first, second;
    s >> CNetAddr::V2(first) >> CNetAddr::V2(second);
    EXPECT_EQ(first, unspecified);
    EXPECT_EQ(second, IPv4("1.2.3.4"));
}

TEST(NetAddressEncoding, Bip155ReaderErrors)
{
    // A known id with the wrong length throws, where an unknown id is merely skipped. In "fd0102"
    // the length is little-endian 0x0201 = 513, one over the limit, and it throws although no
    // payload follows. "fd0400" spells the length 4 in the three-byte form, which is reserved for
    // values from 253 up.
    const struct {
        std::string hex, message;
    } cases[]{
        {"0105" + std::string(10, '0'), "BIP155 IPv4 address with length 5 (should be 4)"},
        {"0204" + std::string(8, '0'), "BIP155 IPv6 address with length 4 (should be 16)"},
        {"0410" + std::string(32, '0'), "BIP155 TORv3 address with length 16 (should be 32)"},
        {"0504" + std::string(8, '0'), "BIP155 I2P address with length 4 (should be 32)"},
        {"0604" + std::string(8, '0'), "BIP155 CJDNS address with length 4 (should be 16)"},
        {"ff" "fd0102", "Address too long: 513 > 512"}, // checked before the id
        {"01" "fd0400", "non-canonical ReadCompactSize()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex.substr(0, 20));
        DataStream s{ParseHexBytes(c.hex)};
        CNetAddr addr;
        ExpectFailure([&] { s >> CNetAddr::V2(addr); }, c.message);
    }
}

TEST(NetAddressEncoding, ServiceAppendsTheBigEndianPort)
{
    // 1234 is 0x04d2 and 8333 is 0x208d. The port is written high byte first, unlike the
    // little-endian integers in the address records below.
    const CService service{IPv4("1.2.3.4"), 1234};
    EXPECT_EQ(Written(service, CNetAddr::V2), "01040102030404d2");
    EXPECT_EQ(Written(service, CNetAddr::V1), "00000000000000000000ffff0102030404d2");
    const CService read = ReadHex<CService>("010401020304208d", CNetAddr::V2);
    EXPECT_EQ(read, CService(IPv4("1.2.3.4"), 8333));
}

TEST(AddressRecord, DiskAndNetworkForms)
{
    const CAddress addr{CService{IPv4("1.2.3.4"), 8333}, /*services=*/0x409, /*time=*/0x1'6543'2100};
    // The time is written as its low 32 bits; V1 services take 8 bytes, V2 a CompactSize.
    const std::string body_v1 = "00214365" "0904000000000000" "00000000000000000000ffff01020304208d";
    // 0x409 is 1033, above 252, so its CompactSize is the marker fd and two little-endian bytes,
    // 0904.
    const std::string body_v2 = "00214365" "fd0904" "010401020304208d";
    // The disk forms are the network forms behind a little-endian version word: 0x00035B60 for V1
    // and 0x20035B60 for V2.
    EXPECT_EQ(Written(addr, CAddress::V1_DISK), "605b0300" + body_v1);
    EXPECT_EQ(Written(addr, CAddress::V2_DISK), "605b0320" + body_v2);
    EXPECT_EQ(Written(addr, CAddress::V1_NETWORK), body_v1);
    EXPECT_EQ(Written(addr, CAddress::V2_NETWORK), body_v2);

    const CAddress back = ReadHex<CAddress>("605b0320" + body_v2, CAddress::V2_DISK);
    // The casts limit the comparison to address and port; services and time are checked on their
    // own, as the time does not come back whole.
    EXPECT_EQ(static_cast<const CService&>(back), static_cast<const CService&>(addr));
    EXPECT_EQ(back.nServices, 0x409u);
    EXPECT_EQ(back.nTime, 0x6543'2100); // zero-extended

    // Any 64-bit service value in BIP155, read without the size limit.
    const CAddress high{CService{IPv4("1.2.3.4"), 1}, uint64_t{1} << 63, 0};
    const std::string high_hex = Written(high, CAddress::V2_NETWORK);
    // Skips the 8 digits of the time and takes 18: the marker ff and the 8 little-endian bytes of
    // the value.
    EXPECT_EQ(high_hex.substr(8, 18), "ff0000000000000080");
    EXPECT_EQ(ReadHex<CAddress>(high_hex, CAddress::V2_NETWORK).nServices, uint64_t{1} << 63);
}

TEST(AddressRecord, StoredVersionWordSelectsTheEncoding)
{
    using Encoding = CNetAddr::Encoding;
    // With V1 parameters the result is V1; with V2 parameters the word decides, so old records
    // stay readable. 0x0007FFFF has all 19 low bits set and still counts as legacy, while
    // 0x20000000 selects V2.
    EXPECT_EQ(CAddress::DiskEncoding(0x00035B60, Encoding::V1), Encoding::V1);
    EXPECT_EQ(CAddress::DiskEncoding(0x00035B60, Encoding::V2), Encoding::V1);
    EXPECT_EQ(CAddress::DiskEncoding(0x0007FFFF, Encoding::V2), Encoding::V1); // low 19 bits ignored
    EXPECT_EQ(CAddress::DiskEncoding(0x20035B60, Encoding::V2), Encoding::V2);
    EXPECT_EQ(CAddress::DiskEncoding(0x20000001, Encoding::V2), Encoding::V2);

    // Time, services, address and port are a valid V2 body, so a failure can only come from the
    // version word before it.
    const std::string body_v2 = "00000000" "00" "010401020304208d";
    for (const char* version : {"605b0320", "00000020"}) { // 0x20035B60, 0x20000000 under V1 parameters
        DataStream s{ParseHexBytes(version + body_v2)};
        CAddress addr;
        ExpectFailure([&] { s >> CAddress::V1_DISK(addr); }, "Unsupported CAddress disk format version");
    }
    // As numbers these are 0x40000000, 0x40035B60 and 0x60035B60. The last one also has the V2
    // bit, which does not make up for the unknown bit beside it.
    for (const char* version : {"00000040", "605b0340", "605b0360"}) { // other high bits
        DataStream s{ParseHexBytes(version + body_v2)};
        CAddress addr;
        ExpectFailure([&] { s >> CAddress::V2_DISK(addr); }, "Unsupported CAddress disk format version");
    }
    // A legacy record read with BIP155 parameters takes the legacy encoding from its word.
    const CAddress legacy = ReadHex<CAddress>(
        "605b0300" "00000000" "0100000000000000" "00000000000000000000ffff01020304208d", CAddress::V2_DISK);
    EXPECT_EQ(static_cast<const CService&>(legacy), CService(IPv4("1.2.3.4"), 8333));
}

TEST(AddressRecord, AddrInfoAppendsSourceSuccessAndAttempts)
{
    AddrInfo info{CAddress{CService{IPv4("1.2.3.4"), 8333}, 1, 7}, IPv4("5.6.7.8")};
    info.m_last_success_time = -2;
    info.m_failed_attempts = 3;
    info.m_last_attempt_time = 99; // not stored
    const std::string hex = Written(info, CAddress::V2_DISK);
    // After the address record come the source address without a port, the success time as 8
    // bytes, where -2 is fe followed by seven ff, and the attempts as 4 bytes.
    EXPECT_EQ(hex, "605b0320" "07000000" "01" "010401020304208d" "010405060708" "feffffffffffffff" "03000000");

    const AddrInfo back = ReadHex<AddrInfo>(hex, CAddress::V2_DISK);
    EXPECT_EQ(back.m_source, IPv4("5.6.7.8"));
    EXPECT_EQ(back.m_last_success_time, -2);
    EXPECT_EQ(back.m_failed_attempts, 3);
    // Fields that are not stored come back with their defaults: 0 for the last attempt and -1 for
    // the random position.
    EXPECT_EQ(back.m_last_attempt_time, 0);
    EXPECT_EQ(back.m_random_pos, -1);
}

TEST(NetAddress, UsableBytesAndPrefixes)
{
    EXPECT_FALSE(CNetAddr{}.HasUsableBytes());
    EXPECT_FALSE(IPv4("0.0.0.0").HasUsableBytes());
    EXPECT_FALSE(IPv4("255.255.255.255").HasUsableBytes());
    EXPECT_FALSE(IPv6("2001:db8::1").HasUsableBytes());
    EXPECT_TRUE(IPv4("1.2.3.4").HasUsableBytes());
    EXPECT_TRUE(IPv6("2001:470::1").HasUsableBytes());
    CNetAddr internal;
    EXPECT_FALSE(internal.SetInternalName(""));
    EXPECT_TRUE(internal.SetInternalName("x"));
    EXPECT_FALSE(internal.HasUsableBytes());
    EXPECT_FALSE(ReadHex<CNetAddr>("0610fd" + std::string(30, '1'), CNetAddr::V2).HasUsableBytes()); // CJDNS outside fc00::/8

    // Five bytes agree with the prefix as far as they go but are shorter than it, which must count
    // as no match. The sixth byte completes it.
    const std::vector<uint8_t> five{0xfd, 0x6b, 0x88, 0xc0, 0x87};
    EXPECT_FALSE(HasAddressPrefix(five, INTERNAL_IN_IPV6_PREFIX));
    const std::vector<uint8_t> six{0xfd, 0x6b, 0x88, 0xc0, 0x87, 0x24};
    EXPECT_TRUE(HasAddressPrefix(six, INTERNAL_IN_IPV6_PREFIX));
    EXPECT_FALSE(HasAddressPrefix(six, ONION_IN_IPV6_PREFIX));

    // Legacy decoding: the mapped IPv4 and the retired onion prefix.
    EXPECT_EQ(IPv6("::ffff:1.2.3.4"), IPv4("1.2.3.4"));
    EXPECT_EQ(IPv6("fd87:d87e:eb43::1"), CNetAddr{});
}

TEST(NetAddress, OrderingAndScope)
{
    EXPECT_LT(IPv4("9.9.9.9"), IPv6("::1")); // network first
    EXPECT_LT(IPv4("1.2.3.4"), IPv4("1.2.3.5"));
    EXPECT_FALSE(IPv4("1.2.3.4") < IPv4("1.2.3.4"));
    in6_addr a{};
    inet_pton(AF_INET6, "fe80::1", &a);
    EXPECT_EQ(CNetAddr(a, 3), CNetAddr(a, 0)); // the scope takes no part
    // With equal addresses the port decides the order.
    EXPECT_LT(CService(IPv4("1.2.3.4"), 1), CService(IPv4("1.2.3.4"), 2));
}

TEST(Proxy, AddressAndPathForms)
{
    // Each constructor sets its own half of the object: the address form leaves the path empty,
    // and the path form leaves the address at its default.
    const Proxy by_address{CService{IPv4("127.0.0.1"), 9050}, true};
    EXPECT_TRUE(by_address.IsUsable());
    EXPECT_TRUE(by_address.randomize_credentials);
    EXPECT_FALSE(by_address.is_unix_socket);
    EXPECT_TRUE(by_address.unix_socket_path.empty());
    EXPECT_FALSE(Proxy(CService{}, false).IsUsable()); // "::" is not usable

    const Proxy by_path{std::string{"/run/tor/socks"}, false};
    EXPECT_TRUE(by_path.is_unix_socket);
    EXPECT_EQ(by_path.address, CService{});
    EXPECT_FALSE(by_path.IsUsable()); // no local-socket proxies here

    Proxy copy;
    copy = by_address;
    EXPECT_EQ(copy.address, by_address.address);
    EXPECT_EQ(copy.address.GetPort(), 9050);
    EXPECT_TRUE(copy.randomize_credentials);
}

TEST(AddressRecordDeathTest, UnknownFormatIsAProgrammingError)
{
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cast makes a format value outside the known ones. Writing must then stop at the
    // assertion rather than produce bytes in some default form.
    const CAddress::SerParams bad{{CNetAddr::Encoding::V1}, static_cast<CAddress::Format>(2)};
    const CAddress addr;
    EXPECT_DEATH(Written(addr, bad), "Assertion `params.fmt == Format::Network' failed");
}
