/*
 * Converts the ban list to and from JSON. Writing makes one object per banned subnet, with the
 * entry's version and times from BanEntry and the subnet as text beside them. Reading skips
 * entries with an unknown version or invalid subnet and merges the rest into the caller's map
 * without clearing it.
 */
#include <net_types.h>

#include <logging.h>
#include <netbase.h>

BanEntry::BanEntry(const JsonValue& json)
    : nVersion{json["version"].AsInt<int32_t>()},
      nCreateTime{json["ban_created"].AsInt<int64_t>()},
      nBanUntil{json["banned_until"].AsInt<int64_t>()}
{
}

JsonValue BanEntry::ToJson() const
{
    JsonValue json{JsonValue::Object};
    json.AppendMember("version", nVersion);
    json.AppendMember("ban_created", nCreateTime);
    json.AppendMember("banned_until", nBanUntil);
    return json;
}

JsonValue BanMapToJson(const banmap_t& bans)
{
    JsonValue list{JsonValue::Array};
    for (const auto& [subnet, entry] : bans) {
        JsonValue json = entry.ToJson();
        // The subnet is the map's key and not part of BanEntry, so it is added here.
        json.AppendMember("address", subnet.ToString());
        list.AppendElement(std::move(json));
    }
    return list;
}

void BanMapFromJson(const JsonValue& bans_json, banmap_t& bans)
{
    // MemberValues throws "JSON value is not an object or array as expected" for anything else.
    for (const JsonValue& element : bans_json.MemberValues()) {
        const int32_t version{element["version"].AsInt<int32_t>()};
        if (version != BanEntry::CURRENT_VERSION) {
            LogInfo("Dropping entry with unknown version (%s) from ban list\n", version);
            continue;
        }
        const std::string& text{element["address"].get_str()};
        const CSubNet subnet{ParseSubNet(text)};
        if (!subnet.IsValid()) {
            LogInfo("Dropping entry with unparseable address or subnet (%s) from ban list\n", text);
            continue;
        }
        // If a subnet is listed twice or already in the map, the later entry wins.
        bans.insert_or_assign(subnet, BanEntry{element});
    }
}
