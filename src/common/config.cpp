/*
 * Fills the argument manager's settings from configuration files. ReadConfigFiles drives the work:
 * it clears what an earlier read stored, reads the main file, then the files named by includeconf,
 * selects the base chain parameters, checks the data directory, and lastly reads a second,
 * network-dependent file into a map of its own. ReadConfigStream handles one file by letting
 * ParseConfigLines split it into name and value pairs, which it interprets and stores under
 * m_args_mutex. The order matters, because the network chosen by the main file decides which
 * includes are read and where the second file is looked for.
 */
#include <common/args.h>

#include <chainparamsbase.h>
#include <logging.h>
#include <textformat.h>

#include <fstream>
#include <iostream>
#include <istream>
#include <optional>
#include <string>
#include <utility>

namespace {

using LockGuard = std::lock_guard<std::recursive_mutex>;

// Carriage return is in the set so that files with CRLF line ends parse the same, since getline
// removes only the line feed.
constexpr const char* TRIM_SET = " \t\r\n";

// Cuts at the first and last characters outside TRIM_SET and leaves inner blanks alone, so " a b "
// becomes "a b". Text made up only of such characters gives an empty string; without that early
// return, substr would be called with npos and throw.
std::string TrimConfigText(const std::string& text)
{
    const size_t front = text.find_first_not_of(TRIM_SET);
    if (front == std::string::npos) return {};
    const size_t back = text.find_last_not_of(TRIM_SET);
    return text.substr(front, back - front + 1);
}

} // namespace

// Splits the stream into ordered name and value pairs without knowing which options exist. A
// heading puts its section and a dot in front of the names below it, so rpcport=1 under [test]
// yields "test.rpcport" and "1". The first bad line sets error and returns false, but options and
// sections keep what earlier lines added.
bool ParseConfigLines(std::istream& stream, const std::string& filepath, std::string& error,
                      std::vector<std::pair<std::string, std::string>>& options,
                      std::vector<ConfigSectionRef>& sections)
{
    std::string str, prefix;
    int32_t linenr = 1;
    for (; std::getline(stream, str); ++linenr) {
        bool used_hash = false;
        // A # ends the line wherever it stands, even inside a value, so name=a#b yields the value
        // a. The cut comes before the trimming and the bracket test, which lets "[test] # note"
        // still count as a heading.
        if (const size_t pos = str.find('#'); pos != std::string::npos) {
            str.erase(pos);
            used_hash = true;
        }
        str = TrimConfigText(str);
        if (str.empty()) continue;
        if (str.front() == '[' && str.back() == ']') {
            const std::string section = str.substr(1, str.size() - 2);
            sections.push_back(ConfigSectionRef{section, filepath, linenr});
            // The prefix stays in force until the next heading or the end of the stream. It is
            // local to the call, so a section does not carry over into an included file.
            prefix = section + '.';
        } else if (str.front() == '-') {
            error = textformat::format(
                "parse error on line %i: %s, options in configuration file must be specified without leading -",
                linenr, str);
            return false;
        } else if (const size_t pos = str.find('='); pos != std::string::npos) {
            // The first = divides the line and later ones belong to the value: a=b=c gives the
            // name a and the value b=c.
            std::string name = prefix + TrimConfigText(str.substr(0, pos));
            std::string value = TrimConfigText(str.substr(pos + 1));
            // Searching the full name catches test.rpcpassword as well. The cut at # has already
            // happened, so a password containing one would otherwise be stored shortened without
            // notice.
            if (used_hash && name.find("rpcpassword") != std::string::npos) {
                error = textformat::format(
                    "parse error on line %i, using # in rpcpassword can be ambiguous and should be avoided", linenr);
                return false;
            }
            options.emplace_back(name, value);
            // Records a section written into the name itself. With no heading, test.rpcport has
            // its dot at 4 and the prefix size is 0, so "test" is recorded. For rpcport under
            // [test] the prefix is 5 long and the dot at 4 lies inside it, so the heading is not
            // recorded twice.
            if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot >= prefix.size()) {
                sections.push_back(ConfigSectionRef{name.substr(0, dot), filepath, linenr});
            }
        } else {
            error = textformat::format("parse error on line %i: %s", linenr, str);
            // A bare nolisten ends up here for want of an =, and the message then suggests
            // nolisten=1.
            if (str.size() >= 2 && str.starts_with("no")) {
                error += textformat::format(", if you intended to specify a negated option, use %s=1 instead", str);
            }
            return false;
        }
    }
    return true;
}

// Looks at the name without its section, so conf is refused under a heading too. ReadConfigFiles
// fixes the main file's path before reading it, so a conf line would come too late to matter.
// reindex gets a warning but is accepted.
bool IsConfSupported(const KeyInfo& key, std::string& error)
{
    if (key.m_name == "conf") {
        error = "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files";
        return false;
    }
    if (key.m_name == "reindex") {
        LogWarning("reindex=1 is set in the configuration file, which will significantly slow down startup. "
                   "Consider removing or commenting out this option for better performance, unless there is "
                   "currently a condition which makes rebuilding the indexes necessary");
    }
    return true;
}

// Parses the whole stream before storing values, so a syntax error adds none, though the sections
// seen up to it are recorded. An error in the later loop leaves the values of earlier names in
// place. Without a target, values are grouped by section and name; with one, they are filed by
// name alone.
bool ArgsManager::ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                                   bool ignore_invalid_keys,
                                   std::map<std::string, std::vector<common::SettingsValue>>* target)
{
    LockGuard lock(m_args_mutex);
    std::vector<std::pair<std::string, std::string>> options;
    if (!ParseConfigLines(stream, filepath, error, options, m_seen_sections)) return false;
    for (const auto& [name, text] : options) {
        const KeyInfo key = SplitConfigKey(name);
        const std::optional<uint32_t> flags = OptionFlags("-" + key.m_name);
        // Comes before the branch for unknown names, so conf fails even when ignore_invalid_keys
        // is set.
        if (!IsConfSupported(key, error)) return false;
        if (flags) {
            // ignore_invalid_keys covers unknown names only: a known option whose value cannot be
            // interpreted still fails the read.
            std::optional<common::SettingsValue> value = InterpretValue(key, &text, *flags, error);
            if (!value) return false;
            if (target) {
                (*target)[key.m_name].push_back(std::move(*value));
            } else {
                // Repeated names append, which keeps values in reading order across the main file
                // and its includes. The skip count of CollectIncludes relies on that.
                m_settings.config_file_values[key.m_section][key.m_name].push_back(std::move(*value));
            }
        } else if (ignore_invalid_keys) {
            LogWarning("Ignoring unknown configuration value %s", name);
        } else {
            error = textformat::format("Invalid configuration value %s", name);
            return false;
        }
    }
    return true;
}

// ReadConfigFiles takes this count before it reads the included files and later passes it as skip,
// which separates the old entries from those the included files added. A section or key that was
// never stored counts as 0.
size_t ArgsManager::IncludeCount(const std::string& section) const
{
    LockGuard lock(m_args_mutex);
    const auto sec = m_settings.config_file_values.find(section);
    if (sec == m_settings.config_file_values.end()) return 0;
    const auto it = sec->second.find("includeconf");
    return it == sec->second.end() ? 0 : it->second.size();
}

// Starts past both the first skip values and those cancelled by a negation. With four values, a
// skip of 1 and a negation count of 2, the result holds the values at index 2 and 3.
std::vector<std::string> ArgsManager::CollectIncludes(const std::string& section, size_t skip) const
{
    LockGuard lock(m_args_mutex);
    std::vector<std::string> names;
    const auto sec = m_settings.config_file_values.find(section);
    if (sec == m_settings.config_file_values.end()) return names;
    const auto it = sec->second.find("includeconf");
    if (it == sec->second.end()) return names;
    const std::vector<common::SettingsValue>& values = it->second;
    const common::SettingsSpan span{values};
    for (size_t i = std::max(skip, span.negation_count()); i < values.size(); ++i) names.push_back(values[i].get_str());
    return names;
}

bool ArgsManager::ReadConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    {
        // Starting from empty maps makes a repeated call replace the earlier values instead of
        // appending to them.
        LockGuard lock(m_args_mutex);
        m_settings.config_file_values.clear();
        m_settings.rw_config_values.clear();
        m_seen_sections.clear();
        m_rwconf_sets_prune = false;
        // Directories cached from values just dropped (a "datadir=" line read before) are stale.
        ResetPathCache();
        m_config_path = AbsolutePathForConfigValue(*this, GetPathOption("-conf", fs::PathFromString(CONFIG_FILE_NAME)),
                                                   /*net_specific=*/false);
    }

    const fs::path conf_path = GetConfigFilePath();
    std::ifstream stream;
    // An empty path leaves the stream unopened but still good(), so it is read below as a file
    // without lines.
    if (!conf_path.empty()) {
        std::error_code ec;
        // On some systems a directory opens without error and fails only when read, so it is ruled
        // out first.
        if (fs::is_directory(conf_path, ec)) {
            error = textformat::format("Config file \"%s\" is a directory.", fs::PathToString(conf_path));
            return false;
        }
        stream.open(conf_path);
        // A file that cannot be opened is an error only when -conf was given. Otherwise the
        // reading block below is skipped and start-up goes on without it.
        if (!stream.good() && IsOptionGiven("-conf")) {
            error = textformat::format("specified config file \"%s\" could not be opened.", fs::PathToString(conf_path));
            return false;
        }
    }
    if (stream.good()) {
        if (!ReadConfigStream(stream, fs::PathToString(conf_path), error, ignore_invalid_keys)) return false;

        bool use_conf_file;
        {
            LockGuard lock(m_args_mutex);
            // An includeconf entry on the command line, whatever its value, turns off the includes
            // named in the file.
            use_conf_file = !m_settings.command_line_values.contains("includeconf");
        }
        std::string network;
        if (use_conf_file) {
            // A contradictory network choice fails here as it would when selecting it below.
            try {
                network = SelectedNetworkName();
            } catch (const std::runtime_error& e) {
                error = e.what();
                return false;
            }
        }
        if (use_conf_file) {
            // The network's own includes are read before those outside a section. The list is a
            // copy made beforehand, because reading an include may append to the stored values.
            std::vector<std::string> includes = CollectIncludes(network, 0);
            const std::vector<std::string> default_includes = CollectIncludes("", 0);
            includes.insert(includes.end(), default_includes.begin(), default_includes.end());
            // Counted before the includes are read: if the network had 2 entries and an include
            // adds 1, skipping 2 leaves just the added one to report.
            const size_t network_count = IncludeCount(network);
            const size_t default_count = IncludeCount("");

            for (const std::string& name : includes) {
                const fs::path include_path = AbsolutePathForConfigValue(*this, fs::PathFromString(name), false);
                std::error_code ec;
                if (fs::is_directory(include_path, ec)) {
                    error = textformat::format("Included config file \"%s\" is a directory.", fs::PathToString(include_path));
                    return false;
                }
                std::ifstream include_stream(include_path);
                if (!include_stream.good()) {
                    error = "Failed to include configuration file " + name;
                    return false;
                }
                if (!ReadConfigStream(include_stream, name, error, ignore_invalid_keys)) return false;
                LogInfo("Included configuration file %s\n", name);
            }

            // Included files may not include further: report what they asked for instead.
            includes = CollectIncludes(network, network_count);
            const std::vector<std::string> late_default = CollectIncludes("", default_count);
            includes.insert(includes.end(), late_default.begin(), late_default.end());
            std::string network_now;
            try {
                network_now = SelectedNetworkName();
            } catch (const std::runtime_error& e) {
                error = e.what();
                return false;
            }
            // An included file can change the network choice. The includes of the newly chosen
            // section were not read, so they are reported from index 0.
            if (network_now != network) {
                const std::vector<std::string> other = CollectIncludes(network_now, 0);
                includes.insert(includes.end(), other.begin(), other.end());
            }
            for (const std::string& name : includes) {
                std::cerr << textformat::format("warning: -includeconf cannot be used from included files; ignoring -includeconf=%s\n", name);
            }
        }
    }

    try {
        // Must come before the second file's path is built, as that path depends on the network.
        SelectBaseChainParams(SelectedNetwork(), *this);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }

    ResetPathCache();
    if (std::optional<std::string> access_error{DataDirOptionAccessError(*this)}) {
        error = std::move(*access_error);
        return false;
    }
    if (!IsDataDirOptionUsable(*this)) {
        error = textformat::format("specified data directory \"%s\" does not exist.", GetStringOption("-datadir", ""));
        return false;
    }

    // The mutex is recursive, which lets ReadConfigStream lock it again while it is held here.
    LockGuard lock(m_args_mutex);
    m_rwconf_path = AbsolutePathForConfigValue(*this, GetPathOption("-confrw", fs::PathFromString(RW_CONFIG_FILE_NAME)),
                                               /*net_specific=*/true);
    const fs::path rw_path = GetRWConfigFilePath();
    std::ifstream rw_stream(rw_path);
    if (rw_stream.good()) {
        if (!ReadConfigStream(rw_stream, fs::PathToString(rw_path), error, ignore_invalid_keys,
                              &m_settings.rw_config_values)) {
            return false;
        }
        // Tests for the key alone, so prune=0 counts as well.
        m_rwconf_sets_prune = m_settings.rw_config_values.contains("prune");
    }
    return true;
}
