#ifndef ORRINDEL_COMMON_SETTINGS_H
#define ORRINDEL_COMMON_SETTINGS_H

#include <json/json_value.h>
#include <util/fs.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

/**
 * The record of option values by source, the rules that merge them, and the JSON settings file.
 *
 * Nothing here locks: the argument manager guards its Settings with its own mutex, and a caller
 * that shares a settings file between threads provides its own lock.
 */
namespace common {

/** One option value. A negated option ("-nofoo") is the Bool false. */
using SettingsValue = JsonValue;

/** The five stores of option values; names are kept without their leading "-". */
struct Settings {
    //! Values forced by init code; one per name.
    std::map<std::string, SettingsValue> forced_values;
    //! Command-line values, in command-line order.
    std::map<std::string, std::vector<SettingsValue>> command_line_values;
    //! Values of the read-write configuration file, in file order, without sections.
    std::map<std::string, std::vector<SettingsValue>> rw_config_values;
    //! Values of the settings file and of the node's own setting writes; one per name.
    std::map<std::string, SettingsValue> settings_file_values;
    //! Configuration-file values by section ("" outside any section), then name, in file order.
    std::map<std::string, std::map<std::string, std::vector<SettingsValue>>> config_file_values;
};

/** The sources of a setting, in precedence order (earlier wins). */
enum class SettingSource : int {
    FORCED_VALUES = 0,
    COMMAND_LINE_VALUES = 1,
    RW_CONFIG_VALUES = 2,
    SETTINGS_FILE_VALUES = 3,
    NETWORK_SECTION_VALUES = 4,
    DEFAULT_SECTION_VALUES = 5,
};

/**
 * A non-owning view of a run of values of one source. The last negation (Bool false) cancels
 * every value before it; the values after it are "in force". The viewed values must outlive it.
 */
struct SettingsSpan {
    SettingsSpan() = default;
    explicit SettingsSpan(const SettingsValue& value) noexcept : data{&value}, size{1} {}
    explicit SettingsSpan(const std::vector<SettingsValue>& values) noexcept : data{values.data()}, size{values.size()} {}

    const SettingsValue* begin() const { return data; }
    const SettingsValue* end() const { return data + size; }
    bool empty() const { return size == 0; }

    /** The count is above 0 and the last value is the Bool false. */
    bool last_negated() const;
    /** The number of values up to and including the last negation; 0 without one. */
    size_t negation_count() const;
    /** The first value after the last negation. */
    const SettingsValue* in_force_begin() const { return data + negation_count(); }
    const SettingsValue* values_end() const { return data + size; }
    /** No value is in force: the run is empty or ends negated. */
    bool none_in_force() const { return size == 0 || last_negated(); }

    const SettingsValue* data{nullptr};
    size_t size{0};
};

/**
 * The one value in force for `name`. `section` names the network's section ("" for none).
 * With skip_default_section the section "" counts only when it ends negated; with
 * persistent_only the forced and command-line values are passed over; with network_choice every
 * source takes its last value and a source that ends negated is passed over. Null when none.
 */
SettingsValue ResolveSetting(const Settings& settings, const std::string& section, const std::string& name,
                             bool skip_default_section, bool persistent_only, bool network_choice);

/**
 * Every value in force for `name`, in source order; an Array value contributes its elements. A
 * negation drops the earlier values of its source and stops the later non-file sources.
 */
std::vector<SettingsValue> ResolveSettingList(const Settings& settings, const std::string& section,
                                              const std::string& name, bool skip_default_section);

/** True when only the configuration file's section "" gives `name` a value in force. */
bool OnlyDefaultSectionSetting(const Settings& settings, const std::string& section, const std::string& name);

/** First member of a written settings file. */
inline constexpr const char* SETTINGS_WARNING_KEY = "_warning_";

/**
 * Reads a settings file into `values` (emptied first; "_warning_" dropped). A missing file is an
 * empty one. False with `errors` filled when the file cannot be read, is not one JSON object, or
 * names a member twice (then `values` is left empty). `open_error`, when given: the system's error
 * number when the file is there and could not be opened, 0 otherwise.
 */
bool LoadSettingsJson(const fs::path& path, std::map<std::string, SettingsValue>& values,
                      std::vector<std::string>& errors, int* open_error = nullptr);

/**
 * Writes `values` as a settings file at `path` (created or emptied), "_warning_" first, members
 * in name order, and makes the data durable before returning. False with `errors` filled when
 * the file cannot be opened, written, synced or closed, each message ending with the system's
 * reason (FileErrorReason), and that error's number in `error_number` when given. Callers write a
 * side file and rename it.
 */
bool SaveSettingsJson(const fs::path& path, const std::map<std::string, SettingsValue>& values,
                      std::vector<std::string>& errors, int* error_number = nullptr);

} // namespace common

#endif // ORRINDEL_COMMON_SETTINGS_H
