#include <common/settings.h>

#include <textformat.h>
#include <util/fs_helpers.h>
#include <util/open_error.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace common {
namespace {

// The three file sources take the first value in force; the others the last.
bool IsFileSource(SettingSource source)
{
    return source == SettingSource::RW_CONFIG_VALUES || source == SettingSource::NETWORK_SECTION_VALUES ||
           source == SettingSource::DEFAULT_SECTION_VALUES;
}

template <typename Map>
SettingsSpan SpanOf(const Map& map, const std::string& name)
{
    const auto it = map.find(name);
    if (it == map.end()) return SettingsSpan{};
    return SettingsSpan{it->second};
}

/** Calls fn(span, source) for each source in precedence order; absent names give empty spans. */
template <typename Fn>
void ForEachSource(const Settings& settings, const std::string& section, const std::string& name, Fn&& fn)
{
    fn(SpanOf(settings.forced_values, name), SettingSource::FORCED_VALUES);
    fn(SpanOf(settings.command_line_values, name), SettingSource::COMMAND_LINE_VALUES);
    fn(SpanOf(settings.rw_config_values, name), SettingSource::RW_CONFIG_VALUES);
    fn(SpanOf(settings.settings_file_values, name), SettingSource::SETTINGS_FILE_VALUES);
    SettingsSpan network_span;
    if (!section.empty()) {
        const auto it = settings.config_file_values.find(section);
        if (it != settings.config_file_values.end()) network_span = SpanOf(it->second, name);
    }
    fn(network_span, SettingSource::NETWORK_SECTION_VALUES);
    SettingsSpan default_span;
    const auto it = settings.config_file_values.find("");
    if (it != settings.config_file_values.end()) default_span = SpanOf(it->second, name);
    fn(default_span, SettingSource::DEFAULT_SECTION_VALUES);
}

} // namespace

bool SettingsSpan::last_negated() const
{
    return size > 0 && data[size - 1].IsBool() && !data[size - 1].IsTrue();
}

size_t SettingsSpan::negation_count() const
{
    for (size_t i = size; i > 0; --i) {
        if (data[i - 1].IsBool() && !data[i - 1].IsTrue()) return i;
    }
    return 0;
}

SettingsValue ResolveSetting(const Settings& settings, const std::string& section, const std::string& name,
                             bool skip_default_section, bool persistent_only, bool network_choice)
{
    SettingsValue result;
    bool done = false;
    ForEachSource(settings, section, name, [&](SettingsSpan span, SettingSource source) {
        if (done) return;
        if (skip_default_section && source == SettingSource::DEFAULT_SECTION_VALUES && !span.last_negated()) return;
        if (persistent_only && (source == SettingSource::FORCED_VALUES || source == SettingSource::COMMAND_LINE_VALUES)) return;
        if (network_choice && span.last_negated()) return;
        if (!span.none_in_force()) {
            const bool first = IsFileSource(source) && !network_choice;
            result = first ? *span.in_force_begin() : *(span.values_end() - 1);
            done = true;
        } else if (span.last_negated()) {
            result = SettingsValue{false};
            done = true;
        }
    });
    return result;
}

std::vector<SettingsValue> ResolveSettingList(const Settings& settings, const std::string& section,
                                              const std::string& name, bool skip_default_section)
{
    std::vector<SettingsValue> result;
    bool taken = false;
    bool negated_empty = false;
    ForEachSource(settings, section, name, [&](SettingsSpan span, SettingSource source) {
        if (span.empty()) return; // a source without the name takes no part
        const bool late = IsFileSource(source) && !negated_empty;
        if (skip_default_section && source == SettingSource::DEFAULT_SECTION_VALUES) return;
        if (!taken || late) {
            for (const SettingsValue* v = span.in_force_begin(); v < span.values_end(); ++v) {
                if (v->IsArray()) {
                    result.insert(result.end(), v->MemberValues().begin(), v->MemberValues().end());
                } else {
                    result.push_back(*v);
                }
            }
        }
        if (source == SettingSource::FORCED_VALUES || span.negation_count() > 0) taken = true;
        if (span.last_negated() && result.empty()) negated_empty = true;
    });
    return result;
}

bool OnlyDefaultSectionSetting(const Settings& settings, const std::string& section, const std::string& name)
{
    bool default_in_force = false;
    bool other_in_force = false;
    ForEachSource(settings, section, name, [&](SettingsSpan span, SettingSource source) {
        if (span.none_in_force()) return;
        if (source == SettingSource::DEFAULT_SECTION_VALUES) {
            default_in_force = true;
        } else {
            other_in_force = true;
        }
    });
    return default_in_force && !other_in_force;
}

bool LoadSettingsJson(const fs::path& path, std::map<std::string, SettingsValue>& values,
                      std::vector<std::string>& errors, int* open_error)
{
    values.clear();
    errors.clear();
    if (open_error) *open_error = 0;
    std::error_code ec;
    // Only a file that is not there is an empty one; one whose presence the system will not tell is not.
    const bool exists{fs::exists(path, ec)};
    if (!exists && (!ec || IsMissingFileError(ec.value()))) return true;

    errno = 0;
    FILE* file = exists ? fsbridge::fopen(path, "rb") : nullptr;
    if (!file) {
        if (open_error) *open_error = exists ? (errno != 0 ? errno : EIO) : ec.value();
        errors.emplace_back(textformat::format("%s. Please check permissions.", fs::PathToString(path)));
        return false;
    }
    std::string content;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file)) > 0) content.append(buf, n);
    const bool read_error = std::ferror(file) != 0;
    SettingsValue in;
    if (!in.ParseJson(content)) {
        std::fclose(file);
        errors.emplace_back(textformat::format(
            "Settings file %s does not contain valid JSON. This may be caused by a crash, power loss, full disk, "
            "or storage error, and can be fixed by removing the file, which will reset settings to default values.",
            fs::PathToString(path)));
        return false;
    }
    if (read_error) {
        std::fclose(file);
        errors.emplace_back(textformat::format("Failed reading settings file %s", fs::PathToString(path)));
        return false;
    }
    std::fclose(file);

    if (!in.IsObject()) {
        errors.emplace_back(textformat::format("Found non-object value %s in settings file %s", in.WriteJson(),
                                               fs::PathToString(path)));
        return false;
    }
    const std::vector<std::string>& keys = in.MemberKeys();
    const std::vector<SettingsValue>& vals = in.MemberValues();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!values.emplace(keys[i], vals[i]).second) {
            errors.emplace_back(textformat::format("Found duplicate key %s in settings file %s", keys[i],
                                                   fs::PathToString(path)));
            values.clear();
            break;
        }
    }
    values.erase(SETTINGS_WARNING_KEY);
    return errors.empty();
}

bool SaveSettingsJson(const fs::path& path, const std::map<std::string, SettingsValue>& values,
                      std::vector<std::string>& errors, int* error_number)
{
    SettingsValue out(SettingsValue::Object);
    out.AppendMember(SETTINGS_WARNING_KEY,
                     textformat::format("This file is automatically generated and updated by %s. Please do not edit "
                                        "this file while the node is running, as any changes might be ignored or "
                                        "overwritten.",
                                        "Orrindel"));
    for (const auto& [name, value] : values) out.AppendMember(name, value);

    // Each failure ends with the system's reason; error_number gets its error.
    const auto fail{[&](const std::string& message, int error) {
        errors.emplace_back(error != 0 ? message + ": " + FileErrorReason(error) : message);
        if (error_number) *error_number = error;
        return false;
    }};
    FILE* file = fsbridge::fopen(path, "wb");
    if (!file) {
        const int error{errno};
        return fail(textformat::format("Error: Unable to open settings file %s for writing", fs::PathToString(path)),
                    error);
    }
    const std::string text = out.WriteJson(/*indent_width=*/4, /*indent_level=*/1) + "\n";
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The caller renames this file over the live one: its data must be on the disk first, or a
    // power loss after the rename can leave an empty settings file that stops the next start.
    // A file this call created but could not complete (a full disk) is removed: nothing would ever read it.
    std::error_code ec;
    if (!written || !FileCommit(file)) {
        const int error{errno};
        std::fclose(file);
        fs::remove(path, ec);
        return fail(textformat::format("Error: Unable to write settings file %s", fs::PathToString(path)), error);
    }
    if (std::fclose(file) != 0) {
        const int error{errno};
        fs::remove(path, ec);
        return fail(textformat::format("Error: Unable to close settings file %s", fs::PathToString(path)), error);
    }
    return true;
}

} // namespace common
