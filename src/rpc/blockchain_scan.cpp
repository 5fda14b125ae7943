/*
 * Searches the coin database, the block filter index, stored blocks and the mempool for output
 * scripts that come from descriptors, and hands out single block filters. The two long scans each
 * take a slot so that one of a kind runs at a time, while requests on other threads read the
 * progress or ask for an abort without taking it. A scan first claims its slot, then expands
 * descriptors into scripts, fixes the blocks it works on under cs_main, and does the long walk
 * without holding that lock throughout. The activity command needs no slot: it reads the named
 * blocks with their undo data and, if asked, adds the mempool's transactions.
 */
#include <rpc/blockchain_scan.h>

#include <blockfilter.h>
#include <chain.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <kernel/cs_main.h>
#include <flatfile.h>
#include <index/blockfilterindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <rpc/blockchain.h>
#include <rpc/descriptor_activity.h>
#include <rpc/output_script.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// One slot for the whole process: it admits a single coin scan at a time and carries the abort
// request from another request thread to the running scan.
ScanSlot g_scan_slot;
// Percent done, from 0 to 100. It must be 0 whenever the slot is free, which reserve() checks and
// the reserver's destructor restores.
std::atomic<int> g_scan_progress{0};

// Acts only for the reserver that won the slot. A second "start" that was refused destroys its
// reserver too, and must leave the running scan's progress and slot alone.
UtxoScanReserver::~UtxoScanReserver()
{
    if (m_could_reserve) {
        // Reset before the slot is freed. The other way round, a new scan could take the slot in
        // between and find the old percentage, failing the check in reserve().
        g_scan_progress = 0;
        g_scan_slot.Free();
    }
}

// Claims the slot for this object's lifetime. False means another scan holds it; the object then
// stays unreserved and its destructor does nothing.
bool UtxoScanReserver::reserve()
{
    // One reserver claims once: a second call after success is an internal error, not a refusal.
    CHECK_NONFATAL(!m_could_reserve);
    // From here on an "abort" is meant for this scan, also while its descriptors are still being expanded.
    if (!g_scan_slot.TryTake()) return false;
    CHECK_NONFATAL(g_scan_progress == 0);
    m_could_reserve = true;
    return true;
}

// Walks the cursor to its end and collects the coins whose whole script is among the needles. It
// returns true only after a complete walk; a failed read or a noticed abort gives false, with
// count and found keeping what was gathered up to then. Whatever the interruption point throws
// passes straight through to the caller.
bool FindScriptPubKeysInCoins(std::atomic<int>& progress, const std::atomic<bool>& abort, int64_t& count,
                              CCoinsViewCursor& cursor, const std::set<CScript>& needles,
                              std::map<COutPoint, Coin>& found, const std::function<void()>& interruption_point)
{
    progress = 0;
    count = 0;
    while (cursor.IsValid()) {
        COutPoint key;
        Coin coin;
        // A coin that cannot be read ends the walk before it is counted, so count covers only
        // coins read in full.
        if (!cursor.ReadKey(key) || !cursor.ReadValue(coin)) return false;
        // The increment sits in this test, so count goes up once per coin. Interruption and abort
        // are looked at on coin 8192, 16384 and so on, which keeps their cost out of the inner
        // loop; a database with fewer coins is walked to the end regardless.
        if (++count % 8192 == 0) {
            interruption_point();
            if (abort) return false;
        }
        if (count % 256 == 0) {
            // The database is walked in txid byte order, so the first two bytes tell how far the walk has come.
            const uint32_t high{(uint32_t{key.hash.data()[0]} << 8) + key.hash.data()[1]};
            // Scales the 16-bit prefix to percent and rounds to the nearest: bytes 80 00 give
            // 32768, hence 50. Bytes ff ff give 99.998, which rounds to 100, so 100 can show
            // shortly before the walk is really over.
            progress = int(double(high) * 100.0 / 65536.0 + 0.5);
        }
        // The map is keyed by outpoint, so the reply lists the matches in outpoint order whatever
        // order the cursor delivers.
        if (needles.contains(coin.out.scriptPubKey)) found.emplace(key, coin);
        cursor.Advance();
    }
    // Set only on the complete walk; after a failure or abort the last estimate stays until the
    // reserver resets it.
    progress = 100;
    return true;
}

namespace {

using Kind = RPCResult::Kind;

// Builds argument options in which only the one-line usage text is set and the rest keep their
// defaults.
RPCArgOptions OneLine(std::string text)
{
    RPCArgOptions opts;
    opts.oneline_description = std::move(text);
    return opts;
}

} // namespace

// The action argument of both scan commands, kept in one place so their help cannot drift apart.
const RPCArg& ScanActionArg()
{
    // A function-local static is built once, on first use, even when several threads arrive
    // together; the returned reference stays valid until the process exits.
    static const RPCArg arg{"action", RPCArg::Type::STR, RPCArg::Optional::NO,
                            "The action to execute\n\"start\" for starting a scan\n\"abort\" for aborting the current "
                            "scan (returns true when abort was successful)\n\"status\" for progress report (in %) of "
                            "the current scan"};
    return arg;
}

// The object form of a scan object, used in the scan commands' argument list and again by
// getdescriptoractivity, so all of them document a descriptor with a range alike.
const RPCArg& DescriptorScanObjectArg()
{
    static const RPCArg arg{"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "An object with output descriptor and metadata",
                            {
                                {"desc", RPCArg::Type::STR, RPCArg::Optional::NO, "An output descriptor"},
                                {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
                                 "The range of HD chain indexes to explore (either end or [begin,end])"},
                            }};
    return arg;
}

const RPCArg& ScanObjectsArg()
{
    // Marked optional because "status" and "abort" come without it. StartUtxoScan therefore tests
    // for its presence itself.
    static const RPCArg arg{"scanobjects", RPCArg::Type::ARR, RPCArg::Optional::OMITTED,
                            "Array of scan objects. Required for \"start\" action\nEvery scan object is either a "
                            "string descriptor or an object:",
                            {
                                {"descriptor", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "An output descriptor"},
                                DescriptorScanObjectArg(),
                            },
                            OneLine("[scanobjects,...]")};
    return arg;
}

// Describes the answer to "abort" for both scan commands. True means the request was registered,
// and the scan itself stops later, at its next check.
const RPCResult& ScanAbortResult()
{
    static const RPCResult result{"when action=='abort'", Kind::Bool, "success",
                                  "True if scan will be aborted (not necessarily before this RPC returns), or false if "
                                  "there is no scan to abort"};
    return result;
}

// Used by the coin scan only; scanblocks describes a richer status object with the current height
// and the blocks found so far.
const RPCResult& ScanStatusProgressResult()
{
    static const RPCResult result{"when action=='status' and a scan is currently in progress", Kind::Object, "", "",
                                  {{Kind::Number, "progress", "Approximate percent complete"}}};
    return result;
}

// The null answer that both scan commands give to "status" while their slot is free.
const RPCResult& ScanStatusIdleResult()
{
    static const RPCResult result{"when action=='status' and no scan is in progress - possibly already completed",
                                  Kind::None, "", ""};
    return result;
}

namespace {

/** The scripts every scan object yields, with the descriptor inferred for each (the first object's text wins). The
 *  expansion stops early when the scan it serves is aborted meanwhile. */
void ExpandScanObjects(const JsonValue& objects, std::set<CScript>& needles, std::map<CScript, std::string>& texts)
{
    for (const JsonValue& object : objects.AsArray().MemberValues()) {
        // A fresh provider for each object, so a script's inferred descriptor draws only on the
        // keys of the object that produced it.
        FlatSigningProvider provider;
        for (const CScript& script : EvalDescriptorParam(object, provider)) {
            needles.emplace(script);
            // Relies on the provider that EvalDescriptorParam has just filled. The lookup comes
            // first to spare the inference for a script an earlier object already described. Every
            // needle gets a text here, which the reply depends on.
            if (!texts.contains(script)) texts.emplace(script, InferDescriptorFromScript(script, provider)->ToText());
        }
        // Leaving here gives the caller an incomplete set of scripts. StartUtxoScan asks for the
        // abort again before walking, so such a set is not searched with.
        if (g_scan_slot.AbortRequested()) return;
    }
}

// Runs one coin scan from claiming the slot to building the reply, on the requesting thread. An
// aborted scan is not an error: it returns the same object with "success" false and whatever was
// found so far.
JsonValue StartUtxoScan(const JSONRPCRequest& request)
{
    // Declared before everything else, so it is destroyed last and the slot is given back on every
    // way out, including the exceptions below.
    UtxoScanReserver reserver;
    if (!reserver.reserve()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                               "Scan already in progress, use action \"abort\" or \"status\"");
    }
    // Checked after the slot is taken, so while another scan runs the client hears about that scan
    // rather than about the missing argument.
    if (request.params.Size() < 2) {
        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "scanobjects argument is required for the start action");
    }
    std::set<CScript> needles;
    std::map<CScript, std::string> texts;
    ExpandScanObjects(request.params[1], needles, texts);

    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureNodeChainman(node)};
    std::unique_ptr<CCoinsViewCursor> cursor;
    const CBlockIndex* tip;
    {
        // Flush, cursor and tip lookup belong to one hold of cs_main, so no block can be connected
        // between them. The lock ends with this block, and the long walk runs while the chain
        // moves on.
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{chainman.CurrentChainstate()};
        // The cursor reads the database and does not see coins that exist only in the memory
        // cache, so the cache is written out first.
        chainstate.ForceFlushStateToDisk();
        cursor = chainstate.CoinsDB().Cursor();
        CHECK_NONFATAL(cursor);
        // The cursor shows the coins of the block the database last stood at: a failed flush leaves that block
        // below the active tip, and the reply must describe what was walked.
        tip = CHECK_NONFATAL(chainman.m_blockman.LookupBlockIndex(cursor->GetBestBlock()));
    }

    int64_t count{0};
    std::map<COutPoint, Coin> found;
    // An abort during the descriptor expansion skips the walk; the reply then shows "success"
    // false and zero "txouts".
    bool success{!g_scan_slot.AbortRequested()};
    if (success) {
        // The counters and the map are filled in place, so a walk that stops early still leaves
        // partial results for the reply.
        success = FindScriptPubKeysInCoins(g_scan_progress, g_scan_slot.AbortRequested(), count, *cursor, needles,
                                           found, node.rpc_interruption_point);
    }

    // Height and block hash come from the walked state's block and not from the active tip, which
    // may have advanced during the walk.
    JsonValue result{JsonValue::Object};
    result.AppendMember("success", success);
    result.AppendMember("txouts", count);
    result.AppendMember("height", tip->nHeight);
    result.AppendMember("bestblock", tip->GetBlockHash().GetHex());
    JsonValue unspents{JsonValue::Array};
    CAmount total{0};
    for (const auto& [outpoint, coin] : found) {
        // The block that created the coin is found by going back from the walked state's own
        // block. The active chain may have been reorganised since and could give another block at
        // that height.
        const CBlockIndex* block{CHECK_NONFATAL(tip->GetAncestor(int(coin.nHeight)))};
        total += coin.out.nValue;
        JsonValue entry{JsonValue::Object};
        entry.AppendMember("txid", outpoint.hash.GetHex());
        entry.AppendMember("vout", uint64_t{outpoint.n});
        entry.AppendMember("scriptPubKey", EncodeHex(coin.out.scriptPubKey));
        // Cannot miss: found holds only scripts from the needles, and each needle was given its
        // text during the expansion.
        entry.AppendMember("desc", texts.at(coin.out.scriptPubKey));
        entry.AppendMember("amount", AmountToJSON(coin.out.nValue));
        entry.AppendMember("coinbase", bool(coin.fCoinBase));
        entry.AppendMember("height", int64_t{coin.nHeight});
        entry.AppendMember("blockhash", block->GetBlockHash().GetHex());
        // The coin's own block counts as one: with the tip at 100, a coin from height 91 has 100 -
        // 91 + 1 = 10 confirmations, and one from height 100 has 1.
        entry.AppendMember("confirmations", int64_t{tip->nHeight} - int64_t{coin.nHeight} + 1);
        unspents.AppendElement(std::move(entry));
    }
    result.AppendMember("unspents", std::move(unspents));
    result.AppendMember("total_amount", AmountToJSON(total));
    return result;
}

} // namespace

RPCHelpMan scantxoutset()
{
    // The command-line example wraps the JSON array in single quotes for the shell; the curl
    // variant below leaves them out, since there the array sits inside the request's JSON.
    const std::string example{"'[\"raw(76a91411b366edfc0a8b66feebae5c2e25a7b6a5d1cf3188ac)#fm24fxxy\"]'"};
    const std::string example_curl{"[\"raw(76a91411b366edfc0a8b66feebae5c2e25a7b6a5d1cf3188ac)#fm24fxxy\"]"};
    return RPCHelpMan{
        "scantxoutset",
        "\nScans the unspent transaction output set for entries that match certain output descriptors.\n"
        "Examples of output descriptors are:\n"
        "    addr(<address>)                      Outputs whose output script corresponds to the specified address "
        "(does not include P2PK)\n"
        "    raw(<hex script>)                    Outputs whose output script equals the specified hex-encoded bytes\n"
        "    combo(<pubkey>)                      P2PK, P2PKH, P2WPKH, and P2SH-P2WPKH outputs for the given pubkey\n"
        "    pkh(<pubkey>)                        P2PKH outputs for the given pubkey\n"
        "    sh(multi(<n>,<pubkey>,<pubkey>,...)) P2SH-multisig outputs for the given threshold and pubkeys\n"
        "    tr(<pubkey>)                         P2TR\n"
        "    tr(<pubkey>,{pk(<pubkey>)})          P2TR with single fallback pubkey in tapscript\n"
        "    rawtr(<pubkey>)                      P2TR with the specified key as output key rather than inner\n"
        "    wsh(and_v(v:pk(<pubkey>),after(2)))  P2WSH miniscript with mandatory pubkey and a timelock\n"
        "\nIn the above, <pubkey> either refers to a fixed public key in hexadecimal notation, or to an xpub/xprv "
        "optionally followed by one\n"
        "or more path elements separated by \"/\", and optionally ending in \"/*\" (unhardened), or \"/*'\" or "
        "\"/*h\" (hardened) to specify all\n"
        "unhardened or hardened child keys.\n"
        "In the latter case, a range needs to be specified by below if different from 1000.\n"
        "For more information on output descriptors, see the documentation in the doc/descriptors.md file.\n",
        {ScanActionArg(), ScanObjectsArg()},
        {
            RPCResult{"when action=='start'; only returns after scan completes", Kind::Object, "", "",
                      {
                          {Kind::Bool, "success", "Whether the scan was completed"},
                          {Kind::Number, "txouts", "The number of unspent transaction outputs scanned"},
                          {Kind::Number, "height", "The block height at which the scan was done"},
                          {Kind::StringHex, "bestblock", "The hash of the block at the tip of the chain"},
                          {Kind::Array, "unspents", "",
                           {
                               {Kind::Object, "", "",
                                {
                                    {Kind::StringHex, "txid", "The transaction id"},
                                    {Kind::Number, "vout", "The vout value"},
                                    {Kind::StringHex, "scriptPubKey", "The output script"},
                                    {Kind::String, "desc", "A specialized descriptor for the matched output script"},
                                    {Kind::StringAmount, "amount",
                                     std::string{"The total amount in "} + CURRENCY_UNIT + " of the unspent output"},
                                    {Kind::Bool, "coinbase", "Whether this is a coinbase output"},
                                    {Kind::Number, "height", "Height of the unspent transaction output"},
                                    {Kind::StringHex, "blockhash", "Blockhash of the unspent transaction output"},
                                    {Kind::Number, "confirmations",
                                     "Number of confirmations of the unspent transaction output when the scan was "
                                     "done"},
                                }},
                           }},
                          {Kind::StringAmount, "total_amount",
                           std::string{"The total amount of all found unspent outputs in "} + CURRENCY_UNIT},
                      }},
            ScanAbortResult(),
            ScanStatusProgressResult(),
            ScanStatusIdleResult(),
        },
        RpcExampleCli("scantxoutset", "start " + example) + RpcExampleCli("scantxoutset", "status") +
            RpcExampleCli("scantxoutset", "abort") + RpcExampleCurl("scantxoutset", "\"start\", " + example_curl) +
            RpcExampleCurl("scantxoutset", "\"status\"") + RpcExampleCurl("scantxoutset", "\"abort\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::string& action{request.params[0].get_str()};
            // "status" and "abort" look at the slot without taking it: a start beside them must find it free.
            if (action == "status") {
                // Null while no scan runs. The slot and the percentage are read one after the
                // other without a lock, so the figure is a snapshot that may already be outdated
                // when it is sent.
                if (!g_scan_slot.Taken()) return JsonValue{};
                JsonValue result{JsonValue::Object};
                result.AppendMember("progress", int64_t{g_scan_progress});
                return result;
            }
            // Returns at once with whether there was a scan to abort, without waiting for it to
            // stop. A new "start" can still be refused until the old scan has reached its next
            // check and freed the slot.
            if (action == "abort") return g_scan_slot.RequestAbort();
            if (action == "start") return StartUtxoScan(request);
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid action '" + action + "'");
        },
    };
}

namespace {

// Percent done and height reached by the block scan. The scan writes both without the mutex of the
// found list, so they are atomic for the "status" requests that read them meanwhile.
std::atomic<int32_t> g_block_scan_progress{0};
std::atomic<int32_t> g_block_scan_height{0};

/** The blocks a running scan found so far (or the last scan left); guarded by its mutex. */
struct BlockScanList {
    // Also taken around reserving and releasing the block scan slot, so that "status" sees the
    // slot and the list in a matching state.
    std::mutex mutex;
    // A JSON array of block hashes from the first scan's start onwards; StartBlockScan puts in an
    // empty array both when it begins and when it has handed the list over.
    JsonValue blocks;
};
// Access to the single list, built on first use.
BlockScanList& BlockScanFound()
{
    static BlockScanList list;
    return list;
}

/** The filter type named by a parameter (null: "basic"); -5 "Unknown filtertype" for another name. */
std::pair<BlockFilterType, std::string> FilterTypeParam(const JsonValue& param)
{
    // The name is kept next to the type because EnsureFilterIndex puts it into its error message.
    const std::string name{param.IsNull() ? BlockFilterTypeToName(BlockFilterType::Basic) : param.get_str()};
    BlockFilterType type;
    if (!BlockFilterTypeFromName(name, type)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Unknown filtertype");
    }
    return {type, name};
}

// The index that serves a known filter type. Two failures are kept apart: a name that is no filter
// type is already refused by FilterTypeParam with -5, while a valid type whose index is not
// running ends here with -1.
BlockFilterIndex& EnsureFilterIndex(BlockFilterType type, const std::string& name)
{
    BlockFilterIndex* index{FindBlockFilterIndex(type)};
    if (!index) throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Index is not enabled for filtertype " + name);
    return *index;
}

/** Whether any output of the block, or any coin it spends, pays one of the needle scripts: what a filter match
 *  claims, checked on the block's own data. */
bool BlockHasNeedleScript(const node::BlockManager& blockman, const CBlockIndex& entry, const FilterElementSet& needles)
{
    // Both reads take cs_main themselves for their availability check, so the caller must not hold
    // it. If the block or its undo data has been pruned, the error they throw ends the whole scan.
    const CBlock block{ReadBlockForRpc(blockman, entry)};
    const CBlockUndo undo{ReadBlockUndoForRpc(blockman, entry)};
    // Filter elements are plain byte vectors, so each script is copied into one before the lookup.
    const auto has{[&](const CScript& script) {
        return needles.contains(std::vector<unsigned char>(script.begin(), script.end()));
    }};
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            if (has(out.scriptPubKey)) return true;
        }
    }
    // A basic filter also covers the scripts of the outputs a block spends, and those are found
    // only in the undo data. Leaving them out would discard true matches on spends. At height 0
    // the undo record is empty and this loop does nothing.
    for (const CTxUndo& tx_undo : undo.vtxundo) {
        for (const Coin& coin : tx_undo.vprevout) {
            if (has(coin.out.scriptPubKey)) return true;
        }
    }
    // Nothing on either side pays a needle, so the filter match was a hash collision.
    return false;
}

// Runs one block scan on the requesting thread. It checks the parameters, waits for the filter
// index, then goes through the height range in chunks and collects the blocks whose filter matches
// a script. Aborting, a shortened chain or an unreadable chunk does not raise an error but leaves
// "completed" false.
JsonValue StartBlockScan(const JSONRPCRequest& request)
{
    BlockFiltersScanReserver reserver;
    {
        // Taken and emptied at once: a "status" never shows an earlier scan's blocks as this one's.
        std::lock_guard lock{BlockScanFound().mutex};
        if (!reserver.TryReserve()) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   "Scan already in progress, use action \"abort\" or \"status\"");
        }
        BlockScanFound().blocks = JsonValue{JsonValue::Array};
    }
    const auto [filter_type, type_name] = FilterTypeParam(request.params[4]);
    const JsonValue& options{request.params[5]};
    // Missing options, or options without the key, count as false, so the block data is read only
    // on request.
    const bool filter_false_positives{!options.IsNull() && options.HasKey("filter_false_positives") &&
                                      options["filter_false_positives"].AsBool()};
    BlockFilterIndex& index{EnsureFilterIndex(filter_type, type_name)};
    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureNodeChainman(node)};

    const CBlockIndex* start_block;
    const CBlockIndex* stop_block;
    {
        // Both heights are turned into entries under one hold of the lock, so start and stop lie
        // on the same chain.
        std::lock_guard lock{cs_main};
        const CHeightChain& chain{chainman.ActiveChain()};
        start_block = chain.Genesis();
        stop_block = chain.Tip();
        if (!request.params[2].IsNull()) {
            const int height{request.params[2].AsInt<int>()};
            // Height 0 and the tip's own height are both allowed; anything outside that span is
            // refused.
            if (height < 0 || height > chain.Height()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Invalid start_height");
            }
            start_block = chain[height];
        }
        if (!request.params[3].IsNull()) {
            const int height{request.params[3].AsInt<int>()};
            // Start and stop may be equal, which scans a single block. A stop of 99 with a start
            // of 100 is refused, as the range would be empty.
            if (height < 0 || height > chain.Height() || height < start_block->nHeight) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Invalid stop_height");
            }
            stop_block = chain[height];
        }
    }
    CHECK_NONFATAL(start_block);
    CHECK_NONFATAL(stop_block);

    // Only the raw script bytes are needed here: the reply names blocks, so no descriptor text is
    // kept. This set also serves the exact comparison in BlockHasNeedleScript.
    FilterElementSet needles;
    for (const JsonValue& object : request.params[1].AsArray().MemberValues()) {
        FlatSigningProvider provider;
        for (const CScript& script : EvalDescriptorParam(object, provider)) {
            needles.emplace(script.begin(), script.end());
        }
    }
    // Every filter is keyed by its own block, so the scripts are hashed again for each: grouped by length, they are
    // hashed several at a time and looked up in the filter's decoded values, with nothing sorted per filter.
    ElementsByLength needles_by_length;
    for (const auto& needle : needles) needles_by_length.Add(needle);
    // Heights the index has not reached would pass as blocks without a match.
    index.BlockUntilSyncedToCurrentChain();
    // Compares heights: with the stop block at 800 and the index at 799 the scan is refused rather
    // than answered with a gap.
    if (index.Summary().best_block_height < stop_block->nHeight) {
        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Block filters are still in the process of being indexed.");
    }

    const int32_t start_height{start_block->nHeight};
    // The distance between the ends, one less than the number of blocks, and therefore 0 for a
    // single block.
    const int32_t total{stop_block->nHeight - start_height};
    g_block_scan_progress = 0;
    g_block_scan_height = start_height;
    bool completed{false};
    // A chunk whose filters cannot be read does not stop the scan. Later chunks are still searched
    // and their matches returned, but the flag keeps "completed" false so the client knows of the
    // gap.
    bool chunk_failed{false};
    const CBlockIndex* current{start_block};
    // Tells the first chunk, which includes the start block, from the later ones, which begin one
    // above the last block done.
    bool scanned_any{false};
    const node::BlockManager& blockman{chainman.m_blockman};
    // Goes through the range in chunks. Heights 0 to 25000 are split into 0-10000, 10001-20001 and
    // 20002-25000, so neighbouring chunks neither overlap nor leave a height out. Each round loads
    // one chunk's filters, which bounds the memory they take.
    while (true) {
        node.rpc_interruption_point();
        // Asked once per chunk, so an abort takes effect after the chunk in progress. The blocks
        // found up to then are still returned.
        if (BlockFilterScanSlot().AbortRequested()) break;
        const int first{current->nHeight + (scanned_any ? 1 : 0)};
        const CBlockIndex* chunk_end{stop_block};
        // The last chunk ends at the stop block fixed at the beginning, without another chain
        // lookup; only the ends in between are looked up, and need cs_main.
        if (first + 10000 < stop_block->nHeight) {
            std::lock_guard lock{cs_main};
            chunk_end = chainman.ActiveChain()[first + 10000];
        }
        // The chain became shorter than this chunk during the scan: the rest cannot be scanned on it.
        if (!chunk_end) break;
        std::vector<BlockFilter> filters;
        // On success the vector holds the filters from height first up to the chunk's end, and
        // each one knows the hash of its block.
        if (index.FindFilterRange(first, chunk_end, filters)) {
            for (const BlockFilter& filter : filters) {
                // A mismatch rules the block out, while a match may be a collision of hashes,
                // which the optional check below settles.
                if (!filter.GetFilter().MatchAnyElementOf(needles_by_length)) continue;
                if (filter_false_positives) {
                    const CBlockIndex* entry;
                    {
                        // The lock covers only the index lookup and is gone before the block is
                        // read, because the read takes cs_main itself.
                        std::lock_guard lock{cs_main};
                        entry = chainman.m_blockman.LookupBlockIndex(filter.GetBlockHash());
                    }
                    if (!BlockHasNeedleScript(blockman, *CHECK_NONFATAL(entry), needles)) continue;
                }
                // Taken per match and not for the whole loop, so "status" can show the growing
                // list while the scan goes on.
                std::lock_guard lock{BlockScanFound().mutex};
                BlockScanFound().blocks.AppendElement(filter.GetBlockHash().GetHex());
            }
        } else {
            chunk_failed = true;
        }
        // Also set after a failed chunk: the scan moves past it and does not try it again.
        scanned_any = true;
        current = chunk_end;
        // Truncated, not rounded: from height 0 to 25000, reaching 20001 gives 80.004, shown as
        // 80. A single-block range would divide by zero and is reported as 100 directly.
        g_block_scan_progress = total > 0 ? int32_t(100.0 / total * (current->nHeight - start_height)) : 100;
        g_block_scan_height = current->nHeight;
        // Reaching the stop block is the only way to complete; the breaks above leave the flag
        // false.
        if (current == stop_block) {
            completed = !chunk_failed;
            break;
        }
    }

    JsonValue result{JsonValue::Object};
    result.AppendMember("from_height", start_height);
    // The height actually reached, which lies below the requested stop after an early end. If
    // nothing was scanned it equals the start height.
    result.AppendMember("to_height", current->nHeight);
    // Held until the function returns, so handing over the list, emptying it and freeing the slot
    // appear to "status" as one step.
    std::lock_guard lock{BlockScanFound().mutex};
    result.AppendMember("relevant_blocks", std::move(BlockScanFound().blocks));
    // A moved-from value has no content to rely on, so an empty array is put back explicitly.
    BlockScanFound().blocks = JsonValue{JsonValue::Array};
    result.AppendMember("completed", completed);
    // Released by hand because the guard, declared after the reserver, is destroyed before it.
    // Without this call a "status" could slip in between and report a running scan with an empty
    // list.
    reserver.Release();
    return result;
}

} // namespace

RPCHelpMan scanblocks()
{
    // The text includes the single quotes a shell needs. The curl examples drop them with
    // substr(1, size - 2), turning '["x"]' into ["x"].
    const std::string example{"'[\"addr(" + ExampleAddress() + ")\"]'"};
    return RPCHelpMan{
        "scanblocks",
        "\nReturn relevant blockhashes for given descriptors (requires blockfilterindex).\n"
        "This call may take several minutes. Make sure to use no RPC timeout (vellnor-cli -rpcclienttimeout=0)",
        {
            ScanActionArg(),
            ScanObjectsArg(),
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "Height to start to scan from"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::DefaultHint{"chain tip"}, "Height to stop to scan"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeToName(BlockFilterType::Basic)},
             "The type name of the filter"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "",
             {
                 {"filter_false_positives", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Filter false positives (slower and may fail on pruned nodes). Otherwise they may occur at a rate "
                  "of 1/M"},
             },
             OneLine("options")},
        },
        {
            ScanStatusIdleResult(),
            RPCResult{"When action=='start'; only returns after scan completes", Kind::Object, "", "",
                      {
                          {Kind::Number, "from_height", "The height we started the scan from"},
                          {Kind::Number, "to_height", "The height we ended the scan at"},
                          {Kind::Array, "relevant_blocks", "Blocks that may have matched a scanobject.",
                           {{Kind::StringHex, "blockhash", "A relevant blockhash"}}},
                          {Kind::Bool, "completed", "true if the scan process was not aborted"},
                      }},
            RPCResult{"when action=='status' and a scan is currently in progress", Kind::Object, "", "",
                      {
                          {Kind::Number, "progress", "Approximate percent complete"},
                          {Kind::Number, "current_height", "Height of the block currently being scanned"},
                          {Kind::Array, "relevant_blocks", "Blocks that may have matched a scanobject.",
                           {{Kind::StringHex, "blockhash", "A relevant blockhash"}}},
                      }},
            ScanAbortResult(),
        },
        RpcExampleCli("scanblocks", "start " + example + " 300000") +
            RpcExampleCli("scanblocks", "start " + example + " 100 150 basic") + RpcExampleCli("scanblocks", "status") +
            RpcExampleCurl("scanblocks", "\"start\", " + example.substr(1, example.size() - 2) + ", 300000") +
            RpcExampleCurl("scanblocks", "\"start\", " + example.substr(1, example.size() - 2) + ", 100, 150, \"basic\"") +
            RpcExampleCurl("scanblocks", "\"status\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::string& action{request.params[0].get_str()};
            // "status" and "abort" look at the slot without taking it: a start beside them must find it free.
            if (action == "status") {
                // The slot is tested under the list's mutex, the one StartBlockScan holds while it
                // starts and ends. The answer therefore pairs a taken slot with that scan's own
                // list.
                std::lock_guard lock{BlockScanFound().mutex};
                if (!BlockFilterScanSlot().Taken()) return JsonValue{};
                JsonValue result{JsonValue::Object};
                result.AppendMember("progress", int64_t{g_block_scan_progress});
                result.AppendMember("current_height", int64_t{g_block_scan_height});
                // A copy of the list as it stands; the scan keeps appending to the original.
                result.AppendMember("relevant_blocks", BlockScanFound().blocks);
                return result;
            }
            // Needs no mutex, as it only leaves a request at the slot; the scan picks it up before
            // its next chunk.
            if (action == "abort") return BlockFilterScanSlot().RequestAbort();
            if (action == "start") return StartBlockScan(request);
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid action '" + action + "'");
        },
    };
}

RPCHelpMan getblockfilter()
{
    const std::string example{"\"0000000094d18bf626ebcf34ee1837c8c990531fe805151bb914ff25c8348e2f\" \"basic\""};
    return RPCHelpMan{
        "getblockfilter",
        "\nRetrieve a BIP 157 content filter for a particular block.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The hash of the block"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeToName(BlockFilterType::Basic)},
             "The type name of the filter, values: " + BlockFilterTypeList()},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::StringHex, "filter", "the hex-encoded filter data"},
                      {Kind::StringHex, "header", "the hex-encoded filter header"},
                  }},
        RpcExampleCli("getblockfilter", example) +
            RpcExampleCurl("getblockfilter", "\"0000000094d18bf626ebcf34ee1837c8c990531fe805151bb914ff25c8348e2f\", \"basic\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const uint256 hash{ParseHash256Param(request.params[0], "blockhash")};
            const auto [filter_type, type_name] = FilterTypeParam(request.params[1]);
            BlockFilterIndex& index{EnsureFilterIndex(filter_type, type_name)};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const CBlockIndex* entry;
            bool connected;
            {
                std::lock_guard lock{cs_main};
                entry = chainman.m_blockman.LookupBlockIndex(hash);
                if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
                // No failure mark and a validity level of at least 5. The value is read now, under
                // cs_main, and used only to pick the right message if the filter is missing.
                connected = !(entry->nStatus & BLOCK_FAILED_MASK) && (entry->nStatus & BLOCK_VALID_MASK) >= 5;
            }
            // Waited for without cs_main. A false answer does not end the request: the wanted
            // filter may exist although the index is still behind, so readiness matters only when
            // the lookup fails.
            const bool index_ready{index.BlockUntilSyncedToCurrentChain()};
            BlockFilter filter;
            uint256 header;
            FlatFileResult failure;
            // Filter and header are both needed. The header is not looked up once the filter is
            // missing, and only the filter lookup fills in the failure, so a missing header goes
            // on to the general causes below.
            if (!index.FindFilter(entry, filter, &failure) || !index.FindFilterHeader(entry, header)) {
                // The filter is there, in a file that cannot be opened now: no corruption, and nothing to rebuild.
                if (failure.GetKind() == FlatFileResult::Kind::CANNOT_OPEN) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Filter not found: " + failure.Detail());
                }
                // The remaining causes are tried from the harmless to the serious: a block that
                // was never connected, then an index that is still catching up. Only when neither
                // applies is corruption reported, so changing the order would raise false alarms.
                if (!connected) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                           "Filter not found. Block was not connected to active chain.");
                }
                if (!index_ready) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                           "Filter not found. Block filters are still in the process of being indexed.");
                }
                throw MakeJSONRPCError(JSONRPCErrorCode::InternalError,
                                       "Filter not found. This error is unexpected and indicates index corruption.");
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("filter", EncodeHex(filter.GetEncodedFilter()));
            result.AppendMember("header", header.GetHex());
            return result;
        },
    };
}

RPCHelpMan getdescriptoractivity()
{
    return RPCHelpMan{
        "getdescriptoractivity",
        "\nGet spend and receive activity associated with a set of descriptors for a set of blocks. This command "
        "pairs well with the `relevant_blocks` output of `scanblocks()`.\n"
        "This call may take several minutes. If you encounter timeouts, try specifying no RPC timeout "
        "(vellnor-cli -rpcclienttimeout=0)",
        {
            {"blockhashes", RPCArg::Type::ARR, RPCArg::Optional::NO,
             "The list of blockhashes to examine for activity. Order doesn't matter. Must be along main chain or an "
             "error is thrown.\n",
             {
                 {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, "A valid blockhash"},
             }},
            {"scanobjects", RPCArg::Type::ARR, RPCArg::Optional::NO,
             "The list of descriptors (scan objects) to examine for activity. Every scan object is either a string "
             "descriptor or an object:",
             {
                 {"descriptor", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "An output descriptor"},
                 DescriptorScanObjectArg(),
             },
             OneLine("[scanobjects,...]")},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to include unconfirmed activity"},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Array, "activity", "events",
                       {
                           {Kind::Object, "", "",
                            {
                                {Kind::String, "type", "always 'spend'"},
                                {Kind::StringAmount, "amount",
                                 std::string{"The total amount in "} + CURRENCY_UNIT + " of the spent output"},
                                {Kind::StringHex, "blockhash", /*optional=*/true,
                                 "The blockhash this spend appears in (omitted if unconfirmed)"},
                                {Kind::Number, "height", /*optional=*/true, "Height of the spend (omitted if unconfirmed)"},
                                {Kind::StringHex, "spend_txid", "The txid of the spending transaction"},
                                {Kind::Number, "spend_vin", "The input index of the spend"},
                                {Kind::StringHex, "prevout_txid", "The txid of the prevout"},
                                {Kind::Number, "prevout_vout", "The vout of the prevout"},
                                {Kind::Object, "prevout_spk", "", ScriptPubKeyResultDoc()},
                            }},
                           {Kind::Object, "", "",
                            {
                                {Kind::String, "type", "always 'receive'"},
                                {Kind::StringAmount, "amount",
                                 std::string{"The total amount in "} + CURRENCY_UNIT + " of the new output"},
                                {Kind::StringHex, "blockhash", /*optional=*/true,
                                 "The block that this receive is in (omitted if unconfirmed)"},
                                {Kind::Number, "height", /*optional=*/true,
                                 "The height of the receive (omitted if unconfirmed)"},
                                {Kind::StringHex, "txid", "The txid of the receiving transaction"},
                                {Kind::Number, "vout", "The vout of the receiving output"},
                                {Kind::Object, "output_spk", "", ScriptPubKeyResultDoc()},
                            }},
                       },
                       /*skip_shape_check=*/true},
                  }},
        RpcExampleCli("getdescriptoractivity",
                      "'[\"000000000000000000001347062c12fded7c528943c8ce133987e2e2f5a840ee\"]' "
                      "'[\"addr(" + ExampleAddress() + ")\"]'"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};

            // Orders the blocks by height and treats equal heights as the same block. That is
            // sound because only active-chain blocks are inserted, all under one hold of cs_main,
            // so a height stands for one block and a repeated hash is dropped.
            const auto by_height{[](const CBlockIndex* a, const CBlockIndex* b) { return a->nHeight < b->nHeight; }};
            std::set<const CBlockIndex*, decltype(by_height)> blocks{by_height};
            {
                std::lock_guard lock{cs_main};
                for (const JsonValue& hash : request.params[0].AsArray().MemberValues()) {
                    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(ParseHash256Param(hash, "blockhash"))};
                    if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
                    // Besides being part of the command's contract, this keeps two competing
                    // blocks of equal height out of the set, where one would silently replace the
                    // other's place.
                    if (!chainman.ActiveChain().Contains(entry)) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Block is not in main chain");
                    }
                    blocks.insert(entry);
                }
            }
            std::set<CScript> scripts;
            for (const JsonValue& object : request.params[1].AsArray().MemberValues()) {
                FlatSigningProvider provider;
                // All objects feed one set, so a script named by several descriptors is reported
                // once per event and not once per descriptor.
                for (CScript& script : EvalDescriptorParam(object, provider)) scripts.insert(std::move(script));
            }
            const node::BlockManager* blockman;
            {
                // The lock is taken only to fetch the pointer. It must be free again before the
                // loop below, whose block and undo reads take cs_main themselves.
                std::lock_guard lock{cs_main};
                blockman = &chainman.CurrentChainstate().m_blockman;
            }

            JsonValue activity{JsonValue::Array};
            // Adds one event for each output paying a wanted script. It serves blocks and the
            // mempool alike; a null entry stands for an unconfirmed transaction.
            const auto add_receives{[&](const CTransactionRef& tx, const CBlockIndex* entry) {
                for (size_t k = 0; k < tx->vout.size(); ++k) {
                    if (scripts.contains(tx->vout[k].scriptPubKey)) {
                        activity.AppendElement(ReceiveActivityToJSON(tx->vout[k], entry, int32_t(k), tx));
                    }
                }
            }};
            // Visits the blocks in ascending height whatever order the client gave. Within a block
            // the events follow transaction order, and a transaction's spends come before its
            // receives.
            for (const CBlockIndex* entry : blocks) {
                const CBlock block{ReadBlockForRpc(*blockman, *entry)};
                const CBlockUndo undo{ReadBlockUndoForRpc(*blockman, *entry)};
                for (size_t i = 0; i < block.vtx.size(); ++i) {
                    const CTransactionRef& tx{block.vtx[i]};
                    // A coinbase spends no earlier output and has no undo record, so only its
                    // receives count.
                    if (!tx->IsCoinBase()) {
                        // The undo records begin with the block's second transaction, so
                        // transaction 3 belongs to record 2. The checked access throws
                        // std::out_of_range if the undo data is shorter than the block.
                        const CTxUndo& tx_undo{undo.vtxundo.at(i - 1)};
                        for (size_t j = 0; j < tx->vin.size(); ++j) {
                            // The spent coins are stored in input order, so input j and coin j
                            // belong together.
                            const Coin& spent{tx_undo.vprevout.at(j)};
                            if (!scripts.contains(spent.out.scriptPubKey)) continue;
                            activity.AppendElement(SpendActivityToJSON(spent.out.scriptPubKey, spent.out.nValue, tx,
                                                                       int32_t(j), tx->vin[j].prevout, entry));
                        }
                    }
                    add_receives(tx, entry);
                }
            }

            if (self.ArgValue<bool>("include_mempool")) {
                // Asked for only inside this branch, so a request without unconfirmed activity
                // does not depend on a mempool.
                const CTxMemPool& mempool{EnsureNodeMempool(node)};
                // cs_main is taken before the mempool's lock, an order to keep, since taking them
                // the other way round elsewhere could deadlock. Holding both keeps the coins and
                // the pool in step while inputs are resolved.
                std::lock_guard lock{cs_main};
                std::lock_guard pool_lock{mempool.cs_mempool};
                // A temporary layer over the tip's coins, used for lookups only; nothing is
                // written back through it.
                const CCoinsViewCache coins{&chainman.CurrentChainstate().CoinsTip()};
                for (const CTxMemPoolEntry& pool_entry : mempool.CollectAllEntries()) {
                    const CTransactionRef& tx{pool_entry.GetSharedTx()};
                    for (size_t j = 0; j < tx->vin.size(); ++j) {
                        const COutPoint& prevout{tx->vin[j].prevout};
                        CTxOut spent;
                        // An input spends either a confirmed output, found among the tip's coins,
                        // or an output of another transaction still in the mempool, which the
                        // other branch handles.
                        if (const std::optional<Coin> coin{coins.GetCoin(prevout)}) {
                            spent = coin->out;
                        } else {
                            // A parent found in neither place contradicts a consistent mempool and
                            // is reported as an internal error.
                            const CTransactionRef parent{CHECK_NONFATAL(mempool.get(prevout.hash))};
                            // The index comes from the spending transaction, so it is compared
                            // with the parent's outputs before the access below.
                            if (prevout.n >= parent->vout.size()) throw std::runtime_error("Invalid output index");
                            spent = parent->vout[prevout.n];
                        }
                        if (!scripts.contains(spent.scriptPubKey)) continue;
                        // The null entry marks the spend as unconfirmed; the result description
                        // has block hash and height left out in that case.
                        activity.AppendElement(SpendActivityToJSON(spent.scriptPubKey, spent.nValue, tx, int32_t(j),
                                                                   prevout, /*entry=*/nullptr));
                    }
                    add_receives(tx, nullptr);
                }
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("activity", std::move(activity));
            return result;
        },
    };
}
