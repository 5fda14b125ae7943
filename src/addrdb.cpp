#include <addrdb.h>

#include <common/init.h>
#include <common/settings.h>
#include <logging.h>
#include <util/side_file.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace addrdb {
constexpr const char* BANLIST_JSON_KEY{"banned_nets"};

fs::path WithSuffix(fs::path path, const char* suffix)
{
    path += suffix;
    return path;
}
} // namespace addrdb

CBanDB::CBanDB(fs::path ban_list_path)
    : m_banlist_dat{addrdb::WithSuffix(ban_list_path, ".dat")}, m_banlist_json{addrdb::WithSuffix(ban_list_path, ".json")}
{
}

bool CBanDB::Write(const banmap_t& bans)
{
    std::vector<std::string> errors;
    // The side file is complete and on disk before it replaces the list: a crash or a full disk
    // while writing must not cost the bans already stored.
    if (common::SaveSettingsJson(SideFilePath(m_banlist_json), {{addrdb::BANLIST_JSON_KEY, BanMapToJson(bans)}}, errors)) {
        if (PlaceSideFile(m_banlist_json) == SideFileStep::None) return true;
        errors.push_back(textformat::format("Unable to rename %s over %s",
                                            fs::PathToString(SideFilePath(m_banlist_json)),
                                            fs::PathToString(m_banlist_json)));
    }
    for (const std::string& err : errors) LogError("%s\n", err);
    std::error_code ec;
    fs::remove(SideFilePath(m_banlist_json), ec);
    return false;
}

bool CBanDB::Read(banmap_t& bans)
{
    if (fs::exists(m_banlist_dat)) {
        LogInfo("banlist.dat ignored because it can only be read by older versions of Orrindel. Remove %s to silence this warning.\n",
                common::QuotePath(fs::PathToString(m_banlist_dat)));
    }
    if (!fs::exists(m_banlist_json)) return false;

    std::map<std::string, common::SettingsValue> settings;
    std::vector<std::string> errors;
    if (!common::LoadSettingsJson(m_banlist_json, settings, errors)) {
        for (const std::string& err : errors) {
            LogInfo("Cannot load banlist %s: %s\n", fs::PathToString(m_banlist_json), err);
        }
        return false;
    }
    try {
        const auto it{settings.find(addrdb::BANLIST_JSON_KEY)};
        BanMapFromJson(it == settings.end() ? g_null_json_value : it->second, bans);
    } catch (const std::runtime_error& e) {
        LogInfo("Cannot parse banlist %s: %s\n", fs::PathToString(m_banlist_json), e.what());
        return false;
    }
    return true;
}
