/*
 * Turns command-line options into the full parameter set of one network and keeps the chosen set
 * for the process. MakeChainParams picks a factory by network; for signet and regtest a reader
 * function first fills an options struct, which is then passed to the factory. SelectChainParams
 * builds a set this way from the global argument manager and stores it in the shared pointer that
 * CurrentChainParams dereferences. A selection therefore has to succeed before the first read.
 * Malformed option values surface as std::runtime_error while the set is being built.
 */
#include <chainparams.h>

#include <common/args.h>
#include <deploymentinfo.h>
#include <logging.h>
#include <textformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <limits>
#include <utility>
#include <stdexcept>

namespace {
// Null until the first successful SelectChainParams. It owns the object that CurrentChainParams
// hands out by reference, so a second selection destroys the earlier object and ends the validity
// of references to it.
std::unique_ptr<const CChainParams> globalChainParams;
} // namespace

void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    // An absent option leaves the field as the caller initialised it, so the defaults live in
    // RegTestOptions and not here.
    if (auto value = args.GetOptionalBool("-fastprune")) options.fastprune = *value;
    if (auto value = args.GetOptionalBool("-con_noretarg")) options.no_retarget = *value;
    if (args.IsTestOptionGiven("bip94")) options.bip94 = true;

    for (const std::string& arg : args.GetStringList("-testactivationheight")) {
        // The split is at the first '@': "segwit@100" gives the name "segwit" and the height text
        // "100". A further '@' would become part of the height text.
        const auto found = arg.find('@');
        if (found == std::string::npos) {
            throw std::runtime_error(
                textformat::format("Invalid format (%s) for -testactivationheight=name@height.", arg));
        }
        int32_t height;
        // Accepts 0 to 2147483646; the largest int32_t value is refused as well. The parse has to
        // stay first in this condition, because `height` is uninitialised until it succeeds.
        if (!ParseSigned32(std::string_view{arg}.substr(found + 1), &height) || height < 0 ||
            height >= std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error(
                textformat::format("Invalid height value (%s) for -testactivationheight=name@height.", arg));
        }
        // The name is looked up after the height, so an entry with both parts wrong reports the
        // height.
        const auto deployment = BuriedDeploymentFromName(std::string_view{arg}.substr(0, found));
        if (!deployment) {
            throw std::runtime_error(textformat::format("Invalid name (%s) for -testactivationheight=name@height.", arg));
        }
        // Assignment by key: when the same deployment is given twice, the later height wins.
        options.activation_heights[*deployment] = height;
    }

    for (const std::string& arg : args.GetStringList("-vbparams")) {
        const std::vector<std::string> pieces = util::SplitOnCharacter(arg, ':');
        // Three pieces are mandatory and four are optional. The upper limit also keeps the index i
        // - 3 below within the four entries of optional_fields.
        if (pieces.size() < 3 || pieces.size() > 7) {
            throw std::runtime_error("Version bits parameters malformed, expecting "
                                     "deployment:start:end[:min_activation_height[:max_activation_height[:active_"
                                     "duration[:threshold]]]]");
        }
        // These values stand for omitted optional pieces: no lower bound on the height, no height
        // limits, and a threshold of 0. Start and timeout are overwritten below, as their pieces
        // are mandatory.
        VersionBitsParameters vbparams{};
        vbparams.nStartTime = 0;
        vbparams.nTimeout = 0;
        vbparams.min_activation_height = 0;
        vbparams.max_activation_height = Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT;
        vbparams.active_duration = Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT;
        vbparams.threshold = 0;
        if (!ParseSigned64(pieces[1], &vbparams.nStartTime)) {
            throw std::runtime_error(textformat::format("Invalid nStartTime (%s)", pieces[1]));
        }
        if (!ParseSigned64(pieces[2], &vbparams.nTimeout)) {
            throw std::runtime_error(textformat::format("Invalid nTimeout (%s)", pieces[2]));
        }
        // The optional pieces, in the order they follow the timeout.
        const std::pair<int32_t*, const char*> optional_fields[] = {
            {&vbparams.min_activation_height, "min_activation_height"},
            {&vbparams.max_activation_height, "max_activation_height"},
            {&vbparams.active_duration, "active_duration"},
            {&vbparams.threshold, "threshold"},
        };
        // The optional pieces are positional: pieces[3] fills optional_fields[0], and so on. With
        // five pieces the loop sets the minimum and maximum activation heights and leaves the
        // other two at their defaults; setting the threshold takes all seven.
        for (size_t i = 3; i < pieces.size(); ++i) {
            const auto& [field, name] = optional_fields[i - 3];
            if (!ParseSigned32(pieces[i], field)) {
                throw std::runtime_error(textformat::format("Invalid %s (%s)", name, pieces[i]));
            }
        }
        // Each sentinel counts as "no deadline". An end of 999 with a maximum height of 500
        // throws, while the same height passes when the end piece equals NO_TIMEOUT.
        if (vbparams.nTimeout != Consensus::VersionBitsDeployment::NO_TIMEOUT &&
            vbparams.max_activation_height != Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) {
            throw std::runtime_error(textformat::format(
                "Cannot specify both timeout (%ld) and max_activation_height (%d) for deployment %s. Use timeout "
                "for BIP9 or max_activation_height for mandatory activation deadline, not both.",
                vbparams.nTimeout, vbparams.max_activation_height, pieces[0]));
        }
        bool found = false;
        // The position in VersionBitsDeploymentInfo is cast straight to DeploymentIndex, so the
        // table must keep the order of that enumeration. A repeated deployment replaces its
        // earlier parameters as a whole, including optional pieces that the later entry omits.
        for (size_t j = 0; j < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++j) {
            if (pieces[0] != VersionBitsDeploymentInfo[j].name) continue;
            options.version_bits_parameters[Consensus::DeploymentIndex(j)] = vbparams;
            found = true;
            LogInfo("Setting version bits activation parameters for %s to start=%ld, timeout=%ld, "
                    "min_activation_height=%d, max_activation_height=%d, active_duration=%d, threshold=%d\n",
                    pieces[0], vbparams.nStartTime, vbparams.nTimeout, vbparams.min_activation_height,
                    vbparams.max_activation_height, vbparams.active_duration, vbparams.threshold);
            break;
        }
        // Reached after the numbers have parsed, so a malformed number is reported before an
        // unknown name. Entries handled before a throw stay in `options`; MakeChainParams drops
        // its local struct in that case.
        if (!found) throw std::runtime_error(textformat::format("Invalid deployment (%s)", pieces[0]));
    }
}

void ReadSignetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options)
{
    const std::vector<std::string> seeds = args.GetStringList("-signetseednode");
    // Given seeds replace the preset list instead of extending it.
    if (!seeds.empty()) options.seeds = seeds;

    const std::vector<std::string> challenges = args.GetStringList("-signetchallenge");
    if (!challenges.empty()) {
        // A signet has one challenge, so a repeated option is an error here, whereas repeated seed
        // nodes are collected.
        if (challenges.size() > 1) throw std::runtime_error("-signetchallenge cannot be multiple values.");
        auto bytes = TryParseHexBytes(challenges[0]);
        if (!bytes) {
            throw std::runtime_error(textformat::format("-signetchallenge must be hex, not '%s'.", challenges[0]));
        }
        options.challenge = std::move(*bytes);
    }

    if (auto block_time = args.GetOptionalInt("-signetblocktime")) {
        // Checked before the range, so a block time of 0 without a challenge reports the missing
        // challenge.
        if (!args.IsOptionGiven("-signetchallenge")) {
            throw std::runtime_error("-signetblocktime cannot be set without -signetchallenge");
        }
        if (*block_time <= 0) throw std::runtime_error("-signetblocktime must be greater than 0");
        options.block_time_seconds = *block_time;
    }
}

std::unique_ptr<const CChainParams> MakeChainParams(const ArgsManager& args, NetworkType chain)
{
    // Every enumerator returns from the switch, so the assertion below is reached by a value
    // outside the enumeration. Having no default label lets compilers warn when a new network is
    // not handled.
    switch (chain) {
    case NetworkType::Main: return CChainParams::CreateMain();
    case NetworkType::Test: return CChainParams::CreateTest();
    case NetworkType::Testnet4: return CChainParams::CreateTestnet4();
    case NetworkType::Signet: {
        CChainParams::SigNetOptions options;
        ReadSignetOptions(args, options);
        return CChainParams::CreateSignet(options);
    }
    case NetworkType::Regtest: {
        CChainParams::RegTestOptions options;
        ReadRegTestArgs(args, options);
        return CChainParams::CreateRegtest(options);
    }
    }
    Assert(false);
    return nullptr;
}

void SelectChainParams(NetworkType chain)
{
    // Must precede the option parsing: it points g_args_manager at the section of this network.
    // The base parameters have thus already changed if building the full set throws.
    SelectBaseChainParams(chain);
    // Build first: invalid options throw here and leave the selected parameters as they were.
    std::unique_ptr<const CChainParams> params = MakeChainParams(g_args_manager, chain);
    globalChainParams = std::move(params);
}

const CChainParams& CurrentChainParams()
{
    // Turns a read before selection into an immediate stop instead of a null dereference.
    Assert(globalChainParams);
    return *globalChainParams;
}
