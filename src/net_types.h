// Bans as the node keeps and stores them: one record per banned subnet and the JSON form of the
// whole ban map.

#ifndef ORRINDEL_NET_TYPES_H
#define ORRINDEL_NET_TYPES_H

#include <json/json_value.h>
#include <netaddress.h>

#include <cstdint>
#include <map>

/** One ban: a plain value. The ban is in force while the current time is below banned_until. */
class BanEntry
{
public:
    static constexpr int32_t CURRENT_VERSION{1};

    int32_t nVersion{CURRENT_VERSION};
    int64_t nCreateTime{0}; //!< seconds since the epoch when the ban was set
    int64_t nBanUntil{0};   //!< seconds since the epoch when the ban ends

    BanEntry() = default;
    explicit BanEntry(int64_t create_time) : nCreateTime{create_time} {}

    /** Reads "version", "ban_created" and "banned_until"; a missing or non-integer member throws
     *  std::runtime_error. */
    explicit BanEntry(const JsonValue& json);

    /** {"version", "ban_created", "banned_until"} in that order. */
    JsonValue ToJson() const;
};

/** Every ban, one per subnet, in subnet order. */
using banmap_t = std::map<CSubNet, BanEntry>;

/** A JSON array with one object per ban in map order, each ending with "address". */
JsonValue BanMapToJson(const banmap_t& bans);

/**
 * Adds the valid elements of `bans_json` (an array, or an object's member values) to `bans`; a
 * later element for the same subnet replaces an earlier one. Elements of another version or with
 * an unparsable address are dropped with a log line. Throws std::runtime_error for any other kind
 * of value and for a malformed element (elements before it stay added).
 */
void BanMapFromJson(const JsonValue& bans_json, banmap_t& bans);

#endif // ORRINDEL_NET_TYPES_H
