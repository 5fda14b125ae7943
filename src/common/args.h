#ifndef ORRINDEL_COMMON_ARGS_H
#define ORRINDEL_COMMON_ARGS_H

#include <chainparamsbase.h>
#include <common/settings.h>
#include <util/fs.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

/** Default name of the main configuration file ("-conf"). */
inline constexpr const char* CONFIG_FILE_NAME = "orrindel.conf";
/** Default name of the read-write configuration file ("-confrw"). */
inline constexpr const char* RW_CONFIG_FILE_NAME = "orrindel_rw.conf";
/** Default name of the settings file ("-settings"). */
inline constexpr const char* SETTINGS_FILE_NAME = "settings.json";

/** The groups of the help text, listed in ascending value. HIDDEN_OPTIONS is never listed. */
enum class ArgGroup : int {
    GENERAL_OPTIONS = 0,
    CONNECTION_OPTIONS = 1,
    WALLET_OPTIONS = 2,
    WALLET_DEBUG_OPTIONS = 3,
    ZMQ_OPTIONS = 4,
    DEBUG_OPTIONS = 5,
    CHAIN_OPTIONS = 6,
    RELAY_OPTIONS = 7,
    BLOCK_OPTIONS = 8,
    RPC_OPTIONS = 9,
    UI_OPTIONS = 10,
    COMMAND_LIST = 11,
    REGISTER_COMMAND_LIST = 12,
    CLI_COMMAND_LIST = 13,
    IPC_OPTIONS = 14,
    STATISTIC_OPTIONS = 15,
    HIDDEN_OPTIONS = 16,
};

/** A section met in a configuration file: its name, the file as read and the line. */
struct ConfigSectionRef {
    std::string m_name;
    std::string m_file;
    int32_t m_line;
};

/** A key split into section, negation and name. */
struct KeyInfo {
    std::string m_name;    //!< without "-", section prefix or "no"
    std::string m_section; //!< text before the first "."; "" without one
    bool m_negated{false}; //!< the name began with "no"
};

/** Splits a key given without its leading "-": "section.nofoo" gives section, negated, "foo". */
KeyInfo SplitConfigKey(std::string key);

/**
 * The setting value of one key and its text (null `value`: no "=" given) under the option's
 * flags: a negation is the Bool false (the Bool true for a confusing "-nofoo=0"), anything else a
 * String. Nothing, with `error` set, when the flags forbid the form.
 */
std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, uint32_t flags,
                                                    std::string& error);

/** A network of the table, or a "-chain" name that no network has. */
using NetworkChoice = std::variant<NetworkType, std::string>;

/**
 * The node's single store of options: the registry of known options, and their values from the
 * command line, the configuration files, the read-write configuration file, the settings file
 * and init code's forced values.
 *
 * Thread safety: every method takes the recursive m_args_mutex itself (operations call each
 * other while holding it), so any thread may call any method; values are returned as copies.
 * Registration and parsing run on the start-up thread before lookups from other threads begin.
 */
class ArgsManager
{
public:
    // Option flags. No other bit has a meaning.
    static constexpr uint32_t ANY_VALUE = 0x001;       //!< set by nearly every registration; never tested
    static constexpr uint32_t NO_NEGATION = 0x020;     //!< "-nofoo" is refused
    static constexpr uint32_t VALUE_REQUIRED = 0x040;  //!< "-foo" without "=value" is refused
    static constexpr uint32_t DEBUG_HELP_ONLY = 0x100; //!< listed only with "-help-debug"
    static constexpr uint32_t PER_NETWORK = 0x200;     //!< off main, the section "" does not apply
    static constexpr uint32_t MASK_IN_LOG = 0x400;     //!< logged as "****"
    static constexpr uint32_t COMMAND = 0x800;         //!< a command word; set by AddCommand only

    /** A command word of the command line and the words after it. */
    struct CommandInvocation {
        std::string m_word; //!< the registered command word; "" while any command is accepted
        std::vector<std::string> m_args;
    };

    ArgsManager();
    ~ArgsManager();
    ArgsManager(const ArgsManager&) = delete;
    ArgsManager& operator=(const ArgsManager&) = delete;

    // --- Registry and help -------------------------------------------------------------------

    /**
     * Registers an option; the name begins with "-" and may carry a value hint from its first "="
     * on ("-datadir=<dir>"). A name registered twice in one group, or the COMMAND flag, stops
     * the process.
     */
    void AddArg(const std::string& name, const std::string& help, uint32_t flags, ArgGroup group);
    /** Registers a command word (no "-", no "="); from then on only registered words are accepted. */
    void AddCommand(const std::string& command, const std::string& help);
    /** Registers each name with no help in HIDDEN_OPTIONS. */
    void AddHiddenOptions(const std::vector<std::string>& names, uint32_t flags);
    /** The flags of the option (name with its "-") in its lowest group; nothing when unknown. */
    std::optional<uint32_t> OptionFlags(const std::string& name) const;
    /** The option part of the help: group headings and the options in name order. */
    std::string BuildHelpText() const;

    // --- Command line and network choice -----------------------------------------------------

    /**
     * Replaces the command-line values with those of argv[1..argc-1]. False with `error` set on
     * the first argument refused; the values stored before it stay. Arguments must be UTF-8: an
     * argument that is not is refused before anything is stored.
     */
    bool ParseCommandLine(int argc, const char* const argv[], std::string& error);
    /** The command word and its arguments; nothing when the command line holds none. */
    std::optional<CommandInvocation> GetCommandLineCommand() const;
    /**
     * The network the options ask for. Throws std::runtime_error when more than one of
     * "-regtest", "-signet", "-testnet", "-testnet4" and "-chain" is in force.
     */
    NetworkChoice SelectedNetworkChoice() const;
    /** As SelectedNetworkChoice; a name that no network has throws "Unknown chain %s.". */
    NetworkType SelectedNetwork() const;
    /** The selected network's name, or the unknown "-chain" name itself. */
    std::string SelectedNetworkName() const;
    /** Sets the configuration-file section that applies ("" before a network is selected). */
    void SetNetworkSection(const std::string& name);
    /** Sections met in configuration files that no network uses, in file order. */
    std::vector<ConfigSectionRef> UnknownConfigSections() const;
    /** PER_NETWORK options that only the section "" sets, which this network ignores. */
    std::set<std::string> IgnoredDefaultSectionOptions() const;

    // --- Lookups (option names with their leading "-") ---------------------------------------

    bool DefaultSectionApplies(const std::string& option) const;
    common::SettingsValue LookUpSetting(const std::string& option) const;
    std::vector<common::SettingsValue> LookUpSettingList(const std::string& option) const;
    /** The value below the forced and command-line ones (name without "-"). */
    common::SettingsValue LookUpPersistentSetting(const std::string& name) const;
    /** The merged value is not null; a negation counts. */
    bool IsOptionGiven(const std::string& option) const;
    /** The merged value is the Bool false. */
    bool IsOptionNegated(const std::string& option) const;

    // Typed getters: the lookup, then the conversion of SettingAs*. Settings-file values of the
    // wrong JSON kind throw (JsonValue::type_error, or std::runtime_error for numbers).
    std::optional<std::string> GetOptionalString(const std::string& option) const;
    std::string GetStringOption(const std::string& option, const std::string& default_value) const;
    std::optional<int64_t> GetOptionalInt(const std::string& option) const;
    int64_t GetIntOption(const std::string& option, int64_t default_value) const;
    std::optional<bool> GetOptionalBool(const std::string& option) const;
    bool GetBoolOption(const std::string& option, bool default_value) const;
    std::optional<int64_t> GetFixedPointOption(const std::string& option, int32_t decimals) const;
    /** Every value in force as text; a Bool gives "1" or "0". */
    std::vector<std::string> GetStringList(const std::string& option) const;
    /**
     * The option as a lexically normal path without trailing separator; the empty path when
     * negated, `default_path` when unset or empty. Text that is not UTF-8 throws
     * fs::filesystem_error "Cannot convert character sequence".
     */
    fs::path GetPathOption(const std::string& option, const fs::path& default_path = {}) const;
    /** A "-test" value equals `name`. */
    bool IsTestOptionGiven(const std::string& name) const;
    /** The number of the first "-test" value "<name>=<n>" (n decimal digits); nullopt when none is given. */
    std::optional<uint64_t> TestOptionNumber(const std::string& name) const;

    /** Forces a value, above every other source. */
    void OverrideSetting(const std::string& option, common::SettingsValue value);
    void OverrideOption(const std::string& option, const std::string& text);
    void OverrideOption(const std::string& option, int64_t value);
    /** Forces the text unless the option is given anywhere; atomic under the lock. */
    bool SetIfUnset(const std::string& option, const std::string& text);
    bool SetBoolIfUnset(const std::string& option, bool value);
    /** Throws "Only one of %s may be specified." when several CLI commands are given. */
    void CheckSingleCliCommand() const;

    /**
     * Logs every configuration-file, settings-file, read-write-file and command-line value, one
     * line each; values of MASK_IN_LOG options are shown as "****" whatever their source.
     */
    void LogArgs() const;
    /** The lines LogArgs writes, in order. */
    std::vector<std::string> ArgsLogLines() const;

    // --- Directories and paths ---------------------------------------------------------------

    /**
     * The base (network false) or the selected network's data directory, cached; empty when
     * "-datadir" names no existing directory (then nothing is cached). The network form needs
     * the base parameters to be selected.
     */
    fs::path GetDataDirectory(bool network) const;
    /** "-blocksdir" or the base data directory, plus the network subdirectory and "blocks"; created. */
    fs::path GetBlocksDirectory() const;
    /** Forgets the cached directories. */
    void ResetPathCache();
    /**
     * False when "-nosettings" switches the settings file off. Otherwise true, storing in *path
     * (when given) the file, its ".bak" backup, or either's ".tmp" side file.
     */
    bool SettingsFilePath(fs::path* path, bool temp, bool backup) const;
    /** The main configuration file as last read; stops the process before ReadConfigFiles. */
    fs::path GetConfigFilePath() const;
    /** The read-write configuration file; stops the process before ReadConfigFiles. */
    fs::path GetRWConfigFilePath() const;
    /** Sets the main configuration file path once. */
    void RecordConfigFilePath(const fs::path& path);
    /** Moves the read-write configuration file aside (".reset"); throws when it cannot. */
    void ResetRWConfigFile();

    // --- Configuration files -----------------------------------------------------------------

    /**
     * Reads one configuration stream into the config-file store (target null) or into *target
     * (sections dropped). False with `error` set at the first parse error or refused value.
     */
    bool ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                          bool ignore_invalid_keys,
                          std::map<std::string, std::vector<common::SettingsValue>>* target = nullptr);
    /**
     * Reads the main file, its includes (one level) and the read-write file, and selects the base
     * parameters of the network they choose. False with `error` set on the first failure.
     */
    bool ReadConfigFiles(std::string& error, bool ignore_invalid_keys = false);
    /** The read-write configuration file sets "prune". */
    bool RWConfigSetsPrune() const;

    /**
     * Writes the changes (name without "-" to text) into the read-write configuration file,
     * keeping its layout, then into the stores (and the settings file when asked). Throws
     * std::invalid_argument for a text the file cannot hold and std::ios_base::failure when the
     * file cannot be rewritten; nothing is changed then.
     */
    void ChangeRWConfigSettings(const std::map<std::string, std::string>& changes, bool also_settings_file);
    void ChangeRWConfigSetting(const std::string& name, const std::string& value, bool also_settings_file);

    // --- Settings file -----------------------------------------------------------------------

    /** Reads the settings file into its store; true without touching anything with "-nosettings". */
    bool ReadSettingsFile(std::vector<std::string>* errors = nullptr);
    /**
     * Writes the settings store to the file (or to its backup) through a durable side file; on
     * failure error_number, when given, gets the system's error. Throws std::logic_error with
     * "-nosettings".
     */
    bool SaveSettingsFile(std::vector<std::string>* errors = nullptr, bool backup = false,
                          int* error_number = nullptr) const;
    /** Runs fn on the settings-file store under the lock (the node's own setting writes). */
    template <typename Fn>
    auto LockSettings(Fn&& fn)
    {
        std::lock_guard<std::recursive_mutex> lock(m_args_mutex);
        return fn(m_settings);
    }

private:
    struct RegisteredOption {
        std::string m_value_hint; //!< the name's text from its first "=" on; "" without one
        std::string m_help;       //!< empty for hidden options
        uint32_t m_flags;
    };

    void logArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<common::SettingsValue>>& store,
                       std::vector<std::string>& lines) const;
    /** includeconf values of one section from the index `skip` on, after its last negation. */
    std::vector<std::string> CollectIncludes(const std::string& section, size_t skip) const;
    size_t IncludeCount(const std::string& section) const;

    mutable std::recursive_mutex m_args_mutex;
    common::Settings m_settings;
    std::vector<std::string> m_command_words;
    std::string m_network;
    std::set<std::string> m_network_only_options;
    std::map<ArgGroup, std::map<std::string, RegisteredOption>> m_registry;
    bool m_any_command{true};
    std::vector<ConfigSectionRef> m_seen_sections;
    std::optional<fs::path> m_config_path;
    std::optional<fs::path> m_rwconf_path;
    bool m_rwconf_sets_prune{false};
    mutable fs::path m_cached_blocks_dir;
    mutable fs::path m_cached_datadir;
    mutable fs::path m_cached_network_datadir;
};

/** The process-wide argument manager. */
extern ArgsManager g_args_manager;

// Conversions of one value: null gives nothing; a Bool reads as "1"/"0" or 1/0; a String and a
// Number by their text; an Object or Array throws JsonValue::type_error.
std::optional<std::string> SettingAsString(const common::SettingsValue& value);
std::string SettingAsString(const common::SettingsValue& value, const std::string& default_value);
/** "" is true; other text is true when its leading integer is not 0 ("yes" is false). */
std::optional<bool> SettingAsBool(const common::SettingsValue& value);
bool SettingAsBool(const common::SettingsValue& value, bool default_value);
/** A String by its leading integer (saturated); a Number must be a whole 64-bit integer. */
std::optional<int64_t> SettingAsInt(const common::SettingsValue& value);
int64_t SettingAsInt(const common::SettingsValue& value, int64_t default_value);
/** The text scaled by 10^decimals; throws "Parse error ('%s')" for text it cannot read. */
std::optional<int64_t> SettingAsFixedPoint(const common::SettingsValue& value, int32_t decimals);

/** Appends the texts to *out when given; else logs each as a warning. */
void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* out);

/** Registers "-help" and the hidden "-h" and "-?". */
void AddHelpOptions(ArgsManager& args);
/** Any of "-?", "-h", "-help" or "-help-debug" has a value, whatever it is. */
bool IsHelpRequested(const ArgsManager& args);
/** heading + "\n\n". */
std::string FormatHelpHeading(const std::string& heading);
/** The option on its own line and the help wrapped at 79 columns below it, then an empty line. */
std::string FormatHelpOption(const std::string& option, const std::string& help);

/** The test-only option names, each followed by " (" and its description; a name "<name>=<n>" takes a number. */
extern const std::vector<std::string> TEST_OPTION_DESCRIPTIONS;

/** A "-test" value names an option of TEST_OPTION_DESCRIPTIONS (with its number, for one that takes a number). */
bool IsKnownTestOption(std::string_view value);

/** The free file entries that the start-up disk check and the periodic one keep in each of the node's directories:
 *  MIN_FREE_FILE_ENTRIES, or none under the test-only "-test=no_file_entry_reserve", so that a test reaches the
 *  failures of the writes that lack them. */
uint64_t FileEntryReserve(const ArgsManager& args);

/** "Orrindel" under $XDG_DATA_HOME, else under ~/.local/share; the relative "Orrindel" without a home. */
fs::path DefaultDataDirectory();
/** "-datadir" is unset or empty, or names an existing directory. */
bool IsDataDirOptionUsable(const ArgsManager& args);
/** "Cannot open <-datadir as given>: <the system's reason>" when its status could not be read for anything but its
 *  absence (a directory on the way that may not be searched); nothing otherwise. */
std::optional<std::string> DataDirOptionAccessError(const ArgsManager& args);
/**
 * An absolute or empty path unchanged; any other joined onto the base (net_specific false) or
 * the network's data directory.
 */
fs::path AbsolutePathForConfigValue(const ArgsManager& args, const fs::path& path, bool net_specific);

/** Lines of a configuration stream as (name with section prefix, value); false at a bad line. */
bool ParseConfigLines(std::istream& stream, const std::string& filepath, std::string& error,
                      std::vector<std::pair<std::string, std::string>>& options,
                      std::vector<ConfigSectionRef>& sections);
/** False for "conf"; warns for "reindex". */
bool IsConfSupported(const KeyInfo& key, std::string& error);

// The read-write configuration file's line rewriter (exposed for tests).
/** Throws std::invalid_argument for a line break or white space at either end. */
void CheckRWConfigText(const std::string& text);
/** Like CheckRWConfigText; a name must also hold none of "=", "#", "[". */
void CheckRWConfigName(const std::string& name);
/** Reads up to and including the next line feed; false when nothing is left. */
bool ReadLineKeepingNewline(std::istream& in, std::string& line);
void WritePendingRWConfigLines(std::ostream& out, const std::map<std::string, std::string>& changes,
                               std::set<std::string>& written);
void RewriteRWConfigStream(std::istream& in, std::ostream& out, const std::map<std::string, std::string>& changes);

#endif // ORRINDEL_COMMON_ARGS_H
