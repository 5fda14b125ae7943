// Special treatment operators grant to chosen peers: the permission bits, the text syntax of the
// "-whitebind" and "-whitelist" options with their parsed records, and the permission names and
// help lines. Pure functions without shared state.

#ifndef ORRINDEL_NET_PERMISSIONS_H
#define ORRINDEL_NET_PERMISSIONS_H

#include <netaddress.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

/**
 * Permission bits. Several values span more than one bit (a permission that implies another);
 * a value is held only when all its bits are set.
 */
enum class NetPermissionFlags : uint32_t {
    None = 0,
    BloomFilter = 1U << 1,        //!< may request BIP37 filtered blocks and transactions
    Relay = 1U << 3,              //!< transactions relayed even in blocks-only mode
    ForceRelay = (1U << 2) | Relay, //!< relayed even when already in the mempool; implies Relay
    Download = 1U << 6,           //!< getheaders during IBD, no disconnect at the upload target
    NoBan = (1U << 4) | Download, //!< never banned or discouraged; implies Download
    Mempool = 1U << 5,            //!< may request the mempool contents (BIP35)
    Addr = 1U << 7,               //!< address requests bypass the response cache
    BlockFilters = 1U << 8,       //!< compact block filters (BIP157) served
    BlockFiltersExplicit = 1U << 9, //!< the filters permission was named, not granted by "all"
    ForceInbound = (1U << 10) | NoBan, //!< may evict an unprotected inbound peer; implies NoBan
    All = BloomFilter | ForceRelay | Relay | NoBan | Mempool | Download | Addr | BlockFilters | ForceInbound,
    Implicit = 1U << 31,          //!< an entry without "@": replaced by the default permissions
};

constexpr NetPermissionFlags operator|(NetPermissionFlags a, NetPermissionFlags b)
{
    using U = std::underlying_type_t<NetPermissionFlags>;
    return static_cast<NetPermissionFlags>(static_cast<U>(a) | static_cast<U>(b));
}
constexpr NetPermissionFlags& operator|=(NetPermissionFlags& a, NetPermissionFlags b) { return a = a | b; }

/** Every bit of `wanted` is set in `flags`. */
constexpr bool HasPermission(NetPermissionFlags flags, NetPermissionFlags wanted)
{
    using U = std::underlying_type_t<NetPermissionFlags>;
    return (static_cast<U>(flags) & static_cast<U>(wanted)) == static_cast<U>(wanted);
}
constexpr void AddPermission(NetPermissionFlags& flags, NetPermissionFlags added) { flags |= added; }
/** Clears every bit of `removed`, those it shares with other values included. */
constexpr void ClearPermission(NetPermissionFlags& flags, NetPermissionFlags removed)
{
    using U = std::underlying_type_t<NetPermissionFlags>;
    flags = static_cast<NetPermissionFlags>(static_cast<U>(flags) & ~static_cast<U>(removed));
}

/** Which connections a "-whitelist" entry applies to; both bits may be set. */
enum class WhitelistDirection : uint32_t {
    None = 0,
    In = 1U << 0,
    Out = 1U << 1,
};
constexpr WhitelistDirection operator|(WhitelistDirection a, WhitelistDirection b)
{
    return static_cast<WhitelistDirection>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool HasDirection(WhitelistDirection dirs, WhitelistDirection wanted)
{
    return (static_cast<uint32_t>(dirs) & static_cast<uint32_t>(wanted)) == static_cast<uint32_t>(wanted);
}

/** A "-whitebind" value: listen on `service` and give every peer arriving there `flags`. */
struct WhitebindEntry {
    NetPermissionFlags flags{NetPermissionFlags::None};
    CService service;
};

/** A "-whitelist" value: give peers whose address lies in `subnet` the `flags`. */
struct WhitelistEntry {
    NetPermissionFlags flags{NetPermissionFlags::None};
    CSubNet subnet;
};

/**
 * Parses the permission part of an option value ("perm,perm@address"; without "@" the flags are
 * Implicit). Sets `flags`, `*direction` when given (a null direction is the "-whitebind" case,
 * which refuses "out"), and `offset` to where the address part begins. False with `error` set on
 * an unknown keyword, "out" for "-whitebind", or directions without permissions.
 */
bool ParsePermissionFlags(const std::string& value, NetPermissionFlags& flags, WhitelistDirection* direction,
                          size_t& offset, bilingual_str& error);
/** A "-whitebind" value; the address must be numeric and carry a port. */
bool ParseWhitebindEntry(const std::string& value, WhitebindEntry& entry, bilingual_str& error);
/** A "-whitelist" value; the subnet is parsed with ParseSubNet. */
bool ParseWhitelistEntry(const std::string& value, WhitelistEntry& entry, WhitelistDirection& direction,
                         bilingual_str& error);

/** The names of the permissions held, in the fixed report order: "blockfilters", "bloomfilter",
 *  "noban", "forcerelay", "relay", "mempool", "download", "addr". */
std::vector<std::string> PermissionFlagNames(NetPermissionFlags flags);

/** The nine help lines of the permissions, in the order the "-whitebind" help joins them with ", ". */
const std::vector<std::string>& PermissionHelpTexts();

#endif // ORRINDEL_NET_PERMISSIONS_H
