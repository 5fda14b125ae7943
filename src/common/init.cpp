/*
 * Runs the start-up steps that turn parsed arguments into a usable configuration. InitConfig notes
 * where the data directory and configuration file are before any file is read, lets ArgsManager
 * read the files, and then asks for the directories again, because a datadir= line may have moved
 * them. Comparing the two states reveals a configuration file that would be ignored. The settings
 * file comes last, once the directories exist and the disk space is checked. Failures, including
 * standard exceptions, come back as a ConfigError.
 */
#include <common/init.h>

#include <common/args.h>
#include <logging.h>
#include <textformat.h>
#include <util/fs_helpers.h>

#include <exception>
#include <optional>
#include <string>

namespace common {

// The escape character is & and not a backslash, so the backslashes of Windows paths stay single.
// For example, a"b&c comes out as "a&"b&&c".
std::string QuotePath(const std::string& text)
{
    std::string quoted{"\""};
    for (const char c : text) {
        if (c == '"' || c == '&') quoted += '&';
        quoted += c;
    }
    return quoted + '"';
}

namespace {

/** Creates a missing data directory together with its "wallets" subdirectory. */
void CreateDataDirectory(const fs::path& dir)
{
    std::error_code ec;
    // An existing directory is left as it is, so one without a "wallets" subdirectory does not
    // gain it. The error code keeps exists from throwing; failures while creating are left to the
    // handler in InitConfig.
    if (fs::exists(dir, ec)) return;
    CreateDirectoriesIfMissing(dir);
    CreateDirectoriesIfMissing(dir / "wallets");
}

} // namespace

std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn, SelectChainFn select_chain)
{
    try {
        if (std::optional<std::string> access_error{DataDirOptionAccessError(args)}) {
            return ConfigError{ConfigErrorKind::FAILED, bilingual_str::FromPlainText(*access_error), {}};
        }
        if (!IsDataDirOptionUsable(args)) {
            return ConfigError{ConfigErrorKind::FAILED,
                               textformat::FormatBilingual(_("Specified data directory \"%s\" does not exist."),
                                                           args.GetStringOption("-datadir", "")),
                               {}};
        }

        // Both paths must be taken before ReadConfigFiles, since a datadir= line changes what the
        // same calls return afterwards. They serve to detect and explain an ignored configuration
        // file further down.
        const fs::path orig_datadir = args.GetDataDirectory(/*network=*/false);
        const fs::path orig_config = AbsolutePathForConfigValue(
            args, args.GetPathOption("-conf", fs::PathFromString(CONFIG_FILE_NAME)), /*net_specific=*/false);

        std::string error;
        if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
            // A -datadir from the configuration file that cannot be looked at is said as on the command line.
            if (std::optional<std::string> access_error{DataDirOptionAccessError(args)}) {
                return ConfigError{ConfigErrorKind::FAILED, bilingual_str::FromPlainText(*access_error), {}};
            }
            return ConfigError{ConfigErrorKind::FAILED,
                               textformat::FormatBilingual(_("Error reading configuration file: %s"), error), {}};
        }

        const NetworkType chain = args.SelectedNetwork();
        // Runs before the directories are created, so an exception from the callback leaves none
        // behind.
        if (select_chain) select_chain(chain);

        CreateDataDirectory(args.GetDataDirectory(/*network=*/false));
        // When the network directory is the base directory itself, the first call has already made
        // it and this one returns at once.
        CreateDataDirectory(args.GetDataDirectory(/*network=*/true));

        const fs::path base_dir = args.GetDataDirectory(/*network=*/false);
        const fs::path base_config = base_dir / CONFIG_FILE_NAME;
        std::error_code ec;
        // Suppose the file in the default directory says datadir=/data and /data holds a
        // configuration file too. The second one was not read, and its options would be lost
        // without a word; this block turns that into an error or a warning.
        if (fs::exists(base_config, ec)) {
            if (orig_config.empty()) {
                LogInfo("Data directory %s contains a %s file which is explicitly ignored using -noconf.",
                        QuotePath(fs::PathToString(base_dir)), QuotePath(CONFIG_FILE_NAME));
            } else {
                std::error_code eq_ec;
                // Compares the files and not the path texts, so a symbolic link to the same file
                // passes. An error during the comparison gives false and is treated as a different
                // file.
                const bool same = fs::equivalent(orig_config, base_config, eq_ec);
                if (!same) {
                    const std::string conf_value = args.GetStringOption("-conf", "");
                    // IsConfSupported refuses conf in configuration files, so a value here is
                    // reported as a command line argument. Without one, the file was found through
                    // the original data directory.
                    const std::string source =
                        conf_value.empty()
                            ? textformat::format("data directory %s", QuotePath(fs::PathToString(orig_datadir)))
                            : textformat::format("command line argument %s", QuotePath("-conf=" + conf_value));
                    std::string message = textformat::format(
                        "Data directory %1$s contains a %2$s file which is ignored, because a different configuration "
                        "file %3$s from %4$s is being used instead. Possible ways to address this would be to:\n"
                        "- Delete or rename the %2$s file in data directory %1$s.\n"
                        "- Change datadir= or conf= options to specify one configuration file, not two, and use "
                        "includeconf= to include any other configuration files.",
                        QuotePath(fs::PathToString(base_dir)), QuotePath(CONFIG_FILE_NAME),
                        QuotePath(fs::PathToString(orig_config)), source);
                    // Read after the configuration files, so the option can be set there as the
                    // error text suggests.
                    if (args.GetBoolOption("-allowignoredconf", false)) {
                        LogWarning("%s", message);
                    } else {
                        message += "\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error.";
                        return ConfigError{ConfigErrorKind::FAILED, bilingual_str::FromPlainText(message), {}};
                    }
                }
            }
        }

        // A full disk (no room in bytes or in file entries) is named as such, before the settings file or the
        // genesis block is written, not as a file that cannot be written. A blocks directory that does not exist is
        // reported later at start-up.
        for (const fs::path& dir : {args.GetDataDirectory(/*network=*/true), args.GetBlocksDirectory()}) {
            if (!DirectoryHasRoom(dir, MIN_DISK_SPACE_RUNNING_MARGIN, FileEntryReserve(args))) {
                return ConfigError{ConfigErrorKind::FAILED,
                                   textformat::FormatBilingual(_("Disk space is low for %s"),
                                                               "\"" + fs::PathToString(dir) + "\""),
                                   {}};
            }
        }

        if (args.SettingsFilePath(nullptr, /*temp=*/false, /*backup=*/false)) {
            std::vector<std::string> details;
            if (!args.ReadSettingsFile(&details)) {
                const bilingual_str message = textformat::FormatBilingual(_("Settings file could not be read"));
                // Without a callback a failed read ends start-up. With one, true gives ABORTED and
                // false goes on to the write below, which replaces the unreadable file.
                if (!settings_abort_fn) return ConfigError{ConfigErrorKind::FAILED, message, details};
                if (settings_abort_fn(message, details)) return ConfigError{ConfigErrorKind::ABORTED, message, details};
                // Drops the read errors, which would otherwise show up among the details of a
                // write failure.
                details.clear();
            }
            // Runs after a successful read too, so a settings file that cannot be written stops
            // start-up here and not at the first later change.
            if (!args.SaveSettingsFile(&details, /*backup=*/false)) {
                return ConfigError{ConfigErrorKind::WRITE_FAILED,
                                   textformat::FormatBilingual(_("Settings file could not be written")), details};
            }
        }
    } catch (const std::exception& e) {
        // Covers everything above, such as a contradictory network choice, a directory that cannot
        // be created or a throwing select_chain.
        return ConfigError{ConfigErrorKind::FAILED, bilingual_str::FromPlainText(e.what()), {}};
    }
    return std::nullopt;
}

} // namespace common
