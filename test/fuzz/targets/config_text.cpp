// The node's configuration texts: a command line (words split from the input), a configuration file read through
// the argument manager's stream reader, and a settings.json file. Options of every registration flag are known;
// whatever is accepted reads back through the typed getters and the network choice without crashing, and a
// settings file that loads saves to one that loads the same values.

#include <fuzz.h>
#include <fuzz_input.h>

#include <common/args.h>
#include <common/settings.h>
#include <util/fs.h>

#include <array>
#include <cassert>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::array<const char*, 8> CONFIG_FUZZ_OPTIONS{"-datadir", "-rpcport", "-prune", "-debug",
                                                         "-addnode", "-regtest", "-chain", "-rpcpassword"};

void RegisterFuzzOptions(ArgsManager& args)
{
    args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-includeconf=<file>", "", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-rpcport=<port>", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, ArgGroup::RPC_OPTIONS);
    args.AddArg("-prune=<n>", "", ArgsManager::ANY_VALUE, ArgGroup::BLOCK_OPTIONS);
    args.AddArg("-debug=<category>", "", ArgsManager::ANY_VALUE, ArgGroup::DEBUG_OPTIONS);
    args.AddArg("-addnode=<ip>", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK | ArgsManager::VALUE_REQUIRED,
                ArgGroup::CONNECTION_OPTIONS);
    args.AddArg("-regtest", "", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, ArgGroup::CHAIN_OPTIONS);
    args.AddArg("-chain=<chain>", "", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, ArgGroup::CHAIN_OPTIONS);
    args.AddArg("-rpcpassword=<pw>", "", ArgsManager::ANY_VALUE | ArgsManager::MASK_IN_LOG, ArgGroup::RPC_OPTIONS);
}

/** Reads every option of the table through each getter; the documented conversion failures are expected. */
void ReadBackOptions(const ArgsManager& args)
{
    for (const char* option : CONFIG_FUZZ_OPTIONS) {
        try {
            (void)args.GetOptionalString(option);
            (void)args.GetOptionalInt(option);
            (void)args.GetOptionalBool(option);
            (void)args.GetFixedPointOption(option, 8);
            (void)args.GetStringList(option);
            (void)args.IsOptionNegated(option);
        } catch (const std::runtime_error&) {
        }
    }
    try {
        (void)args.SelectedNetwork();
    } catch (const std::runtime_error&) {
    }
}

void ParseWords(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    words.push_back(word);
    std::vector<const char*> argv{"orrindeld"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    ArgsManager args;
    RegisterFuzzOptions(args);
    std::string error;
    if (args.ParseCommandLine(int(argv.size()), argv.data(), error)) {
        ReadBackOptions(args);
    } else {
        assert(!error.empty());
    }
}

void ReadConfigText(const std::string& text, bool ignore_invalid_keys)
{
    ArgsManager args;
    RegisterFuzzOptions(args);
    std::istringstream stream{text};
    std::string error;
    if (args.ReadConfigStream(stream, "orrindel.conf", error, ignore_invalid_keys)) {
        ReadBackOptions(args);
        args.SetNetworkSection("regtest");
        ReadBackOptions(args);
        (void)args.UnknownConfigSections();
    } else {
        assert(!error.empty());
    }
}

/** A file of this process under the temporary directory for the settings reader, which reads only files; removed
 *  when the process ends. */
struct SettingsFuzzFile {
    const fs::path path{fs::temp_directory_path() / ("orrindel_fuzz_settings_" + std::to_string(getpid()) + ".json")};
    ~SettingsFuzzFile()
    {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

const fs::path& SettingsFuzzPath()
{
    static const SettingsFuzzFile file;
    return file.path;
}

void ReadSettingsText(const std::string& text)
{
    {
        FILE* file = fsbridge::fopen(SettingsFuzzPath(), "wb");
        assert(file);
        assert(std::fwrite(text.data(), 1, text.size(), file) == text.size());
        assert(std::fclose(file) == 0);
    }
    std::map<std::string, common::SettingsValue> values;
    std::vector<std::string> errors;
    if (!common::LoadSettingsJson(SettingsFuzzPath(), values, errors)) {
        assert(!errors.empty() && values.empty());
        return;
    }
    assert(common::SaveSettingsJson(SettingsFuzzPath(), values, errors));
    std::map<std::string, common::SettingsValue> back;
    assert(common::LoadSettingsJson(SettingsFuzzPath(), back, errors));
    assert(back.size() == values.size());
    for (const auto& [name, value] : values) assert(back.at(name).WriteJson() == value.WriteJson());
}

} // namespace

FUZZ_TARGET(config_text)
{
    fuzz::FuzzInput input{buffer};
    switch (input.Integral<uint8_t>() % 4) {
    case 0:
        ParseWords(input.RestString());
        break;
    case 1:
        ReadConfigText(input.RestString(), /*ignore_invalid_keys=*/false);
        break;
    case 2:
        ReadConfigText(input.RestString(), /*ignore_invalid_keys=*/true);
        break;
    default:
        ReadSettingsText(input.RestString());
        break;
    }
}
