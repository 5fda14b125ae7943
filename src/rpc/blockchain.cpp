/*
 * Answers JSON-RPC questions about the block chain, such as its tip, headers, blocks, deployments,
 * unspent outputs and stored files, and provides the JSON and disk-read helpers behind those
 * answers. Each command is a function that returns an RPCHelpMan: its help texts, its argument and
 * result documents, and a handler that does the work. A handler takes the chain manager from the
 * request's context, parses the arguments, looks up index entries under cs_main and builds a
 * JsonValue from them. The block and undo helpers hold cs_main for the availability check and read
 * from disk after releasing it. Failures leave a handler as thrown JSON-RPC errors, so a returned
 * value is a complete answer. AddBlockchainRPCCommands enters the whole family into the command
 * table.
 */
#include <rpc/blockchain.h>

#include <rpc/blockchain_control.h>
#include <rpc/blockchain_scan.h>
#include <rpc/blockchain_sweep.h>
#include <rpc/blockchain_utxo.h>
#include <rpc/blockread.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <checkqueue.h>
#include <coins.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <deploymentinfo.h>
#include <flatfile.h>
#include <init/option_constants.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <rpc/blockchain_wait.h>
#include <rpc/blockstats.h>
#include <rpc/parameters.h>
#include <rpc/pruning.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <serialize.h>
#include <streams.h>
#include <support/allocators/default_init.h>
#include <textformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <span>

// ---- Registration ---------------------------------------------------------------------------------------------

void AddBlockchainRPCCommands(RPCCommandTable& table)
{
    // The family's rows in their fixed order; a build without the wallet has no sweep.
    static const CRPCCommand commands[]{
        {"blockchain", &getblockchaininfo},
        {"blockchain", &getchaintxstats},
        {"blockchain", &getblockstats},
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblock},
        {"blockchain", &getblockfrompeer},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
        {"blockchain", &getchaintips},
        {"blockchain", &getdifficulty},
        {"blockchain", &getdeploymentinfo},
        {"blockchain", &gettxout},
        {"blockchain", &gettxoutsetinfo},
        {"blockchain", &listprunelocks},
        {"blockchain", &setprunelock},
        {"blockchain", &pruneblockchain},
        {"blockchain", &verifychain},
        {"blockchain", &scriptthreadsinfo},
        {"blockchain", &setscriptthreadsenabled},
        {"blockchain", &preciousblock},
        {"blockchain", &scantxoutset},
        {"blockchain", &scanblocks},
        {"blockchain", &getdescriptoractivity},
        {"blockchain", &getblockfilter},
        {"blockchain", &dumptxoutset},
        {"blockchain", &loadtxoutset},
        {"blockchain", &getchainstates},
        {"hidden", &getblockfileinfo},
        {"hidden", &invalidateblock},
        {"hidden", &reconsiderblock},
        {"blockchain", &waitfornewblock},
        {"blockchain", &waitforblock},
        {"blockchain", &waitforblockheight},
        {"hidden", &syncwithvalidationinterfacequeue},
        {"hidden", &getblocklocations},
#ifdef ORRINDEL_ENABLE_WALLET
        // Shown with the wallet's commands; the wallet loader does its work.
        {"wallet", &sweepprivkeys},
#endif
    };
    // The table is handed the address of each row, not a temporary. The array is static, so those
    // addresses stay valid after this function has returned; an automatic array would leave them
    // dangling.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

// ---- Block header JSON, difficulty ---------------------------------------------------------------------------------

double DifficultyFromBits(const CBlockIndex& entry)
{
    // The compact form in nBits is a one-byte exponent above a three-byte mantissa. The low 24
    // bits are taken here and the top byte below, so that the division can be done in floating
    // point without expanding the 256-bit target.
    const uint32_t mantissa{entry.nBits & 0x00ffffff};
    // A zero mantissa would make the division below yield infinity, which JSON cannot express as a
    // number, so such an entry is reported with difficulty 0.
    if (mantissa == 0) return 0.0;
    // Difficulty 1 is the compact value 0x1d00ffff: mantissa 65535 and exponent 29. The ratio of
    // the mantissas gives the difficulty as if the exponents were equal, and the two loops below
    // correct it for the exponent.
    double difficulty{65535.0 / double(mantissa)};
    int exponent{int(entry.nBits >> 24)};
    // Each step of the exponent is one byte of the target, a factor of 256, and a smaller target
    // means a higher difficulty. For 0x1b0404cb the mantissa is 263371, the ratio is about
    // 0.24883, and two steps from 27 to 29 multiply it by 65536, giving about 16307.42.
    for (; exponent < 29; ++exponent) difficulty *= 256.0;
    // This is the opposite case, targets easier than difficulty 1. For 0x207fffff the ratio is
    // about 0.0078 and three divisions, from 32 down to 29, give about 4.66e-10. At most one of
    // the two loops runs for a given entry.
    for (; exponent > 29; --exponent) difficulty /= 256.0;
    return difficulty;
}

// Shows a 32-bit value as the hex of its bytes in little-endian order, the order in which it is
// serialized. 0x01020304 becomes "04030201", whereas BlockchainHex8 would print "01020304"; the
// two must not be swapped, since clients could not tell from the text which order was used.
std::string Uint32WireHex(uint32_t value)
{
    // The bytes are taken out by shifts instead of by copying the integer's memory, so the text is
    // the same on a big-endian host.
    const std::array<uint8_t, 4> bytes{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                       uint8_t(value >> 24)};
    return EncodeHex(bytes);
}

namespace {

/** The "%08x" text of a 32-bit field (versions are shown by their bit pattern); by hand, as every header object
 *  needs two. */
std::string BlockchainHex8(uint32_t value)
{
    static constexpr char digits[]{"0123456789abcdef"};
    std::string text(8, '0');
    // Fills the text from its last digit backwards, taking the low four bits each time. All eight
    // positions are written, so leading zeros are kept: 0x1a gives "0000001a". The index is tested
    // before it is decremented, which lets the unsigned counter stop at 0 without wrapping.
    for (size_t i = 8; i-- > 0; value >>= 4) text[i] = digits[value & 0xf];
    return text;
}

/** The most members a header object has. */
constexpr size_t HEADER_JSON_MEMBERS{26};

/** The members of a chain position that the tip commands share: hash, bits, target and difficulty of the tip. */
void AppendTipWorkMembers(JsonValue& object, const CBlockIndex& tip, const uint256& pow_limit)
{
    // Both callers append these four members directly after their own height members, so this
    // order is part of the order in which clients see the answer. The target is the full 256-bit
    // form of the same compact bits.
    object.AppendMember("bestblockhash", tip.GetBlockHash().GetHex());
    object.AppendMember("bits", BlockchainHex8(tip.nBits));
    object.AppendMember("target", GetTarget(tip, pow_limit).GetHex());
    object.AppendMember("difficulty", DifficultyFromBits(tip));
}

} // namespace

// Builds the header object used by getblockheader and, through BlockInfoToJSON, by getblock.
// Position is judged against the tip passed in, not against the chain's present tip, so an answer
// stays consistent if the chain moves meanwhile. With a tip at height 100, an entry at height 98
// on its chain has the ancestor at 99 as its child and gets 3 confirmations; a rival block at 98
// is not that ancestor's parent and gets -1.
JsonValue BlockHeaderInfoToJSON(const CBlockIndex& tip, const CBlockIndex& entry, const uint256& pow_limit)
{
    // The entry is on the tip's chain exactly when the tip's ancestor one above it is its child.
    const CBlockIndex* next{tip.GetAncestor(entry.nHeight + 1)};
    int64_t confirmations;
    if (next && next->pprev == &entry) {
        // Both the entry's own block and the tip count, hence the added one. The height is widened
        // to 64 bits first, so the sum is not formed in int.
        confirmations = int64_t{tip.nHeight} - entry.nHeight + 1;
    } else {
        // The ancestor found belongs to the tip's chain but not to this entry. It has to be
        // dropped, or a stale block would be shown with a "nextblockhash" that does not build on
        // it.
        next = nullptr;
        // The tip has no ancestor above itself, so the test above cannot recognise it and it is
        // matched by address instead: one confirmation. Any other entry that gets here is off the
        // tip's chain.
        confirmations = &entry == &tip ? 1 : -1;
    }

    JsonValue result{JsonValue::Object};
    // The reservation matches the largest object built here: fourteen members up to "nTx", then
    // "txcount" and "header_version", eight members for a v2 header and the two neighbour hashes,
    // 26 together. Raise the constant when a member is added.
    result.ReserveElements(HEADER_JSON_MEMBERS);
    result.AppendMember("hash", entry.GetBlockHash().GetHex());
    result.AppendMember("confirmations", confirmations);
    result.AppendMember("height", entry.nHeight);
    result.AppendMember("version", entry.nVersion);
    // The version is a signed number, so it is converted to unsigned before its bits are printed.
    // A version of -1 appears as -1 in "version" and as "ffffffff" here.
    result.AppendMember("versionHex", BlockchainHex8(uint32_t(entry.nVersion)));
    result.AppendMember("merkleroot", entry.hashMerkleRoot.GetHex());
    result.AppendMember("time", entry.nTime);
    result.AppendMember("mediantime", entry.GetMedianPastTime());
    result.AppendMember("nonce", entry.nNonce);
    result.AppendMember("bits", BlockchainHex8(entry.nBits));
    result.AppendMember("target", GetTarget(entry, pow_limit).GetHex());
    result.AppendMember("difficulty", DifficultyFromBits(entry));
    result.AppendMember("chainwork", entry.nChainWork.GetHex());
    result.AppendMember("nTx", entry.nTx);
    // A count of zero means that the block's transactions have not been seen, since a valid block
    // has at least its coinbase. The count then comes from the v2 header, which commits to it; for
    // other headers nothing is known and "txcount" is left out, while "nTx" still shows 0.
    if (entry.nTx != 0) {
        result.AppendMember("txcount", entry.nTx);
    } else if (entry.is_v2) {
        result.AppendMember("txcount", entry.txcount);
    }
    result.AppendMember("header_version", entry.is_v2 ? 2 : 0);
    // These fields have a meaning only in a v2 header, so they are omitted otherwise instead of
    // being shown as zeros. The condition must stay in step with the members documented as
    // optional in BlockHeaderMemberDocs.
    if (entry.is_v2) {
        result.AppendMember("nonce2", Uint32WireHex(entry.nonce2));
        result.AppendMember("nonce3", Uint32WireHex(entry.nonce3));
        result.AppendMember("extranonce", EncodeHex(entry.extranonce));
        result.AppendMember("time_offset", entry.time_offset);
        result.AppendMember("header_flags", entry.header_flags);
        result.AppendMember("xor_key_mask_clear_bits", entry.xor_key_mask_clear_bits);
        result.AppendMember("xor_key", EncodeHex(entry.xor_key));
        result.AppendMember("mm_rhs", EncodeHex(std::span<const uint8_t>{entry.mm_rhs.data(), entry.mm_rhs.size()}));
    }
    // The genesis entry has no parent, so the member is absent there. In the same way
    // "nextblockhash" is absent for the tip and for entries off its chain.
    if (entry.pprev) result.AppendMember("previousblockhash", entry.pprev->GetBlockHash().GetHex());
    if (next) result.AppendMember("nextblockhash", next->GetBlockHash().GetHex());
    return result;
}

// ---- Block data availability and prune height ------------------------------------------------------------------

void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& entry, bool undo)
{
    // Chooses which status bit is needed. The function returns silently if it is set and otherwise
    // throws one of four messages, so that a client can tell data that was pruned from data that
    // was not there. The callers here hold cs_main around the call, because the status changes
    // while blocks arrive or are pruned.
    const uint32_t needed{undo ? uint32_t{BLOCK_HAVE_UNDO} : uint32_t{BLOCK_HAVE_DATA}};
    if (entry.nStatus & needed) return;
    // Whether the data was pruned is judged by the block data, also when the undo data is asked for.
    if (blockman.IsBlockDataPruned(entry)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                               std::string{undo ? "Undo data" : "Block"} + " not available (pruned data)");
    }
    throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                           undo ? "Undo data not available" : "Block not available (not fully downloaded)");
}

// ---- Deployment information -------------------------------------------------------------------------------------

void AddBuriedDeploymentEntry(const CBlockIndex& entry, JsonValue& deployments, const Consensus::Params& params,
                              Consensus::BuriedDeployment dep)
{
    // A buried deployment is described by a fixed activation height, so no signalling history is
    // needed. "active" speaks of the block after the entry: with an activation height of 500, the
    // entry at 499 already shows true and the one at 498 shows false.
    const int32_t height{params.DeploymentHeight(dep)};
    if (height == std::numeric_limits<int32_t>::max()) return; // not defined on this network
    JsonValue object{JsonValue::Object};
    object.AppendMember("type", "buried");
    // The rules apply to the block after the entry.
    object.AppendMember("active", int64_t{entry.nHeight} + 1 >= height);
    object.AppendMember("height", height);
    deployments.AppendMember(BuriedDeploymentName(dep), std::move(object));
}

// Describes one signalled deployment as seen from an entry. Two states are looked up: the one at
// the parent governs the entry itself and is shown as "status", and the one at the entry governs
// its successor and is shown as "status_next". Nothing is appended for a null entry or for a
// deployment that is switched off on this network, so a client must expect the name to be missing.
void AddVersionBitsDeploymentEntry(const CBlockIndex* entry, JsonValue& deployments, const Consensus::Params& params,
                                   DeploymentStateCache& cache, Consensus::DeploymentIndex dep)
{
    const Consensus::VersionBitsDeployment& deployment{params.Deployment(dep)};
    if (!entry || deployment.nStartTime == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return;

    // The state of the entry itself is the one at its parent; the entry's own result applies to the next block.
    const DeploymentState current{cache.GetState(entry->pprev, params, dep)};
    const DeploymentState next{cache.GetState(entry, params, dep)};
    // The bit is being counted or still shown in these two states. The flag is taken from the
    // entry's own state, not from the next one, so that "bit", "statistics" and "signalling"
    // appear or disappear together with the "status" in the same object.
    const bool signalling_phase{current == DeploymentState::STARTED || current == DeploymentState::LOCKED_IN};

    JsonValue bip9{JsonValue::Object};
    if (signalling_phase) bip9.AppendMember("bit", deployment.bit);
    bip9.AppendMember("start_time", deployment.nStartTime);
    bip9.AppendMember("timeout", deployment.nTimeout);
    bip9.AppendMember("min_activation_height", deployment.min_activation_height);
    // The largest-height value serves as a marker for having no limit. It is omitted instead of
    // being printed, so a client does not mistake it for a real height.
    if (deployment.max_activation_height != Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) {
        bip9.AppendMember("max_activation_height", deployment.max_activation_height);
    }
    bip9.AppendMember("status", DeploymentStateName(current));
    bip9.AppendMember("since", cache.GetStateSinceHeight(entry->pprev, params, dep));
    bip9.AppendMember("status_next", DeploymentStateName(next));
    if (signalling_phase) {
        std::vector<bool> signals;
        // The same call fills the numeric counts and the per-block marks, so the two describe the
        // same stretch of blocks and cannot disagree.
        const DeploymentSignalStats stats{DeploymentSignalStatistics(entry, params, dep, &signals)};
        JsonValue statistics{JsonValue::Object};
        statistics.AppendMember("period", stats.period);
        // The elapsed count includes the entry itself, hence the added one. At height 100 with 5
        // blocks elapsed the period began at 96, as blocks 96 to 100 are five blocks.
        statistics.AppendMember("period_start", int64_t{entry->nHeight} - stats.elapsed + 1);
        statistics.AppendMember("elapsed", stats.elapsed);
        statistics.AppendMember("count", stats.count);
        // Once locked in, the outcome is settled, so the threshold and whether it can still be
        // reached say nothing more and are left out. The counts remain, as blocks may go on
        // signalling.
        if (current != DeploymentState::LOCKED_IN) {
            statistics.AppendMember("threshold", stats.threshold);
            statistics.AppendMember("possible", stats.possible);
        }
        bip9.AppendMember("statistics", std::move(statistics));
        std::string marks;
        marks.reserve(signals.size());
        // One character stands for each block the statistics cover: the signals true, false, true
        // become "#-#".
        for (const bool signalled : signals) marks.push_back(signalled ? '#' : '-');
        bip9.AppendMember("signalling", std::move(marks));
    }

    JsonValue object{JsonValue::Object};
    object.AppendMember("type", "bip9");
    // The outer members look at the next block, unlike "status" inside the inner object. For the
    // last block before activation, "status" is still "locked_in" while "active" is true and
    // "height" is the entry's height plus one.
    if (next == DeploymentState::ACTIVE) {
        const int64_t height{cache.GetStateSinceHeight(entry, params, dep)};
        object.AppendMember("height", height);
        if (deployment.active_duration != Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) {
            // The last height is inclusive, hence the subtraction: rules that start at 1000 and
            // last 500 blocks end with block 1499. A deployment without a duration has no end and
            // gets no such member.
            object.AppendMember("height_end", height + deployment.active_duration - 1);
        }
    }
    object.AppendMember("active", next == DeploymentState::ACTIVE);
    object.AppendMember("bip9", std::move(bip9));
    deployments.AppendMember(DeploymentName(dep), std::move(object));
}

// Collects the deployments in a fixed order: buried ones, signalled ones, then the reduced-data
// rules. The two helpers may each add nothing, so the number of members differs between networks.
// A new deployment has to be added to the matching list here to show up in getdeploymentinfo.
JsonValue DeploymentsForBlock(const CBlockIndex& entry, const Consensus::Params& params, DeploymentStateCache& cache)
{
    JsonValue deployments{JsonValue::Object};
    for (const Consensus::BuriedDeployment dep :
         {Consensus::BuriedDeployment::Bip34, Consensus::BuriedDeployment::Bip66, Consensus::BuriedDeployment::Bip65,
          Consensus::BuriedDeployment::Csv, Consensus::BuriedDeployment::Segwit}) {
        AddBuriedDeploymentEntry(entry, deployments, params, dep);
    }
    for (const Consensus::DeploymentIndex dep : {Consensus::DeploymentIndex::TestDummy, Consensus::DeploymentIndex::Taproot}) {
        AddVersionBitsDeploymentEntry(&entry, deployments, params, cache, dep);
    }
    // The reduced-data rules hold on every network from the first block; they have no height of their own.
    JsonValue reduced_data{JsonValue::Object};
    reduced_data.AppendMember("type", "flagday");
    reduced_data.AppendMember("active", true);
    deployments.AppendMember("reduced_data", std::move(reduced_data));
    return deployments;
}

// Supplies the network's parameters and the manager's own deployment cache. That cache is shared
// state, and getdeploymentinfo calls this with cs_main held; another caller should do the same.
// The other overload takes both explicitly, for use with a separate cache.
JsonValue DeploymentsForBlock(const CBlockIndex& entry, ChainstateManager& chainman)
{
    return DeploymentsForBlock(entry, chainman.GetConsensus(), chainman.m_deployment_cache);
}

// Documents one deployment object. The list is a function-local static, built once on first use
// and handed out by reference, so callers must not expect a fresh copy. The optional marks mirror
// the conditions in AddVersionBitsDeploymentEntry: when a member there becomes conditional, its
// entry here has to change as well.
const std::vector<RPCResult>& DeploymentResultDoc()
{
    using Kind = RPCResult::Kind;
    static const std::vector<RPCResult> doc{
        {Kind::String, "type", "one of \"buried\", \"bip9\", \"flagday\""},
        {Kind::Number, "height", /*optional=*/true,
         "height of the first block which enforces the rules (only for \"buried\" and \"flagday\" types, or \"bip9\" "
         "type with \"active\" status; for \"flagday\" this is the BLAKE2b hardfork height)"},
        {Kind::Number, "height_end", /*optional=*/true,
         "height of the last block which enforces the rules (only for \"bip9\" type with \"active\" status and "
         "temporary deployments)"},
        {Kind::Bool, "active",
         "true if the rules are enforced for the mempool and the next block (the mempool applies the RDTS rules "
         "regardless of this flag)"},
        {Kind::Object, "bip9", /*optional=*/true, "status of bip9 softforks (only for \"bip9\" type)",
         {
             {Kind::Number, "bit", /*optional=*/true,
              "the bit (0-28) in the block version field used to signal this softfork (only for \"started\" and "
              "\"locked_in\" status)"},
             {Kind::NumberTime, "start_time", "the minimum median time past of a block at which the bit gains its meaning"},
             {Kind::NumberTime, "timeout",
              "the median time past of a block at which the deployment is considered failed if not yet locked in"},
             {Kind::Number, "min_activation_height", "minimum height of blocks for which the rules may be enforced"},
             {Kind::Number, "max_activation_height", /*optional=*/true,
              "height at which the deployment will unconditionally activate (absent for miner-vetoable deployments)"},
             {Kind::String, "status",
              "status of deployment at specified block (one of \"defined\", \"started\", \"locked_in\", \"active\", "
              "\"failed\", \"expired\")"},
             {Kind::Number, "since", "height of the first block to which the status applies"},
             {Kind::String, "status_next", "status of deployment at the next block"},
             {Kind::Object, "statistics", /*optional=*/true,
              "numeric statistics about signalling for a softfork (only for \"started\" and \"locked_in\" status)",
              {
                  {Kind::Number, "period", "the length in blocks of the signalling period"},
                  {Kind::Number, "period_start", "height of the first block of this signalling period"},
                  {Kind::Number, "threshold", /*optional=*/true,
                   "the number of blocks with the version bit set required to activate the feature (only for "
                   "\"started\" status)"},
                  {Kind::Number, "elapsed", "the number of blocks elapsed since the beginning of the current period"},
                  {Kind::Number, "count", "the number of blocks with the version bit set in the current period"},
                  {Kind::Bool, "possible", /*optional=*/true,
                   "returns false if there are not enough blocks left in this period to pass activation threshold "
                   "(only for \"started\" status)"},
              }},
             {Kind::String, "signalling", /*optional=*/true,
              "indicates blocks that signalled with a # and blocks that did not with a -"},
         }},
    };
    return doc;
}

// Documents one element of the "chainstates" array in getchainstates. It is kept apart from the
// command so that the member list can be reused, and like the other shared documents it is built
// once and returned by reference.
const std::vector<RPCResult>& ChainstateResultDoc()
{
    using Kind = RPCResult::Kind;
    static const std::vector<RPCResult> doc{
        {Kind::Number, "blocks", "number of blocks in this chainstate"},
        {Kind::StringHex, "bestblockhash", "blockhash of the tip"},
        {Kind::StringHex, "bits", "nBits: compact representation of the block difficulty target"},
        {Kind::StringHex, "target", "The difficulty target"},
        {Kind::Number, "difficulty", "difficulty of the tip"},
        {Kind::Number, "verificationprogress", "progress towards the network tip"},
        {Kind::StringHex, "snapshot_blockhash", /*optional=*/true,
         "the base block of the snapshot this chainstate is based on, if any"},
        {Kind::Number, "coins_db_cache_bytes", "size of the coinsdb cache"},
        {Kind::Number, "coins_tip_cache_bytes", "size of the coinstip cache"},
        {Kind::Bool, "validated",
         "whether the chainstate is fully validated. True if all blocks in the chainstate were validated, false if "
         "the chain is based on a snapshot and the snapshot has not yet been validated."},
    };
    return doc;
}

// ---- Shared result documents and statistics ------------------------------------------------------------------------

const RPCResult& BlockVinPrevoutResultDoc()
{
    using Kind = RPCResult::Kind;
    // Describes the inputs that carry a "prevout", the part that getblock adds at verbosity 3. The
    // elision entry stands for the members already described at the lower verbosity, which keeps
    // the help short.
    static const RPCResult doc{
        Kind::Array, "vin", "",
        {
            {Kind::Object, "", "",
             {
                 {Kind::Elision, "", "The same output as verbosity = 2"},
                 {Kind::Object, "prevout", "(Only if undo information is available)",
                  {
                      {Kind::Bool, "generated", "Coinbase or not"},
                      {Kind::Number, "height", "The height of the prevout"},
                      {Kind::StringAmount, "value", std::string{"The value in "} + CURRENCY_UNIT},
                      {Kind::Object, "scriptPubKey", "", ScriptPubKeyResultDoc()},
                  }},
             }},
        }};
    return doc;
}

// The names are compared exactly, so a different case such as "MuHash" is refused. The error
// repeats the text the client sent, which makes a misspelt name easy to spot.
CoinStatsHashKind ParseCoinStatsHashKind(std::string_view text)
{
    if (text == "hash_serialized_3") return CoinStatsHashKind::Serialized;
    if (text == "muhash") return CoinStatsHashKind::MuHash;
    if (text == "none") return CoinStatsHashKind::None;
    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                           textformat::format("'%s' is not a valid hash_type", std::string{text}));
}

// Sorts the caller's vector in place, so its former order is lost. An odd count gives the middle
// value: 5, 1, 3 yields 3. An even count gives the mean of the two middle ones, cut toward zero:
// 1, 2, 4, 9 yields 3, and 1, 2 yields 1. An empty vector yields 0, which the caller cannot tell
// from a true median of 0.
int64_t TruncatedMedian(std::vector<int64_t>& values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n{values.size()};
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Finds the fee rates at the 10th, 25th, 50th, 75th and 90th percentile of weight, not of
// transaction count. Take the rates 1, 5 and 10 with weights 100, 300 and 600: of a total of 1000
// the thresholds are 100, 250, 500, 750 and 900, the running weights are 100, 400 and 1000, and
// the results are 1, 5, 10, 10, 10. The scores are sorted in place.
void FeeratePercentilesByWeight(std::array<CAmount, FEERATE_PERCENTILE_COUNT>& results,
                                std::vector<FeeRateWeight>& scores, int64_t total_weight)
{
    // Without scores the results are not touched, so they keep what the caller put there; the
    // caller has to initialise them. The return also protects the last line, which reads the final
    // score.
    if (scores.empty()) return;
    std::sort(scores.begin(), scores.end());
    const double weight{double(total_weight)};
    const std::array<double, FEERATE_PERCENTILE_COUNT> thresholds{
        weight / 10.0, weight * 0.25, weight * 0.5, (weight * 3.0) * 0.25, (weight * 9.0) / 10.0};
    int64_t running_weight{0};
    size_t next{0};
    for (const auto& [fee_rate, tx_weight] : scores) {
        running_weight += tx_weight;
        // This is a loop and not a single test, because one heavy transaction can carry the
        // running weight across several thresholds at once. Reaching a threshold exactly counts as
        // crossing it.
        while (next < FEERATE_PERCENTILE_COUNT && double(running_weight) >= thresholds[next]) {
            results[next] = fee_rate;
            ++next;
        }
    }
    // A total above the sum of the weights leaves the upper percentiles to the highest fee rate.
    for (; next < FEERATE_PERCENTILE_COUNT; ++next) results[next] = scores.back().first;
}

// ---- Chain status commands -----------------------------------------------------------------------------------------

namespace {

/** The examples text of a command without arguments. */
std::string BlockchainNoArgExamples(const std::string& method)
{
    return RpcExampleCli(method, "") + RpcExampleCurl(method, "");
}

/** The height of the most-work header, -1 when there is none. Requires cs_main. */
int64_t BestHeaderHeight(const ChainstateManager& chainman)
{
    return chainman.m_best_header ? chainman.m_best_header->nHeight : -1;
}

} // namespace

// Reports the height of the active chain, which holds fully validated blocks. During a sync this
// can be far below the "headers" value of getblockchaininfo, which follows the best header. The
// guard covers the return expression, so the height is read under cs_main.
RPCHelpMan getblockcount()
{
    return RPCHelpMan{
        "getblockcount",
        "\nReturns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n",
        {},
        RPCResult{RPCResult::Kind::Number, "", "The current block count"},
        BlockchainNoArgExamples("getblockcount"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            return chainman.ActiveChain().Height();
        },
    };
}

// The hash is turned into text while cs_main is still held, so it belongs to the block that was
// the tip at that moment. Another block may become the tip before the client reads the answer.
RPCHelpMan getbestblockhash()
{
    return RPCHelpMan{
        "getbestblockhash",
        "\nReturns the hash of the best (tip) block in the most-work fully-validated chain.\n",
        {},
        RPCResult{RPCResult::Kind::StringHex, "", "the block hash, hex-encoded"},
        BlockchainNoArgExamples("getbestblockhash"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            return chainman.ActiveChain().Tip()->GetBlockHash().GetHex();
        },
    };
}

// The number comes from the tip's compact bits through DifficultyFromBits, the same helper that
// header objects and getblockchaininfo use, so the commands agree for the same block. A missing
// tip is raised as an internal error of this call instead of being dereferenced.
RPCHelpMan getdifficulty()
{
    return RPCHelpMan{
        "getdifficulty",
        "\nReturns the proof-of-work difficulty as a multiple of the minimum difficulty.\n",
        {},
        RPCResult{RPCResult::Kind::Number, "", "the proof-of-work difficulty as a multiple of the minimum difficulty."},
        BlockchainNoArgExamples("getdifficulty"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            return DifficultyFromBits(*CHECK_NONFATAL(chainman.ActiveChain().Tip()));
        },
    };
}

RPCHelpMan getblockchaininfo()
{
    using Kind = RPCResult::Kind;
    // The shape of the warnings member depends on whether the deprecated form is enabled. The same
    // setting is passed to GetMessagesForRpc in the handler, and both uses must stay alike so that
    // the answer fits the documented result.
    const RPCResult warnings_doc{WarningsResultDoc(DeprecatedRPCEnabled("warnings"))};
    return RPCHelpMan{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.\n",
        {},
        RPCResult{
            Kind::Object, "", "",
            {
                {Kind::String, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                {Kind::Number, "blocks", "the height of the most-work fully-validated chain. The genesis block has height 0"},
                // A cap from 2^63 on is answered as a string, which a number's shape check would refuse.
                {Kind::Number, "flexcap", "current flex block-weight cap (string when larger than signed 64-bit)", {},
                 /*skip_shape_check=*/true},
                {Kind::Number, "headers", "the current number of headers we have validated"},
                {Kind::String, "bestblockhash", "the hash of the currently best block"},
                {Kind::StringHex, "bits", "nBits: compact representation of the block difficulty target"},
                {Kind::StringHex, "target", "The difficulty target"},
                {Kind::Number, "difficulty", "the current difficulty"},
                {Kind::NumberTime, "time", std::string{"The block time expressed in "} + server_options::UNIX_EPOCH_TIME},
                {Kind::NumberTime, "mediantime", std::string{"The median block time expressed in "} + server_options::UNIX_EPOCH_TIME},
                {Kind::Number, "verificationprogress", "estimate of verification progress [0..1]"},
                {Kind::Bool, "initialblockdownload",
                 "(debug information) estimate of whether this node is in Initial Block Download mode"},
                {Kind::StringHex, "chainwork", "total amount of work in active chain, in hexadecimal"},
                {Kind::Number, "size_on_disk", "the estimated size of the block and undo files on disk"},
                {Kind::Bool, "pruned", "if the blocks are subject to pruning"},
                {Kind::Number, "pruneheight", /*optional=*/true,
                 "height of the last block pruned, plus one (only present if pruning is enabled)"},
                {Kind::Bool, "automatic_pruning", /*optional=*/true,
                 "whether automatic pruning is enabled (only present if pruning is enabled)"},
                {Kind::Number, "prune_target_size", /*optional=*/true,
                 "the target size used by pruning (only present if automatic pruning is enabled)"},
                {Kind::StringHex, "signet_challenge", /*optional=*/true,
                 "the block challenge (aka. block script), in hexadecimal (only present if the current network is a "
                 "signet)"},
                warnings_doc,
            }},
        BlockchainNoArgExamples("getblockchaininfo"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Held until the whole object is built, so that every member describes the same tip.
            std::lock_guard lock{cs_main};
            Chainstate& active_chainstate{chainman.CurrentChainstate()};
            // The tip is checked once and then used by reference for the rest of the object.
            // Reading it again for each member would be needless, and the lock makes sure it does
            // not change in between.
            const CBlockIndex& tip{*CHECK_NONFATAL(active_chainstate.m_chain.Tip())};
            const CChainParams& chainparams{chainman.GetParams()};
            const node::BlockManager& blockman{active_chainstate.m_blockman};

            JsonValue result{JsonValue::Object};
            result.AppendMember("chain", ChainTypeName(chainparams.GetNetworkType()));
            result.AppendMember("blocks", tip.nHeight);
            const uint64_t flexcap{tip.m_flex_state.cap};
            // A JSON-RPC client commonly reads integers as signed 64-bit. A cap of
            // 9223372036854775807 is still sent as a number, while 9223372036854775808 is sent as
            // the string "9223372036854775808". Clients therefore have to accept both types for
            // this member.
            if (flexcap > uint64_t(std::numeric_limits<int64_t>::max())) {
                result.AppendMember("flexcap", textformat::format("%llu", static_cast<unsigned long long>(flexcap)));
            } else {
                result.AppendMember("flexcap", flexcap);
            }
            result.AppendMember("headers", BestHeaderHeight(chainman));
            AppendTipWorkMembers(result, tip, chainparams.GetConsensus().nProofOfWorkLimit);
            result.AppendMember("time", tip.nTime);
            result.AppendMember("mediantime", tip.GetMedianPastTime());
            result.AppendMember("verificationprogress", chainman.GuessVerificationProgress(&tip));
            result.AppendMember("initialblockdownload", chainman.InInitialSync());
            result.AppendMember("chainwork", tip.nChainWork.GetHex());
            result.AppendMember("size_on_disk", blockman.TotalFileBytes());
            result.AppendMember("pruned", blockman.IsPruneMode());
            if (blockman.IsPruneMode()) {
                // The lookup gives the last pruned height, or nothing if no block has been pruned
                // yet. The member names the first height after it: 999 becomes 1000, and nothing
                // becomes 0. It is widened before the addition.
                const std::optional<int> prune_height{GetPruneHeight(blockman, active_chainstate.m_chain)};
                result.AppendMember("pruneheight", prune_height ? int64_t{*prune_height} + 1 : int64_t{0});
                // The largest 64-bit target is a marker that no size was set, which means that
                // pruning happens on request. It is reported as "automatic_pruning" false, and the
                // marker itself is not shown as a size.
                const bool automatic{blockman.GetPruneTarget() != std::numeric_limits<uint64_t>::max()};
                result.AppendMember("automatic_pruning", automatic);
                if (automatic) result.AppendMember("prune_target_size", blockman.GetPruneTarget());
            }
            if (chainparams.GetNetworkType() == NetworkType::Signet) {
                result.AppendMember("signet_challenge", EncodeHex(chainparams.GetConsensus().signetChallenge));
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            node::Warnings& warnings{*CHECK_NONFATAL(node.warnings)};
            const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
            // The stall warning is refreshed from the age of the tip before the messages are read.
            // In the reverse order the answer would show the warning as it stood at an earlier
            // update. The age is negative when the tip's time lies ahead of this node's clock.
            node::UpdateStallWarning(warnings, now - tip.BlockTime());
            result.AppendMember("warnings", warnings.GetMessagesForRpc(DeprecatedRPCEnabled("warnings")));
            return result;
        },
    };
}

// ---- Chain tips and chainstates ------------------------------------------------------------------------------------

namespace {

/** Tips in answer order: higher first, equal heights by entry identity. */
struct ChainTipOrder {
    // This order decides both the sequence of the answer and which tips count as equal in the set.
    // Without the second comparison two tips at the same height would be equivalent, and the set
    // would silently drop one. std::less is used since the built-in comparison gives no guaranteed
    // order for unrelated pointers. Tips of equal height may thus come in a different order after
    // a restart.
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const
    {
        if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
        return std::less<const CBlockIndex*>{}(a, b);
    }
};

/** How far a tip's branch was validated; the first rule that holds wins. */
const char* ChainTipStatus(const CHeightChain& chain, const CBlockIndex& tip)
{
    // The order of the tests matters. The active chain is asked first, and a failed branch is
    // "invalid" even if some of its blocks were never downloaded. The missing transaction count of
    // the chain shows that data is lacking somewhere on the branch.
    if (chain.Contains(&tip)) return "active";
    if (tip.nStatus & BLOCK_FAILED_MASK) return "invalid";
    if (!tip.HaveNumChainTxs()) return "headers-only";
    // The validity level is a number kept in the low bits of the status, not a set of flags, so it
    // is masked out and compared by size. The highest level has to be tested first, because a
    // block that reached it also meets the lower test.
    const uint32_t level{tip.nStatus & BLOCK_VALID_MASK};
    if (level >= BLOCK_VALID_SCRIPTS) return "valid-fork";
    if (level >= BLOCK_VALID_TREE) return "valid-headers";
    return "unknown";
}

} // namespace

// Finds the ends of all known branches by going once through the block index. Suppose the active
// chain runs to 100 and a branch of two blocks, 99b and 100b, leaves it at 98. The entries off the
// chain are 99b and 100b and their parents are 98 and 99b, so 100b is the one nobody builds on.
// The answer lists the active tip and 100b, the latter with "branchlen" 2.
RPCHelpMan getchaintips()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "getchaintips",
        "Return information about all known tips in the block tree, including the main chain as well as orphaned "
        "branches.\n",
        {},
        RPCResult{
            Kind::Array, "", "",
            {{Kind::Object, "", "",
              {
                  {Kind::Number, "height", "height of the chain tip"},
                  {Kind::StringHex, "hash", "block hash of the tip"},
                  {Kind::Number, "branchlen",
                   "zero for main chain, otherwise length of branch connecting the tip to the main chain"},
                  {Kind::String, "status",
                   "status of the chain, \"active\" for the main chain\n"
                   "Possible values for status:\n"
                   "1.  \"invalid\"               This branch contains at least one invalid block\n"
                   "2.  \"headers-only\"          Not all blocks for this branch are available, but the headers are valid\n"
                   "3.  \"valid-headers\"         All blocks are available for this branch, but they were never fully "
                   "validated\n"
                   "4.  \"valid-fork\"            This branch is not part of the active chain, but is fully validated\n"
                   "5.  \"active\"                This is the tip of the active main chain, which is certainly valid"},
              }}}},
        BlockchainNoArgExamples("getchaintips"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            const CHeightChain& chain{chainman.CurrentChainstate().m_chain};

            // A tip is an entry off the active chain that no other such entry builds on, or the active tip.
            std::set<const CBlockIndex*> orphans;
            std::set<const CBlockIndex*> prevs;
            for (const auto& [hash, entry] : chainman.m_blockman.m_block_index) {
                if (chain.Contains(&entry)) continue;
                orphans.insert(&entry);
                // The parent may itself lie on the active chain, where a branch starts. That does
                // no harm, as the loop below looks up only entries that are off the chain.
                prevs.insert(entry.pprev);
            }
            std::set<const CBlockIndex*, ChainTipOrder> tips;
            for (const CBlockIndex* orphan : orphans) {
                // The erase doubles as a lookup: it returns 0 when no other entry named this one
                // as its parent. Removing the found element is fine, since each entry off the
                // chain is looked up once.
                if (prevs.erase(orphan) == 0) tips.insert(orphan);
            }
            // The loop over the index skipped all entries of the active chain, so its tip has to
            // be added by hand. It is present even when there are no branches at all.
            tips.insert(CHECK_NONFATAL(chain.Tip()));

            JsonValue result{JsonValue::Array};
            result.ReserveElements(tips.size());
            for (const CBlockIndex* tip : tips) {
                JsonValue object{JsonValue::Object};
                object.AppendMember("height", tip->nHeight);
                object.AppendMember("hash", tip->GetBlockHash().GetHex());
                // The fork point is the last block the tip shares with the active chain. For the
                // active tip it is the tip itself, so the length comes out as 0 without a special
                // case. Two blocks without a common ancestor would be an inconsistency in the
                // index and raise an internal error.
                const CBlockIndex& fork{*CHECK_NONFATAL(chain.FindForkWith(tip))};
                object.AppendMember("branchlen", int64_t{tip->nHeight} - fork.nHeight);
                object.AppendMember("status", ChainTipStatus(chain, *tip));
                result.AppendElement(std::move(object));
            }
            return result;
        },
    };
}

// Describes each chainstate the manager holds. While a snapshot is being checked there can be more
// than one, which is why the tip's members sit inside each list element, while "headers" is given
// once: the best header does not depend on the chainstate.
RPCHelpMan getchainstates()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "getchainstates",
        "\nReturn information about chainstates.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Number, "headers", "the number of headers seen so far"},
                      {Kind::Array, "chainstates",
                       "list of the chainstates ordered by work, with the most-work (active) chainstate last",
                       {{Kind::Object, "", "", ChainstateResultDoc()}}},
                  }},
        BlockchainNoArgExamples("getchainstates"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            std::lock_guard lock{cs_main};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const uint256& pow_limit{chainman.GetConsensus().nProofOfWorkLimit};
            const std::vector<Chainstate*> chainstates{chainman.GetAll()};

            JsonValue list{JsonValue::Array};
            for (const Chainstate* chainstate : chainstates) {
                // A lone snapshot chainstate is the only chain left: its snapshot was validated.
                const bool validated{!chainstate->m_from_snapshot_blockhash || chainstates.size() == 1};
                JsonValue object{JsonValue::Object};
                if (const CBlockIndex* tip{chainstate->m_chain.Tip()}) {
                    object.AppendMember("blocks", chainstate->m_chain.Height());
                    AppendTipWorkMembers(object, *tip, pow_limit);
                    object.AppendMember("verificationprogress", chainman.GuessVerificationProgress(tip));
                    object.AppendMember("coins_db_cache_bytes", uint64_t{chainstate->m_db_cache_bytes});
                    object.AppendMember("coins_tip_cache_bytes", uint64_t{chainstate->m_tip_cache_bytes});
                    if (chainstate->m_from_snapshot_blockhash) {
                        // Marks a chainstate that began from a loaded UTXO snapshot. For one built
                        // from genesis the member is absent, so its presence alone tells the two
                        // kinds apart.
                        object.AppendMember("snapshot_blockhash", chainstate->m_from_snapshot_blockhash->ToString());
                    }
                    object.AppendMember("validated", validated);
                }
                list.AppendElement(std::move(object));
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("headers", BestHeaderHeight(chainman));
            result.AppendMember("chainstates", std::move(list));
            return result;
        },
    };
}

// ---- Deployment information -----------------------------------------------------------------------------------

RPCHelpMan getdeploymentinfo()
{
    using Kind = RPCResult::Kind;
    // Answers for the tip or for a block the client names. An old block's hash shows the states as
    // they were at that point, because they are computed from the entry and its ancestors and not
    // from the present tip.
    return RPCHelpMan{
        "getdeploymentinfo",
        "Returns an object containing various state info regarding deployments of consensus changes.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Default{"hash of current chain tip"},
             "The block hash at which to query deployment state"},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::String, "hash", "requested block hash (or tip)"},
                      {Kind::Number, "height", "requested block height (or tip)"},
                      {Kind::ObjectDynamic, "deployments", "",
                       {{Kind::Object, "xxxx", "name of the deployment", DeploymentResultDoc()}}},
                  }},
        BlockchainNoArgExamples("getdeploymentinfo"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Held to the end: the entry, its ancestors and the deployment states are read as one picture.
            std::lock_guard lock{cs_main};
            const Chainstate& active_chainstate{chainman.CurrentChainstate()};
            // The default is a help text only: an absent or null argument means the tip.
            const JsonValue& hash_arg{request.params[0]};
            const CBlockIndex* entry;
            if (hash_arg.IsNull()) {
                entry = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            } else {
                // Any known header will do: off the active chain, without data or even invalid.
                entry = chainman.m_blockman.LookupBlockIndex(ParseHash256Param(hash_arg, "blockhash"));
                if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
            }
            // The hash and the height are echoed from the entry that was used. A client that gave
            // no argument learns in this way which tip the states belong to.
            JsonValue result{JsonValue::Object};
            result.AppendMember("hash", entry->GetBlockHash().ToString());
            result.AppendMember("height", entry->nHeight);
            result.AppendMember("deployments", DeploymentsForBlock(*entry, chainman));
            return result;
        },
    };
}

// ---- Prune locks, script threads, validation queue ---------------------------------------------------------------

RPCHelpMan listprunelocks()
{
    using Kind = RPCResult::Kind;
    // Lists the ranges of blocks that are kept from being pruned. A range is an array of one or
    // two heights: [100, 200] ends at block 200, while [100] has no upper end.
    return RPCHelpMan{
        "listprunelocks",
        "\nReturns a list of pruning locks.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Array, "prune_locks", "",
                       {{Kind::Object, "", "",
                         {
                             {Kind::String, "id", "A unique identifier for the lock"},
                             {Kind::String, "desc", "A description of the lock's purpose"},
                             {Kind::ArrayFixed, "height", "Range of blocks prevented from being pruned",
                              {
                                  {Kind::Number, "height_first", "Height of first block that may not be pruned"},
                                  {Kind::Number, "height_last",
                                   "Height of last block that may not be pruned (omitted if unbounded)"},
                              }},
                             {Kind::Bool, "temporary", "Indicates the lock will not remain after a restart of the node"},
                         }}}},
                  }},
        BlockchainNoArgExamples("listprunelocks"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            std::lock_guard lock{cs_main};
            JsonValue locks{JsonValue::Array};
            for (const auto& [id, info] : chainstate.m_blockman.m_prune_locks) {
                JsonValue height{JsonValue::Array};
                height.AppendElement(info.height_first);
                // The largest 64-bit value marks a range without an end. It is left out of the
                // array, so a client has to look at the array's length before reading a second
                // height.
                if (info.height_last != std::numeric_limits<uint64_t>::max()) height.AppendElement(info.height_last);
                JsonValue object{JsonValue::Object};
                object.AppendMember("id", id);
                object.AppendMember("desc", info.desc);
                object.AppendMember("height", std::move(height));
                object.AppendMember("temporary", info.temporary);
                locks.AppendElement(std::move(object));
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("prune_locks", std::move(locks));
            return result;
        },
    };
}

// Reports how many threads check scripts. The added one stands for the validating thread, which
// does the work itself even without helpers: three workers give 4, and none, or a cleared flag,
// gives 1 with "enabled" false. "enabled" therefore needs both the flag and at least one worker.
RPCHelpMan scriptthreadsinfo()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "scriptthreadsinfo",
        "\nShow information about the script verification threads.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Bool, "enabled",
                       "true if script verification threads are enabled (see setscriptthreadsenabled)."},
                      {Kind::Number, "num_script_check_threads",
                       "The total number of script verification threads, when enabled."},
                  }},
        BlockchainNoArgExamples("scriptthreadsinfo"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // No lock: the worker list is fixed for the manager's life and the flag is atomic.
            const size_t workers{chainman.m_script_threads_enabled.load() ? chainman.m_check_queue.WorkerCount() : 0};
            JsonValue result{JsonValue::Object};
            result.AppendMember("enabled", workers > 0);
            result.AppendMember("num_script_check_threads", uint64_t{workers} + 1);
            return result;
        },
    };
}

// Blocks the calling RPC thread until the callbacks queued before the call have run, and then
// returns null. It gives a client a fixed point after which the effects of earlier events can be
// observed; events queued later are not waited for.
RPCHelpMan syncwithvalidationinterfacequeue()
{
    return RPCHelpMan{
        "syncwithvalidationinterfacequeue",
        "\nWaits for the validation interface queue to catch up on everything that was there when we entered this "
        "function.\n",
        {},
        RPCResult{RPCResult::Kind::None, "", ""},
        BlockchainNoArgExamples("syncwithvalidationinterfacequeue"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // Waits holding no lock: the callbacks it waits for may take cs_main themselves.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            return JsonValue{};
        },
    };
}

// ---- Block queries: hash by height, header, block, guarded block and undo reads ---------------------------------

namespace {

/** The members of a header object as the header and block commands document them; only the chain-work text
 *  differs between the two. */
std::vector<RPCResult> BlockHeaderMemberDocs(const std::string& chainwork_description)
{
    using Kind = RPCResult::Kind;
    // The members are listed in the order in which BlockHeaderInfoToJSON appends them. getblock
    // relies on this list: it inserts its size members behind the first two entries and searches
    // for the "merkleroot" key, so moving or renaming those entries changes that command's help or
    // breaks its construction.
    const std::string v2_only{" (only present for v2 headers)"};
    return {
        {Kind::StringHex, "hash", "the block hash (same as provided)"},
        {Kind::Number, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
        {Kind::Number, "height", "The block height or index"},
        {Kind::Number, "version", "The block version"},
        {Kind::StringHex, "versionHex", "The block version formatted in hexadecimal"},
        {Kind::StringHex, "merkleroot", "The merkle root"},
        {Kind::NumberTime, "time", std::string{"The block time expressed in "} + server_options::UNIX_EPOCH_TIME},
        {Kind::NumberTime, "mediantime", std::string{"The median block time expressed in "} + server_options::UNIX_EPOCH_TIME},
        {Kind::Number, "nonce", "The nonce"},
        {Kind::StringHex, "bits", "nBits: compact representation of the block difficulty target"},
        {Kind::StringHex, "target", "The difficulty target"},
        {Kind::Number, "difficulty", "The difficulty"},
        {Kind::StringHex, "chainwork", chainwork_description},
        {Kind::Number, "nTx",
         "The number of transactions in the block, or 0 if only the block header is available (DEPRECATED)"},
        {Kind::Number, "txcount", /*optional=*/true,
         "The number of transactions in the block; for entries where only the header has been seen this is the count "
         "committed in the v2 header, and it is omitted when unknown"},
        {Kind::Number, "header_version", "2 for a BLAKE2b v2 header, 0 otherwise"},
        {Kind::StringHex, "nonce2", /*optional=*/true, "The second nonce, in wire byte order" + v2_only},
        {Kind::StringHex, "nonce3", /*optional=*/true, "The third nonce, in wire byte order" + v2_only},
        {Kind::StringHex, "extranonce", /*optional=*/true, "The 128-bit extranonce" + v2_only},
        {Kind::Number, "time_offset", /*optional=*/true,
         "The offset subtracted from the block time on the wire, per header flags bit 2" + v2_only},
        {Kind::Number, "header_flags", /*optional=*/true,
         "The header flags: bits 0-1 ASIC profile, bit 2 time offset in use" + v2_only},
        {Kind::Number, "xor_key_mask_clear_bits", /*optional=*/true,
         "The number of high bits cleared in the proof-of-work XOR mask" + v2_only},
        {Kind::StringHex, "xor_key", /*optional=*/true, "The 128-bit proof-of-work XOR key" + v2_only},
        {Kind::StringHex, "mm_rhs", /*optional=*/true, "The merge-mining hook right-hand side" + v2_only},
        {Kind::StringHex, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"},
        {Kind::StringHex, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
    };
}

/** The example hash of the block commands' help. */
constexpr const char* BLOCK_EXAMPLE_HASH{"\"0000000094d18bf626ebcf34ee1837c8c990531fe805151bb914ff25c8348e2f\""};

/** The entry of the hash, with the active tip as it is now (null for an empty chain); -5 "Block not found" for an
 *  unknown hash. Takes cs_main for the lookup only: entries live as long as the node. */
std::pair<const CBlockIndex*, const CBlockIndex*> LookupBlockAndTip(ChainstateManager& chainman, const uint256& hash)
{
    // The entry and the tip are read under one lock, so the tip is never older than the entry's
    // lookup. Once the lock is released the chain may advance, but confirmations are counted from
    // the returned tip, whose ancestors are fixed. The answer is then slightly out of date but
    // consistent in itself.
    std::lock_guard lock{cs_main};
    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
    return {entry, chainman.CurrentChainstate().m_chain.Tip()};
}

} // namespace

// Reads and deserializes a whole block, or throws. The checks come in two stages: the status flag
// gives a precise reason when the data is known to be absent, and the result of the read covers
// data that vanished or could not be read afterwards. The disk access runs after the lock's scope
// has ended, so a slow disk does not hold up others that need cs_main.
CBlock ReadBlockForRpc(const node::BlockManager& blockman, const CBlockIndex& entry)
{
    CBlock block;
    {
        std::lock_guard lock{cs_main};
        EnsureBlockDataAvailable(blockman, entry, /*undo=*/false);
    }
    // The stored copy may also have been pruned since the availability check.
    CheckBlockRead(blockman.ReadBlockAtIndex(block, entry, /*low_priority=*/false), JSONRPCErrorCode::MiscError,
                   "Block not found on disk");
    return block;
}

// Returns the stored bytes without building a CBlock, for callers that pass them on unchanged, as
// getblock does at verbosity 0. The checks are the same two as in ReadBlockForRpc, so both fail
// with the same messages.
std::vector<std::byte, DefaultInitAllocator<std::byte>> ReadRawBlockForRpc(const node::BlockManager& blockman,
                                                                           const CBlockIndex& entry)
{
    {
        std::lock_guard lock{cs_main};
        EnsureBlockDataAvailable(blockman, entry, /*undo=*/false);
    }
    // Storage not cleared first (the read writes every byte), read in place without a copy.
    std::vector<std::byte, DefaultInitAllocator<std::byte>> raw;
    CheckBlockRead(blockman.ReadRawBlockAtIndex(raw, entry), JSONRPCErrorCode::MiscError, "Block not found on disk");
    return raw;
}

// Returns the coins that the block's transactions spent. The record has one entry for each
// transaction but the coinbase, so a block of five transactions has four entries, and the entry of
// transaction i is at i - 1. For the genesis block the empty record is the correct answer, not a
// failure.
CBlockUndo ReadBlockUndoForRpc(const node::BlockManager& blockman, const CBlockIndex& entry)
{
    CBlockUndo undo;
    // The genesis block spends nothing and never has undo data, also on a pruned node.
    if (entry.nHeight == 0) return undo;
    {
        std::lock_guard lock{cs_main};
        EnsureBlockDataAvailable(blockman, entry, /*undo=*/true);
    }
    // The read reports success as a bool and writes the cause of a failure to the extra result.
    // That cause is passed on to choose the error, so the branch is entered only when the read
    // failed.
    if (node::ReadBackResult read; !blockman.ReadBlockUndo(undo, entry, &read)) {
        CheckBlockRead(read, JSONRPCErrorCode::MiscError, "Can't read undo data from disk");
    }
    return undo;
}

// Resolves an argument that may be a height or a hash. The JSON type decides: a number is a height
// on the active chain, and anything else is parsed as a hash, so the string "100" does not mean
// height 100. A hash may name a block off the active chain; a caller that needs one on it has to
// check for itself. The result is not null.
const CBlockIndex* ParseHashOrHeight(const JsonValue& param, ChainstateManager& chainman)
{
    std::lock_guard lock{cs_main};
    const CHeightChain& active_chain{chainman.CurrentChainstate().m_chain};
    if (param.IsNumber()) {
        const int height{param.AsInt<int>()};
        if (height < 0) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   textformat::format("Target block height %d is negative", height));
        }
        // The tip's height is read once, so the limit that is tested is also the one named in the
        // error. With the tip at 100, height 100 is accepted and 101 is refused; the lock held
        // throughout keeps the lookup below within the chain.
        const int tip_height{active_chain.Height()};
        if (height > tip_height) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   textformat::format("Target block height %d after current tip %d", height, tip_height));
        }
        return active_chain[height];
    }
    const uint256 hash{ParseHash256Param(param, "hash_or_height")};
    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
    return entry;
}

// Extends the header object by the sizes, the weight and the transactions. The tip is passed in by
// the caller so that the confirmations match its own lookup. Depending on the verbosity the "tx"
// array holds ids or full objects, and undo data is read from disk only for the latter. It takes
// cs_main itself for a short check of the status.
JsonValue BlockInfoToJSON(const node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                          const CBlockIndex& entry, TxVerbosity verbosity, uint256 pow_limit)
{
    JsonValue result{BlockHeaderInfoToJSON(tip, entry, pow_limit)};
    // The block is measured twice, without and with its witness data, and the weight is derived
    // from both. By the BIP 141 formula a block of 200 stripped and 250 total bytes weighs 200 * 3
    // + 250 = 850.
    const uint64_t stripped_size{GetSerializedSize(block, TX_PARAMS_NO_WITNESS)};
    const uint64_t total_size{GetSerializedSize(block, TX_PARAMS_WITNESS)};
    const int64_t weight{WeightFromSizes(stripped_size, total_size)};
    result.AppendMember("strippedsize", stripped_size);
    result.AppendMember("size", total_size);
    result.AppendMember("weight", weight);

    JsonValue txs{JsonValue::Array};
    txs.ReserveElements(block.vtx.size());
    if (verbosity == TxVerbosity::SHOW_ID_ONLY) {
        for (const CTransactionRef& tx : block.vtx) txs.AppendElement(tx->GetHash().GetHex());
    } else {
        bool have_undo;
        {
            std::lock_guard lock{cs_main};
            // Missing undo data is not an error here: the transactions are still shown, just
            // without what the spent coins would add, such as the fee. The flag is read under the
            // lock, and the record is read from disk after it has been released.
            have_undo = !blockman.IsBlockDataPruned(entry) && (entry.nStatus & BLOCK_HAVE_UNDO);
        }
        CBlockUndo undo;
        // Once the status promised undo data, a failed read does raise an error. Going on without
        // it would give an answer that looks like that of a block without undo data.
        if (node::ReadBackResult read; have_undo && !blockman.ReadBlockUndo(undo, entry, &read)) {
            CheckBlockRead(read, JSONRPCErrorCode::InternalError, UNDO_READ_FAILED);
        }
        // The coinbase at index 0 spends no coins and has no record, so it gets a null pointer,
        // and the indices are shifted by one for the rest: transaction 3 uses entry 2. The null
        // pointer is also what every transaction gets when there is no undo data.
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            // A record with fewer entries than the block has spending transactions is refused, not read past.
            const CTxUndo* tx_undo{have_undo && i > 0 ? &undo.vtxundo.at(i - 1) : nullptr};
            // Each transaction is held as its text: the answer never holds a tree of the whole block.
            txs.AppendElement(TxToJSONText(*block.vtx[i], uint256{}, /*include_hex=*/true, tx_undo, verbosity));
        }
    }
    result.AppendMember("tx", std::move(txs));
    return result;
}

// Looks up the active chain by height. Heights from 0, the genesis block, up to the tip are
// accepted. The same height can give another hash later if the chain is reorganised.
RPCHelpMan getblockhash()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "getblockhash",
        "\nReturns hash of block in best-block-chain at height provided.\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Optional::NO, "The height index"},
        },
        RPCResult{Kind::StringHex, "", "The block hash"},
        RpcExampleCli("getblockhash", "1000") + RpcExampleCurl("getblockhash", "1000"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            const CHeightChain& chain{chainman.CurrentChainstate().m_chain};
            const int height{self.ArgValue<int>("height")};
            // Both ends are tested under the same lock as the lookup that follows, so the tip
            // cannot move below the height in between, and the entry can be dereferenced directly.
            if (height < 0 || height > chain.Height()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Block height out of range");
            }
            return chain[height]->GetBlockHash().GetHex();
        },
    };
}

// Answers from the block index alone and does not read block files. It therefore works for pruned
// blocks and for those of which only the header is known, unlike getblock.
RPCHelpMan getblockheader()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "getblockheader",
        "\nIf verbose is false, returns a string that is serialized, hex-encoded data for blockheader 'hash'.\n"
        "If verbose is true, returns an Object with information about blockheader <hash>.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The block hash"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{true},
             "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{"for verbose = true", Kind::Object, "", "",
                      BlockHeaderMemberDocs("Expected number of hashes required to produce the current chain")},
            RPCResult{"for verbose=false", Kind::StringHex, "",
                      "A string that is serialized, hex-encoded data for block 'hash'"},
        },
        RpcExampleCli("getblockheader", BLOCK_EXAMPLE_HASH) + RpcExampleCurl("getblockheader", BLOCK_EXAMPLE_HASH),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // The parse errors name "hash", as clients of this command have always seen them.
            const uint256 hash{ParseHash256Param(self.ArgValue<const JsonValue&>("blockhash"), "hash")};
            const bool verbose{self.ArgValue<bool>("verbose")};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const auto [entry, tip] = LookupBlockAndTip(chainman, hash);
            if (verbose) {
                // The tip is needed only for the verbose form, to count confirmations, and so it
                // is checked here and not at the lookup. The raw form below does not depend on it.
                return BlockHeaderInfoToJSON(*CHECK_NONFATAL(tip), *entry, chainman.GetConsensus().nProofOfWorkLimit);
            }
            DataStream stream;
            // The index keeps the header's fields, not its serialized bytes, so the header is put
            // together again and serialized. The hex text thus has the same byte order as on the
            // wire.
            stream << entry->RebuildHeader();
            return EncodeHex(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
        },
    };
}

// The help documents are put together from the header members shared with getblockheader before
// the object is created. The handler chooses between two ways: at verbosity 0 the stored bytes are
// encoded as they are, and above that the block is parsed and passed to BlockInfoToJSON. Both need
// the block's data on disk.
RPCHelpMan getblock()
{
    using Kind = RPCResult::Kind;
    std::vector<RPCResult> verbose_members{BlockHeaderMemberDocs(
        "Expected number of hashes required to produce the chain up to this block (in hex)")};
    // The size members follow "confirmations" in the help, the transaction ids follow "merkleroot".
    verbose_members.insert(verbose_members.begin() + 2,
                           {{Kind::Number, "size", "The block size"},
                            {Kind::Number, "strippedsize", "The block size excluding witness data"},
                            {Kind::Number, "weight", "The block weight as defined in BIP 141"}});
    // The search has to come after the insertion above, which shifts the elements and invalidates
    // earlier iterators. It also has to succeed, since the next step goes one past its result; the
    // key "merkleroot" must therefore remain in the shared list.
    const auto after_merkleroot{std::find_if(verbose_members.begin(), verbose_members.end(),
                                             [](const RPCResult& doc) { return doc.m_key == "merkleroot"; })};
    verbose_members.insert(after_merkleroot + 1, RPCResult{Kind::Array, "tx", "The transaction ids",
                                                           {{Kind::StringHex, "", "The transaction id"}}});
    return RPCHelpMan{
        "getblock",
        "\nIf verbosity is 0, returns a string that is serialized, hex-encoded data for block 'hash'.\n"
        "If verbosity is 1, returns an Object with information about block <hash>.\n"
        "If verbosity is 2, returns an Object with information about block <hash> and information about each "
        "transaction.\n"
        "If verbosity is 3, returns an Object with information about block <hash> and information about each "
        "transaction, including prevout information for inputs (only for unpruned blocks in the current best "
        "chain).\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The block hash"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{1},
             "0 for hex-encoded data, 1 for a JSON object, 2 for JSON object with transaction data, and 3 for JSON "
             "object with transaction data including prevout information for inputs",
             RPCArgOptions{.skip_type_check = true, .oneline_description = {}, .type_str = {}, .hidden = false, .also_positional = false}},
        },
        {
            RPCResult{"for verbosity = 0", Kind::StringHex, "",
                      "A string that is serialized, hex-encoded data for block 'hash'"},
            RPCResult{"for verbosity = 1", Kind::Object, "", "", std::move(verbose_members)},
            RPCResult{"for verbosity = 2", Kind::Object, "", "",
                      {
                          {Kind::Elision, "", "Same output as verbosity = 1"},
                          {Kind::Array, "tx", "",
                           {{Kind::Object, "", "",
                             {
                                 {Kind::Elision, "",
                                  "The transactions in the format of the getrawtransaction RPC. Different from "
                                  "verbosity = 1 \"tx\" result"},
                                 {Kind::Number, "fee", /*optional=*/true,
                                  std::string{"The transaction fee in "} + CURRENCY_UNIT +
                                      ", omitted if block undo data is not available"},
                             }}}},
                      }},
            RPCResult{"for verbosity = 3", Kind::Object, "", "",
                      {
                          {Kind::Elision, "", "Same output as verbosity = 2"},
                          {Kind::Array, "tx", "", {{Kind::Object, "", "", {BlockVinPrevoutResultDoc()}}}},
                      }},
        },
        RpcExampleCli("getblock", BLOCK_EXAMPLE_HASH) + RpcExampleCurl("getblock", BLOCK_EXAMPLE_HASH),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const uint256 hash{ParseHash256Param(self.ArgValue<const JsonValue&>("blockhash"), "blockhash")};
            // The second argument was a bool under its other name "verbose", so both types are
            // accepted: false means 0 and true means 1. This is also why the argument is declared
            // with skip_type_check; the general check would refuse a bool where a number is
            // documented.
            const int verbosity{ParseVerbosityParam(self.ArgValue<const JsonValue&>("verbosity"),
                                                    /*default_verbosity=*/1, /*allow_bool=*/true)};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const node::BlockManager& blockman{chainman.m_blockman};
            const auto [entry, tip] = LookupBlockAndTip(chainman, hash);
            // Negative values are treated like 0. Taking the raw path avoids parsing a block only
            // to serialize it again.
            if (verbosity <= 0) {
                const auto raw{ReadRawBlockForRpc(blockman, *entry)};
                return EncodeHex(std::span{reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
            }
            const CBlock block{ReadBlockForRpc(blockman, *entry)};
            // Every value above 2 ends in the last case, so a number such as 4 gives the same
            // answer as 3 instead of an error.
            const TxVerbosity level{verbosity == 1   ? TxVerbosity::SHOW_ID_ONLY
                                    : verbosity == 2 ? TxVerbosity::SHOW_DETAILS
                                                     : TxVerbosity::SHOW_PREVOUT_DETAILS};
            return BlockInfoToJSON(blockman, block, *CHECK_NONFATAL(tip), *entry, level,
                                   chainman.GetConsensus().nProofOfWorkLimit);
        },
    };
}

// ---- Block fetch from a peer -----------------------------------------------------------------------------------

RPCHelpMan getblockfrompeer()
{
    // The help uses this hash twice, followed by a peer id. The command-line example separates the
    // two by a space, and the curl example separates them by a comma, as they are elements of a
    // JSON array there.
    const std::string example_hash{"\"0000000094d18bf626ebcf34ee1837c8c990531fe805151bb914ff25c8348e2f\""};
    return RPCHelpMan{
        "getblockfrompeer",
        "Attempt to fetch block from a given peer.\n\n"
        "The block will not have any undo data which can limit the usage of the block data in a context where the "
        "undo data is needed.\n"
        "Subsequent calls for the same block may cause the response from the previous peer to be ignored.\n"
        "Peers generally ignore requests for a stale block that they never fully verified, or one that is more than "
        "a month old.\n"
        "When a peer does not respond with a block, we will disconnect.\n"
        "Note: The block could be re-pruned as soon as it is received.\n\n"
        "Returns an empty JSON object if the request was successfully scheduled.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The block hash to try to fetch"},
            {"peer_id|nodeid", RPCArg::Type::NUM, RPCArg::Optional::NO,
             "The peer to fetch it from (see getpeerinfo for peer IDs)"},
        },
        RPCResult{RPCResult::Kind::Object, "", "", std::vector<RPCResult>{}},
        RpcExampleCli("getblockfrompeer", example_hash + " 0") +
            RpcExampleCurl("getblockfrompeer", example_hash + ", 0"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            PeerManager& peerman{EnsureNodePeerman(node)};
            const uint256 hash{ParseHash256Param(request.params[0], "blockhash")};
            const NodeId peer_id{request.params[1].AsInt<int64_t>()};
            const CBlockIndex* entry;
            {
                std::lock_guard lock{cs_main};
                // The lookup may give null, which is a permitted case here, unlike in the other
                // block commands. The pointer can be used after the lock is released, because
                // entries are not removed from the index.
                entry = chainman.m_blockman.LookupBlockIndex(hash);
            }
            if (entry) {
                std::lock_guard lock{cs_main};
                // Having the data already makes a request pointless and is reported as an error. A
                // pruned block no longer has this flag set, so it can be fetched again. The status
                // is read under cs_main, as it changes when a block arrives.
                if (entry->nStatus & BLOCK_HAVE_DATA) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Block already downloaded");
                }
            }
            // A hash without a header is asked for too: the peer may have the block although this node never saw it.
            if (const util::Result<void> fetched{peerman.FetchBlock(peer_id, hash, entry)}; !fetched) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, util::ResultErrorText(fetched).untranslated);
            }
            // The empty object says that the request was handed to the peer, not that the block
            // has arrived. A client has to ask for the block later to find out.
            return JsonValue{JsonValue::Object};
        },
    };
}

// ---- Unspent output query ------------------------------------------------------------------------------------

RPCHelpMan gettxout()
{
    using Kind = RPCResult::Kind;
    // An output that never existed, one that has been spent and, with the mempool included, one
    // that a mempool transaction spends all give the same null answer. A client cannot tell these
    // cases apart from this command.
    return RPCHelpMan{
        "gettxout",
        "\nReturns details about an unspent transaction output.\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Optional::NO, "The transaction id"},
            {"n", RPCArg::Type::NUM, RPCArg::Optional::NO, "vout number"},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to include the mempool. Note that an unspent output that is spent in the mempool won't "
             "appear."},
        },
        {
            RPCResult{"If the UTXO was not found", Kind::None, "", ""},
            RPCResult{"Otherwise", Kind::Object, "", "",
                      {
                          {Kind::StringHex, "bestblock", "The hash of the block at the tip of the chain"},
                          {Kind::Number, "confirmations", "The number of confirmations"},
                          {Kind::Number, "confirmations_assumed", /*optional=*/true,
                           "The number of unverified confirmations (eg, in an assumed-valid UTXO set)"},
                          {Kind::StringAmount, "value", std::string{"The transaction value in "} + CURRENCY_UNIT},
                          {Kind::Object, "scriptPubKey", "", ScriptPubKeyResultDoc()},
                          {Kind::Bool, "coinbase", "Coinbase or not"},
                      }},
        },
        "\nGet unspent transactions\n" + RpcExampleCli("listunspent", "") + "\nView the details\n" +
            RpcExampleCli("gettxout", "\"txid\" 1") + "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("gettxout", "\"txid\", 1"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // Held to the end, so that the coin, the best block and the snapshot's base belong to
            // the same state. The mempool's lock is taken inside it; code that needs both has to
            // keep this order, or two threads could wait for each other.
            std::lock_guard lock{cs_main};
            const COutPoint outpoint{Txid::FromUint256(ParseHash256Param(self.ArgValue<const JsonValue&>("txid"),
                                                                         "txid")),
                                     self.ArgValue<const JsonValue&>("n").AsInt<uint32_t>()};
            const bool include_mempool{self.ArgValue<bool>("include_mempool")};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            CCoinsViewCache& coins_tip{chainstate.CoinsTip()};

            std::optional<Coin> coin;
            if (include_mempool) {
                const CTxMemPool& mempool{EnsureNodeMempool(node)};
                std::lock_guard pool_lock{mempool.cs_mempool};
                // This view lays the mempool's outputs over those of the chain, so an output of an
                // unconfirmed transaction is found as well. It refers to both the coins and the
                // mempool, and so is used within the scope of the mempool's lock.
                const CCoinsViewMemPool view{&coins_tip, mempool};
                // The spend test comes first because the view still knows a coin that a mempool
                // transaction spends. Without it such an output would be reported as available.
                if (!mempool.IsOutpointSpentInPool(outpoint)) coin = view.GetCoin(outpoint);
            } else {
                coin = coins_tip.GetCoin(outpoint);
            }
            if (!coin) return JsonValue{};

            // The best block is taken from the coins view and not from the chain, since it is the
            // block up to which the coins were brought. It has to be in the index, so a failed
            // lookup counts as an internal error.
            const CBlockIndex& best{*CHECK_NONFATAL(chainman.m_blockman.LookupBlockIndex(coins_tip.GetBestBlock()))};
            JsonValue result{JsonValue::Object};
            result.AppendMember("bestblock", best.GetBlockHash().GetHex());
            // The block that holds the coin counts as the first confirmation: with the best block
            // at 100, a coin from block 95 has 6. Both heights are widened, so the difference is
            // computed as signed numbers.
            const int64_t depth{int64_t{best.nHeight} - int64_t{coin->nHeight} + 1};
            const CBlockIndex* snapshot_base{chainstate.SnapshotBase()};
            // A mempool coin carries a marker height instead of that of a block, so the depth
            // computed above means nothing for it. This has to be tested before the snapshot case,
            // which compares heights.
            if (coin->nHeight == POOL_COIN_HEIGHT) {
                result.AppendMember("confirmations", 0);
            } else if (snapshot_base && int64_t{snapshot_base->nHeight} > int64_t{coin->nHeight}) {
                // Below the snapshot's base the coin's blocks have not been checked by this node yet.
                result.AppendMember("confirmations", 0);
                // The true depth is still given, but under a name that shows it rests on the
                // snapshot. With the best block at 800010, the base at 800000 and a coin from
                // 700000, "confirmations" is 0 and this member is 100011.
                result.AppendMember("confirmations_assumed", depth);
            } else {
                result.AppendMember("confirmations", depth);
            }
            result.AppendMember("value", AmountToJSON(coin->out.nValue));
            JsonValue script{JsonValue::Object};
            ScriptPubKeyToJSON(coin->out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
            result.AppendMember("scriptPubKey", std::move(script));
            result.AppendMember("coinbase", bool(coin->fCoinBase));
            return result;
        },
    };
}

// ---- Chain transaction statistics -------------------------------------------------------------------------------

RPCHelpMan getchaintxstats()
{
    using Kind = RPCResult::Kind;
    // Compares two blocks of the active chain, the end of the window and the block a given number
    // of heights below it. The counts come from running totals kept in the index, so no block is
    // read and a large window costs little more than a small one.
    return RPCHelpMan{
        "getchaintxstats",
        "\nCompute statistics about the total number and rate of transactions in the chain.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultHint{"one month"}, "Size of the window in number of blocks"},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultHint{"chain tip"},
             "The hash of the block that ends the window."},
        },
        RPCResult{
            Kind::Object, "", "",
            {
                {Kind::NumberTime, "time",
                 std::string{"The timestamp for the final block in the window, expressed in "} + server_options::UNIX_EPOCH_TIME},
                {Kind::Number, "txcount", /*optional=*/true,
                 "The total number of transactions in the chain up to that point, if known. It may be unknown when "
                 "using assumeutxo."},
                {Kind::StringHex, "window_final_block_hash", "The hash of the final block in the window"},
                {Kind::Number, "window_final_block_height", "The height of the final block in the window."},
                {Kind::Number, "window_block_count", "Size of the window in number of blocks"},
                {Kind::Number, "window_interval", /*optional=*/true,
                 "The elapsed time in the window in seconds. Only returned if \"window_block_count\" is > 0"},
                {Kind::Number, "window_tx_count", /*optional=*/true,
                 "The number of transactions in the window. Only returned if \"window_block_count\" is > 0 and if "
                 "txcount exists for the start and end of the window."},
                {Kind::Number, "txrate", /*optional=*/true,
                 "The average rate of transactions per second in the window. Only returned if \"window_interval\" "
                 "is > 0 and if window_tx_count exists."},
            }},
        RpcExampleCli("getchaintxstats", "") + RpcExampleCurl("getchaintxstats", "2016"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // One month of blocks at the network's spacing.
            const int default_count{int(int64_t{30 * 24 * 60 * 60} / chainman.GetConsensus().nTargetSpacing)};

            const CBlockIndex* final_block;
            if (const JsonValue* hash_arg{self.OptionalArg<const JsonValue*>("blockhash")}) {
                const uint256 hash{ParseHash256Param(*hash_arg, "blockhash")};
                std::lock_guard lock{cs_main};
                final_block = chainman.m_blockman.LookupBlockIndex(hash);
                if (!final_block) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
                // Unlike in getblockheader, a known block off the active chain is refused, with a
                // message of its own. An unknown hash is reported first, since the test needs an
                // entry.
                if (!chainman.CurrentChainstate().m_chain.Contains(final_block)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Block is not in main chain");
                }
            } else {
                std::lock_guard lock{cs_main};
                final_block = chainman.CurrentChainstate().m_chain.Tip();
            }
            const CBlockIndex* pindex{final_block};
            CHECK_NONFATAL(pindex != nullptr);

            int blockcount;
            if (const JsonValue* count_arg{self.OptionalArg<const JsonValue*>("nblocks")}) {
                blockcount = count_arg->AsInt<int>();
                // The window has to start above the genesis block. For a final block at height
                // 100, the largest count is 99, which starts at block 1, while 100 is refused. A
                // count of 0 is accepted at any height and gives an answer without the window's
                // members.
                if (blockcount < 0 || (blockcount > 0 && blockcount >= pindex->nHeight)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid block count: should be between 0 and the block's height - 1");
                }
            } else {
                // Applies the same limits to the default. With a spacing of 600 seconds a month is
                // 4320 blocks; at height 100 the count becomes 99, and at the genesis block the
                // minimum of -1 is raised to 0.
                blockcount = std::max(0, std::min(default_count, pindex->nHeight - 1));
            }
            const CBlockIndex* start{CHECK_NONFATAL(pindex->GetAncestor(pindex->nHeight - blockcount))};
            // Median times are used because single block times may run backwards from one block to
            // the next. The interval can still be 0, for instance when the window is empty.
            const int64_t interval{pindex->GetMedianPastTime() - start->GetMedianPastTime()};

            JsonValue result{JsonValue::Object};
            result.AppendMember("time", int64_t{pindex->nTime});
            // A count of 0 means that the total is unknown, as can happen below a loaded snapshot
            // whose earlier blocks are absent. The member is then left out instead of showing a
            // false 0.
            if (pindex->m_chain_tx_count != 0) result.AppendMember("txcount", pindex->m_chain_tx_count);
            result.AppendMember("window_final_block_hash", pindex->GetBlockHash().GetHex());
            result.AppendMember("window_final_block_height", pindex->nHeight);
            result.AppendMember("window_block_count", blockcount);
            if (blockcount > 0) {
                result.AppendMember("window_interval", interval);
                // Both ends need a known total, or the difference would be meaningless; with an
                // unknown end it would even wrap round, as the totals are unsigned.
                if (pindex->m_chain_tx_count != 0 && start->m_chain_tx_count != 0) {
                    // The start block's own transactions belong to both totals and so are not
                    // counted: the window covers the blocks after it, up to and including the
                    // final one. Totals of 5000 and 1000 give 4000.
                    const uint64_t window_tx_count{pindex->m_chain_tx_count - start->m_chain_tx_count};
                    result.AppendMember("window_tx_count", window_tx_count);
                    // Guards the division. 4000 transactions in 2000 seconds give a rate of 2.0,
                    // while an interval of 0 leaves the member out.
                    if (interval > 0) {
                        JsonValue rate;
                        rate.SetReal(double(window_tx_count) / double(interval));
                        result.AppendMember("txrate", std::move(rate));
                    }
                }
            }
            return result;
        },
    };
}

// ---- Block file diagnostics -------------------------------------------------------------------------------------

RPCHelpMan getblockfileinfo()
{
    using Kind = RPCResult::Kind;
    // Reports on a numbered block file from the manager's records and does not open the file.
    // Files are numbered from 0.
    return RPCHelpMan{
        "getblockfileinfo",
        "Retrieves information about a certain block file.",
        {
            {"file_number", RPCArg::Type::NUM, RPCArg::Optional::NO, "block file number"},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Number, "blocks_num", "the number of blocks stored in the file"},
                      {Kind::Number, "lowest_block", "the height of the lowest block inside the file"},
                      {Kind::Number, "highest_block", "the height of the highest block inside the file"},
                      {Kind::Number, "data_size", "the number of used bytes in the block file"},
                      {Kind::Number, "undo_size", "the number of used bytes in the undo file"},
                  }},
        RpcExampleCli("getblockfileinfo", "0"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const int file{self.ArgValue<int>("file_number")};
            // A negative number is refused before the lookup. The two errors differ in meaning:
            // this one is for a number that no file can have, the next for one without a record.
            if (file < 0) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid block number");
            const std::optional<CBlockFileInfo> info{EnsureNodeChainman(node).m_blockman.FileInfoAt(file)};
            if (!info) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "block file not found");
            JsonValue result{JsonValue::Object};
            result.AppendMember("blocks_num", uint64_t{info->blocks});
            result.AppendMember("lowest_block", uint64_t{info->height_first});
            result.AppendMember("highest_block", uint64_t{info->height_last});
            result.AppendMember("data_size", info->size);
            result.AppendMember("undo_size", info->undo_size);
            return result;
        },
    };
}

// Walks from the named block back through its parents and lists where each is stored, newest
// first. Asked for 3 at height 10 it answers for 10, 9 and 8; asked for 10 at height 1 it stops
// after the genesis block with two objects. As it follows parents and not heights, it also works
// for a block off the active chain.
RPCHelpMan getblocklocations()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "getblocklocations",
        "\nEXPERIMENTAL warning: this call may be removed or changed in future releases.\n"
        "\nReturns a JSON for the file system location of 'blockhash' block and undo data.\n"
        "\nIt is possible to return also the locations of previous blocks, by specifying 'nblocks' > 1.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The block hash"},
            {"nblocks", RPCArg::Type::NUM, RPCArg::Optional::NO,
             "Maximum number locations to return (up to genesis block)"},
        },
        RPCResult{Kind::Array, "", "",
                  {{Kind::Object, "", "",
                    {
                        {Kind::Number, "file", "blk*.dat/rev*.dat file index"},
                        {Kind::Number, "data", "block data file offset"},
                        {Kind::Number, "undo", /*optional=*/true, "undo data file offset (if exists)"},
                        {Kind::StringHex, "prev", "previous block hash"},
                    }}}},
        RpcExampleCli("getblocklocations", BLOCK_EXAMPLE_HASH + std::string{" 10"}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            {
                std::lock_guard lock{cs_main};
                // On a pruned node the files may be deleted at any time, so a location could be
                // void as soon as the client has it. The command is refused altogether, even for
                // blocks still present.
                if (chainman.m_blockman.IsPruneMode()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                           "Block locations are not available in prune mode");
                }
            }
            const uint256 hash{ParseHash256Param(self.ArgValue<const JsonValue&>("blockhash"), "blockhash")};
            const uint64_t max_count{self.ArgValue<const JsonValue&>("nblocks").AsInt<uint64_t>()};
            const CBlockIndex* entry;
            {
                std::lock_guard lock{cs_main};
                entry = chainman.m_blockman.LookupBlockIndex(hash);
            }
            if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");

            JsonValue result{JsonValue::Array};
            // The first object is produced before the count is compared; each step holds cs_main for one entry.
            do {
                // The three values are copied out under one lock, so they describe the same state
                // of the entry. The JSON is built after the lock has been released, which lets
                // other threads in between the steps of a long walk.
                int32_t file;
                uint64_t data_pos;
                uint64_t undo_pos;
                {
                    std::lock_guard lock{cs_main};
                    file = entry->nFileNumber;
                    data_pos = entry->nBlockDataPos;
                    undo_pos = entry->nBlockUndoPos;
                }
                JsonValue object{JsonValue::Object};
                object.AppendMember("file", file);
                object.AppendMember("data", data_pos);
                // Offset 0 marks that no undo data has been stored, as for the genesis block, so
                // the member is left out.
                if (undo_pos != 0) object.AppendMember("undo", undo_pos);
                // The genesis block has no parent, so its object gets the zero hash, 64 zero
                // digits, just as its header does. The member is thus present in each object, and
                // a client can recognise the end of the chain by it.
                object.AppendMember("prev", entry->pprev ? entry->pprev->GetBlockHash().GetHex() : uint256{}.GetHex());
                result.AppendElement(std::move(object));
                entry = entry->pprev;
            } while (entry && result.Size() < max_count);
            return result;
        },
    };
}
