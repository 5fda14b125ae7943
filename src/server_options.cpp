/*
 * Declares the server's options to an ArgsManager, giving each a name pattern, a help text, a set
 * of flags and a help group; the command line is not parsed here. RegisterServerOptions is the way
 * in. It first gathers ports, hashes and check settings of five networks into one structure, then
 * hands that structure to the helpers whose texts quote them, and calls other modules in between
 * for their own options. Many defaults in the texts are read from named constants or from
 * default-constructed option structures, so these texts follow a change made there, while defaults
 * written as literals must be changed by hand. The helpers share no state except the ArgsManager
 * they are given.
 */
#include <server_options.h>

#include <addrman.h>
#include <banman.h>
#include <blockfilter.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <init.h>
#include <init/common.h>
#include <init/option_constants.h>
#include <kernel/chainparams.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/mempool_limits.h>
#include <kernel/mempool_options.h>
#include <kernel/software_expiry.h>
#include <mapport.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/blockimport.h>
#include <node/blockstorage.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <node/chainstatemanager_args.h>
#include <node/kernel_notifications.h>
#include <node/mempool_persist_args.h>
#include <node/miner.h>
#include <node/net_args.h>
#include <node/txreconciliation.h>
#include <policy/coin_age_priority.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <stats/mempool_stats.h>
#include <textformat.h>
#include <torcontrol.h>
#include <util/mempressure.h>
#include <util/moneystr.h>
#include <validation.h>
#include <walletinitinterface.h>
#include <zmq/zmqabstractnotifier.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

// The currency unit and the smallest unit as the help texts name them.
constexpr const char* SERVER_OPTIONS_CURRENCY_UNIT{"COIN"};
// Used in the text of "-minrelaycoinblocks", while the texts about fee rates use the currency unit
// above. The two are kept apart so that a number is not read in the wrong unit.
constexpr const char* SERVER_OPTIONS_SMALLEST_UNIT{"token"};

//! The items with ", " between them and nothing after the last.
template <typename Range>
std::string ServerOptionsJoin(const Range& items)
{
    // Starts empty, and stays so for an empty range, so the caller's sentence then simply has
    // nothing at that place.
    std::string joined;
    // Each item is bound by reference, so strings are not copied before they are appended. An item
    // may be of any type that std::string can append, which lets the callers pass lists of
    // different string types.
    for (const auto& item : items) {
        // The separator goes in front of an item and depends on the text so far, not on a
        // position. For "a", "b", "c" the steps are "a", "a, b", "a, b, c". Because the test looks
        // at the text, empty items at the start add no separator, while an empty item further on
        // does: "a", "", "b" gives "a, , b".
        if (!joined.empty()) joined += ", ";
        joined += item;
    }
    return joined;
}

//! The per-network values that help texts show, taken from the networks' own parameters.
struct ServerOptionsNetworkDefaults {
    // The index is the only link between a value and its network. The help texts print the entries
    // by position next to fixed network names, so a change of order here must be made in the
    // networks array of ServerOptionsCollectNetworkDefaults and in each text that uses them.
    std::array<uint16_t, 5> p2p_ports{};   //!< main, testnet3, testnet4, signet, regtest
    // Same order and length as p2p_ports. These come from the base parameters, whereas the P2P
    // ports come from the full chain parameters.
    std::array<uint16_t, 5> rpc_ports{};
    // Four entries, not five: the help texts that quote the work and the assumed valid block name
    // no regtest value. Index 4, valid for the port arrays, is out of range here.
    std::array<std::string, 4> minimum_chain_work; //!< main, testnet3, testnet4, signet
    // Hexadecimal text, not the hash itself, so the entry stays valid after the parameters it was
    // read from are gone.
    std::array<std::string, 4> assume_valid;
    // A yes or no for main, quoted as the default by both "-checkblockindex" and "-checkmempool".
    bool main_consistency_checks{false};
    // The regtest counterpart, printed beside the main value in the same two texts.
    bool regtest_consistency_checks{false};
    // Key of the last checkpoint of main, used in the text of "-checkpoints". It remains 0 when
    // main lists no checkpoints.
    int32_t main_last_checkpoint{0};
};

// Creates the base and the full parameters of each network in turn and copies out the few values
// that the help texts need. The arguments are passed on to MakeChainParams as they are at this
// moment, which in RegisterServerOptions is before most options have been declared. The result
// holds plain numbers and strings, so it can outlive everything that was created to fill it.
ServerOptionsNetworkDefaults ServerOptionsCollectNetworkDefaults(const ArgsManager& args)
{
    // Built here only for their values and freed on return.
    constexpr std::array<NetworkType, 5> networks{NetworkType::Main, NetworkType::Test, NetworkType::Testnet4,
                                                  NetworkType::Signet, NetworkType::Regtest};
    // Begins with zeros, empty strings and false, so a field the loop does not reach still has a
    // defined value.
    ServerOptionsNetworkDefaults defaults;
    // One index serves both the networks array and the result arrays, which is what keeps them
    // aligned. At i = 2, for example, the testnet4 parameters fill position 2 of the ports, the
    // work and the assumed valid block.
    for (size_t i = 0; i < networks.size(); ++i) {
        // Both objects belong to this pass of the loop and are destroyed at its end. What is
        // needed must therefore be copied into the result before then; a reference or pointer into
        // them would dangle from the next pass on.
        const std::unique_ptr<BaseChainParams> base{MakeBaseChainParams(networks[i])};
        const std::unique_ptr<const CChainParams> params{MakeChainParams(args, networks[i])};
        defaults.rpc_ports[i] = base->rpc_port;
        defaults.p2p_ports[i] = params->DefaultPort();
        // Keeps regtest, at index 4, away from the arrays with four entries, where writing
        // position 4 would be out of bounds. This works only while regtest is the last network in
        // the list; a network added to the list needs a decision here on whether its work and hash
        // are shown.
        if (i < 4) {
            defaults.minimum_chain_work[i] = params->GetConsensus().nMinimumChainWork.GetHex();
            defaults.assume_valid[i] = params->GetConsensus().hashAssumeValid.GetHex();
        }
        // Tested by network type and not by index, so this part, unlike the arrays, would survive
        // a change of order in the list.
        if (networks[i] == NetworkType::Main) {
            defaults.main_consistency_checks = params->DefaultConsistencyChecks();
            // The emptiness test must come first, since rbegin() of an empty container may not be
            // dereferenced. The last entry in the container's order is taken: with keys 10, 20 and
            // 30 the result is 30. Without checkpoints the field keeps its initial 0.
            if (!params->Checkpoints().empty()) defaults.main_last_checkpoint = params->Checkpoints().rbegin()->first;
        }
        // Regtest needs its own value because the debugging texts show it next to that of main;
        // the other three networks are not mentioned there.
        if (networks[i] == NetworkType::Regtest) defaults.regtest_consistency_checks = params->DefaultConsistencyChecks();
    }
    return defaults;
}

// Adds the general options, from "-version" to "-blockfilterindex". The chain values in the texts
// come from net, the rest from constants and default-constructed structures. Texts with
// placeholders go through textformat::format when the option is registered, so each help text is
// fixed from then on, and a later change of a value it quotes does not show.
void ServerOptionsRegisterGeneral(ArgsManager& args, const ServerOptionsNetworkDefaults& net)
{
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    // Adds DEBUG_HELP_ONLY to the ordinary flags, for options meant for testing or tuning. The
    // flag is separate from the help group: several options below carry it and are still in the
    // general group.
    constexpr uint32_t DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    constexpr ArgGroup GROUP{ArgGroup::GENERAL_OPTIONS};
    // Built just to read the default of a member, persist_legacy_format. Taking it from the
    // structure means the help text needs no second copy of that default.
    const kernel::MemPoolOptions mempool_defaults{};

    args.AddArg("-version", "Print version and exit", ANY, GROUP);
    // The "%s" is meant for the user, who writes it in the command. The text is therefore passed
    // on directly; sent through textformat::format like its neighbours, the "%s" would be taken
    // for a placeholder with no argument. The same holds for "-blocknotify".
    args.AddArg("-alertnotify=<cmd>", "Execute command when an alert is raised (%s in cmd is replaced by message)", ANY,
                GROUP);
    // Placeholders are filled by position, and the four strings look alike, so a swap would
    // compile and show one network's hash under another's name. The order of the arguments follows
    // the array: main, testnet3, testnet4, signet.
    args.AddArg("-assumevalid=<hex>",
                textformat::format("If this block is in the chain assume that it and its ancestors are valid and "
                                   "potentially skip their script verification (0 to verify all, default: %s, "
                                   "testnet3: %s, testnet4: %s, signet: %s)",
                                   net.assume_valid[0], net.assume_valid[1], net.assume_valid[2], net.assume_valid[3]),
                ANY, GROUP);
    args.AddArg("-blocksdir=<dir>", "Specify directory to hold blocks subdirectory for *.dat files (default: <datadir>)",
                ANY, GROUP);
    args.AddArg("-blocksxor",
                textformat::format("Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be "
                                   "zeros for an existing blocksdir or when `-blocksxor=0` is set, and random for a "
                                   "freshly initialized blocksdir. (default: %u)",
                                   node::DEFAULT_XOR_BLOCKSDIR),
                ANY, GROUP);
    // Declared among the general options but put in the debugging group, so its group argument
    // differs from that of its neighbours.
    args.AddArg("-fastprune", "Use smaller block files and lower minimum prune height for testing purposes", DEBUG_ONLY,
                ArgGroup::DEBUG_OPTIONS);
    args.AddArg("-blocknotify=<cmd>", "Execute command when the best block changes (%s in cmd is replaced by block hash)",
                ANY, GROUP);
    args.AddArg("-blockreconstructionextratxn=<n>",
                textformat::format("Extra transactions to keep in memory for compact block reconstructions "
                                   "(default: %u)",
                                   DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN),
                ANY, GROUP);
    args.AddArg("-blockreconstructionextratxnsize=<n>",
                textformat::format("Upper limit of memory usage (in megabytes) for keeping extra transactions in "
                                   "memory for compact block reconstructions (default: %s)",
                                   DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN_SIZE_MB),
                ANY, GROUP);
    args.AddArg("-blocksonly",
                textformat::format("Whether to reject transactions from network peers. Disables automatic broadcast "
                                   "and rebroadcast of transactions, unless the source peer has the 'forcerelay' "
                                   "permission. RPC transactions are not affected. (default: %u)",
                                   DEFAULT_BLOCKSONLY),
                ANY, GROUP);
    args.AddArg("-coinstatsindex",
                textformat::format("Maintain coinstats index used by the gettxoutsetinfo RPC (default: %u)",
                                   DEFAULT_COINSTATSINDEX),
                ANY, GROUP);
    args.AddArg("-conf=<file>",
                textformat::format("Specify path to read-only configuration file. Relative paths will be prefixed by "
                                   "datadir location (only useable from command line, not configuration file) "
                                   "(default: %s)",
                                   CONFIG_FILE_NAME),
                ANY, GROUP);
    // The base for relative paths differs from that of "-conf": here it is the network-specific
    // directory, there the data directory itself. A relative name given to both options can
    // therefore mean two different files.
    args.AddArg("-confrw=<file>",
                textformat::format("Specify read/write configuration file. Relative paths will be prefixed by the "
                                   "network-specific datadir location (default: %s)",
                                   RW_CONFIG_FILE_NAME),
                ANY, GROUP);
    args.AddArg("-plaxtpolicy", textformat::format("Use historical Plaxt policy defaults (default: %u)", DEFAULT_PLAXT_POLICY),
                ANY, GROUP);
    args.AddArg("-daemon", "Run in the background as a daemon and accept commands (default: 0)", ANY, GROUP);
    args.AddArg("-daemonwait", "Wait for initialization to be finished before exiting. This implies -daemon (default: 0)",
                ANY, GROUP);
    // Combines its own flags in place of ANY, because NO_NEGATION is needed for this option and
    // used for no other one here.
    args.AddArg("-datadir=<dir>", "Specify data directory", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, GROUP);
    // The default is a member of CoinsDBOptions. A temporary is created only to read it, and it is
    // gone at the end of the statement.
    args.AddArg("-dbbatchsize",
                textformat::format("Maximum database write batch size in bytes (default: %u)",
                                   CoinsDBOptions{}.batch_write_limit),
                DEBUG_ONLY, GROUP);
    // The constants are in bytes and the text speaks of MiB. Shifting right by 20 bits divides by
    // 1,048,576, so 4,194,304 bytes appear as 4. The order of the three values matters: first the
    // smallest allowed size, then the lower and upper ends of the automatic default.
    args.AddArg("-dbcache=<n>",
                textformat::format("Maximum database cache size <n> MiB (minimum %s, default is platform dependent, "
                                   "between %s and %s). Make sure you have enough RAM. In addition, unused memory "
                                   "allocated to the mempool is shared with this cache (see -maxmempool).",
                                   node::MIN_DB_CACHE_BYTES >> 20, node::MIN_AUTO_DB_CACHE_BYTES >> 20,
                                   node::MAX_AUTO_DB_CACHE_BYTES >> 20),
                ANY, GROUP);
    // Two units meet in one argument list. The limits are already in MiB and go in unchanged,
    // while target_file_size is in bytes and has to be shifted; leaving out the shift would show a
    // default about a million times too large beside its limits.
    args.AddArg("-dbfilesize",
                textformat::format("Target size of files within databases, in MiB (%u to %u, default: %u).",
                                   MIN_DB_FILE_SIZE_MIB, MAX_DB_FILE_SIZE_MIB, DatabaseOptions{}.target_file_size >> 20),
                DEBUG_ONLY, GROUP);
    args.AddArg("-includeconf=<file>",
                "Specify additional configuration file, relative to the -datadir path (only useable from "
                "configuration file, not command line)",
                ANY, GROUP);
    args.AddArg("-allowignoredconf",
                textformat::format("For backwards compatibility, treat an unused %s file in the datadir as a warning, "
                                   "not an error.",
                                   CONFIG_FILE_NAME),
                ANY, GROUP);
    args.AddArg("-loadblock=<file>", "Imports blocks from external file on startup", ANY, GROUP);
    // The default is read from a global that is loaded atomically, not from a constant. The text
    // thus shows the threshold as it stands at registration, and would show a changed one if
    // something altered it earlier. The shift turns bytes into MiB and drops any remainder:
    // 10,485,760 becomes 10, and 1,572,864 becomes 1.
    args.AddArg("-lowmem=<n>",
                textformat::format("If system available memory falls below <n> MiB, flush caches (0 to disable, "
                                   "default: %s)",
                                   g_lowmem_threshold_bytes.load() >> 20),
                ANY, GROUP);
    args.AddArg("-maxmempool=<n>",
                textformat::format("Keep the transaction memory pool below <n> megabytes (default: %u)",
                                   kernel::DEFAULT_MAX_MEMPOOL_SIZE_MB),
                ANY, GROUP);
    args.AddArg("-maxorphantx=<n>",
                textformat::format("Keep at most <n> unconnectable transactions in memory (default: %u)",
                                   DEFAULT_MAX_ORPHAN_TRANSACTIONS),
                ANY, GROUP);
    args.AddArg("-mempoolexpiry=<n>",
                textformat::format("Do not keep transactions in the mempool longer than <n> hours (default: %u)",
                                   kernel::DEFAULT_MEMPOOL_EXPIRY_HOURS),
                ANY, GROUP);
    // Has the same four networks and the same argument order as "-assumevalid", but is listed with
    // the debugging help only.
    args.AddArg("-minimumchainwork=<hex>",
                textformat::format("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, "
                                   "testnet4: %s, signet: %s)",
                                   net.minimum_chain_work[0], net.minimum_chain_work[1], net.minimum_chain_work[2],
                                   net.minimum_chain_work[3]),
                DEBUG_ONLY, GROUP);
    // Formatted with "%d" because the value is signed. Positive numbers set the threads, 0 leaves
    // the choice to the program, and negative ones count cores to spare: by this text, -2 on a
    // machine with 8 cores means 6 threads, as long as the upper limit allows that many.
    args.AddArg("-par=<n>",
                textformat::format("Set the number of script verification threads (0 = auto, up to %d, <0 = leave "
                                   "that many cores free, default: %d)",
                                   node::MAX_SCRIPTCHECK_THREADS, node::DEFAULT_SCRIPTCHECK_THREADS),
                ANY, GROUP);
    args.AddArg("-persistmempool",
                textformat::format("Whether to save the mempool on shutdown and load on restart (default: %u)",
                                   node::DEFAULT_PERSIST_MEMPOOL),
                ANY, GROUP);
    // The default is a yes or no: true stands for the legacy format, false for the current one. It
    // is read from mempool_defaults so that the text and the structure agree.
    args.AddArg("-persistmempoolv1",
                textformat::format("Whether a mempool.dat file created by -persistmempool or the savemempool RPC will "
                                   "be written in the legacy format (version 1) or the current format (version 2). "
                                   "This temporary option will be removed in the future. (default: %u)",
                                   mempool_defaults.persist_legacy_format),
                ANY, GROUP);
    args.AddArg("-pid=<file>",
                textformat::format("Specify pid file. Relative paths will be prefixed by a net-specific datadir "
                                   "location. (default: %s)",
                                   ORRINDELD_PID_FILENAME),
                ANY, GROUP);
    // One number carries three meanings: 0 and 1 are switches, and only from PRUNE_MIN_MIB upwards
    // is it a size. The limit is inserted from the constant, so the text stays right if the
    // smallest target changes.
    args.AddArg("-prune=<n>",
                textformat::format("Reduce storage requirements by enabling pruning (deleting) of old blocks. This "
                                   "allows the pruneblockchain RPC to be called to delete specific blocks and enables "
                                   "automatic pruning of old blocks if a target size in MiB is provided. This mode is "
                                   "incompatible with -txindex. Warning: Reverting this setting requires "
                                   "re-downloading the entire blockchain. Wallets and indexes should be loaded at "
                                   "startup and kept active while pruning is enabled so they stay synchronized before "
                                   "old block data is deleted; wallets or indexes that fall behind pruned data may "
                                   "require a reindex. (default: 0 = disable pruning blocks, 1 = allow manual pruning "
                                   "via RPC, >=%u = automatically prune block files to stay under the specified "
                                   "target size in MiB)",
                                   node::PRUNE_MIN_MIB),
                ANY, GROUP);
    // Here -1 is a marker meaning "same as -prune" and not a size, since 0 already has the meaning
    // of no pruning.
    args.AddArg("-pruneduringinit=<n>",
                "Temporarily adjusts the -prune setting until initial sync completes. Ignored if pruning is disabled. "
                "(default: -1 = same value as -prune)",
                ANY, GROUP);
    args.AddArg("-reindex",
                "If enabled, wipe chain state and block index, and rebuild them from blk*.dat files on disk. Also wipe "
                "and rebuild other optional indexes that are active. If an assumeutxo snapshot was loaded, its "
                "chainstate will be wiped as well. The snapshot can then be reloaded via RPC. Setting this to auto "
                "automatically reindexes the block database if it is corrupted.",
                ANY, GROUP);
    args.AddArg("-reindex-chainstate",
                "If enabled, wipe chain state, and rebuild it from blk*.dat files on disk. If an assumeutxo snapshot "
                "was loaded, its chainstate will be wiped as well. The snapshot can then be reloaded via RPC.",
                ANY, GROUP);
    // Two file names of the same type go in, and their order is easily confused. The first is the
    // file that users are told to edit instead, the second the default of this option. Swapped,
    // the text would still compile but send users to the wrong file.
    args.AddArg("-settings=<file>",
                textformat::format("Specify path to dynamic settings data file. Can be disabled with -nosettings. File "
                                   "is written at runtime and not meant to be edited by users (use %s instead for "
                                   "custom settings). Relative paths will be prefixed by datadir location. "
                                   "(default: %s)",
                                   CONFIG_FILE_NAME, SETTINGS_FILE_NAME),
                ANY, GROUP);
    args.AddArg("-softwareexpiry",
                textformat::format("Stop working after this POSIX timestamp (default: %s)", DEFAULT_SOFTWARE_EXPIRY),
                DEBUG_ONLY, GROUP);
    args.AddArg("-startupnotify=<cmd>", "Execute command on startup.", ANY, GROUP);
    args.AddArg("-shutdownnotify=<cmd>",
                "Execute command immediately before beginning shutdown. The need for shutdown may be urgent, so be "
                "careful not to delay it long (if the command doesn't require interaction with the server, consider "
                "having it fork into the background).",
                ANY, GROUP);
    args.AddArg("-txindex",
                textformat::format("Maintain a full transaction index, used by the getrawtransaction rpc call "
                                   "(default: %u)",
                                   DEFAULT_TXINDEX),
                ANY, GROUP);
    // Only the first part is a format string. The closing sentence is appended to the finished
    // result, so it is not searched for placeholders. The list of values comes from
    // BlockFilterTypeList(), which spares this text an edit when that list changes; the remark in
    // brackets about "basic" is a literal and does not follow.
    args.AddArg("-blockfilterindex=<type>",
                textformat::format("Maintain an index of compact filters by block (default: %s, values: %s).",
                                   DEFAULT_BLOCKFILTERINDEX, BlockFilterTypeList()) +
                    " If <type> is not supplied or if <type> = 1, certain indexes are enabled (currently just basic).",
                ANY, GROUP);
}

//! "-addnode" to "-whitelist"; the user-agent options come later (ServerOptionsRegisterUserAgent).
void ServerOptionsRegisterConnection(ArgsManager& args, const ServerOptionsNetworkDefaults& net)
{
    // Short local names for the flag combinations, so that the calls below stay readable. Each
    // function defines its own set, since not all need the same ones.
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    constexpr uint32_t DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    // For options whose sensible value depends on the network in use. In this group "-addnode",
    // "-bind", "-connect" and "-port" carry it.
    constexpr uint32_t PER_NETWORK{ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK};
    constexpr ArgGroup GROUP{ArgGroup::CONNECTION_OPTIONS};

    // Quotes the same constant as "-maxconnections" does below, so both texts name the same
    // separate limit for nodes that were added by hand.
    args.AddArg("-addnode=<ip>",
                textformat::format("Add a node to connect to and attempt to keep the connection open (see the addnode "
                                   "RPC help for more info). This option can be specified multiple times to add "
                                   "multiple nodes; connections are limited to %u at a time and are counted "
                                   "separately from the -maxconnections limit.",
                                   MAX_ADDNODE_CONNECTIONS),
                PER_NETWORK, GROUP);
    args.AddArg("-asmap=<file>",
                textformat::format("Specify asn mapping used for bucketing of the peers (default: %s). Relative paths "
                                   "will be prefixed by the net-specific datadir location.",
                                   node::DEFAULT_ASMAP_FILENAME),
                ANY, GROUP);
    args.AddArg("-bantime=<n>",
                textformat::format("Default duration (in seconds) of manually configured bans (default: %u)",
                                   DEFAULT_MISBEHAVING_BANTIME),
                ANY, GROUP);
    // Incoming onion connections arrive on the P2P port plus one.
    args.AddArg("-bind=<addr>[:<port>][=onion]",
                textformat::format("Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port "
                                   "notation for IPv6. Append =onion to tag any incoming connections to that address "
                                   "and port as incoming Tor connections (default: 127.0.0.1:%u=onion, testnet3: "
                                   "127.0.0.1:%u=onion, testnet4: 127.0.0.1:%u=onion, signet: 127.0.0.1:%u=onion, "
                                   "regtest: 127.0.0.1:%u=onion)",
                                   net.p2p_ports[0] + 1, net.p2p_ports[1] + 1, net.p2p_ports[2] + 1,
                                   net.p2p_ports[3] + 1, net.p2p_ports[4] + 1),
                PER_NETWORK, GROUP);
    args.AddArg("-cjdnsreachable",
                "If set, then this host is configured for CJDNS (connecting to fc00::/8 addresses would lead us to the "
                "CJDNS network, see doc/cjdns.md) (default: 0)",
                ANY, GROUP);
    args.AddArg("-connect=<ip>",
                "Connect only to the specified node; -noconnect disables automatic connections (the rules for this "
                "peer are the same as for -addnode). This option can be specified multiple times to connect to "
                "multiple nodes.",
                PER_NETWORK, GROUP);
    // The default depends on other options, so it is described in words; no single constant could
    // state it.
    args.AddArg("-discover", "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)", ANY,
                GROUP);
    args.AddArg("-dns",
                textformat::format("Allow DNS lookups for -addnode, -seednode and -connect (default: %u)",
                                   DEFAULT_NAME_LOOKUP),
                ANY, GROUP);
    // The constant is the default just for the ordinary case, and the words after it name the
    // exceptions. Whoever changes the conditions under which seeds are queried has to adapt the
    // words as well, since they are not derived from anything.
    args.AddArg("-dnsseed",
                textformat::format("Query for peer addresses via DNS lookup, if low on addresses (default: %u unless "
                                   "-connect used or -maxconnections=0)",
                                   DEFAULT_DNSSEED),
                ANY, GROUP);
    args.AddArg("-externalip=<ip>", "Specify your own public address", ANY, GROUP);
    args.AddArg("-feefilter",
                textformat::format("Tell other nodes to filter invs to us by our mempool min fee (default: %u)",
                                   DEFAULT_FEEFILTER),
                DEBUG_ONLY, GROUP);
    args.AddArg("-fixedseeds",
                textformat::format("Allow fixed seeds if DNS seeds don't provide peers (default: %u)", DEFAULT_FIXEDSEEDS),
                ANY, GROUP);
    args.AddArg("-forcednsseed",
                textformat::format("Always query for peer addresses via DNS lookup (default: %u)", DEFAULT_FORCEDNSSEED),
                ANY, GROUP);
    // As with "-dnsseed", the number shown holds only if none of the options named after it
    // changes the outcome.
    args.AddArg("-listen",
                textformat::format("Accept connections from outside (default: %u if no -proxy, -connect or "
                                   "-maxconnections=0)",
                                   DEFAULT_LISTEN),
                ANY, GROUP);
    args.AddArg("-listenonion",
                textformat::format("Automatically create Tor onion service (default: %d)", DEFAULT_LISTEN_ONION), ANY,
                GROUP);
    // The arguments are two different limits: first the default of this option, then the fixed
    // limit for connections added by hand. Both are plain numbers, so only their order ties them
    // to the right sentence.
    args.AddArg("-maxconnections=<n>",
                textformat::format("Maintain at most <n> automatic connections to peers (default: %u). This limit does "
                                   "not apply to connections manually added via -addnode or the addnode RPC, which "
                                   "have a separate limit of %u.",
                                   DEFAULT_MAX_PEER_CONNECTIONS, MAX_ADDNODE_CONNECTIONS),
                ANY, GROUP);
    // The maximum is passed before the default, the reverse of the order in which many other texts
    // mention them. Connections of this kind use up part of "-maxconnections", so a larger value
    // here does not raise the total.
    args.AddArg("-maxstaleoutbound=<n>",
                textformat::format("Tolerate at most <n> automatic outbound connections to peers running stale "
                                   "consensus rules (maximum: %u, default: %u). These are additional to the automatic "
                                   "outbound target but count within the -maxconnections limit. This limit does not "
                                   "apply to connections manually added via -addnode or the addnode RPC. Connections "
                                   "to full nodes will still be sought and preferred over stale ones.",
                                   MAX_STALE_OUTBOUND_CONNECTIONS, DEFAULT_MAX_STALE_OUTBOUND_CONNECTIONS),
                ANY, GROUP);
    // The unit is 1000 bytes, not 1024, and the limit applies to each connection. With <n> at 5 a
    // connection may hold 5,000 bytes, and 100 connections together 500,000.
    args.AddArg("-maxreceivebuffer=<n>",
                textformat::format("Maximum per-connection receive buffer, <n>*1000 bytes (default: %u)",
                                   DEFAULT_MAXRECEIVEBUFFER),
                ANY, GROUP);
    args.AddArg("-maxsendbuffer=<n>",
                textformat::format("Maximum per-connection memory usage for the send buffer, <n>*1000 bytes "
                                   "(default: %u)",
                                   DEFAULT_MAXSENDBUFFER),
                ANY, GROUP);
    // The default is inserted with "%s", so it can be shown together with its unit. The case of
    // the suffix changes the base: 500M, or just 500, is 500 * 1024 * 1024 = 524,288,000 bytes,
    // while 500m is 500,000,000.
    args.AddArg("-maxuploadtarget=<n>",
                textformat::format("Tries to keep outbound traffic under the given target per 24h. Limit does not "
                                   "apply to peers with 'download' permission or blocks created within past week. 0 = "
                                   "no limit (default: %s). Optional suffix units [k|K|m|M|g|G|t|T] (default: M). "
                                   "Lowercase is 1000 base while uppercase is 1024 base",
                                   DEFAULT_MAX_UPLOAD_TARGET),
                ANY, GROUP);
    args.AddArg("-onion=<ip:port>",
                "Use separate SOCKS5 proxy to reach peers via Tor onion services, set -noonion to disable "
                "(default: -proxy)",
                ANY, GROUP);
    args.AddArg("-i2psam=<ip:port>", "I2P SAM proxy to reach I2P peers and accept I2P connections (default: none)", ANY,
                GROUP);
    args.AddArg("-i2pacceptincoming",
                textformat::format("Whether to accept inbound I2P connections (default: %i). Ignored if -i2psam is not "
                                   "set. Listening for inbound I2P connections is done through the SAM proxy, not by "
                                   "binding to a local address and port.",
                                   DEFAULT_I2P_ACCEPT_INCOMING),
                ANY, GROUP);
    // The list of networks is built at registration from ListNetworkNames, so a newly supported
    // network appears here by itself. Passing false keeps the entry for unroutable addresses out
    // of the values offered. The parts are joined with plus signs and not formatted, so the names
    // are never read as format text.
    args.AddArg("-onlynet=<net>",
                "Make automatic outbound connections only to network <net> (" +
                    ServerOptionsJoin(ListNetworkNames(/*append_unroutable=*/false)) +
                    "). Inbound and manual connections are not affected by this option. It can be specified multiple "
                    "times to allow multiple networks.",
                ANY, GROUP);
    args.AddArg("-v2onlyclearnet",
                textformat::format("Ensure all outbound IPv4/IPv6 peers use encrypted network traffic (default: %u). "
                                   "Using this option requires -listen=0 and takes valuable listening capacity away "
                                   "from the network. Enable this option only if passive network observers like ISPs, "
                                   "firewalls, etc. pose a threat and unencrypted network traffic must be avoided. "
                                   "Note: Encryption protects message contents but does not obscure that you are "
                                   "running a Orrindel node. Observers can still identify node activity from your "
                                   "outbound connection attempts to the default P2P port or by analysing traffic "
                                   "patterns.",
                                   DEFAULT_V2_ONLY_CLEARNET),
                DEBUG_ONLY, GROUP);
    args.AddArg("-peerbloomfilters",
                textformat::format("Support filtering of blocks and transactions with bloom filters (default: %s)",
                                   DEFAULT_PEERBLOOMFILTERS_TEXT),
                ANY, GROUP);
    args.AddArg("-peerblockfilters",
                textformat::format("Serve compact block filters to peers per BIP 157 (default: %u)",
                                   DEFAULT_PEERBLOCKFILTERS),
                ANY, GROUP);
    args.AddArg("-txreconciliation",
                textformat::format("Enable transaction reconciliations per BIP 330 (default: %d)",
                                   DEFAULT_TXRECONCILIATION_ENABLE),
                DEBUG_ONLY, GROUP);
    // Shows the ports as they are, whereas the text of "-bind" adds one to each for onion
    // connections. If main had port 1000, this text would say 1000 and that one 1001. The sum
    // there is computed as int, so even the highest 16-bit port, 65535, would give 65536 and not
    // wrap round to 0.
    args.AddArg("-port=<port>",
                textformat::format("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: "
                                   "%u, regtest: %u). Not relevant for I2P (see doc/i2p.md). If set to a value x, the "
                                   "default onion listening port will be set to x+1.",
                                   net.p2p_ports[0], net.p2p_ports[1], net.p2p_ports[2], net.p2p_ports[3],
                                   net.p2p_ports[4]),
                PER_NETWORK, GROUP);
    // Starts with a std::string because two string literals cannot be added to each other; each
    // further piece is then appended to that string. The value may itself contain an equals sign,
    // as in host:port=tor, so whoever reads it must not assume that the first one is the only one.
    // VALUE_REQUIRED is used for this option alone.
    args.AddArg(std::string{"-proxy="} + "<ip>[:<port>]" + "[=<network>]",
                std::string{"Connect through SOCKS5 proxy, set -noproxy to disable. "} +
                    "Could end in =network to set the proxy only for that network. " +
                    "The network can be any of ipv4, ipv6, tor or cjdns. " + "(default: disabled)",
                ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED, GROUP);
    args.AddArg("-proxyrandomize",
                textformat::format("Randomize credentials for every proxy connection. This enables Tor stream "
                                   "isolation (default: %u)",
                                   server_options::DEFAULT_PROXYRANDOMIZE),
                ANY, GROUP);
    args.AddArg("-seednode=<ip>",
                "Connect to a node to retrieve peer addresses, and disconnect. This option can be specified multiple "
                "times to connect to multiple nodes. During startup, seednodes will be tried before dnsseeds.",
                ANY, GROUP);
    args.AddArg("-networkactive",
                "Enable all P2P network activity (default: 1). Can be changed by the setnetworkactive RPC command", ANY,
                GROUP);
    // Counted in milliseconds, while "-peertimeout" below counts in seconds. Five seconds are 5000
    // here and 5 there. This one limits the attempt to connect, the other one the wait after a
    // connection has been made.
    args.AddArg("-timeout=<n>",
                textformat::format("Specify socket connection timeout in milliseconds. If an initial attempt to "
                                   "connect is unsuccessful after this amount of time, drop it (minimum: 1, "
                                   "default: %d)",
                                   server_options::DEFAULT_CONNECT_TIMEOUT),
                ANY, GROUP);
    args.AddArg("-peertimeout=<n>",
                textformat::format("Specify a p2p connection timeout delay in seconds. After connecting to a peer, wait "
                                   "this amount of time before considering disconnection based on inactivity "
                                   "(minimum: 1, default: %d)",
                                   DEFAULT_PEER_CONNECT_TIMEOUT),
                DEBUG_ONLY, GROUP);
    // The first argument is the default control address as text, the second the port used if an
    // address comes without one. The second is a number, which is why the placeholders differ.
    args.AddArg("-torcontrol=<ip>:<port>",
                textformat::format("Tor control host and port to use if onion listening enabled (default: %s). If no "
                                   "port is specified, the default port of %i will be used.",
                                   DEFAULT_TOR_CONTROL, DEFAULT_TOR_CONTROL_PORT),
                ANY, GROUP);
    args.AddArg("-torexecute=<command>",
                textformat::format("Tor command to use if not already running (default: %s)", DEFAULT_TOR_EXECUTE), ANY,
                GROUP);
    // Carries MASK_IN_LOG because the value is a password. The flag belongs to the declaration
    // here, so an option added later with a secret value needs it as well.
    args.AddArg("-torpassword=<pass>", "Tor control port password (default: empty)",
                ArgsManager::ANY_VALUE | ArgsManager::MASK_IN_LOG, GROUP);
    args.AddArg("-upnp", textformat::format("Use UPnP to map the listening port (default: %u)", DEFAULT_UPNP), ANY,
                GROUP);
    args.AddArg("-natpmp", textformat::format("Use PCP or NAT-PMP to map the listening port (default: %u)", DEFAULT_NATPMP),
                ANY, GROUP);
    // The permission names come from PermissionHelpTexts() and follow changes there. The default
    // set in the last sentence is a literal and does not. "-whitelist" refers to this text for its
    // permissions instead of listing them again.
    args.AddArg("-whitebind=<[permissions@]addr>",
                "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port "
                "notation for IPv6. Allowed permissions: " +
                    ServerOptionsJoin(PermissionHelpTexts()) +
                    ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can "
                    "be specified multiple times.",
                ANY, GROUP);
    args.AddArg("-whitelist=<[permissions@]IP address or network>",
                "Add permission flags to the peers using the given IP address (e.g. 1.2.3.4) or CIDR-notated network "
                "(e.g. 1.2.3.0/24). Uses the same permissions as -whitebind. Additional flags \"in\" and \"out\" "
                "control whether permissions apply to incoming connections and/or outgoing (default: incoming only). "
                "Can be specified multiple times.",
                ANY, GROUP);
}

// Adds the options for publishing over ZeroMQ. They come in pairs: for each kind of message one
// option takes the address, and a second one, named the same with "hwm" at the end, takes the high
// water mark. A new kind of message needs both. The options are declared without any condition,
// and no network values are needed because no text quotes one.
void ServerOptionsRegisterZmq(ArgsManager& args)
{
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    constexpr ArgGroup GROUP{ArgGroup::ZMQ_OPTIONS};
    args.AddArg("-zmqpubhashblock=<address>", "Enable publish hash block in <address>", ANY, GROUP);
    args.AddArg("-zmqpubhashtx=<address>", "Enable publish hash transaction in <address>", ANY, GROUP);
    args.AddArg("-zmqpubhashwallettx=<address>", "Enable publish hash wallet transaction in <address>", ANY, GROUP);
    args.AddArg("-zmqpubrawblock=<address>", "Enable publish raw block in <address>", ANY, GROUP);
    args.AddArg("-zmqpubrawtx=<address>", "Enable publish raw transaction in <address>", ANY, GROUP);
    args.AddArg("-zmqpubrawwallettx=<address>", "Enable publish raw wallet transaction in <address>", ANY, GROUP);
    args.AddArg("-zmqpubsequence=<address>", "Enable publish hash block and tx sequence in <address>", ANY, GROUP);
    // A high water mark in ZeroMQ limits how many messages wait in the queue for one receiver; a
    // publishing socket drops further messages for a receiver whose queue is full. The seven
    // options of this sort show the same default, DEFAULT_ZMQ_SNDHWM, so changing that constant
    // changes the seven texts together.
    args.AddArg("-zmqpubhashblockhwm=<n>",
                textformat::format("Set publish hash block outbound message high water mark (default: %d)",
                                   DEFAULT_ZMQ_SNDHWM),
                ANY, GROUP);
    args.AddArg("-zmqpubhashtxhwm=<n>",
                textformat::format("Set publish hash transaction outbound message high water mark (default: %d)",
                                   DEFAULT_ZMQ_SNDHWM),
                ANY, GROUP);
    args.AddArg("-zmqpubhashwallettxhwm=<n>",
                textformat::format("Set publish hash wallet transaction outbound message high water mark (default: %d)",
                                   DEFAULT_ZMQ_SNDHWM),
                ANY, GROUP);
    args.AddArg("-zmqpubrawblockhwm=<n>",
                textformat::format("Set publish raw block outbound message high water mark (default: %d)",
                                   DEFAULT_ZMQ_SNDHWM),
                ANY, GROUP);
    args.AddArg("-zmqpubrawtxhwm=<n>",
                textformat::format("Set publish raw transaction outbound message high water mark (default: %d)",
                                   DEFAULT_ZMQ_SNDHWM),
                ANY, GROUP);
    args.AddArg("-zmqpubrawwallettxhwm=<n>",
                textformat::format("Set publish raw wallet transaction outbound message high water mark (default: %d)",
                                   DEFAULT_ZMQ_SNDHWM),
                ANY, GROUP);
    args.AddArg("-zmqpubsequencehwm=<n>",
                textformat::format("Set publish hash sequence message high water mark (default: %d)", DEFAULT_ZMQ_SNDHWM),
                ANY, GROUP);
}

//! "-checkblocks" to "-printpriority".
void ServerOptionsRegisterDebugging(ArgsManager& args, const ServerOptionsNetworkDefaults& net)
{
    // Each option in this function uses this combination, so there is no plain ANY here. An option
    // that ordinary users should see does not belong in this function.
    constexpr uint32_t DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    constexpr ArgGroup GROUP{ArgGroup::DEBUG_OPTIONS};
    // Created only to read check_blocks and check_level, the defaults that the first two texts
    // quote. Nothing is loaded through it.
    const node::ChainstateLoadOptions load_defaults{};

    // The value 0 means all blocks and does not switch the check off, unlike the next options,
    // where 0 disables.
    args.AddArg("-checkblocks=<n>",
                textformat::format("How many blocks to check at startup (default: %u, 0 = all)", load_defaults.check_blocks),
                DEBUG_ONLY, GROUP);
    // The descriptions of the levels are joined into one sentence and inserted as an argument. The
    // range "0-4" is a literal beside them, so adding a level to CHECKLEVEL_DOC extends the
    // description but not the range.
    args.AddArg("-checklevel=<n>",
                textformat::format("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)",
                                   ServerOptionsJoin(CHECKLEVEL_DOC), load_defaults.check_level),
                DEBUG_ONLY, GROUP);
    // The option takes a number of operations, yet the defaults passed in are booleans: the
    // network parameters say only whether the checks are on. Main and regtest are shown because
    // those are the two networks for which the collecting function stores the setting.
    args.AddArg("-checkblockindex",
                textformat::format("Do a consistency check for the block tree, chainstate, and other validation data "
                                   "structures every <n> operations. Use 0 to disable. (default: %u, regtest: %u)",
                                   net.main_consistency_checks, net.regtest_consistency_checks),
                DEBUG_ONLY, GROUP);
    args.AddArg("-checkaddrman=<n>",
                textformat::format("Run addrman consistency checks every <n> operations. Use 0 to disable. "
                                   "(default: %u)",
                                   DEFAULT_ADDRMAN_CONSISTENCY_CHECKS),
                DEBUG_ONLY, GROUP);
    // Uses the same two booleans as "-checkblockindex", so a change to a network's consistency
    // setting alters both texts.
    args.AddArg("-checkmempool=<n>",
                textformat::format("Run mempool consistency checks every <n> transactions. Use 0 to disable. "
                                   "(default: %u, regtest: %u)",
                                   net.main_consistency_checks, net.regtest_consistency_checks),
                DEBUG_ONLY, GROUP);
    // The block number is that of main alone; no other network is mentioned. It is 0 if main has
    // no checkpoints, since the collecting function then leaves the field untouched.
    args.AddArg("-checkpoints",
                textformat::format("Enable rejection of any forks from the known historical chain until block %s "
                                   "(default: %u)",
                                   net.main_last_checkpoint, DEFAULT_CHECKPOINTS_ENABLED),
                DEBUG_ONLY, GROUP);
    args.AddArg("-deprecatedrpc=<method>", "Allows deprecated RPC method(s) to be used", DEBUG_ONLY, GROUP);
    args.AddArg("-stopafterblockimport",
                textformat::format("Stop running after importing blocks from disk (default: %u)",
                                   DEFAULT_STOPAFTERBLOCKIMPORT),
                DEBUG_ONLY, GROUP);
    args.AddArg("-stopatheight",
                textformat::format("Stop running after reaching the given height in the main chain (default: %u). "
                                   "Blocks after target height may be processed during shutdown.",
                                   DEFAULT_STOPATHEIGHT),
                DEBUG_ONLY, GROUP);
    // The texts for counts and for sizes draw the line differently. A count of <n> is already too
    // many: with 25, a transaction that has 25 ancestors in the mempool is refused. A size must go
    // beyond <n>: with 101, exactly 101 kilobytes still pass. The two descendant options below
    // follow the same pattern.
    args.AddArg("-limitancestorcount=<n>",
                textformat::format("Do not accept transactions if number of in-mempool ancestors is <n> or more "
                                   "(default: %u)",
                                   kernel::DEFAULT_ANCESTOR_LIMIT),
                DEBUG_ONLY, GROUP);
    args.AddArg("-limitancestorsize=<n>",
                textformat::format("Do not accept transactions whose size with all in-mempool ancestors exceeds <n> "
                                   "kilobytes (default: %u)",
                                   kernel::DEFAULT_ANCESTOR_SIZE_LIMIT_KVB),
                DEBUG_ONLY, GROUP);
    args.AddArg("-limitdescendantcount=<n>",
                textformat::format("Do not accept transactions if any ancestor would have <n> or more in-mempool "
                                   "descendants (default: %u)",
                                   kernel::DEFAULT_DESCENDANT_LIMIT),
                DEBUG_ONLY, GROUP);
    args.AddArg("-limitdescendantsize=<n>",
                textformat::format("Do not accept transactions if any ancestor would have more than <n> kilobytes of "
                                   "in-mempool descendants (default: %u).",
                                   kernel::DEFAULT_DESCENDANT_SIZE_LIMIT_KVB),
                DEBUG_ONLY, GROUP);
    // The names of the test options are taken from TEST_OPTION_DESCRIPTIONS and joined here, so
    // the list in the help grows with that table. The text is concatenated, not formatted, and may
    // therefore contain percent signs.
    args.AddArg("-test=<option>",
                "Pass a test-only option. Options include : " + ServerOptionsJoin(TEST_OPTION_DESCRIPTIONS) + ".",
                DEBUG_ONLY, GROUP);
    args.AddArg("-capturemessages", "Capture all P2P messages to disk", DEBUG_ONLY, GROUP);
    // Begins with a std::string so that the phrase for the time unit can be appended with a plus
    // sign, whether that constant is a string object or a character pointer.
    args.AddArg("-mocktime=<n>",
                std::string{"Replace actual time with "} + server_options::UNIX_EPOCH_TIME + " (default: 0)", DEBUG_ONLY,
                GROUP);
    // Adds the two sizes in bytes before it converts to MiB, because the shift drops what is left
    // over. Two caches of 1.5 MiB give 3 this way; converted one by one they would give 1 + 1 = 2.
    args.AddArg("-maxsigcachesize=<n>",
                textformat::format("Limit sum of signature cache and script execution cache sizes to <n> MiB "
                                   "(default: %u)",
                                   (kernel::DEFAULT_SIGNATURE_CACHE_BYTES + kernel::DEFAULT_SCRIPT_EXECUTION_CACHE_BYTES) >> 20),
                DEBUG_ONLY, GROUP);
    // count() returns the bare number of the duration in the constant's own unit. The text says
    // seconds, so it is right only as long as the constant is a duration in seconds.
    args.AddArg("-maxtipage=<n>",
                textformat::format("Maximum tip age in seconds to consider node in initial block download (default: %u)",
                                   kernel::DEFAULT_MAX_TIP_AGE.count()),
                DEBUG_ONLY, GROUP);
    // Takes the currency unit from the constant at the top, as the fee options of the relay and
    // mining groups do.
    args.AddArg("-printpriority",
                textformat::format("Log transaction priority and fee rate in %s/kvB when mining blocks (default: %u)",
                                   SERVER_OPTIONS_CURRENCY_UNIT, DEFAULT_PRINT_MODIFIED_FEE),
                DEBUG_ONLY, GROUP);
}

//! Registered after the debugging options, although they are connection options.
void ServerOptionsRegisterUserAgent(ArgsManager& args)
{
    // The group decides under which heading the options belong, so they are declared as connection
    // options here in spite of their place in the sequence.
    constexpr ArgGroup GROUP{ArgGroup::CONNECTION_OPTIONS};
    args.AddArg("-uaappend=<uafragment>",
                "Append literal string to the user agent string (should only be used for software embedding)",
                ArgsManager::ANY_VALUE, GROUP);
    args.AddArg("-uacomment=<cmt>", "Append comment to the user agent string", ArgsManager::ANY_VALUE, GROUP);
    // Of the three user agent options just this one is limited to the debugging help. It replaces
    // the whole string, where the other two only add to it. The pattern is passed as an argument,
    // so it stands in the quotes of the text as it is.
    args.AddArg("-uaspoof=<ua>",
                textformat::format("Replace entire user agent string with custom identifier (should be formatted '%s' "
                                   "as specified in BIP 14)",
                                   "/Name:Version/Name:Version/.../"),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, GROUP);
}

// Adds the relay options up to "-dustdynamic". The relay group is split over two functions because
// RegisterServerOptions declares "-acceptstalefeeestimates", an option of another group, between
// the two halves.
void ServerOptionsRegisterRelayFirst(ArgsManager& args)
{
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    constexpr uint32_t DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    constexpr ArgGroup GROUP{ArgGroup::RELAY_OPTIONS};
    // A default-constructed set of mempool options, read for the defaults of the first three
    // texts. The second half of the group makes its own copy, so the two functions do not depend
    // on each other.
    const kernel::MemPoolOptions defaults{};

    args.AddArg("-acceptnonstddatacarrier",
                textformat::format("Relay and mine non-OP_RETURN datacarrier injection (default: %u)",
                                   defaults.accept_nonstd_datacarrier),
                ANY, GROUP);
    // The option is the opposite of the stored setting, hence the negation. If standard_only is
    // true by default, non-standard transactions are not accepted and the default shown is that of
    // a disabled option. Without the negation the help would claim the reverse.
    args.AddArg("-acceptnonstdtxn",
                textformat::format("Relay and mine \"non-standard\" transactions (default: %u)", !defaults.standard_only),
                ANY, GROUP);
    args.AddArg("-acceptunknownwitness",
                textformat::format("Relay transactions sending to unknown/future witness script versions "
                                   "(default: %u)",
                                   defaults.accept_unknown_witness),
                ANY, GROUP);
    // FormatAmount turns the stored amount into text, which is why the placeholder is "%s" and not
    // a number format. The unit in the sentence comes from the constant at the top, so amount and
    // unit are two separate arguments that must be kept in this order.
    args.AddArg("-incrementalrelayfee=<amt>",
                textformat::format("Fee rate (in %s/kvB) used to define cost of relay, used for mempool limiting and "
                                   "replacement policy. (default: %s)",
                                   SERVER_OPTIONS_CURRENCY_UNIT, FormatAmount(kernel::DEFAULT_INCREMENTAL_RELAY_FEE)),
                DEBUG_ONLY, GROUP);
    args.AddArg("-dustrelayfee=<amt>",
                textformat::format("Fee rate (in %s/kvB) used to define dust, the value of an output such that it will "
                                   "cost more than its value in fees at this fee rate to spend it. (default: %s)",
                                   SERVER_OPTIONS_CURRENCY_UNIT, FormatAmount(kernel::DEFAULT_DUST_RELAY_FEE)),
                ANY, GROUP);
    // The multiplier is stored in thousandths. Dividing by 1000.0 and not by 1000 keeps the
    // fraction: 2500 is shown as 2.5, where integer division would give 2. The default "off" is a
    // literal and has to be changed here if the behaviour without this option changes.
    args.AddArg("-dustdynamic=off|[<multiplier>*]target:<blocks>|[<multiplier>*]mempool:<kvB>",
                textformat::format("Automatically raise dustrelayfee based on either the expected fee to be mined "
                                   "within <blocks> blocks, or to be within the best <kvB> kvB of this node's mempool. "
                                   "If unspecified, multiplier is %s. (default: %s)",
                                   kernel::DEFAULT_DUST_RELAY_MULTIPLIER / 1000.0, "off"),
                ANY, GROUP);
}

//! "-bytespersigop" to "-whitelistrelay", registered after "-acceptstalefeeestimates".
void ServerOptionsRegisterRelayRest(ArgsManager& args)
{
    // The same local names as in the first half of the group; DEBUG_ONLY is needed here just for
    // "-datacarrierfullcount".
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    constexpr uint32_t DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    constexpr ArgGroup GROUP{ArgGroup::RELAY_OPTIONS};
    // Source of the defaults for those texts below that quote a member of the mempool options.
    // Others quote a constant or a literal, so after changing a default it is worth checking which
    // of the three its text uses.
    const kernel::MemPoolOptions defaults{};

    // This option and the next have similar names but do different things. This one counts each
    // sigop as a number of bytes, which makes a transaction with many of them weigh more; the
    // strict one demands a minimum of bytes per sigop from the transaction.
    args.AddArg("-bytespersigop",
                textformat::format("Equivalent bytes per sigop in transactions for relay and mining (default: %u)",
                                   DEFAULT_BYTES_PER_SIGOP),
                ANY, GROUP);
    args.AddArg("-bytespersigopstrict",
                textformat::format("Minimum bytes per sigop in transactions we relay and mine (default: %u)",
                                   DEFAULT_BYTES_PER_SIGOP_STRICT),
                ANY, GROUP);
    args.AddArg("-datacarrier", "User OP_RETURN outputs are always rejected.", ANY, GROUP);
    // The cost is kept in weight units; the help speaks of virtual bytes (four weight units each).
    args.AddArg("-datacarriercost",
                textformat::format("Treat extra data in transactions as at least N vbytes per actual byte "
                                   "(default: %s)",
                                   DEFAULT_DATACARRIER_COST_WEIGHT / 4.0),
                ANY, GROUP);
    args.AddArg("-datacarrierfullcount",
                textformat::format("Apply datacarriersize limit to all known datacarrier methods (default: %u)",
                                   defaults.datacarrier_count_all),
                DEBUG_ONLY, GROUP);
    // The same constant is passed twice, once as the maximum and once as the default. According to
    // the text the option can thus only lower the limit. Should the two ever differ, each place
    // needs its own constant.
    args.AddArg("-datacarriersize",
                textformat::format("Maximum size of data in data carrier transactions we relay and mine, in bytes "
                                   "(maximum %s, default: %u)",
                                   kernel::DEFAULT_DATACARRIER_MAX_BYTES, kernel::DEFAULT_DATACARRIER_MAX_BYTES),
                ANY, GROUP);
    args.AddArg("-maxscriptsize",
                textformat::format("Maximum size of scripts (including the entire witness stack) we relay and mine, in "
                                   "bytes (default: %s)",
                                   DEFAULT_MAX_SCRIPT_SIZE),
                ANY, GROUP);
    args.AddArg("-maxtxlegacysigops",
                textformat::format("Maximum number of legacy sigops allowed in transactions we relay and mine, as "
                                   "measured by BIP54 (default: %s)",
                                   kernel::DEFAULT_MAX_LEGACY_SIGOPS),
                ANY, GROUP);
    // The default is worked out from the replacement policy: it is true only if the default policy
    // is RbfPolicy::Always, and any other policy counts as false.
    args.AddArg("-mempoolfullrbf",
                textformat::format("Accept transaction replace-by-fee without requiring replaceability signaling "
                                   "(default: %u)",
                                   defaults.rbf_policy == kernel::RbfPolicy::Always),
                ANY, GROUP);
    // Covers the same policy as "-mempoolfullrbf", but its default is the literal "fee,-optin",
    // which the text explains as always replacing. A change to the default of rbf_policy alters
    // the other text by itself and leaves this one as it is, so the two must be kept in step by
    // hand.
    args.AddArg("-mempoolreplacement",
                textformat::format("Set to 0 to disable RBF entirely, \"fee,optin\" to honour RBF opt-out signal, or "
                                   "\"fee,-optin\" to always RBF aka full RBF (default: %s)",
                                   "fee,-optin"),
                ANY, GROUP);
    // The setting is an enumeration, so TrucPolicyName supplies the word for it. That word should
    // be one of the three quoted in the sentence, since users type those.
    args.AddArg("-mempooltruc",
                textformat::format("Behaviour for transactions requesting TRUC limits: \"reject\" the transactions "
                                   "entirely, \"accept\" them just like any other, or \"enforce\" to impose their "
                                   "requested restrictions (default: %s)",
                                   kernel::TrucPolicyName(defaults.truc_policy)),
                ANY, GROUP);
    args.AddArg("-permitbareanchor",
                textformat::format("Relay transactions that only have ephemeral anchor outputs (default: %u)",
                                   defaults.allow_bare_anchor),
                ANY, GROUP);
    args.AddArg("-permitbaredatacarrier",
                textformat::format("Relay transactions that only have data carrier outputs (default: %u)",
                                   defaults.allow_bare_datacarrier),
                ANY, GROUP);
    args.AddArg("-permitbarepubkey",
                textformat::format("Relay legacy pubkey outputs (default: %u)", defaults.allow_bare_pubkey), ANY, GROUP);
    args.AddArg("-permitbaremultisig",
                textformat::format("Relay transactions creating non-P2SH multisig outputs (default: %u)",
                                   defaults.allow_bare_multisig),
                ANY, GROUP);
    // The default is a literal in the syntax of the option itself. Read from left to right,
    // "anchor,-send,-dust" switches anchors on and the other two off, so by default only outputs
    // of zero value qualify. It is not derived from the default mempool options above.
    args.AddArg("-permitephemeral=<options>",
                textformat::format("Relay transaction packages that include ephemeral outputs defined by "
                                   "comma-separated options (prefix each by '-' to force off): \"anchor\" to allow "
                                   "minimal anyone-can-spend anchors, \"send\" to allow ordinary output types to be "
                                   "considered ephemeral, and \"dust\" to allow for dust-amount outputs rather than "
                                   "strictly zero-value (default: %s)",
                                   "anchor,-send,-dust"),
                ANY, GROUP);
    // Uses the smallest unit and not the currency unit of the fee texts, because min_coin_blocks
    // is inserted as the stored number, without FormatAmount.
    args.AddArg("-minrelaycoinblocks=<n>",
                textformat::format("Minimum \"coin blocks\" (measured in native %s per block) that a transaction must "
                                   "be spending to be relayed (default: %s)",
                                   SERVER_OPTIONS_SMALLEST_UNIT, defaults.min_coin_blocks),
                ANY, GROUP);
    args.AddArg("-minrelaymaturity=<n>",
                textformat::format("Minimum number of blocks that inputs must mature before being spent in "
                                   "transactions we relay (default: %s)",
                                   defaults.min_input_maturity),
                ANY, GROUP);
    // Combines the unit and a formatted amount as "-incrementalrelayfee" and "-dustrelayfee" do.
    // The three rates are per 1000 virtual bytes, so their values can be compared directly.
    args.AddArg("-minrelaytxfee=<amt>",
                textformat::format("Fees (in %s/kvB) smaller than this are considered zero fee for relaying, mining "
                                   "and transaction creation (default: %s)",
                                   SERVER_OPTIONS_CURRENCY_UNIT, FormatAmount(kernel::DEFAULT_MIN_RELAY_TX_FEE)),
                ANY, GROUP);
    args.AddArg("-rejectparasites",
                textformat::format("Refuse to relay or mine parasitic overlay protocols (default: %u)",
                                   defaults.reject_parasites),
                ANY, GROUP);
    // The unit name stands in this sentence as a literal, so changing the constant at the top does
    // not reach it.
    args.AddArg("-rejecttokens",
                textformat::format("Refuse to relay or mine overlay token/asset protocols, not native COIN tokens "
                                   "(default: %u)",
                                   defaults.reject_tokens),
                ANY, GROUP);
    // By this description, a transaction that pays 1000 and has two sub-dust outputs with a
    // threshold of 300 counts as paying 1000 - 2 * 300 = 400.
    args.AddArg("-subdustfeepenalty",
                textformat::format("Reduce effective fee by the dust threshold for each sub-dust output, making "
                                   "dust-creating transactions require higher fees (default: %u)",
                                   defaults.subdust_fee_penalty),
                ANY, GROUP);
    // The default is the literal "allow", one of the two words that the sentence explains. It has
    // to be edited here if the default policy changes.
    args.AddArg("-spkreuse=<policy>",
                textformat::format("Either \"allow\" to relay/mine transactions reusing addresses or other pubkey "
                                   "scripts, or \"conflict\" to treat them as exclusive prior to being mined "
                                   "(default: %s)",
                                   "allow"),
                ANY, GROUP);
    // Concerns only peers whose whitelist entry names no permissions. An entry with permissions of
    // its own keeps those, and the same is true of "-whitelistrelay" below.
    args.AddArg("-whitelistforcerelay",
                textformat::format("Add 'forcerelay' permission to whitelisted peers with default permissions. This "
                                   "will relay transactions even if the transactions were already in the mempool. "
                                   "(default: %d)",
                                   DEFAULT_WHITELISTFORCERELAY),
                ANY, GROUP);
    args.AddArg("-whitelistrelay",
                textformat::format("Add 'relay' permission to whitelisted peers with default permissions. This will "
                                   "accept relayed transactions even when not relaying transactions (default: %d)",
                                   DEFAULT_WHITELISTRELAY),
                ANY, GROUP);
}

// Adds the options for building blocks. The amounts and limits shown are constants, so neither the
// network values nor a set of mempool options is needed here.
void ServerOptionsRegisterBlockCreation(ArgsManager& args)
{
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    constexpr ArgGroup GROUP{ArgGroup::BLOCK_OPTIONS};
    args.AddArg("-blockmaxsize=<n>",
                textformat::format("Set maximum block size in bytes (default: %llu)", DEFAULT_BLOCK_MAX_SIZE), ANY, GROUP);
    // Size and weight are separate limits. Under BIP141 a byte outside the witness counts four
    // times and a witness byte once, so 1000 bytes without witness data weigh 4000. Which of the
    // two limits is reached first depends on the transactions chosen.
    args.AddArg("-blockmaxweight=<n>",
                textformat::format("Set maximum BIP141 block weight (default: %llu)", DEFAULT_BLOCK_MAX_WEIGHT), ANY,
                GROUP);
    // Also counted in weight, like "-blockmaxweight" and unlike "-blockmaxsize". A larger reserve
    // leaves less room for other transactions within the same maximum.
    args.AddArg("-blockreservedweight=<n>",
                textformat::format("Reserve space for the fixed-size block header plus the largest coinbase "
                                   "transaction the mining software may add to the block. (default: %d).",
                                   DEFAULT_BLOCK_RESERVED_WEIGHT),
                ANY, GROUP);
    args.AddArg("-blockmintxfee=<amt>",
                textformat::format("Set lowest fee rate (in %s/kvB) for transactions to be included in block "
                                   "creation. (default: %s)",
                                   SERVER_OPTIONS_CURRENCY_UNIT, FormatAmount(DEFAULT_BLOCK_MIN_TX_FEE)),
                ANY, GROUP);
    args.AddArg("-blockprioritysize=<n>",
                textformat::format("Set maximum size of high-priority/low-fee transactions in bytes (default: %d)",
                                   DEFAULT_PRIORITY_AREA_BYTES),
                ANY, GROUP);
    // Spells out its flags because it is the only option in this function that is restricted to
    // the debugging help.
    args.AddArg("-blockversion=<n>", "Override block version to test forking scenarios",
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, GROUP);
}

// Adds the options of the RPC and REST server, up to "-server". Of the network values only the
// five RPC ports are used. Defaults of the HTTP server come from constants in the server_options
// namespace.
void ServerOptionsRegisterRpcServer(ArgsManager& args, const ServerOptionsNetworkDefaults& net)
{
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    constexpr uint32_t DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    // For options whose value contains credentials: "-rpcauth", "-rpcpassword" and "-rpcuser".
    // "-rpcauthfile" does without it, as its value names a file and does not contain the
    // credentials.
    constexpr uint32_t MASKED{ArgsManager::ANY_VALUE | ArgsManager::MASK_IN_LOG};
    // In this group the flag is set for "-rpcbind" and "-rpcport", in line with "-bind" and
    // "-port" among the connection options.
    constexpr uint32_t PER_NETWORK{ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK};
    constexpr ArgGroup GROUP{ArgGroup::RPC_OPTIONS};

    args.AddArg("-rest", textformat::format("Accept public REST requests (default: %u)", server_options::DEFAULT_REST_ENABLE),
                ANY, GROUP);
    // The ranges follow CIDR notation: a prefix of 24 bits leaves 8 bits free and so covers 256
    // IPv4 addresses, and a prefix of 0 covers them all.
    args.AddArg("-rpcallowip=<ip>",
                "Allow JSON-RPC connections from specified source. Valid values for <ip> are a single IP (e.g. "
                "1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 "
                "(0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0. This option can be "
                "specified multiple times",
                ANY, GROUP);
    args.AddArg("-rpcauth=<userpw>[:wallet]",
                "Username and HMAC-SHA-256 hashed password for JSON-RPC connections. The field <userpw> comes in the "
                "format: <USERNAME>:<SALT>$<HASH>. A canonical python script is included in share/rpcauth. The client "
                "then connects normally using the rpcuser=<USERNAME>/rpcpassword=<PASSWORD> pair of arguments. A "
                "single wallet name can also be specified to restrict access to only that wallet, or '-' to deny all "
                "wallet access. This option can be specified multiple times",
                MASKED, GROUP);
    args.AddArg("-rpcauthfile=<userpw>",
                "A file with a single lines with same format as rpcauth. This option can be specified multiple times",
                ANY, GROUP);
    // Has an effect only together with "-rpcallowip", so setting an address here is not enough to
    // accept connections from elsewhere. A port given with the address wins over "-rpcport".
    args.AddArg("-rpcbind=<addr>[:port]",
                "Bind to given address to listen for JSON-RPC connections. Do not expose the RPC server to untrusted "
                "networks such as the public internet! This option is ignored unless -rpcallowip is also passed. Port "
                "is optional and overrides -rpcport. Use [host]:port notation for IPv6. This option can be specified "
                "multiple times (default: 127.0.0.1 and ::1 i.e., localhost)",
                PER_NETWORK, GROUP);
    args.AddArg("-rpcdoccheck",
                textformat::format("Throw a non-fatal error at runtime if the documentation for an RPC is incorrect "
                                   "(default: %u)",
                                   server_options::DEFAULT_RPC_DOC_CHECK),
                DEBUG_ONLY, GROUP);
    args.AddArg("-rpccookiefile=<loc>",
                "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. "
                "(default: data dir)",
                ANY, GROUP);
    // The text goes through textformat::format without any arguments, so a percent sign added to
    // it would be read as the start of a placeholder.
    args.AddArg("-rpccookieperms=<readable-by>",
                textformat::format("Set permissions on the RPC auth cookie file so that it is readable by "
                                   "[owner|group|all] (default: owner [via umask 0077])"),
                ANY, GROUP);
    args.AddArg("-rpcmaxconnections=<n>",
                textformat::format("At <n> open connections to the JSON-RPC and REST server a new connection "
                                   "closes one whose request carries no valid credentials (a REST request may so be "
                                   "closed unanswered), or else an idle one; while every connection has a request "
                                   "with valid credentials in progress one more is let in, then new connections "
                                   "wait until one closes or finishes (default: %d)",
                                   server_options::DEFAULT_HTTP_MAX_CONNECTIONS),
                ANY, GROUP);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", MASKED, GROUP);
    // Lists the five RPC ports in the order of the networks array. They are the values collected
    // from the base parameters, so the text needs no edit when a network's port changes.
    args.AddArg("-rpcport=<port>",
                textformat::format("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: %u, "
                                   "signet: %u, regtest: %u)",
                                   net.rpc_ports[0], net.rpc_ports[1], net.rpc_ports[2], net.rpc_ports[3],
                                   net.rpc_ports[4]),
                PER_NETWORK, GROUP);
    // Worked through with numbers, the rule for a stalled reply takes the larger of ten times <n>
    // and 300 seconds. With 10 that is 300 and not 100; with 60 it is 600; the two are equal at
    // 30. A value of 0 is taken as 1 and so ends at 300 too. The figures in the sentence are
    // literals and must follow the server if its rule changes.
    args.AddArg("-rpcservertimeout=<n>",
                textformat::format("Timeout during HTTP requests: seconds a request may take to arrive or a "
                                   "connection may stay idle; a reply being sent is closed once its client took none "
                                   "of it for ten times that and at least five minutes, so that a client reading 500 "
                                   "bytes a second or more gets every reply whole; values below 1 are taken as 1 "
                                   "(default: %d)",
                                   server_options::DEFAULT_HTTP_SERVER_TIMEOUT),
                DEBUG_ONLY, GROUP);
    args.AddArg("-rpcthreads=<n>",
                textformat::format("Set the number of threads to service RPC calls (default: %d)",
                                   server_options::DEFAULT_HTTP_THREADS),
                ANY, GROUP);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", MASKED, GROUP);
    // Several lists for one user narrow the access and do not widen it. If one list allows a and b
    // and another b and c, only b remains.
    args.AddArg("-rpcwhitelist=<whitelist>",
                "Set a whitelist to filter incoming RPC calls for a specific user. The field <whitelist> comes in the "
                "format: <USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. If multiple whitelists are set for a given user, they "
                "are set-intersected. See -rpcwhitelistdefault documentation for information on default whitelist "
                "behavior.",
                ANY, GROUP);
    // No default is given as a number because leaving the option out is not the same as setting it
    // to 1. The difference appears when there is no "-rpcwhitelist": set to 1, every user then has
    // an empty list, while without the option the lists play no part.
    args.AddArg("-rpcwhitelistdefault",
                "Sets default behavior for rpc whitelisting. Unless rpcwhitelistdefault is set to 0, if any "
                "-rpcwhitelist is set, the rpc server acts as if all rpc users are subject to "
                "empty-unless-otherwise-specified whitelists. If rpcwhitelistdefault is set to 1 and no -rpcwhitelist "
                "is set, rpc server acts as if all rpc users are subject to empty whitelists.",
                ANY, GROUP);
    // Limits the calls that wait, while "-rpcthreads" sets how many are worked on at once. This
    // one is shown in the debugging help only.
    args.AddArg("-rpcworkqueue=<n>",
                textformat::format("Set the maximum depth of the work queue to service RPC calls (default: %d)",
                                   server_options::DEFAULT_HTTP_WORKQUEUE),
                DEBUG_ONLY, GROUP);
    args.AddArg("-server", "Accept command line and JSON-RPC commands", ANY, GROUP);
}

} // namespace

// Declares the complete set of options on the ArgsManager of the caller. It returns nothing and
// keeps no reference to the object. The flag can_listen_ipc decides whether "-ipcbind" exists at
// all, so a program that cannot listen on such a socket does not offer it.
void RegisterServerOptions(ArgsManager& args, bool can_listen_ipc)
{
    // Help and logging options come before the network values are collected and before the large
    // groups, so they are the only ones already declared by this function when MakeChainParams
    // receives the arguments.
    AddHelpOptions(args);
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ArgsManager::ANY_VALUE,
                ArgGroup::DEBUG_OPTIONS);
    init::RegisterLoggingOptions(args);

    // Collected once and handed to the four helpers that need it by constant reference. That
    // avoids creating the parameters of five networks again for each group, and makes sure that
    // the groups quote the same values.
    const ServerOptionsNetworkDefaults net{ServerOptionsCollectNetworkDefaults(args)};

    // Names a graphical front end or the process set-up understands; accepted, never listed.
    std::vector<std::string> hidden_args{"-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang=<lang>",
                                         "-min", "-resetguisettings", "-splash", "-uiplatform"};

    // From here on, the sequence of calls sets the order in which the options are declared. A name
    // should be added in one place only, so before adding an option look through the helpers and
    // the modules that are called between them.
    ServerOptionsRegisterGeneral(args, net);
    ServerOptionsRegisterConnection(args, net);
    // The wallet's options, or in a build without it just "-signer", which the node's "enumeratesigners" reads.
    g_wallet_init_interface.AddWalletOptions(args);
    // The helpers that take no network values can be told by their missing second argument. If one
    // of their texts is to quote a port or a hash, pass net on and do not collect the values a
    // second time.
    ServerOptionsRegisterZmq(args);
    ServerOptionsRegisterDebugging(args, net);
    ServerOptionsRegisterUserAgent(args);
    AddChainSelectionOptions(args);
    // Declared directly here, right after the options for selecting a chain, and placed in the
    // same group as chain options by its last argument.
    args.AddArg("-consensusrules=<rules>", "Enforce the specified consensus rules (default: none).",
                ArgsManager::ANY_VALUE, ArgGroup::CHAIN_OPTIONS);
    // The first half of the relay group has to come before the option below and the second half
    // after it to keep this order of declaration.
    ServerOptionsRegisterRelayFirst(args);
    // Belongs to the debugging group although it stands between the two relay halves. The first
    // argument ends in a semicolon and a space and fills the "%s" directly before "default:", so
    // the bracket reads "(regtest only; default: ...)". The age limit comes from its constant and
    // is counted in hours.
    args.AddArg("-acceptstalefeeestimates",
                textformat::format("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are "
                                   "considered stale if they are %s hours old",
                                   "regtest only; ", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES,
                                   MAX_FEE_ESTIMATES_FILE_AGE_HOURS),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, ArgGroup::DEBUG_OPTIONS);
    ServerOptionsRegisterRelayRest(args);
    ServerOptionsRegisterBlockCreation(args);
    ServerOptionsRegisterRpcServer(args, net);

    // Without this capability the option is not declared at all, neither as hidden nor with a
    // note. It is also the only option in this function that depends on a parameter.
    if (can_listen_ipc) {
        args.AddArg("-ipcbind=<address>",
                    "Bind to Unix socket address and listen for incoming connections. Valid address values are "
                    "\"unix\" to listen on the default path, <datadir>/node.sock, or \"unix:/custom/path\" to specify "
                    "a custom path. Can be specified multiple times to listen on multiple paths. Default behavior is "
                    "not to listen on any path. If relative paths are specified, they are interpreted relative to the "
                    "network data directory. If paths include any parent directory components and the parent "
                    "directories do not exist, they will be created.",
                    ArgsManager::ANY_VALUE, ArgGroup::IPC_OPTIONS);
    }

    // Another module adds its own options here, so their names and texts are to be changed there
    // and not in the helpers above.
    AddMempoolStatsOptions(args);

    // Declares the names in the list with the ordinary value flag but without a help text or
    // group. The list is local and is not passed to any of the helpers, so it holds exactly the
    // names written at its definition; a further hidden name has to be added there.
    args.AddHiddenOptions(hidden_args, ArgsManager::ANY_VALUE);
}
