// The start-up steps that read and check the options before anything is opened: how options set one another,
// their values and the combinations refused, the descriptors they ask for, and the network version string.

#include <init.h>

#include <blockfilter.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <crypto/hex_base.h>
#include <dbwrapper.h>
#include <init/common.h>
#include <init/descriptor_share.h>
#include <init/option_constants.h>
#include <init/report.h>
#include <kernel/software_expiry.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <netbase.h>
#include <node/blockmanager_args.h>
#include <node/chainstatemanager_args.h>
#include <node/kernel_notifications.h>
#include <node/mempool_args.h>
#include <node/start_recovery.h>
#include <policy/settings.h>
#include <stats/mempool_stats.h>
#include <textformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <walletinitinterface.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// --- Option interaction and validation -------------------------------------------------------------------------

std::set<BlockFilterType> g_enabled_filter_types;

namespace {

//! The largest block weight (and size) the flexible cap can ever reach.
constexpr uint64_t INIT_FLEX_CAP_CEILING{87841638446235};
constexpr int64_t INIT_FLEX_CAP_FLOOR{2400000};
constexpr int64_t INIT_MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
constexpr int64_t INIT_DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
constexpr int INIT_MIN_CORE_FDS{9};
constexpr int64_t INIT_DEFAULT_PEER_CONNECT_TIMEOUT{60};

/** The wipes that the "pause_…" test options stop, by the path of the database each wipes. */
void InitTestWipePauses(const ArgsManager& args)
{
    const fs::path datadir{args.GetDataDirectory(/*network=*/true)};
    const std::array<std::tuple<const char*, fs::path, WipePause>, 5> pauses{{
        {"pause_wipe_blockindex", datadir / "blocks" / "index", WipePause::BEFORE},
        {"pause_in_wipe_blockindex", datadir / "blocks" / "index", WipePause::INSIDE},
        {"pause_wipe_chainstate", datadir / "chainstate", WipePause::BEFORE},
        {"pause_in_wipe_chainstate", datadir / "chainstate", WipePause::INSIDE},
        {"pause_wipe_txindex", datadir / "indexes" / "txindex", WipePause::BEFORE},
    }};
    for (const auto& [name, path, stage] : pauses) {
        if (args.IsTestOptionGiven(name)) PauseWipeForTest(path, stage);
    }
}

void InitLogSoftSet(bool stored, const char* line)
{
    if (stored) LogInfo("%s", line);
}

/**
 * Reads an integer option that its users keep in 32 bits. A value outside [min, max] is an init error naming the
 * option and the value, so that nothing later truncates it to a different number.
 */
std::optional<int64_t> InitReadRangedOption(const ArgsManager& args, const std::string& option, int64_t default_value,
                                            int64_t min, int64_t max)
{
    const int64_t value{args.GetIntOption(option, default_value)};
    if (value < min || value > max) {
        ReportInitError(bilingual_str::FromPlainText(textformat::format(
            "Invalid value for %s: %d is out of range (%d to %d)", option, value, min, max)));
        return std::nullopt;
    }
    return value;
}

} // namespace

void InitParameterInteraction(ArgsManager& args)
{
    g_natpmp_explicitly_enabled = args.GetBoolOption("-natpmp", false);

    // A rebuild that a kill stopped before its wipes were all done goes on whatever this start's options: as that
    // rebuild, with its refusals, so that nothing is asked of whoever restarts the node.
    node::ApplyRebuildMarkToOptions(args);

    if (args.GetBoolOption("-plaxtpolicy", DEFAULT_PLAXT_POLICY)) {
        const CAmount incremental{ParseAmount(args.GetStringOption("-incrementalrelayfee", "")).value_or(100)};
        args.SetIfUnset("-incrementalrelayfee", FormatAmount(100));
        if (!args.IsOptionGiven("-minrelaytxfee")) {
            args.OverrideOption("-minrelaytxfee", FormatAmount(std::max<CAmount>(incremental, 0)));
        }
        for (const auto& [option, value] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"-blockmintxfee", "0.00"}, {"-acceptnonstddatacarrier", "1"},
                 {"-blockreconstructionextratxn", "100"}, {"-blockreconstructionextratxnsize", "18446744073710"},
                 {"-bytespersigopstrict", "0"}, {"-permitbaredatacarrier", "1"}, {"-permitbarepubkey", "1"},
                 {"-permitbaremultisig", "1"}, {"-rejectparasites", "0"}, {"-rejecttokens", "0"},
                 {"-subdustfeepenalty", "0"}, {"-datacarriercost", "0.25"}, {"-datacarrierfullcount", "0"},
                 {"-maxtxlegacysigops", "4294967295"}, {"-maxscriptsize", "4294967295"}, {"-mempooltruc", "enforce"},
                 {"-permitephemeral", "anchor,send,dust"}, {"-spkreuse", "allow"}, {"-blockprioritysize", "0"},
                 {"-blockmaxsize", "87841638446235"}, {"-blockmaxweight", "87841638446235"}}) {
            args.SetIfUnset(option, value);
        }
    }

    if (!args.GetStringList("-bind").empty()) {
        InitLogSoftSet(args.SetBoolIfUnset("-listen", true), "parameter interaction: -bind set -> setting -listen=1\n");
    }
    if (!args.GetStringList("-whitebind").empty()) {
        InitLogSoftSet(args.SetBoolIfUnset("-listen", true),
                       "parameter interaction: -whitebind set -> setting -listen=1\n");
    }
    if (!args.GetStringList("-connect").empty() || args.IsOptionNegated("-connect") ||
        args.GetIntOption("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS) <= 0) {
        InitLogSoftSet(args.SetBoolIfUnset("-dnsseed", false),
                       "parameter interaction: -connect or -maxconnections=0 set -> setting -dnsseed=0\n");
        InitLogSoftSet(args.SetBoolIfUnset("-listen", false),
                       "parameter interaction: -connect or -maxconnections=0 set -> setting -listen=0\n");
    }
    if (const std::string proxy{args.GetStringOption("-proxy", "")}; !proxy.empty() && proxy != "0") {
        InitLogSoftSet(args.SetBoolIfUnset("-listen", false), "parameter interaction: -proxy set -> setting -listen=0\n");
        InitLogSoftSet(args.SetBoolIfUnset("-upnp", false), "parameter interaction: -proxy set -> setting -upnp=0\n");
        InitLogSoftSet(args.SetBoolIfUnset("-natpmp", false), "parameter interaction: -proxy set -> setting -natpmp=0\n");
        InitLogSoftSet(args.SetBoolIfUnset("-discover", false),
                       "parameter interaction: -proxy set -> setting -discover=0\n");
    }
    if (!args.GetBoolOption("-listen", DEFAULT_LISTEN)) {
        if (args.GetBoolOption("-upnp", DEFAULT_UPNP)) {
            args.OverrideOption("-upnp", "0");
            LogInfo("parameter interaction: -listen=0 -> setting -upnp=0\n");
        }
        if (args.GetBoolOption("-natpmp", DEFAULT_NATPMP)) {
            args.OverrideOption("-natpmp", "0");
            LogInfo("parameter interaction: -listen=0 -> setting -natpmp=0\n");
        }
        InitLogSoftSet(args.SetBoolIfUnset("-discover", false),
                       "parameter interaction: -listen=0 -> setting -discover=0\n");
        InitLogSoftSet(args.SetBoolIfUnset("-listenonion", false),
                       "parameter interaction: -listen=0 -> setting -listenonion=0\n");
        InitLogSoftSet(args.SetBoolIfUnset("-i2pacceptincoming", false),
                       "parameter interaction: -listen=0 -> setting -i2pacceptincoming=0\n");
    }
    if (!args.GetStringList("-externalip").empty()) {
        InitLogSoftSet(args.SetBoolIfUnset("-discover", false),
                       "parameter interaction: -externalip set -> setting -discover=0\n");
    }
    if (args.GetBoolOption("-blocksonly", DEFAULT_BLOCKSONLY)) {
        InitLogSoftSet(args.SetBoolIfUnset("-whitelistrelay", false),
                       "parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0\n");
        if (args.SetIfUnset("-maxmempool", "24")) {
            LogInfo("parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n", 24);
        }
    }
    if (args.GetBoolOption("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY)) {
        InitLogSoftSet(args.SetBoolIfUnset("-whitelistrelay", true),
                       "parameter interaction: -whitelistforcerelay=1 -> setting -whitelistrelay=1\n");
    }
    if (const std::vector<std::string> onlynets{args.GetStringList("-onlynet")}; !onlynets.empty()) {
        const bool any_ip{std::any_of(onlynets.begin(), onlynets.end(),
                                      [](const std::string& net) { return IsIPNetwork(ParseNetwork(net)); })};
        if (!any_ip) {
            InitLogSoftSet(args.SetBoolIfUnset("-dnsseed", false),
                           "parameter interaction: -onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0\n");
        }
    }
}

bool AppInitParameterInteraction(const ArgsManager& args)
{
    const CChainParams& chainparams{CurrentChainParams()};
    const NetworkType network{args.SelectedNetwork()};

    // Steps 1 to 4: the network and the configuration files.
    if (network == NetworkType::Signet) {
        LogInfo("Signet derived magic (message start): %s\n", EncodeHex(std::span<const uint8_t>{chainparams.MessageStart()}));
    }
    {
        bilingual_str errors;
        for (const std::string& option : args.IgnoredDefaultSectionOptions()) {
            errors += textformat::FormatBilingual(
                _("Config setting for %s only applied on %s network when in [%s] section."), option,
                ChainTypeName(network), ChainTypeName(network));
            errors += std::string{"\n"};
        }
        if (!errors.empty()) return ReportInitError(errors);
    }
    if (network == NetworkType::Test) {
        LogInfo("Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider "
                "switching to testnet4.\n");
    }
    {
        bilingual_str warnings;
        for (const ConfigSectionRef& section : args.UnknownConfigSections()) {
            warnings += std::string{textformat::format("%s:%i ", section.m_file, section.m_line)};
            warnings += textformat::FormatBilingual(_("Section [%s] is not recognized."), section.m_name);
            warnings += std::string{"\n"};
        }
        if (!warnings.empty()) ReportInitWarning(warnings);
    }

    // Step 5. A directory on the way that may not be searched hides whether the path is there: said with its reason.
    if (args.IsOptionGiven("-blocksdir")) {
        if (const auto failure{StatusFailureText(fs::absolute(args.GetPathOption("-blocksdir")),
                                                 args.GetStringOption("-blocksdir", ""))}) {
            return ReportInitError(bilingual_str::FromPlainText(*failure));
        }
    }
    if (!fs::is_directory(args.GetBlocksDirectory())) {
        return ReportInitError(textformat::FormatBilingual(_("Specified blocks directory \"%s\" does not exist."),
                                                           args.GetStringOption("-blocksdir", "")));
    }

    // Steps 6 to 8: filters and the services they offer. The set is this call's alone, never what an earlier one
    // left.
    g_enabled_filter_types.clear();
    if (const std::string filters{args.GetStringOption("-blockfilterindex", "0")}; filters.empty() || filters == "1") {
        g_enabled_filter_types.insert(BlockFilterType::Basic);
    } else if (filters != "0") {
        for (const std::string& name : args.GetStringList("-blockfilterindex")) {
            // "1" stands for the basic filter beside other names too, as it does alone.
            BlockFilterType type{BlockFilterType::Basic};
            if (name != "1" && !BlockFilterTypeFromName(name, type)) {
                return ReportInitError(textformat::FormatBilingual(_("Unknown -blockfilterindex value %s."), name));
            }
            g_enabled_filter_types.insert(type);
        }
    }
    g_local_service_flags |= NODE_P2P_V3;
    if (args.GetBoolOption("-peerblockfilters", false)) {
        if (!g_enabled_filter_types.contains(BlockFilterType::Basic)) {
            return ReportInitError(bilingual_str::FromLiteral(_("Cannot set -peerblockfilters without -blockfilterindex.")));
        }
        g_local_service_flags |= NODE_COMPACT_FILTERS;
    }

    // Steps 9 to 13: options that exclude each other.
    if (args.GetIntOption("-prune", 0) != 0) {
        if (args.GetBoolOption("-txindex", false)) {
            return ReportInitError(bilingual_str::FromLiteral(_("Prune mode is incompatible with -txindex.")));
        }
    }
    if (const auto refusal{node::RebuildOptionsRefusal(args)}) return ReportInitError(*refusal);
    if (args.GetBoolOption("-forcednsseed", DEFAULT_FORCEDNSSEED) && !args.GetBoolOption("-dnsseed", DEFAULT_DNSSEED)) {
        return ReportInitError(bilingual_str::FromLiteral(_("Cannot set -forcednsseed to true when setting -dnsseed to false.")));
    }
    const size_t bind_count{args.GetStringList("-bind").size() + args.GetStringList("-whitebind").size()};
    const bool listen{args.GetBoolOption("-listen", DEFAULT_LISTEN)};
    if (bind_count != 0 && !listen) {
        return ReportInitError(bilingual_str::FromPlainText("Cannot set -bind or -whitebind together with -listen=0"));
    }
    if (!listen && args.GetBoolOption("-listenonion", true)) {
        return ReportInitError(bilingual_str::FromPlainText("Cannot set -listen=0 together with -listenonion=1"));
    }
    if (args.GetBoolOption("-v2onlyclearnet", DEFAULT_V2_ONLY_CLEARNET) && listen) {
        return ReportInitError(bilingual_str::FromLiteral(
            _("Cannot set -v2onlyclearnet=1 with listen=1. See -help for details on -v2onlyclearnet.")));
    }

    // Step 14: the connection limit within the file descriptors. The request is formed in 64 bits: a limit near
    // the 32-bit maximum must not wrap into a negative descriptor count.
    const int64_t max_connections{args.GetIntOption("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS)};
    if (max_connections < 0) {
        return ReportInitError(bilingual_str::FromPlainText("-maxconnections must be greater or equal than zero"));
    }
    const auto user_limit{InitReadRangedOption(args, "-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS, 0,
                                               std::numeric_limits<int32_t>::max())};
    if (!user_limit) return false;
    const int64_t reserve{INIT_MIN_CORE_FDS + int64_t(std::max<size_t>(bind_count, 1))};
    const int64_t wanted{std::min<int64_t>(*user_limit + reserve, std::numeric_limits<int>::max())};
    g_available_fds = std::min(RaiseFileDescriptorLimit(int(wanted)), int(init::MAX_PEER_FDS));
    if (reserve > g_available_fds) {
        return ReportInitError(textformat::FormatBilingual(
            _("Not enough file descriptors available. %d available, %d required."), g_available_fds, reserve));
    }
    g_core_reserved_fds = int32_t(reserve);
    int64_t automatic{std::min<int64_t>(*user_limit, g_available_fds - reserve)};
    if (args.GetBoolOption("-server", false)) {
        // The RPC server is how the operator reaches the node at all: where the process may open too few
        // descriptors for both, the peers give up connections first, so that the server keeps at least its floor.
        // What the start opens before the server comes out of the later files' allowance.
        automatic = init::ShareDescriptors(FileDescriptorHardLimit(), OpenFileDescriptorCount(), reserve, automatic,
                                           init::WantedHTTPConnections(args), init::MinHTTPConnections(args))
                        .automatic_connections;
    }
    g_max_automatic_connections = int32_t(automatic);
    if (g_max_automatic_connections < *user_limit) {
        ReportInitWarning(textformat::FormatBilingual(
            _("Reducing -maxconnections from %d to %d, because of system limitations."), *user_limit,
            g_max_automatic_connections));
    }

    // Step 15: the debug categories and log levels take effect here.
    if (auto applied{init::ApplyLogCategories(args)}; !applied) return ReportInitError(util::ResultErrorText(applied));
    if (auto applied{init::ApplyLogLevels(args)}; !applied) return ReportInitError(util::ResultErrorText(applied));

    // Steps 16 and 17: timeouts.
    if (args.IsOptionGiven("-rpcservertimeout") &&
        args.GetIntOption("-rpcservertimeout", server_options::DEFAULT_HTTP_SERVER_TIMEOUT) < 1) {
        // The HTTP server times nothing in less than a second: said, not done silently.
        ReportInitWarning(bilingual_str::FromPlainText(textformat::format(
            "-rpcservertimeout=%s is taken as 1 second", args.GetStringOption("-rpcservertimeout", ""))));
    }
    const auto connect_timeout{InitReadRangedOption(args, "-timeout", server_options::DEFAULT_CONNECT_TIMEOUT,
                                                    std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max())};
    if (!connect_timeout) return false;
    g_connect_timeout = *connect_timeout < 1 ? server_options::DEFAULT_CONNECT_TIMEOUT : int(*connect_timeout);
    g_peer_connect_timeout = args.GetIntOption("-peertimeout", INIT_DEFAULT_PEER_CONNECT_TIMEOUT);
    if (g_peer_connect_timeout < 1) {
        return ReportInitError(bilingual_str::FromPlainText("peertimeout must be a positive integer."));
    }
    if (!InitReadRangedOption(args, "-stopatheight", DEFAULT_STOPATHEIGHT, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max())) {
        return false;
    }

    // Steps 18 to 21: block assembly limits.
    if (args.IsOptionGiven("-blockmintxfee")) {
        const std::string text{args.GetStringOption("-blockmintxfee", "")};
        if (!ParseAmount(text)) return ReportInitError(common::InvalidAmountMessage("blockmintxfee", text));
    }
    if (args.IsOptionGiven("-blockmaxweight")) {
        const uint64_t weight{uint64_t(args.GetIntOption("-blockmaxweight", INIT_FLEX_CAP_FLOOR))};
        if (weight > INIT_FLEX_CAP_CEILING) {
            return ReportInitError(textformat::FormatBilingual(
                _("Specified -blockmaxweight (%llu) exceeds consensus maximum block weight"), weight));
        }
    }
    if (args.IsOptionGiven("-blockmaxsize")) {
        const int64_t size{args.GetIntOption("-blockmaxsize", int64_t(INIT_FLEX_CAP_CEILING))};
        if (size < 0 || uint64_t(size) > INIT_FLEX_CAP_CEILING) {
            return ReportInitError(textformat::FormatBilingual(
                _("Specified -blockmaxsize (%llu) exceeds consensus maximum block size"), uint64_t(size)));
        }
    }
    if (args.IsOptionGiven("-blockreservedweight")) {
        const int64_t reserved{args.GetIntOption("-blockreservedweight", INIT_DEFAULT_BLOCK_RESERVED_WEIGHT)};
        if (uint64_t(reserved) > INIT_FLEX_CAP_CEILING) {
            return ReportInitError(textformat::FormatBilingual(
                _("Specified -blockreservedweight (%d) exceeds the flex cap ceiling"), reserved));
        }
        if (reserved < INIT_MINIMUM_BLOCK_RESERVED_WEIGHT) {
            return ReportInitError(textformat::FormatBilingual(
                _("Specified -blockreservedweight (%d) is lower than minimum safety value of (%d)"), reserved,
                INIT_MINIMUM_BLOCK_RESERVED_WEIGHT));
        }
        if (reserved > INIT_FLEX_CAP_FLOOR) {
            ReportInitWarning(textformat::FormatBilingual(
                _("Specified -blockreservedweight (%d) exceeds the flex cap floor (%d); block templates contain no "
                  "transactions while the live cap is at that floor"),
                reserved, INIT_FLEX_CAP_FLOOR));
        }
    }

    // Steps 22 and 23: relay policy values; each keeps its current value when the option is absent.
    if (const auto hundredths{args.GetFixedPointOption("-datacarriercost", 2)}) {
        g_datacarrier_cost_weight = uint32_t((*hundredths * 4 + 99) / 100);
    }
    for (const auto& [option, value] : std::initializer_list<std::pair<const char*, uint32_t*>>{
             {"-maxscriptsize", &g_max_script_size},
             {"-bytespersigop", &g_bytes_per_sigop},
             {"-bytespersigopstrict", &g_bytes_per_sigop_strict}}) {
        const auto read{InitReadRangedOption(args, option, *value, 0, std::numeric_limits<uint32_t>::max())};
        if (!read) return false;
        *value = uint32_t(*read);
    }

    // Step 24: the wallet's own options.
    if (!g_wallet_init_interface.ParameterInteraction()) return false;

    // Step 25.
    if (args.GetStringOption("-spkreuse", "allow") == "allow") {
        g_spk_reuse_conflict = 0;
    } else {
        g_spk_reuse_conflict = args.GetBoolOption("-spkreuse", false) ? 0 : 1;
    }

    // Steps 26 and 27: mock time, then the expiry measured against it.
    const int64_t mock_time{args.GetIntOption("-mocktime", 0)};
    if (mock_time < 0) {
        return ReportInitError(bilingual_str::FromPlainText(
            textformat::format("-mocktime cannot be negative: %d", mock_time)));
    }
    SetMockTime(mock_time);
    g_software_expiry = args.GetIntOption("-softwareexpiry", DEFAULT_SOFTWARE_EXPIRY);
    if (SoftwareExpiryPassed(GetTimeSeconds())) {
        return ReportInitError(bilingual_str::FromLiteral(_(
            "This software is expired, and may be out of consensus. You must choose to upgrade or override this "
            "expiration.")));
    }

    // Step 28.
    if (args.GetBoolOption("-peerbloomfilters", false)) g_local_service_flags |= NODE_BLOOM;

    // Step 29: test-only switches.
    if (const std::vector<std::string> tests{args.GetStringList("-test")}; !tests.empty()) {
        if (chainparams.GetNetworkType() != NetworkType::Regtest) {
            return ReportInitError(bilingual_str::FromPlainText("-test=<option> can only be used with regtest"));
        }
        for (const std::string& test : tests) {
            if (!IsKnownTestOption(test)) {
                ReportInitWarning(textformat::FormatBilingual(
                    _("Unrecognised option \"%s\" provided in -test=<option>."), test));
            }
        }
    }
    InitTestWipePauses(args);

    // Steps 30 to 33: every component's reader on a scratch record, so that a bad value stops start-up here.
    kernel::Notifications scratch_notifications{};
    {
        ChainstateManager::Options scratch{};
        scratch.chain_params = &chainparams;
        scratch.datadir = args.GetDataDirectory(/*network=*/true);
        scratch.notifications = &scratch_notifications;
        if (auto applied{node::ApplyArgsManOptions(args, scratch)}; !applied) {
            return ReportInitError(util::ResultErrorText(applied));
        }
    }
    {
        node::BlockManager::Options scratch{
            .chainparams = chainparams,
            .blocks_dir = args.GetBlocksDirectory(),
            .notifications = scratch_notifications,
            .index_db_params = DBParams{.path = args.GetDataDirectory(/*network=*/true) / "blocks" / "index"},
        };
        if (auto applied{node::ApplyArgsManOptions(args, scratch)}; !applied) {
            return ReportInitError(util::ResultErrorText(applied));
        }
    }
    {
        kernel::MemPoolOptions scratch{};
        if (auto applied{ApplyArgsManOptions(args, chainparams, scratch)}; !applied) {
            return ReportInitError(util::ResultErrorText(applied));
        }
    }
    if (auto applied{ApplyMempoolStatsOptions()}; !applied) return ReportInitError(util::ResultErrorText(applied));
    return true;
}

bool CheckConsensusRuleNames()
{
    for (const std::string& rule : g_args_manager.GetStringList("-consensusrules")) {
        if (rule != "rdts") {
            return ReportInitError(
                textformat::FormatBilingual(_("Unknown rule specified in -%s: %s"), std::string{"consensusrules"}, rule));
        }
    }
    return true;
}

bilingual_str DisfavoredPortWarning(const char* option, uint16_t port)
{
    return textformat::FormatBilingual(
        _("%s request to listen on port %u. This port is considered \"bad\" and thus it is unlikely that any peer "
          "will connect to it. See doc/p2p-bad-ports.md for details and a full list."),
        std::string{option}, port);
}

namespace {
//! Characters a user-agent comment may hold: anything else could break the slash-separated agent format.
constexpr std::string_view INIT_UA_COMMENT_CHARS{
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;-_?@"};
constexpr size_t INIT_MAX_SUBVERSION_LENGTH{256};
} // namespace

bool InitNetworkVersionString(const ArgsManager& args)
{
    std::vector<std::string> comments;
    for (const std::string& comment : args.GetStringList("-uacomment")) {
        if (comment.find_first_not_of(INIT_UA_COMMENT_CHARS) != std::string::npos) {
            return ReportInitError(
                textformat::FormatBilingual(_("User Agent comment (%s) contains unsafe characters."), comment));
        }
        comments.push_back(comment);
    }
    std::string agent{FormatUserAgent(g_client_name, NODE_VERSION_NUMBER, comments)};
    if (args.IsOptionGiven("-uaspoof")) {
        const std::string spoof{args.GetStringOption("-uaspoof", "")};
        if (!spoof.empty() && spoof != "0" && spoof != "1") {
            if (spoof.front() != '/') {
                ReportInitWarning(textformat::FormatBilingual(
                    _("Specified %s option is not in BIP 14 format. User-agent strings should look like '%s'."),
                    std::string{"uaspoof"}, std::string{"/Name:Version/Name:Version/.../"}));
            }
            if (!comments.empty()) {
                ReportInitWarning(bilingual_str::FromLiteral(
                    _("Both uaspoof and uacomment(s) are specified, but uacomment(s) are ignored when uaspoof is in use.")));
            }
            agent = spoof;
        }
    }
    for (std::string append : args.GetStringList("-uaappend")) {
        if (append.empty() || append.back() != '/') append += '/';
        agent += append;
    }
    if (agent.size() > INIT_MAX_SUBVERSION_LENGTH) {
        return ReportInitError(textformat::FormatBilingual(
            _("Total length of network version string (%i) exceeds maximum length (%i). Reduce the number or size of "
              "uacomments."),
            agent.size(), INIT_MAX_SUBVERSION_LENGTH));
    }
    g_network_version_string = agent;
    return true;
}

