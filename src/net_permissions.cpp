/*
 * Turns the text of -whitebind and -whitelist options into permission flags plus an address or
 * subnet, and turns flags back into names. Both entry parsers first call ParsePermissionFlags,
 * which reads the part before the first '@' and returns the offset where the rest begins. They
 * then parse that rest as a service with a port or as a subnet. A failure returns false with a
 * translated message in error; success clears error, and an entry is written only then.
 */
#include <net_permissions.h>

#include <common/messages.h>
#include <netbase.h>
#include <textformat.h>

#include <string_view>

// The list is built on the first call and lives until the program ends, so the reference stays
// valid.
const std::vector<std::string>& PermissionHelpTexts()
{
    static const std::vector<std::string> texts{
        "bloomfilter (allow requesting BIP37 filtered blocks and transactions)",
        "blockfilters (serve compact block filters to peers per BIP157)",
        "noban (do not ban for misbehavior; implies download)",
        "forcerelay (relay transactions that are already in the mempool; implies relay)",
        "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
        "mempool (allow requesting BIP35 mempool contents)",
        "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
        "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
        "forceinbound (when connections are full, attempt to evict a random unprotected inbound peer to open a slot; "
        "implies noban)",
    };
    return texts;
}

// For "noban,in@host" the '@' is at index 8 and offset becomes 9, where "host" begins. A null
// direction marks a caller that accepts incoming connections only. On failure flags and direction
// are unchanged, but offset may already be set.
bool ParsePermissionFlags(const std::string& value, NetPermissionFlags& flags, WhitelistDirection* direction,
                          size_t& offset, bilingual_str& error)
{
    NetPermissionFlags parsed{NetPermissionFlags::None};
    WhitelistDirection dirs{WhitelistDirection::None};
    const size_t at = value.find('@');
    if (at == std::string::npos) {
        // Without an '@' the whole value is the address, and Implicit records that no permissions
        // were spelled out. An empty list, as in "@host", is different: it yields None.
        parsed = NetPermissionFlags::Implicit;
        offset = 0;
    } else {
        const std::string_view permissions{std::string_view{value}.substr(0, at)};
        size_t pos = 0;
        // The <= allows one more turn with an empty token after a trailing comma: "relay," has
        // size 6 and pos becomes 6, which substr still accepts.
        while (pos <= permissions.size()) {
            const size_t comma = permissions.find(',', pos);
            const size_t end = comma == std::string_view::npos ? permissions.size() : comma;
            const std::string_view token = permissions.substr(pos, end - pos);
            pos = end + 1;
            if (token.empty()) {
                // Doubled and trailing commas add nothing.
            } else if (token == "bloomfilter" || token == "bloom") {
                parsed |= NetPermissionFlags::BloomFilter;
            } else if (token == "noban") {
                parsed |= NetPermissionFlags::NoBan;
            } else if (token == "forcerelay") {
                parsed |= NetPermissionFlags::ForceRelay;
            } else if (token == "relay") {
                parsed |= NetPermissionFlags::Relay;
            } else if (token == "mempool") {
                parsed |= NetPermissionFlags::Mempool;
            } else if (token == "download") {
                parsed |= NetPermissionFlags::Download;
            } else if (token == "addr") {
                parsed |= NetPermissionFlags::Addr;
            } else if (token == "all") {
                parsed |= NetPermissionFlags::All;
            } else if (token == "cfilters" || token == "blockfilters" || token == "compactfilters") {
                parsed |= NetPermissionFlags::BlockFilters | NetPermissionFlags::BlockFiltersExplicit;
            } else if (token == "forceinbound") {
                parsed |= NetPermissionFlags::ForceInbound;
            } else if (token == "in") {
                dirs = dirs | WhitelistDirection::In;
            } else if (token == "out") {
                // "in" is accepted from either caller because it matches the default; "out" needs
                // somewhere to be reported.
                if (direction == nullptr) {
                    error = bilingual_str::FromLiteral(
                        _("whitebind may only be used for incoming connections (\"out\" was passed)"));
                    return false;
                }
                dirs = dirs | WhitelistDirection::Out;
            } else {
                error = textformat::FormatBilingual(_("Invalid P2P permission: '%s'"), std::string{token});
                return false;
            }
            if (comma == std::string_view::npos) break;
        }
        offset = at + 1;
    }
    // With no direction named, incoming is meant. The second test is reached only when one was
    // named, so "in@host" fails for lack of permissions while "@host" passes with no flags.
    if (dirs == WhitelistDirection::None) {
        dirs = WhitelistDirection::In;
    } else if (parsed == NetPermissionFlags::None) {
        error = textformat::FormatBilingual(_("Only direction was set, no permissions: '%s'"), value);
        return false;
    }
    // The results are stored only after every check has passed.
    flags = parsed;
    if (direction != nullptr) *direction = dirs;
    error = bilingual_str{};
    return true;
}

// Accepts a numeric address with a port. Lookup is off, so a host name that would need DNS is
// refused.
bool ParseWhitebindEntry(const std::string& value, WhitebindEntry& entry, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    if (!ParsePermissionFlags(value, flags, /*direction=*/nullptr, offset, error)) return false;
    const std::string address = value.substr(offset);
    const std::optional<CService> service = ResolveServices(address, /*default_port=*/0, /*allow_lookup=*/false,
                                                            g_name_lookup);
    if (!service) {
        error = common::UnresolvableAddressMessage("whitebind", address);
        return false;
    }
    // Port 0 was passed as the default, so it shows that the text had no port. An explicit port of
    // 0 is refused in the same way.
    if (service->GetPort() == 0) {
        error = textformat::FormatBilingual(_("Need to specify a port with -whitebind: '%s'"), address);
        return false;
    }
    entry.flags = flags;
    entry.service = *service;
    error = bilingual_str{};
    return true;
}

// The direction is stored as soon as the permission part parses, so it may have changed even when
// a bad subnet makes this return false. The entry is not touched in that case.
bool ParseWhitelistEntry(const std::string& value, WhitelistEntry& entry, WhitelistDirection& direction,
                         bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    if (!ParsePermissionFlags(value, flags, &direction, offset, error)) return false;
    const std::string subnet_text = value.substr(offset);
    const CSubNet subnet = ParseSubNet(subnet_text);
    if (!subnet.IsValid()) {
        error = textformat::FormatBilingual(_("Invalid netmask specified in -whitelist: '%s'"), subnet_text);
        return false;
    }
    entry.flags = flags;
    entry.subnet = subnet;
    error = bilingual_str{};
    return true;
}

// The names come out in the order of the table, not in the order the user wrote them. Implicit has
// no row, so it adds no name.
std::vector<std::string> PermissionFlagNames(NetPermissionFlags flags)
{
    static const std::pair<NetPermissionFlags, const char*> names[]{
        {NetPermissionFlags::BlockFilters, "blockfilters"}, {NetPermissionFlags::BloomFilter, "bloomfilter"},
        {NetPermissionFlags::NoBan, "noban"},               {NetPermissionFlags::ForceRelay, "forcerelay"},
        {NetPermissionFlags::Relay, "relay"},               {NetPermissionFlags::Mempool, "mempool"},
        {NetPermissionFlags::Download, "download"},         {NetPermissionFlags::Addr, "addr"},
    };
    std::vector<std::string> held;
    for (const auto& [flag, name] : names) {
        if (HasPermission(flags, flag)) held.emplace_back(name);
    }
    return held;
}
