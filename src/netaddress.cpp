/*
 * Builds, classifies, prints, orders and converts peer addresses and the subnets made from them.
 * Bytes enter through the setters, the socket constructors or the BIP155 checks, and m_net then
 * tells every later step how many bytes there are and what they mean. The range tests index those
 * bytes without a length check, so they look at the network first. Their answers feed
 * IsPubliclyRoutable, which in turn drives the classifications, EmbedsIPv4 and the reachability
 * score. CSubNet masks its copy of an address once, while it is built, so matching later costs one
 * AND and one compare per byte.
 */
#include <netaddress.h>

#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <textformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include <netinet/in.h>

namespace netaddress {
namespace {

/** Byte count each stored network keeps; 0 for the two values that are never stored. */
size_t NetworkByteCount(Network net)
{
    // There is no default label, so a compiler that warns about unhandled enum values points here
    // when a network is added. CopyAddressFrom relies on the 0 to refuse a source whose network is
    // never stored.
    switch (net) {
    case NET_IPV4: return ADDR_IPV4_SIZE;
    case NET_IPV6: return ADDR_IPV6_SIZE;
    case NET_ONION: return ADDR_TORV3_SIZE;
    case NET_I2P: return ADDR_I2P_SIZE;
    case NET_CJDNS: return ADDR_CJDNS_SIZE;
    case NET_INTERNAL: return ADDR_INTERNAL_SIZE;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    return 0;
}

constexpr uint8_t ONION_VERSION{3};
// A decoded onion name is 32 key bytes, these 2 and 1 version byte. Those 35 bytes are 280 bits,
// exactly 56 base32 characters, so the name needs no padding.
constexpr size_t ONION_CHECKSUM_SIZE{2};
constexpr std::string_view ONION_SUFFIX{".onion"};
constexpr std::string_view I2P_SUFFIX{".b32.i2p"};
// 52 base32 characters plus the 8 of the suffix.
constexpr size_t I2P_NAME_SIZE{60};

/** The first two bytes of SHA3-256(".onion checksum" || key || version). */
std::array<uint8_t, ONION_CHECKSUM_SIZE> OnionChecksum(std::span<const uint8_t, ADDR_TORV3_SIZE> key)
{
    // OnionAddressText appends this result and SetOnionName compares against it. The three inputs
    // are hashed in this order with no separators, so changing order or content would make
    // standard names fail the check.
    static constexpr std::string_view prefix{".onion checksum"};
    Sha3_256 hasher;
    hasher.Write(std::span{reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()});
    hasher.Write(key);
    const unsigned char version[1]{ONION_VERSION};
    hasher.Write(version);
    std::array<unsigned char, 32> digest;
    hasher.Finalize(digest);
    return {digest[0], digest[1]};
}

/** RFC 5952 text without the dotted IPv4 tail: the longest run of two or more zero groups (the
 *  first on a tie) becomes "::". */
std::string IPv6AddressText(std::span<const uint8_t> bytes, uint32_t scope_id)
{
    assert(bytes.size() == ADDR_IPV6_SIZE);
    uint16_t groups[8];
    for (size_t i = 0; i < 8; ++i) groups[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    size_t best_start = 0, best_len = 0;
    for (size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of two equal runs. 2001:db8:0:0:1:0:0:1 has runs
        // of two at groups 2 and 5 and prints as 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as "0" and not shortened.
    if (best_len < 2) best_len = 0;
    std::string text;
    // Eight groups of four digits and seven colons; a scope suffix can go beyond this.
    text.reserve(39);
    for (size_t i = 0; i < 8; ++i) {
        if (best_len > 0 && i == best_start) {
            text += "::";
            // The loop's own increment supplies the last step, so the next group handled is the
            // one just after the run.
            i += best_len - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon;
        // otherwise ::1 would come out as ":::1".
        if (!text.empty() && text.back() != ':') text += ':';
        text += textformat::format("%x", groups[i]);
    }
    if (scope_id != 0) text += "%" + ToString(scope_id);
    return text;
}

bool AllZero(std::span<const uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

uint32_t ReadBE32At(std::span<const uint8_t> bytes, size_t pos)
{
    // Each byte is widened to unsigned before the shift, because a plain uint8_t would be promoted
    // to signed int. Bytes 1, 2, 3, 4 give 0x01020304 on any host.
    return uint32_t{bytes[pos]} << 24 | uint32_t{bytes[pos + 1]} << 16 | uint32_t{bytes[pos + 2]} << 8 | bytes[pos + 3];
}

} // namespace
} // namespace netaddress

std::string OnionAddressText(std::span<const uint8_t, ADDR_TORV3_SIZE> key)
{
    std::array<uint8_t, ADDR_TORV3_SIZE + netaddress::ONION_CHECKSUM_SIZE + 1> data;
    std::copy(key.begin(), key.end(), data.begin());
    const auto checksum = netaddress::OnionChecksum(key);
    std::copy(checksum.begin(), checksum.end(), data.begin() + ADDR_TORV3_SIZE);
    data.back() = netaddress::ONION_VERSION;
    return EncodeBase32(data, /*pad=*/false) + std::string{netaddress::ONION_SUFFIX};
}

bool HasAddressPrefix(std::span<const uint8_t> addr, const std::array<uint8_t, 6>& prefix)
{
    // The size test has to come first: std::equal takes its length from the prefix and would read
    // past a shorter address.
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
    // The three prefixes already differ within their first two bytes, so at most one branch
    // matches and their order does not matter.
    if (std::equal(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), ipv6.begin())) {
        m_net = NET_IPV4;
        m_addr.assign(ipv6.begin() + IPV4_IN_IPV6_PREFIX.size(), ipv6.end());
    } else if (HasAddressPrefix(ipv6, ONION_IN_IPV6_PREFIX)) {
        m_net = NET_IPV6;
        // Sixteen zero bytes make HasUsableBytes answer false, so the form can be read from a
        // stream without yielding an address to connect to.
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
    // Ten bytes are what the 16-byte legacy form has left after the 6-byte internal prefix. Equal
    // names give equal addresses.
    m_addr.assign(digest, digest + ADDR_INTERNAL_SIZE);
    return true;
}

bool CNetAddr::SetFromSpecialName(const std::string& name)
{
    // A std::string can hold a NUL in the middle, where code working on C strings would stop
    // reading, so the whole length is searched.
    if (name.find('\0') != std::string::npos) return false;
    // Each setter writes its members only after its last check, so a failed onion attempt leaves
    // nothing for the I2P attempt to undo.
    return SetOnionName(name) || SetI2PName(name);
}

bool CNetAddr::SetOnionName(const std::string& name)
{
    using namespace netaddress;
    const std::string_view view{name};
    if (view.size() <= ONION_SUFFIX.size() || !view.ends_with(ONION_SUFFIX)) return false;
    const auto decoded = DecodeBase32(view.substr(0, view.size() - ONION_SUFFIX.size()));
    // The size must be settled before byte 34 is read as the version and bytes 32 and 33 as the
    // checksum.
    if (!decoded || decoded->size() != ADDR_TORV3_SIZE + ONION_CHECKSUM_SIZE + 1) return false;
    if ((*decoded)[ADDR_TORV3_SIZE + ONION_CHECKSUM_SIZE] != ONION_VERSION) return false;
    const std::span<const uint8_t, ADDR_TORV3_SIZE> key{decoded->data(), ADDR_TORV3_SIZE};
    const auto checksum = OnionChecksum(key);
    if (!std::equal(checksum.begin(), checksum.end(), decoded->begin() + ADDR_TORV3_SIZE)) return false;
    m_net = NET_ONION;
    m_addr.assign(key.begin(), key.end());
    return true;
}

bool CNetAddr::SetI2PName(const std::string& name)
{
    using namespace netaddress;
    if (name.size() != I2P_NAME_SIZE) return false;
    const std::string_view view{name};
    const size_t body = I2P_NAME_SIZE - I2P_SUFFIX.size();
    if (ToLowerAscii(view.substr(body)) != I2P_SUFFIX) return false;
    // 52 characters carry 260 bits; the fill makes a whole number of 8-character groups.
    const auto decoded = DecodeBase32(std::string{view.substr(0, body)} + "====");
    // Of the 260 bits, 256 fill the 32 address bytes and 4 are left over.
    if (!decoded || decoded->size() != ADDR_I2P_SIZE) return false;
    m_net = NET_I2P;
    m_addr.assign(decoded->begin(), decoded->end());
    return true;
}

void CNetAddr::CopyAddressFrom(const CNetAddr& other)
{
    const size_t expected = netaddress::NetworkByteCount(other.m_net);
    Assert(expected != 0 && other.m_addr.size() == expected);
    m_net = other.m_net;
    m_addr = other.m_addr;
}

bool CNetAddr::ReclassifyIPv6AsCJDNS()
{
    // Only a first byte of 0xfc qualifies; fd00::/8 stays IPv6. The change affects routing
    // decisions: as IPv6 the address is in the unique local range and unroutable, while as CJDNS
    // the IPv6 range tests no longer match and it counts as routable.
    if (!IsIPv6() || m_addr[0] != 0xfc) return false;
    m_net = NET_CJDNS;
    return true;
}

bool CNetAddr::IsPrivateIPv4Range() const
{
    return IsIPv4() && (m_addr[0] == 10 || (m_addr[0] == 172 && m_addr[1] >= 16 && m_addr[1] <= 31) ||
                        (m_addr[0] == 192 && m_addr[1] == 168));
}

bool CNetAddr::IsBenchmarkRange() const { return IsIPv4() && m_addr[0] == 198 && (m_addr[1] == 18 || m_addr[1] == 19); }

bool CNetAddr::IsIPv4LinkLocalRange() const { return IsIPv4() && m_addr[0] == 169 && m_addr[1] == 254; }

// A 10-bit prefix fixes the top two bits of the second byte, leaving 64 to 127.
bool CNetAddr::IsSharedAddressRange() const { return IsIPv4() && m_addr[0] == 100 && m_addr[1] >= 64 && m_addr[1] <= 127; }

bool CNetAddr::IsIPv4DocumentationRange() const
{
    if (!IsIPv4()) return false;
    const uint8_t a = m_addr[0], b = m_addr[1], c = m_addr[2];
    return (a == 192 && b == 0 && c == 2) || (a == 198 && b == 51 && c == 100) || (a == 203 && b == 0 && c == 113);
}

bool CNetAddr::IsIPv6DocumentationRange() const
{
    return IsIPv6() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x0d && m_addr[3] == 0xb8;
}

bool CNetAddr::Is6to4Range() const { return IsIPv6() && m_addr[0] == 0x20 && m_addr[1] == 0x02; }

bool CNetAddr::IsNat64Range() const
{
    // Bytes 4 to 11 must be zero as well, which leaves the last four for the IPv4 address that
    // EmbeddedIPv4 reads.
    return IsIPv6() && m_addr[0] == 0x00 && m_addr[1] == 0x64 && m_addr[2] == 0xff && m_addr[3] == 0x9b &&
           netaddress::AllZero(Bytes().subspan(4, 8));
}

bool CNetAddr::IsTeredoRange() const
{
    return IsIPv6() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x00 && m_addr[3] == 0x00;
}

bool CNetAddr::IsIPv6LinkLocalRange() const
{
    // All of the first 64 bits are compared, so fe80::1 matches but fe80:0:0:1::1 does not.
    return IsIPv6() && m_addr[0] == 0xfe && m_addr[1] == 0x80 && netaddress::AllZero(Bytes().subspan(2, 6));
}

// Masking off the lowest bit lets both 0xfc and 0xfd match, as a 7-bit prefix requires.
bool CNetAddr::IsUniqueLocalRange() const { return IsIPv6() && (m_addr[0] & 0xfe) == 0xfc; }

bool CNetAddr::IsIPv4TranslatedRange() const
{
    // The two 0xff bytes sit at 8 and 9, two places earlier than in the IPv4-mapped prefix, so the
    // two forms cannot be confused.
    return IsIPv6() && netaddress::AllZero(Bytes().subspan(0, 8)) && m_addr[8] == 0xff && m_addr[9] == 0xff &&
           m_addr[10] == 0 && m_addr[11] == 0;
}

bool CNetAddr::IsOrchidRange() const
{
    // A 28-bit prefix ends inside the fourth byte, so only its upper half is compared: 2001:10::
    // to 2001:1f:: match.
    return IsIPv6() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x00 && (m_addr[3] & 0xf0) == 0x10;
}

bool CNetAddr::IsOrchidV2Range() const
{
    return IsIPv6() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x00 && (m_addr[3] & 0xf0) == 0x20;
}

bool CNetAddr::IsTunnelBrokerRange() const
{
    return IsIPv6() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x04 && m_addr[3] == 0x70;
}

bool CNetAddr::IsUnspecified() const { return (IsIPv4() || IsIPv6()) && netaddress::AllZero(Bytes()); }

bool CNetAddr::IsLocalHost() const
{
    if (IsIPv4()) return m_addr[0] == 0 || m_addr[0] == 127;
    if (IsIPv6()) return netaddress::AllZero(Bytes().first(15)) && m_addr[15] == 1;
    return false;
}

bool CNetAddr::IsPubliclyRoutable() const
{
    // The ranges that carry an IPv4 address (6to4, NAT64, Teredo, translated) are deliberately
    // absent from this list, because EmbedsIPv4 requires a routable address before it looks for
    // them. Onion and I2P addresses match none of these tests and pass.
    return HasUsableBytes() && !IsPrivateIPv4Range() && !IsBenchmarkRange() && !IsIPv4LinkLocalRange() &&
           !IsIPv6LinkLocalRange() && !IsSharedAddressRange() && !IsIPv4DocumentationRange() && !IsUniqueLocalRange() &&
           !IsOrchidRange() && !IsOrchidV2Range() && !IsLocalHost() && !IsInternal();
}

Network CNetAddr::ReachableNetwork() const
{
    // Internal addresses are not publicly routable, so testing them second would report them as
    // NET_UNROUTABLE.
    if (IsInternal()) return NET_INTERNAL;
    if (!IsPubliclyRoutable()) return NET_UNROUTABLE;
    return m_net;
}

Network CNetAddr::GroupingNetwork() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsPubliclyRoutable()) return NET_UNROUTABLE;
    if (EmbedsIPv4()) return NET_IPV4;
    return m_net;
}

bool CNetAddr::EmbedsIPv4() const
{
    return IsPubliclyRoutable() && (IsIPv4() || IsIPv4TranslatedRange() || IsNat64Range() || Is6to4Range() || IsTeredoRange());
}

uint32_t CNetAddr::EmbeddedIPv4() const
{
    if (IsIPv4()) return netaddress::ReadBE32At(Bytes(), 0);
    if (IsNat64Range() || IsIPv4TranslatedRange()) return netaddress::ReadBE32At(Bytes(), 12);
    // The IPv4 address follows the 2-byte prefix directly: 2002:102:304:: gives 0x01020304.
    if (Is6to4Range()) return netaddress::ReadBE32At(Bytes(), 2);
    // Teredo stores the client's address with every bit inverted: final bytes fe fd fc fb give
    // 0x01020304.
    if (IsTeredoRange()) return ~netaddress::ReadBE32At(Bytes(), 12);
    Assert(false);
    return 0; // not reached
}

int CNetAddr::ReachabilityScoreFrom(const CNetAddr& partner) const
{
    enum Score { UNREACHABLE = 0, DEFAULT = 1, TEREDO = 2, IPV6_WEAK = 3, IPV4 = 4, IPV6_STRONG = 5, PRIVATE = 6 };
    // Classes beyond the stored networks, for the two rows and columns the table adds.
    constexpr int CLASS_TEREDO = NET_MAX;
    constexpr int CLASS_OTHER = NET_MAX + 1;

    if (!IsPubliclyRoutable() || IsInternal()) return UNREACHABLE;
    // Teredo addresses are stored as NET_IPV6, so without this test they would score as ordinary
    // IPv6.
    const int ours = IsTeredoRange() ? CLASS_TEREDO : int{m_net};
    int theirs;
    if (partner.IsTeredoRange()) {
        theirs = CLASS_TEREDO;
    } else if (partner.IsInternal() || !partner.IsPubliclyRoutable()) {
        theirs = CLASS_OTHER;
    } else {
        theirs = partner.m_net;
    }
    // Looks at our own address only and matters just for an IPv6 partner.
    const bool tunnelled = Is6to4Range() || IsNat64Range() || IsIPv4TranslatedRange();

    switch (ours) {
    case NET_IPV4:
        return (theirs == NET_I2P || theirs == NET_CJDNS) ? DEFAULT : IPV4;
    case NET_IPV6:
        // A tunnelled address gets 3, below the 4 of an IPv4 address, while native IPv6 gets 5.
        // Plain IPv4 therefore outranks a tunnel towards an IPv6 partner.
        if (theirs == NET_IPV6) return tunnelled ? IPV6_WEAK : IPV6_STRONG;
        if (theirs == CLASS_TEREDO || theirs == CLASS_OTHER) return IPV6_WEAK;
        return DEFAULT;
    case NET_ONION:
        return (theirs == NET_ONION || theirs == CLASS_OTHER) ? PRIVATE : DEFAULT;
    case NET_I2P:
        return theirs == NET_I2P ? PRIVATE : DEFAULT;
    case NET_CJDNS:
        return theirs == NET_CJDNS ? PRIVATE : DEFAULT;
    case CLASS_TEREDO:
        return (theirs == NET_IPV6 || theirs == CLASS_TEREDO || theirs == CLASS_OTHER) ? TEREDO : DEFAULT;
    default:
        return DEFAULT;
    }
}

std::vector<uint8_t> CNetAddr::AddressBytes() const
{
    if (FitsLegacyFormat()) {
        const std::array<uint8_t, 16> legacy = ToLegacy16Bytes();
        return {legacy.begin(), legacy.end()};
    }
    return {m_addr.begin(), m_addr.end()};
}

bool CNetAddr::ToInAddr(in_addr* out) const
{
    if (!IsIPv4()) return false;
    assert(m_addr.size() == sizeof(*out));
    std::memcpy(out, m_addr.data(), ADDR_IPV4_SIZE);
    return true;
}

bool CNetAddr::ToIn6Addr(in6_addr* out) const
{
    if (!IsIPv6() && !IsCJDNS()) return false;
    assert(m_addr.size() == sizeof(*out));
    std::memcpy(out, m_addr.data(), ADDR_IPV6_SIZE);
    return true;
}

std::string CNetAddr::AddressText() const
{
    switch (m_net) {
    case NET_IPV4:
        return textformat::format("%u.%u.%u.%u", m_addr[0], m_addr[1], m_addr[2], m_addr[3]);
    case NET_IPV6:
        return netaddress::IPv6AddressText(Bytes(), m_scope_id);
    case NET_ONION:
        return OnionAddressText(std::span<const uint8_t, ADDR_TORV3_SIZE>{m_addr.data(), ADDR_TORV3_SIZE});
    case NET_I2P:
        return EncodeBase32(Bytes(), /*pad=*/false) + std::string{netaddress::I2P_SUFFIX};
    case NET_CJDNS:
        // The scope is left out of the text, although ReclassifyIPv6AsCJDNS may have kept one in
        // m_scope_id.
        return netaddress::IPv6AddressText(Bytes(), 0);
    case NET_INTERNAL:
        // Ten bytes are 80 bits, exactly 16 base32 characters, so no padding appears.
        return EncodeBase32(Bytes()) + ".internal";
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    Assert(false);
    return {}; // not reached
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

bool CNetAddr::FitsLegacyFormat() const
{
    Assert(m_net != NET_UNROUTABLE && m_net != NET_MAX);
    return IsIPv4() || IsIPv6() || IsInternal();
}

uint8_t CNetAddr::Bip155NetworkId() const
{
    // These are wire numbers, not Network values: onion is 3 in the enum and 4 here. They must
    // agree with the KNOWN table in SetNetworkFromBip155Id. SerializeV2Stream deals with internal
    // addresses before it calls this.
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
    // Starts zeroed because the default case writes nothing. An onion address written in the
    // legacy form therefore reads back as "::".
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
    // The scope takes no part, in line with equality, so fe80::1%1 and fe80::1%2 are the same key
    // in an ordered map.
    if (a.m_net != b.m_net) return a.m_net < b.m_net;
    if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() < b.m_addr.size();
    return std::lexicographical_compare(a.m_addr.begin(), a.m_addr.end(), b.m_addr.begin(), b.m_addr.end());
}

void CNetAddr::CheckBip155Length(uint64_t length)
{
    // Also bounds how much of an unknown network's record the reader skips. A length of exactly
    // 512 passes.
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
        // Checked before m_net is written. Id 1 with length 5 fails with "BIP155 IPv4 address with
        // length 5 (should be 4)".
        if (length != known.size) {
            throw SerializationFailure(textformat::format("BIP155 %s address with length %u (should be %u)", known.name,
                                                          length, known.size));
        }
        // Sets the network only; until the caller has resized and filled m_addr, the two may
        // disagree.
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
        // Removing 6 of the 16 bytes leaves the 10 that an internal address must have. The false
        // that follows means the record is accepted.
        m_addr.erase(m_addr.begin(), m_addr.begin() + INTERNAL_IN_IPV6_PREFIX.size());
        return false;
    }
    // These forms exist only for the legacy encoding.
    return std::equal(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), m_addr.begin()) ||
           HasAddressPrefix(Bytes(), ONION_IN_IPV6_PREFIX);
}

CNetAddr::Encoding CAddress::DiskEncoding(uint32_t version, Encoding wanted)
{
    // The base word 220000 is below 2^19 (524288), so masking leaves 0 for a V1 record and
    // 0x20000000 for a V2 one.
    const uint32_t high = version & ~DISK_VERSION_IGNORE_MASK;
    // Applies even when V2 is wanted, so a reader asking for V2 still takes V1 records.
    if (high == 0) return Encoding::V1;
    if (high == DISK_VERSION_ADDRV2 && wanted == Encoding::V2) return Encoding::V2;
    ThrowSerializeError("Unsupported CAddress disk format version");
}

// sin_port is in network order and port in host order: bytes 0x20 0x8d become 8333.
CService::CService(const sockaddr_in& addr) : CNetAddr{addr.sin_addr}, port{ntohs(addr.sin_port)}
{
    Assert(addr.sin_family == AF_INET);
}

CService::CService(const sockaddr_in6& addr) : CNetAddr{addr.sin6_addr, addr.sin6_scope_id}, port{ntohs(addr.sin6_port)}
{
    Assert(addr.sin6_family == AF_INET6);
}

bool CService::FromSockAddr(const sockaddr* addr, socklen_t len)
{
    if (addr == nullptr) return false;
    if (addr->sa_family == AF_INET && len == sizeof(sockaddr_in)) {
        sockaddr_in in;
        // Copied into a local of the right type because the caller's buffer need not be aligned
        // for it; the length test above bounds the copy.
        std::memcpy(&in, addr, sizeof(in));
        *this = CService{in};
        return true;
    }
    if (addr->sa_family == AF_INET6 && len == sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, addr, sizeof(in6));
        *this = CService{in6};
        return true;
    }
    return false;
}

bool CService::ToSockAddr(sockaddr* addr, socklen_t* len) const
{
    if (IsIPv4()) {
        if (*len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
        *len = sizeof(sockaddr_in);
        // Zeroed first so that the structure's unused bytes reach the caller as zeros.
        sockaddr_in in{};
        ToInAddr(&in.sin_addr);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(addr, &in, sizeof(in));
        return true;
    }
    if (IsIPv6() || IsCJDNS()) {
        if (*len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
        *len = sizeof(sockaddr_in6);
        sockaddr_in6 in6{};
        ToIn6Addr(&in6.sin6_addr);
        // An in6_addr has no room for the scope, and a link-local address needs it to select the
        // interface.
        in6.sin6_scope_id = m_scope_id;
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(addr, &in6, sizeof(in6));
        return true;
    }
    return false;
}

sa_family_t CService::AddressFamily() const
{
    if (IsIPv4()) return AF_INET;
    if (IsIPv6() || IsCJDNS()) return AF_INET6;
    return AF_UNSPEC;
}

std::vector<uint8_t> CService::KeyBytes() const
{
    std::vector<uint8_t> key = AddressBytes();
    // High byte first: 8333 appends 0x20, 0x8d. The key is 34 bytes for onion and I2P and 18 for
    // the other networks.
    key.push_back(static_cast<uint8_t>(port >> 8));
    key.push_back(static_cast<uint8_t>(port & 0xff));
    return key;
}

std::string CService::AddressPortText() const
{
    // The brackets separate the port's colon from those inside the address.
    if (IsIPv6() || IsCJDNS()) return textformat::format("[%s]:%u", AddressText(), port);
    return textformat::format("%s:%u", AddressText(), port);
}

CSubNet::CSubNet(const CNetAddr& addr, uint8_t mask_bits)
{
    const size_t max_bits = addr.IsIPv4() ? ADDR_IPV4_SIZE * 8 : addr.IsIPv6() ? ADDR_IPV6_SIZE * 8 : 0;
    if (max_bits == 0 || mask_bits > max_bits) return;
    network = addr;
    valid = true;
    unsigned remaining = mask_bits;
    for (size_t i = 0; i < network.m_addr.size(); ++i) {
        const unsigned n = std::min(remaining, 8u);
        netmask[i] = static_cast<uint8_t>(0xff << (8 - n));
        network.m_addr[i] &= netmask[i];
        remaining -= n;
    }
}

CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask)
{
    if ((!addr.IsIPv4() && !addr.IsIPv6()) || addr.GetNetClass() != mask.GetNetClass()) return;
    bool past_prefix = false;
    for (const uint8_t byte : mask.m_addr) {
        if (past_prefix) {
            if (byte != 0) return;
            continue;
        }
        // A contiguous prefix: a byte below 0xff must itself be leading ones and ends the prefix.
        const uint8_t inverted = static_cast<uint8_t>(~byte);
        // Leading ones invert to a value one below a power of two: 0xf0 gives 0x0f, and 0x0f &
        // 0x10 is 0. 0xf1 gives 0x0e, and 0x0e & 0x0f is not 0.
        if ((inverted & (inverted + 1)) != 0) return;
        if (byte != 0xff) past_prefix = true;
    }
    // Nothing is assigned until the whole mask has passed, so an early return leaves the default
    // invalid subnet.
    network = addr;
    for (size_t i = 0; i < mask.m_addr.size(); ++i) {
        netmask[i] = mask.m_addr[i];
        network.m_addr[i] &= netmask[i];
    }
    valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr)
{
    switch (addr.GetNetClass()) {
    case NET_IPV4:
    case NET_IPV6:
        // Fills 4 bytes for IPv4 and leaves the other 12 zero, as the other constructors do; the
        // comparison operators rely on that because they compare all 16.
        std::fill_n(netmask, addr.m_addr.size(), 0xff);
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        break;
    default:
        return;
    }
    network = addr;
    valid = true;
}

bool CSubNet::Contains(const CNetAddr& addr) const
{
    if (!valid || !addr.HasUsableBytes() || addr.GetNetClass() != network.GetNetClass()) return false;
    if (network.IsIPv4() || network.IsIPv6()) {
        Assert(addr.m_addr.size() == network.m_addr.size());
        for (size_t i = 0; i < addr.m_addr.size(); ++i) {
            // Only the candidate is masked here, since the constructors have already cleared the
            // base address's host bits.
            if ((addr.m_addr[i] & netmask[i]) != network.m_addr[i]) return false;
        }
        return true;
    }
    // The mask is all zero for overlay networks, so the whole address is compared instead.
    return addr == network;
}

std::string CSubNet::ToString() const
{
    std::string text = network.AddressText();
    if (network.IsIPv4() || network.IsIPv6()) {
        uint8_t bits = 0;
        // A valid mask is one run of leading ones, so counting can stop at the first zero byte: ff
        // ff f0 00 gives 8 + 8 + 4 = 20.
        for (size_t i = 0; i < network.m_addr.size() && netmask[i] != 0; ++i) {
            bits = static_cast<uint8_t>(bits + std::popcount(netmask[i]));
        }
        text += textformat::format("/%u", bits);
    }
    return text;
}

bool operator==(const CSubNet& a, const CSubNet& b)
{
    return a.valid == b.valid && a.network == b.network && std::memcmp(a.netmask, b.netmask, sizeof(a.netmask)) == 0;
}

bool operator<(const CSubNet& a, const CSubNet& b)
{
    if (a.network < b.network) return true;
    return a.network == b.network && std::memcmp(a.netmask, b.netmask, sizeof(a.netmask)) < 0;
}
