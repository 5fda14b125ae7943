/*
 * Covers the first stage of choosing a network: its name, its RPC port and data subdirectory, and
 * the registration of the related options. ChainTypeName is the one source of names;
 * ChainTypeFromName searches through it, and SelectBaseChainParams uses it for the configuration
 * section. Selection stores the result in a process-wide pointer that CurrentBaseChainParams reads
 * without a lock, so it has to be finished before other threads read. Registration is independent
 * of that pointer and touches just the manager it is given.
 */
#include <chainparamsbase.h>

#include <common/args.h>
#include <util/check.h>

namespace {
// Empty until the first selection. Selecting again destroys the previous object, and references
// from CurrentBaseChainParams go with it.
std::unique_ptr<BaseChainParams> globalChainBaseParams;
} // namespace

// The returned text is also the section name handed to SetNetworkSection, so changing a string
// here changes both which name is recognised and which section is selected.
std::string ChainTypeName(NetworkType chain)
{
    switch (chain) {
    case NetworkType::Main: return "main";
    case NetworkType::Test: return "test";
    case NetworkType::Signet: return "signet";
    case NetworkType::Regtest: return "regtest";
    case NetworkType::Testnet4: return "testnet4";
    }
    Assert(false);
    return {};
}

std::optional<NetworkType> ChainTypeFromName(std::string_view name)
{
    // Comparing against ChainTypeName keeps the two directions consistent: "regtest" matches on
    // the fourth pass, "Regtest" on none. A new network must be added to this list too, since the
    // compiler does not notice an omission here.
    for (NetworkType chain : {NetworkType::Main, NetworkType::Test, NetworkType::Signet, NetworkType::Regtest,
                              NetworkType::Testnet4}) {
        if (ChainTypeName(chain) == name) return chain;
    }
    return std::nullopt;
}

std::unique_ptr<BaseChainParams> MakeBaseChainParams(NetworkType chain)
{
    switch (chain) {
    case NetworkType::Main: return std::make_unique<BaseChainParams>(BaseChainParams{53332, ""});
    // The directory is "testnet3" while ChainTypeName gives "test", so neither string can be
    // derived from the other.
    case NetworkType::Test: return std::make_unique<BaseChainParams>(BaseChainParams{35332, "testnet3"});
    case NetworkType::Testnet4: return std::make_unique<BaseChainParams>(BaseChainParams{45332, "testnet4"});
    case NetworkType::Signet: return std::make_unique<BaseChainParams>(BaseChainParams{26332, "signet"});
    case NetworkType::Regtest: return std::make_unique<BaseChainParams>(BaseChainParams{25443, "regtest"});
    }
    Assert(false);
    return nullptr;
}

void SelectBaseChainParams(NetworkType chain, ArgsManager& args)
{
    // The new object is complete before the assignment frees the old one. An invalid value stops
    // in the factory, before either the pointer or the section changes.
    globalChainBaseParams = MakeBaseChainParams(chain);
    args.SetNetworkSection(ChainTypeName(chain));
}

// The overload that SelectChainParams calls, so the section is set on the same manager from which
// it then reads the options.
void SelectBaseChainParams(NetworkType chain) { SelectBaseChainParams(chain, g_args_manager); }

const BaseChainParams& CurrentBaseChainParams()
{
    // Catches a read before selection, when there is no object to refer to.
    Assert(globalChainBaseParams);
    return *globalChainBaseParams;
}

void AddChainSelectionOptions(ArgsManager& args)
{
    args.AddArg("-chain=<chain>", "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest",
                ArgsManager::ANY_VALUE, ArgGroup::CHAIN_OPTIONS);
    // DEBUG_HELP_ONLY marks this switch and the three regtest tuning options below; the switches
    // for the public test networks do not carry it.
    args.AddArg("-regtest",
                "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. "
                "This is intended for regression testing tools and app development. Equivalent to -chain=regtest.",
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, ArgGroup::CHAIN_OPTIONS);
    // The text from '=' on describes the expected value. ReadRegTestArgs asks for the bare
    // "-testactivationheight", so the part before '=' must match that lookup exactly.
    args.AddArg("-testactivationheight=name@height.",
                "Set the activation height of 'name' (segwit, bip34, dersig, cltv, csv, blake2b). (regtest-only)",
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, ArgGroup::DEBUG_OPTIONS);
    args.AddArg("-con_noretarg", "Regtest: skip PoW retargeting (default: 1). Set to 0 to retarget every 120 blocks.",
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, ArgGroup::DEBUG_OPTIONS);
    args.AddArg("-testnet",
                "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be "
                "removed in an upcoming release. Consider moving to testnet4 now by using -testnet4.",
                ArgsManager::ANY_VALUE, ArgGroup::CHAIN_OPTIONS);
    args.AddArg("-testnet4", "Use the testnet4 chain. Equivalent to -chain=testnet4.", ArgsManager::ANY_VALUE,
                ArgGroup::CHAIN_OPTIONS);
    // The value is split at ':' by ReadRegTestArgs, which refuses fewer than three pieces.
    args.AddArg("-vbparams=deployment:start:end[:min_activation_height]",
                "Use given start/end times and min_activation_height for specified version bits deployment (regtest-only)",
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, ArgGroup::CHAIN_OPTIONS);
    args.AddArg("-signet",
                "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the "
                "-signetchallenge parameter",
                ArgsManager::ANY_VALUE, ArgGroup::CHAIN_OPTIONS);
    // This option and the two after it take a value and carry NO_NEGATION, unlike the -signet
    // switch itself.
    args.AddArg("-signetchallenge",
                "Blocks must satisfy the given script to be considered valid (only for signet networks; defaults to "
                "the global default signet test network challenge)",
                ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, ArgGroup::CHAIN_OPTIONS);
    // The dependency on -signetchallenge is enforced in ReadSignetOptions, which throws when the
    // challenge is absent or the time is not positive; registration checks neither.
    args.AddArg("-signetblocktime",
                "Difficulty adjustment will target a block time of the given amount in seconds (only for custom "
                "signet networks, must have -signetchallenge set; defaults to 10 minutes)",
                ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, ArgGroup::CHAIN_OPTIONS);
    args.AddArg("-signetseednode",
                "Specify a seed node for the signet network, in the hostname[:port] format, e.g. "
                "seed.example.org:1234 (may be used multiple times to specify multiple seed nodes; defaults to the "
                "global default signet test network seed node(s))",
                ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, ArgGroup::CHAIN_OPTIONS);
}
