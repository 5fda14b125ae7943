#ifndef ORRINDEL_COMMON_INIT_H
#define ORRINDEL_COMMON_INIT_H

#include <chainparamsbase.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace common {

enum class ConfigErrorKind : int32_t {
    FAILED = 0,       //!< start-up configuration failed
    WRITE_FAILED = 1, //!< writing the settings file failed
    ABORTED = 2,      //!< reading the settings file failed and the callback chose to stop
};

struct ConfigError {
    ConfigErrorKind kind;
    bilingual_str message;
    std::vector<std::string> details; //!< detail lines of the settings-file errors
};

/** Asked when the settings file cannot be read: true stops start-up, false goes on. May be empty. */
using SettingsAbortFn = std::function<bool(const bilingual_str& message, const std::vector<std::string>& details)>;

/**
 * Selects the full chain parameters of the network once every configuration file is read (the
 * base parameters are already selected then). The daemon passes its chain-parameter selection;
 * an exception it throws becomes a FAILED error with its text.
 */
using SelectChainFn = std::function<void(NetworkType chain)>;

/**
 * Turns a parsed command line into the configuration: checks "-datadir", reads the configuration
 * files, selects the network (base parameters, then `select_chain` when given), creates the data
 * directories, refuses a configuration file that would be silently ignored, and reads and
 * rewrites the settings file. Returns the first failure; nothing on success. Runs once, on the
 * start-up thread.
 */
std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn = nullptr,
                                      SelectChainFn select_chain = nullptr);

/** A path in double quotes for messages, with "&" before every '"' and '&' in it. */
std::string QuotePath(const std::string& text);

} // namespace common

#endif // ORRINDEL_COMMON_INIT_H
