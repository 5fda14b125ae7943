/*
 * Registers program options, turns command-line words into stored setting values, and answers
 * typed lookups and path queries from them. Registration has to come first, since parsing refuses
 * a name it does not find in the registry; network selection and SetNetworkSection come next,
 * because lookups depend on the section chosen there. A lookup resolves one value across the
 * stores in m_settings and passes it to a SettingAs... conversion, so bare, negated and numeric
 * forms read alike for every caller. The registry, stores and cached paths share one recursive
 * mutex, which lets a method that holds it call others that lock it again. Data and blocks
 * directories are computed on first use and kept until ResetPathCache.
 */
#include <common/args.h>

#include <chainparamsbase.h>
#include <common/utf8.h>
#include <logging.h>
#include <textformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

ArgsManager g_args_manager;

// These texts are data as well as help: IsKnownTestOption takes what stands before the first " ("
// as the accepted name. A name that ends in "=<n>" stands for a value carrying a number. Changing
// the text before the parenthesis therefore changes which "-test" values are recognised.
const std::vector<std::string> TEST_OPTION_DESCRIPTIONS{
    "addrman (use deterministic addrman)",
    "reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, simulate as-if "
    "answered with 'yes')",
    "bip94 (enforce BIP94 consensus rules)",
    "pause_wipe_blockindex (test only: a wipe of the block index pauses until the process is killed, before it "
    "removes a file)",
    "pause_in_wipe_blockindex (test only: a wipe of the block index pauses until the process is killed, once it has "
    "removed the manifest)",
    "pause_wipe_chainstate (test only: a wipe of the chain state pauses until the process is killed, before it "
    "removes a file)",
    "pause_in_wipe_chainstate (test only: a wipe of the chain state pauses until the process is killed, once it has "
    "removed the manifest)",
    "pause_wipe_txindex (test only: a wipe of the transaction index pauses until the process is killed, before it "
    "removes a file)",
    "no_file_entry_reserve (test only: the start-up and periodic disk checks keep no free file entries in reserve, "
    "counting bytes only)",
    "pause_rescan (test only: a wallet's scan of the chain from the genesis block pauses before block 1 until the node "
    "shuts down or the process is killed)",
    "pause_load_before_startup_setting (test only: a wallet load, once the wallet is registered, waits before it "
    "applies load_on_startup until the wallet is unregistered or another call waits for its name)",
    "late_block_import (test only: the start's block import thread begins 3 seconds late, as a loaded machine may run "
    "it)",
    "untaken_by_timeouts (test only: an HTTP reply whose client takes none of it is closed after ten -rpcservertimeout "
    "alone, also when that is less than five minutes)",
    "no_descriptor_reserve (test only: a wallet load or creation is not refused for leaving fewer than 16 file "
    "descriptors free, so that the failures of its own opens are met)",
    "pause_takein=<n> (test only: the start's take-in of the blocks stored past the block index's records pauses in "
    "the n-th block file it reads (1 for the first), after the file's first block record, until the node shuts down "
    "or the process is killed)",
    "pause_create_after_mark (test only: a wallet creation pauses once its file holds the creation mark, before its "
    "other records, until the node shuts down or the process is killed)",
    "pause_reindex_last_file (test only: a reindex pauses before it opens the highest-numbered block file present "
    "when it began, until the node shuts down or the process is killed)",
    "pause_wallet_block_sync (test only: a wallet's handler of the node's blocks pauses before block 145, once it has "
    "handled block 144, until the node shuts down or the process is killed)",
};

namespace {

/** The number of a "-test" value "<name>=<n>"; nullopt for any other value. */
std::optional<uint64_t> TestValueNumber(std::string_view value, std::string_view name)
{
    // The length test comes first so that value[name.size()] is in range, and it also refuses an
    // empty number. For the 12-character name "pause_takein", the value "pause_takein=" has 13
    // characters, and 13 <= 12 + 1 gives nullopt.
    if (value.size() <= name.size() + 1 || !value.starts_with(name) || value[name.size()] != '=') return std::nullopt;
    return ParseDecimal<uint64_t>(value.substr(name.size() + 1));
}

} // namespace

bool IsKnownTestOption(std::string_view value)
{
    return std::any_of(TEST_OPTION_DESCRIPTIONS.begin(), TEST_OPTION_DESCRIPTIONS.end(), [value](std::string_view doc) {
        const size_t end{doc.find(" (")};
        // An entry without " (" has no name that can be cut out, so it matches no value.
        if (end == std::string_view::npos) return false;
        const std::string_view name{doc.substr(0, end)};
        // The last 4 characters, "=<n>", are cut off to get the bare name. "pause_takein=3" is
        // thus known, while plain "pause_takein" is not, because it carries no number.
        if (name.ends_with("=<n>")) return TestValueNumber(value, name.substr(0, name.size() - 4)).has_value();
        return name == value;
    });
}

uint64_t FileEntryReserve(const ArgsManager& args)
{
    return args.IsTestOptionGiven("no_file_entry_reserve") ? 0 : MIN_FREE_FILE_ENTRIES;
}

namespace {

using LockGuard = std::lock_guard<std::recursive_mutex>;

/** The stored name of an option: one leading "-" removed. */
std::string SettingName(const std::string& option)
{
    // Registry keys keep their dash, while the setting stores are keyed without it. A name has to
    // pass through here before it is used on m_settings.
    return !option.empty() && option[0] == '-' ? option.substr(1) : option;
}

std::string GroupHeading(ArgGroup group)
{
    switch (group) {
    case ArgGroup::GENERAL_OPTIONS: return "Options:";
    case ArgGroup::CONNECTION_OPTIONS: return "Connection options:";
    case ArgGroup::WALLET_OPTIONS: return "Wallet options:";
    case ArgGroup::WALLET_DEBUG_OPTIONS: return "Wallet debugging/testing options:";
    case ArgGroup::ZMQ_OPTIONS: return "ZeroMQ notification options:";
    case ArgGroup::DEBUG_OPTIONS: return "Debugging/Testing options:";
    case ArgGroup::CHAIN_OPTIONS: return "Chain selection options:";
    case ArgGroup::RELAY_OPTIONS: return "Node relay options:";
    case ArgGroup::BLOCK_OPTIONS: return "Block creation options:";
    case ArgGroup::RPC_OPTIONS: return "RPC server options:";
    case ArgGroup::UI_OPTIONS: return "UI Options:";
    case ArgGroup::COMMAND_LIST: return "Commands:";
    case ArgGroup::REGISTER_COMMAND_LIST: return "Register Commands:";
    case ArgGroup::CLI_COMMAND_LIST: return "CLI Commands:";
    case ArgGroup::IPC_OPTIONS: return "IPC interprocess connection options:";
    case ArgGroup::STATISTIC_OPTIONS: return "Statistic options:";
    // Without a default case, a compiler that checks enum switches can point out a new group that
    // has no heading. Hidden options are not printed by BuildHelpText, so the empty string is
    // enough for them.
    case ArgGroup::HIDDEN_OPTIONS: break;
    }
    return "";
}

/** The text rule of booleans: "" is true, otherwise the leading integer is not 0. */
bool TextIsTrue(const std::string& text) { return text.empty() || ParseTrimmedInteger<int32_t>(text) != 0; }

} // namespace

// --- Keys and values ----------------------------------------------------------------------------

KeyInfo SplitConfigKey(std::string key)
{
    KeyInfo result;
    // The section is cut off before the negation is looked for, so "regtest.nolisten" yields
    // section "regtest", negated, name "listen". Only the first dot splits: "a.b.c" yields section
    // "a" and name "b.c".
    const size_t dot = key.find('.');
    if (dot != std::string::npos) {
        result.m_section = key.substr(0, dot);
        key.erase(0, dot + 1);
    }
    // The prefix is removed from any name that begins with "no", without asking the registry. A
    // registered option whose own name begins that way would not be found under its full name.
    if (key.starts_with("no")) {
        result.m_negated = true;
        key.erase(0, 2);
    }
    result.m_name = std::move(key);
    return result;
}

std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, uint32_t flags,
                                                    std::string& error)
{
    // Negation is settled before the value is looked at, so VALUE_REQUIRED does not apply to a
    // negated option: "-nofoo" is accepted even where a bare "-foo" is refused. A nullopt result
    // comes with error filled in.
    if (key.m_negated) {
        if (flags & ArgsManager::NO_NEGATION) {
            error = textformat::format("Negating of -%s is meaningless and therefore forbidden", key.m_name);
            return std::nullopt;
        }
        // Negating a zero switches the option on: "-nofoo=0" stores true, whereas "-nofoo",
        // "-nofoo=" and "-nofoo=1" store false. The emptiness test keeps "-nofoo=" out of this
        // branch.
        if (value && !value->empty() && ParseTrimmedInteger<int32_t>(*value) == 0) {
            LogWarning("Parsed potentially confusing double-negative -%s=%s", key.m_name, *value);
            return common::SettingsValue{true};
        }
        // The boolean false is what marks an option as negated; IsOptionNegated looks for exactly
        // this. "-foo=0" is stored as the text "0" instead, which reads as false but does not
        // count as negated.
        return common::SettingsValue{false};
    }
    if (value) return common::SettingsValue{*value};
    if (flags & ArgsManager::VALUE_REQUIRED) {
        error = textformat::format("Can not set -%s with no value. Please specify value with -%s=value.", key.m_name,
                                   key.m_name);
        return std::nullopt;
    }
    // A bare "-foo" becomes empty text, not a boolean. TextIsTrue reads empty text as true, so the
    // option is on for boolean lookups, while a string lookup gets "".
    return common::SettingsValue{""};
}

// --- Conversions --------------------------------------------------------------------------------

std::optional<std::string> SettingAsString(const common::SettingsValue& value)
{
    // Null means that no value was found, and nullopt passes that on so that the overload with a
    // default can fill it in. A negated option is not null: it gives "0", and the default is not
    // used.
    if (value.IsNull()) return std::nullopt;
    if (value.IsBool()) return value.IsTrue() ? "1" : "0";
    if (value.IsNumber()) return value.Text();
    return value.get_str();
}

std::string SettingAsString(const common::SettingsValue& value, const std::string& default_value)
{
    return SettingAsString(value).value_or(default_value);
}

std::optional<bool> SettingAsBool(const common::SettingsValue& value)
{
    if (value.IsNull()) return std::nullopt;
    if (value.IsBool()) return value.IsTrue();
    if (value.IsNumber()) return TextIsTrue(value.Text());
    return TextIsTrue(value.get_str());
}

bool SettingAsBool(const common::SettingsValue& value, bool default_value)
{
    return SettingAsBool(value).value_or(default_value);
}

std::optional<int64_t> SettingAsInt(const common::SettingsValue& value)
{
    if (value.IsNull()) return std::nullopt;
    // A negated integer option reads as 0, not as the caller's default, so "-nofoo" can switch off
    // a limit or count whose default is above zero.
    if (value.IsBool()) return value.IsTrue() ? 1 : 0;
    if (value.IsNumber()) return value.AsInt<int64_t>();
    return ParseTrimmedInteger<int64_t>(value.get_str());
}

int64_t SettingAsInt(const common::SettingsValue& value, int64_t default_value)
{
    return SettingAsInt(value).value_or(default_value);
}

std::optional<int64_t> SettingAsFixedPoint(const common::SettingsValue& value, int32_t decimals)
{
    if (value.IsNull()) return std::nullopt;
    // Booleans bypass the decimals argument: true gives a result of 1 and false gives 0, whatever
    // the scale.
    if (value.IsBool()) return value.IsTrue() ? 1 : 0;
    const std::string& text = value.IsNumber() ? value.Text() : value.get_str();
    int64_t out;
    // Text that does not parse raises an exception here instead of yielding nullopt, so a caller
    // can tell a malformed amount from an option that was not given.
    if (!ParseFixedPointNumber(text, decimals, &out)) {
        throw std::runtime_error(textformat::format("Parse error ('%s')", text));
    }
    return out;
}

// Passing a null out sends the errors to the log, so a caller that does not collect them still
// leaves a trace. Otherwise they are appended and what out already holds is kept.
void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* out)
{
    for (const std::string& error : errors) {
        if (out) {
            out->push_back(error);
        } else {
            LogWarning("%s", error);
        }
    }
}

// --- Registry and help --------------------------------------------------------------------------

ArgsManager::ArgsManager() = default;
ArgsManager::~ArgsManager() = default;

void ArgsManager::AddArg(const std::string& name, const std::string& help, uint32_t flags, ArgGroup group)
{
    // Commands have their own entry point, AddCommand, which also changes how the command line is
    // parsed, so the COMMAND flag is refused here.
    Assert((flags & ArgsManager::COMMAND) == 0);
    const size_t eq = name.find('=');
    // The name may carry a hint for the help text: "-foo=<n>" is registered as "-foo" with the
    // hint "=<n>". Without '=', eq is npos and substr takes the whole name.
    const std::string key = name.substr(0, eq);
    const std::string hint = eq == std::string::npos ? std::string{} : name.substr(eq);

    LockGuard lock(m_args_mutex);
    auto& group_map = m_registry[group];
    const auto ret = group_map.emplace(key, RegisteredOption{hint, help, flags});
    // Registering a name twice in one group stops the program. The check covers a single group;
    // OptionFlags answers from the first group that holds the name.
    Assert(ret.second);
    // The key is stored with its dash, and DefaultSectionApplies compares against it in that form.
    if (flags & ArgsManager::PER_NETWORK) m_network_only_options.insert(key);
}

void ArgsManager::AddCommand(const std::string& cmd, const std::string& help)
{
    Assert(cmd.find('=') == std::string::npos);
    // The dash is what separates options from commands in ParseCommandLine, so a command name must
    // not start with one. An empty name makes at(0) throw.
    Assert(cmd.at(0) != '-');

    LockGuard lock(m_args_mutex);
    // The first registered command switches parsing to strict mode: from then on the first plain
    // word must be a registered command. Until then any words are accepted. Commands therefore
    // have to be added before ParseCommandLine runs.
    m_any_command = false;
    const auto ret = m_registry[ArgGroup::COMMAND_LIST].emplace(cmd, RegisteredOption{"", help, ArgsManager::COMMAND});
    Assert(ret.second);
}

void ArgsManager::AddHiddenOptions(const std::vector<std::string>& names, uint32_t flags)
{
    for (const std::string& name : names) AddArg(name, "", flags, ArgGroup::HIDDEN_OPTIONS);
}

// Options are looked up with their leading dash and commands without it, as they were registered.
// Nullopt means unregistered, which differs from a registered option whose flags are 0.
std::optional<uint32_t> ArgsManager::OptionFlags(const std::string& name) const
{
    LockGuard lock(m_args_mutex);
    for (const auto& [group, options] : m_registry) {
        const auto it = options.find(name);
        if (it != options.end()) return it->second.m_flags;
    }
    return std::nullopt;
}

std::string ArgsManager::BuildHelpText() const
{
    const bool show_debug = GetOptionalBool("-help-debug").value_or(false);
    std::string text;
    LockGuard lock(m_args_mutex);
    for (const auto& [group, options] : m_registry) {
        // This stops the loop instead of skipping one group, so it relies on hidden options being
        // iterated after the groups that are to be shown. A group ordered behind them would be
        // missing from the help.
        if (group == ArgGroup::HIDDEN_OPTIONS) break;
        if (group != ArgGroup::WALLET_DEBUG_OPTIONS || show_debug) text += FormatHelpHeading(GroupHeading(group));
        for (const auto& [name, option] : options) {
            // Debug options in other groups are dropped one by one while their group's heading
            // stays; only the wallet debug group loses its heading as well.
            if ((option.m_flags & ArgsManager::DEBUG_HELP_ONLY) && !show_debug) continue;
            text += FormatHelpOption(name + option.m_value_hint, option.m_help);
        }
    }
    return text;
}

std::string FormatHelpHeading(const std::string& heading) { return heading + "\n\n"; }

std::string FormatHelpOption(const std::string& option, const std::string& help)
{
    // The help text sits 7 columns in and is wrapped to 79 - 7 = 72 columns, so that indent and
    // text together stay within the screen width.
    static constexpr size_t SCREEN_WIDTH = 79;
    static constexpr size_t OPT_INDENT = 2;
    static constexpr size_t MSG_INDENT = 7;
    return std::string(OPT_INDENT, ' ') + option + "\n" + std::string(MSG_INDENT, ' ') +
           WrapParagraph(help, SCREEN_WIDTH - MSG_INDENT, MSG_INDENT) + "\n\n";
}

void AddHelpOptions(ArgsManager& args)
{
    args.AddArg("-help", "Print this help message and exit (also -h or -?)", ArgsManager::NO_NEGATION,
                ArgGroup::GENERAL_OPTIONS);
    // The short forms are registered so that parsing accepts them, but hidden so that the help
    // shows only "-help". NO_NEGATION makes "-nohelp" an error instead of a value that would count
    // as given.
    args.AddHiddenOptions({"-h", "-?"}, ArgsManager::NO_NEGATION);
}

bool IsHelpRequested(const ArgsManager& args)
{
    // Presence alone decides, not the value, so "-help=0" also asks for help.
    return args.IsOptionGiven("-?") || args.IsOptionGiven("-h") || args.IsOptionGiven("-help") ||
           args.IsOptionGiven("-help-debug");
}

// --- Command line -------------------------------------------------------------------------------

bool ArgsManager::ParseCommandLine(int argc, const char* const argv[], std::string& error)
{
    // The command line reaches us as bytes; everything downstream (paths, JSON, the log) treats
    // text as UTF-8, so a malformed argument is refused here, as a failed conversion of the
    // command line would be.
    for (int i = 1; i < argc; ++i) {
        // This pass runs over all arguments before the stored values are cleared, so malformed
        // text leaves the results of an earlier parse untouched. The index starts at 1 because
        // argv[0] is the program name.
        if (!common::IsValidUtf8(argv[i])) {
            error = textformat::format("Command line argument %d is not valid UTF-8", i);
            return false;
        }
    }

    LockGuard lock(m_args_mutex);
    // Values from an earlier parse are dropped, so parsing again replaces them and does not add to
    // them.
    m_settings.command_line_values.clear();
    for (int i = 1; i < argc; ++i) {
        const std::string arg{argv[i]};
        // A lone "-" ends parsing, and whatever follows it is ignored without an error.
        if (arg == "-") break;
        std::string key = arg;
        std::optional<std::string> value;
        const size_t eq = arg.find('=');
        // The split is at the first '=', so "-foo=a=b" has the value "a=b". The optional keeps
        // "-foo" (no value) apart from "-foo=" (empty value), a difference that matters for
        // VALUE_REQUIRED.
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            key = arg.substr(0, eq);
        }
        // Only the key is lowered; the value keeps its case, as paths and passwords need. A
        // leading '/' is then taken as a dash, so "/Foo=Bar" reads like "-foo=Bar".
        key = ToLowerAscii(key);
        if (key.starts_with('/')) key[0] = '-';

        // The first word without a dash ends the options. The words after it are copied unchanged,
        // dashes and case included, so a command can have arguments that look like options.
        if (!key.starts_with('-')) {
            if (!m_any_command && m_command_words.empty()) {
                const auto flags = OptionFlags(key);
                if (!flags || !(*flags & ArgsManager::COMMAND)) {
                    error = textformat::format("Invalid command '%s'", arg);
                    return false;
                }
            }
            m_command_words.push_back(key);
            for (int k = i + 1; k < argc; ++k) m_command_words.emplace_back(argv[k]);
            break;
        }

        // One or two dashes are accepted: "--foo" and "-foo" both become "foo". With three, "-foo"
        // is left over and gets looked up as "--foo", which fails unless that name is registered.
        if (key.starts_with("--")) key.erase(0, 1);
        key.erase(0, 1);
        const KeyInfo keyinfo = SplitConfigKey(key);
        const auto flags = OptionFlags("-" + keyinfo.m_name);
        // Sections belong to config files; "-regtest.foo=1" is refused here even when "-foo" is
        // registered.
        if (!flags || !keyinfo.m_section.empty()) {
            error = textformat::format("Invalid parameter %s", arg);
            return false;
        }
        auto v = InterpretValue(keyinfo, value ? &*value : nullptr, *flags, error);
        if (!v) return false;
        // Repeated options are appended in the order given, so list lookups can see each of them.
        // Which one a single-value lookup takes is left to common::ResolveSetting.
        m_settings.command_line_values[keyinfo.m_name].push_back(std::move(*v));
    }

    // Files may include others, the command line may not; a trailing negation is harmless.
    const auto it = m_settings.command_line_values.find("includeconf");
    if (it != m_settings.command_line_values.end()) {
        const common::SettingsSpan values{it->second};
        if (!values.none_in_force()) {
            error = "-includeconf cannot be used from commandline; -includeconf=" + values.in_force_begin()->WriteJson();
            return false;
        }
    }
    return true;
}

std::optional<ArgsManager::CommandInvocation> ArgsManager::GetCommandLineCommand() const
{
    LockGuard lock(m_args_mutex);
    if (m_command_words.empty()) return std::nullopt;
    CommandInvocation ret;
    // If no command was registered, m_word stays as constructed and all words are arguments.
    // Otherwise "create foo" gives the word "create" and the arguments {"foo"}.
    if (m_any_command) {
        ret.m_args = m_command_words;
    } else {
        ret.m_word = m_command_words.front();
        ret.m_args.assign(m_command_words.begin() + 1, m_command_words.end());
    }
    return ret;
}

NetworkChoice ArgsManager::SelectedNetworkChoice() const
{
    // The network flags are resolved with an empty section name instead of m_network: the answer
    // decides which section applies, so it cannot depend on one.
    const auto flag_on = [&](const std::string& name) {
        common::SettingsValue value;
        {
            LockGuard lock(m_args_mutex);
            value = common::ResolveSetting(m_settings, "", name, /*skip_default_section=*/false,
                                           /*persistent_only=*/false, /*network_choice=*/true);
        }
        if (value.IsNull()) return false;
        if (value.IsBool()) return value.IsTrue();
        return TextIsTrue(value.get_str());
    };
    const bool regtest = flag_on("regtest");
    const bool signet = flag_on("signet");
    const bool testnet = flag_on("testnet");
    const bool testnet4 = flag_on("testnet4");
    const std::optional<std::string> chain = GetOptionalString("-chain");

    // A flag counts only when it is true, while -chain counts as soon as it is given. "-regtest=0
    // -signet" sums to 1 and is accepted; "-regtest -chain=main" sums to 2 and throws, although
    // main is also the default.
    if (int{regtest} + int{signet} + int{testnet} + int{testnet4} + int{chain.has_value()} > 1) {
        throw std::runtime_error("Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
    }
    if (chain) {
        if (const auto type = ChainTypeFromName(*chain)) return *type;
        // An unrecognised name is returned as text, and the caller decides what it means:
        // SelectedNetwork throws, SelectedNetworkName hands the name back.
        return *chain;
    }
    if (regtest) return NetworkType::Regtest;
    if (signet) return NetworkType::Signet;
    if (testnet) return NetworkType::Test;
    if (testnet4) return NetworkType::Testnet4;
    return NetworkType::Main;
}

NetworkType ArgsManager::SelectedNetwork() const
{
    const NetworkChoice choice = SelectedNetworkChoice();
    if (const auto* name = std::get_if<std::string>(&choice)) {
        throw std::runtime_error(textformat::format("Unknown chain %s.", *name));
    }
    return std::get<NetworkType>(choice);
}

std::string ArgsManager::SelectedNetworkName() const
{
    const NetworkChoice choice = SelectedNetworkChoice();
    if (const auto* name = std::get_if<std::string>(&choice)) return *name;
    return ChainTypeName(std::get<NetworkType>(choice));
}

void ArgsManager::SetNetworkSection(const std::string& name)
{
    LockGuard lock(m_args_mutex);
    // Lookups made before this is set run with an empty section name, and per-network options then
    // do not take values from the default section.
    m_network = name;
}

std::vector<ConfigSectionRef> ArgsManager::UnknownConfigSections() const
{
    // These are section names, not flag names: the section for -testnet is "test", so a
    // "[testnet]" section is reported as unknown.
    static const std::set<std::string> available{"regtest", "signet", "test", "testnet4", "main"};
    LockGuard lock(m_args_mutex);
    std::vector<ConfigSectionRef> unknown;
    for (const ConfigSectionRef& section : m_seen_sections) {
        if (!available.contains(section.m_name)) unknown.push_back(section);
    }
    return unknown;
}

std::set<std::string> ArgsManager::IgnoredDefaultSectionOptions() const
{
    LockGuard lock(m_args_mutex);
    std::set<std::string> ignored;
    // On main the default section applies to every option, and before a network is chosen there is
    // nothing to compare with, so nothing is reported in either case.
    if (m_network.empty() || m_network == "main") return ignored;
    for (const std::string& option : m_network_only_options) {
        // The setting stores are asked by name without the dash, but the option is reported as
        // registered, dash included, so it can be shown to the user directly.
        if (common::OnlyDefaultSectionSetting(m_settings, m_network, SettingName(option))) ignored.insert(option);
    }
    return ignored;
}

// --- Lookups ------------------------------------------------------------------------------------

bool ArgsManager::DefaultSectionApplies(const std::string& option) const
{
    LockGuard lock(m_args_mutex);
    // The option must be passed with its dash. Without it, a per-network option is not found in
    // the set and would wrongly take values from the default section on a test network.
    return m_network == "main" || !m_network_only_options.contains(option);
}

common::SettingsValue ArgsManager::LookUpSetting(const std::string& option) const
{
    LockGuard lock(m_args_mutex);
    return common::ResolveSetting(m_settings, m_network, SettingName(option), !DefaultSectionApplies(option),
                                  /*persistent_only=*/false, /*network_choice=*/false);
}

std::vector<common::SettingsValue> ArgsManager::LookUpSettingList(const std::string& option) const
{
    LockGuard lock(m_args_mutex);
    return common::ResolveSettingList(m_settings, m_network, SettingName(option), !DefaultSectionApplies(option));
}

common::SettingsValue ArgsManager::LookUpPersistentSetting(const std::string& name) const
{
    LockGuard lock(m_args_mutex);
    // This lookup takes the bare setting name, so the dash is put back for the per-network check.
    return common::ResolveSetting(m_settings, m_network, name, !DefaultSectionApplies("-" + name),
                                  /*persistent_only=*/true, /*network_choice=*/false);
}

// A negated option counts as given, since false is a value and not null. Callers that need the
// difference ask IsOptionNegated.
bool ArgsManager::IsOptionGiven(const std::string& option) const { return !LookUpSetting(option).IsNull(); }

bool ArgsManager::IsOptionNegated(const std::string& option) const
{
    const common::SettingsValue value = LookUpSetting(option);
    return value.IsBool() && !value.IsTrue();
}

std::optional<std::string> ArgsManager::GetOptionalString(const std::string& option) const
{
    return SettingAsString(LookUpSetting(option));
}

std::string ArgsManager::GetStringOption(const std::string& option, const std::string& default_value) const
{
    return SettingAsString(LookUpSetting(option), default_value);
}

std::optional<int64_t> ArgsManager::GetOptionalInt(const std::string& option) const
{
    return SettingAsInt(LookUpSetting(option));
}

int64_t ArgsManager::GetIntOption(const std::string& option, int64_t default_value) const
{
    return SettingAsInt(LookUpSetting(option), default_value);
}

std::optional<bool> ArgsManager::GetOptionalBool(const std::string& option) const
{
    return SettingAsBool(LookUpSetting(option));
}

bool ArgsManager::GetBoolOption(const std::string& option, bool default_value) const
{
    return SettingAsBool(LookUpSetting(option), default_value);
}

std::optional<int64_t> ArgsManager::GetFixedPointOption(const std::string& option, int32_t decimals) const
{
    return SettingAsFixedPoint(LookUpSetting(option), decimals);
}

std::vector<std::string> ArgsManager::GetStringList(const std::string& option) const
{
    std::vector<std::string> result;
    for (const common::SettingsValue& value : LookUpSettingList(option)) {
        result.push_back(value.IsBool() ? (value.IsTrue() ? "1" : "0") : value.get_str());
    }
    return result;
}

fs::path ArgsManager::GetPathOption(const std::string& option, const fs::path& default_path) const
{
    // There are three outcomes: negated gives an empty path, which callers can read as disabled;
    // not given or given as empty text gives the default; anything else gives a normalised path.
    if (IsOptionNegated(option)) return {};
    const std::string text = GetStringOption(option, "");
    if (text.empty()) return default_path;
    fs::path path = common::PathFromUtf8(text).lexically_normal();
    // A trailing separator leaves the path without a file name, and parent_path removes it:
    // "/data/x/" becomes "/data/x". Both spellings thus give the same path.
    if (!path.has_filename()) path = path.parent_path();
    return path;
}

bool ArgsManager::IsTestOptionGiven(const std::string& name) const
{
    const std::vector<std::string> values = GetStringList("-test");
    // The comparison is exact, so a value with a number, such as "pause_takein=3", is not found by
    // its bare name; TestOptionNumber reads those.
    return std::find(values.begin(), values.end(), name) != values.end();
}

std::optional<uint64_t> ArgsManager::TestOptionNumber(const std::string& name) const
{
    for (const std::string& value : GetStringList("-test")) {
        // The first value that carries a valid number for this name wins; values for other names
        // or with a malformed number are passed over.
        if (const std::optional<uint64_t> number{TestValueNumber(value, name)}) return number;
    }
    return std::nullopt;
}

void ArgsManager::OverrideSetting(const std::string& option, common::SettingsValue value)
{
    LockGuard lock(m_args_mutex);
    // Each option has one forced value, so a second call replaces the first.
    m_settings.forced_values[SettingName(option)] = std::move(value);
}

void ArgsManager::OverrideOption(const std::string& option, const std::string& text)
{
    OverrideSetting(option, common::SettingsValue{text});
}

void ArgsManager::OverrideOption(const std::string& option, int64_t value)
{
    // The number is stored as text, the form a command-line value has, so it goes through the same
    // conversions.
    OverrideSetting(option, common::SettingsValue{ToString(value)});
}

bool ArgsManager::SetIfUnset(const std::string& option, const std::string& text)
{
    // The lock is held across both the check and the write, so no other thread can set the option
    // in between. The calls below lock the mutex again, which only works because it is recursive.
    // An option the user negated counts as set and is left alone.
    LockGuard lock(m_args_mutex);
    if (IsOptionGiven(option)) return false;
    OverrideOption(option, text);
    return true;
}

bool ArgsManager::SetBoolIfUnset(const std::string& option, bool value)
{
    // The value is stored as "1" or "0" and not as a boolean, so setting false here does not make
    // IsOptionNegated return true.
    return SetIfUnset(option, value ? "1" : "0");
}

void ArgsManager::CheckSingleCliCommand() const
{
    LockGuard lock(m_args_mutex);
    const auto it = m_registry.find(ArgGroup::CLI_COMMAND_LIST);
    if (it == m_registry.end()) return;
    std::vector<std::string> given;
    for (const auto& [name, option] : it->second) {
        // Being given is enough, whatever the value: "-foo=0" also counts as one of the commands.
        if (IsOptionGiven(name)) given.push_back(name);
    }
    if (given.size() > 1) {
        std::string joined;
        for (const std::string& name : given) joined += (joined.empty() ? "" : ", ") + name;
        throw std::runtime_error(textformat::format("Only one of %s may be specified.", joined));
    }
}

// --- Log of all values --------------------------------------------------------------------------

void ArgsManager::logArgsPrefix(const std::string& prefix, const std::string& section,
                                const std::map<std::string, std::vector<common::SettingsValue>>& store,
                                std::vector<std::string>& lines) const
{
    LockGuard lock(m_args_mutex);
    const std::string section_text = section.empty() ? "" : "[" + section + "] ";
    for (const auto& [name, values] : store) {
        const auto flags = OptionFlags("-" + name);
        // Unregistered names have no flags to say whether they must be masked, and they are left
        // out of the log.
        if (!flags) continue;
        for (const common::SettingsValue& value : values) {
            // A typical line is: Config file arg: [regtest] foo="1". The value is written as JSON,
            // which keeps the text "1" distinguishable from a number, and a masked option shows
            // **** so that its name still appears.
            lines.push_back(textformat::format("%s %s%s=%s\n", prefix, section_text, name,
                                               (*flags & ArgsManager::MASK_IN_LOG) ? "****" : value.WriteJson()));
        }
    }
}

std::vector<std::string> ArgsManager::ArgsLogLines() const
{
    // Holding the lock over all the stores makes the lines describe one state, even if another
    // thread changes a setting meanwhile.
    LockGuard lock(m_args_mutex);
    std::vector<std::string> lines;
    for (const auto& [section, store] : m_settings.config_file_values) {
        logArgsPrefix("Config file arg:", section, store, lines);
    }
    for (const auto& [name, value] : m_settings.settings_file_values) {
        // A secret written to the settings file is as secret as one on the command line.
        const auto flags = OptionFlags("-" + SplitConfigKey(name).m_name);
        const bool mask = flags && (*flags & ArgsManager::MASK_IN_LOG);
        lines.push_back(textformat::format("Setting file arg: %s = %s\n", name, mask ? "****" : value.WriteJson()));
    }
    logArgsPrefix("R/W config file arg:", "", m_settings.rw_config_values, lines);
    logArgsPrefix("Command-line arg:", "", m_settings.command_line_values, lines);
    return lines;
}

void ArgsManager::LogArgs() const
{
    LockGuard lock(m_args_mutex);
    for (const std::string& line : ArgsLogLines()) LogInfo("%s", line);
}

// --- Directories and paths ----------------------------------------------------------------------

fs::path DefaultDataDirectory()
{
    const fs::path dir = GetDefaultDataDir();
    // The fallback is a relative path, so the result is not empty even if the platform offers no
    // directory. GetDataDirectory needs that, as it reads an empty cache as not yet computed.
    return dir.empty() ? fs::path{"Orrindel"} : dir;
}

bool IsDataDirOptionUsable(const ArgsManager& args)
{
    const fs::path datadir = args.GetPathOption("-datadir");
    // Without a given directory the default is used, and there is nothing to check here.
    if (datadir.empty()) return true;
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined simply counts
    // as unusable.
    return fs::is_directory(fs::absolute(datadir), ec);
}

std::optional<std::string> DataDirOptionAccessError(const ArgsManager& args)
{
    const fs::path datadir = args.GetPathOption("-datadir");
    if (datadir.empty()) return std::nullopt;
    return StatusFailureText(fs::absolute(datadir), args.GetStringOption("-datadir", ""));
}

fs::path AbsolutePathForConfigValue(const ArgsManager& args, const fs::path& path, bool net_specific)
{
    // An empty path is returned unchanged so that it keeps meaning "not set". Joined, it would
    // turn into the data directory itself.
    if (path.is_absolute() || path.empty()) return path;
    return JoinAbsolutePath(args.GetDataDirectory(net_specific), path);
}

fs::path ArgsManager::GetDataDirectory(bool network) const
{
    LockGuard lock(m_args_mutex);
    // The base and the network directory are cached separately. A later change of -datadir or of
    // the network has no effect until ResetPathCache is called.
    fs::path& cache = network ? m_cached_network_datadir : m_cached_datadir;
    if (!cache.empty()) return cache;

    const fs::path datadir = GetPathOption("-datadir");
    if (!datadir.empty()) {
        cache = fs::absolute(datadir);
        std::error_code ec;
        if (!fs::is_directory(cache, ec)) {
            // The failed path is not kept: the caller gets an empty path, and the next call tries
            // again, so a directory created in the meantime is found.
            cache.clear();
            return cache;
        }
    } else {
        cache = DefaultDataDirectory();
    }
    // Appending an empty path would add a trailing separator, so a network without its own
    // subdirectory is skipped. With network true the chain parameters must already be selected,
    // because the result is cached.
    if (network && !CurrentBaseChainParams().data_dir.empty()) {
        cache /= fs::PathFromString(CurrentBaseChainParams().data_dir);
    }
    return cache;
}

fs::path ArgsManager::GetBlocksDirectory() const
{
    LockGuard lock(m_args_mutex);
    if (!m_cached_blocks_dir.empty()) return m_cached_blocks_dir;

    if (IsOptionGiven("-blocksdir")) {
        m_cached_blocks_dir = fs::absolute(GetPathOption("-blocksdir"));
        std::error_code ec;
        if (!fs::is_directory(m_cached_blocks_dir, ec)) {
            m_cached_blocks_dir.clear();
            return m_cached_blocks_dir;
        }
    } else {
        // The base directory is taken, not the network one, because the network's subdirectory is
        // appended below and would otherwise appear twice.
        m_cached_blocks_dir = GetDataDirectory(false);
    }
    // No check for an empty subdirectory is needed: it adds at most a separator, which "blocks"
    // then follows.
    m_cached_blocks_dir /= fs::PathFromString(CurrentBaseChainParams().data_dir);
    m_cached_blocks_dir /= "blocks";
    // This getter writes to disk: the first successful call creates the directory, while a
    // -blocksdir given by the user must already exist.
    CreateDirectoriesIfMissing(m_cached_blocks_dir);
    return m_cached_blocks_dir;
}

void ArgsManager::ResetPathCache()
{
    LockGuard lock(m_args_mutex);
    m_cached_datadir.clear();
    m_cached_network_datadir.clear();
    m_cached_blocks_dir.clear();
}

bool ArgsManager::SettingsFilePath(fs::path* path, bool temp, bool backup) const
{
    fs::path settings = GetPathOption("-settings", fs::PathFromString(SETTINGS_FILE_NAME));
    // A negated -settings gives an empty path and turns the settings file off. With a null path
    // argument the method serves as a plain test for that.
    if (settings.empty()) return false;
    // The suffixes add up in this order, so the temporary file of a backup of "x" is "x.bak.tmp".
    // Each temporary file lies beside its target, as the rename in SaveSettingsFile needs.
    if (backup) settings += ".bak";
    if (path) {
        if (temp) settings += ".tmp";
        *path = JoinAbsolutePath(GetDataDirectory(/*network=*/true), settings);
    }
    return true;
}

fs::path ArgsManager::GetConfigFilePath() const
{
    LockGuard lock(m_args_mutex);
    // The path must have been recorded first, or the assertion stops the program.
    return *Assert(m_config_path);
}

fs::path ArgsManager::GetRWConfigFilePath() const
{
    LockGuard lock(m_args_mutex);
    return *Assert(m_rwconf_path);
}

void ArgsManager::RecordConfigFilePath(const fs::path& path)
{
    LockGuard lock(m_args_mutex);
    // The path can be recorded only once; a second call is a programming error.
    Assert(!m_config_path);
    m_config_path = path;
}

void ArgsManager::ResetRWConfigFile()
{
    LockGuard lock(m_args_mutex);
    const fs::path path = GetRWConfigFilePath();
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    fs::path reset = path;
    reset += ".reset";
    // The old file is kept under the ".reset" name where possible. If the rename fails it is
    // deleted instead, and if that fails too an exception is thrown, so a normal return means the
    // old settings are no longer in place.
    if (!RenameFileOver(path, reset)) {
        if (!fs::remove(path, ec)) {
            throw std::ios_base::failure(textformat::format("Failed to remove %s", fs::PathToString(path)));
        }
    }
}

bool ArgsManager::RWConfigSetsPrune() const
{
    LockGuard lock(m_args_mutex);
    return m_rwconf_sets_prune;
}

// --- Settings file ------------------------------------------------------------------------------

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors)
{
    fs::path path;
    // A disabled settings file counts as success, with nothing read.
    if (!SettingsFilePath(&path, /*temp=*/false, /*backup=*/false)) return true;

    LockGuard lock(m_args_mutex);
    // The old values are dropped before the read, so they are gone even if it fails.
    m_settings.settings_file_values.clear();
    std::vector<std::string> read_errors;
    if (!common::LoadSettingsJson(path, m_settings.settings_file_values, read_errors)) {
        SaveErrors(read_errors, errors);
        return false;
    }
    for (const auto& [name, value] : m_settings.settings_file_values) {
        // Unknown names only cause a warning and stay in the map, so the next SaveSettingsFile
        // writes them back instead of losing them. The section and "no" prefix are stripped before
        // the registry is asked.
        if (!OptionFlags("-" + SplitConfigKey(name).m_name)) {
            LogWarning("Ignoring unknown rw_settings value %s", name);
        }
    }
    return true;
}

bool ArgsManager::SaveSettingsFile(std::vector<std::string>* errors, bool backup, int* error_number) const
{
    fs::path path, temp;
    if (!SettingsFilePath(&path, /*temp=*/false, backup) || !SettingsFilePath(&temp, /*temp=*/true, backup)) {
        // Callers have to find out first whether the settings file is enabled; this is a logic
        // error and is not reported through errors.
        throw std::logic_error("Attempt to write settings file when dynamic settings are disabled.");
    }

    LockGuard lock(m_args_mutex);
    std::vector<std::string> write_errors;
    // The new content goes to a side file first, so a failed write leaves the live file as it was.
    if (!common::SaveSettingsJson(temp, m_settings.settings_file_values, write_errors, error_number)) {
        SaveErrors(write_errors, errors);
        return false;
    }
    if (!RenameFileOver(temp, path)) {
        // The code is saved at once, because removing the side file and building the message can
        // both change errno.
        const int error{errno};
        // A side file that did not replace the live one is of no use to anyone: it only holds disk space.
        std::error_code ec;
        fs::remove(temp, ec);
        SaveErrors({textformat::format("Failed renaming settings file %s to %s: %s\n", fs::PathToString(temp),
                                       fs::PathToString(path), FileErrorReason(error))},
                   errors);
        if (error_number) *error_number = error;
        return false;
    }
    // The rename itself is durable only once the directory entry is.
    CommitDirectory(path.parent_path());
    return true;
}
