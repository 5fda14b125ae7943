// Network addresses: the address of a peer on any network the node reaches (CNetAddr), an address
// with a port (CService), a range of addresses (CSubNet) and an address as peers announce it, with
// its time and services (CAddress), with their two wire encodings: the legacy 16-byte form and the
// BIP155 form.
//
// Plain values: no internal locking; each object is used by one thread at a time.

#ifndef ORRINDEL_NETADDRESS_H
#define ORRINDEL_NETADDRESS_H

#include <prevector.h>
#include <serialize.h>
#include <util/check.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/socket.h>

struct in_addr;
struct in6_addr;
struct sockaddr_in;
struct sockaddr_in6;

/** The network class of an address. Values are stored and compared as integers. */
enum Network : int32_t {
    NET_UNROUTABLE = 0, //!< never stored; a result of the classifications
    NET_IPV4 = 1,
    NET_IPV6 = 2,
    NET_ONION = 3, //!< Tor version 3 onion services
    NET_I2P = 4,
    NET_CJDNS = 5,
    NET_INTERNAL = 6, //!< placeholders derived from names (seed names, for example)
    NET_MAX = 7,      //!< the count of networks, never a network
};

// Address byte counts per network; every setter keeps the address at exactly this size.
static constexpr size_t ADDR_IPV4_SIZE = 4;
static constexpr size_t ADDR_IPV6_SIZE = 16;
static constexpr size_t ADDR_TORV3_SIZE = 32;
static constexpr size_t ADDR_I2P_SIZE = 32;
static constexpr size_t ADDR_CJDNS_SIZE = 16;
static constexpr size_t ADDR_INTERNAL_SIZE = 10;

/** ::ffff:0:0/96; the last 4 bytes are an IPv4 address. */
static constexpr std::array<uint8_t, 12> IPV4_IN_IPV6_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
/** fd6b:88c0:8724::/48; the last 10 bytes are an internal address. */
static constexpr std::array<uint8_t, 6> INTERNAL_IN_IPV6_PREFIX{0xfd, 0x6b, 0x88, 0xc0, 0x87, 0x24};
/** fd87:d87e:eb43::/48, the retired onion-in-IPv6 form: read, but never taken as an address. */
static constexpr std::array<uint8_t, 6> ONION_IN_IPV6_PREFIX{0xfd, 0x87, 0xd8, 0x7e, 0xeb, 0x43};

/** Largest address length a BIP155 record may declare. */
static constexpr size_t MAX_BIP155_ADDRESS_LENGTH = 512;

/** True exactly when `addr` holds at least 6 bytes and its first 6 bytes equal `prefix`. */
bool HasAddressPrefix(std::span<const uint8_t> addr, const std::array<uint8_t, 6>& prefix);

/** The 62-character ".onion" name of a version 3 onion service key. */
std::string OnionAddressText(std::span<const uint8_t, ADDR_TORV3_SIZE> key);

/** Serialization parameter of CNetAddr and CService: which of the two wire encodings to use. */
struct AddrEncodingParams {
    enum class Encoding : int32_t {
        V1 = 0, //!< the legacy 16-byte form
        V2 = 1, //!< the BIP155 form: network id, CompactSize length, address bytes
    };
    Encoding enc;
    SER_PARAMS_OPFUNC
};

/** An address on one of the networks of `Network`, without a port. */
class CNetAddr
{
    friend class CSubNet; // masks the bytes in place

protected:
    //! The address bytes in network byte order; the size always matches m_net.
    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr = prevector<ADDR_IPV6_SIZE, uint8_t>(ADDR_IPV6_SIZE, 0);
    //! One of the six stored networks.
    Network m_net{NET_IPV6};
    //! IPv6 scope (zone) id, 0 for none. Ignored by equality and ordering.
    uint32_t m_scope_id{0};

public:
    using Encoding = AddrEncodingParams::Encoding;
    static constexpr AddrEncodingParams V1{Encoding::V1};
    static constexpr AddrEncodingParams V2{Encoding::V2};

    /** The IPv6 unspecified address "::": a value that is never usable. */
    CNetAddr() = default;
    explicit CNetAddr(const in_addr& ipv4);
    CNetAddr(const in6_addr& ipv6, uint32_t scope = 0);

    /** Decodes the legacy 16-byte form (the span must be 16 bytes): IPv4-mapped to IPv4, the
     *  internal prefix to an internal address, the retired onion prefix to "::", else IPv6. */
    void SetFromLegacyIPv6(std::span<const uint8_t> ipv6);
    /** An internal address from the first 10 bytes of SHA-256 of `name`; false, and no change,
     *  for an empty name. */
    bool SetInternalName(const std::string& name);
    /** Accepts a version 3 onion name or an I2P ".b32.i2p" name; a name holding a NUL byte, or
     *  any other text, returns false and changes nothing. The scope id is kept. */
    bool SetFromSpecialName(const std::string& name);
    /** "<56 base32 characters>.onion" (suffix in lower case) with a valid checksum and version 3. */
    bool SetOnionName(const std::string& name);
    /** "<52 base32 characters>.b32.i2p", exactly 60 characters, suffix in either case. */
    bool SetI2PName(const std::string& name);
    /** Takes the network and bytes of `other`, keeping this address's scope id. A source whose
     *  byte count does not match its network is a programming error (abort). */
    void CopyAddressFrom(const CNetAddr& other);
    /** An IPv6 address in fc00::/8 takes the network CJDNS, bytes and scope unchanged (the two
     *  share the byte form; which one is meant depends on the node's setup). False, and no
     *  change, for any other address. */
    bool ReclassifyIPv6AsCJDNS();

    Network GetNetClass() const { return m_net; }
    bool IsIPv4() const { return m_net == NET_IPV4; }
    bool IsIPv6() const { return m_net == NET_IPV6; }
    bool IsTor() const { return m_net == NET_ONION; }
    bool IsI2P() const { return m_net == NET_I2P; }
    bool IsCJDNS() const { return m_net == NET_CJDNS; }
    bool IsInternal() const { return m_net == NET_INTERNAL; }

    // Special ranges; each is false unless the address is of the network the range belongs to
    // (a CJDNS address never matches an IPv6 range).
    bool IsPrivateIPv4Range() const;     //!< 10/8, 172.16/12, 192.168/16 (RFC 1918)
    bool IsBenchmarkRange() const;       //!< 198.18/15 (RFC 2544)
    bool IsIPv4LinkLocalRange() const;   //!< 169.254/16 (RFC 3927)
    bool IsSharedAddressRange() const;   //!< 100.64/10 (RFC 6598)
    bool IsIPv4DocumentationRange() const; //!< 192.0.2/24, 198.51.100/24, 203.0.113/24 (RFC 5737)
    bool IsIPv6DocumentationRange() const; //!< 2001:db8::/32 (RFC 3849)
    bool Is6to4Range() const;            //!< 2002::/16 (RFC 3964)
    bool IsNat64Range() const;           //!< 64:ff9b::/96 (RFC 6052)
    bool IsTeredoRange() const;          //!< 2001::/32 (RFC 4380)
    bool IsIPv6LinkLocalRange() const;   //!< fe80::/64 (RFC 4862)
    bool IsUniqueLocalRange() const;     //!< fc00::/7 (RFC 4193)
    bool IsIPv4TranslatedRange() const;  //!< ::ffff:0:0:0/96 (RFC 6145)
    bool IsOrchidRange() const;          //!< 2001:10::/28 (RFC 4843)
    bool IsOrchidV2Range() const;        //!< 2001:20::/28 (RFC 7343)
    bool IsTunnelBrokerRange() const;    //!< 2001:470::/32, one provider's tunnels; grouped finer

    /** IPv4 or IPv6 with every byte zero: the "any address" of binding. */
    bool IsUnspecified() const;
    /** IPv4 0/8 or 127/8, or IPv6 ::1. */
    bool IsLocalHost() const;
    /** Usable and in none of the private, local, link-local, documentation or overlay ranges. */
    bool IsPubliclyRoutable() const;
    /** NET_INTERNAL for internal addresses, NET_UNROUTABLE for other unroutable ones, else the network. */
    Network ReachableNetwork() const;
    /** As ReachableNetwork, but an IPv6 address carrying an IPv4 address groups as NET_IPV4. */
    Network GroupingNetwork() const;
    /** Publicly routable and IPv4, or an IPv4-translated, NAT64, 6to4 or Teredo IPv6 address. */
    bool EmbedsIPv4() const;
    /** The carried IPv4 address in host order. Precondition: EmbedsIPv4 (abort otherwise). */
    uint32_t EmbeddedIPv4() const;
    /** How well this (local) address reaches `partner`: 0 unreachable, 1 default, 2 Teredo,
     *  3 weak IPv6, 4 IPv4, 5 strong IPv6, 6 private overlay network. */
    int ReachabilityScoreFrom(const CNetAddr& partner) const;
    /** The validity test: false for "::", 0.0.0.0, 255.255.255.255, internal addresses, CJDNS
     *  outside fc00::/8 and the IPv6 documentation range. */
    bool HasUsableBytes() const;
    /** True for the networks the legacy form can carry: IPv4, IPv6 and internal. */
    bool FitsLegacyFormat() const;
    /** The BIP155 network id; a programming error (abort) for internal addresses. */
    uint8_t Bip155NetworkId() const;
    /** The legacy 16-byte form; 16 zero bytes for onion, I2P and CJDNS. */
    std::array<uint8_t, 16> ToLegacy16Bytes() const;
    std::span<const uint8_t> Bytes() const { return {m_addr.data(), m_addr.size()}; }
    /** The legacy 16-byte form where the network has one, else the raw bytes (32 for onion and
     *  I2P, 16 for CJDNS): the identity used as a map key and as hash input. */
    std::vector<uint8_t> AddressBytes() const;
    /** The IPv4 socket form; false for any other network. */
    bool ToInAddr(in_addr* out) const;
    /** The IPv6 socket form of an IPv6 or CJDNS address; false for any other network. */
    bool ToIn6Addr(in6_addr* out) const;
    /** The address without a port: dotted IPv4, compressed IPv6 (with "%scope"), onion and I2P
     *  names, "<base32>.internal". */
    std::string AddressText() const;

    friend bool operator==(const CNetAddr& a, const CNetAddr& b) { return a.m_net == b.m_net && a.m_addr == b.m_addr; }
    /** By network, then byte count, then bytes (unsigned, lexicographic). */
    friend bool operator<(const CNetAddr& a, const CNetAddr& b);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        if (SER_PARAMS(AddrEncodingParams).enc == Encoding::V2) {
            SerializeV2Stream(s);
        } else {
            const std::array<uint8_t, 16> legacy = ToLegacy16Bytes();
            s.write(std::as_bytes(std::span{legacy}));
        }
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (SER_PARAMS(AddrEncodingParams).enc == Encoding::V2) {
            UnserializeV2Stream(s);
        } else {
            std::array<uint8_t, 16> legacy;
            s.read(std::as_writable_bytes(std::span{legacy}));
            SetFromLegacyIPv6(legacy);
        }
    }

private:
    template <typename Stream>
    void SerializeV2Stream(Stream& s) const
    {
        if (IsInternal()) {
            // Internal addresses leave the node only as IPv6 records in their legacy form, which
            // the reader turns back into internal addresses.
            ::Serialize(s, uint8_t{2});
            WriteCompactSize(s, ADDR_IPV6_SIZE);
            const std::array<uint8_t, 16> legacy = ToLegacy16Bytes();
            s.write(std::as_bytes(std::span{legacy}));
            return;
        }
        ::Serialize(s, Bip155NetworkId());
        WriteCompactSize(s, m_addr.size());
        s.write(std::as_bytes(Bytes()));
    }

    template <typename Stream>
    void UnserializeV2Stream(Stream& s)
    {
        uint8_t bip155_id;
        ::Unserialize(s, bip155_id);
        const uint64_t length = ReadCompactSize(s);
        CheckBip155Length(length); // before the id is looked at
        m_scope_id = 0;
        if (SetNetworkFromBip155Id(bip155_id, length)) {
            m_addr.resize(length);
            s.read(std::as_writable_bytes(std::span{m_addr.data(), m_addr.size()}));
            if (!IsUnacceptedV2Form()) return;
        } else {
            // An unknown or retired network: skip the record, the caller drops the result.
            s.ignore(length);
        }
        *this = CNetAddr{};
    }

    /** Throws "Address too long: %u > %u" for a length above MAX_BIP155_ADDRESS_LENGTH. */
    static void CheckBip155Length(uint64_t length);
    /** Sets m_net for a known BIP155 id and returns true; false for an unknown id. A known id
     *  with a length other than its network's throws the serialization failure for it. */
    bool SetNetworkFromBip155Id(uint8_t bip155_id, uint64_t length);
    /** After a v2 read: turns an internal IPv6 form into the internal address and answers true
     *  for the forms v2 does not accept (IPv4-mapped and retired onion IPv6). */
    bool IsUnacceptedV2Form();
};

/** An address with a port. */
class CService : public CNetAddr
{
protected:
    uint16_t port{0}; //!< host byte order; written big-endian

public:
    CService() = default;
    CService(const CNetAddr& addr, uint16_t port_in) : CNetAddr{addr}, port{port_in} {}
    CService(const in_addr& ipv4, uint16_t port_in) : CNetAddr{ipv4}, port{port_in} {}
    /** Scope 0; an IPv4-mapped address becomes IPv4. */
    CService(const in6_addr& ipv6, uint16_t port_in) : CNetAddr{ipv6}, port{port_in} {}
    /** The family must be AF_INET (abort otherwise). */
    explicit CService(const sockaddr_in& addr);
    /** The family must be AF_INET6 (abort otherwise); the scope id is taken. */
    explicit CService(const sockaddr_in6& addr);

    uint16_t GetPort() const { return port; }

    /** Replaces the whole service from an AF_INET structure of exactly 16 bytes or an AF_INET6
     *  one of exactly 28; any other family or length returns false and changes nothing. */
    bool FromSockAddr(const sockaddr* addr, socklen_t len);
    /** Writes the socket form of an IPv4, IPv6 or CJDNS service into `addr` when `*len` has room
     *  for it, setting `*len` to its size; false (buffer untouched) otherwise. */
    bool ToSockAddr(sockaddr* addr, socklen_t* len) const;
    /** AF_INET, AF_INET6 (IPv6 and CJDNS), or AF_UNSPEC where no socket can reach the network. */
    sa_family_t AddressFamily() const;
    /** AddressBytes followed by the big-endian port: the identity of a service in hashes. */
    std::vector<uint8_t> KeyBytes() const;
    /** "1.2.3.4:8333", "[2001:db8::1]:8333", "[fe80::1%3]:8333", "<name>.onion:8333". */
    std::string AddressPortText() const;

    friend bool operator==(const CService& a, const CService& b)
    {
        return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port;
    }
    friend bool operator<(const CService& a, const CService& b)
    {
        const CNetAddr &na = a, &nb = b;
        return na < nb || (na == nb && a.port < b.port);
    }

    SERIALIZE_METHODS(CService, obj)
    {
        using Base = std::conditional_t<std::is_const_v<Type>, const CNetAddr, CNetAddr>;
        READWRITE(static_cast<Base&>(obj), Using<CustomUintFormatter<2, true>>(obj.port));
    }
};

/**
 * A range of addresses: an IPv4 or IPv6 network with a contiguous prefix mask, or exactly one
 * onion, I2P or CJDNS address. Internal addresses never form a valid subnet. A plain value; an
 * invalid subnet contains nothing.
 */
class CSubNet
{
    //! The base address with every bit outside the mask cleared.
    CNetAddr network;
    //! Mask over the address bytes (4 for IPv4, 16 for IPv6); all zero for single overlay addresses.
    uint8_t netmask[16]{};
    bool valid{false};

public:
    /** The invalid subnet; prints as "::/0". */
    CSubNet() = default;
    /** An IPv4 network of at most 32 bits or an IPv6 network of at most 128; else invalid. */
    CSubNet(const CNetAddr& addr, uint8_t mask_bits);
    /** The mask must be of the address's network (IPv4 or IPv6) and a contiguous prefix. */
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);
    /** The single-address subnet: all mask bits for IPv4 and IPv6; the exact address for onion,
     *  I2P and CJDNS; invalid for internal addresses. */
    explicit CSubNet(const CNetAddr& addr);

    /** Valid, `addr` usable and of the same network, and inside the mask. */
    bool Contains(const CNetAddr& addr) const;
    bool IsValid() const { return valid; }
    /** "1.2.3.0/24", "2001:db8::/32", or the bare name of a single overlay address. */
    std::string ToString() const;

    friend bool operator==(const CSubNet& a, const CSubNet& b);
    /** By network, then mask bytes; validity takes no part (the ban map's order). */
    friend bool operator<(const CSubNet& a, const CSubNet& b);
};

/** An address as peers announce it: a service with the time it was last seen and its service bits. */
class CAddress : public CService
{
    static constexpr int64_t TIME_INIT{100000000};
    // The disk version word: the base, with bit 29 for a BIP155 record. Readers ignore the low 19
    // bits, in which the base lies entirely.
    static constexpr uint32_t DISK_VERSION_INIT{220000};
    static constexpr uint32_t DISK_VERSION_IGNORE_MASK{0x0007FFFF};
    static constexpr uint32_t DISK_VERSION_ADDRV2{0x20000000};

public:
    enum class Format : int32_t {
        Disk = 0,    //!< with the version word (the peers and anchor files)
        Network = 1, //!< without it (address messages)
    };
    struct SerParams : AddrEncodingParams {
        Format fmt;
        SER_PARAMS_OPFUNC
    };
    static constexpr SerParams V1_NETWORK{{Encoding::V1}, Format::Network};
    static constexpr SerParams V2_NETWORK{{Encoding::V2}, Format::Network};
    static constexpr SerParams V1_DISK{{Encoding::V1}, Format::Disk};
    static constexpr SerParams V2_DISK{{Encoding::V2}, Format::Disk};

    //! Seconds since the epoch when the address was last seen; written as its low 32 bits.
    int64_t nTime{TIME_INIT};
    //! Service flag bits the address announced.
    uint64_t nServices{0};

    CAddress() = default;
    CAddress(const CService& service, uint64_t services) : CService{service}, nServices{services} {}
    CAddress(const CService& service, uint64_t services, int64_t time)
        : CService{service}, nTime{time}, nServices{services}
    {
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const SerParams& params = SER_PARAMS(SerParams);
        if (params.fmt == Format::Disk) {
            const uint32_t version = DISK_VERSION_INIT | (params.enc == Encoding::V2 ? DISK_VERSION_ADDRV2 : 0);
            ::Serialize(s, version);
        } else {
            Assert(params.fmt == Format::Network);
        }
        ::Serialize(s, static_cast<uint32_t>(nTime));
        if (params.enc == Encoding::V2) {
            WriteCompactSize(s, nServices);
        } else {
            ::Serialize(s, nServices);
        }
        ::Serialize(s, AddrEncodingParams{params.enc}(static_cast<const CService&>(*this)));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const SerParams& params = SER_PARAMS(SerParams);
        Encoding enc = params.enc;
        if (params.fmt == Format::Disk) {
            uint32_t version;
            ::Unserialize(s, version);
            enc = DiskEncoding(version, params.enc);
        } else {
            Assert(params.fmt == Format::Network);
        }
        uint32_t time;
        ::Unserialize(s, time);
        nTime = time;
        if (enc == Encoding::V2) {
            nServices = ReadCompactSize(s, /*range_check=*/false);
        } else {
            ::Unserialize(s, nServices);
        }
        CService& service = *this;
        ::Unserialize(s, AddrEncodingParams{enc}(service));
    }

    /** The encoding a stored version word selects under parameters asking for `wanted`: V1 when
     *  the word's high bits are clear, V2 when only bit 29 is set and V2 is wanted; anything else
     *  throws "Unsupported CAddress disk format version". */
    static Encoding DiskEncoding(uint32_t version, Encoding wanted);
};

#endif // ORRINDEL_NETADDRESS_H
